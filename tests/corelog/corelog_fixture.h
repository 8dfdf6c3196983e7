// Fixtures of the event-log and PDU-log tests: a private log directory, a
// connector with one instance (number 3) built as the section building
// does, and for the table tests a fresh database holding the tables of
// sql/, reached through a DB profile that the general DBPROFILE names.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "conntest.h"
#include "core/connector/connlog.h"
#include "core/connector/pdulog.h"
#include "message/qe.h"
#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/pool.h"
#include "mariadb_fixture.h"
#include "store/db.h"

namespace corelog {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int count_of(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Connector names are unique for the whole program (the registry lives on).
inline std::string unique_name(const std::string &hint) {
    static int n = 0;
    return hint + std::to_string(++n);
}

class LogDir {
public:
    std::string dir;

    void open() {
        char tmpl[] = "/tmp/vorncorelogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0700);
        setenv("VORNDIR", dir.c_str(), 1);
        setenv("VORNLOGDIR", (dir + "/log").c_str(), 1);
        logserver_alloc();
        log_setlevels_values(-1, XLOG_INFO, XLOG_INFO, -1, -1, 0, 0);
        log_enable_flushlogs();
    }
    void close() {
        log_setlevels_values(-1, XLOG_INFO, -1, -1, -1, 0, 0);
        logserver_free();
        if (!dir.empty()) std::filesystem::remove_all(dir);
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
    }
    std::string file(const std::string &name) {
        logserver_flush();
        return slurp(dir + "/log/" + name);
    }
    // Every file of the log directory, concatenated.
    std::string all() {
        logserver_flush();
        std::string text;
        for (auto &e : std::filesystem::directory_iterator(dir + "/log"))
            text += slurp(e.path().string());
        return text;
    }
};

// A connector of its own per test, instance 3 of it, and the log directory.
class ConnectorLogBase {
protected:
    LogDir logs;
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    std::string name;

    void make_connector(const std::string &hint, const settings_fill_t &fill = {}) {
        name = unique_name(hint);
        c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, fill);
        cc = connectorchild_create(c, 3);
    }
    void drop_connector() {
        connectorchild_destroy(cc);
        cc = nullptr;
    }
    std::string eventfile() { return logs.file("connector." + name); }
    std::string pdufile() { return logs.file("pdu." + name); }
};

class LogTest : public ::testing::Test, protected ConnectorLogBase {
protected:
    void SetUp() override { logs.open(); }
    void TearDown() override {
        drop_connector();
        logs.close();
    }
};

// The same with a database: server.cfg holds the DB section "logdb" and,
// unless told otherwise, DBPROFILE=logdb.
class LogDbTest : public vorntest::MariadbTest, protected ConnectorLogBase {
protected:
    dynconf3_t *conf = nullptr;

    void SetUp() override {
        MariadbTest::SetUp();
        if (HasFatalFailure()) return;
        logs.open();
        ASSERT_EQ(dynconf3_init(), 0);
        dynconf3_set_envp(nullptr);
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    }
    void TearDown() override {
        drop_connector();
        db_destroy();
        db_clear_registrars();
        pools_shutdown();
        dynconf3_discard(conf);
        conf = nullptr;
        dynconf3_destroy();
        logs.close();
        MariadbTest::TearDown();
    }

    // Profiles from a server.cfg with the DB section; the tables of sql/.
    void load(bool default_profile = true, const std::string &general = "") {
        std::string cfg = general;
        if (default_profile) cfg += "DBPROFILE=logdb\n";
        cfg += "DB logdb <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port()) +
               "\nDBNAME=" + account.database + "\nUSERNAME=" + account.user +
               "\nPASSWORD=" + account.password + "\nINSTANCES=2\n>\n";
        std::ofstream(logs.dir + "/server.cfg") << cfg;
        conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(db_createall(conf), 0);
        for (const char *file : {"connectorlog.sql", "pdulog.sql"}) {
            std::string why;
            ASSERT_TRUE(server->admin(slurp(std::string(VORN_SOURCE_DIR) + "/sql/" + file), &why,
                                      account.database))
                << file << ": " << why;
        }
    }
    std::string value(const std::string &sql) { return server->admin_value(sql, account.database); }
    int rows(const std::string &table) { return std::stoi(value("SELECT COUNT(*) FROM " + table)); }
};

}  // namespace corelog
