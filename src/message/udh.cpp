// User data header: parsing and generating the GSM and CDMA forms.
#include "message/udh.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/vbuffmt.h"

namespace {

// Converts user data headers between their byte forms and a udh_t. Ports, concatenation numbers
// and table numbers become plain fields of the udh_t, while other elements are kept as type and
// data in its fields list, which owns them. The three GSM output functions share build_gsm, so
// bytes, hex text and length agree on which elements are left out. The CDMA form holds nothing but
// four port bytes in the first segment, and its parser relies on concatseq being set beforehand.
// Both parsers take over the header passed in and free it on failure.
constexpr int LOG_DEBUG = XLOG_GENERAL + XLOG_DEBUG;
constexpr int LOG_DEBUG2 = XLOG_GENERAL + XLOG_DEBUG2;
constexpr int LOG_INFO = XLOG_GENERAL + XLOG_INFO;

// Room for the elements of a new header; the array grows as needed.
constexpr int UDH_FIELDS_ROOM = 4;

// Ends the process, so the create functions never return null and their callers need no check for
// it.
[[noreturn]] void out_of_memory(const char *func) {
    fprintf(stderr, "%s: out of memory\n", func);
    abort();
}

// Match function for pbuf_removebyfunc; arg points to the element type to drop.
int remove_same_iei(void *item, void *arg) {
    return udhfield_exists(static_cast<const udhfield_t *>(item), *static_cast<const int *>(arg));
}

// Fixed-size writer of the GSM form; bytes past the limit are never written.
struct udh_writer {
    uint8_t buf[UDH_MAXLEN];
    int len = 1;  // byte 0 is the length octet, set at the end

    bool room(int n) const { return len + n <= UDH_MAXLEN; }
    // Keeps only the low 8 bits, which is why 16-bit values are written as value >> 8 and then
    // value. It does not test the limit itself, so data of variable length has to pass room first.
    void put(int byte) { buf[len++] = static_cast<uint8_t>(byte); }
};

// Builds the GSM form into w; returns false when there is nothing to write.
bool build_gsm(const udh_t *udh, udh_writer &w) {
    // The destination port alone decides whether a port element is written; a header with just a
    // source port gets none. A missing source port is sent as 0.
    if (udh->destport >= 0) {
        const int dst = udh->destport;
        const int src = udh->sourceport < 0 ? 0 : udh->sourceport;
        // A port above 255 cannot travel in the 8-bit element whatever the
        // header was received with.
        if (udh->port_tag == UDH_IEI_PORT16 || dst > 255 || src > 255) {
            // Destination goes before source, high byte first: destination 9200 with no source
            // gives 23 F0 00 00 after the type and length octets.
            w.put(UDH_IEI_PORT16);
            w.put(4);
            w.put(dst >> 8);
            w.put(dst);
            w.put(src >> 8);
            w.put(src);
        } else {
            w.put(UDH_IEI_PORT8);
            w.put(2);
            w.put(dst);
            w.put(src);
        }
    }
    // A reference of -1 means no concatenation. A message of one part normally omits the element,
    // unless UDH_FLAG_SINGLE_CONCAT asks for it.
    if (udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_SINGLE_CONCAT))) {
        const int ref = udh->concatref;
        // The size of the reference picks the form, not the form received: reference 5 parsed from
        // a 16-bit element leaves in the 8-bit one, while 261 is written as 01 05.
        if (ref < 256) {
            w.put(UDH_IEI_CONCAT8);
            w.put(3);
            w.put(ref);
        } else {
            w.put(UDH_IEI_CONCAT16);
            w.put(4);
            w.put(ref >> 8);
            w.put(ref);
        }
        w.put(udh->concatmax);
        w.put(udh->concatseq);
    }
    for (int i = 0; i < udh->fields.used; i++) {
        const auto *f = static_cast<const udhfield_t *>(udh->fields.ptr[i]);
        if (f == nullptr) continue;
        const int n = static_cast<int>(f->data.len);
        // A cut element would corrupt every element after it for the
        // receiver, so one that does not fit whole is left out.
        if (!w.room(2 + n)) {
            xlog(LOG_INFO, UDH_LOG_DROPPED, "udh_generate", f->type, n);
            continue;
        }
        w.put(f->type);
        w.put(n);
        memcpy(w.buf + w.len, f->data.ptr, static_cast<size_t>(n));
        w.len += n;
    }
    // Only the reserved octet is there, so the header is reported as absent instead of being sent
    // as a lone zero length.
    if (w.len == 1) return false;
    // The length octet does not count itself: a single 8-bit concatenation element takes 5 bytes,
    // so w.len is 6 and the octet holds 5.
    w.buf[0] = static_cast<uint8_t>(w.len - 1);
    return true;
}

}  // namespace

// --- elements --------------------------------------------------------------

extern "C" udhfield_t *udhfield_create(int type, const void *data, int length) {
    auto *f = static_cast<udhfield_t *>(malloc(sizeof(udhfield_t)));
    if (f == nullptr) out_of_memory(__func__);
    f->type = type;
    vbuf_init0(&f->data);
    // Missing data or a length of 0 gives an element with empty data, which is still a valid
    // element.
    if (data != nullptr && length > 0) vbuf_append2(&f->data, data, length);
    return f;
}

extern "C" udhfield_t *udhfield_duplicate(const udhfield_t *element) {
    if (element == nullptr) return nullptr;
    return udhfield_create(element->type, element->data.ptr, static_cast<int>(element->data.len));
}

// Takes void * so that it can serve as the release function of the fields list.
extern "C" void udhfield_free(void *element) {
    auto *f = static_cast<udhfield_t *>(element);
    if (f == nullptr) return;
    vbuf_freeptr(&f->data);
    free(f);
}

extern "C" int udhfield_exists(const udhfield_t *element, int type) {
    return element != nullptr && element->type == type;
}

// Tells udh_parse which types may occur several times in one header. For any other type a later
// element replaces the earlier one; 22, for example, lies between two of the ranges and is not
// repeatable.
extern "C" int udh_repeatable(int iei) {
    return iei == 1 || iei == 7 || (iei >= 10 && iei <= 21) || (iei >= 23 && iei <= 25) ||
           iei == 33;
}

// --- life cycle ------------------------------------------------------------

extern "C" udh_t *udh_create(int flags) {
    // malloc leaves the memory unset, so every field needs a value here. A field added to udh_t
    // must be set here and copied in udh_duplicate.
    auto *udh = static_cast<udh_t *>(malloc(sizeof(udh_t)));
    if (udh == nullptr) out_of_memory(__func__);
    // -1 marks an absent number, since 0 is a possible value for a reference or a port.
    udh->concatref = -1;
    udh->concatmax = -1;
    udh->concatseq = -1;
    udh->port_tag = UDH_IEI_PORT16;
    udh->sourceport = -1;
    udh->destport = -1;
    pbuf_init(&udh->fields, UDH_FIELDS_ROOM, 0, udhfield_free);
    udh->flags = flags;
    udh->locking_table = 0;
    udh->shift_table = 0;
    return udh;
}

extern "C" void udh_free(udh_t *udh) {
    if (udh == nullptr) return;
    pbuf_destroy(&udh->fields);
    free(udh);
}

// Also clears the caller's pointer, so a second call finds null and does nothing.
extern "C" void udh_free_ptr(udh_t **pudh) {
    if (pudh == nullptr) return;
    udh_free(*pudh);
    *pudh = nullptr;
}

extern "C" udh_t *udh_duplicate(const udh_t *udh) {
    if (udh == nullptr) return nullptr;
    udh_t *copy = udh_create(udh->flags);
    copy->concatref = udh->concatref;
    copy->concatmax = udh->concatmax;
    copy->concatseq = udh->concatseq;
    copy->port_tag = udh->port_tag;
    copy->sourceport = udh->sourceport;
    copy->destport = udh->destport;
    copy->locking_table = udh->locking_table;
    copy->shift_table = udh->shift_table;
    for (int i = 0; i < udh->fields.used; i++) {
        const auto *f = static_cast<const udhfield_t *>(udh->fields.ptr[i]);
        // Elements are duplicated because each header frees those in its own list.
        if (f != nullptr) pbuf_append(&copy->fields, udhfield_duplicate(f));
    }
    return copy;
}

// --- GSM form --------------------------------------------------------------

extern "C" int udh_lengthok(int type, int len, int wanted, int left) {
    // A negative wanted accepts any length, which then only has to fit the bytes left. With wanted
    // 3, a length of 4 is refused even when there is room.
    if (wanted >= 0 && len != wanted) {
        xlog(LOG_DEBUG, UDH_LOG_BAD_FIXED_LEN, "udh_parse", len, type, wanted);
        return 0;
    }
    if (len > left) {
        xlog(LOG_DEBUG, UDH_LOG_BAD_ROOM, "udh_parse", len, type, left);
        return 0;
    }
    return 1;
}

// Refuses a part number above the total: part 3 of 2 fails, part 2 of 2 passes.
extern "C" int udh_concat_ok(const udh_t *udh) {
    if (udh == nullptr) return 0;
    if (udh->concatseq > udh->concatmax) {
        xlog(LOG_DEBUG, UDH_LOG_BAD_SEQ, "udh_parse", udh->concatseq, udh->concatmax);
        return 0;
    }
    return 1;
}

// The header passed in belongs to this function from the call on: it is returned on success and
// freed on every failure, so callers must go on with the returned pointer only. With a null header
// a new one is created.
extern "C" udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int available) {
    if (consumed != nullptr) *consumed = 0;
    if (bytes == nullptr || available <= 0) {
        udh_free(udh);
        return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(bytes);
    xlog(LOG_DEBUG, UDH_LOG_ENTER, "udh_parse", available);
    const int L = p[0];
    // L leaves out its own octet, so L = 5 needs 6 bytes available.
    if (available < L + 1) {
        xlog(LOG_INFO, UDH_LOG_BAD_UDHLEN, L, available);
        udh_free(udh);
        return nullptr;
    }
    // From here the header's extent is known: a caller that goes on without
    // a header after a refused element still skips its bytes.
    if (consumed != nullptr) *consumed = L + 1;
    // A reused header loses its listed elements; its numeric fields keep their values until an
    // element sets them.
    if (udh != nullptr)
        pbuf_clear(&udh->fields);
    else
        udh = udh_create(0);

    const uint8_t *e = p + 1;  // the elements
    int i = 0;
    int len = 0;
    // Stopping at L - 1 ensures that both the type and the length octet lie inside the header
    // before they are read.
    while (i < L - 1) {
        const int type = e[i];
        len = e[i + 1];
        const uint8_t *d = e + i + 2;
        // Bytes that remain for this element's data. With L = 5 and one element of length 3, left
        // is 3 and i moves from 0 to 5, exactly the end.
        const int left = L - i - 2;
        xlog(LOG_DEBUG2, UDH_LOG_ELEMENT, type, len);
        bool ok = true;
        switch (type) {
            case UDH_IEI_CONCAT8:
                ok = udh_lengthok(type, len, 3, left);
                if (ok) {
                    udh->concatref = d[0];
                    udh->concatmax = d[1];
                    udh->concatseq = d[2];
                    ok = udh_concat_ok(udh);
                }
                break;
            case UDH_IEI_CONCAT16:
                ok = udh_lengthok(type, len, 4, left);
                if (ok) {
                    udh->concatref = d[0] << 8 | d[1];
                    udh->concatmax = d[2];
                    udh->concatseq = d[3];
                    ok = udh_concat_ok(udh);
                }
                break;
            case UDH_IEI_PORT8:
                ok = udh_lengthok(type, len, 2, left);
                if (ok) {
                    udh->port_tag = UDH_IEI_PORT8;
                    udh->destport = d[0];
                    udh->sourceport = d[1];
                }
                break;
            case UDH_IEI_PORT16:
                ok = udh_lengthok(type, len, 4, left);
                if (ok) {
                    udh->port_tag = UDH_IEI_PORT16;
                    udh->destport = d[0] << 8 | d[1];
                    udh->sourceport = d[2] << 8 | d[3];
                }
                break;
            case UDH_IEI_SHIFT_TABLE:
                ok = udh_lengthok(type, len, 1, left);
                if (ok) udh->shift_table = d[0];
                break;
            case UDH_IEI_LOCKING_TABLE:
                ok = udh_lengthok(type, len, 1, left);
                if (ok) udh->locking_table = d[0];
                break;
            default:
                ok = udh_lengthok(type, len, -1, left);
                if (ok) {
                    // Removing before appending makes the last element of such a type win, placed
                    // at its later position in the list.
                    if (!udh_repeatable(type))
                        pbuf_removebyfunc(&udh->fields, remove_same_iei, const_cast<int *>(&type));
                    pbuf_append(&udh->fields, udhfield_create(type, d, len));
                }
                break;
        }
        if (!ok) {
            udh_free(udh);
            return nullptr;
        }
        i += 2 + len;
    }
    // Since no element may exceed left, i can only miss L by one leftover octet: L = 6 with one
    // element of length 3 stops at 5 and is refused. L = 0 passes and gives a header without
    // elements.
    if (i != L) {
        xlog(LOG_INFO, UDH_LOG_BAD_WALK, i, L, len);
        udh_free(udh);
        return nullptr;
    }
    return udh;
}

extern "C" void udh_generate(const udh_t *udh, vbuf_t *vb) {
    vbuf_init(vb);
    if (udh == nullptr || vb == nullptr) return;
    udh_writer w;
    if (!build_gsm(udh, w)) return;
    vbuf_append2(vb, w.buf, w.len);
    xlog(LOG_DEBUG, UDH_LOG_GENERATED, "udh_generate", udh->sourceport, udh->destport, w.len);
}

// Returns the number of hex characters, two per byte with the length octet included, or 0 when
// there is no header to write.
extern "C" int udh_generatehex(const udh_t *udh, vbuf_t *vb) {
    vbuf_init(vb);
    if (udh == nullptr || vb == nullptr) return 0;
    udh_writer w;
    if (!build_gsm(udh, w)) return 0;
    vbuf_appendhex2(vb, w.buf, w.len);
    return 2 * w.len;
}

extern "C" int udh_length(const udh_t *udh) {
    if (udh == nullptr) return 0;
    udh_writer w;
    // Runs the full build instead of adding up sizes, so that elements which do not fit are not
    // counted. The length octet is included.
    return build_gsm(udh, w) ? w.len : 0;
}

// --- CDMA form -------------------------------------------------------------

extern "C" void udh_generate_cdma(udh_t *udh, vbuf_t *vb) {
    vbuf_init(vb);
    if (udh == nullptr || vb == nullptr) return;
    if (udh->sourceport == -1 && udh->destport == -1) return;
    // Unset concatenation numbers are treated as part 1 of 1 and stored in the caller's header,
    // which is why udh is not const here.
    if (udh->concatmax == -1) udh->concatmax = 1;
    if (udh->concatseq == -1) udh->concatseq = 1;
    // Later parts leave vb empty.
    if (udh->concatseq == 1) {
        // As in the GSM form, a missing port travels as 0.
        const int src = udh->sourceport < 0 ? 0 : udh->sourceport;
        const int dst = udh->destport < 0 ? 0 : udh->destport;
        // Source comes first here, the reverse of the GSM element: source 9200 and destination 80
        // give 23 F0 00 50.
        const uint8_t b[4] = {static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src),
                              static_cast<uint8_t>(dst >> 8), static_cast<uint8_t>(dst)};
        vbuf_append2(vb, b, 4);
    }
    xlog(LOG_DEBUG, UDH_LOG_CDMA_GENERATED, "udh_generate_cdma", static_cast<int>(vb->len));
}

extern "C" udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int available,
                                 int cdma) {
    (void)cdma;  // the form is implied by the call; kept for the callers' symmetry
    if (consumed != nullptr) *consumed = 0;
    if (bytes == nullptr || available <= 3 || udh == nullptr) {
        udh_free(udh);
        return nullptr;
    }
    // The caller sets concatseq before the call. With any other value, including the -1 of a new
    // header, no ports are read and consumed stays 0, so all the bytes remain message text.
    if (udh->concatseq == 1) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        udh->sourceport = p[0] << 8 | p[1];
        udh->destport = p[2] << 8 | p[3];
        if (consumed != nullptr) *consumed = 4;
    }
    xlog(LOG_DEBUG, UDH_LOG_CDMA_PARSED, "udh_parse_cdma", udh->sourceport, udh->destport,
         udh->concatseq, udh->concatmax);
    return udh;
}
