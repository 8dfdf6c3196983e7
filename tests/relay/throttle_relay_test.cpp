// Traffic policy end to end: an npm smpp client submits through vornd to an
// npm smpp sink. The send limiter spaces what the sink receives, one slot
// per part of a long message, a DROP throttle tells the client success
// while the sink gets nothing, and a REJECT throttle (also one a user
// names) refuses the client.
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace {

using relaytest::jint;

class ThrottleRelay : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void up(const std::string &in_keys, const std::string &out_keys,
            const std::string &general = "") {
        configure(in_keys, out_keys, general);
        start_sink();
        start_daemon();
        cl = client();
    }
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    // Submits one message and returns the client's answer.
    std::string submit(const std::string &dest) {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"destination_addr\":\"" + dest +
                 "\",\"short_message_hex\":\"6869\"}}");
        return cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
    }
};

// THROUGHPUT_OUT 3: whatever comes in at once, no second at the sink holds
// four messages.
TEST_F(ThrottleRelay, SendLimiterSpacesTheSink) {
    REQUIRE_SMPP_PEER();
    up("", "THROUGHPUT_OUT=3\n");
    const size_t mark = sink->lines().size();
    constexpr int N = 9;
    for (int i = 0; i < N; i++)
        EXPECT_EQ(jint(submit("49172" + std::to_string(i)), "command_status"), 0);
    const std::vector<long> seen = relaytest::sink_arrivals(*sink, mark, N);
    ASSERT_EQ(seen.size(), static_cast<size_t>(N));
    // Stamped by the sink as they arrive; allow for a message that left a
    // little after the moment the limiter gave it.
    for (int i = 0; i + 3 < N; i++) EXPECT_GE(seen[i + 3] - seen[i], 850) << i;
}

// THROUGHPUT_OUT 2 counts units, not messages: two messages of three parts
// each reach the sink as six submit_sm, never three within a second.
TEST_F(ThrottleRelay, SendLimiterTakesASlotPerPart) {
    REQUIRE_SMPP_PEER();
    up("", "THROUGHPUT_OUT=2\nLONGMESSAGE=3\n");
    const size_t mark = sink->lines().size();
    // 400 characters of GSM text: three parts of at most 153.
    const std::string hex = [] {
        std::string h;
        for (int i = 0; i < 400; i++) h += "61";
        return h;
    }();
    for (int m = 0; m < 2; m++) {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"destination_addr\":\"4917200000" + std::to_string(m) +
                 "\",\"message_payload_hex\":\"" + hex + "\"}}");
        EXPECT_EQ(jint(cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000), "command_status"),
                  0);
    }
    const std::vector<long> seen = relaytest::sink_arrivals(*sink, mark, 6);
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i + 2 < 6; i++) EXPECT_GE(seen[i + 2] - seen[i], 850) << i;
}

// The THROTTLE section a user of the USERS file names applies to what that
// user submits (no THROTTLE_IN names it).
TEST_F(ThrottleRelay, TheUsersThrottleSectionApplies) {
    REQUIRE_SMPP_PEER();
    configure("", "",
              "THROTTLE peruser <\nKEYS=SOURCEADDR\nLIMIT=2\nTIMESPAN=1h\nMODE=REJECT\n"
              "REASON=user too fast\n>\n");
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + " THROTTLE=peruser\n");
    start_sink();
    start_daemon();
    cl = client();
    EXPECT_EQ(jint(submit("491"), "command_status"), 0);
    EXPECT_EQ(jint(submit("492"), "command_status"), 0);
    EXPECT_NE(jint(submit("493"), "command_status"), 0);
}

TEST_F(ThrottleRelay, DropTellsSuccessAndRejectRefuses) {
    REQUIRE_SMPP_PEER();
    up("", "",
       "THROTTLE_IN=once\nTHROTTLE_IN=reject\n"
       "THROTTLE once <\nKEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1h\nMODE=DROP\n>\n"
       "THROTTLE reject <\nKEYS=SOURCEADDR\nLIMIT=2\nTIMESPAN=1h\nMODE=REJECT\n"
       "REASON=too fast\n>\n");
    const size_t mark = sink->lines().size();
    EXPECT_EQ(jint(submit("491"), "command_status"), 0);
    EXPECT_EQ(jint(submit("491"), "command_status"), 0);  // dropped
    EXPECT_FALSE(sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 10000).empty());
    // The second message to 491 never reaches the sink.
    EXPECT_TRUE(vornd_test::wait_until(
                    [&] {
                        int n = 0;
                        std::vector<std::string> all = sink->lines();
                        for (size_t k = mark; k < all.size(); k++)
                            if (all[k].find("\"ev\":\"submit_sm\"") != std::string::npos) n++;
                        return n > 1;
                    },
                    1500) == false);
    // The source's third passing message is refused.
    EXPECT_EQ(jint(submit("492"), "command_status"), 0);
    EXPECT_NE(jint(submit("493"), "command_status"), 0);
}

}  // namespace
