// Local stores: message ids (one fsync per IDWINDOW ids), raw LevelDB puts and
// gets, the option-record codec on a stack buffer, queue entries packed and
// unpacked, saved from 1, 4 and 16 threads (group commit against the old
// unsynced put per save) and loaded back at start.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "message/qe.h"
#include "message/qsp.h"
#include "config/dynconf.h"
#include "daemon/vornd.h"
#include "store/ldb.h"
#include "store/qestore.h"
#include "store/qestore_group.h"
#include "store/tcdriver.h"
#include "store/seqno.h"
#include "store/storage.h"

// Heap allocations counted while `counting` is set: the pack and unpack
// benchmarks report how many they make per entry.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

namespace {

// A private VORNDIR with a spool directory and the given server.cfg.
struct Tree {
    std::string dir;
    explicit Tree(const std::string &cfg) {
        char tmpl[] = "/tmp/vornbenchXXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        mkdir((dir + "/spool").c_str(), 0700);
        std::ofstream(dir + "/server.cfg") << cfg;
        setenv("VORNDIR", dir.c_str(), 1);
        free(spooldir);
        spooldir = strdup((dir + "/spool").c_str());
    }
    ~Tree() {
        free(spooldir);
        spooldir = nullptr;
        std::filesystem::remove_all(dir);
    }
};

void BM_Xgetseqno(benchmark::State &state) {
    static Tree *tree = nullptr;
    static dynconf3_t *dc3 = nullptr;
    if (state.thread_index() == 0) {
        tree = new Tree("IDWINDOW=" + std::to_string(state.range(0)) + "\n");
        static bool registry = dynconf3_init() == 0;
        (void)registry;
        dc3 = dynconf3_new();
        if (qe_seqno_init(dc3, BACKEND_LEVELDB) != 0) state.SkipWithError("init failed");
    }
    char text[SEQNO_TEXT_SIZE];
    int64_t id = 0;
    for (auto _ : state) {
        if (xgetseqno(&id, text) != 0) state.SkipWithError("xgetseqno failed");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        qe_seqno_shutdown();
        dynconf3_discard(dc3);
        delete tree;
    }
}
BENCHMARK(BM_Xgetseqno)->Arg(1)->UseRealTime();
BENCHMARK(BM_Xgetseqno)->Arg(1000)->UseRealTime()->Threads(1)->Threads(8);

struct LdbFixture {
    Tree tree{""};
    ldb_t *db = ldb_open("bench");
    ~LdbFixture() { ldb_close(db); }
};

std::string key_of(int64_t n) {
    char k[24];
    snprintf(k, sizeof k, "%016lld", static_cast<long long>(n));
    return k;
}

void BM_LdbPut(benchmark::State &state) {
    LdbFixture f;
    const std::string value(300, 'v');
    int64_t n = 0;
    for (auto _ : state) {
        const std::string k = key_of(n++);
        if (ldb_update_record3(f.db, k.data(), static_cast<int>(k.size()), value.data(),
                               static_cast<int>(value.size())) != 0)
            state.SkipWithError("put failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LdbPut);

void BM_LdbGet(benchmark::State &state) {
    LdbFixture f;
    const std::string value(300, 'v');
    constexpr int kKeys = 100000;
    for (int i = 0; i < kKeys; ++i) {
        const std::string k = key_of(i);
        ldb_update_record3(f.db, k.data(), static_cast<int>(k.size()), value.data(),
                           static_cast<int>(value.size()));
    }
    vbuf_t out;
    vbuf_init0(&out);
    int64_t n = 0;
    for (auto _ : state) {
        const std::string k = key_of(n++ % kKeys);
        ldb_read_vbuf2(f.db, k.data(), static_cast<int>(k.size()), &out);
        benchmark::DoNotOptimize(out.len);
    }
    vbuf_freeptr(&out);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LdbGet);

// 30 option records of about 10 bytes each: a 300-byte record.
void BM_OptionRecordsPack(benchmark::State &state) {
    char stack[4096];
    vbuf_t vb;
    for (auto _ : state) {
        vbuf_initbuf(&vb, stack, sizeof stack);
        for (int i = 0; i < 30; ++i) {
            storage_option_t o = i % 2 ? storage_option_t{i + 2, STORAGE_TYPE_INT, i, nullptr, 0}
                                       : storage_option_t{i + 2, STORAGE_TYPE_STRING, 0, "abcd", 4};
            storage_packoption_raw(&vb, &o);
        }
        benchmark::DoNotOptimize(vb.len);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OptionRecordsPack);

void BM_OptionRecordsUnpack(benchmark::State &state) {
    char stack[4096];
    vbuf_t vb;
    vbuf_initbuf(&vb, stack, sizeof stack);
    for (int i = 0; i < 30; ++i) {
        storage_option_t o = i % 2 ? storage_option_t{i + 2, STORAGE_TYPE_INT, i, nullptr, 0}
                                   : storage_option_t{i + 2, STORAGE_TYPE_STRING, 0, "abcd", 4};
        storage_packoption_raw(&vb, &o);
    }
    const char *end = vb.ptr + vb.len;
    for (auto _ : state) {
        storage_option_t o;
        int64_t sum = 0;
        for (const char *p = vb.ptr; p && p < end;) {
            p = storage_extractoption_raw(p, end, &o);
            sum += o.key;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OptionRecordsUnpack);

// A queue entry of 30 options whose record is about 300 bytes: the fixed
// fields a message always has and list options of each type.
QE *bench_entry(int64_t id) {
    static bool registry = (qsp_init_options(), true);
    (void)registry;
    QE *qe = qe_create_at(1700000000);
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
    qe_option_add(qe, QSP_KW_ID, text);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4930123456");
    qe_option_add(qe, QSP_KW_DESTADDR, "4917012345678");
    qe_option_add(qe, QSP_KW_MESSAGE, "Your code is 123456. Valid for 5 minutes.");
    qe_option_add(qe, QSP_KW_USERNAME, "customer");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_addtime(qe, QSP_KW_STARTSECS, 1700000000);
    for (int key = 230; qsp_oh_noptions(&qe->oh) < 24; ++key) {
        if (key % 3 == 0)
            qe_option_addint(qe, key, key);
        else if (key % 3 == 1)
            qe_option_add(qe, key, "val");
        else
            qe_option_addint64(qe, key, 6000000000LL + key);
    }
    return qe;
}

int bench_count_options(QE *qe) {
    int n = 0;
    qe_foreach_option(
        qe, [](qsp_option_t *, void *arg) { ++*static_cast<int *>(arg); }, &n);
    return n;
}

void BM_QePack(benchmark::State &state) {
    QE *qe = bench_entry(1000000000000001LL);
    char stack[QE_DB_STACKBUF];
    vbuf_t vb;
    vbuf_initbuf(&vb, stack, sizeof stack);
    storage_pack_qe(&vb, qe);
    state.counters["bytes"] = vb.len;
    state.counters["options"] = bench_count_options(qe);
    allocations = 0;
    counting = true;
    for (auto _ : state) {
        vbuf_initbuf(&vb, stack, sizeof stack);
        storage_pack_qe(&vb, qe);
        benchmark::DoNotOptimize(vb.len);
    }
    counting = false;
    state.counters["allocs_per_entry"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    qe_free0(qe);
}
BENCHMARK(BM_QePack);

void BM_QeUnpack(benchmark::State &state) {
    QE *qe = bench_entry(1000000000000001LL);
    char stack[QE_DB_STACKBUF];
    vbuf_t vb;
    vbuf_initbuf(&vb, stack, sizeof stack);
    storage_pack_qe(&vb, qe);
    qe_free0(qe);
    allocations = 0;
    counting = true;
    for (auto _ : state) {
        QE *back = qe_create_at(1700000000);
        if (qe_unpack_options(back, vb.ptr, static_cast<int>(vb.len)) != 0)
            state.SkipWithError("unpack failed");
        qe_free0(back);
    }
    counting = false;
    state.counters["allocs_per_entry"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QeUnpack);

// The save as it was before group commit, kept here to compare against:
// the record packed as qe_db_save packs it, then one unsynced put of its
// own (LevelDB) or one tchdbput under the file's lock (Tokyo Cabinet). An
// acknowledged entry then lives in the page cache only.
ldb_t *unsynced_ldb = nullptr;
TCHDB *unsynced_hdb = nullptr;
std::mutex unsynced_hdb_lock;

int unsynced_ldb_put(connector_t *, QE *qe, vbuf_t *qebuf) {
    return ldb_update_record3(unsynced_ldb, qe->id_s, static_cast<int>(strlen(qe->id_s)),
                              vbuf_tostring(qebuf), vbuf_length(qebuf));
}

int unsynced_hdb_put(connector_t *, QE *qe, vbuf_t *qebuf) {
    std::lock_guard<std::mutex> hold(unsynced_hdb_lock);
    return tchdbput(unsynced_hdb, qe->id_s, static_cast<int>(strlen(qe->id_s)),
                    vbuf_tostring(qebuf), vbuf_length(qebuf))
               ? 0
               : -1;
}

// Synced groups written while a save benchmark runs: each is one fsync of
// the LevelDB log (one sync of qe.hdb).
std::atomic<int64_t> synced_groups{0};
std::atomic<int64_t> grouped_saves{0};
void count_group(const qe_group_report_t *report) {
    if (!report->synced) return;
    synced_groups.fetch_add(1, std::memory_order_relaxed);
    grouped_saves.fetch_add(static_cast<int64_t>(report->puts), std::memory_order_relaxed);
}

enum SaveMode : int64_t {
    SAVE_AGAIN = 0,     // entries stored before: put into a group, never wait for a sync
    SAVE_NEW = 1,       // new entries: answered once their group is synced
    SAVE_UNSYNCED = 2,  // the old path: one unsynced put per save
};

// qe_db_save of distinct entries from every thread of the benchmark.
// Counters: fsyncs_per_1000 saves (synced groups), saves_per_group (their
// mean size).
void run_saves(benchmark::State &state, backend_t backend, SaveMode mode) {
    static Tree *tree = nullptr;
    static std::atomic<int64_t> next{1};
    if (state.thread_index() == 0) {
        tree = new Tree("");
        synced_groups = 0;
        grouped_saves = 0;
        qe_group_observer = count_group;
        if (mode == SAVE_UNSYNCED) {
            if (backend == BACKEND_LEVELDB)
                unsynced_ldb = ldb_open(QE_DB_NAME);
            else
                tc_init(QE_DB_NAME, &unsynced_hdb, -1);
            if (!unsynced_ldb && !unsynced_hdb) state.SkipWithError("open failed");
        } else {
            qe_db_setbackend(backend);
            if (qe_db_init() != 0) state.SkipWithError("init failed");
        }
    }
    const qe_store_func_t unsynced =
        backend == BACKEND_LEVELDB ? unsynced_ldb_put : unsynced_hdb_put;
    QE *qe = bench_entry(0);
    char stack[QE_DB_STACKBUF];
    vbuf_t buf;
    for (auto _ : state) {
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(next++));
        int r;
        if (mode == SAVE_UNSYNCED) {
            vbuf_initbuf(&buf, stack, sizeof stack);
            r = qe_db_pack_and_store(nullptr, qe, &buf, unsynced);
            vbuf_freeptr(&buf);
        } else {
            if (mode == SAVE_NEW) qe->flags &= ~QE_STORED_FLAGS;
            r = qe_db_save(nullptr, qe, nullptr);
        }
        if (r != 0) state.SkipWithError("save failed");
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        if (mode == SAVE_UNSYNCED) {
            ldb_close(unsynced_ldb);
            unsynced_ldb = nullptr;
            tc_close(unsynced_hdb);
            unsynced_hdb = nullptr;
        } else {
            qe_db_shutdown();
        }
        qe_group_observer = nullptr;
        const double groups = static_cast<double>(synced_groups.load());
        const double saves = static_cast<double>(state.iterations()) * state.threads();
        state.counters["fsyncs_per_1000"] = saves > 0 ? 1000.0 * groups / saves : 0;
        state.counters["saves_per_group"] =
            groups > 0 ? static_cast<double>(grouped_saves.load()) / groups : 0;
        delete tree;
    }
}
// From 1, 4 and 16 threads; range(0) is the back end, range(1) a SaveMode.
void BM_QeDbSave(benchmark::State &state) {
    run_saves(state, static_cast<backend_t>(state.range(0)), static_cast<SaveMode>(state.range(1)));
}
BENCHMARK(BM_QeDbSave)
    ->ArgsProduct({{BACKEND_LEVELDB, BACKEND_TC}, {SAVE_NEW, SAVE_UNSYNCED, SAVE_AGAIN}})
    ->ArgNames({"backend", "mode"})
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(16);

// New entries saved into LevelDB with the group window at range(0) µs
// (adaptive, as shipped): what waiting for company buys against answering
// sooner, by the number of saving threads.
void BM_QeDbSaveWindow(benchmark::State &state) {
    if (state.thread_index() == 0) {
        qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
        qe_group_limits.window_us = state.range(0);
    }
    run_saves(state, BACKEND_LEVELDB, SAVE_NEW);
    if (state.thread_index() == 0) qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
}
BENCHMARK(BM_QeDbSaveWindow)
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->ArgName("window_us")
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(16);

// Keeps every loaded entry, as the queues would, until the load is measured.
struct bench_loaded_t {
    int64_t count = 0;
    std::vector<QE *> kept;
};

int bench_take(QE *qe, const char *, void *arg) {
    auto *l = static_cast<bench_loaded_t *>(arg);
    ++l->count;
    l->kept.push_back(qe);
    return 0;
}

int bench_drop(QE *qe, const char *, void *arg) {
    ++static_cast<bench_loaded_t *>(arg)->count;
    qe_free0(qe);
    return 0;
}

double resident_mib() {
    long pages = 0, resident = 0;
    FILE *fp = fopen("/proc/self/statm", "r");
    if (!fp) return 0;
    if (fscanf(fp, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(fp);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Start-up load of range(1) stored entries (the store is filled first, not
// timed); range(0) is the back end; range(2) 1 keeps every entry in memory
// as the queues would (rss_mib: the resident size then), 0 frees each at
// once (the store's own cost). VORN_BENCH_LOADALL overrides the count.
void BM_QeDbLoadall(benchmark::State &state) {
    int64_t count = state.range(1);
    if (const char *env = getenv("VORN_BENCH_LOADALL")) count = atoll(env);
    Tree tree("");
    const auto backend = static_cast<backend_t>(state.range(0));
    qe_db_setbackend(backend);
    if (qe_db_init() != 0) state.SkipWithError("init failed");
    QE *qe = bench_entry(0);
    for (int64_t i = 1; i <= count; ++i) {
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(i));
        qe_db_save(nullptr, qe, nullptr);
    }
    qe_free0(qe);
    qe_db_shutdown();
    double rss = 0;
    for (auto _ : state) {
        if (qe_db_init() != 0) state.SkipWithError("init failed");
        bench_loaded_t loaded;
        const qe_load_func_t take = state.range(2) ? bench_take : bench_drop;
        if (state.range(2)) loaded.kept.reserve(static_cast<size_t>(count));
        if (backend == BACKEND_TC)
            qe_tc_loadall_with(take, &loaded, 1);
        else
            qe_leveldb_loadall_with(take, &loaded);
        state.PauseTiming();
        if (loaded.count != count) state.SkipWithError("not every entry came back");
        rss = resident_mib();
        for (QE *qe : loaded.kept) qe_free0(qe);
        qe_db_shutdown();
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(count);
    // Resident size of the process with every loaded entry held.
    state.counters["rss_mib"] = rss;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_QeDbLoadall)
    ->Args({BACKEND_LEVELDB, 100000, 0})
    ->Args({BACKEND_TC, 100000, 0})
    ->Args({BACKEND_LEVELDB, 100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
