// vornd with an incoming QSP connector: the daemon registers the QSP
// driver at start-up, so a client on 127.0.0.1 gets the gate's exact answer
// to an operation that is not served, logs on and submits a message that is
// routed on; the daemon then stops cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "vornd_harness.h"
#include "ports.h"

namespace {
using vorntest::free_port;

using vornd_test::connect_to;

TEST(VorndQsp, ClientLogsOnAndSubmits) {
    vornd_test::Sandbox sb;
    const int port = free_port();
    vornd_test::write_file(sb.dir() + "/users", "client secret\n");
    sb.write_config(
        "LOGLEVEL=INFO\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\n"
        "ADDRESS=127.0.0.1:" +
        std::to_string(port) +
        "\nUSERS=users\nINSTANCES=2\nROUTE=sink\n>\n"
        "CONNECTOR sink <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(free_port()) + "\nUSERS=users\nINSTANCES=1\n>\n");
    pid_t daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    int fd = -1;
    ASSERT_TRUE(vornd_test::wait_until([&] { return (fd = connect_to(port)) >= 0; }, 10000));
    EXPECT_EQ(vornd_test::qsp_round_trip(fd, std::string("\x02") + "013\n\x03"),
              std::string("\x02") + "113\n040:6\n\x03");
    std::string logon =
        vornd_test::qsp_round_trip(fd, std::string("\x02") + "001\n022:client\n023:secret\n\x03");
    EXPECT_EQ(logon.rfind(std::string("\x02") + "101\n040:0\n", 0), 0u) << logon;
    std::string reply = vornd_test::qsp_round_trip(
        fd, std::string("\x02") + "002\n003:4912345\n016:48656C6C6F\n\x03");
    EXPECT_EQ(reply.rfind(std::string("\x02") + "102\n040:0\n001:", 0), 0u) << reply;
    close(fd);
    kill(daemon, SIGTERM);
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
}

// FORCECLOSE keeps a connector closed across a restart of the daemon until
// an administrator opens it again.
TEST(VorndQsp, ForcedCloseLastsAcrossARestart) {
    vornd_test::Sandbox sb;
    const int admin = free_port(), target = free_port();
    vornd_test::write_file(sb.dir() + "/users", "root rootpw ADMIN\nclient secret\n");
    sb.write_config(
        "LOGLEVEL=INFO\nCONNECTOR admin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(admin) +
        "\nUSERS=users\nINSTANCES=1\n>\n"
        "CONNECTOR target <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(target) + "\nUSERS=users\nINSTANCES=1\n>\n");
    const std::string unserved = std::string("\x02") + "013\n\x03";
    const std::string refused = std::string("\x02") + "113\n040:6\n\x03";
    // As root on the admin connector: FORCECLOSE with MODE m.
    auto force = [&](int mode) {
        int fd = -1;
        if (!vornd_test::wait_until([&] { return (fd = connect_to(admin)) >= 0; }, 10000))
            return std::string("no connection");
        std::string logon =
            vornd_test::qsp_round_trip(fd, std::string("\x02") + "001\n022:root\n023:rootpw\n\x03");
        std::string r = vornd_test::qsp_round_trip(
            fd, std::string("\x02") + "034\n059:target\n123:" + std::to_string(mode) + "\n\x03");
        close(fd);
        return r;
    };
    // Whether the target connector serves a client within two seconds.
    auto serves = [&]() {
        int fd = connect_to(target, 2);
        if (fd < 0) return false;
        const bool ok = vornd_test::qsp_round_trip(fd, unserved) == refused;
        close(fd);
        return ok;
    };
    pid_t daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    ASSERT_TRUE(vornd_test::wait_until([&] { return serves(); }, 10000));
    EXPECT_EQ(force(1), std::string("\x02") + "134\n040:0\n\x03");
    EXPECT_FALSE(serves());
    kill(daemon, SIGTERM);
    ASSERT_EQ(sb.wait_exit(daemon, 20000), 0);

    daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    EXPECT_EQ(force(-1).substr(0, 5), std::string("\x02") + "134\n");  // the admin side is up
    EXPECT_FALSE(serves());
    EXPECT_EQ(force(0), std::string("\x02") + "134\n040:0\n\x03");
    EXPECT_TRUE(vornd_test::wait_until([&] { return serves(); }, 10000));
    kill(daemon, SIGTERM);
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
}

}  // namespace
