#include "foundation/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A resource that knows whether it is handed out twice at once.
struct res_t {
    std::atomic<int> in_use{0};
    int signalled = 0;
    int id = 0;
};

struct counters_t {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> failures_left{0};  // creator fails this many times first
};

resource_t make_res(const void *arg) {
    auto *c = const_cast<counters_t *>(static_cast<const counters_t *>(arg));
    if (c->failures_left.load() > 0) {
        c->failures_left--;
        return nullptr;
    }
    auto *r = new res_t;
    r->id = ++c->created;
    return r;
}

counters_t *destroy_counters;  // set by each test before destruction can happen
void destroy_res(resource_t r) {
    if (destroy_counters) destroy_counters->destroyed++;
    delete static_cast<res_t *>(r);
}

void signal_res(void *item, void *) {
    static_cast<res_t *>(item)->signalled++;
}

std::string unique_name(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override { destroy_counters = &counters; }
    void TearDown() override {
        if (!name.empty()) pools_remove(name.c_str());
        destroy_counters = nullptr;
    }
    pool_t *make(int max) {
        name = unique_name("pool");
        return pool_create(name.c_str(), max, make_res, &counters, destroy_res);
    }
    counters_t counters;
    std::string name;
};

TEST_F(Pool, MissingObjectsAreNeutral) {
    EXPECT_EQ(pool_fetch(nullptr), nullptr);
    pool_release(nullptr, nullptr);
    pool_kill(nullptr, nullptr);
    pool_resize(nullptr, 3);
    pool_signal(nullptr, signal_res, nullptr);
    pool_clear(nullptr);
    EXPECT_EQ(pool_size(nullptr), 0);
    EXPECT_EQ(pool_size_locked(nullptr), 0);
    pools_remove("no such pool anywhere");
}

TEST_F(Pool, MissingNameBecomesSixteenHexDigits) {
    pool_t *p = pool_create(nullptr, 1, make_res, &counters, destroy_res);
    std::string n = vbuf_tostring(&p->name);
    name = n;
    ASSERT_EQ(n.size(), 16u);
    for (char c : n) EXPECT_TRUE(isdigit(c) || (c >= 'A' && c <= 'F')) << n;
}

TEST_F(Pool, LastReturnedIsHandedOutFirst) {
    pool_t *p = make(3);
    resource_t a = pool_fetch(p), b = pool_fetch(p);
    ASSERT_NE(a, b);
    pool_release(p, a);
    pool_release(p, b);
    EXPECT_EQ(pool_fetch(p), b);
    EXPECT_EQ(pool_fetch(p), a);
    EXPECT_EQ(counters.created.load(), 2);
    EXPECT_EQ(pool_size(p), 2);
    pool_release(p, a);
    pool_release(p, b);
}

TEST_F(Pool, FullPoolMakesFetcherWaitForARelease) {
    pool_t *p = make(2);
    resource_t a = pool_fetch(p);
    resource_t b = pool_fetch(p);
    ASSERT_TRUE(a && b);
    std::atomic<resource_t> got{nullptr};
    std::thread waiter([&] { got = pool_fetch(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);  // still waiting: nothing idle, maximum reached
    pool_release(p, b);
    waiter.join();
    EXPECT_EQ(got.load(), b);
    EXPECT_EQ(counters.created.load(), 2);
    pool_release(p, a);
    pool_release(p, got.load());
}

TEST_F(Pool, ConcurrentFetchersShareASmallPool) {
    pool_t *p = make(3);
    constexpr int threads = 12, rounds = 200;
    std::atomic<int> double_use{0}, missing{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                auto *r = static_cast<res_t *>(pool_fetch(p));
                if (!r) {
                    missing++;
                    continue;
                }
                if (r->in_use.exchange(1) != 0) double_use++;
                if (i % 7 == 0) std::this_thread::yield();
                r->in_use = 0;
                pool_release(p, r);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(double_use.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_LE(counters.created.load(), 3);
    EXPECT_EQ(pool_size(p), counters.created.load());
    EXPECT_EQ(p->available.used, pool_size(p));
    EXPECT_EQ(pbuf_size(&p->waiting), 0);
}

TEST_F(Pool, LoweredMaximumDestroysResourcesAsTheyComeBack) {
    pool_t *p = make(3);
    resource_t r[3];
    for (auto &x : r) x = pool_fetch(p);
    pool_resize(p, 1);
    EXPECT_EQ(pool_size(p), 3);  // nothing destroyed at once
    pool_release(p, r[0]);
    pool_release(p, r[1]);
    EXPECT_EQ(counters.destroyed.load(), 2);
    pool_release(p, r[2]);
    EXPECT_EQ(counters.destroyed.load(), 2);
    EXPECT_EQ(pool_size(p), 1);
    EXPECT_EQ(pool_fetch(p), r[2]);
    pool_release(p, r[2]);
}

TEST_F(Pool, SignalReachesIdleAtOnceAndBusyOnReturn) {
    pool_t *p = make(2);
    auto *busy = static_cast<res_t *>(pool_fetch(p));
    auto *idle = static_cast<res_t *>(pool_fetch(p));
    pool_release(p, idle);
    pool_signal(p, signal_res, nullptr);
    EXPECT_EQ(idle->signalled, 1);
    EXPECT_EQ(busy->signalled, 0);
    // Nothing is handed out until every resource had the signal.
    std::atomic<resource_t> got{nullptr};
    std::thread fetcher([&] { got = pool_fetch(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);
    pool_release(p, busy);
    fetcher.join();
    EXPECT_EQ(busy->signalled, 1);
    EXPECT_EQ(idle->signalled, 1);
    EXPECT_EQ(p->signal_func, nullptr);
    EXPECT_NE(got.load(), nullptr);
    pool_release(p, got.load());
}

TEST_F(Pool, KillingTheLastUnsignalledResourceEndsThePendingSignal) {
    pool_t *p = make(2);
    resource_t busy = pool_fetch(p);
    auto *idle = static_cast<res_t *>(pool_fetch(p));
    pool_release(p, idle);
    pool_signal(p, signal_res, nullptr);
    pool_kill(p, busy);  // it will never come back to be signalled
    EXPECT_EQ(pool_size(p), 1);
    EXPECT_EQ(counters.destroyed.load(), 1);
    EXPECT_EQ(p->signal_func, nullptr);
    EXPECT_EQ(pool_fetch(p), idle);
    pool_release(p, idle);
}

TEST_F(Pool, ClearDestroysIdleResources) {
    pool_t *p = make(3);
    resource_t r[3];
    for (auto &x : r) x = pool_fetch(p);
    for (auto &x : r) pool_release(p, x);
    pool_clear(p);
    EXPECT_EQ(pool_size(p), 0);
    EXPECT_EQ(counters.destroyed.load(), 3);
    EXPECT_EQ(p->maxsize, 0);
    EXPECT_EQ(pool_fetch(p), nullptr);  // maximum 0, nothing idle: at once
}

TEST_F(Pool, ClearLeavesBusyResourcesToTheirRelease) {
    pool_t *p = make(2);
    resource_t busy = pool_fetch(p);
    resource_t idle = pool_fetch(p);
    pool_release(p, idle);
    pool_clear(p);
    EXPECT_EQ(pool_size(p), 1);
    EXPECT_EQ(counters.destroyed.load(), 1);
    pool_release(p, busy);
    EXPECT_EQ(pool_size(p), 0);
    EXPECT_EQ(counters.destroyed.load(), 2);
}

TEST_F(Pool, FailingCreatorIsRetried) {
    pool_t *p = make(1);
    counters.failures_left = 1;
    resource_t r = pool_fetch(p);  // waits one second between the attempts
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(counters.failures_left.load(), 0);
    EXPECT_EQ(pool_size(p), 1);
    pool_release(p, r);
}

TEST_F(Pool, RecreatedNameRetiresOldPoolOnceItsResourcesAreBack) {
    pool_t *old = make(1);
    resource_t r = pool_fetch(old);
    std::atomic<resource_t> got{nullptr};
    std::thread waiter([&] { got = pool_fetch(old); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    counters_t fresh_counters;
    pool_t *fresh = pool_create(name.c_str(), 1, make_res, &fresh_counters, destroy_res);
    ASSERT_NE(fresh, old);
    EXPECT_EQ(counters.destroyed.load(), 0);  // the old pool is still in use
    pool_release(old, r);                     // wakes the waiter, still on the old pool
    waiter.join();
    EXPECT_EQ(got.load(), r);
    EXPECT_EQ(counters.destroyed.load(), 0);
    pool_release(old, got.load());  // the last one back: the old pool goes now
    EXPECT_EQ(counters.destroyed.load(), 1);
    resource_t n = pool_fetch(fresh);
    EXPECT_NE(n, nullptr);
    EXPECT_EQ(fresh_counters.created.load(), 1);
    pool_release(fresh, n);
}

TEST_F(Pool, RemovedIdlePoolGoesAtOnce) {
    pool_t *p = make(2);
    pool_release(p, pool_fetch(p));
    pools_remove(name.c_str());
    name.clear();
    EXPECT_EQ(counters.destroyed.load(), 1);
}

// Fetchers that leave a retired pool empty-handed at about the same moment:
// the last one out destroys the pool, so none may touch it after leaving.
// Several pools at once make the moments line up often enough for the
// sanitizers to see a late touch.
TEST(PoolRetire, FetchersLeavingARetiredPoolTogetherDoNotTouchItAfterwards) {
    constexpr int kPools = 8, kWaiters = 6;
    counters_t c;
    destroy_counters = &c;
    std::vector<pool_t *> pools;
    std::vector<resource_t> held;
    std::vector<std::thread> waiters;
    std::atomic<bool> go{false};
    for (int i = 0; i < kPools; i++) {
        pool_t *p = pool_create(unique_name("retire-race").c_str(), 1, make_res, &c, destroy_res);
        pools.push_back(p);
        held.push_back(pool_fetch(p));
        for (int w = 0; w < kWaiters; w++)
            waiters.emplace_back([p, &go] {
                while (!go.load()) std::this_thread::yield();
                EXPECT_EQ(pool_fetch(p), nullptr);
            });
    }
    go = true;  // all start waiting together, so all time out together
    // Every waiter must be inside pool_fetch before the pools go: one that
    // arrives later (a loaded machine) would fetch from a destroyed pool.
    for (pool_t *p : pools) {
        for (;;) {
            mutex_lock(p->lock);
            int inside = p->fetching;
            mutex_unlock(p->lock);
            if (inside == kWaiters) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (int i = 0; i < kPools; i++) {
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_appendbuf(&key, &pools[i]->name);
        pools_remove(vbuf_tostring(&key));  // retired, not idle: resource out, fetchers in
        vbuf_freeptr(&key);
    }
    // The pools' locks are held while the waiters' looks come due, so that
    // they all queue on the lock and leave one right after the other.
    for (int i = 0; i < kPools; i++) {
        mutex_lock(pools[i]->lock);
        // As pool_resize and pool_kill do. No wake-up: the waiters leave at
        // their next look.
        pools[i]->maxsize = 0;
        destroy_res(held[i]);
        pools[i]->size--;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (pool_t *p : pools) mutex_unlock(p->lock);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(c.destroyed.load(), kPools);
    destroy_counters = nullptr;
}

TEST(PoolRegistry, ShutdownDestroysEveryPool) {
    counters_t c;
    destroy_counters = &c;
    pool_t *a = pool_create(unique_name("shutdown-a").c_str(), 1, make_res, &c, destroy_res);
    pool_t *b = pool_create(unique_name("shutdown-b").c_str(), 1, make_res, &c, destroy_res);
    pool_release(a, pool_fetch(a));
    pool_release(b, pool_fetch(b));
    pools_shutdown();
    EXPECT_EQ(c.destroyed.load(), 2);
    destroy_counters = nullptr;
}

}  // namespace
