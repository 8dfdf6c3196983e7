// The export file and the legacy spool tree: writing 1,000,000 queue
// entries as export elements (one entry at a time, so the peak resident
// size must not grow with the count), reading a file of 1,000,000 entries
// back (streamed), and the start-up walk over 100,000 legacy files.
// Each reports the peak resident size of the process ("peak_rss_kb").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/dirinfo.h"
#include "store/spool.h"

namespace fs = std::filesystem;

namespace {

// Times three bulk jobs of the spool: writing entries as XML, reading such XML back, and walking a
// tree of small files. Hooks in spool_hooks are replaced so that the import frees each entry at
// once and the walk loads nothing, which keeps the cost of storing entries out of the figures. The
// peak size comes from getrusage and never falls during a process, so a benchmark that runs after
// another reports at least the earlier one's peak.
double peak_rss_kb() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss);
}

QE *sample_entry(int i) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, std::to_string(1000000 + i).c_str());
    qe_option_add(qe, QSP_KW_DESTADDR, "358401234567");
    // Holds characters that XML must escape, so the export's escaping is part of the measured
    // work.
    qe_option_add(qe, QSP_KW_SOURCEADDR, "a<b&c");
    // 37 is the length of the text without its final null.
    qe_option_add2(qe, QSP_KW_MESSAGE, "hello world, a message of some length", 37);
    return qe;
}

void BM_ExportQueueEntries(benchmark::State &state) {
    qsp_init_options();
    FILE *fp = fopen("/dev/null", "w");
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); i++) {
            QE *qe = sample_entry(i);
            queue_printxml(fp, qe);
            qe_free0(qe);
        }
    }
    fclose(fp);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_ExportQueueEntries)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportQueueEntries(benchmark::State &state) {
    qsp_init_options();
    // Built before the timed loop and kept whole in memory, so its size is part of the reported
    // peak.
    std::string xml = "<vorn>\n";
    for (int i = 0; i < state.range(0); i++)
        xml += "<qe>\n <id>" + std::to_string(1000000 + i) +
               "</id>\n <destaddr>358401234567</destaddr>\n <sourceaddr>a&lt;b&amp;c</sourceaddr>\n"
               " <message encoding='hex'>68656C6C6F20776F726C64</message>\n</qe>\n";
    xml += "</vorn>\n";
    // The hook owns the entry it is given and has to free it, or a million entries would pile up.
    spool_hooks.queue_insert = [](QE *qe) {
        qe_free0(qe);
        return 1;
    };
    for (auto _ : state) {
        int n = persist_importxml_buffer(xml.data(), xml.size(), "bench.xml");
        if (n != state.range(0)) state.SkipWithError("entries lost");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
    state.counters["peak_rss_kb"] = peak_rss_kb();
}
BENCHMARK(BM_ImportQueueEntries)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WalkLegacyFiles(benchmark::State &state) {
    char tmpl[] = "/tmp/vorn-bench-spool-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string spool = tmpl;
    for (int i = 0; i < state.range(0); i++) {
        char rel[64];
        // 256 files share a directory: file 70000 is in block 273, which gives /qe/000/001/017.
        snprintf(rel, sizeof rel, "/qe/000/%03d/%03d", (i / 256) / 256, (i / 256) % 256);
        fs::create_directories(spool + rel);
        std::ofstream(spool + rel + "/qe-" + std::to_string(i) + ".dat") << "1 x\n";
    }
    // spooldir is a heap string that gets freed when replaced, so it needs a strdup copy and not a
    // pointer into spool.
    free(spooldir);
    spooldir = strdup(spool.c_str());
    // The reader leaves the files, so every round walks the same tree.
    spool_hooks.queue_loadfile = [](const char *, const char *, dirinfo_t *) { return 1; };
    for (auto _ : state) {
        dirinfo_init();
        persist_load();
        dirinfo_clear();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["peak_rss_kb"] = peak_rss_kb();
    fs::remove_all(spool);
}
BENCHMARK(BM_WalkLegacyFiles)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
