// Log service throughput: eight threads writing INFO lines with per-line
// flushing off, and the cost of a call below the active level.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/log.h"

namespace {

// One log directory for the whole run, removed at exit.
struct LogEnv {
    std::string dir;
    LogEnv() {
        char tmpl[] = "/tmp/vornbenchlogXXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        setenv("VORNLOGDIR", dir.c_str(), 1);
        logserver_alloc();
        logserver_initvalues_values(0, 1);
        log_update_rotate_values_text(nullptr, nullptr);
        log_setlevels_values(-1, XLOG_INFO, -1, -1, -1, 0, 0);
        log_enable_flushlogs();
    }
    ~LogEnv() {
        logserver_free();
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

LogEnv &env() {
    static LogEnv e;
    return e;
}

void BM_LogInfoLines(benchmark::State &state) {
    env();
    int n = 0;
    for (auto _ : state) {
        xlog(XLOG_GENERAL + XLOG_INFO, "%s: connector %s instance %d sent message %d\n", __func__,
             "smsc1", 0, n++);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) logserver_flush();
}
BENCHMARK(BM_LogInfoLines)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogBelowLevel(benchmark::State &state) {
    env();
    int n = 0;
    for (auto _ : state) {
        xlog(XLOG_GENERAL + XLOG_DEBUG, "%s: dropped %d\n", __func__, n++);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBelowLevel)->Threads(1)->Threads(8);

}  // namespace
