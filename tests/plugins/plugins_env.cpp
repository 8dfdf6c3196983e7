// Process-wide set-up of the plug-in tests: the keyword registry, as vornd
// builds it before its first configuration.
#include <gtest/gtest.h>

#include "message/qsp.h"

namespace {

class PluginsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override { qsp_options_shutdown(); }
};

[[maybe_unused]] ::testing::Environment *const plugins_environment =
    ::testing::AddGlobalTestEnvironment(new PluginsEnvironment);

}  // namespace
