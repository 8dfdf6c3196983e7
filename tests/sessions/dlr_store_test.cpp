// The delivery-report store on real files: Tokyo Cabinet's dlr.hdb (read back
// with Tokyo Cabinet's own tchmgr) and LevelDB's "dlr" database, across
// restarts of the record module as the daemon does them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "dlr_fixture.h"
#include "store/ldb.h"
#include "store/qestore.h"
#include "store/qestore_group.h"
#include "store/seqno.h"

using namespace dlrtest;

namespace {

class DlrStore : public DlrFixture {
protected:
    std::string hdb() const { return spool + "/dlr.hdb"; }

    // Keys of dlr.hdb as Tokyo Cabinet's own tool lists them (without taking
    // the file lock the open store holds).
    std::set<std::string> tc_keys() const {
        std::set<std::string> keys;
        std::string cmd = "tchmgr list -nl '" + hdb() + "' 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return keys;
        char line[512];
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string k(line);
            while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
            keys.insert(k);
        }
        pclose(p);
        return keys;
    }

    // Changes a record as its owner would and lets the release write it.
    static void change(const std::string &id, const std::function<void(dlr_t *)> &f) {
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr) << id;
        f(d);
        d->flags |= DLRF_DIRTY;
        dlr_release(d);
    }
    static int flags(const std::string &id) {
        return std::stoi(field(id, [](dlr_t *d) { return std::to_string(d->flags); }));
    }
};

// ---- Tokyo Cabinet -------------------------------------------------------------

TEST_F(DlrStore, TokyoCabinetRestartKeepsRecordsNotADayPastExpiry) {
    start(BACKEND_TC);
    connectors();
    for (const char *id : {"live", "hours", "days"}) submit_id(id, (std::string("k") + id).c_str());
    const time_t now = xgetsecs2("test");
    change("hours", [now](dlr_t *d) { d->expires = now - 2 * 3600; });
    change("days", [now](dlr_t *d) { d->expires = now - 2 * 86400; });
    EXPECT_EQ(tc_keys(), (std::set<std::string>{"live", "hours", "days"}));
    restart(BACKEND_TC);
    EXPECT_TRUE(has("live"));
    EXPECT_TRUE(has("hours"));
    EXPECT_FALSE(has("days"));
    // The compaction load rewrote the file with exactly the loaded records.
    EXPECT_EQ(tc_keys(), (std::set<std::string>{"live", "hours"}));
    EXPECT_NE(flags("live") & DLRF_IN_TC, 0);
    // Loaded records match as before.
    EXPECT_EQ(receipt(cc_out, "klive", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("live"));
    EXPECT_EQ(tc_keys(), (std::set<std::string>{"hours"}));
}

// A failed write is an error, not a success: the record stays dirty, is not
// marked stored, and the next release writes it.
TEST_F(DlrStore, FailedTokyoCabinetWriteIsWrittenAgainLater) {
    start(BACKEND_TC);
    connectors();
    start_capture(XLOG_ERROR);
    // The record's creation, its submission and the look at it below: every
    // release of a dirty record writes it.
    dlr_tc_fail_writes(3);
    QE *qe = message("fw");
    dlr_add(cc_in, qe, DLRV_FINAL);
    dlr_setsubmitted_or_fake(cc_out, qe, "4711", "4917012345");
    qe_free0(qe);
    std::string log = stop_capture();
    EXPECT_NE(log.find("could not save dlr fw: error"), std::string::npos) << log;
    int f = flags("fw");
    EXPECT_NE(f & DLRF_DIRTY, 0);
    EXPECT_EQ(f & (DLRF_STORED | DLRF_IN_TC), 0);
    EXPECT_EQ(tc_keys().count("fw"), 0u);
    // Written at the next release once the disk is back.
    change("fw", [](dlr_t *) {});
    f = flags("fw");
    EXPECT_EQ(f & DLRF_DIRTY, 0);
    EXPECT_NE(f & DLRF_STORED, 0);
    EXPECT_EQ(tc_keys().count("fw"), 1u);
    // A record still dirty at shutdown is written then.
    dlr_tc_fail_writes(2);
    submit_id("late", nullptr);
    EXPECT_EQ(tc_keys().count("late"), 0u);
    restart(BACKEND_TC);
    EXPECT_TRUE(has("late"));
}

// A message's send changes its record without a write of its own: the
// write that stores the next hop's id carries it, and a record that gets no
// id is written once its id is no longer expected. (Each write is seen by
// making it fail.)
TEST_F(DlrStore, SendIsWrittenWithTheNextHopsIdOrOnceNoIdComes) {
    start(BACKEND_TC);
    connectors({}, [](connector_settings_t *d) { d->opsentexpires = 1; });
    QE *keyed = message("sk");
    QE *unkeyed = message("su");
    dlr_add(cc_in, keyed, DLRV_FINAL);
    dlr_add(cc_in, unkeyed, DLRV_FINAL);
    ASSERT_NE(flags("sk") & DLRF_STORED, 0);
    ASSERT_NE(flags("su") & DLRF_STORED, 0);

    start_capture(XLOG_ERROR);
    dlr_tc_fail_writes(1);
    dlr_setsubmitted_or_fake(cc_out, keyed, "4711", "4917012345");
    dlr_setsubmitted_or_fake(cc_out, unkeyed, "4711", "4917012345");
    std::string log = stop_capture();
    EXPECT_EQ(log.find("could not save dlr"), std::string::npos) << "the send wrote: " << log;
    EXPECT_EQ(flags("sk") & DLRF_DIRTY, 0);

    // The id's write is the one that meets the failure: one write for both
    // steps (its release writes it again at once, and that succeeds).
    start_capture(XLOG_ERROR);
    dlr_update(cc_out, keyed, "kw-sk");
    log = stop_capture();
    EXPECT_NE(log.find("could not save dlr sk"), std::string::npos) << log;
    EXPECT_EQ(flags("sk") & DLRF_DIRTY, 0);

    // No id for the other: written by the rewrite pass once the answer's
    // time (OPSENTEXPIRES, 1 s) is past. Two failures: that write and the
    // same pass's retry of what failed, so the record is left dirty.
    dlr_tc_fail_writes(2);
    start_capture(XLOG_ERROR);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((flags("su") & DLRF_DIRTY) == 0 && std::chrono::steady_clock::now() < give_up) {
        dlr_rewrite_unsaved();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    log = stop_capture();
    EXPECT_NE(log.find("could not save dlr su"), std::string::npos) << log;

    // Written once the disk takes writes again; a restart finds both as
    // sent: the keyword, when, and where to.
    dlr_tc_fail_writes(0);
    change("su", [](dlr_t *) {});
    EXPECT_EQ(flags("su") & DLRF_DIRTY, 0);
    qe_free0(keyed);
    qe_free0(unkeyed);
    restart(BACKEND_TC);
    EXPECT_EQ(field("sk", [](dlr_t *d) { return str(d->keyword); }), "kw-sk");
    for (const char *id : {"sk", "su"}) {
        EXPECT_NE(field(id, [](dlr_t *d) { return std::to_string(d->submitted); }), "0") << id;
        EXPECT_EQ(field(id, [](dlr_t *d) { return str(d->sentconnector); }), out->name) << id;
    }
}

// When dlr-rebuild.hdb cannot be made the old file stays as it was, and
// every record it holds is loaded all the same.
TEST_F(DlrStore, UnwritableRebuildKeepsTheOldFile) {
    start(BACKEND_TC);
    connectors();
    for (const char *id : {"a", "b", "old"}) submit_id(id, nullptr);
    change("old", [](dlr_t *d) { d->expires = 1000; });
    dlr_shutdown();
    // A directory (with content) where the rebuild file would go.
    std::string blocker = spool + "/dlr-rebuild.hdb";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    std::ofstream(blocker + "/x") << "x";
    start_capture(XLOG_ERROR);
    restart(BACKEND_TC);
    std::string log = stop_capture();
    EXPECT_NE(log.find("keeping the old file"), std::string::npos) << log;
    EXPECT_TRUE(has("a"));
    EXPECT_TRUE(has("b"));
    EXPECT_FALSE(has("old"));
    EXPECT_EQ(tc_keys(), (std::set<std::string>{"a", "b", "old"}));
    struct stat st;
    EXPECT_EQ(stat((blocker + "/x").c_str(), &st), 0);  // nothing of it touched
}

TEST_F(DlrStore, RemovingARecordNeverStoredTouchesNoFile) {
    start(BACKEND_TC);
    dlr_t *d = dlr_create();
    d->id = xstrdup("never");
    d->flags = DLRF_IN_TC;  // even claiming to be in the file
    dlr_db_remove(d);
    EXPECT_EQ(d->flags, DLRF_IN_TC);
    dlr_free(d);
}

// ---- LevelDB -------------------------------------------------------------------

TEST_F(DlrStore, LevelDbTakesOverALeftoverTokyoCabinetFile) {
    start(BACKEND_TC);
    connectors();
    for (const char *id : {"t1", "t2", "t3"}) submit_id(id, (std::string("k") + id).c_str());
    EXPECT_EQ(tc_keys().size(), 3u);
    restart(BACKEND_LEVELDB);
    // All three loaded, still in dlr.hdb (a look at a record would already
    // save it: loaded records keep the dirty mark they were stored with).
    EXPECT_EQ(dlr_count_all(), 3);
    EXPECT_EQ(tc_keys(), (std::set<std::string>{"t1", "t2", "t3"}));
    // Saving one moves it into LevelDB.
    change("t1", [](dlr_t *) {});
    EXPECT_EQ(tc_keys(), (std::set<std::string>{"t2", "t3"}));
    EXPECT_EQ(flags("t1") & (DLRF_IN_TC | DLRF_IN_LEVELDB), DLRF_IN_LEVELDB);
    // When the last one has left, the file is gone.
    change("t2", [](dlr_t *) {});
    EXPECT_EQ(receipt(cc_out, "kt3", QSP_STATUS_DELIVERED), 1);
    struct stat st;
    EXPECT_NE(stat(hdb().c_str(), &st), 0);
    // Everything left comes back from LevelDB alone.
    restart(BACKEND_LEVELDB);
    EXPECT_TRUE(has("t1"));
    EXPECT_TRUE(has("t2"));
    EXPECT_FALSE(has("t3"));
}

// A save moves a record into LevelDB and then deletes its dlr.hdb copy; a
// kill -9 between the two leaves both. The LevelDB copy is the newer one
// and wins, and the old copy goes, so it cannot come back later either.
TEST_F(DlrStore, RecordInBothFilesComesFromLevelDb) {
    start(BACKEND_TC);
    connectors();
    // Submitted, its answer (the next hop's id) not yet in.
    submit_id("both", nullptr);
    restart(BACKEND_LEVELDB);
    const std::string old_copy = hdb() + ".before";
    ASSERT_EQ(system(("cp '" + hdb() + "' '" + old_copy + "'").c_str()), 0);
    QE *qe = message("both");
    dlr_update(cc_out, qe, "knew");
    qe_free0(qe);
    EXPECT_EQ(flags("both") & (DLRF_IN_TC | DLRF_IN_LEVELDB), DLRF_IN_LEVELDB);
    // The kill: dlr.hdb as it was before the delete.
    dlr_shutdown();
    ASSERT_EQ(rename(old_copy.c_str(), hdb().c_str()), 0);
    dlr_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(1), 0);
    EXPECT_EQ(field("both", [](dlr_t *d) { return str(d->keyword); }), "knew");
    EXPECT_EQ(dlr_count_all(), 1);
    struct stat st;
    EXPECT_NE(stat(hdb().c_str(), &st), 0) << "the old copy stayed";
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(receipt(cc_out, "knew", QSP_STATUS_DELIVERED), 1);
}

// seqno2 lost its value: the report records' ids lift the counter too.
TEST_F(DlrStore, LoadLiftsTheIdCounterAboveStoredIds) {
    start(BACKEND_LEVELDB);
    connectors();
    submit_id("73", "k73");
    dynconf3_t *dc3 = build("");
    std::ofstream(spool + "/seqno2", std::ios::trunc).close();
    ASSERT_EQ(qe_seqno_init(dc3, BACKEND_LEVELDB), 0);
    restart(BACKEND_LEVELDB);
    int64_t id = 0;
    EXPECT_EQ(xgetseqno(&id, nullptr), 0);
    EXPECT_EQ(id, 74);
    qe_seqno_shutdown();
    dynconf3_discard(dc3);
}

TEST_F(DlrStore, LevelDbDropsExpiredAndUndecodableRecordsAndTheirKeys) {
    start(BACKEND_LEVELDB);
    connectors();
    submit_id("fresh", nullptr);
    submit_id("stale", nullptr);
    const time_t now = xgetsecs2("test");
    change("stale", [now](dlr_t *d) { d->expires = now - 25 * 3600; });
    dlr_shutdown();
    // A value cut short, as a disk may leave it.
    ldb_t *db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ldb_update_record3(db, "cut", 3, "\x01\x02\x03", 3), 0);
    std::string full(60, '\0');
    full += std::string("\x02\xff\xff", 3);  // a text field running past the end
    ASSERT_EQ(ldb_update_record3(db, "half", 4, full.data(), static_cast<int>(full.size())), 0);
    ldb_close(db);
    restart(BACKEND_LEVELDB);
    EXPECT_TRUE(has("fresh"));
    for (const char *id : {"stale", "cut", "half"}) EXPECT_FALSE(has(id)) << id;
    dlr_shutdown();
    db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    for (const char *id : {"stale", "cut", "half", "fresh"}) {
        ASSERT_EQ(ldb_read_vbuf2(db, id, -1, &v), 0);
        EXPECT_EQ(vbuf_length(&v) > 0, std::string(id) == "fresh") << id;
    }
    vbuf_freeptr(&v);
    ldb_close(db);
}

// Eight threads make, key, match and end records of a shared id space while
// their LevelDB writes run outside the records' lock. Afterwards the store
// holds exactly what memory held: no write of an older state landed last
// and no ended record came back.
TEST_F(DlrStore, ConcurrentReportStepsLeaveTheStoreAsMemoryHadIt) {
    start(BACKEND_LEVELDB);
    connectors();
    constexpr int IDS = 48;
    random_steps(8, 600, IDS, "c", [&](std::mt19937 &rng, const std::string &id, QE *qe) {
        // Keywords change, so a stale write shows after the restart.
        std::string kw = "kw" + id + "-" + std::to_string(rng() % 3);
        switch (rng() % 4) {
            case 0:
                dlr_add(cc_in, qe, DLRV_FINAL);
                break;
            case 1:
                dlr_setsubmitted_or_fake(cc_out, qe, "4711", "4917012345");
                break;
            case 2:
                dlr_update(cc_out, qe, kw.c_str());
                break;
            default:
                receipt(cc_out, kw.c_str(), QSP_STATUS_DELIVERED);
        }
    });
    auto state = [&] {
        std::map<std::string, std::string> held;
        for (int i = 0; i < IDS; i++) {
            std::string id = "c" + std::to_string(i);
            dlr_t *d = dlr_extractbyid(id.c_str());
            if (d == nullptr) continue;
            held[id] = str(d->keyword) + "|" + str(d->sentconnector) + "|" +
                       std::to_string(d->flags & DLRF_FAKE);
            dlr_release(d);
        }
        return held;
    };
    auto before = state();
    EXPECT_FALSE(before.empty());
    // Nothing is left dirty, so the shutdown writes nothing more.
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(state(), before);
}

// ---- both back ends ----------------------------------------------------------------

class DlrRestart : public DlrStore, public ::testing::WithParamInterface<backend_t> {};

// A restart keeps every live record with what matching and the report need.
TEST_P(DlrRestart, EveryLiveRecordSurvives) {
    start(GetParam());
    connectors();
    User alice("alice");
    alice.au.dlr_delay = {2, 500000};
    login(cc_in, &alice);
    constexpr int N = 200;
    for (int i = 0; i < N; i++) {
        QE *qe = message("s" + std::to_string(i));
        if (i % 3 == 0) qe_option_add(qe, QSP_KW_PART_ID, ("part" + std::to_string(i)).c_str());
        qe_option_add(qe, QSP_KW_IMSI, "26201");
        submit(qe, DLRV_FINAL, ("kw" + std::to_string(i)).c_str());
        qe_free0(qe);
    }
    login(cc_in, nullptr);
    persistdlrs = 0;  // the rest written at shutdown only
    submit_id("unsaved", "kwu");
    restart(GetParam());
    EXPECT_EQ(dlr_count_all(), N + 1);
    EXPECT_EQ(field("s3",
                    [](dlr_t *d) {
                        return str(d->keyword) + "|" + str(d->sentconnector) + "|" +
                               std::to_string(d->delay.tv_sec) + "." +
                               std::to_string(d->delay.tv_usec) + "|" +
                               str(static_cast<const char *>(pbuf_getat(d->parts, 0))) + "|" +
                               str(qsp_oh_get2(&d->options, QSP_KW_IMSI, nullptr));
                    }),
              std::string("kw3|") + out->name + "|2.500000|part3|26201");
    EXPECT_EQ(dlr_kwmap_count("kw7"), 1);
    EXPECT_EQ(receipt(cc_out, "kwu", QSP_STATUS_DELIVERED), 1);
    EXPECT_EQ(taken(in, "alice"), 1u);
}

// A record that an import puts under the id of one still held takes over
// its store key: the held one's last release writes nothing over it.
TEST_P(DlrRestart, DisplacedRecordLeavesTheNewerOneInTheStore) {
    start(GetParam());
    connectors();
    submit_id("dup", "old-kw");
    dlr_t *held = dlr_extractbyid("dup");
    ASSERT_NE(held, nullptr);
    held->flags |= DLRF_DIRTY;  // its holder changed it
    dlr_t *newer = dlr_create();
    newer->id = xstrdup("dup");
    newer->destaddr = xstrdup("4917012345");
    newer->keyword = xstrdup("new-kw");
    newer->created = xgetsecs2(__func__);
    newer->expires = newer->created + 3600;
    dlr_save(newer);  // as an import saves what it read
    dlr_release(held);
    restart(GetParam());
    EXPECT_EQ(field("dup", [](dlr_t *d) { return str(d->keyword); }), "new-kw");
}

// A sync of the store that fails (a disk error) leaves the writes it was
// for unsynced, and every later sync fails, until the next write has opened
// the store anew; from there it works on. LevelDB's open writes its logs
// into synced tables. Tokyo Cabinet's leaves dlr.hdb as it was, whose pages
// that sync lost a later one would not bring back: the records written
// since the last sync that succeeded are written again and count as on the
// disk only once a sync after that succeeded. Every record is there after a
// restart.
TEST_P(DlrRestart, AFailedSyncIsFollowedByAWorkingStoreThatKeepsEveryRecord) {
    start(GetParam());
    connectors();
    const bool tc = GetParam() == BACKEND_TC;
    submit_id("s1", "k1");
    ASSERT_EQ(qe_group_sync_companions(), 0);
    submit_id("s2", "k2");
    EXPECT_NE(failing_sync(GetParam()).find("could not sync"), std::string::npos);
    EXPECT_EQ(qe_group_sync_companions(), -1);
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_NOW);
    EXPECT_EQ(dlr_removal_order("s2"), QE_REMOVE_AFTER_SYNC);

    start_capture(XLOG_WARNING);
    submit_id("s3", "k3");
    const std::string log = stop_capture();
    EXPECT_NE(log.find("reopened `"), std::string::npos) << log;
    if (tc) {
        EXPECT_NE(log.find("records written again after a failed sync of dlr.hdb: 1\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(dlr_removal_order("s2"), tc ? QE_REMOVE_AFTER_SYNC : QE_REMOVE_NOW);
    EXPECT_EQ(dlr_removal_order("s3"), QE_REMOVE_AFTER_SYNC);
    EXPECT_EQ(qe_group_sync_companions(), 0);
    for (const char *id : {"s1", "s2", "s3"}) EXPECT_EQ(dlr_removal_order(id), QE_REMOVE_NOW) << id;
    if (tc) {
        EXPECT_EQ(tc_keys(), (std::set<std::string>{"s1", "s2", "s3"}));
    }

    restart(GetParam());
    EXPECT_EQ(dlr_count_all(), 3);
    for (const char *id : {"s1", "s2", "s3"}) {
        const std::string kw = std::string("k") + (id + 1);
        EXPECT_EQ(field(id, [](dlr_t *d) { return str(d->keyword); }), kw) << id;
        EXPECT_EQ(receipt(cc_out, kw.c_str(), QSP_STATUS_DELIVERED), 1) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DlrRestart, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDb");
                         });

}  // namespace
