// vbuffmt: formatting and escaping appends of the byte buffer vbuf_t.
//
// Numbers, times, money amounts and durations, and the escapes and encodings
// for XML character data, JSON strings, URL form data, hexadecimal, UTF-8,
// UTF-16 and the GSM 7-bit alphabet. Every append here goes through the core
// append of vbuftype.h, so a buffer's maximum length cuts the output at the
// exact byte where it is reached; the hex family alone writes into the
// storage directly and ignores the maximum length.
//
// Results are the new content length. A missing buffer does nothing and
// gives 0, a missing source appends nothing. A source, needle, replacement
// or list may lie inside the destination itself (vbuf_appendcdatabuf(vb,
// vb)): it is read as it was when the call began. Where a length is an int and
// the function says so, a negative length means "NUL-terminated, take its
// length".
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/amount.h"
#include "foundation/vbuftype.h"

extern "C" {

// Process-wide tables, filled by vbuf_init_cache before main and read-only
// afterwards: two- and three-digit zero-padded texts and the two upper-case
// hex digits of every byte.
extern char *vbuf_int2[100];
extern char *vbuf_int3[1000];
extern char vbuf_hex[256][3];

// Runs as a program constructor; calling it again is harmless.
void vbuf_init_cache(void);
// Runs as a program destructor; releases the number texts (later calls
// format without the cache).
void vbuf_cleanup(void);

// Numbers and times.
// Zero-padded on the left to at least width characters (the "-" of a
// negative value counts); width -1 means no padding; above 254 appends
// nothing.
int vbuf_appendint0(vbuf_t *vbuf, int64_t value, int width);
int vbuf_appendint(vbuf_t *vbuf, long value);
int vbuf_appendint64(vbuf_t *vbuf, int64_t value);
// "20YY-MM-DD" sep "hh:mm:ss"; years 2000 to 2099.
void vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, int sep);
// Integer part, then "." and up to nine fraction digits without trailing
// zeros when the fraction is not 0; a negative amount gets one "-".
void vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount);
// "1 day, 2 hours, 3 minutes, 4 seconds"; parts that are 0 are left out,
// then every trailing comma and space is removed from the buffer.
int vbuf_append_human_delta_time(vbuf_t *vbuf, unsigned secs);

// XML character data: the five specials as entities, bytes 0x00-0x1F and
// 0x80-0xFF as "&#x%X;".
int vbuf_appendcdata2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendcdata(vbuf_t *vbuf, const char *str);
int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *src);
// The same over the code points of UTF-16 text (big-endian unless a
// byte-order mark says otherwise).
int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *bytes, int len);

// Every byte equal to esc or listed in bad (NUL always counts as listed) is
// preceded by esc.
int vbuf_appendescaped2(vbuf_t *vbuf, const void *bytes, int len, int esc, const char *bad);
int vbuf_appendescaped(vbuf_t *vbuf, const char *str, int esc, const char *bad);

// The source with every occurrence of needle replaced, scanning left to
// right; a missing or empty needle appends the source unchanged. len < 0:
// NUL-terminated source.
int vbuf_append_replacing(vbuf_t *vbuf, const void *src, int len, const char *needle,
                          const char *replacement);
int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *src, const char *needle,
                             const char *replacement);

// Two upper-case hex digits per byte; ignores the maximum length.
int vbuf_appendhex2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendhex(vbuf_t *vbuf, const char *str);
int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *src);

// Form encoding: space as "+", letters, digits and "_" as they are, every
// other byte as "%XX".
int vbuf_appendurldata2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendurldata(vbuf_t *vbuf, const char *str);
int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *src);

// JSON string escaping of one code point: the short escapes, "\u%04X" for
// other controls and for 0x80-0xFFFF, UTF-8 for the rest.
void vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, int ch);
// Each byte taken as a Latin-1 code point. len < 0: NUL-terminated.
int vbuf_append_json(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *src);
// UTF-8 text as JSON string content: its valid sequences beyond ASCII and
// "/" as they are (the reload answer shows paths byte for byte as the
// controller prints them; JSON does not need "/" escaped), every other byte
// as vbuf_append_json writes it.
int vbuf_append_json_utf8(vbuf_t *vbuf, const void *bytes, int len);
// The code points of UTF-16 text; nothing for len <= 0.
int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *bytes, int len);

// One code point in UTF-8 (nothing above U+10FFFF or below 0).
void vbuf_append_utf8(vbuf_t *vbuf, int ch);
// One code point in UTF-16 big-endian, a surrogate pair above U+FFFF.
void vbuf_append_utf16(vbuf_t *vbuf, int ch);
// One code point in the GSM 03.38 default alphabet, with the 0x1B escape for
// the extension table; appends nothing for a code point GSM cannot carry.
int vbuf_append_gsm7(vbuf_t *vbuf, int ch);

}  // extern "C"
