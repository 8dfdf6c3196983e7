// Clock reads: every log line, deadline and queue decision takes one.
#include <benchmark/benchmark.h>

#include "foundation/deadline.h"
#include "foundation/timeutil.h"

namespace {

void BM_MonotonicCoarseSecs(benchmark::State &state) {
    // A null argument leaves the returned seconds as the only result; BM_MonotonicPrecise makes
    // the same call with a timespec to fill.
    for (auto _ : state) benchmark::DoNotOptimize(get_timing_secs(nullptr));
}
BENCHMARK(BM_MonotonicCoarseSecs);

void BM_MonotonicPrecise(benchmark::State &state) {
    struct timespec ts;
    for (auto _ : state) benchmark::DoNotOptimize(get_timing_secs(&ts));
}
BENCHMARK(BM_MonotonicPrecise);

void BM_MonotonicTimeval(benchmark::State &state) {
    struct timeval tv;
    for (auto _ : state) {
        get_timing_tv(&tv);
        // The reading comes back through the pointer, so the struct itself is kept alive for the
        // optimizer.
        benchmark::DoNotOptimize(tv);
    }
}
BENCHMARK(BM_MonotonicTimeval);

void BM_WallSecsWithOffset(benchmark::State &state) {
    set_time_offset(3600);
    for (auto _ : state) benchmark::DoNotOptimize(xgetsecs2(__func__));
    // The benchmarks share one process, so the offset goes back to 0 before BM_WallMicroseconds
    // reads the wall clock.
    set_time_offset(0);
}
BENCHMARK(BM_WallSecsWithOffset);

void BM_WallMicroseconds(benchmark::State &state) {
    time_t s;
    long us;
    for (auto _ : state) {
        xgettime2(&s, &us);
        benchmark::DoNotOptimize(us);
    }
}
BENCHMARK(BM_WallMicroseconds);

void BM_DeadlineInitAndRemains(benchmark::State &state) {
    deadline_t dl;
    for (auto _ : state) {
        // The deadline is set anew in each pass, so the figure covers both calls and the 300 never
        // runs down over a long run.
        deadline_init(300, &dl);
        benchmark::DoNotOptimize(deadline_remains(&dl, nullptr));
    }
}
BENCHMARK(BM_DeadlineInitAndRemains);

}  // namespace
