// Routing costs: one message routed over a 1,000-entry prefix file (the
// match is the last line), the same from 8 threads on one load-balanced
// target, and the route-memory lookup with 100,000 long messages in transit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/route/routing.h"
#include "foundation/threadtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"

namespace {

// Times routing decisions over a small set of connectors built once per process: one incoming
// connector, whose instance acts as the sender, and three outgoing ones as targets. make publishes
// a connector's settings and gives it a children buffer if it has none; Setup builds on that, then
// writes and loads the route file. Both benchmarks call setup() first and share its instance and
// list across runs and threads, while each run routes a message of its own.
connector_t *make(const std::string &name, int type) {
    connector_t *c = connector_create(name.c_str());
    connector_add(c);
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = type;
    d->force_dlr_in = d->force_dlr_out = -1;
    d->default_vp = CONNECTOR_UNSET;
    connector_settings_publish(c);
    connector_reset_flags(c);
    connector_clearflags(c, 1, CONNECTOR_F1_REMOVED);
    mutex_lock(c->childlock);
    if (c->children == nullptr) c->children = pbuf_create(4, 4, PBUF_NOFREE);
    mutex_unlock(c->childlock);
    return c;
}

struct Setup {
    connectorchild_t *cc;
    routelist_t *list;
    Setup() {
        qsp_init_options();
        zuvthread_init();
        connector_init();
        char tmpl[] = "/tmp/vorn_bench_routing_XXXXXX";
        std::string dir = mkdtemp(tmpl);
        setenv("VORNDIR", dir.c_str(), 1);
        connector_t *in = make("rb_in", CONNECTOR_TYPE_INCOMING);
        connector_setflags(in, 0, CONNECTOR_F0_CMR);
        for (const char *n : {"rb_a", "rb_b", "rb_c"})
            connector_createchild(make(n, CONNECTOR_TYPE_OUTGOING));
        cc = connector_createchild(in);
        std::string file = dir + "/bench.rl";
        FILE *f = fopen(file.c_str(), "w");
        for (int i = 0; i < 999; i++) fprintf(f, "%% 47%03d rb_a,rb_b\n", i);
        fprintf(f, "%% 46 rb_a,rb_b,rb_c LB\n");
        fclose(f);
        routelist_init(nullptr, 0);
        list = routelist_load(nullptr, file.c_str());
        // Ends the process unless all 1,000 entries are in the list; a shorter one would make the
        // timings look better than they are.
        if (routelist_loadall() != 1 || routelist_size(list) != 1000) abort();
    }
};

// The static local is initialised once; threads that arrive together wait until it is complete.
Setup &setup() {
    static Setup once;
    return once;
}

void BM_RouteThousandEntries(benchmark::State &state) {
    Setup &s = setup();
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_DESTADDR, "4612345678");
    qe_option_replace(qe, QSP_KW_SOURCEADDR, "111");
    for (auto _ : state) {
        connector_t *c = routelist_route(s.cc, s.list, qe, nullptr);
        benchmark::DoNotOptimize(c);
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteThousandEntries);
BENCHMARK(BM_RouteThousandEntries)->Threads(8)->UseRealTime();

void BM_CmrRoute(benchmark::State &state) {
    Setup &s = setup();
    // The library may call this function several times while it settles the iteration count; the
    // size test keeps the fill from running again.
    if (state.thread_index() == 0 && cmr_size() == 0) {
        connector_t *out = connector_getbyname("rb_a");
        for (int i = 0; i < 100000; i++) {
            QE *qe = qe_create();
            qe_option_replace(qe, QSP_KW_DESTADDR, ("46" + std::to_string(i)).c_str());
            qe_option_replace(qe, QSP_KW_SOURCEADDR, "111");
            qe->udh = udh_create(0);
            qe->udh->concatref = i & 0xff;
            qe->udh->concatmax = 1 << 30;  // never completes here
            qe->udh->concatseq = 1;
            cmr_add(qe, s.cc->connector, out);
            qe_free0(qe);
        }
    }
    // Continues message i = 54321 of the fill: destination 46 followed by 54321, the same sender,
    // and reference 54321 & 0xff = 49, but part 2 where the fill added part 1. These values must
    // change together with the fill.
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_DESTADDR, "4654321");
    qe_option_replace(qe, QSP_KW_SOURCEADDR, "111");
    qe->udh = udh_create(0);
    qe->udh->concatref = 54321 & 0xff;
    qe->udh->concatmax = 1 << 30;  // never completes here
    qe->udh->concatseq = 2;
    for (auto _ : state) {
        connector_t *c = cmr_route(s.cc, qe);
        benchmark::DoNotOptimize(c);
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CmrRoute);

}  // namespace
