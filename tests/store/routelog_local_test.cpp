// The route log's local status records on real Tokyo Cabinet and LevelDB
// files: key order, trimming, the LevelDB chain across restarts, lookups,
// and the writer thread that the changes are queued for.
#include <gtest/gtest.h>
#include <leveldb/c.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/dlrtype.h"
#include "message/qe.h"
#include "store/ldb.h"
#include "store/qeinfo.h"
#include "store/routelog.h"
#include "store/storage.h"
#include "store/tcdriver.h"
#include "store_fixture.h"

namespace {

class RoutelogLocal : public storetest::StoreFixture,
                      public ::testing::WithParamInterface<backend_t> {
protected:
    std::vector<QE *> owned;
    void SetUp() override {
        storetest::StoreFixture::SetUp();
        routelog_refresh(nullptr);  // local mode, default size
        qeinfo_db_setbackend(GetParam());
        ASSERT_EQ(qeinfo_db_init(), 0);
    }
    void TearDown() override {
        qeinfo_db_shutdown();
        qeinfo_db_set_queue_limit(0);
        for (QE *qe : owned) qe_free0(qe);
        storetest::StoreFixture::TearDown();
    }
    QE *entry(const std::string &id, time_t start, const char *user = "alice") {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_replacetime(qe, QSP_KW_STARTSECS, start);
        if (user) qe_option_add(qe, QSP_KW_USERNAME, user);
        owned.push_back(qe);
        return qe;
    }
    void log(const std::string &id, time_t start, int maxsize) {
        qeinfo_db_update(entry(id, start), QSP_STATUS_QUEUED);
        qeinfo_db_trim(maxsize, start);
    }
    bool found(const std::string &id) { return status_of(id) >= 0; }
    // The stored status, -1 when there is no record.
    int status_of(const std::string &id) {
        qeinfo_t q;
        qeinfo_init(&q);
        int r = qeinfo_db_find(id.c_str(), &q);
        qeinfo_destroy(&q);
        return r == 1 ? q.status : -1;
    }
    long long count() {
        return GetParam() == BACKEND_TC ? qeinfo_tc_count() : qeinfo_leveldb_getcount();
    }
    // From many threads: own ids (100000 + t * own + i, user "user<t>"),
    // each queued, delivered and relayed, and ids shared by all (900000 + i),
    // queued and delivered; a trim to keep runs a second at a time beside.
    void hammer(int threads, int own, int shared, int keep) {
        std::vector<std::vector<QE *>> mine(threads), common(threads);
        for (int t = 0; t < threads; t++) {
            const std::string user = "user" + std::to_string(t);
            for (int i = 0; i < own; i++)
                mine[t].push_back(entry(std::to_string(100000 + t * own + i), 50, user.c_str()));
            for (int i = 0; i < shared; i++)
                common[t].push_back(entry(std::to_string(900000 + i), 50, user.c_str()));
        }
        std::atomic<bool> done{false};
        std::thread trimmer([&] {
            for (time_t now = 100; !done.load(); now++) qeinfo_db_trim(keep, now);
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
            workers.emplace_back([&, t] {
                for (int i = 0; i < own; i++) {
                    QE *qe = mine[t][i];
                    qeinfo_db_update(qe, QSP_STATUS_QUEUED);
                    if (i < shared) {
                        qeinfo_db_update(common[t][i], QSP_STATUS_QUEUED);
                        qeinfo_db_set_status(qe_id_s(common[t][i]), QSP_STATUS_DELIVERED);
                    }
                    qeinfo_db_set_status(qe_id_s(qe), QSP_STATUS_DELIVERED);
                    qeinfo_db_update(qe, QSP_STATUS_RELAYED);
                }
            });
        for (std::thread &w : workers) w.join();
        done = true;
        trimmer.join();
    }
    std::string chain(const char *key) {
        qeinfo_db_shutdown();
        ldb_t *db = ldb_open("qeinfo");
        vbuf_t v;
        vbuf_init0(&v);
        ldb_read_vbuf2(db, key, -1, &v);
        std::string out(vbuf_notnull(&v), static_cast<size_t>(vbuf_length(&v)));
        vbuf_freeptr(&v);
        ldb_close(db);
        EXPECT_EQ(qeinfo_db_init(), 0);
        return out;
    }
};

TEST_P(RoutelogLocal, TrimKeepsTheNewestAndRunsOncePerSecond) {
    log("99", 100, 10);
    log("100", 101, 10);
    log("1000", 102, 10);
    qeinfo_db_trim(2, 103);
    EXPECT_FALSE(found("99"));
    EXPECT_TRUE(found("100"));
    EXPECT_TRUE(found("1000"));
    // The same second again: nothing more goes.
    log("1001", 103, 1);
    EXPECT_TRUE(found("100"));
    qeinfo_db_trim(1, 104);
    EXPECT_FALSE(found("100"));
    EXPECT_FALSE(found("1000"));
    EXPECT_TRUE(found("1001"));
}

TEST_P(RoutelogLocal, StatusOfAnUnknownIdCreatesNothingAndUpdatesKeepTheUser) {
    qeinfo_db_set_status("4711", QSP_STATUS_DELIVERED);
    EXPECT_FALSE(found("4711"));
    QE *qe = entry("4712", 500, "bob");
    qeinfo_db_update(qe, QSP_STATUS_QUEUED);
    qeinfo_db_set_status("4712", QSP_STATUS_DELIVERED);
    qeinfo_t q;
    qeinfo_init(&q);
    ASSERT_EQ(qeinfo_db_find("4712", &q), 1);
    EXPECT_EQ(q.status, QSP_STATUS_DELIVERED);
    EXPECT_EQ(q.startsecs, 500);
    EXPECT_STREQ(vbuf_notnull(q.username), "bob");
    qeinfo_destroy(&q);
}

TEST_P(RoutelogLocal, RouteLogFindGivesStatusAndUserAndRefusesOtherIds) {
    qeinfo_db_update(entry("123", 10, "carol"), QSP_STATUS_QUEUED);
    dlrinfo_t info{};
    info.status = QSP_STATUS_DELIVERED;
    info.bufferedstatus = -1;
    routelog_updatestatus("123", &info);
    routelogentry_t *e = routelog_find("123");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qsp_oh_getint(&e->oh, QSP_KW_STATUS, -1), QSP_STATUS_DELIVERED);
    EXPECT_STREQ(qsp_oh_get(&e->oh, QSP_KW_USERNAME), "carol");
    routelogentry_free_ptr(&e);
    for (const char *bad :
         {"5' OR '1'='1", "1;DROP", "12345678901234567890123456789012345678901", "", "123 "})
        EXPECT_EQ(routelog_find(bad), nullptr) << bad;
}

// Own and shared ids from many threads while a trim runs: after a flush
// every record that is left has its last status, and a trim of a later
// second still cuts the store to its size.
TEST_P(RoutelogLocal, ConcurrentChangesKeepTheLastStatusOfEveryRecord) {
    constexpr int THREADS = 6, OWN = 200, SHARED = 30, KEEP = 100;
    hammer(THREADS, OWN, SHARED, KEEP);
    qeinfo_db_flush();
    int left = 0;
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < OWN; i++) {
            const std::string id = std::to_string(100000 + t * OWN + i);
            qeinfo_t q;
            qeinfo_init(&q);
            if (qeinfo_db_find(id.c_str(), &q) == 1) {
                left++;
                EXPECT_EQ(q.status, QSP_STATUS_RELAYED) << id;
                EXPECT_EQ(q.startsecs, 50) << id;
                EXPECT_EQ(vbuf_notnull(q.username), "user" + std::to_string(t)) << id;
            }
            qeinfo_destroy(&q);
        }
    // No trim goes below KEEP records, of which SHARED at most are shared.
    EXPECT_GE(left, KEEP - SHARED);
    EXPECT_GE(count(), KEEP);
    qeinfo_db_trim(KEEP, 1000000);
    EXPECT_EQ(count(), KEEP);
}

// A find right after a change sees it, also while other threads keep the
// writer busy.
TEST_P(RoutelogLocal, FindSeesTheChangesHandedInBeforeIt) {
    // A short queue keeps the batches a find waits for short.
    qeinfo_db_set_queue_limit(256);
    std::atomic<bool> done{false};
    std::vector<QE *> noise;
    for (int i = 0; i < 16; i++) noise.push_back(entry(std::to_string(500000 + i), 7));
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; t++)
        busy.emplace_back([&] {
            while (!done.load()) {
                for (QE *qe : noise) qeinfo_db_update(qe, QSP_STATUS_QUEUED);
                qeinfo_db_flush();
            }
        });
    for (int i = 0; i < 200; i++) {
        const std::string id = std::to_string(1000 + i);
        qeinfo_db_update(entry(id, 9, "dave"), QSP_STATUS_QUEUED);
        ASSERT_EQ(status_of(id), QSP_STATUS_QUEUED) << id;
        qeinfo_db_set_status(id.c_str(), QSP_STATUS_DELIVERED);
        ASSERT_EQ(status_of(id), QSP_STATUS_DELIVERED) << id;
    }
    done = true;
    for (std::thread &t : busy) t.join();
}

// Changes queued behind a held writer are all written by the shutdown and
// read back after a restart, in their order.
TEST_P(RoutelogLocal, ShutdownWritesAFullQueue) {
    constexpr int N = 2000;
    qeinfo_db_hold_writer(1);
    for (int i = 0; i < N; i++) {
        QE *qe = entry(std::to_string(10000 + i), 20);
        qeinfo_db_update(qe, QSP_STATUS_QUEUED);
        if (i % 2) qeinfo_db_set_status(qe_id_s(qe), QSP_STATUS_DELIVERED);
        qeinfo_db_update(qe, QSP_STATUS_RELAYED);
        qe_free0(owned.back());  // the change holds no reference to its entry
        owned.pop_back();
    }
    EXPECT_EQ(qeinfo_db_queued(), static_cast<size_t>(N * 2 + N / 2));
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(count(), N);
    for (int i = 0; i < N; i++) EXPECT_EQ(status_of(std::to_string(10000 + i)), QSP_STATUS_RELAYED);
    if (GetParam() == BACKEND_LEVELDB) {
        EXPECT_EQ(chain("first"), "10000");
        EXPECT_EQ(chain("last"), std::to_string(10000 + N - 1));
    }
}

// A full queue holds its callers until the writer makes room; nothing is
// lost.
TEST_P(RoutelogLocal, AFullQueueHoldsItsCallersUntilThereIsRoom) {
    constexpr int LIMIT = 8, THREADS = 3, EACH = 40;
    std::vector<std::vector<QE *>> mine(THREADS);
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < EACH; i++) mine[t].push_back(entry(std::to_string(t * 1000 + i), 30));
    qeinfo_db_set_queue_limit(LIMIT);
    qeinfo_db_hold_writer(1);
    std::atomic<int> handed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; t++)
        callers.emplace_back([&, t] {
            for (QE *qe : mine[t]) {
                qeinfo_db_update(qe, QSP_STATUS_QUEUED);
                handed++;
            }
        });
    while (handed.load() < LIMIT) std::this_thread::yield();
    // Each caller is now stuck in its next change: none gets past the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handed.load(), LIMIT);
    EXPECT_EQ(qeinfo_db_queued(), static_cast<size_t>(LIMIT));
    qeinfo_db_hold_writer(0);
    for (std::thread &c : callers) c.join();
    EXPECT_EQ(count(), THREADS * EACH);
    for (int t = 0; t < THREADS; t++)
        for (QE *qe : mine[t]) EXPECT_EQ(status_of(qe_id_s(qe)), QSP_STATUS_QUEUED);
}

// Changes that keep coming while the store shuts down are written or
// dropped whole; the store reopens with a consistent count.
TEST_P(RoutelogLocal, ChangesDuringAShutdownAreWrittenOrDropped) {
    constexpr int THREADS = 4, EACH = 400;
    std::vector<std::vector<QE *>> mine(THREADS);
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < EACH; i++)
            mine[t].push_back(entry(std::to_string(200000 + t * EACH + i), 40));
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; t++)
        callers.emplace_back([&, t] {
            for (QE *qe : mine[t]) {
                qeinfo_db_update(qe, QSP_STATUS_QUEUED);
                qeinfo_db_set_status(qe_id_s(qe), QSP_STATUS_DELIVERED);
                started++;
            }
        });
    while (started.load() < THREADS * 10) std::this_thread::yield();
    qeinfo_db_shutdown();
    for (std::thread &c : callers) c.join();
    ASSERT_EQ(qeinfo_db_init(), 0);
    long long stored = 0;
    for (int t = 0; t < THREADS; t++)
        for (QE *qe : mine[t]) {
            int st = status_of(qe_id_s(qe));
            if (st < 0) continue;
            stored++;
            EXPECT_TRUE(st == QSP_STATUS_QUEUED || st == QSP_STATUS_DELIVERED) << st;
        }
    EXPECT_GE(stored, THREADS * 10);
    EXPECT_EQ(count(), stored);
}

INSTANTIATE_TEST_SUITE_P(Backends, RoutelogLocal, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

using RoutelogTc = RoutelogLocal;

TEST_P(RoutelogTc, BtreeOrdersDecimalIdsByAge) {
    log("1000", 1, 10);
    log("99", 2, 10);
    log("100", 3, 10);
    qeinfo_db_shutdown();
    TCBDB *db = nullptr;
    ASSERT_EQ(tc_init_b(
                  "qeinfo", &db, 0,
                  [](const char *a, int as, const char *b, int bs, void *) {
                      return qeinfo_compare(a, as, b, bs);
                  },
                  0),
              0);
    BDBCUR *cur = tcbdbcurnew(db);
    std::vector<std::string> keys;
    for (tcbdbcurfirst(cur);; tcbdbcurnext(cur)) {
        int len = 0;
        char *k = static_cast<char *>(tcbdbcurkey(cur, &len));
        if (!k) break;
        keys.emplace_back(k, static_cast<size_t>(len));
        tcfree(k);
    }
    tcbdbcurdel(cur);
    tc_close_b(db);
    EXPECT_EQ(keys, (std::vector<std::string>{"99", "100", "1000"}));
    ASSERT_EQ(qeinfo_db_init(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tc, RoutelogTc, ::testing::Values(BACKEND_TC));

using RoutelogLdb = RoutelogLocal;

TEST_P(RoutelogLdb, ChainKeepsTheLastRecordsAcrossARestart) {
    for (int i = 1; i <= 5; i++) log(std::to_string(i), 1000 + i, 3);
    EXPECT_EQ(qeinfo_leveldb_getcount(), 3);
    EXPECT_EQ(chain("first"), "3");
    EXPECT_EQ(chain("last"), "5");
    // chain() restarted the store: the count is read back.
    EXPECT_EQ(qeinfo_leveldb_getcount(), 3);
    log("6", 2000, 3);
    EXPECT_FALSE(found("3"));
    EXPECT_TRUE(found("4"));
    EXPECT_TRUE(found("6"));
}

TEST_P(RoutelogLdb, SameSecondStaysUntilALaterTrimAndMissingRecordsAreWalkedOver) {
    for (int i = 1; i <= 5; i++) log(std::to_string(i), 1000, 3);
    // Only the first trim of that second ran, before there was anything to do.
    EXPECT_EQ(qeinfo_leveldb_getcount(), 5);
    qeinfo_db_shutdown();
    ldb_t *db = ldb_open("qeinfo");
    ldb_update_record3(db, "1", 1, nullptr, 0);  // removed by hand
    ldb_close(db);
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_getcount(), 4);
    qeinfo_db_trim(2, 1001);
    EXPECT_FALSE(found("2"));
    EXPECT_FALSE(found("3"));
    EXPECT_TRUE(found("4"));
    EXPECT_TRUE(found("5"));
}

TEST_P(RoutelogLdb, TrimmedToEmptyTheNextRecordsAreTrimmedAgain) {
    log("1", 10, 5);
    log("2", 11, 5);
    qeinfo_db_trim(0, 12);
    EXPECT_FALSE(found("1"));
    EXPECT_FALSE(found("2"));
    EXPECT_EQ(chain("last"), "");
    log("3", 13, 5);
    log("4", 14, 5);
    EXPECT_EQ(chain("first"), "3");
    qeinfo_db_trim(1, 15);
    EXPECT_FALSE(found("3"));
    EXPECT_TRUE(found("4"));
}

TEST_P(RoutelogLdb, RecordsOfTheOldFileMoveInAndAreTrimmed) {
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_tc_init2(0), 0);
    qeinfo_db_setbackend(BACKEND_TC);
    qeinfo_db_update(entry("50", 5), QSP_STATUS_QUEUED);
    qeinfo_db_update(entry("51", 6), QSP_STATUS_QUEUED);
    qeinfo_tc_shutdown();
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    // A report for a message of the old file moves it in, linked.
    qeinfo_db_set_status("50", QSP_STATUS_DELIVERED);
    EXPECT_TRUE(found("50"));
    EXPECT_EQ(qeinfo_leveldb_getcount(), 1);
    log("52", 7, 1);
    EXPECT_FALSE(found("50"));
    EXPECT_TRUE(found("52"));
    // The old file kept no room: it is emptied and removed.
    EXPECT_FALSE(exists(spool + "/qeinfo.bdb"));
}

// Every key of the LevelDB store, read with the store closed.
std::map<std::string, std::string> stored_keys() {
    std::map<std::string, std::string> keys;
    ldb_t *db = ldb_open("qeinfo");
    ldb_foreach(
        db,
        [](const char *k, size_t kl, const char *v, size_t vl, time_t, void *arg) {
            (*static_cast<std::map<std::string, std::string> *>(arg))[std::string(k, kl)] =
                std::string(v, vl);
            return true;
        },
        &keys);
    ldb_close(db);
    return keys;
}

bool is_link(const std::string &key) {
    return key == "first" || key == "last" || key.rfind("next-", 0) == 0;
}

// Updates of distinct and shared ids from many threads, with a trim running
// beside them: no status is lost, every new id counts and links once, no
// record outlives its trim unlinked, and a trim still reaches the oldest.
TEST_P(RoutelogLdb, ConcurrentUpdatesKeepTheCountTheChainAndTheLastStatus) {
    constexpr int THREADS = 8, OWN = 150, SHARED = 40, KEEP = 16;
    hammer(THREADS, OWN, SHARED, KEEP);

    const int total = THREADS * OWN + SHARED;
    const int count = qeinfo_leveldb_getcount();
    qeinfo_db_shutdown();
    std::map<std::string, std::string> keys = stored_keys();
    // The chain from "first" visits each stored record once and ends at "last".
    std::vector<std::string> walk;
    std::set<std::string> seen;
    for (auto it = keys.find("first"); it != keys.end(); it = keys.find("next-" + walk.back())) {
        ASSERT_TRUE(seen.insert(it->second).second) << "linked twice: " << it->second;
        walk.push_back(it->second);
    }
    ASSERT_FALSE(walk.empty());
    EXPECT_EQ(keys["last"], walk.back());
    std::vector<std::string> records;
    for (const auto &[key, value] : keys)
        if (!is_link(key)) records.push_back(key);
    EXPECT_EQ(static_cast<int>(records.size()), count);
    EXPECT_EQ(walk.size(), records.size());
    EXPECT_GE(count, std::min(KEEP, total));
    for (const std::string &id : records) EXPECT_TRUE(seen.count(id)) << "not linked: " << id;
    for (const std::string &id : records) {
        qeinfo_t q;
        qeinfo_init(&q);
        const std::string &v = keys[id];
        ASSERT_EQ(storage_unpack_qeinfo(&q, v.data(), static_cast<int>(v.size())), 0);
        // The last status of an own id is its final update; a shared id's
        // user is one of the writers'.
        if (id[0] == '1') {
            EXPECT_EQ(q.status, QSP_STATUS_RELAYED) << id;
        }
        EXPECT_EQ(q.startsecs, 50) << id;
        EXPECT_EQ(std::string(vbuf_notnull(q.username)).rfind("user", 0), 0u) << id;
        qeinfo_destroy(&q);
    }

    // A later trim to nothing reaches every record, the oldest first.
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_getcount(), count);
    qeinfo_db_trim(1, 1000000);
    EXPECT_EQ(qeinfo_leveldb_getcount(), 1);
    EXPECT_FALSE(found(walk.front()));
    EXPECT_TRUE(found(walk.back()));
}

INSTANTIATE_TEST_SUITE_P(Ldb, RoutelogLdb, ::testing::Values(BACKEND_LEVELDB));

}  // namespace
