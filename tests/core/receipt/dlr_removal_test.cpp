// What a report record asks of the queue store, on both store back ends: a
// record that cannot be written fails the add (the message is refused, not
// acknowledged without it), and the stored copy of a message's queue entry
// goes only once what its receipt needs is on the disk: after the receipt
// store's sync while the record's writes are unsynced, and not before a
// write that failed (a full disk) has been made again.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dlr_core_fixture.h"
#include "store/qestore.h"
#include "store/qestore_group.h"
#include "tmpfs.h"

using namespace dlrtest;

namespace {

class DlrRemoval : public DlrCoreFixture, public ::testing::WithParamInterface<backend_t> {
protected:
    testsupport::SmallTmpfs fs{24u << 20};

    void SetUp() override {
        DlrCoreFixture::SetUp();
        ASSERT_TRUE(fs.ok()) << fs.error();
        free(spooldir);
        spooldir = strdup(fs.dir().c_str());
    }
    void TearDown() override {
        qe_db_shutdown();
        qe_db_setops(nullptr);
        dlr_shutdown();
        free(spooldir);
        spooldir = strdup(spool.c_str());
        DlrCoreFixture::TearDown();
    }
    // The queue store's entries, by id.
    static std::map<std::string, int> stored() {
        std::map<std::string, int> got;
        qe_leveldb_loadall_with(
            [](QE *qe, const char *, void *arg) {
                (*static_cast<std::map<std::string, int> *>(arg))[qe_id_s(qe)]++;
                qe_free0(qe);
                return 0;
            },
            &got);
        return got;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, DlrRemoval, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "tc" : "leveldb");
                         });

TEST_P(DlrRemoval, AnAddWhoseRecordCannotBeWrittenFails) {
    start(GetParam());
    connectors();
    QE *before = message("a0");
    EXPECT_EQ(dlr_add(cc_in, before, DLRV_FINAL), 0);
    qe_free0(before);
    ASSERT_TRUE(fs.fill());
    // What is left of the pages the store already holds takes a few.
    int failed = 0;
    for (int i = 1; i <= 60 && failed == 0; i++) {
        QE *qe = message("a" + std::to_string(i));
        failed += dlr_add(cc_in, qe, DLRV_FINAL) != 0 ? 1 : 0;
        qe_free0(qe);
    }
    EXPECT_EQ(failed, 1) << "the full disk took every record";
    fs.unfill();
    QE *after = message("b0");
    EXPECT_EQ(dlr_add(cc_in, after, DLRV_FINAL), 0);
    qe_free0(after);
}

// The record's keyed write lands unsynced: the entry's removal follows the
// receipt store's sync; once that ran, nothing holds a removal back.
TEST_P(DlrRemoval, ARemovalFollowsTheSyncOfTheRecordsWrites) {
    start(GetParam());
    connectors();
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_NOW);  // no record
    submit_id("s1", "ks1");
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_AFTER_SYNC);
    ASSERT_EQ(qe_group_sync_companions(), 0);
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_NOW);
    // Its receipt ends it: the delete is a write the removal follows too.
    EXPECT_EQ(receipt(cc_out, "ks1", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("s1"));
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_AFTER_SYNC);
    ASSERT_EQ(qe_group_sync_companions(), 0);
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_NOW);
}

// A failed sync of the receipt store may have lost the pages of the writes
// it was for, and a later sync that succeeds does not bring them back: every
// later sync fails and the removals that follow those writes wait, until
// the store has opened its file anew.
TEST_P(DlrRemoval, AFailedSyncFailsEveryLaterOneUntilTheStoreIsReopened) {
    start(GetParam());
    connectors();
    submit_id("s1", "ks1");
    ASSERT_EQ(dlr_removal_order("s1"), QE_REMOVE_AFTER_SYNC);
    EXPECT_NE(failing_sync(GetParam()).find("could not sync"), std::string::npos);
    for (int i = 0; i < 2; i++) EXPECT_EQ(qe_group_sync_companions(), -1) << i;
    EXPECT_EQ(dlr_removal_order("s1"), QE_REMOVE_AFTER_SYNC);
    restart(GetParam());
    submit_id("s2", "ks2");
    EXPECT_EQ(qe_group_sync_companions(), 0);
    EXPECT_EQ(dlr_removal_order("s2"), QE_REMOVE_NOW);
}

// A message sent while the disk is full: its record's keyed write fails, so
// its entry stays stored (a restart sends it again and its receipt finds a
// record) until the record is written, which then removes the entry.
TEST_P(DlrRemoval, AnEntryStaysStoredUntilItsRecordIsWritten) {
    start(GetParam());
    connectors();
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    QE *qe = message("h1");
    ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    dlr_add(cc_in, qe, DLRV_FINAL);
    ASSERT_EQ(qe_group_sync_companions(), 0);
    ASSERT_TRUE(fs.fill());
    dlr_setsubmitted_or_fake(cc_out, qe, "4711", "4917012345");
    // The keyed write, and the few after it that the last pages take (each
    // longer: Tokyo Cabinet rewrites a record of the same size in place).
    int unwritten = 0;
    for (int i = 0; i < 60 && unwritten == 0; i++) {
        dlr_update(cc_out, qe, ("kh1-" + std::string(static_cast<size_t>(i) * 64, '7')).c_str());
        unwritten = dlr_rewrite_unsaved();
    }
    ASSERT_EQ(unwritten, 1);
    qe_free(qe);  // sent: its stored copy would go now
    EXPECT_EQ(stored().count("h1"), 1u);
    fs.unfill();
    ASSERT_TRUE(test_wait([] { return dlr_rewrite_unsaved() == 0; }, 5000));
    // The removal follows the receipt store's sync, on the store's thread.
    ASSERT_TRUE(test_wait([] { return stored().count("h1") == 0; }, 5000));
    EXPECT_EQ(dlr_removal_order("h1"), QE_REMOVE_NOW);
}

}  // namespace
