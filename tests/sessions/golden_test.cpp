// The build of a dozen-connector configuration, line by line. With
// VORN_UPDATE_GOLDEN=1 the test writes the file instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/connector/connector.h"
#include "loader_fixture.h"

using loadtest::Loader;

TEST_F(Loader, GoldenDump) {
    std::string data = std::string(VORN_SOURCE_DIR) + "/tests/sessions/data/";
    ASSERT_EQ(load(conftest::slurp(data + "golden.cfg"), 0, 1), 0);
    std::string all;
    for (int i = 0; i < pbuf_size(connectors); i++)
        all += connector_dump(static_cast<connector_t *>(pbuf_getat(connectors, i)));
    if (getenv("VORN_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(data + "golden.txt", std::ios::binary) << all;
        GTEST_SKIP() << "golden file written";
    }
    EXPECT_EQ(all, conftest::slurp(data + "golden.txt"));
}
