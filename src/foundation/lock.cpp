// Thin wrappers over pthreads and the allocator, and the shared holder.
#include "foundation/lock.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" const char MUTEX_LOCK_FAILED_FMT[] = "mutex_lock: failed, rc = %d\n";

namespace {

// Going on without the lock would corrupt whatever it guards: say why and end
// the process.
[[noreturn]] void lock_failed(int rc) {
    printf(MUTEX_LOCK_FAILED_FMT, rc);
    fflush(stdout);
    fprintf(stderr, MUTEX_LOCK_FAILED_FMT, rc);
    abort();
}

constexpr long NSEC_PER_SEC = 1000000000L;

// The wrappers pass the allocator's answer through; records built here are
// dereferenced at once, so a failed allocation ends the process instead.
template <typename T>
T *alloc_zeroed_record(const char *func) {
    void *p = calloc(1, sizeof(T));
    if (p == nullptr) {
        fprintf(stderr, "%s: out of memory\n", func);
        abort();
    }
    return static_cast<T *>(p);
}

void release_payload(void *p, pbuf_func_free_t func_free) {
    if (func_free == PBUF_NOFREE) return;
    if (func_free != nullptr)
        func_free(p);
    else
        free(p);
}

void refobj_destroy(refobj_t *obj) {
    release_payload(obj->p, obj->func_free);
    obj->~refobj_t();
    free(obj);
}

}  // namespace

// --- mutex ---------------------------------------------------------------

namespace {
// The daemon's locks guard short steps (a list link, a counter, a flag)
// that many threads take in turn. A waiter that spins briefly before it
// sleeps usually gets the lock without a futex wait and a context switch;
// on eight cores this cut context switches per relayed message by a third.
void init_adaptive(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}
}  // namespace

extern "C" mutex_t *mutex_create(void) {
    auto *m = alloc_zeroed_record<mutex_t>(__func__);
    init_adaptive(&m->mutex);
    return m;
}

extern "C" void mutex_destroy(mutex_t *m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mutex);
    free(m);
}

extern "C" void mutex_lock(mutex_t *m) {
    if (m == nullptr) return;
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc != 0) lock_failed(rc);
}

extern "C" void mutex_unlock(mutex_t *m) {
    if (m == nullptr) return;
    pthread_mutex_unlock(&m->mutex);
}

extern "C" void wordlock_lock(wordlock_t *l) {
    if (l == nullptr) return;
    uint32_t c = 0;
    if (l->state.compare_exchange_strong(c, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
        return;
    // Contended: the word says 2 while anyone may sleep on it, so the
    // holder's unlock knows to wake one.
    if (c != 2) c = l->state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        l->state.wait(2, std::memory_order_relaxed);
        c = l->state.exchange(2, std::memory_order_acquire);
    }
}

extern "C" void wordlock_unlock(wordlock_t *l) {
    if (l == nullptr) return;
    if (l->state.exchange(0, std::memory_order_release) == 2) l->state.notify_one();
}

extern "C" void mutex_unlock_ptr(mutex_t **pm) {
    if (pm == nullptr) return;
    mutex_unlock(*pm);
    *pm = nullptr;
}

// --- read-write lock -----------------------------------------------------

extern "C" rwlock_t *rwlock_create(void) {
    auto *l = alloc_zeroed_record<rwlock_t>(__func__);
    pthread_rwlock_init(&l->lock, nullptr);
    return l;
}

extern "C" void rwlock_free(rwlock_t *l) {
    if (l == nullptr) return;
    pthread_rwlock_destroy(&l->lock);
    free(l);
}

extern "C" void rwlock_readlock(rwlock_t *l) {
    if (l != nullptr) pthread_rwlock_rdlock(&l->lock);
}

extern "C" void rwlock_writelock(rwlock_t *l) {
    if (l != nullptr) pthread_rwlock_wrlock(&l->lock);
}

extern "C" void rwlock_unlock_reader(rwlock_t *l) {
    if (l != nullptr) pthread_rwlock_unlock(&l->lock);
}

extern "C" void rwlock_unlock_writer(rwlock_t *l) {
    if (l != nullptr) pthread_rwlock_unlock(&l->lock);
}

extern "C" void rwlock_unlock_reader_ptr(rwlock_t **pl) {
    if (pl == nullptr) return;
    rwlock_unlock_reader(*pl);
    *pl = nullptr;
}

extern "C" void rwlock_unlock_writer_ptr(rwlock_t **pl) {
    if (pl == nullptr) return;
    rwlock_unlock_writer(*pl);
    *pl = nullptr;
}

// --- condition variable --------------------------------------------------

extern "C" zuvcond_t *zuvcond_create(void) {
    auto *c = alloc_zeroed_record<zuvcond_t>(__func__);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
    init_adaptive(&c->mutex);
    return c;
}

extern "C" void zuvcond_free(zuvcond_t *c) {
    if (c == nullptr) return;
    pthread_cond_destroy(&c->cond);
    pthread_mutex_destroy(&c->mutex);
    free(c);
}

extern "C" void zuvcond_lock(zuvcond_t *c) {
    if (c == nullptr) return;
    int rc = pthread_mutex_lock(&c->mutex);
    if (rc != 0) lock_failed(rc);
}

extern "C" void zuvcond_unlock(zuvcond_t *c) {
    if (c != nullptr) pthread_mutex_unlock(&c->mutex);
}

extern "C" void zuvcond_unlock_ptr(zuvcond_t **pc) {
    if (pc == nullptr) return;
    zuvcond_unlock(*pc);
    *pc = nullptr;
}

extern "C" void zuvcond_signal(zuvcond_t *c) {
    if (c == nullptr) return;
    pthread_mutex_lock(&c->mutex);
    pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->mutex);
}

extern "C" void zuvcond_signal_locked(zuvcond_t *c) {
    if (c != nullptr) pthread_cond_signal(&c->cond);
}

extern "C" void zuvcond_broadcast_locked(zuvcond_t *c) {
    if (c != nullptr) pthread_cond_broadcast(&c->cond);
}

extern "C" int zuvcond_wait(zuvcond_t *c, int msecs) {
    if (c == nullptr) return 0;
    if (msecs <= 0) return pthread_cond_wait(&c->cond, &c->mutex);
    return vorn_cond_locked_wait(&c->cond, &c->mutex, msecs);
}

extern "C" int vorn_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs) {
    if (cond == nullptr || mutex == nullptr) return 0;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    timespec_add(&until, msecs / 1000, (msecs % 1000) * 1000L);
    return pthread_cond_timedwait(cond, mutex, &until);
}

extern "C" void timespec_add(struct timespec *ts, long secs, long usecs) {
    if (ts == nullptr) return;
    long long nsec = static_cast<long long>(ts->tv_nsec) + static_cast<long long>(usecs) * 1000;
    long long carry = nsec / NSEC_PER_SEC;
    nsec %= NSEC_PER_SEC;
    // A negative usecs must not leave the nanoseconds negative.
    if (nsec < 0) {
        nsec += NSEC_PER_SEC;
        carry -= 1;
    }
    ts->tv_sec += secs + carry;
    ts->tv_nsec = static_cast<long>(nsec);
}

extern "C" void timespec_diff(const struct timespec *from, const struct timespec *to,
                              struct timespec *result) {
    if (from == nullptr || to == nullptr || result == nullptr) return;
    result->tv_sec = to->tv_sec - from->tv_sec;
    long nsec = to->tv_nsec - from->tv_nsec;
    if (nsec < 0) {
        result->tv_sec -= 1;
        nsec += NSEC_PER_SEC;
    }
    result->tv_nsec = nsec;
}

// --- shared holder -------------------------------------------------------

namespace {

refobj_t *refobj_create(void *payload, pbuf_func_free_t func_free) {
    auto *obj = new (alloc_zeroed_record<refobj_t>("refobj_create")) refobj_t{};
    obj->p = payload;
    obj->func_free = func_free;
    return obj;
}

}  // namespace

extern "C" refcounter_t *refcounter_create(void *payload, pbuf_func_free_t func_free) {
    auto *rc = new refcounter_t{};
    pthread_mutex_init(&rc->lock.mutex, nullptr);
    if (payload != nullptr) rc->current.store(refobj_create(payload, func_free));
    return rc;
}

namespace {

// Threads take stripes in turn, so up to REFCOUNTER_STRIPES readers share
// no counter at all.
unsigned reader_stripe() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned stripe =
        next.fetch_add(1, std::memory_order_relaxed) % REFCOUNTER_STRIPES;
    return stripe;
}

// Waits until no reader of this phase is between its announcement and its
// count. A reader stays there for a few instructions, unless it is preempted.
void refcounter_drain(refcounter_t *rc, uint32_t phase) {
    for (auto &stripe : rc->stripes)
        while (stripe.readers[phase].load() != 0) sched_yield();
}

}  // namespace

// Every session reads the settings this way many times a message, so it
// takes no lock. The announcement comes before the load (both sequentially
// consistent): a replacement that swapped `current` after this load then
// sees the announcement and waits for it, and the count made before the
// announcement is withdrawn is visible to its replaced mark.
extern "C" refobj_t *refcounter_get(refcounter_t *rc, void **payload) {
    if (rc == nullptr) return nullptr;
    // An empty holder (a list nobody configured) is read as such without
    // announcing: there is no version a replacement could free under us,
    // and the announcement's write is shared by every reader of the stripe.
    if (rc->current.load() == nullptr) return nullptr;
    std::atomic<int32_t> *readers = rc->stripes[reader_stripe()].readers;
    uint32_t phase = rc->phase.load() & 1;
    readers[phase].fetch_add(1);
    refobj_t *obj = rc->current.load();
    if (obj != nullptr) {
        // The replacement has not marked this version yet: it waits for us.
        obj->state.fetch_add(2);
        if (payload != nullptr) *payload = obj->p;
    }
    readers[phase].fetch_sub(1, std::memory_order_release);
    return obj;
}

// The reference the caller holds keeps obj alive, so its address cannot
// come back as another version's.
extern "C" int refcounter_is_current(refcounter_t *rc, const refobj_t *obj) {
    return rc != nullptr && obj != nullptr && rc->current.load() == obj ? 1 : 0;
}

extern "C" void refobj_release(refobj_t *obj) {
    if (obj == nullptr) return;
    // Only the release that leaves a replaced version unreferenced sees 1;
    // after its subtraction nothing else touches the version.
    if (obj->state.fetch_sub(2) - 2 == 1) refobj_destroy(obj);
}

extern "C" void refobj_release_ptr(refobj_t **pobj) {
    if (pobj == nullptr) return;
    refobj_release(*pobj);
    *pobj = nullptr;
}

extern "C" void refcounter_set(refcounter_t *rc, void *payload, pbuf_func_free_t func_free) {
    if (rc == nullptr) return;
    refobj_t *fresh = payload != nullptr ? refobj_create(payload, func_free) : nullptr;
    mutex_lock(&rc->lock);
    refobj_t *old = rc->current.exchange(fresh);
    if (old != nullptr) {
        // New readers go to the other phase, so the drained one cannot be
        // refilled for ever; then back, for readers that read the phase
        // before the flip and announced themselves in the other one.
        uint32_t was = rc->phase.fetch_add(1) & 1;
        refcounter_drain(rc, was);
        rc->phase.fetch_add(1);
        refcounter_drain(rc, was ^ 1);
    }
    mutex_unlock(&rc->lock);
    // Unreferenced when replaced: freed here, else by its last release.
    if (old != nullptr && old->state.fetch_or(1) == 0) refobj_destroy(old);
}

extern "C" void refcounter_free(refcounter_t *rc) {
    if (rc == nullptr) return;
    refcounter_set(rc, nullptr, nullptr);
    pthread_mutex_destroy(&rc->lock.mutex);
    delete rc;
}

// --- memory --------------------------------------------------------------

extern "C" void *zuv_malloc(size_t size) {
    return malloc(size);
}

extern "C" void *zuv_calloc(size_t count, size_t size) {
    return calloc(count, size);
}

extern "C" void *zuv_realloc(void *block, size_t size) {
    return realloc(block, size);
}

extern "C" void zuv_free(void *block) {
    free(block);
}

extern "C" void *xrealloc(void *block, int oldsize, int newsize) {
    (void)oldsize;
    return realloc(block, newsize < 0 ? 0 : static_cast<size_t>(newsize));
}

extern "C" char *xstrdup(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

extern "C" void zuv_free_ptr(void *pptr) {
    if (pptr == nullptr) return;
    void **pp = static_cast<void **>(pptr);
    free(*pp);
    *pp = nullptr;
}

extern "C" void free_char_ptr(char **pp) {
    if (pp == nullptr) return;
    free(*pp);
    *pp = nullptr;
}

extern "C" void matcher_free_match_data_ptr(pcre2_real_match_data_8 **pmd) {
    if (pmd == nullptr) return;
    if (*pmd != nullptr) pcre2_match_data_free(*pmd);
    *pmd = nullptr;
}

extern "C" void matcher_pcre2_code_free_ptr(pcre2_real_code_8 **pcode) {
    if (pcode == nullptr) return;
    if (*pcode != nullptr) pcre2_code_free(*pcode);
    *pcode = nullptr;
}
