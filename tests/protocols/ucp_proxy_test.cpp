// UCP clients in front of a proxy pair: a scripted UCP client logs in to an
// incoming UCP connector with a PROXY list, its partner (an outgoing SMPP
// connector) binds to an npm smpp centre with the client's login, and the
// centre's answers come back to the client as UCP results, their SMPP
// statuses turned into UCP error codes by the connector's table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/connector/connparse.h"
#include "core/connector/connutil.h"
#include "core/connector/csm.h"
#include "core/client/proxy.h"
#include "node_peer.h"
#include "protocols/ucp/ucp.h"
#include "sessions/csm_machine.h"
#include "smpp_session.h"
#include "store/backend.h"
#include "store/scts.h"
#include "ucp_client.h"

namespace {

using ucptest::op51;
using ucptest::ucp_client;
using namespace ucptest::fields;

std::string uniq(const std::string &base) {
    static int n = 0;
    return base + std::to_string(n++);
}

bool has(const std::string &line, const std::string &text) {
    return line.find(text) != std::string::npos;
}

class UcpProxy : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        testsupport_init();
        scts_db_setbackend(BACKEND_TC);
        scts_db_init();
        csm_timing.unbind_wait_s = 1;
    }
    void TearDown() override {
        clients_.clear();
        if (in_ != nullptr) smpp_test_stop(in_);
        if (out_ != nullptr) smpp_test_stop(out_);
        if (peer_) peer_->stop();
        csm_timing.unbind_wait_s = 5;
        smpp_test_csm = false;
        if (!map_.empty()) remove(map_.c_str());
    }
    // The centre (npm smpp server with config) and its SMPP partner
    // connector, then the UCP connector whose clients it serves; ec_map:
    // lines of an SMPP_ESME_TO_UCP_EC_MAP file ("" none).
    void pair(const std::string &config, const std::string &ec_map = "") {
        peer_ = std::make_unique<node_peer>("smpp/server.cjs", std::vector<std::string>{config});
        std::string line = peer_->wait_for("\"port\"", node_peer::START_MS);
        ASSERT_FALSE(line.empty());
        const int port = atoi(line.c_str() + line.find(':') + 1);
        // Both sides run the connection state machine, or both the classic
        // loop.
        const bool machine = GetParam();
        smpp_test_csm = machine;
        const std::string partner = uniq("ucpsmsc");
        out_ = smpp_test_outgoing(
            partner, port, [](connector_settings_t *) {}, false, 1);
        if (!ec_map.empty()) {
            char tmpl[] = "/tmp/vorn-ucpecmap-XXXXXX";
            const int fd = mkstemp(tmpl);
            ASSERT_GE(fd, 0);
            map_ = tmpl;
            FILE *f = fdopen(fd, "w");
            fputs(ec_map.c_str(), f);
            fclose(f);
        }
        in_ = test_connector(uniq("ucpfront"), CONNECTOR_TYPE_INCOMING, 0,
                             [&](connector_settings_t *d) {
                                 d->protocol = CONNECTOR_PROTOCOL_UCP;
                                 d->mode = 3;
                                 d->smscop = 1;
                                 ucp_install(d);
                                 d->proxies = proxy_parse(partner.c_str());
                                 ASSERT_EQ(ucp_load_maps(d, nullptr, nullptr), 0);
                                 if (!map_.empty()) {
                                     ASSERT_EQ(ucp_read_esme_to_ec_map(d, map_.c_str()), 0);
                                 }
                             });
        in_->instances.store(1);
        if (machine) connector_setflags(in_, 2, CONNECTOR_F2_CSM);
        connector_register_incoming(in_);
        port_ = smpp_test_port(in_);
    }
    ucp_client *client() {
        clients_.push_back(std::make_unique<ucp_client>(port_));
        EXPECT_TRUE(clients_.back()->ok());
        return clients_.back().get();
    }
    // The system_ids of the binds the centre received, in order.
    std::vector<std::string> binds() { return smpp_peer_binds(*peer_); }
    std::unique_ptr<node_peer> peer_;
    std::vector<std::unique_ptr<ucp_client>> clients_;
    connector_t *in_ = nullptr, *out_ = nullptr;
    int port_ = -1;
    std::string map_;
    timing_override timing_{0, 5, 300, 100};
};

INSTANTIATE_TEST_SUITE_P(MachineAndClassic, UcpProxy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Machine" : "Classic";
                         });

// The client's login is the partner's bind (its own account and password),
// and the centre's acceptance is the client's ACK; a submit is answered
// with the centre's answer, not before. The password shows in no log line.
TEST_P(UcpProxy, LoginRelayedAndAnswered) {
    REQUIRE_PEER();
    pair("{}");
    std::string text;
    ucp_client *cl = client();
    {
        log_lines capture;
        cl->login(1, "acct7", "Pr0xy$ecret");
        auto r = cl->result(60, 10000);
        EXPECT_EQ(r.trn, 1);
        EXPECT_EQ(r.data, "A//");
        text = capture.stop();
    }
    std::string bound = peer_->wait_for("\"recv\":\"bind_transceiver\"", 5000);
    EXPECT_TRUE(has(bound, R"("system_id":"acct7")")) << bound;
    EXPECT_TRUE(has(bound, R"("password":"Pr0xy$ecret")")) << bound;
    EXPECT_EQ(binds(), std::vector<std::string>{"acct7"});
    EXPECT_EQ(text.find("Pr0xy$ecret"), std::string::npos);
    EXPECT_EQ(text.find(ucptest::hex("Pr0xy$ecret")), std::string::npos);

    cl->send(2, 51,
             op51({{ADC, "0612345678"}, {OADC, "4611"}, {MSG, ucptest::hex("hi")}, {MT, "3"}}));
    auto ack = cl->result(51, 10000);
    EXPECT_EQ(ack.trn, 2);
    EXPECT_EQ(ack.data.substr(0, 14), "A//0612345678:") << ack.data;
    EXPECT_FALSE(peer_->wait_for("\"recv\":\"submit_sm\"", 100).empty());
}

// A bind the centre refuses is the client's refusal, its SMPP status
// turned into a UCP error code (0x0E -> 07), and the client's session ends;
// the partner serves the next client.
TEST_P(UcpProxy, RefusedLoginReachesTheClient) {
    REQUIRE_PEER();
    pair(R"({"bind_status":14})");
    ucp_client *cl = client();
    cl->login(1, "wrong", "pw");
    auto r = cl->result(60, 10000);
    EXPECT_EQ(r.data, "N/07//");
    EXPECT_TRUE(cl->closed_within(5000));
    // The centre's line about a bind may come after its answer.
    test_wait([&] { return !binds().empty(); }, 5000);
    EXPECT_EQ(binds(), std::vector<std::string>{"wrong"});
    // Nothing of the refused session takes messages in.
    connectorchild_t *front = connector_getchild(in_, 0);
    ASSERT_NE(front, nullptr);
    EXPECT_TRUE(test_wait([&] { return cc_getproxystate(front) == PROXY_FREE; }, 5000));
    // A partner is chosen only once it is free and its session has ended
    // (idle): free alone comes first.
    connectorchild_t *p = connector_getchild(out_, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(test_wait(
        [&] {
            return cc_getproxystate(p) == PROXY_FREE && cc_getstate(p) == ZUVTHREADSTATE_IDLE;
        },
        5000));
    ucp_client *next = client();
    next->login(1, "again", "pw");
    EXPECT_EQ(next->result(60, 10000).data, "N/07//");
    test_wait([&] { return binds().size() >= 2; }, 5000);
    EXPECT_EQ(binds(), (std::vector<std::string>{"wrong", "again"}));
}

// A submit the centre refuses: its SMPP status through the connector's
// table, built-in rows and the rows of its SMPP_ESME_TO_UCP_EC_MAP file
// (which replace them and may name the error); a status no row knows gives
// 27.
TEST_P(UcpProxy, RefusedSubmitGetsTheMappedErrorCode) {
    REQUIRE_PEER();
    struct Case {
        const char *name;
        int status;
        std::string map, want;
    } cases[] = {
        {"built-in row", 69, "", "N/104//"},
        {"file row with text", 69, "# status ec text\n69 22 Centre says no\n",
         "N/22/Centre says no/"},
        {"file row without text", 11, "11 5\n", "N/05//"},
        {"no row", 16, "", "N/27//"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pair(R"({"submit_status":)" + std::to_string(c.status) + "}", c.map);
        ucp_client *cl = client();
        cl->login(1, "sender", "pw");
        ASSERT_EQ(cl->result(60, 10000).data, "A//");
        cl->send(2, 51,
                 op51({{ADC, "0612345678"}, {OADC, "4611"}, {MSG, ucptest::hex("x")}, {MT, "3"}}));
        auto r = cl->result(51, 10000);
        EXPECT_EQ(r.trn, 2);
        EXPECT_EQ(r.data, c.want);
        clients_.clear();
        smpp_test_stop(in_);
        in_ = nullptr;
        smpp_test_stop(out_);
        out_ = nullptr;
        peer_->stop();
        peer_.reset();
        if (!map_.empty()) remove(map_.c_str());
        map_.clear();
    }
}

}  // namespace
