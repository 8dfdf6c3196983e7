// Address-translation pools kept in the database: a cfg_satpools row becomes
// a pool that a connector of cfg_connectors can name; a row without a usable
// address fails the build of that export.
#include <string>

#include "config/settings.h"
#include "startup_fixture.h"
#include "store/sat.h"

namespace {

class SatDbConfig : public startuptest::StartupDbTest {
protected:
    void TearDown() override {
        satpools_free();
        StartupDbTest::TearDown();
    }
    void start() {
        configure("DBCONFIG=1\n");
        load_new_database();
        ASSERT_EQ(vorn_versioncheck(), 0);
    }
    void connector(const std::string &name, const std::vector<std::string> &options) {
        root("INSERT INTO cfg_connectors (name, connector_order, disabled) VALUES ('" + name +
             "', 1, 0)");
        const std::string id =
            root_value("SELECT id FROM cfg_connectors WHERE name='" + name + "'");
        int order = 1;
        for (const std::string &kv : options) {
            const size_t eq = kv.find('=');
            root(
                "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, "
                "disabled) VALUES (" +
                id + ", " + std::to_string(order++) + ", '" + kv.substr(0, eq) + "', '" +
                kv.substr(eq + 1) + "', 0)");
        }
    }
    int cycle() { return update_connectors(&conf, 1, 0, 0); }
};

TEST_F(SatDbConfig, PoolsFromTheTable) {
    start();
    root(
        "INSERT INTO cfg_satpools (name, threaded, quoted_reply, ignore_destaddr, random, expire, "
        "addressrange, disabled) VALUES ('dbp', 1, 0, 0, 0, 60, '100-102 200', 0)");
    connector("out", {"PROTOCOL=SMPP", "TYPE=OUTGOING", "ADDRESS=127.0.0.1:1", "SATPOOL_CREATE=dbp",
                      "SATPOOL_LOOKUP_IN=dbp"});
    ASSERT_EQ(cycle(), 0);
    satpool_t *p = satpool_find("dbp");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(satpool_size(p), 4);
    EXPECT_EQ(p->flags, SATPOOL_THREADED);
    EXPECT_EQ(p->expire, 3600);
    EXPECT_TRUE(satpool_contains(p, "200"));
    EXPECT_FALSE(satpool_contains(p, "150"));
}

// The build of the new export fails; with no earlier good export the
// fallback has no pool either.
TEST_F(SatDbConfig, RowWithoutAddressFailsTheBuild) {
    start();
    root("INSERT INTO cfg_satpools (name, addressrange, disabled) VALUES ('bad', '123-45', 0)");
    cycle();
    EXPECT_EQ(satpool_find("bad"), nullptr);
}

}  // namespace
