// lock: mutexes, read-write locks, conditions, memory wrappers and holders
// of shared objects that can be replaced while readers still use them.
//
// Every wrapper accepts a missing object and then does nothing, so optional
// locks can be passed around freely. Each release has a `_ptr` form taking
// the address of a pointer; it releases (or unlocks) and clears it, for use as
// scope-exit clean-up.
//
// Mutexes are not recursive and no wrapper checks ownership. Timed condition
// waits run on the monotonic clock, so a step of the wall clock neither
// stretches nor cuts them; every condition they wait on must be made for
// that clock (zuvcond_create does so).
//
// The shared holder: refcounter_get and refobj_release take no lock, so the
// many session threads that read one connector's settings never queue;
// refcounter_set takes the holder's `lock` and waits out the readers that
// may still be picking up the version it replaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <ctime>

#include "foundation/pbuf.h"

struct pcre2_real_match_data_8;
struct pcre2_real_code_8;

extern "C" {

struct mutex_t {
    pthread_mutex_t mutex;
};

struct rwlock_t {
    pthread_rwlock_t lock;
};

// A mutex in one word, for records kept by the million where a mutex_t and
// its allocation would cost more than the rest of the record's fixed part.
// Zeroed memory is an unlocked lock; there is no creation or release. A
// waiter sleeps in the kernel, so it may be held across blocking work.
struct wordlock_t {
    std::atomic<uint32_t> state;  // 0 free, 1 held, 2 held and maybe awaited
};

// A condition that carries its own mutex: `mutex` guards whatever state the
// waiters of `cond` check.
struct zuvcond_t {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

// One version of a shared object. `state` holds twice the outstanding
// references, plus 1 once the version is replaced (no longer current): one
// atomic word, so exactly one of the last release and the replacement sees
// it reach "replaced, unreferenced" and frees the version. `p` and
// `func_free` never change after creation.
struct refobj_t {
    std::atomic<int32_t> state;
    void *p;
    pbuf_func_free_t func_free;  // missing = plain memory release
};

inline int32_t refobj_refs(const refobj_t *obj) {
    return obj->state.load() >> 1;
}
inline bool refobj_replaced(const refobj_t *obj) {
    return (obj->state.load() & 1) != 0;
}

// Readers in the middle of taking a reference, counted per reader phase.
// One stripe per cache line: readers on different cores touch different
// lines, so only the version's own count is shared between them.
struct alignas(64) refcounter_stripe_t {
    std::atomic<int32_t> readers[2];
};

enum { REFCOUNTER_STRIPES = 16 };

// Holder of the current version. `lock` serialises replacements; a reader
// announces itself in its stripe under the current `phase` before it loads
// `current`, so a replacement knows when nobody can still be about to count
// a reference on the version it took out.
struct refcounter_t {
    mutex_t lock;
    std::atomic<refobj_t *> current;
    std::atomic<uint32_t> phase;
    refcounter_stripe_t stripes[REFCOUNTER_STRIPES];
};

// --- mutex and read-write lock -------------------------------------------
// Text printed on standard output when the system refuses a lock.
extern const char MUTEX_LOCK_FAILED_FMT[];  // "mutex_lock: failed, rc = %d\n"

mutex_t *mutex_create(void);
void mutex_destroy(mutex_t *m);
void mutex_lock(mutex_t *m);
void mutex_unlock(mutex_t *m);
void mutex_unlock_ptr(mutex_t **pm);
void wordlock_lock(wordlock_t *l);
void wordlock_unlock(wordlock_t *l);

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *l);
void rwlock_readlock(rwlock_t *l);
void rwlock_writelock(rwlock_t *l);
void rwlock_unlock_reader(rwlock_t *l);
void rwlock_unlock_writer(rwlock_t *l);
void rwlock_unlock_reader_ptr(rwlock_t **pl);
void rwlock_unlock_writer_ptr(rwlock_t **pl);

// --- condition variable --------------------------------------------------
zuvcond_t *zuvcond_create(void);
void zuvcond_free(zuvcond_t *c);
void zuvcond_lock(zuvcond_t *c);
void zuvcond_unlock(zuvcond_t *c);
void zuvcond_unlock_ptr(zuvcond_t **pc);
void zuvcond_signal(zuvcond_t *c);
// Caller holds c->mutex.
void zuvcond_signal_locked(zuvcond_t *c);
// Caller holds c->mutex.
void zuvcond_broadcast_locked(zuvcond_t *c);
// Caller holds c->mutex. msecs <= 0 waits without limit. Result: 0 when woken
// (possibly spuriously), ETIMEDOUT when the time ran out.
int zuvcond_wait(zuvcond_t *c, int msecs);
// Caller holds mutex; waits until now + msecs on the monotonic clock. cond
// must have been initialised for CLOCK_MONOTONIC.
int vorn_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs);
void timespec_add(struct timespec *ts, long secs, long usecs);
void timespec_diff(const struct timespec *from, const struct timespec *to, struct timespec *result);

// --- shared holder -------------------------------------------------------
refcounter_t *refcounter_create(void *payload, pbuf_func_free_t func_free);
refobj_t *refcounter_get(refcounter_t *rc, void **payload);
void refobj_release(refobj_t *obj);
void refobj_release_ptr(refobj_t **pobj);
void refcounter_set(refcounter_t *rc, void *payload, pbuf_func_free_t func_free);
void refcounter_free(refcounter_t *rc);
// 1 when obj, a version the caller holds a reference to, is still the
// current one: a holder of a reference need not take another to learn that.
int refcounter_is_current(refcounter_t *rc, const refobj_t *obj);

// --- memory (plain pass-through to the system allocator) -----------------
void *zuv_malloc(size_t size);
void *zuv_calloc(size_t count, size_t size);
void *zuv_realloc(void *block, size_t size);
void zuv_free(void *block);
void *xrealloc(void *block, int oldsize, int newsize);
char *xstrdup(const char *s);
// Takes the address of any pointer variable (T **), frees and clears it.
void zuv_free_ptr(void *pptr);
void free_char_ptr(char **pp);
void matcher_free_match_data_ptr(pcre2_real_match_data_8 **pmd);
void matcher_pcre2_code_free_ptr(pcre2_real_code_8 **pcode);

}  // extern "C"
