// Connector queue costs: enqueueing and selecting beside a large backlog, a
// selection that must walk past a long run of held entries, the total
// queue size that admission reads over many connectors, and beside a
// million queued entries: a listing of 100 (GETCONNECTORQUEUE,
// "/admin/queue"), how long a sender waits behind listings, and the find of
// a replace_sm and of a cancel by id.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "policy/accesstype.h"

#include "core/connector/connector.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "core/queue/queues.h"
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
    // What the gate reads per submission (the lists' running count) and,
    // once a second, what the storage services hold.
    time_t now = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(connectors_queuedsize() + connectors_storedsize(++now));
}
BENCHMARK(BM_TotalQueueSize200)->Unit(benchmark::kMicrosecond);

// A million held entries, each with its client reference, and an
// administrator's session on an instance of their connector.
struct Million {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    accessuser_t au{};
    static constexpr int N = 1000000;
    static constexpr int64_t FIRST = 10000000;
    Million() {
        setup();
        c = outgoing("bench_million");
        cc = connector_createchild(c);
        au.user = const_cast<char *>("root");
        au.perms = QUEUE_ADMIN_ALL;
        cc->au = &au;
        struct timeval later;
        gettimeofday(&later, nullptr);
        later.tv_sec += 3600;
        for (int i = 0; i < N; i++) {
            QE *qe = entry(FIRST + i);
            qe_option_add(qe, QSP_KW_MESSAGEIDIN, ("ref-" + std::to_string(i)).c_str());
            qe->holduntil = later;
            connector_add_to_user(c, qe, 0);
        }
        ct = connectorthread_create(cc, 0);
    }
};

Million &million() {
    static Million m;
    return m;
}

void count_entry(QE *, void *arg) {
    ++*static_cast<int *>(arg);
}

// 100 entries of a 1,000,000-entry queue, as an administrator lists them.
void BM_List100Of1M(benchmark::State &state) {
    Million &m = million();
    for (auto _ : state) {
        int n = 0;
        const int size = connectorqueue_collect(m.ct, m.c->name, nullptr, 100, count_entry, &n);
        if (size != Million::N || n != 100) state.SkipWithError("listing is wrong");
    }
}
BENCHMARK(BM_List100Of1M)->Unit(benchmark::kMillisecond);

// The longest a sender's enqueue and selection wait while another thread
// lists 100 entries of the million over and over (max_wait_ms); argument 0:
// the same without listings, the machine's own share of that time.
void BM_SenderBehindListings(benchmark::State &state) {
    Million &m = million();
    std::atomic<bool> stop{state.range(0) == 0};
    std::thread lister([&] {
        while (!stop.load()) {
            int n = 0;
            connectorqueue_collect(m.ct, m.c->name, nullptr, 100, count_entry, &n);
        }
    });
    QE *qe = entry(3);
    double worst = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        connector_add_to_user(m.c, qe, 0);
        QE *got = select_one(m.cc);
        worst = std::max(
            worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count());
        if (got != qe) state.SkipWithError("selection took another entry");
    }
    stop = true;
    lister.join();
    qe_free0(qe);
    state.counters["max_wait_ms"] = worst;
}
BENCHMARK(BM_SenderBehindListings)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A replace_sm's find by client reference among the million, the entry put
// back after each.
void BM_ReplaceFindAmong1M(benchmark::State &state) {
    Million &m = million();
    int i = 0;
    for (auto _ : state) {
        qe_match_t match;
        qe_match_init(nullptr, &match, nullptr, QM_REPLACE_NEEDS_REF);
        const std::string ref = "ref-" + std::to_string((i++ * 7919) % Million::N);
        match.id = ref.c_str();
        match.isadmin = 1;
        connector_find_qe(&match);
        if (match.qe == nullptr)
            state.SkipWithError("replace found nothing");
        else
            connector_add_to_user(m.c, match.qe, 0);
        qe_match_clear(&match);
    }
}
BENCHMARK(BM_ReplaceFindAmong1M)->Unit(benchmark::kMicrosecond);

// A cancel's find by the gateway's id among the million, put back after.
void BM_CancelFindAmong1M(benchmark::State &state) {
    Million &m = million();
    int i = 0;
    for (auto _ : state) {
        const std::string id = std::to_string(Million::FIRST + (i++ * 7919) % Million::N);
        int st = 0;
        QE *qe = connector_queue_extractid_anywhere(id.c_str(), nullptr, 1, &st, nullptr, nullptr);
        if (qe == nullptr)
            state.SkipWithError("cancel found nothing");
        else
            connector_add_to_user(m.c, qe, 0);
    }
}
BENCHMARK(BM_CancelFindAmong1M)->Unit(benchmark::kMicrosecond);

}  // namespace
