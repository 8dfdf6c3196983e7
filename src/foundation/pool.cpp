// pool: named pools of reusable resources. See pool.h.
#include "foundation/pool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "foundation/tree.h"

namespace {

// Guards `pools` and `retired`. Taken before a pool's lock, never while one
// is held.
std::mutex registry_lock;
tree_t *pools;          // name -> pool; its release function retires a pool
pbuf_t *retired_pools;  // retired pools still waiting for their resources

// A retired pool is destroyed by whoever finds it idle: nothing in use,
// nobody inside pool_fetch, nobody waiting. Caller holds pool->lock.
bool pool_idle_locked(const pool_t *pool) {
    return pool->fetching == 0 && pool->available.used >= pool->size &&
           pbuf_size(&pool->waiting) == 0;
}

void pool_destroy_resource(pool_t *pool, resource_t resource) {
    if (pool->destructor)
        pool->destructor(resource);
    else
        zuv_free(resource);
}

// The registry's release function at heart: frees everything of the pool.
// Resources in use are not touched.
void pool_destroy(pool_t *pool) {
    mutex_destroy(pool->lock);
    pool->lock = nullptr;
    for (int i = 0; i < pool->available.used; i++) {
        resource_t r = pbuf_getat(&pool->available, i);
        if (r) pool_destroy_resource(pool, r);
    }
    for (int i = 0; i < pool->waiting.used; i++) {
        auto *holder = static_cast<int *>(pbuf_getat(&pool->waiting, i));
        if (!holder) continue;
        if (*holder >= 0) close(*holder);
        zuv_free(holder);
    }
    pbuf_destroy(&pool->available);
    pbuf_destroy(&pool->waiting);
    vbuf_freeptr(&pool->name);
    zuv_free(pool);
}

// Release function of the registry: a pool that is replaced or removed goes
// at once when idle, else when its last resource comes back. Runs under
// registry_lock.
void pool_retire(void *value) {
    auto *pool = static_cast<pool_t *>(value);
    if (!pool) return;
    mutex_lock(pool->lock);
    pool->retired = 1;
    bool now = pool_idle_locked(pool);
    if (now) pool->retired = 2;
    mutex_unlock(pool->lock);
    if (now) {
        pool_destroy(pool);
        return;
    }
    if (!retired_pools) retired_pools = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(retired_pools, pool);
}

// Called without any lock once a retired pool was found idle (and marked 2,
// so exactly one thread gets here).
void pool_finish_retired(pool_t *pool) {
    {
        std::lock_guard<std::mutex> g(registry_lock);
        pbuf_remove2(retired_pools, pool, PBUF_NOFREE);
    }
    pool_destroy(pool);
}

// Caller holds pool->lock. Marks a retired pool for destruction when idle.
bool pool_check_retired_locked(pool_t *pool) {
    if (pool->retired != 1 || !pool_idle_locked(pool)) return false;
    pool->retired = 2;
    return true;
}

// Writes the wake-up byte. A reader that is gone makes the write fail with
// EPIPE; the SIGPIPE that comes with it is kept from ending the process.
bool pool_wake(int fd) {
    sigset_t pipeset, old;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeset, &old);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    ssize_t n;
    do {
        n = write(fd, "", 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeset, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n == 1;
}

// A pending signal is done once every resource has had it. Caller holds
// pool->lock.
void pool_check_signal_done_locked(pool_t *pool) {
    if (pool->signal_func && pool->available.used >= pool->size) {
        xlog(XLOG_DEBUG2, POOL_MSG_LAST_SIGNALLED, "pool_release");
        pool->signal_func = nullptr;
        pool->signal_arg = nullptr;
    }
}

}  // namespace

extern "C" {

pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator,
                    const void *create_arg, resource_destructor_t destructor) {
    auto *pool = static_cast<pool_t *>(zuv_calloc(1, sizeof(pool_t)));
    pool->size = 0;
    pool->maxsize = maxsize;
    pool->lock = mutex_create();
    pbuf_init(&pool->available, 4, 0, PBUF_NOFREE);
    pbuf_init(&pool->waiting, 4, 0, PBUF_NOFREE);
    pool->creator = creator;
    pool->destructor = destructor;
    pool->create_arg = create_arg;
    vbuf_init0(&pool->name);
    if (name) {
        vbuf_append(&pool->name, name);
    } else {
        // The pool's own address makes a name no other pool has.
        unsigned char bytes[sizeof(pool)];
        memcpy(bytes, &pool, sizeof(pool));
        char hex[2 * sizeof(pool) + 1];
        for (size_t i = 0; i < sizeof(pool); i++) snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
        vbuf_append(&pool->name, hex);
    }
    std::lock_guard<std::mutex> g(registry_lock);
    if (!pools) pools = tree_create(pool_retire);
    tree_setvalue(pools, &pool->name, pool);
    return pool;
}

resource_t pool_fetch(pool_t *pool) {
    if (!pool) return nullptr;
    xlog(XLOG_DEBUG2, POOL_MSG_FETCH_ENTER, __func__, vbuf_tostring(&pool->name));
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);

    resource_t resource = nullptr;
    int readfd = -1;        // read end of our wake-up pipe while registered
    int *holder = nullptr;  // our entry in `waiting`; -1 once a release used it
    bool counted = false;
    for (;;) {
        mutex_lock(pool->lock);
        if (!counted) {
            pool->fetching++;
            counted = true;
        }
        if (holder && *holder < 0) {
            // A release woke us and has closed its end; a later wait needs
            // a fresh pipe.
            zuv_free(holder);
            holder = nullptr;
            if (readfd >= 0) close(readfd);
            readfd = -1;
        }
        if (pool->signal_func) {
            xlog(XLOG_DEBUG2, POOL_MSG_SIGNAL_BUSY, __func__);
            mutex_unlock(pool->lock);
            xpause(1000);
            continue;
        }
        if (pool->available.used > 0) {
            resource = pbuf_extractlast(&pool->available);
            break;
        }
        if (pool->maxsize <= 0) break;
        if (pool->size >= pool->maxsize) {
            if (readfd < 0) {
                int fds[2];
                if (pipe2(fds, O_CLOEXEC) != 0) break;
                readfd = fds[0];
                holder = static_cast<int *>(zuv_malloc(sizeof(int)));
                *holder = fds[1];
                pbuf_append(&pool->waiting, holder);
            }
            mutex_unlock(pool->lock);
            int rc = io_poll(readfd, 0, 1, 0);
            if (rc != 0) {
                // Woken, or the pipe failed: either way look again, and wait
                // on a new pipe if we must wait once more.
                mutex_lock(pool->lock);
                if (holder && *holder >= 0) {
                    pbuf_remove2(&pool->waiting, holder, PBUF_NOFREE);
                    close(*holder);
                    *holder = -1;
                }
                mutex_unlock(pool->lock);
                close(readfd);
                readfd = -1;
            }
            continue;
        }
        resource = pool->creator ? pool->creator(pool->create_arg) : nullptr;
        if (resource) {
            pool->size++;
            xlog(XLOG_DEBUG, POOL_MSG_CREATED, __func__, resource, pool->size, pool->maxsize);
            break;
        }
        xlog(XLOG_WARNING, POOL_MSG_CREATE_FAILED, __func__);
        mutex_unlock(pool->lock);
        xpause(1000);
    }
    // The lock is held here. A fetcher that stops waiting takes its own
    // entry out, so no release spends its wake-up on a reader that is gone.
    if (holder) {
        if (*holder >= 0) {
            pbuf_remove2(&pool->waiting, holder, PBUF_NOFREE);
            close(*holder);
        }
        zuv_free(holder);
    }
    // The name is read while this fetcher still counts as inside: once it
    // leaves, another thread may find the retired pool idle and free it.
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, POOL_MSG_PROFILE);
    vbuf_appendbuf(&op, &pool->name);
    pool->fetching--;
    bool finish = pool_check_retired_locked(pool);
    mutex_unlock(pool->lock);
    if (readfd >= 0) close(readfd);

    xlog(XLOG_DEBUG, POOL_MSG_FETCH_RETURN, __func__, resource);
    profiling_complete(&prof, &op);
    vbuf_freeptr(&op);
    profiling_release(&prof);
    if (finish) pool_finish_retired(pool);
    return resource;
}

void pool_release(pool_t *pool, resource_t resource) {
    if (!pool || !resource) return;
    xlog(XLOG_DEBUG2, POOL_MSG_RELEASE_ENTER, __func__, resource);
    mutex_lock(pool->lock);
    if (pool->size > pool->maxsize) {
        xlog(XLOG_DEBUG2, POOL_MSG_SHRINK, __func__, pool->size, pool->maxsize);
        pool_destroy_resource(pool, resource);
        pool->size--;
        pool_check_signal_done_locked(pool);
    } else {
        pbuf_append(&pool->available, resource);
        if (pool->signal_func) {
            pool->signal_func(resource, pool->signal_arg);
            pool_check_signal_done_locked(pool);
        }
        xlog(XLOG_DEBUG2, POOL_MSG_AVAILABLE, __func__, pool->available.used);
        // One wake-up per returned resource, to the oldest waiter; when its
        // reader is gone the next one gets it.
        while (pbuf_size(&pool->waiting) > 0) {
            auto *holder = static_cast<int *>(pbuf_extractfirst(&pool->waiting));
            if (!holder) continue;
            int fd = *holder;
            *holder = -1;
            bool woken = pool_wake(fd);
            close(fd);
            if (woken) break;
        }
    }
    bool finish = pool_check_retired_locked(pool);
    mutex_unlock(pool->lock);
    if (finish) pool_finish_retired(pool);
}

void pool_kill(pool_t *pool, resource_t resource) {
    if (!pool || !resource) return;
    xlog(XLOG_DEBUG, POOL_MSG_KILL, __func__, resource);
    mutex_lock(pool->lock);
    pool_destroy_resource(pool, resource);
    pool->size--;
    // A killed resource will never come back to be signalled.
    pool_check_signal_done_locked(pool);
    bool finish = pool_check_retired_locked(pool);
    mutex_unlock(pool->lock);
    if (finish) pool_finish_retired(pool);
}

void pool_resize(pool_t *pool, int maxsize) {
    if (!pool) return;
    mutex_lock(pool->lock);
    pool->maxsize = maxsize;
    mutex_unlock(pool->lock);
}

void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg) {
    if (!pool || !func) return;
    mutex_lock(pool->lock);
    int idle = 0;
    for (int i = 0; i < pool->available.used; i++) {
        resource_t r = pbuf_getat(&pool->available, i);
        if (!r) continue;
        func(r, arg);
        idle++;
    }
    xlog(XLOG_DEBUG2, POOL_MSG_SIGNALLED, __func__, idle, pool->size);
    if (idle < pool->size) {
        pool->signal_func = func;
        pool->signal_arg = arg;
    }
    mutex_unlock(pool->lock);
}

int pool_size(pool_t *pool) {
    if (!pool) return 0;
    mutex_lock(pool->lock);
    int n = pool->size;
    mutex_unlock(pool->lock);
    return n;
}

int pool_size_locked(pool_t *pool) {
    return pool ? pool->size : 0;
}

void pool_clear(pool_t *pool) {
    if (!pool) return;
    xlog(XLOG_DEBUG2, POOL_MSG_CLEARING, __func__, static_cast<void *>(pool));
    pool_resize(pool, 0);
    int size;
    while ((size = pool_size(pool)) > 0) {
        resource_t r = pool_fetch(pool);
        if (!r) {
            xlog(XLOG_DEBUG2, POOL_MSG_CLEAR_BUSY, __func__, static_cast<void *>(pool), size);
            break;
        }
        pool_release(pool, r);
    }
}

void pools_remove(const char *name) {
    if (!name) return;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, name);
    {
        std::lock_guard<std::mutex> g(registry_lock);
        int found = 0;
        tree_remove(pools, &key, &found);
    }
    vbuf_freeptr(&key);
}

void pools_shutdown(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    xlog(XLOG_DEBUG2, POOL_MSG_SHUTDOWN, __func__, tree_count(pools));
    tree_free_ptr(&pools);
    // Every user has stopped by now: pools still waiting for resources go too.
    if (retired_pools) {
        for (int i = 0; i < retired_pools->used; i++) {
            auto *pool = static_cast<pool_t *>(pbuf_getat(retired_pools, i));
            if (pool) pool_destroy(pool);
        }
        pbuf_free_ptr(&retired_pools);
    }
}

}  // extern "C"
