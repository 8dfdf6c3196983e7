#include "message/udh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../foundation/buf_fixture.h"
#include "../foundation/log_fixture.h"

namespace {

using buftest::Buf;

// "05 00 03" -> the bytes.
std::string unhex(const char *text) {
    std::string out;
    unsigned v;
    int n;
    while (sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<char>(v));
        text += n;
    }
    return out;
}

std::string tohex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

std::string generate(const udh_t *udh) {
    Buf b;
    udh_generate(udh, &b);
    return b.str();
}

struct Parsed {
    udh_t *udh;
    int consumed;
    ~Parsed() { udh_free(udh); }
};

Parsed parse(const std::string &bytes, int available = -1) {
    Parsed p{nullptr, -7};
    if (available < 0) available = static_cast<int>(bytes.size());
    p.udh = udh_parse(nullptr, bytes.data(), &p.consumed, available);
    return p;
}

std::vector<std::pair<int, std::string>> raw_fields(const udh_t *udh) {
    std::vector<std::pair<int, std::string>> out;
    for (int i = 0; i < udh->fields.used; i++) {
        auto *f = static_cast<const udhfield_t *>(udh->fields.ptr[i]);
        if (f) out.emplace_back(f->type, std::string(f->data.ptr, f->data.len));
    }
    return out;
}

TEST(Udh, CreateDefaults) {
    udh_t *u = udh_create(UDH_FLAG_SINGLE_CONCAT);
    EXPECT_EQ(u->concatref, -1);
    EXPECT_EQ(u->concatmax, -1);
    EXPECT_EQ(u->concatseq, -1);
    EXPECT_EQ(u->port_tag, 5);
    EXPECT_EQ(u->sourceport, -1);
    EXPECT_EQ(u->destport, -1);
    EXPECT_EQ(u->flags, UDH_FLAG_SINGLE_CONCAT);
    EXPECT_EQ(u->fields.used, 0);
    EXPECT_GE(u->fields.allocated, 4);
    EXPECT_EQ(u->locking_table, 0);
    EXPECT_EQ(u->shift_table, 0);
    EXPECT_EQ(generate(u), "");
    EXPECT_EQ(udh_length(u), 0);
    udh_free_ptr(&u);
    EXPECT_EQ(u, nullptr);
    udh_free(nullptr);
    udh_free_ptr(nullptr);
    EXPECT_EQ(udh_duplicate(nullptr), nullptr);
}

// Accepted headers: the numbers they give and what generating gives back.
TEST(Udh, ParseAndGenerateTable) {
    struct Case {
        const char *in;
        int ref, max, seq, tag, src, dst;
        int shift, locking;
        const char *out;  // generated again
    } cases[] = {
        {"05 00 03 12 03 01", 0x12, 3, 1, 5, -1, -1, 0, 0, "05 00 03 12 03 01"},
        {"06 08 04 01 02 03 01", 0x102, 3, 1, 5, -1, -1, 0, 0, "06 08 04 01 02 03 01"},
        // A 16-bit reference below 256 comes back in the short form.
        {"06 08 04 00 12 03 02", 0x12, 3, 2, 5, -1, -1, 0, 0, "05 00 03 12 03 02"},
        {"04 04 02 10 20", -1, -1, -1, 4, 0x20, 0x10, 0, 0, "04 04 02 10 20"},
        {"06 05 04 12 34 56 78", -1, -1, -1, 5, 0x5678, 0x1234, 0, 0, "06 05 04 12 34 56 78"},
        // Elements come back ports first, then concatenation, then the rest.
        {"0F 00 03 07 02 01 0A 02 AA BB 05 04 00 50 00 51", 7, 2, 1, 5, 0x51, 0x50, 0, 0,
         "0F 05 04 00 50 00 51 00 03 07 02 01 0A 02 AA BB"},
        // The tables are read but never written.
        {"03 24 01 02", -1, -1, -1, 5, -1, -1, 2, 0, ""},
        {"06 25 01 03 24 01 04", -1, -1, -1, 5, -1, -1, 4, 3, ""},
        // A one-part message keeps its numbers but writes no concatenation.
        {"05 00 03 12 01 01", 0x12, 1, 1, 5, -1, -1, 0, 0, ""},
        // Empty header; an element without data.
        {"00", -1, -1, -1, 5, -1, -1, 0, 0, ""},
        {"02 70 00", -1, -1, -1, 5, -1, -1, 0, 0, "02 70 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in = unhex(c.in);
        Parsed p = parse(in);
        ASSERT_NE(p.udh, nullptr);
        EXPECT_EQ(p.consumed, static_cast<int>(in.size()));
        EXPECT_EQ(p.udh->concatref, c.ref);
        EXPECT_EQ(p.udh->concatmax, c.max);
        EXPECT_EQ(p.udh->concatseq, c.seq);
        EXPECT_EQ(p.udh->port_tag, c.tag);
        EXPECT_EQ(p.udh->sourceport, c.src);
        EXPECT_EQ(p.udh->destport, c.dst);
        EXPECT_EQ(p.udh->shift_table, c.shift);
        EXPECT_EQ(p.udh->locking_table, c.locking);
        const std::string out = generate(p.udh);
        EXPECT_EQ(tohex(out), c.out);
        EXPECT_EQ(udh_length(p.udh), static_cast<int>(out.size()));
    }
}

// Only the header's own bytes are consumed; the user data after it stays.
TEST(Udh, ConsumesOnlyTheHeader) {
    const std::string in = unhex("05 00 03 12 03 01 48 65 6C 6C 6F");
    Parsed p = parse(in);
    ASSERT_NE(p.udh, nullptr);
    EXPECT_EQ(p.consumed, 6);
}

// Refused headers. Once the length octet fits, consumed covers the header
// even when an element is refused, so a caller going on without a header
// skips its bytes rather than reading them as text.
TEST(Udh, RefusedTable) {
    struct Case {
        const char *in;
        int available;  // -1: all bytes
        int consumed;
    } cases[] = {
        {"05 00 03 12 02 03", -1, 6},     // sequence 3 of 2
        {"05 00 03 12 03", -1, 0},        // five bytes of six
        {"05 00 03 12 03 01", 5, 0},      // the caller has fewer bytes than L says
        {"06 00 03 12 03 01 00", -1, 7},  // elements do not fill L exactly
        {"05 00 02 12 03 01", -1, 6},     // concatenation element of length 2
        {"06 08 03 01 02 03 01", -1, 7},  // 16-bit concatenation of length 3
        {"04 04 03 10 20", -1, 5},        // 8-bit ports of length 3
        {"06 05 05 12 34 56 78", -1, 7},  // 16-bit ports of length 5
        {"03 24 02 01", -1, 4},           // shift table of length 2
        {"03 25 00 00", -1, 4},           // locking table of length 0
        {"04 0A 05 01 02", -1, 5},        // element longer than the room left
        {"01 00", -1, 2},                 // a lone IEI without its length
        {"05 0A 01 AA 0B 05", -1, 6},     // last element overruns L
        {"FF 00", -1, 0},                 // L beyond the bytes
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in = unhex(c.in);
        Parsed p = parse(in, c.available);
        EXPECT_EQ(p.udh, nullptr);
        EXPECT_EQ(p.consumed, c.consumed);
    }
}

// A refusal releases the header passed in (AddressSanitizer reports a leak
// when it does not, a double free when it is released twice).
TEST(Udh, EveryRefusalReleasesTheHeaderPassedIn) {
    const char *bad[] = {"05 00 03 12 02 03",   "05 00 03 12 03", "06 00 03 12 03 01 00",
                         "04 04 03 10 20",      "04 0A 05 01 02", "01 00",
                         "06 08 04 01 02 01 02"};
    for (const char *hex : bad) {
        SCOPED_TRACE(hex);
        const std::string in = unhex(hex);
        udh_t *u = udh_create(1);
        u->destport = 80;
        pbuf_append(&u->fields, udhfield_create(0x70, "xy", 2));
        int consumed = -1;
        u = udh_parse(u, in.data(), &consumed, static_cast<int>(in.size()));
        EXPECT_EQ(u, nullptr);
    }
    udh_t *u = udh_create(0);
    EXPECT_EQ(udh_parse(u, nullptr, nullptr, 5), nullptr);
    u = udh_create(0);
    EXPECT_EQ(udh_parse(u, "\x00", nullptr, 0), nullptr);
    u = udh_create(0);
    EXPECT_EQ(udh_parse_cdma(u, "\x12\x34\x56", nullptr, 3, 1), nullptr);
    u = udh_create(0);
    EXPECT_EQ(udh_parse_cdma(u, nullptr, nullptr, 8, 1), nullptr);
    EXPECT_EQ(udh_parse_cdma(nullptr, "\x12\x34\x56\x78", nullptr, 4, 1), nullptr);
}

TEST(Udh, RepeatableElementsAreKeptOthersReplaced) {
    Parsed p = parse(unhex("0D 0A 02 01 02 22 01 AA 0A 01 03 22 01 BB"));
    ASSERT_NE(p.udh, nullptr);
    using F = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(raw_fields(p.udh),
              (F{{0x0A, "\x01\x02"}, {0x0A, "\x03"}, {0x22, std::string("\xBB", 1)}}));
    for (int iei : {1, 7, 10, 21, 23, 25, 33}) EXPECT_TRUE(udh_repeatable(iei)) << iei;
    for (int iei : {0, 2, 6, 9, 22, 26, 32, 34, 0x70}) EXPECT_FALSE(udh_repeatable(iei)) << iei;
}

// Parsing into an existing header clears its raw elements but keeps the
// numbers the new bytes do not set.
TEST(Udh, ParseIntoExistingHeaderKeepsUnsetNumbers) {
    udh_t *u = udh_create(1);
    u->destport = 9200;
    u->sourceport = 9201;
    u->shift_table = 3;
    pbuf_append(&u->fields, udhfield_create(0x70, "old", 3));
    const std::string in = unhex("08 00 03 12 03 02 0A 01 55");
    int consumed = 0;
    udh_t *r = udh_parse(u, in.data(), &consumed, static_cast<int>(in.size()));
    ASSERT_EQ(r, u);
    EXPECT_EQ(consumed, 9);
    EXPECT_EQ(r->destport, 9200);
    EXPECT_EQ(r->sourceport, 9201);
    EXPECT_EQ(r->shift_table, 3);
    EXPECT_EQ(r->flags, 1);
    EXPECT_EQ(r->concatref, 0x12);
    using F = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(raw_fields(r), (F{{0x0A, "\x55"}}));
    udh_free(r);
}

TEST(Udh, GenerateForms) {
    struct Case {
        int tag, src, dst, ref, max, seq, flags;
        const char *out;
    } cases[] = {
        {4, 1, 1000, -1, -1, -1, 0, "06 05 04 03 E8 00 01"},  // 8-bit tag, port too large
        {4, 300, 80, -1, -1, -1, 0, "06 05 04 00 50 01 2C"},
        {4, -1, 80, -1, -1, -1, 0, "04 04 02 50 00"},  // no source port: 0
        {5, -1, 80, -1, -1, -1, 0, "06 05 04 00 50 00 00"},
        {5, 5, -1, -1, -1, -1, 0, ""},  // no destination port: no element
        {5, -1, -1, 7, 1, 1, 0, ""},    // one part
        {5, -1, -1, 7, 1, 1, 1, "05 00 03 07 01 01"},
        {5, -1, -1, 0x1234, 2, 2, 0, "06 08 04 12 34 02 02"},
        {5, -1, -1, -1, 3, 1, 1, ""},  // no reference
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        udh_t *u = udh_create(c.flags);
        u->port_tag = c.tag;
        u->sourceport = c.src;
        u->destport = c.dst;
        u->concatref = c.ref;
        u->concatmax = c.max;
        u->concatseq = c.seq;
        EXPECT_EQ(tohex(generate(u)), c.out);
        Buf hex;
        const int digits = udh_generatehex(u, &hex);
        std::string want = c.out;
        std::erase(want, ' ');
        EXPECT_EQ(hex.str(), want);
        EXPECT_EQ(digits, static_cast<int>(want.size()));
        udh_free(u);
    }
}

// The buffer is emptied first and stays empty for nothing to write.
TEST(Udh, GenerateEmptiesTheBuffer) {
    Buf b;
    vbuf_append(&b, "junk");
    udh_generate(nullptr, &b);
    EXPECT_EQ(b.str(), "");
    vbuf_append(&b, "junk");
    EXPECT_EQ(udh_generatehex(nullptr, &b), 0);
    EXPECT_EQ(b.str(), "");
    udh_generate(nullptr, nullptr);
}

// An element that would take the header past 256 bytes is left out whole, so
// the header written is always one a receiver can walk.
TEST(Udh, OversizedElementsAreLeftOutWhole) {
    udh_t *u = udh_create(0);
    const std::string big(249, 'x');
    pbuf_append(&u->fields, udhfield_create(0x70, big.data(), 249));  // 1 + 2 + 249 = 252
    pbuf_append(&u->fields, udhfield_create(0x71, "abcd", 4));        // would make 258
    pbuf_append(&u->fields, udhfield_create(0x72, "ab", 2));          // 256: fits
    const std::string long_one(300, 'y');
    pbuf_append(&u->fields, udhfield_create(0x73, long_one.data(), 300));
    const std::string out = generate(u);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 255);
    EXPECT_EQ(udh_length(u), 256);
    Parsed p = parse(out);
    ASSERT_NE(p.udh, nullptr);
    using F = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(raw_fields(p.udh), (F{{0x70, big}, {0x72, "ab"}}));

    // Ports set later on a full header: the ports always fit, the raw
    // element that no longer does is dropped.
    u->destport = 80;
    Parsed q = parse(generate(u));
    ASSERT_NE(q.udh, nullptr);
    EXPECT_EQ(q.udh->destport, 80);
    udh_free(u);
}

TEST(Udh, DuplicateIsDeep) {
    Parsed p = parse(unhex("0D 00 03 12 03 02 04 02 10 20 0A 02 AA BB"));
    ASSERT_NE(p.udh, nullptr);
    p.udh->shift_table = 2;
    p.udh->flags = 1;
    udh_t *d = udh_duplicate(p.udh);
    EXPECT_EQ(generate(d), generate(p.udh));
    EXPECT_EQ(raw_fields(d), raw_fields(p.udh));
    EXPECT_EQ(d->shift_table, 2);
    EXPECT_EQ(d->flags, 1);
    EXPECT_NE(d->fields.ptr[0], p.udh->fields.ptr[0]);
    udh_free(d);
}

TEST(Udh, ElementHelpers) {
    udhfield_t *f = udhfield_create(0x0A, "\x00\x01", 2);
    EXPECT_EQ(f->type, 0x0A);
    EXPECT_EQ(std::string(f->data.ptr, f->data.len), std::string("\x00\x01", 2));
    udhfield_t *g = udhfield_duplicate(f);
    EXPECT_TRUE(udhfield_exists(g, 0x0A));
    EXPECT_FALSE(udhfield_exists(g, 0x0B));
    EXPECT_FALSE(udhfield_exists(nullptr, 0x0A));
    EXPECT_EQ(udhfield_duplicate(nullptr), nullptr);
    udhfield_t *e = udhfield_create(3, nullptr, 5);
    EXPECT_EQ(e->data.len, 0u);
    udhfield_free(e);
    udhfield_free(f);
    udhfield_free(g);
    udhfield_free(nullptr);
}

TEST(UdhCdma, GenerateFirstSegmentOnly) {
    udh_t *u = udh_create(0);
    u->sourceport = 0x1234;
    u->destport = 0x5678;
    Buf b;
    udh_generate_cdma(u, &b);
    EXPECT_EQ(tohex(b.str()), "12 34 56 78");
    EXPECT_EQ(u->concatmax, 1);  // unset numbers become 1
    EXPECT_EQ(u->concatseq, 1);
    u->concatmax = 2;
    u->concatseq = 2;
    udh_generate_cdma(u, &b);
    EXPECT_EQ(b.str(), "");
    u->concatseq = 1;
    u->sourceport = -1;
    udh_generate_cdma(u, &b);
    EXPECT_EQ(tohex(b.str()), "00 00 56 78");
    u->destport = -1;
    vbuf_append(&b, "junk");
    udh_generate_cdma(u, &b);
    EXPECT_EQ(b.str(), "");
    udh_free(u);
    udh_generate_cdma(nullptr, &b);
}

TEST(UdhCdma, ParseReadsPortsOfTheFirstSegment) {
    const std::string in = unhex("12 34 56 78 41 42");
    udh_t *u = udh_create(0);
    u->concatseq = 1;
    int consumed = -1;
    u = udh_parse_cdma(u, in.data(), &consumed, static_cast<int>(in.size()), 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(u->sourceport, 0x1234);
    EXPECT_EQ(u->destport, 0x5678);
    u->concatseq = 2;
    u->destport = 7;
    u = udh_parse_cdma(u, in.data(), &consumed, static_cast<int>(in.size()), 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(u->destport, 7);
    udh_free(u);
}

// The log lines of refusals, verbatim.
class UdhLog : public logtest::LogFixture {};

TEST_F(UdhLog, RefusalTexts) {
    log_setlevels_values(-1, XLOG_DEBUG2, -1, -1, -1, 0, 0);
    const char *bad[] = {"05 00 03 12 02 03", "05 00 03 12 03", "06 00 03 12 03 01 00",
                         "04 04 03 10 20", "04 0A 05 01 02"};
    for (const char *hex : bad) {
        const std::string in = unhex(hex);
        EXPECT_EQ(udh_parse(nullptr, in.data(), nullptr, static_cast<int>(in.size())), nullptr);
    }
    const std::string log = file("general") + file("debug");
    for (const char *want :
         {"udh_parse: UDH has seq no 3 which is larger than seq max 2\n",
          "udh_parse: Invalid UDH length len=5 maxlen=5.\n",
          "udh_parse: Invalid length 5, len=6 (3)\n",
          "udh_parse: Invalid field length 3 for type 4, wanted 2\n",
          "udh_parse: Invalid field length 5 for type 10 with only 2 bytes left\n",
          "udh_parse: type=0 len=3\n", "udh_parse: enter maxlen=6\n"})
        EXPECT_NE(log.find(want), std::string::npos) << want;
}

}  // namespace
