// Connector object: what instance threads and routing do per step.
//   BM_CtUpdate*        a snapshot refresh; with a settings change the
//                       snapshot moves to the new version (target < 1 us,
//                       no allocation: allocs_per_op must be 0).
//   BM_GetByName        lookups among 1,000 connectors from 8 threads while
//                       a build keeps adding connectors (target ~100 ns).
//   BM_FqeOptionGetInt  the forced, entry and default lists all searched
//                       (target < 100 ns).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/connector/connector.h"

#include "alloc_count.h"

namespace {

connector_t *make_connector(const std::string &name) {
    static bool once = [] {
        connector_init();
        return true;
    }();
    (void)once;
    connector_t *c = connector_create(name.c_str());
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = CONNECTOR_TYPE_OUTGOING;
    d->opsmaxoutstanding = 10;
    for (int k = 100; k < 105; k++) qsp_option_addint(&d->oh_forced, k, k);
    for (int k = 110; k < 115; k++) qsp_option_addint(&d->oh_default, k, k);
    connector_settings_publish(c);
    c->instances.store(1);
    return c;
}

// The publication of each new version (which allocates) stays outside the
// measured time: the step is timed by hand around ct_update alone.
void ct_update_after_change(benchmark::State &state, bool hold_old) {
    connector_t *c = make_connector(hold_old ? "bench_ct_held" : "bench_ct");
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    long total_allocs = 0;
    for (auto _ : state) {
        refobj_t *old = nullptr;
        if (hold_old) connector_settings_get(c, &old);
        connector_clear(c, 0);
        connector_settings_publish(c);
        auto t0 = std::chrono::steady_clock::now();
        counting = true;
        ct_update(ct);
        counting = false;
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        refobj_release(old);
        total_allocs += allocations;
        allocations = 0;
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(total_allocs), benchmark::Counter::kAvgIterations);
    connectorthread_free(ct);
}

// The snapshot is the last user of the old version and frees it.
void BM_CtUpdateSettingsChange(benchmark::State &state) {
    ct_update_after_change(state, false);
}
BENCHMARK(BM_CtUpdateSettingsChange)->UseManualTime();

// Another thread still holds the old version: no release inside the step.
void BM_CtUpdateSettingsChangeOldHeld(benchmark::State &state) {
    ct_update_after_change(state, true);
}
BENCHMARK(BM_CtUpdateSettingsChangeOldHeld)->UseManualTime();

void BM_CtUpdateNoChange(benchmark::State &state) {
    connector_t *c = make_connector("bench_ct_same");
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    long total_allocs = 0;
    for (auto _ : state) {
        counting = true;
        ct_update(ct);
        counting = false;
        total_allocs += allocations;
        allocations = 0;
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(total_allocs), benchmark::Counter::kAvgIterations);
    connectorthread_free(ct);
}
BENCHMARK(BM_CtUpdateNoChange);

std::atomic<bool> building{false};
std::thread builder;

void BM_GetByName(benchmark::State &state) {
    if (state.thread_index() == 0) {
        static bool made = [] {
            for (int i = 0; i < 1000; i++) {
                connector_t *c = connector_create(("smsc-" + std::to_string(i)).c_str());
                connector_add(c);
            }
            return true;
        }();
        (void)made;
        building = true;
        builder = std::thread([] {
            static int next = 0;
            for (int n = 0; n < 2000 && building.load(); n++) {
                connector_add(connector_create(("added-" + std::to_string(next++)).c_str()));
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
    std::vector<std::string> names;
    for (int i = 0; i < 256; i++) names.push_back("smsc-" + std::to_string(rng() % 1000));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(connector_getbyname(names[i++ & 255].c_str()));
    }
    if (state.thread_index() == 0) {
        building = false;
        builder.join();
    }
}
BENCHMARK(BM_GetByName)->Threads(8)->UseRealTime();

void BM_FqeOptionGetInt(benchmark::State &state) {
    connector_t *c = make_connector("bench_fqe");
    QE *qe = qe_create();
    for (int k = 120; k < 125; k++) qe_option_addint(qe, k, k);
    for (auto _ : state) {
        benchmark::DoNotOptimize(connector_fqeoption_getint(c, qe, 114, -1));
    }
    qe_free0(qe);
}
BENCHMARK(BM_FqeOptionGetInt);

}  // namespace
