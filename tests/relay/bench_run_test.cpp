// The relay load driver of bench/smpp-relay, run once with a few hundred
// messages: it must see every acknowledged message arrive (its figures are
// for the benchmark runs, not checked here).
#include <cstdlib>
#include <string>

#include "relay_fixture.h"

namespace {

// The driver's output; status its exit status. The daemon it starts writes
// its sanitizer reports into a directory of the run, read afterwards.
std::string run_driver(const std::string &args, int *status) {
    char tmpl[] = "/tmp/vorn-relaybench-XXXXXX";
    const std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::string env;
    for (const auto &e : vornd_test::sanitizer_env(dir + "/sanitizer")) {
        const size_t eq = e.find('=');
        env += e.substr(0, eq + 1) + "'" + e.substr(eq + 1) + "' ";
    }
    // The daemon's port is reserved for this program: one the driver asked
    // the kernel for could go to a listener of another test before the
    // daemon binds it.
    const std::string cmd = env + "node '" + VORN_SOURCE_DIR +
                            "/bench/smpp-relay/relay.js' --vornd '" + VORND_PATH + "' --port " +
                            std::to_string(relaytest::free_port()) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return "popen failed";
    }
    std::string out;
    char buf[512];
    // Echoed as it comes, so a run stopped from outside still shows how far
    // the driver got.
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
        fputs(buf, stdout);
        fflush(stdout);
    }
    *status = pclose(p);
    for (const auto &[path, text] : vornd_test::sanitizer_reports(dir, "sanitizer"))
        ADD_FAILURE() << "vornd reported a sanitizer error (" << path << "):\n" << text;
    if (dir != "/tmp") std::filesystem::remove_all(dir);
    return out;
}

TEST(RelayBench, AFewHundredMessagesArrive) {
    REQUIRE_SMPP_PEER();
    int status = -1;
    const std::string out =
        run_driver("--count 300 --binds 3 --window 10 --receipts --timeout 60", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("arrived 300 missing 0"), std::string::npos) << out;
}

// With an HTTP plug-in (the node endpoint) before each message is accepted.
TEST(RelayBench, ThroughAnHttpPlugin) {
    REQUIRE_SMPP_PEER();
    int status = -1;
    const std::string out =
        run_driver("--count 200 --binds 2 --window 10 --http-plugin 2 --timeout 60", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("arrived 200 missing 0"), std::string::npos) << out;
    EXPECT_NE(out.find("http plug-in 2 instances"), std::string::npos) << out;
}

}  // namespace
