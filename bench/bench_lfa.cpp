// vornlfa: the per-line cost of the PDU-log analyser, its parts apart.
//   BM_LfaPattern     the line pattern alone on a Read line (PCRE2, JIT).
//   BM_LfaSmooth      the smoother and its median chain, per round trip.
//   BM_LfaLines       whole lines through the analyser (pattern, stamp,
//                     parameters, pairing, statistics): a synthetic log of 8
//                     connectors with 4 instances each, half of the lines
//                     answering the other half, in the daemon's PDU-log
//                     format; bytes per second is the figure against the
//                     aim of 50 MB/s on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "tools/vornlfa/lfa_read.h"

namespace {

// A request written by an outgoing instance and the centre's answer, as the
// SMPP driver logs them.
std::string stamp(long usecs) {
    const long secs = usecs / 1000000;
    char b[64];
    snprintf(b, sizeof b, "2026-12-13 %02ld:%02ld:%02ld.%06ld", 10 + secs / 3600 % 12,
             secs / 60 % 60, secs % 60, usecs % 1000000);
    return b;
}

std::string request(long usecs, int connector, int instance, int trn) {
    return stamp(usecs) + " INFO     (smpp" + std::to_string(connector) + "," +
           std::to_string(instance) + ") Write op:0x00000004 (SUBMIT_SM) status:0 trn:" +
           std::to_string(trn) +
           " datalen:70 DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:0 "
           "REGISTEREDDELIVERY:1 SOURCEADDRNPI:0 SOURCEADDRTON:0 DESTADDR:4917200000002 "
           "SOURCEADDR:4915100000001 SHORTMESSAGE:48656c6c6f20776f726c64\n";
}

std::string answer(long usecs, int connector, int instance, int trn) {
    return stamp(usecs) + " INFO     (smpp" + std::to_string(connector) + "," +
           std::to_string(instance) + ") Read op:0x80000004 (SUBMIT_SM_RESP) status:0 trn:" +
           std::to_string(trn) + " datalen:9 MESSAGEID:12345678\n";
}

// About `bytes` of log: every instance writes a request and reads its
// answer a few milliseconds later.
std::string synthetic_log(size_t bytes) {
    std::string log;
    log.reserve(bytes + 4096);
    long usecs = 0;
    int trn = 1;
    while (log.size() < bytes) {
        for (int c = 0; c < 8; c++)
            for (int i = 0; i < 4; i++) log += request(usecs + c * 4 + i, c, i, trn);
        for (int c = 0; c < 8; c++)
            for (int i = 0; i < 4; i++) log += answer(usecs + 3000 + c * 4 + i, c, i, trn);
        usecs += 10000;
        trn++;
    }
    return log;
}

struct analyser {
    vorn_t v;
    FILE *null = fopen("/dev/null", "w");
    analyser() {
        v.o.out = null;
        lfa_compile(&v);
    }
    ~analyser() {
        lfa_free(&v);
        fclose(null);
    }
};

void BM_LfaPattern(benchmark::State &state) {
    analyser a;
    const std::string line = request(1, 0, 0, 7);
    for (auto _ : state) {
        const int rc = pcre2_match(a.v.line_re, reinterpret_cast<PCRE2_SPTR>(line.data()),
                                   line.size() - 1, 0, 0, a.v.match, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LfaPattern);

void BM_LfaSmooth(benchmark::State &state) {
    lfa_out_t o;
    FILE *null = fopen("/dev/null", "w");
    o.out = null;
    smooth_t s;
    smooth_init(&s, 0.01, true);
    lfa_pdu_params_t request{};
    lfa_time_t at{};
    int64_t v = 1000;
    for (auto _ : state) {
        smooth_update(o, &s, v, request, at);
        v = 800 + (v * 7919) % 900;
    }
    fclose(null);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LfaSmooth);

void BM_LfaLines(benchmark::State &state) {
    const std::string log = synthetic_log(16 << 20);
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    for (auto _ : state) {
        analyser a;
        lfa_process_text(&a.v, log);
        lfa_finish(&a.v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}
BENCHMARK(BM_LfaLines)->Unit(benchmark::kMillisecond);

}  // namespace
