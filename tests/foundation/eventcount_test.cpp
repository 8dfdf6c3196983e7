// The event count: a signaller that finds nobody asleep takes no lock, and
// no wake-up is lost, least of all one that lands between a sleeper's test
// and its sleep.
#include "foundation/eventcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Long enough never to run out in a correct run: a lost wake-up shows as a
// sleep that ends by time.
constexpr int NEVER_MS = 5000;

struct Waitable {
    zuvcond_t *cond = zuvcond_create();
    eventcount_t ec;
    std::atomic<bool> work{false};
    ~Waitable() { zuvcond_free(cond); }

    static bool ready(void *arg) { return static_cast<Waitable *>(arg)->work.exchange(false); }
    void signal() {
        work.store(true);
        eventcount_notify(&ec, cond);
    }
    int wait(int ms) {
        zuvcond_lock(cond);
        const int r = eventcount_wait_locked(&ec, cond, ms, ready, this);
        zuvcond_unlock(cond);
        return r;
    }
};

TEST(EventCount, NullsAreNeutral) {
    eventcount_notify(nullptr, nullptr);
    EXPECT_EQ(eventcount_wait_locked(nullptr, nullptr, 10, nullptr, nullptr), 1);
}

// Nobody announced: the signal takes no lock, so a signaller does not queue
// behind a busy waiter that holds the condition's lock for its whole pass.
TEST(EventCount, SignalWithoutSleeperTakesNoLock) {
    Waitable w;
    zuvcond_lock(w.cond);  // the busy waiter's pass
    std::thread t([&] { w.signal(); });
    t.join();  // would hang if the signal took the lock
    EXPECT_EQ(eventcount_wait_locked(&w.ec, w.cond, NEVER_MS, Waitable::ready, &w), 1)
        << "the pending work is seen without a sleep";
    zuvcond_unlock(w.cond);
}

// The work arrives after the sleeper tested and before it sleeps: the
// signaller finds the sleeper announced and waits for the condition's lock,
// which the sleep releases, so the signal reaches the sleeper.
TEST(EventCount, SignalBetweenTestAndSleepIsNotLost) {
    Waitable w;
    static Waitable *current;
    static std::thread *signaller;
    current = &w;
    std::thread t;
    signaller = &t;
    eventcount_before_sleep.store([](eventcount_t *) {
        *signaller = std::thread([] { current->signal(); });
        // The signal's store has happened: the test is past, the sleep ahead.
        while (!current->work.load()) std::this_thread::yield();
    });
    const int r = w.wait(NEVER_MS);
    eventcount_before_sleep.store(nullptr);
    t.join();
    EXPECT_EQ(r, 0) << "woken by the signal, not by the time running out";
}

// Many signallers against one thread that sleeps whenever it has caught up:
// every signal is seen, and none is slept through (ThreadSanitizer runs it).
TEST(EventCount, ManySignallersNoneSleptThrough) {
    Waitable w;
    constexpr int SIGNALLERS = 4, EACH = 5000;
    std::atomic<int> produced{0};
    std::atomic<int> timeouts{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        int consumed = 0;
        while (consumed < SIGNALLERS * EACH) {
            const int p = produced.load();
            if (consumed < p) {
                consumed = p;
                continue;
            }
            if (w.wait(NEVER_MS) < 0) timeouts++;
        }
        done = true;
    });
    std::vector<std::thread> producers;
    for (int i = 0; i < SIGNALLERS; i++)
        producers.emplace_back([&] {
            for (int k = 0; k < EACH; k++) {
                produced.fetch_add(1);
                w.signal();
            }
        });
    for (auto &p : producers) p.join();
    consumer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(timeouts.load(), 0);
}

}  // namespace
