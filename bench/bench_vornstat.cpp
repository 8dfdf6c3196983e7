// vornstat's report walkers on a connector answer of 1,000 connectors with
// an instance each, as the daemon sends it (the tool's own share of the
// 200 ms aim for a report of that size; reading the frame is bench_qsp's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "message/qsp.h"
#include "message/qspoption.h"
#include "tools/vornstat/report.h"

namespace {

void fill(qsp_oh_t *oh, int connectors) {
    for (int i = 0; i < connectors; i++) {
        char name[32];
        snprintf(name, sizeof name, "connector%04d", i);
        qsp_option_add(oh, QSP_KW_CONNECTOR, name);
        qsp_option_add(oh, QSP_KW_TYPE, "2");
        qsp_option_add(oh, QSP_KW_PROTOCOL, "8");
        qsp_option_add(oh, QSP_KW_INSTANCES, "1");
        qsp_option_add(oh, QSP_KW_STATE, "2");
        qsp_option_add(oh, QSP_KW_QUEUESIZE, "3");
        qsp_option_add(oh, QSP_KW_QSTATS1, "0.50");
        qsp_option_add(oh, QSP_KW_QSTATS5, "0.25");
        qsp_option_add(oh, QSP_KW_QSTATS15, "0.01");
        qsp_option_add(oh, QSP_KW_INSTANCE, "0");
        qsp_option_add(oh, QSP_KW_STATE, "8");
        qsp_option_add(oh, QSP_KW_USERNAME, "user");
        qsp_option_add(oh, QSP_KW_REMOTEIP, "127.0.0.1");
    }
}

void BM_ConnectorReport(benchmark::State &state) {
    qsp_init_options();
    qsp_oh_t answer;
    qsp_oh_init(&answer, 16);
    fill(&answer, static_cast<int>(state.range(0)));
    FILE *out = fopen("/dev/null", "w");
    vornstat_settings_t s;
    s.detailed = 1;
    for (auto _ : state) vornstat_connectors(&answer, &s, out);
    fclose(out);
    qsp_oh_destroy(&answer);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConnectorReport)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
