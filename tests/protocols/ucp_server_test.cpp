// UCP as SMS centre: an incoming UCP connector on 127.0.0.1 run by the
// real session loop, and a scripted UCP client: the login gate, submissions
// and the messages they become, inquiry and delete answers (57, 58), and
// hostile clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/connector/connutil.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/user/usersession.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/loginguard.h"
#include "protocols/ucp/ucp.h"
#include "smpp_session.h"
#include "store/kwstore.h"
#include "store/scts.h"
#include "ucp_client.h"
#include "ucp_support.h"

namespace {

using ucptest::record;
using ucptest::ucp_client;
using ucptest::op51;
using namespace ucptest::fields;

std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

int match_ref(QE *qe, void *arg) {
    const char *ref = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    return ref != nullptr && *static_cast<std::string *>(arg) == ref;
}

// The message a submission became (the test's to free), by the SCTS of
// its ACK.
QE *taken(const std::string &scts) {
    std::string ref = scts;
    QE *qe = nullptr;
    test_wait([&] { return (qe = orphans_extract(match_ref, &ref)) != nullptr; }, 3000);
    return qe;
}

std::string scts_of(const ucptest::parsed_t &ack) {
    if (ack.fields.size() < 3) return "";
    const std::string &f = ack.fields[2];
    size_t colon = f.find(':');
    return colon == std::string::npos ? "" : f.substr(colon + 1);
}

class UcpServer : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        scts_db_setbackend(BACKEND_TC);
        scts_db_init();
        users_ = smpp_test_users("alice secret\nbob other\n");
        saved_ = ucp_timing;
        ucp_timing.refused_login_ms = 300;
        loginguard_set(0, 0, 0, 0.0);
    }
    void TearDown() override {
        if (c_ != nullptr) smpp_test_stop(c_);
        ucp_timing = saved_;
        loginguard_set(0, 0, 0, LOGINGUARD_FAILURE_DELAY);
    }
    void start(const settings_fill_t &fill = {}, int instances = 2) {
        c_ =
            test_connector(name("ucpin"), CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *d) {
                d->protocol = CONNECTOR_PROTOCOL_UCP;
                d->mode = 3;
                d->smscop = 1;
                ucp_install(d);
                if (fill) fill(d);
            });
        accessuser_load(c_, users_.c_str());
        c_->instances.store(instances);
        connector_register_incoming(c_);
        port_ = smpp_test_port(c_);
    }
    std::unique_ptr<ucp_client> logged_in(const std::string &user = "alice",
                                          const std::string &pw = "secret") {
        auto cl = std::make_unique<ucp_client>(port_);
        EXPECT_TRUE(cl->ok());
        cl->login(1, user, pw);
        auto r = cl->result(60);
        EXPECT_EQ(r.data, "A//") << "login of " << user;
        return cl;
    }
    std::string users_;
    connector_t *c_ = nullptr;
    int port_ = -1;
    ucp_timing_t saved_;
};

// --- login -------------------------------------------------------------------------

TEST_F(UcpServer, OnlyLoginAndKeepAliveBeforeTheLogin) {
    start();
    ucp_client cl(port_);
    ASSERT_TRUE(cl.ok());
    struct Case {
        int ot;
        std::string data, want;
    } cases[] = {
        {51, op51({{ADC, "0612345678"}, {MSG, ucptest::hex("hi")}, {MT, "3"}}), "N/04//"},
        {53, op51({{ADC, "0612345678"}, {16, "0"}}), "N/04//"},
        {54, op51({{ADC, "0612345678"}, {15, "010203040506"}}), "N/04//"},
        {55, op51({{ADC, "0612345678"}}), "N/04//"},
        {56, op51({{ADC, "0612345678"}}), "N/04//"},
        {31, "0612345678/0539/", "A//"},
        {60, "alice///2/" + ucptest::hex("secret") + "//0100//////", "N/03//"},
    };
    int trn = 10;
    for (const auto &c : cases) {
        cl.send(trn, c.ot, c.data);
        auto r = cl.result(c.ot);
        EXPECT_EQ(r.trn, trn) << c.ot;
        EXPECT_EQ(r.data, c.want) << c.ot;
        trn++;
    }
    // Still served: the right password in hexadecimal logs in.
    cl.login(20, "alice", "secret");
    EXPECT_EQ(cl.result(60).data, "A//");
    cl.send(21, 51, op51({{ADC, "0612345678"}, {MSG, ucptest::hex("hi")}, {MT, "3"}}));
    auto ack = cl.result(51);
    EXPECT_EQ(ack.data.substr(0, 13), "A//0612345678") << ack.data;
    QE *qe = taken(scts_of(ack));
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_USERNAME), "alice");
    qe_free(qe);
}

TEST_F(UcpServer, WrongPasswordIsRefusedAndTheSessionEnds) {
    start();
    ucp_client cl(port_);
    ASSERT_TRUE(cl.ok());
    std::string text;
    {
        log_lines capture;
        cl.login(1, "alice", "guess");
        auto r = cl.result(60);
        EXPECT_EQ(r.data, "N/07//");
        const auto at = std::chrono::steady_clock::now();
        EXPECT_TRUE(cl.closed_within(3000));
        // Closed after the pause, not at once.
        EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(200));
        text = capture.stop();
    }
    EXPECT_EQ(text.find("guess"), std::string::npos) << text;
    EXPECT_EQ(text.find(ucptest::hex("guess")), std::string::npos) << text;
    // Another client is served afterwards.
    auto ok = logged_in();
}

// --- submissions -------------------------------------------------------------------------

TEST_F(UcpServer, ReportRequestFromNrqAndNt) {
    start([](connector_settings_t *d) { d->ucp_default_nt = 1; });
    auto cl = logged_in();
    struct Case {
        const char *nrq, *nt;
        int want;  // DLR option, -1 none
    } cases[] = {
        {"1", "7", 3}, {"1", "", 16}, {"1", "3", 1}, {"1", "2", 8}, {"0", "7", -1}, {"", "", -1},
    };
    int trn = 2;
    for (const auto &c : cases) {
        cl->send(trn, 51,
                 op51({{ADC, "0612345678"},
                       {NRQ, c.nrq},
                       {NT, c.nt},
                       {MT, "3"},
                       {MSG, ucptest::hex("x")}}));
        auto ack = cl->result(51);
        ASSERT_EQ(ack.data.substr(0, 1), "A") << ack.data;
        QE *qe = taken(scts_of(ack));
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, -1), c.want) << c.nrq << "/" << c.nt;
        qe_free(qe);
        trn++;
    }
}

TEST_F(UcpServer, AlphanumericOriginatorAndUniqueStamps) {
    start();
    auto cl = logged_in();
    vbuf_t packed, text;
    vbuf_init0(&packed);
    vbuf_init0(&text);
    vbuf_append(&text, "Vorn Info");
    ucp_append_alphanumeric(&packed, &text);
    const std::string oadc = vbuf_tostring(&packed);
    vbuf_freeptr(&packed);
    vbuf_freeptr(&text);
    std::string stamps[2];
    for (int i = 0; i < 2; i++) {
        cl->send(2 + i, 51,
                 op51({{ADC, "0612345678"},
                       {OADC, oadc},
                       {OTOA, "5039"},
                       {MT, "3"},
                       {MSG, ucptest::hex("hello")}}));
        auto ack = cl->result(51);
        stamps[i] = scts_of(ack);
        ASSERT_EQ(stamps[i].size(), 12u) << ack.data;
        QE *qe = taken(stamps[i]);
        ASSERT_NE(qe, nullptr);
        EXPECT_STREQ(qe_option_get(qe, QSP_KW_SOURCEADDR), "Vorn Info");
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_SOURCEADDRTON, -1), 5);
        EXPECT_STREQ(qe_option_get(qe, QSP_KW_MESSAGE), "hello");
        qe_free(qe);
    }
    // Two submissions to one destination within a second keep apart.
    EXPECT_NE(stamps[0], stamps[1]);
}

TEST_F(UcpServer, RefusedSubmissions) {
    start();
    auto cl = logged_in();
    struct Case {
        int ot;
        std::string data, want;
    } cases[] = {
        // A user data header that does not parse.
        {51, op51({{ADC, "0612345678"}, {MT, "4"}, {MSG, "41"}, {XSER, "0103FFFFFF"}}),
         "N/04/Invalid message rejected/"},
        // Packed originator whose hex does not decode.
        {51, op51({{ADC, "0612345678"}, {OADC, "0AZZ"}, {OTOA, "5039"}, {MSG, "41"}, {MT, "3"}}),
         "N/04//"},
        {58, op51({{ADC, "0612345678"}}), "N/03//"},
    };
    int trn = 2;
    for (const auto &c : cases) {
        cl->send(trn, c.ot, c.data);
        auto r = cl->result(c.ot);
        EXPECT_EQ(r.data, c.want) << c.data;
        trn++;
    }
    // The session goes on.
    cl->send(trn, 31, "0612345678/0539/");
    EXPECT_EQ(cl->result(31).data, "A//");
}

TEST_F(UcpServer, SendOnlyConnectorRefusesSubmissions) {
    start([](connector_settings_t *d) { d->mode = 1; });
    auto cl = logged_in();
    cl->send(2, 51, op51({{ADC, "0612345678"}, {MT, "3"}, {MSG, "41"}}));
    EXPECT_EQ(cl->result(51).data, "N/04//");
    cl->send(3, 31, "0612345678/0539/");
    EXPECT_EQ(cl->result(31).data, "A//");
}

TEST_F(UcpServer, ValidityGoesToTheValidityRules) {
    start();
    auto cl = logged_in();
    // In the future: its seconds from now; in the past: the negative value
    // is handed to the connector's rules, which keep no validity for it.
    time_t later = time(nullptr) + 3600 * 24;
    struct tm tm;
    localtime_r(&later, &tm);
    char future[16];
    strftime(future, sizeof future, "%d%m%y%H%M", &tm);
    struct Case {
        std::string vp;
        bool has_vp;
    } cases[] = {{future, true}, {"0101991200", false}, {"010199120000", false}};
    int trn = 2;
    for (const auto &c : cases) {
        cl->send(trn++, 51, op51({{ADC, "0612345678"}, {VP, c.vp}, {MT, "3"}, {MSG, "41"}}));
        auto ack = cl->result(51);
        QE *qe = taken(scts_of(ack));
        ASSERT_NE(qe, nullptr) << ack.data;
        const int vp = qe_option_getint(qe, QSP_KW_VP, -1);
        if (c.has_vp) {
            EXPECT_GT(vp, 3600 * 24 - 120) << c.vp;
            EXPECT_LE(vp, 3600 * 24) << c.vp;
        } else {
            EXPECT_EQ(vp, -1) << c.vp;
        }
        qe_free(qe);
    }
}

// The report address a client names is taken only as its own address.
TEST_F(UcpServer, DynamicReportRouteOnlyToTheClientsOwnAddress) {
    start([](connector_settings_t *d) { d->dynamic_dlr_route = strdup("back"); });
    auto cl = logged_in();
    struct Case {
        const char *nadc;
        const char *want_address;  // null: none taken
    } cases[] = {{"1270000000018080", "127.0.0.1:8080"}, {"0100010020038080", nullptr}};
    int trn = 2;
    for (const auto &c : cases) {
        std::string text;
        QE *qe = nullptr;
        {
            log_lines capture;
            cl->send(
                trn++, 51,
                op51(
                    {{ADC, "0612345678"}, {NADC, c.nadc}, {NPID, "0539"}, {MT, "3"}, {MSG, "41"}}));
            auto ack = cl->result(51);
            qe = taken(scts_of(ack));
            text = capture.stop();
        }
        ASSERT_NE(qe, nullptr);
        if (c.want_address != nullptr) {
            EXPECT_STREQ(qe_option_get(qe, QSP_KW_DLRADDRESS), c.want_address) << text;
            EXPECT_STREQ(qe_option_get(qe, QSP_KW_ROUTEDLR), "back");
        } else {
            EXPECT_EQ(qe_option_get(qe, QSP_KW_DLRADDRESS), nullptr);
            EXPECT_EQ(qe_option_get(qe, QSP_KW_ROUTEDLR), nullptr);
            EXPECT_NE(text.find("is not the client's own address"), std::string::npos) << text;
        }
        qe_free(qe);
    }
}

// A notification from a client is matched (with the session's scope) and
// acknowledged whatever the outcome; a DSCTS that does not read as a time
// leaves the delivery time 0.
TEST_F(UcpServer, NotificationFromAClientIsAcknowledged) {
    start();
    auto cl = logged_in();
    std::string text;
    {
        log_lines capture;
        cl->send(3, 53,
                 op51({{ADC, "4611"},
                       {OADC, "0612345678"},
                       {15, "010203040506"},
                       {16, "1"},
                       {17, "107"},
                       {18, "2x0203040506"},
                       {MT, "3"},
                       {MSG, ucptest::hex("buffered")}}));
        EXPECT_EQ(cl->result(53).data, "A///");
        text = capture.stop();
    }
    EXPECT_NE(text.find("unsupported dscts format 2x0203040506"), std::string::npos) << text;
}

// --- inquiry, delete, modify -----------------------------------------------------------

TEST_F(UcpServer, InquiryThatFindsNothingAnswersOnceThenAcks) {
    start();
    auto cl = logged_in();
    cl->send(5, 55, op51({{ADC, "0612345678"}, {OADC, "4611"}}));
    EXPECT_EQ(cl->result(55).data, "A///");
    auto answers = cl->operations(57, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].fields[0], "0612345678");
    EXPECT_EQ(answers[0].fields[20], ucptest::hex("BUFFERED MESSAGES FOR 0612345678"));
    // Nothing more follows.
    EXPECT_EQ(cl->operations(57, 2, 500).size(), 1u);
}

TEST_F(UcpServer, DeleteOfTwoIdsAnswersEachAsNotDeleted) {
    start();
    auto cl = logged_in();
    cl->send(6, 56,
             op51({{ADC, "0612345678"},
                   {OADC, "4611"},
                   {MSG, ucptest::hex("010203040506   010203040507")}}));
    EXPECT_EQ(cl->result(56).data, "A///");
    auto answers = cl->operations(58, 2);
    ASSERT_EQ(answers.size(), 2u);
    std::vector<std::string> texts;
    for (const auto &a : answers) texts.push_back(a.fields[20]);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts[0], ucptest::hex("MESSAGE NOT DELETED 0612345678:010203040506"));
    EXPECT_EQ(texts[1], ucptest::hex("MESSAGE NOT DELETED 0612345678:010203040507"));
}

TEST_F(UcpServer, ModifyNeedsConsistentFields) {
    start();
    auto cl = logged_in();
    struct Case {
        std::string data;
        std::string want;
    } cases[] = {
        // LRq 1 without LPID.
        {op51({{ADC, "0612345678"}, {15, "010203040506"}, {8, "1"}, {9, "0611"}}), "N/27//"},
        // No SCTS.
        {op51({{ADC, "0612345678"}}), "N/27//"},
        // Not found anywhere (another user's or no message).
        {op51({{ADC, "0612345678"}, {15, "010203040506"}}), "N/27//"},
    };
    int trn = 2;
    for (const auto &c : cases) {
        cl->send(trn++, 54, c.data);
        EXPECT_EQ(cl->result(54).data, c.want) << c.data;
    }
}

// A keyword-store entry of user for 4611 -> dest: still queued without
// remote, else forwarded to the next hop under that id.
void kw_entry(const std::string &user, const std::string &dest, const std::string &ref,
              const char *remote) {
    vbuf_t key;
    vbuf_init0(&key);
    ASSERT_EQ(kwstore_build_key(&key, "4611", dest.c_str(), 1), 0);
    kwentry_t *e = kwentry_create_with_key(&key);
    vbuf_freeptr(&key);
    vbuf_append(&e->qeid_s, ("q" + ref).c_str());
    e->kw = strdup(ref.c_str());
    e->user = strdup(user.c_str());
    e->sent_at = time(nullptr);
    EXPECT_EQ(kwstore_db_add(e), 0);
    // The SMS centre's id comes as an update of the entry, as when the
    // centre accepted the message.
    if (remote != nullptr) {
        e->kw_out = strdup(remote);
        EXPECT_EQ(kwstore_db_add(e), 0);
    }
    kwentry_free(e);
}

struct forwarded_t {
    int msgtype;
    std::string remote;
};

int match_forwarded(QE *qe, void *arg) {
    auto *want = static_cast<forwarded_t *>(arg);
    const char *id = qe_option_get(qe, want->msgtype == 14 ? QSP_KW_MESSAGEID : QSP_KW_MESSAGEIDIN);
    return qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == want->msgtype && id != nullptr &&
           want->remote == id;
}

// The request forwarded towards the next hop (the test's to answer or
// drop), as it waits for a route.
QE *forwarded(int msgtype, const std::string &remote, int ms = 3000) {
    forwarded_t want{msgtype, remote};
    QE *qe = nullptr;
    test_wait([&] { return (qe = orphans_extract(match_forwarded, &want)) != nullptr; }, ms);
    return qe;
}

// How a forwarded request ends: the next hop answers with a status, or the
// request is dropped without an answer (expired, failed on the way).
struct outcome_t {
    const char *what;
    bool answered;
    int status;
};

class UcpFanOut : public UcpServer {
protected:
    void SetUp() override {
        UcpServer::SetUp();
        kwstore_db_setbackend(BACKEND_TC);
        ASSERT_EQ(kwstore_init(), 0);
        kwstore_refresh(nullptr);
    }
    void TearDown() override {
        UcpServer::TearDown();
        kwstore_shutdown();
    }
    static void finish(QE *qe, const outcome_t &o) {
        if (o.answered) {
            auto hook =
                qe->dlr_post_response != nullptr ? qe->dlr_post_response : qe->post_response;
            ASSERT_NE(hook, nullptr);
            hook(nullptr, qe, o.status);
        }
        qe_free(qe);
    }
};

// Two messages still queued and one forwarded: two answers at once, the
// ACK only once the next hop's answer (or the end of the request) is in,
// and a third answer only when the next hop still holds the message.
TEST_F(UcpFanOut, InquiryWaitsForTheForwardedRequest) {
    start();
    auto cl = logged_in();
    const outcome_t outcomes[] = {
        {"in process at the next hop", true, 2},
        {"delivered by the next hop", true, 1},
        {"dropped without an answer", false, 0},
    };
    int trn = 10;
    int n = 0;
    for (const outcome_t &o : outcomes) {
        SCOPED_TRACE(o.what);
        const std::string dest = "06123" + std::to_string(n++);
        const std::string remote = "SMSC-" + dest;
        kw_entry("alice", dest, "R1", nullptr);
        kw_entry("alice", dest, "R2", nullptr);
        kw_entry("alice", dest, "R3", remote.c_str());
        // Another user's entries are not the client's to see.
        kw_entry("bob", dest, "B1", nullptr);
        kw_entry("bob", dest, "B2", "SMSC-bob");
        cl->send(trn, 55, op51({{ADC, dest}, {OADC, "4611"}}));
        ASSERT_EQ(cl->texts_for(57, dest, 2, 5000).size(), 2u);
        EXPECT_FALSE(cl->result(55, 300).ok) << "ACK before the forwarded request ended";
        QE *qe = forwarded(13, remote);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(forwarded(13, "SMSC-bob", 50), nullptr);
        finish(qe, o);
        auto ack = cl->result(55);
        EXPECT_EQ(ack.data, "A///");
        EXPECT_EQ(ack.trn, trn);
        const size_t want = o.answered && o.status == 2 ? 3u : 2u;
        // Waiting for one more than wanted shows that nothing else follows.
        auto texts = cl->texts_for(57, dest, want + 1, 300);
        std::vector<std::string> expect = {ucptest::hex("BUFFERED MESSAGES FOR " + dest + ":R1"),
                                           ucptest::hex("BUFFERED MESSAGES FOR " + dest + ":R2")};
        if (want == 3u) expect.push_back(ucptest::hex("BUFFERED MESSAGES FOR " + dest + ":R3"));
        EXPECT_EQ(texts, expect);
        trn++;
    }
}

// Only forwarded messages, none of them still at the next hop: the one
// "no messages" answer follows the last completion.
TEST_F(UcpFanOut, InquiryWithoutHitsAnswersNoMessagesAfterTheLastForward) {
    start();
    auto cl = logged_in();
    const std::string dest = "0699";
    kw_entry("alice", dest, "R1", "SMSC-a");
    kw_entry("alice", dest, "R2", "SMSC-b");
    cl->send(4, 55, op51({{ADC, dest}, {OADC, "4611"}}));
    QE *a = forwarded(13, "SMSC-a");
    QE *b = forwarded(13, "SMSC-b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    finish(a, {"failed", true, 3});
    EXPECT_FALSE(cl->result(55, 300).ok) << "ACK with a request outstanding";
    EXPECT_TRUE(cl->texts_for(57, dest, 1, 100).empty());
    finish(b, {"dropped", false, 0});
    EXPECT_EQ(cl->result(55).data, "A///");
    EXPECT_EQ(cl->texts_for(57, dest, 2, 300),
              std::vector<std::string>{ucptest::hex("BUFFERED MESSAGES FOR " + dest)});
}

// A forwarded deletion reads as deleted only when the next hop says so;
// a refusal or a request that ends without an answer reads as not deleted.
// The client gets its ACK in each case.
TEST_F(UcpFanOut, ForwardedDeletionCompletesWhateverTheOutcome) {
    start();
    auto cl = logged_in();
    const outcome_t outcomes[] = {
        {"deleted by the next hop", true, 0},
        {"refused by the next hop", true, 27},
        {"dropped without an answer", false, 0},
    };
    int trn = 20;
    int n = 0;
    for (const outcome_t &o : outcomes) {
        SCOPED_TRACE(o.what);
        const std::string dest = "06456" + std::to_string(n++);
        const std::string remote = "SMSC-" + dest;
        kw_entry("alice", dest, "D1", remote.c_str());
        cl->send(trn, 56, op51({{ADC, dest}, {OADC, "4611"}, {MSG, ucptest::hex("D1")}}));
        QE *qe = forwarded(14, remote);
        ASSERT_NE(qe, nullptr);
        EXPECT_FALSE(cl->result(56, 300).ok) << "ACK before the forwarded request ended";
        finish(qe, o);
        auto ack = cl->result(56);
        EXPECT_EQ(ack.data, "A///");
        EXPECT_EQ(ack.trn, trn);
        auto texts = cl->texts_for(58, dest, 2, 300);
        const char *lead =
            o.answered && o.status == 0 ? "MESSAGE DELETED " : "MESSAGE NOT DELETED ";
        EXPECT_EQ(texts, std::vector<std::string>{ucptest::hex(lead + dest + ":D1")});
        trn++;
    }
}

// Forwarded requests that the intake refuses (no route and no orphan
// queue) complete at once as failures: the client still gets its answers
// and its ACK.
TEST_F(UcpFanOut, RequestsTheIntakeRefusesCompleteAsFailures) {
    start();
    auto cl = logged_in();
    const int saved = orphans_getmaxsize();
    orphans_setmaxsize(-1);
    kw_entry("alice", "0688", "R1", "SMSC-refused");
    cl->send(8, 55, op51({{ADC, "0688"}, {OADC, "4611"}}));
    EXPECT_EQ(cl->result(55).data, "A///");
    EXPECT_EQ(cl->texts_for(57, "0688", 2, 300),
              std::vector<std::string>{ucptest::hex("BUFFERED MESSAGES FOR 0688")});
    cl->send(9, 56, op51({{ADC, "0688"}, {OADC, "4611"}, {MSG, ucptest::hex("R1")}}));
    EXPECT_EQ(cl->result(56).data, "A///");
    EXPECT_EQ(cl->texts_for(58, "0688", 2, 300),
              std::vector<std::string>{ucptest::hex("MESSAGE NOT DELETED 0688:R1")});
    orphans_setmaxsize(saved);
}

// Another user's forwarded entry is not reached: the deletion fails at
// once and nothing goes to the next hop.
TEST_F(UcpFanOut, DeletionDoesNotReachAnotherUsersEntry) {
    start();
    auto cl = logged_in();
    kw_entry("bob", "0677", "D1", "SMSC-bobs");
    cl->send(7, 56, op51({{ADC, "0677"}, {OADC, "4611"}, {MSG, ucptest::hex("D1")}}));
    EXPECT_EQ(cl->result(56).data, "A///");
    auto answers = cl->operations(58, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].fields[20], ucptest::hex("MESSAGE NOT DELETED 0677:D1"));
    EXPECT_EQ(forwarded(14, "SMSC-bobs", 200), nullptr);
}

// --- hostile clients -------------------------------------------------------------------------

TEST_F(UcpServer, RecordsArrivingOneByteAtATimeAreServed) {
    start();
    ucp_client cl(port_);
    ASSERT_TRUE(cl.ok());
    const std::string bytes =
        record(1, 'O', 60, "alice///1/" + ucptest::hex("secret") + "//0100//////") +
        record(2, 'O', 31, "0612345678/0539/");
    for (char ch : bytes) {
        cl.send_raw(std::string(1, ch));
        usleep(500);
    }
    EXPECT_EQ(cl.result(60).data, "A//");
    EXPECT_EQ(cl.result(31).data, "A//");
}

// Many idle connections on one connector leave another connector's client
// served.
TEST_F(UcpServer, ManyConnectionsDoNotStarveAnotherConnector) {
    start({}, 2);
    connector_t *first = c_;
    const int first_port = port_;
    // Connected without waiting: the listen queue overflows on purpose.
    std::vector<int> crowd;
    for (int i = 0; i < 200; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(first_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        crowd.push_back(fd);
    }
    start();
    auto cl = logged_in();
    cl->send(2, 31, "0612345678/0539/");
    EXPECT_EQ(cl->result(31).data, "A//");
    for (int fd : crowd) close(fd);
    smpp_test_stop(first);
}

}  // namespace
