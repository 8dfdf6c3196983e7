// Punycode: the RFC 3492 samples and edge cases, both ways, checked against
// python's own codec as an independent oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/punycode.h"

namespace {

// Checks punycode_encode and punycode_decode against fixed strings, against each other and against
// python's codec. The tests write text as UTF-8, utf8_to_cps turns it into code points, and the
// encode and decode wrappers supply the output buffer and hand back the status. On failure both
// wrappers return an empty result, so tests of errors look at the status instead.
std::vector<punycode_uint> utf8_to_cps(const std::string &s) {
    std::vector<punycode_uint> out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the number of bytes that follow. For ü, C3 BC, n is 1, C3 leaves 3,
        // and 3 << 6 with 3C added gives FC. Nothing is validated, so the input must be
        // well-formed UTF-8.
        int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        punycode_uint cp = n == 0 ? c : c & (0x3F >> n);
        for (int k = 1; k <= n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n + 1;
    }
    return out;
}

std::string encode(const std::vector<punycode_uint> &cps, punycode_status *st = nullptr,
                   punycode_uint cap = 512) {
    std::string out(cap, '\0');
    // Goes in as the capacity and comes back as the length written, to which out is then cut.
    punycode_uint n = cap;
    punycode_status s = punycode_encode(static_cast<punycode_uint>(cps.size()), cps.data(), nullptr,
                                        &n, out.data());
    if (st != nullptr) *st = s;
    if (s != punycode_success) return "";
    out.resize(n);
    return out;
}

std::vector<punycode_uint> decode(const std::string &in, punycode_status *st = nullptr,
                                  punycode_uint cap = 512) {
    // The capacity here counts code points, not bytes.
    std::vector<punycode_uint> out(cap);
    punycode_uint n = cap;
    punycode_status s =
        punycode_decode(static_cast<punycode_uint>(in.size()), in.data(), &n, out.data(), nullptr);
    if (st != nullptr) *st = s;
    if (s != punycode_success) return {};
    out.resize(n);
    return out;
}

// python3's punycode codec on the UTF-8 text; "" when python is missing.
std::string oracle(const std::string &utf8) {
    std::string hex;
    // unsigned char matters: a negative char would be widened and print as ffffffc3 instead of c3.
    for (unsigned char c : utf8) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    // The text travels as hex so that quotes, spaces or a $, as in one of the samples, mean
    // nothing to the shell.
    std::string cmd = "/usr/bin/python3 -c \"import sys; sys.stdout.write(bytes.fromhex('" + hex +
                      "').decode('utf-8').encode('punycode').decode('ascii'))\" 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(Punycode, BuecherBothWays) {
    // The basic letters come first, then one number for the ü: (0xFC - 0x80) * 6 + 1 = 745, with 6
    // possible places and place 1 taken. In digits from a = 0 that is k (10), v (21), a (0).
    EXPECT_EQ(encode(utf8_to_cps("bücher")), "bcher-kva");
    EXPECT_EQ(decode("bcher-kva"), utf8_to_cps("bücher"));
}

TEST(Punycode, AllBasicGetsTheDelimiter) {
    EXPECT_EQ(encode(utf8_to_cps("example")), "example-");
    EXPECT_EQ(decode("example-"), utf8_to_cps("example"));
    EXPECT_EQ(encode({}), "");
}

// RFC 3492 section 7.1 samples (the Unicode forms), each against the
// encoding the RFC prints and python's codec, and back.
TEST(Punycode, RfcSamplesAgainstOracle) {
    struct sample_t {
        const char *utf8;
        const char *encoded;
    };
    const sample_t samples[] = {
        {"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
        {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
        {"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
        {"למההםפשוטלאמדבריםעברית", "4dbcagdahymbxekheh6e0a7fei0b"},
        {"なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
        {"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {"Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
        {"ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},
        {"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
        {"パフィーdeルンバ", "de-jg4avhby1noc0d"},
        {"そのスピードで", "d9juau41awczczp"},
        {"-> $1.00 <-", "-> $1.00 <--"},
    };
    // Asked once up front: without python the table is still checked, and the test fails once at
    // the end rather than at each sample.
    bool have_oracle = !oracle("b\xc3\xbc").empty();
    for (const auto &s : samples) {
        auto cps = utf8_to_cps(s.utf8);
        EXPECT_EQ(encode(cps), s.encoded) << s.utf8;
        EXPECT_EQ(decode(s.encoded), cps) << s.encoded;
        if (have_oracle) {
            // python lower-cases nothing and writes the same digits.
            EXPECT_EQ(encode(cps), oracle(s.utf8)) << s.utf8;
        }
    }
    EXPECT_TRUE(have_oracle) << "python3 punycode codec not found";
}

TEST(Punycode, BadInput) {
    punycode_status st;
    // A non-basic character before the last delimiter.
    decode("b\xc3\xbc-kva", &st);
    EXPECT_EQ(st, punycode_bad_input);
    // A character that is no digit, and a digit run cut short.
    decode("bcher-k!a", &st);
    EXPECT_EQ(st, punycode_bad_input);
    // z is digit 25, above the first threshold of 1, so another digit must follow, but the input
    // ends.
    decode("bcher-z", &st);
    EXPECT_EQ(st, punycode_bad_input);
}

TEST(Punycode, CapacityTooSmall) {
    punycode_status st;
    auto cps = utf8_to_cps("bücher");
    // "bcher-kva" has 9 characters: capacities 0 to 8 must fail and 9 fits exactly. Decoding gives
    // 6 code points, hence the 5 and 6 below.
    for (punycode_uint cap = 0; cap < 9; cap++) {
        encode(cps, &st, cap);
        EXPECT_EQ(st, punycode_big_output) << cap;
    }
    encode(cps, &st, 9);
    EXPECT_EQ(st, punycode_success);
    decode("bcher-kva", &st, 5);
    EXPECT_EQ(st, punycode_big_output);
    decode("bcher-kva", &st, 6);
    EXPECT_EQ(st, punycode_success);
}

TEST(Punycode, Overflow) {
    punycode_status st;
    // Deltas that need more than 32 bits.
    decode("99999999999999", &st);
    // 9 is digit 35, above the highest threshold of 26, so the number never ends and grows past 32
    // bits.
    EXPECT_EQ(st, punycode_overflow);
    // Code points are handled in rising order. After the first two, the step from 0x80000000 to
    // 0xFFFFFFF0 is multiplied by 3, which no longer fits.
    std::vector<punycode_uint> big = {0x7FFFFFFF, 0xFFFFFFF0u, 0x80};
    encode(big, &st);
    EXPECT_EQ(st, punycode_overflow);
}

TEST(Punycode, LongestLabelRoundTrip) {
    std::string label;
    // Gives 21 ü and 42 a. The 63 counts characters before encoding; the encoded form is longer.
    for (int i = 0; i < 63; i++) label += i % 3 == 0 ? "ü" : "a";
    auto cps = utf8_to_cps(label);
    std::string enc = encode(cps);
    ASSERT_FALSE(enc.empty());
    EXPECT_EQ(decode(enc), cps);
    std::string py = oracle(label);
    // An empty answer means python did not run, so only the round trip counts then.
    if (!py.empty()) {
        EXPECT_EQ(enc, py);
    }
}

}  // namespace
