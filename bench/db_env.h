// db_env: the private MariaDB server and scratch VORNDIR shared by the
// database benchmarks (the test fixture's server).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "mariadb_server.h"
#include "store/db.h"

struct bench_db_base {
    std::unique_ptr<vorntest::mariadb_server> server;
    vorntest::mariadb_account account;
    std::string dir;
    std::string error;
};

// Starts the server with a database of its own, makes a scratch VORNDIR with
// its log directory, starts the log service and the configuration engine and
// registers the MySQL driver. false, with e->error set, when the server
// cannot be had.
inline bool bench_db_start(bench_db_base *e) {
    e->server = std::make_unique<vorntest::mariadb_server>();
    if (!e->server->start(&e->error) ||
        !e->server->create_database("bench", &e->account, &e->error))
        return false;
    char tmpl[] = "/tmp/vornbenchXXXXXX";
    e->dir = mkdtemp(tmpl);
    mkdir((e->dir + "/log").c_str(), 0700);
    setenv("VORNDIR", e->dir.c_str(), 1);
    setenv("VORNLOGDIR", (e->dir + "/log").c_str(), 1);
    logserver_alloc();
    dynconf3_init();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    return true;
}
