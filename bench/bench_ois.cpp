// OIS codec: the per-operation cost of a 160-character SUBMITSM.
//   BM_OisEncodeSubmit  the operation (addresses, validity, report request,
//                       escaped text) encoded, header and body, into a
//                       stack buffer (target >= 1,000,000/s per core, no
//                       heap allocation: "allocs" per operation).
//   BM_OisParseSubmit   the same bytes parsed, header and body, into an
//                       operation over the session's 4096-octet buffer.
//   BM_OisRoundTrip/W/T  SUBMITSM round trips between our outgoing and
//                         incoming connectors on 127.0.0.1 with W operations
//                         outstanding (target >= 5,000/s with W = 10);
//                         "cpu_us_per_msg" is the CPU of both sides; T = 1
//                         keeps the message-id store on /dev/shm (its sync
//                         per id otherwise bounds the rate).
//   BM_OisIntake/S/W/R    SUBMITSM from S clients with W outstanding each
//                         through a real vornd (intake_load.h; set
//                         VORN_BENCH_VORND, VORN_BENCH_CPUS=0-1): aim
//                         20,000/s from several sessions on 2 CPUs.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.h"
#include "intake_load.h"
#include "roundtrip.h"
#include "core/load/connload.h"
#include "protocols/ois/ois.h"

namespace {

void set(vbuf_t *v, const std::string &s) {
    vbuf_freeptr(v);
    vbuf_init0(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

void fill_submit(ois_op_t *op) {
    op->header.operation = OIS_SUBMITSM;
    op->header.trn = 0x0102;
    set(&op->msisdn, "46701234567");
    op->dest_addr_ton = 1;
    op->dest_addr_npi = 1;
    set(&op->orig_addr, "46709876543");
    op->orig_addr_ton = 1;
    op->orig_addr_npi = 1;
    op->sme_ref_no = 0x01020304;
    op->vp_type = 2;
    op->vp_relative = 0xA7;
    op->status_report_request = 255;
    set(&op->sm_text, std::string(160, 'x'));
}

std::string encoded_submit() {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    fill_submit(&op);
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(&op, &out);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    ois_op_clear(&op);
    return s;
}

void BM_OisEncodeSubmit(benchmark::State &state) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    fill_submit(&op);
    long allocs = 0;
    for (auto _ : state) {
        char obuf[OIS_HEADER_LEN + OIS_MAX_BODY];
        vbuf_t out;
        counting = true;
        const long before = allocations;
        vbuf_initbuf(&out, obuf, sizeof obuf);
        const int rc = ois_encode_pdu(&op, &out);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.len);
        vbuf_freeptr(&out);
        allocs += allocations - before;
        counting = false;
    }
    ois_op_clear(&op);
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OisEncodeSubmit);

void BM_OisParseSubmit(benchmark::State &state) {
    const std::string wire = encoded_submit();
    long allocs = 0;
    for (auto _ : state) {
        char buf[OIS_MAX_BODY];
        ois_op_t op;
        counting = true;
        const long before = allocations;
        ois_op_init(&op, buf, sizeof buf);
        ois_parse_header(reinterpret_cast<const unsigned char *>(wire.data()), &op.header);
        vbuf_append2(&op.data, wire.data() + OIS_HEADER_LEN,
                     static_cast<int>(wire.size()) - OIS_HEADER_LEN);
        const int rc = ois_parse_data(nullptr, &op);
        benchmark::DoNotOptimize(rc);
        ois_op_clear(&op);
        allocs += allocations - before;
        counting = false;
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OisParseSubmit);

void BM_OisRoundTrip(benchmark::State &state) {
    roundtrip::run(state, "bench_ois", CONNPROTO_OIS, 0, ois_install);
}
BENCHMARK(BM_OisRoundTrip)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- intake through a real vornd ----------------------------------------------

std::string encoded(ois_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_pdu(op, &out);
    std::string s(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    ois_op_clear(op);
    return s;
}

std::string intake_login(const std::string &user, const std::string &password) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    op.header.operation = OIS_LOGIN;
    set(&op.username, user);
    std::string padded = password;
    padded.resize(OIS_PASSWORD_LEN, ' ');
    set(&op.password, padded);
    return encoded(&op);
}

std::string intake_submit(int trn, long n) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    fill_submit(&op);
    op.header.trn = static_cast<uint32_t>(trn);
    set(&op.msisdn, "4670" + std::to_string(1000000 + n % 1000000));
    set(&op.sm_text, "intake " + std::to_string(n));
    op.status_report_request = 0;
    return encoded(&op);
}

// A response: its RESULT 0 accepts.
size_t intake_answer(const std::string &buf, int *trn, bool *ok) {
    if (buf.size() < static_cast<size_t>(OIS_HEADER_LEN)) return 0;
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    ois_parse_header(reinterpret_cast<const unsigned char *>(buf.data()), &op.header);
    const size_t whole = static_cast<size_t>(OIS_HEADER_LEN) + op.header.datalen;
    if (buf.size() < whole) {
        ois_op_clear(&op);
        return 0;
    }
    vbuf_append2(&op.data, buf.data() + OIS_HEADER_LEN, op.header.datalen);
    const bool parsed = ois_parse_data(nullptr, &op) == 0;
    *trn = op.header.vorn_op == OIS_SUBMITSM + OIS_RESP ? static_cast<int>(op.header.trn) : -1;
    *ok = parsed && op.header.result != 0 && op.result == 0;
    ois_op_clear(&op);
    return whole;
}

const intakeload::codec_t kOis = {"bench_ois",  "OIS",         1000,
                                  intake_login, intake_submit, intake_answer};

void BM_OisIntake(benchmark::State &state) {
    intakeload::run(state, kOis);
}
BENCHMARK(BM_OisIntake)->Apply(intakeload::cases);

}  // namespace
