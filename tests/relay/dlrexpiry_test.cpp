// A receipt that never comes, end to end: an npm smpp client submits with a
// receipt request, the npm smpp sink accepts the message and stays silent,
// and the report record's expiry sends the client its expiry receipt.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class RelayDlrExpiry : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
};

TEST_F(RelayDlrExpiry, SilentSinkGivesTheClientTheExpiryReceipt) {
    REQUIRE_SMPP_PEER();
    configure("DLREXPIRES=2\n", "", "EXPIRE_INTERVAL=1\nDLR_EXPIRES_STATUS=5\n");
    start_sink();
    start_daemon();
    cl = client();
    const size_t sunk = sink->lines().size();
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
        "\"destination_addr\":\"4917200000002\",\"short_message_hex\":\"6869\","
        "\"registered_delivery\":1}}");
    const std::string answer = cl->wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
    const std::string gateway_id = jget(answer, "message_id");
    ASSERT_FALSE(sink->wait_for_after(sunk, "\"ev\":\"submit_sm\"", 15000).empty());
    const std::string dlr = cl->wait_for("\"ev\":\"deliver_sm\"", 20000);
    ASSERT_FALSE(dlr.empty()) << "no expiry receipt";
    EXPECT_EQ(jint(dlr, "esm_class"), 0x04) << dlr;
    EXPECT_EQ(jget(dlr, "receipted_message_id"), gateway_id) << dlr;
    EXPECT_NE(jget(dlr, "text").find("stat:EXPIRED"), std::string::npos) << dlr;
}

}  // namespace
