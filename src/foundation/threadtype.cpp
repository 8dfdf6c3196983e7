// The thread table, the creation handshake, joining of finished threads,
// cooperative shutdown and the stop-one-thread protocol.
#include "foundation/threadtype.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/dns.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

// Weak: a program that never resolves (and so never links the resolver)
// has no per-thread resolver state to close.
extern "C" void dns_cleanup_thread(void) __attribute__((weak));

extern "C" const char ZUVTHREAD_NOINIT_MSG[] = "zuvthread_create: tojoin is NULL\n";
extern "C" const char ZUVTHREAD_ABANDON_FMT[] = "%s: %d thread(s) still running, left to exit\n";
extern "C" const char ZUVTHREAD_CREATEFAIL_FMT[] =
    "%s: Could not create thread! Has system limits been reached? (%d)\n";

namespace {

constexpr const char MSG_INIT[] = "%s: enter\n";
constexpr const char MSG_CREATED[] = "%s: created thread %d: %p (%ld)\n";
constexpr const char MSG_CLOSING[] = "%s: worker for thread %08lx is closing down\n";
constexpr const char MSG_JOIN_NULL[] = "zuvthread_join: thread is null\n";
constexpr const char MSG_JOIN[] = "zuvthread_join: thread %p (%ld)\n";
constexpr const char MSG_JOINED[] = "zuvthread_join: ret=%d %p %d remains\n";
constexpr const char MSG_SHUTDOWN[] = "zuvthread_shutdown: enter\n";
constexpr const char MSG_SHUTDOWN_AFTER[] = "zuvthread_shutdown: after\n";
constexpr const char MSG_NOT_DEAD[] =
    "%s: Still not dead (in state %d - 0x%02x), waiting a while\n";
constexpr const char MSG_STOP_EXIT[] = "%s: exit after %d tries\n";

// Lock order: the creation lock (tojoin's permanentlock), then tablelock.
// `life` guards the existence of the layer (the three pointers below) and
// `orphans`: a thread may outlive zuvthread_shutdown and must then find the
// layer gone instead of touching freed state. It is taken before the creation
// lock (only by a starting thread's handshake), tablelock and tojoin's list
// mutex, and never while the creation lock is held.
std::mutex life;
list_t *tojoin = nullptr;           // finished threads to be joined
pbuf_t *zuvthread_table = nullptr;  // guarded by tablelock
mutex_t *tablelock = nullptr;
// Records of threads started without the layer: each belongs to its own
// (detached) thread, which frees it at its end.
std::vector<zuvthread_t *> orphans;

void zuvthread_free(void *p) {
    auto *rec = static_cast<zuvthread_t *>(p);
    if (!rec) return;
    zuv_free(rec->thread);
    zuv_free(rec);
}

int zuvthread_ispthread(const void *item, const void *arg) {
    return pthread_equal(*static_cast<const zuvthread_t *>(item)->thread,
                         *static_cast<const pthread_t *>(arg));
}

int zuvthread_find(const void *item, const void *arg) {
    return item == arg;
}

int ispthread_rw(void *item, void *arg) {
    return zuvthread_ispthread(item, arg);
}

// `life` stays held across the handshake: a shutdown right after the
// creation would otherwise destroy the creation lock under a thread that is
// about to take it. The creator never waits for `life` while it holds the
// creation lock, so this cannot deadlock.
void zuvthread_waitforcreate() {
    std::lock_guard<std::mutex> g(life);
    list_lock(tojoin);
    list_unlock(tojoin);
}

void zuvthread_join(zuvthread_t *rec) {
    if (!rec) {
        xlog(XLOG_ERROR, MSG_JOIN_NULL);
        return;
    }
    xlog(XLOG_DEBUG2, MSG_JOIN, static_cast<void *>(rec), static_cast<long>(*rec->thread));
    const int ret = pthread_join(*rec->thread, nullptr);
    if (ret == 0) list_extractbyfunc(tojoin, zuvthread_find, rec);
    mutex_lock(tablelock);
    pbuf_remove(zuvthread_table, rec);  // releases the record
    xlog(XLOG_DEBUG, MSG_JOINED, ret, static_cast<void *>(rec), pbuf_size(zuvthread_table));
    mutex_unlock(tablelock);
}

void zuvthread_joinzombies() {
    while (auto *rec = static_cast<zuvthread_t *>(list_extractfirst(tojoin))) zuvthread_join(rec);
}

// Whether rec is a live record of the calling thread: in the current table
// or among the orphans. A record that zuvthread_shutdown already released
// (the layer may even have been set up again since) is found in neither and
// is never dereferenced. Called with `life` held.
bool owns_record(zuvthread_t *rec, bool *orphan) {
    auto it = std::find(orphans.begin(), orphans.end(), rec);
    *orphan = it != orphans.end();
    if (*orphan) return true;
    if (!tablelock) return false;
    mutex_lock(tablelock);
    const bool found = pbuf_find(zuvthread_table, pbuf_cmp_pointer, rec) != nullptr &&
                       pthread_equal(*rec->thread, pthread_self());
    mutex_unlock(tablelock);
    return found;
}

void *zuvthread_worker(void *p) {
    auto *rec = static_cast<zuvthread_t *>(p);
    // Stopped cooperatively only: see threadtype.h.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    zuvthread_waitforcreate();

    zuvthread_func_t func;
    void *arg;
    {
        std::lock_guard<std::mutex> g(life);
        bool orphan;
        // Shut down before this thread got going: nothing left to run for.
        if (!owns_record(rec, &orphan)) return nullptr;
        func = rec->func;
        arg = rec->ptr;
    }

    const int result = func(arg, rec);

    xlog(XLOG_DEBUG2, MSG_CLOSING, "zuvthread_worker", static_cast<unsigned long>(pthread_self()));
    if (dns_cleanup_thread) dns_cleanup_thread();

    std::lock_guard<std::mutex> g(life);
    bool orphan;
    if (!owns_record(rec, &orphan)) return nullptr;  // released by zuvthread_shutdown
    if (orphan) {
        orphans.erase(std::find(orphans.begin(), orphans.end(), rec));
        zuvthread_free(rec);
    } else if (result != 0) {
        list_insertx(tojoin, rec);
    }
    // With result 0 the record stays in the table until shutdown.
    return nullptr;
}

void cancel_one(void *item, const void *) {
    auto *rec = static_cast<zuvthread_t *>(item);
    if (rec && rec->thread) pthread_cancel(*rec->thread);
}

}  // namespace

extern "C" {

void zuvthread_init(void) {
    xlog(XLOG_DEBUG, MSG_INIT, __func__);
    std::lock_guard<std::mutex> g(life);
    tojoin = list_create(LISTTYPE_LL, nullptr, nullptr);
    zuvthread_table = pbuf_create(256, 256, zuvthread_free);
    tablelock = mutex_create();
}

int zuvthread_create(zuvthread_func_t func, void *arg) {
    auto *rec = static_cast<zuvthread_t *>(zuv_calloc(1, sizeof(zuvthread_t)));
    rec->thread = static_cast<pthread_t *>(zuv_calloc(1, sizeof(pthread_t)));
    rec->ptr = arg;
    rec->func = func;

    list_t *creation;
    {
        std::lock_guard<std::mutex> g(life);
        creation = tojoin;
    }
    if (!creation) {
        xlog(XLOG_CRITICAL, ZUVTHREAD_NOINIT_MSG);
        std::lock_guard<std::mutex> g(life);
        orphans.push_back(rec);
        if (pthread_create(rec->thread, nullptr, zuvthread_worker, rec) != 0) {
            orphans.pop_back();
            xlog(XLOG_CRITICAL, ZUVTHREAD_CREATEFAIL_FMT, __func__, 0);
            zuvthread_free(rec);
            return -1;
        }
        pthread_detach(*rec->thread);
        return 0;
    }

    list_lock(creation);
    zuvthread_joinzombies();
    int rc = 0;
    if (pthread_create(rec->thread, nullptr, zuvthread_worker, rec) != 0) {
        mutex_lock(tablelock);
        const int n = pbuf_size(zuvthread_table);
        mutex_unlock(tablelock);
        xlog(XLOG_CRITICAL, ZUVTHREAD_CREATEFAIL_FMT, __func__, n);
        zuvthread_free(rec);
        rc = -1;
    } else {
        mutex_lock(tablelock);
        pbuf_append(zuvthread_table, rec);
        xlog(XLOG_DEBUG2, MSG_CREATED, __func__, pbuf_size(zuvthread_table),
             static_cast<void *>(rec), static_cast<long>(*rec->thread));
        mutex_unlock(tablelock);
    }
    list_unlock(creation);
    return rc;
}

void zuvthread_shutdown(void) {
    xlog(XLOG_DEBUG, MSG_SHUTDOWN);
    if (!tojoin) return;
    zuvthread_joinzombies();

    zuvthread_joinzombies();

    // No cancellation here: a thread could hold the log lock or a queue lock
    // and would take it along. Threads still registered are left to run out;
    // each finds its record gone when it ends.
    mutex_lock(tablelock);
    const int left = pbuf_size(zuvthread_table);
    mutex_unlock(tablelock);
    if (left > 0) xlog(XLOG_DEBUG, ZUVTHREAD_ABANDON_FMT, __func__, left);

    // From here on a thread still running finds the layer gone.
    std::lock_guard<std::mutex> g(life);
    // Records still on tojoin are also in the table, which releases them;
    // the list would release them a second time.
    while (list_extractfirst(tojoin)) {
    }
    list_destroy(tojoin);
    tojoin = nullptr;
    pbuf_free_ptr(&zuvthread_table);
    mutex_destroy(tablelock);
    tablelock = nullptr;
    xlog(XLOG_DEBUG, MSG_SHUTDOWN_AFTER);
}

void zuvthread_cancel(void *record, const void *ignored) {
    cancel_one(record, ignored);
}

int zuvthread_cancelpthread(pthread_t id) {
    std::lock_guard<std::mutex> g(life);
    if (!tojoin) return pthread_cancel(id);
    // Under the creation lock no zuvthread_create is joining zombies, and
    // under `life` no finishing thread is queueing itself.
    list_lock(tojoin);
    // A finished thread may still be queued for joining: its record must
    // leave the queue before the table releases it, and the thread, already
    // ended, is joined here (its id must not be used again after that).
    auto *done = static_cast<zuvthread_t *>(list_extractbyfunc(tojoin, zuvthread_ispthread, &id));
    int rc = 0;
    if (done) {
        pthread_join(*done->thread, nullptr);
        mutex_lock(tablelock);
        pbuf_remove(zuvthread_table, done);  // releases the record
        mutex_unlock(tablelock);
    } else {
        mutex_lock(tablelock);
        pbuf_removebyfunc(zuvthread_table, ispthread_rw, &id);
        mutex_unlock(tablelock);
        // Nobody joins it now; it frees its own resources when it ends.
        rc = pthread_cancel(id);
        pthread_detach(id);
    }
    list_unlock(tojoin);
    return rc;
}

int zuvthread_count(void) {
    std::lock_guard<std::mutex> g(life);
    if (!tablelock) return 0;
    mutex_lock(tablelock);
    const int n = pbuf_size(zuvthread_table);
    mutex_unlock(tablelock);
    return n;
}

void thread_signal_one(mutex_t *m, thread_state_t *state, list_t *l) {
    if (state) {
        mutex_lock(m);
        // A thread already dead is left as it is: with the stop bit added it
        // would no longer read as dead and the stopper would wait in vain.
        if (*state != ZUVTHREADSTATE_DEAD)
            *state = static_cast<thread_state_t>(*state | ZUVTHREAD_STOP);
        mutex_unlock(m);
    }
    list_wakeup(l);
}

void thread_wait_for_one(mutex_t *m, thread_state_t *state) {
    int tries = 0;
    while (tries < ZUVTHREAD_STOP_POLLS) {
        tries++;
        xpause(ZUVTHREAD_STOP_POLL_MS);
        if (!state) break;
        mutex_lock(m);
        const int s = *state;
        mutex_unlock(m);
        if (s == ZUVTHREADSTATE_DEAD) break;
        xlog(XLOG_DEBUG2, MSG_NOT_DEAD, __func__, s, s);
    }
    xlog(XLOG_DEBUG2, MSG_STOP_EXIT, __func__, tries);
}

void thread_stopone(mutex_t *m, thread_state_t *state, list_t *l) {
    thread_signal_one(m, state, l);
    thread_wait_for_one(m, state);
}

}  // extern "C"
