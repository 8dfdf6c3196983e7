// Regular-expression matcher on PCRE2: one compiled expression plus the
// captured groups of its last match.
#include "foundation/regexp.h"

#include <memory>

#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

namespace {

// Room for the whole match and 29 groups.
constexpr uint32_t MATCH_PAIRS = 30;
// The table pattern with the most groups, REGEXP_MATCHER_ROUTE_LIST, has nine; with the whole
// match that makes ten slots.
constexpr int RESULTS_ROOM = 10;

// "\t" in the access-list pattern is the tab character itself.
const char *const patterns[REGEXP_MATCHER_COUNT] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^\\s]+)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};

// Passed to pbuf_create as the item destructor, which is why it takes a void pointer; the results
// list owns its buffers.
void free_result(void *item) {
    vbuf_destroy(static_cast<vbuf_t *>(item));
}

// Lets unique_ptr release the match data on every return path of the two match functions.
struct match_data_deleter {
    void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

}  // namespace

extern "C" const char *matcher_pattern_text(int pattern) {
    // The pattern number comes in as a plain int, so it is checked before it indexes the table.
    if (pattern < 0 || pattern >= REGEXP_MATCHER_COUNT) return nullptr;
    return patterns[pattern];
}

extern "C" int matcher_init_regexp(regexp_matcher_t *matcher, const char *pattern) {
    if (matcher == nullptr) return -1;
    // Both fields are set before any further check, so a failed call leaves null pointers and not
    // garbage. Old contents are overwritten without being freed: a matcher in use must go through
    // matcher_destroy first.
    matcher->regexp = nullptr;
    matcher->results = nullptr;
    if (pattern == nullptr) return -1;
    int errorcode = 0;
    PCRE2_SIZE erroffset = 0;
    matcher->regexp = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                                    &errorcode, &erroffset, nullptr);
    if (matcher->regexp == nullptr) {
        PCRE2_UCHAR message[1024];
        // A negative result means there is no complete message; the error is then logged with an
        // empty one, next to the offset in the pattern.
        if (pcre2_get_error_message(errorcode, message, sizeof(message)) < 0) message[0] = 0;
        xlog(XLOG_GENERAL + XLOG_ERROR, REGEXP_MSG_COMPILE, __func__,
             static_cast<void *>(matcher->regexp), static_cast<long>(erroffset),
             reinterpret_cast<const char *>(message));
        return -1;
    }
    // Created only after a successful compilation, so a matcher without an expression has no
    // results list either.
    matcher->results = pbuf_create(RESULTS_ROOM, 0, free_result);
    return 0;
}

extern "C" int matcher_init(regexp_matcher_t *matcher, int pattern) {
    const char *text = matcher_pattern_text(pattern);
    if (text == nullptr) {
        // matcher_init_regexp is not reached on this path, so the fields are cleared here.
        if (matcher != nullptr) {
            matcher->regexp = nullptr;
            matcher->results = nullptr;
        }
        return -1;
    }
    return matcher_init_regexp(matcher, text);
}

extern "C" void matcher_destroy(regexp_matcher_t *matcher) {
    if (matcher == nullptr) return;
    if (matcher->regexp != nullptr) pcre2_code_free(matcher->regexp);
    // Cleared after freeing so that a second call does not free the expression again. The struct
    // itself stays with the caller.
    matcher->regexp = nullptr;
    pbuf_free_ptr(&matcher->results);
}

extern "C" int matcher_match(regexp_matcher_t *matcher, const char *subject) {
    return matcher_match_shown(matcher, subject, subject);
}

extern "C" int matcher_match_shown(regexp_matcher_t *matcher, const char *subject,
                                   const char *shown) {
    // A null subject returns before the clearing below, so the groups of the previous match stay
    // readable in that case.
    if (matcher == nullptr || subject == nullptr) return -1;
    // A failed match must not leave groups of an earlier one behind.
    pbuf_clear(matcher->results);
    if (matcher->regexp == nullptr) return -1;
    // The match data lives for this call only; what outlasts it is the text put into results.
    std::unique_ptr<pcre2_match_data, match_data_deleter> md(
        pcre2_match_data_create(MATCH_PAIRS, nullptr));
    if (!md) return -1;
    // Anchored at the start but not at the end: text after the matched part is accepted, and a
    // caller that cares must check group 0 or use regexp_match_whole.
    const int rc = pcre2_match(matcher->regexp, reinterpret_cast<PCRE2_SPTR>(subject),
                               PCRE2_ZERO_TERMINATED, 0, PCRE2_ANCHORED, md.get(), nullptr);
    xlog(XLOG_GENERAL + XLOG_DEBUG2, REGEXP_MSG_MATCH, "matcher_match", rc,
         shown != nullptr ? shown : subject);
    // No match is the ordinary negative answer; other PCRE2 errors, such as an exceeded match
    // limit, keep their own codes.
    if (rc < 0) return rc == PCRE2_ERROR_NOMATCH ? -1 : rc;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
    // rc == 0 would mean the vector was too small; it holds MATCH_PAIRS.
    const int groups = rc == 0 ? static_cast<int>(MATCH_PAIRS) : rc;
    for (int i = 0; i < groups; i++) {
        const PCRE2_SIZE start = ov[2 * i], end = ov[2 * i + 1];
        // Skipped groups keep their number, because storing goes by index. With
        // REGEXP_MATCHER_HOST_PORT, "[::1]:80" fills 1 "[::1]", 2 "::1", 4 ":80" and 5 "80",
        // leaves 3 empty and returns 6.
        if (start == PCRE2_UNSET || end == PCRE2_UNSET || start >= end) continue;
        pbuf_putat(matcher->results, i,
                   vbuf_createbuf2(subject + start, static_cast<int>(end - start)));
    }
    return rc;
}

extern "C" const char *matcher_result(regexp_matcher_t *matcher, int n) {
    if (matcher == nullptr) return nullptr;
    if (n < 0) return "";
    // The text belongs to the matcher, and the next match clears the list, so use or copy it
    // before then.
    return vbuf_notnull(static_cast<const vbuf_t *>(pbuf_getat(matcher->results, n)));
}

extern "C" const char *matcher_result_host(regexp_matcher_t *matcher) {
    if (matcher == nullptr) return nullptr;
    // The matcher is known to be non-null here, so the result can be dereferenced. "host:80"
    // leaves group 2 empty and puts "host" in group 3.
    const char *bracketed = matcher_result(matcher, 2);
    if (*bracketed != '\0') return bracketed;
    return matcher_result(matcher, 3);
}

extern "C" const char *matcher_result_port(regexp_matcher_t *matcher) {
    if (matcher == nullptr) return nullptr;
    const char *port = matcher_result(matcher, 5);
    // Turns the empty text into null, so a caller can tell a missing port with one pointer test.
    return *port != '\0' ? port : nullptr;
}

extern "C" int regexp_match_whole(const pcre2_code *code, const char *subject, size_t len) {
    if (code == nullptr || subject == nullptr) return -1;
    // One pair is enough because the groups are not read. The block is created per call, which is
    // what lets threads share code.
    std::unique_ptr<pcre2_match_data, match_data_deleter> md(pcre2_match_data_create(1, nullptr));
    if (!md) return -1;
    // End-anchored as well: a pattern that matches only a head of the
    // subject (a valid prefix followed by anything) must not pass.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), len, 0,
                               PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.get(), nullptr);
    if (rc < 0) return rc == PCRE2_ERROR_NOMATCH ? -1 : rc;
    // PCRE2 returns 0 when a match has more groups than the single pair can hold. That is still a
    // match, so it becomes 1.
    return rc == 0 ? 1 : rc;
}
