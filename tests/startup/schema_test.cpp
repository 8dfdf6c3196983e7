// Schema check at start and the upgrade modes, on the private MariaDB with
// tables made from sql/.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/connector/connlog.h"
#include "core/connector/pdulog.h"
#include "message/qsp.h"
#include "message/qspoption.h"

#include "startup_fixture.h"

namespace {

using startuptest::capture;
using startuptest::input;
using startuptest::source_file;

// Drives the start-up version check and the upgrade modes against real tables. A test first gives
// a database some schema state with load_tables, load_new_database or an old dump, records a
// version in vornsystem, then calls vorn_versioncheck or upgrade() and compares the status, the
// text and the version left behind. columns() turns a database's layout into a set, so that an
// upgraded database and a freshly made one can be compared as wholes. Tests that call columns()
// raise group_concat_max_len first, since a list cut at that limit would lose columns unnoticed.
class Schema : public startuptest::StartupDbTest {
protected:
    // Runs an upgrade mode; its exit status, the text in *out.
    int upgrade(int forreal, const std::string &answer, std::string *out) {
        // The temporary file ends after the given text, so a question asked with an empty answer
        // meets end of input instead of waiting on a terminal.
        input in(answer);
        capture c;
        int r = vorn_upgrade_mode(conf, forreal, in.fp, c.fp);
        *out = c.text();
        return r;
    }

    // (table, column) of every table of a database.
    std::set<std::pair<std::string, std::string>> columns(const std::string &db) {
        std::set<std::pair<std::string, std::string>> out;
        // The layout comes back as one string of "table.column" items parted by single blanks,
        // since admin_value hands back a single value. The splitting below relies on names that
        // hold neither a blank nor a dot.
        std::string list = server->admin_value(
            "SELECT GROUP_CONCAT(CONCAT(table_name, '.', column_name) ORDER BY table_name, "
            "column_name SEPARATOR ' ') FROM information_schema.columns WHERE table_schema='" +
            db + "'");
        // For "pdulog.id routelog.msgid" the first blank is at 9 and the dot at 6, which gives
        // (pdulog, id) and moves on to 10. The last item has no blank behind it, so its end is the
        // string's size and the next position lies past it, which ends the loop. An empty list
        // gives an empty set.
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(' ', at);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(at, end - at);
            size_t dot = item.find('.');
            out.emplace(item.substr(0, dot), item.substr(dot + 1));
            at = end + 1;
        }
        return out;
    }
};

TEST_F(Schema, StartupCheckByRecordedVersion) {
    server->admin("SET GLOBAL group_concat_max_len = 65536");
    struct row {
        const char *value;  // null: no row
        int result;
        int schema;
        const char *text;
    } rows[] = {
        {nullptr, -1, -1, "vornd: can't open database profile main\n"},
        {"38", -1, 38, "has old schema version 38, and must be upgraded to version 47"},
        {"46", 0, 46, "has old schema version 46, and should be upgraded to version 47"},
        {"47", 0, 47, nullptr},
        {"48", -1, 48, "has schema version 48, which is newer than the current version 47"},
        {"abc", -1, -1, "has a schema version that is not a number"},
        {"", -1, -1, "has a schema version that is not a number"},
        {"47x", -1, -1, "has a schema version that is not a number"},
    };
    configure();
    load_tables();
    for (const row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(no row)");
        // Empties the whole table, so the row with a null value really runs without a recorded
        // version.
        root("DELETE FROM vornsystem");
        if (r.value) set_version(r.value);
        // Reset before each check, so a number seen afterwards was stored by this call and not by
        // the row before. A version that is refused but readable, such as 38 or 48, is still
        // stored; an unreadable one leaves -1.
        globalprofile_schema = -1;
        EXPECT_EQ(vorn_versioncheck(), r.result);
        EXPECT_EQ(globalprofile_schema, r.schema);
        if (r.text) {
            EXPECT_NE(all_logs().find(r.text), std::string::npos);
        }
    }
    // 46 only warns.
    EXPECT_NE(all_logs().find("WARNING"), std::string::npos);
}

TEST_F(Schema, NoProfileChecksNothing) {
    // The section exists but no DBPROFILE names it, and configure() is not called, so
    // globalprofile keeps the null that SetUp gave it. The start-up check accepts that with 0,
    // while the upgrade mode has nothing to work on and returns 1.
    ASSERT_EQ(load(tcp_section("main")), 0);
    EXPECT_EQ(vorn_versioncheck(), 0);
    EXPECT_EQ(globalprofile_schema, -1);
    std::string out;
    EXPECT_EQ(upgrade(0, "", &out), 1);
    EXPECT_EQ(out, vornschema_msg::NEED_DBPROFILE);
}

TEST_F(Schema, ProfileNameWithoutSection) {
    ASSERT_EQ(load("DBPROFILE=other\n" + tcp_section("main")), 0);
    std::string out;
    // The answer would be accepted, yet the output is the error line alone: the profile is looked
    // up before the question is asked.
    EXPECT_EQ(upgrade(1, "yes\n", &out), 1);
    EXPECT_EQ(out, "vornd: Can't find DB profile `other'\n");
}

// The listing from a database without the row: checked by hand against the
// upgrade table once, kept as the golden file.
TEST_F(Schema, UpgradeSqlFromNoneIsTheGoldenListing) {
    configure();
    load_tables();
    std::string out;
    EXPECT_EQ(upgrade(0, "", &out), 0);
    std::string golden = source_file("tests/startup/data/upgradesql_from_none.txt");
    EXPECT_EQ(out, golden);
    // A listing changes nothing.
    EXPECT_EQ(version(), "");
}

TEST_F(Schema, UpgradeSqlFrom18RunsTheUncheckedSteps) {
    configure();
    load_tables();
    set_version("18");
    std::string out;
    EXPECT_EQ(upgrade(0, "", &out), 0);
    // The listing opens with the step from 18 to 19, and each step ends by recording its own
    // number. That order lets a run that stops midway go on from the last finished step.
    const std::string head =
        "ALTER TABLE routelog CHANGE npdus npdus INTEGER DEFAULT 1;\n"
        "UPDATE routelog SET npdus = 1 WHERE npdus IS NULL;\n"
        "UPDATE vornsystem SET value=19 WHERE keyname='vornschema';\n"
        "ALTER TABLE routelog ADD origid INTEGER DEFAULT NULL;\n"
        "UPDATE vornsystem SET value=20 WHERE keyname='vornschema';\n"
        "DESCRIBE monthlysummary;\n"
        "UPDATE vornsystem SET value=21 WHERE keyname='vornschema';\n";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    const std::string tail =
        "ALTER TABLE vornuser ADD allowpostpaid TINYINT NOT NULL DEFAULT 0;\n"
        "CREATE TABLE IF NOT EXISTS vornuser_credits (id INTEGER NOT NULL AUTO_INCREMENT "
        "PRIMARY KEY, nodeid INTEGER NOT NULL, username VARCHAR(20) NOT NULL, colname "
        "VARCHAR(32) NOT NULL, p DECIMAL(30,9) NOT NULL DEFAULT 0, n DECIMAL(30,9) NOT NULL "
        "DEFAULT 0, UNIQUE INDEX idx_vornuser_credits_node (nodeid, username, colname));\n"
        "UPDATE vornsystem SET value=47 WHERE keyname='vornschema';\n" +
        std::string(vornschema_msg::AFTER_SQL);
    // Must stop the test here: with a shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(version(), "18");
}

TEST_F(Schema, AtCurrentVersionBothModesSayUpToDate) {
    configure();
    // Unlike load_tables this keeps the version row that the table file writes. The whole output
    // has to equal the message, so even the real upgrade asks no question when there is nothing to
    // do.
    load_new_database();
    for (int forreal : {0, 1}) {
        std::string out;
        EXPECT_EQ(upgrade(forreal, "", &out), 0);
        EXPECT_EQ(out, vornschema_msg::UP_TO_DATE);
    }
}

TEST_F(Schema, UpgradeAcceptsOnlyTheExactAnswer) {
    configure();
    load_tables();
    // One step behind the current version, so an accepted answer is seen at once as 47 and a
    // refused one as 46.
    set_version("46");
    // Wrong case, a short form, end of input, extra words and a plain no. Each leaves 46 in place,
    // so the next answer starts from the same state.
    for (const char *answer : {"Yes\n", "y\n", "", "yes please\n", "no\n"}) {
        SCOPED_TRACE(answer);
        std::string out;
        EXPECT_EQ(upgrade(1, answer, &out), 1);
        EXPECT_NE(out.find(vornschema_msg::QUESTION), std::string::npos);
        EXPECT_NE(out.find(vornschema_msg::FAILED), std::string::npos);
        EXPECT_EQ(out.find("Applying"), std::string::npos);
        EXPECT_EQ(version(), "46");
    }
    std::string out;
    // Blanks around the word are dropped before the comparison, so this counts as the exact
    // answer.
    EXPECT_EQ(upgrade(1, "  yes \n", &out), 0) << out;
    EXPECT_NE(out.find(vornschema_msg::UPGRADED), std::string::npos);
    EXPECT_EQ(version(), "47");
}

TEST_F(Schema, VersionsTheStepsDoNotKnowAreRefused) {
    configure();
    load_tables();
    // Stands for a yes already given, so the empty input cannot be the reason for a refusal; what
    // remains is the version itself.
    yes_entered = 1;
    for (const char *v : {"48", "-2", "abc"}) {
        SCOPED_TRACE(v);
        set_version(v);
        for (int forreal : {0, 1}) {
            std::string out;
            EXPECT_EQ(upgrade(forreal, "", &out), 1);
            EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
            EXPECT_EQ(out.find("restart vornd"), std::string::npos) << out;
            EXPECT_NE(out.find(vornschema_msg::FAILED), std::string::npos);
        }
        // Compared as text: even the value that is no number has to stay as it was.
        EXPECT_EQ(version(), v);
    }
}

TEST_F(Schema, FailedCriticalStepResumesOnTheNextRun) {
    configure();
    load_tables();
    set_version("29");
    // The step from 29 to 30 does not need this table, but the one after it describes it. The run
    // therefore gets one step done and then fails.
    root("DROP TABLE pdulog");
    yes_entered = 1;
    std::string out;
    EXPECT_EQ(upgrade(1, "", &out), 1);
    EXPECT_NE(out.find("Applying: DESCRIBE pdulog"), std::string::npos);
    EXPECT_NE(out.find(vornschema_msg::FAILED), std::string::npos);
    // The step before the missing table is kept; nothing after it ran.
    EXPECT_EQ(version(), "30");
    // Text of a later step; its absence shows that the run ended at the failure instead of
    // skipping it.
    EXPECT_EQ(out.find("cfg_connectors"), std::string::npos);
    EXPECT_NE(all_logs().find("vorn_upgradeschema: failed SQL command: DESCRIBE pdulog"),
              std::string::npos);

    root("CREATE TABLE pdulog (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB");
    // upgrade() replaces the text in out, so the searches below see the second run alone.
    EXPECT_EQ(upgrade(1, "", &out), 0) << out;
    EXPECT_EQ(version(), "47");
    // The resumed run starts at the failed step; columns that exist already
    // do not stop it.
    EXPECT_EQ(out.find("ADD dlrvalue"), std::string::npos);
    EXPECT_NE(out.find("Applying: DESCRIBE pdulog"), std::string::npos);
}

TEST_F(Schema, OldestDatabaseUpgradedHasTheColumnsOfTheSqlFiles) {
    server->admin("SET GLOBAL group_concat_max_len = 65536");
    configure();
    ASSERT_TRUE(root(source_file("tests/startup/data/schema_oldest.sql")));
    yes_entered = 1;
    std::string out;
    ASSERT_EQ(upgrade(1, "", &out), 0) << out;
    EXPECT_EQ(version(), "47");
    EXPECT_EQ(vorn_versioncheck(), 0);

    vorntest::mariadb_account reference;
    std::string why;
    ASSERT_TRUE(server->create_database("reference", &reference, &why)) << why;
    ASSERT_TRUE(server->admin(source_file("sql/vorn-tables.sql"), &why, reference.database)) << why;
    // Both sets are read before the reference database is dropped, and the comparison then works
    // on the copies.
    auto want = columns(reference.database);
    auto got = columns(account.database);
    server->drop_database(reference);
    // An empty set would let the loop over it pass without checking a single column.
    EXPECT_FALSE(want.empty());
    for (const auto &c : want)
        EXPECT_TRUE(got.count(c)) << "missing after the upgrade: " << c.first << "." << c.second;
    // The event and PDU logs are defined by their writers' own files; the
    // upgrade only checks that they exist.
    EXPECT_TRUE(got.count({"connectorlog", "id"}));
    EXPECT_TRUE(got.count({"pdulog", "id"}));
    for (const auto &c : got) {
        // The reference was made from the main table file alone, which does not define these two
        // tables, so their columns would be reported as extra.
        if (c.first == "connectorlog" || c.first == "pdulog") continue;
        EXPECT_TRUE(want.count(c)) << "not in sql/: " << c.first << "." << c.second;
    }
    // The key column is unique again, as the daemon's bookkeeping needs.
    EXPECT_EQ(root_value("SELECT non_unique FROM information_schema.statistics WHERE "
                         "table_schema=DATABASE() AND index_name='idx_vornsystem_keyname' LIMIT 1"),
              "0");
}

// A step stopped between its statements (a failed critical change, a killed
// tool) runs again from its start: what the stopped run changed already is
// left out, the rest is done, and the upgrade goes on to the end.
TEST_F(Schema, StoppedStepRunsAgainCleanly) {
    server->admin("SET GLOBAL group_concat_max_len = 65536");
    configure();
    load_new_database();
    // Taken before any statement is undone; it is the layout each resumed upgrade has to reach
    // again.
    const auto complete = columns(account.database);
    struct row {
        const char *what;
        const char *undo;     // of the statements the stopped run did not do
        const char *version;  // recorded; null: no row
        std::vector<std::string> said;
    } rows[] = {
        {"between the two critical changes of step 23",
         "ALTER TABLE vornuser DROP COLUMN charge_balance",
         "23",
         {"Applying: ALTER TABLE routelog CHANGE msgid msgid BIGINT NOT NULL\n",
          "Applying: ALTER TABLE vornuser ADD charge_balance NUMERIC(13,4)\n",
          "Already applied: ALTER TABLE monthlysummary  ADD charge NUMERIC(13,4), ADD "
          "charge_cost NUMERIC(13,4)\n"}},
        {"between dropping the key index and adding it unique",
         "ALTER TABLE vornsystem DROP INDEX idx_vornsystem_keyname",
         "34",
         {"Already applied: ALTER TABLE vornsystem DROP INDEX idx_vornsystem_keyname\n",
          "Applying: ALTER TABLE vornsystem ADD UNIQUE INDEX idx_vornsystem_keyname "
          "(keyname)\n"}},
        {"after every step, before the schema row", "", nullptr, {}},
    };
    yes_entered = 1;
    // The rows share one database. Each upgrade brings it back to the complete layout at 47, so
    // the next row's undo starts from a whole schema. The first row drops charge_balance and
    // records 23: the run adds that column again but reports the monthlysummary change, whose
    // columns are still there, as already applied.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (*r.undo) {
            ASSERT_TRUE(root(r.undo));
        }
        if (r.version)
            set_version(r.version);
        else
            root("DELETE FROM vornsystem WHERE keyname='vornschema'");
        std::string out;
        ASSERT_EQ(upgrade(1, "", &out), 0) << out;
        EXPECT_EQ(version(), "47");
        for (const std::string &text : r.said) EXPECT_NE(out.find(text), std::string::npos) << out;
        EXPECT_EQ(columns(account.database), complete);
        EXPECT_EQ(root_value("SELECT non_unique FROM information_schema.statistics WHERE "
                             "table_schema=DATABASE() AND index_name='idx_vornsystem_keyname'"),
                  "0");
    }
}

// Every order of the files of sql/ makes each table once, as the one file
// that defines it has it, records the current version in a new database,
// and gives the event and PDU log writers the columns they insert into.
TEST_F(Schema, SqlFilesLoadInAnyOrderWithOneDefinitionPerTable) {
    server->admin("SET GLOBAL group_concat_max_len = 65536");
    qsp_init_options();
    std::vector<std::string> files = startuptest::sql_files();
    ASSERT_GE(files.size(), 3u);
    auto fresh = [&](vorntest::mariadb_account *db) {
        std::string why;
        EXPECT_TRUE(server->create_database("order", db, &why)) << why;
    };
    auto load_into = [&](const vorntest::mariadb_account &db, const std::string &file) {
        std::string why;
        EXPECT_TRUE(server->admin(source_file(file), &why, db.database)) << file << ": " << why;
    };

    std::set<std::pair<std::string, std::string>> want;
    std::map<std::string, std::string> defined_in;
    for (const std::string &f : files) {
        // Each file gets a database of its own, which shows that it loads without the others and
        // which tables it defines by itself.
        vorntest::mariadb_account alone;
        fresh(&alone);
        load_into(alone, f);
        for (const auto &c : columns(alone.database)) {
            // emplace keeps an entry that exists, so at->second is the first file seen with this
            // table. Further columns from the same file agree with it; the same table from a
            // second file does not.
            auto [at, added] = defined_in.emplace(c.first, f);
            EXPECT_EQ(at->second, f) << "table " << c.first << " defined again";
            want.insert(c);
        }
        server->drop_database(alone);
    }
    ASSERT_TRUE(defined_in.count("connectorlog") && defined_in.count("pdulog"));

    // What the writers insert: every column the event log may name, and the
    // PDU log's columns.
    std::string events = "INSERT INTO connectorlog (", values;
    // The column array ends at an entry whose key is zero.
    for (const qsp_colinfo_t *c = tableinfo_find(connlog_msg::TABLEINFO)->dbcols; c->key; c++) {
        std::string name = qsp_getkeyword(c->key);
        for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // values is still empty for the first column, so both lists start without a comma. The
        // name has to be added before its literal: the other way round, the name list would begin
        // with a comma.
        events += (values.empty() ? "" : ", ") + name;
        values += values.empty() ? "" : ", ";
        values += c->valuetype == QSP_TYPE_STRING ? "'x'"
                  : c->valuetype == QSP_TYPE_TIME ? "NOW()"
                                                  : "1";
    }
    events += ") VALUES (" + values + ")";
    // INSERT_COLUMNS opens the parenthesis and leaves it open for the three columns added here.
    // Nine values follow, so the constant has to name six columns, in the order of the first six
    // values.
    const std::string pdus =
        "INSERT INTO pdulog" + std::string(pdulog_msg::INSERT_COLUMNS) +
        ", trn, status, pdu) VALUES (NOW(), 5, 'R', 'c', 0, 'op', 1, 0, X'00')";

    // next_permutation stops after the last order in sorting sequence, so starting from the sorted
    // one is what makes it visit them all. Three files give 6 databases, four give 24.
    std::sort(files.begin(), files.end());
    do {
        std::string order;
        for (const std::string &f : files) order += f + " ";
        SCOPED_TRACE(order);
        vorntest::mariadb_account db;
        fresh(&db);
        for (const std::string &f : files) load_into(db, f);
        // Loading again changes nothing.
        for (const std::string &f : files) load_into(db, f);
        EXPECT_EQ(columns(db.database), want);
        // A second version row from the repeated load would show here as "47,47".
        EXPECT_EQ(server->admin_value("SELECT GROUP_CONCAT(value) FROM vornsystem WHERE "
                                      "keyname='vornschema'",
                                      db.database),
                  "47");
        std::string why;
        EXPECT_TRUE(server->admin(events, &why, db.database)) << why << "\n" << events;
        EXPECT_TRUE(server->admin(pdus, &why, db.database)) << why;
        server->drop_database(db);
    } while (std::next_permutation(files.begin(), files.end()));

    // An older database keeps its lack of a version for --upgradedb.
    ASSERT_TRUE(root(source_file("tests/startup/data/schema_oldest.sql")));
    // The files have to make this table anew beside the old ones. They must leave it empty,
    // because recording the current version would make the old tables pass as upgraded.
    root("DROP TABLE vornsystem");
    for (const std::string &f : files) ASSERT_TRUE(root(source_file(f))) << f;
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM vornsystem"), "0");
}

}  // namespace
