// Reassembly of incoming parts end to end: an npm smpp client submits
// concatenated parts to a MERGE_IN connector, the npm smpp sink receives
// what the gateway makes of them; the "merge" store is the daemon's own
// LevelDB database, kept across a restart.
#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>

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
                            const std::string &extra = "", int want_status = 0) {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"4711\",\"destination_addr\":\"4917200000002\","
                 "\"esm_class\":64," +
                 extra + "\"short_message_hex\":\"" + udh(cref, max, seq) + hex(text) + "\"}}");
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), want_status) << answer;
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

// Parts the reassembly does not take: handled as usual at once and
// answered with the gateway's own id, not a UUID. A sequence number above
// the count is a header the SMPP driver already refuses (0xC0).
TEST_F(MergeInRelay, PartsNotTakenAreHandledAsUsual) {
    REQUIRE_SMPP_PEER();
    configure("MERGE_IN=1\n");
    start_sink();
    start_daemon();
    cl = client();
    struct row {
        int max, seq, status;
    } rows[] = {{1, 1, 0}, {3, 0, 0}, {3, 4, 0xC0}};
    size_t sent = 0;
    for (const row &r : rows) {
        const std::string id =
            submit_part(20 + r.seq, r.max, r.seq, "solo" + std::to_string(r.seq), "", r.status);
        if (r.status != 0) continue;
        EXPECT_FALSE(id.empty() || (id.size() == 36 && id[8] == '-'))
            << r.max << "/" << r.seq << " " << id;
        ++sent;
        ASSERT_TRUE(vornd_test::wait_until(
            [&] { return sink->count("\"ev\":\"submit_sm\"") >= sent; }, 15000))
            << r.max << "/" << r.seq;
    }
}

// A joined message the intake refuses (here the report-store limit: the
// parts' own report records fill it): each part that asked for a report
// gets a REJECTED receipt under its own id, and nothing goes on.
TEST_F(MergeInRelay, ARefusedJoinedMessageRejectsEachPart) {
    REQUIRE_SMPP_PEER();
    configure("MERGE_IN=1\n", "", "DLRSSIZE_REJECT=2\n");
    start_sink();
    start_daemon();
    cl = client();
    const std::string id1 = submit_part(31, 2, 1, "ab", "\"registered_delivery\":1,");
    const std::string id2 = submit_part(31, 2, 2, "cd", "\"registered_delivery\":1,");
    EXPECT_TRUE(
        vornd_test::wait_until([&] { return cl->count("\"ev\":\"deliver_sm\"") >= 2; }, 15000))
        << sink->count("\"ev\":\"submit_sm\"") << " at the centre, client: " << [&] {
               std::string all;
               for (const std::string &l : cl->lines()) all += l + "\n";
               return all;
           }();
    std::vector<std::string> got;
    for (const std::string &l : cl->lines())
        if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos) {
            got.push_back(jget(l, "receipted_message_id"));
            EXPECT_NE(jget(l, "text").find("stat:REJECTD"), std::string::npos) << l;
        }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want{id1, id2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 0u);
}

// The crash test with reassembly: clients submit 3-part messages while
// vornd is killed with SIGKILL at a random moment, three times, with the
// centre down; then centre and daemon come up. Every part answered with
// status 0 must reach the centre exactly once, inside its merged message or
// alone after its entry expired (parts whose siblings were never sent).
class MergeInCrash : public MergeInRelay {
protected:
    static constexpr int kRounds = 3;
    static constexpr int kBinds = 2;
    static constexpr int kMessages = 150;  // per bind and round
    std::vector<std::unique_ptr<node_peer>> clients;

    void TearDown() override {
        for (auto &c : clients) c->stop();
        MergeInRelay::TearDown();
    }
};

// A part text as the load sends it: "(PREFIXK.S)", the prefix of letters,
// digits and dashes starting with a letter.
bool is_part_text(const std::string &t) {
    const size_t dot = t.rfind('.');
    if (t.empty() || !islower(static_cast<unsigned char>(t[0])) || dot == std::string::npos ||
        dot == 0 || dot + 2 != t.size() || !isdigit(static_cast<unsigned char>(t[dot - 1])) ||
        !isdigit(static_cast<unsigned char>(t[dot + 1])))
        return false;
    for (size_t i = 0; i < dot; i++) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (!islower(c) && !isdigit(c) && c != '-') return false;
    }
    return true;
}

// The part texts in what the centre received (a part sent on alone still
// carries its header octets in front).
std::vector<std::string> part_texts(const std::string &text) {
    std::vector<std::string> out;
    for (size_t i = text.find('('); i != std::string::npos; i = text.find('(', i + 1)) {
        const size_t j = text.find(')', i + 1);
        if (j == std::string::npos) break;
        const std::string t = text.substr(i + 1, j - i - 1);
        if (is_part_text(t)) out.push_back("(" + t + ")");
    }
    return out;
}

TEST_F(MergeInCrash, EveryAcknowledgedPartArrivesOnceAfterKills) {
    REQUIRE_SMPP_PEER();
    configure("MERGE_IN=1\n", "", "MERGE_EXPIRES=2\n");
    std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> when(200, 1200);
    for (int round = 0; round < kRounds; round++) {
        start_daemon();
        for (int b = 0; b < kBinds; b++) {
            clients.push_back(client());
            const int base = (round * kBinds + b) * kMessages;
            clients.back()->send("{\"cmd\":\"load\",\"count\":" + std::to_string(kMessages) +
                                 ",\"parts\":3,\"ref_base\":" + std::to_string(base) +
                                 ",\"registered_delivery\":0,\"window\":6,\"prefix\":\"r" +
                                 std::to_string(round) + "b" + std::to_string(b) + "-\"}");
        }
        usleep(static_cast<useconds_t>(when(rng)) * 1000);
        kill_daemon();
        for (auto &c : clients) c->wait_for("\"ev\":\"closed\"", 5000);
    }
    start_sink();
    start_daemon();
    std::set<std::string> acked;
    for (auto &c : clients)
        for (const std::string &l : c->lines())
            if (l.find("\"ev\":\"acked\"") != std::string::npos) acked.insert(jget(l, "text"));
    ASSERT_FALSE(acked.empty());
    std::map<std::string, int> times;
    size_t merged = 0;
    auto arrived = [&] {
        times.clear();
        merged = 0;
        for (const std::string &l : sink->lines()) {
            if (l.find("\"ev\":\"submit_sm\"") == std::string::npos) continue;
            const std::vector<std::string> in = part_texts(jget(l, "text"));
            if (in.size() > 1) merged++;
            for (const std::string &t : in) times[t]++;
        }
        for (const std::string &t : acked)
            if (!times.count(t)) return false;
        return true;
    };
    vornd_test::wait_until(arrived, 60000);
    int missing = 0, duplicates = 0;
    for (const std::string &t : acked)
        if (!times.count(t)) {
            missing++;
            printf("  missing %s\n", t.c_str());
        }
    for (const auto &[t, n] : times)
        if (n > 1) {
            duplicates += n - 1;
            printf("  %s arrived %d times\n", t.c_str(), n);
        }
    printf(
        "reassembly crash test: %zu parts acknowledged, %zu merged messages, %d missing, %d "
        "duplicates\n",
        acked.size(), merged, missing, duplicates);
    RecordProperty("duplicates", duplicates);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_GT(merged, 0u);
}

// One client floods the connector with first parts that never complete:
// another client's messages still merge and flow meanwhile; the flood's
// parts go on alone once MERGE_EXPIRES has passed, and the store is empty
// afterwards (a restart sends nothing again).
TEST_F(MergeInRelay, AFloodOfIncompleteMessagesLeavesOthersFlowing) {
    REQUIRE_SMPP_PEER();
    constexpr int kFlood = 10000;
    constexpr int kOthers = 20;
    configure("MERGE_IN=1\n", "", "MERGE_EXPIRES=2\n");
    start_sink();
    start_daemon();
    auto flood = client();
    auto other = client();
    flood->send("{\"cmd\":\"load\",\"count\":" + std::to_string(kFlood) +
                ",\"parts\":2,\"first_only\":true,\"registered_delivery\":0,\"window\":20,"
                "\"prefix\":\"f-\"}");
    ASSERT_TRUE(vornd_test::wait_until(
        [&] { return flood->count("\"ev\":\"acked\"") >= static_cast<size_t>(kFlood / 10); },
        60000));
    other->send("{\"cmd\":\"load\",\"count\":" + std::to_string(kOthers) +
                ",\"parts\":3,\"ref_base\":30000,\"source_addr\":\"4715\","
                "\"registered_delivery\":0,\"prefix\":\"o-\"}");
    auto merged_others = [&] {
        size_t n = 0;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos &&
                part_texts(jget(l, "text")).size() == 3)
                n++;
        return n;
    };
    ASSERT_TRUE(vornd_test::wait_until([&] { return merged_others() >= kOthers; }, 30000))
        << merged_others();
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return flood->count("\"ev\":\"load_done\"") >= 1; }, 120000));
    EXPECT_EQ(flood->count("\"ev\":\"acked\""), static_cast<size_t>(kFlood));
    const size_t want = kFlood + kOthers;
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") >= want; }, 180000))
        << sink->count("\"ev\":\"submit_sm\"");
    flood->stop();
    other->stop();
    stop_daemon();
    start_daemon();
    sleep(3);  // past MERGE_EXPIRES: nothing held comes back
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), want);
}

}  // namespace
