// Process-wide set-up of the protocol tests: the keyword registry (as vornd
// builds it before its first configuration), and at the end the join of
// instance threads that ended after the last thread creation.
#include <gtest/gtest.h>

#include "core/qsp.h"
#include "foundation/threadtype.h"

namespace {

class ProtocolEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override {
        if (zuvthread_count() > 0) zuvthread_shutdown();
        qsp_options_shutdown();
    }
};

[[maybe_unused]] ::testing::Environment *const protocol_environment =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnvironment);

}  // namespace
