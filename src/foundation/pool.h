// pool: named pools of reusable resources (database handles, plug-in and
// script-server workers, HTTP service instances).
//
// Resources are made lazily by the pool's creator, up to `maxsize`; a
// returned resource becomes idle and the most recently returned one is handed
// out first, so warm connections stay in use and idle ones age. A fetcher
// that finds the pool full waits on a private pipe: each release writes one
// byte to the oldest waiter only, and every waiter re-checks the pool at
// least once a second. Lowering the maximum destroys resources as they come
// back. A signal function can be spread over every resource: idle ones at
// once, busy ones as they come back, and nothing is handed out until all have
// had it.
//
// Every pool is registered by name in a process-wide registry. A pool that
// is replaced by a new pool of the same name, or removed, is retired: it is
// destroyed as soon as all of its resources are back and no fetcher is
// inside it, so threads still using it are never left with freed memory.
#pragma once

#include <cstdint>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

typedef void *resource_t;
// Makes a new resource from the pool's creation argument; null on failure.
// Runs under the pool's lock: it must not call back into the same pool.
typedef resource_t (*resource_creator_t)(const void *create_arg);
// Destroys a resource; runs under the pool's lock.
typedef void (*resource_destructor_t)(resource_t resource);

// `lock` guards every field. It is taken on its own: no other lock of the
// system is taken while it is held, except whatever the creator, destructor
// and signal function take themselves.
struct pool_t {
    int32_t size;     // created and not destroyed: idle plus in use
    int32_t maxsize;  // <= 0: creates nothing, hands out only idle resources
    mutex_t *lock;
    pbuf_t available;  // idle resources, not owned; the last one goes out first
    pbuf_t waiting;    // one int per waiting fetcher (write end of its pipe), by arrival
    resource_creator_t creator;
    resource_destructor_t destructor;  // missing: plain memory release
    const void *create_arg;
    pbuf_func_foreach_t signal_func;  // signal still due for resources in use
    void *signal_arg;
    vbuf_t name;  // registry key
    // Bookkeeping of retirement (after the fields above).
    int32_t fetching;  // threads inside pool_fetch
    int32_t retired;   // no longer registered; destroyed once idle
};

// An empty pool registered under name; a missing name becomes 16 upper-case
// hex digits of the pool's own address. A pool registered earlier under the
// same name is retired.
pool_t *pool_create(const char *name, int maxsize, resource_creator_t creator,
                    const void *create_arg, resource_destructor_t destructor);
// An idle resource, a new one, or one released by another thread after
// waiting; null when the maximum is 0 or less and nothing is idle, or when
// the wake-up pipe cannot be created.
resource_t pool_fetch(pool_t *pool);
// Gives a resource back; nothing when either is missing.
void pool_release(pool_t *pool, resource_t resource);
// Destroys a resource in use instead of giving it back; waiters not woken.
void pool_kill(pool_t *pool, resource_t resource);
// Sets the maximum; excess resources go as they come back.
void pool_resize(pool_t *pool, int maxsize);
// Applies func to every idle resource now and to each busy one on return.
void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg);
int pool_size(pool_t *pool);
// For a caller that holds the pool's lock (the creator).
int pool_size_locked(pool_t *pool);
// Destroys every idle resource and sets the maximum to 0; busy ones are
// destroyed when they come back.
void pool_clear(pool_t *pool);
// Takes the pool of that name out of the registry and retires it.
void pools_remove(const char *name);
// Destroys the registry with every pool in it (and every retired pool).
void pools_shutdown(void);

}  // extern "C"

// Log texts, verbatim.
#define POOL_MSG_KILL "%s: enter for resource %p\n"
#define POOL_MSG_SIGNALLED "%s: signalled %d of %d resources\n"
#define POOL_MSG_CLEARING "%s: clearing pool at %p\n"
#define POOL_MSG_CLEAR_BUSY "%s: clearing pool at %p has size %d but no available resources\n"
#define POOL_MSG_SHUTDOWN "%s: enter for %d pools\n"
#define POOL_MSG_FETCH_ENTER "%s: enter for pool `%s'\n"
#define POOL_MSG_SIGNAL_BUSY "%s: busy signalling resources, waiting a while\n"
#define POOL_MSG_CREATED "%s: created new resource %p (%d of %d)\n"
#define POOL_MSG_CREATE_FAILED "%s: resource couldn't be created, waiting a while\n"
#define POOL_MSG_FETCH_RETURN "%s: return %p\n"
#define POOL_MSG_PROFILE "fetch from pool "
#define POOL_MSG_RELEASE_ENTER "%s: enter, returning %p\n"
#define POOL_MSG_SHRINK "%s: using %d resources with max at %d, destroying one\n"
#define POOL_MSG_LAST_SIGNALLED "%s: last resource signalled\n"
#define POOL_MSG_AVAILABLE "%s: now there are %d resources available\n"
