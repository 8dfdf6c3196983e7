// Process-wide set-up of the SMTP server tests: the keyword registry and
// the SMTP driver.
#include <gtest/gtest.h>

#include "message/qsp.h"
#include "smtp/server.h"

namespace {

class SmtpdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qsp_init_options();
        smtp_server_register();
    }
    void TearDown() override { qsp_options_shutdown(); }
};

[[maybe_unused]] ::testing::Environment *const smtpd_environment =
    ::testing::AddGlobalTestEnvironment(new SmtpdEnvironment);

}  // namespace
