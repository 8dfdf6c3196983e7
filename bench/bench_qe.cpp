// Costs every message pays in the message core: building and releasing a
// queue entry, keyed reads, option-list lookups, the queue order and the
// PDU-log text of an option list.
//   BM_QeAddCustomOptions/N  N custom options (SMPPOPTION) added to an entry
//                            that has one deleted option, as an SMPP
//                            submission with N unknown TLVs: the time per
//                            option must not grow with N.
//   BM_QeResident1M          resident memory of 1,000,000 queued entries
//                            shaped like a relayed SMPP message (160-char
//                            text, 15 options): counters bytes_per_entry and
//                            MiB_total (the aim: under 1 GiB in all).
//   BM_QeOptionAdd/Get/Copy  per-option cost of setting, reading and copying
//                            the relayed message's options.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "core/queue/qeutil.h"
#include "store/storage.h"

namespace {

struct Registry {
    Registry() { qsp_init_options(); }
};

// A typical submitted SMS: addresses, text, a few numbers, some oh options.
void fill15(QE *qe) {
    qe_option_add(qe, QSP_KW_ID, "1234567");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4915112345678");
    qe_option_addint(qe, QSP_KW_SOURCEADDRTON, 1);
    qe_option_addint(qe, QSP_KW_SOURCEADDRNPI, 1);
    qe_option_add(qe, QSP_KW_DESTADDR, "4917698765432");
    qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
    qe_option_addint(qe, QSP_KW_DESTADDRNPI, 1);
    qe_option_add(qe, QSP_KW_MESSAGE,
                  "Your verification code is 123456. It expires in ten minutes.");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_addint(qe, QSP_KW_VP, 86400);
    qe_option_add(qe, QSP_KW_USERNAME, "shopclient");
    qe_option_add(qe, QSP_KW_CONNECTOR, "smppin");
    qe_option_addint(qe, QSP_KW_STARTSECS, 1765620000);
    qe_option_add(qe, QSP_KW_REMOTEIP, "127.0.0.1");
    qe_option_add(qe, QSP_KW_REASON, "accepted");
}

// A relayed SMPP submission as the intake and routing leave it: addresses
// with their types, a 160-character text, the numbers the codec sets and the
// names routing adds (15 options besides the entry's defaults).
const char TEXT160[] =
    "Your order 4711-0815 has shipped and will arrive on Tuesday between nine and noon. "
    "Track it with the link in your e-mail or reply STOP to end all of these texts";
static_assert(sizeof TEXT160 - 1 == 160);

void fill_relayed(QE *qe, int n) {
    char id[24];
    snprintf(id, sizeof id, "%d", 1000000 + n);
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4915112345678");
    qe_option_addint(qe, QSP_KW_SOURCEADDRTON, 1);
    qe_option_addint(qe, QSP_KW_SOURCEADDRNPI, 1);
    qe_option_add(qe, QSP_KW_DESTADDR, "4917698765432");
    qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
    qe_option_addint(qe, QSP_KW_DESTADDRNPI, 1);
    qe_option_add2(qe, QSP_KW_MESSAGE, TEXT160, 160);
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_addint(qe, QSP_KW_DCS, 0);
    qe_option_add(qe, QSP_KW_USERNAME, "shopclient");
    qe_option_add(qe, QSP_KW_CONNECTOR, "smppin");
    qe_option_addint(qe, QSP_KW_STARTSECS, 1765620000);
    qe_option_addint(qe, QSP_KW_PROTOCOLID, 0);
    qe_option_add(qe, QSP_KW_ROUTE, "smppout");
}

long resident_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// One iteration queues a million entries and releases them again; the
// figure is the growth of the process's resident set while they are held.
void BM_QeResident1M(benchmark::State &state) {
    static Registry registry;
    constexpr int N = 1000000;
    double per_entry = 0;
    for (auto _ : state) {
        std::vector<QE *> queue;
        queue.reserve(N);
        long before = resident_bytes();
        for (int i = 0; i < N; i++) {
            QE *qe = qe_create_at2(1765620000, 0);
            fill_relayed(qe, i);
            queue.push_back(qe);
        }
        long after = resident_bytes();
        per_entry = static_cast<double>(after - before) / N;
        for (QE *qe : queue) qe_free0(qe);
    }
    state.counters["bytes_per_entry"] = per_entry;
    state.counters["MiB_total"] = per_entry * N / (1024.0 * 1024.0);
    state.counters["sizeof_QE"] = static_cast<double>(sizeof(QE));
}
BENCHMARK(BM_QeResident1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The 15 options set on a fresh entry; time per option.
void BM_QeOptionAdd(benchmark::State &state) {
    static Registry registry;
    for (auto _ : state) {
        QE *qe = qe_create_at2(1765620000, 0);
        fill_relayed(qe, 1);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
    state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_QeOptionAdd);

// Reads of the options a sender takes: texts and numbers; time per read.
void BM_QeOptionGet(benchmark::State &state) {
    static Registry registry;
    QE *qe = qe_create_at2(1765620000, 0);
    fill_relayed(qe, 1);
    const int strkeys[] = {QSP_KW_SOURCEADDR, QSP_KW_DESTADDR, QSP_KW_MESSAGE, QSP_KW_CONNECTOR,
                           QSP_KW_PROTOCOLID};
    const int intkeys[] = {QSP_KW_SOURCEADDRTON, QSP_KW_DESTADDRNPI, QSP_KW_DLR, QSP_KW_DCS,
                           QSP_KW_PROTOCOLID};
    for (auto _ : state) {
        for (int k : strkeys) {
            int len = 0;
            benchmark::DoNotOptimize(qe_option_get2(qe, k, &len));
            benchmark::DoNotOptimize(len);
        }
        for (int k : intkeys) benchmark::DoNotOptimize(qe_option_getint(qe, k, -1));
    }
    state.SetItemsProcessed(state.iterations() * 10);
    qe_free0(qe);
}
BENCHMARK(BM_QeOptionGet);

// A copy of the whole entry (a receipt or a part made from it) and the copy
// of its options into a list (the administration's queue listing); time per
// option copied.
void BM_QeOptionCopy(benchmark::State &state) {
    static Registry registry;
    QE *qe = qe_create_at2(1765620000, 0);
    fill_relayed(qe, 1);
    for (auto _ : state) {
        QE *copy = qe_duplicate(qe);
        benchmark::DoNotOptimize(copy);
        qe_free0(copy);
    }
    state.SetItemsProcessed(state.iterations() * 15);
    qe_free0(qe);
}
BENCHMARK(BM_QeOptionCopy);

void BM_QeCopyToOh(benchmark::State &state) {
    static Registry registry;
    QE *qe = qe_create_at2(1765620000, 0);
    fill_relayed(qe, 1);
    for (auto _ : state) {
        qsp_oh_t oh;
        qsp_oh_init(&oh, 32);
        qe_copy_to_oh(qe, &oh);
        benchmark::DoNotOptimize(oh.options.used);
        qsp_oh_destroy(&oh);
    }
    state.SetItemsProcessed(state.iterations() * 15);
    qe_free0(qe);
}
BENCHMARK(BM_QeCopyToOh);

// The record the store writes for the entry: a walk over every option.
void BM_QePackRecord(benchmark::State &state) {
    static Registry registry;
    QE *qe = qe_create_at2(1765620000, 0);
    fill_relayed(qe, 1);
    vbuf_t vb;
    vbuf_init3(&vb, 1024, 0);
    for (auto _ : state) {
        vbuf_truncateat(&vb, vb.ptr);
        benchmark::DoNotOptimize(storage_pack_qe(&vb, qe));
    }
    state.counters["record_bytes"] = static_cast<double>(vb.len);
    vbuf_freeptr(&vb);
    qe_free0(qe);
}
BENCHMARK(BM_QePackRecord);

void BM_QeCreateFill15Free(benchmark::State &state) {
    static Registry registry;
    for (auto _ : state) {
        QE *qe = qe_create_at2(1765620000, 0);
        fill15(qe);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
}
BENCHMARK(BM_QeCreateFill15Free);

void BM_QeAddCustomOptions(benchmark::State &state) {
    static Registry registry;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        QE *qe = qe_create_at2(1765620000, 0);
        qe_option_add(qe, QSP_KW_REASON, "r");
        qe_option_delete(qe, QSP_KW_REASON);
        for (int i = 0; i < n; i++) qe_option_add(qe, QSP_KW_SMPPOPTION, "5120:00");
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QeAddCustomOptions)->Arg(100)->Arg(2000)->Arg(20000);

void BM_QeSlotGetint(benchmark::State &state) {
    QE *qe = qe_create_at2(1765620000, 0);
    fill15(qe);
    int key = QSP_KW_DESTADDRTON;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(qe_option_getint(qe, key, 0));
    }
    qe_free0(qe);
}
BENCHMARK(BM_QeSlotGetint);

// The last of 30 options: the whole list is searched.
void BM_OhLookup30(benchmark::State &state) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 0);
    for (int k = 0; k < 30; k++) qsp_option_addint(&oh, 140 + k, k);
    int key = 169;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(qsp_oh_get(&oh, key));
    }
    qsp_oh_destroy(&oh);
}
BENCHMARK(BM_OhLookup30);

// Two entries that differ only by id: every key of the order is read.
void BM_Queuecompare(benchmark::State &state) {
    QE *a = qe_create_at2(1765620000, 0), *b = qe_create_at2(1765620000, 0);
    qe_option_add(a, QSP_KW_ID, "1001");
    qe_option_add(b, QSP_KW_ID, "1002");
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(queuecompare(a, b));
    }
    qe_free0(a);
    qe_free0(b);
}
BENCHMARK(BM_Queuecompare);

void BM_QspPrint20(benchmark::State &state) {
    static Registry registry;
    qsp_oh_t oh;
    qsp_oh_init(&oh, 0);
    const int keys[] = {2,  3,  4,  8,  9,  10, 16, 18, 19,  22,
                        25, 28, 36, 41, 43, 59, 61, 64, 113, 250};
    for (int k : keys) {
        if (k == 3 || k == 4 || k == 9 || k == 10 || k == 19 || k == 25 || k == 28 || k == 36 ||
            k == 61)
            qsp_option_addint(&oh, k, 1);
        else
            qsp_option_add(&oh, k, "value text 4915112345678");
    }
    const int binkeys[] = {16, 14, 170, -1};
    vbuf_t vb;
    vbuf_init3(&vb, 1024, 0);
    for (auto _ : state) {
        vbuf_truncateat(&vb, vb.ptr);
        qsp_print(&oh, &vb, qsp_getkeyword, binkeys);
        benchmark::DoNotOptimize(vb.ptr);
    }
    vbuf_freeptr(&vb);
    qsp_oh_destroy(&oh);
}
BENCHMARK(BM_QspPrint20);

}  // namespace
