// Fuzz target: bytes read as PDU-log text by the analyser: every line
// through the pattern, the stamp and parameter readers and the dispatch
// into its session (pairing, smoothing, histograms, reports), then the end
// of run. The report goes to /dev/null; the sanitizers judge.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "tools/vornlfa/lfa_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = fopen("/dev/null", "w");
    vorn_t v;
    v.o.out = sink;
    v.split_key = "op";
    v.filter_key = "DESTADDR";
    v.filter_value = "123";
    if (!lfa_compile(&v)) return 0;
    lfa_process_text(&v, std::string_view(reinterpret_cast<const char *>(data), size));
    lfa_finish(&v);
    lfa_free(&v);
    return 0;
}
