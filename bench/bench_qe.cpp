// Costs every message pays in the message core: building and releasing a
// queue entry, keyed reads, option-list lookups, the queue order and the
// PDU-log text of an option list.
//   BM_QeAddCustomOptions/N  N custom options (SMPPOPTION) added to an entry
//                            that has one deleted option, as an SMPP
//                            submission with N unknown TLVs: the time per
//                            option must not grow with N.
#include <benchmark/benchmark.h>

#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"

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
