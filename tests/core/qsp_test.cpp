// Keyword registry, statuses and operation names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message/qsp.h"
#include "foundation/vbuftype.h"

namespace {

TEST(QspRegistry, GeneratedTableCountsAndFlags) {
    int registered = 0, system = 0, dbcolumn = 0;
    // The range starts below zero and ends at 299, so the lookup is also tried with numbers that
    // have no entry. A null result is skipped and not counted.
    for (int key = -5; key < 300; key++) {
        const qsp_kwh_t *kwh = qsp_getkwhfromkey(key);
        if (!kwh) continue;
        registered++;
        EXPECT_EQ(kwh->key, key);
        // The results are summed as integers, so both predicates have to return exactly 1 for yes.
        // Another nonzero value would distort the totals checked below.
        system += qsp_issystemkwh(kwh);
        dbcolumn += qsp_isdbcolumnkwh(kwh);
        // Every name leads back to its own entry.
        EXPECT_EQ(qsp_getkwh(kwh->keyword), kwh) << kwh->keyword;
    }
    // These totals pin the table: adding or removing a keyword, or changing its flags, means
    // updating them here.
    EXPECT_EQ(registered, 206);
    EXPECT_EQ(system, 64);
    EXPECT_EQ(dbcolumn, 18);
    EXPECT_EQ(qsp_getkwhfromkey(7), nullptr);
    EXPECT_EQ(qsp_getkwhfromkey(230), nullptr);
    EXPECT_STREQ(qsp_getkeyword(229), "THROTTLING_ROUTE");
    EXPECT_STREQ(qsp_getkeyword(QSP_KW_CUSTOM_OPTION), "CUSTOM_OPTION");
    EXPECT_EQ(QSP_KW_MESSAGE_NOT_PERSISTED, 212);
}

TEST(QspRegistry, FlagsOfSampleRows) {
    struct {
        int key;
        // Compared with the whole system field, not with a single bit. 9 is 8 + 1, so the rows
        // cover both bits together, each one alone and neither.
        int flags;
    } rows[] = {{1, 9}, {2, 8}, {22, 1}, {24, 0}, {61, 9}, {118, 9}, {129, 1}, {199, 0}, {226, 1}};
    for (auto &r : rows) {
        const qsp_kwh_t *kwh = qsp_getkwhfromkey(r.key);
        ASSERT_NE(kwh, nullptr) << r.key;
        EXPECT_EQ(kwh->system, r.flags) << r.key;
    }
}

TEST(QspRegistry, LookupByNameOrNumber) {
    const qsp_kwh_t *sa = qsp_getkwh("SOURCEADDR");
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->key, 2);
    // Text that is no registered name is read as a number: decimal or 0x hex, with trailing
    // characters ignored, so "2abc" still finds key 2.
    EXPECT_EQ(qsp_getkwh("2"), sa);
    EXPECT_EQ(qsp_getkwh("0x2"), sa);
    EXPECT_EQ(qsp_getkwh("2abc"), sa);
    // Names are matched exactly; the lower-case text reads as the number 0.
    EXPECT_EQ(qsp_getkwh("sourceaddr"), nullptr);
    EXPECT_EQ(qsp_getkwh(nullptr), nullptr);
    // A readable number is not enough for an entry: 300 parses but is not registered, and the next
    // value does not fit an integer.
    EXPECT_EQ(qsp_getkwh("300"), nullptr);
    EXPECT_EQ(qsp_getkwh("99999999999999999999"), nullptr);
}

// Unlike qsp_getkwh, these functions return the number without asking whether it is registered:
// "300" gives 300. Unreadable text gives 0 and a number too large to hold gives -1.
TEST(QspRegistry, GetKey) {
    struct {
        const char *text;
        int key;
    } rows[] = {
        {"SOURCEADDR", 2},
        {"0x2", 2},
        {"junk", 0},
        {"", 0},
        {"300", 300},
        {"99999999999999999999", -1},
        {"CUSTOM_OPTION", 199},
    };
    for (auto &r : rows) {
        EXPECT_EQ(qsp_getkey(r.text), r.key) << r.text;
        EXPECT_EQ(qsp_option_key_get(r.text), r.key) << r.text;
    }
    EXPECT_EQ(qsp_getkey(nullptr), 0);
}

TEST(QspRegistry, Keyword2NamesUnregisteredKeysInHex) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append(&vb, "old");
    // The buffer is overwritten, not extended: "old" is gone afterwards. 250 has no name and comes
    // out as 0xfa.
    qsp_getkeyword2(250, &vb);
    EXPECT_STREQ(vbuf_tostring(&vb), "0xfa");
    qsp_getkeyword2(8, &vb);
    EXPECT_STREQ(vbuf_tostring(&vb), "DESTADDR");
    vbuf_freeptr(&vb);
}

TEST(QspRegistry, UserSettable) {
    for (int key : {8, 38, 191, 119, 192, 201, 24})
        EXPECT_EQ(qsp_is_user_settable(qsp_getkwhfromkey(key)), 1) << key;
    for (int key : {22, 61, 39, 1, 23})
        EXPECT_EQ(qsp_is_user_settable(qsp_getkwhfromkey(key)), 0) << key;
    // A missing entry counts as settable, so a caller passing an unregistered key's null lookup
    // gets 1.
    EXPECT_EQ(qsp_is_user_settable(nullptr), 1);
}

TEST(QspStatus, ParseAndName) {
    EXPECT_EQ(qsp_getstatus("delivered"), 1);
    EXPECT_EQ(qsp_getstatus("10"), 10);
    EXPECT_EQ(qsp_getstatus("42"), 42);
    EXPECT_EQ(qsp_getstatus(""), 0);
    // Null and empty text differ: null gives status 11, empty gives 0. Numbers are not checked
    // against the known statuses, as 42 shows.
    EXPECT_EQ(qsp_getstatus(nullptr), 11);
    EXPECT_STREQ(qsp_getstatusstr(0), "UNKNOWN");
    EXPECT_STREQ(qsp_getstatusstr(12), "UNKNOWN");
    EXPECT_STREQ(qsp_getstatusstr(QSP_STATUS_RELAYED), "RELAYED");
}

// A response code is its request code plus 100, so 14 pairs with 114 and 38 with 138. The rows sit
// on both edges of each gap, where a wrong bound would show.
TEST(QspOpname, RequestsAndResponses) {
    struct {
        int code;
        const char *name;
    } rows[] = {{1, "LOGON"},
                {14, "GETROUTELOG"},
                {15, "UNKNOWN"},
                {19, "UNKNOWN"},
                {20, "PBCREATE"},
                {38, "GETSKEININFO"},
                {39, "UNKNOWN"},
                {102, "SENDMESSAGE_RESP"},
                {114, "GETROUTELOG_RESP"},
                {115, "UNKNOWN"},
                {138, "GETSKEININFO_RESP"},
                {139, "UNKNOWN"},
                {0, "UNKNOWN"},
                {-1, "UNKNOWN"},
                {100, "UNKNOWN"}};
    for (auto &r : rows) EXPECT_STREQ(qsp_opname(r.code), r.name) << r.code;
}

}  // namespace

namespace {

// The registry is read without a lock from every thread once built.
TEST(QspRegistry, ReadersInParallel) {
    std::vector<std::thread> threads;
    // Atomic because four threads may count at once. The expectation runs only after the joins,
    // when the total is final.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&mismatches] {
            for (int i = 0; i < 2000; i++) {
                const qsp_kwh_t *kwh = qsp_getkwh("DESTADDR");
                // The null test comes first so that a failed lookup counts as a mismatch instead
                // of being dereferenced. 0x3d is 61.
                if (!kwh || kwh->key != 8 || qsp_getkey("0x3d") != 61 ||
                    strcmp(qsp_getkeyword(199), "CUSTOM_OPTION") != 0)
                    mismatches++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
