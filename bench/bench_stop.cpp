// The stop and the start with a queue: how long `vornd --stop` and the next
// start take with 0, 300,000 and 1,000,000 messages queued, and what the
// queues' part of the stop costs.
//   BM_StopDaemon/queued:N/centre:C   a vornd of this build (QSP in, SMPP out,
//                                     WINDOWSIZE=100, LevelDB), N messages
//                                     queued by one vornsend --batch, the
//                                     centre down (C 0) or answering at once
//                                     (C 1: tests/peers/smpp/server.cjs; the
//                                     session, STATIC, is bound and takes
//                                     the queue for 2 s before the stop). Time: the controller's
//                                     (vornd --stop until it returns);
//                                     counters: log_s ("vornd will shut down"
//                                     to "vornd stopped" in log/general),
//                                     queued (before the stop). Needs node with
//                                     the npm smpp package (scripts/peers.sh)
//                                     for C 1.
//   BM_StartDaemon/queued:N           the same daemon (its centre down) with N
//                                     messages queued, stopped and started
//                                     again in its directory. Time: from the
//                                     start until log/general holds "vornd
//                                     started" (a start without --fg returns
//                                     then; the log reaches its file once a
//                                     second, so up to a second late);
//                                     counters: log_s ("vornd will start" to
//                                     "vornd started" in the log), queued.
//   VORND and VORNSEND (paths) run another build's programs, to compare.
//   BM_StopQueues/queued:N/changed:P  queues_flush(1) alone, in this process:
//                                     one connector's queue of N entries stored
//                                     in LevelDB, P percent of them changed
//                                     since they were stored. Counters:
//                                     written (records the stop wrote),
//                                     seconds.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/connector/connector.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "daemon/vornd.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/qestore.h"
#include "store/qestore_group.h"

#include "load_daemon.h"

namespace {

// ---- the daemon ------------------------------------------------------------

// static: the session to the centre stays bound with nothing to send.
std::string daemon_config(int in_port, int centre_port, bool static_session) {
    return "LOGLEVEL=INFO\n"
           "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
           std::to_string(in_port) +
           "\nUSERS=users\nINSTANCES=8\nROUTE=out\n>\n"
           "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
           std::to_string(centre_port) +
           "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n"
           "MAXFAILEDCONNECTS=0\nWINDOWSIZE=100\n" +
           (static_session ? "STATIC=1\n" : "") + ">\n";
}

// Runs argv in dir with the daemon's VORNDIR and control key; its exit
// status, or -1.
int run_in(const loaddaemon::daemon_t &d, const std::vector<std::string> &argv, bool quiet) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VORNDIR", d.dir.c_str(), 1);
        char key[32];
        snprintf(key, sizeof key, "0x%x", 0x51000000 + (d.pid & 0xffffff));
        setenv("VORN_SHMKEY", key, 1);
        if (chdir(d.dir.c_str()) != 0) _exit(127);
        if (quiet && (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)))
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Seconds between a line of log/general holding `from` (the first, or the
// one after `skip` others) and the first after it holding `to`; -1 when one
// is missing.
double log_seconds(const std::string &dir, const char *from, const char *to, int skip = 0) {
    std::ifstream in(dir + "/log/general");
    std::string line;
    double start = -1;
    auto stamp = [](const std::string &l) {
        // "2026-12-18 05:15:19.636559 |..."
        struct tm tm {};
        if (l.size() < 26 || !strptime(l.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1.0;
        return static_cast<double>(timegm(&tm)) + atof(l.c_str() + 19);
    };
    while (std::getline(in, line)) {
        if (start < 0 && line.find(from) != std::string::npos && skip-- == 0) start = stamp(line);
        if (start >= 0 && line.find(to) != std::string::npos) return stamp(line) - start;
    }
    return -1;
}

// How many times text occurs in the file.
int file_count(const std::string &path, const char *text) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
}

bool file_holds(const std::string &path, const char *text) {
    return file_count(path, text) > 0;
}

const char *program(const char *env, const char *built) {
    const char *p = getenv(env);
    return p != nullptr && *p != '\0' ? p : built;
}

// Queues n messages on the daemon's "out" through one vornsend --batch.
bool queue_batch(const loaddaemon::daemon_t &d, const char *vornsend, int in_port, int64_t n) {
    if (n <= 0) return true;
    std::ofstream batch(d.dir + "/batch.txt");
    for (int64_t i = 0; i < n; i++) batch << "4477" << 1000000 + i << " q" << i << "\n";
    batch.close();
    return run_in(d,
                  {vornsend, "--host", "127.0.0.1", "--port", std::to_string(in_port), "--username",
                   "client", "--password", "secret", "--batch", "batch.txt", "-q"},
                  true) == 0;
}

void BM_StopDaemon(benchmark::State &state) {
    const char *vornd = program("VORND", VORND_PATH);
    const char *vornsend = program("VORNSEND", VORNSEND_PATH);
    const int64_t queued = state.range(0);
    const bool centre_up = state.range(1) != 0;
    for (auto _ : state) {
        const int in_port = loaddaemon::free_port(), centre_port = loaddaemon::free_port();
        loaddaemon::daemon_t d =
            loaddaemon::start(vornd, "", daemon_config(in_port, centre_port, centre_up),
                              "client secret\n", in_port, "stopbench");
        if (d.pid <= 0) {
            state.SkipWithError("vornd did not start");
            return;
        }
        if (!queue_batch(d, vornsend, in_port, queued)) {
            state.SkipWithError("vornsend --batch failed");
            loaddaemon::stop(d, "stopbench");
            return;
        }
        FILE *centre = nullptr;
        const std::string centre_log = d.dir + "/centre.jsonl";
        if (centre_up) {
            // stdin stays open while the centre runs: it ends with it.
            const std::string cmd =
                "node '" + std::string(VORN_SOURCE_DIR) +
                "/tests/peers/smpp/server.cjs' '{\"port\":" + std::to_string(centre_port) +
                "}' > '" + centre_log + "'";
            centre = popen(cmd.c_str(), "w");
            bool bound = false;
            for (int i = 0; i < 300 && centre && !bound; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                bound = file_holds(centre_log, "bind_trans");
            }
            if (!bound) {
                if (centre) pclose(centre);
                state.SkipWithError("the centre (node, npm smpp) did not bind");
                loaddaemon::stop(d, "stopbench");
                return;
            }
        }
        // The daemon settles (or, with a centre, sends) before the stop.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = run_in(d, {vornd, "--stop"}, true);
        const double controller =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        int status = 0;
        waitpid(d.pid, &status, 0);
        d.pid = -1;
        if (centre) pclose(centre);
        if (rc != 0) state.SkipWithError("vornd --stop failed");
        state.SetIterationTime(controller);
        state.counters["log_s"] = log_seconds(d.dir, "vornd will shut down", "vornd stopped");
        state.counters["queued"] = static_cast<double>(queued);
        loaddaemon::stop(d, "stopbench");
    }
}
BENCHMARK(BM_StopDaemon)
    ->ArgsProduct({{0, 300000, 1000000}, {0, 1}})
    ->ArgNames({"queued", "centre"})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

void BM_StartDaemon(benchmark::State &state) {
    const char *vornd = program("VORND", VORND_PATH);
    const char *vornsend = program("VORNSEND", VORNSEND_PATH);
    const int64_t queued = state.range(0);
    for (auto _ : state) {
        const int in_port = loaddaemon::free_port(), centre_port = loaddaemon::free_port();
        loaddaemon::daemon_t d =
            loaddaemon::start(vornd, "", daemon_config(in_port, centre_port, false),
                              "client secret\n", in_port, "startbench");
        if (d.pid <= 0) {
            state.SkipWithError("vornd did not start");
            return;
        }
        if (!queue_batch(d, vornsend, in_port, queued)) {
            state.SkipWithError("vornsend --batch failed");
            loaddaemon::stop(d, "startbench");
            return;
        }
        int status = 0;
        if (run_in(d, {vornd, "--stop"}, true) != 0 || waitpid(d.pid, &status, 0) != d.pid) {
            state.SkipWithError("vornd --stop failed");
            loaddaemon::stop(d, "startbench");
            return;
        }
        const std::string general = d.dir + "/log/general";
        const auto t0 = std::chrono::steady_clock::now();
        loaddaemon::start_in(d, vornd, "");
        bool started = false;
        while (!started && d.pid > 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10)) {
            if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
                d.pid = -1;  // it ended: nothing to stop
                break;
            }
            started = file_count(general, "vornd started") >= 2;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!started) {
            state.SkipWithError("the second start did not come up");
            loaddaemon::stop(d, "startbench");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["log_s"] = log_seconds(d.dir, "vornd will start", "vornd started", 1);
        state.counters["queued"] = static_cast<double>(queued);
        loaddaemon::stop(d, "startbench");
    }
}
BENCHMARK(BM_StartDaemon)
    ->Arg(0)
    ->Arg(300000)
    ->Arg(1000000)
    ->ArgName("queued")
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// ---- the queues' part, in this process ---------------------------------------

// A private VORNDIR with a spool directory.
struct Tree {
    std::string dir;
    Tree() {
        char tmpl[] = "/tmp/vornbenchXXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        mkdir((dir + "/spool").c_str(), 0700);
        setenv("VORNDIR", dir.c_str(), 1);
        free(spooldir);
        spooldir = strdup((dir + "/spool").c_str());
        free(vorndir);
        vorndir = strdup(dir.c_str());
    }
    ~Tree() {
        free(spooldir);
        spooldir = nullptr;
        free(vorndir);
        vorndir = nullptr;
        std::filesystem::remove_all(dir);
    }
};

// An entry as a QSP client's message arrives: its options, its receive
// time, its user and connector.
QE *queued_entry(int64_t id) {
    QE *qe = qe_create_at(1700000000);
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
    qe_option_add(qe, QSP_KW_ID, text);
    snprintf(text, sizeof text, "4477%07lld", static_cast<long long>(id % 10000000));
    qe_option_add(qe, QSP_KW_DESTADDR, text);
    snprintf(text, sizeof text, "q%lld", static_cast<long long>(id));
    qe_option_add(qe, QSP_KW_MESSAGE, text);
    qe_option_add(qe, QSP_KW_USERNAME, "client");
    qe_option_add(qe, QSP_KW_CONNECTOR, "in");
    qe_option_add(qe, QSP_KW_REMOTEIP, "127.0.0.1");
    qe_option_addtime(qe, QSP_KW_STARTSECS, 1700000000);
    qe_option_addint(qe, QSP_KW_STARTMSECS, 250);
    qe_option_addint(qe, QSP_KW_ORIGINAL_CHARCODE, 3);
    return qe;
}

int64_t puts_written = 0;
void count_puts(const qe_group_report_t *report) {
    puts_written += static_cast<int64_t>(report->puts + report->others);
}

void BM_StopQueues(benchmark::State &state) {
    static bool once = (qsp_init_options(), connector_init(), true);
    (void)once;
    const int64_t queued = state.range(0);
    const int64_t changed_pct = state.range(1);
    static int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree;
        qe_db_setbackend(BACKEND_LEVELDB);
        if (qe_db_init() != 0) {
            state.SkipWithError("the store did not open");
            break;
        }
        const std::string name = "stopbench" + std::to_string(run++);
        connector_t *c = connector_create(name.c_str());
        connector_add(c);
        list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr);
        // Stored as they were taken: written together, as the stop writes.
        std::vector<qe_db_keep_t> keep;
        for (int64_t i = 0; i < queued; i++) {
            keep.push_back({c, queued_entry(1000000 + i), 0});
            if (keep.size() == 65536 || i + 1 == queued) {
                qe_db_keep(keep.data(), static_cast<int>(keep.size()));
                for (const qe_db_keep_t &k : keep) list_insert(l, k.qe);
                keep.clear();
            }
        }
        // Every (100 / P)th entry gets a new destination while it waits.
        std::pair<int64_t, int64_t> change{0, changed_pct > 0 ? 100 / changed_pct : 0};
        list_foreach(
            l,
            [](void *item, void *arg) {
                auto *a = static_cast<std::pair<int64_t, int64_t> *>(arg);
                if (a->second > 0 && a->first++ % a->second == 0)
                    qe_option_replace(static_cast<QE *>(item), QSP_KW_DESTADDR, "4400000000");
            },
            &change);
        puts_written = 0;
        qe_group_observer = count_puts;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        queues_flush(1);
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        qe_group_observer = nullptr;
        state.counters["seconds"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["written"] = static_cast<double>(puts_written);
        qe_db_shutdown();
        connector_setflags(c, 1, CONNECTOR_F1_REMOVED);  // no later run flushes it again
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StopQueues)
    ->ArgsProduct({{0, 300000, 1000000}, {0, 1, 100}})
    ->ArgNames({"queued", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
