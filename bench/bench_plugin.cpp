// Plug-in calls: one call of a no-op C plug-in through the host (job list,
// worker, answer hand-over) from 8 threads, with 1 and 4 workers. Besides
// calls/s it reports each call's latency as p50_us and p99_us. Run it on
// two cores as the figures are meant: taskset -c 0,1 ./bench_plugin
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "core/connector/plugintype.h"
#include "foundation/threadtype.h"
#include "plugins/host.h"

namespace {

std::string dir;
dynconf3_t *conf = nullptr;
http_pluginconfig_t *plugin = nullptr;
constexpr int kThreads = 8;
std::vector<double> latencies[kThreads];  // microseconds, one list per thread

void setup(int workers) {
    char tmpl[] = "/tmp/vorn-benchplugin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    setenv("VORNDIR", dir.c_str(), 1);
    zuvthread_init();
    dynconf3_init();
    std::ofstream(dir + "/server.cfg") << "PLUGIN noop <\nLIBRARY=" << VORN_BENCH_NOOP_PLUGIN
                                       << "\nINSTANCES=" << workers << "\n>\n";
    conf = dynconf3_new();
    if (conf == nullptr || plugin_createall(conf) != 0 || plugins_start(conf) != 0) abort();
    plugin = plugin_find("noop");
    // A missing function answers 0 without a worker, which would pass for
    // the plug-in's own 0: make sure the call really reaches the library.
    if (plugin == nullptr || pluginconfig_have(plugin, PLUGIN_FUNC_ROUTE) != 1) abort();
}

double percentile(std::vector<double> &all, double p) {
    if (all.empty()) return 0;
    const size_t at = std::min(all.size() - 1, static_cast<size_t>(p * all.size()));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(at), all.end());
    return all[at];
}

void teardown() {
    plugin_stop_all();
    plugin_shutdown();
    dynconf3_discard(conf);
    dynconf3_destroy();
    zuvthread_shutdown();
    std::filesystem::remove_all(dir);
}

void BM_PluginCall(benchmark::State &state) {
    const int me = state.thread_index();
    if (me == 0) setup(static_cast<int>(state.range(0)));
    std::vector<double> &mine = latencies[me];
    mine.clear();
    mine.reserve(1 << 16);
    for (auto _ : state) {
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = PLUGIN_FUNC_ROUTE;
        const auto t0 = std::chrono::steady_clock::now();
        const int ret = plugin_call(plugin, r, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // 17 (no answer in time) or 1 (no kind) would time something else.
        if (ret != 0) {
            state.SkipWithError("plugin_call did not reach the plug-in");
            break;
        }
    }
    if (me == 0) {
        // Every thread has left its loop here (the loop's end waits for all).
        std::vector<double> all;
        for (int i = 0; i < state.threads(); i++)
            all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        state.counters["p50_us"] = percentile(all, 0.50);
        state.counters["p99_us"] = percentile(all, 0.99);
        state.SetItemsProcessed(static_cast<int64_t>(all.size()));
        teardown();
    }
}
BENCHMARK(BM_PluginCall)->Arg(1)->Arg(4)->Threads(kThreads)->UseRealTime();

}  // namespace
