// The sample configuration of examples/ as an operator first meets it: vornd
// started on it as scripts/run.sh does (only its ports moved through the
// environment), a first message sent with the command the README gives, a
// scripted SMS centre that answers and sends the receipt later, and a stop
// with sessions bound on both sides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "node_peer.h"
#include "relay_fixture.h"
#include "vornd_harness.h"

using namespace vornd_test;
using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;
using relaytest::port_open;

namespace {

// The centre sends its receipt 30 s after the message, on a clock scaled
// for the test (VORN_TEST_TIME_SCALE, default 0.1: 3 s).
int receipt_delay_ms() {
    double scale = 0.1;
    if (const char *s = getenv("VORN_TEST_TIME_SCALE")) scale = atof(s);
    if (scale <= 0) scale = 0.1;
    return static_cast<int>(30000 * scale);
}

class SampleTest : public ::testing::Test {
protected:
    Sandbox sb;
    int in_port = free_port();
    int out_port = free_port();
    std::unique_ptr<node_peer> centre;
    pid_t daemon = -1;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        const std::string examples = std::string(VORN_SOURCE_DIR) + "/examples";
        write_file(sb.dir() + "/server.cfg", read_file(examples + "/server.cfg"));
        write_file(sb.dir() + "/users", read_file(examples + "/users"));
        sb.env = {"VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:" + std::to_string(in_port),
                  "VORN_CONNECTOR_smppout__ADDRESS=127.0.0.1:" + std::to_string(out_port),
                  "VORN_CONNECTOR_qsp__ADDRESS=127.0.0.1:" + std::to_string(free_port()),
                  "VORN_CONNECTOR_http__ADDRESS=127.0.0.1:" + std::to_string(free_port()),
                  "VORN_CONNECTOR_admin__ADDRESS=127.0.0.1:" + std::to_string(free_port())};
    }
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            if (sb.wait_exit(daemon, 20000) == -1) kill(daemon, SIGKILL);
        }
        if (centre) centre->stop();
    }

    // `vornd --stop`, as the README says, and the daemon's end.
    void stop_daemon() {
        result_t stop = sb.run({"--stop"}, 30000);
        EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
        EXPECT_NE(stop.out.find("Server stopped."), std::string::npos) << stop.out;
        EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
        daemon = -1;
    }

    // The centre first, then the daemon: the sample's outgoing connector
    // binds both its sessions at start, before any message.
    void start(const std::vector<std::string> &centre_args) {
        std::vector<std::string> args = {"sink", "--port", std::to_string(out_port)};
        args.insert(args.end(), centre_args.begin(), centre_args.end());
        centre = std::make_unique<node_peer>("smpp/relay.cjs", args);
        ASSERT_FALSE(centre->wait_for("listening", 10000).empty());
        daemon = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running(20000));
        ASSERT_TRUE(wait_until([&] { return port_open(in_port); }, 10000));
        ASSERT_TRUE(wait_until([&] { return centre->count("\"ev\":\"bind\"") == 2; }, 10000))
            << "the sample's outgoing sessions did not bind at start";
    }

    // A client as the README's first-message command runs it, as one of the
    // sample's users (both passwords kept as crypt hashes).
    std::unique_ptr<node_peer> client(const std::vector<std::string> &extra,
                                      const std::string &user = "demo",
                                      const std::string &password = "demo-secret") {
        std::vector<std::string> args = {
            "client", "--port", std::to_string(in_port), "--user", user, "--password", password};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<node_peer>("smpp/relay.cjs", args);
    }
};

// Each "closed" line of a peer follows an "unbind" line of its own session:
// with n sessions, the k-th close comes after at least k unbinds.
void expect_unbind_before_close(const std::vector<std::string> &lines, int sessions,
                                const char *who) {
    int unbinds = 0, closes = 0;
    for (const auto &l : lines) {
        if (l.find("\"ev\":\"unbind\"") != std::string::npos) unbinds++;
        if (l.find("\"ev\":\"closed\"") != std::string::npos) {
            closes++;
            EXPECT_GE(unbinds, closes) << who << ": a session closed without an unbind";
        }
    }
    EXPECT_EQ(unbinds, sessions) << who;
    EXPECT_EQ(closes, sessions) << who;
}

// The ERROR and WARNING lines of a log or of --verify's output.
std::string complaints(const std::string &log) {
    std::istringstream in(log);
    std::string line, found;
    while (std::getline(in, line))
        if (line.find("| ERROR ") != std::string::npos ||
            line.find("| WARNING ") != std::string::npos)
            found += line + "\n";
    return found;
}

}  // namespace

// The sample as shipped passes its own check, and a daemon on it logs no
// ERROR or WARNING at its start, a refresh or its stop (no SMS centre
// needed: its connection attempts go to the connector's own log).
TEST_F(SampleTest, PassesItsOwnCheckAndLogsNoComplaint) {
    result_t verify = sb.run({"--verify"}, 30000);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(complaints(verify.out), "");
    daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    result_t refresh = sb.run({"--refresh"}, 30000);
    EXPECT_EQ(refresh.status, 0) << refresh.out << refresh.err;
    EXPECT_NE(refresh.out.find("Server refreshed."), std::string::npos) << refresh.out;
    stop_daemon();
    const std::string log = sb.general_log();
    EXPECT_NE(log.find("vornd started"), std::string::npos) << log;
    EXPECT_EQ(complaints(log), "");
}

TEST_F(SampleTest, FirstMessageAndLateReceipt) {
    REQUIRE_SMPP_PEER();
    const int delay = receipt_delay_ms();
    start({"--receipts", "--receipt-delay", std::to_string(delay)});
    auto app = client({"--send", "hello", "--timeout", std::to_string(delay / 1000 + 30)});
    std::string answer = app->wait_for("\"ev\":\"submit_sm_resp\"", 10000);
    ASSERT_FALSE(answer.empty()) << sb.general_log();
    EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
    const std::string id = jget(answer, "message_id");
    EXPECT_FALSE(id.empty()) << answer;

    std::string receipt = app->wait_for("\"ev\":\"deliver_sm\"", delay + 20000);
    ASSERT_FALSE(receipt.empty()) << "no receipt without a second message";
    EXPECT_EQ(jint(receipt, "esm_class") & 0x04, 0x04) << receipt;
    EXPECT_EQ(jget(receipt, "receipted_message_id"), id) << receipt;
    EXPECT_NE(jget(receipt, "text").find("stat:DELIVRD"), std::string::npos) << receipt;
    EXPECT_TRUE(app->wait_exit(10000));

    // One message reached the centre, and its receipt went out on the
    // sessions bound at start: no unbind, no rebind in between.
    EXPECT_EQ(centre->count("\"ev\":\"submit_sm\""), 1u);
    EXPECT_EQ(centre->count("\"ev\":\"bind\""), 2u);
    EXPECT_EQ(centre->count("\"ev\":\"closed\""), 0u);
    EXPECT_EQ(jint(centre->wait_for("\"ev\":\"deliver_sm_resp\"", 1000), "command_status"), 0);

    stop_daemon();
}

TEST_F(SampleTest, StopUnbindsBothSidesBeforeClosing) {
    REQUIRE_SMPP_PEER();
    start({});
    auto a = client({});
    auto b = client({}, "ops", "ops-secret");
    for (auto *c : {a.get(), b.get()}) {
        std::string bound = c->wait_for("\"ev\":\"bound\"", 10000);
        ASSERT_EQ(jint(bound, "command_status"), 0) << bound;
    }

    stop_daemon();

    for (auto *c : {a.get(), b.get()}) {
        ASSERT_FALSE(c->wait_for("\"ev\":\"closed\"", 5000).empty());
        expect_unbind_before_close(c->lines(), 1, "client");
    }
    ASSERT_TRUE(wait_until([&] { return centre->count("\"ev\":\"closed\"") == 2; }, 5000));
    expect_unbind_before_close(centre->lines(), 2, "centre");
}
