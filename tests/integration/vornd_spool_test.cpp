// The spool directory of a running daemon. Two daemons on one spool
// directory: the second, started with a control segment of its own, must
// refuse at once with a message saying why (the running one's pid), on
// either store back end, and leave the running one's files alone: it stops
// before it logs a line. Messages queued for a centre that is down when the
// daemon stops reach the centre once after the next start, also when the
// stop could not store them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "node_peer.h"
#include "ports.h"
#include "tmpfs.h"
#include "vornd_harness.h"

namespace {

using namespace vornd_test;

class SpoolInUse : public ::testing::TestWithParam<const char *> {};

TEST_P(SpoolInUse, SecondDaemonRefusesAtOnce) {
    Sandbox first, second;
    const std::string spool = first.dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string cfg = "LOGLEVEL=INFO\nSPOOLDIR=" + spool + "\nBACKEND=" + GetParam() + "\n";
    first.write_config(cfg);
    second.write_config(cfg);
    pid_t running = first.start_foreground();
    ASSERT_TRUE(first.wait_running(20000));

    const auto t0 = std::chrono::steady_clock::now();
    pid_t refused = second.start_foreground();
    EXPECT_EQ(second.wait_exit(refused, 10000), 1) << "the second daemon did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(read_file(second.dir() + "/fg.err"),
              "vornd: another vornd runs on this spool directory (" + spool + ", pid " +
                  std::to_string(running) + "); it was left as it is.\n");
    EXPECT_EQ(read_file(second.dir() + "/fg.out"), "");
    EXPECT_FALSE(std::filesystem::exists(second.dir() + "/log")) << second.general_log();

    // The first one is untouched and stops as usual.
    EXPECT_TRUE(process_alive(running));
    result_t stop = first.run({"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(first.wait_exit(running, 20000), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SpoolInUse, ::testing::Values("TC", "LEVELDB"),
                         [](const auto &info) { return std::string(info.param); });

// Each message a client submitted while the centre was down reaches the
// centre once after a stop and a start: stored when taken (PERSISTFILES
// absent or 1), or written by the stop (absent or 0). When the spool's disk
// is full at the stop, those the stop could not write are kept in the
// legacy file, which the start reads before the store, and the store's
// records of them are not read a second time.
struct QueuedCase {
    const char *name;
    const char *backend;
    const char *general;  // more general keys
    bool full;            // the spool's disk is full at the stop
    bool kept;            // the stop kept them in the legacy file
};

class QueuedAcrossAStop : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedAcrossAStop, EachMessageReachesTheCentreOnce) {
    if (!node_peer::available("smpp")) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "node or npm smpp missing: run scripts/peers.sh";
        GTEST_SKIP() << "node or npm smpp missing: run scripts/peers.sh";
    }
    constexpr int N = 40;
    Sandbox sb;
    std::unique_ptr<testsupport::SmallTmpfs> fs;
    if (GetParam().full) {
        fs = std::make_unique<testsupport::SmallTmpfs>(48u << 20);
        ASSERT_TRUE(fs->ok()) << fs->error();
    }
    const std::string spool = (fs ? fs->dir() : sb.dir()) + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const int in_port = vorntest::free_port(), centre_port = vorntest::free_port();
    write_file(sb.dir() + "/users", "client secret\n");
    sb.write_config("LOGLEVEL=INFO\nSPOOLDIR=" + spool + "\nBACKEND=" + GetParam().backend + "\n" +
                    GetParam().general +
                    "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
                    std::to_string(in_port) +
                    "\nUSERS=users\nINSTANCES=2\nROUTE=out\n>\n"
                    "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                    std::to_string(centre_port) +
                    "\nUSERNAME=vorn\nPASSWORD=pw\nINSTANCES=1\nRETRYTIME=1\n"
                    "MAXFAILEDCONNECTS=0\n>\n");
    pid_t daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_to(in_port)) >= 0; }, 10000));
    std::string logon =
        qsp_round_trip(fd, std::string("\x02") + "001\n022:client\n023:secret\n\x03");
    ASSERT_EQ(logon.rfind(std::string("\x02") + "101\n040:0\n", 0), 0u) << logon;
    std::map<std::string, int> sent;  // the texts in hex, as the centre shows them
    for (int i = 0; i < N; i++) {
        std::string hex;
        char two[3];
        for (char c : "m" + std::to_string(i)) {
            snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
            hex += two;
        }
        sent[hex] = 0;
        const std::string reply =
            qsp_round_trip(fd, std::string("\x02") + "002\n008:4912345\n016:" + hex + "\n\x03");
        ASSERT_EQ(reply.rfind(std::string("\x02") + "102\n040:0\n", 0), 0u) << reply;
    }
    close(fd);
    if (fs) {
        ASSERT_TRUE(fs->fill());
    }
    result_t stop = sb.run({"--stop"}, 60000);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
    EXPECT_EQ(std::filesystem::exists(sb.dir() + "/queues.dat"), GetParam().kept);
    if (fs) fs->unfill();

    node_peer centre("smpp/server.cjs", {"{\"port\":" + std::to_string(centre_port) + "}"});
    ASSERT_NE(centre.wait_for("\"port\"", node_peer::START_MS), "");
    daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    ASSERT_TRUE(
        wait_until([&] { return centre.count("\"recv\":\"submit_sm\"") >= size_t(N); }, 60000))
        << sb.general_log();
    stop = sb.run({"--stop"}, 60000);
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
    EXPECT_FALSE(std::filesystem::exists(sb.dir() + "/queues.dat"));
    const std::string text_key = "\"short_message\":\"";
    for (const std::string &line : centre.lines()) {
        if (line.find("\"recv\":\"submit_sm\"") == std::string::npos) continue;
        const size_t at = line.find(text_key);
        ASSERT_NE(at, std::string::npos) << line;
        const size_t from = at + text_key.size();
        sent[line.substr(from, line.find('"', from) - from)]++;
    }
    EXPECT_EQ(sent.size(), size_t(N));
    for (const auto &[hex, times] : sent) EXPECT_EQ(times, 1) << hex;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, QueuedAcrossAStop,
    ::testing::Values(QueuedCase{"LevelDBStoredWhenTaken", "LEVELDB", "", false, false},
                      QueuedCase{"TCWrittenAtTheStop", "TC", "PERSISTFILES=0\n", false, false},
                      QueuedCase{"LevelDBKeptInTheLegacyFile", "LEVELDB", "PERSISTFILES=0\n", true,
                                 true},
                      // Only the queue on Tokyo Cabinet: the other stores' files would
                      // not fit the small disk.
                      QueuedCase{"TCKeptInTheLegacyFile", "LEVELDB",
                                 "BACKEND_QE=TC\nPERSISTFILES=0\n", true, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
