// Database-stored configuration: export, reading back, "lastok" and its
// row, the fallback, row checks, and the --initdbconfig import.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/instance/connectors.h"
#include "daemon/dbconfig.h"
#include "foundation/charset.h"
#include "startup_fixture.h"

namespace fs = std::filesystem;

namespace {

using storetest::slurp;

class DbConfig : public startuptest::StartupDbTest {
protected:
    void SetUp() override {
        StartupDbTest::SetUp();
        if (HasFatalFailure()) return;
    }

    void start(const std::string &extra = "") {
        configure("DBCONFIG=1\n" + extra);
        load_new_database();
        ASSERT_EQ(vorn_versioncheck(), 0);
    }

    std::string base() { return dir + "/dbconfig"; }

    std::string lastok() {
        std::error_code ec;
        return fs::read_symlink(base() + "/lastok", ec).string();
    }

    int stamp_dirs() {
        int n = 0;
        for (auto &e : fs::directory_iterator(base()))
            if (e.is_directory() && !e.is_symlink()) n++;
        return n;
    }

    int connector(const std::string &name, int disabled = 0, const std::string &note = "",
                  int order = 0) {
        root("INSERT INTO cfg_connectors (name, connector_order, disabled, note) VALUES ('" + name +
             "', " + std::to_string(order) + ", " + std::to_string(disabled) + ", " +
             (note.empty() ? "NULL" : "'" + note + "'") + ")");
        return std::stoi(root_value("SELECT id FROM cfg_connectors WHERE name='" + name + "'"));
    }
    void option(int id, const std::string &key, const std::string &value, int order,
                int disabled = 0, const std::string &note = "") {
        root(
            "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, disabled, "
            "note) VALUES (" +
            std::to_string(id) + ", " + std::to_string(order) + ", '" + key + "', '" + value +
            "', " + std::to_string(disabled) + ", " + (note.empty() ? "NULL" : "'" + note + "'") +
            ")");
    }

    // The rows that make a connector's section one a build accepts.
    void outgoing(int id) {
        option(id, "TYPE", "OUTGOING", 90);
        option(id, "PROTOCOL", "SMPP", 91);
        option(id, "ADDRESS", "127.0.0.1:9", 92);
    }

    // One build of the connectors as a refresh runs it.
    int cycle() { return update_connectors(&conf, 1, 0, 1); }

    // The lines the last build noted for the refresh's answer.
    std::vector<std::string> noted() {
        std::vector<std::string> lines;
        const std::string notes = connector_createall_notes();
        for (size_t at = 0; at < notes.size();) {
            size_t nl = notes.find('\n', at);
            if (nl == std::string::npos) nl = notes.size();
            if (notes.compare(at, 2, std::string(1, REFRESH_NOTE_LINE) + "\t") == 0)
                lines.push_back(notes.substr(at + 2, nl - at - 2));
            at = nl + 1;
        }
        return lines;
    }

    int64_t instances(const char *name) {
        conf_section_t *s = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, name);
        return s ? dynconf3_section_get_long_value(s, CONF_CONNECTOR_INSTANCES, -1) : -2;
    }
};

TEST_F(DbConfig, ExportFormatNotesDisabledRowsAndPrivateFiles) {
    start();
    // Left open by an older installation: closed again.
    mkdir(base().c_str(), 0777);
    chmod(base().c_str(), 0777);
    int a = connector("alpha", 0, "first\\nsecond", 1);
    option(a, "INSTANCES", "2", 1, 0, "two\\r\\nlines");
    option(a, "PROTOCOL", "SMPP", 2);
    option(a, "PASSWORD", "", 3);
    option(a, "ENABLED", "1", 4, 1);
    int b = connector("beta", 1, "", 2);
    option(b, "INSTANCES", "1", 1);
    int c = connector("gamma", 0, "", 3);
    option(c, "INSTANCES", "1", 1, 1);
    root("INSERT INTO cfg_general (keyname, value, keyorder) VALUES ('NOEXPIRE', '1', 1)");
    root(
        "INSERT INTO cfg_plugins (name, instances, `offset`, library, note) VALUES ('plug', 0, "
        "3, 'lib/p.so', 'n')");
    root(
        "INSERT INTO cfg_satpools (name, threaded, quoted_reply, random, expire, addressrange, "
        "softfail) VALUES ('pool', 1, 0, 2, 60, '100-199', 1)");

    vbuf_t *stamp = vbuf_create(0, 0);
    ASSERT_EQ(dynconf_load_from_db(stamp), 0);
    std::string name(vbuf_tostring(stamp));
    vbuf_destroy(stamp);
    ASSERT_EQ(name.size(), 19u) << name;
    std::string d = base() + "/" + name;
    EXPECT_EQ(slurp(d + "/connectors.cfg"),
              "# first\n# second\nCONNECTOR alpha <\n# two\n# \n# lines\nINSTANCES=2\n"
              "PROTOCOL=SMPP\nPASSWORD\n>\n\n");
    EXPECT_EQ(slurp(d + "/general.cfg"), "NOEXPIRE=1\n");
    EXPECT_EQ(slurp(d + "/plugins.cfg"), "# n\nPLUGIN plug <\nOFFSET=3\nLIBRARY=lib/p.so\n>\n\n");
    EXPECT_EQ(slurp(d + "/satpools.cfg"),
              "SATPOOL pool <\nTHREADED\nRANDOM\nEXPIRE=60\nADDRESSRANGE=100-199\nSOFTFAIL\n>\n\n");
    struct stat st {};
    ASSERT_EQ(stat(base().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((d + "/connectors.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbConfig, RowsThatCouldInjectConfigurationAreSkipped) {
    start();
    int ok = connector("good");
    option(ok, "INSTANCES", "2", 1);
    option(ok, "NOSUCHKEY", "1", 2);
    option(ok, "PROTOCOL", "SMPP\\n>\\nCONNECTOR evil <\\nINSTANCES=9", 3);
    option(ok, "ADDRESS", "x\\0y", 4);
    // A key as the answer names it: its controls as "?", cut before a
    // UTF-8 sequence when long.
    std::string long_key = "K\\tx";
    for (int i = 0; i < 40; i++) long_key += "\xC3\xA9";
    option(ok, long_key, "1", 5);
    outgoing(ok);
    int bad = connector("bad name");
    option(bad, "INSTANCES", "1", 1);
    option(bad, "PROTOCOL", "SMPP", 2);
    int bad2 = connector("x>");
    option(bad2, "INSTANCES", "1", 1);
    // Without an enabled option a good name has nothing to export, a bad
    // one is reported all the same.
    connector("no rows");
    option(connector("only-disabled"), "INSTANCES", "1", 1, 1);
    connector("idle");
    root(
        "INSERT INTO cfg_general (keyname, value, keyorder) VALUES ('SPOOLDIR', '/tmp/x', 1), "
        "('LOGLEVEL', 'DEBUG', 2), ('BACKEND_QE', 'TC', 3), ('NOEXPIRE', '1', 4), ('CONNECTOR', "
        "'x', 5), ('REFRESH_SLEEP', '1\\r\\nSHMKEY=5', 6), ('CONNECTORLOG_NAMES', '1', 7), "
        "('DEFAULT_CHARCODE_TEXT', 'UTF-8', 8)");
    EXPECT_EQ(cycle(), 0);
    std::string d = base() + "/" + lastok();
    EXPECT_EQ(
        slurp(d + "/connectors.cfg"),
        "CONNECTOR good <\nINSTANCES=2\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:9\n>\n\n");
    EXPECT_EQ(slurp(d + "/general.cfg"), "NOEXPIRE=1\n");
    EXPECT_EQ(instances("good"), 2);
    EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "evil"), nullptr);
    std::string logs = all_logs();
    EXPECT_NE(logs.find("`good': key `NOSUCHKEY' is not a key of this section"), std::string::npos);
    EXPECT_NE(logs.find("`good': value of `PROTOCOL' holds a line break or NUL"),
              std::string::npos);
    EXPECT_NE(logs.find("`good': value of `ADDRESS' holds a line break or NUL"), std::string::npos);
    EXPECT_NE(logs.find("CONNECTOR row with invalid name `bad name'"), std::string::npos);
    EXPECT_NE(logs.find("general key `SPOOLDIR' is read before"), std::string::npos);
    EXPECT_NE(logs.find("general key `LOGLEVEL' is read before"), std::string::npos);
    EXPECT_NE(logs.find("general key `BACKEND_QE' is read before"), std::string::npos);
    EXPECT_NE(logs.find("general key `CONNECTORLOG_NAMES' is read before"), std::string::npos);
    EXPECT_NE(logs.find("general key `DEFAULT_CHARCODE_TEXT' is read before"), std::string::npos);
    // Each row skipped at ERROR is a line of the refresh's answer; the
    // WARNINGs of keys read before the merge are none.
    std::string shown_long = "K?x";
    for (int i = 0; i < 30; i++) shown_long += "\xC3\xA9";
    const std::string rows[] = {"CONNECTOR `bad name'",
                                "CONNECTOR `good' key `NOSUCHKEY'",
                                "CONNECTOR `good' key `PROTOCOL'",
                                "CONNECTOR `good' key `ADDRESS'",
                                "CONNECTOR `good' key `" + shown_long + "...'",
                                "CONNECTOR `no rows'",
                                "CONNECTOR `x>'",
                                "general key `CONNECTOR'",
                                "general key `REFRESH_SLEEP'"};
    std::vector<std::string> want;
    for (const std::string &row : rows)
        want.push_back("Server refreshed, but a row of the database configuration was skipped (" +
                       row + "): the daemon runs without it.");
    EXPECT_EQ(noted(), want);
    EXPECT_EQ(connector_refresh_status(0, connector_createall_notes()), 1);
}

TEST_F(DbConfig, FilesWinOverRows) {
    start("CONNECTOR alpha <\nINSTANCES=3\n>\nNOEXPIRE=0\n");
    int a = connector("alpha");
    option(a, "INSTANCES", "2", 1);
    option(a, "PROTOCOL", "SMPP", 2);
    root("INSERT INTO cfg_general (keyname, value) VALUES ('NOEXPIRE', '1')");
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(instances("alpha"), 3);
    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NOEXPIRE, -1), 0);
    // The row adds what the file does not set.
    vbuf_t *vb = nullptr;
    dynconf3_section_get_string_value(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "alpha"),
                                      CONF_CONNECTOR_PROTOCOL, &vb);
    ASSERT_NE(vb, nullptr);
    EXPECT_STREQ(vbuf_tostring(vb), "SMPP");
    vbuf_destroy(vb);
}

TEST_F(DbConfig, LastokItsRowAndUnchangedTables) {
    start("NODEID=5\n");
    int a = connector("alpha");
    option(a, "INSTANCES", "2", 1);
    outgoing(a);
    EXPECT_EQ(cycle(), 0);
    std::string first = lastok();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(root_value("SELECT value FROM vornsystem WHERE keyname='dbconfig_lastok_5'"), first);
    EXPECT_EQ(stamp_dirs(), 1);

    // Unchanged tables: no new export, the last good one is read.
    dynconf3_discard(conf);
    conf = dynconf3_new();
    vbuf_t *stamp = vbuf_create(0, 0);
    EXPECT_EQ(dynconf_load_from_db(stamp), 0);
    EXPECT_EQ(vbuf_length(stamp), 0);
    vbuf_destroy(stamp);
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(lastok(), first);
    EXPECT_EQ(stamp_dirs(), 1);
    EXPECT_EQ(instances("alpha"), 2);
}

TEST_F(DbConfig, DeletedRowTakesEffect) {
    start();
    int a = connector("alpha");
    option(a, "INSTANCES", "2", 1);
    outgoing(a);
    int b = connector("beta");
    option(b, "INSTANCES", "4", 1);
    outgoing(b);
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(instances("beta"), 4);
    std::string first = lastok();

    // The newest `updated` stays the same: only the content tells.
    root("DELETE FROM cfg_connectoroptions WHERE connectorid=" + std::to_string(b));
    root("DELETE FROM cfg_connectors WHERE id=" + std::to_string(b));
    dynconf3_discard(conf);
    conf = dynconf3_new();
    EXPECT_EQ(cycle(), 0);
    EXPECT_NE(lastok(), first);
    EXPECT_EQ(instances("beta"), -2);
    EXPECT_EQ(instances("alpha"), 2);

    // Every row gone: an empty export replaces the last one.
    root("DELETE FROM cfg_connectoroptions");
    root("DELETE FROM cfg_connectors");
    dynconf3_discard(conf);
    conf = dynconf3_new();
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(instances("alpha"), -2);
}

TEST_F(DbConfig, FallbackIsFreeOfTheBrokenExportAndRetriesIt) {
    start();
    int a = connector("alpha");
    option(a, "INSTANCES", "2", 1);
    outgoing(a);
    EXPECT_EQ(cycle(), 0);
    std::string good = lastok();

    // connectors.cfg parses (adding beta), general.cfg then fails.
    int b = connector("beta");
    option(b, "INSTANCES", "7", 1);
    outgoing(b);
    root("INSERT INTO cfg_general (keyname, value) VALUES ('EXPIRE_INTERVAL', 'often')");
    symlink(good.c_str(), (base() + "/current").c_str());
    dynconf3_discard(conf);
    conf = dynconf3_new();
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(lastok(), good);
    EXPECT_EQ(instances("alpha"), 2);
    EXPECT_EQ(instances("beta"), -2) << "the fallback holds values of the broken export";
    EXPECT_FALSE(fs::is_symlink(base() + "/current"));
    int dirs = stamp_dirs();
    EXPECT_EQ(dirs, 2);
    // The refresh answers that it went on with the last good export.
    std::string broken;
    for (auto &e : fs::directory_iterator(base()))
        if (e.is_directory() && !e.is_symlink() && e.path().filename() != good)
            broken = e.path().string();
    const std::vector<std::string> fell_back = {
        "Server refreshed, but the configuration exported from the database into " + broken +
        " could not be used: the last good configuration stays in force."};
    EXPECT_EQ(noted(), fell_back);
    EXPECT_EQ(connector_refresh_status(0, connector_createall_notes()), 1);
    EXPECT_NE(all_logs().find("the configuration exported into `" + broken +
                              "' could not be used; the last good configuration stays in force"),
              std::string::npos);

    // The same failed export is tried again, not piled up.
    dynconf3_discard(conf);
    conf = dynconf3_new();
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(stamp_dirs(), dirs);
    EXPECT_EQ(lastok(), good);
    EXPECT_EQ(noted(), fell_back);

    // Mended: the new export is used.
    root("DELETE FROM cfg_general");
    dynconf3_discard(conf);
    conf = dynconf3_new();
    EXPECT_EQ(cycle(), 0);
    EXPECT_NE(lastok(), good);
    EXPECT_EQ(instances("beta"), 7);
    EXPECT_EQ(connector_createall_notes(), "");
}

// A section the build refuses: a daemon goes on without it, a check fails,
// and neither moves "lastok" or its row, however good "lastok" is.
TEST_F(DbConfig, RefusedSectionFailsTheCheckAndKeepsLastok) {
    std::ofstream(dir + "/users") << "alice secret\n";
    start(
        "NODEID=3\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:9\n"
        "USERS=users\n>\n");
    const std::string row = "SELECT value FROM vornsystem WHERE keyname='dbconfig_lastok_3'";
    auto check = [&] {
        dynconf3_discard(conf);
        conf = dynconf3_new();
        return update_connectors(&conf, 0, 1, 0);
    };
    auto refresh = [&] {
        dynconf3_discard(conf);
        conf = dynconf3_new();
        return cycle();
    };
    int a = connector("alpha");
    option(a, "INSTANCES", "2", 1);
    outgoing(a);
    EXPECT_EQ(check(), 0);
    const std::string good = lastok();
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(root_value(row), good);

    // The row joins server.cfg's section, which names a users file.
    int in = connector("in");
    option(in, "USERDB", "main", 1);
    EXPECT_NE(check(), 0);
    EXPECT_NE(all_logs().find("Can't use both USERS and USERDB in connector <in>"),
              std::string::npos);
    EXPECT_EQ(lastok(), good);
    EXPECT_EQ(root_value(row), good);

    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(connector_createall_rejected(), 1);
    EXPECT_EQ(instances("alpha"), 2);
    EXPECT_EQ(lastok(), good);
    EXPECT_EQ(root_value(row), good);
    EXPECT_NE(all_logs().find("were refused; `lastok' left as it is"), std::string::npos);

    // "lastok" at that export (as an older version left it): still refused.
    vbuf_t *stamp = vbuf_create(0, 0);
    ASSERT_EQ(dynconf_load_from_db(stamp), 0);
    ASSERT_GT(vbuf_length(stamp), 0);
    dynconf_update_lastok(stamp);
    vbuf_destroy(stamp);
    EXPECT_NE(check(), 0);
    stamp = vbuf_createbuf(good.c_str());
    dynconf_update_lastok(stamp);
    vbuf_destroy(stamp);
    ASSERT_EQ(lastok(), good);

    // Mended: the check passes, and the next export is the good one.
    root("DELETE FROM cfg_connectoroptions WHERE connectorid=" + std::to_string(in));
    option(in, "INSTANCES", "3", 1);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(connector_createall_rejected(), 0);
    EXPECT_NE(lastok(), good);
    EXPECT_EQ(root_value(row), lastok());
    EXPECT_EQ(instances("in"), 3);
}

TEST_F(DbConfig, WithoutProfileOrTablesTheBuildFails) {
    ASSERT_EQ(load("DBCONFIG=1\n" + tcp_section("main")), 0);
    EXPECT_EQ(cycle(), 14);
    EXPECT_NE(all_logs().find("DBCONFIG requires a DB section and DBPROFILE"), std::string::npos);
    globalprofile = db_findprofile("main");
    EXPECT_EQ(cycle(), 14);
    EXPECT_NE(all_logs().find("Can't access database table `cfg_connectors'"), std::string::npos);
}

TEST_F(DbConfig, EmptyTablesAndNoLastokUseTheFiles) {
    start();
    EXPECT_EQ(cycle(), 0);
    std::string logs = all_logs();
    EXPECT_NE(logs.find("Found no entries with column 'updated' set"), std::string::npos);
    EXPECT_NE(logs.find("but that is ok since the DB seems empty"), std::string::npos);
}

TEST_F(DbConfig, InitDbConfigImportsSectionsInTransactions) {
    fs::create_directories(dir + "/lists");
    std::ofstream(dir + "/lists/black.txt") << "\n";
    start(
        "CONNECTOR one <\nINSTANCES=2\nPDULOG=1\nBLACKLIST=lists/black.txt\n"
        "PASSWORD=s3cr3tpw\nPROTOCOL=SMPP\n>\n"
        "CONNECTOR bare <\n>\n"
        "PLUGIN plug <\nINSTANCES=3\n>\n"
        "SATPOOL p1 <\nADDRESSRANGE=100-199\nSOFTFAIL\n>\n"
        "SATPOOL p2 <\nADDRESSRANGE=200-299\nTHREADED\n>\n");
    // An earlier import of "one" with a row that must go.
    int old = connector("one", 0, "", 4);
    option(old, "ENABLED", "0", 1);
    log_setlevels_values(-1, XLOG_DEBUG2, -1, -1, -1, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dynconf_init_dbconfig(conf), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Added 1 connector, 1 plugin, 2 sat pools to configuration in database."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Not importing general options into the database."), std::string::npos);

    std::string id = std::to_string(old);
    EXPECT_EQ(root_value("SELECT GROUP_CONCAT(CONCAT(keyorder, ':', keyname, '=', value) ORDER "
                         "BY keyorder SEPARATOR ' ') FROM cfg_connectoroptions WHERE connectorid=" +
                         id),
              "1:BLACKLIST=lists/black.txt 2:INSTANCES=2 3:PDULOG=1 4:PASSWORD=s3cr3tpw "
              "5:PROTOCOL=SMPP");
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM cfg_connectors WHERE name='bare'"), "0");
    EXPECT_EQ(root_value("SELECT CONCAT(instances, ',', `offset`) FROM cfg_plugins WHERE "
                         "name='plug'"),
              "3,0");
    EXPECT_EQ(root_value("SELECT CONCAT(threaded, ',', softfail, ',', addressrange) FROM "
                         "cfg_satpools WHERE name='p1'"),
              "0,1,100-199");
    std::string logs = all_logs();
    EXPECT_EQ(logs.find("s3cr3tpw"), std::string::npos);
    EXPECT_NE(logs.find("store string `***'"), std::string::npos);
    EXPECT_NE(logs.find("store trimmed path `lists/black.txt'"), std::string::npos);

    // Run again: the rows are replaced, not doubled.
    EXPECT_EQ(dynconf_init_dbconfig(conf), 0);
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM cfg_connectoroptions WHERE connectorid=" + id), "5");
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM cfg_satpools"), "2");
}

// Every configured password goes into the tables and back into the export
// as it is, and shows in no log line on the way: neither in the import's
// statements and traces nor in the export's result lines, connector and
// plug-in rows alike. Other values show as they are.
TEST_F(DbConfig, ConfiguredPasswordsStayOutOfStatementsResultsAndTraces) {
    const std::string plugconfig =
        "url=http://pu:Pw-Pu66@127.0.0.1:9/x password=Pw-Pp77 token=Pw-Pt88";
    start(
        "CONNECTOR out <\nUSERNAME=gw-user\nPASSWORD=Pw-Out11\nADDRESS=127.0.0.1:2775\n>\n"
        "CONNECTOR prov <\nADDRESS=http://prov:Pw-Ui22@127.0.0.1:9/send\nXAUTHUSERNAME=xa\n"
        "XAUTHPASSWORD=Pw-Xa33\nSSL_PASSWORD=Pw-Ssl44\n>\n"
        "PLUGIN p1 <\nCONFIG=" +
        plugconfig + "\n>\nPLUGIN p2 <\nCONFIG=mode=fast level=2\n>\n");
    root(
        "INSERT INTO cfg_general (keyname, value, keyorder) VALUES ('SSL_PASSWORD', 'Pw-Gen55', "
        "1)");
    testing::internal::CaptureStdout();
    ASSERT_EQ(dynconf_init_dbconfig(conf), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(root_value("SELECT GROUP_CONCAT(value ORDER BY keyname SEPARATOR ' ') FROM "
                         "cfg_connectoroptions o JOIN cfg_connectors c ON c.id=o.connectorid "
                         "WHERE c.name='prov'"),
              "http://prov:Pw-Ui22@127.0.0.1:9/send Pw-Ssl44 Pw-Xa33 xa");
    vbuf_t *stamp = vbuf_create(0, 0);
    ASSERT_EQ(dynconf_load_from_db(stamp), 0);
    const std::string d = base() + "/" + vbuf_tostring(stamp);
    vbuf_destroy(stamp);
    const std::string exported = slurp(d + "/connectors.cfg");
    for (const char *line :
         {"PASSWORD=Pw-Out11\n", "ADDRESS=http://prov:Pw-Ui22@127.0.0.1:9/send\n",
          "XAUTHPASSWORD=Pw-Xa33\n", "SSL_PASSWORD=Pw-Ssl44\n"})
        EXPECT_NE(exported.find(line), std::string::npos) << exported;
    EXPECT_EQ(slurp(d + "/general.cfg"), "SSL_PASSWORD=Pw-Gen55\n");
    EXPECT_NE(slurp(d + "/plugins.cfg").find("CONFIG=" + plugconfig + "\n"), std::string::npos);

    const std::string logs = all_logs();
    EXPECT_EQ(logs.find("Pw-"), std::string::npos) << logs;
    const std::string dblog = log_file("db.main");
    for (const char *shown :
         {"'USERNAME', 'gw-user'", "'ADDRESS', '127.0.0.1:2775'", "'ADDRESS', '***'",
          "'PASSWORD', '***'", "'XAUTHPASSWORD', '***'", "'XAUTHUSERNAME', 'xa'",
          "\"keyname\": \"PASSWORD\", \"value\": \"***\"",
          "\"keyname\": \"ADDRESS\", \"value\": \"http://prov:***@127.0.0.1:9/send\"",
          "\"keyname\": \"ADDRESS\", \"value\": \"127.0.0.1:2775\"",
          "\"keyname\": \"XAUTHPASSWORD\", \"value\": \"***\"",
          "\"keyname\": \"USERNAME\", \"value\": \"gw-user\"",
          "\"keyname\": \"SSL_PASSWORD\", \"value\": \"***\"", "VALUES ('p1', NOW(), 1, 0, '***')",
          "VALUES ('p2', NOW(), 1, 0, 'mode=fast level=2')",
          "\"config\": \"url=http://pu:***@127.0.0.1:9/x password=*** token=***\"",
          "\"config\": \"mode=fast level=2\""})
        EXPECT_NE(dblog.find(shown), std::string::npos) << shown << "\n" << dblog;
    for (const char *shown : {"store string `http://prov:***@127.0.0.1:9/send'",
                              "store string `***'", "store string `gw-user'"})
        EXPECT_NE(logs.find(shown), std::string::npos) << shown;
}

// A row whose key is no key of its section is skipped, and only its key
// says what its value is: the result line of the export shows that value
// masked whatever the key (a misspelt password key, a key in the wrong case,
// a key of another section), while a row that is taken shows its value as
// before. The mark holds for the export's own statement only.
TEST_F(DbConfig, SkippedRowsShowNoValueInTheResultLine) {
    start();
    int a = connector("alpha");
    int order = 0;
    for (const auto &[key, value] : {std::pair<const char *, const char *>{"USERNAME", "gw-user"},
                                     {"PASSWOR", "Pw-Typo1"},
                                     {"Username", "Pw-Case2"},
                                     {"NOEXPIRE", "Pw-Other3"}})
        option(a, key, value, ++order);
    outgoing(a);
    root(
        "INSERT INTO cfg_general (keyname, value, keyorder) VALUES ('PASSWOR', 'Pw-Gen4', 1), "
        "('NOEXPIRE', '1', 2), ('INSTANCES', 'Pw-Other5', 3)");
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(noted().size(), 5u);
    const std::string dblog = log_file("db.main");
    for (const char *shown : {"\"keyname\": \"USERNAME\", \"value\": \"gw-user\"",
                              "\"keyname\": \"PASSWOR\", \"value\": \"***\"",
                              "\"keyname\": \"Username\", \"value\": \"***\"",
                              "\"keyname\": \"NOEXPIRE\", \"value\": \"***\"",
                              "\"keyname\": \"NOEXPIRE\", \"value\": \"1\"",
                              "\"keyname\": \"INSTANCES\", \"value\": \"***\"",
                              "\"keyname\": \"ADDRESS\", \"value\": \"127.0.0.1:9\""})
        EXPECT_NE(dblog.find(shown), std::string::npos) << shown << "\n" << dblog;
    EXPECT_EQ(all_logs().find("Pw-"), std::string::npos) << all_logs();
    // The skipped rows' notes name their keys.
    EXPECT_NE(all_logs().find("`alpha': key `PASSWOR' is not a key of this section"),
              std::string::npos);

    // The next statement on the handle shows its rows as any other.
    DBH *dbh = dbh_fetch(globalprofile);
    ASSERT_NE(dbh, nullptr);
    vbuf_t *sql = vbuf_createbuf("SELECT 'PASSWOR' AS keyname, 'plain-6' AS value");
    db_result_keysection(dbh, CONF_SECTION_CONNECTOR);
    dbresult_free(dbh_fetch_sql(dbh, sql, CHARCODE_UTF8));
    dbresult_free(dbh_fetch_sql(dbh, sql, CHARCODE_UTF8));
    vbuf_destroy(sql);
    dbh_release_ptr(&dbh);
    const std::string after = log_file("db.main").substr(dblog.size());
    EXPECT_NE(after.find("\"keyname\": \"PASSWOR\", \"value\": \"***\""), std::string::npos)
        << after;
    EXPECT_NE(after.find("\"keyname\": \"PASSWOR\", \"value\": \"plain-6\""), std::string::npos)
        << after;
}

// The server quotes a value it refuses in its own escaping: a password with
// a byte that is not UTF-8 shows in no part in its error line, whose number
// and other words stay.
TEST_F(DbConfig, RefusedPasswordStaysOutOfTheServersErrorText) {
    start("CONNECTOR out <\nUSERNAME=gw\nPASSWORD=\xE9Pw-4x\n>\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dynconf_init_dbconfig(conf), -1);
    testing::internal::GetCapturedStdout();
    const std::string logs = all_logs();
    EXPECT_EQ(logs.find("Pw-4x"), std::string::npos) << logs;
    EXPECT_NE(logs.find("err=1366 errno=1366: `Incorrect string value: '***' for column "),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("'PASSWORD', '***'"), std::string::npos) << logs;
}

TEST_F(DbConfig, InitDbConfigCountsOnlyCommittedConnectors) {
    start("CONNECTOR one <\nINSTANCES=2\n>\nCONNECTOR two <\nINSTANCES=3\n>\n");
    // The options table refuses every row: no connector is half written.
    root("ALTER TABLE cfg_connectoroptions MODIFY value VARCHAR(4096) NOT NULL CHECK (value = '')");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dynconf_init_dbconfig(conf), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Added 0 connectors, 0 plugins, 0 sat pools"), std::string::npos) << out;
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM cfg_connectors"), "0");
}

// Text beyond Latin-1 (two-, three- and four-byte UTF-8) keeps its bytes
// from the tables to the export files, and from the configuration files
// into the tables, secrets included.
TEST_F(DbConfig, TextBeyondLatin1IsUtf8BothWays) {
    const std::string text = "p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // pä€😀
    const std::string hex = "70C3A4E282ACF09F9880";
    const std::string lit = "CONVERT(X'" + hex + "' USING utf8mb4)";
    start("CONNECTOR in <\nINSTANCES=1\nSYSTEMTYPE=" + text + "\nPASSWORD=" + text +
          "\n>\nPLUGIN plug <\nCONFIG=" + text + "\n>\nSATPOOL pool <\nADDRESSRANGE=" + text +
          "\n>\n");

    // Tables to files.
    int a = connector("out");
    root("UPDATE cfg_connectors SET note=" + lit + " WHERE id=" + std::to_string(a));
    option(a, "SYSTEMTYPE", "x", 1);
    root("UPDATE cfg_connectoroptions SET value=" + lit +
         " WHERE connectorid=" + std::to_string(a));
    root("INSERT INTO cfg_general (keyname, value, keyorder) VALUES ('DLRMSG_DELIVERED', " + lit +
         ", 1)");
    vbuf_t *stamp = vbuf_create(0, 0);
    ASSERT_EQ(dynconf_load_from_db(stamp), 0);
    const std::string d = base() + "/" + vbuf_tostring(stamp);
    vbuf_destroy(stamp);
    EXPECT_EQ(slurp(d + "/connectors.cfg"),
              "# " + text + "\nCONNECTOR out <\nSYSTEMTYPE=" + text + "\n>\n\n");
    EXPECT_EQ(slurp(d + "/general.cfg"), "DLRMSG_DELIVERED=" + text + "\n");

    // Files to tables.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dynconf_init_dbconfig(conf), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(root_value("SELECT GROUP_CONCAT(HEX(value) ORDER BY keyorder) FROM "
                         "cfg_connectoroptions o JOIN cfg_connectors c ON c.id=o.connectorid "
                         "WHERE c.name='in' AND keyname IN ('SYSTEMTYPE', 'PASSWORD')"),
              hex + "," + hex);
    EXPECT_EQ(root_value("SELECT HEX(config) FROM cfg_plugins WHERE name='plug'"), hex);
    EXPECT_EQ(root_value("SELECT HEX(addressrange) FROM cfg_satpools WHERE name='pool'"), hex);
}

}  // namespace
