// strutil: base64, quoted-printable, hex and small text routines.

#include "foundation/strutil.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Converts bytes and text between plain, base64, quoted-printable and hexadecimal forms, and
// trims, splits, compares and formats C strings. The routines keep no state: the tables below are
// constant, and results go to the caller's array, a vbuf_t or a returned string. Both base64
// encoders run through base64_encode, which emits four characters at a time with xsoutput64chunk,
// and the hex decoders rest on hexval and hex_decode_one. Null arguments mostly give a neutral
// result such as 0, an empty string or the current length of out.
constexpr char b64alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char hexdigits[] = "0123456789ABCDEF";
constexpr int kBase64LineLen = 72;
// A soft break is made once col exceeds this, so a last unit may still start at column 72: an
// escape there brings the line to 75 characters and the closing "=" to 76, the longest line
// quoted-printable permits.
constexpr int kQpMaxLine = 72;

bool is_space(int c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64_encode(const void *in, int len, vbuf_t *out, bool linebreaks) {
    if (!out) return 0;
    if (!in || len <= 0) return vbuf_length(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    int groups = (len + 2) / 3;
    vbuf_ensure(out, static_cast<unsigned>(groups * 4 + (groups * 4 / kBase64LineLen) * 2));
    int col = 0;
    for (int i = 0; i < len; i += 3) {
        int rem = len - i;
        int c2 = rem > 1 ? s[i + 1] : 0;
        int c3 = rem > 2 ? s[i + 2] : 0;
        xsoutput64chunk(s[i], c2, c3, rem >= 3 ? 0 : 3 - rem, out);
        col += 4;
        // 72 is a multiple of 4, so a break falls between groups, where xsfrom64 skips white
        // space. A text that ends exactly at column 72 gets its break too.
        if (linebreaks && col >= kBase64LineLen) {
            vbuf_append2(out, "\r\n", 2);
            col = 0;
        }
    }
    return vbuf_length(out);
}

// Number with automatic base over [b, e); a non-number reads as 0.
long parse_number(const char *b, const char *e) {
    // strtol needs a terminator, and the slice may end inside a longer text, so it is copied;
    // slices over 63 characters are cut. Base 0 reads "0x10" as 16 and "010" as 8.
    char tmp[64];
    size_t n = static_cast<size_t>(e - b);
    if (n >= sizeof tmp) n = sizeof tmp - 1;
    memcpy(tmp, b, n);
    tmp[n] = '\0';
    return strtol(tmp, nullptr, 0);
}

}  // namespace

int xsto64(const void *in, int len, vbuf_t *out) {
    return base64_encode(in, len, out, true);
}

int xsto64_nobreak(const void *in, int len, vbuf_t *out) {
    return base64_encode(in, len, out, false);
}

void xsoutput64chunk(int c1, int c2, int c3, int pads, vbuf_t *out) {
    // The three bytes form one 24-bit number that is cut into four 6-bit indexes. For "M" alone
    // (0x4D, 0, 0 with pads 2) the indexes are 19, 16, 0, 0, giving "TQAA", which the padding
    // turns into "TQ==".
    unsigned v = (static_cast<unsigned>(c1 & 0xFF) << 16) |
                 (static_cast<unsigned>(c2 & 0xFF) << 8) | static_cast<unsigned>(c3 & 0xFF);
    char group[4] = {b64alphabet[(v >> 18) & 0x3F], b64alphabet[(v >> 12) & 0x3F],
                     b64alphabet[(v >> 6) & 0x3F], b64alphabet[v & 0x3F]};
    if (pads >= 1) group[3] = '=';
    if (pads >= 2) group[2] = '=';
    vbuf_append2(out, group, 4);
}

int char64(int ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

// Characters outside the alphabet are refused rather than decoded to
// something: base64 carries credentials, and a mangled one must fail
// visibly.
int xsfrom64(const char *src, vbuf_t *out) {
    if (!out) return 0;
    if (!src) return vbuf_length(out);
    // Decoded bytes gather here and reach out only after decoding ended without a bad character;
    // this is what leaves out unchanged when -1 is returned.
    std::string bytes;
    const char *p = src;
    for (;;) {
        while (*p && is_space(*p)) p++;
        if (!*p || *p == '=') break;
        int vals[4];
        int k = 0;
        // White space inside a group is not skipped: char64 refuses it and the call fails, so "TW
        // Fu" is rejected while "TWFu TWFu" decodes.
        for (; k < 4 && *p && *p != '='; k++, p++) {
            vals[k] = char64(static_cast<unsigned char>(*p));
            if (vals[k] < 0) return -1;
        }
        // k characters carry 6 * k bits, so 2, 3 or 4 of them give 1, 2 or 3 bytes and a single
        // left-over character gives none. "TWFu" has the values 19, 22, 5, 46 and yields 77, 97,
        // 110, which is "Man".
        if (k >= 2) bytes.push_back(static_cast<char>(vals[0] << 2 | vals[1] >> 4));
        if (k >= 3) bytes.push_back(static_cast<char>((vals[1] & 0xF) << 4 | vals[2] >> 2));
        if (k == 4) bytes.push_back(static_cast<char>((vals[2] & 0x3) << 6 | vals[3]));
        if (k < 4) break;
    }
    if (!bytes.empty()) vbuf_append2(out, bytes.data(), static_cast<int>(bytes.size()));
    return vbuf_length(out);
}

int xtoqp(const void *src, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!src || len <= 0) return vbuf_length(out);
    VbufSource source(out, src, static_cast<size_t>(len));
    const unsigned char *s = source.bytes();
    vbuf_ensure(out, static_cast<unsigned>(len) + static_cast<unsigned>(len) / 8 + 8);
    int col = 0;
    bool linestart = true;
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        // A CR LF pair and a lone LF both end the line; the blank test looks
        // at the last byte of the line's content.
        bool crlf = c == '\r' && i + 1 < len && s[i + 1] == '\n';
        if (c == '\n' || crlf) {
            int last = crlf ? i - 1 : (i > 0 && s[i - 1] == '\r' ? i - 2 : i - 1);
            // Blanks at the end of a line may be stripped in mail transport. The soft break puts a
            // "=" behind the blank, and the real line end then follows on a line of its own.
            if (last >= 0 && (s[last] == ' ' || s[last] == '\t')) vbuf_append2(out, "=\r\n", 3);
            vbuf_append2(out, "\r\n", 2);
            if (crlf) i++;
            col = 0;
            linestart = true;
            continue;
        }
        if (col > kQpMaxLine) {
            vbuf_append2(out, "=\r\n", 3);
            col = 0;
            linestart = true;
        }
        // A "." alone on a line ends an SMTP message and "From " at a line start marks a new
        // message in mbox files, so the first character is escaped there: "From " becomes "=46rom
        // ". The length test keeps memcmp inside the input.
        bool encode = (c < 0x20 && c != '\r' && c != '\t') || c == '=' || c > '~' ||
                      (c == '.' && linestart) ||
                      (c == 'F' && linestart && len - i > 4 && memcmp(s + i + 1, "rom ", 4) == 0);
        if (encode) {
            const char e[3] = {'=', hexdigits[c >> 4], hexdigits[c & 0xF]};
            vbuf_append2(out, e, 3);
            col += 3;
        } else {
            vbuf_appendbyte(out, c);
            col++;
        }
        linestart = false;
    }
    // Input that did not end with a line break is closed with "=", which xfromqp reads as nothing,
    // so decoding does not gain a line end.
    if (!linestart) vbuf_appendbyte(out, '=');
    return vbuf_length(out);
}

int xfromqp(const char *src, vbuf_t *out, int inheader) {
    if (!out) return 0;
    if (!src) return vbuf_length(out);
    VbufSource source(out, src);
    const char *p = source.chars();
    while (*p) {
        if (inheader && *p == '_') {
            vbuf_appendbyte(out, ' ');
            p++;
        } else if (*p == '=') {
            if (p[1] == '\r') {
                p += 2;
                if (*p == '\n') p++;
            } else if (p[1] == '\n') {
                p += 2;
            } else if (!p[1] || !p[2]) {
                break;  // "=" or "=" and one character at the end: nothing more
            } else {
                vbuf_appendbyte(out, hex_decode_one(p + 1));
                p += 3;
            }
        } else {
            vbuf_appendbyte(out, static_cast<unsigned char>(*p));
            p++;
        }
    }
    return vbuf_length(out);
}

int hex_encode2(char *buf, const void *text, int len) {
    if (!buf) return 0;
    if (!text || len <= 0) {
        buf[0] = '\0';
        return 0;
    }
    const auto *s = static_cast<const unsigned char *>(text);
    for (int i = 0; i < len; i++) {
        buf[2 * i] = hexdigits[s[i] >> 4];
        buf[2 * i + 1] = hexdigits[s[i] & 0xF];
    }
    buf[2 * len] = '\0';
    return 2 * len;
}

int hex_encode3(char *buf, const void *text, int len) {
    if (!buf) return 0;
    buf[0] = '\0';
    if (!text || len <= 0) return 0;
    const auto *s = static_cast<const unsigned char *>(text);
    int n = 0;
    for (int i = 0; i < len; i++) {
        if (i) buf[n++] = ' ';
        buf[n++] = hexdigits[s[i] >> 4];
        buf[n++] = hexdigits[s[i] & 0xF];
    }
    buf[n] = '\0';
    return n;
}

// A bad pair and the valid pair "00" both give 0, so a caller that must tell them apart checks the
// digits first, as hex_decode_strict does. The second character is read only after the first
// proved to be a digit, so a terminator in first place is not passed.
int hex_decode_one(const char *in) {
    if (!in) return 0;
    int hi = hexval(static_cast<unsigned char>(in[0]));
    if (hi < 0) return 0;
    int lo = hexval(static_cast<unsigned char>(in[1]));
    if (lo < 0) return 0;
    return hi << 4 | lo;
}

int hex_decode2(const char *in, void *out, int len) {
    if (!out) return 0;
    auto *o = static_cast<unsigned char *>(out);
    if (!in) {
        o[0] = '\0';
        return 0;
    }
    if (len < 0 || len % 2) return 0;
    // Byte k is written after digits 2k and 2k+1 are read, so in and out
    // may be the same array.
    int n = len / 2;
    for (int k = 0; k < n; k++) o[k] = static_cast<unsigned char>(hex_decode_one(in + 2 * k));
    o[n] = '\0';
    return n;
}

int hex_decode_strict(const char *in, int len, vbuf_t *out) {
    if (in == nullptr || out == nullptr || len < 0 || (len & 1) != 0) return 0;
    // The whole text is tested before the first append, so a bad digit near the end leaves out as
    // it was.
    for (int i = 0; i < len; i++)
        if (hexval(static_cast<unsigned char>(in[i])) < 0) return 0;
    for (int i = 0; i < len; i += 2) vbuf_appendbyte(out, hex_decode_one(in + i));
    return 1;
}

int hex_decode(const char *in, void *out) {
    return hex_decode2(in, out, in ? static_cast<int>(strlen(in)) : 0);
}

int valid_hexmessage(const char *text) {
    if (!text) return 1;
    size_t n = strlen(text);
    if (n % 2) return 0;
    for (size_t i = 0; i < n; i++)
        if (hexval(static_cast<unsigned char>(text[i])) < 0) return 0;
    return 1;
}

char *xitox(unsigned val, char *buf, int ndigits, int c) {
    if (!buf) return buf;
    int width = ndigits > 0 ? ndigits : ndigits < 0 ? -ndigits : static_cast<int>(strlen(buf));
    val &= 0xFFFF;
    int pos = width;
    // Digits are written from the right, and testing at the end of the loop makes 0 come out as
    // one "0". 0x1A in width 4 with c '0' gives "001A"; 0xABC in width 2 gives "BC".
    do {
        if (pos == 0) break;  // further digits are cut from the left
        buf[--pos] = hexdigits[val & 0xF];
        val >>= 4;
    } while (val);
    while (pos > 0) buf[--pos] = static_cast<char>(c);
    if (ndigits > 0) buf[width] = '\0';
    return buf;
}

char *xtolower(const char *src, char *dest) {
    if (!dest) return dest;
    size_t i = 0;
    if (src)
        for (; src[i]; i++)
            dest[i] = static_cast<char>(tolower(static_cast<unsigned char>(src[i])));
    dest[i] = '\0';
    return dest;
}

char *xtoupper(const char *src, char *dest) {
    if (!dest) return dest;
    size_t i = 0;
    if (src)
        for (; src[i]; i++)
            dest[i] = static_cast<char>(toupper(static_cast<unsigned char>(src[i])));
    dest[i] = '\0';
    return dest;
}

char *xtrim(const char *src, char *dest) {
    if (!dest) return dest;
    if (!src) {
        dest[0] = '\0';
        return dest;
    }
    while (*src && is_space(*src)) src++;
    size_t n = strlen(src);
    while (n && is_space(src[n - 1])) n--;
    // memmove rather than memcpy, since dest may be src itself.
    memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}

char *left_justify(char *text) {
    if (!text) return text;
    size_t start = 0;
    while (text[start] == ' ') start++;
    size_t n = strlen(text + start);
    while (n && text[start + n - 1] == ' ') n--;
    memmove(text, text + start, n);
    text[n] = '\0';
    return text;
}

char *skip_space(const char *p) {
    if (!p) return nullptr;
    while (*p && is_space(*p)) p++;
    return const_cast<char *>(p);
}

void xstrclean(const char *text, int start, int stop, int *newstart, int *newstop) {
    if (text) {
        while (start < stop && is_space(text[start])) start++;
        while (stop > start && is_space(text[stop - 1])) stop--;
    }
    if (newstart) *newstart = start;
    if (newstop) *newstop = stop;
}

char *xsgetword(const char *p, int c, char *buf) {
    if (!p || !buf) {
        if (buf) buf[0] = '\0';
        return nullptr;
    }
    const char *hit = strchr(p, c);
    // strchr finds the terminator when c is NUL; without the second test the result would point
    // past the end of the text. For "a b" split at a blank, buf becomes "a" and the result points
    // at "b".
    if (!hit || c == '\0') {
        strcpy(buf, p);
        return nullptr;
    }
    size_t n = static_cast<size_t>(hit - p);
    memcpy(buf, p, n);
    buf[n] = '\0';
    return const_cast<char *>(hit + 1);
}

bool xstr_iswildcardchar(int ch) {
    return ch == '*' || ch == '?' || ch == '[' || ch == ']';
}

bool xstr_containswildcard(const char *text) {
    return text && strpbrk(text, "*?[]") != nullptr;
}

void xparse_range(const char *text, int *low, int *high) {
    if (low) *low = 0;
    if (high) *high = 0;
    if (!text) return;
    const char *dash = strchr(text, '-');
    long lo, hi;
    if (dash) {
        // "0x10-0x1F" gives 16 and 31. A text beginning with "-" has nothing before the dash, so
        // "-5" is the range 0 to 5 and not a negative number.
        lo = parse_number(text, dash);
        hi = strtol(dash + 1, nullptr, 0);
    } else {
        lo = hi = strtol(text, nullptr, 0);
    }
    if (low) *low = static_cast<int>(lo);
    if (high) *high = static_cast<int>(hi);
}

bool string_ends_with(const char *text, const char *suffix) {
    if (!text || !suffix) return false;
    size_t n = strlen(text), k = strlen(suffix);
    // Testing n > k first also keeps the offset n - k from wrapping below zero.
    return n > k && memcmp(text + n - k, suffix, k) == 0;
}

bool string_equals(const char *counted, const char *text, int len) {
    if (!counted || !text || len < 0) return false;
    return strlen(text) == static_cast<size_t>(len) &&
           memcmp(counted, text, static_cast<size_t>(len)) == 0;
}

bool string_compare(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

char *xstrndup(const char *p, int len) {
    if (len < 0) len = 0;
    auto *s = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!s) abort();
    if (p && len) memcpy(s, p, static_cast<size_t>(len));
    s[len] = '\0';
    return s;
}

const char *xgetnotnull(const char *text) {
    return text ? text : "";
}

std::string string_vprintf(const char *fmt, va_list ap) {
    va_list again;
    // vsnprintf uses up the argument list, so the second pass needs its own copy, taken before the
    // first one runs.
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string out;
    if (n > 0) {
        // One byte more for the terminator vsnprintf writes, cut off again afterwards. A format
        // error or an empty result skips this block and returns an empty string.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

std::string string_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = string_vprintf(fmt, ap);
    va_end(ap);
    return out;
}
