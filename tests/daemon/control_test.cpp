// Control segment: the refresh handshake between controllers and the daemon,
// and what the running state and a stop do to requests that are pending.
#include "daemon/control.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A key no segment uses yet: random, so that a reused pid never meets a
// segment another test process still holds.
int next_key() {
    static std::mutex lock;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    for (;;) {
        int key = 0x57000000 | static_cast<int>(rng() & 0xffffff);
        if (shmget(key, 0, 0) == -1) return key;
    }
}

// A daemon-owned segment under a key of its own; controllers of this process
// reach it through shmkey.
class ControlSegment : public ::testing::Test {
protected:
    void SetUp() override {
        key = next_key();
        shmkey = key;
        seg = shm_create(key, VORND_SHM_SIZE, 1);
        ASSERT_NE(seg, nullptr);
        control_daemon_attach(seg);
    }
    void TearDown() override {
        if (seg) shm_detach(seg);
        int id = shmget(key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
        shmkey = 0;
    }

    // Daemon side: waits (at most 5 s) for a pending refresh.
    bool wait_pending(int *closeall) {
        for (int i = 0; i < 500; i++) {
            if (control_refresh_pending(seg, closeall)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Daemon side: waits (at most 5 s) until a controller of that kind has
    // taken its ticket (the request counters, bytes 4..7 and 8..11), then
    // for the request to show: what a tick sees from then on covers it.
    bool wait_ticket(int closeall, uint32_t before) {
        const size_t off = closeall ? 4 : 8;
        for (int i = 0; i < 500; i++) {
            if (std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(seg + off)).load() !=
                before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    uint32_t tickets(int closeall) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(seg + (closeall ? 4 : 8)))
            .load();
    }

    int key = 0;
    unsigned char *seg = nullptr;
};

}  // namespace

TEST_F(ControlSegment, CreationRefusesAttachedAndTakesOverStale) {
    // Still attached by this process: a second daemon is refused.
    EXPECT_EQ(shm_create(key, VORND_SHM_SIZE, 1), nullptr);
    // A controller may attach; it finds the same bytes.
    unsigned char *ctl = shm_create(key, VORND_SHM_SIZE, 0);
    ASSERT_NE(ctl, nullptr);
    vornd_status_set(ctl, VORND_STATUS_STOP);
    EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_STOP);
    shm_detach(ctl);

    // Left behind unattached with a stale stop: taken over, and the stale
    // byte does not act on the new owner.
    shm_detach(seg);
    seg = shm_create(key, VORND_SHM_SIZE, 1);
    ASSERT_NE(seg, nullptr);
    control_daemon_attach(seg);
    EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_STARTING);
    int closeall = -1;
    EXPECT_FALSE(control_refresh_pending(seg, &closeall));

    EXPECT_EQ(vornd_status_get(nullptr), 0);
    vornd_status_set(nullptr, 1);  // no effect, no crash
}

TEST_F(ControlSegment, RunningStateKeepsEarlierRequests) {
    struct {
        int before;
        int after;
    } cases[] = {
        {VORND_STATUS_STARTING, VORND_STATUS_RUNNING},
        {VORND_STATUS_STOP, VORND_STATUS_STOP},
        {VORND_STATUS_REFRESH, VORND_STATUS_REFRESH},
        {VORND_STATUS_RELOAD, VORND_STATUS_RELOAD},
    };
    for (const auto &c : cases) {
        control_daemon_attach(seg);
        vornd_status_set(seg, c.before);
        control_set_running(seg);
        EXPECT_EQ(vornd_status_get(seg), c.after) << c.before;
    }
    // The refresh asked for during start-up is served at the first tick.
    control_daemon_attach(seg);
    vornd_status_set(seg, VORND_STATUS_RELOAD);
    control_set_running(seg);
    int closeall = -1;
    ASSERT_TRUE(control_refresh_pending(seg, &closeall));
    EXPECT_EQ(closeall, 0);
    control_refresh_done(seg, 0);
    EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_RUNNING);
}

TEST_F(ControlSegment, ControllerLearnsTheOutcome) {
    control_set_running(seg);
    for (int outcome : {0, 1}) {
        std::atomic<int> served{0};
        std::thread daemon([&] {
            int closeall = -1;
            if (wait_pending(&closeall)) {
                served = closeall + 10;
                control_refresh_done(seg, outcome);
            }
        });
        testing::internal::CaptureStdout();
        int r = vornd_signal_refresh(1);
        std::string out = testing::internal::GetCapturedStdout();
        daemon.join();
        EXPECT_EQ(served, 11);
        EXPECT_EQ(r, outcome == 0 ? 0 : -1);
        std::string head =
            "Sending refresh signal to server... ok!\nWaiting for refresh to complete...";
        std::string tail = outcome == 0 ? " ok!\nServer refreshed.\n"
                                        : " failed!\nServer could not be refreshed.\n";
        EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_RUNNING);
    }
}

// A refresh that took effect without everything: the controller names each
// refused section, each users file with errors and each line noted, and
// exits as failed. A users file's path too deep for the segment keeps its
// end, so its connector is still named; files and lines beyond the
// segment's room are counted.
TEST_F(ControlSegment, ControllerNamesWhatTheRefreshLeftOut) {
    const std::string deep = "/" + std::string(60, 'd') + "/" + std::string(400, 'e') + "/users";
    const std::string kept_end = "..." + deep.substr(deep.size() - 157);
    std::string many;
    for (int i = 0; i < 6; i++) many += "U\tc" + std::to_string(i) + "\t" + deep + "\n";
    const std::string line = "Server refreshed, but " + std::string(150, 'x') + ".";
    std::string many_lines;
    for (int i = 0; i < 5; i++) many_lines += "L\t" + line + "\n";
    const struct {
        const char *what;
        int refused;
        std::string notes;
        std::string lines;   // after " failed!\n", before the closing advice
        bool advice = true;  // an error to look for: the closing advice follows
    } cases[] = {
        {"a refused section and a users file", 1, "S\tin\nU\tadmin\t/etc/vorn/users\n",
         "Server refreshed, but 1 connector section(s) were refused and kept their previous "
         "settings.\nConnector section in was refused.\nServer refreshed, but connector admin "
         "found errors in its users file /etc/vorn/users.\n"},
        {"a path longer than the segment", 0, "U\tin\t" + deep + "\n",
         "Server refreshed, but connector in found errors in its users file " + kept_end + ".\n"},
        {"more files than fit", 0, many,
         "Server refreshed, but connector c0 found errors in its users file " + kept_end +
             ".\nServer refreshed, but connector c1 found errors in its users file " + kept_end +
             ".\n4 more users file(s) had errors (log/general names them).\n"},
        {"a line alone", 0, "L\tServer refreshed, but the r\xC3\xB6w was skipped.\n",
         "Server refreshed, but the r\xC3\xB6w was skipped.\n"},
        {"more lines than fit", 0, many_lines,
         line + "\n" + line + "\n3 more thing(s) the refresh did not take are left out here " +
             "(log/general names them).\n"},
        // The addresses of incoming connectors are no errors: the lines name
        // them whole, and a check takes their sections.
        {"a moved address and a listener not opened", 0,
         "A\tin\t127.0.0.1:2775\t127.0.0.1:2785\nN\tin2\t127.0.0.1:2790\tAddress already in use\n",
         "Server refreshed, but connector in still listens on 127.0.0.1:2775: its ADDRESS "
         "127.0.0.1:2785 is taken at the next start.\nServer refreshed, but connector in2 can't "
         "listen on 127.0.0.1:2790: Address already in use.\n",
         false},
        {"a listener not opened and a line", 0,
         "N\tin2\t127.0.0.1:2790\tAddress already in use\nL\tServer refreshed, but a row was "
         "skipped.\n",
         "Server refreshed, but connector in2 can't listen on 127.0.0.1:2790: Address already in "
         "use.\nServer refreshed, but a row was skipped.\n"},
    };
    control_set_running(seg);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::thread daemon([&] {
            int closeall = -1;
            if (wait_pending(&closeall)) control_refresh_done(seg, 0, c.refused, c.notes);
        });
        testing::internal::CaptureStdout();
        const int r = vornd_signal_refresh(0);
        const std::string out = testing::internal::GetCapturedStdout();
        daemon.join();
        EXPECT_EQ(r, -1);
        const std::string tail =
            " failed!\n" + c.lines +
            (c.advice ? "See log/general, or run \"vornd --verify\" to list the errors.\n" : "");
        ASSERT_GE(out.size(), tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    }
    // The next refresh that takes everything is a success again.
    std::thread daemon([&] {
        int closeall = -1;
        if (wait_pending(&closeall)) control_refresh_done(seg, 0, 0, "");
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(vornd_signal_refresh(0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    daemon.join();
    EXPECT_NE(out.find(" ok!\nServer refreshed.\n"), std::string::npos) << out;
}

// A refresh that failed says why when the daemon noted it (a server.cfg
// that no longer loads): its lines come between " failed!" and the verdict.
TEST_F(ControlSegment, FailedRefreshSaysWhy) {
    const std::string parse =
        "config_reader_read: Parse failed on row 2 in file /etc/vorn/server.cfg: `CONNECTOR <'";
    const std::string missing =
        "dynconf3_verify_mandatory_options: section `d\xC3\xA9' is missing the mandatory option "
        "`TYPE'";
    const struct {
        const char *what;
        std::string notes, lines;
    } cases[] = {
        {"no reason given", "", ""},
        {"a line that did not parse", "L\t" + parse + "\n", parse + "\n"},
        {"mandatory keys missing", "L\t" + missing + "\nL\t" + missing + "\n",
         missing + "\n" + missing + "\n"},
    };
    control_set_running(seg);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = tickets(1);
        std::thread daemon([&] {
            int closeall = -1;
            if (wait_ticket(1, before) && wait_pending(&closeall))
                control_refresh_done(seg, 1, 0, c.notes);
        });
        testing::internal::CaptureStdout();
        const int r = vornd_signal_refresh(1);
        const std::string out = testing::internal::GetCapturedStdout();
        daemon.join();
        EXPECT_EQ(r, -1);
        const std::string tail = " failed!\n" + c.lines + "Server could not be refreshed.\n";
        ASSERT_GE(out.size(), tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_RUNNING);
    }
}

TEST_F(ControlSegment, RequestDuringRefreshIsNotLost) {
    control_set_running(seg);
    std::atomic<int> ra{-2}, rb{-2};
    testing::internal::CaptureStdout();
    std::thread a([&] { ra = vornd_signal_refresh(1); });
    int closeall = -1;
    ASSERT_TRUE(wait_pending(&closeall));
    EXPECT_EQ(closeall, 1);
    // While that refresh runs, a reload is asked for.
    std::thread b([&] { rb = vornd_signal_refresh(0); });
    for (int i = 0; i < 500 && vornd_status_get(seg) != VORND_STATUS_RELOAD; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    control_refresh_done(seg, 0);
    a.join();
    EXPECT_EQ(ra, 0);
    // The reload is still pending, whatever the byte was overwritten with.
    ASSERT_TRUE(wait_pending(&closeall));
    EXPECT_EQ(closeall, 0);
    control_refresh_done(seg, 0);
    // As the daemon's ticks do: a request whose ticket was taken after the
    // byte was seen is served by the next one.
    for (int tick = 0; tick < 200 && rb == -2; tick++) {
        if (control_refresh_pending(seg, &closeall)) control_refresh_done(seg, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    b.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rb, 0);
    EXPECT_FALSE(control_refresh_pending(seg, &closeall));
    EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_RUNNING);
}

TEST_F(ControlSegment, StopDuringRefreshIsKept) {
    // The stop flag is process-wide and sticky, so this runs in a child.
    EXPECT_EXIT(
        {
            control_set_running(seg);
            vornd_status_set(seg, VORND_STATUS_REFRESH);
            int closeall = -1;
            bool pending = control_refresh_pending(seg, &closeall);
            vornd_status_set(seg, VORND_STATUS_STOP);  // --stop while refreshing
            control_refresh_done(seg, 0);
            bool kept = vornd_status_get(seg) == VORND_STATUS_STOP && control_stop_requested(seg);
            // Even a later running-state write cannot clear it.
            control_set_running(seg);
            kept = kept && vornd_status_get(seg) == VORND_STATUS_STOP;
            exit(pending && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stop (SIGTERM or a byte written by --stop) while the daemon refreshes:
// the refresh is finished and answered before the daemon stops, so the
// controller keeps waiting, says how the refresh went and that the daemon
// is stopping, and exits as the refresh went.
TEST_F(ControlSegment, StopDuringRefreshIsAnsweredWithTheRefreshsOutcome) {
    const std::string stopping = "and is stopping now: a stop was asked for.\n";
    const struct {
        const char *what;
        int closeall, result, refused;
        std::string notes, tail;
        int r;
    } cases[] = {
        {"refresh taken", 1, 0, 0, "", " ok!\nServer refreshed, " + stopping, 0},
        {"reload taken", 0, 0, 0, "", " ok!\nServer refreshed, " + stopping, 0},
        {"refresh failed", 1, 1, 0, "", " failed!\nServer could not be refreshed, " + stopping, -1},
        {"reload failed", 0, 14, 0, "", " failed!\nServer could not be refreshed, " + stopping, -1},
        {"refresh failed, saying why", 1, 1, 0, "L\tconfig_reader_read: Parse failed on row 2\n",
         " failed!\nconfig_reader_read: Parse failed on row 2\nServer could not be refreshed, " +
             stopping,
         -1},
        {"reload left a section out", 0, 0, 1, "S\tin\n",
         " failed!\nServer refreshed, but 1 connector section(s) were refused and kept their "
         "previous settings.\nConnector section in was refused.\nSee log/general, or run \"vornd "
         "--verify\" to list the errors.\nServer is stopping now: a stop was asked for.\n",
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        control_daemon_attach(seg);
        control_set_running(seg);
        const uint32_t before = tickets(c.closeall);
        std::thread daemon([&] {
            int closeall = -1;
            if (!wait_ticket(c.closeall, before) || !wait_pending(&closeall)) return;
            vornd_status_set(seg, VORND_STATUS_STOP);
            control_refresh_done(seg, c.result, c.refused, c.notes);
            // The main loop's next tick sees the stop.
            control_refresh_unserved(seg);
        });
        testing::internal::CaptureStdout();
        const int r = vornd_signal_refresh(c.closeall);
        const std::string out = testing::internal::GetCapturedStdout();
        daemon.join();
        EXPECT_EQ(r, c.r);
        ASSERT_GE(out.size(), c.tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
        EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_STOP);
    }
}

// A request the stop overtook: the refresh under way is answered, and the
// request that came after it is told at once that it will not be served.
TEST_F(ControlSegment, RequestTheStopOvertookIsToldItWillNotBeServed) {
    control_set_running(seg);
    std::atomic<int> ra{-2}, rb{-2};
    const uint32_t refreshes = tickets(1), reloads = tickets(0);
    testing::internal::CaptureStdout();
    std::thread a([&] { ra = vornd_signal_refresh(1); });
    int closeall = -1;
    ASSERT_TRUE(wait_ticket(1, refreshes));
    ASSERT_TRUE(wait_pending(&closeall));
    // The reload is asked for while that refresh runs, then the stop comes.
    std::thread b([&] { rb = vornd_signal_refresh(0); });
    ASSERT_TRUE(wait_ticket(0, reloads));
    vornd_status_set(seg, VORND_STATUS_STOP);
    control_refresh_done(seg, 0);
    control_refresh_unserved(seg);
    a.join();
    b.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, -1);
    EXPECT_NE(out.find(" ok!\nServer refreshed, and is stopping now: a stop was asked for.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" failed!\nServer was not refreshed: it is stopping (a stop came first).\n"),
              std::string::npos)
        << out;
}

// A daemon gone without a word about the request (one of an earlier
// version, or one that died): its key removed at the end of its shutdown,
// or dead with the segment left behind, alone or beside another controller
// still attached (its claim then names a process that has ended). The
// controller says so rather than waiting out its minute.
TEST_F(ControlSegment, DaemonGoneWithoutAWordEndsTheWait) {
    enum way_t { KEY_REMOVED, DIED, DIED_BESIDE_A_CONTROLLER };
    for (way_t way : {KEY_REMOVED, DIED, DIED_BESIDE_A_CONTROLLER}) {
        SCOPED_TRACE(way);
        // A process that has ended, and been reaped.
        const pid_t ended = fork();
        if (ended == 0) _exit(0);
        ASSERT_GT(ended, 0);
        waitpid(ended, nullptr, 0);
        control_set_running(seg);
        const uint32_t before = tickets(0);
        void *beside = nullptr;
        std::thread daemon([&] {
            if (!wait_ticket(0, before)) return;
            vornd_status_set(seg, VORND_STATUS_STOP);
            if (way == KEY_REMOVED) shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
            if (way == DIED_BESIDE_A_CONTROLLER) {
                beside = shmat(shmget(key, 0, 0), nullptr, 0);
                // The claim (bytes 24..31) names the daemon's pid.
                std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(seg + 24))
                    .store(static_cast<uint64_t>(ended));
            }
            shm_detach(seg);
            seg = nullptr;
        });
        testing::internal::CaptureStdout();
        EXPECT_EQ(vornd_signal_refresh(0), -1);
        const std::string gone = testing::internal::GetCapturedStdout();
        daemon.join();
        if (beside != nullptr && beside != reinterpret_cast<void *>(-1)) shmdt(beside);
        ASSERT_NE(gone.find(" failed!"), std::string::npos) << gone;
        EXPECT_EQ(gone.substr(gone.find(" failed!")),
                  " failed!\nServer was not refreshed: it is no longer running.\n");
        // A fresh daemon for the next row.
        TearDown();
        SetUp();
    }
}

TEST_F(ControlSegment, RefreshRefusedWhileStopping) {
    vornd_status_set(seg, VORND_STATUS_STOP);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vornd_signal_refresh(0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sending refresh signal to server... failed!\nServer is being stopped!\n");
    EXPECT_EQ(vornd_status_get(seg), VORND_STATUS_STOP);
}

TEST_F(ControlSegment, StopRefusedWhileRefreshing) {
    for (int busy : {VORND_STATUS_REFRESH, VORND_STATUS_RELOAD}) {
        vornd_status_set(seg, busy);
        testing::internal::CaptureStdout();
        EXPECT_EQ(vornd_signal_stop(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "About to stop vornd server... failed!\nServer is being refreshed!\n");
        EXPECT_EQ(vornd_status_get(seg), busy);
    }
    vornd_status_set(seg, VORND_STATUS_STOP);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vornd_signal_stop(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "About to stop vornd server... failed!\nServer is already being stopped!\n");
}

// A daemon that died leaves its segment behind, unattached, with whatever
// status byte it had (a crash during a refresh leaves 3). No daemon runs:
// the controllers answer at once, as they do when there is no segment.
TEST_F(ControlSegment, StaleSegmentMeansNoDaemon) {
    shm_detach(seg);  // the daemon is gone
    seg = nullptr;
    unsigned char *probe = nullptr;
    for (int stale : {VORND_STATUS_STARTING, VORND_STATUS_RUNNING, VORND_STATUS_STOP,
                      VORND_STATUS_REFRESH, VORND_STATUS_RELOAD}) {
        int id = shmget(key, 0, 0);
        ASSERT_NE(id, -1);
        probe = static_cast<unsigned char *>(shmat(id, nullptr, 0));
        vornd_status_set(probe, stale);
        shmdt(probe);

        auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        EXPECT_EQ(vornd_signal_stop(), 0) << stale;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "About to stop vornd server... failed!\nIs server really running?\n")
            << stale;
        testing::internal::CaptureStdout();
        EXPECT_EQ(vornd_signal_refresh(1), -1) << stale;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Sending refresh signal to server... failed!\nIs server really running?\n")
            << stale;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << stale;
    }
}

// Daemons started at the same moment: each of six processes tries to take
// the same fresh segment once all are ready; exactly one may have it. The
// winners stay attached until every contender has answered.
TEST(ControlRace, SimultaneousDaemonsOnlyOneTakesTheSegment) {
    constexpr int CONTENDERS = 6;
    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; round++) {
        const int key = next_key();
        int go[2], answers[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(answers), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < CONTENDERS; i++) {
            pid_t pid = fork();
            ASSERT_NE(pid, -1);
            if (pid == 0) {
                close(go[1]);
                close(answers[0]);
                close(release[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(2);  // wait for the start
                unsigned char *p = shm_create(key, VORND_SHM_SIZE, 1);
                char got = p ? '1' : '0';
                if (write(answers[1], &got, 1) != 1) _exit(2);
                if (read(release[0], &c, 1) != 0) _exit(2);
                _exit(0);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(answers[1]);
        close(release[0]);
        close(go[1]);  // every contender starts now
        int taken = 0, answered = 0;
        char c;
        while (answered < CONTENDERS && read(answers[0], &c, 1) == 1) {
            answered++;
            taken += c == '1';
        }
        close(release[1]);
        close(answers[0]);
        for (pid_t pid : kids) waitpid(pid, nullptr, 0);
        int id = shmget(key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
        ASSERT_EQ(answered, CONTENDERS) << "round " << round;
        ASSERT_EQ(taken, 1) << "round " << round;
    }
}

namespace {

// The key whose daemon lets go of its segment at this process's next detach,
// and the segment a second daemon starting on that key right then attached.
std::atomic<int> detach_watch{0};
int second_id = -1;
void *second_map = nullptr;

}  // namespace

// Every detach of this process passes here: the moment a stopping daemon's
// mapping is gone is the one a second daemon on its key starts into.
extern "C" int shmdt(const void *addr) {
    using shmdt_t = int (*)(const void *);
    static const auto real = reinterpret_cast<shmdt_t>(dlsym(RTLD_NEXT, "shmdt"));
    const int r = real(addr);
    if (const int key = detach_watch.exchange(0); key != 0) {
        second_id = shmget(key, VORND_SHM_SIZE, IPC_CREAT | 0600);
        if (second_id != -1) second_map = shmat(second_id, nullptr, 0);
    }
    return r;
}

// A daemon that stops gives its key up before its mapping: a second daemon
// started on the key as the first lets go gets a segment of its own, which
// stays under the key for the controllers, and never the dying one.
TEST(ControlTeardown, SecondDaemonStartingAtTheDetachKeepsItsSegment) {
    const int key = next_key();
    shmptr = shm_create(key, VORND_SHM_SIZE, 1);
    ASSERT_NE(shmptr, nullptr);
    const int first_id = shmget(key, 0, 0);
    detach_watch = key;
    EXPECT_EQ(shm_destroy(), 0);
    EXPECT_EQ(shmptr, nullptr);
    ASSERT_NE(second_id, -1);
    ASSERT_NE(second_map, reinterpret_cast<void *>(-1));
    EXPECT_NE(second_id, first_id);
    // The first daemon's segment is gone with its last attachment.
    struct shmid_ds ds {};
    EXPECT_EQ(shmctl(first_id, IPC_STAT, &ds), -1);
    EXPECT_EQ(shmget(key, 0, 0), second_id);
    ASSERT_EQ(shmctl(second_id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & SHM_DEST, 0);
    EXPECT_EQ(ds.shm_nattch, 1u);
    shmdt(second_map);
    shmctl(second_id, IPC_RMID, nullptr);
}

namespace {

constexpr uid_t NOBODY = 65534;

// Runs fn in a child process as user nobody; true when it exited 0.
template <typename Fn>
bool as_nobody(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct shm_owner {
    uid_t uid, cuid;
    unsigned mode;
    long nattch;
};

shm_owner owner_of(int key) {
    struct shmid_ds ds {};
    int id = shmget(key, 0, 0);
    if (id == -1 || shmctl(id, IPC_STAT, &ds) == -1) return {0, 0, 0, -1};
    return {ds.shm_perm.uid, ds.shm_perm.cuid, ds.shm_perm.mode & 0777u,
            static_cast<long>(ds.shm_nattch)};
}

void remove_key(int key) {
    int id = shmget(key, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace

// Whoever can write the status byte can stop the daemon: a segment that a
// local user made first, or that group or others may write, is never
// adopted, and is left as it was.
TEST(ControlOwnership, DaemonAdoptsOnlyItsOwnPrivateSegment) {
    enum maker { SELF, OTHER, SELF_GIVEN_AWAY };
    struct row {
        maker by;
        unsigned mode;
        bool adopted;
    } rows[] = {
        {SELF, 0600, true},   {SELF, 0640, true},
        {SELF, 0666, false},  {SELF, 0620, false},
        {SELF, 0602, false},  {OTHER, 0600, false},
        {OTHER, 0666, false}, {SELF_GIVEN_AWAY, 0600, false},
    };
    const bool root = geteuid() == 0;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "maker " << r.by << " mode " << std::oct << r.mode);
        if (r.by != SELF && !root) continue;  // another user needs root to play
        const int key = next_key();
        if (r.by == OTHER) {
            ASSERT_TRUE(as_nobody([&] {
                return shmget(key, VORND_SHM_SIZE, IPC_CREAT | static_cast<int>(r.mode)) != -1;
            }));
        } else {
            int id = shmget(key, VORND_SHM_SIZE, IPC_CREAT | static_cast<int>(r.mode));
            ASSERT_NE(id, -1);
            if (r.by == SELF_GIVEN_AWAY) {
                struct shmid_ds ds {};
                ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
                ds.shm_perm.uid = NOBODY;
                ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
            }
        }
        const shm_owner before = owner_of(key);
        unsigned char *p = shm_create(key, VORND_SHM_SIZE, 1);
        EXPECT_EQ(p != nullptr, r.adopted);
        if (p) {
            shm_detach(p);
            shm_destroy();
        } else {
            const shm_owner after = owner_of(key);
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.cuid, before.cuid);
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_EQ(after.nattch, 0);
        }
        remove_key(key);
    }
}

// A controller of another user (root asking a daemon to refresh) leaves the
// segment its daemon's: the daemon could otherwise not adopt it again.
TEST(ControlOwnership, ControllerLeavesTheOwnerAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user";
    const int key = next_key();
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
        char c = shm_create(key, VORND_SHM_SIZE, 1) ? '1' : '0';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) != 1) _exit(2);
        _exit(0);  // detaches: the segment is stale now
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    shmkey = key;
    unsigned char *ctl = shm_create(key, VORND_SHM_SIZE, 0);
    EXPECT_NE(ctl, nullptr);
    shm_detach(ctl);
    shmkey = 0;
    EXPECT_EQ(owner_of(key).uid, NOBODY);
    ASSERT_EQ(write(release[1], "r", 1), 1);
    waitpid(daemon, nullptr, 0);
    // The daemon's next start takes its stale segment over.
    EXPECT_TRUE(as_nobody([&] { return shm_create(key, VORND_SHM_SIZE, 1) != nullptr; }));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    remove_key(key);
}
