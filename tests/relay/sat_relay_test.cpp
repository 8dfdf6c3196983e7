// Source-address translation end to end: an npm smpp client submits through
// the incoming connector, the outgoing connector sends from a pool address
// to the npm smpp centre, and the centre's replies (deliver_sm to the pool
// address) come back to the client addressed to the original sender, also
// after a restart of the daemon, on both store back ends.
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class SatRelay : public relaytest::RelayFixture, public ::testing::WithParamInterface<std::string> {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void up() {
        configure(
            "", "SATPOOL_CREATE=P\nSATPOOL_LOOKUP_IN=P\nROUTE=in\n",
            "BACKEND_SAT=" + GetParam() +
                "\nSATPOOL P <\nADDRESSRANGE=1201-1204\n>\nSATPOOL Q <\nADDRESSRANGE=1301\n>\n");
        start_sink();
        start_daemon();
        cl = client();
    }
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    // The pool address the centre saw as the source.
    std::string submit(const std::string &source, const std::string &dest,
                       int registered_delivery = 0, std::string *id = nullptr) {
        const size_t mark = sink->lines().size();
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"" + source + "\",\"destination_addr\":\"" + dest +
                 "\",\"short_message\":\"hello\",\"registered_delivery\":" +
                 std::to_string(registered_delivery) + "}}");
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        if (id != nullptr) *id = jget(answer, "message_id");
        std::string at = sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
        EXPECT_EQ(jget(at, "destination_addr"), dest) << at;
        return jget(at, "source_addr");
    }
    // The deliver_sm the client gets for a reply from source to the pool address.
    std::string reply(const std::string &source, const std::string &pooladdr) {
        const size_t mark = cl->lines().size();
        sink->send("{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"" + source +
                   "\",\"destination_addr\":\"" + pooladdr + "\",\"short_message\":\"answer\"}}");
        return cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 15000);
    }
};

TEST_P(SatRelay, RepliesReachTheSenderAcrossARestart) {
    REQUIRE_SMPP_PEER();
    up();
    EXPECT_EQ(submit("4915100000001", "4917200000002"), "1201");
    EXPECT_EQ(submit("4915100000001", "4917200000002"), "1201");
    EXPECT_EQ(submit("4915100000009", "4917200000002"), "1202");
    EXPECT_EQ(submit("4915100000009", "4917200000003"), "1201");

    std::string at = reply("4917200000002", "1202");
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "source_addr"), "4917200000002") << at;
    EXPECT_EQ(jget(at, "destination_addr"), "4915100000009") << at;
    EXPECT_EQ(jget(at, "text"), "answer") << at;

    cl->stop();
    cl.reset();
    stop_daemon();
    start_daemon();
    cl = client();
    // The next sender still gets the next free address; the outgoing
    // connector binds again for it, so the centre can answer.
    EXPECT_EQ(submit("4915100000007", "4917200000002"), "1203");
    at = reply("4917200000002", "1201");
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "destination_addr"), "4915100000001") << at;
    at = reply("4917200000003", "1201");
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(jget(at, "destination_addr"), "4915100000009") << at;
}

TEST_P(SatRelay, RefusedRepliesAndReceipts) {
    REQUIRE_SMPP_PEER();
    up();
    std::string id;
    EXPECT_EQ(submit("4915100000001", "4917200000002", 1, &id), "1201");
    ASSERT_FALSE(id.empty());
    // Nobody was sent anything from the pool: 9 (ESME_RINVSRCADR); a
    // correspondent that got nothing from this address: 8 (ESME_RINVDSTADR).
    const struct {
        const char *source, *dest;
        int status;
    } refused[] = {{"4917299999999", "1201", 0x0A}, {"4917200000002", "1204", 0x0B}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.source);
        const size_t mark = sink->lines().size();
        sink->send(std::string("{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"") + r.source +
                   "\",\"destination_addr\":\"" + r.dest + "\",\"short_message\":\"x\"}}");
        std::string resp = sink->wait_for_after(mark, "\"ev\":\"deliver_sm_resp\"", 15000);
        EXPECT_EQ(jint(resp, "command_status"), r.status) << resp;
    }
    // An address outside every pool is not translated.
    std::string at = reply("4917200000002", "4915100000001");
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(jget(at, "destination_addr"), "4915100000001") << at;
    // The receipt of the translated message reaches the client.
    const size_t mark = cl->lines().size();
    sink->send(
        "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\",\"destination_addr\":"
        "\"1201\",\"esm_class\":4,\"short_message\":\"id:000001 sub:001 dlvrd:001 submit "
        "date:2101011200 done date:2101011201 stat:DELIVRD err:000 text:\"}}");
    std::string dlr = cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 15000);
    ASSERT_FALSE(dlr.empty()) << sb->general_log();
    EXPECT_EQ(jint(dlr, "esm_class"), 0x04) << dlr;
    EXPECT_EQ(jget(dlr, "receipted_message_id"), id) << dlr;
    EXPECT_EQ(jget(dlr, "destination_addr"), "4915100000001") << dlr;
}

// A SATPOOL without a usable address stops the start; a connector naming a
// pool that does not exist is left out.
TEST(SatStart, PoolWithoutAddressStopsTheDaemon) {
    vornd_test::Sandbox sb;
    sb.write_config("SATPOOL E <\nADDRESSRANGE=123-45\n>\n");
    auto r = sb.run({"--fg"}, 20000);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(
        (r.out + r.err + sb.general_log()).find("vornd: Not able to create satpools, exiting."),
        std::string::npos)
        << r.out << r.err << sb.general_log();
    EXPECT_NE(sb.general_log().find("Range limits 123 and 45 has different lengths, ignored!"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, SatRelay, ::testing::Values("LEVELDB", "TC"));

}  // namespace
