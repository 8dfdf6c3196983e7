/*
 * Pins down the observable contract of the string utilities: base64, quoted-printable, hex, and
 * small text helpers. Most tests feed literal inputs and compare exact output bytes and return
 * values, many from a case table in which the input is printed on failure. Appending functions
 * write into a Buf, and the others fill a caller's array. One fixture cross-checks base64 against
 * the system's base64 command, so that test needs a shell, a writable /tmp and GNU-style -w
 * options. Tests share no state, but inside the hex and text tests one scratch array is reused, so
 * some checks depend on what the previous call left.
 */
#include "foundation/strutil.h"

#include <gtest/gtest.h>

#include "buf_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using buftest::Buf;

// Picks the line-breaking or the flat encoder and returns the result from a fresh Buf, so calls
// cannot affect one another.
std::string b64(const std::string &in, bool breaks) {
    Buf b;
    if (breaks)
        xsto64(in.data(), static_cast<int>(in.size()), &b);
    else
        xsto64_nobreak(in.data(), static_cast<int>(in.size()), &b);
    return b.str();
}

TEST(StrutilBase64, Encoding) {
    EXPECT_EQ(b64("", true), "");
    EXPECT_EQ(b64("f", true), "Zg==");
    EXPECT_EQ(b64("fo", true), "Zm8=");
    EXPECT_EQ(b64("foo", true), "Zm9v");
    EXPECT_EQ(b64("foobar", true), "Zm9vYmFy");

    // 54 bytes are 18 groups of three, which encode to 72 characters: exactly one full line. The
    // CRLF follows a full line even when no more data comes, hence 74.
    std::string in54(54, 'a');
    std::string out = b64(in54, true);
    ASSERT_EQ(out.size(), 74u);
    EXPECT_EQ(out.substr(72), "\r\n");
    EXPECT_EQ(out.substr(0, 72).find_first_of("\r\n="), std::string::npos);

    // 100 bytes need 34 groups, or 136 characters. The break falls after 72 and the remaining 64
    // characters get none, so the total grows by just 2. Bytes of 0xFF also exercise values that
    // are negative where char is signed.
    std::string in100(100, '\xFF');
    std::string broken = b64(in100, true);
    EXPECT_EQ(broken.substr(72, 2), "\r\n");
    EXPECT_EQ(broken.size(), 136u + 2u);
    std::string flat = b64(in100, false);
    EXPECT_EQ(flat.size(), 136u);
    EXPECT_EQ(flat.find('\n'), std::string::npos);

    Buf none;
    EXPECT_EQ(xsto64(nullptr, 5, &none), 0);
}

TEST(StrutilBase64, Decoding) {
    struct Case {
        const char *in;
        int ret;  // -1 or the decoded length
        std::string want;
    } cases[] = {
        {"Zm9vYmFy", 6, "foobar"},
        {"Zm8=", 2, "fo"},
        {"Zg==", 1, "f"},
        {"Zm9v\r\nYmFy\r\n", 6, "foobar"},  // line break between groups
        {"  Zm9v YmFy", 6, "foobar"},
        {"Zm9vYm", 4, "foob"},  // partial group: its complete bytes
        {"Zm9vY", 3, "foo"},
        {"Zm9=YmFy", 2, "fo"},  // stops at the first "="
        {"", 0, ""},
        {"Zm\r\n9v", -1, ""},  // line break inside a group
        {"Zm9v!mFy", -1, ""},  // outside the alphabet
        {"Zm9v\xC3\xA9", -1, ""},
        {"dXNlcjpwYXNz-", -1, ""},  // URL-safe alphabet is not this one
    };
    for (const auto &c : cases) {
        Buf b;
        // Existing content shows whether the decoder appends and whether a failure leaves the
        // buffer as it was.
        vbuf_append(&b, "x");
        int ret = xsfrom64(c.in, &b);
        if (c.ret < 0) {
            EXPECT_EQ(ret, -1) << c.in;
            EXPECT_EQ(b.str(), "x") << c.in;  // nothing appended on failure
        } else {
            // The return value is the buffer's total length, not the count of bytes decoded by
            // this call: "Zg==" yields one byte after the "x", so 2 is returned.
            EXPECT_EQ(ret, c.ret + 1) << c.in;
            EXPECT_EQ(b.str(), "x" + c.want) << c.in;
        }
    }
    EXPECT_EQ(char64('A'), 0);
    EXPECT_EQ(char64('/'), 63);
    EXPECT_EQ(char64('='), -1);
    EXPECT_EQ(char64(0xC3), -1);
}

class StrutilCoreutils : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/strutil_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp. dir_ is still empty then, and
        // the check keeps rm from being run on an empty path.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    static std::string slurp(const std::string &path) {
        std::stringstream ss;
        ss << std::ifstream(path, std::ios::binary).rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(StrutilCoreutils, Base64AgreesWithCoreutils) {
    // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(99);
    std::vector<std::string> inputs;
    // The lengths cover each padding case and both sides of the 54 and 108 byte marks, where the
    // output fills one and two 72-column lines.
    for (int len : {0, 1, 2, 3, 4, 53, 54, 55, 56, 107, 108, 109, 1000, 4097}) {
        std::string s;
        for (int i = 0; i < len; i++) s.push_back(static_cast<char>(rng()));
        inputs.push_back(s);
    }
    for (size_t k = 0; k < inputs.size(); k++)
        std::ofstream(dir_ + "/in" + std::to_string(k), std::ios::binary) << inputs[k];
    // One shell for all inputs: flat, 72-column and coreutils' default
    // 76-column forms.
    std::string cmd = "cd '" + dir_ +
                      "' && for f in in*; do base64 -w0 $f > $f.flat && base64 -w72 $f > $f.72 "
                      "&& base64 $f > $f.76 || exit 1; done";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    for (size_t k = 0; k < inputs.size(); k++) {
        std::string base = dir_ + "/in" + std::to_string(k);
        EXPECT_EQ(b64(inputs[k], false), slurp(base + ".flat")) << "length " << inputs[k].size();

        // coreutils ends lines with LF and always ends the last one.
        std::string mine = b64(inputs[k], true), theirs = slurp(base + ".72");
        std::string lf;
        for (char ch : mine)
            if (ch != '\r') lf.push_back(ch);
        // Empty input stays empty, as coreutils prints no newline for it. At 54 bytes the
        // encoder's own break already ends the text, so no second LF is added.
        if (!lf.empty() && lf.back() != '\n') lf.push_back('\n');
        EXPECT_EQ(lf, theirs) << "length " << inputs[k].size();

        Buf dec;
        // 76 columns hold 19 whole groups, so these line breaks fall between groups, where the
        // decoder accepts them.
        std::string wrapped = slurp(base + ".76");
        EXPECT_EQ(xsfrom64(wrapped.c_str(), &dec), static_cast<int>(inputs[k].size()));
        EXPECT_EQ(dec.str(), inputs[k]);
    }
}

TEST(StrutilQuotedPrintable, Encoding) {
    // A space or tab before a line end is protected by a soft break, "From " and a dot are escaped
    // at the start of a line, and LF becomes CRLF. Non-empty text without a final newline ends in
    // "=", so decoding adds no line end.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a=b\n", "a=3Db\r\n"},
        {"end \nnext\n", "end =\r\n\r\nnext\r\n"},
        {"end\t\r\nx", "end\t=\r\n\r\nx="},
        {"From here\nFrom\n", "=46rom here\r\nFrom\r\n"},
        {".\n..\n", "=2E\r\n=2E.\r\n"},
        {"caf\xE9\x01\t~\x7F", "caf=E9=01\t~=7F="},
        {"ab", "ab="},
        {"", ""},
    };
    for (const auto &c : cases) {
        Buf b;
        xtoqp(c.in.data(), static_cast<int>(c.in.size()), &b);
        EXPECT_EQ(b.str(), c.want) << c.in;
    }
    // Long lines get soft breaks and decode back to the original.
    std::string longline(200, 'x');
    longline += "\n";
    Buf enc;
    xtoqp(longline.data(), static_cast<int>(longline.size()), &enc);
    std::stringstream ss(enc.str());
    // getline strips the LF but keeps the CR, so the limit of 76 includes that CR.
    for (std::string line; std::getline(ss, line);) EXPECT_LE(line.size(), 76u);
    Buf dec;
    xfromqp(enc.str().c_str(), &dec, 0);
    EXPECT_EQ(dec.str(), std::string(200, 'x') + "\r\n");
}

TEST(StrutilQuotedPrintable, Decoding) {
    // Underscore turns into a space only when inheader is set. An escape with invalid digits still
    // produces a byte, a NUL, which is why that expected string is built with an explicit length.
    // An escape cut off by the end of input is dropped.
    struct Case {
        const char *in;
        int inheader;
        std::string want;
    } cases[] = {
        {"a=3Db", 0, "a=b"},
        {"soft=\r\nbreak=\nhere", 0, "softbreakhere"},
        {"soft=\rbreak", 0, "softbreak"},
        {"caf=e9", 0, "caf\xE9"},
        {"a_b", 1, "a b"},
        {"a_b", 0, "a_b"},
        {"bad=ZZx", 0, std::string("bad\0x", 5)},
        {"trail=", 0, "trail"},
        {"trail=4", 0, "trail"},
    };
    for (const auto &c : cases) {
        Buf b;
        EXPECT_EQ(xfromqp(c.in, &b, c.inheader), static_cast<int>(c.want.size())) << c.in;
        EXPECT_EQ(b.str(), c.want) << c.in;
    }
}

TEST(StrutilHex, EncodeDecode) {
    char buf[64];
    EXPECT_EQ(hex_encode2(buf, "\x01\xAB\xFF", 3), 6);
    EXPECT_STREQ(buf, "01ABFF");
    EXPECT_EQ(hex_encode2(buf, nullptr, 3), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(hex_encode2(buf, "x", 0), 0);
    EXPECT_STREQ(buf, "");
    hex_encode3(buf, "\x01\xAB\xFF", 3);
    EXPECT_STREQ(buf, "01 AB FF");
    hex_encode3(buf, nullptr, 3);
    EXPECT_STREQ(buf, "");

    unsigned char out[16];
    EXPECT_EQ(hex_decode2("01abFF", out, 6), 3);
    // Comparing four bytes also checks the terminator after the three decoded ones, so the output
    // array needs room for one byte more than the decoded length.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), std::string("\x01\xAB\xFF\0", 4));
    EXPECT_EQ(hex_decode2("414", out, 3), 0);
    // A bad pair becomes a zero byte and still counts, so the return value does not reveal
    // malformed digits; valid_hexmessage does.
    EXPECT_EQ(hex_decode("4G41", out), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0x41);
    char inplace[] = "48656C6C6F";
    EXPECT_EQ(hex_decode(inplace, inplace), 5);
    EXPECT_STREQ(inplace, "Hello");
    hex_decode2(nullptr, out, 4);
    EXPECT_EQ(out[0], 0);
    // An empty hex text is an empty string, not whatever the array held.
    out[0] = 'Z';
    EXPECT_EQ(hex_decode("", out), 0);
    EXPECT_EQ(out[0], 0);

    EXPECT_EQ(valid_hexmessage(nullptr), 1);
    EXPECT_EQ(valid_hexmessage(""), 1);
    EXPECT_EQ(valid_hexmessage("0aF9"), 1);
    EXPECT_EQ(valid_hexmessage("0aF"), 0);
    EXPECT_EQ(valid_hexmessage("0g"), 0);
}

TEST(StrutilHex, Xitox) {
    char buf[16];
    EXPECT_STREQ(xitox(0x1F, buf, 4, '0'), "001F");
    // Digits that do not fit the width are lost from the high end: 0x12345 at width 4 gives
    // "2345".
    EXPECT_STREQ(xitox(0x12345, buf, 4, '0'), "2345");
    EXPECT_STREQ(xitox(0xABC, buf, 2, ' '), "BC");
    EXPECT_STREQ(xitox(0, buf, 3, ' '), "  0");
    // A negative width writes that many characters and leaves the rest of the array alone, so the
    // prefilled x's show where writing stopped.
    strcpy(buf, "xxxxxx");
    xitox(0xA, buf, -3, '0');
    EXPECT_STREQ(buf, "00Axxx");  // no terminator written
    // Width 0 reads the current string length, here 5, so the buffer must already hold a
    // terminated string.
    strcpy(buf, "zzzzz");
    xitox(0xBEEF, buf, 0, '.');  // width from the string already there
    EXPECT_STREQ(buf, ".BEEF");
}

TEST(StrutilText, CaseTrimWords) {
    char buf[64];
    EXPECT_STREQ(xtolower("AbC1\xC4", buf), "abc1\xC4");
    EXPECT_STREQ(xtoupper("aBc1", buf), "ABC1");
    EXPECT_STREQ(xtolower(nullptr, buf), "");
    EXPECT_STREQ(xtrim(" \t a b \r\n", buf), "a b");
    EXPECT_STREQ(xtrim(" \t ", buf), "");
    // Trailing spaces are removed but the tab before them stays, unlike xtrim, which strips tabs
    // and line ends as well. The edit is in place, so the argument must be writable.
    char lj[] = "  a b\t  ";
    EXPECT_STREQ(left_justify(lj), "a b\t");
    char blanks[] = "    ";
    EXPECT_STREQ(left_justify(blanks), "");
    EXPECT_STREQ(skip_space(" \t\nx y"), "x y");
    EXPECT_STREQ(skip_space("   "), "");

    const char *text = "  ab c \n";
    int s = 0, e = 0;
    // The end index is exclusive: "ab c" occupies positions 2 to 5, giving 2 and 6. A range of
    // blanks yields equal indices.
    xstrclean(text, 0, 8, &s, &e);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 6);
    xstrclean(text, 0, 2, &s, &e);
    EXPECT_EQ(s, e);

    char word[32];
    const char *rest = xsgetword("key=value=x", '=', word);
    EXPECT_STREQ(word, "key");
    EXPECT_STREQ(rest, "value=x");
    EXPECT_EQ(xsgetword("novalue", '=', word), nullptr);
    EXPECT_STREQ(word, "novalue");
    EXPECT_EQ(xsgetword(nullptr, '=', word), nullptr);
}

TEST(StrutilText, Misc) {
    for (char c : std::string("*?[]")) EXPECT_TRUE(xstr_iswildcardchar(c));
    EXPECT_FALSE(xstr_iswildcardchar('a'));
    EXPECT_TRUE(xstr_containswildcard("ab*"));
    EXPECT_FALSE(xstr_containswildcard("abc"));
    EXPECT_FALSE(xstr_containswildcard(nullptr));

    // A single number sets both ends, while a missing side of a dash reads as 0, so "7-" gives a
    // high end below the low one. Prefixes choose the base: "010" is octal 8.
    struct Range {
        const char *text;
        int low, high;
    } ranges[] = {{"10-20", 10, 20}, {"0x10", 16, 16}, {"-5", 0, 5},   {"010-0x1F", 8, 31},
                  {"abc", 0, 0},     {"7-", 7, 0},     {nullptr, 0, 0}};
    for (const auto &r : ranges) {
        int lo = -1, hi = -1;
        xparse_range(r.text, &lo, &hi);
        EXPECT_EQ(lo, r.low) << (r.text ? r.text : "null");
        EXPECT_EQ(hi, r.high) << (r.text ? r.text : "null");
    }

    // The text must be strictly longer than the suffix, so equal strings do not match.
    EXPECT_FALSE(string_ends_with("abc", "abc"));
    EXPECT_TRUE(string_ends_with("xabc", "abc"));
    EXPECT_FALSE(string_ends_with("xabd", "abc"));
    EXPECT_FALSE(string_ends_with(nullptr, "a"));
    EXPECT_TRUE(string_equals("abcdef", "abc", 3));
    // The second string has to be exactly as long as the given count; a longer or shorter one
    // fails even when its characters agree.
    EXPECT_FALSE(string_equals("abcdef", "abcd", 3));
    EXPECT_FALSE(string_equals("abcdef", "ab", 3));
    EXPECT_TRUE(string_compare("a", "a"));
    EXPECT_FALSE(string_compare("a", "b"));
    EXPECT_FALSE(string_compare("a", nullptr));
    EXPECT_TRUE(string_compare(nullptr, nullptr));

    char *dup = xstrndup("abcdef", 3);
    EXPECT_STREQ(dup, "abc");
    free(dup);
    EXPECT_STREQ(xgetnotnull(nullptr), "");
    EXPECT_STREQ(xgetnotnull("x"), "x");
}

}  // namespace
