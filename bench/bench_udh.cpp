// User data headers on the path of every concatenated or ported SMS: parse
// the header of a received part and generate it again for sending (target
// 150 ns for the pair), plus the money-amount parse of every charge.
#include <benchmark/benchmark.h>

#include "foundation/amount.h"
#include "message/udh.h"

namespace {

const unsigned char kConcat[] = {0x05, 0x00, 0x03, 0x12, 0x03, 0x01};
const unsigned char kConcatPorts[] = {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23,
                                      0xF0, 0x00, 0x03, 0x12, 0x03, 0x01};

// A new header per message, as a decoder makes it.
void BM_UdhParseGenerate(benchmark::State &state) {
    const unsigned char *bytes = state.range(0) ? kConcatPorts : kConcat;
    const int len = state.range(0) ? sizeof kConcatPorts : sizeof kConcat;
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        int consumed;
        udh_t *udh = udh_parse(nullptr, bytes, &consumed, len);
        udh_generate(udh, &out);
        benchmark::DoNotOptimize(out.ptr);
        udh_free(udh);
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_UdhParseGenerate)->Arg(0)->Arg(1);

// The header object reused, as a queue entry updates its own.
void BM_UdhParseIntoGenerate(benchmark::State &state) {
    vbuf_t out;
    vbuf_init0(&out);
    udh_t *udh = udh_create(0);
    for (auto _ : state) {
        int consumed;
        udh = udh_parse(udh, kConcatPorts, &consumed, sizeof kConcatPorts);
        udh_generate(udh, &out);
        benchmark::DoNotOptimize(out.ptr);
    }
    udh_free(udh);
    vbuf_freeptr(&out);
}
BENCHMARK(BM_UdhParseIntoGenerate);

void BM_AmountParse(benchmark::State &state) {
    amount_t a;
    for (auto _ : state) {
        benchmark::DoNotOptimize(amount_parseptr(&a, "-1234.567890123"));
    }
}
BENCHMARK(BM_AmountParse);

}  // namespace
