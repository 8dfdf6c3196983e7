// roundtrip: submissions between an outgoing and an incoming connector of
// one protocol in this process, over 127.0.0.1. The client logs in with the
// users-file credentials, keeps up to `window` operations outstanding, and
// each entry ends when the server's answer has been matched. Reports the
// messages per second and the CPU time (both sides) per message.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "core/user/usersession.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "config/settings.h"
#include "protocol_env.h"
#include "smpp_session.h"
#include "store/scts.h"
#include "store/seqno.h"

namespace roundtrip {

inline std::atomic<long> ended{0}, failed{0};
inline std::atomic<int> first_failure{0};
inline void count_end(connectorchild_t *, QE *, int status) {
    if (status != 0 && failed++ == 0) first_failure = status;
    ended++;
}

inline double cpu_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline QE *make_qe(int n) {
    QE *qe = qe_create();
    char id[16];
    snprintf(id, sizeof id, "R%d", n);
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello world");
    qe_option_replaceint(qe, QSP_KW_CHARCODE, 1);
    return qe;
}

// Message ids come from a store synced once per id; with on set they come
// from a store on /dev/shm, where the sync costs nothing, which leaves the
// protocol's own cost.
inline void ids_on_tmpfs(bool on) {
    // Plain arrays: they outlive the exit handler that switches back.
    static char saved[4096], shm[64];
    if (on == (shm[0] != '\0')) return;
    qe_seqno_shutdown();
    if (on) {
        snprintf(saved, sizeof saved, "%s", spooldir);
        snprintf(shm, sizeof shm, "/dev/shm/vorn-bench-XXXXXX");
        if (mkdtemp(shm) == nullptr) shm[0] = '\0';
        spooldir = shm[0] != '\0' ? shm : saved;
    } else {
        spooldir = saved;
        char cmd[128];
        snprintf(cmd, sizeof cmd, "rm -rf '%s'", shm);
        if (system(cmd) != 0) {
        }
        shm[0] = '\0';
    }
    qe_seqno_init(nullptr, BACKEND_TC);
}

// install: the protocol's settings installer; protocol its number.
inline void run(benchmark::State &state, const char *base, int protocol, int subprotocol,
                int (*install)(connector_settings_t *)) {
    testsupport_init();
    // Message ids, the queue-entry store and the orphan queue as the
    // protocol tests have them; the SMS-centre side stamps each submission
    // per destination.
    static const bool stamps = [] {
        static vorntest::ProtocolEnvironment env("bench");
        env.SetUp();
        std::atexit([] {
            ids_on_tmpfs(false);
            env.TearDown();
        });
        scts_db_setbackend(BACKEND_TC);
        scts_db_init();
        return true;
    }();
    (void)stamps;
    ids_on_tmpfs(state.range(1) != 0);
    timing_override fast(0, 0, 100, 20);
    const int window = static_cast<int>(state.range(0));
    static int n = 0;
    const std::string suffix = std::to_string(n++);
    const std::string users = smpp_test_users("benchuser benchp\n");
    connector_t *server = test_connector(std::string(base) + "in" + suffix, CONNECTOR_TYPE_INCOMING,
                                         0, [&](connector_settings_t *d) {
                                             d->protocol = protocol;
                                             d->subprotocol = subprotocol;
                                             d->mode = 3;
                                             d->smscop = 1;
                                             install(d);
                                         });
    accessuser_load(server, users.c_str());
    server->instances.store(2);
    connector_register_incoming(server);
    const std::string address = "127.0.0.1:" + std::to_string(smpp_test_port(server));
    connector_t *client =
        test_connector(std::string(base) + "out" + suffix, CONNECTOR_TYPE_OUTGOING, 0,
                       [&](connector_settings_t *d) {
                           d->protocol = protocol;
                           d->subprotocol = subprotocol;
                           d->mode = 3;
                           d->smscop = 1;
                           d->opsmaxoutstanding = window;
                           d->opsmaxpending = window;
                           free(d->address);
                           d->address = strdup(address.c_str());
                           d->persistent_instances = 1;
                           qsp_option_add(&d->oh_default, QSP_KW_USERNAME, "benchuser");
                           qsp_option_add(&d->oh_default, QSP_KW_PASSWORD, "benchp");
                           install(d);
                       });
    connector_setflags(client, 0, CONNECTOR_F0_STATIC);
    url_free(client->full_url);
    client->full_url = url_create(address.c_str());
    client->instances.store(1);
    connector_register_outgoing(client);
    connectorchild_t *cc = nullptr;
    const bool bound = test_wait(
        [&] {
            cc = connector_getchild(client, 0);
            return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_BOUND;
        },
        5000);
    if (!bound) {
        state.SkipWithError("the client did not log in");
        smpp_test_stop(client);
        smpp_test_stop(server);
        return;
    }
    constexpr int BATCH = 2000;
    list_t *queue = connector_getqueue_for(client, 1, nullptr, nullptr);
    int k = 0;
    const double cpu0 = cpu_now();
    for (auto _ : state) {
        const long target = ended.load() + BATCH;
        for (int i = 0; i < BATCH; i++) {
            QE *qe = make_qe(k++);
            // Called once, when the answer is matched (the report hook
            // would be called again at the entry's end).
            qe->post_response = count_end;
            list_insert(queue, qe);
        }
        cc_wakeup(cc, 0);
        // Sleeping, not spinning: the CPU figure is the connectors' own.
        while (ended.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double cpu = cpu_now() - cpu0;
    // A refused submission ends as fast as an accepted one: none may count.
    if (failed.load() != 0) {
        const std::string why =
            std::to_string(failed.load()) + " of " + std::to_string(ended.load()) +
            " submissions failed, the first with status " + std::to_string(first_failure.load());
        state.SkipWithError(why.c_str());
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations() * BATCH);
    smpp_test_stop(client);
    smpp_test_stop(server);
}

}  // namespace roundtrip
