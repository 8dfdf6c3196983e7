// A proxied client through the daemon: the incoming connector has PROXY
// instead of a route, and its client's bind opens the partner's session to
// the npm smpp centre; the submit is answered with the centre's answer and
// the client's leaving ends the centre's session.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class ProxyRelay : public relaytest::RelayFixture {};

TEST_F(ProxyRelay, ClientLogsInAndSubmitsThroughItsPartner) {
    REQUIRE_SMPP_PEER();
    configure("PROXY=out\nCSM=1\n", "CSM=1\n");
    start_sink();
    start_daemon();
    // Nobody bound yet: the partner has not logged in.
    EXPECT_TRUE(sink->wait_for("\"ev\":\"bind\"", 500).empty());
    auto cl = client();
    std::string bind = sink->wait_for("\"ev\":\"bind\"", 10000);
    ASSERT_FALSE(bind.empty());
    cl->send(R"({"cmd":"submit","ref":1,"pdu":{"source_addr":"4611","destination_addr":"4622",)"
             R"("short_message":"proxied"}})");
    std::string answer = cl->wait_for("\"ref\":1,", 10000);
    EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
    EXPECT_FALSE(jget(answer, "message_id").empty()) << answer;
    EXPECT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 10000).empty());
    // The client goes: the centre's session is logged out.
    cl->stop();
    EXPECT_FALSE(sink->wait_for("\"ev\":\"unbind\"", 10000).empty());
}

}  // namespace
