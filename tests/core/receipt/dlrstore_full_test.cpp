// Report records on a disk that fills up, on both store back ends: a record
// whose write failed is written again once the store takes writes, by the
// main loop's pass, not only at its next release (for a record waiting for
// its receipt that is the receipt, which after a kill -9 would find nothing).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dlr_core_fixture.h"
#include "tmpfs.h"

using namespace dlrtest;

namespace {

class DlrDiskFull : public DlrCoreFixture, public ::testing::WithParamInterface<backend_t> {
protected:
    static int flags(const std::string &id) {
        return std::stoi(field(id, [](dlr_t *d) { return std::to_string(d->flags); }));
    }
    static bool stored(const std::string &id) {
        const int f = flags(id);
        return (f & DLRF_STORED) != 0 && (f & DLRF_DIRTY) == 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, DlrDiskFull, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "tc" : "leveldb");
                         });

TEST_P(DlrDiskFull, RecordsWhoseWritesFailedAreWrittenOnceThereIsRoom) {
    testsupport::SmallTmpfs fs(24u << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    free(spooldir);
    spooldir = strdup(fs.dir().c_str());
    start(GetParam());
    connectors();
    submit_id("before", "kbefore");
    ASSERT_TRUE(stored("before"));
    ASSERT_TRUE(fs.fill());
    std::set<std::string> ids;
    for (int i = 0; i < 40; i++) {
        const std::string id = "w" + std::to_string(i);
        submit_id(id, ("k" + id).c_str());
        ids.insert(id);
    }
    int unwritten = 0;
    for (const std::string &id : ids) unwritten += stored(id) ? 0 : 1;
    EXPECT_GT(unwritten, 0) << "the full disk took every record";
    // Still full: tried again, and still waiting.
    EXPECT_GT(dlr_rewrite_unsaved(), 0);
    fs.unfill();
    // No record is released meanwhile: the pass alone writes them.
    ASSERT_TRUE(test_wait([] { return dlr_rewrite_unsaved() == 0; }, 5000));
    for (const std::string &id : ids) EXPECT_TRUE(stored(id)) << id;
    // And they are there after a restart, each matching its receipt.
    restart(GetParam());
    for (const std::string &id : ids) {
        EXPECT_TRUE(has(id)) << id;
        EXPECT_EQ(receipt(cc_out, ("k" + id).c_str(), QSP_STATUS_DELIVERED), 1) << id;
    }
    dlr_shutdown();
    free(spooldir);
    spooldir = strdup(spool.c_str());
}

}  // namespace
