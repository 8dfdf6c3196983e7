// Connector queue costs: enqueueing and selecting beside a large backlog, a
// selection that must walk past a long run of held entries, and the total
// queue size that admission reads over many connectors.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "core/connector.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "core/queues.h"
#include "daemon/vornd.h"

namespace {

struct Setup {
    Setup() {
        qsp_init_options();
        connector_init();
        persistfiles = 0;  // the store is measured by its own benchmarks
    }
};

void setup() {
    static Setup once;
}

connector_t *outgoing(const std::string &name) {
    connector_t *c = connector_create(name.c_str());
    connector_add(c);
    connector_clear(c, 0);
    connector_settings_draft(c)->type = CONNECTOR_TYPE_OUTGOING;
    connector_settings_publish(c);
    connector_reset_flags(c);
    connector_clearflags(c, 1, CONNECTOR_F1_REMOVED);
    return c;
}

QE *entry(int64_t id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, std::to_string(id).c_str());
    qe_option_add(qe, QSP_KW_DESTADDR, "4917698765432");
    qe_option_add(qe, QSP_KW_MESSAGE, "Your verification code is 123456.");
    return qe;
}

// n entries held an hour ahead, with queue priority prio.
void backlog(connector_t *c, int n, int64_t first, int prio) {
    struct timeval later;
    gettimeofday(&later, nullptr);
    later.tv_sec += 3600;
    for (int i = 0; i < n; i++) {
        QE *qe = entry(first + i);
        qe_option_addint(qe, QSP_KW_QPRIORITY, prio);
        qe->holduntil = later;
        connector_add_to_user(c, qe, 0);
    }
}

QE *select_one(connectorchild_t *cc) {
    struct timeval now, next;
    gettimeofday(&now, nullptr);
    next = now;
    next.tv_sec += 1;
    return connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
}

// One due entry queued and taken again, beside 100,000 held ones.
void BM_EnqueueSelectBeside100k(benchmark::State &state) {
    setup();
    static connector_t *c = outgoing("bench_pairs");
    static connectorchild_t *cc = connector_createchild(c);
    static bool filled = false;
    if (!filled) {
        backlog(c, 100000, 1000000, 3);
        filled = true;
    }
    QE *qe = entry(1);
    for (auto _ : state) {
        connector_add_to_user(c, qe, 0);
        QE *got = select_one(cc);
        if (got != qe) state.SkipWithError("selection took another entry");
        benchmark::DoNotOptimize(got);
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueSelectBeside100k);

// The due entry sorts after 100,000 held ones of a better queue priority:
// every selection walks past all of them.
void BM_SelectPast100kHeld(benchmark::State &state) {
    setup();
    static connector_t *c = outgoing("bench_walk");
    static connectorchild_t *cc = connector_createchild(c);
    static bool filled = false;
    if (!filled) {
        backlog(c, 100000, 2000000, 0);
        filled = true;
    }
    QE *qe = entry(2);
    for (auto _ : state) {
        connector_add_to_user(c, qe, 0);
        QE *got = select_one(cc);
        if (got != qe) state.SkipWithError("selection took another entry");
        benchmark::DoNotOptimize(got);
    }
    qe_free0(qe);
}
BENCHMARK(BM_SelectPast100kHeld)->Unit(benchmark::kMillisecond);

// Admission's total over 200 connectors, each with a shared and a user list.
void BM_TotalQueueSize200(benchmark::State &state) {
    setup();
    static bool filled = false;
    if (!filled) {
        for (int i = 0; i < 200; i++) {
            connector_t *c = outgoing("bench_total_" + std::to_string(i));
            for (int j = 0; j < 10; j++) connector_add_to_user(c, entry(3000000 + i * 100 + j), 0);
            connector_getqueue_for(c, 1, "someuser", nullptr);
        }
        filled = true;
    }
    time_t now = 0;
    for (auto _ : state) benchmark::DoNotOptimize(connectors_totalqueuesize(++now));
}
BENCHMARK(BM_TotalQueueSize200)->Unit(benchmark::kMicrosecond);

}  // namespace
