// The route log's local status records on real Tokyo Cabinet and LevelDB
// files: key order, trimming, the LevelDB chain across restarts, and lookups.
#include <gtest/gtest.h>
#include <leveldb/c.h>

#include <string>
#include <vector>

#include "message/dlrtype.h"
#include "message/qe.h"
#include "store/ldb.h"
#include "store/qeinfo.h"
#include "store/routelog.h"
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
    bool found(const std::string &id) {
        qeinfo_t q;
        qeinfo_init(&q);
        int r = qeinfo_db_find(id.c_str(), &q);
        qeinfo_destroy(&q);
        return r == 1;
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

INSTANTIATE_TEST_SUITE_P(Ldb, RoutelogLdb, ::testing::Values(BACKEND_LEVELDB));

}  // namespace
