// Keyword sessions and the keyword store: a session lookup among 1,000,000
// sessions (one thread, then eight), an add to the Tokyo Cabinet store
// (one concatenating put), and a LevelDB add to an address pair that
// already holds 10, 100 or 1,000 entries (the record is read and rewritten).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "message/qsp.h"
#include "store/kwsession.h"
#include "store/kwstore.h"

namespace {

constexpr int SESSIONS = 1000000;

// Gives 12 digits for each index in use: 0 becomes 491710000000 and 999999 becomes 491710999999,
// so no two sessions share a source.
std::string pair_src(int i) {
    return "4917" + std::to_string(10000000 + i);
}

void sessions_up() {
    // The static initialiser runs once; other benchmark threads wait here until all sessions
    // exist.
    static bool done = [] {
        persistfiles = 0;
        routetarget_t *t = routetarget_create();
        for (int i = 0; i < SESSIONS; i++)
            kwsession_add(pair_src(i).c_str(), "4930123456", t, 86400 * 365);
        routetarget_free(t);
        return true;
    }();
    (void)done;
}

void BM_SessionLookup(benchmark::State &state) {
    sessions_up();
    // Keys are built before the timed loop. The step 7919 shares no factor with 1,000,000, so the
    // 4096 keys are distinct and scattered: index 127 gives 1005713, which wraps to 5713. Each
    // thread starts 131 further on.
    std::vector<std::string> keys;
    for (int i = 0; i < 4096; i++)
        keys.push_back(pair_src((i * 7919 + state.thread_index() * 131) % SESSIONS));
    size_t k = 0;
    for (auto _ : state) {
        // The mask wraps the index because 4096 is a power of two.
        kwsession_t *s = kwsession_find(keys[k++ & 4095].c_str(), "4930123456");
        if (s == nullptr) state.SkipWithError("session missing");
        kwsession_release(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionLookup)->Arg(SESSIONS)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

// A spool directory of its own for the store benchmarks.
struct Spool {
    std::string dir;
    Spool() {
        char tmpl[] = "/tmp/vornbench_kwXXXXXX";
        dir = mkdtemp(tmpl);
        spooldir = strdup(dir.c_str());
        qsp_init_options();
    }
    // Runs when the benchmark function returns, after kwstore_shutdown, so the store is no longer
    // open when its directory goes.
    ~Spool() { std::filesystem::remove_all(dir); }
};

// The caller frees the result with kwentry_free. The number n makes both id and keyword distinct:
// 7 gives 1000000000000007 and ref7.
kwentry_t *entry(const char *key, int n) {
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append(&k, key);
    kwentry_t *e = kwentry_create_with_key(&k);
    vbuf_freeptr(&k);
    vbuf_append(&e->qeid_s, std::to_string(1000000000000000LL + n).c_str());
    e->kw = strdup(("ref" + std::to_string(n)).c_str());
    e->user = strdup("client");
    e->sent_at = time(nullptr);
    e->dlr = 1;
    return e;
}

void BM_TcAdd(benchmark::State &state) {
    Spool sp;
    kwstore_db_setbackend(BACKEND_TC);
    kwstore_init();
    int n = 0;
    for (auto _ : state) {
        // The keys repeat after 100,000 adds, so later puts extend existing records. Building and
        // freeing the entry is part of the measured time.
        kwentry_t *e = entry(("4917" + std::to_string(n % 100000) + "-4930").c_str(), n);
        if (kwstore_db_add(e) != 0) state.SkipWithError("add failed");
        kwentry_free(e);
        n++;
    }
    state.SetItemsProcessed(state.iterations());
    kwstore_shutdown();
}
BENCHMARK(BM_TcAdd);

void BM_LevelDbAdd(benchmark::State &state) {
    Spool sp;
    kwstore_db_setbackend(BACKEND_LEVELDB);
    kwstore_init();
    const int have = static_cast<int>(state.range(0));
    constexpr int KEYS = 64;
    // Fills the 64 pairs before timing starts.
    for (int k = 0; k < KEYS; k++)
        for (int i = 0; i < have; i++) {
            kwentry_t *e = entry(("pair" + std::to_string(k)).c_str(), i);
            kwstore_db_add(e);
            kwentry_free(e);
        }
    int n = 0;
    for (auto _ : state) {
        // Numbers continue after the prefilled ones, so no id repeats within a pair.
        kwentry_t *e = entry(("pair" + std::to_string(n % KEYS)).c_str(), have + n);
        if (kwstore_db_add(e) != 0) state.SkipWithError("add failed");
        kwentry_free(e);
        n++;
    }
    state.SetItemsProcessed(state.iterations());
    kwstore_shutdown();
}
// The fixed count limits growth: 2000 adds over 64 pairs bring about 31 more entries each, so a
// record of 10 ends near 41.
BENCHMARK(BM_LevelDbAdd)->Arg(10)->Arg(100)->Arg(1000)->Iterations(2000);

}  // namespace
