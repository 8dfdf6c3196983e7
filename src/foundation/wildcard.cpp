// Shell-style wildcard match and the comment-skipping number reader.
#include "foundation/wildcard.h"

#include "foundation/log.h"

namespace {

int fit_set(const char *&wildcard, const char *&text);
int fit_star(const char *&wildcard, const char *&text);

// The pattern is positioned after "["; leaves it on the closing "]" (or on
// the terminating NUL of an unclosed set, never beyond it). Bytes compare as
// signed 8-bit numbers, so a text byte above 127 lies in no ASCII range.
int fit_set(const char *&wildcard, const char *&text) {
    int fit = 0;
    int negation = 0;
    bool at_beginning = true;
    const auto sc = [](char c) { return static_cast<signed char>(c); };
    if (*wildcard == '!') {
        negation = 1;
        wildcard++;
    }
    while (*wildcard != '\0' && (*wildcard != ']' || at_beginning)) {
        if (fit == 0) {
            const char next = wildcard[1];
            if (*wildcard == '-' && !at_beginning && next != '\0' && next != ']' &&
                sc(wildcard[-1]) < sc(next)) {
                if (sc(*text) >= sc(wildcard[-1]) && sc(*text) <= sc(next)) {
                    fit = 1;
                    wildcard++;
                }
            } else if (*wildcard == *text) {
                fit = 1;
            }
        }
        wildcard++;
        at_beginning = false;
    }
    if (negation) fit = 1 - fit;
    if (fit) text++;
    return fit;
}

// The pattern is positioned on "*"; leaves it after the stars and the text
// where the rest of the pattern matched.
int fit_star(const char *&wildcard, const char *&text) {
    wildcard++;
    while (*text != '\0' && (*wildcard == '?' || *wildcard == '*')) {
        if (*wildcard == '?') text++;
        wildcard++;
    }
    while (*wildcard == '*') wildcard++;
    if (*text == '\0') return *wildcard == '\0' ? 1 : 0;
    if (wildcardfit(wildcard, text)) return 1;
    for (;;) {
        text++;
        while (*wildcard != *text && *wildcard != '[' && *text != '\0') text++;
        if (*text == '\0') break;
        if (wildcardfit(wildcard, text)) return 1;
    }
    // Text used up: only an empty rest of the pattern fits it.
    return *wildcard == '\0' ? 1 : 0;
}

}  // namespace

extern "C" int wildcardfit(const char *wildcard, const char *text) {
    if (wildcard == nullptr || text == nullptr) return 0;
    int fit = 1;
    while (*wildcard != '\0' && fit == 1 && *text != '\0') {
        switch (*wildcard) {
            case '[':
                wildcard++;
                fit = fit_set(wildcard, text);
                if (*wildcard == ']') wildcard++;
                break;
            case '?':
                text++;
                wildcard++;
                break;
            case '*':
                fit = fit_star(wildcard, text);
                break;
            default:
                fit = (*wildcard == *text) ? 1 : 0;
                text++;
                wildcard++;
                break;
        }
    }
    while (*wildcard == '*' && fit == 1) wildcard++;
    return (fit == 1 && *text == '\0' && *wildcard == '\0') ? 1 : 0;
}

extern "C" int xstr_wildcardmatch(const char *pattern, const char *text) {
    xlog(XLOG_GENERAL + XLOG_DEBUG2, WILDCARD_MSG_BEFORE, pattern ? pattern : "", text ? text : "");
    const int ret = wildcardfit(pattern, text);
    xlog(XLOG_GENERAL + XLOG_DEBUG2, WILDCARD_MSG_AFTER, ret);
    return ret;
}

extern "C" int fskip_space(FILE *fp) {
    if (fp == nullptr) return EOF;
    int c;
    while ((c = getc(fp)) != EOF) {
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n') continue;
        if (c == '#') {
            // A comment runs to the next "#", across line ends, or to EOF.
            while ((c = getc(fp)) != EOF && c != '#') {
            }
            if (c == EOF) return EOF;
            continue;
        }
        ungetc(c, fp);
        return c;
    }
    return EOF;
}

extern "C" int fget_int(FILE *fp, uint32_t *value) {
    if (fskip_space(fp) == EOF) return EOF;
    uint32_t v = 0;
    int c;
    // Wraps modulo 2^32 on overlong numbers: defined, never a fault.
    while ((c = getc(fp)) != EOF && c >= '0' && c <= '9')
        v = v * 10u + static_cast<uint32_t>(c - '0');
    if (c == EOF) return EOF;
    ungetc(c, fp);
    if (value != nullptr) *value = v;
    return c;
}
