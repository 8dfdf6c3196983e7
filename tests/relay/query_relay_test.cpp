// query_sm, cancel_sm, replace_sm and data_sm through a real relay: npm
// smpp clients ask the gateway about their messages while the outgoing
// connector's centre (an npm smpp sink) refuses its binds, so the messages
// wait in the queue; then the centre serves and shows what was left to send, and
// a cancel of a message it already has goes on to it.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class QueryRelay : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }

    // Two users: the client and "other".
    void up(const std::string &in_keys = "", const std::string &out_keys = "") {
        configure("SAVE_SMSCIDS_IN=1\n" + in_keys, out_keys);
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\nother pw2\n");
        start_daemon();
        cl = client();
    }

    std::unique_ptr<node_peer> other_client() {
        auto c = std::make_unique<node_peer>(
            "smpp/relay.cjs", std::vector<std::string>{"client", "--port", std::to_string(in_port),
                                                       "--user", "other", "--password", "pw2"});
        std::string bound = c->wait_for("\"ev\":\"bound\"", 10000);
        EXPECT_EQ(jint(bound, "command_status"), 0) << bound;
        return c;
    }

    // One request of the client c and its answer.
    std::string answer(node_peer &c, const std::string &op, const std::string &pdu) {
        const int r = ++ref;
        c.send("{\"cmd\":\"send\",\"op\":\"" + op + "\",\"ref\":" + std::to_string(r) +
               ",\"pdu\":" + pdu + "}");
        return c.wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
    }

    // Submits a text asking for a receipt; the gateway's id.
    std::string submit(const std::string &text_hex, const std::string &to = "4917200000002") {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":\"" + to +
                 "\",\"short_message_hex\":\"" + text_hex + "\",\"registered_delivery\":1}}");
        std::string resp = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(resp, "command_status"), 0) << resp;
        return jget(resp, "message_id");
    }
};

TEST_F(QueryRelay, ClientsQueryCancelAndReplaceTheirOwnQueuedMessages) {
    REQUIRE_SMPP_PEER();
    // Listening but refusing binds rather than down: a refused connect would
    // pause the address for 20 s, longer than any wait below. A static
    // instance binds without taking a message first, so no message is in
    // work (and not replaceable) while a bind is tried.
    start_sink({"--receipts", "--refuse-binds"});
    up("", "STATIC=1\n");
    const std::string m1 = submit("6f6c64");  // "old"
    const std::string m2 = submit("6d32", "4917200000003");
    ASSERT_FALSE(m1.empty());
    ASSERT_FALSE(m2.empty());

    // Queued: the route log knows them in process (message_state 1).
    std::string q = answer(*cl, "query_sm", "{\"message_id\":\"" + m1 + "\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    EXPECT_EQ(jget(q, "message_id"), m1) << q;
    EXPECT_EQ(jint(q, "message_state"), 1) << q;
    q = answer(*cl, "query_sm", "{\"message_id\":\"987654321\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    EXPECT_EQ(jint(q, "message_state"), 7) << q;
    q = answer(*cl, "query_sm", "{\"message_id\":\"ABC\"}");
    EXPECT_EQ(jint(q, "command_status"), 0x0C) << q;

    // Another user reaches none of them.
    auto other = other_client();
    q = answer(*other, "query_sm", "{\"message_id\":\"" + m1 + "\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    EXPECT_EQ(jint(q, "message_state"), 7) << q;
    q = answer(*other, "replace_sm",
               "{\"message_id\":\"" + m1 +
                   "\",\"source_addr\":\"4915100000001\",\"short_message_hex\":\"6f74686572\"}");
    EXPECT_EQ(jint(q, "command_status"), 0x0C) << q;
    q = answer(*other, "cancel_sm", "{\"message_id\":\"" + m2 + "\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    other->stop();
    q = answer(*cl, "query_sm", "{\"message_id\":\"" + m2 + "\"}");
    EXPECT_EQ(jint(q, "message_state"), 1) << "another user's cancel reached it: " << q;

    // The owner replaces the first text and drops its receipt request, and
    // cancels the second message.
    q = answer(*cl, "replace_sm",
               "{\"message_id\":\"" + m1 +
                   "\",\"source_addr\":\"4915100000001\",\"short_message_hex\":\"6e6577\","
                   "\"registered_delivery\":0}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    q = answer(*cl, "cancel_sm", "{\"message_id\":\"" + m2 + "\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    q = answer(*cl, "cancel_sm", "{}");
    EXPECT_EQ(jint(q, "command_status"), 0x11) << q;

    // The centre serves: only the replaced text goes out, without a receipt
    // request.
    sink->send("{\"cmd\":\"accept_binds\"}");
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 15000);
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "short_message_hex"), "6e6577") << at;
    EXPECT_EQ(jint(at, "registered_delivery"), 0) << at;
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002") << at;

    // Sent: no longer replaceable.
    q = answer(*cl, "replace_sm",
               "{\"message_id\":\"" + m1 +
                   "\",\"source_addr\":\"4915100000001\",\"short_message_hex\":\"6c617465\"}");
    EXPECT_EQ(jint(q, "command_status"), 0x0C) << q;
    // The cancelled message reads as deleted.
    q = answer(*cl, "query_sm", "{\"message_id\":\"" + m2 + "\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    EXPECT_EQ(jint(q, "message_state"), 4) << q;

    // The next message is the next the centre gets (the cancelled one never
    // went out); once its receipt is back it reads as delivered.
    const size_t mark = sink->lines().size();
    const std::string m3 = submit("6d33");
    at = sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    EXPECT_EQ(jget(at, "short_message_hex"), "6d33") << at;
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 2u);
    ASSERT_FALSE(cl->wait_for("\"ev\":\"deliver_sm\"", 15000).empty());
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            q = answer(*cl, "query_sm", "{\"message_id\":\"" + m3 + "\"}");
            return jint(q, "message_state") == 2;
        },
        10000))
        << q;
    EXPECT_EQ(jget(q, "message_id"), m3) << q;
}

// A message the centre already has is cancelled there: the cancel_sm names
// the centre's id (hexadecimal again on a HEXID connector), no destination,
// and the client's source TON/NPI.
TEST_F(QueryRelay, CancelOfASentMessageGoesOnToTheCentre) {
    REQUIRE_SMPP_PEER();
    configure("", "HEXID=1\nPDULOG=1\n");
    start_sink({"--first-id", "12345678"});
    start_daemon();
    cl = client();
    const std::string m = submit("6869");
    ASSERT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 15000).empty());
    // The centre's answer read (the PDU log is written out each second):
    // from then on the record names the centre's id.
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            return vornd_test::read_file(sb->dir() + "/log/pdu.out").find("Read op:0x80000004") !=
                   std::string::npos;
        },
        10000));
    std::string q = answer(*cl, "cancel_sm",
                           "{\"message_id\":\"" + m +
                               "\",\"source_addr\":\"4915100000001\",\"source_addr_ton\":1,"
                               "\"source_addr_npi\":1}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    std::string c = sink->wait_for("\"ev\":\"cancel_sm\"", 15000);
    ASSERT_FALSE(c.empty()) << sb->general_log();
    EXPECT_EQ(jget(c, "message_id"), "12345678") << c;
    EXPECT_EQ(jget(c, "destination_addr"), "") << c;
    EXPECT_EQ(jint(c, "source_addr_ton"), 1) << c;
    EXPECT_EQ(jint(c, "source_addr_npi"), 1) << c;
    EXPECT_EQ(jget(c, "source_addr"), "4915100000001") << c;
}

// data_sm in from the client and, with MESSAGEMODE 2 on the entry, out to
// the centre; a 3.3 centre gets the same message as submit_sm.
TEST_F(QueryRelay, DataSmBothWays) {
    REQUIRE_SMPP_PEER();
    for (const char *version : {"34", "33"}) {
        SCOPED_TRACE(version);
        configure("", std::string("INTERFACEVERSION=") + version + "\n");
        start_sink();
        start_daemon();
        cl = client();
        std::string r = answer(*cl, "data_sm",
                               "{\"source_addr\":\"4915100000001\",\"destination_addr\":"
                               "\"4917200000002\",\"esm_class\":2,\"message_payload_hex\":"
                               "\"6461746121\"}");
        EXPECT_EQ(jget(r, "ev"), "data_sm_resp") << r;
        EXPECT_EQ(jint(r, "command_status"), 0) << r;
        EXPECT_FALSE(jget(r, "message_id").empty()) << r;
        const std::string want = std::string(version) == "34" ? "data_sm" : "submit_sm";
        std::string at = sink->wait_for("\"ev\":\"" + want + "\"", 15000);
        ASSERT_FALSE(at.empty()) << sb->general_log();
        EXPECT_EQ(jget(at, "text"), "data!") << at;
        EXPECT_EQ(jint(at, "esm_class"), want == "data_sm" ? 2 : 0) << at;
        cl->stop();
        cl.reset();
        stop_daemon();
        sink->stop();
        sink.reset();
    }
}

}  // namespace

namespace {

// Addresses the connector refuses: a cancel naming such a source is 0x0A, a
// destination 0x0B, each leaving a failed DELETE event with the address.
TEST_F(QueryRelay, CancelWithRefusedAddresses) {
    REQUIRE_SMPP_PEER();
    vornd_test::write_file(sb->dir() + "/black", "4999*\tREJECT\n");
    up("BLACKLIST=black\nVALID_DESTADDR_IN=49.*\n");
    std::string q = answer(*cl, "cancel_sm", "{\"source_addr\":\"4999123\"}");
    EXPECT_EQ(jint(q, "command_status"), 0x0A) << q;
    q = answer(*cl, "cancel_sm", "{\"destination_addr\":\"3399456\"}");
    EXPECT_EQ(jint(q, "command_status"), 0x0B) << q;
    q = answer(*cl, "cancel_sm", "{\"destination_addr\":\"4917200000002\"}");
    EXPECT_EQ(jint(q, "command_status"), 0) << q;
    std::string events;
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            events = vornd_test::read_file(sb->dir() + "/log/connector.in");
            return events.find("destaddr=4917200000002") != std::string::npos;
        },
        10000))
        << events;
    EXPECT_NE(events.find("4999123"), std::string::npos) << events;
    EXPECT_NE(events.find("3399456"), std::string::npos) << events;
}

}  // namespace
