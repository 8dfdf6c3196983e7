// Reassembly of incoming parts: what one part costs with 10,000 incomplete
// messages waiting on the connector. Each round completes the oldest
// waiting message (its second part: the join, the intake and the queueing
// of the whole) and opens a new one (a first part: a new entry), so the
// number waiting stays put. Both parts include their synced write to the
// "merge" store; the spool lies on /dev/shm when there is one, so the figure
// is the gateway's own work rather than the disk's sync (the store
// benchmarks measure that).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/route/intake.h"
#include "core/queue/mergein.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "daemon/vornd.h"
#include "foundation/threadtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "store/mergestore.h"
#include "store/seqno.h"
#include "intake_connector.h"

namespace {

constexpr int kPending = 10000;

struct Setup {
    connector_t *in, *out;
    connectorthread_t ct{};
    std::string spool;
    long next = 0;    // the next message to open
    long oldest = 0;  // the oldest one still waiting
    Setup() {
        qsp_init_options();
        zuvthread_init();
        connector_init();
        orphans_init();
        connector_totalqueuesize_init();
        persistfiles = 0;
        struct stat st {};
        std::string base = stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/vorn_bench_mergein_XXXXXX";
        spool = mkdtemp(tmpl.data());
        spooldir = const_cast<char *>(spool.c_str());
        setenv("VORNDIR", spool.c_str(), 1);
        if (FILE *f = fopen((spool + "/server.cfg").c_str(), "w")) {
            fputs("IDWINDOW=100000000\nMERGE_EXPIRES=100000\n", f);
            fclose(f);
        }
        if (dynconf3_init() != 0) abort();
        dynconf3_t *dc3 = dynconf3_new();
        if (dc3 == nullptr || qe_seqno_init(dc3, BACKEND_TC) != 0) abort();
        dynconf3_discard(dc3);
        if (merge_db_open() != 0) abort();
        in = intake_connector("bench_in", CONNECTOR_TYPE_INCOMING, "bench_out");
        out = intake_connector("bench_out", CONNECTOR_TYPE_OUTGOING, nullptr);
        connector_setflags(in, 2, 0x200);  // MERGE_IN
        ct.cc = connector_createchild(in);
        gettimeofday(&ct.now.realtime, nullptr);
        for (int i = 0; i < kPending; i++) open_one();
    }
    // Part seq of 2 of message n (its own destination, so its own entry).
    QE *part(long n, int seq) {
        QE *qe = connector_createqe(ct.cc);
        char dest[32];
        snprintf(dest, sizeof dest, "4917%09ld", n);
        qe_option_replace(qe, QSP_KW_SOURCEADDR, "4711");
        qe_option_replace(qe, QSP_KW_DESTADDR, dest);
        qe_option_replace(qe, QSP_KW_USERNAME, "bench");
        qe_option_replace(qe, QSP_KW_MESSAGE, seq == 1 ? "Your verification code " : "is 123456.");
        qe->udh = udh_create(0);
        qe->udh->concatref = static_cast<int>(n & 0xff);
        qe->udh->concatmax = 2;
        qe->udh->concatseq = seq;
        return qe;
    }
    void open_one() {
        char id[64];
        if (merge_in_add(&ct, part(next++, 1), id) != 1) abort();
    }
    int complete_one() {
        char id[64];
        return merge_in_add(&ct, part(oldest++, 2), id);
    }
};

Setup &setup() {
    static Setup once;
    return once;
}

void drain(connector_t *c) {
    list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
    while (auto *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
}

// One round: a second part completes the oldest message, a first part opens
// a new one. Items are parts; latencies are of single parts.
void BM_MergeInAdd10kPending(benchmark::State &state) {
    Setup &s = setup();
    std::vector<double> lat;
    lat.reserve(1 << 20);
    int n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (s.complete_one() != 1) state.SkipWithError("part not taken");
        auto t1 = std::chrono::steady_clock::now();
        s.open_one();
        auto t2 = std::chrono::steady_clock::now();
        if (lat.size() + 2 <= lat.capacity()) {
            lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            lat.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        }
        if (++n % 2048 == 0) drain(s.out);
    }
    drain(s.out);
    state.SetItemsProcessed(2 * state.iterations());
    state.counters["pending"] = static_cast<double>(s.next - s.oldest);
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        state.counters["p50_us"] = lat[lat.size() / 2];
        state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    }
}
BENCHMARK(BM_MergeInAdd10kPending)->MinTime(1.0);

}  // namespace
