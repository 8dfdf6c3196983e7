// bench_ucp_intake: operation 51 submissions from UCP clients through a
// real vornd (intake_load.h): one session with windows of 10 and 99 (UCP's
// transaction numbers are two digits), eight sessions, and paced for the
// p99 of the submit-to-ACK time.
//
//   VORN_BENCH_VORND=build/bench/src/daemon/vornd VORN_BENCH_CPUS=0-1
//       build/bench/bench/bench_ucp_intake
// Aims: one session with a window of 100 at 10,000 submissions/s, and
// 20,000/s from several sessions, on 2 CPUs.
#include "../tests/protocols/ucp_support.h"
#include "intake_load.h"

namespace {

std::string login(const std::string &user, const std::string &password) {
    return ucptest::record(0, 'O', 60, user + "///1/" + ucptest::hex(password) + "//0100//////");
}

std::string submit(int trn, long n) {
    // AdC, OAdC, then empty fields up to MT 3 and the text.
    return ucptest::record(
        trn, 'O', 51,
        "4670" + std::to_string(1000000 + n % 1000000) + "/4611/" + ucptest::empty_fields(16) +
            "3//" + ucptest::hex("intake " + std::to_string(n)) + ucptest::empty_fields(13));
}

size_t answer(const std::string &buf, int *trn, bool *ok) {
    size_t s = buf.find(ucptest::STX), e = buf.find(ucptest::ETX, s);
    if (s == std::string::npos || e == std::string::npos) return 0;
    const ucptest::parsed_t p = ucptest::parse(buf.substr(s, e - s + 1));
    *trn = p.ot == 51 ? p.trn : -1;
    *ok = p.ok && p.o_r == 'R' && p.data.rfind("A/", 0) == 0;
    return e + 1;
}

const intakeload::codec_t kUcp = {"bench_ucp_intake", "UCP", 100, login, submit, answer};

void BM_UcpIntake(benchmark::State &state) {
    intakeload::run(state, kUcp);
}
BENCHMARK(BM_UcpIntake)->Apply(intakeload::cases);

}  // namespace
