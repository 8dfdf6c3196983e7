// UCP driver pieces without a session: transaction numbers and their
// exhaustion, the operation chosen for each message and the fields of
// operation 51 as written to a socket pair, the login record, and the
// password in PDU-log and debug lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "core/connector/connparse.h"
#include "protocols/ucp/ucp.h"
#include "store/scts.h"
#include "ucp_session.h"
#include "ucp_support.h"

namespace {

// Numbers each name from one counter, so that no two connectors made by this file's tests share
// one, even for the same base.
std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

class timing_scope {
public:
    // saved_ is copied in the initialiser list, before the body changes the shared ucp_timing, so
    // the destructor can put the old values back.
    timing_scope(int pause_ms, int idle_tenths) : saved_(ucp_timing) {
        ucp_timing.trn_pause_ms = pause_ms;
        ucp_timing.record_idle_tenths = idle_tenths;
    }
    // Runs on every way out of the test, also when an ASSERT returns early, so a shortened pause
    // can't leak into later tests.
    ~timing_scope() { ucp_timing = saved_; }

private:
    ucp_timing_t saved_;
};

// --- transaction numbers ---------------------------------------------------------

TEST(UcpTrn, SequenceFromFirstTrn) {
    struct Case {
        int first;
        // The numbers expected in turn, none of them freed in between. After 99 the sequence goes
        // on at 1, so 0 is never handed out, and a configured 0 therefore starts at 1.
        std::vector<int> want;
    } cases[] = {
        {98, {98, 99, 1, 2}},
        {0, {1, 2}},
        {1, {1, 2, 3}},
        {99, {99, 1}},
        // Outside the map: used as 1.
        {150, {1, 2}},
    };
    for (const auto &c : cases) {
        connector_t *conn = test_connector(name("ucptrn"), CONNECTOR_TYPE_OUTGOING, 0,
                                           [&](connector_settings_t *d) {
                                               d->protocol = CONNECTOR_PROTOCOL_UCP;
                                               // The start value is set before ucp_install sees the
                                               // settings, so the installer already works with it.
                                               d->first_trn = c.first;
                                               ucp_install(d);
                                           });
        connectorchild_t *cc = connectorchild_create(conn, 0);
        // The table of numbers belongs to the connection and takes its start from the connector's
        // settings, so it is set up before the first number is asked for.
        ucp_trninfo_init(cc);
        connectorthread_t *ct = connectorthread_create(cc, 0);
        for (int want : c.want) EXPECT_EQ(ucp_trninc(ct), want) << c.first;
        // Thread record first, then the connection child it was made on.
        connectorthread_free(ct);
        connectorchild_destroy(cc);
    }
}

TEST(UcpTrn, ClearedNumbersComeBackAndDoubleClearsWarn) {
    ucp_pipe p(name("ucptrnclr"));
    connectorthread_t *ct = connectorthread_create(p.cc(), 0);
    // Takes all 99 numbers. With none left, the next call can only return the number that is freed
    // below, wherever the search for a free one begins.
    for (int i = 1; i <= 99; i++) ASSERT_EQ(ucp_trninc(ct), i);
    ucp_clear_trn(p.cc(), 40);
    EXPECT_EQ(ucp_trninc(ct), 40);
    std::string text;
    {
        log_lines capture;
        // The first clear of 7 is in order, since the number is in use; the second finds it free
        // and warns. 0 was never handed out, so clearing it warns at the first try.
        ucp_clear_trn(p.cc(), 7);
        ucp_clear_trn(p.cc(), 7);
        ucp_clear_trn(p.cc(), 0);
        text = capture.stop();
    }
    EXPECT_NE(text.find("Tried to clear trn 7, which was already free."), std::string::npos)
        << text;
    EXPECT_NE(text.find("Tried to clear trn 0, which was already free."), std::string::npos)
        << text;
    // A new connection starts afresh.
    ucp_trninfo_init(p.cc());
    connectorthread_free(ct);
}

// With every number busy the writer waits, one ERROR line per pause,
// until a result frees one; it gives up when the instance ends or its
// connection did.
TEST(UcpTrn, ExhaustionWaitsUntilOneIsFreed) {
    // A pause of 20 milliseconds makes several rounds of waiting fit into a short test.
    timing_scope timing(20, 3);
    ucp_pipe p(name("ucptrnfull"));
    // The wait for a number only goes on while the connection is up, as the cc_setidle step
    // further down shows. Without this state the writer could give up before a number is freed.
    cc_setstate(p.cc(), ZUVTHREADSTATE_BOUND);
    connectorthread_t *ct = connectorthread_create(p.cc(), 0);
    for (int i = 1; i <= 99; i++) ASSERT_EQ(ucp_trninc(ct), i);
    std::string text;
    // Written by the waiting thread and read by this one, hence atomic. 0 means that the writer is
    // still waiting, since no transaction has that number.
    std::atomic<int> got{0};
    {
        log_lines capture;
        std::thread writer([&] { got = ucp_trninc(ct); });
        // Room for about seven pauses of 20 milliseconds. The check on the log asks for only two
        // lines, so a slow machine doesn't fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(got.load(), 0);
        ucp_clear_trn(p.cc(), 57);
        // The thread is joined before the log is read, so the text holds all of its lines and got
        // has its final value.
        writer.join();
        text = capture.stop();
    }
    EXPECT_EQ(got.load(), 57);
    size_t lines = 0, pos = 0;
    const std::string err = "Can't find a free trn value! Pausing, and trying again...";
    while ((pos = text.find(err, pos)) != std::string::npos) {
        lines++;
        // Moves past the start of the match; searching again from the same place would find the
        // same line for ever.
        pos++;
    }
    EXPECT_GE(lines, 2u) << text;

    // The connection ends while waiting: no result can come any more.
    std::thread writer([&] { got = ucp_trninc(ct); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    cc_setidle(p.cc());
    writer.join();
    EXPECT_EQ(got.load(), -1);
    // So does a terminating instance, at once.
    cc_setstate(p.cc(), ZUVTHREADSTATE_BOUND);
    cc_setflags(p.cc(), CC_TERMINATE);
    EXPECT_EQ(ucp_trninc(ct), -1);
    // Cleared again so that the pipe is taken down without the flag set by the test.
    cc_clearflags(p.cc(), CC_TERMINATE);
    connectorthread_free(ct);
}

// --- operations chosen and their fields ---------------------------------------------

// Sends units through ucp_send on a socket pair; the thread record has no
// state, so every record goes straight to the connection.
class UcpSend : public ::testing::Test {
protected:
    // Called by each test itself and not from SetUp, because the settings and the direction of the
    // connector differ per test.
    void start(const settings_fill_t &fill = {}, int type = CONNECTOR_TYPE_OUTGOING) {
        pipe_ = std::make_unique<ucp_pipe>(name("ucpsend"), fill, type);
        ct_ = connectorthread_create(pipe_->cc(), 0);
        ct_update(ct_);
        // Set after ct_update, so that it holds whatever the update left there. The tests that
        // call ct_update2 later set it again for the same reason.
        ct_->state = ZUVTHREADSTATE_NULL;
    }
    void TearDown() override {
        // The order matters: the thread record uses the connection in pipe_, and the units refer
        // to their QE by a plain pointer, so the QEs are freed when nothing can use them any more.
        connectorthread_free(ct_);
        pipe_.reset();
        for (QE *qe : qes_) qe_free2(qe, 0);
    }
    // Makes a unit the way the queue would hand it over: a QE with an id, addresses, character
    // code and sequence number 1. The fixture keeps the QE, while the unit itself goes to whoever
    // calls send.
    qepdu_t *unit(const std::string &text, int charcode = QEPDU_CHARCODE_LATIN1,
                  const std::string &from = "4611", const std::string &to = "0612345678") {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, "1000");
        qes_.push_back(qe);
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->seqno = 1;
        pdu->charcode = charcode;
        vbuf_append(&pdu->sourceaddr, from.c_str());
        vbuf_append(&pdu->destaddr, to.c_str());
        // Appended with an explicit length, because the 8-bit test has a zero octet in its text
        // and would lose it otherwise.
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
        return pdu;
    }
    // The record ucp_send wrote, taken apart; rc receives the result.
    ucptest::parsed_t send(qepdu_t *pdu, int *rc = nullptr) {
        // A result of 0 means that ucp_send has taken the unit, so the test must not touch it
        // afterwards. Any other result leaves the unit with the caller, which frees it on the next
        // line.
        int r = ucp_send(ct_, pdu);
        if (r != 0) qepdu_free(pdu);  // ours again when refused
        if (rc != nullptr) *rc = r;
        // After a refusal nothing should arrive, so the wait is cut from 2000 to 50; the empty
        // text then parses as not ok.
        return ucptest::parse(pipe_->received(r == 0 ? 2000 : 50, 1));
    }
    std::unique_ptr<ucp_pipe> pipe_;
    connectorthread_t *ct_ = nullptr;
    std::vector<QE *> qes_;
};

TEST_F(UcpSend, SubmitFields) {
    // The authorisation code is given only as a connector default and not on the message, so
    // finding it in the record shows that the defaults are used.
    start([](connector_settings_t *d) { qsp_option_add(&d->oh_default, QSP_KW_AUTHCODE, "77"); });
    qepdu_t *pdu = unit("hello");
    // Two report bits at once, so that NT has to settle on one of them.
    pdu->dlr = 1 | 8;
    qe_option_add(pdu->qe, QSP_KW_DLRADDRESS, "http://10.1.2.3:8080/dlr");
    qe_option_add(pdu->qe, QSP_KW_DLRPID, "539");
    qe_option_add(pdu->qe, QSP_KW_LRADDR, "0699");
    qe_option_addint(pdu->qe, QSP_KW_MSGCLASS, 1);
    qe_option_addint(pdu->qe, QSP_KW_PRIORITY, 1);
    // Longer than the 20 characters that are sent, to make the cut visible.
    qe_option_add(pdu->qe, QSP_KW_BILLINGID, "bill-identifier-longer-than-twenty");
    // The extra element is stored as raw octets, type 10 and length 2 included, and comes out in
    // hex at the end of XSer.
    qe_option_add2(pdu->qe, QSP_KW_XSER_EXTRA, "\x10\x02\xAA\xBB", 4);
    auto p = send(pdu);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.o_r, 'O');
    EXPECT_EQ(p.ot, 51);
    EXPECT_EQ(p.trn, 1);
    ASSERT_EQ(p.fields.size(), 33u);
    EXPECT_EQ(p.fields[0], "0612345678");  // AdC
    EXPECT_EQ(p.fields[1], "4611");        // OAdC
    EXPECT_EQ(p.fields[2], "77");          // AC from the connector
    EXPECT_EQ(p.fields[3], "1");           // NRq
    // The report address as digits: each part of the host is padded to three (10 becomes 010, 1
    // becomes 001) and the port follows with four. A host that isn't numeric can't be written like
    // this, as the next test shows.
    EXPECT_EQ(p.fields[4], "0100010020038080");
    EXPECT_EQ(p.fields[5], "2");     // NT: failure reports win over final ones
    EXPECT_EQ(p.fields[6], "0539");  // NPID padded
    EXPECT_EQ(p.fields[7], "1");     // LRq by default
    EXPECT_EQ(p.fields[8], "0699");
    EXPECT_EQ(p.fields[18], "3");  // MT
    EXPECT_EQ(p.fields[19], "");   // no NB for text
    EXPECT_EQ(p.fields[20], ucptest::hex("hello"));
    // The priority option has the value 1 while PR is 2: the number on the wire isn't the one in
    // the option.
    EXPECT_EQ(p.fields[22], "2");  // PR
    EXPECT_EQ(p.fields[24], "1");  // MCLs
    EXPECT_EQ(p.fields[28], "");   // OTOA: no alphanumeric source
    // XSer: DCS, billing id cut to 20, the stored extra element.
    const std::string &x = p.fields[30];
    // Only the type and length of the DCS element are compared, not its value.
    EXPECT_EQ(x.compare(0, 4, "0201"), 0) << x;
    // 0C is the type and 14 the length in hex, which is 20 in decimal, the number of characters
    // left after the cut.
    EXPECT_NE(x.find("0C14" + ucptest::hex("bill-identifier-long")), std::string::npos) << x;
    EXPECT_EQ(x.substr(x.size() - 8), "1002AABB") << x;
}

TEST_F(UcpSend, AddressesAndMessageTypes) {
    start();
    {
        // An alphanumeric source is packed, with OTOA 5039.
        qepdu_t *pdu = unit("x", QEPDU_CHARCODE_LATIN1, "Vorn");
        // The type of number decides the treatment: 5 packs the source as 7-bit characters, while
        // 1 in the next case sends it as it stands, plus sign included.
        qe_option_addint(pdu->qe, QSP_KW_SOURCEADDRTON, 5);
        auto p = send(pdu);
        ASSERT_TRUE(p.ok);
        // The leading 07 counts half octets: four characters of 7 bits are 28 bits, or 7 half
        // octets.
        EXPECT_EQ(p.fields[1], "07D6B7DC0D");
        EXPECT_EQ(p.fields[28], "5039");
    }
    {
        qepdu_t *pdu = unit("x", QEPDU_CHARCODE_LATIN1, "+4611");
        qe_option_addint(pdu->qe, QSP_KW_SOURCEADDRTON, 1);
        auto p = send(pdu);
        EXPECT_EQ(p.fields[1], "+4611");
        EXPECT_EQ(p.fields[28], "1139");
    }
    {
        // A host name leaves NAdC empty; an empty source becomes "00".
        qepdu_t *pdu = unit("x", QEPDU_CHARCODE_LATIN1, "");
        qe_option_add(pdu->qe, QSP_KW_DLRADDRESS, "http://dlr.example:8080/");
        auto p = send(pdu);
        EXPECT_EQ(p.fields[1], "00");
        EXPECT_EQ(p.fields[4], "");
        EXPECT_EQ(p.fields[3], "");  // no report asked
        EXPECT_EQ(p.fields[5], "");
    }
    {
        // 8-bit data: MT 4 with NB in bits.
        qepdu_t *pdu = unit(std::string("\x01\xFF\x00", 3), QEPDU_CHARCODE_8BIT);
        // Three octets, among them a zero, give 24 bits and so NB 0024. The full hex text shows
        // that the zero didn't end the message.
        auto p = send(pdu);
        EXPECT_EQ(p.fields[18], "4");
        EXPECT_EQ(p.fields[19], "0024");
        EXPECT_EQ(p.fields[20], "01FF00");
    }
    {
        // Numeric text travels as it stands, unless it is not all digits.
        auto p = send(unit("0123", 16));
        EXPECT_EQ(p.fields[18], "2");
        EXPECT_EQ(p.fields[20], "0123");
        // A slash separates fields, so this text can't be sent as plain digits. It falls back to
        // message type 3, where the characters travel in hex.
        p = send(unit("01/23", 16));
        EXPECT_EQ(p.fields[18], "3");
        EXPECT_EQ(p.fields[20], ucptest::hex("01/23"));
    }
    {
        // Only unit 1 of a long message carries the report request.
        qepdu_t *pdu = unit("part");
        // unit() gives the sequence number 1, so the request is kept. Bit 16 gives NT 1, whereas
        // the bits 1 and 8 together gave 2 in SubmitFields.
        pdu->dlr = 16;
        auto p = send(pdu);
        EXPECT_EQ(p.fields[5], "1");
    }
}

TEST_F(UcpSend, OperationChosenBySmscop) {
    start();
    struct Case {
        // The operation depends on both values. With message type 1 the smscop value chooses, and
        // 0 and 1 both give 51. The other message types in the table decide by themselves: type 5
        // gives 53 although its smscop of 4 would mean operation 3.
        int msgtype, smscop;
        int ot;  // 0: refused with rc
        int rc;
    } cases[] = {
        {1, 3, 1, 0},  {1, 4, 3, 0},   {1, 5, 30, 0},  {1, 2, 52, 0},  {1, 1, 51, 0},
        {1, 0, 51, 0}, {5, 4, 53, 0},  {15, 1, 57, 0}, {16, 1, 58, 0}, {14, 1, 56, 0},
        {1, 6, 56, 0}, {1, 12, 57, 0}, {1, 13, 58, 0},
    };
    for (const auto &c : cases) {
        qepdu_t *pdu = unit("abc");
        qe_option_addint(pdu->qe, QSP_KW_MSGTYPE, c.msgtype);
        qe_option_addint(pdu->qe, QSP_KW_SMSCOP, c.smscop);
        // Set for every row so that operation 3 has a delivery time to write. It then has 1 in
        // field 12 and ten digits, day to minute, in field 13.
        qe_option_addint(pdu->qe, QSP_KW_DELTIME, 2000000000);
        int rc = -1;
        auto p = send(pdu, &rc);
        EXPECT_EQ(rc, c.rc) << c.msgtype << "/" << c.smscop;
        if (c.ot == 0) {
            EXPECT_FALSE(p.ok) << c.msgtype << "/" << c.smscop;
            continue;
        }
        ASSERT_TRUE(p.ok) << c.msgtype << "/" << c.smscop;
        EXPECT_EQ(p.ot, c.ot) << c.smscop;
        if (c.ot == 3) {
            // Deferred delivery, then MT 3 and the text.
            ASSERT_EQ(p.fields.size(), 16u);
            EXPECT_EQ(p.fields[12], "1");
            EXPECT_EQ(p.fields[13].size(), 10u);
            EXPECT_EQ(p.fields[15], ucptest::hex("abc"));
        }
        if (c.ot == 30) {
            // Operation 30 has no message type field, so the text is found at position 9, right
            // after the two times.
            EXPECT_EQ(p.fields[9], ucptest::hex("abc"));
        }
    }
}

// Operation 53 to a UCP client from a report message: status, reason,
// error code and the text, plain and from the templates.
TEST_F(UcpSend, NotificationFields) {
    // An array and not a pointer to the literal, because mkdtemp writes the generated name over
    // the X's.
    char dir[] = "/tmp/vorn-ucpmap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string nec = std::string(dir) + "/nec.map", mers = std::string(dir) + "/mers.map";
    {
        FILE *f = fopen(nec.c_str(), "w");
        // One row: network error 63 gives reason 99 and message error 199. The second file then
        // gives 199 its text, so the "connector map first" case needs both files to get from 63 to
        // "custom reason".
        fputs("# network error, rsn, merr\n63 99 199\n", f);
        fclose(f);
        f = fopen(mers.c_str(), "w");
        fputs("199 custom reason\n", f);
        fclose(f);
    }
    // The connector's own maps; a PROXY list brings the built-in network
    // rows when the table is first built.
    start(
        [&](connector_settings_t *d) {
            d->proxies = proxy_parse("elsewhere");
            ASSERT_EQ(ucp_load_maps(d, nullptr, nullptr), 0);
            ASSERT_EQ(ucp_read_smpp_nec_to_ucp_map(d, nec.c_str()), 0);
            ASSERT_EQ(ucp_read_merr_to_mers_map(d, mers.c_str()), 0);
        },
        CONNECTOR_TYPE_INCOMING);
    // This call and scts_db_init run before the network table is populated and again at the end of
    // the test, which keeps its setup apart from that of the tests around it.
    ucp_cleanup();
    scts_db_init();
    ucp_populate_network_tree(nullptr);
    // The name of the logged-in client is changed under its lock. The cases with acision set
    // expect it as AdC.
    mutex_lock(pipe_->cc()->userlock);
    pipe_->cc()->username = strdup("alice");
    mutex_unlock(pipe_->cc()->userlock);
    struct Case {
        const char *name;
        bool acision;
        // -1 leaves the option off the message. The network error selects reason and code, 62
        // giving reason 107 and code 162; a message error does so through a row of its own, 20
        // giving reason 109 and code 37.
        int status, message_error, network_error;
        // The reason is compared as three digits, so the 99 from the map file has to arrive as
        // 099. The delivered case expects 000 although both errors are set.
        const char *dst, *rsn, *otoa, *adc;
        std::string text;  // the whole AMsg, or its end after "..."
    } cases[] = {
        {"expired", true, 5, -1, -1, "2", "108", "5039", "alice",
         "...(4611), because VP exceeded (code 65283)."},
        {"delivered ignores errors", true, 1, 6, 62, "0", "000", "5039", "alice",
         "...has been delivered on "},
        {"network error 62", true, 3, -1, 62, "2", "107", "5039", "alice",
         "...because MS failed to respond to 2 page requests (code 162)."},
        {"connector map first", true, 3, -1, 63, "2", "099", "5039", "alice",
         "...because custom reason (code 199)."},
        {"message error row", true, 3, 20, -1, "2", "109", "5039", "alice", "...(code 37)."},
        {"plain final", false, 3, -1, -1, "2", "108", "", "4611",
         "Message for 0612345678, with identification 010203040506 reached final status"},
        {"plain buffered", false, 2, -1, -1, "1", "107", "", "4611",
         "Message for 0612345678, with identification 010203040506 has been buffered"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The flag switches between two forms of the report. With it AdC is the client's user
        // name, OTOA is 5039 and the text is built from a template; without it AdC is the original
        // sender, OTOA stays empty and the text is a fixed sentence.
        if (c.acision)
            connector_setflags(pipe_->connector(), 1, 0x1000);
        else
            connector_clearflags(pipe_->connector(), 1, 0x1000);
        // The flags were changed on the connector, so the thread record is brought up to date
        // before it sends.
        ct_update2(ct_, CT_UPDATE_STATE);
        ct_->state = ZUVTHREADSTATE_NULL;
        // The unit has no text of its own: what arrives in the message field is made entirely from
        // the options set below.
        qepdu_t *pdu = unit("");
        QE *qe = pdu->qe;
        qe_option_addint(qe, QSP_KW_MSGTYPE, 5);
        // The addresses of the message being reported on, in its own direction. The report travels
        // back, so the original destination appears as OAdC.
        qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
        qe_option_add(qe, QSP_KW_DESTADDR, "0612345678");
        qe_option_add(qe, QSP_KW_MESSAGEIDIN, "010203040506");
        qe_option_addint(qe, QSP_KW_STATUS, c.status);
        if (c.message_error >= 0) qe_option_addint(qe, QSP_KW_MESSAGE_ERROR, c.message_error);
        if (c.network_error >= 0) qe_option_addint(qe, QSP_KW_BUFFEREDSTATUS, c.network_error);
        auto p = send(pdu);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.ot, 53);
        ASSERT_EQ(p.fields.size(), 33u);
        EXPECT_EQ(p.fields[0], c.adc);
        EXPECT_EQ(p.fields[1], "0612345678");
        EXPECT_EQ(p.fields[14], "010203040506");
        EXPECT_EQ(p.fields[15], c.dst);
        EXPECT_EQ(p.fields[16], c.rsn);
        // The time of the final status varies from run to run, so only its length is checked:
        // twelve digits, down to the second.
        EXPECT_EQ(p.fields[17].size(), 12u);
        EXPECT_EQ(p.fields[18], "3");
        EXPECT_EQ(p.fields[28], c.otoa);
        std::string want = c.text;
        const std::string hexmsg = p.fields[20];
        std::string text;
        // Turns the hex field back into text, two digits for each character; the bound i + 1 keeps
        // a single last digit from being read as a pair.
        for (size_t i = 0; i + 1 < hexmsg.size(); i += 2)
            text += static_cast<char>(std::stoi(hexmsg.substr(i, 2), nullptr, 16));
        // rfind with position 0 only tests the beginning, so this picks the rows that start with
        // dots. For those the rest must occur somewhere in the text, which leaves room for the
        // parts that hold a changing time; the others have to match in full.
        if (want.rfind("...", 0) == 0)
            EXPECT_NE(text.find(want.substr(3)), std::string::npos) << text;
        else
            EXPECT_EQ(text, want);
    }
    ucp_cleanup();
    scts_db_init();
    EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST(UcpTemplates, KeywordsAndText) {
    struct Case {
        const char *text;
        // Each part is literal text followed by the keyword that comes after it, or ACISION_NONE
        // when there is none. In the first row the space that ends MSCTS begins the next part, "
        // at ". The unknown keyword yields an empty part without a key, and the text after it is
        // kept.
        std::vector<std::pair<std::string, int>> parts;
    } cases[] = {
        {"Delivered @MSCTS at @MADT2", {{"Delivered ", ACISION_MSCTS}, {" at ", ACISION_MADT2}}},
        // The character that ends a keyword is text, even another '@'.
        {"@MOAD@MRAD", {{"", ACISION_MOAD}, {"@MRAD", ACISION_NONE}}},
        {"@XYZ text", {{"", ACISION_NONE}, {" text", ACISION_NONE}}},
        {"code @MERR", {{"code ", ACISION_MERR}}},
        {"no keywords", {{"no keywords", ACISION_NONE}}},
    };
    for (const auto &c : cases) {
        std::string log;
        std::vector<acision_msgpart_t> parts;
        {
            log_lines capture;
            parts = acision_parse_msg(c.text);
            log = capture.stop();
        }
        // The parts are copied into pairs so that a whole row can be compared, and printed on
        // failure, in one step.
        std::vector<std::pair<std::string, int>> got;
        for (const auto &p : parts) got.emplace_back(p.text, p.key);
        EXPECT_EQ(got, c.parts) << c.text;
        // Compares two truth values: the warning has to be there for the row with the unknown
        // keyword and must be missing for all the others.
        EXPECT_EQ(log.find("unknown keyword XYZ") != std::string::npos,
                  std::string(c.text) == "@XYZ text")
            << log;
    }
}

TEST_F(UcpSend, IncomingConnectorDeliversAndEmptyMessagesMayBeRefused) {
    // On an incoming connector the peer is a client, so the same plain text goes out as operation
    // 52 with a time stamp, where the outgoing tests got 51.
    start([](connector_settings_t *) {}, CONNECTOR_TYPE_INCOMING);
    auto p = send(unit("hi"));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ot, 52);
    EXPECT_EQ(p.fields[14].size(), 12u);  // SCTS now, with seconds
    EXPECT_EQ(p.fields[20], ucptest::hex("hi"));
    p = send(unit(""));
    EXPECT_TRUE(p.ok);  // empty, but allowed
    // The flag changes the outcome for a unit like the one just accepted. It only counts once the
    // thread record has been updated from the connector.
    connector_setflags(pipe_->connector(), 0, CONNECTOR_F0_REJECT_EMPTY);
    ct_update2(ct_, CT_UPDATE_STATE);
    ct_->state = ZUVTHREADSTATE_NULL;
    int rc = 0;
    p = send(unit(""), &rc);
    // The refusal comes back as 11 and nothing is written to the connection, so the caller still
    // has the unit and can report the failure.
    EXPECT_EQ(rc, 11);
    EXPECT_FALSE(p.ok);
}

// --- login and keep-alive -------------------------------------------------------------

// The password is masked where it stands (the PWD field); a short one
// leaves the rest of the lines as they are.
TEST(UcpLogin, RecordFieldsAndPasswordNeverShown) {
    // Two passwords for two risks: the long one can be searched for anywhere in the log, while the
    // single letter occurs in ordinary words, so masking it wherever it appears would spoil the
    // lines.
    for (const std::string password : {"Very$ecret", "p"}) {
        SCOPED_TRACE(password);
        ucp_pipe p(name("ucplogin"), [&](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, QSP_KW_USERNAME, "gwuser");
            qsp_option_add(&d->oh_default, QSP_KW_PASSWORD, password.c_str());
            qsp_option_add(&d->oh_default, QSP_KW_AUTHTON, "6");
            qsp_option_add(&d->oh_default, QSP_KW_AUTHNPI, "5");
        });
        // Without this flag the PDU lines checked below would not be logged, and the checks for a
        // missing password would pass on an empty text.
        connector_setflags(p.connector(), 0, CONNECTOR_F0_LOGPDU);
        connectorthread_t *ct = connectorthread_create(p.cc(), 0);
        ct_update(ct);
        ct->state = ZUVTHREADSTATE_NULL;
        std::string text;
        {
            log_lines capture;
            // Both operations are written without waiting for a result, so one capture holds the
            // lines for the login and the alert.
            EXPECT_EQ(ucp_op_session_management(ct, UCP_STYP_OPEN_SESSION), 0);
            EXPECT_EQ(ucp_op_mt_alert(ct), 0);
            text = capture.stop();
        }
        std::string out = p.received(2000, 2);
        // The two records arrive as one string. The password is hex on the wire, so the first ETX
        // is the end of the login.
        size_t etx = out.find('\x03');
        ASSERT_NE(etx, std::string::npos);
        auto login = ucptest::parse(out.substr(0, etx + 1));
        ASSERT_TRUE(login.ok) << out;
        EXPECT_EQ(login.ot, 60);
        // The peer does get the real password, in hex: masking applies to the log and not to the
        // record.
        EXPECT_EQ(login.data, "gwuser/6/5/1/" + ucptest::hex(password) + "//0100//////");
        auto alert = ucptest::parse(out.substr(etx + 1));
        ASSERT_TRUE(alert.ok) << out;
        EXPECT_EQ(alert.ot, 31);
        // Both operations draw from the same numbers of the connection, so the alert follows the
        // login directly.
        EXPECT_EQ(alert.trn, login.trn + 1);
        EXPECT_EQ(alert.data, "gwuser/0539/");
        EXPECT_NE(text.find("Write op:60 (SESSION_MANAGEMENT) trn:1 datalen:"), std::string::npos)
            << text;
        EXPECT_NE(text.find("PWD:***"), std::string::npos) << text;
        EXPECT_NE(text.find("Write op:31 (MT_ALERT) trn:2"), std::string::npos) << text;
        // Looks for the digits right behind the field name only. For the one-letter password they
        // are just two digits, which may well turn up elsewhere in the line.
        EXPECT_EQ(text.find("PWD:" + ucptest::hex(password)), std::string::npos) << text;
        EXPECT_EQ(text.find("Very$ecret"), std::string::npos) << text;
        EXPECT_EQ(text.find(ucptest::hex("Very$ecret")), std::string::npos) << text;
        connectorthread_free(ct);
    }
}

TEST(UcpLogin, WithoutPasswordBoundAtOnce) {
    ucp_pipe p(name("ucpnopw"));
    connectorthread_t *ct = connectorthread_create(p.cc(), 0);
    // With no password there is no session to open: the login succeeds at once, the state goes to
    // bound, and the check below finds that not a byte was sent.
    EXPECT_EQ(ucp_login(ct, nullptr), 0);
    EXPECT_EQ(cc_getstate(p.cc()), ZUVTHREADSTATE_BOUND);
    EXPECT_EQ(p.received(100), "");
    connectorthread_free(ct);
}

// A login (60) or a provisioning action (61) read back, as a client's
// would be, shows neither form of its passwords; the fields around them
// stay, and so do the same places of other operations.
TEST(UcpLog, ReadPasswordsMasked) {
    const struct {
        int ot;
        // The fifth and sixth fields hold the old and the new password. In the third row the data
        // ends inside the fifth field, without its closing slash, and it has to be masked all the
        // same. The row for operation 51 has data in the same places, which must stay readable.
        const char *data, *shown;
        std::vector<std::string> hidden;
    } cases[] = {
        {60,
         "user/6/5/1/736563726574/6E6577/0100//////",
         "user/6/5/1/***/***/0100//////",
         {"736563726574", "6E6577"}},
        {61,
         "client///1/4F74363150775812/4F743631/0100//////",
         "client///1/***/***/0100//////",
         {"4F74363150775812", "4F743631"}},
        {61, "client///1/4F74363150775812", "client///1/***", {"4F74363150775812"}},
        {51, "31/32/33/44/3434/3535/", "31/32/33/44/3434/3535/", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        ucp_pipe p(name("ucplogread"));
        connector_setflags(p.connector(), 0, CONNECTOR_F0_LOGPDU);
        char buf[UCP_READ_BUFFER];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        p.send(ucptest::record(3, 'O', c.ot, c.data));
        std::string text;
        {
            log_lines capture;
            deadline_t dl;
            deadline_init(10, &dl);
            // The result is ignored on purpose: operation 61 has no field table and the short
            // record of 51 doesn't decode, yet both are logged. The masking can't depend on a
            // successful decode.
            ucp_read_operation(p.cc(), &op, &dl);
            // The field-by-field dump needs decoded fields, which of these operations only the
            // login has.
            if (c.ot == 60) ucp_pdudump(p.cc(), &op, 1);
            text = capture.stop();
        }
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        for (const std::string &h : c.hidden) EXPECT_EQ(text.find(h), std::string::npos) << text;
        if (c.ot == 60) {
            EXPECT_NE(text.find("Read op:60 (SESSION_MANAGEMENT) trn:3 datalen:"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("STYP:1"), std::string::npos) << text;
            // "NPWD:***" contains this text as well, so the line after it is the one that tells
            // the new password apart from the old.
            EXPECT_NE(text.find("PWD:***"), std::string::npos) << text;
            EXPECT_NE(text.find("NPWD:***"), std::string::npos) << text;
        }
        ucp_op_clear(&op);
    }
    // The whole record, as the raw trace shows it.
    const std::string op61 = ucptest::record(4, 'O', 61, "c///1/4F74/4E50/0100//////");
    // The first 15 characters, STX and the header, and the last 3, checksum and ETX, are kept from
    // the original. In the masked text LEN and checksum therefore belong to the real data and
    // don't match what is shown.
    EXPECT_EQ(ucp_masked_record(op61.data(), static_cast<int>(op61.size())),
              op61.substr(0, 15) + "c///1/***/***/0100//////" + op61.substr(op61.size() - 3));
    const std::string op51 = ucptest::record(5, 'O', 51, "1/2/3/4/4F74/4E50/");
    EXPECT_EQ(ucp_masked_record(op51.data(), static_cast<int>(op51.size())), op51);
}

TEST(UcpLog, ResultLines) {
    char buf[256];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    // In order: transaction number, data length, result and operation. The 5 and the 6 come back
    // as trn and datalen in the texts below.
    op.header = {5, 6, 'R', 51};
    op.a_or_n = 'N';
    op.field_ec = 4;
    ucp_op_setfield_str(&op, &op.field_sm, "no");
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    // Fills three separate texts: the operation with its name, here ending in _RESP for a result;
    // the number with the status; and the fields that are set. SM is shown in hex, so "no" appears
    // as 6E6F.
    ucp_pdu_texts(&op, 0, &a, &b, &c);
    EXPECT_STREQ(vbuf_tostring(&a), "51 (SUBMIT_SHORT_MESSAGE_RESP)");
    EXPECT_STREQ(vbuf_tostring(&b), "trn:5 NACK:N");
    EXPECT_STREQ(vbuf_tostring(&c), "datalen:6 EC:4 SM:6E6F");
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
    ucp_op_clear(&op);
}

}  // namespace
