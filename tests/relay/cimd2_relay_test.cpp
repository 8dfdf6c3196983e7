// CIMD2 both ways in one daemon: an npm smpp client submits, the outgoing
// CIMD2 connector hands the message to the incoming CIMD2 connector over
// 127.0.0.1, which routes it to the npm smpp centre; the centre's receipt
// travels back as a CIMD2 status report to the smpp client. Standard and
// SMSCI framing, plain and TLS; openssl s_client logs in over TLS; idle
// connections on the CIMD2 listener do not starve another connector.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "cimd2frame.h"
#include "relay_fixture.h"
#include "tlspki.h"

namespace {

using relaytest::jget;
using relaytest::jint;

struct variant_t {
    const char *protocol;
    bool tls;
};
void PrintTo(const variant_t &v, std::ostream *os) {
    *os << v.protocol;
}

class Cimd2Pair : public relaytest::RelayFixture {
protected:
    static void SetUpTestSuite() { pki_ = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }
    static tls_pki_t *pki_;
    int cimd_port = relaytest::free_port();
    std::unique_ptr<node_peer> cl;

    void up(const char *protocol, bool tls, int cimd_instances = 4) {
        ASSERT_NE(pki_, nullptr);
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        vornd_test::write_file(sb->dir() + "/cimdusers", "cimduser cimdpw\n");
        const std::string cimd = "127.0.0.1:" + std::to_string(cimd_port);
        const std::string proto = protocol;
        sb->write_config(
            "LOGLEVEL=INFO\n"
            "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=cimdout\n>\n"
            "CONNECTOR cimdout <\nTYPE=OUTGOING\nPROTOCOL=" +
            proto + "\nADDRESS=" + cimd +
            "\nUSERNAME=cimduser\nPASSWORD=cimdpw\nINSTANCES=1\nRETRYTIME=1\n" +
            (tls ? "SSL_CAFILE=" + pki_->path("ca.pem") + "\n" : std::string()) +
            ">\nCONNECTOR cimdin <\nTYPE=INCOMING\nPROTOCOL=" + proto + "\nADDRESS=" + cimd +
            "\nUSERS=cimdusers\nINSTANCES=" + std::to_string(cimd_instances) + "\nROUTE=out\n" +
            (tls ? "SSL_KEYFILE=" + pki_->path("server.pem") + "\n" : std::string()) +
            ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
        start_sink({"--receipts"});
        start_daemon();
        // With hundreds of CIMD2 sessions configured, the first bind under
        // the thread sanitizer, beside the suite's crash tests, was seen to
        // take 10 s: it gets the time the binds of the idle test get.
        cl = client(0x34, 20000);
    }
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    // Submits a text with a report wanted; the sink's submit_sm.
    std::string relay(node_peer &c, const std::string &hex, int ref) {
        const size_t mark = sink->lines().size();
        c.send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(ref) +
               ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":"
               "\"4917200000002\",\"registered_delivery\":1,\"short_message_hex\":\"" +
               hex + "\"}}");
        const std::string answer = c.wait_for("\"ref\":" + std::to_string(ref) + ",", 15000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        return sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 20000);
    }
};
tls_pki_t *Cimd2Pair::pki_ = nullptr;

class Cimd2Relay : public Cimd2Pair, public ::testing::WithParamInterface<variant_t> {};

TEST_P(Cimd2Relay, MessageAndItsStatusReportCrossBothHalves) {
    REQUIRE_SMPP_PEER();
    up(GetParam().protocol, GetParam().tls);
    const size_t mark = cl->lines().size();
    std::string at = relay(*cl, "68656c6c6f2063696d64", 1);
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "short_message_hex"), "68656c6c6f2063696d64") << at;
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002") << at;
    EXPECT_EQ(jget(at, "source_addr"), "4915100000001") << at;
    EXPECT_EQ(jint(at, "registered_delivery") & 0x01, 1) << at;
    // The centre's receipt comes back over CIMD2 as a delivered report.
    std::string dlr = cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 20000);
    ASSERT_FALSE(dlr.empty()) << sb->general_log();
    EXPECT_EQ(jint(dlr, "esm_class") & 0x04, 0x04) << dlr;
    EXPECT_EQ(jint(dlr, "message_state"), 2) << dlr;
}

INSTANTIATE_TEST_SUITE_P(Framings, Cimd2Relay,
                         ::testing::Values(variant_t{"CIMD2", false}, variant_t{"SMSCI", false},
                                           variant_t{"CIMD2S", true}, variant_t{"SMSCIS", true}),
                         [](const auto &info) { return std::string(info.param.protocol); });

// A third-party TLS client logs in to the incoming CIMD2S connector and is
// answered in the clear of the session, a wrong password refused.
TEST_F(Cimd2Pair, OpensslClientLogsInOverTls) {
    REQUIRE_SMPP_PEER();
    up("CIMD2S", true);
    openssl_child good(pki_->dir,
                       {"s_client", "-connect", "127.0.0.1:" + std::to_string(cimd_port), "-CAfile",
                        pki_->path("ca.pem"), "-verify_return_error", "-quiet"});
    // -quiet prints the peer's bytes only; the handshake is done once the
    // login answer arrives.
    good.send(cimd2_frame("01:001\t010:cimduser\t011:cimdpw\t"));
    EXPECT_TRUE(good.wait_for("51:001\t", 10000)) << good.output();
    EXPECT_EQ(good.output().find("900:"), std::string::npos) << good.output();
    good.send(cimd2_frame("40:003\t"));
    EXPECT_TRUE(good.wait_for("90:003\t", 10000)) << good.output();

    openssl_child bad(pki_->dir, {"s_client", "-connect", "127.0.0.1:" + std::to_string(cimd_port),
                                  "-CAfile", pki_->path("ca.pem"), "-quiet"});
    bad.send(cimd2_frame("01:001\t010:cimduser\t011:nope\t"));
    EXPECT_TRUE(bad.wait_for("900:100\t", 10000)) << bad.output();
    // The password never reaches the log.
    EXPECT_EQ(sb->general_log().find("cimdpw"), std::string::npos);
}

// Two hundred connections that never log in sit on the CIMD2 connector, each
// holding a session: a client of another connector still binds, and its
// message still crosses a CIMD2 session of our own client.
TEST_F(Cimd2Pair, IdleConnectionsDoNotStarveAnotherConnector) {
    REQUIRE_SMPP_PEER();
    up("CIMD2", false, 220);
    ASSERT_FALSE(relay(*cl, "6f6e65", 1).empty()) << sb->general_log();
    std::vector<int> idle;
    for (int i = 0; i < 200; i++) {
        // Not blocking: a full accept queue must not hold the test.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(cimd_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EINPROGRESS)
            idle.push_back(s);
        else
            close(s);
    }
    EXPECT_GE(idle.size(), 150u);
    // The gateway has taken them as sessions (one CONNECT line each).
    const std::string log = sb->dir() + "/log/connector.cimdin";
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            const std::string text = vornd_test::read_file(log);
            size_t n = 0;
            for (size_t at = 0; (at = text.find("CONNECT OK", at)) != std::string::npos; at++) n++;
            return n >= 200;
        },
        10000));
    // Alone this bind takes a fraction of a second. Under the thread
    // sanitizer, beside the suite's other tests, the daemon's 400-odd
    // session threads slow it to 4 to 9 s; 20 s leaves room for that and
    // still fails a listener that the idle sessions hold up.
    auto other = client(0x34, 20000);
    std::string at = relay(*other, "74776f", 2);
    EXPECT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "short_message_hex"), "74776f") << at;
    other->stop();
    for (int s : idle) close(s);
    // And the listener still serves once they are gone. The bind (a node
    // client started for it) waits beside 200 sessions ending; under the
    // thread sanitizer and the suite's crash tests it may take as long as
    // the bind above.
    auto third = client(0x34, 20000);
    EXPECT_FALSE(relay(*third, "7468726565", 3).empty()) << sb->general_log();
    third->stop();
}

}  // namespace
