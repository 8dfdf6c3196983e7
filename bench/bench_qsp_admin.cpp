// QSP administration as an operator's tool sees it, one round trip over
// 127.0.0.1 to an in-process QSP connector: GETCONNECTORINFO over 500
// connectors with 10 bound instances each, GETCONNECTORQUEUE of 100 entries
// from a queue of 1,000,000, and DBREQUEST answering 10,000 rows of five
// columns from the private MariaDB server (skipped with a message when the
// server cannot be had). Reports the reply size and the process's peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "conntest.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/route/intake.h"
#include "core/instance/connectors.h"
#include "core/queue/orphans.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "db_env.h"
#include "db_profiles.h"
#include "memstore.h"
#include "message/qsp.h"
#include "policy/access.h"
#include "protocols/qsp/qspcodec.h"
#include "protocols/qsp/qspserver.h"
#include "store/seqno.h"

namespace {

constexpr int kConnectors = 500, kInstances = 10, kRows = 10000;
// The deep queue's length; VORN_BENCH_QUEUED sets another for a quick run.
const int kQueued = getenv("VORN_BENCH_QUEUED") != nullptr ? atoi(getenv("VORN_BENCH_QUEUED")) : 1000000;

// State shared by the three benchmarks: the connector that answers requests, the one that holds
// the deep queue, and the client session to the first. A non-empty setup_error stops all three,
// while a false db_ready stops only the database request.
struct admin_env : bench_db_base {
    connector_t *qsp = nullptr;
    connector_t *sink = nullptr;
    VORNSocket *root = nullptr;
    bool db_ready = false;
    std::string setup_error;
};

// The library may call a benchmark function several times, so the costly setup sits behind
// call_once. An early return from the lambda also counts as done: a failed setup is not retried,
// and its setup_error is reported by each benchmark that asks.
admin_env *env() {
    static std::once_flag once;
    static std::unique_ptr<admin_env> e;
    std::call_once(once, [] {
        e = std::make_unique<admin_env>();
        // With SIGPIPE ignored, a write to a closed connection fails with an error instead of
        // ending the process.
        signal(SIGPIPE, SIG_IGN);
        e->db_ready = bench_db_start(e.get());
        if (!e->db_ready) {
            // Without the database the other operations still run.
            char tmpl[] = "/tmp/vornbenchXXXXXX";
            e->dir = mkdtemp(tmpl);
            setenv("VORNDIR", e->dir.c_str(), 1);
        }
        // spooldir points into the string's own storage, so dir must not be modified or destroyed
        // while spooldir is in use.
        spooldir = const_cast<char *>(e->dir.c_str());
        qsp_init_options();
        testsupport_init();
        qsp_register();
        memstore_install();
        // Ids from a wide window: filling the deep queue is not what is measured.
        std::ofstream(e->dir + "/server.cfg")
            << "IDWINDOW=1000000\n"
            << (e->db_ready ? vorntest::db_section(*e->server, e->account, "main", 1) : "");
        if (!e->db_ready) dynconf3_init();
        // The stream that wrote server.cfg was a temporary, so the file is already flushed and
        // closed when the configuration is read here.
        dynconf3_t *conf = dynconf3_new();
        if (conf == nullptr) {
            e->setup_error = "configuration not read";
            return;
        }
        // A failure here only clears db_ready and leaves setup_error empty, so the listing
        // benchmarks still run.
        if (e->db_ready) e->db_ready = db_createall(conf) == 0;
        dynconf3_use(conf);
        qe_seqno_init(conf, BACKEND_LEVELDB);
        orphans_init();
        connector_totalqueuesize_init();
        if (e->db_ready) {
            std::string err;
            e->server->admin(
                "CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(40), b INT, c VARCHAR(40), "
                "d DATETIME)",
                &err, e->account.database);
            // seq_1_to_10000 is a virtual table of MariaDB's Sequence engine, which lets one
            // statement create all the rows. Row 3, for example, gets name-3, 21, twenty x
            // characters and the fixed date.
            e->server->admin(
                "INSERT INTO t SELECT seq, CONCAT('name-', seq), seq * 7, "
                "REPEAT('x', 20), '2026-12-14 05:00:00' FROM seq_1_to_" +
                    std::to_string(kRows),
                &err, e->account.database);
            if (!err.empty()) e->error = err;
        }

        // The name and password written here have to match those given to qsp_logon below.
        std::ofstream(e->dir + "/users") << "root rootpw ADMIN\n";
        e->sink = test_connector("sink", CONNECTOR_TYPE_OUTGOING, 0);
        e->qsp = test_connector("admin", CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
            d->protocol = CONNPROTO_QSP;
            qsp_install(d);
        });
        if (accessuser_load(e->qsp, (e->dir + "/users").c_str()) != 0) {
            e->setup_error = "users file refused";
            return;
        }
        e->qsp->instances.store(2);
        if (connector_register_incoming(e->qsp) != 0 || e->qsp->fd.nfd <= 0) {
            e->setup_error = "QSP connector not listening";
            return;
        }
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        getsockname(e->qsp->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len);
        // The port is read back from the listening socket and turned from network to host byte
        // order, so the client needs no port number fixed in advance. The cast relies on the
        // listener being IPv4.
        const int port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);

        // Connectors whose instances look bound, as the listing reads them.
        for (int i = 0; i < kConnectors; i++) {
            connector_t *c =
                test_connector("smpp" + std::to_string(i), CONNECTOR_TYPE_INCOMING, 0);
            for (int k = 0; k < kInstances; k++) {
                connectorchild_t *cc = connector_createchild(c);
                if (cc == nullptr) continue;
                // No session stands behind these children; the fields are simply set by hand. The
                // strings are separate heap copies for each child, and the names run from client0
                // to client9 within every connector.
                cc->threadstate = ZUVTHREADSTATE_BOUND;
                cc->bindtype = 3;
                cc->remoteip = strdup("127.0.0.1");
                cc->username = strdup(("client" + std::to_string(k)).c_str());
            }
        }
        // The deep queue.
        connectorchild_t *dummy = connector_getdummychild(e->sink);
        // The entries are made through the sink's dummy child and queued on the sink itself, the
        // connector that the queue benchmark later asks for by name.
        for (int i = 0; i < kQueued; i++) {
            QE *qe = connector_createqe(dummy);
            qe_option_replace(qe, QSP_KW_DESTADDR, "4912345678");
            qe_option_replace(qe, QSP_KW_MESSAGE, "a queued text of some forty characters..");
            connector_addqe(e->sink, qe);
        }

        e->root = qsp_connect("127.0.0.1", port);
        // A zero from qsp_logon is not yet taken as acceptance; the server's answer is read
        // separately below. It must carry code 101 and a return code of 0, and a missing return
        // code reads as -1 and so counts as a refusal.
        if (e->root == nullptr || qsp_logon(e->root, "root", "rootpw") != 0) {
            e->setup_error = "no QSP session";
            return;
        }
        qsp_oh_t oh;
        qsp_oh_init(&oh, 8);
        deadline_t dl;
        deadline_init(50, &dl);
        if (qsp_read_operation_with_deadline(e->root, &oh, &dl) != 101 ||
            qsp_oh_getint(&oh, QSP_KW_RETCODE, -1) != 0)
            e->setup_error = "logon refused";
        qsp_oh_destroy(&oh);
    });
    return e.get();
}

// One request and its reply; the reply's option count, -1 on failure.
int round_trip(VORNSocket *fb, int op, const std::vector<std::pair<int, std::string>> &options,
               size_t *bytes) {
    qsp_oh_t req;
    qsp_oh_init(&req, 8);
    for (const auto &o : options)
        qsp_option_add2(&req, o.first, o.second.data(), static_cast<int>(o.second.size()));
    vbuf_t frame;
    vbuf_init0(&frame);
    // The frame holds its own encoded bytes, so the option list can be released before the frame
    // is sent.
    qsp_encode(op, &req, &frame);
    qsp_oh_destroy(&req);
    int rc = fd_write(fb, vbuf_notnull(&frame), vbuf_length(&frame));
    vbuf_freeptr(&frame);
    if (rc != 0) return -1;
    qsp_oh_t oh;
    qsp_oh_init(&oh, 64);
    deadline_t dl;
    deadline_init(60, &dl);
    rc = qsp_read_operation_with_deadline(fb, &oh, &dl);
    int n = -1;
    // A reply is recognised by the request's code plus 100. With any other result n stays -1 and
    // bytes is left as it was.
    if (rc == op + 100) {
        n = pbuf_size(&oh.options);
        vbuf_t out;
        vbuf_init0(&out);
        // The reader hands back options rather than raw bytes, so the reply's size is found by
        // encoding the options again. This happens inside the timed loop and is part of the
        // reported time.
        qsp_encode(rc, &oh, &out);
        *bytes = static_cast<size_t>(vbuf_length(&out));
        vbuf_freeptr(&out);
    }
    qsp_oh_destroy(&oh);
    return n;
}

// On false the caller must return without entering its loop, since the benchmark has already been
// marked as skipped.
bool ready(benchmark::State &state, admin_env *e) {
    if (e->setup_error.empty()) return true;
    state.SkipWithError(e->setup_error.c_str());
    return false;
}

void report(benchmark::State &state, int options, size_t bytes) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["options"] = options;
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is the peak of the whole
    // process, including the setup and any benchmark run earlier, and does not fall again.
    state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_GetConnectorInfo500x10(benchmark::State &state) {
    admin_env *e = env();
    if (!ready(state, e)) return;
    int n = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        n = round_trip(e->root, QSP_OP_GETCONNECTORINFO, {}, &bytes);
        // The reply must hold at least 500 * 10 = 5,000 options, one for each instance. A failed
        // round trip returns -1 and is caught by the same test.
        if (n < kConnectors * kInstances) {
            state.SkipWithError("short listing");
            return;
        }
    }
    report(state, n, bytes);
}
// Real time is used because the benchmark thread spends part of each round trip waiting for the
// reply, which its own CPU time would not show.
BENCHMARK(BM_GetConnectorInfo500x10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetConnectorQueue100Of1M(benchmark::State &state) {
    admin_env *e = env();
    if (!ready(state, e)) return;
    int n = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        n = round_trip(e->root, QSP_OP_GETCONNECTORQUEUE, {{QSP_KW_CONNECTOR, "sink"}}, &bytes);
        if (n < 100) {
            state.SkipWithError("short listing");
            return;
        }
    }
    // The queue's length is reported beside the timing, so a run shortened through
    // VORN_BENCH_QUEUED can be told from a full one.
    state.counters["queued"] = connector_queuesize(e->sink, 0, 0);
    report(state, n, bytes);
}
BENCHMARK(BM_GetConnectorQueue100Of1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DbRequest10kRows(benchmark::State &state) {
    admin_env *e = env();
    if (!ready(state, e)) return;
    // Both conditions are needed: db_ready covers starting the server and creating the
    // connections, while error also holds a failure to create or fill the table.
    if (!e->db_ready || !e->error.empty()) {
        state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
        return;
    }
    int n = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        n = round_trip(e->root, QSP_OP_DBREQUEST,
                       {{QSP_KW_DBNAME, "main"}, {QSP_KW_DBSQL, "SELECT id, a, b, c, d FROM t"}},
                       &bytes);
        // Five columns in 10,000 rows call for at least 50,000 options; fewer means that the
        // result was cut short or the request failed.
        if (n < kRows * 5) {
            state.SkipWithError("short reply");
            return;
        }
    }
    report(state, n, bytes);
}
BENCHMARK(BM_DbRequest10kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
