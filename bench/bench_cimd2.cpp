// CIMD2 codec: the per-operation cost of a 160-character SUBMIT_MESSAGE.
//   BM_Cimd2EncodeSubmit  the operation (addresses, text, validity, report
//                         request, priority) framed with its checksum into a
//                         stack buffer (target >= 1,000,000/s per core, no
//                         heap allocation: "allocs" per operation).
//   BM_Cimd2ParseSubmit   the header and parameter part of the same frame
//                         parsed into an operation over the session's
//                         4096-byte buffer.
//   BM_Cimd2RoundTrip/W/T  SUBMIT_MESSAGE round trips between our outgoing and
//                         incoming connectors on 127.0.0.1 with W operations
//                         outstanding (target >= 5,000/s with W = 10);
//                         "cpu_us_per_msg" is the CPU of both sides; T = 1
//                         keeps the message-id store on /dev/shm (its sync
//                         per id otherwise bounds the rate).
//   BM_Cimd2Intake/S/W/R  SUBMIT_MESSAGE from S clients with W outstanding
//                         each through a real vornd (intake_load.h; set
//                         VORN_BENCH_VORND, VORN_BENCH_CPUS=0-1): aim
//                         20,000/s from several sessions on 2 CPUs.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.h"
#include "cimd2frame.h"
#include "intake_load.h"
#include "roundtrip.h"
#include "protocols/cimd2/cimd2.h"

namespace {

void text(vbuf_t *f, const std::string &s) {
    vbuf_append2(f, s.data(), static_cast<int>(s.size()));
}

void fill_submit(cimd2_op_t *op) {
    op->header = {7, CIMD2_SUBMIT_MESSAGE};
    text(&op->field_destaddr, "46701234567");
    text(&op->field_origaddr, "46709876543");
    text(&op->field_userdata, std::string(160, 'x'));
    op->field_status_report_req = 63;
    op->field_vprel = 167;
    op->field_priority = 1;
}

std::string encoded_submit() {
    char buf[CIMD2_READ_BUFFER];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(&op, &out, 0);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    cimd2_op_clear(&op);
    return s;
}

void BM_Cimd2EncodeSubmit(benchmark::State &state) {
    char buf[CIMD2_READ_BUFFER];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    fill_submit(&op);
    long allocs = 0;
    for (auto _ : state) {
        char obuf[CIMD2_READ_BUFFER];
        vbuf_t out;
        counting = true;
        const long before = allocations;
        vbuf_initbuf(&out, obuf, sizeof obuf);
        cimd2_encode_pdu(&op, &out, 0);
        benchmark::DoNotOptimize(out.len);
        vbuf_freeptr(&out);
        allocs += allocations - before;
        counting = false;
    }
    cimd2_op_clear(&op);
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Cimd2EncodeSubmit);

void BM_Cimd2ParseSubmit(benchmark::State &state) {
    const std::string frame = encoded_submit();
    // STX, the header up to its TAB, the parameters and the checksum; the
    // reader hands the parser what lies between the header and ETX.
    const size_t tab = frame.find('\t');
    const std::string header = frame.substr(1, tab);
    const std::string data = frame.substr(tab + 1, frame.size() - tab - 2);
    long allocs = 0;
    for (auto _ : state) {
        char buf[CIMD2_READ_BUFFER];
        cimd2_op_t op;
        counting = true;
        const long before = allocations;
        cimd2_op_init(&op, buf, sizeof buf);
        int rc = cimd2_parse_header2(&op, header.data(), static_cast<int>(header.size()), 0);
        vbuf_append2(&op.data, data.data(), static_cast<int>(data.size()));
        rc |= cimd2_parse_data2(&op, 0, "(bench,0)");
        benchmark::DoNotOptimize(rc);
        cimd2_op_clear(&op);
        allocs += allocations - before;
        counting = false;
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Cimd2ParseSubmit);

void BM_Cimd2RoundTrip(benchmark::State &state) {
    roundtrip::run(state, "bench_cimd2", CONNECTOR_PROTOCOL_CIMD2, 0, cimd2_install);
}
BENCHMARK(BM_Cimd2RoundTrip)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- intake through a real vornd ----------------------------------------------

std::string intake_login(const std::string &user, const std::string &password) {
    return cimd2_frame("01:001\t010:" + user + "\t011:" + password + "\t");
}

std::string intake_submit(int trn, long n) {
    char head[16];
    snprintf(head, sizeof head, "03:%03d\t", trn);
    return cimd2_frame(std::string(head) + "021:4670" + std::to_string(1000000 + n % 1000000) +
                       "\t023:4611\t033:intake " + std::to_string(n) + "\t");
}

// A response: its operation decides what it answers; error 900 refuses.
size_t intake_answer(const std::string &buf, int *trn, bool *ok) {
    size_t s = buf.find('\x02'), e = buf.find('\x03', s);
    if (s == std::string::npos || e == std::string::npos) return 0;
    const std::string rec = buf.substr(s, e - s + 1);
    int op = 0, n = -1;
    sscanf(rec.c_str(), "\x02%d:%d", &op, &n);
    *trn = op == 53 ? n : -1;
    *ok = (op == 51 || op == 53) && cimd2_param(rec, "900").empty();
    return e + 1;
}

const intakeload::codec_t kCimd2 = {"bench_cimd2", "CIMD2",       256,
                                    intake_login,  intake_submit, intake_answer};

void BM_Cimd2Intake(benchmark::State &state) {
    intakeload::run(state, kCimd2);
}
BENCHMARK(BM_Cimd2Intake)->Apply(intakeload::cases);

}  // namespace
