// Connecting and failure handling.
//   BM_ConnectCycle         connect (TCP on 127.0.0.1 to the scripted peer),
//                           login through the driver's hook, user logout and
//                           disconnect of one instance, until the peer has
//                           closed its side too: cycles per second.
//   BM_MatchFailure/1000    a failure matched against 1,000 rules where only
//                           the last one matches (target under 5 us).
//   BM_BlockedNotHeld       connector_blocked of an instance whose connector
//                           is not held (target under 100 ns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/send/connector_connect.h"
#include "core/send/retry.h"
#include "core/user/usersession.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "scriptpeer.h"

namespace {

void BM_ConnectCycle(benchmark::State &state) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    static int round = 0;
    std::string name = "bench_connect" + std::to_string(round++);
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 1, {});
    url_free(c->full_url);
    c->full_url = url_create(("127.0.0.1:" + std::to_string(peer.port())).c_str());
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    int stalls = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ct_update(ct);
        if (connector_connect_ct(ct) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        connector_logout(cc);
        connector_disconnect(cc);
        // A cycle ends when the peer has closed its side too: a new
        // connection from a reused port must not meet the old one.
        while (peer.open_connections() > 0) std::this_thread::yield();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Loopback reuses a port of a connection that just ended within
        // microseconds; now and then the kernel answers the new SYN only
        // after its one-second retransmission. Counted, not timed.
        if (secs > 0.5) {
            stalls++;
            secs = 0;
        }
        state.SetIterationTime(secs);
    }
    state.counters["syn_stalls"] = stalls;
    state.SetItemsProcessed(state.iterations());
    connectorthread_free(ct);
}
BENCHMARK(BM_ConnectCycle)->UseManualTime();

void BM_MatchFailure(benchmark::State &state) {
    list_t *rules = nullptr;
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n - 1; i++) {
        std::string line = "M";
        line += std::to_string(1000 + i);
        line += " 1-99 10 3 60 1.5 1";
        connector_retryscheme_load_line(&rules, line.c_str());
    }
    connector_retryscheme_load_line(&rules, "M* 8 60");
    for (auto _ : state) {
        const retryinfo_t *r = connector_find_retryinfo(rules, 1, 11, 8);
        benchmark::DoNotOptimize(r);
    }
    connector_retryscheme_destroy(rules);
}
BENCHMARK(BM_MatchFailure)->Arg(1000);

void BM_BlockedNotHeld(benchmark::State &state) {
    static connector_t *c = test_connector("bench_blocked", CONNECTOR_TYPE_OUTGOING, 1, {});
    connectorchild_t *cc = connector_getdummychild(c);
    struct timeval now;
    get_timing_tv(&now);
    for (auto _ : state) {
        int rc = connector_blocked(cc, &now);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_BlockedNotHeld);

}  // namespace
