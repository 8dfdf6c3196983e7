// A C plug-in in a real vornd between npm smpp peers: before_receive refuses
// one destination and relays the rest; a plug-in that hangs costs each
// caller at most PLUGIN_TIMEOUT and the daemon goes on serving.
#include <chrono>
#include <filesystem>
#include <string>

#include "relay_fixture.h"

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

}  // namespace
