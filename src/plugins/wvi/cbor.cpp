// WVI record, value trees and their CBOR form. Encoding writes the wire
// bytes directly with libcbor's encoders, so every integer width is the one
// the peer expects; decoding first walks the raw bytes with hard bounds and
// only then lets libcbor build the item.
#include "plugins/wvi/cbor.h"

#include <cbor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/vbuffmt.h"
#include "foundation/vbuftype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"

// ---- value trees -----------------------------------------------------------

namespace {

// Shared start of every wvi_named_value_create function here: copies the key into the node and
// sets its type, and the caller then fills the one value member that goes with that type. The key
// may be empty, as it is for array elements.
wvi_node_ptr node(wvi_type_t type, std::string_view key) {
    auto n = std::make_unique<wvi_named_value_t>();
    n->valuetype = type;
    n->key.assign(key.data(), key.size());
    return n;
}

// A null key becomes an empty view, so an array or map can be created without a name. A negative
// keylen means the key is NUL-terminated; otherwise exactly keylen bytes are taken.
std::string_view keyview(const char *key, int keylen) {
    if (key == nullptr) return {};
    return keylen < 0 ? std::string_view(key) : std::string_view(key, static_cast<size_t>(keylen));
}

}  // namespace

// Returns null for a null or empty text instead of a node with an empty value. wvi_append_pair
// ignores null, so through wvi_append_string an empty text leaves its key out of the list
// altogether. A negative length means the text is NUL-terminated.
wvi_node_ptr wvi_named_value_create_string(std::string_view key, const char *text, int length) {
    if (text == nullptr) return nullptr;
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    if (n == 0) return nullptr;
    auto v = node(WVI_TYPE_STRING, key);
    v->strvalue.assign(text, n);
    return v;
}

wvi_node_ptr wvi_named_value_create_int(std::string_view key, int64_t value) {
    auto v = node(WVI_TYPE_INT64, key);
    v->int64value = value;
    return v;
}

// Decimals travel as text with two places, so 2.5 becomes the string "2.50". There is no
// floating-point node type, and the decoder below refuses CBOR floats.
wvi_node_ptr wvi_named_value_create_decimal(std::string_view key, double value) {
    char text[64];
    snprintf(text, sizeof text, "%.2lf", value);
    return wvi_named_value_create_string(key, text, -1);
}

wvi_node_ptr wvi_named_value_create_array(const char *key, int keylen) {
    return node(WVI_TYPE_ARRAY, keyview(key, keylen));
}

wvi_node_ptr wvi_named_value_create_map(const char *key, int keylen) {
    return node(WVI_TYPE_MAP, keyview(key, keylen));
}

// Changes only the first entry with this key and adds nothing when the key is absent. The entry
// may have had another type, so its text and children are cleared along with the type change.
void wvi_named_value_map_replace_int(wvi_list_t *list, std::string_view key, int64_t value) {
    if (list == nullptr) return;
    for (auto &n : *list) {
        if (n.key != key) continue;
        n.valuetype = WVI_TYPE_INT64;
        n.int64value = value;
        n.strvalue.clear();
        n.values.clear();
        return;
    }
}

// Reads an integer node directly and a string node as leading decimal digits, so "12abc" gives 12.
// The default comes back for a null node, another type, an empty text, a text without a leading
// number, or one outside the 64-bit range.
int64_t wvi_named_value_get_int(const wvi_named_value_t *node, int64_t def) {
    if (node == nullptr) return def;
    if (node->valuetype == WVI_TYPE_INT64) return node->int64value;
    if (node->valuetype != WVI_TYPE_STRING || node->strvalue.empty()) return def;
    const std::string &s = node->strvalue;
    char *end = nullptr;
    errno = 0;
    // strtoll reports overflow only through errno, which is why errno is reset just before the
    // call. An end pointer still at the start means that no digits were read.
    const long long v = strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || errno == ERANGE) return def;
    return v;
}

// Linear search that returns the first match; later entries with the same key stay hidden. The
// pointer refers into the list's own storage, so appending to the list can invalidate it.
const wvi_named_value_t *wvi_named_value_find(const wvi_list_t &list, std::string_view key) {
    for (const auto &n : list)
        if (n.key == key) return &n;
    return nullptr;
}

// Takes ownership of the node and moves its contents into the list, after which the emptied node
// is freed. A null node is accepted and ignored, which lets callers pass a create function's
// result without checking it.
void wvi_append_pair(wvi_list_t *list, wvi_node_ptr node) {
    if (list == nullptr || node == nullptr) return;
    if (list->capacity() == 0) list->reserve(4);
    list->push_back(std::move(*node));
}

void wvi_append_int(wvi_list_t *list, std::string_view key, int64_t value) {
    wvi_append_pair(list, wvi_named_value_create_int(key, value));
}

void wvi_append_string(wvi_list_t *list, std::string_view key, const char *text, int length) {
    wvi_append_pair(list, wvi_named_value_create_string(key, text, length));
}

// Drops an array or map without children, so no key with an empty container is added. The node is
// consumed in either case.
void wvi_append_list(wvi_list_t *list, wvi_node_ptr node) {
    if (node == nullptr || node->values.empty()) return;
    wvi_append_pair(list, std::move(node));
}

// Adds one map per member, each under the group's name, so the list holds repeated keys. A group
// "g" with members a and b gives two entries "g", each with its own name and weight;
// wvi_named_value_find would return only the first.
void wvi_add_group(std::string_view group, const std::vector<wvi_group_member_t> &members,
                   wvi_list_t *list) {
    for (const auto &m : members) {
        auto g = node(WVI_TYPE_MAP, group);
        wvi_append_string(&g->values, "name", m.name.c_str(), static_cast<int>(m.name.size()));
        wvi_append_int(&g->values, "weight", m.weight);
        wvi_append_pair(list, std::move(g));
    }
}

// ---- record ----------------------------------------------------------------

std::string wvi_create_logmsg() {
    std::string s;
    s.reserve(64);
    return s;
}

wvi_data_t *wvi_data_create(wvi_cmd_t cmd) {
    auto *d = new wvi_data_t();
    d->cmd = cmd;
    d->logmsg = wvi_create_logmsg();
    return d;
}

void wvi_data_free(wvi_data_t *data) {
    delete data;
}

// Frees the record and nulls the caller's pointer, so a second call through the same pointer does
// nothing.
void wvi_data_free_ptr(wvi_data_t **pdata) {
    if (pdata == nullptr) return;
    delete *pdata;
    *pdata = nullptr;
}

// ---- log text --------------------------------------------------------------

namespace {

// Matches the whole key regardless of case: "Password" is masked, while a longer key that merely
// contains the word is not matched.
bool secret_key(std::string_view key) {
    return key.size() == 8 && strncasecmp(key.data(), "password", 8) == 0;
}

void log_key(std::string *log, std::string_view key) {
    if (key.empty()) return;  // array elements
    log->push_back('"');
    log->append(key);
    log->append("\": ");
}

void log_int(std::string *log, std::string_view key, int64_t v) {
    log_key(log, key);
    log->append(std::to_string(v));
    log->append(", ");
}

// Appends one `"key": "text", ` entry, with the text JSON-escaped so that quotes and control
// characters cannot break the log line. The trailing separator is deliberate: every entry ends
// with one, and log_chop removes the last before a bracket closes.
void log_text(std::string *log, std::string_view key, std::string_view text) {
    log_key(log, key);
    if (secret_key(key)) {
        log->append("\"");
        log->append(wvi_msg::MASK);
        log->append("\", ");
        return;
    }
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append_json(&vb, text.data(), static_cast<int>(text.size()));
    log->push_back('"');
    // The escaped text is copied into the log before the buffer that holds it is released.
    log->append(vb.ptr, vb.len);
    log->append("\", ");
    vbuf_freeptr(&vb);
}

// Removes one trailing ", " if there is one. On an empty container, where the log ends in "{ ", it
// changes nothing.
void log_chop(std::string *log) {
    if (log->size() >= 2 && log->compare(log->size() - 2, 2, ", ") == 0)
        log->resize(log->size() - 2);
}

void log_node(std::string *log, const wvi_named_value_t &n, bool masked);

void log_children(std::string *log, const wvi_named_value_t &n, bool masked) {
    for (const auto &c : n.values) log_node(log, c, masked);
}

// Logs a node and its children. The masked flag is passed downwards, so when a map or array has a
// secret key every value beneath it shows as "***", whatever its own key is. Empty texts and empty
// containers are left out.
void log_node(std::string *log, const wvi_named_value_t &n, bool masked) {
    const bool secret = masked || secret_key(n.key);
    switch (n.valuetype) {
        case WVI_TYPE_INT64:
            if (secret) {
                log_key(log, n.key);
                log->append("\"***\", ");
            } else {
                log_int(log, n.key, n.int64value);
            }
            break;
        case WVI_TYPE_STRING:
            if (n.strvalue.empty()) break;
            if (secret) {
                log_key(log, n.key);
                log->append("\"***\", ");
            } else {
                log_text(log, n.key, n.strvalue);
            }
            break;
        case WVI_TYPE_ARRAY:
        case WVI_TYPE_MAP: {
            if (n.values.empty()) break;
            const bool array = n.valuetype == WVI_TYPE_ARRAY;
            log_key(log, n.key);
            log->append(array ? "[ " : "{ ");
            log_children(log, n, secret);
            log_chop(log);
            log->append(array ? " ], " : " }, ");
            break;
        }
        default:
            break;
    }
}

// Logs a list in braces like a map node. Masking starts off at this level, and each entry then
// decides by its own key.
void log_list(std::string *log, std::string_view key, const wvi_list_t &list) {
    if (list.empty()) return;
    log_key(log, key);
    log->append("{ ");
    for (const auto &n : list) log_node(log, n, false);
    log_chop(log);
    log->append(" }, ");
}

// Closes the brace that wvi_serialize or wvi_deserialize opened when it started the log text.
void log_finish(std::string *log) {
    log_chop(log);
    log->append(" }");
}

}  // namespace

// ---- encoding --------------------------------------------------------------

namespace {

// Appends what one libcbor encoder writes; false when it wrote nothing.
template <typename F>
bool put(std::string *out, F &&encode) {
    // Nine bytes hold the longest head CBOR has: one initial byte and a 64-bit argument. String
    // contents never pass through this buffer; put_bytes appends them separately.
    unsigned char b[9];
    const size_t n = encode(b, sizeof b);
    if (n == 0) return false;
    out->append(reinterpret_cast<const char *>(b), n);
    return true;
}

// Checks structure and code point. For example E2 82 AC starts with cp = 2, becomes 0x82 after the
// second byte and 0x20AC after the third, and is accepted. A false result makes put_text choose a
// byte string.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    while (i < s.size()) {
        const unsigned c = p[i];
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // Ensures that all continuation bytes are present before the loop reads them; a sequence
        // cut off at the end of the text is invalid.
        if (s.size() - i - 1 < n) return false;
        for (size_t k = 1; k <= n; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, values above U+10FFFF and surrogates. C0 80, for instance,
        // decodes to 0, which would fit in one byte and so may not use two.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Writes the length head and then the raw bytes. The two string kinds differ only in the head's
// major type; the contents are the same.
bool put_bytes(std::string *out, std::string_view s, bool text) {
    const bool ok =
        text ? put(out, [&](unsigned char *b,
                            size_t n) { return cbor_encode_string_start(s.size(), b, n); })
             : put(out, [&](unsigned char *b, size_t n) {
                   return cbor_encode_bytestring_start(s.size(), b, n);
               });
    if (!ok) return false;
    out->append(s.data(), s.size());
    return true;
}

// Text goes as a text string while it is valid UTF-8; other bytes (a UCS-2
// message, a binary value) as a byte string, which strict decoders accept.
bool put_text(std::string *out, std::string_view s) {
    return put_bytes(out, s, valid_utf8(s));
}

// Keys always go as text strings, because the decoders below skip any map entry whose key is not a
// definite text string.
bool put_key(std::string *out, std::string_view key) {
    return put_bytes(out, key, true);
}

// Picks the narrowest encoder for values from zero up: 5 takes one byte, 300 takes three (19 01
// 2C). Negative values always use the 64-bit form.
bool put_smallest(std::string *out, int64_t v) {
    if (v < 0) {
        // CBOR stores a negative v as -1 - v, so -5 is written with argument 4. Computed this way,
        // even the smallest int64 does not overflow.
        const uint64_t n = static_cast<uint64_t>(-1 - v);
        return put(out, [&](unsigned char *b, size_t s) { return cbor_encode_negint64(n, b, s); });
    }
    const uint64_t u = static_cast<uint64_t>(v);
    if (u < 256)
        return put(out, [&](unsigned char *b, size_t s) {
            return cbor_encode_uint8(static_cast<uint8_t>(u), b, s);
        });
    if (u <= 0xFFFF)
        return put(out, [&](unsigned char *b, size_t s) {
            return cbor_encode_uint16(static_cast<uint16_t>(u), b, s);
        });
    if (u <= 0xFFFFFFFFu)
        return put(out, [&](unsigned char *b, size_t s) {
            return cbor_encode_uint32(static_cast<uint32_t>(u), b, s);
        });
    return put(out, [&](unsigned char *b, size_t s) { return cbor_encode_uint64(u, b, s); });
}

// Fixed-width counterpart of put_smallest: the argument always takes four bytes, so 7 becomes 1A
// 00 00 00 07. The negation is done in 64 bits to keep the smallest int32 from overflowing.
bool put_int32(std::string *out, int32_t v) {
    if (v < 0) {
        const uint32_t n = static_cast<uint32_t>(-1 - static_cast<int64_t>(v));
        return put(out, [&](unsigned char *b, size_t s) { return cbor_encode_negint32(n, b, s); });
    }
    return put(out, [&](unsigned char *b, size_t s) {
        return cbor_encode_uint32(static_cast<uint32_t>(v), b, s);
    });
}

bool put_indef_map(std::string *out) {
    return put(out, [](unsigned char *b, size_t s) { return cbor_encode_indef_map_start(b, s); });
}

bool put_indef_array(std::string *out) {
    return put(out, [](unsigned char *b, size_t s) { return cbor_encode_indef_array_start(b, s); });
}

bool put_break(std::string *out) {
    return put(out, [](unsigned char *b, size_t s) { return cbor_encode_break(b, s); });
}

bool put_list(std::string *out, const wvi_list_t &list);

// Whether a node gives a value at all: empty texts and arrays are left out
// together with their key.
bool has_value(const wvi_named_value_t &n) {
    switch (n.valuetype) {
        case WVI_TYPE_STRING:
            return !n.strvalue.empty();
        case WVI_TYPE_ARRAY:
            for (const auto &c : n.values)
                if (c.valuetype == WVI_TYPE_NONE || has_value(c)) return true;
            return false;
        default:
            return true;  // NONE fails the encoding when written
    }
}

// Writes the value only; the key is the caller's job. Tree strings always go as byte strings,
// unlike the record's text fields, which go through put_text.
bool put_value(std::string *out, const wvi_named_value_t &n) {
    switch (n.valuetype) {
        case WVI_TYPE_STRING:
            return put_bytes(out, n.strvalue, false);
        case WVI_TYPE_INT64:
            return put_smallest(out, n.int64value);
        case WVI_TYPE_ARRAY: {
            // The array head states its length up front, so the elements to be written are counted
            // first, with the same condition as the writing loop. If the two differed, the reader
            // would take following bytes as elements. Skipped elements close up: "a", "", "b" is
            // sent as two elements.
            size_t count = 0;
            for (const auto &c : n.values)
                if (c.valuetype == WVI_TYPE_NONE || has_value(c)) count++;
            if (!put(out, [&](unsigned char *b, size_t s) {
                    return cbor_encode_array_start(count, b, s);
                }))
                return false;
            for (const auto &c : n.values)
                if ((c.valuetype == WVI_TYPE_NONE || has_value(c)) && !put_value(out, c))
                    return false;
            return true;
        }
        case WVI_TYPE_MAP:
            return put_list(out, n.values);
        default:
            return false;
    }
}

// The indefinite-length map needs no count, so entries without a value can be skipped while
// writing. Nothing closes the map except the final break byte.
bool put_list(std::string *out, const wvi_list_t &list) {
    if (!put_indef_map(out)) return false;
    for (const auto &n : list) {
        if (!has_value(n)) continue;
        if (!put_key(out, n.key) || !put_value(out, n)) return false;
    }
    return put_break(out);
}

// Leaves a zero out entirely, so the reader keeps its own default for that key. The add_ functions
// all follow this pattern: true without output for an empty value, otherwise log the entry and
// write key and value.
bool add_uint8(std::string *out, std::string *log, const char *key, int v) {
    if (v == 0) return true;
    const uint8_t b8 = static_cast<uint8_t>(v & 0xFF);
    log_int(log, key, v);
    return put_key(out, key) &&
           put(out, [&](unsigned char *b, size_t s) { return cbor_encode_uint8(b8, b, s); });
}

bool add_int32(std::string *out, std::string *log, const char *key, int32_t v) {
    if (v == 0) return true;
    log_int(log, key, v);
    return put_key(out, key) && put_int32(out, v);
}

// With binary set the value goes as a byte string even if it happens to be valid UTF-8, so the
// peer sees the same type every time.
bool add_text(std::string *out, std::string *log, const char *key, const std::string &v,
              bool binary = false) {
    if (v.empty()) return true;
    log_text(log, key, v);
    return put_key(out, key) && (binary ? put_bytes(out, v, false) : put_text(out, v));
}

// The logged flag affects only the log text; the list is encoded either way.
bool add_list(std::string *out, std::string *log, const char *key, const wvi_list_t &list,
              bool logged = true) {
    if (list.empty()) return true;
    if (logged) log_list(log, key, list);
    return put_key(out, key) && put_list(out, list);
}

// ---- the message map of an entry --------------------------------------------

struct qe_walk_t {
    std::string *out;
    std::string *log;
    bool ok = true;
    // Defaults used when the message lacks these options; both keys are sent in every case.
    int64_t msgclass = 1, charcode = 0;
    // SMPPOPTION, CUSTOM_OPTION, PART_ID, EXTRA_DESTADDR, each an array
    std::string multi[4];
    std::string multilog[4];
    bool multiseen[4] = {false, false, false, false};
};

// The indexes returned here must match the order of multi_names, which supplies the key for each
// gathered array. -1 means an ordinary option with its own key.
int multi_index(int key) {
    switch (key) {
        case QSP_KW_SMPPOPTION:
            return 0;
        case QSP_KW_EXTRA_DESTADDR:
            return 1;
        case QSP_KW_PART_ID:
            return 2;
        case QSP_KW_CUSTOM_OPTION:
            return 3;
        default:
            return -1;
    }
}

const char *const multi_names[4] = {"SMPPOPTION", "EXTRA_DESTADDR", "PART_ID", "CUSTOM_OPTION"};

// Called for each option of the message. It returns nothing to the walk, so a failure is kept in
// ok, and later calls then return at once.
void qe_option(qsp_option_t *o, void *arg) {
    auto *w = static_cast<qe_walk_t *>(arg);
    if (!w->ok) return;
    // These two are only remembered here; wvi_cbor_add_qe writes them after the walk. If an option
    // occurs more than once, the last value wins.
    if (o->key == QSP_KW_MSGCLASS || o->key == QSP_KW_CHARCODE) {
        (o->key == QSP_KW_MSGCLASS ? w->msgclass : w->charcode) =
            qsp_option_getint64(o, o->key == QSP_KW_MSGCLASS ? 1 : 0);
        return;
    }
    // Time options are handled as text. Options of other types are skipped before a key is
    // written, so no key is left without a value.
    const bool text = o->valuetype == QSP_TYPE_STRING || o->valuetype == QSP_TYPE_TIME;
    const bool number = o->valuetype == QSP_TYPE_INT || o->valuetype == QSP_TYPE_INT64;
    if (!text && !number) return;
    const int mi = multi_index(o->key);
    std::string *dst = mi >= 0 ? &w->multi[mi] : w->out;
    std::string *log = mi >= 0 ? &w->multilog[mi] : w->log;
    std::string name;
    if (mi < 0) {
        vbuf_t kw;
        vbuf_init0(&kw);
        qsp_getkeyword2(o->key, &kw);
        name.assign(kw.ptr, kw.len);
        vbuf_freeptr(&kw);
        // The key goes out before the value, for ordinary options only. A repeatable option adds a
        // bare array element and its name stays empty, which also makes log_key print no key.
        if (!put_key(dst, name)) {
            w->ok = false;
            return;
        }
    } else {
        w->multiseen[mi] = true;
    }
    const bool secret = o->key == QSP_KW_PASSWORD || o->key == QSP_KW_NEWPASSWORD;
    if (text) {
        int len = 0;
        const char *p = qsp_option_get2(o, &len);
        // A null text becomes an empty string instead of being skipped, because the key is already
        // in the output and needs a value.
        std::string_view v(p != nullptr ? p : "", p != nullptr ? static_cast<size_t>(len) : 0);
        if (!put_text(dst, v)) w->ok = false;
        if (secret) {
            log_key(log, name);
            log->append("\"***\", ");
        } else {
            log_text(log, name, v);
        }
    } else {
        const int64_t v = qsp_option_getint64(o, 0);
        if (!put_smallest(dst, v)) w->ok = false;
        if (secret) {
            log_key(log, name);
            log->append("\"***\", ");
        } else {
            log_int(log, name, v);
        }
    }
}

}  // namespace

// Appends the message as one map: ordinary options in walk order, then MSGCLASS and CHARCODE, then
// one array per repeatable kind that occurred. On failure out and log may hold a partial map, so
// the caller has to discard out; wvi_serialize does so by building in a local buffer.
bool wvi_cbor_add_qe(QE *qe, std::string *out, std::string *log) {
    if (qe == nullptr || out == nullptr || log == nullptr) return false;
    qe_walk_t w;
    w.out = out;
    w.log = log;
    log->append("{ ");
    if (!put_indef_map(out)) return false;
    qe_foreach_option(qe, qe_option, &w);
    if (!w.ok) return false;
    log_int(log, "MSGCLASS", w.msgclass);
    log_int(log, "CHARCODE", w.charcode);
    if (!put_key(out, "MSGCLASS") || !put_smallest(out, w.msgclass)) return false;
    if (!put_key(out, "CHARCODE") || !put_smallest(out, w.charcode)) return false;
    // The gathered elements are already encoded, so the array is the start byte, the stored bytes
    // and a break. The indefinite form avoids having to count them.
    for (int i = 0; i < 4; i++) {
        if (!w.multiseen[i]) continue;
        if (!put_key(out, multi_names[i]) || !put_indef_array(out)) return false;
        out->append(w.multi[i]);
        if (!put_break(out)) return false;
        log_key(log, multi_names[i]);
        log->append("[ ");
        log->append(w.multilog[i]);
        log_chop(log);
        log->append(" ], ");
    }
    log_chop(log);
    log->append(" }, ");
    return put_break(out);
}

// Builds the wire form of the record and, alongside it, the readable form in d->logmsg, which
// replaces what was there. Once a step fails, the later ones are skipped through ok. The log text
// is still closed, and out is assigned only on success.
bool wvi_serialize(wvi_data_t *d, std::string *out, int loglevel) {
    if (d == nullptr || out == nullptr) return false;
    std::string b;
    std::string &log = d->logmsg;
    log.assign("{ ");
    bool ok = put_indef_map(&b);
    ok = ok && add_uint8(&b, &log, "cmd", d->cmd);
    ok = ok && add_uint8(&b, &log, "status", d->status);
    ok = ok && add_int32(&b, &log, "result", d->result);
    if (ok && d->function_mask != 0) {
        // Logged as a signed number, so a mask with bit 63 set shows as negative; the wire carries
        // the full unsigned value.
        log_int(&log, "function_mask", static_cast<int64_t>(d->function_mask));
        ok = put_key(&b, "function_mask") && put(&b, [&](unsigned char *p, size_t s) {
                 return cbor_encode_uint64(d->function_mask, p, s);
             });
    }
    ok = ok && add_text(&b, &log, "filename", d->filename);
    ok = ok && add_text(&b, &log, "function_name", d->function_name);
    ok = ok && add_text(&b, &log, "plugin_arg", d->plugin_arg);
    ok = ok && add_text(&b, &log, "route", d->route);
    ok = ok && add_text(&b, &log, "route_data", d->route_data);
    ok = ok && add_int32(&b, &log, "error_code", d->error_code);
    ok = ok && add_text(&b, &log, "error_message", d->error_message);
    ok = ok && add_text(&b, &log, "tpdu", d->tpdu, true);
    // A live message takes precedence over the qe_server list; only one of them is sent under
    // "qe". The list is sent without being logged.
    if (ok && d->qe_client != nullptr) {
        log_key(&log, "qe");
        ok = put_key(&b, "qe") && wvi_cbor_add_qe(d->qe_client, &b, &log);
    } else if (ok) {
        ok = add_list(&b, &log, "qe", d->qe_server, false);
    }
    ok = ok && add_list(&b, &log, "dlrinfo", d->dlrinfo);
    ok = ok && add_list(&b, &log, "connector", d->connector);
    if (ok && d->dbprofile != nullptr) {
        // Works on a copy so that the log shows the key "dbprofile" whatever key the node carries.
        // On the wire, too, the node's own key is not written, only its value.
        wvi_named_value_t shown = *d->dbprofile;
        shown.key = "dbprofile";
        log_node(&log, shown, false);
        ok = put_key(&b, "dbprofile") && put_value(&b, *d->dbprofile);
    }
    // The connectors list appears in the log text only from level 6 up, but it is sent at every
    // level.
    ok = ok && add_list(&b, &log, "connectors", d->connectors, loglevel >= 6);
    ok = ok && add_list(&b, &log, "groups", d->groups);
    ok = ok && add_list(&b, &log, "args", d->args);
    ok = ok && put_break(&b);
    log_finish(&log);
    if (!ok) return false;
    *out = std::move(b);
    return true;
}

// ---- decoding --------------------------------------------------------------

namespace {

// Walks one item of raw CBOR before libcbor sees it: every declared length
// must fit in what is left, nesting stays within WVI_MAX_DEPTH and the
// whole item within WVI_MAX_ITEMS. Returns the position after the item, or
// 0 when the bytes break a bound or are malformed.
struct walk_t {
    const unsigned char *b;
    size_t len;
    size_t items = 0;
};

// Zero can signal failure because a successful walk has consumed at least one byte. Traced on A1
// 61 61 05: the head says a map of one pair, the key ends at position 3 and the value at 4, so 4
// is returned and three items are counted.
size_t walk(walk_t &w, size_t pos, int depth) {
    if (depth > WVI_MAX_DEPTH || pos >= w.len || ++w.items > WVI_MAX_ITEMS) return 0;
    // The top three bits of the head are the major type and the low five the argument or its size:
    // 24 to 27 mean 1, 2, 4 or 8 bytes follow, 28 to 30 are reserved, and 31 marks an indefinite
    // length. For 19 01 2C, info is 25, so two bytes follow and arg becomes 300.
    const unsigned major = w.b[pos] >> 5, info = w.b[pos] & 31u;
    pos++;
    uint64_t arg = info;
    if (info >= 24 && info <= 27) {
        const size_t n = size_t{1} << (info - 24);
        if (w.len - pos < n) return 0;
        arg = 0;
        for (size_t i = 0; i < n; i++) arg = arg << 8 | w.b[pos + i];
        pos += n;
    } else if (info >= 28 && info <= 30) {
        return 0;
    }
    const bool indefinite = info == 31;
    switch (major) {
        case 0:
        case 1:
            return indefinite ? 0 : pos;
        case 2:
        case 3:
            if (indefinite) {
                while (pos < w.len && w.b[pos] != 0xff) {
                    // Chunks of an indefinite string must be definite strings of the same kind, so
                    // chunks cannot nest further.
                    if ((w.b[pos] >> 5) != major || (w.b[pos] & 31u) == 31) return 0;
                    pos = walk(w, pos, depth + 1);
                    if (pos == 0) return 0;
                }
                return pos < w.len ? pos + 1 : 0;
            }
            return arg <= w.len - pos ? pos + static_cast<size_t>(arg) : 0;
        case 4:
        case 5: {
            const int per = major == 5 ? 2 : 1;
            if (indefinite) {
                while (pos < w.len && w.b[pos] != 0xff) {
                    // A map must supply key and value together. A break in place of the value
                    // reaches walk as an item of its own and is refused there.
                    for (int k = 0; k < per; k++) {
                        pos = walk(w, pos, depth + 1);
                        if (pos == 0) return 0;
                    }
                }
                return pos < w.len ? pos + 1 : 0;
            }
            // each item takes at least one byte
            if (arg > w.len - pos || arg * per > w.len - pos) return 0;
            for (uint64_t k = 0; k < arg * per; k++) {
                pos = walk(w, pos, depth + 1);
                if (pos == 0) return 0;
            }
            return pos;
        }
        case 6:
            // A tag is followed by the item it applies to, which counts towards the depth, so a
            // long chain of tags is bounded too. Tagged values pass this walk but are refused
            // later by wvi_cbor_to_pair.
            return indefinite ? 0 : walk(w, pos, depth + 1);
        default:  // simple values and floats; a lone break is malformed
            return indefinite ? 0 : pos;
    }
}

struct cbor_deleter {
    void operator()(cbor_item_t *item) const { cbor_decref(&item); }
};

// text_of reads the handle and length of a definite string, so callers must make this test first.
bool definite_text(const cbor_item_t *item) {
    return cbor_isa_string(item) && cbor_string_is_definite(item);
}

// The view points into the item's memory and is valid only while the root item lives.
std::string_view text_of(const cbor_item_t *key) {
    return std::string_view(reinterpret_cast<const char *>(cbor_string_handle(key)),
                            cbor_string_length(key));
}

// libcbor returns the stored argument, so a negative item with argument 4 gives -5. An unsigned
// value above the int64 range comes out negative; casting it back to uint64_t, as done for
// function_mask, restores all its bits.
int64_t int_of(const cbor_item_t *item) {
    const uint64_t v = cbor_get_int(item);
    if (cbor_isa_negint(item)) return -1 - static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

// Bytes of a string item, chunks joined for an indefinite one.
bool bytes_of(const cbor_item_t *item, std::string *out) {
    if (!cbor_isa_string(item) && !cbor_isa_bytestring(item)) return false;
    const bool text = cbor_isa_string(item);
    if (text ? cbor_string_is_definite(item) : cbor_bytestring_is_definite(item)) {
        const unsigned char *h = text ? cbor_string_handle(item) : cbor_bytestring_handle(item);
        const size_t n = text ? cbor_string_length(item) : cbor_bytestring_length(item);
        out->assign(reinterpret_cast<const char *>(h), n);
        return true;
    }
    out->clear();
    const size_t n = text ? cbor_string_chunk_count(item) : cbor_bytestring_chunk_count(item);
    cbor_item_t **chunks =
        text ? cbor_string_chunks_handle(item) : cbor_bytestring_chunks_handle(item);
    for (size_t i = 0; i < n; i++) {
        std::string part;
        if (!bytes_of(chunks[i], &part)) return false;
        out->append(part);
    }
    return true;
}

bool wvi_cbor_to_pbuf(const cbor_item_t *map, wvi_list_t *list);

// Fills type and value and leaves the key to the caller, so array elements keep an empty key.
// Floats, booleans, null and tags have no node type: they are reported on stdout, and the false
// result makes the whole message invalid.
bool wvi_cbor_to_pair(const cbor_item_t *item, wvi_named_value_t *n) {
    switch (cbor_typeof(item)) {
        case CBOR_TYPE_UINT:
        case CBOR_TYPE_NEGINT:
            n->valuetype = WVI_TYPE_INT64;
            n->int64value = int_of(item);
            return true;
        case CBOR_TYPE_BYTESTRING:
        case CBOR_TYPE_STRING:
            n->valuetype = WVI_TYPE_STRING;
            return bytes_of(item, &n->strvalue);
        case CBOR_TYPE_ARRAY: {
            n->valuetype = WVI_TYPE_ARRAY;
            const size_t count = cbor_array_size(item);
            cbor_item_t **h = cbor_array_handle(item);
            n->values.resize(count);
            for (size_t i = 0; i < count; i++)
                if (!wvi_cbor_to_pair(h[i], &n->values[i])) return false;
            return true;
        }
        case CBOR_TYPE_MAP:
            n->valuetype = WVI_TYPE_MAP;
            return wvi_cbor_to_pbuf(item, &n->values);
        default:
            printf(wvi_msg::UNHANDLED_TYPE, "wvi_cbor_to_pair",
                   static_cast<int>(cbor_typeof(item)));
            fflush(stdout);
            return false;
    }
}

// Appends the map's pairs in order and keeps duplicate keys. A pair whose key is not a definite
// text string is skipped, while a value that cannot be converted fails the whole map.
bool wvi_cbor_to_pbuf(const cbor_item_t *map, wvi_list_t *list) {
    if (!cbor_isa_map(map)) return false;
    const size_t n = cbor_map_size(map);
    struct cbor_pair *pairs = cbor_map_handle(map);
    list->reserve(list->size() + n);
    for (size_t i = 0; i < n; i++) {
        if (!definite_text(pairs[i].key)) continue;
        wvi_named_value_t v;
        v.key.assign(text_of(pairs[i].key));
        if (!wvi_cbor_to_pair(pairs[i].value, &v)) return false;
        list->push_back(std::move(v));
    }
    return true;
}

bool is_int(const cbor_item_t *item) {
    return cbor_isa_uint(item) || cbor_isa_negint(item);
}

// A value that cannot be used for a known key still has to be a type we
// handle: a float anywhere makes the whole message invalid.
bool check_types(const cbor_item_t *item) {
    wvi_named_value_t scratch;
    return wvi_cbor_to_pair(item, &scratch);
}

}  // namespace

// Turns a message into a new record owned by the caller, or returns null. Unknown keys and known
// keys with an unsuitable type are ignored as long as their values convert. Bytes after the first
// complete item are ignored, since only the walked length is loaded.
wvi_data_t *wvi_deserialize(const void *bytes, size_t length) {
    if (bytes == nullptr || length == 0 || length > WVI_MAX_MESSAGE) return nullptr;
    walk_t w{static_cast<const unsigned char *>(bytes), length};
    // Must come before cbor_load, so that libcbor allocates nothing for lengths the message does
    // not contain.
    const size_t end = walk(w, 0, 0);
    if (end == 0) return nullptr;
    struct cbor_load_result res;
    std::unique_ptr<cbor_item_t, cbor_deleter> root(
        cbor_load(static_cast<const unsigned char *>(bytes), end, &res));
    if (root == nullptr || res.error.code != CBOR_ERR_NONE) return nullptr;
    if (!cbor_isa_map(root.get())) return nullptr;
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_NOOP));
    std::string &log = d->logmsg;
    log.assign("{ ");
    const size_t n = cbor_map_size(root.get());
    struct cbor_pair *pairs = cbor_map_handle(root.get());
    for (size_t i = 0; i < n; i++) {
        const cbor_item_t *k = pairs[i].key, *v = pairs[i].value;
        if (!definite_text(k)) {
            if (!check_types(v)) return nullptr;
            continue;
        }
        const std::string_view key = text_of(k);
        // Integer fields. If a key is repeated, the last usable value stands.
        if (key == "cmd" || key == "status" || key == "result" || key == "error_code" ||
            key == "function_mask") {
            if (!is_int(v)) {
                if (!check_types(v)) return nullptr;
                continue;
            }
            const int64_t x = int_of(v);
            if (key == "cmd")
                d->cmd = static_cast<wvi_cmd_t>(static_cast<int>(x));
            else if (key == "status")
                d->status = static_cast<int>(x);
            else if (key == "result")
                d->result = static_cast<int32_t>(x);
            else if (key == "error_code")
                d->error_code = static_cast<int>(x);
            else
                d->function_mask = static_cast<uint64_t>(x);
            log_int(&log, key, x);
            continue;
        }
        std::string *field = key == "filename"        ? &d->filename
                             : key == "function_name" ? &d->function_name
                             : key == "plugin_arg"    ? &d->plugin_arg
                             : key == "route"         ? &d->route
                             : key == "route_data"    ? &d->route_data
                             : key == "error_message" ? &d->error_message
                             : key == "tpdu"          ? &d->tpdu
                                                      : nullptr;
        if (field != nullptr) {
            // Text fields accept either string kind, matching put_text, which chooses between them
            // by content. Strings sent in chunks are not taken over and leave the field as it was.
            const bool definite = (cbor_isa_string(v) && cbor_string_is_definite(v)) ||
                                  (cbor_isa_bytestring(v) && cbor_bytestring_is_definite(v));
            if (!definite) {
                if (!check_types(v)) return nullptr;
                continue;
            }
            bytes_of(v, field);
            log_text(&log, key, *field);
            continue;
        }
        wvi_list_t *list = key == "qe"           ? &d->qe_server
                           : key == "dlrinfo"    ? &d->dlrinfo
                           : key == "args"       ? &d->args
                           : key == "connector"  ? &d->connector
                           : key == "connectors" ? &d->connectors
                           : key == "groups"     ? &d->groups
                                                 : nullptr;
        if (list != nullptr) {
            if (!cbor_isa_map(v)) {
                if (!check_types(v)) return nullptr;
                continue;
            }
            // A repeated list key replaces the earlier list instead of adding to it, because
            // wvi_cbor_to_pbuf appends.
            list->clear();
            if (!wvi_cbor_to_pbuf(v, list)) return nullptr;
            // The other lists are stored but kept out of the log text.
            if (key == "qe" || key == "dlrinfo" || key == "args") log_list(&log, key, *list);
            continue;
        }
        if (key == "dbprofile") {
            // Takes a value of any supported type, not just a map. The node's key stays empty.
            auto node = std::make_unique<wvi_named_value_t>();
            if (!wvi_cbor_to_pair(v, node.get())) return nullptr;
            d->dbprofile = std::move(node);
            continue;
        }
        if (!check_types(v)) return nullptr;
    }
    log_finish(&log);
    // Ownership passes to the caller here; on the earlier error returns the unique_ptr frees the
    // partly filled record.
    return d.release();
}
