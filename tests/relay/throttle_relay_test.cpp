// Traffic policy end to end: an npm smpp client submits through vornd to an
// npm smpp sink. The send limiter spaces what the sink receives, a DROP
// throttle tells the client success while the sink gets nothing, and a
// REJECT throttle refuses the client.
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
    std::vector<long> seen;  // the sink's arrival times, in ms
    size_t from = mark;
    for (int i = 0; i < N; i++) {
        std::string line = sink->wait_for_after(from, "\"ev\":\"submit_sm\"", 15000);
        ASSERT_FALSE(line.empty()) << i;
        seen.push_back(jint(line, "at_ms"));
        // The next search starts behind this event.
        std::vector<std::string> all = sink->lines();
        for (size_t k = from; k < all.size(); k++)
            if (all[k] == line) {
                from = k + 1;
                break;
            }
    }
    // Stamped by the sink as they arrive; allow for a message that left a
    // little after the moment the limiter gave it.
    for (int i = 0; i + 3 < N; i++) EXPECT_GE(seen[i + 3] - seen[i], 850) << i;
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
