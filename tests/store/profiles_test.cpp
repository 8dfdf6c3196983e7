// Profiles from DB sections, the handle pool and the statement trace.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/charset.h"
#include "foundation/timeutil.h"
#include "sql_fixture.h"

VORN_MARIADB_ENVIRONMENT();

namespace storetest {
namespace {

class Profiles : public StoreTest {};

TEST_F(Profiles, InstancesZeroCreatesNothingAndStartupGoesOn) {
    EXPECT_EQ(load("DB off <\nTYPE=MYSQL\nINSTANCES=0\nHOST=127.0.0.1\n>\n" + tcp_section("on")),
              0);
    EXPECT_EQ(db_findprofile("off"), nullptr);
    EXPECT_NE(db_findprofile("on"), nullptr);
    EXPECT_EQ(db_findprofile(nullptr), nullptr);
}

TEST_F(Profiles, TypeMustMatchExactlyAndPluginAloneIsNotEnough) {
    // Lower case names no registrar; the valid section is still created.
    EXPECT_EQ(load("DB lower <\nTYPE=mysql\nHOST=127.0.0.1\n>\n" + tcp_section("good")), -1);
    EXPECT_EQ(db_findprofile("lower"), nullptr);
    EXPECT_NE(db_findprofile("good"), nullptr);
    EXPECT_NE(log_file("general").find("Unrecognized database type `mysql' for profile `lower'"),
              std::string::npos);
}

TEST_F(Profiles, PluginWithoutTypeIsRefusedByTheConfiguration) {
    EXPECT_EQ(load("DB plug <\nPLUGIN=someplugin\n>\n"), -99);
}

TEST_F(Profiles, PluginDriverFailsUntilAPluginHostExists) {
    EXPECT_EQ(load("DB plug <\nTYPE=MYSQL\nPLUGIN=someplugin\n>\n"), -1);
    EXPECT_EQ(db_findprofile("plug"), nullptr);
    EXPECT_NE(log_file("general").find("ERROR"), std::string::npos);
    EXPECT_NE(log_file("general").find("someplugin"), std::string::npos);
}

TEST_F(Profiles, AddressUrlGivesUserPasswordHostPortAndDatabase) {
    const std::string url = "mysql://" + account.user + ":" + account.password +
                            "@127.0.0.1:" + std::to_string(server->port()) + "/" + account.database;
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nDBNAME=other\nADDRESS=" + url + "\n>\n"), 0);
    dbprofile_t *p = db_findprofile("p");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->host, "127.0.0.1");
    EXPECT_EQ(std::string(vbuf_notnull(&p->port)), std::to_string(server->port()));
    EXPECT_STREQ(p->username, account.user.c_str());
    EXPECT_STREQ(p->password, account.password.c_str());
    EXPECT_STREQ(p->dbname, account.database.c_str());
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    dbresult_t *r = nullptr;
    EXPECT_EQ(exec(dbh, "SELECT DATABASE()", &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(vbuf_notnull(dbrow_field(dbresult_fetchrow(r), 0)), account.database.c_str());
    dbresult_free(r);
    dbh_release(dbh);
    EXPECT_EQ(all_logs().find(account.password), std::string::npos);
}

TEST_F(Profiles, UrlPathSlashKeepsDbname) {
    const std::string url = "mysql://127.0.0.1:" + std::to_string(server->port()) + "/";
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nDBNAME=" + account.database + "\nUSERNAME=" + account.user +
                   "\nPASSWORD=" + account.password + "\nADDRESS=" + url + "\n>\n"),
              0);
    dbprofile_t *p = db_findprofile("p");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->dbname, account.database.c_str());
    DBH *dbh = dbh_fetch(p);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    dbh_release(dbh);
}

// An alternative that is down is named (its password masked) and the
// profile goes on with the next; only when none opens is the profile one
// that could not be opened.
TEST_F(Profiles, LaterAlternativeIsTriedWhenTheFirstFails) {
    // Ports 1 and 2 on loopback refuse at once.
    const std::string live =
        "@127.0.0.1:" + std::to_string(server->port()) + "/" + account.database;
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nADDRESS=|mysql://u:Pw-Dead1@127.0.0.1:1/|mysql://" +
                   account.user + ":" + account.password + live +
                   "\n>\nDB q <\nTYPE=MYSQL\nADDRESS=|mysql://u:Pw-Dead2@127.0.0.1:1/"
                   "|mysql://127.0.0.1:2/\n>\n"),
              0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    EXPECT_EQ(std::string(vbuf_notnull(&dbh->profile->port)), std::to_string(server->port()));
    dbh_release(dbh);
    std::string log = log_file("general");
    EXPECT_NE(log.find("WARNING  db_mysql_initprofile: alternative `u:***@127.0.0.1:1/' of "
                       "profile p failed, errno="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO     db_mysql_init: profile p went on with alternative `" +
                       account.user + ":***" + live + "'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("profile p could not be opened"), std::string::npos) << log;

    dbh = dbh_fetch(db_findprofile("q"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    dbh_release(dbh);
    log = log_file("general");
    for (const char *alt : {"`u:***@127.0.0.1:1/'", "`127.0.0.1:2/'"})
        EXPECT_NE(log.find(std::string("alternative ") + alt + " of profile q failed"),
                  std::string::npos)
            << alt << "\n"
            << log;
    EXPECT_NE(log.find("ERROR    db_mysql_initprofile: profile q could not be opened, errno="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("profile q went on"), std::string::npos) << log;
    EXPECT_EQ(all_logs().find("Pw-Dead"), std::string::npos);
    EXPECT_EQ(all_logs().find(account.password), std::string::npos);
}

// A "|" list written without its leading bar makes the rest of the list
// the database name, which the server's refusal quotes: the error line shows
// that address with its password masked, the rest of the text as it is. A
// statement's error text is read the same way.
TEST_F(Profiles, DriverErrorTextsShowNoAddressPassword) {
    const std::string one = "mysql://" + account.user + ":" + account.password +
                            "@127.0.0.1:" + std::to_string(server->port()) + "/" + account.database;
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nADDRESS=" + one + "|" + one + "\n>\n" + tcp_section("q")),
              0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    dbh_release(dbh);
    std::string log = log_file("general");
    EXPECT_NE(log.find("profile p could not be opened, errno="), std::string::npos) << log;
    EXPECT_NE(log.find(account.database + "|mysql://" + account.user + ":***@127.0.0.1:"),
              std::string::npos)
        << log;
    EXPECT_EQ(all_logs().find(account.password), std::string::npos);

    dbh = dbh_fetch(db_findprofile("q"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(exec(dbh, "SELECT * FROM `t|http://u:Pw-Q1@h/`"), -1);
    dbh_release(dbh);
    log = all_logs();
    EXPECT_NE(log.find("`Table '" + account.database + ".t|http://u:***@h/' doesn't exist'"),
              std::string::npos)
        << log;
}

// The value of a configuration row (a "keyname" column beside "value", as
// the cfg_ tables hold them, the key in any case) and a column named after
// a key (as a plug-in's "config") show in the result line as that key's
// value shows in any message: a secret key's masked, an address's passwords
// and the passwords a text holds masked where they stand. Every other value
// shows as it is, and the caller gets every value as stored.
TEST_F(Profiles, ConfigurationRowsShowSecretValuesMasked) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    ASSERT_TRUE(
        root("CREATE TABLE kv (id INT, keyname VARCHAR(64), value VARCHAR(255), "
             "note VARCHAR(64))"));
    ASSERT_TRUE(
        root("INSERT INTO kv VALUES (1, 'PASSWORD', 'Pw-1', 'PASSWORD'), (2, 'XAUTHPASSWORD', "
             "'Pw-2', NULL), (3, 'SSL_PASSWORD', 'Pw-3', NULL), (4, 'ADDRESS', "
             "'|gw:Pw-4@h1:2775|http://u:Pw-5@h2/s', NULL), (5, 'USERNAME', 'gw', NULL), (6, "
             "'ADDRESS', 'h3:2775', NULL), (7, 'NOSUCHKEY', 'http://v:Pw-6@h4/', NULL), (8, "
             "'SYSTEMTYPE', 'passage', 'n'), (9, 'password', 'Pw-7', NULL)"));
    ASSERT_TRUE(
        root("CREATE TABLE pl (id INT, name VARCHAR(20), config VARCHAR(255), library "
             "VARCHAR(64))"));
    ASSERT_TRUE(
        root("INSERT INTO pl VALUES (1, 'p1', 'url=http://pu:Pw-8@h/x password=Pw-9 token=Pw-10', "
             "'lib/p.so'), (2, 'p2', 'mode=fast level=2', 'lib/q.so')"));
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    dbresult_t *r = nullptr;
    ASSERT_EQ(exec(dbh, "SELECT keyname, value, note FROM kv ORDER BY id", &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(vbuf_notnull(dbrow_field(dbresult_get_row(r, 0), 1)), "Pw-1");
    dbresult_free(r);
    ASSERT_EQ(exec(dbh, "SELECT value FROM kv WHERE id IN (5, 8) ORDER BY id"), 0);
    ASSERT_EQ(exec(dbh, "SELECT name, config, library FROM pl ORDER BY id", &r), 0);
    EXPECT_STREQ(vbuf_notnull(dbrow_field(dbresult_get_row(r, 0), 1)),
                 "url=http://pu:Pw-8@h/x password=Pw-9 token=Pw-10");
    dbresult_free(r);
    dbh_release(dbh);
    const std::string dblog = log_file("db.p");
    for (const char *row : {
             R"({"keyname": "PASSWORD", "value": "***", "note": "PASSWORD"})",
             R"({"keyname": "XAUTHPASSWORD", "value": "***", "note": ""})",
             R"({"keyname": "SSL_PASSWORD", "value": "***", "note": ""})",
             R"({"keyname": "ADDRESS", "value": "|gw:***@h1:2775|http://u:***@h2/s", "note": ""})",
             R"({"keyname": "USERNAME", "value": "gw", "note": ""})",
             R"({"keyname": "ADDRESS", "value": "h3:2775", "note": ""})",
             R"({"keyname": "NOSUCHKEY", "value": "http://v:***@h4/", "note": ""})",
             R"({"keyname": "SYSTEMTYPE", "value": "passage", "note": "n"})",
             R"({"value": "gw"},\n{"value": "passage"})",
             R"({"keyname": "password", "value": "***", "note": ""})",
             R"({"name": "p1", "config": "url=http://pu:***@h/x password=*** token=***", )"
             R"("library": "lib/p.so"})",
             R"({"name": "p2", "config": "mode=fast level=2", "library": "lib/q.so"})",
         })
        EXPECT_NE(dblog.find(row), std::string::npos) << row << "\n" << dblog;
    EXPECT_EQ(all_logs().find("Pw-"), std::string::npos);
}

// The server quotes a value it refuses in its own escaping. When the
// statement holds a secret literal, every quoted span of its error text is
// masked, the number and the other words kept; without one the text is
// shown as the server wrote it.
TEST_F(Profiles, ErrorTextOfAStatementWithASecretShowsNoQuotedValue) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    ASSERT_TRUE(
        root("CREATE TABLE s (k VARCHAR(20) PRIMARY KEY, v VARCHAR(40)) CHARACTER SET "
             "utf8mb4"));
    ASSERT_TRUE(root("INSERT INTO s VALUES ('Pw-Dup5', 'x'), ('dup', 'x')"));
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    const struct {
        const char *key, *value;
        bool secret_key, secret_value;
        const char *number, *error;  // as both drivers write them
    } cases[] = {
        {"a", "\xE9Pw-4x", false, true,
         "1366", "`Incorrect string value: '***' for column `"},
        {"Pw-Dup5", "y", true, false, "1062", "`Duplicate entry '***' for key '***''"},
        {"b", "\xE9" "abc", false, false,
         "1366", "`Incorrect string value: '\\xE9abc' for column `"},
        {"dup", "y", false, false,
         "1062", "`Duplicate entry 'dup' for key 'PRIMARY''"},
    };
    for (const auto &c : cases) {
        vbuf_t *sql = sqlbuf("INSERT INTO s VALUES (");
        for (const char *text : {c.key, c.value}) {
            dbvalue_t v{};
            v.valuetype = DB_VALUE_STRING;
            v.flags = (text == c.key ? c.secret_key : c.secret_value) ? DB_VALUE_SECRET : 0;
            v.text = text;
            v.len = static_cast<int>(strlen(text));
            v.charset = CHARCODE_UTF8;
            if (text == c.value) vbuf_append(sql, ", ");
            db_appendvalue(dbh, sql, &v);
        }
        vbuf_append(sql, ")");
        int err = 0;
        EXPECT_EQ(db_exec(dbh, sql, CHARCODE_UTF8, &err), -1) << c.error;
        vbuf_destroy(sql);
        const std::string logs = all_logs();
        EXPECT_NE(logs.find(c.error), std::string::npos) << c.error << "\n" << logs;
        // The built-in driver writes "err=N", the plug-in driver "error N".
        EXPECT_TRUE(logs.find(std::string("err=") + c.number) != std::string::npos ||
                    logs.find(std::string("error ") + c.number) != std::string::npos)
            << c.number;
    }
    dbh_release(dbh);
    const std::string logs = all_logs();
    for (const char *secret : {"Pw-4x", "Pw-Dup5"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// A quote inside a refused value is no end of its span; a span the server
// cut short runs to the end of the text.
TEST_F(Profiles, ErrorTextSpansOfAStatementWithASecret) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(db_shown_error(dbh, "Duplicate entry 'it's' for key 'k'"),
              "Duplicate entry 'it's' for key 'k'");
    vbuf_t *sql = sqlbuf("");
    db_appendsecret(dbh, sql, "x", -1);
    const struct {
        const char *error, *shown;
    } cases[] = {
        {"Duplicate entry 'it's' for key 'k'", "Duplicate entry '***' for key '***'"},
        {"near 'x', 'abcdef", "near '***"},
        {"Data too long for column `v` at row 1", "Data too long for column `v` at row 1"},
        {"Access for http://u:pw@h/ and 'q'", "Access for http://u:***@h/ and '***'"},
    };
    for (const auto &c : cases) EXPECT_EQ(db_shown_error(dbh, c.error), c.shown) << c.error;
    vbuf_destroy(sql);
    dbh_release(dbh);
}

TEST_F(Profiles, SocketWithoutAddressUsesTheSocket) {
    ASSERT_EQ(
        load("DB p <\nTYPE=MYSQL\nSOCKET=" + server->socket() + "\nDBNAME=" + account.database +
             "\nUSERNAME=" + account.user + "\nPASSWORD=" + account.password + "\n>\n"),
        0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    ASSERT_EQ(dbh->state, DB_STATE_BOUND);
    dbresult_t *r = nullptr;
    ASSERT_EQ(exec(dbh, "SELECT @@socket", &r), 0);
    EXPECT_STREQ(vbuf_notnull(dbrow_field(dbresult_fetchrow(r), 0)), server->socket().c_str());
    dbresult_free(r);
    dbh_release(dbh);
}

TEST_F(Profiles, UnreachableServerLeavesHandleInErrorAndStatementsFail) {
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n"), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    EXPECT_EQ(exec(dbh, "SELECT 1"), -1);
    EXPECT_NE(log_file("general").find("db_exec: Could not reopen database."), std::string::npos);
    dbh_release(dbh);
}

TEST_F(Profiles, ThirdFetchWaitsForARelease) {
    ASSERT_EQ(load(tcp_section("p", 2)), 0);
    dbprofile_t *p = db_findprofile("p");
    DBH *a = nullptr, *b = nullptr;
    std::thread ta([&] { a = dbh_fetch(p); });
    ta.join();
    b = dbh_fetch(p);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    std::atomic<DBH *> third{nullptr};
    std::thread waiter([&] {
        DBH *h = dbh_fetch(p);
        third = h;
        dbh_release(h);
    });
    xpause(200);
    EXPECT_EQ(third.load(), nullptr);
    dbh_release(b);
    waiter.join();
    EXPECT_EQ(third.load(), b);
    EXPECT_EQ(pool_size(p->dbhs), 2);
    std::thread tr([&] { dbh_release(a); });
    tr.join();
}

TEST_F(Profiles, SecondHandleOfOneProfileInOneThreadAborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "only debug builds abort";
#else
    ASSERT_EQ(load(tcp_section("p", 2)), 0);
    dbprofile_t *p = db_findprofile("p");
    DBH *a = dbh_fetch(p);
    ASSERT_NE(a, nullptr);
    // Forked without re-running the program, so no second server starts.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(dbh_fetch(p), "");
    dbh_release(a);
    // Released: the next fetch is fine.
    DBH *again = dbh_fetch(p);
    EXPECT_NE(again, nullptr);
    dbh_release(again);
#endif
}

TEST_F(Profiles, DatabaseLogTracesStatementAndResultWithoutSecrets) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_EQ(exec(dbh,
                   "CREATE TABLE u (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), "
                   "password VARCHAR(40))"),
              0);
    vbuf_t *sql = sqlbuf("INSERT INTO u (name, password) VALUES (");
    db_appendstring(dbh, sql, "alice");
    vbuf_append(sql, ",");
    db_appendsecret(dbh, sql, "Top\"Secret'9", -1);
    vbuf_append(sql, ")");
    int err = -1;
    ASSERT_EQ(db_exec(dbh, sql, 3, &err), 0);
    EXPECT_EQ(err, 0);
    ASSERT_NE(dbh->dbresult, nullptr);
    EXPECT_EQ(dbh->dbresult->lastid, 1);
    EXPECT_EQ(dbh->dbresult->nfields, 0);
    vbuf_destroy(sql);
    dbresult_t *r = nullptr;
    ASSERT_EQ(exec(dbh, "SELECT name, password FROM u", &r), 0);
    ASSERT_EQ(r->nrows, 1);
    dbrow_t *row = dbresult_fetchrow(r);
    EXPECT_STREQ(vbuf_notnull(dbrow_field(row, 1)), "Top\"Secret'9");
    dbresult_free(r);
    dbh_release(dbh);

    const std::string dblog = log_file("db.p");
    EXPECT_NE(dblog.find("(p,0) INSERT INTO u (name, password) VALUES ('alice','***')"),
              std::string::npos)
        << dblog;
    EXPECT_NE(dblog.find("result: { \"returncode\": \"0\" }"), std::string::npos) << dblog;
    EXPECT_NE(dblog.find("\"insertid\": \"1\""), std::string::npos) << dblog;
    EXPECT_NE(dblog.find("{\"name\": \"alice\", \"password\": \"***\"}"), std::string::npos)
        << dblog;
    const std::string all = all_logs();
    EXPECT_EQ(all.find("Secret"), std::string::npos);
    EXPECT_EQ(all.find(account.password), std::string::npos);
    // The DEBUG2 connection line names the user and hides the password.
    EXPECT_NE(all.find("user `" + account.user + "' password `***'"), std::string::npos);
}

// A secret literal is masked where it stands in the statement's lines; a
// short secret's text elsewhere (a word, an address, a keyword, another
// literal holding it) stays as written.
TEST_F(Profiles, SecretLiteralsAreMaskedWhereTheyStand) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    struct piece {
        const char *text;
        bool secret;
    };
    const struct {
        std::vector<piece> sql;
        const char *shown;
    } cases[] = {
        {{{"SELECT 'option' AS p, ", false},
          {"p", true},
          {" AS q, '127.0.0.1', ", false},
          {"127", true},
          {" AS r", false}},
         "SELECT 'option' AS p, '***' AS q, '127.0.0.1', '***' AS r"},
        {{{"SELECT 'x\\'S', ", false}, {"S'x", true}, {", 'S''x'", false}},
         "SELECT 'x\\'S', '***', 'S''x'"},
        {{{"SELECT 'p'", false}}, "SELECT 'p'"},
    };
    for (const auto &c : cases) {
        vbuf_t *sql = sqlbuf("");
        for (const piece &p : c.sql)
            if (p.secret)
                db_appendsecret(dbh, sql, p.text, -1);
            else
                vbuf_append(sql, p.text);
        EXPECT_EQ(db_shown_sql(dbh, sql), c.shown) << vbuf_notnull(sql);
        int err = -1;
        EXPECT_EQ(db_exec(dbh, sql, 3, &err), 0) << vbuf_notnull(sql);
        vbuf_destroy(sql);
        const std::string dblog = log_file("db.p");
        EXPECT_NE(dblog.find(std::string("(p,0) ") + c.shown + "\n"), std::string::npos) << dblog;
        EXPECT_NE(all_logs().find(std::string("Running via backend: ") + c.shown),
                  std::string::npos);
    }
    dbh_release(dbh);
}

TEST_F(Profiles, RefreshRequestsReconnectAtNextUse) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    dbprofile_t *p = db_findprofile("p");
    DBH *dbh = dbh_fetch(p);
    dbresult_t *r = nullptr;
    ASSERT_EQ(exec(dbh, "SELECT CONNECTION_ID()", &r), 0);
    const std::string first = vbuf_notnull(dbrow_field(dbresult_fetchrow(r), 0));
    dbresult_free(r);
    dbh_release(dbh);

    std::ofstream(dir + "/server.cfg") << tcp_section("p", 3);
    dynconf3_t *fresh = dynconf3_new();
    ASSERT_NE(fresh, nullptr);
    db_reloadall(fresh);
    dynconf3_discard(fresh);
    EXPECT_EQ(p->instances, 3);
    EXPECT_EQ(p->dbhs->maxsize, 1);

    dbh = dbh_fetch(p);
    ASSERT_EQ(exec(dbh, "SELECT CONNECTION_ID()", &r), 0);
    EXPECT_NE(vbuf_notnull(dbrow_field(dbresult_fetchrow(r), 0)), first);
    dbresult_free(r);
    dbh_release(dbh);
    EXPECT_NE(log_file("debug").find("DEBUG    db_mysql_ensured_connection: NULL database handle"),
              std::string::npos);
}

}  // namespace
}  // namespace storetest
