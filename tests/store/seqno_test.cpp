// Message-id sequence: the counter file, older stores, node ids, windows,
// threads and kill -9.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/ldb.h"
#include "store/qestore_group.h"
#include "store/seqno.h"
#include "store/tcdriver.h"
#include "store_fixture.h"

namespace {

constexpr int64_t E15 = SEQNO_NODE_FACTOR;

// Forks a process that takes the record lock of path and holds it until
// release_holder: its pid, or -1 when it could not take the lock (and has
// ended). *release is what release_holder needs.
pid_t hold_in_child(const std::string &path, int *release) {
    int ready[2], stop[2];
    if (pipe(ready) != 0) return -1;
    if (pipe(stop) != 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        const int fd = open(path.c_str(), O_RDWR);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        char c = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0 || ::write(ready[1], &c, 1) != 1) _exit(2);
        if (read(stop[0], &c, 1) < 0) _exit(3);
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    char c = 0;
    const bool held = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held) {
        close(stop[1]);
        if (pid > 0) waitpid(pid, nullptr, 0);
        return -1;
    }
    *release = stop[1];
    return pid;
}

// Lets the holder go: its exit status (0 when it held the lock throughout).
int release_holder(pid_t pid, int release) {
    close(release);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Seqno : public storetest::StoreFixture {
protected:
    dynconf3_t *dc3 = nullptr;

    void TearDown() override {
        qe_seqno_shutdown();
        dynconf3_discard(dc3);
        storetest::StoreFixture::TearDown();
    }
    void configure(const std::string &cfg) {
        dynconf3_discard(dc3);
        dc3 = build(cfg);
        ASSERT_NE(dc3, nullptr);
    }
    void put_counter(const std::string &text) {
        std::ofstream(spool + "/" SEQNO_FILE, std::ios::binary) << text;
    }
    int64_t counter() { return std::stoll(conftest::slurp(spool + "/" SEQNO_FILE)); }
    int64_t next() {
        int64_t id = -1;
        char text[SEQNO_TEXT_SIZE];
        EXPECT_EQ(xgetseqno(&id, text), 0);
        EXPECT_EQ(std::to_string(id), text);
        return id;
    }
    int init(backend_t backend = BACKEND_LEVELDB) { return qe_seqno_init(dc3, backend); }
};

TEST_F(Seqno, NodeIdKeepsOrChangesTheNodePart) {
    configure("NODEID=3\n");
    put_counter(std::to_string(3 * E15 + 41) + "\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), 3 * E15 + 42);
    qe_seqno_shutdown();

    put_counter(std::to_string(3 * E15 + 41) + "\n");
    configure("NODEID=7\n");
    start_capture(XLOG_INFO);
    ASSERT_EQ(init(), 0);
    EXPECT_NE(stop_capture().find("qe_seqno_init: NODEID changed from 3 to 7"), std::string::npos);
    EXPECT_EQ(next(), 7 * E15 + 42);
    qe_seqno_shutdown();

    put_counter("41\n");
    configure("NODEID=9000\n");
    start_capture(XLOG_ERROR);
    ASSERT_EQ(init(), 0);
    EXPECT_NE(stop_capture().find("NODEID can not be higher than 8999 => value 9000 ignored"),
              std::string::npos);
    EXPECT_EQ(next(), 42);
}

TEST_F(Seqno, StartValueFromTheCommandLineWins) {
    configure("");
    put_counter("5000\n");
    seqno_start = 1000;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), 1000);
}

TEST_F(Seqno, WindowBoundsWhatTheFileHolds) {
    const int64_t s = 12345;
    configure("IDWINDOW=100\n");
    put_counter(std::to_string(s) + "\n");
    ASSERT_EQ(init(), 0);
    int64_t id = 0;
    for (int i = 0; i < 250; ++i) id = next();
    EXPECT_EQ(id, s + 250);
    EXPECT_EQ(counter(), s + 301);
    qe_seqno_shutdown();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), s + 302);
    qe_seqno_shutdown();

    configure("");  // IDWINDOW 1
    ASSERT_EQ(init(), 0);
    const int64_t x = next();
    EXPECT_EQ(counter(), x + 1);
    qe_seqno_shutdown();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), x + 2);
}

TEST_F(Seqno, CounterWrapsOnItsNode) {
    configure("NODEID=2\nIDWINDOW=10\n");
    put_counter(std::to_string(2 * E15 + SEQNO_COUNTER_MAX) + "\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), 2 * E15 + 1);
    EXPECT_EQ(counter(), 2 * E15 + 1 + 10);
}

TEST_F(Seqno, OlderStoresAreReadOnlyWhenTheFileIsEmptyAndGoAfterIt) {
    configure("");
    TCHDB *hdb = nullptr;
    ASSERT_EQ(tc_init("seqno", &hdb, 0), 0);
    const int64_t v = 500;
    ASSERT_TRUE(tchdbput(hdb, "seqno", 5, &v, sizeof v));
    tc_close(hdb);
    put_counter("");
    ASSERT_EQ(init(), 0);
    EXPECT_FALSE(exists(spool + "/seqno.hdb"));
    EXPECT_EQ(next(), 501);
    EXPECT_EQ(counter(), 502);
    qe_seqno_shutdown();

    // The old LevelDB counter, only on that back end; then plain files.
    unlink((spool + "/" SEQNO_FILE).c_str());
    ldb_t *db = ldb_open("seqno");
    ASSERT_EQ(ldb_update_record3(db, "seqno", -1, "777", 3), 0);
    ldb_close(db);
    std::ofstream(spool + "/seqno") << "900\n";
    ASSERT_EQ(init(BACKEND_TC), 0);
    EXPECT_EQ(next(), 901);
    EXPECT_FALSE(exists(spool + "/seqno"));
    qe_seqno_shutdown();
    unlink((spool + "/" SEQNO_FILE).c_str());
    ASSERT_EQ(init(BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 778);
}

TEST_F(Seqno, StartFailsRatherThanReuseAnId) {
    configure("");
    for (const char *text : {"abc\n", " 12\n", "-5\n", "99999999999999999999999\n"}) {
        put_counter(text);
        EXPECT_EQ(init(), -1) << text;
        EXPECT_EQ(conftest::slurp(spool + "/" SEQNO_FILE), text);
        int64_t id;
        EXPECT_EQ(xgetseqno(&id, nullptr), -1);
    }
    unlink((spool + "/" SEQNO_FILE).c_str());
    mkdir((spool + "/" SEQNO_FILE).c_str(), 0700);
    EXPECT_EQ(init(), -1);
    rmdir((spool + "/" SEQNO_FILE).c_str());

    // An old seqno.hdb that cannot be opened stops start-up and stays.
    std::ofstream(spool + "/seqno.hdb") << "not a database";
    EXPECT_EQ(init(), -1);
    EXPECT_TRUE(exists(spool + "/seqno.hdb"));
    EXPECT_FALSE(exists(spool + "/seqno.hdb.broken"));
}

// A counter file cut short or damaged may hold a number below ids given
// before: start-up refuses it (only --seqno overrides that), while the file
// the daemon wrote, the older form without a check and an empty file start.
TEST_F(Seqno, CounterFileCutShortOrDamagedIsRefused) {
    configure("");
    put_counter("4711\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), 4712);
    qe_seqno_shutdown();
    const std::string written = conftest::slurp(spool + "/" SEQNO_FILE);
    ASSERT_EQ(written.rfind("4713 ", 0), 0u) << written;
    ASSERT_EQ(written.size(), 14u) << written;
    std::string flipped = written;
    flipped[1] = '8';
    std::string bad_check = written;
    bad_check[6] = bad_check[6] == '0' ? '1' : '0';
    struct Case {
        std::string text;
        bool starts;
    } cases[] = {
        {written, true},
        {"4713\n", true},                // the older form
        {"", true},                      // nothing yet: the stores raise it
        {written.substr(0, 2), false},   // "47": cut in the number
        {written.substr(0, 4), false},   // the number without its line end
        {written.substr(0, 5), false},   // cut before the check
        {written.substr(0, 13), false},  // cut before the newline
        {flipped, false},
        {bad_check, false},
        {"4713 zzzzzzzz\n", false},
    };
    for (const Case &c : cases) {
        put_counter(c.text);
        start_capture(XLOG_ERROR);
        EXPECT_EQ(init(), c.starts ? 0 : -1) << "`" << c.text << "'";
        const std::string log = stop_capture();
        if (!c.starts) {
            EXPECT_NE(log.find("is cut short or damaged"), std::string::npos) << log;
            EXPECT_EQ(conftest::slurp(spool + "/" SEQNO_FILE), c.text);
            int64_t id;
            EXPECT_EQ(xgetseqno(&id, nullptr), -1);
            // The way out: a start value from the command line.
            seqno_start = 90000;
            EXPECT_EQ(init(), 0) << c.text;
            EXPECT_EQ(next(), 90000);
            seqno_start = -1;
        }
        qe_seqno_shutdown();
    }
}

// A counter file another process holds (the running daemon, while a
// --verify starts beside it): read, never written, and no id handed out.
TEST_F(Seqno, CounterHeldByAnotherProcessIsOnlyRead) {
    configure("");
    put_counter("500\n");
    int release = -1;
    const pid_t holder = hold_in_child(spool + "/" SEQNO_FILE, &release);
    ASSERT_GT(holder, 0);
    start_capture(XLOG_ERROR);
    EXPECT_EQ(init(), 0);
    int64_t id = 0;
    EXPECT_EQ(xgetseqno(&id, nullptr), -1);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("belongs to another process"), std::string::npos) << log;
    EXPECT_EQ(conftest::slurp(spool + "/" SEQNO_FILE), "500\n");
    qe_seqno_shutdown();
    EXPECT_EQ(release_holder(holder, release), 0);
    // Free again: ids go on from the file.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), 501);
}

// The daemon claims the counter file before its first log line: the claim
// names the process that holds it already, and a claimed file keeps its
// lock through qe_seqno_init (the file is not opened a second time, whose
// close would drop it) until the shutdown.
TEST_F(Seqno, ClaimNamesTheHolderAndKeepsTheLockForInit) {
    configure("");
    put_counter("500\n");
    const std::string path = spool + "/" SEQNO_FILE;
    // The pid another process sees holding the file's lock, 0 for none.
    auto holder_seen = [&]() -> pid_t {
        int p[2];
        if (pipe(p) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            const int fd = open(path.c_str(), O_RDONLY);
            struct flock lk {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_GETLK, &lk) != 0) _exit(2);
            const pid_t seen = lk.l_type == F_UNLCK ? 0 : lk.l_pid;
            _exit(::write(p[1], &seen, sizeof seen) == sizeof seen ? 0 : 3);
        }
        close(p[1]);
        pid_t seen = -1;
        if (read(p[0], &seen, sizeof seen) != sizeof seen) seen = -1;
        close(p[0]);
        waitpid(child, nullptr, 0);
        return seen;
    };

    // Held by another process: its pid, and nothing kept here.
    int release = -1;
    const pid_t other = hold_in_child(path, &release);
    ASSERT_GT(other, 0);
    EXPECT_EQ(qe_seqno_claim(), other);
    EXPECT_EQ(release_holder(other, release), 0);
    EXPECT_EQ(holder_seen(), 0);

    // Free: this process holds it from the claim to the shutdown.
    EXPECT_EQ(qe_seqno_claim(), 0);
    EXPECT_EQ(holder_seen(), getpid());
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(qe_seqno_in_use(), 0);
    EXPECT_EQ(next(), 501);
    EXPECT_EQ(holder_seen(), getpid());
    qe_seqno_shutdown();
    EXPECT_EQ(holder_seen(), 0);
    // A claim never used is given back by the shutdown too.
    EXPECT_EQ(qe_seqno_claim(), 0);
    qe_seqno_shutdown();
    EXPECT_EQ(holder_seen(), 0);
}

// Ids found in the stores at start-up lift the counter above them when the
// counter file lost its value (ids of other nodes and texts that are no
// decimal ids are left alone).
TEST_F(Seqno, StoredIdsAboveTheCounterRaiseIt) {
    configure("NODEID=1\n");
    put_counter("");
    ASSERT_EQ(init(), 0);
    start_capture(XLOG_WARNING);
    for (const char *id :
         {"1000000000000500", "2000000000009000", "1000000000000700", "1000000000000600",
          "c0ffee00-0000-4000-8000-000000000000", "99999999999999999999", "1000000000000007x"})
        qe_seqno_note_id(id, static_cast<int>(strlen(id)));
    const std::string log = stop_capture();
    EXPECT_EQ(next(), E15 + 701);
    EXPECT_NE(log.find("id 1000000000000500 found in a store is above the counter " +
                       std::to_string(E15)),
              std::string::npos)
        << log;
    // Ids below the counter change nothing.
    qe_seqno_note_id("1000000000000010", 16);
    EXPECT_EQ(next(), E15 + 702);
}

TEST_F(Seqno, FailedCounterWriteHandsOutNoId) {
    configure("");
    put_counter("99\n");
    ASSERT_EQ(init(), 0);
    // The file size limit makes the write of "101\n" come up short.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 3;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int64_t id = 0;
    const int rc = xgetseqno(&id, nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(next(), 100);
    EXPECT_EQ(counter(), 101);
}

TEST_F(Seqno, UuidOnlyWithSchema46) {
    configure("UUID=1\n");
    ASSERT_EQ(init(), 0);
    start_capture(XLOG_WARNING);
    qe_seqno_confirm_uuid(-1);
    EXPECT_NE(stop_capture().find("UUID requires database schema 46 or later, but the database "
                                  "has schema -1"),
              std::string::npos);
    next();
    qe_seqno_confirm_uuid(46);
    int64_t a = 0, b = 0;
    char ta[SEQNO_TEXT_SIZE], tb[SEQNO_TEXT_SIZE];
    ASSERT_EQ(xgetseqno(&a, ta), 0);
    ASSERT_EQ(xgetseqno(&b, tb), 0);
    EXPECT_EQ(strlen(ta), 36u);
    EXPECT_STRNE(ta, tb);
    EXPECT_EQ(b, a + 1);
}

// Threads drawing at once get distinct ids, each thread's in order; claims
// that meet a sync in progress are covered by it, so with IDWINDOW 1 they
// share syncs; the file holds a bound above every id, and a restart goes on
// above them.
TEST_F(Seqno, ThreadsGetDistinctIdsAndARestartGoesHigher) {
    struct {
        const char *cfg;
        int ids;
    } runs[] = {{"IDWINDOW=1000\n", 100000}, {"", 300}};
    for (const auto &r : runs) {
        configure(r.cfg);
        ASSERT_EQ(init(), 0);
        const int64_t before = qe_seqno_syncs();
        constexpr int kThreads = 8;
        std::vector<std::vector<int64_t>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&got, t, n = r.ids] {
                got[t].reserve(n);
                char text[SEQNO_TEXT_SIZE];
                for (int i = 0; i < n; ++i) {
                    int64_t id;
                    if (xgetseqno(&id, text) != 0) return;
                    got[t].push_back(id);
                }
            });
        for (auto &th : threads) th.join();
        std::vector<int64_t> all;
        for (auto &g : got) {
            EXPECT_EQ(g.size(), static_cast<size_t>(r.ids));
            EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
            all.insert(all.end(), g.begin(), g.end());
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
        EXPECT_GT(counter(), all.back()) << r.cfg;
        const int64_t syncs = qe_seqno_syncs() - before;
        EXPECT_LT(syncs, static_cast<int64_t>(all.size())) << r.cfg;
        EXPECT_GT(syncs, 0) << r.cfg;
        qe_seqno_shutdown();
        ASSERT_EQ(init(), 0);
        EXPECT_GT(next(), all.back()) << r.cfg;
        qe_seqno_shutdown();
    }
}

// The queue store's group write syncs the counter ahead once the rate is
// known: the ids up to that bound need no sync of their own, the next one
// does, and a group sync while the reserve is plenty writes nothing.
TEST_F(Seqno, GroupSyncReservesTheNextIds) {
    configure("");
    ASSERT_EQ(init(), 0);
    // Without group writes every id is synced on its own.
    int64_t last = 0;
    for (int i = 0; i < 200; ++i) last = next();
    EXPECT_EQ(counter(), last + 1);
    qe_group_sync_companions();
    const int64_t bound = counter();
    ASSERT_GT(bound, last + 1);
    const int64_t syncs = qe_seqno_syncs();
    qe_group_sync_companions();
    EXPECT_EQ(counter(), bound);
    EXPECT_EQ(qe_seqno_syncs(), syncs);
    while (last < bound - 1) last = next();
    EXPECT_EQ(qe_seqno_syncs(), syncs);
    EXPECT_EQ(counter(), bound);
    // Past the bound a claim syncs for itself, and reserves as the groups do.
    EXPECT_EQ(next(), bound);
    const int64_t after = counter();
    EXPECT_GT(after, bound + 1);
    EXPECT_EQ(qe_seqno_syncs(), syncs + 1);
    // A restart goes on above the reserve.
    qe_seqno_shutdown();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(next(), after + 1);
}

// A child draws ids and reports each on a pipe until it is killed at a random
// moment; every id it reported must be below every id drawn afterwards.
// Threaded runs draw at once while another thread plays the queue store's
// group writes, which sync the counter ahead.
TEST_F(Seqno, IdsSurviveKillNine) {
    std::mt19937 rng(std::random_device{}());
    struct {
        const char *cfg;
        backend_t backend;
        int threads;
    } runs[] = {{"IDWINDOW=1\n", BACKEND_TC, 1},
                {"IDWINDOW=1\n", BACKEND_LEVELDB, 1},
                {"IDWINDOW=1000\n", BACKEND_TC, 1},
                {"IDWINDOW=1000\n", BACKEND_LEVELDB, 1},
                {"IDWINDOW=1\n", BACKEND_LEVELDB, 4}};
    for (const auto &r : runs) {
        configure(r.cfg);
        for (int round = 0; round < 2; ++round) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                if (qe_seqno_init(dc3, r.backend) != 0) _exit(2);
                auto draw = [fd = fds[1]] {
                    for (;;) {
                        int64_t id;
                        if (xgetseqno(&id, nullptr) != 0) _exit(3);
                        // One id per write: a pipe keeps such writes whole.
                        if (::write(fd, &id, sizeof id) != sizeof id) _exit(4);
                    }
                };
                if (r.threads > 1) {
                    for (int t = 0; t < r.threads; ++t) std::thread(draw).detach();
                    for (;;) qe_group_sync_companions();
                }
                draw();
            }
            close(fds[1]);
            int64_t first = 0;
            ASSERT_EQ(read(fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            int64_t max = first, id = 0;
            size_t n = 1;
            while (read(fds[0], &id, sizeof id) == sizeof id) {
                max = std::max(max, id);
                ++n;
            }
            close(fds[0]);
            ASSERT_GT(n, 0u);
            ASSERT_EQ(init(r.backend), 0);
            EXPECT_GT(next(), max) << r.cfg << " threads " << r.threads << " round " << round;
            qe_seqno_shutdown();
        }
    }
}

}  // namespace
