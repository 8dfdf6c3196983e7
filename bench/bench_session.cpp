// The session loop: one outgoing session over 127.0.0.1 to the scripted
// peer, which answers every operation at once (test driver lines).
//   BM_SessionThroughput/W  entries queued, taken, written within WINDOWSIZE W
//                           by the loop, answered and ended through the
//                           reader (target above 50,000 messages/s with 100).
//   BM_EnqueueToWrite       an entry queued on an idle bound session: the
//                           time until the peer has its line (target under
//                           100 us median): the enqueue wakes the writer,
//                           it does not wait out the loop's 1-s wait.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/url.h"
#include "scriptpeer.h"
#include "core/load/connload.h"
#include "sessions/sessions.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<long> ended{0};
void count_end(connectorchild_t *, QE *, int) {
    ended++;
}

QE *make_qe(long n) {
    QE *qe = qe_create();
    std::string id = "S";
    id += std::to_string(n);
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello world");
    qe->dlr_post_response = count_end;
    return qe;
}

// An outgoing connector to the peer, kept up by STATIC.
struct Session {
    scriptpeer_t peer;
    connector_t *c;
    connectorchild_t *cc;
    Session(const std::string &name, int window) {
        testsupport_init();
        testdriver_control.bind_on_login = true;
        std::string addr = "127.0.0.1:" + std::to_string(peer.port());
        c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 1, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_SMPP;
            d->opsmaxoutstanding = window;
            d->opsmaxpending = window;
            d->idletimeout = 0;
            d->persistent_instances = 1;
            free(d->address);
            d->address = xstrdup(addr.c_str());
        });
        url_free(c->full_url);
        c->full_url = url_create(addr.c_str());
        connector_setflags(c, 0, CONNECTOR_F0_STATIC);
        connector_register_outgoing(c);
        cc = connector_getchild(c, 0);
        test_wait([&] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 5000);
        test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 5000);
    }
    ~Session() { test_stop_threads(c, 5000); }
};

void BM_SessionThroughput(benchmark::State &state) {
    timing_override fast(0, 0, 100, 20);
    int window = static_cast<int>(state.range(0));
    Session s("bench_sess_w" + std::to_string(window), window);
    // Small enough that the test services' journal never reaches its cap.
    constexpr int BATCH = 2000;
    list_t *queue = connector_getqueue_for(s.c, 1, nullptr, nullptr);
    long n = 0;
    std::vector<QE *> batch(BATCH);
    for (auto _ : state) {
        // Entries are made outside the timing: what is measured is the
        // session, not the allocator of the test's producer.
        state.PauseTiming();
        for (auto &qe : batch) qe = make_qe(n++);
        state.ResumeTiming();
        long target = ended.load() + BATCH;
        for (QE *qe : batch) list_insert(queue, qe);
        cc_wakeup(s.cc, 0);
        while (ended.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.PauseTiming();
        svcjournal_take();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_SessionThroughput)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EnqueueToWrite(benchmark::State &state) {
    timing_override fast(0, 0, 100, 20);
    Session s("bench_sess_latency", 10);
    list_t *queue = connector_getqueue_for(s.c, 1, nullptr, nullptr);
    std::vector<double> us;
    long n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t have = s.peer.lines().size();
        // Idle: the writer is back in its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
        auto t0 = clock_type::now();
        list_insert(queue, make_qe(n++));
        cc_wakeup(s.cc, 0);
        s.peer.wait_lines(have + 1, 2000);
        state.PauseTiming();
        auto lines = s.peer.lines();
        if (lines.size() > have)
            us.push_back(std::chrono::duration<double, std::micro>(lines[have].at - t0).count());
        svcjournal_take();
        state.ResumeTiming();
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}
BENCHMARK(BM_EnqueueToWrite)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
