// Status records and keyword-store entries: byte layouts, round trips and
// every prefix of a golden value decoded within its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "../foundation/buf_fixture.h"
#include "foundation/pbuf.h"
#include "store/kwstore.h"
#include "store/qeinfo.h"
#include "store/storage.h"

using buftest::Buf;
using buftest::bytes;

namespace {

// The unique_ptr aliases built on these deleters free records and entry lists on every way out of
// a test, including the early return of a failed ASSERT.
struct qeinfo_deleter {
    void operator()(qeinfo_t *q) const { qeinfo_free(q); }
};
struct pbuf_deleter {
    void operator()(pbuf_t *p) const { pbuf_free(p); }
};
using qeinfo_ptr = std::unique_ptr<qeinfo_t, qeinfo_deleter>;
using entries_ptr = std::unique_ptr<pbuf_t, pbuf_deleter>;

// An exact-sized heap copy, so a read past the end is caught.
struct Exact {
    std::unique_ptr<char[]> p;
    int len;
    explicit Exact(const std::string &s)
        : p(new char[s.size() + 1]), len(static_cast<int>(s.size())) {
        // Copies by length, not as a C string, because packed values contain zero bytes.
        memcpy(p.get(), s.data(), s.size());
    }
};

TEST(StatusRecord, LayoutAndRoundTrip) {
    qeinfo_ptr q(qeinfo_create());
    q->status = 8;
    q->startsecs = 1700000000;
    Buf b;
    storage_pack_qeinfo(&b, q.get());
    // Each field is a key byte followed by its value, low byte first: key 93 takes eight bytes, so
    // 1700000000 = 0x6553F100 is written 00 F1 53 65 and four zeros, and key 61 takes four. No
    // bytes appear for the username, which is not set yet.
    EXPECT_EQ(b.str(), bytes({93, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, 61, 8, 0, 0, 0}));

    q->username = vbuf_createbuf("alice");
    Buf full;
    storage_pack_qeinfo(&full, q.get());
    qeinfo_ptr back(qeinfo_create());
    ASSERT_EQ(storage_unpack_qeinfo(back.get(), full.vb.ptr, full.vb.len), 0);
    EXPECT_EQ(back->status, 8);
    EXPECT_EQ(back->startsecs, 1700000000);
    EXPECT_STREQ(vbuf_tostring(back->username), "alice");

    // A missing target is an error, even with a valid value.
    EXPECT_EQ(storage_unpack_qeinfo(nullptr, full.vb.ptr, full.vb.len), -1);
    // Another key ends decoding successfully; a truncated value fails.
    const std::string tail = bytes({61, 3, 0, 0, 0, 44, 1, 2});
    qeinfo_ptr t(qeinfo_create());
    EXPECT_EQ(storage_unpack_qeinfo(t.get(), tail.data(), static_cast<int>(tail.size())), 0);
    EXPECT_EQ(t->status, 3);
    const std::string cut = bytes({61, 3, 0});
    EXPECT_EQ(storage_unpack_qeinfo(t.get(), cut.data(), static_cast<int>(cut.size())), -1);

    // Only cuts between fields decode: 0 is the empty value, 9 follows the time (1 + 8 bytes) and
    // 14 the status (5 more). Any other length ends inside a field and must give -1. The username
    // comes last, so every cut beyond 14 falls inside it.
    for (int n = 0; n < static_cast<int>(full.vb.len); ++n) {
        Exact e(full.str().substr(0, static_cast<size_t>(n)));
        qeinfo_ptr p(qeinfo_create());
        EXPECT_EQ(storage_unpack_qeinfo(p.get(), e.p.get(), e.len),
                  n == 0 || n == 9 || n == 14 ? 0 : -1)
            << n;
    }
}

// Builds an entry whose strings are heap copies; a null argument leaves its field null. The caller
// releases the result with kwentry_free.
kwentry_t *entry(const char *id, const char *kw, const char *src, const char *dst, int dlr,
                 time_t sent) {
    kwentry_t *e = kwentry_create();
    vbuf_append(&e->qeid_s, id);
    e->kw = kw ? strdup(kw) : nullptr;
    e->source_out = src ? strdup(src) : nullptr;
    e->dest_out = dst ? strdup(dst) : nullptr;
    e->dlr = dlr;
    e->sent_at = sent;
    return e;
}

TEST(KeywordStoreEntries, RoundTripKeepsAddressesInPlace) {
    kwentry_t *a = entry("1001", "ref-a", "4917", "4930", 0, 1700000000);
    a->kw_out = strdup("smsc-9");
    kwentry_t *b = entry("1002", nullptr, "111", "222", -1, 0);
    Buf v;
    storage_pack_kwentry(&v, a);
    // Packing appends, so one value holds both entries back to back and only the end marks
    // separate them.
    storage_pack_kwentry(&v, b);
    // The second entry: id, addresses, end mark; no DLR (negative), no time.
    Buf second;
    storage_pack_kwentry(&second, b);
    // Strings carry a four-byte length after the key, so the id takes 1 + 4 + 4 = 9 bytes. The end
    // mark is itself such a field, key 0 with the one-byte text X, six bytes in all.
    EXPECT_EQ(second.str(), bytes({1,   4, 0, 0, 0, '1', '0', '0', '2', 2, 3, 0, 0, 0, '1', '1',
                                   '1', 8, 3, 0, 0, 0,   '2', '2', '2', 0, 1, 0, 0, 0, 'X'}));
    vbuf_t *key = vbuf_createbuf("src-dst");
    entries_ptr got(storage_unpack_kwstore_entries(v.vb.ptr, static_cast<int>(v.vb.len), key));
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(pbuf_size(got.get()), 2);
    auto *ga = static_cast<kwentry_t *>(pbuf_getat(got.get(), 0));
    auto *gb = static_cast<kwentry_t *>(pbuf_getat(got.get(), 1));
    EXPECT_STREQ(vbuf_tostring(&ga->qeid_s), "1001");
    EXPECT_STREQ(ga->kw, "ref-a");
    EXPECT_STREQ(ga->source_out, "4917");
    EXPECT_STREQ(ga->dest_out, "4930");
    EXPECT_STREQ(ga->kw_out, "smsc-9");
    EXPECT_EQ(ga->dlr, 0);
    EXPECT_EQ(ga->sent_at, 1700000000);
    // The id of the entry comes from the bytes, but its key is the one handed to the decoder.
    EXPECT_STREQ(vbuf_tostring(&ga->key), "src-dst");
    EXPECT_STREQ(gb->source_out, "111");
    EXPECT_STREQ(gb->dest_out, "222");
    // The keyword of the first entry must not carry over into the second, which has none.
    EXPECT_EQ(gb->kw, nullptr);
    // An empty value gives no list at all, not an empty one.
    EXPECT_EQ(storage_unpack_kwstore_entries(v.vb.ptr, 0, key), nullptr);
    vbuf_destroy(key);
    kwentry_free(a);
    kwentry_free(b);
}

TEST(KeywordStoreEntries, UnclosedEntryIsDroppedUnknownKeysSkipped) {
    Buf v;
    for (const char *id : {"1", "2", "3"}) {
        kwentry_t *e = entry(id, "r", "s", "d", 1, 5);
        storage_pack_kwentry(&v, e);
        kwentry_free(e);
    }
    std::string value = v.str();
    // Six bytes are exactly one end mark: key, four-byte length and X. Only this copy is cut; v
    // keeps all three entries for the prefix loop below.
    value.resize(value.size() - 6);  // the third loses its end mark
    Exact whole(value);
    entries_ptr got(storage_unpack_kwstore_entries(whole.p.get(), whole.len, nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(pbuf_size(got.get()), 2);

    Buf odd;
    // The unknown field stands before the entry's id, so the decoder has to step over it by its
    // length to reach the entry.
    storage_packbuf(&odd, 77, "ignored");
    kwentry_t *e = entry("9", nullptr, nullptr, nullptr, 2, 0);
    storage_pack_kwentry(&odd, e);
    kwentry_free(e);
    entries_ptr one(
        storage_unpack_kwstore_entries(odd.vb.ptr, static_cast<int>(odd.vb.len), nullptr));
    ASSERT_EQ(pbuf_size(one.get()), 1);
    EXPECT_EQ(static_cast<kwentry_t *>(pbuf_getat(one.get(), 0))->dlr, 2);

    // Every prefix decodes within its bytes to at most the complete entries.
    const std::string full = v.str();
    // Starts at 1 because length 0 returns null. Every shorter prefix cuts at least the third end
    // mark, hence at most two entries, and one without a complete entry still gives a list.
    for (size_t n = 1; n < full.size(); ++n) {
        Exact ex(full.substr(0, n));
        entries_ptr p(storage_unpack_kwstore_entries(ex.p.get(), ex.len, nullptr));
        ASSERT_NE(p, nullptr);
        EXPECT_LE(pbuf_size(p.get()), 2) << n;
    }
}

}  // namespace

namespace {

// Random and mutated values through every decoder: each must end within the
// bytes it was given (the address sanitizer checks) and never crash.
TEST(RecordDecoders, ArbitraryBytesStayWithinTheirBounds) {
    // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    Buf golden;
    storage_packtime(&golden, 93, 5);
    storage_packint(&golden, 61, 2);
    storage_packbuf(&golden, 22, "user");
    storage_option_t o{300, STORAGE_TYPE_STRING, 0, "text", 4};
    storage_packoption_raw(&golden, &o);
    const std::string seed = golden.str();
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        // Odd rounds damage up to three bytes of a well-formed value and cut it to any length from
        // none to full, which gets past the first fields more often than pure noise.
        if (i % 2) {
            s = seed;
            for (int m = 0; m < 3; ++m) s[rng() % s.size()] = static_cast<char>(rng());
            s.resize(rng() % (s.size() + 1));
        } else {
            s.resize(rng() % 48);
            // About three bytes in four are 0 to 7, so that small keys and short lengths turn up
            // often; the rest take any value.
            for (char &c : s) c = static_cast<char>(rng() % 4 ? rng() % 8 : rng());
        }
        Exact e(s);
        const char *end = e.p.get() + e.len;
        qeinfo_ptr q(qeinfo_create());
        // The result is ignored: accepting or refusing the bytes are both fine here.
        storage_unpack_qeinfo(q.get(), e.p.get(), e.len);
        entries_ptr k(storage_unpack_kwstore_entries(e.p.get(), e.len, nullptr));
        vbuf_t vb{};
        // The buffer only points at the bytes owned by e, which must outlive it.
        vb.flags = VBUF_FLAG_BORROWED;
        vb.len = vb.size = static_cast<uint32_t>(e.len);
        vb.ptr = e.p.get();
        connectorstate_t cs;
        storage_unpack_connectorstate(&vb, &cs);
        storage_option_t op;
        // Walks option by option until the decoder returns null or reaches the end; empty input
        // skips the loop. Nothing here checks for progress, so a decoder that returned its own
        // start would loop forever.
        for (const char *p = e.p.get(); p && p < end;) {
            const char *next = storage_extractoption_raw(p, end, &op);
            // The option is looked at only after a successful step. The end is exclusive, so a
            // next position or a text finishing exactly there is still within bounds.
            if (next) {
                EXPECT_LE(next, end);
                if (op.type == STORAGE_TYPE_STRING) {
                    EXPECT_LE(op.text + op.textlen, end);
                }
            }
            p = next;
        }
    }
}

}  // namespace
