/*
 * Checks the regular expression matcher, both with its numbered built-in patterns and with
 * patterns given as text. A match returns the highest group that took part plus one, or -1, and
 * leaves the groups in the matcher to be read by index until the next match. Matcher ties
 * initialisation and destruction to a scope, while the tests for bad input call the functions
 * directly to reach null and failed states.
 */
#include "foundation/regexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Matcher {
    regexp_matcher_t m{};
    // m is zeroed before matcher_init runs, so the destructor can also run after a failed
    // initialisation.
    explicit Matcher(int pattern) { init_rc = matcher_init(&m, pattern); }
    ~Matcher() { matcher_destroy(&m); }
    int init_rc;
};

}  // namespace

TEST(Regexp, HostAndPort) {
    Matcher hp(REGEXP_MATCHER_HOST_PORT);
    ASSERT_EQ(hp.init_rc, 0);
    EXPECT_GT(matcher_match(&hp.m, "[::1]:2775"), 0);
    // The brackets around an IPv6 address are dropped; they keep its own colons apart from the one
    // before the port.
    EXPECT_STREQ(matcher_result_host(&hp.m), "::1");
    EXPECT_STREQ(matcher_result_port(&hp.m), "2775");
    EXPECT_GT(matcher_match(&hp.m, "peer1:9000"), 0);
    EXPECT_STREQ(matcher_result_host(&hp.m), "peer1");
    EXPECT_STREQ(matcher_result_port(&hp.m), "9000");
    EXPECT_GT(matcher_match(&hp.m, "peer1"), 0);
    EXPECT_STREQ(matcher_result_host(&hp.m), "peer1");
    // A missing port reads as null, not as an empty string.
    EXPECT_EQ(matcher_result_port(&hp.m), nullptr);
}

// Pattern, subject, expected result and groups 1.. (empty: absent or empty).
TEST(Regexp, FixedPatterns) {
    // rc counts group 0, the whole match. A skipped group in front still counts: "4670" as a route
    // prefix gives 3 although group 1 is empty. In the ACL rows a space before REJECT leaves
    // everything in group 1 (result 2), whereas a tab splits the entry (result 6).
    const struct {
        int pattern;
        const char *subject;
        int rc;
        std::vector<std::string> groups;
    } cases[] = {
        {REGEXP_MATCHER_KEY_EQ_VALUE, "  a = b  ", 3, {"a", "b"}},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "   ", 1, {"", ""}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "", 1, {"", ""}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "a b", 3, {"a", "b"}},
        {REGEXP_MATCHER_MAPPING_ENTRY, ">", 1, {"", ""}},
        {REGEXP_MATCHER_ACLENTRY,
         "10.0.0.0/8 REJECT why",
         2,
         {"10.0.0.0/8 REJECT why", "", "", "", ""}},
        {REGEXP_MATCHER_ACLENTRY,
         "10.0.0.0/8\tREJECT why",
         6,
         {"10.0.0.0/8", "\tREJECT why", "REJECT", " why", "why"}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "> 4670", 3, {">", "4670"}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "4670", 3, {"", "4670"}},
        {REGEXP_MATCHER_ROUTE_LIST, "!smsc2 rest", 5, {"!smsc2 rest", "!", "smsc2", "rest"}},
        {REGEXP_MATCHER_ROUTE_LIST,
         "%467* smsc1 x y",
         10,
         {"", "", "", "", "%467* smsc1 x y", "%", "467*", "smsc1", "x y"}},
        {REGEXP_MATCHER_USERLIST, "user pw rights here", 4, {"user", "pw", "rights here"}},
        {REGEXP_MATCHER_WORD_WORD, "12 34", 3, {"12", "34"}},
        {REGEXP_MATCHER_WORD_REST, "key the rest", 3, {"key", "the rest"}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST,
         "charset=utf-8; q=1",
         5,
         {"charset", "utf-8", "; q=1", "q=1"}},
        {REGEXP_MATCHER_LIST_HEAD, " a, b c", 2, {"a"}},
        {REGEXP_MATCHER_VALUE_SEMI_REST,
         "text/plain; charset=x",
         4,
         {"text/plain", "; charset=x", "charset=x"}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "noequals", -1, {"", ""}},
    };
    for (const auto &c : cases) {
        Matcher m(c.pattern);
        ASSERT_EQ(m.init_rc, 0) << c.pattern;
        EXPECT_EQ(matcher_match(&m.m, c.subject), c.rc) << c.pattern << " " << c.subject;
        // Row entry i belongs to group i + 1. Groups beyond rc must read as empty strings, as for
        // the empty mapping entry, which returns 1.
        for (size_t i = 0; i < c.groups.size(); i++)
            EXPECT_EQ(matcher_result(&m.m, static_cast<int>(i + 1)), c.groups[i])
                << c.pattern << " `" << c.subject << "' group " << i + 1;
    }
}

TEST(Regexp, FailedMatchClearsGroups) {
    Matcher m(REGEXP_MATCHER_WORD_WORD);
    ASSERT_EQ(matcher_match(&m.m, "a b"), 3);
    EXPECT_STREQ(matcher_result(&m.m, 1), "a");
    ASSERT_EQ(matcher_match(&m.m, "single"), -1);
    // Nothing of "a b" may survive the failure, group 0 included; index 3 lies beyond the
    // pattern's two groups.
    for (int i = 0; i < 4; i++) EXPECT_STREQ(matcher_result(&m.m, i), "") << i;
}

TEST(Regexp, AnchoredAtStartOnly) {
    regexp_matcher_t m{};
    ASSERT_EQ(matcher_init_regexp(&m, "b+"), 0);
    EXPECT_EQ(matcher_match(&m, "abb"), -1);
    // The match must begin at the first character but may stop early: "bb" is taken and the "x"
    // left over. The result is 1 because the pattern has no groups.
    EXPECT_EQ(matcher_match(&m, "bbx"), 1);
    EXPECT_STREQ(matcher_result(&m, 0), "bb");
    matcher_destroy(&m);
}

TEST(Regexp, BadInputs) {
    regexp_matcher_t m{};
    // A refused pattern number leaves regexp null. Matching then fails, groups read as empty, and
    // destroying the matcher is still allowed.
    EXPECT_EQ(matcher_init(&m, 12), -1);
    EXPECT_EQ(m.regexp, nullptr);
    EXPECT_EQ(matcher_match(&m, "x"), -1);
    EXPECT_STREQ(matcher_result(&m, 1), "");
    matcher_destroy(&m);
    EXPECT_EQ(matcher_init(&m, -1), -1);
    EXPECT_EQ(matcher_init_regexp(&m, "(unclosed"), -1);
    EXPECT_EQ(m.regexp, nullptr);
    matcher_destroy(&m);
    EXPECT_EQ(matcher_init_regexp(nullptr, "a"), -1);
    EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
    EXPECT_EQ(matcher_match(nullptr, "a"), -1);
    // A null matcher gives null, unlike an existing matcher without a match, which gives an empty
    // string.
    EXPECT_EQ(matcher_result(nullptr, 0), nullptr);
    EXPECT_EQ(matcher_result_host(nullptr), nullptr);
    EXPECT_EQ(matcher_result_port(nullptr), nullptr);
    matcher_destroy(nullptr);
}
