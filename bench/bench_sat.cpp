// Source-address translation: a send (sat_create) and a reply (sat_restore)
// against a pool holding 1,000,000 entries, from 1 thread and from 8 threads
// over 4 pools; an expiry pass that removes 100,000 entries; loading
// 1,000,000 stored entries from LevelDB at start.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "config/settings.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/sat.h"

namespace {

// Times address translation on pools kept in a temporary directory. Pools writes the
// configuration, installs the sat_hooks and creates the pools; fill then enters the senders
// through sat_create. The send and reply benchmarks use the global Pools that setup builds and
// teardown deletes, while the expiry and load benchmarks own a local one. FakeInstance carries a
// pool to the hooks: it is passed cast to connectorchild_t * and cast back there, so code that
// reads real instance fields must not receive it. Keep one Pools alive at a time, since spooldir,
// VORNDIR and the hooks are process-wide.
struct FakeInstance {
    satpool_t *pool = nullptr;
};

// A private VORNDIR with its spool and the pools, created and opened.
struct Pools {
    std::string dir;
    explicit Pools(int npools, int per_pool) {
        char tmpl[] = "/tmp/vornbenchsatXXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        mkdir((dir + "/spool").c_str(), 0700);
        std::string cfg;
        for (int p = 0; p < npools; p++) {
            // Each pool starts a billion after the one before, so ranges cannot overlap: with
            // 250,000 addresses, P1 runs from 2000000000 to 2000249999.
            const long long low = 1000000000LL * (p + 1);
            cfg += "SATPOOL P" + std::to_string(p) + " <\nADDRESSRANGE=" + std::to_string(low) +
                   "-" + std::to_string(low + per_pool - 1) + "\n>\n";
        }
        std::ofstream(dir + "/server.cfg") << cfg;
        setenv("VORNDIR", dir.c_str(), 1);
        // spooldir owns a heap string, so the old one is freed and the new one comes from strdup.
        free(spooldir);
        spooldir = strdup((dir + "/spool").c_str());
        // Static, because Pools is constructed several times in a process but dynconf3_init is to
        // run once.
        static bool registry = dynconf3_init() == 0;
        (void)registry;
        qsp_init_options();
        sat_hooks.nameno = [](connectorchild_t *) { return "(bench,0)"; };
        sat_hooks.create_pool = [](connectorchild_t *cc, int) {
            return reinterpret_cast<FakeInstance *>(cc)->pool;
        };
        sat_hooks.lookup_pools = [](connectorchild_t *cc, int, std::vector<satpool_t *> *v) {
            v->push_back(reinterpret_cast<FakeInstance *>(cc)->pool);
        };
        sat_hooks.user_routesat = nullptr;
        persistfiles = 0;
        sat_db_setbackend(BACKEND_LEVELDB);
        dynconf3_t *dc3 = dynconf3_new();
        if (satpool_createall(dc3, 1) != 0) abort();
        dynconf3_discard(dc3);
    }
    // Shuts the store down before the pools are freed, and removes the directory last. spooldir is
    // left null, so the free in the next constructor does nothing.
    ~Pools() {
        sat_db_shutdown();
        satpools_free();
        sat_db_setbackend(BACKEND_NONE);
        free(spooldir);
        spooldir = nullptr;
        std::filesystem::remove_all(dir);
    }
};

// Adding to 10000000 keeps the number at eight digits for the counts used here, so senders have
// equal length and are distinct: sender(5) is 4915110000005.
std::string sender(long long n) {
    return "49151" + std::to_string(10000000 + n);
}

// Fills the pool with n senders towards one destination.
void fill(satpool_t *pool, long long n) {
    // One entry and two buffers serve the whole fill. A failed create aborts, because the
    // benchmarks later expect senders 0 to n-1 to be present.
    FakeInstance inst{pool};
    QE *qe = qe_create();
    vbuf_t *s = vbuf_create(0, 0), *d = vbuf_createbuf("4917200000002");
    for (long long i = 0; i < n; i++) {
        vbuf_setvbuf(&s, sender(i).c_str(), -1);
        if (sat_create(reinterpret_cast<connectorchild_t *>(&inst), qe, 0, s, d) != 0) abort();
    }
    vbuf_destroy(s);
    vbuf_destroy(d);
    qe_free0(qe);
}

constexpr long long ENTRIES = 1000000;
Pools *shared = nullptr;

// Thread 0 builds 4 pools of 1,000,000 (one) or 250,000 (each of four)
// entries; the others wait for it in the benchmark's start barrier.
void setup(const benchmark::State &state) {
    if (state.thread_index() != 0) return;
    // BM_SatCreate and BM_SatRestore repeat this choice to work out pool names and sizes; change
    // all three together.
    const int npools = state.threads() > 1 ? 4 : 1;
    shared = new Pools(npools, static_cast<int>(ENTRIES / npools));
    for (int p = 0; p < npools; p++)
        fill(satpool_find(("P" + std::to_string(p)).c_str()), ENTRIES / npools);
}

void teardown(const benchmark::State &state) {
    if (state.thread_index() != 0) return;
    delete shared;
    shared = nullptr;
}

void BM_SatCreate(benchmark::State &state) {
    const int npools = state.threads() > 1 ? 4 : 1;
    const long long per_pool = ENTRIES / npools;
    // With 8 threads and 4 pools, two threads share each pool: threads 1 and 5 both work on P1.
    FakeInstance inst{satpool_find(("P" + std::to_string(state.thread_index() % npools)).c_str())};
    QE *qe = qe_create();
    vbuf_t *s = vbuf_create(0, 0), *d = vbuf_createbuf("4917200000002");
    // Threads start 7919 apart and step by 104729. The step has no common factor with 250,000 or
    // 1,000,000, so a thread visits each sender once before repeating: 0, 104729, 209458, then
    // 314187 % 250000 = 64187.
    long long i = state.thread_index() * 7919;
    for (auto _ : state) {
        // An existing sender: found by the sender map, its expiry renewed.
        vbuf_setvbuf(&s, sender(i % per_pool).c_str(), -1);
        if (sat_create(reinterpret_cast<connectorchild_t *>(&inst), qe, 0, s, d) != 0)
            state.SkipWithError("create failed");
        i += 104729;
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_destroy(s);
    vbuf_destroy(d);
    qe_free0(qe);
}
BENCHMARK(BM_SatCreate)->Setup(setup)->Teardown(teardown)->UseRealTime()->Threads(1);
BENCHMARK(BM_SatCreate)->Setup(setup)->Teardown(teardown)->UseRealTime()->Threads(8);

void BM_SatRestore(benchmark::State &state) {
    const int npools = state.threads() > 1 ? 4 : 1;
    const long long per_pool = ENTRIES / npools;
    const int p = state.thread_index() % npools;
    FakeInstance inst{satpool_find(("P" + std::to_string(p)).c_str())};
    // Must match the range start in Pools. The reply goes from the fill's destination to a pool
    // address; thread 7 uses P3 and asks for addresses from 4000000000 up.
    const long long low = 1000000000LL * (p + 1);
    vbuf_t *s = vbuf_create(0, 0), *d = vbuf_create(0, 0);
    long long i = state.thread_index() * 7919;
    QE *qe = qe_create();
    for (auto _ : state) {
        vbuf_setvbuf(&s, "4917200000002", -1);
        vbuf_setvbuf(&d, std::to_string(low + i % per_pool).c_str(), -1);
        if (sat_restore(reinterpret_cast<connectorchild_t *>(&inst), qe, 1, s, d) != 0)
            state.SkipWithError("restore failed");
        i += 104729;
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
    vbuf_destroy(s);
    vbuf_destroy(d);
}
BENCHMARK(BM_SatRestore)->Setup(setup)->Teardown(teardown)->UseRealTime()->Threads(1);
BENCHMARK(BM_SatRestore)->Setup(setup)->Teardown(teardown)->UseRealTime()->Threads(8);

// One expiry pass that finds 100,000 entries due (each over its own
// destination list, which goes with it).
void BM_SatExpirePass(benchmark::State &state) {
    Pools pools(1, 200000);
    satpool_t *pool = satpool_find("P0");
    FakeInstance inst{pool};
    for (auto _ : state) {
        // The pass before has removed the entries, so each iteration enters 100,000 again with the
        // clock stopped.
        state.PauseTiming();
        QE *qe = qe_create();
        vbuf_t *s = vbuf_create(0, 0), *d = vbuf_create(0, 0);
        for (long long i = 0; i < 100000; i++) {
            vbuf_setvbuf(&s, sender(i).c_str(), -1);
            // i % 1000 gives 1,000 destinations, each with 100 of the senders.
            vbuf_setvbuf(&d, ("49172" + std::to_string(i % 1000)).c_str(), -1);
            sat_create(reinterpret_cast<connectorchild_t *>(&inst), qe, 0, s, d);
        }
        vbuf_destroy(s);
        vbuf_destroy(d);
        qe_free0(qe);
        state.ResumeTiming();
        // Passes a time 259,200 seconds (three days) and one second ahead, so entries made just
        // now count as due without waiting.
        sat_db_expire(xgetsecs2("bench") + 4320 * 60 + 1);
    }
    if (satpool_entries(pool) != 0) state.SkipWithError("entries left");
    state.SetItemsProcessed(state.iterations() * 100000);
}
// The iteration count is fixed because the library goes by measured time, which leaves out the
// long refills.
BENCHMARK(BM_SatExpirePass)->Unit(benchmark::kMillisecond)->Iterations(3);

// sat_db_loadall of 1,000,000 entries saved in LevelDB.
void BM_SatLoadAll(benchmark::State &state) {
    Pools pools(1, static_cast<int>(ENTRIES));
    fill(satpool_find("P0"), ENTRIES);
    // The entries must be stored before the loop, which frees the pools in memory and reads them
    // back.
    satpools_persistall();
    for (auto _ : state) {
        state.PauseTiming();
        // Imitates a restart: the store is shut down and the pools are dropped and created anew
        // over the same directory, so the timed load starts without the filled pools.
        sat_db_shutdown();
        satpools_free();
        sat_db_setbackend(BACKEND_LEVELDB);
        dynconf3_t *dc3 = dynconf3_new();
        if (satpool_createall(dc3, 1) != 0) abort();
        dynconf3_discard(dc3);
        state.ResumeTiming();
        if (sat_db_loadall() != 0) state.SkipWithError("load failed");
    }
    // Looks the pool up by name again, since satpools_free has ended the life of earlier pool
    // pointers.
    if (satpool_entries(satpool_find("P0")) != ENTRIES) state.SkipWithError("entries lost");
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_SatLoadAll)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
