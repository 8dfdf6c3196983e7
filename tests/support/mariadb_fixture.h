// mariadb_fixture: GoogleTest wrapping of the private MariaDB server.
//
// One server per test executable: a suite registers the environment once,
//     VORN_MARIADB_ENVIRONMENT();
// in one of its files, and each test that derives from MariadbTest gets a
// fresh database with its own password-protected user (`account`), dropped
// again after the test. A machine without the server binaries fails the
// tests that need it with the reason.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mariadb_server.h"

namespace vorntest {

class MariadbEnvironment : public ::testing::Environment {
public:
    // Started by the first test that needs it, so tests without a database
    // cost nothing.
    void SetUp() override {}
    void TearDown() override { instance().reset(); }

    // The shared server, started on first use; null when it cannot start
    // (start_error() says why).
    static mariadb_server *server() {
        auto &s = instance();
        if (!s && error().empty()) {
            auto fresh = std::make_unique<mariadb_server>();
            std::string why;
            if (fresh->start(&why))
                s = std::move(fresh);
            else
                error() = why.empty() ? "unknown failure" : why;
        }
        return s.get();
    }
    static const std::string &start_error() { return error(); }

private:
    static std::unique_ptr<mariadb_server> &instance() {
        static std::unique_ptr<mariadb_server> s;
        return s;
    }
    static std::string &error() {
        static std::string e;
        return e;
    }
};

class MariadbTest : public ::testing::Test {
protected:
    mariadb_server *server = nullptr;
    mariadb_account account;

    void SetUp() override {
        server = MariadbEnvironment::server();
        ASSERT_NE(server, nullptr)
            << "private MariaDB server: " << MariadbEnvironment::start_error();
        std::string why;
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(server->create_database(info ? info->name() : "db", &account, &why)) << why;
    }
    void TearDown() override {
        if (server && !account.database.empty()) server->drop_database(account);
    }
};

}  // namespace vorntest

#define VORN_MARIADB_ENVIRONMENT()                                                    \
    static ::testing::Environment *const vorn_mariadb_environment_ [[maybe_unused]] = \
        ::testing::AddGlobalTestEnvironment(new ::vorntest::MariadbEnvironment)
