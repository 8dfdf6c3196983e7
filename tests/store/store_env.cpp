// Process-wide set-up of the store tests: the keyword registry, which the
// queue entries the stores pack and load need (vornd builds it first too),
// and the connector registry the loaders queue into, freed at the end.
#include <gtest/gtest.h>

#include "core/connector/connector.h"
#include "message/qsp.h"

namespace {

class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qsp_init_options(); }
    void TearDown() override {
        connectors_free();
        qsp_options_shutdown();
    }
};

[[maybe_unused]] ::testing::Environment *const store_environment =
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace
