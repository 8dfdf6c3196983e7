// Two daemons on one spool directory: the second, started with a control
// segment of its own, must refuse at once with a message saying why (the
// running one's pid), on either store back end, and leave the running one's
// files alone: it stops before it logs a line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
