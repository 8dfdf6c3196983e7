// bench_ucp_intake: operation 51 submissions from UCP clients through a
// real vornd (incoming UCP connector, LevelDB message queue, a route to an
// outgoing connector that never connects, so every message is persisted and
// stays queued). Counters: submissions/s with a window of 10 per session,
// from one and from eight sessions; the p99 of the submit-to-ACK time with
// the load paced at a given rate; vornd's CPU per message.
//
//   VORN_BENCH_VORND=build/bench/src/daemon/vornd VORN_BENCH_CPUS=0-1
//       build/bench/bench/bench_ucp_intake
// Aims: 5,000 submissions/s on 2 CPUs, 15,000 on 8; p99 under 5 ms at half
// of that.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/protocols/ucp_support.h"
#include "load_daemon.h"

namespace {

constexpr int WINDOW = 10;
constexpr int SESSIONS_MAX = 8;

std::string config(int port) {
    return "LOGLEVEL=WARNING\nSERVERNAME=VORN-UCP-INTAKE-BENCH\nBACKEND_QE=LEVELDB\n"
           "CONNECTOR ucpin <\nTYPE=INCOMING\nPROTOCOL=UCP\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nINSTANCES=" + std::to_string(SESSIONS_MAX + 2) +
           "\nROUTE=nowhere\n>\nCONNECTOR nowhere <\nTYPE=OUTGOING\nPROTOCOL=UCP\n"
           "ADDRESS=127.0.0.1:" +
           std::to_string(loaddaemon::free_port()) +
           "\nUSERNAME=vorn\nPASSWORD=x\nINSTANCES=1\nRETRYTIME=3600\n>\n";
}

// One vornd for the whole program.
struct daemon_holder {
    loaddaemon::daemon_t d;
    int port = -1;
    bool tried = false;
    ~daemon_holder() { loaddaemon::stop(d, "bench_ucp_intake"); }
};

daemon_holder &daemon_once() {
    static daemon_holder h;
    if (!h.tried) {
        h.tried = true;
        const char *vornd = getenv("VORN_BENCH_VORND");
        std::string path =
            vornd != nullptr ? vornd : VORN_SOURCE_DIR "/build/bench/src/daemon/vornd";
        const char *cpus = getenv("VORN_BENCH_CPUS");
        h.port = loaddaemon::free_port();
        h.d = loaddaemon::start(path, cpus != nullptr ? cpus : "", config(h.port),
                                "bench benchpw\n", h.port, "ucpintake");
    }
    return h;
}

// A logged-in UCP client that submits with a window of outstanding
// operations and takes the ACKs apart only as far as the transaction number.
class session {
public:
    explicit session(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (!ok_) return;
        put(ucptest::record(0, 'O', 60, "bench///1/" + ucptest::hex("benchpw") + "//0100//////"));
        auto r = next(5000);
        ok_ = r.ok && r.ot == 60 && r.data.rfind("A/", 0) == 0;
        if (!ok_)
            fprintf(stderr, "bench_ucp_intake: login answer %s\n",
                    r.ok ? r.data.c_str() : "(none)");
    }
    ~session() { close(fd_); }
    bool ok() const { return ok_; }
    void submit(int trn, long n) {
        // AdC, OAdC, then empty fields up to MT 3 and the text.
        std::string data = "4670" + std::to_string(1000000 + n % 1000000) + "/4611/" +
                           ucptest::empty_fields(16) + "3//" +
                           ucptest::hex("intake " + std::to_string(n)) + ucptest::empty_fields(13);
        put(ucptest::record(trn, 'O', 51, data));
    }
    // The next record within ms.
    ucptest::parsed_t next(int ms) {
        for (;;) {
            size_t s = buf_.find(ucptest::STX), e = buf_.find(ucptest::ETX, s);
            if (s != std::string::npos && e != std::string::npos) {
                auto p = ucptest::parse(buf_.substr(s, e - s + 1));
                buf_.erase(0, e + 1);
                return p;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return {};
            char b[8192];
            ssize_t got = read(fd_, b, sizeof b);
            if (got <= 0) return {};
            buf_.append(b, static_cast<size_t>(got));
        }
    }

private:
    void put(const std::string &bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            ok_ = false;
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

std::atomic<long> serial{0};

struct run_result {
    long acked = 0;
    long refused = 0;
    std::vector<int64_t> latency_us;
};

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// count submissions on one session; with interval_us above 0 one every
// interval (latency measured), else a window of WINDOW outstanding.
void drive(session *s, long count, int64_t interval_us, run_result *out) {
    std::vector<int64_t> sent_at(100, 0);
    long sent = 0, done = 0;
    int outstanding = 0;
    const int64_t t0 = now_us();
    const int window = interval_us > 0 ? 1 : WINDOW;
    while (done < count) {
        while (sent < count && outstanding < window) {
            if (interval_us > 0) {
                const int64_t due = t0 + sent * interval_us;
                while (now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            const int trn = static_cast<int>(sent % 100);
            sent_at[static_cast<size_t>(trn)] = now_us();
            s->submit(trn, serial.fetch_add(1));
            sent++;
            outstanding++;
        }
        auto r = s->next(10000);
        if (!r.ok) return;
        if (r.o_r != 'R' || r.ot != 51) continue;
        outstanding--;
        done++;
        if (r.data.rfind("A/", 0) == 0)
            out->acked++;
        else
            out->refused++;
        if (interval_us > 0 && r.trn >= 0 && r.trn < 100)
            out->latency_us.push_back(now_us() - sent_at[static_cast<size_t>(r.trn)]);
    }
}

// Arg 0: sessions; Arg 1: submissions per second over all sessions (0:
// as fast as the window allows).
void BM_UcpIntake(benchmark::State &state) {
    daemon_holder &h = daemon_once();
    if (h.d.pid <= 0) {
        state.SkipWithError("no vornd (set VORN_BENCH_VORND)");
        return;
    }
    const int sessions = static_cast<int>(state.range(0));
    const long rate = state.range(1);
    std::vector<std::unique_ptr<session>> ss;
    for (int i = 0; i < sessions; i++) {
        ss.push_back(std::make_unique<session>(h.port));
        if (!ss.back()->ok()) {
            state.SkipWithError("login refused");
            return;
        }
    }
    const long per_session = rate > 0 ? std::max(200L, rate / sessions) : 2000;
    const int64_t interval_us = rate > 0 ? 1000000LL * sessions / rate : 0;
    long acked = 0, refused = 0;
    std::vector<int64_t> latency;
    double cpu = 0;
    for (auto _ : state) {
        std::vector<run_result> results(static_cast<size_t>(sessions));
        std::vector<std::thread> threads;
        const double c0 = loaddaemon::cpu_seconds(h.d.pid);
        for (int i = 0; i < sessions; i++)
            threads.emplace_back(drive, ss[static_cast<size_t>(i)].get(), per_session, interval_us,
                                 &results[static_cast<size_t>(i)]);
        for (auto &t : threads) t.join();
        cpu += loaddaemon::cpu_seconds(h.d.pid) - c0;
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
    if (acked > 0) state.counters["cpu_us/msg"] = cpu * 1e6 / static_cast<double>(acked);
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        state.counters["p99_ms"] =
            static_cast<double>(latency[std::min(latency.size() - 1, latency.size() * 99 / 100)]) /
            1000.0;
    }
}
// Full speed from one and eight sessions; then paced at half of the
// 2-CPU aim (2,500/s) and of the 8-CPU aim (7,500/s) for the p99.
BENCHMARK(BM_UcpIntake)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 2500})
    ->Args({8, 2500})
    ->Args({8, 7500})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
