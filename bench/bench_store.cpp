// Local stores: message ids (one fsync per IDWINDOW ids), raw LevelDB puts and
// gets, and the option-record codec on a stack buffer.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/dynconf.h"
#include "daemon/vornd.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "store/storage.h"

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
    leveldb_t *db = ldb_open("bench");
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

}  // namespace
