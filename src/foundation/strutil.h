// strutil: small text routines shared by every module.
//
// Base64 and quoted-printable coding for mail and HTTP, hexadecimal coding
// for PDUs and logs, case folding and trimming, word splitting, wildcard
// detection, number ranges and a few comparisons. Character-set work lives in
// charset.h. Routines that append write to a vbuf_t; routines that fill a
// caller's array expect it to be large enough, as stated for each.
// White space is the C library's class (blank, TAB, LF, VT, FF, CR); case
// folding uses the C locale.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/vbuftype.h"

extern "C" {

// Base64 (RFC 4648 alphabet, "=" padding).
// Appends the encoding of len bytes with "\r\n" after every 72 output
// characters (the mail body form); returns the new length of out.
int xsto64(const void *in, int len, vbuf_t *out);
// The same on a single line, without any line break (HTTP credentials,
// headers).
int xsto64_nobreak(const void *in, int len, vbuf_t *out);
// One group of three bytes; pads (0-2) of them are padding.
void xsoutput64chunk(int c1, int c2, int c3, int pads, vbuf_t *out);
// Value 0-63 of a base64 character, -1 for anything outside the alphabet.
int char64(int ch);
// Decodes a NUL-terminated text in groups of four characters; white space
// where a group would start is skipped, decoding stops at the first "=" or
// at the end. Returns the new length of out, or -1 (out unchanged) when the
// text holds a character outside the alphabet.
int xsfrom64(const char *src, vbuf_t *out);

// Quoted-printable for mail bodies; returns the new length of out.
int xtoqp(const void *src, int len, vbuf_t *out);
// Decodes a NUL-terminated text; with inheader, "_" is a blank (encoded
// words of mail headers). Returns the new length of out.
int xfromqp(const char *src, vbuf_t *out, int inheader);

// Hexadecimal: upper-case digits; decoding accepts both cases.
// Writes 2 * len digits and a NUL into buf; returns 2 * len.
int hex_encode2(char *buf, const void *text, int len);
// Pairs of digits separated by single blanks and a NUL; buf needs 3 * len
// bytes (at least 1). Returns the length written.
int hex_encode3(char *buf, const void *text, int len);
// Value of the pair of hex digits at in, 0 when either is not a hex digit.
int hex_decode_one(const char *in);
// For an even len decodes len / 2 bytes into out (which may be in itself),
// NUL-terminates and returns the byte count; an odd len writes nothing and
// gives 0.
int hex_decode2(const char *in, void *out, int len);
int hex_decode(const char *in, void *out);
// Appends the bytes of len hex digits (every one of them, NULs included) to
// out; 0 without appending for an odd length or a character that is not a
// hex digit, else 1.
int hex_decode_strict(const char *in, int len, vbuf_t *out);
// 1 for a null text or an even-length text of hex digits only, else 0.
int valid_hexmessage(const char *text);
// The low 16 bits of val in upper-case hex, right-aligned in a field of
// ndigits filled with c; ndigits > 0 also NUL-terminates, < 0 gives width
// -ndigits without terminator, 0 takes the width of the string in buf.
char *xitox(unsigned val, char *buf, int ndigits, int c);

// Case, trimming and words.
char *xtolower(const char *src, char *dest);
char *xtoupper(const char *src, char *dest);
// Copy without leading and trailing white space.
char *xtrim(const char *src, char *dest);
// In place, removes leading and trailing blanks (" " only).
char *left_justify(char *text);
char *skip_space(const char *p);
// Narrows [start, stop) of text past white space at both ends.
void xstrclean(const char *text, int start, int stop, int *newstart, int *newstop);
// Copies up to the first c into buf and returns the position after that c;
// without a c, buf gets the whole rest and the result is null.
char *xsgetword(const char *p, int c, char *buf);

// Other.
bool xstr_iswildcardchar(int ch);
bool xstr_containswildcard(const char *text);
// "a-b" sets low a and high b, "a" sets both to a; automatic base; a
// non-number reads as 0.
void xparse_range(const char *text, int *low, int *high);
// True only when text is strictly longer than suffix and ends with it.
bool string_ends_with(const char *text, const char *suffix);
// True when text has exactly len characters equal to the first len bytes of
// counted.
bool string_equals(const char *counted, const char *text, int len);
// True when both texts are equal (or both missing).
bool string_compare(const char *a, const char *b);
// New NUL-terminated copy of the first len bytes of p; release with free().
char *xstrndup(const char *p, int len);
// text, or "" for none.
const char *xgetnotnull(const char *text);

}  // extern "C"

// A printf format with its arguments, whatever the length, as a string.
std::string string_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char *fmt, va_list ap);
