// Process-wide set-up of the message-core tests: the keyword registry (as
// vornd builds it before its first configuration) and, when
// VORN_TEST_TIME_OFFSET names a number of seconds, a shifted wall clock, so
// the whole suite also runs as on a gateway configured with TIME_OFFSET.
#include <gtest/gtest.h>

#include <cstdlib>

#include "message/qsp.h"
#include "foundation/timeutil.h"

namespace {

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char *offset = getenv("VORN_TEST_TIME_OFFSET"))
            set_time_offset(static_cast<int32_t>(strtol(offset, nullptr, 10)));
        qsp_init_options();
    }
    void TearDown() override {
        qsp_options_shutdown();
        set_time_offset(0);
    }
};

[[maybe_unused]] ::testing::Environment *const core_environment =
    ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

}  // namespace
