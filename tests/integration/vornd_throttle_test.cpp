// vornd with a named throttle on received messages: refusals past the
// window and the window's store across a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornd_harness.h"
#include "ports.h"

namespace {
using vorntest::free_port;

using vornd_test::connect_to;

// A received message past a named throttle's window is refused with the
// section's reason, and the window outlives a stop and a start of the
// daemon: its store is read back at the first message of the key.
TEST(VorndThrottle, WindowSurvivesARestart) {
    vornd_test::Sandbox sb;
    const int port = free_port();
    vornd_test::write_file(sb.dir() + "/users", "client secret\n");
    sb.write_config(
        "LOGLEVEL=INFO\nTHROTTLE_IN=perdest\n"
        "THROTTLE perdest <\nKEYS=DESTADDR\nLIMIT=2\nTIMESPAN=1h\nMODE=REJECT\n"
        "REASON=slow down\n>\n"
        "CONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(port) +
        "\nUSERS=users\nINSTANCES=2\nROUTE=sink\n>\n"
        "CONNECTOR sink <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(free_port()) + "\nUSERS=users\nINSTANCES=1\n>\n");
    const std::string submit = std::string("\x02") + "002\n003:4912345\n016:48656C6C6F\n\x03";
    auto session = [&](const std::vector<std::string> &want) {
        pid_t daemon = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running(20000));
        int fd = -1;
        ASSERT_TRUE(vornd_test::wait_until([&] { return (fd = connect_to(port)) >= 0; }, 10000));
        std::string logon = vornd_test::qsp_round_trip(
            fd, std::string("\x02") + "001\n022:client\n023:secret\n\x03");
        EXPECT_EQ(logon.rfind(std::string("\x02") + "101\n040:0\n", 0), 0u) << logon;
        for (const std::string &w : want) {
            std::string reply = vornd_test::qsp_round_trip(fd, submit);
            EXPECT_EQ(reply.rfind(std::string("\x02") + "102\n040:" + w, 0), 0u) << reply;
        }
        close(fd);
        kill(daemon, SIGTERM);
        EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
    };
    session({"0\n", "0\n", "17\n"});
    session({"17\n"});
}

}  // namespace
