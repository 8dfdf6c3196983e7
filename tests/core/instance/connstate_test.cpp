// Connector state store and force-closing, on real LevelDB and Tokyo
// Cabinet files in a private spool directory: a closed connector stays
// closed across a restart (and a change of back end) and a bounce; opening
// it deletes its record; odd records and unopenable files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "conntest.h"
#include "core/instance/connectors.h"
#include "core/queue/orphans.h"
#include "core/queue/queues.h"
#include "daemon/vornd.h"
#include "memstore.h"
#include "store/connstate.h"
#include "store/ldb.h"
#include "store/tcdriver.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;

std::string unique(const std::string &base) {
    static std::atomic<int> n{0};
    return base + "_" + std::to_string(++n);
}

bool closed(connector_t *c) {
    return (connector_getflags(c, 1) & CONNECTOR_F1_FORCED_CLOSE) != 0;
}

// What a restart sees: a connector object built afresh under the name.
bool closed_after_restart(const std::string &name, backend_t kind) {
    connectorstate_shutdown();
    EXPECT_EQ(connectorstate_init(kind), 0);
    connector_t *fresh = connector_create(name.c_str());
    connectorstate_load(fresh);
    bool result = closed(fresh);
    connector_free(fresh);
    return result;
}

std::string run(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    return out;
}

class ConnState : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        memstore_install();
        orphans_init();
        char tmpl[] = "/tmp/vorn_connstate_XXXXXX";
        dir_ = mkdtemp(tmpl);
        saved_spool_ = spooldir;
        spooldir = const_cast<char *>(dir_.c_str());
    }
    void TearDown() override {
        connectorstate_shutdown();
        orphans_flush(0);
        memstore_uninstall();
        spooldir = saved_spool_;
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string hdb_path() const { return dir_ + "/" CONNSTATE_DBNAME ".hdb"; }
    bool exists(const std::string &p) const {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    std::string dir_;
    char *saved_spool_ = nullptr;
};

TEST_F(ConnState, ForceClosedStaysClosedAcrossARestartUntilOpened) {
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    std::string name = unique("cs_close");
    connector_t *c = test_connector(name, OUT, 0);
    ASSERT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
    EXPECT_TRUE(closed(c));
    EXPECT_TRUE(closed_after_restart(name, BACKEND_LEVELDB));
    // Closed: its instances send nothing.
    connectorchild_t *cc = connector_createchild(c);
    EXPECT_EQ(connectorchild_can_send(cc), 0);
    // Opening deletes the record; the next start finds it open.
    ASSERT_EQ(connector_force_close(c, 0, -1, nullptr), 0);
    EXPECT_FALSE(closed(c));
    EXPECT_FALSE(closed_after_restart(name, BACKEND_LEVELDB));
    connectorstate_shutdown();
    ldb_t *db = ldb_open(CONNSTATE_DBNAME);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 0);
    ldb_close(db);
}

TEST_F(ConnState, ForceCloseReroutesTheQueue) {
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    std::string fo = unique("cs_fo");
    connector_t *target = test_connector(fo, OUT, 0);
    connector_t *c = test_connector(unique("cs_rr"), OUT, 0, [&](connector_settings_t *d) {
        d->failover_all = xstrdup(fo.c_str());
    });
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "21001");
    connector_addqe(c, qe);
    ASSERT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    ASSERT_EQ(connector_queuesize(target, 0, 0), 1);
    list_t *l = connector_getqueue_for(target, 1, nullptr, nullptr);
    qe_free2(static_cast<QE *>(list_extractfirst(l)), 0);
}

TEST_F(ConnState, BounceKeepsWhatItFound) {
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    std::string name = unique("cs_bounce");
    connector_t *c = test_connector(name, OUT, 0);
    connectorchild_t *ann = connector_createchild(c);
    connectorchild_t *bob = connector_createchild(c);
    ann->username = xstrdup("ann");
    bob->username = xstrdup("bob");
    cc_setstate(ann, ZUVTHREADSTATE_BOUND);
    cc_setstate(bob, ZUVTHREADSTATE_BOUND);
    // A user's bounce: only that user's sessions.
    EXPECT_EQ(connector_force_close(c, 2, -1, "ann"), 0);
    EXPECT_NE(cc_getflags(ann) & CC_BOUNCE, 0);
    EXPECT_EQ(cc_getflags(bob) & CC_BOUNCE, 0);
    EXPECT_FALSE(closed(c));
    cc_clearflags(ann, CC_BOUNCE);
    // No instance 5 of 2: 5, and the bit is clear again.
    EXPECT_EQ(connector_force_close(c, 2, 5, nullptr), 5);
    EXPECT_FALSE(closed(c));
    // A bounce of a closed connector leaves it closed, also after a restart.
    ASSERT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
    EXPECT_EQ(connector_force_close(c, 2, -1, nullptr), 0);
    EXPECT_NE(cc_getflags(ann) & CC_BOUNCE, 0);
    EXPECT_NE(cc_getflags(bob) & CC_BOUNCE, 0);
    EXPECT_TRUE(closed(c));
    EXPECT_TRUE(closed_after_restart(name, BACKEND_LEVELDB));
    EXPECT_EQ(connector_force_close(nullptr, 1, -1, nullptr), 5);
}

TEST_F(ConnState, UnknownModeSavesNothing) {
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    std::string name = unique("cs_mode7");
    connector_t *c = test_connector(name, OUT, 0);
    connector_setflags(c, 1, CONNECTOR_F1_FORCED_CLOSE);  // not saved
    EXPECT_EQ(connector_force_close(c, 7, -1, nullptr), 5);
    EXPECT_FALSE(closed_after_restart(name, BACKEND_LEVELDB));
}

TEST_F(ConnState, OldTokyoCabinetFileIsReadAndRemovedOnceEmpty) {
    ASSERT_EQ(connectorstate_init(BACKEND_TC), 0);
    std::string a = unique("cs_tc_a"), b = unique("cs_tc_b");
    connector_t *ca = test_connector(a, OUT, 0);
    connector_t *cb = test_connector(b, OUT, 0);
    ASSERT_EQ(connector_force_close(ca, 1, -1, nullptr), 0);
    ASSERT_EQ(connector_force_close(cb, 1, -1, nullptr), 0);
    connectorstate_shutdown();
    std::string keys = run("tchmgr list " + hdb_path());
    EXPECT_EQ(keys, a + "\n" + b + "\n");
    // The back end changes to LevelDB: both stay closed, read from the file.
    EXPECT_TRUE(closed_after_restart(a, BACKEND_LEVELDB));
    EXPECT_TRUE(closed_after_restart(b, BACKEND_LEVELDB));
    ASSERT_EQ(connector_force_close(ca, 0, -1, nullptr), 0);
    EXPECT_TRUE(exists(hdb_path()));
    // The daemon holds the file open: list it without taking its lock.
    EXPECT_EQ(run("tchmgr list -nl " + hdb_path()), b + "\n");
    // Re-saving b writes LevelDB and the file; opening b empties the file.
    ASSERT_EQ(connector_force_close(cb, 0, -1, nullptr), 0);
    EXPECT_FALSE(exists(hdb_path()));
    EXPECT_FALSE(closed_after_restart(a, BACKEND_LEVELDB));
    EXPECT_FALSE(closed_after_restart(b, BACKEND_LEVELDB));
}

TEST_F(ConnState, OddRecordsLeaveTheConnectorAlone) {
    std::string name = unique("cs_odd");
    ldb_t *db = ldb_open(CONNSTATE_DBNAME);
    ASSERT_NE(db, nullptr);
    // A 4-byte record: a field key and a truncated value.
    const char four[] = {0, 1, 0, 0};
    ASSERT_EQ(ldb_update_record3(db, name.c_str(), -1, four, 4), 0);
    ldb_close(db);
    EXPECT_FALSE(closed_after_restart(name, BACKEND_LEVELDB));
    // A field with another key ends decoding: nothing set.
    connectorstate_shutdown();
    db = ldb_open(CONNSTATE_DBNAME);
    const char other[] = {1, 1, 0, 0, 0};
    ASSERT_EQ(ldb_update_record3(db, name.c_str(), -1, other, 5), 0);
    ldb_close(db);
    EXPECT_FALSE(closed_after_restart(name, BACKEND_LEVELDB));
    // A record never clears a bit a connector already has.
    connector_t *c = connector_create(name.c_str());
    connector_setflags(c, 1, CONNECTOR_F1_FORCED_CLOSE);
    connectorstate_load(c);
    EXPECT_TRUE(closed(c));
    connector_free(c);
}

TEST_F(ConnState, UnopenableOldFileStopsStartUp) {
    {
        std::ofstream f(hdb_path());
        f << "this is no hash database";
    }
    EXPECT_EQ(connectorstate_init(BACKEND_LEVELDB), -1);
    // Moved aside, never deleted.
    EXPECT_TRUE(exists(hdb_path() + ".broken"));
    EXPECT_STREQ(connstate_msg::NOT_SUPPORTED,
                 "Selected backend not supported for ConnectorState\n");
    EXPECT_EQ(connectorstate_init(BACKEND_NONE), -1);
    EXPECT_EQ(connectorstate_init(BACKEND_MYSQL), -1);
    EXPECT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
}

}  // namespace
