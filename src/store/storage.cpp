// storage: record codec primitives. See storage.h.
#include "store/storage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "message/qe.h"
#include "message/qspoption.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "message/dlrtype.h"
#include "store/kwsession.h"
#include "store/qestore.h"
#include "store/kwstore.h"
#include "store/qeinfo.h"
#include "store/sat.h"

namespace {

// Little-endian regardless of the host: the files move between machines.
inline void put_le32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The low half goes first, so the eight bytes together are little-endian too, and get_le64 joins
// them in the same order.
inline void put_le64(unsigned char *p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The bytes are read as unsigned char because plain char may be signed: a byte of 0x80 would
// otherwise widen to 0xFFFFFF80 and spoil the higher bytes of the result.
inline uint32_t get_le32(const char *ptr) {
    const auto *p = reinterpret_cast<const unsigned char *>(ptr);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t get_le64(const char *ptr) {
    return static_cast<uint64_t>(get_le32(ptr)) | static_cast<uint64_t>(get_le32(ptr + 4)) << 32;
}

// Room for n more bytes between ptr and end (both non-null, ptr <= end).
inline bool has(const char *ptr, const char *end, size_t n) {
    // The room left is compared with n, so ptr + n is not formed before it is known to lie inside
    // the buffer. A null ptr gives false, which lets a failed read pass its null on through the
    // next reader without a check in between.
    return ptr && end && ptr <= end && static_cast<size_t>(end - ptr) >= n;
}

// Encodes a field key into out; returns its length (1 or 5).
inline int encode_key(unsigned char *out, int key) {
    // 255 is left out of the short form because the byte 0xFF marks the long one. Key 254 is the
    // single byte FE, key 255 becomes FF 00 00 00 FF.
    if (key >= 0 && key < 255) {
        out[0] = static_cast<unsigned char>(key);
        return 1;
    }
    // A long key is stored high byte first, unlike the 4- and 8-byte values. Key 300 becomes FF 00
    // 00 01 2C. A negative key also takes this form and comes back unchanged through the cast in
    // storage_getfieldkey.
    const auto k = static_cast<uint32_t>(key);
    out[0] = 0xFF;
    out[1] = static_cast<unsigned char>(k >> 24);
    out[2] = static_cast<unsigned char>(k >> 16);
    out[3] = static_cast<unsigned char>(k >> 8);
    out[4] = static_cast<unsigned char>(k);
    return 5;
}

// Key + 4-byte little-endian length + bytes, in one append of the header.
int pack_long_string(vbuf_t *vb, int key, const void *data, int len) {
    // Nine bytes hold the longest header: a 5-byte key and the 4-byte length.
    unsigned char head[9];
    int n = encode_key(head, key);
    put_le32(head + n, static_cast<uint32_t>(len));
    vbuf_append_fast(vb, head, n + 4);
    return vbuf_append_fast(vb, data, static_cast<size_t>(len));
}

// A long string's bounds: its bytes start at *data, *len long.
const char *read_long_string(const char *ptr, const char *end, const char **data, int *len) {
    if (!has(ptr, end, 4)) return nullptr;
    // The length is taken as signed, so a damaged one with its top bit set turns negative and is
    // refused below. A length of 0 is valid and gives an empty string.
    const auto n = static_cast<int32_t>(get_le32(ptr));
    ptr += 4;
    // The outputs are set only after this check, so on failure the caller's data and len keep what
    // they had.
    if (n < 0 || !has(ptr, end, static_cast<size_t>(n))) return nullptr;
    *data = ptr;
    *len = n;
    return ptr + n;
}

// A short string has a 2-byte length, so n lies between 0 and 65535 and needs no test for a
// negative value. The bytes returned lie inside the record and are not copied or terminated.
const char *read_short_string(const char *ptr, const char *end, const char **data, int *len) {
    int n = 0;
    ptr = storage_unpack_int2(ptr, end, &n);
    if (!ptr || !has(ptr, end, static_cast<size_t>(n))) return nullptr;
    *data = ptr;
    *len = n;
    return ptr + n;
}

// Option numbers the status and keyword-store records use as field keys.
constexpr int KEY_ID = 1, KEY_SOURCEADDR = 2, KEY_DESTADDR = 8, KEY_DLR = 19, KEY_USERNAME = 22,
              KEY_STATUS = 61, KEY_SMSCID = 64, KEY_STARTSECS = 93, KEY_ENDSECS = 95,
              KEY_MESSAGEIDIN = 163, KEY_KWEND = 0;

// The fixed part at the start of each record, before the keyed fields: 8 bytes of time and 4 of
// charset for a sat entry, two 4-byte numbers and five 8-byte times for a dlr, 8 + 4 + 4 for a
// keyword session. Readers refuse a shorter record.
constexpr int SAT_HEADER_SIZE = 12;
constexpr int DLR_HEADER_SIZE = 48;
constexpr int KWSESSION_HEADER_SIZE = 16;
// The highest field key each reader knows. A larger key makes the reader stop and keep what it
// has, so a new field needs a higher number and the constant raised with it.
constexpr int KWSESSION_LAST_KEY = 4;
constexpr int DLR_LAST_KEY = 21;
constexpr int SAT_LAST_KEY = 13;

// Gives kwentry_free the void pointer signature that pbuf_create takes for freeing its items.
void kwentry_free_item(void *item) {
    kwentry_free(static_cast<kwentry_t *>(item));
}

}  // namespace

extern "C" {

// ---- writers -------------------------------------------------------------------

int storage_addfieldkey(vbuf_t *vb, int key) {
    if (!vb) return 0;
    unsigned char head[5];
    return vbuf_append_fast(vb, head, encode_key(head, key));
}

// The field carries neither type nor length: the reader must know from the key that four bytes
// follow. Key 61 with value 2 is written as 3D 02 00 00 00.
int storage_packint(vbuf_t *target, int key, int32_t value) {
    if (!target) return 0;
    unsigned char out[9];
    int n = encode_key(out, key);
    put_le32(out + n, static_cast<uint32_t>(value));
    return vbuf_append_fast(target, out, n + 4);
}

// A time takes eight bytes whatever the width of time_t on the host, so storage_unpack_time_t can
// read it on another machine.
int storage_packtime(vbuf_t *target, int key, int64_t value) {
    if (!target) return 0;
    unsigned char out[13];
    int n = encode_key(out, key);
    put_le64(out + n, static_cast<uint64_t>(value));
    return vbuf_append_fast(target, out, n + 8);
}

int storage_packbuf2(vbuf_t *target, int key, const void *data, int len) {
    if (!target) return 0;
    // An empty value leaves no field behind, so after reading it cannot be told from one that was
    // never set. A caller that needs a mark in the record must give at least one byte, as
    // storage_pack_kwentry does with its end mark.
    if (!data || len <= 0) return vbuf_length(target);
    return pack_long_string(target, key, data, len);
}

// The length comes from strlen, so the text ends at its first zero byte. A null pointer counts as
// empty and writes nothing.
int storage_packbuf(vbuf_t *target, int key, const char *data) {
    return storage_packbuf2(target, key, data, data ? static_cast<int>(strlen(data)) : 0);
}

int storage_packvbuf(vbuf_t *target, int key, const vbuf_t *data) {
    return storage_packbuf2(target, key, vbuf_tostring(data), vbuf_length(data));
}

// Writes a short string: key, 2-byte length, bytes. Field 17 with the text "ab" becomes 11 00 02
// 61 62. It must be read with the _64k readers, since the long-string readers expect a 4-byte
// length.
int storage_addfield2(vbuf_t *vb, int field, const void *value, int len) {
    if (!vb) return 0;
    if (!value || len <= 0) return vbuf_length(vb);
    if (len > STORAGE_SHORTSTRING_MAX) {
        // The 2-byte length cannot say more; writing the real length would
        // make the rest of the record unreadable.
        xlog(XLOG_WARNING, STORAGE_MSG_FIELD_CUT, __func__, field, len, STORAGE_SHORTSTRING_MAX);
        len = STORAGE_SHORTSTRING_MAX;
    }
    unsigned char head[7];
    int n = encode_key(head, field);
    // This length is stored high byte first, as storage_unpack_int2 expects: 300 becomes 01 2C.
    // The 4-byte length of a long string is little-endian.
    head[n] = static_cast<unsigned char>(len >> 8);
    head[n + 1] = static_cast<unsigned char>(len);
    vbuf_append_fast(vb, head, n + 2);
    return vbuf_append_fast(vb, value, static_cast<size_t>(len));
}

int storage_addfield(vbuf_t *vb, int field, const char *value) {
    return storage_addfield2(vb, field, value, value ? static_cast<int>(strlen(value)) : 0);
}

int storage_addfield_vbuf(vbuf_t *vb, int field, const vbuf_t *value) {
    return storage_addfield2(vb, field, vbuf_tostring(value), vbuf_length(value));
}

// An option is written as key, one type byte and value. The type byte lets a reader find the end
// of the value without knowing the key, which the plain fields do not allow.
int storage_packoption_raw(vbuf_t *vb, const storage_option_t *option) {
    if (!vb) return 0;
    if (!option) return vbuf_length(vb);
    // Room for the longest fixed part: a 5-byte key, the type byte and an 8-byte value. A text is
    // appended separately.
    unsigned char out[5 + 1 + 8];
    int n = encode_key(out, option->key);
    // Just the low byte of the type is stored, and the switch uses the same mask, so the layout
    // written matches the type the reader will see.
    out[n++] = static_cast<unsigned char>(option->type & 0xFF);
    switch (option->type & 0xFF) {
        case STORAGE_TYPE_INT:
            put_le32(out + n, static_cast<uint32_t>(option->value));
            return vbuf_append_fast(vb, out, n + 4);
        case STORAGE_TYPE_TIME:
        case STORAGE_TYPE_INT64:
            put_le64(out + n, static_cast<uint64_t>(option->value));
            return vbuf_append_fast(vb, out, n + 8);
        default: {
            // Unlike a plain long-string field, an empty text still gets its
            // record: the option exists, with an empty value.
            const int len = option->text ? option->textlen : 0;
            put_le32(out + n, static_cast<uint32_t>(len < 0 ? 0 : len));
            vbuf_append_fast(vb, out, n + 4);
            return len > 0 ? vbuf_append_fast(vb, option->text, static_cast<size_t>(len))
                           : vbuf_length(vb);
        }
    }
}

// Copies the option into the flat storage_option_t form and leaves the layout to
// storage_packoption_raw. The text is borrowed, not copied, so the option must stay unchanged
// until the call returns.
int storage_packoption(vbuf_t *vb, const qsp_option_t *option) {
    if (!vb) return 0;
    if (!option) return vbuf_length(vb);
    storage_option_t raw{option->key, static_cast<int>(option->valuetype), 0, option->vbuf.ptr,
                         static_cast<int>(option->vbuf.len)};
    // The type decides which member of the union is valid, so no other one is read. For a text the
    // value stays 0, and the raw writer does not look at it.
    switch (option->valuetype & 0xFF) {
        case STORAGE_TYPE_INT:
            raw.value = option->u.value;
            break;
        case STORAGE_TYPE_TIME:
            raw.value = option->u.tm;
            break;
        case STORAGE_TYPE_INT64:
            raw.value = option->u.value64;
            break;
        default:
            break;
    }
    return storage_packoption_raw(vb, &raw);
}

// ---- readers -------------------------------------------------------------------

const char *storage_getfieldkey(const char *ptr, const char *end, int *keyptr) {
    // The key is -1 until one has been read, so a caller that gets null back does not see a stale
    // key.
    if (keyptr) *keyptr = -1;
    if (!has(ptr, end, 1)) return nullptr;
    const auto first = static_cast<unsigned char>(*ptr);
    if (first != 0xFF) {
        // A one-byte key is always followed by its value.
        if (!has(ptr, end, 2)) return nullptr;
        if (keyptr) *keyptr = first;
        return ptr + 1;
    }
    // Only the key itself is checked here, not that a value follows. The reader of the value makes
    // its own check against end.
    if (!has(ptr, end, 5)) return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(ptr + 1);
    // High byte first, the reverse of encode_key: FF 00 00 01 2C gives 300.
    const uint32_t k = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | p[3];
    if (keyptr) *keyptr = static_cast<int>(k);
    return ptr + 5;
}

// Like the other readers here, it returns the position after the value, or null when the bytes run
// out, and then leaves *value alone. A null value pointer just steps over the bytes.
const char *storage_unpack_int2(const char *ptr, const char *end, int *value) {
    if (!has(ptr, end, 2)) return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(ptr);
    if (value) *value = p[0] << 8 | p[1];
    return ptr + 2;
}

const char *storage_unpack_int4(const char *ptr, const char *end, int32_t *value) {
    if (!has(ptr, end, 4)) return nullptr;
    if (value) *value = static_cast<int32_t>(get_le32(ptr));
    return ptr + 4;
}

// The record holds four bytes, while suseconds_t may be wider, so the number goes through a 32-bit
// local and is not read straight into the target.
const char *storage_unpack_suseconds_t(const char *ptr, const char *end, suseconds_t *value) {
    int32_t v = 0;
    ptr = storage_unpack_int4(ptr, end, &v);
    if (ptr && value) *value = v;
    return ptr;
}

const char *storage_unpack_int8(const char *ptr, const char *end, int64_t *value) {
    if (!has(ptr, end, 8)) return nullptr;
    if (value) *value = static_cast<int64_t>(get_le64(ptr));
    return ptr + 8;
}

// The number goes through a 64-bit local because time_t need not have the width of the stored
// value. The target is written only when the read succeeded.
const char *storage_unpack_time_t(const char *ptr, const char *end, time_t *value) {
    int64_t v = 0;
    ptr = storage_unpack_int8(ptr, end, &v);
    if (ptr && value) *value = static_cast<time_t>(v);
    return ptr;
}

const char *storage_extractvbuf(const char *ptr, const char *end, vbuf_t *target) {
    const char *data = nullptr;
    int len = 0;
    ptr = read_long_string(ptr, end, &data, &len);
    if (ptr && target) {
        // The buffer is reset before the append because callers use one buffer for field after
        // field, as storage_unpack_kwstore_entries does.
        vbuf_init(target);
        vbuf_append2(target, data, len);
    }
    return ptr;
}

const char *storage_extractvbufp(const char *ptr, const char *end, vbuf_t **target) {
    const char *data = nullptr;
    int len = 0;
    ptr = read_long_string(ptr, end, &data, &len);
    if (ptr && target) vbuf_setvbuf(target, data, len);
    return ptr;
}

// The key is not looked at, so this fits only records in which every field is a long string, such
// as the keyword-store entries. If the value is cut short, *keyptr already holds the key although
// null is returned.
const char *storage_unpackbuf(const char *ptr, const char *end, int *keyptr, vbuf_t *target) {
    ptr = storage_getfieldkey(ptr, end, keyptr);
    return ptr ? storage_extractvbuf(ptr, end, target) : nullptr;
}

const char *storage_unpack_vbufp_64k(const char *ptr, const char *end, vbuf_t **target) {
    const char *data = nullptr;
    int len = 0;
    ptr = read_short_string(ptr, end, &data, &len);
    if (ptr && target) vbuf_setvbuf(target, data, len);
    return ptr;
}

const char *storage_unpack_string_64k(const char *ptr, const char *end, char **target) {
    const char *data = nullptr;
    int len = 0;
    ptr = read_short_string(ptr, end, &data, &len);
    if (ptr && target) {
        // The old string is freed first, so *target must be null or come from malloc. A repeated
        // field therefore replaces the earlier one. The copy ends at a zero byte inside the field,
        // but the returned position is past the full stored length.
        free(*target);
        *target = strndup(data, static_cast<size_t>(len));
    }
    return ptr;
}

// Decodes into a local and copies it out only when the whole option was read, so a failure leaves
// *option as it was. For a text, op.text points into the record: it has no terminator and lives no
// longer than that buffer.
const char *storage_extractoption_raw(const char *ptr, const char *end, storage_option_t *option) {
    storage_option_t op{};
    ptr = storage_getfieldkey(ptr, end, &op.key);
    // After a 5-byte key nothing guarantees a further byte, so the room for the type byte is
    // checked here.
    if (!ptr || !has(ptr, end, 1)) return nullptr;
    op.type = static_cast<unsigned char>(*ptr++);
    switch (op.type) {
        case STORAGE_TYPE_INT: {
            int32_t v = 0;
            ptr = storage_unpack_int4(ptr, end, &v);
            op.value = v;
            break;
        }
        case STORAGE_TYPE_TIME:
        case STORAGE_TYPE_INT64:
            ptr = storage_unpack_int8(ptr, end, &op.value);
            break;
        case STORAGE_TYPE_STRING:
            ptr = read_long_string(ptr, end, &op.text, &op.textlen);
            break;
        default:
            xlog(XLOG_INFO, STORAGE_MSG_UNKNOWN_TYPE, __func__, op.type);
            // The size of an unknown type's value is not known, so it cannot be stepped over and
            // reading has to end here.
            return nullptr;
    }
    if (ptr && option) *option = op;
    return ptr;
}

// Builds a new option from the decoded one and hands it to the caller. *op is null after a
// failure. With a null op the option is still parsed, so the caller can step over it.
const char *storage_extractoption(const char *ptr, const char *end, qsp_option_t **op) {
    if (op) *op = nullptr;
    storage_option_t raw{};
    ptr = storage_extractoption_raw(ptr, end, &raw);
    if (!ptr || !op) return ptr;
    switch (raw.type) {
        case STORAGE_TYPE_INT:
            *op = qsp_option_create_int(raw.key, static_cast<int>(raw.value));
            break;
        case STORAGE_TYPE_TIME:
            *op = qsp_option_create_time(raw.key, static_cast<time_t>(raw.value));
            break;
        case STORAGE_TYPE_INT64:
            *op = qsp_option_create_int64(raw.key, raw.value);
            break;
        // The raw reader has already refused unknown types, so what arrives here is a string. Its
        // length is passed along because the bytes in the record are not terminated.
        default:
            *op = qsp_option_create_string(raw.key, raw.text, raw.textlen);
            break;
    }
    return ptr;
}

// ---- records -------------------------------------------------------------------

namespace {

void pack_qe_option(qsp_option_t *o, void *arg) {
    // These two options are not written, so qe_unpack_options does not bring them back from a
    // record made here.
    if (o->key == QSP_KW_ID || o->key == QSP_KW_MESSAGE_NOT_PERSISTED) return;
    storage_packoption(static_cast<vbuf_t *>(arg), o);
}

}  // namespace

// The record has no header, count or end mark: the options stand one after another up to the end
// of the buffer. qe_unpack_options relies on that and on being given the exact length.
int storage_pack_qe(vbuf_t *vb, QE *qe) {
    if (!vb) return 0;
    if (qe) qe_foreach_option(qe, pack_qe_option, vb);
    return vbuf_length(vb);
}

int qe_unpack_options(QE *qe, const char *ptr, int len) {
    // A null pointer with length 0 is an empty record and succeeds. With any other length it is an
    // error.
    if (!qe || (!ptr && len != 0) || len < 0) return -1;
    const char *end = ptr + len;
    while (ptr < end) {
        storage_option_t op{};
        ptr = storage_extractoption_raw(ptr, end, &op);
        // Options read before the damaged one have already been added to qe and stay there, so
        // after -1 the entry may be partly filled.
        if (!ptr) return -1;
        switch (op.type) {
            case STORAGE_TYPE_INT:
                qe_option_addint(qe, op.key, static_cast<int>(op.value));
                break;
            case STORAGE_TYPE_TIME:
                qe_option_addtime(qe, op.key, static_cast<time_t>(op.value));
                break;
            case STORAGE_TYPE_INT64:
                qe_option_addint64(qe, op.key, op.value);
                break;
            default:
                // The client's reference is single-valued: the last one wins.
                if (op.key == QSP_KW_MESSAGEIDIN) qe_option_delete(qe, op.key);
                qe_option_add2(qe, op.key, op.text, op.textlen);
                break;
        }
    }
    return 0;
}

namespace {

void pack_dlr_option(void *item, void *arg) {
    auto *o = static_cast<qsp_option_t *>(item);
    if (o->key <= 0 || qsp_option_isdeleted(o)) return;
    auto *vb = static_cast<vbuf_t *>(arg);
    // Key 18 only announces an option. The option's own key, type and value follow, so an option
    // with key 64 starts with the bytes 12 40.
    storage_addfieldkey(vb, 18);
    storage_packoption(vb, o);
}

// Each part becomes a field 17 of its own. The reader appends them as they come, so the order of
// the parts is kept.
void pack_dlr_part(void *item, void *arg) {
    storage_addfield(static_cast<vbuf_t *>(arg), 17, static_cast<const char *>(item));
}

// A short-string field into an owned C string (the old one freed).
const char *dlr_text(const char *ptr, const char *end, char **target) {
    return storage_unpack_string_64k(ptr, end, target);
}

const char *dlr_address(const char *ptr, const char *end, typed_address_t *address) {
    return storage_unpack_vbufp_64k(ptr, end, &address->address);
}

}  // namespace

// Writes a 48-byte header without keys, then keyed fields whose format depends on the key: short
// strings for texts, four or eight bytes for numbers. storage_unpack_dlr must treat each key the
// same way, as a wrong width would shift everything after it.
int storage_pack_dlr(vbuf_t *vb, const dlr_t *dlr) {
    if (!vb) return 0;
    if (!dlr) return vbuf_length(vb);
    unsigned char head[DLR_HEADER_SIZE];
    put_le32(head, static_cast<uint32_t>(dlr->status));
    put_le32(head + 4, static_cast<uint32_t>(dlr->flags));
    // The times have no keys, so their order is the format. It must match the list in
    // storage_unpack_dlr. They sit at offsets 8, 16, 24, 32 and 40, which ends the header at 48.
    const time_t times[] = {dlr->created, dlr->expires, dlr->expired, dlr->submitted, dlr->donets};
    for (int i = 0; i < 5; ++i) put_le64(head + 8 + 8 * i, static_cast<uint64_t>(times[i]));
    vbuf_append_fast(vb, head, sizeof head);
    storage_addfield(vb, 0, dlr->sourceaddr);
    storage_addfield_vbuf(vb, 1, dlr->sourceaddrin.address);
    storage_packint(vb, 11, dlr->sourceaddrin.ton);
    storage_packint(vb, 12, dlr->sourceaddrin.npi);
    storage_addfield(vb, 2, dlr->destaddr);
    storage_addfield_vbuf(vb, 3, dlr->destaddrin.address);
    storage_packint(vb, 13, dlr->destaddrin.ton);
    storage_packint(vb, 14, dlr->destaddrin.npi);
    // The position in this array gives the key: keyword is 4, dlrpid is 10. The array in
    // storage_unpack_dlr has the same order, and a change in just one of them would swap fields in
    // stored records.
    const char *texts[] = {dlr->keyword,   dlr->keywordin,  dlr->connectorname, dlr->route,
                           dlr->xusername, dlr->dlraddress, dlr->dlrpid};
    for (int i = 0; i < 7; ++i) storage_addfield(vb, 4 + i, texts[i]);
    storage_packtime(vb, 15, dlr->delay.tv_sec);
    storage_packint(vb, 16, static_cast<int32_t>(dlr->delay.tv_usec));
    pbuf_foreach(dlr->parts, pack_dlr_part, vb);
    storage_addfield(vb, 19, dlr->remoteip);
    // The cast is needed only because pbuf_foreach takes a non-const array. The callback reads the
    // options and does not change them.
    pbuf_foreach(const_cast<pbuf_t *>(&dlr->options.options), pack_dlr_option, vb);
    // After every older field: a reader that knows only keys up to 19 stops
    // at 20 with the rest of the record read.
    storage_addfield(vb, 20, dlr->sentconnector);
    storage_addfield(vb, 21, dlr->sentuser);
    return vbuf_length(vb);
}

// Fills a record the caller provides. Members without a field in the data keep their values, so
// the caller should pass a fresh one. After -1 it may be partly filled and still belongs to the
// caller.
int storage_unpack_dlr(dlr_t *dlr, const char *ptr, int len) {
    // With at least 48 bytes present the header reads below cannot run out, so their results are
    // not checked one by one.
    if (!dlr || !ptr || len < DLR_HEADER_SIZE) return -1;
    const char *end = ptr + len;
    int32_t v = 0;
    ptr = storage_unpack_int4(ptr, end, &v);
    dlr->status = v;
    ptr = storage_unpack_int4(ptr, end, &v);
    dlr->flags = v;
    for (time_t *t : {&dlr->created, &dlr->expires, &dlr->expired, &dlr->submitted, &dlr->donets})
        ptr = storage_unpack_time_t(ptr, end, t);
    char **texts[] = {&dlr->keyword,   &dlr->keywordin,  &dlr->connectorname, &dlr->route,
                      &dlr->xusername, &dlr->dlraddress, &dlr->dlrpid};
    // A value that cannot be read sets ptr to null and ends the loop, and the last return turns
    // that into -1. Reaching end exactly gives 0.
    while (ptr && ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (!ptr) return -1;
        switch (key) {
            case 0:
                ptr = dlr_text(ptr, end, &dlr->sourceaddr);
                break;
            case 1:
                ptr = dlr_address(ptr, end, &dlr->sourceaddrin);
                break;
            case 2:
                ptr = dlr_text(ptr, end, &dlr->destaddr);
                break;
            case 3:
                ptr = dlr_address(ptr, end, &dlr->destaddrin);
                break;
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
            case 9:
            case 10:
                ptr = dlr_text(ptr, end, texts[key - 4]);
                break;
            case 11:
            case 12:
            case 13:
            case 14: {
                // Keys 11 and 12 belong to the source address, 13 and 14 to the destination. Odd
                // keys are the ton, even ones the npi: key 13 is not below 13 and is odd, so it
                // sets the destination's ton.
                typed_address_t *a = key < 13 ? &dlr->sourceaddrin : &dlr->destaddrin;
                ptr = storage_unpack_int4(ptr, end, &v);
                if (key % 2)
                    a->ton = static_cast<qsp_addrton_t>(v);
                else
                    a->npi = static_cast<qsp_addrnpi_t>(v);
                break;
            }
            case 15: {
                time_t secs = 0;
                ptr = storage_unpack_time_t(ptr, end, &secs);
                dlr->delay.tv_sec = secs;
                break;
            }
            case 16:
                ptr = storage_unpack_suseconds_t(ptr, end, &dlr->delay.tv_usec);
                break;
            case 17: {
                char *part = nullptr;
                ptr = dlr_text(ptr, end, &part);
                if (ptr) {
                    // The array is created with the first part, so a record without parts leaves
                    // dlr->parts as it was.
                    if (!dlr->parts) dlr->parts = pbuf_create(2, 0, nullptr);
                    pbuf_append(dlr->parts, part);
                }
                break;
            }
            case 18: {
                qsp_option_t *o = nullptr;
                ptr = storage_extractoption(ptr, end, &o);
                if (o) qsp_oh_add0(&dlr->options, o);
                break;
            }
            case 19:
                ptr = dlr_text(ptr, end, &dlr->remoteip);
                break;
            case 20:
                ptr = dlr_text(ptr, end, &dlr->sentconnector);
                break;
            case 21:
                ptr = dlr_text(ptr, end, &dlr->sentuser);
                break;
            default:
                // The width of an unknown field cannot be told from its key, so reading stops
                // here. A key above 21 counts as a later addition, and what was read so far is a
                // success. A negative key means damaged data.
                return key > DLR_LAST_KEY ? 0 : -1;
        }
    }
    return ptr ? 0 : -1;
}

namespace {

void pack_kwsession_out(void *item, void *arg) {
    // The connector is stored by name, not by pointer, so that storage_unpack_kwsession can look
    // it up again through the rle_addout hook.
    storage_packbuf(static_cast<vbuf_t *>(arg), 3,
                    qestore_connector_name(static_cast<connector_t *>(item)));
}

void pack_kwsession_option(void *item, void *arg) {
    auto *vb = static_cast<vbuf_t *>(arg);
    storage_addfieldkey(vb, 1);
    storage_packoption(vb, static_cast<qsp_option_t *>(item));
}

}  // namespace

int storage_pack_kwsession(vbuf_t *vb, const kwsession_t *session) {
    if (!vb) return 0;
    if (!session) return vbuf_length(vb);
    const routetarget_t *t = session->target;
    unsigned char head[KWSESSION_HEADER_SIZE];
    put_le64(head, static_cast<uint64_t>(session->expires));
    put_le32(head + 8, static_cast<uint32_t>(session->lifetime));
    // Bit 0 of this word holds the lb flag, and the reader masks out just that bit.
    put_le32(head + 12, t && t->lb ? 1u : 0u);
    vbuf_append_fast(vb, head, sizeof head);
    storage_packvbuf(vb, 0, session->destaddr);
    storage_packvbuf(vb, 2, session->sourceaddr);
    // A session without a target ends after its addresses. On reading it gets an empty target,
    // because storage_unpack_kwsession creates one in any case.
    if (!t) return vbuf_length(vb);
    storage_packvbuf(vb, 4, &t->username);
    pbuf_foreach(t->outs, pack_kwsession_out, vb);
    pbuf_foreach(t->options, pack_kwsession_option, vb);
    return vbuf_length(vb);
}

// Returns a new session that the caller owns, or null when the header is short or the value of a
// known field is cut off.
kwsession_t *storage_unpack_kwsession(const char *start, int len) {
    if (!start || len < KWSESSION_HEADER_SIZE) return nullptr;
    const char *end = start + len;
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    const char *ptr = storage_unpack_time_t(start, end, &s->expires);
    int32_t v = 0;
    ptr = storage_unpack_int4(ptr, end, &v);
    s->lifetime = v;
    ptr = storage_unpack_int4(ptr, end, &v);
    s->target->lb = v & 1;
    vbuf_t name;
    vbuf_init0(&name);
    while (ptr && ptr < end) {
        int key = -1;
        const char *next = storage_getfieldkey(ptr, end, &key);
        // Here ptr still points at the key and is not null, so an unreadable or newer key ends the
        // loop and the session read so far is returned. Only a bad value of a known key sets ptr
        // to null and drops the session.
        if (!next || key > KWSESSION_LAST_KEY) break;
        ptr = next;
        switch (key) {
            case 0:
                ptr = storage_extractvbufp(ptr, end, &s->destaddr);
                break;
            case 2:
                ptr = storage_extractvbufp(ptr, end, &s->sourceaddr);
                break;
            case 4:
                ptr = storage_extractvbuf(ptr, end, &s->target->username);
                break;
            case 3:
                ptr = storage_extractvbuf(ptr, end, &name);
                // Without the hook the name is read and dropped, so the fields after it are still
                // found but the target gets no connector from it.
                if (ptr && qestore_hooks.rle_addout != nullptr)
                    qestore_hooks.rle_addout(s->target, vbuf_tostring(&name), nullptr);
                break;
            case 1: {
                qsp_option_t *o = nullptr;
                ptr = storage_extractoption(ptr, end, &o);
                if (o) {
                    // Created with the first option. The free function passed here makes the array
                    // the owner of the options appended to it.
                    if (!s->target->options)
                        s->target->options = pbuf_create(2, 0, qsp_option_free_void);
                    pbuf_append(s->target->options, o);
                }
                break;
            }
            default:
                break;
        }
    }
    vbuf_freeptr(&name);
    if (ptr) return s;
    kwsession_free(s);
    return nullptr;
}

int storage_pack_connectorstate(vbuf_t *vb, const connectorstate_t *cs) {
    if (!vb) return 0;
    // Zero flags write nothing, and storage_unpack_connectorstate turns an empty record back into
    // 0.
    if (!cs || cs->flags == 0) return vbuf_length(vb);
    return storage_packint(vb, 0, cs->flags);
}

int storage_unpack_connectorstate(const vbuf_t *vb, connectorstate_t *cs) {
    if (!cs) return -1;
    // Cleared first, so an empty record, or one that starts with an unknown key, gives flags of 0
    // and not what the caller had there.
    cs->flags = 0;
    const char *ptr = vbuf_tostring(vb);
    if (!ptr) return 0;
    const char *end = ptr + vbuf_length(vb);
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (!ptr) return -1;
        if (key != 0) return 0;
        ptr = storage_unpack_int4(ptr, end, &cs->flags);
        if (!ptr) return -1;
    }
    return 0;
}

// The fields have no types, so the key alone tells the reader the format: eight bytes for
// KEY_STARTSECS, four for KEY_STATUS, a long string for KEY_USERNAME.
int storage_pack_qeinfo(vbuf_t *vb, const qeinfo_t *qeinfo) {
    if (!vb) return 0;
    if (!qeinfo) return vbuf_length(vb);
    storage_packtime(vb, KEY_STARTSECS, qeinfo->startsecs);
    storage_packint(vb, KEY_STATUS, qeinfo->status);
    return storage_packvbuf(vb, KEY_USERNAME, qeinfo->username);
}

int storage_unpack_qeinfo(qeinfo_t *qeinfo, const char *ptr, int len) {
    if (!qeinfo || !ptr || len < 0) return -1;
    const char *end = ptr + len;
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (!ptr) return -1;
        if (key == KEY_STARTSECS) {
            ptr = storage_unpack_time_t(ptr, end, &qeinfo->startsecs);
        } else if (key == KEY_STATUS) {
            int32_t status = 0;
            ptr = storage_unpack_int4(ptr, end, &status);
            qeinfo->status = status;
        } else if (key == KEY_USERNAME) {
            ptr = storage_extractvbufp(ptr, end, &qeinfo->username);
        } else {
            // The length of an unknown field is not known, so reading ends with success and the
            // fields after it are not seen. A new field therefore belongs at the end of the
            // record.
            return 0;
        }
        if (!ptr) return -1;
    }
    return 0;
}

// Every field here is a long string, the numbers included, which are written as decimal text. That
// is why a reader can step over a key it does not know.
int storage_pack_kwentry(vbuf_t *vb, const kwentry_t *entry) {
    if (!vb) return 0;
    if (!entry) return vbuf_length(vb);
    storage_packvbuf(vb, KEY_ID, &entry->qeid_s);
    storage_packbuf(vb, KEY_MESSAGEIDIN, entry->kw);
    storage_packbuf(vb, KEY_SOURCEADDR, entry->source_out);
    storage_packbuf(vb, KEY_DESTADDR, entry->dest_out);
    storage_packbuf(vb, KEY_SMSCID, entry->kw_out);
    // The submitting user: readers that do not know the key skip it.
    storage_packbuf(vb, KEY_USERNAME, entry->user);
    char num[24];
    // A negative dlr means not set and is left out, while 0 is a real value and is stored as "0".
    // For sent_at below, 0 is the value that means not set.
    if (entry->dlr >= 0) {
        snprintf(num, sizeof num, "%d", entry->dlr);
        storage_packbuf(vb, KEY_DLR, num);
    }
    if (entry->sent_at != 0) {
        snprintf(num, sizeof num, "%ld", static_cast<long>(entry->sent_at));
        storage_packbuf(vb, KEY_ENDSECS, num);
    }
    // Closes the entry, so several can stand one after another in a record. The value must not be
    // empty, because storage_packbuf2 would then write nothing and the reader would drop the
    // entry.
    return storage_packbuf2(vb, KEY_KWEND, "X", 1);
}

// Splits a record into its entries, each with a copy of reckey. The caller owns the array, which
// frees its entries. Empty data gives null, while data without a complete entry gives an empty
// array.
pbuf_t *storage_unpack_kwstore_entries(const char *data, int datalen, const vbuf_t *reckey) {
    if (!data || datalen <= 0) return nullptr;
    pbuf_t *entries = pbuf_create(4, 0, kwentry_free_item);
    const char *ptr = data, *end = data + datalen;
    kwentry_t *cur = nullptr;
    vbuf_t field;
    vbuf_init0(&field);
    while (ptr < end) {
        int key = -1;
        ptr = storage_unpackbuf(ptr, end, &key, &field);
        // A damaged field ends the reading, but the entries already closed by their end mark are
        // kept.
        if (!ptr) break;
        // An entry is created only when a field arrives, so nothing is left over after the last
        // end mark.
        if (!cur) {
            cur = kwentry_create();
            vbuf_appendbuf(&cur->key, reckey);
        }
        const char *text = vbuf_tostring(&field);
        const size_t len = static_cast<size_t>(vbuf_length(&field));
        char **target = nullptr;
        switch (key) {
            case KEY_KWEND:
                pbuf_append(entries, cur);
                // The array owns the entry now. Clearing cur makes the next field start a new one
                // and keeps the kwentry_free after the loop away from it.
                cur = nullptr;
                break;
            case KEY_ID:
                vbuf_init(&cur->qeid_s);
                vbuf_appendbuf(&cur->qeid_s, &field);
                break;
            case KEY_MESSAGEIDIN:
                target = &cur->kw;
                break;
            case KEY_SOURCEADDR:
                target = &cur->source_out;
                break;
            case KEY_DESTADDR:
                target = &cur->dest_out;
                break;
            case KEY_SMSCID:
                target = &cur->kw_out;
                break;
            case KEY_USERNAME:
                target = &cur->user;
                break;
            case KEY_DLR:
                cur->dlr = static_cast<int>(strtol(text, nullptr, 10));
                break;
            case KEY_ENDSECS:
                cur->sent_at = static_cast<time_t>(strtoll(text, nullptr, 10));
                break;
            default:
                break;
        }
        // The text fields meet here. Freeing the old string first means that a field repeated
        // within one entry keeps its last value without a leak.
        if (target) {
            free(*target);
            *target = strndup(text, len);
        }
    }
    // An entry not closed by its end mark is incomplete: dropped.
    kwentry_free(cur);
    vbuf_freeptr(&field);
    return entries;
}

int storage_pack_sat(vbuf_t *vb, const satentry_t *entry, const vbuf_t *destaddr,
                     const vbuf_t *poolname) {
    if (!vb) return 0;
    if (!entry) return vbuf_length(vb);
    unsigned char head[SAT_HEADER_SIZE];
    put_le64(head, static_cast<uint64_t>(entry->expire));
    put_le32(head + 8, static_cast<uint32_t>(entry->origmessage_charset));
    vbuf_append_fast(vb, head, sizeof head);
    // The index is the field key, so the order is part of the stored format and must match slots
    // in storage_unpack_sat. Key 0 is the destaddr argument and key 3 the entry's own destaddr,
    // while key 5 is the pool name.
    const vbuf_t *fields[] = {destaddr,           entry->destfullname,
                              entry->messageid,   entry->destaddr,
                              entry->origmessage, poolname,
                              entry->reference,   entry->references,
                              entry->route,       entry->sat_sourceaddr,
                              entry->sourceaddr,  entry->sourcefullname,
                              entry->subject,     entry->username};
    for (int key = 0; key <= SAT_LAST_KEY; ++key) storage_packvbuf(vb, key, fields[key]);
    return vbuf_length(vb);
}

// Returns a new entry for the caller to free. The two values that are not members of the entry,
// pool name and destination address, go out through the arguments.
satentry_t *storage_unpack_sat(const char *start, int len, vbuf_t *poolname, vbuf_t *destaddr) {
    if (!start || len < SAT_HEADER_SIZE) return nullptr;
    const char *end = start + len;
    satentry_t *e = satentry_create();
    const char *ptr = storage_unpack_time_t(start, end, &e->expire);
    int32_t charset = 0;
    ptr = storage_unpack_int4(ptr, end, &charset);
    e->origmessage_charset = charset;
    vbuf_init(poolname);
    vbuf_init(destaddr);
    // The null slots 0 and 5 are not used: the loop sends those two keys to the caller's buffers
    // before it looks here.
    vbuf_t **slots[] = {
        nullptr,        &e->destfullname,   &e->messageid,  &e->destaddr, &e->origmessage,
        nullptr,        &e->reference,      &e->references, &e->route,    &e->sat_sourceaddr,
        &e->sourceaddr, &e->sourcefullname, &e->subject,    &e->username};
    while (ptr < end) {
        int key = -1;
        ptr = storage_getfieldkey(ptr, end, &key);
        if (!ptr) break;
        // An unknown key, or a key with fewer than four bytes behind it, counts as the end of the
        // record and the entry is returned. A known field whose stated length runs past the end
        // goes to the corrupt path below.
        if (key < 0 || key > SAT_LAST_KEY || !has(ptr, end, 4)) return e;
        if (key == 0 || key == 5) {
            vbuf_t *out = key == 0 ? destaddr : poolname;
            vbuf_t scratch;
            // Takes the value when the caller did not ask for it, so that reading can go on with
            // the next field.
            vbuf_init0(&scratch);
            ptr = storage_extractvbuf(ptr, end, out ? out : &scratch);
            vbuf_freeptr(&scratch);
        } else {
            ptr = storage_extractvbufp(ptr, end, slots[key]);
        }
        if (!ptr) break;
    }
    if (ptr) return e;
    xlog(XLOG_WARNING, STORAGE_MSG_SAT_CORRUPT, __func__);
    satentry_free(e);
    return nullptr;
}

}  // extern "C"
