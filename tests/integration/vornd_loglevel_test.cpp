// A connector's own LOGLEVEL decides which of its lines the daemon writes,
// whatever the general level: a connector at DEBUG2 under a general INFO
// writes its DEBUG lines, one at INFO under a general DEBUG writes none.
#include <gtest/gtest.h>

#include <string>

#include "ports.h"
#include "vornd_harness.h"

namespace {

using vorntest::free_port;

// An outgoing connector whose centre never answers (nobody listens there):
// its instance keeps trying, and says so at DEBUG.
std::string silent_connector(const std::string &name, const std::string &level) {
    return "CONNECTOR " + name +
           " <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" + std::to_string(free_port()) +
           "\nUSERNAME=u\nPASSWORD=p\nINSTANCES=1\nSTATIC=1\n" +
           "RETRYTIME=1\nMAXFAILEDCONNECTS=0\n" +
           (level.empty() ? "" : "LOGLEVEL=" + level + "\n") + ">\n";
}

// Runs the daemon until the debug file holds a line of `shown`'s instance
// thread, then stops it; the debug file's text.
std::string debug_lines(const std::string &general, const std::string &connectors,
                        const std::string &shown) {
    vornd_test::Sandbox sb;
    sb.write_config(general + connectors);
    pid_t daemon = sb.start_foreground();
    EXPECT_TRUE(sb.wait_running(20000));
    const std::string mark = "connector_work_outgoing: (" + shown + ",0) enter";
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            return vornd_test::read_file(sb.dir() + "/log/debug").find(mark) != std::string::npos;
        },
        10000))
        << vornd_test::read_file(sb.dir() + "/log/debug");
    kill(daemon, SIGTERM);
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
    return vornd_test::read_file(sb.dir() + "/log/debug");
}

TEST(VorndConnectorLevels, AConnectorsOwnLevelDecidesItsLines) {
    {
        const std::string debug =
            debug_lines("LOGLEVEL=INFO\n",
                        silent_connector("loud", "DEBUG2") + silent_connector("calm", ""), "loud");
        EXPECT_NE(debug.find("(loud,0)"), std::string::npos);
        // Nothing of calm's at DEBUG: neither its thread's lines nor the
        // lines of other threads about it (CONNECTOR_LOGLEVEL is INFO).
        EXPECT_EQ(debug.find("(calm,0)"), std::string::npos) << debug;
        // The general lines keep the general level.
        EXPECT_EQ(debug.find("DEBUG    log_setlevels"), std::string::npos);
    }
    {
        const std::string debug =
            debug_lines("LOGLEVEL=DEBUG\n",
                        silent_connector("loud", "") + silent_connector("calm", "INFO"), "loud");
        EXPECT_EQ(debug.find("connector_work_outgoing: (calm,0)"), std::string::npos) << debug;
        EXPECT_NE(debug.find("DEBUG    log_setlevels"), std::string::npos);
    }
}

}  // namespace
