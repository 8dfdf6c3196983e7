// vbuffmt: formatting and escaping appends of vbuf_t.

#include "foundation/vbuffmt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/charset.h"

char *vbuf_int2[100];
char *vbuf_int3[1000];
char vbuf_hex[256][3];

namespace {

constexpr char hexdigits[] = "0123456789ABCDEF";

// The cached texts live in static storage, not on the heap: a thread still
// formatting while the process exits may read a slot vbuf_cleanup is
// clearing, and must then see either valid text or nothing. Once closed,
// the cache is neither read nor refilled.
char int2_store[100][3];
char int3_store[1000][4];
std::atomic<bool> cache_closed{false};

inline int put(vbuf_t *vb, const void *bytes, size_t n) {
    return vbuf_append_fast(vb, bytes, n);
}

inline int put(vbuf_t *vb, const char *s) {
    return put(vb, s, strlen(s));
}

inline int putc1(vbuf_t *vb, char c) {
    return put(vb, &c, 1);
}

// Reserves room for n more bytes, but never beyond the maximum length.
void reserve(vbuf_t *vb, size_t n) {
    if (vb->maxlen) {
        size_t room = vb->maxlen > vb->len ? vb->maxlen - vb->len : 0;
        if (n > room) n = room;
    }
    if (n && vb->chunksize) vbuf_ensure(vb, static_cast<unsigned>(n));
}

// "&#x%X;" without leading zeros; returns the length written to out (>= 12).
int hex_entity(unsigned v, char *out) {
    char digits[8];
    int nd = 0;
    do {
        digits[nd++] = hexdigits[v & 0xF];
        v >>= 4;
    } while (v);
    int n = 0;
    out[n++] = '&';
    out[n++] = '#';
    out[n++] = 'x';
    while (nd) out[n++] = digits[--nd];
    out[n++] = ';';
    return n;
}

const char *xml_entity(unsigned c) {
    switch (c) {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
}

int string_len(const void *bytes, int len) {
    return len < 0 ? static_cast<int>(strlen(static_cast<const char *>(bytes))) : len;
}

}  // namespace

__attribute__((constructor)) void vbuf_init_cache(void) {
    for (int b = 0; b < 256; b++) {
        vbuf_hex[b][0] = hexdigits[b >> 4];
        vbuf_hex[b][1] = hexdigits[b & 0xF];
        vbuf_hex[b][2] = '\0';
    }
    // Formatting a cacheable value with its slot empty fills the slot.
    vbuf_t scratch;
    vbuf_init0(&scratch);
    for (int v = 0; v < 100; v++) {
        vbuf_init(&scratch);
        vbuf_appendint0(&scratch, v, 2);
    }
    for (int v = 0; v < 1000; v++) {
        vbuf_init(&scratch);
        vbuf_appendint0(&scratch, v, 3);
    }
    vbuf_freeptr(&scratch);
}

__attribute__((destructor)) void vbuf_cleanup(void) {
    cache_closed = true;
    for (auto &slot : vbuf_int2) slot = nullptr;
    for (auto &slot : vbuf_int3) slot = nullptr;
}

int vbuf_appendint0(vbuf_t *vb, int64_t value, int width) {
    if (!vb) return 0;
    if (width > 254) return static_cast<int>(vb->len);
    if (value >= 0 && value <= 9 && (width == 1 || width == -1))
        return putc1(vb, static_cast<char>('0' + value));

    char **slot = nullptr;
    if (value >= 0 && value <= 99 && (width == 2 || (width == -1 && value >= 10)))
        slot = &vbuf_int2[value];
    else if (value >= 0 && value <= 999 && (width == 3 || (width == -1 && value >= 100)))
        slot = &vbuf_int3[value];
    if (slot && cache_closed) slot = nullptr;
    const size_t cached_len = value >= 100 || width == 3 ? 3 : 2;
    if (slot) {
        if (const char *text = *slot) return put(vb, text, cached_len);
    }

    // Digits from the least significant end; 20 digits, 254 places of
    // padding and a sign fit the scratch area.
    char scratch[256];
    char *end = scratch + sizeof scratch;
    char *p = end;
    uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    int w = value < 0 ? width - 1 : width;
    while (end - p < w) *--p = '0';
    if (value < 0) *--p = '-';
    size_t n = static_cast<size_t>(end - p);
    if (slot && n == cached_len) {
        char *store = cached_len == 2 ? int2_store[value] : int3_store[value];
        memcpy(store, p, n);
        store[n] = '\0';
        *slot = store;
    }
    return put(vb, p, n);
}

int vbuf_appendint(vbuf_t *vb, long value) {
    return vbuf_appendint0(vb, value, -1);
}

int vbuf_appendint64(vbuf_t *vb, int64_t value) {
    return vbuf_appendint0(vb, value, -1);
}

void vbuf_appendtm(vbuf_t *vb, const struct tm *tm, int sep) {
    if (!vb || !tm) return;
    // One append, so a maximum length still cuts at the exact byte.
    vbuf_t tmp;
    char arr[64];
    vbuf_initbuf(&tmp, arr, sizeof arr);
    put(&tmp, "20", 2);
    vbuf_appendint0(&tmp, tm->tm_year + 1900 - 2000, 2);
    putc1(&tmp, '-');
    vbuf_appendint0(&tmp, tm->tm_mon + 1, 2);
    putc1(&tmp, '-');
    vbuf_appendint0(&tmp, tm->tm_mday, 2);
    putc1(&tmp, static_cast<char>(sep));
    vbuf_appendint0(&tmp, tm->tm_hour, 2);
    putc1(&tmp, ':');
    vbuf_appendint0(&tmp, tm->tm_min, 2);
    putc1(&tmp, ':');
    vbuf_appendint0(&tmp, tm->tm_sec, 2);
    put(vb, tmp.ptr, tmp.len);
    vbuf_freeptr(&tmp);
}

void vbuf_appendamount(vbuf_t *vb, const amount_t *amount) {
    if (!vb || !amount) return;
    bool negative = amount->i < 0 || amount->d < 0;
    uint64_t ipart = amount->i < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(amount->i))
                                   : static_cast<uint64_t>(amount->i);
    uint64_t frac = amount->d < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(amount->d))
                                  : static_cast<uint64_t>(amount->d);
    char text[48];
    int n = 0;
    if (negative) text[n++] = '-';
    char digits[24];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + ipart % 10);
        ipart /= 10;
    } while (ipart);
    while (nd) text[n++] = digits[--nd];
    if (frac) {
        frac %= 1000000000u;  // a well-formed fraction is below 10^9 already
        text[n++] = '.';
        char places[9];
        for (int k = 8; k >= 0; k--) {
            places[k] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        int last = 8;
        while (last > 0 && places[last] == '0') last--;
        memcpy(text + n, places, static_cast<size_t>(last + 1));
        n += last + 1;
    }
    put(vb, text, static_cast<size_t>(n));
}

int vbuf_append_human_delta_time(vbuf_t *vb, unsigned secs) {
    if (!vb) return 0;
    struct Unit {
        unsigned size;
        const char *one;
        const char *many;
    };
    static constexpr Unit units[] = {{86400, " day, ", " days, "},
                                     {3600, " hour, ", " hours, "},
                                     {60, " minute, ", " minutes, "},
                                     {1, " second", " seconds"}};
    for (const Unit &u : units) {
        unsigned count = secs / u.size;
        secs %= u.size;
        if (!count) continue;
        vbuf_appendint0(vb, count, -1);
        put(vb, count == 1 ? u.one : u.many);
    }
    return vbuf_chop_all(vb, ", ");
}

int vbuf_appendcdata2(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes || len <= 0) return static_cast<int>(vb->len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    reserve(vb, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    int run = 0;  // start of the pending run of bytes written as they are
    for (int i = 0; i < len; i++) {
        unsigned c = s[i];
        const char *ent = xml_entity(c);
        if (!ent && c >= 0x20 && c < 0x80) continue;
        if (i > run) put(vb, s + run, static_cast<size_t>(i - run));
        run = i + 1;
        if (ent) {
            put(vb, ent);
        } else {
            char e[16];
            put(vb, e, static_cast<size_t>(hex_entity(c, e)));
        }
    }
    if (len > run) put(vb, s + run, static_cast<size_t>(len - run));
    return static_cast<int>(vb->len);
}

int vbuf_appendcdata(vbuf_t *vb, const char *str) {
    if (!vb) return 0;
    if (!str) return static_cast<int>(vb->len);
    return vbuf_appendcdata2(vb, str, static_cast<int>(strlen(str)));
}

int vbuf_appendcdatabuf(vbuf_t *vb, const vbuf_t *src) {
    if (!vb) return 0;
    if (!src || !src->ptr) return static_cast<int>(vb->len);
    return vbuf_appendcdata2(vb, src->ptr, static_cast<int>(src->len));
}

int vbuf_append_ucs2_cdata2(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes || len <= 0) return static_cast<int>(vb->len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    reserve(vb, static_cast<size_t>(len / 2));
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    for (int ch; (ch = get_ucs2(&conv)) >= 0;) {
        const char *ent = xml_entity(static_cast<unsigned>(ch));
        if (ent) {
            put(vb, ent);
        } else if (ch < 0x20 || ch >= 0x80) {
            char e[16];
            put(vb, e, static_cast<size_t>(hex_entity(static_cast<unsigned>(ch), e)));
        } else {
            putc1(vb, static_cast<char>(ch));
        }
    }
    return static_cast<int>(vb->len);
}

int vbuf_appendescaped2(vbuf_t *vb, const void *bytes, int len, int esc, const char *bad) {
    if (!vb) return 0;
    if (!bytes || len <= 0) return static_cast<int>(vb->len);
    if (vb->maxlen) {
        int room = vb->maxlen > vb->len ? static_cast<int>(vb->maxlen - vb->len) : 0;
        if (len > room) len = room;
    }
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    VbufSource badlist(vb, bad);
    reserve(vb, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    bad = badlist.chars();
    const char e = static_cast<char>(esc);
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        if (c == static_cast<unsigned char>(e) || c == 0 || (bad && strchr(bad, c))) putc1(vb, e);
        putc1(vb, static_cast<char>(c));
    }
    return static_cast<int>(vb->len);
}

int vbuf_appendescaped(vbuf_t *vb, const char *str, int esc, const char *bad) {
    if (!vb) return 0;
    if (!str) return static_cast<int>(vb->len);
    return vbuf_appendescaped2(vb, str, static_cast<int>(strlen(str)), esc, bad);
}

int vbuf_append_replacing(vbuf_t *vb, const void *src, int len, const char *needle,
                          const char *replacement) {
    if (!vb) return 0;
    if (!src) return static_cast<int>(vb->len);
    len = string_len(src, len);
    if (!needle || !*needle) return vbuf_append2(vb, src, len);
    if (!replacement) replacement = "";
    VbufSource source(vb, src, static_cast<size_t>(len));
    VbufSource needle_src(vb, needle);
    VbufSource replacement_src(vb, replacement);
    const char *s = source.chars();
    needle = needle_src.chars();
    replacement = replacement_src.chars();
    const size_t k = strlen(needle);
    const size_t rlen = strlen(replacement);
    size_t i = 0;
    const size_t n = static_cast<size_t>(len);
    reserve(vb, n);
    // Searching for the next occurrence and copying what precedes it is the
    // same left-to-right scan that resumes after each replaced occurrence.
    while (i < n) {
        const void *hit = n - i >= k ? memmem(s + i, n - i, needle, k) : nullptr;
        if (!hit) break;
        size_t at = static_cast<size_t>(static_cast<const char *>(hit) - s);
        if (at > i) put(vb, s + i, at - i);
        if (rlen) put(vb, replacement, rlen);
        i = at + k;
    }
    if (i < n) put(vb, s + i, n - i);
    return static_cast<int>(vb->len);
}

int vbuf_appendbuf_replacing(vbuf_t *vb, const vbuf_t *src, const char *needle,
                             const char *replacement) {
    if (!vb) return 0;
    if (!src || !src->ptr) return static_cast<int>(vb->len);
    return vbuf_append_replacing(vb, src->ptr, static_cast<int>(src->len), needle, replacement);
}

int vbuf_appendhex2(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes || len <= 0) return static_cast<int>(vb->len);
    // Written straight into the storage: this family ignores the maximum
    // length.
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    vbuf_ensure(vb, static_cast<unsigned>(len) * 2u);
    const unsigned char *s = src.bytes();
    char *p = vb->ptr + vb->len;
    for (int i = 0; i < len; i++) {
        *p++ = vbuf_hex[s[i]][0];
        *p++ = vbuf_hex[s[i]][1];
    }
    *p = '\0';
    vb->len += static_cast<uint32_t>(len) * 2u;
    return static_cast<int>(vb->len);
}

int vbuf_appendhex(vbuf_t *vb, const char *str) {
    if (!vb) return 0;
    if (!str) return static_cast<int>(vb->len);
    return vbuf_appendhex2(vb, str, static_cast<int>(strlen(str)));
}

int vbuf_append_vbuf_hex(vbuf_t *vb, const vbuf_t *src) {
    if (!vb) return 0;
    if (!src || !src->ptr) return static_cast<int>(vb->len);
    return vbuf_appendhex2(vb, src->ptr, static_cast<int>(src->len));
}

int vbuf_appendurldata2(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes || len <= 0) return static_cast<int>(vb->len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    reserve(vb, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    int run = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (plain) continue;
        if (i > run) put(vb, s + run, static_cast<size_t>(i - run));
        run = i + 1;
        if (c == ' ') {
            putc1(vb, '+');
        } else {
            const char esc[3] = {'%', vbuf_hex[c][0], vbuf_hex[c][1]};
            put(vb, esc, 3);
        }
    }
    if (len > run) put(vb, s + run, static_cast<size_t>(len - run));
    return static_cast<int>(vb->len);
}

int vbuf_appendurldata(vbuf_t *vb, const char *str) {
    if (!vb) return 0;
    if (!str) return static_cast<int>(vb->len);
    return vbuf_appendurldata2(vb, str, static_cast<int>(strlen(str)));
}

int vbuf_append_vbuf_urldata(vbuf_t *vb, const vbuf_t *src) {
    if (!vb) return 0;
    if (!src || !src->ptr) return static_cast<int>(vb->len);
    return vbuf_appendurldata2(vb, src->ptr, static_cast<int>(src->len));
}

void vbuf_append_json_from_ucs2_char(vbuf_t *vb, int ch) {
    if (!vb || ch < 0) return;
    char esc[8];
    switch (ch) {
        case 0x08:
            put(vb, "\\b", 2);
            return;
        case 0x09:
            put(vb, "\\t", 2);
            return;
        case 0x0A:
            put(vb, "\\n", 2);
            return;
        case 0x0C:
            put(vb, "\\f", 2);
            return;
        case 0x0D:
            put(vb, "\\r", 2);
            return;
        case '"':
            put(vb, "\\\"", 2);
            return;
        case '/':
            put(vb, "\\/", 2);
            return;
        case '\\':
            put(vb, "\\\\", 2);
            return;
        default:
            break;
    }
    if (ch < 0x20 || (ch >= 0x80 && ch <= 0xFFFF)) {
        esc[0] = '\\';
        esc[1] = 'u';
        esc[2] = hexdigits[(ch >> 12) & 0xF];
        esc[3] = hexdigits[(ch >> 8) & 0xF];
        esc[4] = hexdigits[(ch >> 4) & 0xF];
        esc[5] = hexdigits[ch & 0xF];
        put(vb, esc, 6);
        return;
    }
    vbuf_append_utf8(vb, ch);
}

int vbuf_append_json(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes) return static_cast<int>(vb->len);
    len = string_len(bytes, len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    reserve(vb, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    int run = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '/' && c != '\\') continue;
        if (i > run) put(vb, s + run, static_cast<size_t>(i - run));
        run = i + 1;
        vbuf_append_json_from_ucs2_char(vb, c);
    }
    if (len > run) put(vb, s + run, static_cast<size_t>(len - run));
    return static_cast<int>(vb->len);
}

int vbuf_append_json_utf8(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes) return static_cast<int>(vb->len);
    len = string_len(bytes, len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    reserve(vb, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    for (int i = 0; i < len;) {
        const int at = i;
        const int ch = utf8_next_strict(s, len, &i);
        if (ch >= 0x80 || ch == '/') {
            put(vb, s + at, static_cast<size_t>(i - at));
        } else if (ch >= 0) {
            vbuf_append_json_from_ucs2_char(vb, ch);
        } else {
            vbuf_append_json_from_ucs2_char(vb, s[at]);
            i = at + 1;
        }
    }
    return static_cast<int>(vb->len);
}

int vbuf_append_vbuf_json(vbuf_t *vb, const vbuf_t *src) {
    if (!vb) return 0;
    if (!src || !src->ptr) return static_cast<int>(vb->len);
    return vbuf_append_json(vb, src->ptr, static_cast<int>(src->len));
}

int vbuf_append_json_from_ucs2(vbuf_t *vb, const void *bytes, int len) {
    if (!vb) return 0;
    if (!bytes || len <= 0) return static_cast<int>(vb->len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    reserve(vb, static_cast<size_t>(len / 2));
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    for (int ch; (ch = get_ucs2(&conv)) >= 0;) vbuf_append_json_from_ucs2_char(vb, ch);
    return static_cast<int>(vb->len);
}

// vbuf_append_utf8, vbuf_append_utf16 and vbuf_append_gsm7 live in charset.cpp
// beside the character-set tables and the recoder that shares their encoders.
