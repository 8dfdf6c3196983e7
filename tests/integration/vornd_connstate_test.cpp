// vornd's connector state store from outside: an old state file that
// cannot be opened stops start-up with the store's text, and is kept aside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "vornd_harness.h"

namespace {

using namespace vornd_test;

TEST(VorndConnState, UnopenableOldStateFileStopsStartUp) {
    Sandbox sb;
    sb.write_config("LOGLEVEL=INFO\n");
    std::string spool = sb.dir() + "/spool";
    mkdir(spool.c_str(), 0700);
    write_file(spool + "/connectorstate.hdb", "this is no hash database");
    result_t res = sb.run({});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.out.find("Selected backend not supported for ConnectorState\n"),
              std::string::npos)
        << res.out;
    struct stat st;
    EXPECT_EQ(stat((spool + "/connectorstate.hdb.broken").c_str(), &st), 0);
    EXPECT_TRUE(wait_until([&] { return !segment_exists(sb.key()); }, 5000));
}

}  // namespace
