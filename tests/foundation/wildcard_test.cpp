/*
 * Checks the wildcard matcher with a table of patterns, then the reader that takes unsigned
 * numbers from a stream while skipping blanks and # comments. The stream tests also look at the
 * next character, since the one that ends a number must stay readable.
 */
#include "foundation/wildcard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

// A reversed range is no range: "[c-a]" fits just 'c', '-' and 'a'. An unclosed set still matches
// one character.
TEST(Wildcard, Table) {
    const struct {
        const char *pattern;
        const char *text;
        int fit;
    } cases[] = {
        {"*", "", 1},         {"*", "abc", 1},      {"", "", 1},        {"", "a", 0},
        {"?", "", 0},         {"?", "a", 1},        {"a*b", "ab", 1},   {"a*b", "axxb", 1},
        {"a*b", "axxbc", 0},  {"*b", "bb", 1},      {"a*", "abc", 1},   {"a**", "a", 1},
        {"*?", "", 0},        {"*??", "a", 0},      {"*?c", "abc", 1},  {"[a-c]x", "bx", 1},
        {"[!a-c]x", "dx", 1}, {"[!a-c]x", "bx", 0}, {"[]]", "]", 1},    {"[a-]", "-", 1},
        {"[c-a]", "c", 1},    {"[c-a]", "-", 1},    {"[c-a]", "a", 1},  {"[c-a]", "b", 0},
        {"[a-z]", "\xe4", 0}, {"a\\b", "a\\b", 1},  {"A", "a", 0},      {"46*", "4670", 1},
        {"46?0", "4670", 1},  {"*7*", "4670", 1},   {"*8*", "4670", 0}, {"[abc", "a", 1},
        {"[abc", "ab", 0},    {"x[", "xa", 0},      {"[!", "a", 1},     {"*[0-9]", "ab7", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.text), c.fit)
            << "'" << c.pattern << "' vs '" << c.text << "'";
    EXPECT_EQ(wildcardfit(nullptr, "a"), 0);
}

namespace {

// Casting const away is harmless, as mode "r" never writes to the text.
FILE *stream_of(const char *text) {
    return fmemopen(const_cast<char *>(text), strlen(text), "r");
}

}  // namespace

TEST(FgetInt, SkipsSpaceAndComments) {
    FILE *fp = stream_of("  # a comment #  42\n");
    uint32_t v = 7;
    EXPECT_EQ(fget_int(fp, &v), '\n');
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(getc(fp), '\n');  // left unread
    fclose(fp);
}

TEST(FgetInt, EndOfFileStoresNothing) {
    FILE *fp = stream_of("42");
    uint32_t v = 7;
    EXPECT_EQ(fget_int(fp, &v), EOF);
    // Digits that run into the end of the file are not stored, so the old value stays.
    EXPECT_EQ(v, 7u);
    fclose(fp);
    fp = stream_of(" # unclosed comment 5\n");
    EXPECT_EQ(fget_int(fp, &v), EOF);
    fclose(fp);
}

TEST(FgetInt, NoDigitsGivesZero) {
    FILE *fp = stream_of("\n\t x1");
    uint32_t v = 7;
    EXPECT_EQ(fget_int(fp, &v), 'x');
    EXPECT_EQ(v, 0u);
    fclose(fp);
    fp = stream_of("#one#\n#two#  -3");
    EXPECT_EQ(fskip_space(fp), '-');
    EXPECT_EQ(getc(fp), '-');
    fclose(fp);
}
