// Resource pool: the cost of handing a resource out and taking it back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "foundation/pool.h"

namespace {

resource_t make_int(const void *) {
    return zuv_calloc(1, sizeof(int));
}

// Uncontended: one thread, the same warm resource every time.
void BM_FetchReleaseUncontended(benchmark::State &state) {
    pool_t *pool = pool_create("bench-uncontended", 1, make_int, nullptr, nullptr);
    for (auto _ : state) {
        resource_t r = pool_fetch(pool);
        benchmark::DoNotOptimize(r);
        pool_release(pool, r);
    }
    pools_remove("bench-uncontended");
}
BENCHMARK(BM_FetchReleaseUncontended);

// 16 threads share a pool of 4: most fetches find the pool full and wait
// for a release to wake them.
pool_t *shared_pool;

void BM_FetchReleaseContended(benchmark::State &state) {
    if (state.thread_index() == 0)
        shared_pool = pool_create("bench-contended", 4, make_int, nullptr, nullptr);
    for (auto _ : state) {
        resource_t r = pool_fetch(shared_pool);
        benchmark::DoNotOptimize(r);
        pool_release(shared_pool, r);
    }
    if (state.thread_index() == 0) {
        // Other threads may still be returning their last resource; the
        // registry retires the pool once everything is back.
        pools_remove("bench-contended");
    }
}
BENCHMARK(BM_FetchReleaseContended)->Threads(16)->UseRealTime();

}  // namespace
