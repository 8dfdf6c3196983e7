// Script-server messages: encoding and decoding of a CALL with 20 options,
// a call's round trip through the stand-in server, and start to ALIVE.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/wvi/cbor.h"
#include "plugins/wvi/client.h"

namespace {

QE *call_entry() {
    qsp_init_options();
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_DESTADDR, "491701234567");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4930123456");
    qe_option_add(qe, QSP_KW_MESSAGE, "A message of moderate length for the benchmark");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_add(qe, QSP_KW_ROUTE, "route-a");
    // Twelve options under one keyword join the five single ones above, 17 added here.
    for (int i = 0; i < 12; i++) qe_option_add(qe, QSP_KW_SMPPOPTION, "0x1400:0102");
    return qe;  // with MSGTYPE, STATUS and QPRIORITY: 20 options
}

// The record holds the entry by raw pointer, so the entry must stay alive while the record is
// serialized. The benchmarks free the entry themselves.
std::unique_ptr<wvi_data_t> call_record(QE *qe) {
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    d->function_name = "before_receive";
    d->qe_client = qe;
    wvi_append_string(&d->connector, "name", "smsc1", -1);
    wvi_append_int(&d->connector, "instance", 0);
    return d;
}

void BM_EncodeCall(benchmark::State &state) {
    QE *qe = call_entry();
    auto d = call_record(qe);
    std::string out;
    for (auto _ : state) {
        wvi_serialize(d.get(), &out, 4);
        benchmark::DoNotOptimize(out.data());
    }
    qe_free(qe);
}
BENCHMARK(BM_EncodeCall);

void BM_DecodeCall(benchmark::State &state) {
    QE *qe = call_entry();
    auto d = call_record(qe);
    std::string out;
    // Encoded once outside the loop, so only decoding and the release of the decoded record are
    // timed.
    wvi_serialize(d.get(), &out, 4);
    for (auto _ : state) {
        std::unique_ptr<wvi_data_t> back(wvi_deserialize(out.data(), out.size()));
        benchmark::DoNotOptimize(back.get());
    }
    qe_free(qe);
}
BENCHMARK(BM_DecodeCall);

// Creates the script on the first call and returns the same path afterwards. mkdtemp writes the
// final name into its argument, which is why the template is a local array and not a literal.
std::string script() {
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/bench-wvi-XXXXXX";
        path = std::string(mkdtemp(tmpl)) + "/b.pl";
        std::ofstream(path) << "mask 2\n";
    }
    return path;
}

void BM_RoundTrip(benchmark::State &state) {
    QE *qe = call_entry();
    auto d = call_record(qe);
    wvi_client_t *c = wvi_client_create(VORN_WVI_STUB, "bench", script().c_str());
    if (c == nullptr || wvi_start(c) != 0) {
        state.SkipWithError("no server");
        return;
    }
    // The server stays up across iterations, so its start is not part of the figure.
    for (auto _ : state) benchmark::DoNotOptimize(wvi_cmd(c, d.get(), nullptr));
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    wvi_cmd(c, bye.get(), nullptr);
    wvi_client_free(c);
    qe_free(qe);
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

void BM_StartToAlive(benchmark::State &state) {
    wvi_client_set_timeouts(-1, -1, 0);
    wvi_client_t *c = wvi_client_create(VORN_WVI_STUB, "bench", script().c_str());
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    for (auto _ : state) {
        if (wvi_start(c) != 0) state.SkipWithError("no server");
        // Ending the server is kept out of the timing; it has to happen here because the next
        // iteration starts it again.
        state.PauseTiming();
        wvi_cmd(c, bye.get(), nullptr);
        state.ResumeTiming();
    }
    wvi_client_free(c);
}
BENCHMARK(BM_StartToAlive)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
