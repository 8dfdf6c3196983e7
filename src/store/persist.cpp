// persist: see persist.h.
#include "store/persist.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/vbuffmt.h"

namespace {

// The text after key and ':' when buf starts with them, else null.
const char *after_key(const char *buf, const char *key) {
    // A null buffer or key counts as no match, so the parse functions built on this return 0 for
    // it.
    if (buf == nullptr || key == nullptr) return nullptr;
    size_t n = strlen(key);
    // strncmp stops at the terminator, so a buffer shorter than the key fails before buf[n] is
    // read. The colon test keeps key "to" from matching a line that starts "total:".
    if (strncmp(buf, key, n) != 0 || buf[n] != ':') return nullptr;
    return buf + n + 1;
}

// The number at p ("0x" hex, leading 0 octal, else decimal, blanks and a
// sign allowed before it): true and *v when one begins there.
bool parse_number(const char *p, int64_t *v) {
    while (*p == ' ' || *p == '\t') p++;
    const char *digits = p;
    if (*digits == '+' || *digits == '-') digits++;
    // strtoll skips line feeds as well as blanks. Without this test an empty value would take its
    // number from the following line. The cast is needed because isdigit is undefined for negative
    // char values.
    if (!isdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 picks the radix from the prefix: "0x1F" gives 31, "017" gives 15, "12abc" gives 12.
    // Parsing starts at p, not at digits, so that the sign is kept.
    long long x = strtoll(p, &end, 0);
    if (end == p) return false;
    *v = static_cast<int64_t>(x);
    return true;
}

// The value the number is read from: one character after "key:".
const char *number_start(const char *buf, const char *key) {
    const char *p = after_key(buf, key);
    // Stopping at the terminator keeps p + 1 inside the string. The skipped character is not
    // checked, so "n: 15" gives 15 but "n:15" gives 5.
    if (p == nullptr || *p == '\0' || *p == '\n') return nullptr;
    return p + 1;
}

void element_open(vbuf_t *vbuf, const char *name) {
    vbuf_append(vbuf, " <");
    vbuf_append(vbuf, name);
    vbuf_append(vbuf, ">");
}

void element_close(vbuf_t *vbuf, const char *name) {
    vbuf_append(vbuf, "</");
    vbuf_append(vbuf, name);
    vbuf_append(vbuf, ">\n");
}

void element_number(vbuf_t *vbuf, const char *name, int64_t value) {
    // Zero leaves no element at all, while negative values are written.
    if (vbuf == nullptr || name == nullptr || value == 0) return;
    element_open(vbuf, name);
    vbuf_appendint64(vbuf, value);
    element_close(vbuf, name);
}

void element_text(vbuf_t *vbuf, const char *name, const char *value, int len) {
    // Tested before the opening tag goes out, so a skipped value never leaves an empty pair of
    // tags.
    if (vbuf == nullptr || name == nullptr || value == nullptr || len <= 0) return;
    element_open(vbuf, name);
    vbuf_appendcdata2(vbuf, value, len);
    element_close(vbuf, name);
}

void print(FILE *fp, const vbuf_t &vb) {
    if (fp != nullptr && vb.len > 0) fwrite(vb.ptr, 1, vb.len, fp);
}

}  // namespace

extern "C" {

// The value goes in unescaped and must hold no line feed, because persist_parsestring ends the
// value at the first one.
void persist_appendstring(vbuf_t *vbuf, const char *key, const char *value, int len) {
    if (vbuf == nullptr || key == nullptr || value == nullptr || len == 0) return;
    // Comes after the test for 0, so an empty C string passed with a negative len still writes
    // "key: " and a line feed.
    if (len < 0) len = static_cast<int>(strlen(value));
    vbuf_append(vbuf, key);
    vbuf_append(vbuf, ": ");
    vbuf_append2(vbuf, value, len);
    vbuf_append(vbuf, "\n");
}

void persist_appendvbuf(vbuf_t *vbuf, const char *key, const vbuf_t *value) {
    // This test has to catch a null value too, since the next line dereferences it.
    if (vbuf_length(value) == 0) return;
    persist_appendstring(vbuf, key, value->ptr, static_cast<int>(value->len));
}

void persist_appendint(vbuf_t *vbuf, const char *key, int value) {
    if (vbuf == nullptr || key == nullptr) return;
    vbuf_append(vbuf, key);
    vbuf_append(vbuf, ": ");
    vbuf_appendint64(vbuf, value);
    vbuf_append(vbuf, "\n");
}

void persist_appendtime(vbuf_t *vbuf, const char *key, time_t value) {
    if (vbuf == nullptr || key == nullptr) return;
    vbuf_append(vbuf, key);
    vbuf_append(vbuf, ": ");
    vbuf_appendint64(vbuf, static_cast<int64_t>(value));
    vbuf_append(vbuf, "\n");
}

int persist_parsestring(const char *buf, const char *key, vbuf_t *value) {
    const char *p = after_key(buf, key);
    // Stricter than the number parsers: the character after the colon must be a space.
    if (p == nullptr || *p != ' ') return 0;
    p++;
    const char *end = strchr(p, '\n');
    // For "a: xy\nb: 1" and key "a" the length is 2; a last line without a line feed runs to the
    // terminator.
    int len = end != nullptr ? static_cast<int>(end - p) : static_cast<int>(strlen(p));
    if (value != nullptr) {
        // Cuts the whole old content, so the new value replaces it instead of being appended. A
        // null value just tests for the key.
        vbuf_truncatehead(value, vbuf_length(value));
        vbuf_append2(value, p, len);
    }
    return 1;
}

int persist_parseint(const char *buf, const char *key, int *v) {
    const char *p = number_start(buf, key);
    int64_t x = 0;
    if (p == nullptr || !parse_number(p, &x)) return 0;
    if (v != nullptr) *v = static_cast<int>(x);
    return 1;
}

int persist_parseint64(const char *buf, const char *key, int64_t *v) {
    const char *p = number_start(buf, key);
    int64_t x = 0;
    if (p == nullptr || !parse_number(p, &x)) return 0;
    if (v != nullptr) *v = x;
    return 1;
}

int persist_parsetime(const char *buf, const char *key, time_t *v) {
    int64_t x = 0;
    if (!persist_parseint64(buf, key, &x)) return 0;
    if (v != nullptr) *v = static_cast<time_t>(x);
    return 1;
}

void persist_appendxml_int(vbuf_t *vbuf, const char *name, int64_t value) {
    element_number(vbuf, name, value);
}

void persist_appendxml_time(vbuf_t *vbuf, const char *name, time_t value) {
    element_number(vbuf, name, static_cast<int64_t>(value));
}

void persist_appendxml_string(vbuf_t *vbuf, const char *tag, const char *value) {
    // Needed before strlen; the null test in element_text would come too late.
    if (value == nullptr) return;
    element_text(vbuf, tag, value, static_cast<int>(strlen(value)));
}

void persist_appendxml_vbuf(vbuf_t *vbuf, const char *name, const vbuf_t *value) {
    if (vbuf_length(value) == 0) return;
    element_text(vbuf, name, value->ptr, static_cast<int>(value->len));
}

void persist_appendxml_vbuf_hex(vbuf_t *vbuf, const char *name, const vbuf_t *value) {
    // The opening tag carries an attribute and is built here, so the checks of the element helpers
    // are repeated.
    if (vbuf == nullptr || name == nullptr || vbuf_length(value) == 0) return;
    vbuf_append(vbuf, " <");
    vbuf_append(vbuf, name);
    vbuf_append(vbuf, " encoding='hex'>");
    vbuf_append_vbuf_hex(vbuf, value);
    element_close(vbuf, name);
}

void persist_export_int(FILE *fp, const char *tag, int value) {
    persist_export_int64(fp, tag, value);
}

void persist_export_int64(FILE *fp, const char *tag, int64_t value) {
    vbuf_t vb;
    vbuf_init0(&vb);
    // For a zero value or a null tag vb stays empty, and print then writes nothing.
    element_number(&vb, tag, value);
    print(fp, vb);
    vbuf_freeptr(&vb);
}

void persist_export_time(FILE *fp, const char *tag, time_t value) {
    persist_export_int64(fp, tag, static_cast<int64_t>(value));
}

void persist_export_string(FILE *fp, const char *tag, const char *value) {
    vbuf_t vb;
    vbuf_init0(&vb);
    // Goes through the buffer form, so text in the file is escaped the same way.
    persist_appendxml_string(&vb, tag, value);
    print(fp, vb);
    vbuf_freeptr(&vb);
}

}  // extern "C"
