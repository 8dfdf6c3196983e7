// HLR lookups and the administration listings of the HTTP API.
//   BM_HlrReportToAnswer  a report handed to the reply hook until the
//                         waiting thread holds its answer, with 200 lookups
//                         waiting on lists of their own (target: p99 under
//                         2 ms; "p99_us" is the 99th percentile of the run).
//   BM_AdminConnectors    the "/admin/connectors" document for 500
//                         connectors of 4 instances each (target < 10 ms).
//   BM_AdminQueue         "/admin/queue/<c>" by an administrator on a queue
//                         of 1,000,000 entries (target < 100 ms); "stall_ms"
//                         is the longest a sender waited meanwhile for the
//                         queue's lock (target < 10 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/receipt/dlr.h"
#include "core/queue/queues.h"
#include "policy/accesstype.h"
#include "foundation/listtype.h"
#include "http/admin.h"
#include "http/hlrlookup.h"
#include "message/qe.h"
#include "message/qspoption.h"

namespace {

using bench_clock = std::chrono::steady_clock;

void once() {
    static bool done = [] {
        qsp_init_options();
        testsupport_init();
        hlr_init();
        return true;
    }();
    (void)done;
}

// One waiting lookup: registers its list, waits for the answer, reports
// the moment it had it, and registers again.
struct waiter_t {
    std::string id;
    std::atomic<long long> woke_ns{0};
    std::atomic<bool> stop{false};
    std::thread th;
};

void wait_loop(waiter_t *w) {
    while (!w->stop) {
        list_t *l = list_create(LISTTYPE_LL, nullptr,
                                [](void *p) { qsp_options_free(static_cast<qsp_oh_t *>(p)); });
        hlrlookup_register(w->id.c_str(), l);
        void *reply = nullptr;
        while (reply == nullptr && !w->stop) reply = list_timed_extractfirst(l, 100);
        if (reply != nullptr) {
            w->woke_ns = bench_clock::now().time_since_epoch().count();
            qsp_options_free(static_cast<qsp_oh_t *>(reply));
        } else {
            // Out of the map either way: no report can reach the list now.
            hlrlookup_get_respq(w->id.c_str(), static_cast<int>(w->id.size()));
        }
        list_destroy(l);
    }
}

void BM_HlrReportToAnswer(benchmark::State &state) {
    once();
    constexpr int WAITING = 200;
    std::vector<std::unique_ptr<waiter_t>> ws;
    for (int i = 0; i < WAITING; i++) {
        auto w = std::make_unique<waiter_t>();
        w->id = "bench-" + std::to_string(i);
        ws.push_back(std::move(w));
    }
    for (auto &w : ws) w->th = std::thread(wait_loop, w.get());
    while (hlrlookup_waiting() < WAITING) std::this_thread::yield();
    std::vector<double> samples;
    int next = 0;
    for (auto _ : state) {
        waiter_t *w = ws[next++ % WAITING].get();
        // The waiter is registered again before it is picked next time.
        while (hlrlookup_waiting() < WAITING) std::this_thread::yield();
        QE *q = dlr_createqe(nullptr, nullptr, 1);
        qe_option_replace(q, QSP_KW_MESSAGEIDIN, w->id.c_str());
        qe_option_replace(q, QSP_KW_MCC, "240");
        w->woke_ns = 0;
        const auto t0 = bench_clock::now();
        hlrlookup_reply_hook(q);
        long long woke = 0;
        while ((woke = w->woke_ns.load()) == 0) std::this_thread::yield();
        const double secs = (woke - t0.time_since_epoch().count()) / 1e9;
        state.SetIterationTime(secs);
        samples.push_back(secs * 1e6);
    }
    for (auto &w : ws) w->stop = true;
    for (auto &w : ws) w->th.join();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_HlrReportToAnswer)->UseManualTime()->Iterations(5000);

void BM_AdminConnectors(benchmark::State &state) {
    once();
    static bool built = [] {
        for (int i = 0; i < 500; i++) {
            connector_t *c =
                test_connector("benchadmin" + std::to_string(i), CONNECTOR_TYPE_OUTGOING, 0);
            c->instances.store(4);
        }
        return true;
    }();
    (void)built;
    http_request_t *req = http_request_create();
    size_t bytes = 0;
    for (auto _ : state) {
        vbuf_truncatehead(&req->statustext, vbuf_length(&req->statustext));
        http_exec_admin_connectors(req);
        bytes = static_cast<size_t>(vbuf_length(&req->statustext));
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    http_request_free(req);
}
BENCHMARK(BM_AdminConnectors)->Unit(benchmark::kMillisecond);

void BM_AdminQueue(benchmark::State &state) {
    once();
    constexpr int ENTRIES = 1000000;
    static connector_t *c = [] {
        connector_t *q = test_connector("benchqueue", CONNECTOR_TYPE_OUTGOING, 0);
        for (int i = 0; i < ENTRIES; i++) {
            QE *qe = qe_create();
            qe_option_add(qe, QSP_KW_ID, std::to_string(1000000 + i).c_str());
            qe_option_add(qe, QSP_KW_USERNAME, i % 2 ? "alice" : "bob");
            qe_option_add(qe, QSP_KW_DESTADDR, "491701234");
            connector_addqe(q, qe);
        }
        return q;
    }();
    connectorchild_t *cc = connector_createchild(c);
    mutex_lock(cc->userlock);
    cc->au = accessuser_create("root", "x", ACCESSUSER_PERMS_INTERNAL);
    mutex_unlock(cc->userlock);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    const std::string tail = std::string("/") + c->name;
    // A sender's view: how long the queue's lock keeps it waiting.
    std::atomic<bool> stop{false};
    std::atomic<long long> worst_ns{0};
    std::thread sender([&] {
        while (!stop) {
            const auto t0 = bench_clock::now();
            mutex_lock(c->queuelock);
            mutex_unlock(c->queuelock);
            const long long ns = (bench_clock::now() - t0).count();
            if (ns > worst_ns) worst_ns = ns;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto _ : state) {
        vbuf_truncatehead(&req->statustext, vbuf_length(&req->statustext));
        http_exec_admin_queue(req, tail.c_str());
    }
    stop = true;
    sender.join();
    state.counters["stall_ms"] = worst_ns / 1e6;
    state.counters["bytes"] = vbuf_length(&req->statustext);
    req->cc = nullptr;
    req->ct = nullptr;
    http_request_free(req);
}
BENCHMARK(BM_AdminQueue)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
