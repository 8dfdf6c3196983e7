// HTTP API parameters: the per-request cost of reading them.
//   BM_PostdataForm  a 200-byte form query of "/bin/send" (credentials, one
//                    destination, source, a 100-character text with
//                    escapes, DLR) parsed and freed (target < 1 us).
//   BM_PostdataJson  the same parameters as a JSON object (target < 3 us).
#include <benchmark/benchmark.h>

#include <string>

#include "http/postdata.h"
#include "message/qsp.h"

namespace {

const std::string kText(100, 'x');

std::string form() {
    return "USERNAME=relayuser&PASSWORD=relaypassword&SOURCEADDR=4915100000001&DESTADDR="
           "4917200000002&DLR=1&MESSAGE=Hello+there%2C+" +
           kText.substr(0, 78) + "%21";
}

std::string json() {
    return R"({"username":"relayuser","password":"relaypassword","sourceaddr":"4915100000001",)"
           R"("destaddr":"4917200000002","dlr":1,"message":"Hello there, )" +
           kText.substr(0, 78) + R"(!"})";
}

void BM_PostdataForm(benchmark::State &state) {
    qsp_init_options();
    const std::string text = form();
    for (auto _ : state) {
        postdata_t *pd = postdata_parse(text.c_str());
        benchmark::DoNotOptimize(pd);
        postdata_free(pd);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PostdataForm);

void BM_PostdataJson(benchmark::State &state) {
    qsp_init_options();
    const std::string text = json();
    for (auto _ : state) {
        postdata_t *pd = postdata_parse_json(text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(pd);
        postdata_free(pd);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PostdataJson);

}  // namespace
