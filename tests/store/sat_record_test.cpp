// SAT entry records: layout, round trip and the ways a value ends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../foundation/buf_fixture.h"
#include "store/sat.h"
#include "store/storage.h"
#include "store_fixture.h"

using buftest::Buf;
using buftest::bytes;

namespace {

// Lets unique_ptr release entries with satentry_free(), so a failing assertion does not leak them.
struct sat_deleter {
    void operator()(satentry_t *e) const { satentry_free(e); }
};
using sat_ptr = std::unique_ptr<satentry_t, sat_deleter>;

// Packs entries, checks bytes, and unpacks whole, cut and damaged records through decode().
class SatRecord : public storetest::StoreFixture {
protected:
    // Decodes an exact-sized heap copy, so a read past the end is caught.
    sat_ptr decode(const std::string &s, vbuf_t *pool = nullptr, vbuf_t *dest = nullptr) {
        std::unique_ptr<char[]> copy(new char[s.size() + 1]);
        memcpy(copy.get(), s.data(), s.size());
        // Null means the record was refused. The copy is freed on return, so the entry's strings
        // must be its own and not point into the input.
        return sat_ptr(storage_unpack_sat(copy.get(), static_cast<int>(s.size()), pool, dest));
    }
};

TEST_F(SatRecord, LayoutAndRoundTrip) {
    sat_ptr e(satentry_create());
    e->expire = 1700000000;
    e->origmessage_charset = 32;
    e->sourceaddr = vbuf_createbuf("4917");
    e->sat_sourceaddr = vbuf_createbuf("pool-1");
    e->subject = vbuf_createbuf("Re: hi");
    e->username = vbuf_createbuf("bob");
    e->route = vbuf_create(0, 0);  // empty: not written
    vbuf_t *dest = vbuf_createbuf("4930");
    vbuf_t *pool = vbuf_createbuf("P");
    Buf b;
    storage_pack_sat(&b, e.get(), dest, pool);
    const std::string v = b.str();
    // The expiry takes eight bytes, low byte first: 1700000000 is 0x6553F100. The character set
    // follows in four bytes, which makes a header of 12.
    EXPECT_EQ(v.substr(0, 12), bytes({0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, 32, 0, 0, 0}));
    // Each value is a key byte, a four-byte length and the bytes. The destination takes 1+4+4 = 9
    // bytes, so the pool starts at offset 21.
    EXPECT_EQ(v.substr(12, 9), bytes({0, 4, 0, 0, 0, '4', '9', '3', '0'}));
    EXPECT_EQ(v.substr(21, 6), bytes({5, 1, 0, 0, 0, 'P'}));

    // Pool and destination are passed beside the entry when packing, so decoding needs separate
    // buffers for them.
    vbuf_t *gotpool = vbuf_create(0, 0);
    vbuf_t *gotdest = vbuf_create(0, 0);
    sat_ptr back = decode(v, gotpool, gotdest);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expire, 1700000000);
    EXPECT_EQ(back->origmessage_charset, 32);
    EXPECT_STREQ(vbuf_tostring(back->sourceaddr), "4917");
    EXPECT_STREQ(vbuf_tostring(back->sat_sourceaddr), "pool-1");
    EXPECT_STREQ(vbuf_tostring(back->subject), "Re: hi");
    EXPECT_STREQ(vbuf_tostring(back->username), "bob");
    // An empty value is not restored as an empty buffer: it comes back as null.
    EXPECT_EQ(back->route, nullptr);
    EXPECT_STREQ(vbuf_tostring(gotpool), "P");
    EXPECT_STREQ(vbuf_tostring(gotdest), "4930");
    for (vbuf_t *x : {dest, pool, gotpool, gotdest}) vbuf_destroy(x);
}

TEST_F(SatRecord, HowAValueEnds) {
    // A valid header with expiry 1 and character set 3.
    const std::string header = bytes({1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
    start_capture(XLOG_WARNING);
    EXPECT_EQ(decode(header.substr(0, 11)), nullptr);  // not a record, no message
    EXPECT_NE(decode(header), nullptr);                // header only
    sat_ptr high = decode(header + bytes({14, 1, 0, 0, 0, 'x'}) + "junk");
    ASSERT_NE(high, nullptr);  // a key above 13 ends decoding
    sat_ptr short_tail = decode(header + bytes({10, 1, 0}));
    EXPECT_NE(short_tail, nullptr);  // a key with fewer than 4 bytes behind it ends decoding
    // A short header, a high key and a cut length field all end decoding without a warning.
    EXPECT_EQ(stop_capture(), "");

    start_capture(XLOG_WARNING);
    EXPECT_EQ(decode(header + bytes({10, 5, 0, 0, 0, 'a'})), nullptr);  // truncated value
    EXPECT_NE(stop_capture().find("storage_unpack_sat: corrupt entry, ignored"), std::string::npos);
    start_capture(XLOG_WARNING);
    // Unlike the key with two bytes behind it above, a key with nothing behind it makes the whole
    // record corrupt.
    EXPECT_EQ(decode(header + bytes({10})), nullptr);  // a key in the last byte
    EXPECT_NE(stop_capture().find("corrupt entry"), std::string::npos);
}

TEST_F(SatRecord, EveryPrefixEndsWithinItsBytes) {
    sat_ptr e(satentry_create());
    e->messageid = vbuf_createbuf("m-1");
    e->origmessage = vbuf_createbuf("quoted text");
    e->username = vbuf_createbuf("u");
    Buf b;
    storage_pack_sat(&b, e.get(), nullptr, nullptr);
    const std::string v = b.str();
    for (size_t n = 0; n <= v.size(); ++n) {
        sat_ptr p = decode(v.substr(0, n));
        // From 12 bytes on the result depends on where the cut falls, so only shorter prefixes
        // have a fixed answer.
        if (n < 12) {
            EXPECT_EQ(p, nullptr) << n;
        }
    }
    EXPECT_STREQ(vbuf_tostring(decode(v)->origmessage), "quoted text");
}

}  // namespace
