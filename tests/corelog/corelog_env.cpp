// Process-wide set-up of the log tests: the keyword registry, the private
// MariaDB server (started by the first test that needs it) and the join of
// the thread table at the end.
#include <gtest/gtest.h>

#include "message/qsp.h"
#include "foundation/threadtype.h"
#include "mariadb_fixture.h"

VORN_MARIADB_ENVIRONMENT();

namespace {

class CorelogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override {
        if (zuvthread_count() > 0) zuvthread_shutdown();
        qsp_options_shutdown();
    }
};

[[maybe_unused]] ::testing::Environment *const corelog_environment =
    ::testing::AddGlobalTestEnvironment(new CorelogEnvironment);

}  // namespace
