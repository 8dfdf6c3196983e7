// SQL profiles: handle fetch plus release under contention, and the cost of
// the layer on a one-row INSERT against raw Connector/C. Starts a private
// MariaDB server (the test fixture's); skips with a message when it cannot.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "store/db.h"

#include "db_env.h"
#include "db_profiles.h"

namespace {

// Times handle fetches and one-row INSERTs, with a hand-written client loop as the baseline. The
// benchmarks share one environment that env() builds on first use: it starts the server, writes
// two profile sections to server.cfg, loads them and creates table t. Each benchmark passes the
// result to ready(), which skips the run with the stored error if either profile pointer is still
// null.
struct bench_env : bench_db_base {
    dbprofile_t *insert_profile = nullptr;  // one handle
    dbprofile_t *pool_profile = nullptr;    // four handles

    // Runs at process exit, since env() keeps the object in a static. The body finishes before the
    // base's members are destroyed, so the profiles go first. An empty dir means there is nothing
    // to delete.
    ~bench_env() {
        db_destroy();
        db_clear_registrars();
        logserver_free();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// Benchmark threads may arrive together; call_once makes the late ones wait until setup has
// finished. An early return inside the lambda still counts as done, so a failed setup is not
// retried.
bench_env *env() {
    static std::once_flag once;
    static std::unique_ptr<bench_env> e;
    std::call_once(once, [] {
        e = std::make_unique<bench_env>();
        if (!bench_db_start(e.get())) return;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the configuration is created.
        std::ofstream(e->dir + "/server.cfg")
            << vorntest::db_section(*e->server, e->account, "ins", 1)
            << vorntest::db_section(*e->server, e->account, "pool", 4);
        dynconf3_t *conf = dynconf3_new();
        if (!conf || db_createall(conf) != 0) {
            e->error = "profiles could not be created";
            return;
        }
        dynconf3_use(conf);
        e->insert_profile = db_findprofile("ins");
        e->pool_profile = db_findprofile("pool");
        e->server->admin(
            "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(40), "
            "b INT) ENGINE=InnoDB",
            &e->error, e->account.database);
    });
    return e.get();
}

bool ready(benchmark::State &state, bench_env *e) {
    if (e->insert_profile && e->pool_profile) return true;
    state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
    return false;
}

void BM_FetchRelease(benchmark::State &state) {
    bench_env *e = env();
    if (!ready(state, e)) return;
    for (auto _ : state) {
        DBH *dbh = dbh_fetch(e->pool_profile);
        benchmark::DoNotOptimize(dbh);
        dbh_release(dbh);
    }
}
// With eight threads on four handles, at least four are without one at any moment. Wall time is
// used because waiting costs little CPU.
BENCHMARK(BM_FetchRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_InsertDbExec(benchmark::State &state) {
    bench_env *e = env();
    if (!ready(state, e)) return;
    vbuf_t *sql = vbuf_create(128, 0);
    int n = 0;
    for (auto _ : state) {
        DBH *dbh = dbh_fetch(e->insert_profile);
        vbuf_init(sql);
        vbuf_append(sql, "INSERT INTO t (a, b) VALUES (");
        // No quotes are appended around this value here, whereas the raw variant writes its own.
        db_appendstring(dbh, sql, "value with an ' apostrophe");
        vbuf_append(sql, ",");
        db_appendint(dbh, sql, ++n);
        vbuf_append(sql, ")");
        int err = 0;
        if (db_exec(dbh, sql, 3, &err) != 0) state.SkipWithError("INSERT failed");
        dbh_release(dbh);
    }
    vbuf_destroy(sql);
}
BENCHMARK(BM_InsertDbExec)->UseRealTime();

void BM_InsertRawConnectorC(benchmark::State &state) {
    bench_env *e = env();
    if (!ready(state, e)) return;
    MYSQL *m = mysql_init(nullptr);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The numeric address forces TCP; "localhost" would make the client library use a Unix socket.
    if (!mysql_real_connect(m, "127.0.0.1", e->account.user.c_str(), e->account.password.c_str(),
                            e->account.database.c_str(), static_cast<unsigned>(e->server->port()),
                            nullptr, 0)) {
        state.SkipWithError("raw connect failed");
        mysql_close(m);
        return;
    }
    const char text[] = "value with an ' apostrophe";
    // Escaping can double each byte and adds a terminator: 26 characters need 53 bytes, and this
    // gives 55.
    char esc[2 * sizeof text + 1];
    int n = 0;
    std::string sql;
    for (auto _ : state) {
        mysql_real_escape_string(m, esc, text, sizeof text - 1);
        sql = "INSERT INTO t (a, b) VALUES ('";
        sql += esc;
        sql += "',";
        sql += std::to_string(++n);
        sql += ")";
        if (mysql_real_query(m, sql.data(), sql.size()) != 0) state.SkipWithError("INSERT failed");
    }
    mysql_close(m);
}
BENCHMARK(BM_InsertRawConnectorC)->UseRealTime();

}  // namespace
