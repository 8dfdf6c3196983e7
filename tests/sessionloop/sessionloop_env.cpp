// Process-wide clean-up of the session-layer tests: joins the instance and
// reader threads that ended after the last thread creation (the thread
// layer joins finished threads only at the next creation or at shutdown).
#include <gtest/gtest.h>

#include "foundation/threadtype.h"

namespace {

class SessionLoopEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (zuvthread_count() > 0) zuvthread_shutdown();
    }
};

[[maybe_unused]] ::testing::Environment *const sessionloop_environment =
    ::testing::AddGlobalTestEnvironment(new SessionLoopEnvironment);

}  // namespace
