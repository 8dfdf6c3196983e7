// SMPP driver pieces without a peer: SMSC ids with HEXID, the ids in our
// answers, sequence numbers at their wrap, the UCP-to-SMPP table and its
// file, retry hints, the PDU-log line as the file gets it, the profiling
// entry of a processed PDU, and who may send a message PDU.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <utility>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "core/send/connector_send.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/logsummary.h"
#include "protocols/smpp/smpp.h"
#include "smpp_session.h"
#include "store/tcdriver.h"

namespace {

// Gives the decimal text, or "(kept)" when the conversion returns anything but 0. That marker
// holds no digits alone, so a refused input can't be mistaken for a converted one.
std::string hexdec(const std::string &in) {
    vbuf_t out;
    vbuf_init0(&out);
    int rc = smpp_hex_to_decimal(in.c_str(), static_cast<int>(in.size()), &out);
    // The text is copied into a std::string here because the buffer it points into is released on
    // the next line.
    std::string s = rc == 0 ? vbuf_tostring(&out) : "(kept)";
    vbuf_freeptr(&out);
    return s;
}

// The long rows go past 64 bits: 17 digits give 2^64, one more than an unsigned 64-bit integer
// holds, and 32 digits give 2^128 - 1. A conversion through a plain integer type would fail them.
// The short rows check both letter cases: 1A is 1 * 16 + 10 = 26.
TEST(SmppIds, HexToDecimal) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"1A", "26"},
        {"1a", "26"},
        {"FFFFFFFFFFFFFFF", "1152921504606846975"},     // 15 digits
        {"10000000000000000", "18446744073709551616"},  // 17 digits
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},  // 32
        {std::string(40, 'A'), "(kept)"},  // too long
        {"12G4", "(kept)"},  // not hexadecimal: a partial number would match wrong receipts
        {"", "(kept)"},
    };
    for (const auto &c : cases) EXPECT_EQ(hexdec(c.in), c.out) << c.in;
}

TEST(SmppIds, AnswerIdIsUppercaseHexWithHexid) {
    connector_t *c = test_connector("smppids", CONNECTOR_TYPE_INCOMING, 0);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "1000000000000026");
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    smpp_add_message_id(c, qe, &op);
    EXPECT_STREQ(vbuf_tostring(&op.messageid), "1000000000000026");
    // The same op is filled a second time, so the hexadecimal id must replace the decimal one and
    // not be appended to it. 10^15 is 38D7EA4C68000 in hexadecimal, and the remaining 26 is 1A,
    // which gives 38D7EA4C6801A.
    connector_setflags(c, 0, 0x400000);
    smpp_add_message_id(c, qe, &op);
    EXPECT_STREQ(vbuf_tostring(&op.messageid), "38D7EA4C6801A");
    connector_clearflags(c, 0, 0x400000);
    smpp_op_clear(&op);
    qe_free(qe);
}

TEST(SmppIds, SequenceNumbersWrapToOne) {
    connector_t *c =
        test_connector("smpptrn", CONNECTOR_TYPE_OUTGOING, 0, [](connector_settings_t *d) {
            d->protocol = CONNECTOR_PROTOCOL_SMPP;
            // Starts the child at the largest sequence number SMPP allows, so the wrap comes after
            // one step instead of two billion.
            d->first_trn = 0x7FFFFFFF;
        });
    connectorchild_t *cc = connectorchild_create(c, 0);
    EXPECT_EQ(cc->trn, 0x7FFFFFFF);
    // cc_trninc hands out the current number and then advances. The first call therefore still
    // gives the maximum, and the second shows the wrap landing on 1, neither 0 nor a negative
    // number.
    EXPECT_EQ(cc_trninc(cc), 0x7FFFFFFF);
    EXPECT_EQ(cc_trninc(cc), 1);
    connectorchild_destroy(cc);
}

TEST(SmppTables, UcpToSmppDefaultsAndFile) {
    connector_settings_t d{};
    // The settings are all zero here, so no map file is named and the built-in table answers.
    smpp_install(&d);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 6, 0xFF), 0x0B);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 104, 0xFF), 0x14);
    // The last argument is the fallback: 99 has no entry, so 0xFF comes back unchanged.
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 99, 0xFF), 0xFF);
    EXPECT_EQ(d.hooks.func_login, smpp_login);
    EXPECT_EQ(d.hooks.func_readoperation, smpp_readop);

    std::string file = smpp_test_users("6 69\n");  // any private file
    // The path is allocated with strdup because the settings hold a plain C string, which this
    // test releases with free before setting another.
    d.ucp_to_smpp_map_file = strdup(file.c_str());
    EXPECT_EQ(smpp_install(&d), 0);
    // The file's numbers are decimal: 69 is 0x45, which now replaces the built-in 0x0B for code 6.
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 6, 0xFF), 0x45);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 7, 0xFF), 0x0D);  // the others stay
    free(d.ucp_to_smpp_map_file);
    d.ucp_to_smpp_map_file = strdup("/nonexistent/ucpmap");
    // A file that can't be read makes the install return -1, and the entries of the earlier file
    // are gone too: code 6 answers 0x0B again, not 0x45.
    EXPECT_EQ(smpp_install(&d), -1);
    EXPECT_EQ(smpp_ucp_to_smpp(&d, 6, 0xFF), 0x0B);  // the built-in table still answers
    free(d.ucp_to_smpp_map_file);
    // The settings live on the stack, so the map that the installs left in them is freed by hand.
    map_free(d.ucp_to_smpp_map);
}

// The three calls share one child, and their order matters: the first two must leave bit 0 of
// retryflags clear, so that the third alone can be what sets it.
TEST(SmppHooks, RetryHintsForQueueFullAndThrottled) {
    connector_t *c = test_connector("smppretry", CONNECTOR_TYPE_OUTGOING, 0);
    connectorchild_t *cc = connectorchild_create(c, 0);
    // Status 0x58 is SMPP's throttling error, yet with 0 as the second argument it leaves no hint.
    smpp_update_retries(cc, 0, 4, 0x58);
    EXPECT_EQ(cc->retryflags & 1, 0);
    smpp_update_retries(cc, 1, 4, 0x45);
    EXPECT_EQ(cc->retryflags & 1, 0);
    // Status 0x14, SMPP's full message queue, sets the bit and a hold of one second, where 0x45
    // with the same other arguments did not.
    smpp_update_retries(cc, 1, 4, 0x14);
    EXPECT_EQ(cc->retryflags & 1, 1);
    EXPECT_EQ(cc->holddelay.tv_sec, 1);
    connectorchild_destroy(cc);
}

TEST(SmppLog, FileLineOfAnEnquireLink) {
    connector_t *c = test_connector("A", CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        smpp_install(d);
    });
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    connectorchild_t *cc = connectorchild_create(c, 0);
    std::string text;
    {
        log_lines capture;
        // The fields are length, command, status and sequence number, which the expected line
        // shows as datalen:0, status:0 and trn:5.
        smpp_header_t h{0, SMPP_ENQUIRE_LINK, 0, 5};
        // The last argument gives the direction: 1 is logged as Read, 0 as Write. There is no op
        // to pass, since an enquire_link has no body.
        smpp_pdudump(cc, &h, nullptr, 1);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        smpp_op_setfield_str(&op, &op.system_id, "esme");
        smpp_op_setfield_str(&op, &op.password, "Very$ecret");
        // The 20 is just a number put in the header. The line must repeat it as datalen:20,
        // whatever the fields of op would take up when encoded.
        smpp_header_t b{20, SMPP_BIND_TRANSMITTER, 0, 6};
        smpp_pdudump(cc, &b, &op, 0);
        smpp_op_clear(&op);
        text = capture.stop();
    }
    EXPECT_NE(text.find("(A,0) Read op:0x00000015 (ENQUIRE_LINK) status:0 trn:5 datalen:0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(A,0) Write op:0x00000002 (BIND_TRANSMITTER) status:0 trn:6 datalen:20 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PASSWORD:***"), std::string::npos) << text;
    // Searches the whole captured text, so the password may not turn up outside its masked field
    // either.
    EXPECT_EQ(text.find("Very$ecret"), std::string::npos) << text;
    connectorchild_destroy(cc);
}

TEST(SmppLog, ProcessedPduCompletesItsProfilingEntry) {
    connector_t *c = test_connector("P", CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
        smpp_install(d);
    });
    connectorchild_t *cc = connectorchild_create(c, 0);
    connectorthread_t *ct = connectorthread_create(cc, CT_READER);
    std::string text;
    // The switch takes no connector, so it is not tied to this one. It is turned off again below,
    // before the text is checked, so that later tests run without profiling.
    profiling_setvalues(1, 0);
    {
        log_lines capture;
        // Needs no answer, so nothing is written on the absent connection.
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = smpp_header_t{0, SMPP_ALERT_NOTIFICATION, 0, 7};
        EXPECT_EQ(smpp_process(ct, &op, nullptr), 0);
        smpp_op_clear(&op);
        text = capture.stop();
    }
    profiling_setvalues(0, 0);
    EXPECT_NE(text.find(" on: incoming ALERT_NOTIFICATION (0x00000102) on (P,0)\n"),
              std::string::npos)
        << text;
    // The thread object was created from the child, so it is released first.
    connectorthread_free(ct);
    connectorchild_destroy(cc);
}

// Whether a message PDU may be taken in, case by case: a message before the
// answer to the gateway's own bind binds the session, a client the gateway
// unbound is not bound again by its own earlier bind, the bind type limits
// the direction, and a session being closed takes nothing.
TEST(SmppCanReceive, Cases) {
    // Marks a session on which no bind was written; no SMPP bind command has this value.
    constexpr int NONE = -1;
    struct Case {
        const char *what;
        int type;
        thread_state_t state;
        int bindtype;
        int bind_op_sent;
        bool closing;
        int want;
        thread_state_t state_after;
    };
    // Permission and state are checked apart. In the second row the message moves the session from
    // CONNECTED to BOUND and is still refused, because the gateway bound as transmitter. The bind
    // type is read from the side that bound: a client transmitter may send to us, while on an
    // outgoing connector it is our receiver bind that lets messages in.
    const Case cases[] = {
        {"centre's message before our bind answer", CONNECTOR_TYPE_OUTGOING,
         ZUVTHREADSTATE_CONNECTED, 0, SMPP_BIND_TRANSCEIVER, false, 1, ZUVTHREADSTATE_BOUND},
        {"before the answer to a transmitter bind", CONNECTOR_TYPE_OUTGOING,
         ZUVTHREADSTATE_CONNECTED, 0, SMPP_BIND_TRANSMITTER, false, 0, ZUVTHREADSTATE_BOUND},
        {"connected, no bind written", CONNECTOR_TYPE_OUTGOING, ZUVTHREADSTATE_CONNECTED, 0, NONE,
         false, 0, ZUVTHREADSTATE_CONNECTED},
        {"client unbound by the gateway", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_CONNECTED,
         BINDTYPE_TRX, SMPP_BIND_TRANSCEIVER, false, 0, ZUVTHREADSTATE_CONNECTED},
        {"client connected, not bound", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_CONNECTED, 0, NONE,
         false, 0, ZUVTHREADSTATE_CONNECTED},
        {"idle", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_IDLE, 0, NONE, false, 0,
         ZUVTHREADSTATE_IDLE},
        {"client transceiver", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_BOUND, BINDTYPE_TRX,
         SMPP_BIND_TRANSCEIVER, false, 1, ZUVTHREADSTATE_BOUND},
        {"client transmitter", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_BOUND, BINDTYPE_TX,
         SMPP_BIND_TRANSMITTER, false, 1, ZUVTHREADSTATE_BOUND},
        {"client receiver", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_BOUND, BINDTYPE_RX,
         SMPP_BIND_RECEIVER, false, 0, ZUVTHREADSTATE_BOUND},
        {"we bound as receiver", CONNECTOR_TYPE_OUTGOING, ZUVTHREADSTATE_BOUND, BINDTYPE_RX,
         SMPP_BIND_RECEIVER, false, 1, ZUVTHREADSTATE_BOUND},
        {"we bound as transmitter", CONNECTOR_TYPE_OUTGOING, ZUVTHREADSTATE_BOUND, BINDTYPE_TX,
         SMPP_BIND_TRANSMITTER, false, 0, ZUVTHREADSTATE_BOUND},
        {"client session closing", CONNECTOR_TYPE_INCOMING, ZUVTHREADSTATE_BOUND, BINDTYPE_TRX,
         SMPP_BIND_TRANSCEIVER, true, 0, ZUVTHREADSTATE_BOUND},
        {"centre session closing", CONNECTOR_TYPE_OUTGOING, ZUVTHREADSTATE_BOUND, BINDTYPE_TRX,
         SMPP_BIND_TRANSCEIVER, true, 0, ZUVTHREADSTATE_BOUND},
    };
    int n = 0;
    for (const Case &k : cases) {
        // Adds the row's description to a failure, since all rows fail at the same two lines.
        SCOPED_TRACE(k.what);
        connector_t *c =
            test_connector("smppcr" + std::to_string(n++), k.type, 0, [](connector_settings_t *d) {
                d->protocol = CONNECTOR_PROTOCOL_SMPP;
                smpp_install(d);
            });
        connectorchild_t *cc = connectorchild_create(c, 0);
        cc_setstate(cc, k.state);
        // A 0 in the table means the bind type stays as the child was created with.
        if (k.bindtype != 0) cc_setbindtype(cc, k.bindtype);
        cc->bind_op_sent = k.bind_op_sent;
        // A closing session keeps its BOUND state and bind type. This flag is all that sets those
        // rows apart from the accepted ones.
        if (k.closing) cc_setflags(cc, CC_CSM);
        connectorthread_t *ct = connectorthread_create(cc, CT_READER);
        // State, bind type, sent bind and flag are all in place on the child before ct is updated
        // and asked.
        ct_update(ct);
        EXPECT_EQ(smpp_can_receive(ct), k.want);
        EXPECT_EQ(cc_getstate(cc), k.state_after);
        connectorthread_free(ct);
        connectorchild_destroy(cc);
    }
}

}  // namespace

// --- replace_sm of a client against the queues ----------------------------------

namespace {

// Calls the replace handler directly, with no socket. in_ carries the session of the client alice,
// out_ holds the queued messages, replace() plays the client's request and queued_text() reads
// back what the queue then holds.
class SmppReplace : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        // The connectors are not removed in TearDown, so a running number keeps the names of one
        // test apart from those of the next.
        static int n = 0;
        const std::string suffix = std::to_string(n++);
        in_ = test_connector("smpprepl_in" + suffix, CONNECTOR_TYPE_INCOMING, 0,
                             [](connector_settings_t *d) { smpp_install(d); });
        // No child is created for this connector, so nothing here sends the messages and they stay
        // queued for the checks.
        out_ = test_connector("smpprepl_out" + suffix, CONNECTOR_TYPE_OUTGOING, 0);
        cc_ = connector_createchild(in_);
        // The session's user name is set under its lock. It decides which queued entries this
        // client may replace.
        mutex_lock(cc_->userlock);
        cc_->username = strdup("alice");
        mutex_unlock(cc_->userlock);
        ct_ = connectorthread_create(cc_, 0);
    }
    void TearDown() override {
        connectorthread_free(ct_);
        for (connector_t *c : {in_, out_}) {
            // Messages still queued belong to the queue, so they are taken out and freed here. The
            // loop ends when the list gives null.
            list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
            while (QE *qe = static_cast<QE *>(list_extractfirst(l))) qe_free(qe);
        }
    }
    // A queued message of user with the id the client got (none: no
    // MESSAGEIDIN).
    QE *queue(const char *ref, const char *user = "alice", const char *text = "old") {
        QE *qe = qe_create();
        // Static, so the ids go on counting across the tests and no two queued messages share one.
        static int id = 5000;
        qe_option_add(qe, QSP_KW_ID, std::to_string(id++).c_str());
        qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
        qe_option_add(qe, QSP_KW_DESTADDR, "4622");
        qe_option_add(qe, QSP_KW_MESSAGE, text);
        qe_option_add(qe, QSP_KW_USERNAME, user);
        // Starts at 1 so that a replace with a report request of 0 shows: "old/1" becomes "new/0".
        qe_option_addint(qe, QSP_KW_DLR, 1);
        if (ref != nullptr) qe_option_add(qe, QSP_KW_MESSAGEIDIN, ref);
        // From here on the queue holds the message. The returned pointer is for looking at and
        // must not be freed by the test.
        EXPECT_EQ(connector_addqe(out_, qe), 0);
        return qe;
    }
    // Builds the request by hand and returns the handler's status: 0 when a message was replaced,
    // 0x0C when none matched. An empty id or source stands for a field the client left out.
    int replace(const char *id, const char *source, const char *text, int dlr = 0) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = SMPP_REPLACE_SM;
        smpp_op_setfield_str(&op, &op.messageid, id);
        smpp_op_setfield_str(&op, &op.sourceaddr, source);
        smpp_op_setfield_str(&op, &op.shortmessage, text);
        op.registered_delivery = dlr;
        int status = smpp_handle_replace(ct_, &op);
        smpp_op_clear(&op);
        return status;
    }
    // Returns the text and report request joined by a slash, such as "old/1", or "(gone)" when no
    // entry has this client id. If several had it, the last in the queue would win.
    std::string queued_text(const char *ref) {
        std::string text = "(gone)";
        std::pair<const char *, std::string *> want(ref, &text);
        list_t *l = connector_getqueue_for(out_, 0, nullptr, nullptr);
        // The callback is a plain function pointer and can't capture, so the wanted id and the
        // place for the result travel together through the void pointer.
        list_foreach(
            l,
            [](void *item, void *arg) {
                auto *a = static_cast<std::pair<const char *, std::string *> *>(arg);
                QE *qe = static_cast<QE *>(item);
                const char *r = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
                if (r != nullptr && strcmp(r, a->first) == 0) {
                    int len = 0;
                    const char *m = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
                    *a->second = std::string(m != nullptr ? m : "", len) + "/" +
                                 std::to_string(qe_option_getint(qe, QSP_KW_DLR, -1));
                }
            },
            &want);
        return text;
    }
    connector_t *in_ = nullptr, *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(SmppReplace, QueuedMessageGetsTheNewTextAndStays) {
    queue("A1");
    EXPECT_EQ(replace("A1", "4611", "new", 0), 0);
    // Still queued at the same connector, text and report request changed.
    EXPECT_EQ(queued_text("A1"), "new/0");
    // No id, an unknown id, another source: 0x0C, nothing changes.
    EXPECT_EQ(replace("", "4611", "x"), 0x0C);
    EXPECT_EQ(replace("A9", "4611", "x"), 0x0C);
    EXPECT_EQ(replace("A1", "4699", "x"), 0x0C);
    EXPECT_EQ(queued_text("A1"), "new/0");
    // Without a source given, the id alone finds it.
    EXPECT_EQ(replace("A1", "", "newer"), 0);
    // Compares the first six characters, which leaves the report request out of this check.
    EXPECT_EQ(queued_text("A1").substr(0, 6), "newer/");
}

TEST_F(SmppReplace, OnlyTheUsersOwnEntriesWithTheirClientIdMatch) {
    queue("B1", "bob");
    // This entry belongs to alice herself, so the missing client id is the one reason left for
    // refusing it.
    QE *noref = queue(nullptr);
    EXPECT_EQ(replace("B1", "4611", "x"), 0x0C);
    // The refusal must also leave bob's message as it was, text and report request alike.
    EXPECT_EQ(queued_text("B1"), "old/1");
    // An entry without MESSAGEIDIN is never found, not even by its own id.
    EXPECT_EQ(replace(qe_id_s(noref), "4611", "x"), 0x0C);
}

TEST_F(SmppReplace, ConnectorRemovedByARefreshIsSkipped) {
    queue("C1");
    // The message stays in the queue while the flag is set. The same request succeeds once the
    // flag is cleared, which shows that the flag alone caused the refusal.
    connector_setflags(out_, 1, CONNECTOR_F1_REMOVED);
    EXPECT_EQ(replace("C1", "4611", "x"), 0x0C);
    connector_clearflags(out_, 1, CONNECTOR_F1_REMOVED);
    EXPECT_EQ(replace("C1", "4611", "x"), 0);
}

}  // namespace
