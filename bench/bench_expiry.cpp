// Expiry and rerouting costs: a full expiry pass over 1,000,000 queued
// entries in 100 connectors (targets: under 200 ms; the longest wait of a
// selection running beside it is reported as select_wait_max_us), and
// routing 10,000 orphans again after a refresh (target: under 1 s).
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/connector/connector.h"
#include "core/instance/connectors.h"
#include "core/queue/orphans.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "core/queue/queues.h"
#include "daemon/vornd.h"
#include "foundation/timeutil.h"

namespace {

struct Setup {
    Setup() {
        qsp_init_options();
        connector_init();
        persistfiles = 0;  // the store is measured by its own benchmarks
        orphans_init();
    }
};

void setup() {
    static Setup once;
}

connector_t *outgoing(const std::string &name) {
    connector_t *c = connector_create(name.c_str());
    connector_add(c);
    connector_clear(c, 0);
    connector_settings_draft(c)->type = CONNECTOR_TYPE_OUTGOING;
    connector_settings_publish(c);
    connector_reset_flags(c);
    connector_clearflags(c, 1, CONNECTOR_F1_REMOVED);
    return c;
}

QE *entry(int64_t id, time_t expires) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, std::to_string(id).c_str());
    qe_option_add(qe, QSP_KW_DESTADDR, "4917698765432");
    qe_option_add(qe, QSP_KW_MESSAGE, "Your verification code is 123456.");
    qe_option_replacetime(qe, QSP_KW_STARTSECS, expires - 86400);
    qe_option_replaceint(qe, QSP_KW_VP, 86400);
    return qe;
}

// Every pass scans every connector: the marks of the last pass are reset.
void rescan_all(const std::vector<connector_t *> &cs) {
    for (connector_t *c : cs) {
        mutex_lock(c->expire_at_lock);
        c->expire_at = 0;
        mutex_unlock(c->expire_at_lock);
    }
}

void BM_ExpiryPass(benchmark::State &state) {
    setup();
    const int total = static_cast<int>(state.range(0));
    const int nconn = 100;
    static std::vector<connector_t *> cs;
    static int filled = 0;
    if (cs.empty())
        for (int i = 0; i < nconn; i++) cs.push_back(outgoing("bench_exp_" + std::to_string(i)));
    time_t later = xgetsecs2(nullptr) + 86400;
    // Entries not yet due, in varied expiry order; more are added for the
    // larger size.
    for (int i = filled; i < total; i++)
        connector_add_to_user(cs[i % nconn], entry(1000000 + i, later + (i * 7919) % 3600), 0);
    filled = std::max(filled, total);
    connectorchild_t *cc = connector_createchild(cs[0]);
    std::atomic<bool> stop{false};
    std::atomic<long> worst_us{0};
    // A selection beside the pass: the entries are not held, it takes one
    // and puts it back, timing each take.
    std::thread selector([&] {
        while (!stop.load()) {
            struct timeval now, next;
            gettimeofday(&now, nullptr);
            next = now;
            next.tv_sec += 1;
            auto t0 = std::chrono::steady_clock::now();
            QE *qe = connector_getqeorwait(cc, QM_IGNORE_HOLD, nullptr, &now, nullptr, &next);
            long us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
            if (us > worst_us.load()) worst_us.store(us);
            if (qe != nullptr) {
                connector_clearcurrent(cc, qe);
                connector_add_to_user(cs[0], qe, 0);
            }
        }
    });
    for (auto _ : state) {
        state.PauseTiming();
        rescan_all(cs);
        state.ResumeTiming();
        connector_checkexpire();
    }
    stop = true;
    selector.join();
    state.counters["entries"] = total;
    state.counters["select_wait_max_us"] = static_cast<double>(worst_us.load());
}
BENCHMARK(BM_ExpiryPass)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RerouteOrphans10k(benchmark::State &state) {
    setup();
    static connector_t *dest = outgoing("bench_orphan_dest");
    const int n = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; i++) {
            QE *qe = entry(2000000 + i, xgetsecs2(nullptr) + 86400);
            qe_option_add(qe, QSP_KW_ROUTE, "bench_orphan_dest");
            orphan_add(qe, 0);
        }
        state.ResumeTiming();
        orphans_reroute();
        state.PauseTiming();
        if (orphans_count() != 0) state.SkipWithError("orphans left");
        list_t *l = connector_getqueue_for(dest, 1, nullptr, nullptr);
        while (QE *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RerouteOrphans10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
