// How the gateway ends a bound SMPP client's session itself: at the idle
// time-out and at a stop the client reads an unbind (and answers it) before
// the connection closes, and the log says why; a client that was logged in
// is never reported as one that did not log in.
#include <filesystem>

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

class SessionEnd : public RelayFixture {};

}  // namespace

TEST_F(SessionEnd, IdleClientIsUnboundWithTheReason) {
    REQUIRE_SMPP_PEER();
    configure("IDLETIMEOUT=2\n");
    start_sink();
    start_daemon();
    auto c = client();
    expect_unbind_then_close(*c);
    stop_daemon();  // the log is complete once the daemon ended
    const std::string logs = all_logs(sb->dir());
    EXPECT_NE(logs.find("unbinding the client: idle time-out after "), std::string::npos) << logs;
    EXPECT_EQ(logs.find("not logged in"), std::string::npos) << logs;
}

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
