// Reassembly of incoming concatenated parts: joining and character codes,
// parts that are not taken over, expiry, replaced parts, parts of different
// users, and the "merge" store across a restart (a real LevelDB database).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings.h"
#include "conntest.h"
#include "core/route/intake.h"
#include "core/queue/mergein.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/charset.h"
#include "foundation/tree.h"
#include "memstore.h"
#include "message/udh.h"
#include "policy/accesstype.h"
#include "store/mergestore.h"
#include "store/seqno.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;
constexpr int MERGE_IN = 0x200;  // flag word 3

std::string unique(const std::string &base) {
    static std::atomic<int> n{0};
    return base + "_" + std::to_string(++n);
}

std::string opt(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : "";
}

// A received part as the SMPP driver hands it over.
QE *part(int ref, int max, int seq, const std::string &text, const std::string &route,
         int charcode = CHARCODE_GSM7, const char *user = "alice") {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "0815");
    qe_option_add(qe, QSP_KW_USERNAME, user);
    qe_option_add(qe, QSP_KW_ROUTE, route.c_str());
    qe_option_add2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_addint(qe, QSP_KW_CHARCODE, charcode);
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatmax = max;
    qe->udh->concatseq = seq;
    return qe;
}

// Every entry queued on c, taken out.
std::vector<QE *> queued(connector_t *c) {
    std::vector<list_t *> lists;
    mutex_lock(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *v, void *a) {
            static_cast<std::vector<list_t *> *>(a)->push_back(static_cast<list_t *>(v));
        },
        &lists);
    mutex_unlock(c->queuelock);
    std::vector<QE *> out;
    for (list_t *l : lists)
        while (auto *qe = static_cast<QE *>(list_extractfirst(l))) out.push_back(qe);
    return out;
}

void release(std::vector<QE *> &v) {
    for (QE *qe : v) qe_free2(qe, 0);
    v.clear();
}

class MergeIn : public ::testing::Test {
protected:
    // Entries held by a connector, read under its lock: the merge worker
    // walks the same tree.
    static int held(connector_t *c) {
        mutex_lock(c->merge_in_lock);
        const int n = tree_count(c->merge_in_entries);
        mutex_unlock(c->merge_in_lock);
        return n;
    }
    static void SetUpTestSuite() {
        testsupport_init();
        char tmpl[] = "/tmp/vorn_mergein_XXXXXX";
        dir_ = mkdtemp(tmpl);
        saved_spool_ = spooldir;
        spooldir = const_cast<char *>(dir_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
    }
    static void TearDownTestSuite() {
        qe_seqno_shutdown();
        spooldir = saved_spool_;
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    void SetUp() override {
        memstore_install();
        orphans_init();
        ASSERT_EQ(merge_db_open(), 0);
        in = test_connector(unique("mi_in"), IN, 0);
        connector_setflags(in, 2, MERGE_IN);
        out = test_connector(unique("mi_out"), OUT, 0);
        cc = connector_createchild(in);
        ct.cc = cc;
        gettimeofday(&ct.now.realtime, nullptr);
    }
    void TearDown() override {
        // Entries still held are dropped with their records kept, as at
        // shutdown; the next test starts from an empty store.
        mutex_lock(in->merge_in_lock);
        tree_clear(in->merge_in_entries);
        mutex_unlock(in->merge_in_lock);
        merge_db_close();
        std::string cmd = "rm -rf " + dir_ + "/leveldb/merge";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        orphans_flush(0);
        memstore_uninstall();
    }
    int add(QE *qe, std::string *id = nullptr) {
        char idbuf[64] = "";
        const int rc = merge_in_add(&ct, qe, idbuf);
        if (id != nullptr) *id = idbuf;
        return rc;
    }
    static std::string dir_;
    static char *saved_spool_;
    connector_t *in = nullptr;
    connector_t *out = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t ct{};
};
std::string MergeIn::dir_;
char *MergeIn::saved_spool_ = nullptr;

TEST(MergeBodies, TargetCodeAndText) {
    struct row {
        std::vector<std::pair<int, std::string>> parts;
        int code;
        std::string text;
    };
    const std::string ucs_b("\0b", 2);
    const std::vector<row> rows = {
        {{{CHARCODE_GSM7, "part1"}, {CHARCODE_GSM7, "part2"}}, CHARCODE_GSM7, "part1part2"},
        {{{CHARCODE_GSM7, "a"}, {CHARCODE_UCS2, ucs_b}},
         CHARCODE_UCS2,
         std::string("\0a", 2) + ucs_b},
        // 8-bit wins and is joined byte for byte, with no conversion.
        {{{CHARCODE_UCS2, ucs_b}, {CHARCODE_8BIT, "\x01\xff"}, {CHARCODE_GSM7, "c"}},
         CHARCODE_8BIT,
         ucs_b + "\x01\xff" + "c"},
        {{{0, "x"}, {0, "y"}}, 0, "xy"},
    };
    for (const row &r : rows) {
        pbuf_t *parts = pbuf_create(4, 0, PBUF_NOFREE);
        std::vector<QE *> owned;
        for (const auto &[code, text] : r.parts) {
            QE *p = qe_create();
            qe_option_add2(p, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
            if (code != 0) qe_option_addint(p, QSP_KW_CHARCODE, code);
            pbuf_append(parts, p);
            owned.push_back(p);
        }
        QE *target = qe_create();
        EXPECT_EQ(merge_bodies(nullptr, target, parts), static_cast<int>(r.text.size()));
        EXPECT_EQ(opt(target, QSP_KW_MESSAGE), r.text) << r.code;
        EXPECT_EQ(qe_option_getint(target, QSP_KW_CHARCODE, -1), r.code);
        EXPECT_EQ(qe_option_getint(target, QSP_KW_ORIGINAL_CHARCODE, -1), r.code);
        qe_free2(target, 0);
        for (QE *p : owned) qe_free2(p, 0);
        pbuf_free(parts);
    }
}

TEST_F(MergeIn, SecondThenFirstGivesOneMessageWhenTheFirstArrives) {
    std::string id2, id1;
    ASSERT_EQ(add(part(7, 2, 2, "part2", out->name), &id2), 1);
    EXPECT_EQ(id2.size(), 36u);
    EXPECT_TRUE(queued(out).empty());
    EXPECT_EQ(merge_db_count(), 1);  // answered only once it is on disk
    ASSERT_EQ(add(part(7, 2, 1, "part1", out->name), &id1), 1);
    EXPECT_EQ(id1.size(), 36u);
    EXPECT_NE(id1, id2);
    std::vector<QE *> q = queued(out);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(opt(q[0], QSP_KW_MESSAGE), "part1part2");
    EXPECT_EQ(opt(q[0], QSP_KW_MESSAGEIDIN), "");
    // No concatenation header left (the intake drops an empty one).
    if (q[0]->udh != nullptr) {
        EXPECT_EQ(q[0]->udh->concatref, -1);
        EXPECT_EQ(q[0]->udh->concatseq, -1);
    }
    int ids = 0;
    qe_foreach_keyed_option(
        q[0], QSP_KW_PART_ID, [](qsp_option_t *, void *a) { ++*static_cast<int *>(a); }, &ids);
    EXPECT_EQ(ids, 2);
    // Queued: the held copies are gone, a restart sends nothing again.
    EXPECT_EQ(merge_db_count(), 0);
    release(q);
}

TEST_F(MergeIn, PartsNotTakenOver) {
    connector_t *plain = test_connector(unique("mi_plain"), IN, 0);
    connectorthread_t pct{};
    pct.cc = connector_createchild(plain);
    struct row {
        int max, seq;
        bool plain_connector;
    } rows[] = {{1, 1, false}, {3, 0, false}, {3, 4, false}, {2, 1, true}};
    for (const row &r : rows) {
        QE *qe = part(9, r.max, r.seq, "x", out->name);
        char idbuf[64] = "";
        EXPECT_EQ(merge_in_add(r.plain_connector ? &pct : &ct, qe, idbuf), 0)
            << r.max << "/" << r.seq;
        EXPECT_STREQ(idbuf, "");
        EXPECT_EQ(opt(qe, QSP_KW_MESSAGEIDIN), "");
        qe_free2(qe, 0);
    }
    // No concatenation header at all.
    QE *qe = part(9, 2, 1, "x", out->name);
    udh_free_ptr(&qe->udh);
    EXPECT_EQ(add(qe), 0);
    qe_free2(qe, 0);
    EXPECT_EQ(merge_db_count(), 0);
}

TEST_F(MergeIn, WithoutTheStoreThePartGoesOnAsAMessage) {
    merge_db_close();
    QE *qe = part(5, 2, 1, "x", out->name);
    EXPECT_EQ(add(qe), 0);
    EXPECT_EQ(opt(qe, QSP_KW_MESSAGEIDIN), "");
    qe_free2(qe, 0);
    ASSERT_EQ(merge_db_open(), 0);
}

TEST_F(MergeIn, ExpiredPartsGoOnAloneWithTheirHeaders) {
    ASSERT_EQ(add(part(3, 3, 1, "one", out->name)), 1);
    ASSERT_EQ(add(part(3, 3, 2, "two", out->name)), 1);
    const time_t now = ct.now.realtime.tv_sec;
    merge_connector(in, now + 5);  // still waiting
    EXPECT_TRUE(queued(out).empty());
    EXPECT_EQ(merge_db_count(), 2);
    merge_connector(in, now + 11);  // MERGE_EXPIRES 10 has passed
    std::vector<QE *> q = queued(out);
    ASSERT_EQ(q.size(), 2u);
    std::vector<std::string> texts;
    for (QE *qe : q) {
        ASSERT_NE(qe->udh, nullptr);
        EXPECT_EQ(qe->udh->concatref, 3);
        EXPECT_EQ(qe->udh->concatmax, 3);
        EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), qe->udh->concatseq == 1 ? "one" : "two");
        EXPECT_EQ(opt(qe, QSP_KW_MESSAGEIDIN).size(), 36u);
    }
    EXPECT_EQ(merge_db_count(), 0);
    EXPECT_EQ(held(in), 0);
    release(q);
}

TEST_F(MergeIn, TheLaterPartWithTheSameSequenceIsKept) {
    ASSERT_EQ(add(part(4, 2, 1, "old", out->name)), 1);
    ASSERT_EQ(add(part(4, 2, 1, "new", out->name)), 1);
    EXPECT_EQ(merge_db_count(), 1);  // the replaced part's record is gone
    ASSERT_EQ(add(part(4, 2, 2, "+", out->name)), 1);
    std::vector<QE *> q = queued(out);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(opt(q[0], QSP_KW_MESSAGE), "new+");
    EXPECT_EQ(merge_db_count(), 0);
    release(q);
}

TEST_F(MergeIn, UsersNeverShareAMessage) {
    ASSERT_EQ(add(part(6, 2, 1, "A1", out->name, CHARCODE_GSM7, "alice")), 1);
    ASSERT_EQ(add(part(6, 2, 1, "B1", out->name, CHARCODE_GSM7, "bob")), 1);
    ASSERT_EQ(add(part(6, 2, 2, "B2", out->name, CHARCODE_GSM7, "bob")), 1);
    ASSERT_EQ(add(part(6, 2, 2, "A2", out->name, CHARCODE_GSM7, "alice")), 1);
    std::vector<QE *> q = queued(out);
    ASSERT_EQ(q.size(), 2u);
    std::vector<std::string> texts{opt(q[0], QSP_KW_MESSAGE), opt(q[1], QSP_KW_MESSAGE)};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"A1A2", "B1B2"}));
    release(q);
}

// The joined message is admitted like a received one (here: flood
// protection sees it and may refuse it) but its parts were charged already.
TEST_F(MergeIn, TheJoinedMessageGoesThroughTheIntakeWithoutASecondCharge) {
    static std::atomic<int> charges{0};
    static std::atomic<int> flood_refuses{0};
    static std::vector<std::string> seen;
    charges = 0;
    flood_refuses = 0;
    seen.clear();
    const policy_overrides_t saved = policy_overrides;
    policy_overrides.charge = [](connectorchild_t *) { ++charges; };
    policy_overrides.flood = [](connectorchild_t *, QE *qe, time_t) {
        seen.push_back(opt(qe, QSP_KW_MESSAGE));
        return flood_refuses.load();
    };
    ASSERT_EQ(add(part(12, 2, 1, "ab", out->name)), 1);
    ASSERT_EQ(add(part(12, 2, 2, "cd", out->name)), 1);
    std::vector<QE *> q = queued(out);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(charges.load(), 2);  // one per part, none for the whole
    EXPECT_EQ(seen, std::vector<std::string>{"abcd"});
    release(q);

    // Refused by the intake: nothing queued, and the records are gone (the
    // parts were answered; their end is the refusal, not a resend).
    flood_refuses = 8;
    ASSERT_EQ(add(part(13, 2, 2, "ef", out->name)), 1);
    ASSERT_EQ(add(part(13, 2, 1, "gh", out->name)), 1);
    EXPECT_TRUE(queued(out).empty());
    EXPECT_EQ(merge_db_count(), 0);
    EXPECT_EQ(held(in), 0);

    // A part going on alone after expiry passes the same intake.
    flood_refuses = 0;
    seen.clear();
    ASSERT_EQ(add(part(14, 2, 1, "ij", out->name)), 1);
    merge_connector(in, ct.now.realtime.tv_sec + 11);
    EXPECT_EQ(seen, std::vector<std::string>{"ij"});
    q = queued(out);
    EXPECT_EQ(q.size(), 1u);
    release(q);
    EXPECT_EQ(charges.load(), 5);
    policy_overrides = saved;
}

// Killed after what the parts became was queued but before their records
// were deleted: the next start drops those records instead of sending the
// parts a second time, and still holds a part nothing queued names.
TEST_F(MergeIn, ARecordOfAnAlreadyQueuedPartIsDroppedAtStart) {
    auto stored = [&](QE *qe) {
        EXPECT_EQ(qe_db_getid(qe), 0);
        EXPECT_EQ(merge_db_store(in, qe), 0);
        std::string id = qe_id_s(qe);
        qe_free2(qe, 0);
        return id;
    };
    const std::string in_merged = stored(part(15, 2, 1, "m1", out->name));
    const std::string alone_id = stored(part(16, 3, 1, "a1", out->name));
    stored(part(17, 2, 1, "w1", out->name));  // nothing queued names it
    // The merged message naming the first, and the second itself, queued.
    QE *merged = part(15, 2, 1, "m1m2", out->name);
    udh_free_ptr(&merged->udh);
    qe_option_add(merged, QSP_KW_PART_ID, in_merged.c_str());
    qeid_t id{};
    ASSERT_EQ(connector_routeto(cc, merged, DOROUTE_FLAGS_MESSAGE, out, &id), 0);
    QE *alone = part(16, 3, 1, "a1", out->name);
    alone->id_private = 1;
    snprintf(alone->id_s, sizeof alone->id_s, "%s", alone_id.c_str());
    ASSERT_EQ(connector_routeto(cc, alone, DOROUTE_FLAGS_MESSAGE, out, &id), 0);
    merge_db_close();

    EXPECT_EQ(merge_in_init(), 0);
    EXPECT_EQ(merge_db_count(), 1);
    EXPECT_EQ(held(in), 1);
    std::vector<QE *> q = queued(out);
    EXPECT_EQ(q.size(), 2u);  // only what was queued before
    release(q);
    merge_in_shutdown();
    merge_in_cleanup();
    ASSERT_EQ(merge_db_open(), 0);
}

TEST_F(MergeIn, HeldPartsSurviveARestartAndWaitAgain) {
    ASSERT_EQ(add(part(8, 3, 1, "p1", out->name)), 1);
    ASSERT_EQ(add(part(8, 3, 3, "p3", out->name)), 1);
    // Stop: entries are dropped with their records kept.
    mutex_lock(in->merge_in_lock);
    tree_clear(in->merge_in_entries);
    mutex_unlock(in->merge_in_lock);
    merge_db_close();
    EXPECT_EQ(merge_in_init(), 0);
    EXPECT_EQ(merge_db_count(), 2);
    EXPECT_EQ(held(in), 1);
    EXPECT_TRUE(queued(out).empty());
    const time_t now = time(nullptr);
    merge_connector(in, now + 5);
    EXPECT_TRUE(queued(out).empty());  // waits MERGE_EXPIRES from the start
    merge_connector(in, now + 11);
    std::vector<QE *> q = queued(out);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(merge_db_count(), 0);
    release(q);
    merge_in_shutdown();
    merge_in_cleanup();
    // A second start finds nothing to send.
    ASSERT_EQ(merge_db_open(), 0);
    EXPECT_EQ(merge_db_count(), 0);
}

}  // namespace
