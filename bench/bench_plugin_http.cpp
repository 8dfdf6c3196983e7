// HTTP plug-in calls and service round trips against a local keep-alive
// endpoint (the HTTP tests' scripted provider on 127.0.0.1): latency of one
// call (p50, p99 in microseconds) and calls per second with several pooled
// instances.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "core/connector/plugintype.h"
#include "foundation/threadtype.h"
#include "httpmock.h"
#include "plugins/host.h"
#include "plugins/services.h"

namespace {

// These globals are filled by thread 0 before its timed loop. The other threads use them only
// inside the loop, whose start holds every thread until all have arrived, so no lock is needed.
std::string dir;
dynconf3_t *conf = nullptr;
std::unique_ptr<httpmock_t> endpoint;
std::vector<double> latencies;  // thread 0's calls, microseconds

// Declared ahead because setup writes the URL into the configuration.
std::string url();

// The endpoint, and a configuration of one section: type, name, the
// endpoint's URL and instances.
void setup(const char *type, const char *name, int64_t instances) {
    char tmpl[] = "/tmp/vorn-benchhttp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    setenv("VORNDIR", dir.c_str(), 1);
    zuvthread_init();
    dynconf3_init();
    // The endpoint must exist before server.cfg is written, because url() asks it for its port.
    endpoint = std::make_unique<httpmock_t>();
    endpoint->set_default({mock_action_t::ANSWER, mock_reply(200, "result=0")});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dynconf3_new runs.
    std::ofstream(dir + "/server.cfg")
        << type << " " << name << " <\nURL=" << url() << "\nINSTANCES=" << instances << "\n>\n";
    conf = dynconf3_new();
    if (conf == nullptr) abort();
    // Several runs share this process; samples of the previous one must not enter the percentiles.
    latencies.clear();
}

// The caller must have stopped its plug-ins or services first, since this takes away the
// configuration, the thread layer and the endpoint.
void teardown(benchmark::State &state) {
    dynconf3_discard(conf);
    dynconf3_destroy();
    zuvthread_shutdown();
    endpoint.reset();
    std::filesystem::remove_all(dir);
    if (!latencies.empty()) {
        // The indexes use integer division: 200 samples give elements 100 and 198, and a single
        // sample gives element 0 for both.
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}

std::string url() {
    return "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/p";
}

http_pluginconfig_t *plugin = nullptr;

void BM_HttpPluginCall(benchmark::State &state) {
    if (state.thread_index() == 0) {
        setup("PLUGIN", "web", state.range(0));
        if (plugin_createall(conf) != 0 || plugins_start(conf) != 0) abort();
        plugin = plugin_find("web");
    }
    for (auto _ : state) {
        // The clock starts before the request is created, so each latency includes
        // pluginrequest_dup as well as the call.
        const auto t0 = std::chrono::steady_clock::now();
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = PLUGIN_FUNC_ROUTE;
        benchmark::DoNotOptimize(plugin_call(plugin, r, nullptr));
        if (state.thread_index() == 0)
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
    }
    // The loop's end waits for all threads, so no call is still running when thread 0 stops the
    // plug-ins.
    if (state.thread_index() == 0) {
        // Only thread 0 reports, and its iteration count is its own: 1,000 iterations on 4 threads
        // make 4,000 calls.
        state.SetItemsProcessed(state.iterations() * state.threads());
        plugin_stop_all();
        plugin_shutdown();
        teardown(state);
    }
}
BENCHMARK(BM_HttpPluginCall)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_HttpPluginCall)->Arg(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HttpPluginCall)->Arg(4)->Threads(4)->UseRealTime();

service_t *service = nullptr;

void BM_ServicePerform(benchmark::State &state) {
    if (state.thread_index() == 0) {
        setup("SERVICE", "store", state.range(0));
        services_init();
        if (services_create_all(conf) != 0) abort();
        service = service_find("store");
    }
    // Each thread has its own body and answer buffer and reuses them for all its calls.
    vbuf_t *body = vbuf_createbuf("{ \"connector\": \"out\" }");
    vbuf_t *answer = vbuf_create(0, 0);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            service_perform(service, nullptr, "/qe/next", nullptr, body, answer));
        if (state.thread_index() == 0)
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
    }
    vbuf_destroy(body);
    vbuf_destroy(answer);
    if (state.thread_index() == 0) {
        state.SetItemsProcessed(state.iterations() * state.threads());
        services_stop_all();
        services_cleanup();
        teardown(state);
    }
}
// The 16 callers stay the same while the instances grow from 1 to 4 to 16, which shows what
// sharing instances costs.
BENCHMARK(BM_ServicePerform)->Arg(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ServicePerform)->Arg(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_ServicePerform)->Arg(16)->Threads(16)->UseRealTime();

}  // namespace
