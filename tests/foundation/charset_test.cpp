/*
 * Checks the conversions between GSM 7-bit, Latin-1, UCS-2 and UTF-8 text. Hand-written cases fix
 * the results for bad input, unmappable characters and the choice of encoding; the tables and bulk
 * conversions are then compared with perl's Encode and the iconv program, which must both be
 * installed. The converters append to a Buf whose bytes are compared with the expected string,
 * while decode runs one of the library's character readers to get code points. Bare charset
 * numbers in the cases are 1 for GSM-7, 2 for 8-bit, 3 for Latin-1, 4 for UCS2 and 32 for UTF-8.
 */
#include "foundation/charset.h"

#include <gtest/gtest.h>

#include "buf_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/vbuffmt.h"

namespace {

using buftest::Buf;

using buftest::bytes;

// Collects code points until the reader returns a negative value, so a character the reader drops
// leaves no trace in the result, while a replaced one shows as U+FFFD.
std::vector<int> decode(const std::string &s, int (*get)(conv_t *)) {
    conv_t c;
    conv_init(&c, s.data(), static_cast<int>(s.size()));
    std::vector<int> out;
    for (int ch; (ch = get(&c)) >= 0;) out.push_back(ch);
    return out;
}

// Built with the library's own encoder, so an expected value made here shares that encoder's
// mistakes; cases spelled out with bytes() do not.
std::string utf8(std::initializer_list<int> cps) {
    Buf b;
    for (int cp : cps) vbuf_append_utf8(&b, cp);
    return b.str();
}

// Gives big-endian units without a byte-order mark, the order the decoder assumes when no mark is
// present. A code point above U+FFFF becomes a surrogate pair.
std::string ucs2(std::initializer_list<int> cps) {
    Buf b;
    for (int cp : cps) vbuf_append_utf16(&b, cp);
    return b.str();
}

TEST(CharsetNames, ParseAndName) {
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"ucs-2", 4},  {"UCS2", 4},    {"Ia5", 1},     {"gsm7", 1},       {"GSM-7", 1},
        {"8bit", 2},   {"latin1", 3},  {"Latin-1", 3}, {"iso-8859-1", 3}, {"utf8", 32},
        {"UTF-8", 32}, {"32", 32},     {"99", 99},     {"0x10", 16},      {"010", 8},
        {"", 0},       {"latin9", -1}, {"3x", -1},     {"0x", -1},
    };
    // Numbers follow C notation, so "0x10" gives 16 and "010" gives 8, and they are not checked
    // against the known charsets: "99" gives 99. An empty text gives 0; an unknown name or a
    // number with a tail, such as "3x", gives -1.
    for (const auto &c : cases) EXPECT_EQ(charcode_parse(c.text), c.want) << c.text;
    EXPECT_STREQ(charset_name(0), "UNKNOWN");
    EXPECT_STREQ(charset_name(1), "GSM-7");
    EXPECT_STREQ(charset_name(2), "8BIT");
    EXPECT_STREQ(charset_name(3), "ISO-8859-1");
    EXPECT_STREQ(charset_name(4), "UCS2");
    EXPECT_STREQ(charset_name(16), "NUMERIC");
    EXPECT_STREQ(charset_name(32), "UTF8");
    EXPECT_STREQ(charset_name(5), "Unknown");
}

// A pair is joined as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): D83D DE00 gives 0x10000
// + 0xF400 + 0x200 = 0x1F600. Without a mark the order is big-endian, and a reversed mark in
// mid-text switches it from there on.
TEST(CharsetUcs2, ByteOrderAndSurrogates) {
    struct Case {
        std::string in;
        std::vector<int> want;
    } cases[] = {
        {bytes({0xFF, 0xFE, 0x41, 0x00}), {0x41}},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), {0x41}},
        {bytes({0x00, 0x41}), {0x41}},
        {bytes({0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}},
        {bytes({0xD8, 0x40, 0xDC, 0x00}), {0x20000}},
        {bytes({0xDE, 0x00, 0xD8, 0x3D}), {0x1F600}},  // low surrogate first
        {bytes({0xD8, 0x3D, 0x00, 0x41}), {0x41}},     // lone high surrogate dropped
        {bytes({0x00, 0x41, 0xDC, 0x00}), {0x41}},     // lone low surrogate at the end
        {bytes({0x00, 0x41, 0x00}), {0x41}},           // dangling byte
        {bytes({0x00, 0x41, 0xFF, 0xFE, 0x42, 0x00}), {0x41, 0x42}},  // order switches
        {bytes({0x00, 0x41, 0xFE, 0xFF, 0x00, 0x42}), {0x41, 0x42}},  // repeated mark dropped
        {"", {}},
        // a stray low surrogate never takes the high half of a valid pair
        {bytes({0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00}), {0xFFFD, 0x1F600}},
        {bytes({0xFF, 0xFE, 0x00, 0xDC, 0x3D, 0xD8, 0x00, 0xDE}), {0xFFFD, 0x1F600}},
        {bytes({0xDC, 0x00, 0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00}), {0xFFFD, 0x1F600}},
        {bytes({0x00, 0x41, 0xDF, 0xFF, 0xDB, 0xFF, 0xDF, 0xFF, 0x00, 0x42}),
         {0x41, 0xFFFD, 0x10FFFF, 0x42}},
        // a reversed pair is still joined where no valid pair follows
        {bytes({0xDE, 0x00, 0xD8, 0x3D, 0x00, 0x41}), {0x1F600, 0x41}},
        {bytes({0xDE, 0x00, 0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}), {0x1F600, 0x1F600}},
    };
    // A low surrogate followed by a high one is joined as a reversed pair unless the high one
    // starts a valid pair with the unit after it. In DC00 D83D DE00 it does, so DC00 becomes
    // U+FFFD and the pair survives. Two stray lows in a row before a pair still give a single
    // U+FFFD.
    for (const auto &c : cases) EXPECT_EQ(decode(c.in, get_ucs2), c.want);
}

TEST(CharsetUtf8, StrictDecoding) {
    const int R = CHARSET_REPLACEMENT_CHAR;
    struct Case {
        std::string in;
        std::vector<int> want;
    } cases[] = {
        {bytes({0x41, 0xC3, 0xA9, 0x80, 0x42}), {0x41, 0xE9, R, 0x42}},  // stray continuation
        {bytes({0xC0, 0xAF, 0x41}), {R, R, 0x41}},                       // overlong "/"
        {bytes({0xE0, 0x80, 0xAF}), {R, R, R}},                          // overlong 3-byte
        {bytes({0xED, 0xA0, 0x80, 0x41}), {R, R, R, 0x41}},              // surrogate U+D800
        {bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},                 // above U+10FFFF
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), {R, R, R, R, R}},        // 5-byte form
        {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), {R, R, R, R, R, R}},
        {bytes({0xFE, 0x41}), {R, 0x41}},
        {bytes({0xE2, 0x82, 0x41}), {R, 0x41}},  // truncated, resynchronised
        {bytes({0x41, 0xE2, 0x82}), {0x41, R}},  // truncated at the end
        {bytes({0xF0, 0x9F, 0x98, 0x80}), {0x1F600}},
        {bytes({0xEF, 0xBB, 0xBF, 0x41}), {0x41}},  // byte-order mark skipped
        {bytes({0xEF, 0xBB, 0xBF}), {0xFEFF}},      // too short to be taken as a mark
    };
    // One replacement covers the longest start of a valid sequence, or else a single byte. E2 82
    // before 41 is a valid start, hence one replacement, while E0 80 AF gives three, since 80 may
    // not follow E0 and neither 80 nor AF can start a character.
    for (const auto &c : cases) EXPECT_EQ(decode(c.in, get_utf8), c.want);
}

TEST(CharsetGsm, TablesRoundTrip) {
    // Every character of the default alphabet goes to UTF-8 and back.
    for (int code = 0; code < 128; code++) {
        if (code == 0x1B) continue;
        const std::string gsm(1, static_cast<char>(code));
        Buf u;
        EXPECT_EQ(xstrcharset2(gsm.data(), 1, CHARCODE_GSM7, CHARCODE_UTF8, &u), CHARCODE_UTF8);
        Buf back;
        EXPECT_EQ(xstrcharset2(u.str().data(), static_cast<int>(u.str().size()), CHARCODE_UTF8,
                               CHARCODE_GSM7, &back),
                  CHARCODE_GSM7);
        EXPECT_EQ(back.str(), gsm) << "code " << code;
        std::vector<int> cps = decode(u.str(), get_utf8);
        ASSERT_EQ(cps.size(), 1u);
        EXPECT_EQ(cps[0], gsm_to_unicode[code]);
    }
    // Every character of the extension table (the escaped escape reads as
    // a plain space, which goes back unescaped).
    for (int code = 0; code < 128; code++) {
        if (gsm_to_iso88591_2[code] < 0 || code == 0x1B) continue;
        const std::string gsm = bytes({0x1B, code});
        Buf u;
        xstrcharset2(gsm.data(), 2, CHARCODE_GSM7, CHARCODE_UTF8, &u);
        // The entries are code points, not Latin-1 bytes: the euro sign at 0x65 is 0x20AC.
        EXPECT_EQ(decode(u.str(), get_utf8), std::vector<int>{gsm_to_iso88591_2[code]});
        Buf back;
        xstrcharset2(u.str().data(), static_cast<int>(u.str().size()), CHARCODE_UTF8, CHARCODE_GSM7,
                     &back);
        EXPECT_EQ(back.str(), gsm) << "extension code " << code;
    }
    // The Latin-1 table is the inverse of the default alphabet.
    for (int ch = 0; ch < 256; ch++) {
        int code = iso88591_to_gsm[ch];
        // Skips characters without a plain GSM code of their own: negative entries have none, 0x1B
        // only announces an escape, and the no-break space shares 0x20 with the space, so its
        // entry does not map back.
        if (code < 0 || code == 0x1B || ch == 0xA0) continue;
        EXPECT_EQ(gsm_to_unicode[code], ch) << "Latin-1 " << ch;
        EXPECT_EQ(sevenbit_to_gsm[ch], ch < 128 ? code : -1);
    }
}

// Runs a perl program and returns its standard output.
std::string run_perl(const std::string &program) {
    // The shell gets the program in single quotes, so the perl text must not contain one; the
    // programs below use double quotes throughout.
    std::string cmd = "perl -MEncode -e '" + program + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for perl and gives its exit status, so a missing perl or Encode module fails
    // here instead of looking like an empty table.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Lines "key value..." of hex numbers into a map from key to the values.
std::map<int, std::vector<int>> hex_lines(const std::string &text) {
    std::map<int, std::vector<int>> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        std::stringstream ls(line);
        int key;
        // The line "165 20AC" becomes key 0x165 with the single value 0x20AC; a key alone gets an
        // empty list.
        ls >> std::hex >> key;
        std::vector<int> values;
        for (int v; ls >> std::hex >> v;) values.push_back(v);
        out[key] = values;
    }
    return out;
}

// The GSM 03.38 tables against an implementation written by others
// (perl's Encode::GSM0338), so a typo mirrored in both directions of our
// own tables still shows. Deliberate local rules are the only exceptions:
// no page break (1B 0A, form feed), 1B 1B reads as a space, and the
// no-break space is sent as a space.
TEST(CharsetGsm, TablesAgreeWithPerlGsm0338) {
    // Prints each code perl can decode, a plain one under the code itself and an escaped one under
    // 0x100 plus the code, so 1B 65 appears as 165. FB_CROAK makes an unmapped code die, eval
    // turns that into undef and the line is left out; a missing key therefore means that perl has
    // no such character.
    auto dec = hex_lines(run_perl(
        "for my $c (0..127) { next if $c == 0x1B;"
        " for my $esc (0, 1) { my $in = ($esc ? \"\\x1B\" : \"\") . chr($c);"
        "  my $s = eval { decode(\"gsm0338\", $in, Encode::FB_CROAK) }; next unless defined $s;"
        "  printf \"%X\", $esc * 0x100 + $c;"
        "  printf \" %X\", ord($_) for split //, $s; print \"\\n\" } }"));
    ASSERT_GE(dec.size(), 127u + 9u);
    for (int code = 0; code < 128; code++) {
        if (code == 0x1B) continue;
        EXPECT_EQ(dec[code], std::vector<int>{gsm_to_unicode[code]}) << "GSM code " << code;
        // Asked with count before dec[0x100 + code] is read, since operator[] would add an empty
        // entry for a missing key.
        const bool perl_has = dec.count(0x100 + code) != 0;
        const int ours = gsm_to_iso88591_2[code];
        if (code == 0x0A) {
            EXPECT_TRUE(perl_has);
            EXPECT_EQ(ours, -1);  // page break left out
            continue;
        }
        EXPECT_EQ(perl_has, ours >= 0) << "extension code " << code;
        if (perl_has) {
            EXPECT_EQ(dec[0x100 + code], std::vector<int>{ours}) << "extension " << code;
        }
    }
    // The loop skips this code, so the space for a doubled escape is checked here.
    EXPECT_EQ(gsm_to_iso88591_2[0x1B], 0x20);

    // Encoding: every Latin-1 character, the Greek capitals and the euro sign.
    auto enc =
        hex_lines(run_perl("for my $c (0..255, 0x391..0x3A9, 0x20AC) { my $in = chr($c);"
                           " my $s = eval { encode(\"gsm0338\", $in, Encode::FB_CROAK) };"
                           " next unless defined $s; printf \"%X\", $c;"
                           " printf \" %X\", ord($_) for split //, $s; print \"\\n\" }"));
    ASSERT_GE(enc.size(), 100u);
    std::vector<int> cps;
    for (int c = 0; c < 256; c++) cps.push_back(c);
    for (int c = 0x391; c <= 0x3A9; c++) cps.push_back(c);
    cps.push_back(0x20AC);
    for (int cp : cps) {
        Buf b;
        vbuf_append_gsm7(&b, cp);
        std::vector<int> ours;
        for (char ch : b.str()) ours.push_back(static_cast<unsigned char>(ch));
        if (cp == 0x0C) {
            EXPECT_TRUE(ours.empty());  // no page break
        } else if (cp == 0xA0) {
            EXPECT_EQ(ours, std::vector<int>{0x20});
        } else {
            // No line from perl means no GSM form, and then vbuf_append_gsm7 must have appended
            // nothing at all, not a fill character.
            std::vector<int> want = enc.count(cp) ? enc[cp] : std::vector<int>{};
            EXPECT_EQ(ours, want) << "code point " << cp;
        }
    }
}

TEST(CharsetGsm, Decoding) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {bytes({0x1B, 0x65}), "?"},  // euro sign: not Latin-1
        {bytes({0x1B, 0x1B}), " "},
        {bytes({0x1B, 0x41}), "A"},
        {bytes({0x1B, 0x3C, 0x00}), "[@"},
        {bytes({0x10, 0x61}), "?a"},  // Greek capital Delta
        {bytes({0x61, 0x80, 0x62}), "ab"},
        {bytes({0x61, 0x1B}), "a"},
        {bytes({0x24, 0x02, 0x5B, 0x7F}), "\xA4$\xC4\xE0"},
    };
    // An escape before a code without an extension entry falls back to the default alphabet, so 1B
    // 41 gives A. Bytes above 127 are dropped, as is an escape at the end, and the fill '?' stands
    // for characters outside Latin-1.
    for (const auto &c : cases) {
        Buf b;
        conv_gsm_to_iso88591(c.in.data(), static_cast<int>(c.in.size()), &b, '?');
        EXPECT_EQ(b.str(), c.want);
    }
    // In the recoder a high byte also cancels a pending escape.
    Buf r;
    std::string in = bytes({0x1B, 0x80, 0x3C});
    EXPECT_EQ(recode(in.data(), 3, CHARCODE_GSM7, &r, QSP_ENCODING_UTF8), CHARCODE_UTF8);
    EXPECT_EQ(r.str(), "<");
}

TEST(CharsetGsm, Encoding) {
    struct Case {
        std::string in;
        bool sevenbit;
        std::string want;
    } cases[] = {
        {bytes({0x61, 0x5B, 0x62}), false, bytes({0x61, 0x1B, 0x3C, 0x62})},
        {bytes({0x61, 0x7C, 0x62}), true, bytes({0x61, 0x1B, 0x40, 0x62})},
        {"a\r\nb", false, "a\nb"},  // carriage returns dropped
        {bytes({0xE9, 0x60, 0xFF}), false, bytes({0x05, '?', '?'})},
        {bytes({0xE9}), true, "?"},  // 7-bit input has nothing above 127
        {bytes({0xA0, '@'}), false, bytes({0x20, 0x00})},
    };
    for (const auto &c : cases) {
        Buf b;
        int n = static_cast<int>(c.in.size());
        if (c.sevenbit)
            conv_7bit_to_gsm(c.in.data(), n, &b, '?');
        else
            conv_iso88591_to_gsm(c.in.data(), n, &b, '?');
        EXPECT_EQ(b.str(), c.want);
    }
    struct Utf8Case {
        std::string in, want;
    } ucases[] = {
        {utf8({0xC4}), bytes({0x5B})},
        {utf8({0x20AC}), "?"},  // this converter maps only Latin-1 code points
        {utf8({'a', '\r', '\n', '~'}), bytes({'a', '\r', '\n', 0x1B, 0x3D})},
        {bytes({'a', 0xC3, 'b'}), "a?b"},  // invalid UTF-8 replaced, text goes on
    };
    // Unlike conv_iso88591_to_gsm, which drops carriage returns, this converter keeps them. In the
    // broken sequence only C3 is replaced; the b after it is kept.
    for (const auto &c : ucases) {
        Buf b;
        conv_utf8_to_gsm(c.in.data(), static_cast<int>(c.in.size()), &b, '?');
        EXPECT_EQ(b.str(), c.want);
    }
    Buf dropped;
    // A fill of -1 leaves unmappable characters out instead of replacing them.
    conv_iso88591_to_gsm("a`b", 3, &dropped, -1);
    EXPECT_EQ(dropped.str(), "ab");
}

TEST(CharsetConvert, PairConverters) {
    Buf a;
    std::string u = utf8({'x', 0x1F600, 0xFEFF, 0xE9});
    conv_utf8_to_ucs2(u.data(), static_cast<int>(u.size()), &a);
    EXPECT_EQ(a.str(), bytes({0x00, 'x', 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0xE9}));

    Buf l;
    // The invalid byte FF and the three-byte euro sign cost one '?' each: the fill counts
    // characters, not bytes.
    std::string bad = bytes({'a', 0xC3, 0xA9, 0xFF, 'b', 0xE2, 0x82, 0xAC});
    conv_utf8_to_latin1(bad.data(), static_cast<int>(bad.size()), &l, '?');
    EXPECT_EQ(l.str(), bytes({'a', 0xE9, '?', 'b', '?'}));

    Buf l2;
    // This converter takes no fill. A run of unmappable characters becomes one space, and a run at
    // the very start becomes nothing, so the six characters here shrink to "a b ".
    std::string in = ucs2({0x416, 'a', 0x416, 0x417, 'b', 0x416});
    conv_ucs2_to_latin1(in.data(), static_cast<int>(in.size()), &l2);
    EXPECT_EQ(l2.str(), "a b ");

    Buf w;
    conv_latin1_to_ucs2("\xE9z", 2, &w);
    EXPECT_EQ(w.str(), bytes({0x00, 0xE9, 0x00, 'z'}));

    Buf v;
    std::string in2 = bytes({0xFF, 0xFE, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE});
    conv_ucs2_to_utf8(in2.data(), static_cast<int>(in2.size()), &v);
    EXPECT_EQ(v.str(), utf8({0x20AC, 0x1F600}));

    std::vector<int> seen;
    ucs2_foreach(
        in2.data(), static_cast<int>(in2.size()),
        [](void *obj, int ch) { static_cast<std::vector<int> *>(obj)->push_back(ch); }, &seen);
    EXPECT_EQ(seen, (std::vector<int>{0x20AC, 0x1F600}));

    Buf r;
    // ED A0 80 would encode U+D800, so each of its three bytes turns into U+FFFD, just as get_utf8
    // reads them.
    std::string invalid = bytes({'a', 0xED, 0xA0, 0x80, 'b'});  // encoded surrogate
    conv_utf8_to_ucs2(invalid.data(), static_cast<int>(invalid.size()), &r);
    EXPECT_EQ(r.str(), ucs2({'a', 0xFFFD, 0xFFFD, 0xFFFD, 'b'}));

    Buf n;
    EXPECT_EQ(conv_utf8_to_ucs2(nullptr, 5, &n), 0);
}

// GSM-7 is taken if it is allowed and everything fits, then Latin-1, then the shorter of UTF-8 and
// UTF-16. U+00E2 U+4E2D takes 2 + 3 = 5 bytes in UTF-8 and 4 in UTF-16, so UTF-16 wins, whereas
// U+00E2 U+0416 takes 4 in both.
TEST(CharsetRecode, ChoosesBestEncoding) {
    const int gsm_latin = QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_LATIN1;
    const int usual = gsm_latin | QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16;
    std::string cjk, cjk16;
    // Forty characters of three bytes make 120 bytes in UTF-8 against 80 in UTF-16.
    for (int k = 0; k < 40; k++) {
        cjk += utf8({0x4E2D});
        cjk16 += ucs2({0x4E2D});
    }
    struct Case {
        std::string in;
        int src, allowed, want_code;
        std::string want;
    } cases[] = {
        {utf8({'h', 0xE9, 'l', 'l', 'o'}), 32, gsm_latin, 1, bytes({'h', 0x05, 'l', 'l', 'o'})},
        {utf8({0xFC, 0x20AC}), 32, QSP_ENCODING_LATIN1, 3, bytes({0xFC, 0x20})},
        {utf8({0xFC, 0x20AC}), 32, usual, 1, bytes({0x7E, 0x1B, 0x65})},
        {utf8({0xE2, 0x4E2D}), 32, usual, 4, ucs2({0xE2, 0x4E2D})},         // 4 bytes beat 5
        {utf8({0xE2, 0x416}), 32, usual, 32, utf8({0xE2, 0x416})},          // a tie keeps UTF-8
        {utf8({'a', 'b', 0x416}), 32, usual, 32, utf8({'a', 'b', 0x416})},  // 4 vs 6
        {cjk, 32, QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16, 4, cjk16},
        {utf8({'a', 0x416, 0x417, 'b'}), 32, QSP_ENCODING_GSM_DEFAULT, 1, "a b"},
        {utf8({'a', 0x416}), 32, QSP_ENCODING_UTF8_JSON, 32, "a\\u0416"},
        {utf8({'a', 0x416}), 32, QSP_ENCODING_RAW, 0, ""},
        {"\xE9", 3, QSP_ENCODING_UTF8, 32, "\xC3\xA9"},
        {"123", 16, usual, 1, ""},
        {bytes({0x00, 0x41, 0x03, 0xA9}), 4, gsm_latin, 1, bytes({0x41, 0x15})},
        // Invalid UTF-8 costs one character, not the rest of the message.
        {bytes({'a', 0xFF, 0xC0, 'b'}), 32, gsm_latin, 1, "a b"},
        {bytes({'a', 0xFF, 'b'}), 32, QSP_ENCODING_UTF8, 32, bytes({'a', 0xEF, 0xBF, 0xBD, 'b'})},
    };
    for (const auto &c : cases) {
        Buf out;
        // If only GSM-7 or Latin-1 is allowed, what does not fit becomes a space, one for a whole
        // run: a, U+0416, U+0417, b gives "a b". The raw flag yields code 0 and no output; numeric
        // input, code 16, reports GSM-7 but likewise writes nothing.
        int got = recode(c.in.data(), static_cast<int>(c.in.size()), c.src, &out, c.allowed);
        EXPECT_EQ(got, c.want_code) << c.in;
        EXPECT_EQ(out.str(), c.want) << c.in;
    }
}

TEST(CharsetRecode, LongTextLeavesTheStack) {
    std::string in;
    for (int k = 0; k < 3000; k++) in += utf8({0x416});
    Buf out;
    EXPECT_EQ(recode(in.data(), static_cast<int>(in.size()), CHARCODE_UTF8, &out,
                     QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16 | QSP_ENCODING_UTF8_JSON),
              CHARCODE_UTF8);
    EXPECT_EQ(out.str(), in);  // 6000 bytes in UTF-8 and UTF-16 alike: UTF-8 kept
}

TEST(CharsetConvert, BetweenCharcodes) {
    Buf same;
    // Equal source and target codes copy the bytes as they are, even FF.
    EXPECT_EQ(xstrcharset2("ab\xFF", 3, 2, 2, &same), 2);
    EXPECT_EQ(same.str(), "ab\xFF");

    Buf latin;
    std::string u = utf8({'a', 0x416, 0x417, 'b', 0x20AC});
    EXPECT_EQ(xstrcharset2(u.data(), static_cast<int>(u.size()), 32, 3, &latin), 3);
    EXPECT_EQ(latin.str(), "a b ");

    Buf raw;
    // There is no conversion from UTF-8 text to 8-bit data: the result is 0 and the buffer stays
    // empty.
    EXPECT_EQ(xstrcharset2("abc", 3, 32, CHARCODE_8BIT, &raw), 0);
    EXPECT_EQ(raw.str(), "");

    // This form returns a new buffer that the caller destroys, where xstrcharset2 appends to the
    // one it is given.
    vbuf_t *w = xstrcharset("\xE9", 1, 3, 4);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w->ptr, w->len), bytes({0x00, 0xE9}));
    vbuf_destroy(w);
}

// Shrinking is all or nothing: one character outside the wanted charset, or an odd byte count,
// gives a null buffer and no fill character. The euro sign fits GSM-7 as 1B 65 and Latin-1 as A4
// but is refused for 8-bit, where U+00E9 passes as E9.
TEST(CharsetShrink, Ucs2ToGsmOrLatin1) {
    struct Case {
        std::string in;
        int desired;
        bool fits;
        std::string want;
    } cases[] = {
        {ucs2({0x394, 0x3A9, 0x20AC}), 1, true, bytes({0x10, 0x15, 0x1B, 0x65})},
        {ucs2({0x105}), 3, false, ""},
        {ucs2({'a', 0x20AC}), 3, true, bytes({'a', 0xA4})},
        {ucs2({'[', '\r', 0xE9}), 1, true, bytes({0x1B, 0x3C, 0x0D, 0x05})},
        {ucs2({'`'}), 1, false, ""},
        {ucs2({0x3B1}), 1, false, ""},
        {ucs2({'a', 0xE9}), 2, true, "a\xE9"},
        {ucs2({0x20AC}), 2, false, ""},
        {bytes({0x00, 0x41, 0x00}), 1, false, ""},
        {"", 1, true, ""},  // an empty text fits: GSM-7, not "no"
        {"", 3, true, ""},
    };
    for (const auto &c : cases) {
        // Starts from a pointer no call would return, so a null seen afterwards must have been
        // written by xstrshrink; the -1 values do the same for length and code.
        vbuf_t *out = reinterpret_cast<vbuf_t *>(1);
        int len = -1, code = -1;
        xstrshrink(c.in.data(), static_cast<int>(c.in.size()), &out, &len, c.desired, &code);
        if (!c.fits) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out->ptr, out->len), c.want);
        EXPECT_EQ(len, static_cast<int>(c.want.size()));
        EXPECT_EQ(code, c.desired);
        vbuf_destroy(out);
    }
}

// --- cross-check against glibc iconv ---------------------------------------

class CharsetIconv : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/charset_test.XXXXXX";
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and dir_ is still empty then; the check keeps rm
        // from being called with an empty path.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Runs iconv over data and returns its output; options go before the
    // encodings ("-c" drops what cannot be converted).
    std::string iconv(const std::string &data, const char *from, const char *to,
                      const char *options = "") {
        std::string in = dir_ + "/in", out = dir_ + "/out";
        // The temporary stream is closed at the end of this statement, so the data is complete
        // before iconv opens the file. Each call overwrites the files of the one before.
        std::ofstream(in, std::ios::binary) << data;
        std::string cmd = std::string("iconv ") + options + " -f " + from + " -t " + to + " '" +
                          in + "' > '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::stringstream ss;
        ss << std::ifstream(out, std::ios::binary).rdbuf();
        return ss.str();
    }

    std::string dir_;
};

// Random code points over every plane that matters, astral ones included;
// byte-order marks are left out since both sides treat them as marks.
std::vector<std::u32string> random_texts(int count) {
    std::mt19937 rng(20240305);
    // Kinds 4 and 5 both fall to the default branch, so about a third of the characters need
    // surrogate pairs; a length of 0 yields empty texts too.
    std::uniform_int_distribution<int> len(0, 40), kind(0, 5);
    std::vector<std::u32string> texts;
    for (int t = 0; t < count; t++) {
        std::u32string s;
        for (int n = len(rng); n > 0; n--) {
            char32_t cp;
            switch (kind(rng)) {
                case 0:
                    cp = std::uniform_int_distribution<int>(1, 0x7F)(rng);
                    break;
                case 1:
                    cp = std::uniform_int_distribution<int>(0x80, 0xFF)(rng);
                    break;
                case 2:
                    cp = std::uniform_int_distribution<int>(0x100, 0x7FF)(rng);
                    break;
                case 3:
                    cp = std::uniform_int_distribution<int>(0x800, 0xFFFD)(rng);
                    break;
                default:
                    cp = std::uniform_int_distribution<int>(0x10000, 0x10FFFF)(rng);
                    break;
            }
            // The range from 0x800 to 0xFFFD runs across the surrogates, which are not characters
            // and have no valid UTF-32 form for iconv to read, so they turn into 'x'.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF || cp == 0xFFFE) cp = 'x';
            s.push_back(cp);
        }
        texts.push_back(s);
    }
    return texts;
}

std::string utf32be(const std::u32string &s) {
    std::string out;
    for (char32_t cp : s) {
        out.push_back(static_cast<char>(cp >> 24));
        out.push_back(static_cast<char>(cp >> 16));
        out.push_back(static_cast<char>(cp >> 8));
        out.push_back(static_cast<char>(cp));
    }
    return out;
}

// The generated texts joined, each ended by a line feed, so one iconv run
// covers them all and line k of every encoding is text k.
std::vector<std::string> split_lines(const std::string &s, size_t unit) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i + unit <= s.size(); i += unit) {
        std::string u = s.substr(i, unit);
        // Looks at the whole unit, because a last byte of 0A alone proves nothing: U+010A is 01 0A
        // in UTF-16BE. Only zeros before the final 0A make a line feed.
        bool lf = u.back() == '\n' && u.find_first_not_of('\0') == unit - 1;
        if (lf) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += u;
        }
    }
    // Text after the last line feed is not returned, so callers must end every line with one.
    return out;
}

TEST_F(CharsetIconv, Utf8AndUtf16AgreeWithIconv) {
    auto texts = random_texts(3000);
    std::string all;
    for (auto &t : texts) {
        // Changed through the reference, so texts still holds exactly what goes to iconv. A line
        // feed inside a text would shift the numbers of all later lines.
        for (char32_t &cp : t)
            if (cp == '\n') cp = 'y';
        all += utf32be(t + U"\n");
    }
    std::string u8 = iconv(all, "UTF-32BE", "UTF-8");
    std::string u16 = iconv(all, "UTF-32BE", "UTF-16BE");
    std::string u16le = iconv(all, "UTF-32BE", "UTF-16LE");

    std::vector<std::string> lines8;
    {
        // Splitting on the byte works here, as 0A never occurs inside a multi-byte UTF-8 sequence.
        std::stringstream ss(u8);
        for (std::string line; std::getline(ss, line);) lines8.push_back(line);
    }
    auto lines16 = split_lines(u16, 2);
    ASSERT_EQ(lines8.size(), texts.size());
    ASSERT_EQ(lines16.size(), texts.size());

    for (size_t k = 0; k < texts.size(); k++) {
        std::vector<int> want(texts[k].begin(), texts[k].end());
        ASSERT_EQ(decode(lines8[k], get_utf8), want) << "text " << k;
        ASSERT_EQ(decode(lines16[k], get_ucs2), want) << "text " << k;

        const std::string &s8 = lines8[k], &s16 = lines16[k];
        Buf to16, to8, rec16, rec8;
        conv_utf8_to_ucs2(s8.data(), static_cast<int>(s8.size()), &to16);
        conv_ucs2_to_utf8(s16.data(), static_cast<int>(s16.size()), &to8);
        xstrcharset2(s8.data(), static_cast<int>(s8.size()), 32, 4, &rec16);
        xstrcharset2(s16.data(), static_cast<int>(s16.size()), 4, 32, &rec8);
        ASSERT_EQ(to16.str(), s16) << "text " << k;
        ASSERT_EQ(to8.str(), s8) << "text " << k;
        ASSERT_EQ(rec16.str(), s16) << "text " << k;
        ASSERT_EQ(rec8.str(), s8) << "text " << k;
    }

    // Little-endian with a byte-order mark, all texts at once.
    std::string marked = bytes({0xFF, 0xFE}) + u16le;
    Buf all8;
    conv_ucs2_to_utf8(marked.data(), static_cast<int>(marked.size()), &all8);
    // Equality also shows that the mark was swallowed and not written out as EF BB BF.
    EXPECT_EQ(all8.str(), u8);
}

// UTF-16 with stray surrogates around valid pairs: every valid pair comes
// out as iconv reads it, and each stray low surrogate before a pair is the one
// U+FFFD (iconv -c drops it).
TEST_F(CharsetIconv, StraySurrogatesLeaveValidPairsWhole) {
    const std::vector<std::string> cases = {
        bytes({0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00}),
        bytes({0x00, 0x41, 0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x42}),
        bytes({0xDF, 0xFF, 0xDB, 0xFF, 0xDF, 0xFF, 0xDC, 0x01, 0xD8, 0x00, 0xDC, 0x00}),
        bytes({0xDC, 0x00, 0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00, 0x20, 0xAC}),
        bytes({0xD8, 0x3D, 0x00, 0x41, 0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00}),
    };
    // The number of U+FFFD expected in each case. The third has a stray low before each of two
    // pairs, hence 2; the fourth has two strays in a row that count once; in the fifth the lone
    // D83D is dropped without a replacement.
    const std::vector<int> strays = {1, 1, 2, 1, 1};
    std::string all;
    for (const std::string &c : cases) all += c + bytes({0x00, 0x0A});
    // The -c option lets iconv pass over the stray surrogates, and UTF-32BE output gives one
    // four-byte unit per character.
    auto lines = split_lines(iconv(all, "UTF-16BE", "UTF-32BE", "-c"), 4);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE("case " + std::to_string(k));
        std::vector<int> want;
        for (size_t i = 0; i + 4 <= lines[k].size(); i += 4) {
            const auto *u = reinterpret_cast<const unsigned char *>(lines[k].data() + i);
            want.push_back(u[0] << 24 | u[1] << 16 | u[2] << 8 | u[3]);
        }
        // Separates real characters from replacements: the characters must match iconv, and the
        // number of replacements must match strays.
        std::vector<int> got = decode(cases[k], get_ucs2), kept;
        for (int ch : got)
            if (ch != 0xFFFD) kept.push_back(ch);
        EXPECT_EQ(kept, want);
        EXPECT_EQ(static_cast<int>(got.size() - kept.size()), strays[k]);
    }
}

TEST_F(CharsetIconv, Latin1AgreesWithIconv) {
    std::string every;
    for (int b = 0; b < 256; b++) every.push_back(static_cast<char>(b));
    std::mt19937 rng(7);
    std::string all = every;
    for (int k = 0; k < 2000; k++) {
        int n = std::uniform_int_distribution<int>(0, 30)(rng);
        for (int i = 0; i < n; i++)
            all.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)));
    }
    std::string u8 = iconv(all, "ISO-8859-1", "UTF-8");
    std::string u16 = iconv(all, "ISO-8859-1", "UTF-16BE");
    const int n = static_cast<int>(all.size());

    Buf to8, to16, from8, from16;
    xstrcharset2(all.data(), n, 3, 32, &to8);
    conv_latin1_to_ucs2(all.data(), n, &to16);
    // The input holds Latin-1 characters only, so the '?' should not be needed, and a wrong
    // replacement would break the comparison with all.
    conv_utf8_to_latin1(u8.data(), static_cast<int>(u8.size()), &from8, '?');
    conv_ucs2_to_latin1(u16.data(), static_cast<int>(u16.size()), &from16);
    EXPECT_EQ(to8.str(), u8);
    EXPECT_EQ(to16.str(), u16);
    EXPECT_EQ(from8.str(), all);
    EXPECT_EQ(from16.str(), all);

    // And the other way: text beyond Latin-1 goes where iconv says it fits.
    Buf rec;
    // GSM-7 is not in the allowed set and every character fits Latin-1, so code 3 wins over UTF-8.
    EXPECT_EQ(recode(u8.data(), static_cast<int>(u8.size()), 32, &rec,
                     QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8),
              3);
    EXPECT_EQ(rec.str(), all);
}

}  // namespace
