// Crash safety: vornd is killed with SIGKILL at a random moment while
// several binds submit, restarted on the same spool, three times. Every
// submit that was answered with status 0 must reach the SMS centre at least
// once (exactly once when the centre was down at each kill; with it up only
// the few sent while their removal was not yet written come again), and
// every receipt those messages asked for must reach the client at least
// once, and no two acknowledged messages share a gateway id (the id counter
// reserves ids in the queue store's group syncs, never below the bound on
// the disk). On both back ends of the queue store.
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

constexpr int kRounds = 3;
constexpr int kBinds = 3;
constexpr int kPerBind = 400;

class Crash : public relaytest::RelayFixture {
protected:
    std::map<std::string, std::string> acked;  // text -> gateway id
    std::set<std::string> receipted;           // receipted_message_id seen by any client
    std::vector<std::unique_ptr<node_peer>> clients;

    void collect(node_peer &c) {
        for (const std::string &l : c.lines()) {
            if (l.find("\"ev\":\"acked\"") != std::string::npos)
                acked[jget(l, "text")] = jget(l, "message_id");
            else if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos &&
                     (jint(l, "esm_class") & 0x04))
                receipted.insert(jget(l, "receipted_message_id"));
        }
    }

    void run(bool sink_up_at_kills, const std::string &general = "") {
        configure("", "", general);
        std::mt19937 rng{std::random_device{}()};
        if (sink_up_at_kills) start_sink({"--receipts"});
        for (int round = 0; round < kRounds; round++) {
            start_daemon();
            for (int b = 0; b < kBinds; b++) {
                clients.push_back(client());
                clients.back()->send("{\"cmd\":\"load\",\"count\":" + std::to_string(kPerBind) +
                                     ",\"window\":10,\"prefix\":\"r" + std::to_string(round) + "b" +
                                     std::to_string(b) + "-\"}");
            }
            std::uniform_int_distribution<int> when(100, 1000);
            usleep(static_cast<useconds_t>(when(rng)) * 1000);
            kill_daemon();
            for (auto &c : clients) c->wait_for("\"ev\":\"closed\"", 5000);
        }
        // The centre comes (back) up, the daemon a last time, and a session
        // of the user collects the receipts still waiting.
        if (!sink_up_at_kills) start_sink({"--receipts"});
        start_daemon();
        clients.push_back(client());
        for (auto &c : clients) collect(*c);
        ASSERT_FALSE(acked.empty());
        auto arrived = [&](std::map<std::string, int> &times) {
            times.clear();
            for (const std::string &l : sink->lines())
                if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) times[jget(l, "text")]++;
            for (const auto &[text, id] : acked)
                if (!times.count(text)) return false;
            return true;
        };
        std::map<std::string, std::string> text_of;  // gateway id -> text
        int reused = 0;
        for (const auto &[text, id] : acked)
            if (!text_of.emplace(id, text).second) {
                reused++;
                printf("  id %s given to %s and %s\n", id.c_str(), text_of[id].c_str(),
                       text.c_str());
            }
        EXPECT_EQ(reused, 0);
        std::map<std::string, int> times;
        vornd_test::wait_until([&] { return arrived(times); }, 60000);
        int missing = 0, duplicates = 0;
        for (const auto &[text, id] : acked)
            if (!times.count(text)) missing++;
        for (const auto &[text, n] : times) duplicates += n - 1;
        printf("crash test (centre %s at the kills): %zu acknowledged, %d missing, %d duplicates\n",
               sink_up_at_kills ? "up" : "down", acked.size(), missing, duplicates);
        RecordProperty("duplicates", duplicates);
        EXPECT_EQ(missing, 0);
        if (!sink_up_at_kills) {
            EXPECT_EQ(duplicates, 0);
        } else {
            // Only what was sent while its removal had not been written yet
            // (a few group writes' worth at each kill) comes again.
            EXPECT_LT(static_cast<size_t>(duplicates), acked.size() / 10);
        }

        auto receipts_in = [&] {
            receipted.clear();
            for (auto &c : clients) collect(*c);
            for (const auto &[text, id] : acked)
                if (!receipted.count(id)) return false;
            return true;
        };
        vornd_test::wait_until(receipts_in, sink_up_at_kills ? 20000 : 60000);
        int no_receipt = 0;
        for (const auto &[text, id] : acked)
            if (!receipted.count(id)) no_receipt++;
        printf("crash test: %d acknowledged messages without a receipt\n", no_receipt);
        RecordProperty("without_receipt", no_receipt);
        for (const auto &[text, id] : acked)
            if (!receipted.count(id))
                printf("  no receipt for %s (gateway id %s)\n", text.c_str(), id.c_str());
        // Also with the centre up at a kill: a receipt cut off mid-way is
        // resent by the centre and must still find its record.
        EXPECT_EQ(no_receipt, 0);
    }

    void TearDown() override {
        for (auto &c : clients) c->stop();
        RelayFixture::TearDown();
    }
};

TEST_F(Crash, KillsWithTheCentreUp) {
    REQUIRE_SMPP_PEER();
    run(true);
}

TEST_F(Crash, KillsWithTheCentreDown) {
    REQUIRE_SMPP_PEER();
    run(false);
}

// The same on the Tokyo Cabinet queue store.
TEST_F(Crash, KillsWithTheCentreUpOnTokyoCabinet) {
    REQUIRE_SMPP_PEER();
    run(true, "BACKEND_QE=TC\n");
}

}  // namespace
