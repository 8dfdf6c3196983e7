// Process-wide clean-up of the connector tests: joins the instance threads
// that ended after the last thread creation (the thread layer joins
// finished threads only at the next creation or at shutdown).
#include <gtest/gtest.h>

#include "foundation/threadtype.h"

namespace {

class ConnectorEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (zuvthread_count() > 0) zuvthread_shutdown();
    }
};

[[maybe_unused]] ::testing::Environment *const connector_environment =
    ::testing::AddGlobalTestEnvironment(new ConnectorEnvironment);

}  // namespace
