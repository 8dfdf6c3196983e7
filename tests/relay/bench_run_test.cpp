// The relay load driver of bench/smpp-relay, run once with a few hundred
// messages: it must see every acknowledged message arrive (its figures are
// for the benchmark runs, not checked here).
#include <cstdlib>
#include <string>

#include "relay_fixture.h"

namespace {

TEST(RelayBench, AFewHundredMessagesArrive) {
    REQUIRE_SMPP_PEER();
    const std::string cmd = std::string("node '") + VORN_SOURCE_DIR +
                            "/bench/smpp-relay/relay.js' --vornd '" + VORND_PATH +
                            "' --count 300 --binds 3 --window 10 --receipts --timeout 60 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // Echoed as it comes, so a run stopped from outside still shows how far
    // the driver got.
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
        fputs(buf, stdout);
        fflush(stdout);
    }
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("arrived 300 missing 0"), std::string::npos) << out;
}

}  // namespace
