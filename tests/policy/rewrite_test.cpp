// Substitution lists, character mappings and masquerading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "conntest.h"
#include "policy/rewrite.h"

namespace {

// Runs substitution lists, character-mapping files and the masquerade pair on literal inputs and
// compares the text, counts, return codes and logged lines they give. Substitution tests build a
// List, which frees its commands on leaving the scope, and run it through exec. Mapping tests
// write a table file into a temporary directory, load it and apply one direction of it. Masquerade
// tests go through masq and unmasq, which pass the buffer's room in and read the written length
// back through the same variable.
std::string exec(const sublist_t *list, const std::string &in, int *count) {
    vbuf_t out;
    vbuf_init0(&out);
    *count = sublist_exec(list, in.c_str(), &out);
    // With a count of 0 the input comes back from this helper, not from the list, so a test of
    // unchanged text has to look at the count as well.
    std::string r = *count > 0 ? std::string(vbuf_notnull(&out), out.len) : in;
    vbuf_freeptr(&out);
    return r;
}

struct List {
    sublist_t *l = nullptr;
    List(std::initializer_list<const char *> cmds) {
        for (const char *c : cmds) sublist_append(&l, c, -1);
    }
    ~List() { sublist_free(l); }
};

// The character after the s is the delimiter, $1 and $2 insert groups and $$ a plain dollar sign.
// The count is of commands run, so it is 1 for three replaced letters and for no match alike.
TEST(Substitution, Commands) {
    struct {
        const char *cmd, *in, *out;
    } rows[] = {
        {"s/^0/46/", "070123", "4670123"},
        {"s/a/b/g", "banana", "bbnbnb"},
        {"s/a/b/", "banana", "bbnana"},
        {"s:A:b:gi", "Aa-aA", "bb-bb"},
        {"s,x,y,", "xx", "yx"},
        {"s/(\\d+)-(\\d+)/$2$1/", "12-34", "3412"},
        {"s/z/q/", "abc", "abc"},  // no match: unchanged, still counted
        {"s/@.*//", "user@example.org", "user"},
        {"s/a/$$/", "a", "$"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        List l{r.cmd};
        int n = 0;
        EXPECT_EQ(exec(l.l, r.in, &n), r.out);
        EXPECT_EQ(n, 1);
    }
}

TEST(Substitution, ChainCountsEveryCommand) {
    List l{"s/^00//", "s/^\\+//"};
    int n = 0;
    EXPECT_EQ(exec(l.l, "004670", &n), "4670");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(exec(l.l, "+4670", &n), "4670");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(exec(l.l, "4670", &n), "4670");
    EXPECT_EQ(n, 2);
}

TEST(Substitution, BadCommands) {
    // Without the syntax: left out. A pattern that does not compile: kept
    // but never applied.
    List l{"x/a/b/", "s/a", "s/(/x/", "s/b/c/"};
    // The pattern with the open bracket stays in the list, which makes two of the four, but is
    // skipped when run. The count below is therefore 1, from s/b/c/ alone.
    EXPECT_EQ(sublist_size(l.l), 2);
    int n = 0;
    EXPECT_EQ(exec(l.l, "abc", &n), "acc");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(sublist_exec(nullptr, "abc", nullptr), 0);
}

TEST(Substitution, OutputLargerThanFirstGuess) {
    // Each of the 200 letters becomes 40, so 8000 bytes must fit. The replacement holds the
    // pattern's own letter; replaced text is not searched again.
    List l{"s/a/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/g"};
    int n = 0;
    std::string in(200, 'a');
    std::string out = exec(l.l, in, &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out.size(), 200u * 40);
}

TEST(Substitution, CatastrophicPatternIsCutOffAndKeepsTheText) {
    // Both branches match the same letter and the final ! makes the anchor fail, so a backtracking
    // matcher faces about 2^40 ways to try. The match limit ends this, and the command then does
    // not count.
    List l{"s/^(a|a)+$/x/"};
    std::string in = std::string(40, 'a') + "!";
    int n = 0;
    log_lines log;
    EXPECT_EQ(exec(l.l, in, &n), in);
    EXPECT_EQ(n, 0);
    EXPECT_NE(log.stop().find("hit the match limit"), std::string::npos);
}

class Mapping : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vorn-mapping-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    mapping_t *load(const std::string &text) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the load below reads the file. Opening truncates, so one test can load several texts in
        // turn.
        std::ofstream(dir + "/map") << text;
        return mapping_load((dir + "/map").c_str());
    }
    static std::string apply(const mapping_t *m, int dir, const std::string &in, int *rc) {
        vbuf_t a, b;
        vbuf_init0(&a);
        vbuf_init0(&b);
        vbuf_append2(&a, in.data(), static_cast<int>(in.size()));
        *rc = mapping_apply(m, dir, &a, &b);
        std::string r(vbuf_notnull(&b), b.len);
        vbuf_freeptr(&a);
        vbuf_freeptr(&b);
        return r;
    }
};

TEST_F(Mapping, FirstFittingEntryOfTheFileWins) {
    // At the first A of ABA both 41 and "AB" fit, and the earlier line wins, giving B; the B has
    // no entry and stays. In the OUT table 42,42 is a sequence of two bytes, so BBB becomes b and
    // a single B is left over.
    mapping_t *m = load("# test\nIN <\n41 42\n\"AB\" \"X\"\n43 \"\"\n>\nOUT <\n42,42 \"b\"\n>\n");
    ASSERT_NE(m, nullptr);
    int rc = 0;
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "ABA", &rc), "BBB");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "xCyC", &rc), "xy");  // empty replacement deletes
    EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "BBB", &rc), "bB");
    apply(m, MAPPINGTYPE_NONE, "A", &rc);
    EXPECT_EQ(rc, -1);
    apply(nullptr, MAPPINGTYPE_IN, "A", &rc);
    EXPECT_EQ(rc, -1);
    mapping_free(m);
}

TEST_F(Mapping, MissingTableGivesNoMapping) {
    mapping_t *m = load("IN <\n41 42\n>\n");
    ASSERT_NE(m, nullptr);
    int rc = 0;
    apply(m, MAPPINGTYPE_OUT, "A", &rc);
    EXPECT_EQ(rc, -1);
    mapping_free(m);
}

TEST_F(Mapping, BadFiles) {
    struct {
        const char *text, *log;
    } rows[] = {
        {"IN <\n4 42\n>\n", "Invalid hex value: `4' in a mapping file."},
        {"IN <\n41 42\n", "seems to be missing a final '>'"},
        {">\n", "syntax error on line 1 in mapping file"},
        {"41 42\n", "syntax error on line 1 in mapping file"},
        {"FOO <\n>\n", "syntax error on line 1 in mapping file"},
        {"IN <\n414 42\n>\n", "syntax error on line 2 in mapping file"},
        {"IN <\n\"\" 42\n>\n", "syntax error on line 2 in mapping file"},
        {"IN <\nzz 42\n>\n", "syntax error on line 2 in mapping file"},
        {"IN <\n41\n>\n", "syntax error on line 2 in mapping file"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        log_lines log;
        EXPECT_EQ(load(r.text), nullptr);
        EXPECT_NE(log.stop().find(r.log), std::string::npos);
    }
    EXPECT_EQ(mapping_load(nullptr), nullptr);
    EXPECT_EQ(mapping_load((dir + "/none").c_str()), nullptr);
}

// --- masquerading --------------------------------------------------------------

std::string masq(const char *key, const std::string &in, int *rc, int room = -1) {
    int n = static_cast<int>(in.size());
    // The default room is one byte more than needed: 9 digits get 12 for a result of 11, and 10
    // digits get 22 for a result of 21.
    if (room < 0) room = 10 * ((n - 1) / 9) + 12;
    std::string out(static_cast<size_t>(room), '#');
    int len = room;
    *rc = masquerade(key, in.data(), n, out.data(), &len);
    return *rc == 0 ? out.substr(0, static_cast<size_t>(len)) : "";
}

std::string unmasq(const char *key, const std::string &in, int *rc, int room = 64) {
    std::string out(static_cast<size_t>(room), '#');
    int len = room;
    *rc = demasquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &len);
    return *rc == 0 ? out.substr(0, static_cast<size_t>(len)) : "";
}

TEST(Masquerade, RoundTripForEveryRotation) {
    const char *inputs[] = {"4670123456", "000000001",          "0", "00", "123456789012",
                            "999999999",  "4294967295999999999"};
    for (int s = 0; s < 32; s++) {
        // '@' is 64, so its low five bits are zero and adding s runs through the rotations 0 to
        // 31. The byte 0xE9 puts a mask character outside ASCII into the key.
        char key[6] = {static_cast<char>('@' + s), 'k', '3', static_cast<char>(0xE9), 'z', 0};
        for (const char *in : inputs) {
            SCOPED_TRACE(std::to_string(s) + " " + in);
            int rc = 0;
            std::string m = masq(key, in, &rc);
            ASSERT_EQ(rc, 0);
            size_t n = strlen(in);
            // Every started group of nine digits becomes ten, plus one length digit for the whole:
            // 19 digits make three groups and 31 characters.
            EXPECT_EQ(m.size(), 10 * ((n + 8) / 9) + 1);
            EXPECT_EQ(m.find_first_not_of("0123456789"), std::string::npos);
            EXPECT_EQ(unmasq(key, m, &rc), in);
            EXPECT_EQ(rc, 0);
        }
    }
}

TEST(Masquerade, Lengths) {
    int rc = 0;
    EXPECT_EQ(masq("abcde", "123456789", &rc).size(), 11u);
    EXPECT_EQ(masq("abcde", "1234567890", &rc).size(), 21u);
    // The last group's length digit comes first.
    EXPECT_EQ(masq("abcde", "123456789", &rc)[0], '9');
    // The first, full group takes places 0 to 9. The length digit stands before the last group,
    // which holds a single digit here.
    EXPECT_EQ(masq("abcde", "1234567890", &rc)[10], '1');
    // Rotation 0 and an empty mask leave the number as it is.
    char zero[] = {' ', 0};  // ' ' is 32: rotation 0; no mask characters
    EXPECT_EQ(masq(zero, "42", &rc), "20000000042");
}

TEST(Masquerade, ExactCapacity) {
    int rc = 0;
    // Exactly 11 bytes are enough, so no room is needed for a terminating zero.
    EXPECT_EQ(masq("abcde", "123456789", &rc, 11).size(), 11u);
    EXPECT_EQ(rc, 0);
    masq("abcde", "123456789", &rc, 10);
    EXPECT_EQ(rc, MASQ_NO_ROOM);
    EXPECT_EQ(masq("abcde", "1234567890", &rc, 21).size(), 21u);
    masq("abcde", "1234567890", &rc, 20);
    EXPECT_EQ(rc, MASQ_NO_ROOM);
    std::string m = masq("abcde", "1234567890", &rc);
    EXPECT_EQ(unmasq("abcde", m, &rc, 10), "1234567890");
    unmasq("abcde", m, &rc, 9);
    EXPECT_EQ(rc, MASQ_BAD_INPUT);
}

TEST(Masquerade, RefusedInput) {
    int rc = 0;
    masq("abcdef", "123", &rc);
    EXPECT_EQ(rc, MASQ_BAD_KEY);
    unmasq("abcdef", "10000000000", &rc);
    EXPECT_EQ(rc, MASQ_BAD_KEY);
    for (const char *in : {"12AB", "+4670", "46 70", "12345678x"}) {
        SCOPED_TRACE(in);
        masq("abcde", in, &rc);
        EXPECT_EQ(rc, MASQ_BAD_INPUT);
    }
    std::string good = masq("abcde", "1234567890", &rc);
    // A masked number has 11, 21, 31 and so on digits, which rules out lengths such as 4, 20 and
    // 22. 19999999999 has a fitting length, but its group is above 4294967295, the largest 32-bit
    // value.
    for (const std::string &in :
         {std::string("1234"), std::string("12345678901"), good.substr(0, 20), good + "1",
          std::string("09999999999"), std::string("19999999999"), std::string("1000000000a"),
          std::string("10000000000000000000000")}) {
        SCOPED_TRACE(in);
        unmasq("abcde", in, &rc);
        EXPECT_EQ(rc, MASQ_BAD_INPUT);
    }
}

}  // namespace
