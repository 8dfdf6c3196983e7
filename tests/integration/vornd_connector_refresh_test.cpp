// A running daemon's connectors across refreshes: a section that goes away
// removes its connector, its return revives it, and a section rejected on
// refresh leaves its connector in service.
#include <gtest/gtest.h>

#include "vornd_harness.h"

using namespace vornd_test;

namespace {

std::string section(const std::string &name, const std::string &body) {
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

size_t count_in(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

const std::string A = section("A", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n");
const std::string B = section("B", "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2\n");
const char *REMOVED_A = "connector_reroute_if_gone: A connector removed from config";

}  // namespace

TEST(VorndConnectorRefresh, RemovalRevivalAndRejection) {
    Sandbox sb;
    sb.write_config("LOGLEVEL=INFO\n" + A + B);
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    // A goes away: removed and its queue rerouted.
    sb.write_config("LOGLEVEL=INFO\n" + B);
    EXPECT_EQ(sb.run({"--refresh"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return count_in(sb.general_log(), REMOVED_A) == 1; }, 5000))
        << sb.general_log();

    // A comes back: the same connector is in service again, not removed.
    sb.write_config("LOGLEVEL=INFO\n" + A + B);
    EXPECT_EQ(sb.run({"--refresh"}).status, 0);
    // A typo in A's section: the daemon keeps A as it was.
    sb.write_config("LOGLEVEL=INFO\n" +
                    section("A", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nMODE=RW\n") +
                    B);
    // The controller reports the refusal: the refresh has not fully taken.
    result_t r = sb.run({"--refresh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Server refreshed, but 1 connector section(s) were refused and kept "
                         "their previous settings."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(wait_until(
        [&] {
            return sb.general_log().find("Unrecognized MODE setting `RW' on connector A") !=
                   std::string::npos;
        },
        5000));

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    std::string log = sb.general_log();
    EXPECT_EQ(count_in(log, REMOVED_A), 1u) << log;
    EXPECT_EQ(count_in(log, "B connector removed from config"), 0u);
    EXPECT_EQ(count_in(log, "removing incorrect connector `A'"), 0u);
}
