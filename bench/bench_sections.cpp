// Connector sections: building 1,000 connectors from their sections (start
// and refresh), counting transactions on a rate meter alone and from eight
// threads, and reading a connector's settings through the shared holder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/connector/connector.h"
#include "config/dynconf.h"
#include "core/load/connload.h"
#include "core/connector/qstats.h"

namespace {

// Times the building of connectors from configuration text, and two operations on shared connector
// data: counting on a rate meter and reading settings. thousand_sections produces the text, and
// sections_env writes it to a temporary directory and holds the parsed configuration for the load
// and refresh benchmarks. The meter and settings benchmarks need no configuration; their threads
// share one object, created on first use and kept until the process ends.
std::string thousand_sections() {
    std::string cfg;
    for (int i = 0; i < 1000; i++) {
        std::string n = std::to_string(i);
        // Yields 250 sections of each kind. The port ranges stay apart: SMPP clients use 2000 to
        // 2996, UCP 4001 to 4997 and incoming ones 6003 to 6999. smpp0, the failover target,
        // exists because i = 0 takes the first case.
        switch (i % 4) {
            case 0:
                cfg += "CONNECTOR smpp" + n +
                       " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                       std::to_string(2000 + i) +
                       "\nINSTANCES=2\nWINDOWSIZE=10\nUSERNAME=u\nPASSWORD=p\nFAILOVER=smpp0\n>\n";
                break;
            case 1:
                cfg += "CONNECTOR ucp" + n + " <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
                       std::to_string(4000 + i) +
                       "\nINSTANCES=1\nDEFAULT_SOURCEADDR=VORN\nREPLACEPREFIX=0046/+46\n>\n";
                break;
            case 2:
                cfg += "CONNECTOR http" + n +
                       " <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:8080/s" + n +
                       "\nINSTANCES=1\n>\n";
                break;
            default:
                cfg += "CONNECTOR in" + n + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                       std::to_string(6000 + i) + "\nACCESS=127.0.0.1 10.0.0.0/8\nINSTANCES=4\n>\n";
        }
    }
    return cfg;
}

// VORNDIR and server.cfg must be in place before dynconf3_new. The destructor goes the other way:
// connectors first, then the configuration they were built from, then the directory.
struct sections_env {
    std::string dir;
    dynconf3_t *dc3 = nullptr;
    sections_env() {
        char tmpl[] = "/tmp/vornbenchXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("VORNDIR", dir.c_str(), 1);
        std::ofstream(dir + "/server.cfg") << thousand_sections();
        dynconf3_init();
        dc3 = dynconf3_new();
    }
    ~sections_env() {
        connectors_free();
        dynconf3_discard(dc3);
        dynconf3_destroy();
        std::filesystem::remove_all(dir);
    }
};

void BM_LoadThousandSections(benchmark::State &state) {
    sections_env env;
    for (auto _ : state) {
        state.PauseTiming();
        // Frees the last round's connectors off the clock, so the timed call builds all 1,000
        // rather than refreshing them.
        connectors_free();
        state.ResumeTiming();
        benchmark::DoNotOptimize(connector_createall(env.dc3, 0, 0));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoadThousandSections)->Unit(benchmark::kMillisecond);

void BM_RefreshThousandSections(benchmark::State &state) {
    sections_env env;
    // The first load stays outside the loop, so each timed call, with 1 as its second argument,
    // meets connectors that already exist.
    connector_createall(env.dc3, 0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(connector_createall(env.dc3, 1, 0));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RefreshThousandSections)->Unit(benchmark::kMillisecond);

void BM_QstatsIncUncontended(benchmark::State &state) {
    qstats_t *q = qstats_create();
    time_t now = 1000;
    // n >> 10 divides by 1,024: counts 0 to 1023 fall in second 1000, count 1024 opens second
    // 1001, and a minute's worth of seconds takes 61,440 counts.
    int64_t n = 0;
    for (auto _ : state) {
        // A new second every 1,000 counts; a new minute now and then.
        qstats_inc(q, qstats_time_t{now + (n++ >> 10)});
    }
    benchmark::DoNotOptimize(q->cur_ntrans);
    qstats_free(q);
}
BENCHMARK(BM_QstatsIncUncontended);

qstats_t *shared_meter() {
    static qstats_t *q = qstats_create();
    return q;
}

// The time is fixed at 1000, so no new second begins during the run and the figure shows the cost
// of threads counting on one meter.
void BM_QstatsIncShared(benchmark::State &state) {
    qstats_t *q = shared_meter();
    for (auto _ : state) qstats_inc(q, qstats_time_t{1000});
}
BENCHMARK(BM_QstatsIncShared)->Threads(1)->Threads(8)->UseRealTime();

// Settings are published before the pointer is handed out, so readers find a published set; the
// static makes threads that arrive together wait for that.
connector_t *shared_connector() {
    static connector_t *c = [] {
        connector_t *x = connector_create("bench");
        connector_clear(x, 0);
        connector_settings_publish(x);
        return x;
    }();
    return c;
}

void BM_SettingsRead(benchmark::State &state) {
    connector_t *c = shared_connector();
    for (auto _ : state) {
        // The holder is constructed and destroyed in each iteration, so the figure covers taking
        // and releasing it as well as the read.
        connector_settings_ref cs(c);
        benchmark::DoNotOptimize(cs->idletimeout);
    }
}
BENCHMARK(BM_SettingsRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
