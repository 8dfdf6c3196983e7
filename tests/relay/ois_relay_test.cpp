// OIS both ways in one daemon: an npm smpp client submits, the outgoing OIS
// connector hands the message to the incoming OIS connector over 127.0.0.1,
// which routes it to the npm smpp centre. Text, header octets, validity and
// the report request must survive both halves of the protocol.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class OisRelay : public relaytest::RelayFixture {
protected:
    int ois_port = relaytest::free_port();
    std::unique_ptr<node_peer> cl;

    void up(const std::string &ois_password = "secret99") {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        vornd_test::write_file(sb->dir() + "/oisusers", "oisuser " + ois_password + "\n");
        const std::string ois = "127.0.0.1:" + std::to_string(ois_port);
        sb->write_config(
            "LOGLEVEL=INFO\n"
            "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=oisout\n>\n"
            "CONNECTOR oisout <\nTYPE=OUTGOING\nPROTOCOL=OIS\nADDRESS=" +
            ois +
            // OIS is no receipt-bearing protocol by default: without
            // DLR_SUPPORT the gateway answers a report request itself.
            "\nUSERNAME=oisuser\nPASSWORD=secret99\nINSTANCES=1\nRETRYTIME=1\nDLR_SUPPORT=1\n>\n"
            "CONNECTOR oisin <\nTYPE=INCOMING\nPROTOCOL=OIS\nADDRESS=" +
            ois +
            "\nUSERS=oisusers\nINSTANCES=2\nROUTE=out\n>\n"
            "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
        start_sink();
        start_daemon();
        cl = client();
    }
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    std::string relay(const std::string &pdu, int ref) {
        const size_t mark = sink->lines().size();
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(ref) + ",\"pdu\":" + pdu + "}");
        const std::string answer = cl->wait_for("\"ref\":" + std::to_string(ref) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        return sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    }
};

TEST_F(OisRelay, TextHeaderValidityAndReportRequestSurviveBothHalves) {
    REQUIRE_SMPP_PEER();
    // The stored password is longer than the six characters a login holds.
    up();
    std::string at = relay(
        "{\"source_addr\":\"4915100000001\",\"destination_addr\":\"4917200000002\","
        "\"short_message_hex\":\"48656c6c6f20776f726c64\",\"registered_delivery\":1,"
        "\"validity_period\":\"000001000000000R\"}",
        1);
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002") << at;
    EXPECT_EQ(jget(at, "source_addr"), "4915100000001") << at;
    EXPECT_EQ(jget(at, "short_message_hex"), "48656c6c6f20776f726c64") << at;
    EXPECT_EQ(jint(at, "registered_delivery") & 0x01, 1) << at;
    EXPECT_FALSE(jget(at, "validity_period").empty()) << at;

    // A concatenated part: its header octets arrive as they left.
    at = relay(
        "{\"destination_addr\":\"4917200000002\",\"esm_class\":64,"
        "\"short_message_hex\":\"0500032a0201616263\"}",
        2);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(jint(at, "esm_class") & 0x40, 0x40) << at;
    EXPECT_EQ(jget(at, "short_message_hex"), "0500032a0201616263") << at;
}

// A login with the wrong password gets the refusal as its answer before
// the gateway closes the session: the logging-in side learns it was refused
// rather than seeing only a closed connection.
TEST_F(OisRelay, WrongPasswordIsAnsweredBeforeTheClose) {
    REQUIRE_SMPP_PEER();
    up("other9");
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"destination_addr\":\"4917200000002\","
        "\"short_message_hex\":\"6869\"}}");
    const std::string answer = cl->wait_for("\"ref\":1,", 10000);
    EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
    const std::string log = sb->dir() + "/log/connector.oisout";
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            return vornd_test::read_file(log).find("LOGIN ERR (info=\"1\")") != std::string::npos;
        },
        15000))
        << vornd_test::read_file(log);
}

}  // namespace
