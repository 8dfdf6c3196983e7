/*
 * Checks the MD5 digest and the keyed HMAC built on it, first against fixed vectors and then
 * against the openssl command line. The helpers md5_of and hmac_of run one whole computation and
 * return it as lower-case hex, so tests compare plain strings. A digest needs MD5Init first, then
 * the data through MD5Update in pieces of any size, then MD5Final. The last test works in a
 * temporary directory and needs a shell with openssl on its path.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "foundation/strutil.h"

namespace {

std::string hex(const unsigned char d[16]) {
    // Two digits for each of the 16 bytes, plus the terminator at which the conversion to
    // std::string stops.
    char buf[33];
    hex_encode2(buf, d, 16);
    // The expected values and the openssl output are lower case. The cast is needed because
    // tolower is undefined for negative char values; the terminator passes through unchanged.
    for (char &c : buf) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return buf;
}

std::string md5_of(const std::string &s) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, s.data(), static_cast<uint32_t>(s.size()));
    unsigned char d[16];
    MD5Final(d, &ctx);
    return hex(d);
}

// A text_len of -2 means the real size of the text. It cannot be -1, because that value is itself
// under test and must reach hmac_md5 as given.
std::string hmac_of(const std::string &text, const std::string &key, int text_len = -2) {
    unsigned char d[16];
    hmac_md5(text.data(), text_len == -2 ? static_cast<int>(text.size()) : text_len, key.data(),
             static_cast<int>(key.size()), d);
    return hex(d);
}

TEST(Md5Digest, Rfc1321Vectors) {
    struct Case {
        std::string in;
        const char *want;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {[] {
             // 80 bytes, more than one 64-byte block, so the digest has to carry its state from
             // one block to the next.
             std::string s;
             for (int k = 0; k < 8; k++) s += "1234567890";
             return s;
         }(),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(md5_of(c.in), c.want) << c.in;
}

TEST(Md5Digest, PiecewiseFeedingAndBitCount) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "a", 1);
    MD5Update(&ctx, "b", 1);
    // An empty update with a null pointer must change neither the state nor the count.
    MD5Update(&ctx, nullptr, 0);
    MD5Update(&ctx, "c", 1);
    // The count is kept in bits, low word first: three bytes give 24.
    EXPECT_EQ(ctx.i[0], 24u);
    EXPECT_EQ(ctx.i[1], 0u);
    // Without an output buffer the result is still left in ctx.digest.
    MD5Final(nullptr, &ctx);
    EXPECT_EQ(hex(ctx.digest), "900150983cd24fb0d6963f7d28e17f72");
    unsigned char again[16];
    MD5Final(again, &ctx);  // the finished context keeps its digest
    EXPECT_EQ(hex(again), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Hmac, Rfc2202Vectors) {
    struct Case {
        std::string key, text;
        const char *want;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
                     "\x13\x14\x15\x16\x17\x18\x19",
                     25),
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases) EXPECT_EQ(hmac_of(c.text, c.key), c.want) << c.text;
    // A negative length counts as empty text, just like zero, so the bytes of "ignored" must not
    // enter the result.
    EXPECT_EQ(hmac_of("ignored", "key", -1), hmac_of("", "key"));
    EXPECT_EQ(hmac_of("ignored", "key", 0), hmac_of("", "key"));
    unsigned char d[16];
    hmac_md5("x", 1, nullptr, 0, d);  // empty key
    EXPECT_EQ(hex(d), hmac_of("x", ""));
}

TEST(Md5Openssl, AgreesWithOpensslDgst) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/md5_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // A fixed seed gives the same inputs and the same piece lengths on each run.
    std::mt19937 rng(1321);
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56
    // needs a second. 63, 64 and 65 lie around the block size itself.
    const int sizes[] = {55, 56, 63, 64, 65, 1000, 300000};
    const std::string key = "s3cr3t key";
    // The shell expands in* once, before the loop creates its .md5 and .hmac files, so those are
    // not hashed too. With -r the digest comes first on the line, where first_word picks it up.
    std::string cmd = "cd '" + dir + "' && for f in in*; do openssl dgst -md5 -r $f > $f.md5 && " +
                      "openssl dgst -md5 -hmac '" + key + "' -r $f > $f.hmac || exit 1; done";
    std::vector<std::string> inputs;
    for (size_t k = 0; k < std::size(sizes); k++) {
        std::string s;
        for (int i = 0; i < sizes[k]; i++) s.push_back(static_cast<char>(rng()));
        inputs.push_back(s);
        // The temporary stream is closed at the end of this statement, so the data is on file
        // before openssl reads it.
        std::ofstream(dir + "/in" + std::to_string(k), std::ios::binary) << s;
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (size_t k = 0; k < inputs.size(); k++) {
        auto first_word = [](const std::string &path) {
            std::ifstream f(path);
            std::string w;
            f >> w;
            return w;
        };
        std::string base = dir + "/in" + std::to_string(k);
        const std::string &s = inputs[k];

        // Fed in uneven pieces, as a stream reader would.
        MD5_CTX ctx;
        MD5Init(&ctx);
        for (size_t pos = 0; pos < s.size();) {
            // Pieces of 1 to 97 bytes start and end at changing offsets within the 64-byte blocks;
            // the minimum cuts the last piece to what is left.
            size_t n = std::min<size_t>(s.size() - pos, 1 + rng() % 97);
            MD5Update(&ctx, s.data() + pos, static_cast<uint32_t>(n));
            pos += n;
        }
        unsigned char d[16];
        MD5Final(d, &ctx);
        EXPECT_EQ(hex(d), first_word(base + ".md5")) << "size " << s.size();
        EXPECT_EQ(hmac_of(s, key), first_word(base + ".hmac")) << "size " << s.size();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
