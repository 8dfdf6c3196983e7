// Process-wide set-up of the SMPP tests: the keyword registry, as vornd
// builds it before its first configuration, and a fixed local time zone so
// that receipt dates read and written are the same on every machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "message/qsp.h"

namespace {

class SmppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        qsp_init_options();
    }
    void TearDown() override { qsp_options_shutdown(); }
};

[[maybe_unused]] ::testing::Environment *const smpp_environment =
    ::testing::AddGlobalTestEnvironment(new SmppEnvironment);

}  // namespace
