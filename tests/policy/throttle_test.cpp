// Throughput limiter: the waits of a direction per speed, the directions of
// a connector, the sustained-throttling report, and many threads sharing
// one limiter without queueing behind a sleeper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "foundation/timeutil.h"
#include "policy/throttle.h"

namespace {

timeval at(long secs, long usecs = 0) {
    timeval tv;
    tv_assign2(&tv, secs, usecs);
    return tv;
}

int pause_at(throttle1_t *t1, long secs, long usecs = 0) {
    timeval tv = at(secs, usecs);
    return throttle1_pause_required(t1, &tv);
}

// A test clock that the fake sleep moves forward.
std::atomic<long long> fake_us{0};
std::atomic<int> fake_sleeps{0};
void fake_now(timeval *tv) {
    long long us = fake_us.load();
    tv_assign2(tv, static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
}
void fake_sleep(int ms) {
    fake_sleeps++;
    fake_us += static_cast<long long>(ms) * 1000;
}

struct fake_clock {
    explicit fake_clock(long long start_us) {
        fake_us = start_us;
        fake_sleeps = 0;
        throttle_test_hooks = {fake_now, fake_sleep};
    }
    ~fake_clock() { throttle_test_hooks = {nullptr, nullptr}; }
};

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(Throttle, FiveASecondSpreadsTheBurst) {
    throttle1_t *t1 = throttle1_create(5);
    ASSERT_NE(t1, nullptr);
    for (int i = 0; i < 5; i++) EXPECT_EQ(pause_at(t1, 100, i * 100000), 0) << i;
    // The sixth leaves one second after the first, the seventh one second
    // after the second.
    EXPECT_EQ(pause_at(t1, 100, 500000), 500);
    EXPECT_EQ(pause_at(t1, 100, 500000), 600);
    // A message long after the ring's leaving times goes at once.
    EXPECT_EQ(pause_at(t1, 200), 0);
    throttle1_free(t1);
}

TEST(Throttle, SpeedZeroIsOneEveryTwoSeconds) {
    throttle1_t *t1 = throttle1_create(0);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->max, 1);
    EXPECT_EQ(t1->period, 2);
    EXPECT_EQ(pause_at(t1, 100), 0);
    EXPECT_EQ(pause_at(t1, 100), 2000);
    // The slot holds the leaving time (102): the next leaves at 104.
    EXPECT_EQ(pause_at(t1, 100), 4000);
    EXPECT_EQ(pause_at(t1, 105, 500000), 500);
    throttle1_free(t1);
}

TEST(Throttle, SpeedsWithoutLimit) {
    struct row {
        int speed;
        bool limited;
    } rows[] = {{-1, false},  {-5, false},   {0, true},      {1, true},
                {1999, true}, {2000, false}, {100000, false}};
    for (const row &r : rows) {
        throttle1_t *t1 = throttle1_create(r.speed);
        EXPECT_EQ(t1 != nullptr, r.limited) << r.speed;
        EXPECT_EQ(throttle1_pause_required(nullptr, nullptr), 0);
        throttle1_free(t1);
    }
    EXPECT_EQ(throttle_create(-1, -1), nullptr);
    throttle_t *t = throttle_create(2000, 2000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    {
        // No direction: never a wait.
        fake_clock clock(1000000000LL);
        for (int i = 0; i < 50; i++) throttle_control(t, THROTTLETYPE_SEND, "x");
        EXPECT_EQ(fake_sleeps.load(), 0);
    }
    throttle_destroy(t);
    EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
    throttle_control(nullptr, THROTTLETYPE_SEND, "x");
}

TEST(Throttle, DirectionsAreSeparate) {
    // THROUGHPUT 3 with THROUGHPUT_IN 10.
    throttle_t *t = throttle_create(10, 3);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 10);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 3);
    fake_clock clock(50LL * 1000000);
    for (int i = 0; i < 10; i++) throttle_check(t, THROTTLETYPE_RECEIVE, "c", nullptr);
    EXPECT_EQ(fake_sleeps.load(), 0);
    for (int i = 0; i < 3; i++) throttle_check(t, THROTTLETYPE_SEND, "c", nullptr);
    EXPECT_EQ(fake_sleeps.load(), 0);
    throttle_check(t, THROTTLETYPE_SEND, "c", nullptr);
    EXPECT_EQ(fake_sleeps.load(), 1);
    EXPECT_EQ(fake_us.load(), 51LL * 1000000);
    throttle_destroy(t);
}

TEST(Throttle, SetspeedAndUpdateKeepUnchangedRings) {
    throttle_t *t = throttle_setspeed(nullptr, THROTTLETYPE_SEND, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 4);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    EXPECT_EQ(throttle_setspeed(t, 7, 9), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 4);
    throttle1_t *out = t->throttle_out;
    EXPECT_EQ(throttle_update(t, 6, 4), t);
    EXPECT_EQ(t->throttle_out, out);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 6);
    throttle_update(t, 6, 8);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 8);
    throttle_destroy(t);
    throttle_t *n = throttle_update(nullptr, 1, -1);
    EXPECT_EQ(throttle_getspeed(n, THROTTLETYPE_RECEIVE), 1);
    throttle_destroy(n);
}

// Kept busy beyond its rate, a connector logs the warning once after the
// warning limit, and the reset line at the first message without a wait.
TEST(Throttle, SustainedThrottlingIsReportedOnceAndReset) {
    throttle_set_warning_limit(10);
    throttle_t *t = throttle_create(-1, 1);
    log_lines log;
    {
        fake_clock clock(1000LL * 1000000);
        // One a second for 15 seconds: 14 of them wait.
        for (int i = 0; i < 15; i++) throttle_control(t, THROTTLETYPE_SEND, "smsc");
        fake_us += 5LL * 1000000;
        throttle_control(t, THROTTLETYPE_SEND, "smsc");
        throttle_control(t, THROTTLETYPE_SEND, "smsc");  // no second reset line
    }
    std::string text = log.stop();
    EXPECT_EQ(count_of(text, "sustained (>10 secs) throttling active (type=connector:smsc)"), 1)
        << text;
    // Active from second 1000 (the first wait) to 1013 (the last): 14
    // seconds, 14 delayed messages.
    EXPECT_EQ(count_of(text,
                       "sustained throttling reset (type=connector:smsc), active for 14 "
                       "secs, 14 messages"),
              1)
        << text;
    throttle_destroy(t);
}

TEST(Throttle, UserLimiterIsNamedAsUser) {
    throttle_set_warning_limit(0);
    throttle_t *t = throttle_create(1, -1);
    log_lines log;
    {
        fake_clock clock(1000LL * 1000000);
        for (int i = 0; i < 4; i++) throttle_check(t, THROTTLETYPE_RECEIVE, nullptr, "alice");
    }
    throttle_destroy(t);  // the end of a reported throttling is logged
    std::string text = log.stop();
    EXPECT_NE(text.find("throttling active (type=user:alice)"), std::string::npos) << text;
    EXPECT_NE(text.find("sustained throttling reset (type=user:alice)"), std::string::npos);
    throttle_set_warning_limit(10);
}

// Threads sharing a limiter claim their slots and sleep without its lock:
// the rate holds over all of them, and a waiter told to stop returns at
// once although others sleep longer.
TEST(Throttle, SharedByThreads) {
    constexpr int SPEED = 200, THREADS = 4, EACH = 100;
    throttle_t *t = throttle_create(-1, SPEED);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([t] {
            for (int j = 0; j < EACH; j++) throttle_control(t, THROTTLETYPE_SEND, "shared");
        });
    for (auto &th : threads) th.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // 400 messages at 200 a second: the last leaves at least a second after
    // the first (less the millisecond the wait is rounded down by).
    EXPECT_GE(ms, (THREADS * EACH - SPEED) * 1000 / SPEED - 2);
    throttle_destroy(t);

    throttle_t *slow = throttle_create(-1, 1);
    throttle_control(slow, THROTTLETYPE_SEND, "slow");
    std::atomic<int> stop{0};
    std::thread sleeper([slow] { throttle_control(slow, THROTTLETYPE_SEND, "slow"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int early = -1;
    auto t0 = std::chrono::steady_clock::now();
    std::thread stopped([&] {
        early = throttle_check2(
            slow, THROTTLETYPE_SEND, "slow", nullptr,
            [](void *arg) { return static_cast<std::atomic<int> *>(arg)->load(); }, &stop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = 1;
    stopped.join();
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(early, 1);
    EXPECT_LT(waited, 900);  // its own wait was about two seconds
    sleeper.join();
    throttle_destroy(slow);
}
