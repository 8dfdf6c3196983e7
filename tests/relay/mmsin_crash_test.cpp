// Crash safety of the incoming MMS connector: VASPs post MM7 SubmitReqs with
// several recipients each over HTTP while vornd is killed with SIGKILL,
// restarted on the same spool, a few times. The SMS centre behind the
// outgoing SMPP connector stays down until the last start, so every
// recipient of every request answered with StatusCode 1000 must have been
// stored before the answer: each one reaches the centre in the end.
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mm7_request.h"
#include "relay_fixture.h"

namespace {

using relaytest::jget;

constexpr int kRounds = 3;
constexpr int kPosters = 3;
constexpr int kRecipients = 3;

class MmsInCrash : public relaytest::RelayFixture {
protected:
    std::mutex lock_;
    std::set<std::string> accepted_;  // recipients of requests answered 1000
    int refused_ = 0;

    // Posts requests until stop; recipient numbers are unique over the test.
    void poster(int id, int round, std::atomic<bool> &stop) {
        for (int n = 0; !stop.load(); n++) {
            std::vector<std::string> to;
            for (int k = 0; k < kRecipients; k++)
                to.push_back("49" + std::to_string(round) + std::to_string(id) +
                             std::to_string(10000 + n) + std::to_string(k));
            const std::string reply = relaytest::mm7_post(in_port, relaytest::mm7_submit_req(to));
            std::lock_guard<std::mutex> g(lock_);
            if (relaytest::mm7_status_code(reply) == "1000")
                accepted_.insert(to.begin(), to.end());
            else if (!reply.empty())
                refused_++;
        }
    }
};

TEST_F(MmsInCrash, KillNineLosesNoRecipient) {
    REQUIRE_SMPP_PEER();
    in_protocol = "MM7";
    configure();
    std::mt19937 rng{std::random_device{}()};
    for (int round = 0; round < kRounds; round++) {
        start_daemon();
        std::atomic<bool> stop{false};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; p++)
            posters.emplace_back([this, p, round, &stop] { poster(p, round, stop); });
        std::uniform_int_distribution<int> when(300, 1000);
        usleep(static_cast<useconds_t>(when(rng)) * 1000);
        kill_daemon();
        stop = true;
        for (auto &t : posters) t.join();
    }
    start_sink();
    start_daemon();
    ASSERT_FALSE(accepted_.empty());
    std::set<std::string> arrived;
    auto all_in = [&] {
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                arrived.insert(jget(l, "destination_addr"));
        for (const std::string &to : accepted_)
            if (!arrived.count(to)) return false;
        return true;
    };
    vornd_test::wait_until(all_in, 60000);
    int missing = 0;
    for (const std::string &to : accepted_)
        if (!arrived.count(to)) {
            if (missing < 20) printf("  lost recipient %s\n", to.c_str());
            missing++;
        }
    printf("mms crash test: %zu accepted recipients, %d lost, %d requests refused\n",
           accepted_.size(), missing, refused_);
    EXPECT_EQ(missing, 0);
}

}  // namespace
