// Logins of user-table users on one incoming connector against the private
// MariaDB server (the test fixture's): each bind reads the user's row and
// address rows, runs the login's checks and writes the login back; the
// session then logs out again.
//   BM_TableUserBind/threads:T  binds per second of T instances of one
//                               connector at once (aim 200/s per connector)
// Skips with a message when the server cannot start.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "conntest.h"
#include "core/user/usersession.h"
#include "db_env.h"
#include "db_profiles.h"
#include "policy/access.h"
#include "policy/loginguard.h"
#include "policy/usertable.h"

namespace {

// Times login and logout of table users against a real database. The environment is built once per
// process and shared by the benchmark threads; each thread makes its own instance of the one
// connector and walks through the user names with it. A null connector is the sign that setup
// stopped early, with the reason in the error text.
constexpr int kUsers = 64;

struct bench_env : bench_db_base {
    connector_t *c = nullptr;
};

// The first thread to arrive does the setup while the others wait in call_once, so the result is
// complete when returned. A failed setup is not tried again.
bench_env *env() {
    static std::once_flag once;
    static std::unique_ptr<bench_env> e;
    std::call_once(once, [] {
        e = std::make_unique<bench_env>();
        if (!bench_db_start(e.get())) return;
        std::string tables;
        std::ifstream in(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql");
        tables.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!e->server->admin(tables, &e->error, e->account.database)) return;
        for (int i = 0; i < kUsers; i++) {
            const std::string n = "u" + std::to_string(i);
            if (!e->server->admin("INSERT INTO vornuser (username, password, creditssend) "
                                  "VALUES ('" +
                                      n + "', 'p', 1000000)",
                                  &e->error, e->account.database))
                return;
        }
        e->server->admin(
            "INSERT INTO vornuseraccess (userid, username, connector, ipstr, "
            "ipwidth) SELECT userid, '', '*', '127.0.0.0', 8 FROM vornuser",
            &e->error, e->account.database);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the configuration is created.
        std::ofstream(e->dir + "/server.cfg")
            << vorntest::db_section(*e->server, e->account, "users", 8);
        dynconf3_t *conf = dynconf3_new();
        if (!conf || db_createall(conf) != 0) {
            e->error = "profiles could not be created";
            return;
        }
        dynconf3_use(conf);
        loginguard_set(0, 0, 60, 0);
        // Assigned only after the checked steps have passed, because callers take a non-null
        // connector as success.
        e->c = test_connector("benchusers", CONNECTOR_TYPE_INCOMING, 0);
        connector_set_userdb(e->c, "users");
    });
    return e.get();
}

// Fills in the peer address that an accepted connection would have. The caller destroys the
// instance.
connectorchild_t *instance(connector_t *c, int no) {
    connectorchild_t *x = connectorchild_create(c, no);
    addrinfo hints{}, *res = nullptr;
    // A numeric host keeps the resolver from doing any name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    getaddrinfo("127.0.0.1", nullptr, &hints, &res);
    memcpy(&x->remoteaddr.addr, res->ai_addr, res->ai_addrlen);
    x->remoteaddr.addrlen = res->ai_addrlen;
    freeaddrinfo(res);
    mutex_lock(x->userlock);
    x->remoteip = strdup("127.0.0.1");
    mutex_unlock(x->userlock);
    return x;
}

void BM_TableUserBind(benchmark::State &state) {
    bench_env *e = env();
    if (e->c == nullptr) {
        state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
        return;
    }
    connectorchild_t *x = instance(e->c, state.thread_index());
    // Threads start at different users: thread 3 begins with u3, and after u63 comes u0.
    int n = state.thread_index();
    long failed = 0;
    for (auto _ : state) {
        const std::string user = "u" + std::to_string(n++ % kUsers);
        if (accessuser_login(x, user.c_str(), "p") != 0) failed++;
        // The same instance serves the next iteration, so the session must end first.
        connector_logout(x);
    }
    connectorchild_destroy(x);
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}
// Binds wait on the database, so the rate is taken from wall time, not CPU time.
BENCHMARK(BM_TableUserBind)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
