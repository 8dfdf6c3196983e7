// Queue-entry store and message ids under kill -9: a helper process draws
// ids, saves entries and removes some, reporting each call on a pipe once it
// has returned (a removal also just before it starts); it is killed after a
// random number of reports. What it reported must hold
// after a restart: every acknowledged entry comes back once, no acknowledged
// removal comes back, and new ids are above every id given before.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/qe.h"
#include "store/qestore.h"
#include "store/seqno.h"
#include "store_fixture.h"

namespace {

struct Report {
    char what;  // 'I' id drawn, 'S' saved, 'r' about to remove, 'R' removed
    int64_t id;
};

int count_loaded(QE *qe, const char *, void *arg) {
    (*static_cast<std::map<int64_t, int> *>(arg))[qe->id_private]++;
    qe_free0(qe);
    return 0;
}

[[noreturn]] void helper(dynconf3_t *dc3, backend_t backend, int fd, unsigned seed) {
    if (qe_seqno_init(dc3, backend) != 0) _exit(2);
    qe_db_setbackend(backend);
    if (qe_db_init() != 0) _exit(3);
    std::mt19937 rng(seed);
    std::vector<QE *> saved;
    auto report = [fd](char what, int64_t id) {
        Report r{what, id};
        if (::write(fd, &r, sizeof r) != sizeof r) _exit(4);
    };
    for (;;) {
        if (!saved.empty() && rng() % 3 == 0) {
            const size_t at = rng() % saved.size();
            QE *qe = saved[at];
            saved.erase(saved.begin() + static_cast<long>(at));
            // Announced first: a kill between the removal and its report
            // leaves an entry that may or may not be there, never one that
            // must be.
            report('r', qe->id_private);
            if (qe_db_remove(qe) != 0) _exit(5);
            report('R', qe->id_private);
            qe_free0(qe);
            continue;
        }
        QE *qe = qe_create();
        if (qe_db_getid(qe) != 0) _exit(6);
        report('I', qe->id_private);
        qe_option_add(qe, QSP_KW_DESTADDR, "4912345678");
        qe_option_add(qe, QSP_KW_MESSAGE, "a message that must not be lost");
        if (qe_db_save(nullptr, qe, nullptr) != 0) _exit(7);
        report('S', qe->id_private);
        saved.push_back(qe);
    }
}

class QeCrash : public storetest::StoreFixture {};

TEST_F(QeCrash, AcknowledgedCallsSurviveKillNine) {
    std::mt19937 rng(std::random_device{}());
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        dynconf3_t *dc3 = build("IDWINDOW=10\n");
        ASSERT_NE(dc3, nullptr);
        std::set<int64_t> live, removed;
        int64_t max_id = 0;
        for (int round = 0; round < 2; ++round) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                helper(dc3, backend, fds[1], static_cast<unsigned>(rng()));
            }
            close(fds[1]);
            // A failed assertion below still ends the helper.
            struct Reaper {
                pid_t pid;
                bool reaped = false;
                ~Reaper() {
                    if (reaped) return;
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            } reaper{pid};
            // Killed after a random number of reported calls, whatever the
            // machine's load: a sleep could end before the helper made any.
            const size_t kill_after = 2 + rng() % 400;
            std::vector<Report> reports;
            while (reports.size() < kill_after) {
                pollfd pfd{fds[0], POLLIN, 0};
                ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "helper stopped reporting";
                Report r{};
                ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
                reports.push_back(r);
            }
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            reaper.reaped = true;
            ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended with " << status;
            for (Report r{}; read(fds[0], &r, sizeof r) == sizeof r;) reports.push_back(r);
            for (const Report &r : reports) {
                max_id = std::max(max_id, r.id);
                if (r.what == 'S') live.insert(r.id);
                if (r.what == 'r') live.erase(r.id);
                if (r.what == 'R') removed.insert(r.id);
            }
            close(fds[0]);

            // Restart: the store and the sequence as the daemon opens them.
            ASSERT_EQ(qe_seqno_init(dc3, backend), 0);
            qe_db_setbackend(backend);
            ASSERT_EQ(qe_db_init(), 0);
            std::map<int64_t, int> loaded;
            if (backend == BACKEND_TC)
                ASSERT_EQ(qe_tc_loadall_with(count_loaded, &loaded, 1), 0);
            else
                ASSERT_EQ(qe_leveldb_loadall_with(count_loaded, &loaded), 0);
            for (int64_t id : live)
                EXPECT_EQ(loaded.count(id) ? loaded[id] : 0, 1)
                    << "entry " << id << " back end " << backend << " round " << round;
            for (const auto &[id, times] : loaded) {
                EXPECT_EQ(times, 1) << "entry " << id;
                EXPECT_EQ(removed.count(id), 0u) << "removed entry " << id << " came back";
            }
            QE *next = qe_create();
            ASSERT_EQ(qe_db_getid(next), 0);
            EXPECT_GT(next->id_private, max_id);
            qe_free0(next);
            // Whatever the helper saved but had not reported is in the store
            // too: the next round goes on with what is there.
            for (const auto &[id, times] : loaded) live.insert(id);
            qe_db_shutdown();
            qe_seqno_shutdown();
        }
        dynconf3_discard(dc3);
    }
}

}  // namespace
