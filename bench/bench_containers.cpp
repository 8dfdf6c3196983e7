// Core containers: byte-buffer appends, trie lookups, sorted pointer arrays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/vbuftype.h"

namespace {

// Short pieces as protocol lines and log lines are built from.
void BM_VbufAppendShortPieces(benchmark::State &state) {
    // One round is 8 appends and 25 bytes, so the largest case, 256 rounds, makes 2,048 appends
    // and 6,400 bytes.
    const char *pieces[] = {"id:", "4711", " ", "sub:", "001", " dlvrd:", "1", "\r\n"};
    const int rounds = static_cast<int>(state.range(0));
    vbuf_t vb;
    vbuf_init0(&vb);
    for (auto _ : state) {
        // vbuf_init0 prepares the variable once, before its first use; vbuf_init empties it here
        // so that each pass builds the same text from length 0.
        vbuf_init(&vb);
        for (int r = 0; r < rounds; r++)
            for (const char *p : pieces) vbuf_append(&vb, p);
        benchmark::DoNotOptimize(vb.ptr);
    }
    // The 8 is the number of entries in pieces and has to change with that array.
    state.SetItemsProcessed(state.iterations() * rounds * 8);
    vbuf_freeptr(&vb);
}
BENCHMARK(BM_VbufAppendShortPieces)->Arg(1)->Arg(16)->Arg(256);

void BM_VbufAppendByte(benchmark::State &state) {
    vbuf_t vb;
    vbuf_init0(&vb);
    for (auto _ : state) {
        vbuf_init(&vb);
        for (int i = 0; i < 1000; i++) vbuf_appendbyte(&vb, 'a' + i % 26);
        benchmark::DoNotOptimize(vb.ptr);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    vbuf_freeptr(&vb);
}
BENCHMARK(BM_VbufAppendByte);

// 100,000 keys of 8 to 16 bytes drawn from letters and digits, as names,
// numbers and addresses are.
std::vector<std::string> make_keys(size_t n, uint32_t seed) {
    // The distribution includes both its ends. The array has 62 characters and a terminating zero,
    // so sizeof is 63 and the last valid index is 61, which is sizeof minus 2.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A fixed seed gives the same keys in each run, which keeps results comparable.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(8, 16), ch(0, sizeof(alphabet) - 2);
    std::vector<std::string> keys(n);
    for (auto &k : keys) {
        int l = len(rng);
        for (int i = 0; i < l; i++) k.push_back(alphabet[ch(rng)]);
    }
    return keys;
}

// range(0): how many distinct keys the lookups cycle through. The whole set
// (100,000) is bound by memory latency, one node per key byte; a small hot set
// shows the cost of the walk itself.
void BM_TreeLookup(benchmark::State &state) {
    const size_t n = 100000;
    // Must not exceed n, because the lookups index order with values from 0 to cycle - 1.
    const size_t cycle = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = make_keys(n, 42);
    tree_t *tree = tree_create(TREE_NOFREE);
    std::vector<vbuf_t *> vkeys;
    vkeys.reserve(n);
    for (size_t i = 0; i < n; i++) {
        vkeys.push_back(vbuf_createbuf2(keys[i].data(), static_cast<int>(keys[i].size())));
        // The values are plain numbers dressed as pointers, hence TREE_NOFREE. They start at 1,
        // since 0 would store a null pointer for the first key.
        tree_setvalue(tree, vkeys.back(), reinterpret_cast<void *>(i + 1));
    }
    // Look up in an order unrelated to insertion so caches do not help.
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t i = 0;
    for (auto _ : state) {
        void *v = tree_getvalue(tree, vkeys[order[i]]);
        benchmark::DoNotOptimize(v);
        // With a cycle of 16 the lookups repeat the first 16 entries of the shuffled order, which
        // are keys scattered over the whole set.
        if (++i == cycle) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    for (vbuf_t *vb : vkeys) vbuf_destroy(vb);
    tree_free(tree);
}
BENCHMARK(BM_TreeLookup)->Arg(16)->Arg(1024)->Arg(100000);

void BM_TreeLookupMiss(benchmark::State &state) {
    const size_t n = 100000;
    std::vector<std::string> keys = make_keys(n, 42);
    // Another seed gives other keys. The two sets are not compared, but 8 characters out of 62
    // already allow more than 2 * 10^14 keys, so a chance match is very unlikely.
    std::vector<std::string> absent = make_keys(4096, 99);
    tree_t *tree = tree_create(TREE_NOFREE);
    vbuf_t key;
    vbuf_init3(&key, 32, 0);
    for (size_t i = 0; i < n; i++) {
        // One buffer serves for all inserts, so it must be emptied before each key, and the tree
        // must keep the key bytes itself.
        vbuf_init(&key);
        vbuf_append2(&key, keys[i].data(), static_cast<int>(keys[i].size()));
        tree_setvalue(tree, &key, reinterpret_cast<void *>(i + 1));
    }
    std::vector<vbuf_t *> vabsent;
    for (const auto &k : absent)
        vabsent.push_back(vbuf_createbuf2(k.data(), static_cast<int>(k.size())));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree_getvalue(tree, vabsent[i]));
        // The mask wraps the index, 4095 + 1 giving 0. It works because 4096 is a power of two, so
        // the mask has to follow the size of absent.
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
    for (vbuf_t *vb : vabsent) vbuf_destroy(vb);
    vbuf_freeptr(&key);
    tree_free(tree);
}
BENCHMARK(BM_TreeLookupMiss);

struct Entry {
    uint32_t key;
};

// Receives the items themselves, not pointers to array slots as a qsort callback would. The keys
// are compared rather than subtracted because an unsigned difference wraps: 0 - 3000000000 gives
// 1294967296, which would sort 0 after the larger key.
int entry_order(const void *a, const void *b) {
    uint32_t x = static_cast<const Entry *>(a)->key, y = static_cast<const Entry *>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

void BM_PbufSortedInsert(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Entry> entries(n);
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; i++) entries[i].key = static_cast<uint32_t>(i);
    // The keys are distinct and arrive in random order, so the appends land all over the array
    // instead of at its end.
    std::shuffle(entries.begin(), entries.end(), rng);
    for (auto _ : state) {
        pbuf_t *pb = pbuf_create(16, 0, PBUF_NOFREE);
        // Set before the first append, so that the array is in this order from its first item on.
        pb->func_sort = entry_order;
        for (auto &e : entries) pbuf_append(pb, &e);
        benchmark::DoNotOptimize(pb->ptr);
        pbuf_free(pb);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_PbufSortedInsert)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PbufSortedRemoveByIdentity(benchmark::State &state) {
    const size_t n = 100000;
    std::vector<Entry> entries(n);
    for (size_t i = 0; i < n; i++) entries[i].key = static_cast<uint32_t>(i);
    pbuf_t *pb = pbuf_create(static_cast<int>(n) + 1, 0, PBUF_NOFREE);
    pb->func_sort = entry_order;
    for (auto &e : entries) pbuf_append(pb, &e);
    size_t i = 0;
    for (auto _ : state) {
        // Remove and put back one item: the array stays at 100,000 items.
        pbuf_remove(pb, &entries[i]);
        pbuf_append(pb, &entries[i]);
        // 7919 shares no factor with 100,000, so the index visits each item once before it
        // repeats. It runs 0, 7919, 15838 and so on up to 95028, then wraps to 2947.
        i = (i + 7919) % n;
    }
    // One item here is a removal together with the append that puts the entry back.
    state.SetItemsProcessed(state.iterations());
    pbuf_free(pb);
}
BENCHMARK(BM_PbufSortedRemoveByIdentity);

}  // namespace
