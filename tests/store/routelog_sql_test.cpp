// The route log and the phonebooks in SQL, on the private MariaDB server with
// the tables of sql/: the rows each status path leaves, hostile ids, and the
// phonebook rights.
#include <string>
#include <vector>

#include "message/dlrtype.h"
#include "message/qe.h"
#include "store/pb.h"
#include "store/qestore.h"
#include "store/routelog.h"
#include "sql_fixture.h"

namespace {

// Each test starts with a profile "main", the tables of vorn-tables.sql and a loaded route log.
// Tests write through routelog_add(), routelog_update() and routelog_updatestatus() and read the
// rows back with value(), which asks the server over the root connection and so does not depend on
// the code under test.
class RoutelogSql : public storetest::StoreTest {
protected:
    // Entries made by message() stay alive until TearDown(), so a test can change one and write it
    // again. The fixture owns them: a test must not free them itself, and adds entries it gets by
    // other means.
    std::vector<QE *> owned;
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp() returns from that function only. Without this
        // check the steps below would run on a fixture that is half set up.
        if (HasFatalFailure()) return;
        ASSERT_EQ(load("DBPROFILE=main\nROUTELOGDB=1\n" + tcp_section("main", 2)), 0);
        // The profile must be in place before routelog_load(): with a null profile the load
        // returns -1 and SQL mode is off.
        globalprofile = db_findprofile("main");
        // With 47 the operator codes go into columns of routelog. The test with schema 39 sees
        // them go into option rows instead.
        globalprofile_schema = 47;
        ASSERT_NE(globalprofile, nullptr);
        ASSERT_TRUE(root(storetest::slurp(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql")));
        routelog_refresh(conf);
        ASSERT_EQ(routelog_load(), 0);
    }
    void TearDown() override {
        for (QE *qe : owned) qe_free0(qe);
        // These two are globals and outlive the fixture, so they are reset here; otherwise the
        // next test would begin with this test's profile and schema number.
        globalprofile = nullptr;
        globalprofile_schema = -1;
        StoreTest::TearDown();
    }
    // Builds an entry with the options that the column checks expect. The start time 1700000000
    // lies in November 2023, which is why the first test reads 2023 from YEAR(starttime). No
    // destination is set; tests that need one add it.
    QE *message(const std::string &id) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_add(qe, QSP_KW_SOURCEADDR, "12345");
        qe_option_add(qe, QSP_KW_USERNAME, "alice");
        qe_option_add(qe, QSP_KW_CONNECTOR, "smpp-in");
        qe_option_replacetime(qe, QSP_KW_STARTSECS, 1700000000);
        owned.push_back(qe);
        return qe;
    }
    std::string value(const std::string &sql) { return root_value(sql); }
    // Takes the path of a status that arrives with nothing but the message id: no QE is involved,
    // so the row has to be found by that id.
    void report(const char *id, int status) {
        dlrinfo_t info{};
        info.status = static_cast<qsp_status_t>(status);
        info.bufferedstatus = -1;
        info.npdus = -1;
        routelog_updatestatus(id, &info);
    }
};

TEST_F(RoutelogSql, AddThenReportsWriteOneRowWithTheFinalStatus) {
    QE *qe = message("1001");
    routelog_add(qe, QSP_STATUS_QUEUED, "smpp-out", 0, 0);
    // CONCAT_WS skips NULL but keeps empty strings. The two bars after 8 therefore show that a
    // missing destination is stored as an empty string on the first write, not as NULL; a NULL
    // would give "8|0|alice".
    EXPECT_EQ(value("SELECT CONCAT_WS('|', status, destaddr, charcode, username, inconnector, "
                    "outconnector, sourceaddr, startsecs, YEAR(starttime)) FROM routelog"),
              "8||0|alice|smpp-in|smpp-out|12345|1700000000|2023");
    // Options of the second write: an update, no second row.
    qe_option_add(qe, QSP_KW_SMSCID, "abc'1");
    routelog_add(qe, QSP_STATUS_QUEUED, "smpp-out", 0, 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM routelog"), "1");
    // The quote must come back unchanged, so the value was escaped on its way into the statement.
    EXPECT_EQ(value("SELECT smscid FROM routelog"), "abc'1");
    report("1001", QSP_STATUS_DELIVERED);
    EXPECT_EQ(value("SELECT status FROM routelog"), "1");
    EXPECT_NE(value("SELECT lastdlrsecs FROM routelog"), "");
    // RELAYED never replaces a final status; it does replace QUEUED.
    report("1001", QSP_STATUS_RELAYED);
    EXPECT_EQ(value("SELECT status FROM routelog"), "1");
    // Here the connector name is null, and the row must be written all the same, as the status
    // read below shows.
    routelog_add(message("1002"), QSP_STATUS_QUEUED, nullptr, 0, 0);
    report("1002", QSP_STATUS_RELAYED);
    EXPECT_EQ(value("SELECT status FROM routelog WHERE msgid=1002"), "10");
}

// MariaDB refuses an INSERT that names a column twice, which would leave no row to read. The
// coding is 0 when the message has none, as in the first test, so the message's own 2 has to take
// that place and not join it.
TEST_F(RoutelogSql, ATextsCodingIsWrittenOnce) {
    QE *qe = message("1101");
    qe_option_replaceint(qe, QSP_KW_CHARCODE, 2);
    routelog_add(qe, QSP_STATUS_QUEUED, "out", 0, 0);
    EXPECT_EQ(value("SELECT charcode FROM routelog WHERE msgid=1101"), "2");
}

TEST_F(RoutelogSql, QueryAndTunnelReportTypesAreNeverAdded) {
    for (int type : {15, 20}) {
        QE *qe = message(std::to_string(2000 + type));
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, type);
        // Both flags are on, so it is the message type alone that keeps ids 2015 and 2020 out of
        // the table.
        routelog_add(qe, QSP_STATUS_QUEUED, nullptr, 1, 1);
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM routelog"), "0");
}

// The last two arguments are the flags for the body and for the options, in that order. With 0, 1
// the option rows appear and messagebody stays empty; with 1, 1 the body is written too.
TEST_F(RoutelogSql, OptionsAndBodyFollowTheConnectorFlags) {
    QE *qe = message("3001");
    qe_option_add(qe, QSP_KW_DESTADDR, "555");
    // The length is given because the text ends in a control byte. Its three bytes are read back
    // below as the hex text 686901.
    qe_option_add2(qe, QSP_KW_MESSAGE, "hi\x01", 3);
    qe_option_add(qe, QSP_KW_PBNAME, "x'y");  // an option without a column
    qe_option_replaceint(qe, QSP_KW_MCC, 244);
    routelog_add(qe, QSP_STATUS_QUEUED, "out", 0, 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM messagebody"), "0");
    EXPECT_EQ(value("SELECT data FROM messageoption WHERE optionkey=101"), "x'y");
    EXPECT_EQ(value("SELECT mcc FROM routelog"), "244");
    EXPECT_EQ(value("SELECT COUNT(*) FROM messageoption WHERE optionkey IN (1, 16, 22, 8)"), "0");
    // The body left out before is written when the flag comes on.
    routelog_update(qe, QSP_STATUS_DELIVERED, "out", 1, 1);
    EXPECT_EQ(value("SELECT data FROM messagebody WHERE id=3001"), "686901");
    // A deleted option goes; a deleted column option becomes NULL.
    qe_option_delete(qe, QSP_KW_PBNAME);
    qe_option_delete(qe, QSP_KW_DESTADDR);
    // The update has to compare the entry with what was written earlier, since an option that is
    // gone from the entry can no longer announce its own removal.
    routelog_update(qe, QSP_STATUS_DELIVERED, "out", 1, 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM messageoption WHERE optionkey=101"), "0");
    EXPECT_EQ(value("SELECT COALESCE(destaddr, 'NULL') FROM routelog"), "NULL");
}

// An entry restored from the queue store after a restart already has its
// option rows: a later status write must not insert them a second time.
TEST_F(RoutelogSql, AnEntryRestoredAfterARestartAddsNoSecondOptionRows) {
    QE *qe = message("3201");
    qe_option_add(qe, QSP_KW_PBNAME, "book");
    routelog_add(qe, QSP_STATUS_QUEUED, "out", 0, 1);
    const std::string before =
        value("SELECT GROUP_CONCAT(optionkey ORDER BY optionkey) FROM messageoption WHERE id=3201");
    ASSERT_EQ(before, "101,118");  // the book name and the queue priority
    // The callback is a lambda without captures, passed as a plain function, so it cannot reach
    // automatic variables of the test. Statics need no capture. The record is copied with its
    // length because it may hold zero bytes.
    static std::string record;
    ASSERT_EQ(qe_db_pack_and_store(nullptr, qe, nullptr,
                                   [](connector_t *, QE *, vbuf_t *b) {
                                       record.assign(vbuf_notnull(b),
                                                     static_cast<size_t>(vbuf_length(b)));
                                       return 0;
                                   }),
              0);
    // The initialiser of a static would run once per process. The separate assignment clears the
    // pointer on each run, so a repeated test cannot pass with the entry of the run before.
    static QE *restored;
    restored = nullptr;
    ASSERT_EQ(qe_db_add_from_data(
                  "3201", 4, record.data(), static_cast<int>(record.size()), time(nullptr),
                  [](QE *q, const char *, void *) {
                      restored = q;
                      return 0;
                  },
                  nullptr, 0),
              0);
    ASSERT_NE(restored, nullptr);
    // The callback handed the entry over to the test, so it joins the list that TearDown() frees.
    owned.push_back(restored);
    routelog_update(restored, QSP_STATUS_DELIVERED, "out", 0, 1);
    EXPECT_EQ(
        value("SELECT GROUP_CONCAT(optionkey ORDER BY optionkey) FROM messageoption WHERE id=3201"),
        before);
    EXPECT_EQ(value("SELECT status FROM routelog WHERE msgid=3201"), "1");
    // An option added after the restart is still written.
    qe_option_add(restored, QSP_KW_SMSCID, "s1");
    // Two options are added but one row is expected: SMSCID has its own column in routelog, while
    // PBTYPE becomes the row with key 102.
    qe_option_add(restored, QSP_KW_PBTYPE, "2");
    routelog_update(restored, QSP_STATUS_DELIVERED, "out", 0, 1);
    EXPECT_EQ(
        value("SELECT GROUP_CONCAT(optionkey ORDER BY optionkey) FROM messageoption WHERE id=3201"),
        "101,102,118");
}

TEST_F(RoutelogSql, OldSchemaPutsOperatorCodesIntoOptions) {
    // The tables still come from the current script and do have an mcc column. Only this number
    // tells the code to leave the column alone, so it stays NULL.
    globalprofile_schema = 39;
    QE *qe = message("3101");
    qe_option_replaceint(qe, QSP_KW_MCC, 244);
    routelog_add(qe, QSP_STATUS_QUEUED, "out", 0, 1);
    EXPECT_EQ(value("SELECT data FROM messageoption WHERE optionkey=206"), "244");
    EXPECT_EQ(value("SELECT COALESCE(mcc, 'NULL') FROM routelog"), "NULL");
}

TEST_F(RoutelogSql, FindReadsTheRowAndHostileIdsChangeNothing) {
    routelog_add(message("4001"), QSP_STATUS_QUEUED, "out", 0, 0);
    routelogentry_t *e = routelog_find("4001");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qsp_oh_getint(&e->oh, QSP_KW_STATUS, -1), QSP_STATUS_QUEUED);
    EXPECT_STREQ(qsp_oh_get(&e->oh, QSP_KW_USERNAME), "alice");
    EXPECT_EQ(qsp_oh_gettime(&e->oh, QSP_KW_STARTSECS, 0), 1700000000);
    // routelog_find() gives the entry to the caller, who must free it.
    routelogentry_free_ptr(&e);
    // The third id is 41 digits long, so it fails by length and not by its characters. The last
    // one has a trailing space, which a numeric comparison in SQL would accept as 4001.
    for (const char *bad : {"5' OR '1'='1", "1;DROP TABLE routelog",
                            "12345678901234567890123456789012345678901", "4001 "}) {
        EXPECT_EQ(routelog_find(bad), nullptr) << bad;
        report(bad, QSP_STATUS_DELIVERED);
    }
    // One row, still queued. Had one of the reports reached it, the status would be 1 and the
    // result "1/1".
    EXPECT_EQ(value("SELECT CONCAT(COUNT(*), '/', MAX(status)) FROM routelog"), "1/8");
}

TEST_F(RoutelogSql, StartWithoutProfileSwitchesSqlModeOff) {
    globalprofile = nullptr;
    // SetUp() has already loaded the route log with a profile, so this second start must also undo
    // the SQL mode that is on.
    routelog_refresh(conf);
    EXPECT_EQ(routelog_load(), -1);
    EXPECT_EQ(routelog_is_sql(), 0);
}

using Phonebook = RoutelogSql;

// The cases run in order against the same tables, and the checks after the loop look at their
// joint result. Code 10 is the refusal for lack of rights, 2 the answer to a missing NAME or a
// malformed id.
TEST_F(Phonebook, OwnersChangeTheirOwnBooksOnly) {
    auto oh = [](std::initializer_list<std::pair<int, const char *>> kv) {
        qsp_oh_t *o = qsp_options_alloc(8);
        for (auto &p : kv) qsp_option_add(o, p.first, p.second);
        return o;
    };
    struct Case {
        const char *what;
        int op;
        // The list only refers to an array made from the braces. That array lives as long as cases
        // because each Case is initialised there directly as an aggregate; a Case copied out must
        // not outlive it.
        std::initializer_list<std::pair<int, const char *>> opts;
        const char *user;
        int admin;
        int rc;
    };
    // Book 1 is shared and belongs to admin, book 2 is bob's own. Entry 7 lies in book 1 and entry
    // 8 in book 2.
    root(
        "INSERT INTO pb (pbid, pbtype, pbname, username) VALUES (1, 1, 'shared', 'admin'), "
        "(2, 0, 'bobs', 'bob')");
    root(
        "INSERT INTO pbentry (id, pbid, company, name, destaddr) VALUES (7, 1, 'c', 'n', '1'), "
        "(8, 2, 'c', 'n', '2')");
    // QSP_KW_PBID names a book for PB_ADD but an entry for PB_REMOVE and PB_UPDATE, hence the ids
    // 7 and 8 there.
    const Case cases[] = {
        {"shared create by user",
         PB_CREATE,
         {{QSP_KW_PBTYPE, "1"}, {QSP_KW_PBNAME, "s"}},
         "alice",
         0,
         10},
        {"own create", PB_CREATE, {{QSP_KW_PBTYPE, "0"}, {QSP_KW_PBNAME, "mine"}}, "alice", 0, 0},
        {"add to another's book",
         PB_ADD,
         {{QSP_KW_PBID, "2"}, {QSP_KW_COMPANY, "c"}, {QSP_KW_NAME, "n"}, {QSP_KW_DESTADDR, "9"}},
         "alice",
         0,
         10},
        {"add to a shared book",
         PB_ADD,
         {{QSP_KW_PBID, "1"}, {QSP_KW_COMPANY, "c"}, {QSP_KW_NAME, "n"}, {QSP_KW_DESTADDR, "9"}},
         "alice",
         0,
         10},
        {"remove another's entry", PB_REMOVE, {{QSP_KW_PBID, "8"}}, "alice", 0, 10},
        {"remove a shared entry", PB_REMOVE, {{QSP_KW_PBID, "7"}}, "alice", 0, 10},
        {"update without NAME",
         PB_UPDATE,
         {{QSP_KW_PBID, "8"}, {QSP_KW_COMPANY, "c"}, {QSP_KW_DESTADDR, "9"}},
         "bob",
         0,
         2},
        {"hostile PBID", PB_DELETE, {{QSP_KW_PBID, "1 OR 1=1"}}, "admin", 1, 2},
        {"owner updates",
         PB_UPDATE,
         {{QSP_KW_PBID, "8"}, {QSP_KW_COMPANY, "c'o"}, {QSP_KW_NAME, "n"}, {QSP_KW_DESTADDR, "9"}},
         "bob",
         0,
         0},
        {"admin removes a shared entry", PB_REMOVE, {{QSP_KW_PBID, "7"}}, "admin", 1, 0},
    };
    for (const Case &c : cases) {
        qsp_oh_t *o = oh(c.opts);
        EXPECT_EQ(pb_action(o, c.op, c.user, c.admin), c.rc) << c.what;
        qsp_options_free(o);
    }
    // The request names no owner, so alice must come from the user argument of pb_action().
    EXPECT_EQ(value("SELECT CONCAT(pbtype, username) FROM pb WHERE pbname='mine'"), "0alice");
    EXPECT_EQ(value("SELECT GROUP_CONCAT(id ORDER BY id) FROM pbentry"), "8");
    EXPECT_EQ(value("SELECT company FROM pbentry WHERE id=8"), "c'o");
    // The two seeded books and "mine". The refused shared book was not created, and the hostile
    // PB_DELETE removed nothing.
    EXPECT_EQ(value("SELECT COUNT(*) FROM pb"), "3");

    // PBLIST: the user's own books and the shared ones, one RETCODE.
    qsp_oh_t *req = qsp_options_alloc(2);
    qsp_oh_t *reply = qsp_options_alloc(8);
    pb_genlist_to(req, "alice", 0, reply);
    std::vector<std::string> names;
    int retcodes = 0;
    // A lookup by key gives a single value and would hide a second RETCODE, so the options are
    // walked one by one.
    for (int i = 0; i < qsp_oh_noptions(reply); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&reply->options, i));
        if (o->key == QSP_KW_PBNAME) names.emplace_back(qsp_option_get(o));
        if (o->key == QSP_KW_RETCODE) retcodes++;
    }
    EXPECT_EQ(qsp_oh_getint(reply, QSP_KW_RETCODE, -1), 0);
    EXPECT_EQ(retcodes, 1);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mine", "shared"}));
    qsp_options_free(req);
    qsp_options_free(reply);
}

}  // namespace
