// How the gateway ends a bound SMPP client's session itself: at the idle
// time-out (under either session loop) and at a stop the client reads an
// unbind (and answers it) before the connection closes, and the log says
// why; a client that was logged in is never reported as one that did not
// log in, nor bound again by a message it sends while being unbound. At a
// stop the session towards the centre is unbound too, once its window is
// answered, and not bound again.
#include <filesystem>
#include <map>

#include "relay_fixture.h"

using relaytest::RelayFixture;

namespace {

// Every log file of the sandbox, one after the other.
std::string all_logs(const std::string &dir) {
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/log", ec))
        if (e.is_regular_file()) text += vornd_test::read_file(e.path());
    return text;
}

// The client read an unbind before its connection closed.
void expect_unbind_then_close(node_peer &c) {
    ASSERT_FALSE(c.wait_for("\"ev\":\"closed\"", 15000).empty());
    bool unbound = false;
    for (const std::string &l : c.lines()) {
        if (l.find("\"ev\":\"unbind\"") != std::string::npos) unbound = true;
        if (l.find("\"ev\":\"closed\"") != std::string::npos) break;
    }
    EXPECT_TRUE(unbound) << "closed without an unbind";
}

// The connector event logs of the sandbox (log/connector*).
std::string connector_logs(const std::string &dir) {
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/log", ec))
        if (e.is_regular_file() && e.path().filename().string().rfind("connector", 0) == 0)
            text += vornd_test::read_file(e.path());
    return text;
}

class SessionEnd : public RelayFixture {};

// The same under the classic session loop (false) and the connection state
// machine (true).
class SessionEndLoops : public RelayFixture, public ::testing::WithParamInterface<bool> {
protected:
    void configure_idle() {
        configure(std::string("IDLETIMEOUT=2\n") + (GetParam() ? "CSM=1\n" : ""));
    }
};

}  // namespace

TEST_P(SessionEndLoops, IdleClientIsUnboundWithTheReason) {
    REQUIRE_SMPP_PEER();
    configure_idle();
    start_sink();
    start_daemon();
    auto c = client();
    expect_unbind_then_close(*c);
    stop_daemon();  // the log is complete once the daemon ended
    const std::string logs = all_logs(sb->dir());
    EXPECT_NE(logs.find("unbinding the client: idle time-out after "), std::string::npos) << logs;
    EXPECT_EQ(logs.find("not logged in"), std::string::npos) << logs;
}

// A client being unbound is no longer bound: a message it submits before it
// answers the unbind is refused as such (0x04), and nothing of it is taken
// in or sent on.
TEST_P(SessionEndLoops, SubmitAfterTheIdleUnbindIsRefused) {
    REQUIRE_SMPP_PEER();
    configure_idle();
    start_sink();
    start_daemon();
    auto c = client(0x34, 10000, {"--hold-unbind"});
    ASSERT_FALSE(c->wait_for("\"ev\":\"unbind\"", 15000).empty());
    c->send(
        R"({"cmd":"submit","ref":1,"pdu":{"destination_addr":"4917200000001","short_message":"late"}})");
    const std::string answer = c->wait_for("\"ref\":1,", 10000);
    EXPECT_EQ(relaytest::jint(answer, "command_status"), 4) << answer;
    c->send(R"({"cmd":"answer_unbind"})");
    EXPECT_FALSE(c->wait_for("\"ev\":\"closed\"", 15000).empty());
    stop_daemon();
    for (const std::string &l : sink->lines())
        EXPECT_EQ(l.find("\"ev\":\"submit_sm\""), std::string::npos) << l;
    const std::string events = connector_logs(sb->dir());
    EXPECT_EQ(events.find(" RECEIVE "), std::string::npos) << events;
    EXPECT_NE(all_logs(sb->dir()).find("unbinding the client: idle time-out after "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loops, SessionEndLoops, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Machine" : "Classic";
                         });

TEST_F(SessionEnd, StopUnbindsABoundClientWithTheReason) {
    REQUIRE_SMPP_PEER();
    configure();
    start_sink();
    start_daemon();
    auto c = client();
    stop_daemon();
    expect_unbind_then_close(*c);
    const std::string logs = all_logs(sb->dir());
    EXPECT_NE(logs.find("unbinding the client: stop"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("not logged in"), std::string::npos) << logs;
}

// A stop while the centre still answers a window and more waits in the
// queue: the outgoing session takes nothing more, unbinds once its window
// is answered and does not bind again before the daemon ends. What stayed
// queued goes out after the next start, and nothing reaches the centre
// twice.
TEST_F(SessionEnd, StopNeverBindsTheCentreAgain) {
    REQUIRE_SMPP_PEER();
    configure("", "WINDOWSIZE=2\n");
    start_sink({"--answer-delay", "1000"});
    start_daemon();
    auto c = client();
    constexpr int N = 6;
    for (int i = 0; i < N; i++)
        c->send(R"({"cmd":"submit","ref":)" + std::to_string(i) +
                R"(,"pdu":{"destination_addr":"4917200000001","short_message":"m)" +
                std::to_string(i) + R"("}})");
    ASSERT_TRUE(vornd_test::wait_until(
        [&] { return c->count("\"ev\":\"submit_sm_resp\"") == static_cast<size_t>(N); }, 10000));
    for (const std::string &l : c->lines())
        if (l.find("\"ev\":\"submit_sm_resp\"") != std::string::npos)
            ASSERT_EQ(relaytest::jint(l, "command_status"), 0) << l;
    // The first window is at the centre, unanswered; the rest is queued.
    ASSERT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 10000).empty());
    stop_daemon();
    bool unbound = false;
    for (const std::string &l : sink->lines()) {
        if (l.find("\"ev\":\"unbind\"") != std::string::npos) unbound = true;
        if (unbound) EXPECT_EQ(l.find("\"ev\":\"bind\""), std::string::npos) << l;
    }
    EXPECT_TRUE(unbound) << "the centre's session was closed without an unbind";
    EXPECT_LT(sink->count("\"ev\":\"submit_sm\""), static_cast<size_t>(N));
    start_daemon();
    auto texts = [&] {
        std::map<std::string, int> seen;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                seen[relaytest::jget(l, "text")]++;
        return seen;
    };
    EXPECT_TRUE(
        vornd_test::wait_until([&] { return texts().size() == static_cast<size_t>(N); }, 20000));
    // Ended cleanly: whatever was still to go out has gone.
    stop_daemon();
    for (const auto &[text, times] : texts()) EXPECT_EQ(times, 1) << text;
}
