// Fixture of the SQL profile tests: a private VORNDIR with its log directory,
// the configuration registry, the MySQL driver registered, and a fresh
// database with its own user on the shared private MariaDB server.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/pool.h"
#include "db_profiles.h"
#include "mariadb_fixture.h"
#include "store/db.h"

namespace storetest {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline vbuf_t *sqlbuf(const std::string &s) {
    return vbuf_createbuf2(s.data(), static_cast<int>(s.size()));
}

// A statement through the layer; the result or null.
struct result_guard {
    dbresult_t *r = nullptr;
    ~result_guard() { dbresult_free(r); }
};

class StoreTest : public vorntest::MariadbTest {
protected:
    std::string dir;
    dynconf3_t *conf = nullptr;

    void SetUp() override {
        MariadbTest::SetUp();
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/vornstoreXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0700);
        setenv("VORNDIR", dir.c_str(), 1);
        setenv("VORNLOGDIR", (dir + "/log").c_str(), 1);
        logserver_alloc();
        log_setlevels_values(-1, XLOG_DEBUG2, -1, -1, -1, 0, 0);
        log_enable_flushlogs();
        ASSERT_EQ(vorntest::db_profiles_init(), 0);
        db_mysql_timing_t t;
        db_mysql_get_timing(&t);
        t.lost_pause_ms = 10;
        t.comm_pause_ms = 10;
        db_mysql_set_timing(&t);
    }

    void TearDown() override {
        vorntest::db_profiles_shutdown(&conf);
        pools_shutdown();
        db_mysql_set_timing(nullptr);
        log_setlevels_values(-1, 4, -1, -1, -1, 0, 0);
        logserver_free();
        if (!dir.empty()) std::filesystem::remove_all(dir);
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
        MariadbTest::TearDown();
    }

    // Builds the configuration and creates the profiles; db_createall's result.
    int load(const std::string &cfg) { return vorntest::db_profiles_load(dir, cfg, &conf); }
    // A DB section reaching the test's database over TCP.
    std::string tcp_section(const std::string &name, int instances = 1,
                            const std::string &extra = "") {
        return vorntest::db_section(*server, account, name, instances, extra);
    }
    std::string log_file(const std::string &name) {
        logserver_flush();
        return slurp(dir + "/log/" + name);
    }

    // Every file of the log directory, concatenated.
    std::string all_logs() {
        logserver_flush();
        std::string all;
        for (auto &e : std::filesystem::directory_iterator(dir + "/log"))
            all += slurp(e.path().string());
        return all;
    }

    // Runs SQL on a handle; -1/0 as db_exec, the result into *out when given.
    int exec(DBH *dbh, const std::string &sql, dbresult_t **out = nullptr, int charset = 3) {
        vbuf_t *s = sqlbuf(sql);
        int err = 0;
        int rc = db_exec(dbh, s, charset, &err);
        vbuf_destroy(s);
        if (out) {
            *out = dbh->dbresult;
            dbh->dbresult = nullptr;
        }
        return rc;
    }

    // The first column of the first row, as the root user sees it.
    std::string root_value(const std::string &sql) {
        return server->admin_value(sql, account.database);
    }
    bool root(const std::string &sql) {
        std::string why;
        bool ok = server->admin(sql, &why, account.database);
        EXPECT_TRUE(ok) << why << " in " << sql;
        return ok;
    }
};

}  // namespace storetest
