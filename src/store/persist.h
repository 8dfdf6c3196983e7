// persist: the two text forms the legacy spool files and the export file
// share. Key-and-value lines ("key: value\n") of the spool-file readers and
// writers, and the element lines of "vorn.xml" (" <name>value</name>\n"),
// whose text values are escaped byte by byte: bytes 0-31 and 128-255 as
// "&#x" upper-case hex ";", the five XML specials as entities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "foundation/vbuftype.h"

extern "C" {

// ---- key-and-value lines ----------------------------------------------------------
// key ": " value "\n"; len < 0: value is a C string; nothing when len is 0
// or value is null.
void persist_appendstring(vbuf_t *vbuf, const char *key, const char *value, int len);
// The same from a byte buffer; nothing when it is null or empty.
void persist_appendvbuf(vbuf_t *vbuf, const char *key, const vbuf_t *value);
// key ": " decimal "\n", also for 0.
void persist_appendint(vbuf_t *vbuf, const char *key, int value);
void persist_appendtime(vbuf_t *vbuf, const char *key, time_t value);
// 1 and *value = the rest of the line (up to a line feed or the end) when
// buf starts with key ": "; else 0 with *value unchanged.
int persist_parsestring(const char *buf, const char *key, vbuf_t *value);
// 1 and *v when buf starts with key ":" and a number begins after one more
// character (blanks allowed before it; "0x" hex, a leading 0 octal, else
// decimal); else 0 with *v unchanged.
int persist_parseint(const char *buf, const char *key, int *v);
int persist_parseint64(const char *buf, const char *key, int64_t *v);
int persist_parsetime(const char *buf, const char *key, time_t *v);

// ---- element lines of the export file ----------------------------------------------
// " <name>value</name>\n"; nothing for 0 or an empty text.
void persist_appendxml_int(vbuf_t *vbuf, const char *name, int64_t value);
void persist_appendxml_time(vbuf_t *vbuf, const char *name, time_t value);
void persist_appendxml_string(vbuf_t *vbuf, const char *tag, const char *value);
void persist_appendxml_vbuf(vbuf_t *vbuf, const char *name, const vbuf_t *value);
// " <name encoding='hex'>" upper-case hex "</name>\n"; nothing when empty.
void persist_appendxml_vbuf_hex(vbuf_t *vbuf, const char *name, const vbuf_t *value);
// The same element lines printed to an open file.
void persist_export_int(FILE *fp, const char *tag, int value);
void persist_export_int64(FILE *fp, const char *tag, int64_t value);
void persist_export_time(FILE *fp, const char *tag, time_t value);
void persist_export_string(FILE *fp, const char *tag, const char *value);

}  // extern "C"
