// Intake costs: one message created, admitted, routed and queued on one
// thread (with its latency percentiles), the load-balancing choice of a
// connector group from many threads, and the cached total-queue gate that
// every submission passes.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "core/route/intake.h"
#include "core/queue/orphans.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "core/queue/queues.h"
#include "config/dynconf.h"
#include "daemon/vornd.h"
#include "foundation/threadtype.h"
#include "store/seqno.h"
#include "intake_connector.h"

namespace {

struct Setup {
    connector_t *in, *out, *a, *b;
    connectorchild_t *cc;
    std::string spool;
    Setup() {
        qsp_init_options();
        zuvthread_init();
        connector_init();
        orphans_init();
        connector_totalqueuesize_init();
        persistfiles = 0;  // the store is measured by its own benchmarks
        char tmpl[] = "/tmp/vorn_bench_intake_XXXXXX";
        spool = mkdtemp(tmpl);
        spooldir = const_cast<char *>(spool.c_str());
        // The id counter syncs its bound once per IDWINDOW ids; the store
        // benchmarks measure that sync, here it is taken out of the way.
        setenv("VORNDIR", spool.c_str(), 1);
        if (FILE *f = fopen((spool + "/server.cfg").c_str(), "w")) {
            fputs("IDWINDOW=100000000\n", f);
            fclose(f);
        }
        if (dynconf3_init() != 0) abort();
        dynconf3_t *dc3 = dynconf3_new();
        if (dc3 == nullptr || qe_seqno_init(dc3, BACKEND_TC) != 0) abort();
        dynconf3_discard(dc3);
        in = intake_connector("bench_in", CONNECTOR_TYPE_INCOMING, "bench_out");
        out = intake_connector("bench_out", CONNECTOR_TYPE_OUTGOING, nullptr);
        a = intake_connector("bench_a", CONNECTOR_TYPE_OUTGOING, nullptr);
        b = intake_connector("bench_b", CONNECTOR_TYPE_OUTGOING, nullptr);
        cc = connector_createchild(in);
        connector_createchild(a);
        connector_createchild(b);
        connectorgroup_t *g = connectorgroup_get_new("bench_group");
        g->type = CONNECTORGROUP_TYPE_LB;
        connectorgroup_add(g, a, 2);
        connectorgroup_add(g, b, 1);
        mutex_unlock(g->lock);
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

// Create, admit, route (the connector's ROUTE) and queue one message. The
// queue is emptied every 4096 messages (its cost is in the figure).
void BM_IntakeRouteEnqueue(benchmark::State &state) {
    Setup &s = setup();
    std::vector<double> lat;
    lat.reserve(1 << 20);
    int n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        QE *qe = connector_createqe(s.cc);
        qe_option_replace(qe, QSP_KW_DESTADDR, "4917698765432");
        qe_option_replace(qe, QSP_KW_MESSAGE, "Your verification code is 123456.");
        int rc = connector_handle_received(s.cc, qe, nullptr, nullptr);
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) state.SkipWithError("refused");
        if (lat.size() < lat.capacity())
            lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (++n % 4096 == 0) drain(s.out);
    }
    drain(s.out);
    state.SetItemsProcessed(state.iterations());
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        state.counters["p50_us"] = lat[lat.size() / 2];
        state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    }
}
BENCHMARK(BM_IntakeRouteEnqueue)->MinTime(1.0);

// The group's next member (weighted round robin under its lock).
void BM_GroupSelect(benchmark::State &state) {
    setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(connector_get_routing_target("bench_group", nullptr, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupSelect)->Threads(1)->Threads(8)->UseRealTime();

// The admission gate with a limit set: all but one call a second read the
// cached total.
void BM_TotalQueueGate(benchmark::State &state) {
    Setup &s = setup();
    maxtotalqueuesize = 1000000;
    for (auto _ : state) benchmark::DoNotOptimize(connectors_totalqueuesizeexceeded(s.in, nullptr));
    maxtotalqueuesize = -1;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TotalQueueGate)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
