// Answers a proxied SMPP peer gets later, written on the session the
// request came from: a message once its partner answered, a receipt once
// the client it went to answered. A raw client on 127.0.0.1 reads them.
//
// Proxied sessions end to end: npm smpp clients bind through a PROXY
// connector, its partners log in to npm smpp centres with the client's
// login, and answers, log-outs and session ends cross the pairing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connparse.h"
#include "core/connector/csm.h"
#include "core/client/proxy.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "message/qe.h"
#include "node_peer.h"
#include "ports.h"
#include "sessions/csm_machine.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "smpp_session.h"
#include "smpp_support.h"

namespace {

constexpr int KEY_USERNAME = 22;
using namespace smpptest;

class SmppDelayedAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        std::string users = smpp_test_users("alice secret\n");
        c_ = smpp_test_incoming(
            "smppdelayed" + std::to_string(n++), users,
            [](connector_settings_t *d) { qsp_option_add(&d->oh_default, KEY_USERNAME, "gw"); });
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(smpp_test_port(c_)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        std::string bind =
            pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                cstr("alice") + cstr("secret") + cstr("") + oct(0x34) + oct(0) + oct(0) + cstr(""));
        ASSERT_EQ(write(fd_, bind.data(), bind.size()), static_cast<ssize_t>(bind.size()));
        std::string r = read_pdu(5000);
        ASSERT_GE(r.size(), 16u);
        ASSERT_EQ(r.substr(4, 8), be(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 4) + be(0, 4));
        cc_ = connector_getchild(c_, 0);
        ASSERT_NE(cc_, nullptr);
        ASSERT_TRUE(test_wait([this] { return cc_getstate(cc_) == ZUVTHREADSTATE_BOUND; }, 5000));
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        if (c_ != nullptr) smpp_test_stop(c_);
    }
    // One whole PDU, or what arrived within ms.
    std::string read_pdu(int ms) {
        std::string got;
        char buf[512];
        while (got.size() < 16 ||
               got.size() < static_cast<size_t>((static_cast<unsigned char>(got[2]) << 8) |
                                                static_cast<unsigned char>(got[3]))) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    static std::string header(uint32_t command_id, uint32_t status, uint32_t trn) {
        return be(command_id, 4) + be(status, 4) + be(trn, 4);
    }
    QE *proxied(const char *id, uint32_t command_id, int trn) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id);
        qe->proxydata = smpp_pd_create(cc_, command_id, trn);
        qe->post_response = smpp_post_response;
        return qe;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    int fd_ = -1;
};

// The partner's answer: the client's own sequence number and the entry's
// id; a failure with no partner to name the error gives 0xFF. Either way
// the entry answers only once.
TEST_F(SmppDelayedAnswer, MessageAnsweredWithItsSequenceNumber) {
    QE *qe = proxied("4711", SMPP_SUBMIT_SM, 77);
    smpp_post_response(nullptr, qe, 0);
    EXPECT_EQ(qe->proxydata, nullptr);
    EXPECT_EQ(qe->post_response, nullptr);
    std::string r = read_pdu(5000);
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), header(SMPP_RESP | SMPP_SUBMIT_SM, 0, 77));
    EXPECT_EQ(r.substr(16), cstr("4711"));
    qe_free(qe);

    qe = proxied("4712", SMPP_DATA_SM, 78);
    smpp_post_response(nullptr, qe, 0x45);
    r = read_pdu(5000);
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), header(SMPP_RESP | SMPP_DATA_SM, 0xFF, 78));
    qe_free(qe);
}

// A receipt passed on: deliver_sm_resp with its sequence number, 0x0C when
// no record matched (11), else 0, and never a message id.
TEST_F(SmppDelayedAnswer, ReceiptAnsweredAfterTheClient) {
    const struct {
        int status;
        uint32_t want;
    } cases[] = {{11, 0x0C}, {1, 0}, {0, 0}};
    int trn = 55;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        smpp_pd_t *pd = smpp_pd_create(cc_, SMPP_DELIVER_SM, trn);
        smpp_post_dlr_response(nullptr, pd, c.status);
        free(pd);
        std::string r = read_pdu(5000);
        ASSERT_GE(r.size(), 16u);
        EXPECT_EQ(r.substr(4, 12),
                  header(SMPP_RESP | SMPP_DELIVER_SM, c.want, static_cast<uint32_t>(trn)));
        // A refusal has no body.
        EXPECT_EQ(r.substr(16), c.want == 0 ? std::string(1, '\0') : std::string());
        trn++;
    }
    // A proxied deliver_sm answered through the entry carries no id either.
    QE *qe = proxied("4713", SMPP_DELIVER_SM, 60);
    smpp_post_response(nullptr, qe, 0);
    std::string r = read_pdu(5000);
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), header(SMPP_RESP | SMPP_DELIVER_SM, 0, 60));
    EXPECT_EQ(r.substr(16), std::string(1, '\0'));
    qe_free(qe);
}

// The request's session was replaced (another instance at its number) and
// nobody else is its partner: nothing is written, the proxy data still
// goes, and an entry of another driver's proxy data is left alone.
TEST_F(SmppDelayedAnswer, GoneSessionIsNotAnswered) {
    QE *qe = proxied("4714", SMPP_SUBMIT_SM, 80);
    static_cast<smpp_pd_t *>(qe->proxydata)->cc = nullptr;
    smpp_post_response(nullptr, qe, 0);
    EXPECT_EQ(qe->proxydata, nullptr);
    EXPECT_EQ(qe->post_response, nullptr);
    EXPECT_EQ(read_pdu(300), "");
    qe_free(qe);

    qe = qe_create();
    int other = 0;
    qe->proxydata = &other;
    smpp_post_response(nullptr, qe, 0);
    EXPECT_EQ(qe->proxydata, &other);
    qe->proxydata = nullptr;
    qe_free(qe);
    EXPECT_EQ(read_pdu(300), "");
}

// --- proxied sessions end to end ----------------------------------------------

bool has(const std::string &line, const std::string &text) {
    return line.find(text) != std::string::npos;
}

std::string uniq(const std::string &base) {
    static int n = 0;
    return base + std::to_string(n++);
}

// One SMS centre: an npm smpp server and the outgoing connector (partner)
// that reaches it.
struct Centre {
    std::unique_ptr<node_peer> peer;
    // The port of a centre that is down: it refuses connects for the test.
    std::unique_ptr<vorntest::refused_port> down;
    connector_t *c = nullptr;
    std::string name;
    // The system_ids of the binds it received, in order.
    std::vector<std::string> binds() { return smpp_peer_binds(*peer); }
};

class SmppProxy : public ::testing::Test {
protected:
    void SetUp() override {
        smpp_test_csm = true;
        csm_timing.unbind_wait_s = 1;
    }
    void TearDown() override {
        clients_.clear();
        if (in_ != nullptr) smpp_test_stop(in_);
        for (auto &ct : centres_) {
            if (ct->c != nullptr) smpp_test_stop(ct->c);
            if (ct->peer) ct->peer->stop();
        }
        smpp_test_csm = false;
        csm_timing.unbind_wait_s = 5;
        csm_timing.proxy_bind_ms = 10000;
    }
    // A centre with its partner connector of n instances (0: none runs).
    Centre *centre(const std::string &config = "{}", int instances = 1) {
        auto ct = std::make_unique<Centre>();
        ct->peer = std::make_unique<node_peer>("smpp/server.cjs", std::vector<std::string>{config});
        std::string line = ct->peer->wait_for("\"port\"", node_peer::START_MS);
        EXPECT_FALSE(line.empty());
        const int port = atoi(line.c_str() + line.find(':') + 1);
        ct->name = uniq("smsc");
        ct->c = smpp_test_outgoing(
            ct->name, port, [](connector_settings_t *) {}, false, instances);
        connector_setflags(ct->c, 0, CONNECTOR_F0_LOGPDU);
        centres_.push_back(std::move(ct));
        return centres_.back().get();
    }
    // A partner connector whose centre is down: its port refuses connects.
    Centre *unreachable_centre() {
        auto ct = std::make_unique<Centre>();
        ct->down = std::make_unique<vorntest::refused_port>();
        EXPECT_GT(ct->down->port(), 0);
        ct->name = uniq("smscdown");
        ct->c = smpp_test_outgoing(
            ct->name, ct->down->port(), [](connector_settings_t *) {}, false, 1);
        centres_.push_back(std::move(ct));
        return centres_.back().get();
    }
    // The connector the clients bind to, with its PROXY list.
    void proxy(const std::string &list, int instances = 1) {
        in_ = smpp_test_incoming(
            uniq("proxyin"), "",
            [&](connector_settings_t *d) { d->proxies = proxy_parse(list.c_str()); }, instances);
        connector_setflags(in_, 0, CONNECTOR_F0_LOGPDU);
        port_ = smpp_test_port(in_);
    }
    node_peer *client(const std::string &steps) {
        clients_.push_back(std::make_unique<node_peer>(
            "smpp/client.cjs", std::vector<std::string>{std::to_string(port_), steps}));
        return clients_.back().get();
    }
    // wait_ms: how long the client waits for the answer (0: its default).
    static std::string bind(const std::string &user, const std::string &password = "pw",
                            int wait_ms = 0) {
        return R"({"send":"bind_transceiver","params":{"system_id":")" + user +
               R"(","password":")" + password + R"(","interface_version":52})" +
               (wait_ms > 0 ? R"(,"wait":)" + std::to_string(wait_ms) : "") + "}";
    }
    static std::string submit(int dlr = 0) {
        return R"({"send":"submit_sm","params":{"source_addr":"4611","destination_addr":"4622",)"
               R"("short_message":"hi","registered_delivery":)" +
               std::to_string(dlr) + "}}";
    }
    // Whether every instance of c is uncoupled and not connected.
    static bool all_free(connector_t *c) {
        for (int i = 0; i < c->instances.load(); i++) {
            connectorchild_t *cc = connector_getchild(c, i);
            if (cc == nullptr) continue;
            if (cc_getproxystate(cc) != PROXY_FREE || cc_getstate(cc) != ZUVTHREADSTATE_IDLE)
                return false;
        }
        return true;
    }
    timing_override timing_{0, 5, 300, 100};
    std::vector<std::unique_ptr<Centre>> centres_;
    std::vector<std::unique_ptr<node_peer>> clients_;
    connector_t *in_ = nullptr;
    int port_ = -1;
};

// The classic session loop (no connection state machine) drives the same
// pairing as the machine: the main road runs under both.
class SmppProxyLoop : public SmppProxy, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SmppProxy::SetUp();
        smpp_test_csm = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(MachineAndClassic, SmppProxyLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Machine" : "Classic";
                         });

// The client's login opens the partner's session: the centre sees the
// client's own account, the client the centre's answer; a submit is
// answered only with the centre's answer, its error passed through; the
// password shows nowhere in the logs.
TEST_P(SmppProxyLoop, BindAndSubmitCrossThePairing) {
    REQUIRE_PEER();
    Centre *ok = centre();
    Centre *busy = centre(R"({"submit_status":69})");
    for (Centre *ct : {ok, busy}) {
        SCOPED_TRACE(ct->name);
        proxy(ct->name);
        std::string text;
        node_peer *cl;
        {
            log_lines capture;
            cl = client("[" + bind("acct7", "Pr0xy$ecret") + "," + submit() + "]");
            EXPECT_TRUE(cl->wait_exit(10000));
            text = capture.stop();
        }
        std::string b = cl->wait_for("\"step\":0,", 100);
        EXPECT_TRUE(has(b, R"("command":"bind_transceiver_resp","status":0)")) << b;
        std::string bound = ct->peer->wait_for("\"recv\":\"bind_transceiver\"", 100);
        EXPECT_TRUE(has(bound, R"("system_id":"acct7")")) << bound;
        std::string r = cl->wait_for("\"step\":1,", 100);
        ASSERT_FALSE(ct->peer->wait_for("\"recv\":\"submit_sm\"", 100).empty());
        if (ct == ok) {
            EXPECT_TRUE(has(r, R"("command":"submit_sm_resp","status":0)")) << r;
        } else {
            EXPECT_TRUE(has(r, R"("command":"submit_sm_resp","status":69)")) << r;
        }
        EXPECT_EQ(text.find("Pr0xy$ecret"), std::string::npos);
        EXPECT_NE(text.find("PASSWORD:***"), std::string::npos);
        // The client left: the partner logged out and is free again.
        EXPECT_FALSE(ct->peer->wait_for("\"closed\":true", 5000).empty());
        EXPECT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
        smpp_test_stop(in_);
        in_ = nullptr;
    }
}

// A refusal by the centre is the client's answer, and a centre that cannot
// be reached gives a refusal at once (not at the bind deadline, which
// closes a client without an answer); both sessions end. A refused partner
// is no failed connector and serves the next client.
TEST_P(SmppProxyLoop, RefusedBindReachesTheClient) {
    REQUIRE_PEER();
    struct Case {
        const char *name;
        bool down;
        int status;
    } cases[] = {
        {"centre refuses", false, 14},
        {"centre down", true, 13},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Centre *ct = k.down ? unreachable_centre() : centre(R"({"bind_status":14})");
        proxy(ct->name);
        // The client waits for its answer past the bind deadline (10 s):
        // the deadline would close it without one.
        node_peer *cl = client("[" + bind("wrong", "pw", 15000) + R"(,{"expect_close":3000}])");
        std::string b = cl->wait_for("\"step\":0,", 20000);
        EXPECT_TRUE(
            has(b, R"("command":"bind_transceiver_resp","status":)" + std::to_string(k.status)))
            << b;
        // Timed from the bind's writing, not from the client's start: well
        // before the bind deadline.
        const size_t ms = b.find("\"ms\":");
        ASSERT_NE(ms, std::string::npos) << b;
        EXPECT_LT(atoi(b.c_str() + ms + 5), 5000) << b;
        EXPECT_FALSE(cl->wait_for(R"("step":1,"closed":true)", 20000).empty());
        EXPECT_TRUE(cl->wait_exit(20000));
        if (!k.down) {
            EXPECT_FALSE(ct->peer->wait_for("\"closed\":true", 5000).empty());
        }
        connectorchild_t *p = connector_getchild(ct->c, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(test_wait([&] { return cc_getproxystate(p) == PROXY_FREE; }, 5000));
        if (!k.down) {
            EXPECT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
            EXPECT_EQ(p->failedconnects, 0);
        }
        EXPECT_TRUE(test_wait(
            [&] { return cc_getproxystate(connector_getchild(in_, 0)) == PROXY_FREE; }, 5000));
        clients_.clear();
        smpp_test_stop(in_);
        in_ = nullptr;
    }
}

// Partner choice over connectors A and B for three clients at once: LB
// takes A, B, A; without it the first serves all; with one instance and a
// second client, the second is refused and closed.
TEST_P(SmppProxyLoop, PartnerChoice) {
    REQUIRE_PEER();
    struct Case {
        const char *mode;
        int a_instances;
        std::vector<std::string> on_a, on_b;
        std::vector<int> bind_status;
    } cases[] = {
        {"/LB", 2, {"u0", "u2"}, {"u1"}, {0, 0, 0}},
        {"", 3, {"u0", "u1", "u2"}, {}, {0, 0, 0}},
        {"", 1, {"u0"}, {}, {0, 13, 13}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + std::to_string(k.a_instances));
        Centre *a = centre("{}", k.a_instances);
        Centre *b = centre("{}", 2);
        proxy(k.bind_status[1] != 0 ? a->name : a->name + "," + b->name + k.mode, 3);
        std::vector<node_peer *> cls;
        for (int i = 0; i < 3; i++) {
            // A bound client stays until the test ends: one that left early
            // would free its partner for the next client, however slowly
            // that one starts.
            node_peer *cl =
                client("[" + bind("u" + std::to_string(i)) + R"(,{"expect_close":60000}])");
            // A node client may take seconds to start on a loaded machine; the
            // next one starts only once this one has its answer.
            std::string line = cl->wait_for("\"step\":0,", 15000);
            EXPECT_TRUE(has(line, "\"status\":" + std::to_string(k.bind_status[i])))
                << line << "\n"
                << ::testing::PrintToString(cl->lines());
            cls.push_back(cl);
        }
        // A centre's line about a bind may come after the client read the
        // answer: wait for as many as were answered.
        test_wait(
            [&] { return a->binds().size() + b->binds().size() >= k.on_a.size() + k.on_b.size(); },
            5000);
        EXPECT_EQ(a->binds(), k.on_a);
        EXPECT_EQ(b->binds(), k.on_b);
        // A refused client is closed; the others stay bound meanwhile.
        for (int i = 0; i < 3; i++) {
            if (k.bind_status[static_cast<size_t>(i)] == 0) continue;
            EXPECT_TRUE(cls[static_cast<size_t>(i)]->wait_exit(5000));
            std::string end = cls[static_cast<size_t>(i)]->wait_for("\"step\":1,", 100);
            EXPECT_TRUE(has(end, "\"closed\":true")) << end;
        }
        for (int i = 0; i < 3; i++) {
            if (k.bind_status[static_cast<size_t>(i)] != 0) continue;
            EXPECT_EQ(cls[static_cast<size_t>(i)]->wait_for("\"step\":1,", 100), "");
        }
        clients_.clear();
        smpp_test_stop(in_);
        in_ = nullptr;
    }
}

// MULTI over three connectors of which one has no instance: the login goes
// to the two others, the client gets one answer; its unbind is answered
// once both partners logged out, not before (one centre never answers the
// unbind, so its partner leaves only after the unbind wait).
TEST_P(SmppProxyLoop, MultiAndTwoPartnerLogout) {
    REQUIRE_PEER();
    using clock = std::chrono::steady_clock;
    Centre *a = centre();
    Centre *b = centre(R"({"silent_unbind":true})");
    Centre *none = centre("{}", 0);
    proxy(a->name + "," + b->name + "," + none->name + "/MULTI");
    node_peer *cl =
        client("[" + bind("multi") + "," + submit() + R"(,{"send":"unbind","wait":5000}])");
    ASSERT_FALSE(cl->wait_for("\"step\":1,", 5000).empty());
    const auto t0 = clock::now();
    EXPECT_FALSE(cl->wait_for("\"step\":2,", 8000).empty());
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(800));
    // The unbind wait (a second here), not the operation's expiry.
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_TRUE(cl->wait_exit(10000));
    EXPECT_TRUE(has(cl->wait_for("\"step\":0,", 100), R"("status":0)"));
    EXPECT_EQ(cl->count("bind_transceiver_resp"), 1u);
    EXPECT_EQ(a->binds(), std::vector<std::string>{"multi"});
    EXPECT_EQ(b->binds(), std::vector<std::string>{"multi"});
    EXPECT_EQ(a->peer->count("\"recv\":\"submit_sm\"") + b->peer->count("\"recv\":\"submit_sm\""),
              1u);
    std::string u = cl->wait_for("\"step\":2,", 100);
    EXPECT_TRUE(has(u, R"("command":"unbind_resp","status":0)"))
        << u << "\n"
        << ::testing::PrintToString(cl->lines());
    // Both centres were logged out of before the answer came (a centre's
    // line about it may reach the test after the client's).
    for (Centre *ct : {a, b}) {
        EXPECT_FALSE(ct->peer->wait_for("\"recv\":\"unbind\"", 5000).empty());
        EXPECT_EQ(ct->peer->count("\"recv\":\"unbind\""), 1u);
    }
}

// A client's unbind is relayed: the centre is logged out of first, then
// the client gets its answer.
TEST_P(SmppProxyLoop, UnbindAnsweredAfterThePartnerLoggedOut) {
    REQUIRE_PEER();
    Centre *ct = centre();
    proxy(ct->name);
    node_peer *cl = client("[" + bind("leaving") + R"(,{"send":"unbind","wait":5000}])");
    EXPECT_TRUE(cl->wait_exit(10000));
    EXPECT_TRUE(has(cl->wait_for("\"step\":0,", 100), R"("status":0)"));
    std::string u = cl->wait_for("\"step\":1,", 100);
    EXPECT_TRUE(has(u, R"("command":"unbind_resp","status":0)")) << u;
    // The centre's line about it may reach the test after the client's.
    EXPECT_FALSE(ct->peer->wait_for("\"recv\":\"unbind\"", 5000).empty());
    EXPECT_EQ(ct->peer->count("\"recv\":\"unbind\""), 1u);
    EXPECT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
}

// A receipt from the centre that matches no record (no receipt was asked
// for) is answered 0x0C, and never reaches the client.
TEST_F(SmppProxy, ReceiptWithoutRecordIsRefused) {
    REQUIRE_PEER();
    Centre *ct = centre(R"({"receipts":true,"retry_ms":5000})");
    connector_setflags(ct->c, 1, CONNECTOR_F1_DLR_SUPPORT);
    proxy(ct->name);
    node_peer *cl = client("[" + bind("rcpt") + "," + submit(0) + R"(,{"sleep":1500}])");
    ASSERT_TRUE(has(cl->wait_for("\"step\":1,", 5000), R"("status":0)"));
    EXPECT_FALSE(ct->peer->wait_for(R"("recv":"deliver_sm_resp","status":12,)", 5000).empty());
    EXPECT_TRUE(cl->wait_exit(5000));
    EXPECT_EQ(cl->count("\"unsolicited\""), 0u);
}

// A receipt from the centre reaches the client and is answered to the
// centre only with the client's answer. The centre sends it before its
// submit answer, so the first try is refused for later (0x64); the report
// entry then waits out its hold (a second) before the client gets it, so
// the client stays long enough.
TEST_F(SmppProxy, ReceiptAnsweredAfterTheClient) {
    REQUIRE_PEER();
    Centre *ct = centre(R"({"receipts":true,"retry_ms":100})");
    connector_setflags(ct->c, 1, CONNECTOR_F1_DLR_SUPPORT);
    proxy(ct->name);
    node_peer *cl = client("[" + bind("rcpt") + "," + submit(1) + R"(,{"sleep":5000}])");
    ASSERT_TRUE(has(cl->wait_for("\"step\":1,", 5000), R"("status":0)"));
    EXPECT_FALSE(ct->peer->wait_for(R"("recv":"deliver_sm_resp","status":0,)", 5000).empty());
    EXPECT_FALSE(cl->wait_for("\"unsolicited\"", 100).empty());
}

// Either side ending ends the other within a second.
TEST_P(SmppProxyLoop, EitherSideEndingEndsTheOther) {
    REQUIRE_PEER();
    using clock = std::chrono::steady_clock;
    Centre *ct = centre();
    proxy(ct->name);
    // The client goes: the centre's session is logged out and closed.
    node_peer *cl = client("[" + bind("gone") + "]");
    ASSERT_TRUE(has(cl->wait_for("\"step\":0,", 5000), R"("status":0)"));
    ASSERT_TRUE(cl->wait_exit(5000));
    auto t0 = clock::now();
    EXPECT_FALSE(ct->peer->wait_for("\"closed\":true", 3000).empty());
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(1000));
    ASSERT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
    // The centre goes: the client is closed.
    node_peer *cl2 = client("[" + bind("stays") + R"(,{"expect_close":5000}])");
    ASSERT_TRUE(has(cl2->wait_for("\"step\":0,", 5000), R"("status":0)"));
    ASSERT_TRUE(test_wait(
        [&] { return cc_getstate(connector_getchild(in_, 0)) == ZUVTHREADSTATE_BOUND; }, 5000));
    t0 = clock::now();
    ct->peer->stop();
    EXPECT_FALSE(cl2->wait_for(R"("step":1,"closed":true)", 3000).empty());
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(1000));
}

// A client on the state machine paired with a partner on the classic loop,
// and the other way round: the pairing works as with one loop on both
// sides, and the client's connector stops at once, also while its client
// waits for the partner's answer and after the client closed.
class SmppProxyMixed : public SmppProxy, public ::testing::WithParamInterface<bool> {
protected:
    // The partner connector on the other loop than the client's.
    Centre *mixed_centre(const std::string &config = "{}") {
        smpp_test_csm = !GetParam();
        Centre *ct = centre(config);
        smpp_test_csm = GetParam();
        return ct;
    }
    // Stops the client connector as a refresh that drops it does; whether
    // its instances ended in time.
    bool stop_client() {
        test_remove(in_);
        const bool ended = test_stop_threads(in_, 3000);
        fdinfo_clear(&in_->fd);
        in_ = nullptr;
        return ended;
    }
};

INSTANTIATE_TEST_SUITE_P(ClientLoop, SmppProxyMixed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "ClientMachine" : "ClientClassic";
                         });

TEST_P(SmppProxyMixed, PairingAcrossLoops) {
    REQUIRE_PEER();
    Centre *ct = mixed_centre();
    proxy(ct->name);
    // Bound, a submit answered, then the client stays until the centre's
    // session has gone: the pairing is ended by the centre.
    node_peer *cl = client("[" + bind("mixed") + "," + submit() + R"(,{"expect_close":5000}])");
    EXPECT_TRUE(has(cl->wait_for("\"step\":0,", 5000), R"("status":0)"));
    EXPECT_TRUE(has(cl->wait_for("\"step\":1,", 5000), R"("status":0)"));
    // Bound on both sides, past the proxied bind deadline (300 ms here):
    // the client is not closed as one that never logged in.
    // The instance reads the deadline meanwhile.
    std::atomic_ref<int>(csm_timing.proxy_bind_ms).store(300, std::memory_order_relaxed);
    connectorchild_t *in = connector_getchild(in_, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(test_wait([&] { return cc_getstate(in) == ZUVTHREADSTATE_BOUND; }, 5000));
    EXPECT_FALSE(test_wait([&] { return cc_getstate(in) != ZUVTHREADSTATE_BOUND; }, 1000));
    ct->peer->stop();
    EXPECT_FALSE(cl->wait_for(R"("step":2,"closed":true)", 3000).empty());
    EXPECT_TRUE(test_wait([&] { return all_free(in_); }, 5000));
    EXPECT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
    EXPECT_TRUE(stop_client());
}

// The client's connector is stopped while the client waits for the answer
// to its login (the centre never answers it), and after the client closed
// its socket meanwhile.
TEST_P(SmppProxyMixed, StopWhileTheLoginIsRelayed) {
    REQUIRE_PEER();
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "client closed" : "client waiting");
        Centre *ct = mixed_centre(R"({"silent_bind":true})");
        proxy(ct->name);
        node_peer *cl = client("[" + bind("waiting") + R"(,{"expect_close":10000}])");
        ASSERT_FALSE(ct->peer->wait_for("\"recv\":\"bind_transceiver\"", 5000).empty());
        if (closed) {
            cl->stop();
            // Closed by a client that got no answer: it stays closed.
            EXPECT_TRUE(test_wait([&] { return all_free(in_); }, 5000));
        }
        using clock = std::chrono::steady_clock;
        const auto t0 = clock::now();
        EXPECT_TRUE(stop_client());
        EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(2500));
        if (!closed) {
            EXPECT_FALSE(cl->wait_for(R"("step":1,"closed":true)", 3000).empty());
        }
        EXPECT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
        clients_.clear();
    }
}

// A message in flight when its pairing ends is not sent again by the next
// session of that partner instance, which logs in with another client's
// account.
TEST_F(SmppProxy, InFlightMessageDiesWithItsPairing) {
    REQUIRE_PEER();
    Centre *ct = centre(R"({"hold_submits":true})");
    proxy(ct->name);
    node_peer *first = client("[" + bind("acctA") + "," + submit() + "]");
    ASSERT_FALSE(ct->peer->wait_for("\"recv\":\"submit_sm\"", 5000).empty());
    EXPECT_TRUE(first->wait_exit(10000));
    ASSERT_TRUE(test_wait([&] { return all_free(ct->c); }, 5000));
    // Nothing of it waits for a retry either.
    EXPECT_EQ(connector_queuesize(ct->c, time(nullptr), 0), 0);
    node_peer *second = client("[" + bind("acctB") + R"(,{"sleep":1500}])");
    ASSERT_TRUE(has(second->wait_for("\"step\":0,", 5000), R"("status":0)"));
    EXPECT_TRUE(second->wait_exit(10000));
    EXPECT_EQ(ct->binds(), (std::vector<std::string>{"acctA", "acctB"}));
    EXPECT_EQ(ct->peer->count("\"recv\":\"submit_sm\""), 1u);
}

// Connects that never bind take no partner, and a submit before the bind
// is refused with 0x04 and never reaches the centre.
TEST_F(SmppProxy, NoPartnerWithoutABind) {
    REQUIRE_PEER();
    // The late client must bind within this of its connect, after a submit
    // and its answer: a node client on a loaded machine can take a second.
    // The idle connects need no short wait: they end when the test closes
    // them.
    csm_timing.proxy_bind_ms = 3000;
    Centre *ct = centre();
    proxy(ct->name, 2);
    std::vector<int> fds;
    for (int i = 0; i < 200; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            fds.push_back(fd);
        else
            close(fd);
    }
    EXPECT_FALSE(test_wait([&] { return !all_free(ct->c); }, 1000));
    for (int fd : fds) close(fd);
    node_peer *cl = client("[" + submit() + "," + bind("late") + "]");
    EXPECT_TRUE(cl->wait_exit(15000));
    std::string r = cl->wait_for("\"step\":0,", 100);
    EXPECT_TRUE(has(r, R"("command":"submit_sm_resp","status":4)")) << r;
    EXPECT_TRUE(has(cl->wait_for("\"step\":1,", 100), R"("status":0)"))
        << ::testing::PrintToString(cl->lines());
    EXPECT_EQ(ct->peer->count("\"recv\":\"submit_sm\""), 0u);
    EXPECT_EQ(ct->binds(), std::vector<std::string>{"late"});
}

}  // namespace
