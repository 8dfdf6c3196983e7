// Address and message rules of the policy area.
//   BM_ConditionsMatch   a condition line of 5 plain conditions against one
//                        message (target under 1 us).
//   BM_AclGet            one address looked up in a black list of 100,000
//                        exact entries (target under 2 us).
//   BM_AclLoad           reading that list from its file (target under 1 s).
//   BM_SublistExec       3 substitution commands on one address (target
//                        under 5 us).
//   BM_MasqueradeRoundTrip  masquerading 12 digits and restoring them
//                        (target under 200 ns).
//   BM_Admission         the admission rule of a listener with 1,000 ACCESS
//                        entries, the peer covered by the last one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "message/qe.h"
#include "message/qsp.h"
#include "policy/acl.h"
#include "policy/conditions.h"
#include "policy/ipaccess.h"
#include "policy/rewrite.h"

namespace {

void BM_ConditionsMatch(benchmark::State &state) {
    qsp_init_options();
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_DESTADDR, "46701234567");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_addint(qe, QSP_KW_MSGTYPE, 1);
    qe_option_add(qe, QSP_KW_ROUTE, "smsc1");
    pbuf_t *c = conditions_parse("DESTADDR^467,SOURCEADDR=4611,MSGTYPE=1,DESTADDR$567,ROUTE^sms");
    for (auto _ : state) benchmark::DoNotOptimize(conditions_match(c, qe));
    conditions_free(c);
    qe_free0(qe);
}
BENCHMARK(BM_ConditionsMatch);

std::string acl_file() {
    static std::string path = [] {
        std::string p = "/tmp/bench_policy_acl_" + std::to_string(getpid());
        std::ofstream f(p);
        for (int i = 0; i < 100000; i++) f << (46700000000LL + i * 7) << "\tREJECT\n";
        atexit([] { unlink(("/tmp/bench_policy_acl_" + std::to_string(getpid())).c_str()); });
        return p;
    }();
    return path;
}

void BM_AclLoad(benchmark::State &state) {
    std::string p = acl_file();
    for (auto _ : state) acl_destroy(acl_load(p.c_str(), ACL_TYPE_BLACK));
}

void BM_AclGet(benchmark::State &state) {
    std::string p = acl_file();
    acl_t *acl = acl_load(p.c_str(), ACL_TYPE_BLACK);
    char addr[32];
    long i = 0;
    for (auto _ : state) {
        snprintf(addr, sizeof addr, "%lld", 46700000000LL + (i++ % 100000) * 7);
        benchmark::DoNotOptimize(xacl_get(acl, addr, ACL_USER_SOURCEADDR));
    }
    acl_destroy(acl);
}
BENCHMARK(BM_AclGet);
BENCHMARK(BM_AclLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SublistExec(benchmark::State &state) {
    sublist_t *l = nullptr;
    sublist_append(&l, "s/^00//", -1);
    sublist_append(&l, "s/^\\+//", -1);
    sublist_append(&l, "s/^0/46/", -1);
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) benchmark::DoNotOptimize(sublist_exec(l, "0046701234567", &out));
    vbuf_freeptr(&out);
    sublist_free(l);
}
BENCHMARK(BM_SublistExec);

void BM_MasqueradeRoundTrip(benchmark::State &state) {
    const char in[] = "467012345678";
    char masked[32], back[32];
    for (auto _ : state) {
        int mlen = 22, blen = 32;
        masquerade("Akz3e", in, 12, masked, &mlen);
        demasquerade("Akz3e", masked, mlen, back, &blen);
        benchmark::DoNotOptimize(back[0]);
    }
}
BENCHMARK(BM_MasqueradeRoundTrip);

void BM_Admission(benchmark::State &state) {
    pbuf_t *access = ipaccess_list_create();
    for (int i = 0; i < 1000; i++) {
        std::string a = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0";
        ipaccess_add(access, a.c_str(), 24);
    }
    vorn_ipaddr_t peer{};
    auto *s4 = reinterpret_cast<sockaddr_in *>(&peer.addr);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, "10.3.249.7", &s4->sin_addr);
    peer.addrlen = sizeof(sockaddr_in);
    for (auto _ : state) benchmark::DoNotOptimize(ipaccess_admit("bench", access, &peer));
    pbuf_free(access);
}
BENCHMARK(BM_Admission);

}  // namespace
