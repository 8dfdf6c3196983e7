// The checks every message takes through the traffic policy.
//   BM_ControlCcUnlimited     throttle_control_cc of an instance whose
//                             connector has no THROUGHPUT, one connector
//                             per thread (1 to 8 threads; nothing shared is
//                             written).
//   BM_ControlBelowRate       throttle_control of a limiter of 1999 msg/s
//                             whose clock (test hook) moves a millisecond
//                             per message, so nothing waits; one limiter
//                             per thread.
//   BM_CheckListEmpty         throttling_check_list and the general list
//                             with no section configured.
//   BM_CheckCachedRefused     throttling_check of a refused message whose
//                             window is in memory (no store write), distinct
//                             keys per thread.
//   BM_CheckCachedPass        throttling_check of passing messages on a
//                             cached window, each writing the store.
//   BM_LimiterRate            100 msg/s through a limiter on the real
//                             clock: the achieved rate (counter "rate").
//   BM_FloodMillion           flood_check of known destinations among one
//                             million.
//   BM_TrimMillion            one trim step of a section whose store holds
//                             one million records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "config/settings.h"
#include "conntest.h"
#include "core/queue/qeutil.h"
#include "foundation/pbuf.h"
#include "foundation/ssl.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "policy/flood.h"
#include "policy/throttle.h"
#include "policy/throttling.h"

namespace {

// A spool and a configuration with the sections the benchmarks use.
struct Env {
    Env() {
        testsupport_init();
        qsp_init_options();
        char tmpl[] = "/tmp/vorn_bench_throttle_XXXXXX";
        dir = mkdtemp(tmpl);
        spooldir = strdup(dir.c_str());
        setenv("VORNDIR", dir.c_str(), 1);
        std::ofstream(dir + "/server.cfg")
            << "THROTTLE refused <\nKEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1w\nMODE=REJECT\n>\n"
               "THROTTLE pass <\nKEYS=DESTADDR\nLIMIT=256\nTIMESPAN=1s\nMODE=REJECT\n>\n"
               "THROTTLE trim <\nKEYS=DESTADDR\nLIMIT=1\nTIMESPAN=60s\n>\n";
        dynconf3_init();
        dc3 = dynconf3_new();
        log_setlevels_values(-1, XLOG_WARNING, XLOG_WARNING, -1, -1, 0, 0);
    }
    ~Env() {
        throttling_cleanup();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) return;
    }
    std::string dir;
    dynconf3_t *dc3 = nullptr;
};

Env &env() {
    static Env e;
    return e;
}

QE *message_to(const std::string &dest) {
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_DESTADDR, dest.c_str());
    return qe;
}

void BM_ControlCcUnlimited(benchmark::State &state) {
    static std::vector<connectorchild_t *> ccs = [] {
        env();
        std::vector<connectorchild_t *> v;
        for (int i = 0; i < 8; i++) {
            connector_t *c = test_connector("bt" + std::to_string(i), CONNECTOR_TYPE_INCOMING, 0);
            v.push_back(connectorchild_create(c, 0));
        }
        return v;
    }();
    connectorchild_t *cc = ccs[state.thread_index() % 8];
    for (auto _ : state) throttle_control_cc(cc);
}
BENCHMARK(BM_ControlCcUnlimited)->ThreadRange(1, 8)->UseRealTime();

std::atomic<long long> fake_us{1000000000LL};
void fake_now(timeval *tv) {
    long long us = fake_us.fetch_add(1000, std::memory_order_relaxed);
    tv_assign2(tv, static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
}

void BM_ControlBelowRate(benchmark::State &state) {
    if (state.thread_index() == 0) throttle_test_hooks = {fake_now, nullptr};
    throttle_t *t = throttle_create(-1, 1999);
    for (auto _ : state) throttle_control(t, THROTTLETYPE_SEND, "bench");
    throttle_destroy(t);
    if (state.thread_index() == 0) throttle_test_hooks = {nullptr, nullptr};
}
BENCHMARK(BM_ControlBelowRate)->Threads(1);

void BM_CheckListEmpty(benchmark::State &state) {
    env();
    QE *qe = message_to("1");
    pbuf_t *none = nullptr;
    throttling_result_t r;
    throttling_result_init(&r);
    for (auto _ : state) {
        benchmark::DoNotOptimize(throttling_check_list(none, qe, 1, 1000, &r));
        benchmark::DoNotOptimize(throttling_check(nullptr, qe, 1, 1000, &r));
    }
    qe_free(qe);
}
BENCHMARK(BM_CheckListEmpty)->ThreadRange(1, 8)->UseRealTime();

void init_sections() {
    static bool done = [] {
        throttling_init(env().dc3);
        return true;
    }();
    (void)done;
}

void BM_CheckCachedRefused(benchmark::State &state) {
    init_sections();
    QE *qe = message_to("refused" + std::to_string(state.thread_index()));
    throttling_result_t r;
    throttling_result_init(&r);
    throttling_check("refused", qe, 1, 1000, &r);  // fills the window
    for (auto _ : state) benchmark::DoNotOptimize(throttling_check("refused", qe, 1, 1000, &r));
    qe_free(qe);
}
BENCHMARK(BM_CheckCachedRefused)->ThreadRange(1, 8)->UseRealTime();

void BM_CheckCachedPass(benchmark::State &state) {
    init_sections();
    QE *qe = message_to("pass" + std::to_string(state.thread_index()));
    throttling_result_t r;
    throttling_result_init(&r);
    time_t now = 100000;
    long n = 0;
    for (auto _ : state) {
        // 256 a second fit the window: a new second every 200 messages.
        if (++n % 200 == 0) now++;
        benchmark::DoNotOptimize(throttling_check("pass", qe, 1, now, &r));
    }
    state.SetItemsProcessed(state.iterations());
    qe_free(qe);
}
BENCHMARK(BM_CheckCachedPass)->ThreadRange(1, 8)->UseRealTime();

void BM_LimiterRate(benchmark::State &state) {
    throttle_t *t = throttle_create(-1, 100);
    constexpr int N = 300;
    double rate = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < N; i++) throttle_control(t, THROTTLETYPE_SEND, "rate");
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The first 100 leave at once; the other 200 take two seconds.
        rate = (N - 100) / secs;
    }
    state.counters["rate"] = rate;
    throttle_destroy(t);
}
BENCHMARK(BM_LimiterRate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FloodMillion(benchmark::State &state) {
    static flood_t *f = [] {
        flood_t *fl = flood_from_string("1h:5");
        for (int i = 0; i < 1000000; i++) flood_check(fl, ("+49" + std::to_string(i)).c_str(), 100);
        return fl;
    }();
    std::vector<std::string> dests;
    for (int i = 0; i < 1024; i++) dests.push_back("+49" + std::to_string((i * 977) % 1000000));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(flood_check(f, dests[i++ % 1024].c_str(), 101));
}
BENCHMARK(BM_FloodMillion);

void BM_TrimMillion(benchmark::State &state) {
    init_sections();
    static bool filled = [] {
        // Fresh windows (not expired) fill the section's own store through
        // checks, so the trim walks them all within its budget or stops.
        QE *qe = qe_create();
        throttling_result_t r;
        throttling_result_init(&r);
        for (int i = 0; i < 1000000; i++) {
            qe_option_replace(qe, QSP_KW_DESTADDR, std::to_string(i).c_str());
            throttling_check("trim", qe, 1, 2000000000, &r);
        }
        qe_free(qe);
        return true;
    }();
    (void)filled;
    for (auto _ : state) throttling_trim2(2000000001);
}
BENCHMARK(BM_TrimMillion)->Unit(benchmark::kMicrosecond);

}  // namespace
