// Main loop, refresh and the start-up helpers, with a short tick.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../daemon/conf_fixture.h"
#include "core/connector/connector.h"
#include "core/instance/connectors.h"
#include "daemon/vornd.h"
#include "foundation/logsummary.h"
#include "store/db.h"
#include "store/scts.h"
#include "store/seqno.h"

namespace {

class Loop : public conftest::ConfFixture {
protected:
    void SetUp() override {
        ConfFixture::SetUp();
        vornd_tick_ms = 1;
        expire_passes = 0;
    }
    void TearDown() override {
        vornd_tick_ms = 1000;
        ConfFixture::TearDown();
    }
    void use(const std::string &cfg) {
        dynconf3_t *c = build(cfg);
        ASSERT_NE(c, nullptr);
        dynconf3_use(c);
    }
};

TEST_F(Loop, ExpiryPassFollowsTheInterval) {
    // Each row starts on a fresh tick counter: a pass has just run.
    struct row {
        const char *cfg;
        std::vector<int> passes;  // after ticks 1..9
    } rows[] = {
        {"EXPIRE_INTERVAL=3\n", {0, 0, 1, 1, 1, 2, 2, 2, 3}},
        {"EXPIRE_INTERVAL=1\n", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"EXPIRE_INTERVAL=0\n", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"EXPIRE_INTERVAL=-2\n", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cfg);
        // Interval 1 for one tick resets the counter.
        use("EXPIRE_INTERVAL=1\n");
        ASSERT_EQ(do_things(), 0);
        use(r.cfg);
        int base = expire_passes;
        std::vector<int> seen;
        for (int tick = 1; tick <= 9; tick++) {
            ASSERT_EQ(do_things(), 0);
            seen.push_back(expire_passes - base);
        }
        EXPECT_EQ(seen, r.passes);
    }
}

TEST_F(Loop, FirstIntervalPassesAtTheNthTick) {
    use("EXPIRE_INTERVAL=3\n");
    std::vector<int> seen;
    for (int tick = 1; tick <= 9; tick++) {
        ASSERT_EQ(do_things(), 0);
        seen.push_back(expire_passes);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 2, 2, 2, 3}));
}

TEST_F(Loop, BrokenConfigurationKeepsTheCurrentOne) {
    use("SERVERNAME=first\n");
    write("server.cfg", "SERVERNAME=second\nNOSUCHKEY=1\n");
    EXPECT_NE(vornd_refresh(1, nullptr), 0);
    EXPECT_EQ(conftest::text_of(nullptr, CONF_SERVERNAME), "first");

    write("server.cfg", "SERVERNAME=third\n");
    EXPECT_EQ(vornd_refresh(0, nullptr), 0);
    EXPECT_EQ(conftest::text_of(nullptr, CONF_SERVERNAME), "third");
    EXPECT_STREQ(servername, "third");
}

TEST_F(Loop, FailedRefreshRestoresTheLogLevels) {
    use("LOGLEVEL=INFO\n");
    log_setlevels(nullptr, 0, 0);
    ASSERT_EQ(log_get_level(), XLOG_INFO);
    // Builds, then fails in the connector build: DBCONFIG without a profile.
    write("server.cfg", "LOGLEVEL=DEBUG2\nCONNECTOR_LOGLEVEL=DEBUG2\nDBCONFIG=1\n");
    EXPECT_EQ(vornd_refresh(0, nullptr), 14);
    EXPECT_EQ(log_get_level(), XLOG_INFO);
    EXPECT_EQ(log_get_cc_level(), XLOG_INFO);
    EXPECT_EQ(conftest::text_of(nullptr, CONF_DBCONFIG), "");
}

TEST_F(Loop, SettingsEveryRefreshApplies) {
    use("");
    write("server.cfg", "MAXTOTALQUEUESIZE=10\nNOEXPIRE=1\n");
    ASSERT_EQ(vornd_refresh(0, nullptr), 0);
    EXPECT_STREQ(servername, "VORN");
    EXPECT_STREQ(default_charge, "0.0001");
    EXPECT_EQ(maxtotalqueuesize, 10);
    EXPECT_EQ(maxtotalqueuesize_soft, -1);
    EXPECT_EQ(no_expire, 1);
    // Profiling follows the level when no threshold is set.
    EXPECT_EQ(profiling_enabled, log_get_level() >= XLOG_DEBUG ? 1 : 0);
    write("server.cfg", "LOGLEVEL=DEBUG\n");
    ASSERT_EQ(vornd_refresh(0, nullptr), 0);
    EXPECT_EQ(profiling_enabled, 1);
    EXPECT_EQ(no_expire, 0);
}

TEST_F(Loop, RefreshProfilingNamesItsInitiator) {
    use("PROFILING_THRESHOLD=0\n");
    write("server.cfg", "PROFILING_THRESHOLD=0\n");
    connector_t *c = connector_create("prof_init");
    auto *cc = connectorchild_create(c, 3);
    start_capture(XLOG_DEBUG);
    ASSERT_EQ(vornd_refresh(0, cc), 0);
    ASSERT_EQ(vornd_refresh(1, nullptr), 0);
    std::string out = stop_capture();
    EXPECT_NE(out.find(" on: reloading the configuration on behalf of (prof_init,3)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" on: refreshing the configuration\n"), std::string::npos) << out;
    connectorchild_destroy(cc);
    connector_free(c);
}

TEST_F(Loop, ConcurrentRefreshesRunInTurn) {
    use("");
    write("server.cfg", "LOGLEVEL=INFO\n");
    start_capture(XLOG_INFO);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; i++)
                if (vornd_refresh(i % 2, nullptr) != 0) failures++;
        });
    for (auto &t : threads) t.join();
    std::string out = stop_capture();
    EXPECT_EQ(failures.load(), 0);
    // Every refresh's lines follow each other: a start never meets a start.
    int open = 0, count = 0;
    for (size_t at = 0; (at = out.find("server_refresh: ", at)) != std::string::npos; at++) {
        if (out.compare(at, 23, "server_refresh: started") == 0) {
            EXPECT_EQ(open, 0) << "two refreshes overlap";
            open = 1;
            count++;
        } else if (out.compare(at, 20, "server_refresh: done") == 0) {
            EXPECT_EQ(open, 1);
            open = 0;
        }
    }
    EXPECT_EQ(count, 20);
}

TEST_F(Loop, ThreadCountWithoutConnectors) {
    use("");
    start_capture(XLOG_DEBUG);
    EXPECT_EQ(count_threads(), 2);
    std::string out = stop_capture();
    EXPECT_NE(out.find("count_threads: found 1 main VORN thread\n"), std::string::npos);
    EXPECT_NE(out.find("count_threads: found 0 plugin threads\n"), std::string::npos);
    EXPECT_NE(out.find("count_threads: found 0 connector threads\n"), std::string::npos);
    EXPECT_NE(out.find("count_threads: found 1 IXO watcher thread\n"), std::string::npos);
    EXPECT_NE(out.find("count_threads: vornd will need 2 threads\n"), std::string::npos);
}

// Each instance of an SMS-centre protocol needs its thread and, unless the
// state machine serves it, a reader; any other instance its thread; a
// connector without INSTANCES none; removed connectors are not counted.
TEST_F(Loop, ThreadCountCountsTheConnectorsThreads) {
    dynconf3_t *c = build(
        "CONNECTOR tc_out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nINSTANCES=2\n>\n"
        "CONNECTOR tc_in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:1\nINSTANCES=3\n"
        "CSM=1\n>\n"
        "CONNECTOR tc_route <\nPROTOCOL=ROUTE\nINSTANCES=1\n>\n"
        "CONNECTOR tc_idle <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n>\n");
    ASSERT_NE(c, nullptr);
    conftest::conf_guard g{c};
    ASSERT_EQ(connector_createall(c, 0, 1), 0);
    start_capture(XLOG_DEBUG);
    EXPECT_EQ(count_threads(), 8);
    std::string out = stop_capture();
    EXPECT_NE(out.find("count_threads: found 6 connector threads\n"), std::string::npos) << out;
    EXPECT_NE(out.find("count_threads: vornd will need between 8 and 10 threads\n"),
              std::string::npos)
        << out;
    // A refresh without the sections removes them from the count.
    dynconf3_t *none = build("");
    ASSERT_NE(none, nullptr);
    conftest::conf_guard g2{none};
    ASSERT_EQ(connector_createall(none, 1, 0), 0);
    EXPECT_EQ(count_threads(), 2);
}

TEST_F(Loop, BackendSelection) {
    struct row {
        const char *cfg;
        conf_name_t key;
        backend_t def;
        backend_t want;
    } rows[] = {
        {"", CONF_BACKEND_SCTS, BACKEND_TC, BACKEND_TC},
        {"BACKEND=LEVELDB\n", CONF_BACKEND_SCTS, BACKEND_TC, BACKEND_LEVELDB},
        {"BACKEND=LEVELDB\n", CONF_BACKEND_KWSTORE, BACKEND_TC, BACKEND_LEVELDB},
        {"BACKEND=LEVELDB\nBACKEND_KWSTORE=TC\n", CONF_BACKEND_KWSTORE, BACKEND_TC, BACKEND_TC},
        {"BACKEND=TC\n", CONF_BACKEND_QE, BACKEND_LEVELDB, BACKEND_TC},
        {"BACKEND_DLR=FILE\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, BACKEND_TC},
        {"BACKEND_DLR=leveldb\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, BACKEND_NONE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cfg);
        dynconf3_t *c = build(r.cfg);
        ASSERT_NE(c, nullptr);
        conftest::conf_guard g{c};
        conf_section_t *db = nullptr, *svc = nullptr;
        EXPECT_EQ(backend_from_key(c, r.key, r.def, &db, &svc), r.want);
    }
}

}  // namespace

namespace {

// A thread that looked up the current configuration keeps it alive across
// a refresh until its next lookup, which then sees the new one.
TEST_F(Loop, LookupsFromAThreadFollowTheCurrentConfiguration) {
    use("MAXTOTALQUEUESIZE=1\n");
    std::atomic<int> phase{0};
    std::atomic<int64_t> seen_before{0}, seen_after{0};
    std::thread reader([&] {
        seen_before = dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, 0);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        seen_after = dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, 0);
    });
    while (phase.load() != 1) std::this_thread::yield();
    // The reader's configuration is retired here, never freed under it.
    use("MAXTOTALQUEUESIZE=2\n");
    use("MAXTOTALQUEUESIZE=3\n");
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, 0), 3);
    phase = 2;
    reader.join();
    EXPECT_EQ(seen_before.load(), 1);
    EXPECT_EQ(seen_after.load(), 3);
}

}  // namespace

namespace {

// A start-up that fails once the start lock exists releases it with the
// terminating flag set, so a thread parked on it ends instead of working.
TEST_F(Loop, AbandonedStartupReleasesTheLockTerminating) {
    // A queue store that cannot open (a directory where its file goes):
    // the message store fails after the start lock.
    write("server.cfg", "BACKEND_QE=TC\n");
    mkdir((dir + "/qe.hdb").c_str(), 0700);
    dynconf3_t *c = dynconf3_new();
    ASSERT_NE(c, nullptr);
    spooldir = strdup(dir.c_str());
    startup_abandoned = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(c), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not initialize message store"), std::string::npos) << out;
    EXPECT_EQ(vornd_startup_abandoned(), 1);
    ASSERT_NE(startlock, nullptr);
    std::thread parked([] {
        mutex_lock(startlock);
        mutex_unlock(startlock);
    });
    parked.join();
    mutex_destroy(startlock);
    startlock = nullptr;
    startup_abandoned = 0;
    qe_seqno_shutdown();
    scts_db_shutdown();
    db_destroy();
    periodic_clear();
    free(spooldir);
    spooldir = nullptr;
}

}  // namespace
