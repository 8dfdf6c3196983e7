// Process-wide set-up of the store tests: the keyword registry, which the
// queue entries the stores pack and load need (vornd builds it first too).
#include <gtest/gtest.h>

#include "core/qsp.h"

namespace {

class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override { qsp_options_shutdown(); }
};

[[maybe_unused]] ::testing::Environment *const store_environment =
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace
