// A C plug-in in a real vornd between npm smpp peers: before_receive refuses
// one destination and relays the rest; a plug-in that hangs costs each
// caller at most PLUGIN_TIMEOUT and the daemon goes on serving. An HTTP
// plug-in (the node endpoint of tests/peers/httpecho) sees each message
// before it is accepted and steers it.
#include <chrono>
#include <filesystem>
#include <string>

#include "relay_fixture.h"
#include "services/httpecho.h"

namespace {

using relaytest::jget;
using relaytest::jint;

const std::string LIB = std::string(VORN_TEST_PLUGIN_DIR) + "/testplugin.so";

class PluginRelay : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void up(const std::string &plugin_arg, const std::string &general = "") {
        configure("PLUGIN=p" + plugin_arg + "\n", "",
                  general + "PLUGIN p <\nLIBRARY=" + LIB + "\nINSTANCES=2\n>\n");
        start_sink();
        start_daemon();
        cl = client();
    }
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }

    // The submit_sm_resp for one destination.
    std::string submit(const std::string &dest) {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":\"" + dest +
                 "\",\"short_message\":\"hi\"}}");
        return cl->wait_for("\"ref\":" + std::to_string(r) + ",", 15000);
    }
};

TEST_F(PluginRelay, BeforeReceiveRefusesOneDestination) {
    REQUIRE_SMPP_PEER();
    up("");
    const size_t mark = sink->lines().size();
    const std::string refused = submit("666");
    EXPECT_NE(jint(refused, "command_status"), 0) << refused;
    const std::string ok = submit("4917200000002");
    EXPECT_EQ(jint(ok, "command_status"), 0) << ok;
    const std::string at = sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002") << at;
    // Only the accepted one reached the SMS centre.
    EXPECT_EQ(sink->count("\"destination_addr\":\"666\""), 0u);
}

TEST_F(PluginRelay, HungPluginCostsAtMostTheTimeout) {
    REQUIRE_SMPP_PEER();
    up(":sleep=4000", "PLUGIN_TIMEOUT=1\n");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string slow = submit("4917200000002");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(jint(slow, "command_status"), 0) << slow;
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
    std::string logs;
    for (const auto &f : std::filesystem::directory_iterator(sb->dir() + "/log"))
        logs += f.path().filename().string() + ":\n" + vornd_test::read_file(f.path().string());
    EXPECT_NE(logs.find("Filter p function 1 didn't return properly!"), std::string::npos) << logs;
}

// The endpoint refuses one destination (result 1) and rewrites the text of
// the others; its requests are the daemon's JSON documents and tshark reads
// them as well-formed HTTP.
TEST_F(PluginRelay, HttpPluginSteersEachMessage) {
    REQUIRE_SMPP_PEER();
    httpecho::endpoint_t ep;
    ASSERT_GT(ep.port(), 0);
    ASSERT_TRUE(
        ep.rule("{\"path\":\"/hp/before_receive\",\"body\":\"result=0\\n"
                "qe.MESSAGE=steered\"}"));
    ASSERT_TRUE(
        ep.rule("{\"path\":\"/hp/before_receive\",\"match\":\"\\\"666\\\"\","
                "\"body\":\"result=1\"}"));
    configure("PLUGIN=hp\n", "", "PLUGIN hp <\nURL=" + ep.url("/hp/") + "\nINSTANCES=2\n>\n");
    start_sink();
    start_daemon();
    cl = client();
    const size_t mark = sink->lines().size();
    const std::string refused = submit("666");
    EXPECT_NE(jint(refused, "command_status"), 0) << refused;
    const std::string ok = submit("4917200000002");
    EXPECT_EQ(jint(ok, "command_status"), 0) << ok;
    const std::string at = sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002") << at;
    EXPECT_EQ(jget(at, "short_message_hex"), "73746565726564") << at;  // "steered"
    EXPECT_EQ(sink->count("\"destination_addr\":\"666\""), 0u);

    // Only the accepted message goes on to routing, with the text the
    // endpoint gave it.
    std::vector<httpecho::request_t> reqs, routed;
    std::string urls;
    for (const auto &r : ep.requests()) {
        urls += r.url + "\n";
        if (r.url == "/hp/before_receive") reqs.push_back(r);
        if (r.url == "/hp/route") routed.push_back(r);
    }
    ASSERT_EQ(reqs.size(), 2u) << urls;
    ASSERT_EQ(routed.size(), 1u) << urls;
    EXPECT_NE(routed[0].body.find("\"DESTADDR\":\"4917200000002\""), std::string::npos);
    EXPECT_NE(routed[0].body.find("\"MESSAGE\":\"steered\""), std::string::npos) << routed[0].body;
    for (const auto &r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, "/hp/before_receive");
        EXPECT_EQ(r.body.rfind("{\n\"qe\": { ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find("\"connector\": { \"name\":\"in\""), std::string::npos) << r.body;
    }
    EXPECT_NE(reqs[0].body.find("\"DESTADDR\":\"666\""), std::string::npos) << reqs[0].body;
    EXPECT_NE(reqs[1].body.find("\"DESTADDR\":\"4917200000002\""), std::string::npos);
    EXPECT_NE(reqs[1].body.find("\"MESSAGE\":\"hi\""), std::string::npos) << reqs[1].body;

    if (!httpecho::have_tshark()) GTEST_SKIP() << "tshark and text2pcap are missing";
    const std::string tree = httpecho::dissect(reqs);
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("[Expert Info (Error"), std::string::npos) << tree;
    for (const auto &r : reqs)
        EXPECT_NE(tree.find("fields:POST|/hp/before_receive|application/json|" +
                            std::to_string(r.body.size()) + "|"),
                  std::string::npos)
            << tree;
    EXPECT_NE(tree.find("Member: DESTADDR"), std::string::npos) << tree;
}

}  // namespace
