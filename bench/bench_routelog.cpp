// Route log: the local status records (a queued write, the delivered status
// and the once-a-second trim, per message) on LevelDB and the Tokyo Cabinet
// B+tree, and the SQL add (insert, then the update of the status) through a
// profile of four handles on the private MariaDB server.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "config/dynconf.h"
#include "config/settings.h"
#include "foundation/log.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "store/db.h"
#include "store/qeinfo.h"
#include "store/routelog.h"

#include "db_env.h"
#include "db_profiles.h"

namespace {

constexpr long long FLUSH_EVERY = 4096;

std::string scratch_dir() {
    char tmpl[] = "/tmp/vornbench-routelogXXXXXX";
    return mkdtemp(tmpl);
}

QE *message(long long id, time_t start) {
    QE *qe = qe_create();
    const std::string text = std::to_string(id);
    qe_option_add(qe, QSP_KW_ID, text.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4915100000001");
    qe_option_add(qe, QSP_KW_DESTADDR, "4915112345678");
    qe_option_add(qe, QSP_KW_USERNAME, "bench");
    qe_option_add(qe, QSP_KW_CONNECTOR, "smpp-in");
    qe_option_replacetime(qe, QSP_KW_STARTSECS, start);
    return qe;
}

// One queued write, one delivered status and the trim, per message. The
// clock moves a second every 1,000 messages, so the trim runs as it would at
// 1,000 msg/s with ROUTELOGSIZE 100,000. The changes go to the store's
// writer thread: every FLUSH_EVERY messages the loop waits for it, so the
// figures hold its work, less at most that many messages at the end.
void BM_LocalUpdateAndTrim(benchmark::State &state) {
    const auto kind = static_cast<backend_t>(state.range(0));
    const std::string dir = scratch_dir();
    mkdir((dir + "/spool").c_str(), 0700);
    free(spooldir);
    spooldir = strdup((dir + "/spool").c_str());
    routelog_refresh(nullptr);
    qeinfo_db_setbackend(kind);
    if (qeinfo_db_init() != 0) {
        state.SkipWithError("the status record store did not open");
        return;
    }
    long long id = 1000000;
    const time_t base = 1700000000;
    for (auto _ : state) {
        const time_t now = base + id / 1000;
        QE *qe = message(id, now);
        qeinfo_db_update(qe, QSP_STATUS_QUEUED);
        qeinfo_db_set_status(std::to_string(id).c_str(), QSP_STATUS_DELIVERED);
        qeinfo_db_trim(100000, now);
        qe_free0(qe);
        if (++id % FLUSH_EVERY == 0) qeinfo_db_flush();
    }
    state.SetItemsProcessed(state.iterations());
    qeinfo_db_shutdown();
    free(spooldir);
    spooldir = nullptr;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalUpdateAndTrim)
    ->Arg(BACKEND_LEVELDB)
    ->Arg(BACKEND_TC)
    ->ArgName("backend")
    ->Unit(benchmark::kMicrosecond);

// The same per message from several threads at once, on LevelDB: what the
// relay's readers and instances do, each with its own messages.
std::string threads_dir;
std::atomic<long long> next_local_id{1000000};

void local_threads_setup(const benchmark::State &) {
    threads_dir = scratch_dir();
    mkdir((threads_dir + "/spool").c_str(), 0700);
    free(spooldir);
    spooldir = strdup((threads_dir + "/spool").c_str());
    routelog_refresh(nullptr);
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    if (qeinfo_db_init() != 0) abort();
    next_local_id = 1000000;
}

void local_threads_teardown(const benchmark::State &) {
    qeinfo_db_shutdown();
    free(spooldir);
    spooldir = nullptr;
    std::filesystem::remove_all(threads_dir);
}

void BM_LocalUpdateThreads(benchmark::State &state) {
    const time_t base = 1700000000;
    for (auto _ : state) {
        const long long id = next_local_id++;
        const time_t now = base + id / 1000;
        QE *qe = message(id, now);
        routelog_add(qe, QSP_STATUS_QUEUED, nullptr, 0, 0);
        routelog_update(qe, QSP_STATUS_DELIVERED, "smpp-out", 0, 0);
        qe_free0(qe);
        if (id % FLUSH_EVERY == 0) qeinfo_db_flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalUpdateThreads)
    ->Setup(local_threads_setup)
    ->Teardown(local_threads_teardown)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

struct sql_env : bench_db_base {
    bool ok = false;
    ~sql_env() {
        routelog_destroy();
        db_destroy();
        db_clear_registrars();
        logserver_free();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

sql_env *sql() {
    static std::once_flag once;
    static std::unique_ptr<sql_env> e;
    std::call_once(once, [] {
        e = std::make_unique<sql_env>();
        if (!bench_db_start(e.get())) return;
        std::string tables;
        {
            std::ifstream in(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql");
            tables.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (!e->server->admin(tables, &e->error, e->account.database)) return;
        std::ofstream(e->dir + "/server.cfg")
            << "DBPROFILE=main\nROUTELOGDB=1\n"
            << vorntest::db_section(*e->server, e->account, "main", 4);
        dynconf3_t *conf = dynconf3_new();
        if (!conf || db_createall(conf) != 0) {
            e->error = "profiles could not be created";
            return;
        }
        dynconf3_use(conf);
        globalprofile = db_findprofile("main");
        globalprofile_schema = 47;
        routelog_refresh(conf);
        if (globalprofile == nullptr || routelog_load() != 0) {
            e->error = "the route log did not load";
            return;
        }
        e->ok = true;
    });
    return e.get();
}

std::atomic<long long> next_sql_id{5000000};

// The add of an accepted message, from several threads over the four handles.
void BM_SqlAdd(benchmark::State &state) {
    sql_env *e = sql();
    if (!e->ok) {
        state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
        return;
    }
    for (auto _ : state) {
        QE *qe = message(next_sql_id++, time(nullptr));
        routelog_add(qe, QSP_STATUS_QUEUED, "smpp-out", 0, 0);
        qe_free0(qe);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlAdd)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The add and the delivered status of its receipt.
void BM_SqlAddAndStatus(benchmark::State &state) {
    sql_env *e = sql();
    if (!e->ok) {
        state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
        return;
    }
    for (auto _ : state) {
        const long long id = next_sql_id++;
        QE *qe = message(id, time(nullptr));
        routelog_add(qe, QSP_STATUS_QUEUED, "smpp-out", 0, 0);
        dlrinfo_t info{};
        info.status = QSP_STATUS_DELIVERED;
        info.bufferedstatus = -1;
        info.npdus = -1;
        routelog_updatestatus(std::to_string(id).c_str(), &info);
        qe_free0(qe);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlAddAndStatus)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
