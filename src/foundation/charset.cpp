// charset: GSM 03.38, Latin-1, UCS-2/UTF-16 and UTF-8 codecs and the recoder.

#include "foundation/charset.h"

#include <strings.h>

#include <cstdlib>
#include <array>
#include <cstring>

#include "foundation/log.h"
#include "foundation/vbuffmt.h"

// GSM 03.38 default alphabet; 0x1B is the escape marker.
const int gsm_to_unicode[128] = {
    0x40,   0xA3,   0x24,   0xA5,   0xE8,   0xE9,   0xF9,   0xEC,    // 00
    0xF2,   0xC7,   0x0A,   0xD8,   0xF8,   0x0D,   0xC5,   0xE5,    // 08
    0x0394, 0x5F,   0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 10
    0x03A3, 0x0398, 0x039E, -2,     0xC6,   0xE6,   0xDF,   0xC9,    // 18
    0x20,   0x21,   0x22,   0x23,   0xA4,   0x25,   0x26,   0x27,    // 20
    0x28,   0x29,   0x2A,   0x2B,   0x2C,   0x2D,   0x2E,   0x2F,    // 28
    0x30,   0x31,   0x32,   0x33,   0x34,   0x35,   0x36,   0x37,    // 30
    0x38,   0x39,   0x3A,   0x3B,   0x3C,   0x3D,   0x3E,   0x3F,    // 38
    0xA1,   0x41,   0x42,   0x43,   0x44,   0x45,   0x46,   0x47,    // 40
    0x48,   0x49,   0x4A,   0x4B,   0x4C,   0x4D,   0x4E,   0x4F,    // 48
    0x50,   0x51,   0x52,   0x53,   0x54,   0x55,   0x56,   0x57,    // 50
    0x58,   0x59,   0x5A,   0xC4,   0xD6,   0xD1,   0xDC,   0xA7,    // 58
    0xBF,   0x61,   0x62,   0x63,   0x64,   0x65,   0x66,   0x67,    // 60
    0x68,   0x69,   0x6A,   0x6B,   0x6C,   0x6D,   0x6E,   0x6F,    // 68
    0x70,   0x71,   0x72,   0x73,   0x74,   0x75,   0x76,   0x77,    // 70
    0x78,   0x79,   0x7A,   0xE4,   0xF6,   0xF1,   0xFC,   0xE0,    // 78
};

// GSM 03.38 extension table (the code after 0x1B); 0x1B 0x1B reads as a space.
const int gsm_to_iso88591_2[128] = {
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 00
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 08
    -1,   -1,   -1, -1,   0x5E, -1,     -1,   -1,    // 10
    -1,   -1,   -1, 0x20, -1,   -1,     -1,   -1,    // 18
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 20
    0x7B, 0x7D, -1, -1,   -1,   -1,     -1,   0x5C,  // 28
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 30
    -1,   -1,   -1, -1,   0x5B, 0x7E,   0x5D, -1,    // 38
    0x7C, -1,   -1, -1,   -1,   -1,     -1,   -1,    // 40
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 48
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 50
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 58
    -1,   -1,   -1, -1,   -1,   0x20AC, -1,   -1,    // 60
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 68
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 70
    -1,   -1,   -1, -1,   -1,   -1,     -1,   -1,    // 78
};

// Latin-1 to GSM; 0x1B: the second code is in iso88591_to_gsm2.
constexpr int iso88591_to_gsm[256] = {
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 00
    -1,   -1,   0x0A, -1,   -1,   0x0D, -1,   -1,    // 08
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 10
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 18
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27,  // 20
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 28
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,  // 30
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 38
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,  // 40
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 48
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,  // 50
    0x58, 0x59, 0x5A, 0x1B, 0x1B, 0x1B, 0x1B, 0x11,  // 58
    -1,   0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,  // 60
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 68
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,  // 70
    0x78, 0x79, 0x7A, 0x1B, 0x1B, 0x1B, 0x1B, -1,    // 78
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 80
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 88
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 90
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // 98
    0x20, 0x40, -1,   0x01, 0x24, 0x03, -1,   0x5F,  // A0
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // A8
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,    // B0
    -1,   -1,   -1,   -1,   -1,   -1,   -1,   0x60,  // B8
    -1,   -1,   -1,   -1,   0x5B, 0x0E, 0x1C, 0x09,  // C0
    -1,   0x1F, -1,   -1,   -1,   -1,   -1,   -1,    // C8
    -1,   0x5D, -1,   -1,   -1,   -1,   0x5C, -1,    // D0
    0x0B, -1,   -1,   -1,   0x5E, -1,   -1,   0x1E,  // D8
    0x7F, -1,   -1,   -1,   0x7B, 0x0F, 0x1D, -1,    // E0
    0x04, 0x05, -1,   -1,   0x07, -1,   -1,   -1,    // E8
    -1,   0x7D, 0x08, -1,   -1,   -1,   0x7C, -1,    // F0
    0x0C, 0x06, -1,   -1,   0x7E, -1,   -1,   -1,    // F8
};

// Extension code following 0x1B for the eight characters of the extension table.
const int iso88591_to_gsm2[256] = {
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 00
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 08
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 10
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 18
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 20
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 28
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 30
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 38
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 40
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 48
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 50
    -1, -1, -1, 0x3C, 0x2F, 0x3E, 0x14, -1,  // 58
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 60
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 68
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 70
    -1, -1, -1, 0x28, 0x40, 0x29, 0x3D, -1,  // 78
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 80
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 88
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 90
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // 98
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // A0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // A8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // B0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // B8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // C0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // C8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // D0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // D8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // E0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // E8
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // F0
    -1, -1, -1, -1,   -1,   -1,   -1,   -1,  // F8
};

// iso88591_to_gsm for 7-bit text: nothing from 128 up.
// Derived at compile time, so the two can never disagree.
constexpr std::array<int, 256> sevenbit_to_gsm_table = [] {
    // Entries 0 to 127 are copied from iso88591_to_gsm and the upper half is forced to -1. Byte
    // 0xE4, for example, maps to 0x7B in the Latin-1 table but counts as unmappable here.
    std::array<int, 256> t{};
    for (int c = 0; c < 256; c++) t[c] = c < 128 ? iso88591_to_gsm[c] : -1;
    return t;
}();
// constinit makes the compiler fill in this pointer, so a static initialiser that runs early can't
// find it null.
constinit const int *const sevenbit_to_gsm = sevenbit_to_gsm_table.data();

namespace {

// Passes on the result of vbuf_append_fast, which vbuf_append_gsm7 in turn hands to its caller.
inline int put(vbuf_t *vb, const void *bytes, size_t n) {
    return vbuf_append_fast(vb, bytes, n);
}

// Code point encoders; each writes into out and returns the byte count, 0
// when the code point has no form in that encoding.
inline int utf8_encode(int ch, char *out) {
    // The caller provides at least four bytes. Each branch puts the top bits in the lead byte and
    // six bits in each byte after it: 0x20AC takes the three-byte branch and gives E2 82 AC.
    if (ch < 0) return 0;
    if (ch < 0x80) {
        out[0] = static_cast<char>(ch);
        return 1;
    }
    if (ch < 0x800) {
        out[0] = static_cast<char>(0xC0 | (ch >> 6));
        out[1] = static_cast<char>(0x80 | (ch & 0x3F));
        return 2;
    }
    if (ch < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (ch >> 12));
        out[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (ch & 0x3F));
        return 3;
    }
    if (ch <= 0x10FFFF) {
        out[0] = static_cast<char>(0xF0 | (ch >> 18));
        out[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (ch & 0x3F));
        return 4;
    }
    return 0;
}

// Writes the high byte first and adds no byte order mark. The caller provides at least four bytes,
// since a code point above 0xFFFF needs two units.
inline int utf16_encode(int ch, char *out) {
    if (ch < 0 || ch > 0x10FFFF) return 0;
    if (ch <= 0xFFFF) {
        out[0] = static_cast<char>(ch >> 8);
        out[1] = static_cast<char>(ch & 0xFF);
        return 2;
    }
    // The 20 bits left after subtracting 0x10000 are split into two halves of ten. For 0x1F600, v
    // is 0xF600, hi becomes 0xD83D and lo 0xDE00, so the bytes are D8 3D DE 00.
    int v = ch - 0x10000;
    int hi = 0xD800 + (v >> 10);
    int lo = 0xDC00 + (v & 0x3FF);
    out[0] = static_cast<char>(hi >> 8);
    out[1] = static_cast<char>(hi & 0xFF);
    out[2] = static_cast<char>(lo >> 8);
    out[3] = static_cast<char>(lo & 0xFF);
    return 4;
}

// Code of a Greek capital in the GSM default alphabet, or -1.
int gsm_greek(int ch) {
    // The reverse of the Greek entries in gsm_to_unicode, so a change to one must be made in the
    // other. Greek capitals outside this list, such as Alpha (0x0391), give -1 and are not
    // replaced by a Latin letter of the same shape.
    switch (ch) {
        case 0x0394:
            return 0x10;  // Delta
        case 0x03A6:
            return 0x12;  // Phi
        case 0x0393:
            return 0x13;  // Gamma
        case 0x039B:
            return 0x14;  // Lambda
        case 0x03A9:
            return 0x15;  // Omega
        case 0x03A0:
            return 0x16;  // Pi
        case 0x03A8:
            return 0x17;  // Psi
        case 0x03A3:
            return 0x18;  // Sigma
        case 0x0398:
            return 0x19;  // Theta
        case 0x039E:
            return 0x1A;  // Xi
        default:
            return -1;
    }
}

// GSM 03.38: the default alphabet through the Latin-1 table pair, the Greek
// capitals and the euro sign.
inline int gsm7_encode(int ch, char *out) {
    // The caller provides at least two bytes. A result of 0 means the character has no GSM form;
    // recode_appender uses that to give up its exact GSM output.
    if (ch >= 0 && ch < 256) {
        int code = iso88591_to_gsm[ch];
        if (code < 0) return 0;
        out[0] = static_cast<char>(code);
        // 0x1B in the first table announces an extension character, whose second byte comes from
        // the other table. '{' (0x7B) gives 0x1B 0x28, while 'A' ends here with one byte.
        if (code != 0x1B) return 1;
        out[1] = static_cast<char>(iso88591_to_gsm2[ch]);
        return 2;
    }
    // The euro sign lies above the 256 entries of the Latin-1 tables and so has its own case. The
    // pair 1B 65 matches entry 0x65 of gsm_to_iso88591_2, which leads back to 0x20AC.
    if (ch == 0x20AC) {
        out[0] = 0x1B;
        out[1] = 0x65;
        return 2;
    }
    int code = gsm_greek(ch);
    if (code < 0) return 0;
    out[0] = static_cast<char>(code);
    return 1;
}

// Output bytes are gathered here and handed to the buffer's core append in
// blocks, so a maximum length still cuts at the exact byte.
class ByteSink {
public:
    // Bytes reach out_ when the block fills, on flush() or in the destructor. Until then the
    // length of the target lags behind, so the converters close the scope of their sink before
    // they read it.
    explicit ByteSink(vbuf_t *out) : out_(out) {}
    // A copy would hold the same pending bytes and its destructor would append them a second time.
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;
    ~ByteSink() { flush(); }

    // A full block is flushed when the next byte arrives, not when it fills, so up to 256 bytes
    // can be pending at any moment.
    void put(int byte) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = static_cast<char>(byte);
    }
    void put2(int b1, int b2) {
        put(b1);
        put(b2);
    }
    // An empty block makes no append call. The count goes back to 0 whatever the append did, so
    // bytes cut off by a maximum length are not offered again.
    void flush() {
        if (n_) vbuf_append2(out_, buf_, static_cast<int>(n_));
        n_ = 0;
    }

private:
    vbuf_t *out_;
    size_t n_ = 0;
    char buf_[256];
};

// The converters return this total, which includes what the buffer held before the call. It is not
// the number of bytes they added.
int out_len(const vbuf_t *out) {
    return static_cast<int>(out->len);
}

// Reserves room for the expected output at once (never beyond the maximum
// length): growing a long text chunk by chunk would copy it over and over.
void reserve(vbuf_t *vb, size_t n) {
    // A maxlen of 0 means no limit. With maxlen 100 and len 90, a request for 50 is cut to 10; a
    // buffer already at its maximum gets a room of 0 instead of an unsigned wrap-around.
    if (vb->maxlen) {
        size_t room = vb->maxlen > vb->len ? vb->maxlen - vb->len : 0;
        if (n > room) n = room;
    }
    // The reservation affects speed and not the result, so it is simply skipped when nothing is
    // wanted or chunksize is 0.
    if (n && vb->chunksize) vbuf_ensure(vb, static_cast<unsigned>(n));
}

// One character below 256 through a Latin-1-to-GSM table pair.
void gsm_put_latin1(ByteSink &sink, const int *table, const int *table2, int ch, int replacechar) {
    // ch indexes tables of 256 entries, so the caller must have checked that it lies in 0 to 255.
    int code = table[ch];
    if (code < 0) {
        // The replacement is written as it stands, without a table lookup, so it must already be a
        // code of the target alphabet. A negative one drops the character.
        if (replacechar >= 0) sink.put(replacechar);
        return;
    }
    sink.put(code);
    // The second byte depends on table2 alone, not on code being 0x1B. A table pair must therefore
    // have entries in table2 for just those characters that the first table maps to 0x1B, as the
    // pair in this file does.
    if (table2 && table2[ch] >= 0) sink.put(table2[ch]);
}

void put_ucs2(ByteSink &sink, int ch) {
    // Takes one 16-bit unit, high byte first. Code points above 0xFFFF have to be split into
    // surrogates by the caller, because the sink keeps just the low eight bits of each value.
    sink.put2(ch >> 8, ch & 0xFF);
}

// GSM text to code points. In recode_read a byte from 0x80 up also cancels a
// pending escape; cancel_escape_on_high selects that.
template <typename F>
void gsm_decode(const unsigned char *in, int len, bool cancel_escape_on_high, F &&emit) {
    // Set by 0x1B and used up by the next code below 0x80. An escape at the very end of the text
    // has nothing to act on and emits nothing.
    bool escape = false;
    for (int i = 0; i < len; i++) {
        unsigned code = in[i];
        // Bytes from 0x80 up are no septets and are skipped without output. For 1B 80 65 the flag
        // decides what follows: with it the escape is lost and 'e' comes out, without it the euro
        // sign does.
        if (code >= 0x80) {
            if (cancel_escape_on_high) escape = false;
            continue;
        }
        if (escape) {
            escape = false;
            // 1B 65 gives 0x20AC, and 1B 41 has no extension entry and falls back to 'A'. 1B 1B
            // gives a space from the extension table, so the marker value -2 is never emitted.
            int ext = gsm_to_iso88591_2[code];
            // An escape before a code the extension table lacks reads as
            // that code of the default alphabet.
            emit(ext >= 0 ? ext : gsm_to_unicode[code]);
            continue;
        }
        int ch = gsm_to_unicode[code];
        if (ch == -2)
            escape = true;
        else
            emit(ch);
    }
}

}  // namespace

// A null buffer or a code point that has no UTF-8 form leaves everything as it was, and the caller
// is not told.
void vbuf_append_utf8(vbuf_t *vb, int ch) {
    if (!vb) return;
    char out[4];
    int n = utf8_encode(ch, out);
    if (n) put(vb, out, static_cast<size_t>(n));
}

// Like vbuf_append_utf8, but with big-endian units: two bytes up to 0xFFFF, a four-byte surrogate
// pair above.
void vbuf_append_utf16(vbuf_t *vb, int ch) {
    if (!vb) return;
    char out[4];
    int n = utf16_encode(ch, out);
    if (n) put(vb, out, static_cast<size_t>(n));
}

// A character without a GSM form appends nothing and the current length is returned, so that case
// is not reported as an error. A null buffer gives 0.
int vbuf_append_gsm7(vbuf_t *vb, int ch) {
    if (!vb) return 0;
    char out[2];
    int n = gsm7_encode(ch, out);
    if (!n) return static_cast<int>(vb->len);
    return put(vb, out, static_cast<size_t>(n));
}

// Returns string literals, so the result is never null and must not be freed. The spelling differs
// between CHARCODE_UNKNOWN ("UNKNOWN") and a code that is not listed ("Unknown"), which keeps the
// two apart in a log.
const char *charset_name(int charcode) {
    switch (charcode) {
        case CHARCODE_UNKNOWN:
            return "UNKNOWN";
        case CHARCODE_GSM7:
            return "GSM-7";
        case CHARCODE_8BIT:
            return "8BIT";
        case CHARCODE_ISO88591:
            return "ISO-8859-1";
        case CHARCODE_UCS2:
            return "UCS2";
        case CHARCODE_NUMERIC:
            return "NUMERIC";
        case CHARCODE_UTF8:
            return "UTF8";
        default:
            return "Unknown";
    }
}

// Accepts a number or one of the names below, in either case of letters. Null or empty text gives
// 0 and an unrecognised name -1; a number is returned without a check that such a charset exists.
int charcode_parse(const char *text) {
    if (!text || !*text) return 0;
    char *end = nullptr;
    // Base 0 also takes hexadecimal and octal, so "32", "0x20" and "040" all give 32.
    long long v = strtoll(text, &end, 0);
    // The whole text must be consumed for it to count as a number. "8BIT" stops after the 8 and so
    // goes on to the name table, where it gives 2.
    if (end != text && *end == '\0') return static_cast<int>(v);
    static const struct {
        const char *name;
        int code;
    } names[] = {{"UCS2", 4},       {"UCS-2", 4}, {"IA5", 1},    {"GSM7", 1},
                 {"GSM-7", 1},      {"8BIT", 2},  {"LATIN1", 3}, {"LATIN-1", 3},
                 {"ISO-8859-1", 3}, {"UTF8", 32}, {"UTF-8", 32}};
    for (const auto &n : names)
        if (strcasecmp(text, n.name) == 0) return n.code;
    return -1;
}

// Prepares a reader for get_ucs2 or get_utf8. It stores the pointer and copies nothing, so the
// input must stay in place while the reader is used. A null input or a negative length becomes an
// empty text.
void conv_init(conv_t *conv, const void *in, int len) {
    if (!conv) return;
    // 2 means that the byte order is still open; get_ucs2 changes it to 0 (high byte first) or 1
    // (low byte first) at the first character.
    conv->swap = 2;
    conv->in = static_cast<const unsigned char *>(in);
    conv->pos = 0;
    conv->len = in && len > 0 ? len : 0;
}

// Returns the next code point and moves pos past it, or -1 at the end. Surrogates are joined,
// replaced or dropped here, so the loops that call this never receive one as a character.
int get_ucs2(conv_t *c) {
    if (!c) return -1;
    auto is_high = [](int u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto is_low = [](int u) { return u >= 0xDC00 && u <= 0xDFFF; };
    auto unit_at = [c](int pos) {
        unsigned a = c->in[pos], b = c->in[pos + 1];
        return static_cast<int>(c->swap == 1 ? (b << 8 | a) : (a << 8 | b));
    };
    for (;;) {
        if (c->len - c->pos < 2) return -1;  // a dangling last byte ends the text
        int ch = unit_at(c->pos);
        c->pos += 2;
        if (c->swap == 2) {
            // The first character fixes the byte order.
            if (ch == 0xFEFF) {
                // The mark itself is not returned. For FF FE 41 00 the first unit reads as 0xFFFE,
                // swap becomes 1, and the next unit is then read as 0x0041.
                c->swap = 0;
                continue;
            }
            if (ch == 0xFFFE) {
                c->swap = 1;
                continue;
            }
            // Text without a mark is taken as high byte first, and this first unit goes on to be
            // handled as an ordinary character.
            c->swap = 0;
        } else if (ch == 0xFEFF) {
            // A mark later in the text, read in the current order, is dropped as well and does not
            // reach the caller.
            continue;
        } else if (ch == 0xFFFE) {
            c->swap = c->swap ? 0 : 1;  // a mark in the other order
            continue;
        }
        if (ch < 0xD800 || ch > 0xDFFF) return ch;
        // A surrogate joins its partner in whichever order they come; one
        // without a partner is dropped. A low surrogate followed by a valid
        // pair is stray: joining it to the pair's high half would break the
        // pair, so it reads as U+FFFD and the pair stays whole.
        if (c->len - c->pos < 2) continue;
        // Looks ahead without moving pos, so a unit that turns out not to be the partner is read
        // again as a character of its own.
        int next = unit_at(c->pos);
        bool high = ch < 0xDC00;
        bool partner = high ? is_low(next) : is_high(next);
        if (!partner) continue;
        // For DE00 D83D DE00 the first unit is low, the next is high and a low one follows. U+FFFD
        // is returned with pos still before D83D, and the next call reads the whole pair as
        // 0x1F600.
        if (!high && c->len - c->pos >= 4 && is_low(unit_at(c->pos + 2)))
            return CHARSET_REPLACEMENT_CHAR;
        c->pos += 2;
        // The halves are put in their proper order first, whichever came first. D83D and DE00 give
        // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        int hi = high ? ch : next, lo = high ? next : ch;
        return 0x10000 + (hi - 0xD800) * 0x400 + (lo - 0xDC00);
    }
}

namespace {

// Strict UTF-8 (RFC 3629): overlong forms, surrogate code points, values
// above U+10FFFF and the old 5- and 6-byte forms are invalid. The code point
// of the sequence at p (rem > 0 bytes left), *used its length; or -1 and
// *used the length of its maximal invalid subsequence (at least 1).
int utf8_sequence(const unsigned char *p, int rem, int *used) {
    // Reads p[0] without a check, so the caller must have at least one byte left.
    const unsigned b0 = p[0];
    *used = 1;
    if (b0 < 0x80) return static_cast<int>(b0);
    int need;
    int cp;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Leads 0xC0 and 0xC1 could only start overlong forms. They fall through to the last branch
    // and are invalid on their own.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong
        else if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong
        else if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return -1;  // stray continuation or invalid lead
    }
    // *used grows as bytes are accepted, so on failure it covers the good start of the sequence.
    // E2 82 41 fails at 41 with *used at 2, which leaves the 'A' to be read next.
    for (int k = 0; k < need; k++) {
        // The text ends inside the sequence: the bytes accepted so far count as one invalid
        // subsequence.
        if (*used >= rem) return -1;
        const unsigned b = p[*used];
        if (b < lo || b > hi) return -1;  // not part of the invalid subsequence
        // The narrowed range applies to the second byte alone; the bytes after it may be anything
        // from 0x80 to 0xBF.
        lo = 0x80;
        hi = 0xBF;
        cp = cp << 6 | static_cast<int>(b & 0x3F);
        (*used)++;
    }
    return cp;
}

}  // namespace

// Each maximal invalid subsequence gives one U+FFFD and decoding goes on
// after it, so a bad byte never costs the rest of a message.
int get_utf8(conv_t *c) {
    // Returns -1 just at the end of the text (or for a null reader). Invalid input comes back as
    // U+FFFD, so a loop that runs while the result is not negative reads everything.
    if (!c) return -1;
    for (;;) {
        if (c->pos >= c->len) return -1;
        const unsigned char *p = c->in + c->pos;
        int rem = c->len - c->pos;
        // A byte order mark is skipped wherever it stands, provided at least one more byte
        // follows. As the last three bytes of the text it is decoded normally and returned as
        // 0xFEFF.
        if (rem >= 4 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            c->pos += 3;
            continue;
        }
        int used = 0;
        const int cp = utf8_sequence(p, rem, &used);
        // used is at least 1 even for an invalid byte, so each call makes progress and the loops
        // over it end.
        c->pos += used;
        return cp < 0 ? CHARSET_REPLACEMENT_CHAR : cp;
    }
}

// The caller must make sure that *i is below len. On an invalid sequence the result is -1 and *i
// stays where it was, leaving it to the caller to stop or step over; byte order marks are not
// skipped here.
int utf8_next_strict(const unsigned char *s, int len, int *i) {
    int used = 0;
    const int cp = utf8_sequence(s + *i, len - *i, &used);
    if (cp >= 0) *i += used;
    return cp;
}

// Calls func once for each code point of the text, in order. The byte order is determined afresh
// on each call, so a text cut into pieces keeps its mark's effect for the first piece only.
void ucs2_foreach(const void *in, int len, void (*func)(void *obj, int ch), void *obj) {
    if (!in || !func) return;
    conv_t conv;
    conv_init(&conv, in, len);
    for (int ch; (ch = get_ucs2(&conv)) >= 0;) func(obj, ch);
}

int conv_any_to_gsm(const int *table, const int *table2, const void *in, int len, vbuf_t *out,
                    int replacechar) {
    // The checks that come before any work: a null out gives 0, and an empty input or a missing
    // table leaves out alone and returns its length.
    if (!out) return 0;
    if (!in || len <= 0 || !table) return out_len(out);
    // Set up before reserve, which may move the storage of out. The loop reads through src.bytes()
    // and not through in, in case in points into that same buffer.
    VbufSource src(out, in, static_cast<size_t>(len));
    reserve(out, static_cast<size_t>(len));
    const unsigned char *s = src.bytes();
    {
        // The inner block ends the life of the sink, and so flushes it, before out_len reads the
        // length. The other converters with a sink are built the same way.
        ByteSink sink(out);
        for (int i = 0; i < len; i++) {
            // Carriage returns are dropped although the alphabet has a code for them, so CR LF
            // comes out as a single line feed.
            if (s[i] == '\r') continue;
            gsm_put_latin1(sink, table, table2, s[i], replacechar);
        }
    }
    return out_len(out);
}

int conv_iso88591_to_gsm(const void *in, int len, vbuf_t *out, int replacechar) {
    return conv_any_to_gsm(iso88591_to_gsm, iso88591_to_gsm2, in, len, out, replacechar);
}

// Differs from the Latin-1 version just in the first table: bytes from 0x80 up become replacechar,
// or vanish when it is negative.
int conv_7bit_to_gsm(const void *in, int len, vbuf_t *out, int replacechar) {
    return conv_any_to_gsm(sevenbit_to_gsm, iso88591_to_gsm2, in, len, out, replacechar);
}

int conv_gsm_to_iso88591(const void *in, int len, vbuf_t *out, int replacechar) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    reserve(out, static_cast<size_t>(len));
    {
        ByteSink sink(out);
        // With false, a byte from 0x80 up between an escape and its code does not cancel the
        // escape.
        gsm_decode(src.bytes(), len, false, [&](int ch) {
            // The euro sign and the Greek capitals come out of the decoder above 255 and take the
            // replacement, which here is a Latin-1 byte.
            if (ch >= 0 && ch < 256)
                sink.put(ch);
            else if (replacechar >= 0)
                sink.put(replacechar);
        });
    }
    return out_len(out);
}

int conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    // A two-byte unit becomes at most three bytes of UTF-8, and a surrogate pair turns four bytes
    // into four, so this estimate covers the whole text.
    reserve(out, static_cast<size_t>(len) / 2 * 3);
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    for (int ch; (ch = get_ucs2(&conv)) >= 0;) vbuf_append_utf8(out, ch);
    return out_len(out);
}

int conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    reserve(out, static_cast<size_t>(len) / 2);
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    // wrote suppresses a space at the start of the output and inrun folds a run of unmappable
    // characters into one. Two Cyrillic letters between 'A' and 'B' give "A B"; the same letters
    // before 'A' give just "A". Text already in out doesn't count for wrote.
    bool wrote = false, inrun = false;
    {
        ByteSink sink(out);
        for (int ch; (ch = get_ucs2(&conv)) >= 0;) {
            if (ch < 256) {
                sink.put(ch);
                wrote = true;
                inrun = false;
            } else {
                if (wrote && !inrun) sink.put(' ');
                inrun = true;
            }
        }
    }
    return out_len(out);
}

int conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    reserve(out, static_cast<size_t>(len) * 2);
    const unsigned char *s = src.bytes();
    {
        ByteSink sink(out);
        // Latin-1 bytes equal their code points, so the high byte is 0. The output is big-endian
        // and begins without a byte order mark.
        for (int i = 0; i < len; i++) sink.put2(0, s[i]);
    }
    return out_len(out);
}

int conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    // Twice the input is enough: one byte gives at most one unit, and a four-byte sequence gives a
    // pair of the same size.
    reserve(out, static_cast<size_t>(len) * 2);
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    {
        ByteSink sink(out);
        for (int ch; (ch = get_utf8(&conv)) >= 0;) {
            // get_utf8 skips marks that have text after them; this also removes one at the very
            // end.
            if (ch == 0xFEFF) continue;
            if (ch <= 0xFFFF) {
                put_ucs2(sink, ch);
            } else {
                // Beyond the basic plane: a surrogate pair, as UTF-16 has it.
                int v = ch - 0x10000;
                put_ucs2(sink, 0xD800 + (v >> 10));
                put_ucs2(sink, 0xDC00 + (v & 0x3FF));
            }
        }
    }
    return out_len(out);
}

int conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, int replacechar) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    // Each decoded character, including a U+FFFD for invalid bytes, gives at most one byte, so the
    // input length is enough.
    reserve(out, static_cast<size_t>(len));
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    {
        ByteSink sink(out);
        for (int ch; (ch = get_utf8(&conv)) >= 0;) {
            // U+FFFD is above 255 too, so each invalid subsequence is written as replacechar, or
            // dropped when that is negative.
            if (ch < 256)
                sink.put(ch);
            else if (replacechar >= 0)
                sink.put(replacechar);
        }
    }
    return out_len(out);
}

int conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, int replacechar) {
    if (!out) return 0;
    if (!in || len <= 0) return out_len(out);
    VbufSource src(out, in, static_cast<size_t>(len));
    // An estimate and not an upper limit: a character such as '{' takes two bytes in GSM.
    reserve(out, static_cast<size_t>(len));
    conv_t conv;
    conv_init(&conv, src.bytes(), len);
    {
        ByteSink sink(out);
        for (int ch; (ch = get_utf8(&conv)) >= 0;) {
            // Only the Latin-1 range goes through the tables. Whatever lies above it, the euro
            // sign and Greek capitals included, is written as replacechar or dropped.
            if (ch < 256)
                gsm_put_latin1(sink, iso88591_to_gsm, iso88591_to_gsm2, ch, replacechar);
            else if (replacechar >= 0)
                sink.put(replacechar);
        }
    }
    return out_len(out);
}

void recode_appender(recode_output_t *info, int ch) {
    // Offers one code point to each output that is still set. The exact GSM, Latin-1 and UTF-16
    // outputs are abandoned by setting their pointer to null when a character doesn't fit, so a
    // pointer that survives the text means a complete conversion. The stripped outputs carry on
    // with spaces.
    if (!info || ch < 0) return;
    char enc[4];
    int n;
    if (info->vbuf_utf8_p && (n = utf8_encode(ch, enc)))
        put(info->vbuf_utf8_p, enc, static_cast<size_t>(n));
    if (info->vbuf_utf8_json_p) vbuf_append_json_from_ucs2_char(info->vbuf_utf8_json_p, ch);
    if (info->vbuf_utf16_p) {
        if ((n = utf16_encode(ch, enc)))
            put(info->vbuf_utf16_p, enc, static_cast<size_t>(n));
        else
            info->vbuf_utf16_p = nullptr;
    }
    if (info->vbuf_latin1_p || info->vbuf_stripped_latin1_p) {
        if (ch < 256) {
            enc[0] = static_cast<char>(ch);
            if (info->vbuf_latin1_p) put(info->vbuf_latin1_p, enc, 1);
            if (info->vbuf_stripped_latin1_p) put(info->vbuf_stripped_latin1_p, enc, 1);
            info->stripped_latin1_skip = 0;
        } else {
            // The pointer is cleared for good, but the buffer isn't freed here; it still belongs
            // to whoever set up info.
            info->vbuf_latin1_p = nullptr;
            // The first character of an unmappable run writes a space and the skip flag silences
            // the rest until one fits again. A run at the start of the text gets its space too,
            // unlike in conv_ucs2_to_latin1.
            if (info->vbuf_stripped_latin1_p && !info->stripped_latin1_skip)
                put(info->vbuf_stripped_latin1_p, " ", 1);
            info->stripped_latin1_skip = 1;
        }
    }
    if (info->vbuf_gsm_p || info->vbuf_stripped_gsm7_p) {
        // One encoding serves both GSM buffers. A Latin-1 character can also fail here: 0xE2 has
        // no entry in the table and ends the exact GSM output.
        if ((n = gsm7_encode(ch, enc))) {
            if (info->vbuf_gsm_p) put(info->vbuf_gsm_p, enc, static_cast<size_t>(n));
            if (info->vbuf_stripped_gsm7_p)
                put(info->vbuf_stripped_gsm7_p, enc, static_cast<size_t>(n));
            info->stripped_gsm7_skip = 0;
        } else {
            info->vbuf_gsm_p = nullptr;
            if (info->vbuf_stripped_gsm7_p && !info->stripped_gsm7_skip)
                put(info->vbuf_stripped_gsm7_p, " ", 1);
            info->stripped_gsm7_skip = 1;
        }
    }
}

void recode_read(const void *msg, int len, int src_charcode, recode_output_t *info) {
    xlog(XLOG_GENERAL + XLOG_DEBUG2, CHARSET_LOG_RECODE_PARSING, __func__, len, src_charcode,
         charset_name(src_charcode));
    if (!msg || len <= 0 || !info) return;
    // The source is tied to all seven possible outputs, because any of them may be written while
    // the input is still being read.
    VbufSource src({info->vbuf_gsm_p, info->vbuf_stripped_gsm7_p, info->vbuf_latin1_p,
                    info->vbuf_stripped_latin1_p, info->vbuf_utf8_p, info->vbuf_utf8_json_p,
                    info->vbuf_utf16_p},
                   msg, static_cast<size_t>(len));
    msg = src.bytes();
    const unsigned char *s = src.bytes();
    switch (src_charcode) {
        // Nothing is decoded for this charset, so the outputs stay as they were and none of them
        // is abandoned.
        case CHARCODE_NUMERIC:
            return;
        case CHARCODE_GSM7:
            // true makes a byte from 0x80 up cancel a pending escape, the opposite of
            // conv_gsm_to_iso88591.
            gsm_decode(s, len, true, [info](int ch) { recode_appender(info, ch); });
            return;
        case CHARCODE_UCS2: {
            conv_t conv;
            conv_init(&conv, msg, len);
            for (int ch; (ch = get_ucs2(&conv)) >= 0;) recode_appender(info, ch);
            return;
        }
        case CHARCODE_UTF8: {
            conv_t conv;
            conv_init(&conv, msg, len);
            for (int ch; (ch = get_utf8(&conv)) >= 0;) recode_appender(info, ch);
            return;
        }
        default:  // UNKNOWN, 8BIT, ISO-8859-1 and unlisted codes: single bytes
            for (int i = 0; i < len; i++) recode_appender(info, s[i]);
            return;
    }
}

int recode(const void *msg, int len, int src_charcode, vbuf_t *out, int allowed_output_encodings) {
    // Each output starts in an array on the stack; an SMS never leaves it.
    constexpr int kOutputs = 7;
    // Seven arrays of this size take about 7 KB of stack for each call.
    constexpr int kStack = 1024;
    vbuf_t bufs[kOutputs];
    char arrays[kOutputs][kStack];
    for (int k = 0; k < kOutputs; k++) {
        // The buffers begin on the stack arrays, so both have to live until the function returns.
        vbuf_initbuf(&bufs[k], arrays[k], kStack);
        // A text too long for the stack grows in steps of its own length,
        // not of the default 32 bytes.
        if (len > kStack / 2 && static_cast<uint32_t>(len) > bufs[k].chunksize)
            bufs[k].chunksize = static_cast<uint32_t>(len);
    }
    // Releases the seven buffers on each way out, including whatever they had to allocate once
    // they outgrew their arrays.
    struct Release {
        vbuf_t *b;
        ~Release() {
            for (int k = 0; k < kOutputs; k++) vbuf_freeptr(&b[k]);
        }
    } release{bufs};

    const int allowed = allowed_output_encodings;
    // Starts with null pointers and cleared skip flags; an output whose bit is not in allowed
    // stays null and is never written.
    recode_output_t info{};
    // GSM and Latin-1 get two buffers each: an exact one that may be abandoned on the way, and a
    // stripped one that always remains as the last resort.
    if (allowed & QSP_ENCODING_GSM_DEFAULT) {
        info.vbuf_gsm_p = &bufs[0];
        info.vbuf_stripped_gsm7_p = &bufs[1];
    }
    if (allowed & QSP_ENCODING_LATIN1) {
        info.vbuf_latin1_p = &bufs[2];
        info.vbuf_stripped_latin1_p = &bufs[3];
    }
    if (allowed & QSP_ENCODING_UTF8) info.vbuf_utf8_p = &bufs[4];
    if (allowed & QSP_ENCODING_UTF8_JSON) info.vbuf_utf8_json_p = &bufs[5];
    if (allowed & QSP_ENCODING_UTF16) info.vbuf_utf16_p = &bufs[6];

    recode_read(msg, len, src_charcode, &info);

    const vbuf_t *chosen = nullptr;
    int charcode = 0;
    // Picks the first surviving output: exact GSM, exact Latin-1, the Unicode forms, then the
    // stripped texts. The stripped ones are thus used just when no Unicode output is left. A
    // Cyrillic letter with GSM and Latin-1 allowed loses both exact outputs and is returned as a
    // space in GSM-7.
    if (info.vbuf_gsm_p) {
        chosen = info.vbuf_gsm_p;
        charcode = CHARCODE_GSM7;
    } else if (info.vbuf_latin1_p) {
        chosen = info.vbuf_latin1_p;
        charcode = CHARCODE_ISO88591;
    } else if (info.vbuf_utf8_p) {
        // UTF-16 wins only when strictly shorter. Three Cyrillic letters take six bytes either way
        // and stay UTF-8; three Chinese characters of the basic plane take nine against six and go
        // out as UCS2.
        if (info.vbuf_utf16_p && info.vbuf_utf16_p->len < info.vbuf_utf8_p->len) {
            chosen = info.vbuf_utf16_p;
            charcode = CHARCODE_UCS2;
        } else {
            chosen = info.vbuf_utf8_p;
            charcode = CHARCODE_UTF8;
        }
    } else if (info.vbuf_utf8_json_p) {
        chosen = info.vbuf_utf8_json_p;
        charcode = CHARCODE_UTF8;
    } else if (info.vbuf_utf16_p) {
        chosen = info.vbuf_utf16_p;
        charcode = CHARCODE_UCS2;
    } else if (info.vbuf_stripped_gsm7_p) {
        chosen = info.vbuf_stripped_gsm7_p;
        charcode = CHARCODE_GSM7;
    } else if (info.vbuf_stripped_latin1_p) {
        chosen = info.vbuf_stripped_latin1_p;
        charcode = CHARCODE_ISO88591;
    }
    // out may be null when the caller wants just the charset code. If no output was allowed,
    // nothing is appended and the code returned is 0.
    if (chosen && out) vbuf_append2(out, chosen->ptr, static_cast<int>(chosen->len));
    return charcode;
}

int xstrcharset2(const void *orig, int len, int origset, int destset, vbuf_t *result) {
    // Equal charsets copy the bytes as they are, without decoding or checking them.
    if (origset == destset) {
        if (orig && len > 0) vbuf_append2(result, orig, len);
        return destset;
    }
    int allowed;
    switch (destset) {
        // An unknown target leaves the choice to recode, and the return value tells which of the
        // two charsets the result is in.
        case CHARCODE_UNKNOWN:
            allowed = QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_LATIN1;
            break;
        case CHARCODE_GSM7:
            // With a single narrow charset allowed, text that doesn't fit still gives a result:
            // recode falls back to the stripped buffer with spaces in the gaps.
            allowed = QSP_ENCODING_GSM_DEFAULT;
            break;
        case CHARCODE_ISO88591:
            allowed = QSP_ENCODING_LATIN1;
            break;
        case CHARCODE_UCS2:
            allowed = QSP_ENCODING_UTF16;
            break;
        case CHARCODE_UTF8:
            allowed = QSP_ENCODING_UTF8;
            break;
        case CHARCODE_8BIT:
        case CHARCODE_NUMERIC:
            allowed = QSP_ENCODING_RAW;
            break;
        default:
            allowed = 0;
            break;
    }
    return recode(orig, len, origset, result, allowed);
}

// The caller owns the returned buffer. The charset code is not passed on, so a caller that leaves
// destset open and needs to know the choice should use xstrcharset2.
vbuf_t *xstrcharset(const void *orig, int len, int origset, int destset) {
    vbuf_t *result = vbuf_create(len > 0 ? len : 0, 0);
    xstrcharset2(orig, len, origset, destset, result);
    return result;
}

void xstrshrink(const void *msg, int msglen, vbuf_t **newmsg, int *newlen, int desired_charcode,
                int *newcharcode) {
    // Shrinks UCS-2 text to one of the smaller charsets without loss, or not at all. The first
    // pass checks that each character fits and the second writes. *newmsg stays null when the text
    // doesn't fit, and newlen and newcharcode are then left untouched.
    if (!newmsg) return;
    *newmsg = nullptr;
    if (!msg || msglen < 0 || msglen % 2) return;  // an empty text fits any target

    conv_t conv;
    conv_init(&conv, msg, msglen);
    // Counts decoded characters for the log message, not bytes, so a surrogate pair advances it by
    // one.
    int index = 0;
    for (int ch; (ch = get_ucs2(&conv)) >= 0; index++) {
        bool fits;
        if (desired_charcode == CHARCODE_GSM7) {
            if (ch < 256) {
                fits = iso88591_to_gsm[ch] >= 0;
                if (!fits) {
                    xlog(XLOG_GENERAL + XLOG_DEBUG2, CHARSET_LOG_SHRINK_NO_GSM, __func__, index,
                         ch);
                    return;
                }
            } else {
                // These are the characters above 255 that the second pass can write as GSM, so the
                // two conditions must be kept in step.
                fits = ch == 0x20AC || gsm_greek(ch) >= 0;
            }
        } else if (desired_charcode == CHARCODE_ISO88591) {
            // The euro sign is accepted as an exception; the second pass writes it as 0xA4, its
            // place in ISO-8859-15. The Latin-1 currency sign, also 0xA4, yields the same byte.
            fits = ch < 256 || ch == 0x20AC;
        } else {
            fits = ch < 256;
        }
        if (!fits) return;
    }

    vbuf_t *out = vbuf_create(msglen / 2 + 1, 0);
    // Restarts at the first byte and reopens the byte order, so the second pass meets the same
    // characters as the first.
    conv_init(&conv, msg, msglen);
    {
        ByteSink sink(out);
        for (int ch; (ch = get_ucs2(&conv)) >= 0;) {
            if (desired_charcode == CHARCODE_GSM7) {
                if (ch < 256) {
                    // The -1 never comes into play, since the first pass has turned away
                    // characters without a table entry.
                    gsm_put_latin1(sink, iso88591_to_gsm, iso88591_to_gsm2, ch, -1);
                } else if (ch == 0x20AC) {
                    sink.put2(0x1B, 0x65);
                } else {
                    // vbuf_append_gsm7 writes straight to out and bypasses the sink. Without this
                    // flush the Greek letter would land ahead of the characters still waiting in
                    // the block.
                    sink.flush();
                    vbuf_append_gsm7(out, ch);  // one of the Greek capitals
                }
            } else if (desired_charcode == CHARCODE_ISO88591) {
                sink.put(ch == 0x20AC ? 0xA4 : ch);
            } else {
                sink.put(ch);
            }
        }
    }
    *newmsg = out;
    // Read after the block above has closed, when the sink has delivered its last bytes. The
    // length is in bytes, so escaped GSM characters count as two.
    if (newlen) *newlen = static_cast<int>(out->len);
    if (newcharcode) *newcharcode = desired_charcode;
}
