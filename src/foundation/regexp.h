// regexp: a compiled PCRE2 expression together with the groups captured by
// its last match, so a reader can match a line and then ask for group n as
// text. A fixed table of patterns serves the list-like file formats and
// header parameters; other modules compile their own patterns with the same
// object. One matcher must not be used by two threads at once.
#pragma once

struct pbuf_t;
struct vbuf_t;

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

// The fixed patterns; the values index the pattern table.
enum regexp_matcher_pattern_t {
    REGEXP_MATCHER_ACLENTRY = 0,
    REGEXP_MATCHER_HOST_PORT = 1,
    REGEXP_MATCHER_MAPPING_ENTRY = 2,
    REGEXP_MATCHER_ROUTE_PREFIX = 3,
    REGEXP_MATCHER_ROUTE_LIST = 4,
    REGEXP_MATCHER_USERLIST = 5,
    REGEXP_MATCHER_WORD_WORD = 6,
    REGEXP_MATCHER_WORD_REST = 7,
    REGEXP_MATCHER_KEY_EQ_VALUE = 8,
    REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
    REGEXP_MATCHER_LIST_HEAD = 10,
    REGEXP_MATCHER_VALUE_SEMI_REST = 11,
};
constexpr int REGEXP_MATCHER_COUNT = 12;

struct regexp_matcher_t {
    pcre2_code *regexp;  // owned; null when never compiled or compilation failed
    // Slot i: owned vbuf_t* with the text of group i of the last match, null
    // when the group did not take part or captured the empty text.
    pbuf_t *results;
};

#define REGEXP_MSG_MATCH "%s: pcre2_match returned %d for `%s'\n"
#define REGEXP_MSG_COMPILE "%s: regexp at %p errorpos %ld: `%s'\n"

extern "C" {

// The pattern text of a table entry; null outside 0..11.
const char *matcher_pattern_text(int pattern);
// 0, or -1 for a null matcher or pattern or a compilation error.
int matcher_init_regexp(regexp_matcher_t *matcher, const char *pattern);
// -1 for a value outside the table (the matcher then has no expression).
int matcher_init(regexp_matcher_t *matcher, int pattern);
void matcher_destroy(regexp_matcher_t *matcher);
// PCRE2's result: 1 + highest group that took part, or negative (-1) for no
// match, a null matcher or subject. The match is anchored at the start.
int matcher_match(regexp_matcher_t *matcher, const char *subject);
// The same, with the DEBUG2 line of the match quoting shown in place of the
// subject: a subject that holds a secret (a configuration line with a
// password) is traced as its reader masks it.
int matcher_match_shown(regexp_matcher_t *matcher, const char *subject, const char *shown);
// Text of group n of the last match; "" when absent or empty; null only for
// a null matcher.
const char *matcher_result(regexp_matcher_t *matcher, int n);
// Host-and-port pattern: group 2 (bracketed address) when not empty, else
// group 3; null for a null matcher.
const char *matcher_result_host(regexp_matcher_t *matcher);
// Group 5 when not empty, else null.
const char *matcher_result_port(regexp_matcher_t *matcher);

// Whether code matches the whole subject (anchored at both ends): PCRE2's
// result, 1 or more on a match, negative (-1 no match) otherwise. Safe for
// many threads on one compiled expression; no captured groups are kept.
int regexp_match_whole(const pcre2_code *code, const char *subject, size_t len);

}  // extern "C"
