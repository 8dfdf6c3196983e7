// The PDU-log analyser on the logs a real relay writes: an npm smpp client
// submits through vornd to the npm smpp centre, then vornlfa reads the
// daemon's pdu.* files. Fails when a driver's PDU-log line drifts from the
// pattern the analyser reads.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jint;

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class VornlfaRelay : public relaytest::RelayFixture {};

TEST_F(VornlfaRelay, ReportsTheRoundTripsOfBothConnectors) {
    REQUIRE_SMPP_PEER();
    configure("PDULOG=1\n", "PDULOG=1\n");
    start_sink();
    start_daemon();
    auto cl = client();
    const int n = 5;
    for (int ref = 1; ref <= n; ref++) {
        cl->send(
            "{\"cmd\":\"submit\",\"ref\":" + std::to_string(ref) +
            ",\"pdu\":{\"destination_addr\":\"4917200000002\",\"short_message_hex\":\"6869\"}}");
        const std::string answer = cl->wait_for("\"ref\":" + std::to_string(ref) + ",", 10000);
        ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
    }
    ASSERT_TRUE(vornd_test::wait_until([&] { return sink->lines().size() >= n; }, 15000));
    cl->stop();
    stop_daemon();  // the log service writes out what it holds
    const std::string logs = sb->dir() + "/log";
    const std::string report = run(std::string("'") + VORNLFA_PATH + "' '" + logs + "/pdu.out' '" +
                                   logs + "/pdu.in' 2>&1");
    // Each round trip counted once: outgoing, the bind, the submissions and
    // the unbind at stop; incoming, the client's bind and submissions (it
    // closes without an unbind).
    EXPECT_NE(
        report.find("Total outgoing roundtrips on connector out: " + std::to_string(n + 2) + ","),
        std::string::npos)
        << report;
    EXPECT_NE(
        report.find("Total incoming roundtrips on connector in: " + std::to_string(n + 1) + ","),
        std::string::npos)
        << report;
}

}  // namespace
