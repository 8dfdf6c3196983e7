// Delivery-report records: the whole life of a record in memory (made when
// queued, submitted, keyed, matched by a receipt and ended) on one thread and
// on eight, the memory a million records take, LevelDB saves, and loading a
// million stored records at start.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "message/qe.h"
#include "message/qsp.h"
#include "daemon/vornd.h"
#include "core/receipt/dlr.h"
#include "store/dlrstore.h"
#include "store/ldb.h"
#include "store/storage.h"

namespace {

// A private spool directory for the store.
struct Spool {
    std::string dir;
    Spool() {
        char tmpl[] = "/tmp/vornbenchdlrXXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        free(spooldir);
        spooldir = strdup(dir.c_str());
    }
    ~Spool() {
        free(spooldir);
        spooldir = nullptr;
        std::filesystem::remove_all(dir);
    }
};

void setup_once() {
    static bool done = [] {
        qsp_init_options();
        return true;
    }();
    (void)done;
}

QE *message(const std::string &id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4917012345");
    qe_option_add(qe, QSP_KW_USERNAME, "alice");
    return qe;
}

long rss_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// One record's life: queued (made), submitted, keyed by the next hop's id,
// matched by its receipt and ended. Fake records, so no report message is
// built: what is measured is the record work alone.
void BM_DlrLifeInMemory(benchmark::State &state) {
    setup_once();
    if (state.thread_index() == 0) {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_init();
    }
    // Built by appending: GCC 12 warns falsely on a chain of operator+.
    std::string prefix = "t";
    prefix += std::to_string(state.thread_index());
    prefix += '-';
    std::vector<QE *> qes;
    std::vector<std::string> kws;
    for (int i = 0; i < 1024; i++) {
        qes.push_back(message(prefix + std::to_string(i)));
        kws.push_back("kw" + prefix + std::to_string(i));
    }
    dlrinfo_t info;
    dlrinfo_init(&info);
    size_t i = 0;
    for (auto _ : state) {
        QE *qe = qes[i % qes.size()];
        const char *kw = kws[i % kws.size()].c_str();
        dlr_add(nullptr, qe, DLRV_FINAL | DLRV_FAKE);
        dlr_setsubmitted_or_fake(nullptr, qe, "4711", "4917012345");
        dlr_update(nullptr, qe, kw);
        dlr_t *d = dlr_extract(nullptr, kw, &info);
        if (d == nullptr) state.SkipWithError("no match");
        dlr_keepifneeded(d, QSP_STATUS_DELIVERED);
        i++;
    }
    dlrinfo_destroy(&info);
    for (QE *qe : qes) qe_free0(qe);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (state.thread_index() == 0) dlr_shutdown();
}
BENCHMARK(BM_DlrLifeInMemory)->UseRealTime();
BENCHMARK(BM_DlrLifeInMemory)->Threads(8)->UseRealTime();

// What a million waiting records (submitted and keyed) take in memory.
void BM_DlrMemoryMillion(benchmark::State &state) {
    setup_once();
    constexpr int N = 1000000;
    for (auto _ : state) {
        dlr_db_setbackend(BACKEND_NONE);
        dlr_init();
        long before = rss_bytes();
        for (int i = 0; i < N; i++) {
            QE *qe = message("100000000000" + std::to_string(i));
            dlr_add(nullptr, qe, DLRV_FINAL);
            dlr_setsubmitted_or_fake(nullptr, qe, "4711", "4917012345");
            dlr_update(nullptr, qe, ("0A" + std::to_string(i * 7919L)).c_str());
            qe_free0(qe);
        }
        long after = rss_bytes();
        state.counters["records"] = dlr_count_all();
        state.counters["MB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
        state.counters["bytes_per_record"] = static_cast<double>(after - before) / N;
        dlr_shutdown();
    }
}
BENCHMARK(BM_DlrMemoryMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

// Records written to LevelDB (what a release of a dirty record does).
void BM_DlrLevelDbSave(benchmark::State &state) {
    setup_once();
    Spool spool;
    dlr_db_setbackend(BACKEND_LEVELDB);
    if (dlr_init() != 0) {
        state.SkipWithError("no LevelDB");
        return;
    }
    std::vector<dlr_t *> records;
    for (int i = 0; i < 4096; i++) {
        dlr_t *d = dlr_create();
        d->id = strdup(("100000000000" + std::to_string(i)).c_str());
        d->created = 1700000000;
        d->expires = 1700262800;
        d->sourceaddr = strdup("4711");
        d->destaddr = strdup("4917012345");
        d->keyword = strdup("0A1B2C3D4E");
        d->keywordin = strdup(d->id);
        d->connectorname = strdup("smppin");
        d->xusername = strdup("alice");
        records.push_back(d);
    }
    size_t i = 0;
    for (auto _ : state) {
        if (dlr_db_save(records[i++ % records.size()]) != 0) state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    for (dlr_t *d : records) dlr_free(d);
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_NONE);
}
BENCHMARK(BM_DlrLevelDbSave)->UseRealTime();

// Start-up: a million stored records loaded into memory from LevelDB.
void BM_DlrLoadMillion(benchmark::State &state) {
    setup_once();
    constexpr int N = 1000000;
    Spool spool;
    {
        ldb_t *db = ldb_open("dlr");
        if (db == nullptr) {
            state.SkipWithError("no LevelDB");
            return;
        }
        dlr_t *d = dlr_create();
        d->created = time(nullptr);
        d->expires = d->created + 262800;
        d->sourceaddr = strdup("4711");
        d->destaddr = strdup("4917012345");
        d->connectorname = strdup("smppin");
        d->xusername = strdup("alice");
        d->sentconnector = strdup("smscout");
        vbuf_t vb;
        vbuf_init0(&vb);
        for (int i = 0; i < N; i++) {
            std::string id = "100000000000" + std::to_string(i);
            free(d->keyword);
            d->keyword = strdup(("0A" + std::to_string(i * 7919L)).c_str());
            vbuf_init0(&vb);
            storage_pack_dlr(&vb, d);
            ldb_update_record3(db, id.c_str(), static_cast<int>(id.size()), vb.ptr, vb.len);
            vbuf_freeptr(&vb);
        }
        dlr_free(d);
        ldb_close(db);
    }
    for (auto _ : state) {
        dlr_db_setbackend(BACKEND_LEVELDB);
        dlr_init();
        if (dlr_import(1) != 0) state.SkipWithError("load failed");
        state.PauseTiming();
        state.counters["records"] = dlr_count_all();
        dlr_shutdown();
        state.ResumeTiming();
    }
    dlr_db_setbackend(BACKEND_NONE);
}
BENCHMARK(BM_DlrLoadMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
