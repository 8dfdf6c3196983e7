// LevelDB stores on a disk that fills up and on files that were damaged:
// nothing a write acknowledged may be gone after the next open, and a store
// that cannot be read to its end says so instead of loading less.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "message/qe.h"
#include "store/ldb.h"
#include "store/qestore.h"
#include "store_fixture.h"
#include "tmpfs.h"

namespace {

// The files of a directory whose names end with suffix, largest first.
std::vector<std::string> files_with(const std::string &dir, const std::string &suffix) {
    std::vector<std::pair<off_t, std::string>> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            struct stat st {};
            stat((dir + "/" + name).c_str(), &st);
            found.emplace_back(st.st_size, dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(found.rbegin(), found.rend());
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(f.second);
    return out;
}

// Flips the bits of a run of bytes in the middle of a file.
void damage(const std::string &path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    ASSERT_GT(size, 64);
    std::string bytes(16, '\0');
    f.seekg(size / 2);
    f.read(bytes.data(), 16);
    for (char &c : bytes) c = static_cast<char>(~c);
    f.seekp(size / 2);
    f.write(bytes.data(), 16);
}

std::string value_of(int i) {
    return "record " + std::to_string(i) + std::string(180, 'x');
}

class LdbDiskFull : public storetest::StoreFixture {};

// After a write failed for want of space, LevelDB's log ends in a torn
// record: a write appended behind it would be acknowledged now and dropped at
// the next open. Every acknowledged write must come back.
TEST_F(LdbDiskFull, NoAcknowledgedWriteIsLostAfterTheDiskFilledUp) {
    testsupport::SmallTmpfs fs(512 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    free(spooldir);
    spooldir = strdup(fs.dir().c_str());
    ldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    std::map<std::string, std::string> acked;
    int next = 0;
    auto write = [&]() {
        const std::string key = "k" + std::to_string(next), value = value_of(next);
        ++next;
        const int r = ldb_update_record3(db, key.c_str(), -1, value.data(),
                                         static_cast<int>(value.size()));
        if (r == 0) acked[key] = value;
        return r;
    };
    for (int i = 0; i < 50; ++i) ASSERT_EQ(write(), 0);
    ASSERT_TRUE(fs.fill());
    start_capture(XLOG_ERROR);
    int failed = 0;
    // The log's last page may still take a few records.
    for (int i = 0; i < 200 && failed == 0; ++i) failed += write() != 0;
    ASSERT_EQ(failed, 1) << "the full disk never refused a write";
    // Still full: nothing more is taken.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(write(), -1);
    stop_capture();
    fs.unfill();
    for (int i = 0; i < 200; ++i) EXPECT_EQ(write(), 0) << i;
    ldb_close(db);

    db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    int missing = 0;
    for (const auto &[key, value] : acked) {
        ASSERT_EQ(ldb_read_vbuf2(db, key.c_str(), -1, &out), 0);
        missing += std::string(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out))) != value;
    }
    EXPECT_EQ(missing, 0) << "of " << acked.size() << " acknowledged records";
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), static_cast<int>(acked.size()));
    vbuf_freeptr(&out);
    ldb_close(db);
    free(spooldir);
    spooldir = strdup(spool.c_str());
}

// The same with writers on several threads: none may slip a record in
// behind another thread's failed write.
TEST_F(LdbDiskFull, ConcurrentWritersLoseNoAcknowledgedWrite) {
    testsupport::SmallTmpfs fs(512 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    free(spooldir);
    spooldir = strdup(fs.dir().c_str());
    ldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    constexpr int kThreads = 4, kWrites = 400;
    std::atomic<int> acked_count{0}, failed{0}, done{0};
    std::vector<std::vector<std::string>> acked(kThreads);
    start_capture(XLOG_CRITICAL);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
                const std::string value = value_of(i);
                if (ldb_update_record3(db, key.c_str(), -1, value.data(),
                                       static_cast<int>(value.size())) == 0) {
                    acked[t].push_back(key);
                    ++acked_count;
                } else {
                    ++failed;
                }
                std::this_thread::yield();
            }
            ++done;
        });
    auto wait_for = [&](auto pred) {
        while (!pred() && done.load() < kThreads) std::this_thread::yield();
    };
    wait_for([&] { return acked_count.load() >= 100; });
    ASSERT_TRUE(fs.fill());
    wait_for([&] { return failed.load() >= 40; });
    fs.unfill();
    for (auto &w : writers) w.join();
    stop_capture();
    EXPECT_GE(failed.load(), 40);
    ldb_close(db);

    db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    int missing = 0, total = 0;
    for (const auto &keys : acked) {
        for (const std::string &key : keys) {
            ++total;
            ASSERT_EQ(ldb_read_vbuf2(db, key.c_str(), -1, &out), 0);
            missing += vbuf_length(&out) == 0;
        }
    }
    EXPECT_EQ(missing, 0) << "of " << total << " acknowledged records";
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), total);
    vbuf_freeptr(&out);
    ldb_close(db);
    free(spooldir);
    spooldir = strdup(spool.c_str());
}

class LdbDamaged : public storetest::StoreFixture {
protected:
    void TearDown() override {
        qe_db_shutdown();
        storetest::StoreFixture::TearDown();
    }
    // n queue entries in the LevelDB store, then closed.
    void store_entries(int n) {
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        for (int i = 1; i <= n; ++i) {
            QE *qe = qe_create();
            qe_option_add(qe, QSP_KW_ID, std::to_string(i).c_str());
            qe_option_add(qe, QSP_KW_DESTADDR, "4912345678");
            qe_option_add(qe, QSP_KW_MESSAGE, value_of(i).c_str());
            ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
            qe_free0(qe);
        }
        qe_db_shutdown();
    }
    std::string dbdir() const { return spool + "/leveldb/qe"; }
};

int count_entry(QE *qe, const char *, void *arg) {
    ++*static_cast<int *>(arg);
    qe_free0(qe);
    return 0;
}

// A damaged table ends the walk early: the load fails with an ERROR line
// instead of starting with part of the queue (the rest unsent for ever).
TEST_F(LdbDamaged, DamagedTableFailsTheLoad) {
    store_entries(3000);
    {
        // Into a table, as a longer-running store would have them.
        leveldb_options_t *o = leveldb_options_create();
        char *err = nullptr;
        leveldb_t *raw = leveldb_open(o, dbdir().c_str(), &err);
        ASSERT_EQ(err, nullptr) << err;
        leveldb_compact_range(raw, nullptr, 0, nullptr, 0);
        leveldb_close(raw);
        leveldb_options_destroy(o);
    }
    auto tables = files_with(dbdir(), ".ldb");
    ASSERT_FALSE(tables.empty());
    damage(tables.front());
    ASSERT_EQ(qe_db_init(), 0);
    int loaded = 0;
    start_capture(XLOG_ERROR);
    EXPECT_EQ(qe_leveldb_loadall_with(count_entry, &loaded), -1);
    const std::string log = stop_capture();
    EXPECT_LT(loaded, 3000);
    EXPECT_NE(log.find("reading `" + dbdir() + "' failed after"), std::string::npos) << log;
    EXPECT_NE(log.find("the store `qe' could not be read to its end"), std::string::npos) << log;
}

// A damaged log is refused at the open rather than cut at the damage.
TEST_F(LdbDamaged, DamagedLogFailsTheOpenWithAClearMessage) {
    store_entries(300);
    auto logs = files_with(dbdir(), ".log");
    ASSERT_FALSE(logs.empty());
    damage(logs.front());
    start_capture(XLOG_ERROR);
    EXPECT_NE(qe_db_init(), 0);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("the database `" + dbdir() + "' is damaged"), std::string::npos) << log;
}

}  // namespace
