// LevelDB wrapper on real databases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/ldb.h"
#include "store_fixture.h"

namespace {

// These tests drive the wrapper against databases created by short name below the spool's leveldb
// directory, and check return codes, captured log text and what is on disk. Records go in through
// the update calls and come back through reads or a counting walk. Updates also leave a database
// unsynced until ldb_sync succeeds. A handle must be closed before its database is opened again,
// because LevelDB locks the directory while it is open.
class Ldb : public storetest::StoreFixture {};

TEST_F(Ldb, OpenExistingOnlyWhenAskedReturnsNullQuietly) {
    start_capture(XLOG_WARNING);
    // With false as the last argument a missing database is not created. Capturing from warning
    // level up shows that this case is not logged as a problem.
    EXPECT_EQ(ldb_open2("seqno", nullptr, false), nullptr);
    EXPECT_EQ(stop_capture(), "");
    EXPECT_FALSE(exists(spool + "/leveldb/seqno"));
    EXPECT_EQ(mode_of(spool + "/leveldb"), 0700u);
}

TEST_F(Ldb, WriteReadDeleteAndWalk) {
    ldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(mode_of(spool + "/leveldb/qe"), 0700u);
    for (const char *k : {"a", "b", "c"}) {
        // A key length of -1 means a null-terminated string.
        EXPECT_EQ(ldb_update_record3(db, k, -1, "value", 5), 0);
    }
    vbuf_t *out = vbuf_create(0, 0);
    EXPECT_EQ(ldb_read_vbuf2(db, "b", -1, out), 0);
    EXPECT_STREQ(vbuf_tostring(out), "value");
    // Without a callback the walk visits all records and returns their number.
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 3);

    struct walk_t {
        int seen = 0;
        std::string keys;
    } walk;
    // A non-zero return continues the walk. LevelDB orders keys bytewise, so "a" makes seen 1 and
    // goes on, "b" makes it 2 and stops. The record that stops the walk is counted too, hence the
    // result 2.
    auto stop_at_second = [](const char *key, size_t keylen, const char *, size_t, time_t now,
                             void *arg) {
        auto *w = static_cast<walk_t *>(arg);
        // The key is appended by its length, since LevelDB keys are not null-terminated.
        w->keys.append(key, keylen);
        EXPECT_GT(now, 0);
        return ++w->seen < 2;
    };
    EXPECT_EQ(ldb_foreach(db, stop_at_second, &walk), 2);
    EXPECT_EQ(walk.keys, "ab");

    // An empty value deletes; reading a missing key gives an empty buffer.
    vbuf_t *key = vbuf_createbuf("b");
    vbuf_t *empty = vbuf_create(0, 0);
    EXPECT_EQ(ldb_update_record(db, key, empty), 0);
    EXPECT_EQ(ldb_read_vbuf(db, key, out), 0);
    EXPECT_EQ(vbuf_length(out), 0);
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 2);

    // Null database: neutral results, target untouched.
    vbuf_append(out, "keep");
    EXPECT_EQ(ldb_read_vbuf(nullptr, key, out), 0);
    EXPECT_STREQ(vbuf_tostring(out), "keep");
    EXPECT_EQ(ldb_update_record(nullptr, key, out), 0);
    EXPECT_EQ(ldb_foreach(nullptr, nullptr, nullptr), 0);

    // Binary keys and values.
    const char bin[] = {'\0', 'x', '\0'};
    // The explicit length of 3 is needed here: read as a string, this key would end at its first
    // byte.
    EXPECT_EQ(ldb_update_record3(db, bin, 3, bin, 3), 0);
    EXPECT_EQ(ldb_read_vbuf2(db, bin, 3, out), 0);
    EXPECT_EQ(vbuf_length(out), 3);

    ldb_close(db);
    // The shared options come back with the next open.
    db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_read_vbuf2(db, "c", -1, out), 0);
    EXPECT_STREQ(vbuf_tostring(out), "value");
    ldb_close(db);
    vbuf_destroy(out);
    vbuf_destroy(key);
    vbuf_destroy(empty);
}

TEST_F(Ldb, SecondOpenOfTheSameDatabaseFailsWithAnError) {
    ldb_t *db = ldb_open("kwstore");
    ASSERT_NE(db, nullptr);
    start_capture(XLOG_ERROR);
    // The first handle is still open, so LevelDB's lock refuses the second open even within the
    // same process.
    EXPECT_EQ(ldb_open("kwstore"), nullptr);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("leveldb_open returned error"), std::string::npos) << log;
    EXPECT_NE(log.find("is locked by another process: is another vornd running on this spool "
                       "directory?"),
              std::string::npos)
        << log;
    ldb_close(db);
}

// The sync reads LevelDB's logs through descriptors of its own while
// writers go on; whatever log a write landed in, LevelDB's switch to a new
// one included, the write is kept.
TEST_F(Ldb, SyncWhileWritersWriteAcrossLogSwitches) {
    ldb_t *db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    constexpr int THREADS = 3, EACH = 700;
    const std::string value(4096, 'v');  // 8 MB in all: LevelDB switches logs at 4 MB
    std::atomic<bool> done{false};
    std::atomic<int> failed_syncs{0}, syncs{0};
    // The syncer keeps going until the writers have been joined, so syncs can overlap writes at
    // any point, including a log switch.
    std::thread syncer([&] {
        while (!done.load()) {
            if (ldb_sync(db) != 0) failed_syncs.fetch_add(1);
            syncs.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // The thread number in the key keeps writers from overwriting each other, which
                // the final record count relies on.
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(ldb_update_record3(db, key.data(), static_cast<int>(key.size()),
                                             value.data(), static_cast<int>(value.size())),
                          0);
            }
        });
    for (auto &w : writers) w.join();
    done = true;
    syncer.join();
    EXPECT_EQ(failed_syncs.load(), 0);
    EXPECT_GT(syncs.load(), 0);
    // The syncer has ended by now, so nothing can sync this write before the unsynced check.
    ASSERT_EQ(ldb_update_record3(db, "last", 4, "v", 1), 0);
    EXPECT_EQ(ldb_unsynced(db), 1);
    EXPECT_EQ(ldb_sync(db), 0);
    EXPECT_EQ(ldb_unsynced(db), 0);
    ldb_close(db);
    db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    // 3 threads times 700 records plus "last" gives 2101, read from a reopened database.
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), THREADS * EACH + 1);
    ldb_close(db);
}

// A sync that cannot reach the logs says so and leaves the writes unsynced.
TEST_F(Ldb, SyncThatCannotReachTheLogsFails) {
    ldb_t *db = ldb_open("credits");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ldb_update_record3(db, "k", 1, "v", 1), 0);
    const std::string dir = spool + "/leveldb/credits";
    // LevelDB's already open files survive the rename, but the sync can no longer find the logs
    // under the directory's path.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
    start_capture(XLOG_ERROR);
    EXPECT_EQ(ldb_sync(db), -1);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("could not sync `" + dir + "'"), std::string::npos) << log;
    // The failed sync must not clear the pending state, or the caller would take the write as
    // durable.
    EXPECT_EQ(ldb_unsynced(db), 1);
    // The directory goes back before the close, so the database shuts down with its files at the
    // path it was opened on.
    ASSERT_EQ(rename((dir + ".away").c_str(), dir.c_str()), 0);
    ldb_close(db);
}

}  // namespace
