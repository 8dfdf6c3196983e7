// Configuration engine: section lookups through INHERIT, general lookups of
// the current configuration from many threads, and parsing a large
// server.cfg.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/dynconf.h"

namespace {

// A private VORNDIR holding one server.cfg, with the registry initialised.
struct conf_env {
    std::string dir;
    explicit conf_env(const std::string &cfg) {
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/vornbenchXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("VORNDIR", dir.c_str(), 1);
        // The stream is a temporary that closes at the end of this statement, so the whole text is
        // in the file before anything reads it. The file and VORNDIR both have to be in place
        // before dynconf3_init.
        std::ofstream(dir + "/server.cfg") << cfg;
        dynconf3_init();
    }
    // Takes things down in reverse: the current configuration is dropped first, then the registry
    // goes, and the directory last.
    ~conf_env() {
        dynconf3_use(nullptr);
        dynconf3_destroy();
        std::filesystem::remove_all(dir);
    }
};

void BM_SectionLongThroughInheritChain(benchmark::State &state) {
    // Only c sets WINDOWSIZE, so a lookup in a goes through b to c, two INHERIT steps, before it
    // finds 10.
    conf_env env(
        "CONNECTOR c <\nWINDOWSIZE=10\n>\nCONNECTOR b <\nINHERIT=c\n>\n"
        "CONNECTOR a <\nINHERIT=b\nPROTOCOL=SMPP\n>\n");
    dynconf3_t *dc3 = dynconf3_new();
    conf_section_t *a = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "a");
    for (auto _ : state)
        benchmark::DoNotOptimize(dynconf3_section_get_long_value(a, CONF_CONNECTOR_WINDOWSIZE, 0));
    dynconf3_discard(dc3);
}
BENCHMARK(BM_SectionLongThroughInheritChain);

// Thread 0 alone creates and deletes this. The library holds all threads at the start and at the
// end of the measured loop, so setup is finished before the first lookup and teardown begins after
// the last.
conf_env *shared_env = nullptr;

void BM_GeneralLongOfCurrent(benchmark::State &state) {
    if (state.thread_index() == 0) {
        shared_env = new conf_env("MAXTOTALQUEUESIZE=1000\n");
        dynconf3_use(dynconf3_new());
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, 0));
    if (state.thread_index() == 0) {
        delete shared_env;
        shared_env = nullptr;
    }
}
BENCHMARK(BM_GeneralLongOfCurrent)->Threads(1)->Threads(8)->UseRealTime();

void BM_Parse20000Lines(benchmark::State &state) {
    std::string cfg = "LOGLEVEL=INFO\n";
    // Each section is 20 lines, counting its opening and closing ones, so 1,000 of them and the
    // LOGLEVEL line make 20,001.
    for (int c = 0; c < 1000; c++) {
        cfg += "CONNECTOR c" + std::to_string(c) + " <\n";
        cfg += "PROTOCOL=SMPP\nADDRESS=smsc" + std::to_string(c) + ".example.net:2775\n";
        cfg += "USERNAME=user\nPASSWORD=pass\nINSTANCES=2\nWINDOWSIZE=10\nKEEPALIVE=30\n";
        cfg += "RETRYTIME=60\nMAXTRIES=5\nTHROTTLE_OUT=o:50/1s\nDEFAULT_SOURCEADDRTON=5\n";
        cfg += "DEFAULT_SOURCEADDRNPI=1\nSYSTEMTYPE=VMA\nLOGPDU=1\nNOTE=connector # c\n";
        cfg += "DLR_SUPPORT\nMAXQUEUESIZE=10000\nIDLETIMEOUT=300\n>\n";
    }
    conf_env env(cfg);
    for (auto _ : state) {
        dynconf3_t *dc3 = dynconf3_new();
        if (!dc3) state.SkipWithError("parse failed");
        dynconf3_discard(dc3);
    }
}
BENCHMARK(BM_Parse20000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
