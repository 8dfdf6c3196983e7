// The connectorlog table: rows as the event mask selects them, columns only
// where the table has them, values byte-exact through the driver's escaping.
#include <thread>
#include <vector>

#include "core/send/connector_send.h"
#include "corelog_fixture.h"

namespace {

using corelog::LogDbTest;

// Bit n of logdb_mask selects the event with number n, so 0xffff covers events 0 to 15.
constexpr int ALL_EVENTS = 0xffff;

// Ties the entry to the test's scope, so it is freed even when a failed ASSERT returns early.
struct QeGuard {
    QE *qe = qe_create();
    ~QeGuard() { qe_free_ptr(&qe); }
};

TEST_F(LogDbTest, RowFillsOnlyTheTablesColumns) {
    load();
    make_connector("row", [](connector_settings_t *d) {
        // The limit of 5 octets is smaller than the 20-octet message below, yet the row must
        // report messagelen 20: the column holds the real length, not the length shown.
        d->logdb_mask = ALL_EVENTS;
        d->logmessage = 5;
    });
    mutex_lock(cc->userlock);
    cc->remoteip = xstrdup("::1");
    mutex_unlock(cc->userlock);
    QeGuard e;
    // The id needs more than 32 bits, so a narrower conversion on the way to the column would
    // show.
    qe_option_add(e.qe, QSP_KW_ID, "4000000000000123");
    qe_option_add(e.qe, QSP_KW_SOURCEADDR, "src");
    qe_option_add(e.qe, QSP_KW_DESTADDR, "4917012345");
    qe_option_addint(e.qe, QSP_KW_DESTADDRTON, 1);
    qe_option_add(e.qe, QSP_KW_USERNAME, "alice");
    qe_option_add(e.qe, QSP_KW_PASSWORD, "pw-s3cret");
    qe_option_add(e.qe, QSP_KW_MESSAGE, "ABCDEFGHIJKLMNOPQRST");
    qe_option_addint(e.qe, QSP_KW_STATUS, 1);            // no column
    qe_option_addint(e.qe, QSP_KW_PROTOCOLID, 64);       // no column
    qe_option_addint(e.qe, QSP_KW_PDUSEQMAX, 3);         // a column
    qe_option_addint(e.qe, QSP_KW_PDUSEQ, 9);            // the unit's number wins
    qe_option_addint(e.qe, QSP_KW_RETCODE, 77);          // the event's own value wins
    qe_option_add(e.qe, QSP_KW_REASON, "entry-reason");  // likewise
    qe_option_add(e.qe, QSP_KW_MESSAGEIDIN, "mid-1");
    qe_option_add(e.qe, QSP_KW_MESSAGEIDIN, "mid-2");  // a second value names no second column
    // The unit borrows the guard's entry: qepdu_free below releases the unit, and the guard still
    // frees the entry at the end of the scope.
    qepdu_t *pdu = qepdu_create();
    pdu->seqno = 2;
    pdu->qe = e.qe;
    connector_log_qepdu(cc, pdu, logdata_create2(LOGDATA_OK, 0, "sent"));
    qepdu_free(pdu);

    ASSERT_EQ(rows("connectorlog"), 1) << logs.all();
    // CONCAT_WS skips NULL columns, so a column left unset would shorten the text and fail the
    // comparison. The 4 is the SEND event's number, and retcode is the record's 0, not the entry's
    // 77.
    EXPECT_EQ(value("SELECT CONCAT_WS('|', connector, instance, smscop, retcode, remoteip, "
                    "sourceaddr, destaddr, destaddrton, username, messagelen, pduseq, pduseqmax, "
                    "messageidin, id) FROM connectorlog"),
              name + "|3|4|0|::1|src|4917012345|1|alice|20|2|3|mid-1|4000000000000123");
    // The text starts with a time that varies, so the check searches for the part after it. There
    // 2/3 joins the unit's seqno to PDUSEQMAX, and "0 sent" joins the record's code to its reason.
    const std::string reason = value("SELECT reason FROM connectorlog");
    EXPECT_NE(reason.find(" (3) SEND OK (pdu=2/3,info=\"0 sent\")"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("008:"), std::string::npos) << reason;  // the head only
    // scts is the event's time, within a minute of the server's clock.
    EXPECT_EQ(value("SELECT ABS(TIMESTAMPDIFF(SECOND, scts, NOW())) < 60 FROM connectorlog"), "1");
    // With plain CONCAT one NULL column would make the whole text NULL, and LIKE could then never
    // find a leaked password.
    EXPECT_EQ(value("SELECT COUNT(*) FROM connectorlog WHERE CONCAT_WS('|', reason, username, "
                    "sourceaddr, destaddr) LIKE '%s3cret%'"),
              "0");
    EXPECT_EQ(corelog::count_of(logs.all(), "s3cret"), 0);
}

TEST_F(LogDbTest, EventMaskAndDefaultProfile) {
    load();
    // The mask LOGDB_EVENTS=CONNECT builds: events 0 and 1.
    make_connector("mask", [](connector_settings_t *d) { d->logdb_mask = 0x3; });
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(0, -111));
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc, logdata_create1(LOGDATA_OK, 0));
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
    QeGuard e;
    // The entry has no options at all. SEND is event 4, outside mask 0x3, so it adds a line to the
    // file but no row.
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, e.qe, logdata_create1(LOGDATA_OK, 0));
    EXPECT_EQ(value("SELECT GROUP_CONCAT(smscop ORDER BY logid) FROM connectorlog"), "0,1");
    // GROUP_CONCAT leaves out NULLs, so "0,0" shows that events without an entry store id 0 rather
    // than NULL.
    EXPECT_EQ(value("SELECT GROUP_CONCAT(id ORDER BY logid) FROM connectorlog"), "0,0");
    // Four lines in the file all the same.
    EXPECT_EQ(corelog::count_of(eventfile(), "\n"), 4);
}

TEST_F(LogDbTest, NoDefaultProfileNoRow) {
    // The DB section is still loaded and its profile created; just the general DBPROFILE that
    // would name it is left out.
    load(false);
    make_connector("noprofile", [](connector_settings_t *d) { d->logdb_mask = ALL_EVENTS; });
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(0, -111));
    EXPECT_EQ(rows("connectorlog"), 0);
    EXPECT_NE(eventfile().find("CONNECT ERR"), std::string::npos);
}

TEST_F(LogDbTest, TunnelDlrNoLineNoRow) {
    load();
    make_connector("tunnel", [](connector_settings_t *d) { d->logdb_mask = ALL_EVENTS; });
    QeGuard t;
    qe_option_addint(t.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_TUNNEL_DLR);
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, t.qe, logdata_create1(LOGDATA_OK, 0));
    EXPECT_EQ(rows("connectorlog"), 0);
    // slurp also returns an empty string for a file that does not exist, so this holds whether or
    // not the log file was created.
    EXPECT_EQ(eventfile(), "");
}

TEST_F(LogDbTest, QuotesAndLongReasonsReachTheRow) {
    load();
    // The name also becomes part of the log file's name, so it may hold quotes and a backslash but
    // no slash.
    make_connector("q'\"\\", [](connector_settings_t *d) { d->logdb_mask = ALL_EVENTS; });
    QeGuard e;
    // Unescaped, the first quote would end the SQL literal and the rest would run as statements.
    const std::string nasty = "a'b\"c\\d'); DROP TABLE connectorlog; --";
    qe_option_add(e.qe, QSP_KW_DESTADDR, nasty.c_str());
    const std::string longreason(400, 'r');
    connector_log_qe(cc, CONNECTOR_EVENT_REJECT, e.qe, logdata_create2(0, 8, longreason.c_str()));
    ASSERT_EQ(rows("connectorlog"), 1) << logs.all();
    EXPECT_EQ(value("SELECT destaddr FROM connectorlog"), nasty);
    EXPECT_EQ(value("SELECT connector FROM connectorlog"), name);
    // The head is cut to the column, the line keeps all of it.
    EXPECT_EQ(value("SELECT CHAR_LENGTH(reason) FROM connectorlog"), "255");
    EXPECT_NE(eventfile().find(longreason + "\")"), std::string::npos);
}

TEST_F(LogDbTest, RowWaitsForTheReconnect) {
    load();
    make_connector("reconnect", [](connector_settings_t *d) { d->logdb_mask = ALL_EVENTS; });
    // This first row makes the driver use a connection, so there is one to kill.
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
    ASSERT_EQ(rows("connectorlog"), 1);
    // Kill every connection of the test's user: the next row reopens.
    const std::string ids =
        value("SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST WHERE USER='" +
              account.user + "'");
    ASSERT_FALSE(ids.empty());
    // Walks the comma-separated ids. For "12,15" it kills 12, moves to position 3, takes the end
    // of the text as the next comma, kills 15 and stops at position 6.
    size_t at = 0;
    while (at <= ids.size()) {
        size_t comma = ids.find(',', at);
        if (comma == std::string::npos) comma = ids.size();
        server->admin("KILL " + ids.substr(at, comma - at));
        at = comma + 1;
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
    // LOGIN is 2 and LOGOUT 3: the row logged after the kill is neither lost nor written twice.
    EXPECT_EQ(value("SELECT GROUP_CONCAT(smscop ORDER BY logid) FROM connectorlog"), "2,3");
}

}  // namespace

namespace {

// Threads of several instances log at once through two handles: every line
// whole, every row there.
TEST_F(LogDbTest, ThreadsLogTogether) {
    load();
    make_connector("threads", [](connector_settings_t *d) { d->logdb_mask = 0xffff; });
    // Four threads share the two handles that INSTANCES=2 gives, so they have to compete for them.
    constexpr int kThreads = 4, kEvents = 25;
    std::vector<connectorchild_t *> children;
    for (int i = 0; i < kThreads; i++) children.push_back(connectorchild_create(c, 10 + i));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            // Every thread fills its own entry; the instances are created before the threads
            // start, and the vector is not changed while they run.
            QeGuard e;
            qe_option_add(e.qe, QSP_KW_DESTADDR, ("dest" + std::to_string(i)).c_str());
            for (int k = 0; k < kEvents; k++)
                connector_log_qe(children[i], CONNECTOR_EVENT_SEND, e.qe,
                                 logdata_create2(LOGDATA_OK, k, "r"));
        });
    // The threads log through the instances, so they must end before those are destroyed.
    for (auto &t : threads) t.join();
    for (connectorchild_t *child : children) connectorchild_destroy(child);
    EXPECT_EQ(rows("connectorlog"), kThreads * kEvents);
    // Instance, destination and code k differ for each of the 4 * 25 = 100 events, so a duplicated
    // row or one with mixed-up values would lower the distinct count.
    EXPECT_EQ(value("SELECT COUNT(DISTINCT instance, destaddr, retcode) FROM connectorlog"),
              std::to_string(kThreads * kEvents));
    const std::string file = eventfile();
    EXPECT_EQ(corelog::count_of(file, "\n"), kThreads * kEvents);
    // Together with the newline count this catches lines written into each other: 100 line ends
    // and 100 intact heads.
    EXPECT_EQ(corelog::count_of(file, " SEND OK (info=\""), kThreads * kEvents);
}

}  // namespace
