// intake_load: submissions from clients of one protocol (UCP, CIMD2, OIS)
// through a real vornd: an incoming connector with a LevelDB queue routing
// to an outgoing connector that never connects, so every message is stored
// and stays queued; message ids with IDWINDOW 1000. Each session keeps a
// window of submissions outstanding; the figures are submissions/s over
// all sessions, the p99 of submit-to-answer with the load paced, and the
// daemon's CPU and context switches per message.
//
//   VORN_BENCH_VORND=build/bench/src/daemon/vornd VORN_BENCH_CPUS=0-1
//       build/bench/bench/bench_ucp_intake
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tcp.h"
#include "load_daemon.h"

namespace intakeload {

// What a protocol's client says and how its answers read.
struct codec_t {
    const char *name;      // in messages
    const char *protocol;  // the connector key PROTOCOL
    int numbers;           // transaction numbers cycled through (window at most that)
    std::string (*login)(const std::string &user, const std::string &password);
    // The submission n with transaction number trn.
    std::string (*submit)(int trn, long n);
    // The answer at the head of buf: the bytes it takes (0: not complete
    // yet), its transaction number and whether it accepts; a login answer
    // too (trn -1 for a login).
    size_t (*answer)(const std::string &buf, int *trn, bool *ok);
};

constexpr int SESSIONS_MAX = 8;
inline const std::string kUser = "bench", kPassword = "benchpw";

inline std::string config(const codec_t &c, int port) {
    return std::string("LOGLEVEL=WARNING\nSERVERNAME=VORN-INTAKE-BENCH\nBACKEND_QE=LEVELDB\n") +
           "IDWINDOW=1000\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=" + c.protocol +
           "\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERS=users\nINSTANCES=" + std::to_string(SESSIONS_MAX + 2) +
           "\nROUTE=nowhere\n>\nCONNECTOR nowhere <\nTYPE=OUTGOING\nPROTOCOL=" + c.protocol +
           "\nADDRESS=127.0.0.1:" + std::to_string(loaddaemon::free_port()) +
           "\nUSERNAME=vorn\nPASSWORD=x\nINSTANCES=1\nRETRYTIME=3600\n>\n";
}

// One vornd for the whole program.
struct daemon_holder {
    loaddaemon::daemon_t d;
    int port = -1;
    bool tried = false;
    ~daemon_holder() { loaddaemon::stop(d, "intake_load"); }
};

inline daemon_holder &daemon_once(const codec_t &c) {
    static daemon_holder h;
    if (!h.tried) {
        h.tried = true;
        const char *vornd = getenv("VORN_BENCH_VORND");
        std::string path =
            vornd != nullptr ? vornd : std::string(VORN_SOURCE_DIR) + "/build/bench/src/daemon/vornd";
        const char *cpus = getenv("VORN_BENCH_CPUS");
        h.port = loaddaemon::free_port();
        h.d = loaddaemon::start(path, cpus != nullptr ? cpus : "", config(c, h.port),
                                kUser + " " + kPassword + "\n", h.port, c.name);
    }
    return h;
}

// A logged-in client that keeps a window of submissions outstanding.
class session {
public:
    session(const codec_t &c, int port) : c_(c) {
        fd_ = tcp_make_connection("127.0.0.1", std::to_string(port).c_str());
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ok_ = fd_ >= 0 && put(c_.login(kUser, kPassword));
        int trn = 0;
        ok_ = ok_ && next(5000, &trn, &ok_);
        if (!ok_) fprintf(stderr, "%s: login refused\n", c_.name);
    }
    ~session() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    bool put(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next answer within ms: false when none came.
    bool next(int ms, int *trn, bool *ok) {
        for (;;) {
            if (size_t used = c_.answer(buf_, trn, ok); used > 0) {
                buf_.erase(0, used);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            char b[16384];
            ssize_t got = read(fd_, b, sizeof b);
            if (got <= 0) return false;
            buf_.append(b, static_cast<size_t>(got));
        }
    }

private:
    const codec_t &c_;
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

inline std::atomic<long> serial{0};

struct run_result {
    long acked = 0;
    long refused = 0;
    std::vector<int64_t> latency_us;
};

inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// count submissions on one session, window outstanding; with interval_us
// above 0 one every interval (latency measured).
inline void drive(const codec_t &c, session *s, long count, int window, int64_t interval_us,
                  run_result *out) {
    std::map<int, int64_t> sent_at;
    long sent = 0, done = 0;
    const int64_t t0 = now_us();
    std::string burst;
    while (done < count) {
        while (sent < count && static_cast<int>(sent_at.size()) < window) {
            if (interval_us > 0) {
                const int64_t due = t0 + sent * interval_us;
                if (now_us() < due) {
                    if (!burst.empty()) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(due - now_us()));
                }
            }
            const int trn = static_cast<int>(sent % c.numbers);
            sent_at[trn] = now_us();
            burst += c.submit(trn, serial.fetch_add(1));
            sent++;
        }
        if (!burst.empty() && !s->put(burst)) return;
        burst.clear();
        int trn = -1;
        bool ok = false;
        if (!s->next(10000, &trn, &ok)) return;
        auto it = sent_at.find(trn);
        if (it == sent_at.end()) continue;
        done++;
        if (ok)
            out->acked++;
        else
            out->refused++;
        if (interval_us > 0) out->latency_us.push_back(now_us() - it->second);
        sent_at.erase(it);
    }
}

// Arg 0: sessions; Arg 1: window per session; Arg 2: submissions per
// second over all sessions (0: as fast as the windows allow).
inline void run(benchmark::State &state, const codec_t &c) {
    daemon_holder &h = daemon_once(c);
    if (h.d.pid <= 0) {
        state.SkipWithError("no vornd (set VORN_BENCH_VORND)");
        return;
    }
    const int sessions = static_cast<int>(state.range(0));
    const int window = std::min(static_cast<int>(state.range(1)), c.numbers - 1);
    const long rate = state.range(2);
    std::vector<std::unique_ptr<session>> ss;
    for (int i = 0; i < sessions; i++) {
        ss.push_back(std::make_unique<session>(c, h.port));
        if (!ss.back()->ok()) {
            state.SkipWithError("login refused");
            return;
        }
    }
    const long per_session = rate > 0 ? std::max(1000L, rate / sessions) : 20000 / sessions + 2000;
    const int64_t interval_us = rate > 0 ? 1000000LL * sessions / rate : 0;
    long acked = 0, refused = 0;
    std::vector<int64_t> latency;
    double cpu = 0;
    long switches = 0;
    for (auto _ : state) {
        std::vector<run_result> results(static_cast<size_t>(sessions));
        std::vector<std::thread> threads;
        const double c0 = loaddaemon::cpu_seconds(h.d.pid);
        const long s0 = loaddaemon::context_switches(h.d.pid);
        for (int i = 0; i < sessions; i++)
            threads.emplace_back(drive, std::cref(c), ss[static_cast<size_t>(i)].get(), per_session,
                                 window, interval_us, &results[static_cast<size_t>(i)]);
        for (auto &t : threads) t.join();
        cpu += loaddaemon::cpu_seconds(h.d.pid) - c0;
        switches += loaddaemon::context_switches(h.d.pid) - s0;
        for (auto &r : results) {
            acked += r.acked;
            refused += r.refused;
            latency.insert(latency.end(), r.latency_us.begin(), r.latency_us.end());
        }
    }
    state.SetItemsProcessed(acked);
    state.counters["submissions/s"] =
        benchmark::Counter(static_cast<double>(acked), benchmark::Counter::kIsRate);
    state.counters["refused"] = static_cast<double>(refused);
    if (acked > 0) {
        state.counters["cpu_us/msg"] = cpu * 1e6 / static_cast<double>(acked);
        state.counters["cs/msg"] = static_cast<double>(switches) / static_cast<double>(acked);
    }
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        state.counters["p99_ms"] =
            static_cast<double>(latency[std::min(latency.size() - 1, latency.size() * 99 / 100)]) /
            1000.0;
    }
}

// The cases every protocol runs: one session with windows 10 and 100 (or
// the protocol's most), eight with 100, and paced for the p99.
inline void cases(benchmark::internal::Benchmark *b) {
    b->Args({1, 10, 0})
        ->Args({1, 100, 0})
        ->Args({8, 100, 0})
        ->Args({8, 100, 10000})
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace intakeload
