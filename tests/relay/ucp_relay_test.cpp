// Our UCP client against our UCP server inside one vornd: an npm smpp client
// submits to "in", which routes to "ucpout"; ucpout submits with operation
// 51 to "ucpin" on 127.0.0.1; ucpin routes to "out", whose SMS centre (the
// npm sink) sends a receipt. The report travels back: out to ucpin, as
// operation 53 to ucpout, which matches it by the SCTS of its ACK and
// routes it to "in" and the npm client.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;

class UcpRelay : public relaytest::RelayFixture {
protected:
    int ucp_port = free_port();
    void configure_chain() {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        vornd_test::write_file(sb->dir() + "/ucpusers", "vorn ucppw\n");
        const std::string ucp = "127.0.0.1:" + std::to_string(ucp_port);
        sb->write_config(
            "LOGLEVEL=INFO\n"
            "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=ucpout\n>\n"
            "CONNECTOR ucpout <\nTYPE=OUTGOING\nPROTOCOL=UCP\nADDRESS=" +
            ucp +
            "\nUSERNAME=vorn\nPASSWORD=ucppw\nINSTANCES=1\nRETRYTIME=1\n>\n"
            "CONNECTOR ucpin <\nTYPE=INCOMING\nPROTOCOL=UCP\nADDRESS=" +
            ucp +
            "\nUSERS=ucpusers\nINSTANCES=2\nROUTE=out\n>\n"
            "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
    }
};

TEST_F(UcpRelay, MessageAndItsReportCrossBothUcpSides) {
    REQUIRE_SMPP_PEER();
    configure_chain();
    start_sink({"--receipts"});
    start_daemon();
    auto cl = client();
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
        "\"destination_addr\":\"4917200000002\",\"short_message\":\"over ucp\","
        "\"registered_delivery\":1}}");
    std::string answer = cl->wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
    const std::string gateway_id = jget(answer, "message_id");
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "text"), "over ucp");
    EXPECT_EQ(jget(at, "source_addr"), "4915100000001");
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
    // The UCP hop asked for a report, so "out" asked the sink for one.
    EXPECT_NE(jint(at, "registered_delivery") & 1, 0) << at;
    std::string dlr = cl->wait_for("\"ev\":\"deliver_sm\"", 20000);
    ASSERT_FALSE(dlr.empty()) << sb->general_log();
    EXPECT_EQ(jint(dlr, "esm_class"), 0x04) << dlr;
    EXPECT_EQ(jget(dlr, "receipted_message_id"), gateway_id) << dlr;
    EXPECT_NE(jget(dlr, "text").find("stat:DELIVRD"), std::string::npos) << dlr;
}

}  // namespace
