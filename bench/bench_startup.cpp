// Start-up and refresh: a refresh of a configuration with 1,000 connectors,
// and the database-stored configuration's export and read-back of 1,000
// connectors on a private MariaDB server (the test fixture's; skipped with a
// message when it cannot start).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/dbconfig.h"
#include "config/dynconf.h"
#include "daemon/vornd.h"
#include "foundation/log.h"
#include "store/db.h"

#include "db_env.h"

namespace {

// Times two ways of getting a configuration of 1,000 connectors: a refresh from a server.cfg text
// file, and an export from database tables followed by a parse of what it wrote. The refresh sets
// up and tears down its own directory and configuration. The database run shares one environment
// that env() builds on first use and that lives until the program exits; a failure there is left
// in its error text, and the benchmark skips on it. Both install a current configuration with
// dynconf3_use, and each detaches it before destroying it.
std::string connector_text(int c) {
    std::string s = "CONNECTOR c" + std::to_string(c) + " <\n";
    s += "PROTOCOL=SMPP\nADDRESS=smsc" + std::to_string(c) + ".example.net:2775\n";
    s += "USERNAME=user\nPASSWORD=pass\nINSTANCES=2\nWINDOWSIZE=10\nKEEPALIVE=30\n";
    s += "RETRYTIME=60\nMAXTRIES=5\nDEFAULT_SOURCEADDRTON=5\nDEFAULT_SOURCEADDRNPI=1\n";
    s += "SYSTEMTYPE=VMA\nLOGPDU=1\nMAXQUEUESIZE=10000\nIDLETIMEOUT=300\n>\n";
    return s;
}

// The refresh as the main loop runs it: build, apply, install.
void BM_Refresh1000Connectors(benchmark::State &state) {
    char tmpl[] = "/tmp/vornbenchXXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("VORNDIR", dir.c_str(), 1);
    std::string cfg = "LOGLEVEL=INFO\n";
    for (int c = 0; c < 1000; c++) cfg += connector_text(c);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the refresh reads it.
    std::ofstream(dir + "/server.cfg") << cfg;
    dynconf3_init();
    dynconf3_use(dynconf3_new());
    for (auto _ : state)
        if (vornd_refresh(0, nullptr) != 0) state.SkipWithError("refresh failed");
    dynconf3_use(nullptr);
    dynconf3_destroy();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Refresh1000Connectors)->Unit(benchmark::kMillisecond);

struct db_env : bench_db_base {
    ~db_env() {
        // Cleared before db_destroy, as it points to one of the profiles made by db_createall.
        globalprofile = nullptr;
        db_destroy();
        db_clear_registrars();
        dynconf3_use(nullptr);
        dynconf3_destroy();
        logserver_free();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

db_env *env() {
    static std::once_flag once;
    static std::unique_ptr<db_env> e;
    // Runs once, even when it fails: an early return leaves e set, and later calls hand back the
    // same half-built environment with its error.
    std::call_once(once, [] {
        e = std::make_unique<db_env>();
        if (!bench_db_start(e.get())) return;
        std::ofstream(e->dir + "/server.cfg")
            << "DBPROFILE=main\nDBCONFIG=1\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT="
            << e->server->port() << "\nDBNAME=" << e->account.database
            << "\nUSERNAME=" << e->account.user << "\nPASSWORD=" << e->account.password << "\n>\n";
        dynconf3_t *conf = dynconf3_new();
        if (!conf || db_createall(conf) != 0) {
            e->error = "profiles could not be created";
            return;
        }
        dynconf3_use(conf);
        globalprofile = db_findprofile("main");
        globalprofile_schema = 47;
        std::ifstream in(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql");
        std::string tables((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!e->server->admin(tables, &e->error, e->account.database)) return;
        // One statement carries all rows, as in (1, 'c1', 1), (2, 'c2', 2), so the server is not
        // asked 1,000 times.
        std::string sql = "INSERT INTO cfg_connectors (id, name, connector_order) VALUES ";
        for (int c = 1; c <= 1000; c++)
            sql += (c > 1 ? ", (" : "(") + std::to_string(c) + ", 'c" + std::to_string(c) + "', " +
                   std::to_string(c) + ")";
        if (!e->server->admin(sql, &e->error, e->account.database)) return;
        const char *keys[][2] = {{"PROTOCOL", "SMPP"},  {"INSTANCES", "2"},
                                 {"WINDOWSIZE", "10"},  {"KEEPALIVE", "30"},
                                 {"RETRYTIME", "60"},   {"MAXTRIES", "5"},
                                 {"SYSTEMTYPE", "VMA"}, {"USERNAME", "user"},
                                 {"PASSWORD", "pass"},  {"MAXQUEUESIZE", "10000"}};
        sql = "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value) VALUES ";
        // Ten options for each connector make 10,000 rows, and the bound of the inner loop has to
        // match the number of pairs in keys. Only the very first row, c 1 and k 0, goes without a
        // leading comma.
        for (int c = 1; c <= 1000; c++)
            for (int k = 0; k < 10; k++)
                sql += std::string(c > 1 || k > 0 ? ", (" : "(") + std::to_string(c) + ", " +
                       std::to_string(k) + ", '" + keys[k][0] + "', '" + keys[k][1] + "')";
        if (!e->server->admin(sql, &e->error, e->account.database)) return;
        // An empty text means success to the benchmark, so nothing the steps above may have
        // written can stay.
        e->error.clear();
    });
    return e.get();
}

// One export of the tables (queries, files, comparison) and the parse of its
// directory into a configuration.
void BM_DbConfigExportAndRead1000Connectors(benchmark::State &state) {
    db_env *e = env();
    if (!e->error.empty() || !globalprofile) {
        state.SkipWithError(("private MariaDB: " + e->error).c_str());
        return;
    }
    vbuf_t *stamp = vbuf_create(0, 0);
    for (auto _ : state) {
        if (dynconf_load_from_db(stamp) != 0) state.SkipWithError("export failed");
        dynconf3_t *dc3 = dynconf3_new();
        // c1000 is the last connector inserted; looking it up catches a read-back that reports
        // success but is cut short.
        if (dynconf_read_dbconfig(dc3, stamp) != 0 ||
            !dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "c1000"))
            state.SkipWithError("read-back failed");
        dynconf3_discard(dc3);
    }
    vbuf_destroy(stamp);
}
BENCHMARK(BM_DbConfigExportAndRead1000Connectors)->Unit(benchmark::kMillisecond);

}  // namespace
