// The login guard: failed logins counted per user name and per peer
// address, the lock-out that follows, the wrong-password answer a locked
// login gets, the failure delay (served with no lock held) and the refusal
// of a locked address at accept.
#include "policy/loginguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/user/usersession.h"
#include "foundation/lock.h"
#include "policy/access.h"
#include "policy/accesstype.h"

namespace {

std::atomic<time_t> fake_now{1000};
time_t fake_clock() {
    return fake_now.load();
}

class LoginGuard : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        fake_now = 1000;
        loginguard_reset(fake_clock);
        loginguard_set(5, 20, 60, 0);
        c_ = test_connector("guard" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0);
        char tmpl[] = "/tmp/vorn-guard-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string file = dir_ + "/users";
        std::ofstream(file) << "alice secret\nbob hunter2\n";
        ASSERT_EQ(accessuser_load(c_, file.c_str()), 0);
        cc_ = instance(0, "192.0.2.7");
    }
    void TearDown() override {
        for (auto *cc : instances_) {
            connector_logout(cc);
            connectorchild_destroy(cc);
        }
        accessuserholder_free(c_->auh);
        c_->auh = nullptr;
        loginguard_reset(nullptr);
        loginguard_configure(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    connectorchild_t *instance(int no, const char *ip) {
        connectorchild_t *cc = connectorchild_create(c_, no);
        mutex_lock(cc->userlock);
        cc->remoteip = strdup(ip);
        mutex_unlock(cc->userlock);
        auto *sin = reinterpret_cast<sockaddr_in *>(&cc->remoteaddr.addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin->sin_addr);
        cc->remoteaddr.addrlen = sizeof(sockaddr_in);
        instances_.push_back(cc);
        return cc;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::vector<connectorchild_t *> instances_;
    std::string dir_;
};

TEST_F(LoginGuard, WrongPasswordsLockTheNameUntilTheLockPasses) {
    for (int i = 0; i < 6; i++) EXPECT_EQ(accessuser_login(cc_, "alice", "guess"), 3) << i;
    // Locked: the right password gets the wrong-password answer, alike.
    EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 3);
    EXPECT_EQ(cc_get_au(cc_), nullptr);
    EXPECT_NE(cc_getstate(cc_), ZUVTHREADSTATE_BOUND);
    // From another address too: the name is locked, not the connection.
    connectorchild_t *other = instance(1, "192.0.2.8");
    EXPECT_EQ(accessuser_login(other, "alice", "secret"), 3);
    // Other names are served.
    EXPECT_EQ(accessuser_login(other, "bob", "hunter2"), 0);
    fake_now += 59;
    EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 3);
    fake_now += 1;
    EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
    EXPECT_NE(cc_get_au(cc_), nullptr);
}

TEST_F(LoginGuard, SuccessAndQuietTimeForgetFailures) {
    struct {
        int wrong;     // wrong passwords first
        time_t pause;  // seconds before the next wrong ones
        bool succeed_between;
        int result;  // of the right password at the end
    } cases[] = {
        {4, 0, false, 0},   // under the limit
        {5, 0, false, 3},   // the fifth locks
        {4, 0, true, 0},    // 4, success, 4: never 5 in a row
        {4, 60, false, 0},  // 4, a quiet minute, 4
        {4, 30, false, 3},  // 4, half a minute, 4: 8 in the window
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n++);
        loginguard_reset(fake_clock);
        for (int i = 0; i < c.wrong; i++) accessuser_login(cc_, "alice", "guess");
        if (c.pause > 0 || c.succeed_between) {
            fake_now += c.pause;
            if (c.succeed_between) {
                EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
            }
            for (int i = 0; i < c.wrong; i++) accessuser_login(cc_, "alice", "guess");
        }
        EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), c.result);
    }
}

TEST_F(LoginGuard, AnAddressTryingManyNamesIsRefusedAtAccept) {
    EXPECT_EQ(access_ok_for_anybody(cc_), 1);
    for (int i = 0; i < 20; i++) {
        std::string name = "user" + std::to_string(i);
        EXPECT_EQ(accessuser_login(cc_, name.c_str(), "x"), 3);
    }
    EXPECT_EQ(access_ok_for_anybody(cc_), 0);
    // Even a right login from there is refused; other addresses are served.
    EXPECT_EQ(accessuser_login(cc_, "bob", "hunter2"), 3);
    connectorchild_t *other = instance(1, "192.0.2.9");
    EXPECT_EQ(access_ok_for_anybody(other), 1);
    EXPECT_EQ(accessuser_login(other, "bob", "hunter2"), 0);
    fake_now += 60;
    EXPECT_EQ(access_ok_for_anybody(cc_), 1);
}

TEST_F(LoginGuard, ConnectorWithoutUsersIsNotGuarded) {
    ASSERT_EQ(accessuser_load(c_, nullptr), 0);
    for (int i = 0; i < 30; i++) EXPECT_EQ(accessuser_login(cc_, "x", "y"), 0);
    EXPECT_EQ(access_ok_for_anybody(cc_), 1);
}

// A failure is answered only after the delay, and the delay holds no lock:
// a right login on another instance of the connector finishes meanwhile.
TEST_F(LoginGuard, FailureAnsweredAfterTheDelayWithNoLockHeld) {
    loginguard_set(5, 20, 60, 0.3);
    connectorchild_t *other = instance(1, "192.0.2.8");
    std::atomic<bool> wrong_done{false};
    auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
        EXPECT_EQ(accessuser_login(cc_, "alice", "guess"), 3);
        wrong_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(accessuser_login(other, "alice", "secret"), 0);
    EXPECT_FALSE(wrong_done.load());
    t.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // A locked login waits as long.
    loginguard_set(1, 20, 60, 0.1);
    accessuser_login(cc_, "bob", "guess");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(accessuser_login(cc_, "bob", "hunter2"), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(LoginGuard, TablesStayBounded) {
    loginguard_set(3, 0, 60, 0);
    loginguard_failed("c", "victim", nullptr);
    loginguard_failed("c", "victim", nullptr);
    loginguard_failed("c", "victim", nullptr);
    ASSERT_EQ(loginguard_locked("c", "victim", nullptr), 1);
    // A flood of single failures under other names makes room by dropping
    // entries that lock nobody, never the lock.
    for (int i = 0; i < LOGINGUARD_MAX_ENTRIES + 100; i++)
        loginguard_failed("c", ("n" + std::to_string(i)).c_str(), nullptr);
    EXPECT_EQ(loginguard_locked("c", "victim", nullptr), 1);
    EXPECT_EQ(loginguard_locked("c", nullptr, ""), 0);
}

}  // namespace
