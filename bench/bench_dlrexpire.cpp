// Report records at scale: one cancel by client id among a million records
// (the time busy_lock is held is the cost every other report thread sees),
// an expiry pass with nothing due, expiring 100,000 due records, and the
// failed-destination lookup on the private MariaDB server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/receipt/dlr.h"
#include "core/connector/failure.h"
#include "db_env.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/dlrstore.h"

namespace {

// Measures cancelling, expiring and looking up against prepared data. The report benchmarks
// initialise the message options here, once per process, then call fill() to start a memory-only
// store and load it, and finish with dlr_shutdown() so that the next fill() starts afresh. The
// lookup benchmark takes a separate path: fenv() builds one database environment, and its ready
// flag decides whether the run goes ahead.
void setup_once() {
    static bool done = [] {
        qsp_init_options();
        return true;
    }();
    (void)done;
}

// n records in memory; record i has the client reference "ref<i>" and
// expires at expires (from then on the pass finds them due).
void fill(int n, time_t expires, int want) {
    // The backend is chosen before dlr_init() so that the store starts without a database.
    dlr_db_setbackend(BACKEND_NONE);
    dlr_init();
    for (int i = 0; i < n; i++) {
        std::string id = std::to_string(1000000000 + i);
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, "4917012345");
        qe_option_add(qe, QSP_KW_USERNAME, "alice");
        qe_option_add(qe, QSP_KW_MESSAGEIDIN, ("ref" + std::to_string(i)).c_str());
        dlr_add(nullptr, qe, want);
        dlr_update(nullptr, qe, ("kw" + id).c_str());
        // dlr_add() is given no expiry time, so the record is fetched again, changed, saved and
        // then released. The release must come last, as d is in use until then.
        dlr_t *d = dlr_extractbyid(id.c_str());
        d->expires = expires;
        dlr_save(d);
        dlr_release(d);
        qe_free0(qe);
    }
}

void BM_DlrCancelByIdAmongMillion(benchmark::State &state) {
    setup_once();
    // Expiry lies a day ahead, so no record falls due during the run.
    fill(1000000, xgetsecs2(nullptr) + 86400, DLRV_FINAL);
    int i = 0;
    for (auto _ : state) {
        pbuf_t *fwd = nullptr;
        // Stepping by 7919 scatters the cancels instead of walking the records in insertion order.
        // For example, i = 127 gives 1005713, which wraps to "ref5713". The step shares no factor
        // with a million, so references do not recur early.
        std::string ref = "ref" + std::to_string((i++ * 7919) % 1000000);
        pbuf_t *result = dlr_delete_qe(nullptr, nullptr, nullptr, ref.c_str(), &fwd);
        // Exactly one entry must come back; otherwise the timing would be for a miss.
        if (fwd == nullptr || pbuf_size(fwd) != 1) state.SkipWithError("record not found");
        pbuf_free(fwd);
        pbuf_free(result);
    }
    dlr_shutdown();
}
BENCHMARK(BM_DlrCancelByIdAmongMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DlrIdleExpiryPass(benchmark::State &state) {
    setup_once();
    fill(100000, xgetsecs2(nullptr) + 86400, DLRV_FINAL);
    // Nothing is due, so the passes leave the records in place and one fill serves the whole loop.
    for (auto _ : state) dlr_checkexpire();
    dlr_shutdown();
}
BENCHMARK(BM_DlrIdleExpiryPass)->Unit(benchmark::kMicrosecond);

void BM_DlrExpireDue(benchmark::State &state) {
    setup_once();
    for (auto _ : state) {
        // A pass uses up its records, so each iteration needs a new store. Filling, checking and
        // shutdown stay outside the timed part.
        state.PauseTiming();
        // Proxied records: each leaves without a report, so the pass itself
        // is measured.
        fill(static_cast<int>(state.range(0)), xgetsecs2(nullptr) - 1, DLRV_FINAL | DLRV_PROXY);
        state.ResumeTiming();
        dlr_checkexpire();
        state.PauseTiming();
        if (dlr_count_all() != 0) state.SkipWithError("records left");
        dlr_shutdown();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The fixed count of three limits the untimed refilling, which takes place in each iteration.
BENCHMARK(BM_DlrExpireDue)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

struct failure_env : bench_db_base {
    bool ready = false;
    // Shuts the database layer down before the base's members are destroyed.
    ~failure_env() {
        db_destroy();
        db_clear_registrars();
        logserver_free();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// Setup is tried once; each early return leaves ready false.
failure_env *fenv() {
    static std::once_flag once;
    static std::unique_ptr<failure_env> e;
    std::call_once(once, [] {
        e = std::make_unique<failure_env>();
        if (!bench_db_start(e.get())) return;
        std::ofstream(e->dir + "/server.cfg")
            << "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" << e->server->port()
            << "\nDBNAME=" << e->account.database << "\nUSERNAME=" << e->account.user
            << "\nPASSWORD=" << e->account.password
            << "\nINSTANCES=4\n>\nDBPROFILE=main\nFAIL_DESTADDR_MAX=3\n";
        std::ifstream sql(std::string(VORN_SOURCE_DIR) + "/sql/failed_addresses.sql");
        std::string create((std::istreambuf_iterator<char>(sql)), {});
        // The table has to exist before failure_init() is called below.
        if (!e->server->admin(create, &e->error, e->account.database)) return;
        dynconf3_t *conf = dynconf3_new();
        if (!conf || db_createall(conf) != 0 || failure_init(conf) != 0) {
            e->error = "profile or table not usable";
            return;
        }
        dynconf3_use(conf);
        // Three failures reach the FAIL_DESTADDR_MAX=3 written above, which is what makes the
        // benchmark's number count as blocked.
        for (int i = 0; i < 3; i++) failure_update("4917099999", 0);
        e->ready = true;
    });
    return e.get();
}

void BM_FailureBlocked(benchmark::State &state) {
    failure_env *e = fenv();
    if (!e->ready) {
        state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
        return;
    }
    int blocked = 0;
    for (auto _ : state) blocked += failure_blocked("4917099999");
    // Each lookup should add 1, so 1000 iterations must give 1000; one unblocked answer makes the
    // sum fall short.
    if (blocked != static_cast<int>(state.iterations())) state.SkipWithError("not paused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FailureBlocked)->UseRealTime();

}  // namespace
