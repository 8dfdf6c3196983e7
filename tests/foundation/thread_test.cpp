#include "foundation/threadtype.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "foundation/timeutil.h"

// Under ThreadSanitizer: the thread layer by design leaves threads that are
// still registered at shutdown to the process exit instead of joining them
// (see threadtype.h), which the sanitizer would report as leaks.
extern "C" const char *__tsan_default_options() {
    return "report_thread_leaks=0";
}

namespace {

// Waits (bounded) until pred() holds.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 500; i++) {
        if (pred()) return true;
        xpause(10);
    }
    return pred();
}

// Takes a raw mutex with a time limit, so that a deadlock fails the test
// instead of hanging it.
bool lock_within(pthread_mutex_t *m, int secs) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += secs;
    return pthread_mutex_timedlock(m, &ts) == 0;
}

class Thread : public ::testing::Test {
protected:
    void SetUp() override { zuvthread_init(); }
    void TearDown() override { zuvthread_shutdown(); }
};

std::atomic<int> seen_count{-1};
std::atomic<int> finished{0};

int note_table_and_return_one(void *, zuvthread_t *self) {
    seen_count = zuvthread_count();
    EXPECT_NE(self, nullptr);
    finished++;
    return 1;
}

int return_one(void *, zuvthread_t *) {
    return 1;
}

TEST_F(Thread, NewThreadFindsItselfRegistered) {
    seen_count = -1;
    finished = 0;
    ASSERT_EQ(zuvthread_create(note_table_and_return_one, nullptr), 0);
    ASSERT_TRUE(eventually([] { return finished.load() == 1; }));
    // The creator registered the record before the function could run.
    EXPECT_EQ(seen_count.load(), 1);
}

TEST_F(Thread, FinishedThreadIsJoinedByNextCreate) {
    finished = 0;
    ASSERT_EQ(zuvthread_create(note_table_and_return_one, nullptr), 0);
    ASSERT_TRUE(eventually([] { return finished.load() == 1; }));
    EXPECT_EQ(zuvthread_count(), 1);
    // Each creation joins every zombie first; once the first thread has
    // queued itself, the table holds only the newest thread.
    bool joined = false;
    for (int i = 0; i < 200 && !joined; i++) {
        ASSERT_EQ(zuvthread_create(return_one, nullptr), 0);
        joined = zuvthread_count() == 1;
        if (!joined) xpause(5);
    }
    EXPECT_TRUE(joined);
}

std::atomic<int> zero_done{0};
int return_zero(void *, zuvthread_t *) {
    zero_done++;
    return 0;
}

TEST_F(Thread, ZeroResultStaysRegisteredUntilShutdown) {
    zero_done = 0;
    ASSERT_EQ(zuvthread_create(return_zero, nullptr), 0);
    ASSERT_TRUE(eventually([] { return zero_done.load() == 1; }));
    xpause(20);
    ASSERT_EQ(zuvthread_create(return_one, nullptr), 0);
    EXPECT_GE(zuvthread_count(), 2);
}

// A service thread that follows the stop protocol.
struct Service {
    mutex_t *m = mutex_create();
    thread_state_t state = ZUVTHREADSTATE_NULL;
    list_t *work = list_create(LISTTYPE_LL, nullptr, nullptr);
    std::atomic<int> passes{0};
    ~Service() {
        list_destroy(work);
        mutex_destroy(m);
    }
};

int service_loop(void *arg, zuvthread_t *) {
    auto *s = static_cast<Service *>(arg);
    mutex_lock(s->m);
    s->state = ZUVTHREADSTATE_IDLE;
    mutex_unlock(s->m);
    for (;;) {
        mutex_lock(s->m);
        const bool stop = (s->state & ZUVTHREAD_STOP) != 0;
        mutex_unlock(s->m);
        if (stop) break;
        s->passes++;
        while (list_extractfirst(s->work)) {
        }
        list_timedwait(s->work, 1000);
    }
    mutex_lock(s->m);
    s->state = ZUVTHREADSTATE_DEAD;
    mutex_unlock(s->m);
    return 1;
}

TEST_F(Thread, StopOneStopsAServiceThread) {
    Service s;
    ASSERT_EQ(zuvthread_create(service_loop, &s), 0);
    ASSERT_TRUE(eventually([&] { return s.passes.load() > 0; }));
    thread_stopone(s.m, &s.state, s.work);
    EXPECT_EQ(s.state, ZUVTHREADSTATE_DEAD);
}

TEST_F(Thread, StopOneOnDeadThreadReturnsAfterFirstPoll) {
    mutex_t *m = mutex_create();
    thread_state_t state = ZUVTHREADSTATE_DEAD;
    list_t *l = list_create(LISTTYPE_LL, nullptr, nullptr);
    thread_stopone(m, &state, l);
    EXPECT_EQ(state, ZUVTHREADSTATE_DEAD);
    list_destroy(l);
    mutex_destroy(m);
}

// Shutdown while one thread keeps taking a lock around a sleep and another
// idles on a list: shutdown returns, cancels neither (the lock stays usable,
// the list's mutex free), and both can still end after the layer is gone.
struct Holder {
    mutex_t *m = mutex_create();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    ~Holder() { mutex_destroy(m); }
};

int hold_lock_loop(void *arg, zuvthread_t *) {
    auto *h = static_cast<Holder *>(arg);
    while (!h->stop) {
        mutex_lock(h->m);
        xpause(1);
        h->rounds++;
        mutex_unlock(h->m);
    }
    h->done = true;
    return 1;
}

struct Idler {
    list_t *l = list_create(LISTTYPE_LL, nullptr, nullptr);
    std::atomic<bool> waiting{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    ~Idler() { list_destroy(l); }
};

int idle_until_stopped(void *arg, zuvthread_t *) {
    auto *i = static_cast<Idler *>(arg);
    i->waiting = true;
    while (!i->stop) list_timedwait(i->l, 0);
    i->done = true;
    return 1;
}

std::atomic<pthread_t> finished_id;
int note_id_and_return_one(void *, zuvthread_t *) {
    finished_id = pthread_self();
    finished++;
    return 1;
}

// A finished thread waits on the join queue; dropping it by id must take it
// off that queue too, or the next creation joins a released record.
TEST_F(Thread, CancellingAFinishedQueuedThreadLeavesNothingToJoin) {
    finished = 0;
    ASSERT_EQ(zuvthread_create(note_id_and_return_one, nullptr), 0);
    ASSERT_TRUE(eventually([] { return finished.load() == 1; }));
    xpause(50);  // past the function's return: the record is queued for joining
    EXPECT_EQ(zuvthread_cancelpthread(finished_id.load()), 0);
    EXPECT_EQ(zuvthread_count(), 0);
    ASSERT_EQ(zuvthread_create(return_one, nullptr), 0);  // joins the zombies
    EXPECT_TRUE(eventually([] { return zuvthread_count() <= 1; }));
}

TEST(ThreadShutdown, CannotDeadlockOnHeldLocks) {
    zuvthread_init();
    Holder h;
    Idler idle;
    ASSERT_EQ(zuvthread_create(hold_lock_loop, &h), 0);
    ASSERT_EQ(zuvthread_create(idle_until_stopped, &idle), 0);
    ASSERT_TRUE(eventually([&] { return h.rounds.load() > 3 && idle.waiting.load(); }));

    zuvthread_shutdown();
    EXPECT_EQ(zuvthread_count(), 0);

    // The lock holder goes on and its lock is still usable.
    const int before = h.rounds.load();
    ASSERT_TRUE(eventually([&] { return h.rounds.load() > before; }));
    ASSERT_TRUE(lock_within(&h.m->mutex, 5));
    pthread_mutex_unlock(&h.m->mutex);
    ASSERT_TRUE(lock_within(&idle.l->nonempty->mutex, 5));
    pthread_mutex_unlock(&idle.l->nonempty->mutex);

    // Both end after the layer is gone without touching it.
    h.stop = true;
    idle.stop = true;
    list_wakeup(idle.l);
    ASSERT_TRUE(eventually([&] { return h.done.load() && idle.done.load(); }));
    xpause(20);
}

// A new layer after a shutdown is not confused by a thread of the old one.
TEST(ThreadShutdown, StragglerDoesNotDisturbANewLayer) {
    zuvthread_init();
    Idler idle;
    ASSERT_EQ(zuvthread_create(idle_until_stopped, &idle), 0);
    ASSERT_TRUE(eventually([&] { return idle.waiting.load(); }));
    zuvthread_shutdown();
    zuvthread_init();
    idle.stop = true;
    list_wakeup(idle.l);
    ASSERT_TRUE(eventually([&] { return idle.done.load(); }));
    xpause(20);
    EXPECT_EQ(zuvthread_count(), 0);
    ASSERT_EQ(zuvthread_create(return_one, nullptr), 0);
    EXPECT_EQ(zuvthread_count(), 1);
    zuvthread_shutdown();
}

// A thread created just before the shutdown may not yet have passed its
// start-up handshake on the creation lock when the layer is destroyed; it
// must then find the layer gone instead of locking a freed list.
std::atomic<int> late_started{0};
int count_late(void *, zuvthread_t *) {
    late_started++;
    return 1;
}

TEST(ThreadShutdown, ShutdownRightAfterCreateTouchesNothingFreed) {
    late_started = 0;
    for (int round = 0; round < 200; round++) {
        zuvthread_init();
        ASSERT_EQ(zuvthread_create(count_late, nullptr), 0);
        zuvthread_shutdown();
    }
    // Stragglers of every round end (or never start their function) on their
    // own; give them time so none outlives the test.
    xpause(100);
    EXPECT_LE(late_started.load(), 200);
}

std::atomic<bool> orphan_ran{false};
int note_ran(void *, zuvthread_t *) {
    orphan_ran = true;
    return 1;
}

TEST(ThreadNoInit, CreateWithoutInitStillRuns) {
    orphan_ran = false;
    EXPECT_STREQ(ZUVTHREAD_NOINIT_MSG, "zuvthread_create: tojoin is NULL\n");
    ASSERT_EQ(zuvthread_create(note_ran, nullptr), 0);
    ASSERT_TRUE(eventually([] { return orphan_ran.load(); }));
    EXPECT_EQ(zuvthread_count(), 0);
    xpause(20);  // let the detached thread free its record
}

TEST(ThreadNoInit, ShutdownWithoutInitIsHarmless) {
    zuvthread_shutdown();
}

}  // namespace
