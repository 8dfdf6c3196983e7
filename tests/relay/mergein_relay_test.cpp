// Reassembly of incoming parts end to end: an npm smpp client submits
// concatenated parts to a MERGE_IN connector, the npm smpp sink receives
// what the gateway makes of them; the "merge" store is the daemon's own
// LevelDB database, kept across a restart.
#include <algorithm>

#include "relay_fixture.h"

namespace {

using namespace relaytest;

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The 8-bit-reference concatenation header of part seq of max.
std::string udh(int ref, int max, int seq) {
    char b[16];
    snprintf(b, sizeof b, "050003%02x%02x%02x", ref, max, seq);
    return b;
}

class MergeInRelay : public RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    // Submits one part; the id the client was answered with.
    std::string submit_part(int cref, int max, int seq, const std::string &text,
                            const std::string &extra = "") {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"4711\",\"destination_addr\":\"4917200000002\","
                 "\"esm_class\":64," +
                 extra + "\"short_message_hex\":\"" + udh(cref, max, seq) + hex(text) + "\"}}");
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        return jget(answer, "message_id");
    }
};

TEST_F(MergeInRelay, SecondThenFirstArriveAsOneMessage) {
    REQUIRE_SMPP_PEER();
    configure("MERGE_IN=1\n");
    start_sink();
    start_daemon();
    cl = client();
    const std::string id2 = submit_part(9, 2, 2, "part2");
    const std::string id1 = submit_part(9, 2, 1, "part1");
    EXPECT_EQ(id1.size(), 36u);
    EXPECT_EQ(id2.size(), 36u);
    EXPECT_NE(id1, id2);
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 15000);
    ASSERT_FALSE(at.empty());
    const std::string text = jget(at, "text");
    EXPECT_NE(text.find("part1part2"), std::string::npos) << at;
    sleep(1);
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 1u);
}

TEST_F(MergeInRelay, HeldPartsWaitAgainAfterARestartAndAreSentOnce) {
    REQUIRE_SMPP_PEER();
    configure("MERGE_IN=1\n", "", "MERGE_EXPIRES=2\n");
    start_sink();
    start_daemon();
    cl = client();
    submit_part(5, 3, 1, "one");
    submit_part(5, 3, 2, "two");
    cl->stop();
    cl.reset();
    stop_daemon();
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 0u);
    start_daemon();
    // Part 3 never comes: after MERGE_EXPIRES the two go on alone.
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") >= 2; }, 15000));
    stop_daemon();
    start_daemon();
    sleep(3);
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 2u);
}

TEST_F(MergeInRelay, EachPartGetsItsReceiptUnderItsOwnId) {
    REQUIRE_SMPP_PEER();
    configure("MERGE_IN=1\n");
    start_sink({"--receipts"});
    start_daemon();
    cl = client();
    const std::string id1 = submit_part(11, 2, 1, "ab", "\"registered_delivery\":1,");
    const std::string id2 = submit_part(11, 2, 2, "cd", "\"registered_delivery\":1,");
    ASSERT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 15000).empty());
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return cl->count("\"ev\":\"deliver_sm\"") >= 2; }, 15000));
    std::vector<std::string> got;
    for (const std::string &l : cl->lines())
        if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos)
            got.push_back(jget(l, "receipted_message_id"));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want{id1, id2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

}  // namespace
