// Skein off the message path: merging a message of 10,000 CREDIT records, and
// 10,000 counters changed at once until three nodes on loopback ports hold
// the same totals; the idle worker's CPU time per second as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "policy/skein.h"
#include "ports.h"

namespace {

// Times the merge of one large frame into an offline node, and the spread of 10,000 counters from
// one live node to two others. The frame is put together by hand: a zero byte, a ME field naming
// the sender, then the CREDIT fields; the receiving node has been told of that same sender address
// through sk_contact. Both benchmarks raise the counter values each round, so a pass brings
// changed values and not ones already held.
std::string frame_with_records(int records, double p) {
    std::string f(1, '\0');
    std::string sub;
    char z = 0;
    sk_field_append(&sub, SK_FIELD_I_HAVE_NO_RSA_KEY, &z, 1);
    std::string me = sk_peer_field_data("tcp://127.0.0.1:7002", 2, sub);
    sk_field_append(&f, SK_FIELD_ME, me.data(), me.size());
    // One CREDIT field per counter, one record each: a busy node's message.
    for (int i = 0; i < records; i++) {
        std::string name = "u";
        name += std::to_string(i);
        name += "/charge_balance";
        std::string d = sk_credit_field_data(name, {sk_counter_value_t{"", 2, 0, p, p / 2}});
        sk_field_append(&f, SK_FIELD_CREDIT, d.data(), d.size());
    }
    return f;
}

void BM_MergeCreditField10k(benchmark::State &state) {
    skein_t *sk = sk_init_offline(1, "127.0.0.1:7001");
    sk_contact(sk, "127.0.0.1:7002");
    double p = 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::string f = frame_with_records(10000, p);
        // The first frame carries 1 and 0.5 for each counter, the next 2 and 1. Building it is
        // kept out of the timing.
        p += 1;
        state.ResumeTiming();
        sk_receive_frame(sk, f.data(), f.size(), "127.0.0.1");
    }
    sk_shutdown(&sk);
}
BENCHMARK(BM_MergeCreditField10k)->Unit(benchmark::kMillisecond);

// User plus system time of the whole process, so the worker threads of all nodes in it are
// included.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_ThreeNodes10kCountersConverge(benchmark::State &state) {
    int ports[3] = {vorntest::free_port(), vorntest::free_port(), vorntest::free_port()};
    skein_t *sk[3];
    for (int i = 0; i < 3; i++)
        sk[i] = sk_init(("127.0.0.1:" + std::to_string(ports[i])).c_str(), i + 1, nullptr);
    // Each node is told of the other two; the wait below holds until all three count a full
    // cluster, which keeps its forming out of the timing.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (i != j) sk_contact(sk[i], ("127.0.0.1:" + std::to_string(ports[j])).c_str());
    while (sk_cluster_size(sk[0]) < 3 || sk_cluster_size(sk[1]) < 3 || sk_cluster_size(sk[2]) < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The idle worker: CPU time over two quiet seconds.
    double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Averaged over the two seconds and the three nodes: 0.06 s of CPU time gives 1 percent per
    // node.
    state.counters["idle_cpu_percent"] = (cpu_seconds() - c0) / 2 / 3 * 100;
    double round = 1;
    for (auto _ : state) {
        std::vector<std::string> names;
        for (int i = 0; i < 10000; i++) {
            names.emplace_back("u");
            names.back() += std::to_string(i);
            names.back() += "/charge_balance";
        }
        for (auto &n : names) {
            sk_counter_value_t v{n.c_str(), 1, 0, round, round / 2};
            sk_set_counter(sk[0], &v);
        }
        for (int k = 1; k < 3; k++)
            for (auto &n : names) {
                double p = 0, q = 0;
                // A nonzero result or a value below round means this node has yet to receive the
                // current round; from the second round on, the old value is still found at first.
                while (sk_get_counter(sk[k], n.c_str(), 1, &p, &q) != 0 || p < round)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        round += 1;
    }
    for (auto *s : sk) sk_shutdown(&s);
}
BENCHMARK(BM_ThreeNodes10kCountersConverge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
