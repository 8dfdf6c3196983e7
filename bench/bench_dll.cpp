// DLL connectors.
//   BM_DllHttpExchange  the default HTTP transport: one exchange (the request
//                       a driver encoded, the reply it reads back) against a
//                       local keep-alive endpoint (the HTTP tests' scripted
//                       provider on 127.0.0.1), for one and for eight
//                       instances, each on a connection of its own:
//                       exchanges per second, latency of thread 0 (p50, p99
//                       in microseconds) and process CPU per exchange.
//   BM_DllTcpLoop       the whole instance loop (queue, instance, driver with
//                       a transport of its own, peer, final outcome) of the
//                       DLL tests' line driver against the node line peer
//                       (tests/peers/line) with 1 and 8 instances: a burst
//                       gives msg/s and CPU per message (gateway and peer);
//                       then entries queued at an even pace of half that rate
//                       give the queue-to-outcome latency (p50, p99 in us).
//   BM_DllHttpLoop      the same loop with the DLL tests' driver without a
//                       transport of its own: the default HTTP transport to
//                       the keep-alive scripted endpoint (in this process, so
//                       its CPU counts in cpu_us_per_msg).
//                       Run under `taskset -c 0,1` for the two-core figures.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/load/connload.h"
#include "foundation/url.h"
#include "foundation/vbuftype.h"
#include "httpmock.h"
#include "message/qe.h"
#include "plugins/dll_connector.h"
#include "plugins/httptransport.h"

namespace {

std::unique_ptr<httpmock_t> endpoint;
std::mutex setup_lock;
std::vector<double> latencies;  // thread 0, microseconds
double cpu_start = 0;

double cpu_secs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

connector_t *make_connector(int no) {
    static std::atomic<int> n{0};
    const std::string addr = "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/sms";
    const std::string name = "bdll" + std::to_string(no) + "_" + std::to_string(++n);
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_DLL;
        d->hooks = connector_hooks_t{};
        url_t *u = url_create(addr.c_str());
        free(d->address);
        d->address = strdup(addr.c_str());
        free(d->url);
        d->url = strdup(vbuf_notnull(&u->path));
        free(d->urlhost);
        d->urlhost = strdup(vbuf_notnull(&u->host));
        url_free(u);
    });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

void BM_DllHttpExchange(benchmark::State &state) {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    {
        std::lock_guard<std::mutex> g(setup_lock);
        if (!endpoint) {
            testsupport_init();
            endpoint = std::make_unique<httpmock_t>();
            endpoint->set_default({mock_action_t::ANSWER, mock_reply(200, "SMSC-ID")});
        }
        c = make_connector(state.thread_index());
        cc = connectorchild_create(c, 0);
    }
    if (test_connect(cc, endpoint->port()) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    httptransport_init(cc);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    if (state.thread_index() == 0) {
        latencies.clear();
        cpu_start = cpu_secs();
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vbuf_init(arg->vbuf);
        vbuf_append(arg->vbuf, "to=4912345&text=hello");
        arg->smscop = 2;
        arg->flags = 0;
        if (httptransport_write(cc, arg) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        vbuf_init(arg->vbuf);
        if (httptransport_read(cc, arg) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        if (state.thread_index() == 0)
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
    }
    dll_encoder_arg_free(arg);
    httptransport_free(cc);
    {
        std::lock_guard<std::mutex> g(setup_lock);
        connector_disconnect(cc);
        connectorchild_destroy(cc);
        test_remove(c);
    }
    if (state.thread_index() == 0) {
        const double total = static_cast<double>(state.iterations()) * state.threads();
        state.SetItemsProcessed(static_cast<int64_t>(total));
        state.counters["cpu_us_per_msg"] = (cpu_secs() - cpu_start) * 1e6 / std::max(1.0, total);
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            state.counters["p50_us"] = latencies[latencies.size() / 2];
            state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        }
    }
}
BENCHMARK(BM_DllHttpExchange)->Threads(1)->UseRealTime();
BENCHMARK(BM_DllHttpExchange)->Threads(8)->UseRealTime();

// --- the instance loop with the line driver -------------------------------------

using clock_type = std::chrono::steady_clock;

// The node line peer, fed on standard input so that it ends with us.
struct node_peer_t {
    pid_t pid = -1;
    int in = -1;
    int port = 0;
    node_peer_t() {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/peers/line/line_peer.cjs";
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);
            close(from[0]);
            execlp("node", "node", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in = to[1];
        FILE *f = fdopen(from[0], "r");
        if (f == nullptr || fscanf(f, "%d", &port) != 1) port = 0;
        if (f != nullptr) fclose(f);
    }
    ~node_peer_t() {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // User and system CPU of the peer so far, in seconds.
    double cpu() const {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE *f = fopen(path, "r");
        if (f == nullptr) return 0;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char *p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (p == nullptr ||
            sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
            return 0;
        return static_cast<double>(ut + st) / sysconf(_SC_CLK_TCK);
    }
};

// Fills the connector's driver table from the library, as the section loader
// does for LIBRARY.
void attach_driver(connector_t *c, void *h, const char *config) {
    auto setup = reinterpret_cast<int (*)(const char *, connector_t *)>(dlsym(h, "driver_setup"));
    protodriver_t *d = c->protodriver;
    d->flags = setup(config, c);
    d->encodemessage =
        reinterpret_cast<decltype(d->encodemessage)>(dlsym(h, "driver_encodemessage"));
    d->funcexists[28] = d->encodemessage != nullptr;
    if ((d->flags & DLL_DRIVER_OWN_TRANSPORT) == 0) return;  // the default HTTP one
    d->transport_init = reinterpret_cast<decltype(d->transport_init)>(dlsym(h, "transport_init"));
    d->transport_free = reinterpret_cast<decltype(d->transport_free)>(dlsym(h, "transport_free"));
    d->write2 = reinterpret_cast<decltype(d->write2)>(dlsym(h, "transport_write2"));
    d->read2 = reinterpret_cast<decltype(d->read2)>(dlsym(h, "transport_read2"));
    d->funcexists[33] = d->transport_init != nullptr;
    d->funcexists[34] = d->transport_free != nullptr;
    d->funcexists[36] = d->write2 != nullptr;
    d->funcexists[38] = d->read2 != nullptr;
}

// Queue and outcome times by entry number ("L<n>").
std::vector<clock_type::time_point> queued_at, ended_at;
std::atomic<long> ended{0};
std::atomic<long> failed{0};

void on_end(connectorchild_t *, QE *qe, int status) {
    const char *id = qe_option_get(qe, QSP_KW_ID);
    const long n = id != nullptr ? atol(id + 1) : -1;
    if (n >= 0 && n < static_cast<long>(ended_at.size())) ended_at[n] = clock_type::now();
    if (status != QSP_STATUS_DELIVERED) failed++;
    ended++;
}

void queue_one(list_t *queue, connector_t *c, long n) {
    QE *qe = qe_create();
    char id[32];
    snprintf(id, sizeof id, "L%ld", n);
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    qe->dlr_post_response = on_end;
    queued_at[n] = clock_type::now();
    list_insert(queue, qe);
    connector_wakeup(c, 0);
}

bool wait_ended(long target, int ms) {
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    while (ended.load() < target) {
        if (clock_type::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The loop of one connector with the driver in lib (configuration config)
// against the peer at port; peer_cpu gives the peer's CPU seconds so far.
void run_loop(benchmark::State &state, const char *lib_path, const char *config, int port,
              const std::function<double()> &peer_cpu) {
    const int instances = static_cast<int>(state.range(0));
    constexpr long WARM = 200, BURST = 20000, PACED_MAX = 20000;
    void *lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        state.SkipWithError(dlerror());
        return;
    }
    const connector_timing_t saved = connector_timing;
    connector_timing.start_delay_ms = 0;
    queued_at.assign(WARM + BURST + PACED_MAX, {});
    ended_at.assign(queued_at.size(), {});
    ended = 0;
    failed = 0;
    static std::atomic<int> seq{0};
    const std::string name = "bloop" + std::to_string(++seq);
    const std::string addr = "http://127.0.0.1:" + std::to_string(port) + "/sms";
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_DLL;
        d->hooks = connector_hooks_t{};
        d->idletimeout = 60;
        d->retrytime = 0;
        d->smscop = 1;
        d->qemaxtries = 1;
        free(d->address);
        d->address = strdup(addr.c_str());
        free(d->url);
        d->url = strdup("/sms");
        free(d->urlhost);
        d->urlhost = strdup("127.0.0.1");
        dll_install(d);
    });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    attach_driver(c, lib, config);
    c->instances.store(instances);
    connector_register_outgoing(c);
    list_t *queue = connector_getqueue_for(c, 1, nullptr, nullptr);
    long n = 0;
    for (auto _ : state) {
        // Warm-up: every instance connected and the peer's JIT settled.
        for (; n < WARM; n++) queue_one(queue, c, n);
        if (!wait_ended(WARM, 20000)) {
            state.SkipWithError("warm-up entries did not end");
            break;
        }
        svcjournal_take();
        // Burst: as fast as the instances go.
        const double cpu0 = cpu_secs(), peer0 = peer_cpu();
        const auto t0 = clock_type::now();
        for (long i = 0; i < BURST; i++, n++) queue_one(queue, c, n);
        if (!wait_ended(WARM + BURST, 120000)) {
            state.SkipWithError("burst entries did not end");
            break;
        }
        const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        const double rate = BURST / secs;
        state.counters["msg_per_s"] = rate;
        state.counters["cpu_us_per_msg"] = (cpu_secs() - cpu0) * 1e6 / BURST;
        state.counters["peer_cpu_us_per_msg"] = (peer_cpu() - peer0) * 1e6 / BURST;
        svcjournal_take();
        // Half load: an even pace for about two seconds.
        const double half = rate / 2;
        const long paced = std::min(PACED_MAX, std::max(200L, static_cast<long>(half * 2)));
        const auto gap = std::chrono::duration_cast<clock_type::duration>(
            std::chrono::duration<double>(1.0 / half));
        const long first = n;
        auto next = clock_type::now();
        for (long i = 0; i < paced; i++, n++) {
            std::this_thread::sleep_until(next);
            queue_one(queue, c, n);
            next += gap;
        }
        if (!wait_ended(first + paced, 60000)) {
            state.SkipWithError("paced entries did not end");
            break;
        }
        std::vector<double> lat;
        for (long i = first; i < first + paced; i++)
            lat.push_back(
                std::chrono::duration<double, std::micro>(ended_at[i] - queued_at[i]).count());
        std::sort(lat.begin(), lat.end());
        state.counters["half_load_msg_per_s"] = half;
        state.counters["p50_us"] = lat[lat.size() / 2];
        state.counters["p99_us"] = lat[lat.size() * 99 / 100];
        state.counters["failed"] = static_cast<double>(failed.load());
        svcjournal_take();
    }
    test_remove(c);
    test_stop_threads(c, 10000);
    connector_timing = saved;
}

void BM_DllTcpLoop(benchmark::State &state) {
    testsupport_init();
    node_peer_t peer;
    if (peer.port == 0) {
        state.SkipWithError("the node line peer did not start");
        return;
    }
    run_loop(state, VORN_BENCH_DRV_TCP, "", peer.port, [&] { return peer.cpu(); });
}
BENCHMARK(BM_DllTcpLoop)->ArgName("instances")->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

// The same loop with the DLL tests' driver without a transport of its own:
// the default HTTP transport against the keep-alive scripted endpoint, which
// runs in this process (its CPU is in cpu_us_per_msg).
void BM_DllHttpLoop(benchmark::State &state) {
    testsupport_init();
    httpmock_t peer;
    peer.set_default({mock_action_t::ANSWER, mock_reply(200, "SMSC-ID")});
    run_loop(state, VORN_BENCH_DRV_HTTP, "more=1", peer.port(), [] { return 0.0; });
}
BENCHMARK(BM_DllHttpLoop)->ArgName("instances")->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

}  // namespace
