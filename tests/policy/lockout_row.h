// One row of the lock-out table for any protocol's login: six wrong
// passwords, then the right one refused alike until the lock passes, and
// no wrong answer before the failure delay. attempt(user, password) logs in
// once over the protocol (a fresh connection each time) and says whether
// it was accepted. The guard runs on a clock the row moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>

#include "policy/loginguard.h"

namespace lockout_row {

inline std::atomic<time_t> now{1000};
inline time_t clock() {
    return now.load();
}

inline void expect_lockout(const std::function<bool(const char *, const char *)> &attempt,
                           const char *user, const char *right) {
    now = 1000;
    loginguard_reset(clock);
    loginguard_set(5, 20, 60, 0);
    for (int i = 0; i < 6; i++) EXPECT_FALSE(attempt(user, "not-the-password")) << i;
    EXPECT_FALSE(attempt(user, right)) << "locked";
    now += 59;
    EXPECT_FALSE(attempt(user, right)) << "still locked";
    now += 1;
    EXPECT_TRUE(attempt(user, right)) << "lock passed";
    // A wrong password is answered only after the delay.
    loginguard_set(5, 20, 60, 0.3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(attempt(user, "not-the-password"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    loginguard_reset(nullptr);
    loginguard_configure(nullptr);
}

}  // namespace lockout_row
