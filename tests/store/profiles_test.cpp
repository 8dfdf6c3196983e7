// Profiles from DB sections, the handle pool and the statement trace.
#include <atomic>
#include <thread>
#include <vector>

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

TEST_F(Profiles, LaterAlternativeIsTriedWhenTheFirstFails) {
    // Port 1 on loopback refuses at once.
    const std::string url =
        "|mysql://127.0.0.1:1/|mysql://127.0.0.1:" + std::to_string(server->port()) + "/" +
        account.database;
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nUSERNAME=" + account.user +
                   "\nPASSWORD=" + account.password + "\nADDRESS=" + url + "\n>\n"),
              0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    EXPECT_EQ(std::string(vbuf_notnull(&dbh->profile->port)), std::to_string(server->port()));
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
