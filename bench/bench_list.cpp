// Ordered-list throughput with the queue comparator (priority, hold-until,
// retry offset, id): what a connector queue does per message.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/listtype.h"

namespace {

struct QEntry {
    int priority;              // higher first
    struct timeval holduntil;  // earlier first
    int retry_offset;          // smaller first
    uint64_t id;               // older first
};

int cmp_queue(const void *a, const void *b) {
    const auto *x = static_cast<const QEntry *>(a);
    const auto *y = static_cast<const QEntry *>(b);
    if (x->priority != y->priority) return x->priority > y->priority ? -1 : 1;
    if (x->holduntil.tv_sec != y->holduntil.tv_sec)
        return x->holduntil.tv_sec < y->holduntil.tv_sec ? -1 : 1;
    if (x->holduntil.tv_usec != y->holduntil.tv_usec)
        return x->holduntil.tv_usec < y->holduntil.tv_usec ? -1 : 1;
    if (x->retry_offset != y->retry_offset) return x->retry_offset < y->retry_offset ? -1 : 1;
    if (x->id != y->id) return x->id < y->id ? -1 : 1;
    return 0;
}

void keep(void *) {}

std::vector<QEntry> make_entries(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<QEntry> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i].priority = static_cast<int>(rng() % 4);
        v[i].holduntil.tv_sec = 1700000000 + static_cast<time_t>(rng() % 3600);
        v[i].holduntil.tv_usec = static_cast<suseconds_t>(rng() % 1000000);
        v[i].retry_offset = static_cast<int>(rng() % 8);
        v[i].id = i;
    }
    return v;
}

// Steady state of a large queue: one insert and one extract-first per pair.
void BM_OrderedInsertExtractFirst(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<QEntry> entries = make_entries(n, 1);
    std::vector<QEntry> extra = make_entries(1 << 16, 2);
    list_t *l = list_create(LISTTYPE_AVL_BRISK, cmp_queue, keep);
    for (auto &e : entries) list_insert(l, &e);
    size_t i = 0;
    for (auto _ : state) {
        list_insert(l, &extra[i++ & 0xffff]);
        benchmark::DoNotOptimize(list_extractfirst(l));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    list_destroy(l);
}
BENCHMARK(BM_OrderedInsertExtractFirst)->Arg(1000)->Arg(1000000);

// The usual shape of a queue: new entries are held until "now" and get the
// next id, so they join the end of their priority band.
void BM_OrderedInsertExtractFirstArrivalOrder(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<QEntry> entries = make_entries(n, 1);
    list_t *l = list_create(LISTTYPE_AVL_BRISK, cmp_queue, keep);
    for (auto &e : entries) list_insert(l, &e);
    std::vector<QEntry> extra(1 << 16);
    std::mt19937 rng(4);
    uint64_t id = n;
    time_t now = 1700003600;
    size_t i = 0;
    for (auto _ : state) {
        QEntry &e = extra[i++ & 0xffff];
        e.priority = static_cast<int>(rng() % 4);
        e.holduntil.tv_sec = now + static_cast<time_t>(id >> 10);
        e.holduntil.tv_usec = 0;
        e.retry_offset = 0;
        e.id = id++;
        list_insert(l, &e);
        benchmark::DoNotOptimize(list_extractfirst(l));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    list_destroy(l);
}
BENCHMARK(BM_OrderedInsertExtractFirstArrivalOrder)->Arg(1000000);

int select_even(void *item, void *) {
    return static_cast<QEntry *>(item)->id % 2 == 0;
}

// An expiry or selection pass that removes half of a large queue.
void BM_OrderedExtractAllHalf(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<QEntry> entries = make_entries(n, 3);
    for (auto _ : state) {
        state.PauseTiming();
        list_t *l = list_create(LISTTYPE_AVL_BRISK, cmp_queue, keep);
        for (auto &e : entries) list_insert(l, &e);
        state.ResumeTiming();
        pbuf_t *out = list_extractall(l, select_even, nullptr);
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        pbuf_free(out);
        list_destroy(l);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n / 2));
}
BENCHMARK(BM_OrderedExtractAllHalf)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// An unordered work queue: append at the tail, take from the head.
void BM_LinkedFifoPair(benchmark::State &state) {
    list_t *l = list_create(LISTTYPE_LL, nullptr, keep);
    QEntry e{};
    for (auto _ : state) {
        list_insertx(l, &e);
        benchmark::DoNotOptimize(list_extractfirst(l));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    list_destroy(l);
}
BENCHMARK(BM_LinkedFifoPair);

}  // namespace
