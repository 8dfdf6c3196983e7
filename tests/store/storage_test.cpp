// Record codec primitives: byte layouts, bounds and the connector state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../foundation/buf_fixture.h"
#include "store/storage.h"
#include "store_fixture.h"

using buftest::Buf;
using buftest::bytes;

namespace {

// Runs decode on an exact-sized heap copy of s, so a read past the end is
// caught by the address sanitizer.
template <typename F>
auto on_exact_copy(const std::string &s, F decode) {
    // At least one byte is allocated, so empty input still has a valid pointer, with begin equal
    // to end.
    std::unique_ptr<char[]> copy(new char[s.size() ? s.size() : 1]);
    memcpy(copy.get(), s.data(), s.size());
    // The copy is freed on return, so a pointer that decode returns may only be compared with null
    // afterwards; callers needing a position work it out inside the lambda.
    return decode(copy.get(), copy.get() + s.size());
}

// Keys 0 to 254 take one byte. FF marks the long form, the key in four bytes with the highest
// first, so 255 itself must use it too; 300 is 0x012C and becomes FF 00 00 01 2C.
TEST(StorageKeys, WrittenInOneOrFiveBytes) {
    struct {
        int key;
        std::string expect;
    } cases[] = {
        {0, bytes({0x00})},
        {254, bytes({0xFE})},
        {255, bytes({0xFF, 0, 0, 0, 0xFF})},
        {300, bytes({0xFF, 0, 0, 0x01, 0x2C})},
        {0x01020304, bytes({0xFF, 1, 2, 3, 4})},
    };
    for (const auto &c : cases) {
        Buf b;
        storage_addfieldkey(&b, c.key);
        EXPECT_EQ(b.str(), c.expect) << c.key;
        // Read back: a one-byte key needs a value byte behind it.
        std::string rec = c.expect + (c.expect.size() == 1 ? std::string(1, 'x') : "");
        int key = 0;
        const long used = on_exact_copy(rec, [&](const char *p, const char *e) {
            const char *r = storage_getfieldkey(p, e, &key);
            return r ? static_cast<long>(r - p) : -1L;
        });
        // The filler byte is required but not consumed: the returned position is directly behind
        // the key.
        EXPECT_EQ(used, static_cast<long>(c.expect.size()));
        EXPECT_EQ(key, c.key);
    }
}

TEST(StorageKeys, OneByteKeyAtTheEndFailsFiveByteKeyMayEnd) {
    int key = 7;
    std::string last = bytes({0x05});
    EXPECT_EQ(on_exact_copy(last, [&](const char *p,
                                      const char *e) { return storage_getfieldkey(p, e, &key); }),
              nullptr);
    // A failed read overwrites the caller's key with -1, so the earlier 7 cannot be mistaken for a
    // result.
    EXPECT_EQ(key, -1);
    std::string five = bytes({0xFF, 0, 0, 1, 0x2C});
    EXPECT_TRUE(on_exact_copy(
        five, [&](const char *p, const char *e) { return storage_getfieldkey(p, e, &key) == e; }));
    EXPECT_EQ(key, 300);
    // The marker with only three of its four key bytes.
    std::string four = bytes({0xFF, 0, 0, 1});
    EXPECT_EQ(on_exact_copy(four, [&](const char *p,
                                      const char *e) { return storage_getfieldkey(p, e, &key); }),
              nullptr);
}

// Values are stored lowest byte first, unlike the long key. -2 becomes FE FF FF FF, and the FF
// after it is already the marker of key 300; 6000000000 is 0x165A0BC00 and becomes 00 BC A0 65 01
// 00 00 00.
TEST(StorageValues, IntegersAreLittleEndian) {
    Buf b;
    storage_packint(&b, 1, -2);
    storage_packtime(&b, 300, 6000000000LL);
    EXPECT_EQ(b.str(), bytes({0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x2C, 0x00, 0xBC, 0xA0,
                              0x65, 0x01, 0, 0, 0}));
    const char *p = b.vb.ptr, *end = p + b.vb.len;
    int key;
    int32_t i32;
    int64_t i64;
    p = storage_getfieldkey(p, end, &key);
    p = storage_unpack_int4(p, end, &i32);
    EXPECT_EQ(i32, -2);
    p = storage_getfieldkey(p, end, &key);
    EXPECT_EQ(key, 300);
    p = storage_unpack_int8(p, end, &i64);
    EXPECT_EQ(p, end);
    EXPECT_EQ(i64, 6000000000LL);
}

TEST(StorageValues, StringsAndEmptyValues) {
    Buf b;
    storage_packbuf(&b, 5, "ab");
    // Empty and null values write nothing at all, not even the key, so a reader cannot tell them
    // from a field that was never set.
    storage_packbuf(&b, 6, "");
    storage_packbuf(&b, 6, nullptr);
    storage_addfield(&b, 3, "xyz");
    storage_addfield(&b, 4, "");
    // The two string forms differ in their length: storage_packbuf writes four bytes, lowest first
    // (2 0 0 0), storage_addfield two bytes, highest first (0 3).
    EXPECT_EQ(b.str(), bytes({5, 2, 0, 0, 0, 'a', 'b', 3, 0, 3, 'x', 'y', 'z'}));

    const char *p = b.vb.ptr, *end = p + b.vb.len;
    int key = 0;
    Buf lng;
    // Reads key and value in one call; the string decoder further down expects the key to have
    // been read already.
    p = storage_unpackbuf(p, end, &key, &lng);
    EXPECT_EQ(key, 5);
    EXPECT_EQ(lng.str(), "ab");
    p = storage_getfieldkey(p, end, &key);
    // Starts with a heap string so that decoding has an old value to replace; the caller frees the
    // result.
    char *s = strdup("old");
    p = storage_unpack_string_64k(p, end, &s);
    EXPECT_EQ(p, end);
    EXPECT_STREQ(s, "xyz");
    free(s);
}

TEST(StorageValues, BadLengthsFailWithinTheRecord) {
    struct {
        const char *name;
        std::string rec;
    } cases[] = {
        {"negative long length", bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"long length past end", bytes({3, 0, 0, 0, 'a', 'b'})},
        {"short length past end", bytes({0, 3, 'a'})},
        {"length cut", bytes({3, 0})},
    };
    for (const auto &c : cases) {
        vbuf_t *out = nullptr;
        // Size picks the decoder: records of up to three bytes go to the one with a two-byte
        // length, where 3, 0 reads as 768 with nothing behind it. The others have a four-byte
        // length, where four FF bytes read as -1.
        const bool is_short = c.rec.size() <= 3;
        const char *r = on_exact_copy(c.rec, [&](const char *p, const char *e) {
            return is_short ? storage_unpack_vbufp_64k(p, e, &out)
                            : storage_extractvbufp(p, e, &out);
        });
        EXPECT_EQ(r, nullptr) << c.name;
        // A failed decode must leave the output null, so the caller has nothing to free.
        EXPECT_EQ(out, nullptr) << c.name;
    }
}

class StorageLog : public storetest::StoreFixture {};

TEST_F(StorageLog, OverlongShortStringIsCutAndTheRecordStaysReadable) {
    std::string big(70000, 'q');
    Buf b;
    start_capture(XLOG_WARNING);
    // 65535 is the most a two-byte length can hold. Writing 70000 unchecked would store 70000 -
    // 65536 = 4464, and the remaining text would be read as further fields.
    storage_addfield2(&b, 9, big.data(), static_cast<int>(big.size()));
    std::string out = stop_capture();
    // A second field behind the cut one: it reads back as key 11 with value 42 only if the stored
    // length matches the bytes really written.
    storage_packint(&b, 11, 42);
    EXPECT_NE(out.find("storage_addfield2: field 9 of 70000 bytes cut to 65535 bytes"),
              std::string::npos)
        << out;
    const char *p = b.vb.ptr, *end = p + b.vb.len;
    int key;
    vbuf_t *s = nullptr;
    p = storage_getfieldkey(p, end, &key);
    p = storage_unpack_vbufp_64k(p, end, &s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vbuf_length(s), 65535);
    vbuf_destroy_ptr(&s);
    int32_t v = 0;
    p = storage_getfieldkey(p, end, &key);
    p = storage_unpack_int4(p, end, &v);
    EXPECT_EQ(p, end);
    EXPECT_EQ(key, 11);
    EXPECT_EQ(v, 42);
}

TEST_F(StorageLog, OptionRecordsKeepTypeAndValue) {
    storage_option_t in[] = {
        {163, STORAGE_TYPE_INT64, 6000000000LL, nullptr, 0},
        {19, STORAGE_TYPE_INT, -5, nullptr, 0},
        {95, STORAGE_TYPE_TIME, 1700000000, nullptr, 0},
        {300, STORAGE_TYPE_STRING, 0, "hello", 5},
        {2, STORAGE_TYPE_STRING, 0, "", 0},
    };
    Buf b;
    for (const auto &o : in) storage_packoption_raw(&b, &o);
    // A null option adds nothing; otherwise the final check that decoding stops exactly at the end
    // would fail.
    storage_packoption_raw(&b, nullptr);
    // An option is its key, a type byte (3 for INT64) and the value, lowest byte first.
    EXPECT_EQ(b.str().substr(0, 10), bytes({163, 3, 0x00, 0xBC, 0xA0, 0x65, 0x01, 0, 0, 0}));
    const char *p = b.vb.ptr, *end = p + b.vb.len;
    for (const auto &o : in) {
        storage_option_t got{};
        p = storage_extractoption_raw(p, end, &got);
        ASSERT_NE(p, nullptr) << o.key;
        EXPECT_EQ(got.key, o.key);
        EXPECT_EQ(got.type, o.type);
        // Strings are compared by length, and the empty one must come back as a record of its own:
        // unlike storage_packbuf, options keep empty values.
        if (o.type == STORAGE_TYPE_STRING) {
            EXPECT_EQ(std::string(got.text, got.textlen), std::string(o.text, o.textlen));
        } else {
            EXPECT_EQ(got.value, o.value);
        }
    }
    EXPECT_EQ(p, end);

    // Key 7 and type 9 with four bytes behind them, so an integer would fit and the type is the
    // reason for the failure.
    std::string unknown = bytes({7, 9, 1, 0, 0, 0});
    start_capture(XLOG_INFO);
    EXPECT_EQ(on_exact_copy(unknown,
                            [](const char *q, const char *e) {
                                storage_option_t o;
                                return storage_extractoption_raw(q, e, &o);
                            }),
              nullptr);
    EXPECT_NE(stop_capture().find("storage_extractoption_raw: unknown value type 9"),
              std::string::npos);
}

TEST(StorageConnectorState, PackAndUnpack) {
    Buf b;
    // Zero flags pack to nothing, and an empty record decodes to zero flags, so the default state
    // takes no space.
    connectorstate_t cs{0};
    storage_pack_connectorstate(&b, &cs);
    EXPECT_EQ(b.str(), "");
    cs.flags = 0x1;
    storage_pack_connectorstate(&b, &cs);
    EXPECT_EQ(b.str(), bytes({0, 1, 0, 0, 0}));
    // Starts with a value that differs from the packed one, so the check proves that decoding
    // wrote it.
    connectorstate_t back{77};
    EXPECT_EQ(storage_unpack_connectorstate(&b, &back), 0);
    EXPECT_EQ(back.flags, 1);

    struct {
        std::string rec;
        int rc;
        int flags;
    } cases[] = {
        {"", 0, 0},
        {bytes({0, 2, 1, 0, 0, 1, 0xAA}), 0, 0x102},  // another key ends decoding
        {bytes({0, 2, 1}), -1, 0},                    // truncated int
        {bytes({0}), -1, 0},                          // a key without its value
    };
    for (const auto &c : cases) {
        Buf in;
        vbuf_append2(&in, c.rec.data(), static_cast<int>(c.rec.size()));
        // The empty record has to set flags to 0, not leave this 5. In the second row 02 01 00 00
        // reads as 0x102, and key 1 then ends decoding without an error.
        connectorstate_t out{5};
        EXPECT_EQ(storage_unpack_connectorstate(&in, &out), c.rc);
        // After a failure only the return code is checked; callers should not rely on the flags
        // then.
        if (c.rc == 0) {
            EXPECT_EQ(out.flags, c.flags);
        }
    }
}

// A record of every primitive; each prefix must decode or fail without
// reading beyond its last byte.
TEST(StorageGolden, EveryPrefixDecodesOrFailsWithinItsBytes) {
    Buf b;
    storage_packint(&b, 0, 7);
    storage_packtime(&b, 255, -1);
    storage_packbuf(&b, 300, "long");
    storage_addfield(&b, 4, "short");
    storage_option_t o{163, STORAGE_TYPE_STRING, 0, "opt", 3};
    storage_packoption_raw(&b, &o);
    o = {61, STORAGE_TYPE_INT64, 1, nullptr, 0};
    storage_packoption_raw(&b, &o);
    const std::string golden = b.str();
    auto decode_all = [](const char *p, const char *e) {
        int key;
        int32_t i;
        int64_t l;
        vbuf_t *v = nullptr;
        storage_option_t op;
        // The chain stops at the first null, so a failed position is never passed to the next
        // decoder. The order has to match the packing order above.
        bool ok = (p = storage_getfieldkey(p, e, &key)) && (p = storage_unpack_int4(p, e, &i)) &&
                  (p = storage_getfieldkey(p, e, &key)) && (p = storage_unpack_int8(p, e, &l)) &&
                  (p = storage_getfieldkey(p, e, &key)) && (p = storage_extractvbufp(p, e, &v)) &&
                  (p = storage_getfieldkey(p, e, &key)) &&
                  (p = storage_unpack_vbufp_64k(p, e, &v)) &&
                  (p = storage_extractoption_raw(p, e, &op)) &&
                  (p = storage_extractoption_raw(p, e, &op));
        // Both buffer decoders write to v, and a prefix may fail after the first of them, so it is
        // released on success and failure alike.
        vbuf_destroy_ptr(&v);
        return ok && p == e;
    };
    EXPECT_TRUE(on_exact_copy(golden, decode_all));
    // Starts at length 0 and stops one byte short of the whole record; a missing last byte must be
    // noticed as well.
    for (size_t n = 0; n < golden.size(); ++n)
        EXPECT_FALSE(on_exact_copy(golden.substr(0, n), decode_all)) << n;
    connectorstate_t cs;
    const std::string state = bytes({0, 1, 0, 0, 0});
    for (size_t n = 0; n <= state.size(); ++n) {
        std::unique_ptr<char[]> copy(new char[n ? n : 1]);
        memcpy(copy.get(), state.data(), n);
        vbuf_t vb{};
        // The buffer only points into copy, which stays the owner; the length is exactly n, so a
        // read beyond it leaves the allocation.
        vb.flags = VBUF_FLAG_BORROWED;
        vb.len = static_cast<uint32_t>(n);
        vb.size = static_cast<uint32_t>(n);
        vb.ptr = copy.get();
        const int rc = storage_unpack_connectorstate(&vb, &cs);
        // No bytes means no flags and is valid, as is the whole five-byte field; lengths 1 to 4
        // cut the field and must fail.
        EXPECT_EQ(rc, n == 0 || n == state.size() ? 0 : -1) << n;
    }
}

}  // namespace
