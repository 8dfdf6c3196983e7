#include "foundation/lock.h"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(Lock, NullObjectsAreIgnored) {
    mutex_lock(nullptr);
    mutex_unlock(nullptr);
    mutex_unlock_ptr(nullptr);
    mutex_destroy(nullptr);
    rwlock_readlock(nullptr);
    rwlock_writelock(nullptr);
    rwlock_unlock_reader(nullptr);
    rwlock_unlock_writer_ptr(nullptr);
    rwlock_free(nullptr);
    zuvcond_lock(nullptr);
    zuvcond_signal(nullptr);
    zuvcond_signal_locked(nullptr);
    zuvcond_broadcast_locked(nullptr);
    zuvcond_unlock_ptr(nullptr);
    zuvcond_free(nullptr);
    EXPECT_EQ(zuvcond_wait(nullptr, 10), 0);
    EXPECT_EQ(refcounter_get(nullptr, nullptr), nullptr);
    refobj_release(nullptr);
    refobj_release_ptr(nullptr);
    refcounter_free(nullptr);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    zuv_free_ptr(nullptr);
    free_char_ptr(nullptr);
    matcher_free_match_data_ptr(nullptr);
    matcher_pcre2_code_free_ptr(nullptr);
    mutex_t *m = nullptr;
    mutex_unlock_ptr(&m);
}

TEST(Lock, MutexGuardsCounterAcrossThreads) {
    mutex_t *m = mutex_create();
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                mutex_lock(m);
                counter++;
                mutex_unlock(m);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    mutex_lock(m);
    mutex_t *held = m;
    mutex_unlock_ptr(&held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0);  // really released
    mutex_unlock(m);
    mutex_destroy(m);
}

// The one-word lock: exclusion under contention (a broken one loses
// increments, and ThreadSanitizer sees the race), a waiter that went to
// sleep is woken by the unlock, and zeroed memory is a free lock.
TEST(Lock, WordlockGuardsCounterAndWakesASleeper) {
    wordlock_t l{};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                wordlock_lock(&l);
                counter++;
                wordlock_unlock(&l);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(l.state.load(), 0u);

    wordlock_lock(&l);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        wordlock_lock(&l);
        got = true;
        wordlock_unlock(&l);
    });
    // The waiter has marked the lock awaited: it sleeps or is about to.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (l.state.load() != 2 && std::chrono::steady_clock::now() < until) sched_yield();
    EXPECT_EQ(l.state.load(), 2u);
    EXPECT_FALSE(got.load());
    wordlock_unlock(&l);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(l.state.load(), 0u);
    wordlock_lock(nullptr);
    wordlock_unlock(nullptr);
}

TEST(Lock, RwlockSharedAndExclusive) {
    rwlock_t *l = rwlock_create();
    rwlock_readlock(l);
    rwlock_readlock(l);
    EXPECT_EQ(pthread_rwlock_trywrlock(&l->lock), EBUSY);
    rwlock_unlock_reader(l);
    rwlock_t *r = l;
    rwlock_unlock_reader_ptr(&r);
    EXPECT_EQ(r, nullptr);
    rwlock_writelock(l);
    EXPECT_EQ(pthread_rwlock_tryrdlock(&l->lock), EBUSY);
    rwlock_unlock_writer(l);
    rwlock_free(l);
}

TEST(Lock, CondWaitTimesOutAndWakes) {
    zuvcond_t *c = zuvcond_create();
    zuvcond_lock(c);
    EXPECT_EQ(zuvcond_wait(c, 20), ETIMEDOUT);
    zuvcond_unlock(c);

    // Unlimited wait (msecs 0) ends when signalled; the flag guards against
    // spurious wake-ups as every caller must.
    bool ready = false;
    std::thread signaller([&] {
        zuvcond_lock(c);
        ready = true;
        zuvcond_signal_locked(c);
        zuvcond_unlock(c);
    });
    zuvcond_lock(c);
    while (!ready) EXPECT_EQ(zuvcond_wait(c, 0), 0);
    zuvcond_unlock(c);
    signaller.join();

    int woken = 0;
    bool go = false;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            zuvcond_lock(c);
            while (!go) zuvcond_wait(c, 5000);
            woken++;
            zuvcond_unlock(c);
        });
    zuvcond_lock(c);
    go = true;
    zuvcond_broadcast_locked(c);
    zuvcond_unlock(c);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken, 3);
    zuvcond_signal(c);  // nobody waiting: harmless
    zuvcond_free(c);
}

// Timed waits are measured on the monotonic clock, so that a step of the
// wall clock neither stretches nor cuts them: a condition made for that clock
// times out after its milliseconds (a deadline on the wall clock would lie
// decades ahead on it). A late signal rescues the test if it would hang.
TEST(Lock, TimedWaitsRunOnTheMonotonicClock) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    zuvcond_t *c = zuvcond_create();

    std::atomic<bool> done{false};
    std::thread rescue([&] {
        for (int i = 0; i < 300 && !done.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_mutex_lock(&mutex);
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
        zuvcond_signal(c);
    });
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pthread_mutex_lock(&mutex);
    int rc = vorn_cond_locked_wait(&cond, &mutex, 50);
    pthread_mutex_unlock(&mutex);
    zuvcond_lock(c);
    int rc2 = vorn_cond_locked_wait(&c->cond, &c->mutex, 50);  // zuvcond_create's clock
    zuvcond_unlock(c);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    done = true;
    rescue.join();
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_EQ(rc2, ETIMEDOUT);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 2);
    pthread_cond_destroy(&cond);
    zuvcond_free(c);
}

TEST(Lock, TimespecArithmetic) {
    struct AddCase {
        time_t sec;
        long nsec;
        long add_secs, add_usecs;
        time_t want_sec;
        long want_nsec;
    } adds[] = {
        {5, 999999999, 0, 1, 6, 999},
        {5, 0, 2, 2500000, 9, 500000000},
        {5, 500, 0, 0, 5, 500},
        {5, 0, 0, -1, 4, 999999000},
    };
    for (const auto &c : adds) {
        struct timespec ts = {c.sec, c.nsec};
        timespec_add(&ts, c.add_secs, c.add_usecs);
        EXPECT_EQ(ts.tv_sec, c.want_sec);
        EXPECT_EQ(ts.tv_nsec, c.want_nsec);
    }
    struct timespec from = {10, 900000000}, to = {12, 100000000}, diff;
    timespec_diff(&from, &to, &diff);
    EXPECT_EQ(diff.tv_sec, 1);
    EXPECT_EQ(diff.tv_nsec, 200000000);
    timespec_diff(&to, &to, &diff);
    EXPECT_EQ(diff.tv_sec, 0);
    EXPECT_EQ(diff.tv_nsec, 0);
}

struct Payload {
    int value;
    int *frees;
};

void free_payload(void *p) {
    auto *pl = static_cast<Payload *>(p);
    (*pl->frees)++;
    delete pl;
}

TEST(Lock, HolderReplacementReleasesEachPayloadOnce) {
    int frees1 = 0, frees2 = 0, frees3 = 0;
    refcounter_t *rc = refcounter_create(new Payload{1, &frees1}, free_payload);
    void *p = nullptr;
    refobj_t *v1 = refcounter_get(rc, &p);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(static_cast<Payload *>(p)->value, 1);
    EXPECT_EQ(refobj_refs(v1), 1);

    refcounter_set(rc, new Payload{2, &frees2}, free_payload);
    EXPECT_EQ(frees1, 0);  // the reader still holds version 1
    EXPECT_EQ(static_cast<Payload *>(p)->value, 1);
    EXPECT_TRUE(refobj_replaced(v1));

    // A second replacement before the release must not touch version 1.
    refcounter_set(rc, new Payload{3, &frees3}, free_payload);
    EXPECT_EQ(frees1, 0);
    EXPECT_EQ(frees2, 1);  // nobody held version 2: released at once

    void *q = nullptr;
    refobj_t *v3 = refcounter_get(rc, &q);
    EXPECT_EQ(static_cast<Payload *>(q)->value, 3);
    refobj_release_ptr(&v1);
    EXPECT_EQ(v1, nullptr);
    EXPECT_EQ(frees1, 1);
    refobj_release(v3);  // current version: stays
    EXPECT_EQ(frees3, 0);
    refcounter_free(rc);
    EXPECT_EQ(frees3, 1);
    EXPECT_EQ(frees1, 1);
    EXPECT_EQ(frees2, 1);
}

TEST(Lock, EmptyHolderAndPlainRelease) {
    refcounter_t *rc = refcounter_create(nullptr, nullptr);
    void *p = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(refcounter_get(rc, &p), nullptr);
    EXPECT_EQ(p, reinterpret_cast<void *>(0x1));   // left untouched
    refcounter_set(rc, strdup("plain"), nullptr);  // plain memory release
    refobj_t *v = refcounter_get(rc, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(static_cast<char *>(v->p), "plain");
    EXPECT_EQ(refcounter_is_current(rc, v), 1);
    refcounter_set(rc, nullptr, nullptr);
    EXPECT_EQ(refcounter_is_current(rc, v), 0);
    EXPECT_EQ(refcounter_is_current(rc, nullptr), 0);
    EXPECT_EQ(refcounter_is_current(nullptr, v), 0);
    EXPECT_EQ(refcounter_get(rc, &p), nullptr);
    refobj_release(v);  // last reference frees it (ASan checks the leak)
    refcounter_free(rc);
}

TEST(Lock, HolderUnderConcurrentReplacement) {
    std::atomic<int> frees{0};
    static std::atomic<int> *g_frees;
    g_frees = &frees;
    auto free_counted = [](void *p) {
        (*g_frees)++;
        free(p);
    };
    refcounter_t *rc = refcounter_create(malloc(16), free_counted);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Readers take no lock: more of them than stripes share a count, and
    // every one may be caught between its announcement and its count.
    for (int t = 0; t < REFCOUNTER_STRIPES + 2; t++)
        readers.emplace_back([&] {
            while (!stop) {
                void *p = nullptr;
                refobj_t *v = refcounter_get(rc, &p);
                if (v != nullptr) memset(p, 0x5a, 16);  // ASan: must still be alive
                refobj_release(v);
                // More readers than cores: one preempted between its
                // announcement and its count holds the replacement until it
                // runs again, so a reader that never yields would make
                // every replacement wait a whole round of the scheduler.
                std::this_thread::yield();
            }
        });
    for (int i = 0; i < 2000; i++) refcounter_set(rc, malloc(16), free_counted);
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(frees.load(), 2000);
    refcounter_free(rc);
    EXPECT_EQ(frees.load(), 2001);
}

// A holder emptied and filled again while readers read: one that finds it
// empty takes nothing, one that found a version keeps it alive until it
// lets it go.
TEST(Lock, HolderEmptiedWhileRead) {
    static std::atomic<int> frees{0};
    auto free_counted = [](void *p) {
        frees++;
        free(p);
    };
    refcounter_t *rc = refcounter_create(nullptr, free_counted);
    std::atomic<bool> stop{false};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop) {
                void *p = nullptr;
                refobj_t *v = refcounter_get(rc, &p);
                if (v != nullptr) {
                    memset(p, 0x5a, 16);  // ASan: must still be alive
                    found++;
                }
                refobj_release(v);
                std::this_thread::yield();
            }
        });
    int made = 0;
    for (int i = 0; i < 400 || found.load() == 0; i++) {
        const bool empty = i % 2 == 0;
        refcounter_set(rc, empty ? nullptr : malloc(16), free_counted);
        made += empty ? 0 : 1;
    }
    refcounter_set(rc, nullptr, nullptr);
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(frees.load(), made);
    refcounter_free(rc);
}

TEST(Lock, MemoryWrappers) {
    char *s = xstrdup("copy");
    EXPECT_STREQ(s, "copy");
    free_char_ptr(&s);
    EXPECT_EQ(s, nullptr);
    int *n = static_cast<int *>(zuv_calloc(4, sizeof(int)));
    EXPECT_EQ(n[3], 0);
    n = static_cast<int *>(xrealloc(n, 16, 64));
    n[15] = 1;
    zuv_free_ptr(&n);
    EXPECT_EQ(n, nullptr);
    void *b = zuv_realloc(zuv_malloc(8), 32);
    zuv_free(b);

    int err;
    PCRE2_SIZE off;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("a+"), PCRE2_ZERO_TERMINATED, 0,
                                     &err, &off, nullptr);
    ASSERT_NE(code, nullptr);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    matcher_free_match_data_ptr(&md);
    matcher_pcre2_code_free_ptr(&code);
    EXPECT_EQ(md, nullptr);
    EXPECT_EQ(code, nullptr);
}

}  // namespace

namespace {

// A lock that cannot be taken must not let the caller run unguarded.
TEST(LockDeathTest, FailedLockEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mutex_t m;
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
            pthread_mutex_init(&m.mutex, &attr);
            mutex_lock(&m);
            mutex_lock(&m);  // EDEADLK on an error-checking mutex
        },
        "mutex_lock: failed, rc = ");
}

}  // namespace
