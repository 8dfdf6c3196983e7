// Process-wide set-up of the message-core tests: the keyword registry (as
// vornd builds it before its first configuration) and, when
// VORN_TEST_TIME_OFFSET names a number of seconds, a shifted wall clock, so
// the whole suite also runs as on a gateway configured with TIME_OFFSET.
// Every run gets a spool directory of its own: the suite runs as several
// processes at once (each test alone, and the shifted runs), and stores a
// test opens without naming a directory would otherwise meet in the
// working directory and find each other's locks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "message/qsp.h"
#include "config/settings.h"
#include "foundation/lock.h"
#include "foundation/timeutil.h"

namespace {

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char *offset = getenv("VORN_TEST_TIME_OFFSET"))
            set_time_offset(static_cast<int32_t>(strtol(offset, nullptr, 10)));
        qsp_init_options();
        char tmpl[] = "/tmp/vorn-coretest-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
            spooldir = xstrdup(tmpl);
        }
    }
    void TearDown() override {
        qsp_options_shutdown();
        set_time_offset(0);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

private:
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment *const core_environment =
    ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

}  // namespace
