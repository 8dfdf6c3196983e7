// The default HTTP transport of DLL connectors: one exchange (the request a
// driver encoded, the reply it reads back) against a local keep-alive
// endpoint (the HTTP tests' scripted provider on 127.0.0.1), for one and for
// eight instances, each on a connection of its own: exchanges per second,
// latency of thread 0 (p50, p99 in microseconds) and process CPU per exchange.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/connector.h"
#include "core/connector_connect.h"
#include "core/connload.h"
#include "foundation/url.h"
#include "foundation/vbuftype.h"
#include "httpmock.h"
#include "plugins/dll_connector.h"
#include "plugins/httptransport.h"

namespace {

std::unique_ptr<httpmock_t> endpoint;
std::mutex setup_lock;
std::vector<double> latencies;  // thread 0, microseconds
double cpu_start = 0;

double cpu_secs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

connector_t *make_connector(int no) {
    static std::atomic<int> n{0};
    const std::string addr = "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/sms";
    const std::string name = "bdll" + std::to_string(no) + "_" + std::to_string(++n);
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_DLL;
        d->hooks = connector_hooks_t{};
        url_t *u = url_create(addr.c_str());
        free(d->address);
        d->address = strdup(addr.c_str());
        free(d->url);
        d->url = strdup(vbuf_notnull(&u->path));
        free(d->urlhost);
        d->urlhost = strdup(vbuf_notnull(&u->host));
        url_free(u);
    });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

void BM_DllHttpExchange(benchmark::State &state) {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    {
        std::lock_guard<std::mutex> g(setup_lock);
        if (!endpoint) {
            testsupport_init();
            endpoint = std::make_unique<httpmock_t>();
            endpoint->set_default({mock_action_t::ANSWER, mock_reply(200, "SMSC-ID")});
        }
        c = make_connector(state.thread_index());
        cc = connectorchild_create(c, 0);
    }
    if (test_connect(cc, endpoint->port()) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    httptransport_init(cc);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    if (state.thread_index() == 0) {
        latencies.clear();
        cpu_start = cpu_secs();
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vbuf_init(arg->vbuf);
        vbuf_append(arg->vbuf, "to=4912345&text=hello");
        arg->smscop = 2;
        arg->flags = 0;
        if (httptransport_write(cc, arg) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        vbuf_init(arg->vbuf);
        if (httptransport_read(cc, arg) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        if (state.thread_index() == 0)
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
    }
    dll_encoder_arg_free(arg);
    httptransport_free(cc);
    {
        std::lock_guard<std::mutex> g(setup_lock);
        connector_disconnect(cc);
        connectorchild_destroy(cc);
        test_remove(c);
    }
    if (state.thread_index() == 0) {
        const double total = static_cast<double>(state.iterations()) * state.threads();
        state.SetItemsProcessed(static_cast<int64_t>(total));
        state.counters["cpu_us_per_msg"] = (cpu_secs() - cpu_start) * 1e6 / std::max(1.0, total);
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            state.counters["p50_us"] = latencies[latencies.size() / 2];
            state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        }
    }
}
BENCHMARK(BM_DllHttpExchange)->Threads(1)->UseRealTime();
BENCHMARK(BM_DllHttpExchange)->Threads(8)->UseRealTime();

}  // namespace
