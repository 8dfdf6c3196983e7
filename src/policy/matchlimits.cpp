#include "policy/matchlimits.h"

pcre2_match_context *policy_match_context(void) {
    // A static local: built once, then shared read-only by every thread.
    static pcre2_match_context *ctx = [] {
        pcre2_match_context *c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, POLICY_MATCH_LIMIT);
        pcre2_set_depth_limit(c, POLICY_DEPTH_LIMIT);
        return c;
    }();
    return ctx;
}

bool policy_match_limited(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT;
}
