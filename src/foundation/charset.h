// charset: character codes of message text and conversion between them.
//
// Message text is carried in one of a few character codes (charcodes):
// GSM 03.38 (one septet per byte, unpacked, with 0x1B escape pairs),
// ISO-8859-1, UCS-2/UTF-16 (big-endian unless a byte-order mark says
// otherwise) and UTF-8. This module holds the GSM tables, the decoders, the
// direct converters between pairs of encodings and the recoder, which
// decodes a text once, writes it into every allowed output encoding at the
// same time and keeps the best one.
//
// Text that cannot be decoded (invalid UTF-8) is never silently cut short:
// every invalid sequence becomes U+FFFD, which each converter then writes as
// it writes any character it cannot represent.
#pragma once

#include "foundation/vbuftype.h"

// Charcodes.
constexpr int CHARCODE_UNKNOWN = 0;  // read as ISO-8859-1
constexpr int CHARCODE_GSM7 = 1;
constexpr int CHARCODE_8BIT = 2;
constexpr int CHARCODE_ISO88591 = 3;
constexpr int CHARCODE_UCS2 = 4;
constexpr int CHARCODE_NUMERIC = 16;
constexpr int CHARCODE_UTF8 = 32;

// Output-encoding set: what a protocol driver can carry and what recode may
// produce. recode writes GSM_DEFAULT, UTF8, UTF16, LATIN1 and UTF8_JSON; the
// other bits mean something to protocol drivers only.
constexpr int QSP_ENCODING_GSM_DEFAULT = 1;
constexpr int QSP_ENCODING_GSM_PACKED = 2;
constexpr int QSP_ENCODING_GSM_CIMD2 = 4;
constexpr int QSP_ENCODING_UTF8 = 8;
constexpr int QSP_ENCODING_UTF16 = 16;
constexpr int QSP_ENCODING_LATIN1 = 32;
constexpr int QSP_ENCODING_UTF8_JSON = 64;
constexpr int QSP_ENCODING_RAW = 128;
constexpr int QSP_ENCODING_HEX = 256;

// What get_utf8 returns for each invalid or truncated UTF-8 sequence.
constexpr int CHARSET_REPLACEMENT_CHAR = 0xFFFD;

// Log texts (verbatim).
constexpr const char *CHARSET_LOG_RECODE_PARSING = "%s: parsing %d bytes with charcode %d (%s)\n";
constexpr const char *CHARSET_LOG_SHRINK_NO_GSM =
    "%s: IA5 doesn't contain the character at %d: %d\n";

// Decoding cursor over a byte string.
struct conv_t {
    int swap;  // 0 big-endian, 1 little-endian, 2 not yet known
    const unsigned char *in;
    int pos;  // next byte
    int len;  // byte count
};

// Parallel outputs of the recoder; each is dropped (set to null) the first
// time a character cannot be represented in it. The stripped forms write one
// space for each run of unrepresentable characters instead.
// recode_appender never frees a dropped output: whoever opened the outputs
// releases their storage.
struct recode_output_t {
    vbuf_t *vbuf_gsm_p;
    vbuf_t *vbuf_stripped_gsm7_p;
    int stripped_gsm7_skip;  // inside a run of unrepresentable characters
    vbuf_t *vbuf_latin1_p;
    vbuf_t *vbuf_stripped_latin1_p;
    int stripped_latin1_skip;
    vbuf_t *vbuf_utf8_p;
    vbuf_t *vbuf_utf8_json_p;
    vbuf_t *vbuf_utf16_p;
};

extern "C" {

// GSM tables; -1 marks "no entry".
// The default alphabet; entry 0x1B is the escape marker -2.
extern const int gsm_to_unicode[128];
// The extension table (the code after 0x1B); 0x1B 0x1B reads as a space.
extern const int gsm_to_iso88591_2[128];
// Latin-1 to GSM: the GSM code, or 0x1B for a character of the extension
// table, whose second code is in iso88591_to_gsm2.
extern const int iso88591_to_gsm[256];
extern const int iso88591_to_gsm2[256];
// iso88591_to_gsm for 0-127, nothing from 128 up.
extern const int *const sevenbit_to_gsm;  // 256 entries

// "UNKNOWN", "GSM-7", "8BIT", "ISO-8859-1", "UCS2", "NUMERIC", "UTF8", or
// "Unknown" for any other code.
const char *charset_name(int charcode);
// A number (decimal, 0x hex, leading-0 octal; not range-checked), an empty
// text 0, one of the charcode names in any case, else -1.
int charcode_parse(const char *text);

void conv_init(conv_t *conv, const void *in, int len);
// Next code point, or -1 at the end of the text. get_ucs2 joins a surrogate
// pair in either order and drops a surrogate without a partner, but a low
// surrogate followed by a valid pair gives U+FFFD and leaves the pair whole.
int get_ucs2(conv_t *conv);
int get_utf8(conv_t *conv);
// The code point of the UTF-8 sequence at s[*i] (*i < len), *i moved past
// it; -1 for an invalid sequence (strict: no overlong forms, no surrogates,
// nothing above U+10FFFF), *i left where it was.
int utf8_next_strict(const unsigned char *s, int len, int *i);
// Calls func(obj, ch) for every code point of UCS-2/UTF-16 text.
void ucs2_foreach(const void *in, int len, void (*func)(void *obj, int ch), void *obj);

// Direct converters; they append to out and return its new length. A null
// input appends nothing. A negative replacechar drops what it would replace.
int conv_iso88591_to_gsm(const void *in, int len, vbuf_t *out, int replacechar);
int conv_7bit_to_gsm(const void *in, int len, vbuf_t *out, int replacechar);
int conv_any_to_gsm(const int *table, const int *table2, const void *in, int len, vbuf_t *out,
                    int replacechar);
int conv_gsm_to_iso88591(const void *in, int len, vbuf_t *out, int replacechar);
int conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out);
int conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out);
int conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out);
// Code points above U+FFFF become surrogate pairs; U+FEFF is dropped.
int conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out);
int conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, int replacechar);
int conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, int replacechar);

// Appends the best encoding of the text among the allowed output encodings
// to out and returns its charcode; 0 when no output was possible (nothing
// written).
int recode(const void *msg, int len, int src_charcode, vbuf_t *out, int allowed_output_encodings);
// The two halves of recode: decode msg and feed each character to info.
void recode_read(const void *msg, int len, int src_charcode, recode_output_t *info);
void recode_appender(recode_output_t *info, int ch);

// Converts between two charcodes, appending to result; returns the charcode
// written (0 when nothing could be written).
int xstrcharset2(const void *orig, int len, int origset, int destset, vbuf_t *result);
// The same into a new buffer owned by the caller (vbuf_destroy).
vbuf_t *xstrcharset(const void *orig, int len, int origset, int destset);

// Turns UCS-2 text into GSM-7 (desired 1) or ISO-8859-1 (desired 3) when
// every character fits. *newmsg becomes a new buffer owned by the caller, or
// null when the text does not fit; then *newlen and *newcharcode are left
// alone.
void xstrshrink(const void *msg, int msglen, vbuf_t **newmsg, int *newlen, int desired_charcode,
                int *newcharcode);

}  // extern "C"
