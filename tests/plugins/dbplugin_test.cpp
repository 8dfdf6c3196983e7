// A DB profile served by a C plug-in that forwards to the private MariaDB
// server: character sets, the reconnect on a lost connection, the built-in
// SQL words, the masked password and a plug-in that does not answer in time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "conntest.h"
#include "db_profiles.h"
#include "foundation/charset.h"
#include "foundation/dll.h"
#include "foundation/log.h"
#include "mariadb_fixture.h"
#include "plugins/host.h"
#include "store/db.h"

// Each test writes a small server configuration, loads the plug-in and one database profile from
// it, then sends SQL through the profile and checks the rows, the plug-in's own call counters or
// the captured log. The fixture owns the temporary directory, the environment variables and the
// global plug-in and database state, so a test body starts with load() and leaves the cleanup to
// TearDown(). The CONFIG string passed to load() selects the plug-in's behaviour, such as a lost
// connection or a slow answer.
VORN_MARIADB_ENVIRONMENT();

namespace {

const std::string DBLIB = std::string(VORN_TEST_PLUGIN_DIR) + "/dbplugin.so";
enum { C_INIT, C_CLOSE, C_EXEC };

// Reads a call counter out of the plug-in library itself, with which being one of the C_ values.
// Returns -1 if the library can't be opened or lacks the symbol. Tests compare two readings, so a
// count left by an earlier test does no harm.
int count(int which) {
    dll_t *d = dll_open(DBLIB.c_str());
    if (d == nullptr) return -1;
    auto f = reinterpret_cast<int (*)(int)>(dll_sym(d, "dbplugin_count"));
    const int n = f != nullptr ? f(which) : -1;
    dll_close(d);
    return n;
}

class DbPlugin : public vorntest::MariadbTest {
protected:
    std::string dir;
    dynconf3_t *conf = nullptr;
    // Copied when the fixture is constructed, before SetUp() shortens the slice, so TearDown() can
    // put the original timing back for later tests.
    plugin_host_timing_t saved = plugin_host_timing;

    void SetUp() override {
        MariadbTest::SetUp();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vorn-dbplug-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0700);
        setenv("VORNDIR", dir.c_str(), 1);
        setenv("VORNLOGDIR", (dir + "/log").c_str(), 1);
        logserver_alloc();
        testsupport_init();
        ASSERT_EQ(vorntest::db_profiles_init(), 0);
        // Plug-in timeouts count in slices; at 100 ms each, a timeout of 2 runs out after about
        // 200 ms.
        plugin_host_timing.slice_ms = 100;
    }
    // Takes things down in reverse: the database profiles go before the plug-in that serves them,
    // and the configuration goes after both. The directory is removed only once logging has been
    // shut down.
    void TearDown() override {
        db_destroy();
        plugin_stop_all();
        plugin_shutdown();
        db_clear_registrars();
        dynconf3_discard(conf);
        dynconf3_destroy();
        plugin_host_timing = saved;
        logserver_free();
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
        std::filesystem::remove_all(dir);
        MariadbTest::TearDown();
    }

    // The plug-in with config and a profile "p" it serves: db_createall's
    // result.
    int load(const std::string &config, const std::string &general = "") {
        // The general text comes before the PLUGIN section, so its settings stand at the top level
        // of the file.
        const std::string cfg = general + "PLUGIN dbp <\nLIBRARY=" + DBLIB + "\nCONFIG=" + config +
                                "\n>\n" +
                                vorntest::db_section(*server, account, "p", 1, "PLUGIN=dbp\n");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // dynconf3_new() runs.
        std::ofstream(dir + "/server.cfg") << cfg;
        conf = dynconf3_new();
        if (conf == nullptr) return -99;
        // The plug-in has to be running before db_createall(), because profile "p" names it. The
        // codes -99 and -98 tell a configuration failure and a plug-in failure apart from
        // db_createall's own result.
        if (plugin_createall(conf) != 0 || plugins_start(conf) != 0) return -98;
        return db_createall(conf);
    }

    dbprofile_t *profile() { return db_findprofile("p"); }

    std::string run(const std::string &sql, int charset = CHARCODE_UTF8, int *err = nullptr) {
        vbuf_t *text = vbuf_createbuf(sql.c_str());
        dbresult_t *r = db_fetch_sql2_err(profile(), text, charset, err);
        vbuf_destroy(text);
        std::string out = "<none>";
        if (r != nullptr) {
            out.clear();
            while (dbrow_t *row = dbresult_fetchrow(r)) {
                vbuf_t *f = dbrow_field(row, 0);
                out += (f != nullptr ? std::string(vbuf_notnull(f), vbuf_length(f)) : "") + ";";
            }
        }
        dbresult_free(r);
        return out;
    }
};

TEST_F(DbPlugin, CharacterSetOfTheConnection) {
    ASSERT_EQ(load("charset=32"), 0);
    ASSERT_NE(profile(), nullptr);
    EXPECT_EQ(run("CREATE TABLE t (s VARCHAR(10)) CHARACTER SET utf8mb4"), "");
    EXPECT_EQ(run("INSERT INTO t VALUES ('\xc3\xa9t\xc3\xa9')"), "");
    EXPECT_EQ(profile()->charset, CHARCODE_UTF8);
    EXPECT_EQ(run("SELECT s FROM t", CHARCODE_UTF8), "\xc3\xa9t\xc3\xa9;");
    // The same stored text comes back in the caller's character set: the two bytes c3 a9 become
    // the single byte e9.
    EXPECT_EQ(run("SELECT s FROM t", CHARCODE_ISO88591), "\xe9t\xe9;");  // converted
}

TEST_F(DbPlugin, ZeroMeansLatin1) {
    ASSERT_EQ(load("charset=0"), 0);
    // The connection opens with the first statement, so the profile's character set is checked
    // after one has run.
    EXPECT_EQ(run("SELECT 1"), "1;");
    EXPECT_EQ(profile()->charset, CHARCODE_ISO88591);
}

TEST_F(DbPlugin, LostConnectionIsReopenedOnce) {
    ASSERT_EQ(load("lost=2"), 0);
    const int inits = count(C_INIT);
    int err = 0;
    EXPECT_EQ(run("SELECT 1", CHARCODE_UTF8, &err), "<none>");
    EXPECT_EQ(count(C_INIT), inits + 2);  // the first open and one reopen
    EXPECT_EQ(run("SELECT 2"), "2;");     // the next statement works again
}

TEST_F(DbPlugin, BuiltInWordsWithoutAppendsqlAndQuotingByThePlugin) {
    ASSERT_EQ(load("charset=32"), 0);
    DBH *dbh = dbh_fetch(profile());
    ASSERT_NE(dbh, nullptr);
    vbuf_t *sql = vbuf_createbuf("SELECT 1");
    dbresult_free(dbh_fetch_sql(dbh, sql, CHARCODE_UTF8));  // opens the connection
    vbuf_destroy(sql);
    sql = vbuf_create(0, 0);
    db_appendsql(dbh, sql, DB_SQL_DATETIME);
    vbuf_append(sql, " ");
    db_appendsql(dbh, sql, DB_SQL_VARCHAR);
    const std::string words = vbuf_notnull(sql);
    EXPECT_NE(words.find("DATETIME"), std::string::npos) << words;
    vbuf_destroy(sql);
    // Literals come from the plug-in's own quoting on its connection.
    sql = vbuf_create(0, 0);
    dbvalue_t v{};
    v.valuetype = DB_VALUE_STRING;
    v.text = "it's";
    // The length counts the bytes of it's, quote included and terminator left out.
    v.len = 4;
    db_appendvalue(dbh, sql, &v);
    EXPECT_STREQ(vbuf_notnull(sql), "'it\\'s'");
    vbuf_destroy(sql);
    dbh_release(dbh);
}

TEST_F(DbPlugin, PasswordIsMaskedInTheTrace) {
    // Level and capture are set before load(), so the trace of the connection being opened is
    // caught too.
    log_setlevels_values(-1, XLOG_DEBUG2, -1, -1, -1, 0, 0);
    log_set_stdout(1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(load("charset=32"), 0);
    EXPECT_EQ(run("SELECT 1"), "1;");
    log_set_stdout(0);
    const std::string log = testing::internal::GetCapturedStdout();
    log_setlevels_values(-1, 4, -1, -1, -1, 0, 0);
    EXPECT_NE(log.find("password `***'"), std::string::npos) << log;
    EXPECT_EQ(log.find(account.password), std::string::npos);
}

// The server quotes a value it refuses: with a secret literal in the
// statement, the plug-in's error text shows every quoted span masked, as
// the built-in driver's does; without one it shows as written.
TEST_F(DbPlugin, ErrorTextOfAStatementWithASecretShowsNoQuotedValue) {
    ASSERT_EQ(load("charset=32"), 0);
    EXPECT_EQ(run("CREATE TABLE s (k VARCHAR(20) PRIMARY KEY)"), "");
    // Both values are stored now so that each insert in the loop below hits the primary key. This
    // runs before the capture starts, since the secret is written here as a plain literal and
    // would otherwise be able to reach the log that is searched for it.
    EXPECT_EQ(run("INSERT INTO s VALUES ('dup'), ('Pw-Dup5')"), "");
    log_setlevels_values(-1, XLOG_DEBUG, -1, -1, -1, 0, 0);
    log_set_stdout(1);
    testing::internal::CaptureStdout();
    DBH *dbh = dbh_fetch(profile());
    ASSERT_NE(dbh, nullptr);
    for (bool secret : {true, false}) {
        vbuf_t *sql = vbuf_createbuf("INSERT INTO s VALUES (");
        if (secret)
            db_appendsecret(dbh, sql, "Pw-Dup5", -1);
        else
            db_appendstring(dbh, sql, "dup");
        vbuf_append(sql, ")");
        int err = 0;
        EXPECT_NE(db_exec(dbh, sql, CHARCODE_UTF8, &err), 0);
        vbuf_destroy(sql);
    }
    dbh_release(dbh);
    log_set_stdout(0);
    const std::string log = testing::internal::GetCapturedStdout();
    log_setlevels_values(-1, 4, -1, -1, -1, 0, 0);
    // With a secret in the statement even the harmless key name is masked. Of the two closing
    // quotes, the first ends the server's quoted key and the second ends the log's own quoting of
    // the message.
    EXPECT_NE(log.find("`Duplicate entry '***' for key '***''"), std::string::npos) << log;
    EXPECT_NE(log.find("`Duplicate entry 'dup' for key 'PRIMARY''"), std::string::npos) << log;
    EXPECT_EQ(log.find("Pw-Dup5"), std::string::npos) << log;
}

TEST_F(DbPlugin, StatementThatTakesTooLongFails) {
    // Two slices of 100 ms end well before the plug-in's delay of 500.
    ASSERT_EQ(load("sleep=500", "PLUGIN_TIMEOUT=2\n"), 0);
    int err = 0;
    EXPECT_EQ(run("SELECT 1", CHARCODE_UTF8, &err), "<none>");  // no answer within 2 slices
    // Outlasts the plug-in's delay, so the late call can finish before TearDown() stops the
    // plug-in.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

}  // namespace
