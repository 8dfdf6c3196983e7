// The relay end to end with LevelDB persistence: an npm smpp client binds to
// the incoming connector, the outgoing connector delivers to an npm smpp
// sink, and receipts travel back.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

// A test calls up() once and then relay() for each message; a test that needs another start order
// calls configure(), start_sink(), start_daemon() and client() itself and sets cl, so that
// TearDown() stops the client.
class Relay : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    // The last reference handed out. relay() raises it before each submit, so the first message
    // has 1 and no answer is matched to an earlier one.
    int ref = 0;

    // The order matters: the config must exist before the daemon starts, the sink listens first so
    // that the first connect of "out" is not refused, and the client binds only after
    // start_daemon() has seen the incoming port open.
    void up(const std::string &in_keys = "", const std::string &out_keys = "",
            const std::vector<std::string> &sink_args = {}) {
        configure(in_keys, out_keys);
        start_sink(sink_args);
        start_daemon();
        cl = client();
    }
    // The client ends before the daemon and the sink do. cl is still null when the test was
    // skipped before up().
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }

    // Submits one PDU (JSON fields) and returns the sink's event for it.
    std::string relay(const std::string &pdu, std::string *resp = nullptr) {
        // Taken before the submit, so the wait below can neither return an earlier message's event
        // nor miss this one's.
        const size_t mark = sink->lines().size();
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) + ",\"pdu\":" + pdu + "}");
        // The comma after the number ends the match: without it, reference 1 would also match the
        // answer to reference 10.
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        if (resp) *resp = answer;
        // Empty when no submit_sm arrives within 15 s, so callers check the result before they
        // read its fields.
        return sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    }
};

// Each case gives the octets and data coding the client sends and those the centre must get. In
// "latin1 in gsm" c4e4f6fc (ÄäöüÜ without the last letter) becomes 5b7b7c7e, the GSM codes of the
// same letters. In "latin1" à has a GSM code but ÿ has none, so the whole text stays Latin-1 with
// coding 3.
TEST_F(Relay, TextsKeepAddressesOctetsAndCoding) {
    REQUIRE_SMPP_PEER();
    up();
    struct Case {
        const char *name;
        int dcs_in;
        const char *hex;
        const char *hex_out;
        int dcs_out;
    } cases[] = {
        // GSM text goes out with DCS_FOR_IA5 (1 unless set).
        {"gsm", 0, "48656c6c6f20776f726c64", "48656c6c6f20776f726c64", 1},
        // Latin-1 that the GSM alphabet holds travels in it: the same text.
        {"latin1 in gsm", 3, "c4e4f6fc", "5b7b7c7e", 1},
        {"latin1", 3, "e0ff", "e0ff", 3},
        {"ucs2", 8, "041f04400438043204350442", "041f04400438043204350442", 8},
        {"binary", 4, "00ff10fe", "00ff10fe", 0xF5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string resp;
        std::string at =
            relay(std::string("{\"source_addr\":\"4915100000001\",\"source_addr_ton\":1,"
                              "\"source_addr_npi\":1,\"destination_addr\":"
                              "\"4917200000002\",\"data_coding\":") +
                      std::to_string(c.dcs_in) + ",\"short_message_hex\":\"" + c.hex + "\"}",
                  &resp);
        ASSERT_FALSE(at.empty());
        EXPECT_EQ(jget(at, "source_addr"), "4915100000001");
        EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
        EXPECT_EQ(jget(at, "short_message_hex"), c.hex_out) << at;
        EXPECT_EQ(jint(at, "data_coding"), c.dcs_out) << at;
        EXPECT_EQ(jint(at, "esm_class"), 0);
        EXPECT_FALSE(jget(resp, "message_id").empty());
    }
}

// The header 05 00 03 2a 03 01 reads: five octets follow, element 0 (concatenation) of three
// octets, reference 2a, three parts, part 1. After it comes the text "abc". esm_class 64 is 0x40,
// the flag that the text starts with such a header, and both must arrive unchanged.
TEST_F(Relay, ConcatenatedPartsAsHeaderOctets) {
    REQUIRE_SMPP_PEER();
    up();
    for (int part = 1; part <= 3; part++) {
        const std::string hex = "0500032a03" +
                                std::string(part == 1   ? "01"
                                            : part == 2 ? "02"
                                                        : "03") +
                                "616263";
        std::string at = relay(
            "{\"destination_addr\":\"4917200000002\",\"esm_class\":64,"
            "\"short_message_hex\":\"" +
            hex + "\"}");
        ASSERT_FALSE(at.empty());
        EXPECT_EQ(jint(at, "esm_class"), 0x40) << at;
        EXPECT_EQ(jget(at, "short_message_hex"), hex) << at;
    }
}

// With UDHVIAOPTIONAL the header's values move to the sar_ fields: 0500032a0302616263 arrives as
// 616263 with reference 0x2a, three segments and number 2.
TEST_F(Relay, ConcatenatedPartsViaOptionalFields) {
    REQUIRE_SMPP_PEER();
    up("", "UDHVIAOPTIONAL=1\n");
    for (int part = 1; part <= 3; part++) {
        const std::string hex = "0500032a030" + std::to_string(part) + "616263";
        std::string at = relay(
            "{\"destination_addr\":\"4917200000002\",\"esm_class\":64,"
            "\"short_message_hex\":\"" +
            hex + "\"}");
        ASSERT_FALSE(at.empty());
        // The header flag must go together with the header, or the centre would read "abc" as
        // header octets.
        EXPECT_EQ(jint(at, "esm_class") & 0x40, 0) << at;
        EXPECT_EQ(jget(at, "short_message_hex"), "616263") << at;
        EXPECT_EQ(jint(at, "sar_msg_ref_num"), 0x2a) << at;
        EXPECT_EQ(jint(at, "sar_total_segments"), 3) << at;
        EXPECT_EQ(jint(at, "sar_segment_seqnum"), part) << at;
    }
}

TEST_F(Relay, RegisteredDeliveryOnVersion34) {
    REQUIRE_SMPP_PEER();
    up();
    // Pairs of the value sent and the value expected at the centre. The low two bits ask for a
    // receipt, and 0x10 for intermediate notifications. The value 3, success only, has a meaning
    // only from SMPP 5.0 on, so it goes out as 0 here.
    const int cases[][2] = {{0x01, 0x01}, {0x11, 0x11}, {0x02, 0x02}, {0x03, 0x00}};
    for (auto &c : cases) {
        std::string at = relay(
            "{\"destination_addr\":\"4917200000002\",\"short_message_hex\":"
            "\"6869\",\"registered_delivery\":" +
            std::to_string(c[0]) + "}");
        EXPECT_EQ(jint(at, "registered_delivery"), c[1]) << c[0] << " " << at;
    }
}

TEST_F(Relay, SuccessOnlyReceiptsOnVersion50) {
    REQUIRE_SMPP_PEER();
    // The same 3 that goes out as 0 in the test above passes unchanged once "out" speaks version
    // 5.0.
    up("", "INTERFACEVERSION=50\n");
    std::string at = relay(
        "{\"destination_addr\":\"4917200000002\",\"short_message_hex\":\"6869\","
        "\"registered_delivery\":3}");
    EXPECT_EQ(jint(at, "registered_delivery"), 3) << at;
}

TEST_F(Relay, ReceiptReturnsWithTheGatewayId) {
    REQUIRE_SMPP_PEER();
    // The centre answers with the padded id 000123, while the receipt below names 123, so the
    // gateway has to match the two forms as one message.
    up("", "", {"--first-id", "123", "--id-width", "6"});
    std::string resp;
    std::string at = relay(
        "{\"source_addr\":\"4915100000001\",\"destination_addr\":"
        "\"4917200000002\",\"short_message_hex\":\"6869\","
        "\"registered_delivery\":1}",
        &resp);
    ASSERT_EQ(jget(at, "answered_id"), "000123") << at;
    // The client knows the message only by this id, so the receipt must carry it in place of the
    // centre's.
    const std::string gateway_id = jget(resp, "message_id");
    ASSERT_FALSE(gateway_id.empty());
    const size_t mark = cl->lines().size();
    sink->send(
        "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\",\"destination_addr\":"
        "\"4915100000001\",\"esm_class\":4,\"short_message\":\"id:123 sub:001 dlvrd:001 submit "
        "date:2101011200 done date:2101011201 stat:DELIVRD err:000 text:\"}}");
    std::string dlr = cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 15000);
    ASSERT_FALSE(dlr.empty());
    EXPECT_EQ(jint(dlr, "esm_class"), 0x04) << dlr;
    // 2 is DELIVERED in SMPP, the state that stat:DELIVRD in the text stands for.
    EXPECT_EQ(jint(dlr, "message_state"), 2) << dlr;
    EXPECT_EQ(jget(dlr, "receipted_message_id"), gateway_id) << dlr;
    const std::string text = jget(dlr, "text");
    // rfind from position 0 finds the text only at the very start. The comparison ends before the
    // dates, which are left unchecked.
    EXPECT_EQ(text.rfind("id:" + gateway_id + " sub:001 dlvrd:001 submit date:", 0), 0u) << text;
    EXPECT_NE(text.find("stat:DELIVRD err:000"), std::string::npos) << text;
    EXPECT_EQ(jget(dlr, "source_addr"), "4917200000002");
    EXPECT_EQ(jget(dlr, "destination_addr"), "4915100000001");
}

TEST_F(Relay, StoredMessageSurvivesARestartWhileTheSinkIsDown) {
    REQUIRE_SMPP_PEER();
    // up() is not used because it would start the sink; here the message must be accepted and kept
    // with no centre listening.
    configure();
    start_daemon();
    cl = client();
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"destination_addr\":\"4917200000002\","
        "\"short_message_hex\":\"6b656570\"}}");
    std::string answer = cl->wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
    cl->stop();
    // Leaves cl null, so TearDown() does not stop the client a second time.
    cl.reset();
    stop_daemon();
    // The centre up before the restart: a refused first connect would pause
    // its address for 20 s.
    start_sink();
    start_daemon();
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(jget(at, "short_message_hex"), "6b656570");
    // Exactly once.
    sleep(2);
    // A message sent again after its first delivery would have made the count 2 during the pause.
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 1u);
}

}  // namespace
