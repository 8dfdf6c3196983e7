/*
 * Checks the calls that append formatted or escaped values to a vbuf_t: integers, times, amounts,
 * XML, URL, hex and JSON text, and Unicode or GSM encodings. Most tests run a table of inputs,
 * giving each row a fresh Buf so that its text is exactly what one call added. Others append twice
 * or start from existing content, because the calls extend the buffer and many return its whole
 * length. Limits, missing buffers and missing sources are covered as well.
 */
#include "foundation/vbuffmt.h"

#include <gtest/gtest.h>

#include "buf_fixture.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

using buftest::Buf;

using buftest::bytes;

// The tables are read without any set-up call, so they must be ready before the tests start. They
// are indexed by value, and each entry is a terminated string of fixed width.
TEST(VbufFmtTables, FilledBeforeMain) {
    EXPECT_STREQ(vbuf_int2[7], "07");
    EXPECT_STREQ(vbuf_int2[99], "99");
    EXPECT_STREQ(vbuf_int3[0], "000");
    EXPECT_STREQ(vbuf_int3[42], "042");
    EXPECT_STREQ(vbuf_int3[999], "999");
    EXPECT_STREQ(vbuf_hex[0x00], "00");
    EXPECT_STREQ(vbuf_hex[0xAF], "AF");
    EXPECT_STREQ(vbuf_hex[0xFF], "FF");
}

// The width is a minimum that counts the minus sign: -5 at width 3 becomes "-05", while 123 at
// width 2 stays whole. A width of -1 means no padding. Width 254 still works, but 255 appends
// nothing. INT64_MIN is a case of its own because its magnitude does not fit in int64_t.
TEST(VbufFmtInt, WidthsAndSigns) {
    struct Case {
        int64_t value;
        int width;
        // Null stands for the one long result, 253 zeros and a 7, which is built in the loop.
        const char *want;
    } cases[] = {
        {-5, 3, "-05"},
        {7, 2, "07"},
        {42, -1, "42"},
        {5, 1, "5"},
        {5, -1, "5"},
        {5, 3, "005"},
        {123, -1, "123"},
        {123, 2, "123"},
        {1000, -1, "1000"},
        {1000, 6, "001000"},
        {-1, -1, "-1"},
        {0, -1, "0"},
        {0, 2, "00"},
        {-123, 2, "-123"},
        {INT64_MAX, -1, "9223372036854775807"},
        {INT64_MIN, -1, "-9223372036854775808"},
        {7, 254, nullptr},
        {7, 255, ""},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_appendint0(&b, c.value, c.width);
        if (c.want)
            EXPECT_EQ(b.str(), c.want) << c.value << " width " << c.width;
        else
            EXPECT_EQ(b.str(), std::string(253, '0') + "7");
    }
    Buf b;
    vbuf_appendint(&b, -77);
    vbuf_appendint64(&b, 1LL << 40);
    // "-77" followed directly by 2^40, which is 1099511627776.
    EXPECT_EQ(b.str(), "-771099511627776");
    EXPECT_EQ(vbuf_appendint0(nullptr, 5, -1), 0);
}

TEST(VbufFmtInt, MaximumLengthCutsDigits) {
    Buf b;
    vbuf_setmaxlen(&b, 4);
    vbuf_append(&b, "ab");
    // Two bytes are left under the limit, so the leading digits are kept and the rest is lost.
    EXPECT_EQ(vbuf_appendint0(&b, 12345, -1), 4);
    EXPECT_EQ(b.str(), "ab12");
}

TEST(VbufFmtTime, Timestamp) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so month 2 prints as 03.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    Buf b;
    vbuf_appendtm(&b, &tm, 'T');
    EXPECT_EQ(b.str(), "2024-03-05T07:08:09");
    // The last argument is the character between date and time; nothing is put between two stamps.
    vbuf_appendtm(&b, &tm, ' ');
    EXPECT_EQ(b.str(), "2024-03-05T07:08:092024-03-05 07:08:09");
}

// The second member counts billionths: it is padded to nine digits and loses its trailing zeros,
// and a zero fraction drops the point too. Both members carry the sign, so {0, -500000000} must
// take its minus from the fraction. INT32_MIN cannot be negated within 32 bits and still has to
// print correctly.
TEST(VbufFmtAmount, Forms) {
    struct Case {
        amount_t a;
        const char *want;
    } cases[] = {
        {{12, 500000000}, "12.5"},
        {{0, 1}, "0.000000001"},
        {{-1, -250000000}, "-1.25"},
        {{0, -500000000}, "-0.5"},
        {{7, 0}, "7"},
        {{-7, 0}, "-7"},
        {{0, 0}, "0"},
        {{3, 999999999}, "3.999999999"},
        {{INT32_MIN, -1}, "-2147483648.000000001"},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_appendamount(&b, &c.a);
        EXPECT_EQ(b.str(), c.want);
    }
}

// Units with a count of zero are left out, and a count of one takes the singular: 172920 seconds
// are 2 days and 2 minutes, with no hours between them.
TEST(VbufFmtDelta, HumanText) {
    struct Case {
        unsigned secs;
        const char *want;
    } cases[] = {
        {86400 + 3600 + 60 + 1, "1 day, 1 hour, 1 minute, 1 second"},
        {3600, "1 hour"},
        {2 * 86400 + 120, "2 days, 2 minutes"},
        {59, "59 seconds"},
        {0, ""},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_append_human_delta_time(&b, c.secs);
        EXPECT_EQ(b.str(), c.want);
    }
    Buf b;
    // Trailing commas and blanks are stripped even if they were there before the call and no unit
    // was added, so existing content can get shorter, here from 6 bytes to 2.
    vbuf_append(&b, "up, , ");
    EXPECT_EQ(vbuf_append_human_delta_time(&b, 0), 2);
    EXPECT_EQ(b.str(), "up");
}

TEST(VbufFmtEscape, XmlCdata) {
    Buf b;
    // The five markup characters become named entities. Control bytes and bytes from 0x80 up
    // become hex references without leading zeros, but 0x7F passes through.
    std::string in = bytes({'<', 'a', '&', '"', '\'', '>', 0x00, 0x1F, 0x7F, 0x80, 0xE9, 'z'});
    vbuf_appendcdata2(&b, in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(b.str(), "&lt;a&amp;&quot;&apos;&gt;&#x0;&#x1F;\x7F&#x80;&#xE9;z");

    // UTF-16 with a byte-order mark and a surrogate pair.
    Buf u;
    // FF FE marks low byte first and is not output itself. The units D83D and DE00 combine to
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    std::string ucs = bytes({0xFF, 0xFE, '<', 0, 'A', 0, 0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00});
    vbuf_append_ucs2_cdata2(&u, ucs.data(), static_cast<int>(ucs.size()));
    EXPECT_EQ(u.str(), "&lt;A&#x1F600;&#xE9;");
}

TEST(VbufFmtEscape, MaximumLengthCutsEntityButNotHex) {
    Buf b;
    vbuf_setmaxlen(&b, 4);
    // The full text would be "a&amp;b"; the limit of 4 cuts it in the middle of the entity.
    vbuf_appendcdata(&b, "a&b");
    EXPECT_EQ(b.str(), "a&am");

    Buf h;
    vbuf_setmaxlen(&h, 3);
    // The hex form does not apply the maximum: all six digits are written despite the limit of 3.
    EXPECT_EQ(vbuf_appendhex(&h, "\x01\xAB\xFF"), 6);
    EXPECT_EQ(h.str(), "01ABFF");
}

TEST(VbufFmtEscape, EscapedAndReplacing) {
    Buf b;
    // The escape character is itself escaped, though it is not in the list; otherwise the result
    // could not be read back unambiguously.
    vbuf_appendescaped(&b, "a;b\\c", '\\', ";");
    EXPECT_EQ(b.str(), "a\\;b\\\\c");

    Buf z;  // a NUL byte always counts as listed
    vbuf_appendescaped2(&z, "a\0b", 3, '%', nullptr);
    EXPECT_EQ(z.str(), std::string("a%\0b", 4));

    // Matches are taken from left to right without overlap, so "aaa" with "aa" replaced gives
    // "ba". Inserted text is not searched again, which lets "." become "..." without looping. A
    // null needle copies the source.
    struct Case {
        const char *src, *needle, *repl, *want;
    } cases[] = {
        {"a--b--", "--", "+", "a+b+"}, {"aaa", "aa", "b", "ba"}, {"abc", "x", "y", "abc"},
        {"abc", nullptr, "y", "abc"},  {"ab", "abc", "y", "ab"}, {"xx", "x", "", ""},
        {"a.b", ".", "...", "a...b"},
    };
    for (const auto &c : cases) {
        Buf r;
        vbuf_append_replacing(&r, c.src, -1, c.needle, c.repl);
        EXPECT_EQ(r.str(), c.want) << c.src;
    }
}

TEST(VbufFmtEscape, HexAndUrl) {
    Buf h;
    // The explicit length is needed because the first byte is NUL.
    vbuf_appendhex2(&h, "\x00\x7F\x80", 3);
    EXPECT_EQ(h.str(), "007F80");

    Buf u;
    // A space becomes a plus sign and the underscore stays, but hyphen, dot and tilde are escaped,
    // as the next case shows.
    vbuf_appendurldata2(&u, "a b&c_d", 7);
    EXPECT_EQ(u.str(), "a+b%26c_d");
    Buf u2;
    vbuf_appendurldata(&u2, "\xE9/~-.Z9");
    EXPECT_EQ(u2.str(), "%E9%2F%7E%2D%2EZ9");
}

TEST(VbufFmtJson, CodePoints) {
    struct Case {
        int ch;
        std::string want;
    } cases[] = {
        {0x08, "\\b"},       {0x09, "\\t"},
        {0x0A, "\\n"},       {0x0C, "\\f"},
        {0x0D, "\\r"},       {'"', "\\\""},
        {'/', "\\/"},        {'\\', "\\\\"},
        {0x01, "\\u0001"},   {0x1F, "\\u001F"},
        {'a', "a"},          {0x7F, "\x7F"},
        {0xE9, "\\u00E9"},   {0x20AC, "\\u20AC"},
        {0xFFFF, "\\uFFFF"}, {0x1F600, "\xF0\x9F\x98\x80"},
        {0x110000, ""},      {-1, ""},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_append_json_from_ucs2_char(&b, c.ch);
        EXPECT_EQ(b.str(), c.want) << std::hex << c.ch;
    }
    Buf l;
    vbuf_append_json(&l, "a\"\xE9\n", -1);
    EXPECT_EQ(l.str(), "a\\\"\\u00E9\\n");
    Buf u;
    // Without a byte-order mark the units are read high byte first.
    std::string ucs = bytes({0x00, 'x', 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00});
    vbuf_append_json_from_ucs2(&u, ucs.data(), static_cast<int>(ucs.size()));
    EXPECT_EQ(u.str(), "x\\u20AC\xF0\x9F\x98\x80");
    EXPECT_EQ(vbuf_append_json_from_ucs2(&u, ucs.data(), 0), static_cast<int>(u.str().size()));
}

// UTF-8 text keeps its characters as they are; what is no UTF-8 is
// escaped byte by byte as vbuf_append_json does, so the result is always
// valid JSON.
TEST(VbufFmtJson, Utf8TextKeepsItsCharacters) {
    // Unlike the code point form, this one leaves a slash unescaped, as the path row shows.
    struct Case {
        const char *what;
        std::string in, want;
    } cases[] = {
        {"ASCII and its escapes", std::string("a\"/\\\n\x01\x7F", 7), "a\\\"/\\\\\\n\\u0001\x7F"},
        {"two, three and four bytes", "us\xC3\xA9r \xE2\x82\xAC \xF0\x9F\x98\x80",
         "us\xC3\xA9r \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a Latin-1 byte", "us\xE9r", "us\\u00E9r"},
        {"a stray continuation byte", "\xA9x", "\\u00A9x"},
        {"an overlong form", "\xC0\xAF", "\\u00C0\\u00AF"},
        {"a surrogate", "\xED\xA0\x80", "\\u00ED\\u00A0\\u0080"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\u00F4\\u0090\\u0080\\u0080"},
        {"cut short at the end", "a\xE2\x82", "a\\u00E2\\u0082"},
        {"a NUL within the length", std::string("a\0b", 3), "a\\u0000b"},
        {"a path", "/opt/vorn/users", "/opt/vorn/users"},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_append_json_utf8(&b, c.in.data(), static_cast<int>(c.in.size()));
        EXPECT_EQ(b.str(), c.want) << c.what;
    }
    Buf t;
    // A length of -1 measures the source; the result counts bytes, so one accented letter gives 2.
    EXPECT_EQ(vbuf_append_json_utf8(&t, "\xC3\xA9", -1), 2);
    EXPECT_EQ(vbuf_append_json_utf8(&t, nullptr, -1), 2);
    EXPECT_EQ(vbuf_append_json_utf8(nullptr, "x", -1), 0);
}

// UTF-16 comes out high byte first and without a mark. For 0x10FFFF, subtracting 0x10000 leaves
// 0xFFFFF, whose two halves of ten bits give DBFF and DFFF.
TEST(VbufFmtUnicode, Utf8AndUtf16) {
    struct Case {
        int ch;
        std::string utf8, utf16;
    } cases[] = {
        {0x41, "A", bytes({0x00, 0x41})},
        {0xE9, "\xC3\xA9", bytes({0x00, 0xE9})},
        {0x20AC, "\xE2\x82\xAC", bytes({0x20, 0xAC})},
        {0x10000, "\xF0\x90\x80\x80", bytes({0xD8, 0x00, 0xDC, 0x00})},
        {0x1F600, "\xF0\x9F\x98\x80", bytes({0xD8, 0x3D, 0xDE, 0x00})},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", bytes({0xDB, 0xFF, 0xDF, 0xFF})},
        {0x110000, "", ""},
    };
    for (const auto &c : cases) {
        Buf a, b;
        vbuf_append_utf8(&a, c.ch);
        vbuf_append_utf16(&b, c.ch);
        EXPECT_EQ(a.str(), c.utf8) << std::hex << c.ch;
        EXPECT_EQ(b.str(), c.utf16) << std::hex << c.ch;
    }
}

// Characters of the extension table take two bytes, 0x1B and a code, and unmapped ones add
// nothing. '@' maps to the byte 0, so results must be compared by length and not as C strings.
TEST(VbufFmtGsm, AsTabled) {
    struct Case {
        int ch;
        std::string want;
    } cases[] = {
        {'[', bytes({0x1B, 0x3C})},
        {0x20AC, bytes({0x1B, 0x65})},
        {0x0416, ""},
        {'@', bytes({0x00})},
        {'$', bytes({0x02})},
        {0xA4, bytes({0x24})},
        {0xA0, " "},
        {'`', ""},
        {'\r', "\r"},
        {0x394, bytes({0x10})},
        {0x3A6, bytes({0x12})},
        {0x393, bytes({0x13})},
        {0x39B, bytes({0x14})},
        {0x3A9, bytes({0x15})},
        {0x3A0, bytes({0x16})},
        {0x3A8, bytes({0x17})},
        {0x3A3, bytes({0x18})},
        {0x398, bytes({0x19})},
        {0x39E, bytes({0x1A})},
        {0x3B1, ""},  // lower-case alpha is not in GSM
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_append_gsm7(&b, c.ch);
        EXPECT_EQ(b.str(), c.want) << std::hex << c.ch;
    }
}

TEST(VbufFmtNull, MissingBufferAndSource) {
    EXPECT_EQ(vbuf_appendcdata(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_appendhex2(nullptr, "x", 1), 0);
    EXPECT_EQ(vbuf_append_replacing(nullptr, "x", 1, "x", "y"), 0);
    // These two return nothing to compare; the test only needs them to come back.
    vbuf_append_utf8(nullptr, 'a');
    vbuf_appendamount(nullptr, nullptr);
    Buf b;
    vbuf_append(&b, "k");
    // With a null source the one byte already present stays, and its length is returned.
    EXPECT_EQ(vbuf_appendcdata(&b, nullptr), 1);
    EXPECT_EQ(vbuf_appendurldata2(&b, nullptr, 5), 1);
    EXPECT_EQ(vbuf_append_json(&b, nullptr, -1), 1);
    EXPECT_EQ(vbuf_append_vbuf_hex(&b, nullptr), 1);
}

}  // namespace
