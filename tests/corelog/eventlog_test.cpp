// The connector event log: line format, option printing, levels and the
// connector's log filter.
#include <atomic>
#include <cctype>

#include "config/settings.h"
#include "core/queue/answerhold.h"
#include "core/queue/queues.h"
#include "core/send/connector_send.h"
#include "corelog_fixture.h"
#include "foundation/logsummary.h"
#include "foundation/vbuffmt.h"
#include "store/dlrstore.h"
#include "store/qestore.h"
#include "store/seqno.h"

namespace {

using corelog::count_of;
using corelog::LogTest;

// The line of one event, after the time text "T".
std::string printed(connectorchild_t *cc, logdata_t *ld, connector_event_t event) {
    vbuf_t vb;
    vbuf_init0(&vb);
    logdata_printon(cc, ld, event, "T", &vb);
    std::string s(vbuf_tostring(&vb), static_cast<size_t>(vbuf_length(&vb)));
    vbuf_freeptr(&vb);
    logdata_free(ld);
    return s;
}

struct QeGuard {
    QE *qe = qe_create();
    ~QeGuard() { qe_free_ptr(&qe); }
};

TEST_F(LogTest, HeadOfTheLine) {
    make_connector("head");
    struct Case {
        int flags, code;
        const char *reason;
        connector_event_t event;
        const char *want;
    };
    const Case cases[] = {
        {LOGDATA_OK, 0, nullptr, CONNECTOR_EVENT_SEND, "T (3) SEND OK\n"},
        {0, 111, nullptr, CONNECTOR_EVENT_CONNECT, "T (3) CONNECT ERR (info=\"111\")\n"},
        {0, 8, "reason", CONNECTOR_EVENT_REJECT, "T (3) REJECT ERR (info=\"8 reason\")\n"},
        {LOGDATA_OK, 8, "reason", CONNECTOR_EVENT_LOGIN, "T (3) LOGIN OK (info=\"8 reason\")\n"},
        {LOGDATA_OK, 0, "", CONNECTOR_EVENT_LOGOUT, "T (3) LOGOUT OK\n"},
        {LOGDATA_OK | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200, 0, nullptr,
         CONNECTOR_EVENT_DELETE,
         "T (3) DELETE OK (begin,end,query,delete,modify,dlr,notification,orphaned)\n"},
        {0x2, 5, nullptr, CONNECTOR_EVENT_EXPIRE, "T (3) EXPIRE ERR (orphaned,info=\"5\")\n"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(printed(cc, logdata_create2(k.flags, k.code, k.reason), k.event), k.want);
    // The dummy instance prints -1; the head goes to the record's notebuf.
    logdata_t *ld = logdata_create2(LOGDATA_OK, 0, nullptr);
    vbuf_t vb;
    vbuf_init0(&vb);
    logdata_printon(connector_getdummychild(c), ld, CONNECTOR_EVENT_PACKET, "T", &vb);
    EXPECT_STREQ(vbuf_tostring(&vb), "T (-1) PACKET OK\n");
    EXPECT_STREQ(vbuf_tostring(&ld->notebuf), "T (-1) PACKET OK");
    vbuf_freeptr(&vb);
    logdata_free(ld);
}

TEST_F(LogTest, UnitTwoOfThree) {
    make_connector("unit");
    QeGuard e;
    qe_option_addint(e.qe, QSP_KW_PDUSEQMAX, 3);
    qepdu_t *pdu = qepdu_create();
    pdu->seqno = 2;
    pdu->qe = e.qe;
    connector_log_qepdu(cc, pdu, logdata_create1(LOGDATA_OK, 0));
    const std::string file = eventfile();
    EXPECT_NE(file.find(" (3) SEND OK (pdu=2/3) "), std::string::npos) << file;
    EXPECT_NE(file.find(" 133:3\n"), std::string::npos) << file;
    // The line starts with the log service's time text.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd (3)";
    ASSERT_GE(file.size(), shape.size());
    for (size_t i = 0; i < shape.size(); i++)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(file[i])) != 0
                                    : file[i] == shape[i])
            << file;
    // Without PDUSEQMAX the total is 0.
    qe_option_delete(e.qe, QSP_KW_PDUSEQMAX);
    connector_log_qepdu(cc, pdu, logdata_create2(0, 8, "reason"));
    EXPECT_NE(eventfile().find("SEND ERR (pdu=2/0,info=\"8 reason\") "), std::string::npos)
        << eventfile();
    qepdu_free(pdu);
}

TEST_F(LogTest, OptionNamesAndNumbers) {
    make_connector("names");
    QeGuard e;
    qe_option_add(e.qe, QSP_KW_DESTADDR, "4917012345");
    qe_option_addint(e.qe, QSP_KW_STATUS, 1);
    logdata_t *ld = logdata_create1(LOGDATA_OK, 0);
    ld->qe = e.qe;
    std::string numbers = printed(cc, ld, CONNECTOR_EVENT_SEND);
    EXPECT_NE(numbers.find(" 008:4917012345"), std::string::npos) << numbers;
    EXPECT_NE(numbers.find(" 061:1"), std::string::npos) << numbers;
    connector_setflags(c, 2, CONNECTOR_F2_LOG_NAMES);
    ld = logdata_create1(LOGDATA_OK, 0);
    ld->qe = e.qe;
    std::string names = printed(cc, ld, CONNECTOR_EVENT_SEND);
    EXPECT_NE(names.find(" DESTADDR:4917012345"), std::string::npos) << names;
    EXPECT_NE(names.find(" STATUS:1"), std::string::npos) << names;
    EXPECT_EQ(names.find("008:"), std::string::npos) << names;
}

TEST_F(LogTest, MessageOctetsAndLength) {
    make_connector("msg", [](connector_settings_t *d) { d->logmessage = 10; });
    QeGuard e;
    qe_option_add(e.qe, QSP_KW_MESSAGE, "ABCDEFGHIJKLMNOPQRST");
    connector_setflags(c, 2, CONNECTOR_F2_LOG_NAMES);  // the length keeps its number
    logdata_t *ld = logdata_create1(LOGDATA_OK, 0);
    ld->qe = e.qe;
    std::string line = printed(cc, ld, CONNECTOR_EVENT_RECEIVE);
    EXPECT_NE(line.find(" MESSAGE:4142434445464748494A 017:20"), std::string::npos) << line;

    // LOGMESSAGE 0 (the default) shows neither text nor length.
    test_rebuild(c, 0, [](connector_settings_t *d) { d->logmessage = 0; });
    ld = logdata_create1(LOGDATA_OK, 0);
    ld->qe = e.qe;
    line = printed(cc, ld, CONNECTOR_EVENT_RECEIVE);
    EXPECT_EQ(line.find("016:"), std::string::npos) << line;
    EXPECT_EQ(line.find("017:"), std::string::npos) << line;
    // LOGMESSAGE above the length shows the whole text.
    test_rebuild(c, 0, [](connector_settings_t *d) { d->logmessage = 100; });
    qe_option_replace(e.qe, QSP_KW_MESSAGE, "AB");
    ld = logdata_create1(LOGDATA_OK, 0);
    ld->qe = e.qe;
    line = printed(cc, ld, CONNECTOR_EVENT_RECEIVE);
    EXPECT_NE(line.find(" 016:4142 017:2"), std::string::npos) << line;
}

TEST_F(LogTest, SecretsHiddenAndSpecialOptions) {
    make_connector("opts", [](connector_settings_t *d) { d->logmessage = 4; });
    QeGuard e;
    qe_option_add(e.qe, QSP_KW_PASSWORD, "pw-s3cret");
    qe_option_add(e.qe, QSP_KW_NEWPASSWORD, "pw-n3wsecret");
    qe_option_add(e.qe, QSP_KW_HEADER, "hidden-header");
    qe_option_add(e.qe, QSP_KW_MESSAGE_NOT_PERSISTED, "hidden-text");
    qe_option_add(e.qe, QSP_KW_KEYWORD, "KW");
    qe_option_add2(e.qe, QSP_KW_SYSTEMTYPE, "abc\0\0", 5);
    qe_option_add(e.qe, QSP_KW_NOTE, "");
    qe_option_add_custom(e.qe, "tag", 3, "a b", 3);
    // A client's report address may carry a login: the user stays.
    qe_option_add(e.qe, QSP_KW_DLRADDRESS, "http://dlru:url-s3cret@h:8/r?a=b:c@d");
    qe_option_add_custom(e.qe, "cb", 2, "http://cbu:cb-s3cret@h/", 23);
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, e.qe, logdata_create1(LOGDATA_OK, 0));
    const std::string file = eventfile();
    EXPECT_NE(file.find(" 023:***"), std::string::npos) << file;
    EXPECT_NE(file.find(" 024:***"), std::string::npos) << file;
    EXPECT_NE(file.find(" 070:http://dlru:***@h:8/r?a=b:c@d"), std::string::npos) << file;
    EXPECT_NE(file.find("cbu%3A***%40h"), std::string::npos) << file;
    EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
    EXPECT_EQ(file.find("hidden"), std::string::npos) << file;
    EXPECT_NE(file.find(" 116:4B57"), std::string::npos) << file;
    EXPECT_NE(file.find(" 035:abc "), std::string::npos) << file;  // trailing NULs removed
    EXPECT_EQ(file.find(" 097:"), std::string::npos) << file;      // empty value skipped
    EXPECT_NE(file.find(" 199:tag=a+b"), std::string::npos) << file;
    EXPECT_EQ(count_of(file, "\n"), 1) << file;
    EXPECT_EQ(corelog::count_of(logs.all(), "s3cret"), 0);
}

// A report address whose own query was percent-encoded (the client encoded
// it before the request's encoding) keeps its user and its other
// parameters; its password parameter is masked at that depth.
TEST_F(LogTest, PasswordInAnEncodedQueryOfAReportAddressIsHidden) {
    make_connector("dlrq", [](connector_settings_t *d) { d->logmessage = 4; });
    const struct {
        const char *address, *shown;
    } cases[] = {
        {"http://h:8/r%3Fpassword%3Dq-s3cret", " 070:http://h:8/r%3Fpassword%3D***"},
        {"http://u:ui-s3cret@h/r%3Fuser%3Du%26password%3Dq-s3cret%26x%3D1",
         " 070:http://u:***@h/r%3Fuser%3Du%26password%3D***%26x%3D1"},
        {"http://h/r%3Fmode%3Dpasswordless", " 070:http://h/r%3Fmode%3Dpasswordless"},
    };
    for (const auto &c : cases) {
        QeGuard e;
        qe_option_add(e.qe, QSP_KW_DLRADDRESS, c.address);
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, e.qe, logdata_create1(LOGDATA_OK, 0));
        const std::string file = eventfile();
        EXPECT_NE(file.find(c.shown), std::string::npos) << file;
    }
    EXPECT_EQ(count_of(eventfile(), "s3cret"), 0) << eventfile();
}

TEST_F(LogTest, NulInsideAValueKeepsTheLineWhole) {
    make_connector("nul");
    QeGuard e;
    qe_option_add2(e.qe, QSP_KW_SYSTEMTYPE, "a\0b", 3);
    qe_option_add(e.qe, QSP_KW_DESTADDR, "123");
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, e.qe, logdata_create1(LOGDATA_OK, 0));
    const std::string file = eventfile();
    EXPECT_NE(file.find(" 008:123"), std::string::npos) << file;
    EXPECT_NE(file.find("035:a\\x00b"), std::string::npos) << file;
    EXPECT_EQ(count_of(file, "\n"), 1) << file;
}

TEST_F(LogTest, EntryMarksAndTunnelDlr) {
    make_connector("marks");
    struct Case {
        int msgtype;
        const char *mark;
    };
    const Case cases[] = {{QSP_MSGTYPE_DLR, "(dlr)"},
                          {QSP_MSGTYPE_QUERY_RESP, "(query)"},
                          {QSP_MSGTYPE_DELETE_RESP, "(delete)"},
                          {QSP_MSGTYPE_MODIFY, "(modify)"}};
    for (const Case &k : cases) {
        QeGuard e;
        qe_option_addint(e.qe, QSP_KW_MSGTYPE, k.msgtype);
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, e.qe, logdata_create1(LOGDATA_OK, 0));
        EXPECT_NE(eventfile().find(std::string("RECEIVE OK ") + k.mark), std::string::npos)
            << k.mark;
    }
    const std::string before = eventfile();
    QeGuard t;
    qe_option_addint(t.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_TUNNEL_DLR);
    qe_option_add(t.qe, QSP_KW_DESTADDR, "tunnel-dest");
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, t.qe, logdata_create1(LOGDATA_OK, 0));
    EXPECT_EQ(eventfile(), before);
}

TEST_F(LogTest, LevelFiltersEntryEventsNotErrors) {
    make_connector("level", [](connector_settings_t *d) { d->loglevel = XLOG_WARNING; });
    QeGuard e;
    qe_option_add(e.qe, QSP_KW_DESTADDR, "123");
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, e.qe, logdata_create1(LOGDATA_OK, 0));
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(0, -111));
    const std::string file = eventfile();
    EXPECT_EQ(file.find("SEND"), std::string::npos) << file;
    EXPECT_NE(file.find("(3) CONNECT ERR (info=\"-111\")"), std::string::npos) << file;
    // A loaded driver that asked for silence writes nothing.
    protodriver_t *saved = c->protodriver;
    protodriver_t silent{};
    silent.flags = 4;
    int handle = 0;
    c->protodriver = &silent;
    c->dllhandle = &handle;
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(0, 1));
    c->protodriver = saved;
    c->dllhandle = nullptr;
    EXPECT_EQ(eventfile().find("LOGIN"), std::string::npos);
    // Null instances and records are accepted.
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_LOGIN, nullptr, logdata_create1(0, 1));
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_LOGIN, cc, nullptr);
    connector_log_qe(cc, CONNECTOR_EVENT_LOGIN, nullptr, nullptr);
}

TEST_F(LogTest, LogFilterOfTheConnector) {
    make_connector("filter", [](connector_settings_t *d) {
        d->loglevel = XLOG_WARNING;
        d->dlr_loglevel = XLOG_DEBUG;
    });
    int dlr = 0;
    EXPECT_EQ(connector_get_loglevels(c, &dlr), XLOG_WARNING);
    EXPECT_EQ(dlr, XLOG_DEBUG);
    EXPECT_EQ(connector_get_loglevels(nullptr, &dlr), 1);
    EXPECT_EQ(dlr, 1);
    struct Case {
        int flags, want;
    };
    const Case cases[] = {
        {XLOG_CONNECTOR + XLOG_WARNING, 1}, {XLOG_CONNECTOR + XLOG_INFO, 0},
        {XLOG_GENERAL + XLOG_ERROR, 1},     {XLOG_DLR + XLOG_DEBUG, 1},
        {XLOG_DLR + XLOG_DEBUG2, 0},        {XLOG_PDU + XLOG_DEBUG, 0},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(connector_logcheck(c, k.flags), k.want) << k.flags;
        EXPECT_EQ(connectorchild_logcheck(cc, k.flags), k.want) << k.flags;
    }
    EXPECT_EQ(connector_logcheck(nullptr, XLOG_DEBUG2), 1);
    EXPECT_EQ(connectorchild_logcheck(nullptr, XLOG_DEBUG2), 1);
    // A rebuild that publishes other levels (a refresh) moves the filter.
    connector_settings_draft(c)->loglevel = XLOG_DEBUG2;
    connector_settings_draft(c)->dlr_loglevel = XLOG_ERROR;
    connector_settings_publish(c);
    EXPECT_EQ(connector_get_loglevels(c, &dlr), XLOG_DEBUG2);
    EXPECT_EQ(dlr, XLOG_ERROR);
    EXPECT_EQ(connector_logcheck(c, XLOG_CONNECTOR + XLOG_INFO), 1);
    EXPECT_EQ(connector_logcheck(c, XLOG_DLR + XLOG_WARNING), 0);
    // A connector with nothing published yet has the general levels.
    connector_t *bare = connector_create(corelog::unique_name("bare").c_str());
    EXPECT_EQ(connector_get_loglevels(bare, &dlr), log_get_cc_level());
    EXPECT_EQ(dlr, log_get_dlr_level());
    connector_free(bare);
    connector_settings_draft(c)->loglevel = XLOG_WARNING;
    connector_settings_draft(c)->dlr_loglevel = XLOG_DEBUG;
    connector_settings_publish(c);
    // As the filter of the log service.
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_CONNECTOR + XLOG_INFO, "filtered-out\n");
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_CONNECTOR + XLOG_WARNING, "let-through\n");
    const std::string all = logs.all();
    EXPECT_EQ(all.find("filtered-out"), std::string::npos);
    EXPECT_NE(all.find("let-through"), std::string::npos);
}

// The lines a thread writes while it works for an instance follow that
// instance's connector: its LOGLEVEL for connector lines, its DLR_LOGLEVEL
// (besides the general level) for DLR lines; without an instance the
// general CONNECTOR_LOGLEVEL decides. Repeated messages that concern an
// instance pass its filter too.
TEST_F(LogTest, ConnectorLinesFollowTheirConnectorsLevel) {
    make_connector("loud", [](connector_settings_t *d) {
        d->loglevel = XLOG_DEBUG2;
        d->dlr_loglevel = XLOG_DEBUG;
    });
    connectorchild_t *loud = cc;
    connector_t *quiet_c = test_connector(corelog::unique_name("quiet"), CONNECTOR_TYPE_OUTGOING, 0,
                                          [](connector_settings_t *d) {
                                              d->loglevel = XLOG_INFO;
                                              d->dlr_loglevel = XLOG_INFO;
                                          });
    connectorchild_t *quiet = connectorchild_create(quiet_c, 1);
    periodic_init();
    struct Case {
        const char *mark;
        connectorchild_t *on;    // the instance the thread works for, or none
        int general, connector;  // general and CONNECTOR_LOGLEVEL
        int flags;
        bool want;
    };
    const Case cases[] = {
        {"loud-debug", loud, XLOG_INFO, XLOG_INFO, XLOG_CONNECTOR + XLOG_DEBUG, true},
        {"loud-debug2", loud, XLOG_INFO, XLOG_INFO, XLOG_CONNECTOR + XLOG_DEBUG2, true},
        {"quiet-debug", quiet, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_CONNECTOR + XLOG_DEBUG, false},
        {"quiet-info", quiet, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_CONNECTOR + XLOG_INFO, true},
        {"loud-dlr-debug", loud, XLOG_INFO, XLOG_INFO, XLOG_DLR + XLOG_DEBUG, true},
        {"loud-dlr-debug2", loud, XLOG_INFO, XLOG_INFO, XLOG_DLR + XLOG_DEBUG2, false},
        {"quiet-dlr-general", quiet, XLOG_DEBUG, XLOG_INFO, XLOG_DLR + XLOG_DEBUG, true},
        // The thread's instance does not decide general lines.
        {"loud-general", loud, XLOG_INFO, XLOG_INFO, XLOG_GENERAL + XLOG_DEBUG, false},
        {"none-connector", nullptr, XLOG_INFO, XLOG_DEBUG, XLOG_CONNECTOR + XLOG_DEBUG, true},
        {"none-quiet", nullptr, XLOG_DEBUG, XLOG_INFO, XLOG_CONNECTOR + XLOG_DEBUG, false},
    };
    for (const Case &k : cases) {
        log_setlevels_values(-1, k.general, k.connector, -1, -1, 0, 0);
        connectorthread_t *ct = k.on != nullptr ? connectorthread_create(k.on, 0) : nullptr;
        xlog(k.flags, "%s-line\n", k.mark);
        connectorthread_free(ct);
    }
    // Back on no instance: a line of the last one's level is decided anew.
    log_setlevels_values(-1, XLOG_INFO, XLOG_INFO, -1, -1, 0, 0);
    xlog(XLOG_CONNECTOR + XLOG_DEBUG, "after-line\n");
    // A first occurrence concerning an instance is written at DEBUG through
    // the instance's filter.
    periodic_entry_text(loud, XLOG_GENERAL + XLOG_WARNING, "loud-repeated");
    periodic_entry_text(quiet, XLOG_GENERAL + XLOG_WARNING, "quiet-repeated");
    periodic_clear();
    const std::string debug = logs.file("debug");
    const std::string general = logs.file("general");
    for (const Case &k : cases) {
        const std::string line = std::string(k.mark) + "-line";
        EXPECT_EQ(debug.find(line) != std::string::npos, k.want) << k.mark << "\n" << debug;
    }
    EXPECT_EQ(debug.find("after-line"), std::string::npos);
    EXPECT_NE(debug.find("loud-repeated"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("quiet-repeated"), std::string::npos) << debug;
    // DEBUG lines stay out of the general file whoever let them through.
    EXPECT_EQ(general.find("loud-debug"), std::string::npos) << general;
    EXPECT_NE(general.find("quiet-info-line"), std::string::npos) << general;
    connectorchild_destroy(quiet);
}

// A new message that cannot be stored is refused: its one RECEIVE line says
// the result its client gets, and no COPY_TO copy stays. Its receipt record
// cannot be written (the record store's writes fail, as on a full disk: no
// copy is made), or its queue entry's save fails (saves wait for a sync of
// the record store, which fails as on a disk error: the copy's fails too);
// that save ends on the reader's thread, or on the store's own when the
// reader reads on and its answer waits in a hold. Once the stores work
// again the next message is received OK and copied.
TEST_F(LogTest, ReceiveRefusedForWhatCouldNotBeStoredSaysSo) {
    const std::string copyname = corelog::unique_name("copy");
    make_connector("recv",
                   [&](connector_settings_t *d) { d->copy_to = xstrdup(copyname.c_str()); });
    connector_t *copy = test_connector(copyname, CONNECTOR_TYPE_OUTGOING, 0);
    connector_t *target =
        test_connector(corelog::unique_name("target"), CONNECTOR_TYPE_OUTGOING, 0);
    char *saved_spooldir = spooldir;
    spooldir = xstrdup(logs.dir.c_str());
    const int saved_persistfiles = persistfiles;
    persistfiles = 1;
    ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_TC);
    ASSERT_EQ(dlr_init(), 0);
    static std::atomic<int> answered;

    const char *refused =
        " (3) RECEIVE ERR (info=\"1 could not be stored, refused with a temporary error\") ";
    const struct {
        int failing_writes, failing_syncs;
        bool held;
        int result;
        const char *line;
    } cases[] = {
        {1, 0, false, 1, refused},
        {0, 1, false, 1, refused},
        {0, 1, true, 1, refused},
        {0, 0, true, 0, " (3) RECEIVE OK "},
        {0, 0, false, 0, " (3) RECEIVE OK "},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(n);
        const size_t before = eventfile().size();
        dlr_tc_fail_writes(k.failing_writes);
        dlr_tc_fail_syncs(k.failing_syncs);
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, std::to_string(8001 + n++).c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, "4917012345");
        qe_option_addint(qe, QSP_KW_DLR, 1);
        qe->wants_dlr = 1;
        if (k.held) {
            answer_hold_t *hold = answer_hold_create(cc);
            answer_slot_t *slot = answer_hold_slot(hold);
            answered = -1;
            answer_slot_enter(slot);
            EXPECT_EQ(connector_addqe_and_log(cc, target, qe, LOGDATA_OK, nullptr), 0);
            answer_slot_leave();
            answer_hold_answer(slot, &answered,
                               [](connectorchild_t *, void *, int result) { answered = result; });
            answer_hold_free(hold);
            EXPECT_EQ(answered.load(), k.result);
        } else {
            EXPECT_EQ(connector_addqe_and_log(cc, target, qe, LOGDATA_OK, nullptr), k.result);
        }
        const std::string lines = eventfile().substr(before);
        EXPECT_EQ(count_of(lines, "\n"), 1) << lines;
        EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
        EXPECT_NE(lines.find(" 008:4917012345"), std::string::npos) << lines;
        EXPECT_EQ(connector_queuesize(copy, 0, 0), k.result == 0 ? 1 : 0);
        // A held entry is listed after its answer, with its group.
        EXPECT_TRUE(test_wait(
            [&] { return connector_queuesize(target, 0, 0) == (k.result == 0 ? 1 : 0); }, 3000));
        for (connector_t *q : {copy, target}) connector_deletemessages(q, nullptr, 1);
    }

    dlr_tc_fail_writes(0);
    dlr_tc_fail_syncs(0);
    dlr_shutdown();
    dlr_db_setbackend(BACKEND_NONE);
    dlr_init();
    qe_db_shutdown();
    qe_db_setops(nullptr);
    qe_seqno_shutdown();
    persistfiles = saved_persistfiles;
    free(spooldir);
    spooldir = saved_spooldir;
}

// Records are reused by the thread; a record given up on a path that never
// logs it is still freed (the sanitizer build checks for leaks).
TEST_F(LogTest, RecordsAreAlwaysConsumed) {
    make_connector("records", [](connector_settings_t *d) { d->loglevel = XLOG_ERROR; });
    for (int i = 0; i < 100; i++) {
        logdata_t *ld = logdata_create2(LOGDATA_OK, i, "r");
        ld->udhbuf = vbuf_createbuf("udh");
        connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, cc, ld);
    }
    logdata_t *a = logdata_create1(0, 0);
    logdata_t *b = logdata_create1(0, 0);
    EXPECT_NE(a, b);
    logdata_free(a);
    logdata_free(b);
    logdata_free(nullptr);
    EXPECT_EQ(eventfile(), "");
}

}  // namespace
