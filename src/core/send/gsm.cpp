/*
 * Translates between SMS TPDUs written as hex text and queue entries, with the 7-bit packing used
 * by both directions. Inbound, gsm_unpack_tpdu copies the text, creates an entry and lets unpack
 * walk the fields in order through a tpdu_reader_t; a field that fails discards the entry.
 * Outbound, gsm_encode_qe and gsm_encode_qepdu gather address, text and header for gsm_encodepdu,
 * which appends the fields and leaves length, header and text to gsm_encode_message. Both
 * directions count lengths in octets for charcodes 2 and 4 and in septets otherwise, and pad a
 * header before 7-bit text to a septet boundary.
 */
#include "core/send/gsm.h"
#include "core/connector/upcalls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "message/udh.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"

namespace {

constexpr char HEXDIGITS[] = "0123456789ABCDEF";

// Value of a hex digit; any other character reads as 0 (not validated).
constexpr int nibble(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : 0;
}

// Reads two characters without a bounds check, so the caller must know that both exist.
inline int hexoctet(const char *p) {
    return nibble(p[0]) << 4 | nibble(p[1]);
}

// Only the low 8 bits are written, as two upper-case digits: 0x1A3 gives "A3".
void append_octet(vbuf_t *vb, int v) {
    char b[2] = {HEXDIGITS[(v >> 4) & 0xF], HEXDIGITS[v & 0xF]};
    vbuf_append_fast(vb, b, 2);
}

const char *ccname(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Characters the bits of fill + 7 * count occupy may not exceed the packer's
// octet limit.
int cap_count(int count, int fill) {
    // Rounds down to whole characters: with fill 0, 8192 / 7 allows 1170.
    const int most = (GSM_MAX_PACKED_OCTETS * 8 - fill) / 7;
    return std::min(count, std::max(most, 0));
}

// Packs into bytes; returns the octets written.
int pack(const char *chars, uint8_t *out, int count, int fill) {
    int n = 0;
    // Whole octets of fill become zero bytes, which leaves 0 to 7 bits as the start offset in the
    // first octet that carries text.
    while (fill >= 8) {
        out[n++] = 0;
        fill -= 8;
    }
    // Characters enter above the bits still waiting, lowest bit first, and full octets leave from
    // the bottom. "AB" (0x41, 0x42) with fill 0 makes acc 0x2141 after the second character, so
    // 0x41 goes out and 0x21 follows as the tail.
    uint32_t acc = 0;
    int nbits = fill;
    for (int i = 0; i < count; i++) {
        acc |= static_cast<uint32_t>(static_cast<uint8_t>(chars[i]) & 0x7F) << nbits;
        nbits += 7;
        if (nbits >= 8) {
            out[n++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            nbits -= 8;
        }
    }
    // The last octet may be partly filled; its unused high bits stay 0.
    if (nbits > 0) out[n++] = static_cast<uint8_t>(acc);
    return n;
}

// The reader of a received TPDU: a position in the hex text and the entry
// being built. Every field asks need() first.
struct tpdu_reader_t {
    const char *name;
    // A reference, so the string must outlive the reader; gsm_unpack_tpdu keeps both on its stack.
    const std::string &text;
    int len;
    int pos = 0;
    QE *qe = nullptr;

    // Counts hex characters, not octets. A shortfall is logged and leaves pos alone, and the
    // callers then give up on the whole TPDU.
    bool need(int chars) {
        if (len - pos >= chars) return true;
        xlog(XLOG_WARNING, gsm_msg::PARSE_ERROR, "gsm_unpack_tpdu", name, pos, len, text.c_str(),
             chars, "s");
        return false;
    }
    // Does no check of its own: need(2) must have succeeded just before.
    int octet() {
        int v = hexoctet(text.data() + pos);
        pos += 2;
        return v;
    }
    const char *here() const { return text.data() + pos; }
};

// An address field: digit count, type of address, digits. A TON 5 address
// holds GSM 7-bit characters in the semi-octets.
bool read_address(tpdu_reader_t &r, bool dest, std::string *addr, int *ton, int *npi) {
    if (!r.need(2)) return false;
    // Counts semi-octets, not octets, and leaves out the padding digit of an odd-length number.
    const int count = r.octet();
    xlog(XLOG_DEBUG2, dest ? gsm_msg::DALEN : gsm_msg::OALEN, "gsm_unpack_tpdu", r.name, count);
    if (!r.need(2)) return false;
    const int toa = r.octet();
    *ton = (toa >> 4) & 7;
    *npi = toa & 0xF;
    xlog(XLOG_DEBUG, dest ? gsm_msg::DAPLAN : gsm_msg::OAPLAN, "gsm_unpack_tpdu", r.name, toa, *ton,
         *npi);
    // An odd count still fills its last octet: 11 digits take 6 octets, or 12 hex characters.
    const int octets = (count + 1) / 2;
    if (!r.need(2 * octets)) return false;
    addr->clear();
    if (*ton == 5) {
        // Each semi-octet carries 4 bits, so a count of 11 is 44 bits and holds 6 whole
        // characters.
        const int septets = count * 4 / 7;
        char chars[GSM_MAX_ALPHA_ADDRESS + 1];
        // With no septets gsm_decode returns 0 and leaves chars unwritten, so n, not a terminator,
        // bounds the conversion.
        int n = gsm_decode(r.here(), chars, septets, 0);
        vbuf_t out;
        vbuf_init0(&out);
        conv_gsm_to_iso88591(chars, n, &out, '?');
        addr->assign(out.ptr, out.len);
        vbuf_freeptr(&out);
    } else {
        const char *p = r.here();
        // The digits of each octet are swapped, so the second character is taken first. "2143F5"
        // with count 5 gives "12345", and the F ends the loop. The size checks also stop an odd
        // count whose padding is some other digit.
        for (int i = 0; i < octets && static_cast<int>(addr->size()) < count; i++) {
            addr->push_back(static_cast<char>(toupper(static_cast<unsigned char>(p[2 * i + 1]))));
            char hi = p[2 * i];
            if (hi == 'F' || hi == 'f') break;
            if (static_cast<int>(addr->size()) < count)
                addr->push_back(static_cast<char>(toupper(static_cast<unsigned char>(hi))));
        }
    }
    // Moves past the whole field even if an F ended the digits early, so the next field starts at
    // the right place.
    r.pos += 2 * octets;
    xlog(XLOG_DEBUG, dest ? gsm_msg::DA : gsm_msg::OA, "gsm_unpack_tpdu", r.name, addr->c_str());
    return true;
}

// Returns r.qe when the TPDU is complete, or null at the first field that fails. It never frees
// the entry, even when options are already set on it; gsm_unpack_tpdu does that.
QE *unpack(tpdu_reader_t &r, connectorchild_t *cc) {
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if ((connector_getflags(connector, 2) & CONNECTOR_F2_GSMNOSCA_IN) == 0) {
        if (!r.need(2)) return nullptr;
        const int n = r.octet();
        xlog(XLOG_DEBUG, gsm_msg::SCA_LEN, "gsm_unpack_tpdu", r.name, n);
        // A length of 0 says there is no address: nothing more to read.
        if (n > 0) {
            // The service-centre length includes this type octet, so n - 1 octets of digits
            // follow. The address is only logged and does not reach the entry.
            if (!r.need(2)) return nullptr;
            xlog(XLOG_DEBUG, gsm_msg::SCA_PLAN, "gsm_unpack_tpdu", r.name, r.octet());
            if (!r.need(2 * (n - 1))) return nullptr;
            std::string sc;
            for (int i = 0; i < n - 1; i++) {
                char digits[3];
                get_octet_str_swapped(r.here() + 2 * i, digits);
                sc += digits;
            }
            r.pos += 2 * (n - 1);
            xlog(XLOG_DEBUG, gsm_msg::SCA, "gsm_unpack_tpdu", r.name, sc.c_str());
        }
    }
    if (!r.need(2)) return nullptr;
    // The first octet steers the rest of the parse: bits 0-1 give the message type, 0x18 the
    // validity format, 0x20 the report request and 0x40 a user data header. 0x11, for example, is
    // a submit with a one-octet validity period.
    const int fo = r.octet();
    const int mti = fo & 3;
    const int vpf = fo & 0x18;
    xlog(XLOG_DEBUG, gsm_msg::TYPE, "gsm_unpack_tpdu", r.name, fo);
    xlog(XLOG_DEBUG, gsm_msg::MTI, "gsm_unpack_tpdu", r.name, mti, vpf);
    if (mti != 0 && mti != 1) {
        xlog(XLOG_WARNING, gsm_msg::MTI_IGNORED, "gsm_unpack_tpdu", r.name, mti);
        return nullptr;
    }
    if ((fo & 0x20) != 0) qe_option_replaceint(r.qe, QSP_KW_DLR, 1);

    std::string addr;
    int ton = 0, npi = 0;
    // A submit has a reference octet and then the destination; a deliver goes straight to the
    // originating address. The 1 or 0 passed to the TON and NPI setters follows the same split.
    if (mti == 1) {
        if (!r.need(2)) return nullptr;
        r.pos += 2;  // TP-MR
        if (!read_address(r, true, &addr, &ton, &npi)) return nullptr;
        connector_setaddrton(connector, r.qe, 1, 0, ton);
        connector_setaddrnpi(connector, r.qe, 1, 0, npi);
        connector_setaddresses(cc, r.qe, nullptr, addr.c_str(), nullptr);
    } else {
        if (!read_address(r, false, &addr, &ton, &npi)) return nullptr;
        connector_setaddrton(connector, r.qe, 0, 0, ton);
        connector_setaddrnpi(connector, r.qe, 0, 0, npi);
        connector_setaddresses(cc, r.qe, addr.c_str(), nullptr, nullptr);
    }

    if (!r.need(2)) return nullptr;
    xlog(XLOG_DEBUG, gsm_msg::PID, "gsm_unpack_tpdu", r.name, r.octet());
    if (!r.need(2)) return nullptr;
    const int dcs = r.octet();
    xlog(XLOG_DEBUG, gsm_msg::DCS, "gsm_unpack_tpdu", r.name, dcs);
    // Must run before CHARCODE is read back from the entry, because that value decides below
    // whether lengths count octets or septets.
    qe_parsedcs(r.qe, dcs);
    const int charcode = qe_option_getint(r.qe, QSP_KW_CHARCODE, 0);

    // Octets between the coding scheme and the user data length, skipped without being decoded: a
    // submit has 7, 1 or 0 depending on its validity format, a deliver has a 7-octet time stamp.
    int skip = 0;
    if (mti == 1)
        skip = vpf == 0x08 || vpf == 0x18 ? 7 : vpf == 0x10 ? 1 : 0;
    else
        skip = 7;  // TP-SCTS
    if (!r.need(2 * skip)) return nullptr;
    r.pos += 2 * skip;

    if (!r.need(2)) return nullptr;
    const int udl = r.octet();
    const bool octets = charcode == 2 || charcode == 4;
    const int limit = octets ? GSM_MAX_UD_OCTETS : GSM_MAX_UD_SEPTETS;
    // This limit also keeps the text within the 161-byte buffer further down.
    if (udl > limit) {
        xlog(XLOG_WARNING, gsm_msg::UDL_TOO_LONG, "gsm_unpack_tpdu", r.name, udl, limit,
             octets ? "octets" : "septets");
        return nullptr;
    }
    int textlen = udl;
    int fill = 0;
    if ((fo & 0x40) != 0) {
        xlog(XLOG_DEBUG2, gsm_msg::DATALEN, "gsm_unpack_tpdu", r.name, r.len - r.pos, r.here());
        if (!r.need(2)) return nullptr;
        // Only looks at the length octet, because the header copied below includes it; hence the +
        // 1.
        const int hl = hexoctet(r.here()) + 1;
        // In 7-bit text the header is counted in septets, rounded up. A 6-octet header is 48 bits,
        // so it uses 7 septets and leaves 1 fill bit before the text.
        const int hsize = octets ? hl : (8 * hl + 6) / 7;
        // Keeps textlen from going negative and, given the limit on udl, holds hl to 140 at most
        // before the header is copied.
        if (hsize > udl) {
            xlog(XLOG_WARNING, gsm_msg::UDH_TOO_LONG, "gsm_unpack_tpdu", r.name, hl, udl);
            return nullptr;
        }
        if (!r.need(2 * hl)) return nullptr;
        uint8_t header[UDH_MAXLEN];
        for (int i = 0; i < hl; i++) header[i] = static_cast<uint8_t>(hexoctet(r.here() + 2 * i));
        int consumed = 0;
        qe_update_udh(r.qe, header, &consumed, hl, 0);
        // A header that gives the entry no udh rejects the whole TPDU.
        if (r.qe->udh == nullptr) return nullptr;
        xlog(XLOG_DEBUG, gsm_msg::UDHLEN, "gsm_unpack_tpdu", r.name, hl);
        r.pos += 2 * hl;
        textlen = udl - hsize;
        fill = octets ? 0 : 7 * hsize - 8 * hl;
    }
    xlog(XLOG_DEBUG, gsm_msg::MSGLEN, "gsm_unpack_tpdu", r.name, textlen, fill, r.len - r.pos,
         static_cast<long>(r.pos));
    char text[GSM_MAX_UD_SEPTETS + 1];
    if (octets) {
        if (!r.need(2 * textlen)) return nullptr;
        for (int i = 0; i < textlen; i++) text[i] = static_cast<char>(hexoctet(r.here() + 2 * i));
    } else {
        // Rounds the bits up to whole octets: 10 characters after 1 fill bit are 71 bits, so 9
        // octets must be present. Hex after the user data is ignored.
        if (!r.need(2 * ((7 * textlen + fill + 7) / 8))) return nullptr;
        gsm_decode(r.here(), text, textlen, fill);
    }
    // The length goes along because 8-bit and UCS-2 text can contain zero bytes.
    qe_option_add2(r.qe, QSP_KW_MESSAGE, text, textlen);
    return r.qe;
}

}  // namespace

extern "C" {

// --- bit and digit helpers ---------------------------------------------------------

uint8_t *xsetbit(uint8_t *out, int bit, int mode, uint8_t *acc, int *bitno) {
    // A flush writes the partial octet but leaves *bitno as it is, so it belongs once at the end;
    // at an octet boundary it writes nothing.
    if (mode == 2) {
        if (*bitno % 8 != 0) {
            *out++ = *acc;
            *acc = 0;
        }
        return out;
    }
    // Bits are only ever set, never cleared, so *acc must be 0 before the first call.
    if (bit) *acc = static_cast<uint8_t>(*acc | (1u << (*bitno % 8)));
    if (*bitno % 8 == 7) {
        *out++ = *acc;
        *acc = 0;
    }
    (*bitno)++;
    return out;
}

// Bits come out lowest first. The caller keeps acc and bitno between calls and starts with bitno
// 0, which loads an octet; the returned pointer is already past that octet while its other bits
// are served from acc.
const char *getbit(const char *hex, int *bit, uint8_t *acc, int *bitno) {
    if (*bitno == 0) {
        *acc = static_cast<uint8_t>(hexoctet(hex));
        hex += 2;
    }
    *bit = (*acc >> *bitno) & 1;
    *bitno = (*bitno + 1) & 7;
    return hex;
}

const uint8_t *getbit2(const uint8_t *bytes, int *bit, uint8_t *acc, int *bitno) {
    if (*bitno == 0) *acc = *bytes++;
    *bit = (*acc >> *bitno) & 1;
    *bitno = (*bitno + 1) & 7;
    return bytes;
}

const char *get_octet_val(const char *hex, int *value) {
    *value = hexoctet(hex);
    return hex + 2;
}

const char *get_octet_str_swapped(const char *hex, char *out) {
    // "21" becomes "12" and "F5" becomes "5". Text that ends after one digit gives "F" alone, and
    // the missing character is not used as a digit.
    out[0] = hex[1] != '\0' ? hex[1] : 'F';
    out[1] = hex[1] != '\0' && hex[0] != 'F' && hex[0] != 'f' ? hex[0] : '\0';
    out[2] = '\0';
    return hex + 2;
}

// --- septet packing -------------------------------------------------------------------

int gsm_encode(const char *chars, char *out, int count, int fill) {
    if (out == nullptr) return 0;
    *out = '\0';
    if (chars == nullptr || count < 0) return 0;
    if (fill < 0) fill = 0;
    count = cap_count(count, fill);
    uint8_t bytes[GSM_MAX_PACKED_OCTETS + 1];
    const int n = pack(chars, bytes, count, fill);
    for (int i = 0; i < n; i++) {
        out[2 * i] = HEXDIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEXDIGITS[bytes[i] & 0xF];
    }
    out[2 * n] = '\0';
    // Counts the semi-octets that carry bits, which can be one less than the characters written: 4
    // characters are 28 bits, so 7 is returned while out holds 8 digits.
    return (fill + 7 * count + 3) / 4;
}

int gsm_encode2(const char *chars, uint8_t *out, int count, int fill) {
    if (out == nullptr || chars == nullptr || count < 0) return 0;
    if (fill < 0) fill = 0;
    // Returns octets and adds no terminator, unlike gsm_encode.
    return pack(chars, out, cap_count(count, fill), fill);
}

int gsm_decode2(const uint8_t *bytes, char *out, int count, int fill) {
    xlog(XLOG_DEBUG, gsm_msg::DECODE, __func__, count, fill);
    if (count <= 0 || bytes == nullptr || out == nullptr) return 0;
    if (fill < 0) fill = 0;
    int bit = fill;
    for (int i = 0; i < count; i++, bit += 7) {
        const int at = bit >> 3;
        const int shift = bit & 7;
        unsigned v = static_cast<unsigned>(bytes[at]) >> shift;
        // At shift 0 or 1 all seven bits lie in one octet; skipping the next one then avoids a
        // read past the end of the input. For bytes 41 21 the second character has shift 7: 0 from
        // the first octet, 0x21 << 1 = 0x42 from the second, giving "B".
        if (shift > 1) v |= static_cast<unsigned>(bytes[at + 1]) << (8 - shift);
        out[i] = static_cast<char>(v & 0x7F);
    }
    out[count] = '\0';
    return count;
}

int gsm_decode(const char *hex, char *out, int count, int fill) {
    xlog(XLOG_DEBUG, gsm_msg::DECODE, __func__, count, fill);
    if (count <= 0 || hex == nullptr || out == nullptr) return 0;
    if (fill < 0) fill = 0;
    int bit = fill;
    for (int i = 0; i < count; i++, bit += 7) {
        const int at = bit >> 3;
        const int shift = bit & 7;
        unsigned v = static_cast<unsigned>(hexoctet(hex + 2 * at)) >> shift;
        // Same rule as in gsm_decode2, with two hex characters for each octet.
        if (shift > 1) v |= static_cast<unsigned>(hexoctet(hex + 2 * at + 2)) << (8 - shift);
        out[i] = static_cast<char>(v & 0x7F);
    }
    out[count] = '\0';
    return count;
}

// --- TPDUs ----------------------------------------------------------------------------------

QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len) {
    const char *name = ccname(cc);
    if (hex == nullptr || len < 0) len = 0;
    // Checked before an entry is created, so there is nothing to free on this path.
    if ((len & 1) != 0) {
        xlog(XLOG_WARNING, gsm_msg::ODD, __func__, name, len);
        return nullptr;
    }
    // A terminated copy: the log lines print the text.
    const std::string text(hex != nullptr ? hex : "", static_cast<size_t>(len));
    tpdu_reader_t r{name, text, len};
    r.qe = connector_createqe(cc);
    xlog(XLOG_DEBUG, gsm_msg::MESSAGE, __func__, name, text.c_str());
    QE *qe = unpack(r, cc);
    // The entry is freed here on every parse failure; on success it passes to the caller.
    if (qe == nullptr) qe_free(r.qe);
    return qe;
}

void gsm_encode_tonnpi(vbuf_t *vb, int ton, int npi) {
    if (vb == nullptr) return;
    if (ton < 0) ton = 0;
    if (npi < 0) npi = 0;
    // The top bit is always set: TON 1 with NPI 1 gives 0x91. Negative values were turned into 0
    // above.
    append_octet(vb, 0x80 + (ton & 7) * 16 + (npi & 0xF));
}

void gsm_encode_address(vbuf_t *vb, const vbuf_t *address, int ton, int npi) {
    if (vb == nullptr) return;
    // The digit count has two hex digits.
    const int n = std::min(vbuf_length(address), 255);
    const char *a = n > 0 ? vbuf_tostring(address) : "";
    append_octet(vb, n);
    gsm_encode_tonnpi(vb, ton, npi);
    // Writes each pair swapped and pads an odd count with F: "12345" becomes 21 43 F5, after a
    // digit count of 05 that leaves the padding out.
    for (int i = 0; i < n; i += 2) {
        char pair[2] = {i + 1 < n ? a[i + 1] : 'F', a[i]};
        vbuf_append_fast(vb, pair, 2);
    }
}

void gsm_format_addr(vbuf_t *vb, connectorchild_t *cc, QE *qe, const vbuf_t *dest) {
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    const char *d = dest != nullptr ? vbuf_tostring(dest) : "";
    gsm_encode_address(vb, dest, connector_getaddrton(connector, qe, 1, 1, d),
                       connector_getaddrnpi(connector, qe, 1, 1, d));
}

void gsm_encode_message(vbuf_t *vb, int charcode, const char *text, int len, const uint8_t *header,
                        int headerlen) {
    if (vb == nullptr) return;
    if (text == nullptr || len < 0) len = 0;
    if (header == nullptr || headerlen < 0) headerlen = 0;
    // An oversized header is dropped and the text still goes out without it.
    if (headerlen > GSM_MAX_UD_OCTETS) {
        xlog(XLOG_WARNING, gsm_msg::HEADER_DROPPED, __func__, headerlen);
        headerlen = 0;
    }
    const bool octets = charcode == 2 || charcode == 4;
    const int hsize = octets ? headerlen : (8 * headerlen + 6) / 7;
    // What the header leaves for text: with 6 octets of header, 153 septets or 134 octets.
    const int room = (octets ? GSM_MAX_UD_OCTETS : GSM_MAX_UD_SEPTETS) - hsize;
    if (len > room) {
        int cut = room;
        if (charcode == 4) cut &= ~1;                            // whole UCS-2 characters
        // An escape and the character after it form one symbol, so an escape in the last kept
        // position is removed too.
        if (!octets && cut > 0 && text[cut - 1] == 0x1B) cut--;  // no dangling escape
        xlog(XLOG_DEBUG, gsm_msg::TEXT_CUT, __func__, len, cut);
        len = cut;
    }
    // The length covers header and text together, in the unit of the charcode.
    append_octet(vb, len + hsize);
    vbuf_appendhex2(vb, header, headerlen);
    if (octets) {
        vbuf_appendhex2(vb, text, len);
    } else {
        const int fill = headerlen > 0 ? 7 * hsize - 8 * headerlen : 0;
        char packed[2 * (GSM_MAX_UD_OCTETS + 1) + 1];
        gsm_encode(text != nullptr ? text : "", packed, len, fill);
        vbuf_append(vb, packed);
    }
}

int gsm_encodepdu(vbuf_t *vb, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const vbuf_t *dest, const vbuf_t *text) {
    if (vb == nullptr || qe == nullptr) return 0;
    const uint32_t start = vb->len;
    vbuf_t header;
    vbuf_init0(&header);
    if (udh != nullptr) udh_generate(udh, &header);
    int hl = static_cast<int>(header.len);
    // Dropped here as well as in gsm_encode_message, so that the header bit in the first octet is
    // not set for a header that is left out.
    if (hl > GSM_MAX_UD_OCTETS) {
        xlog(XLOG_WARNING, gsm_msg::HEADER_DROPPED, __func__, hl);
        hl = 0;
    }
    // Submit type plus relative validity format, which fits the single validity octet written
    // below.
    int fo = 0x11;
    if (qe_option_getint(qe, QSP_KW_REPLYPATH, 0) > 0) fo |= 0x80;
    if (hl > 0) fo |= 0x40;
    append_octet(vb, fo);
    vbuf_append_fast(vb, "00", 2);  // TP-MR
    gsm_format_addr(vb, ct != nullptr ? ct->cc : nullptr, qe, dest);
    vbuf_append_fast(vb, "00", 2);  // TP-PID
    append_octet(vb, qe_calculate_dcs(ct, qe, charcode) & 0xFF);
    vbuf_append_fast(vb, "A7", 2);  // TP-VP: relative, 24 hours
    gsm_encode_message(vb, charcode, text != nullptr ? vbuf_tostring(text) : nullptr,
                       vbuf_length(text), reinterpret_cast<const uint8_t *>(header.ptr), hl);
    vbuf_freeptr(&header);
    // Only what this call appended is counted; earlier content of vb stays out of the result.
    return static_cast<int>(vb->len - start);
}

int gsm_encode_qepdu(vbuf_t *vb, connectorthread_t *ct, qepdu_t *pdu) {
    if (pdu == nullptr) return 0;
    return gsm_encodepdu(vb, ct, pdu->qe, pdu->charcode, pdu->udh, &pdu->destaddr, &pdu->msg);
}

int gsm_encode_qe(vbuf_t *vb, connectorchild_t *cc, QE *qe) {
    if (vb == nullptr || qe == nullptr) return 0;
    vbuf_t dest, text;
    vbuf_init0(&dest);
    vbuf_init0(&text);
    int len = 0;
    const char *d = qe_option_get2(qe, QSP_KW_DESTADDR, &len);
    if (d != nullptr) vbuf_append2(&dest, d, len);
    int flags = 0;
    const char *m = qe_get_message(qe, &len, &flags);
    // Cutting at 255 loses nothing that would be sent, since gsm_encode_message keeps at most 160
    // characters.
    if (m != nullptr) vbuf_append2(&text, m, std::min(len, 255));
    const int charcode = connector_getcharcode(cc != nullptr ? cc->connector : nullptr, qe);
    // Created for this one encoding and released as soon as the TPDU is written.
    connectorthread_t *ct = cc != nullptr ? connectorthread_create(cc, 0) : nullptr;
    if (ct != nullptr) ct_update2(ct, CT_UPDATE_STATE);
    const int n = gsm_encodepdu(vb, ct, qe, charcode, qe->udh, &dest, &text);
    connectorthread_free(ct);
    vbuf_freeptr(&dest);
    vbuf_freeptr(&text);
    return n;
}

}  // extern "C"
