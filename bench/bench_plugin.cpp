// Plug-in calls: one call of a no-op C plug-in through the host (job list,
// worker, answer hand-over) from 8 threads, with 1 and 4 workers.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/dynconf.h"
#include "core/plugintype.h"
#include "foundation/threadtype.h"
#include "plugins/host.h"

namespace {

std::string dir;
dynconf3_t *conf = nullptr;
http_pluginconfig_t *plugin = nullptr;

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
    if (state.thread_index() == 0) setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = PLUGIN_FUNC_ROUTE;
        benchmark::DoNotOptimize(plugin_call(plugin, r, nullptr));
    }
    if (state.thread_index() == 0) {
        state.SetItemsProcessed(state.iterations() * state.threads());
        teardown();
    }
}
BENCHMARK(BM_PluginCall)->Arg(1)->Arg(4)->Threads(8)->UseRealTime();

}  // namespace
