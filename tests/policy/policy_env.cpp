// Process-wide set-up of the policy tests: the keyword registry, which
// condition lines name their keys by; at the end the process-wide lists go.
#include <gtest/gtest.h>

#include "message/qsp.h"
#include "policy/acl.h"
#include "policy/conditions.h"

namespace {

class PolicyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override {
        filterlists_shutdown();
        acl_general_shutdown();
        qsp_options_shutdown();
    }
};

[[maybe_unused]] ::testing::Environment *const policy_environment =
    ::testing::AddGlobalTestEnvironment(new PolicyEnvironment);

}  // namespace

#include "mariadb_fixture.h"
VORN_MARIADB_ENVIRONMENT();
