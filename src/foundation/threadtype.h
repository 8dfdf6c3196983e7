// threadtype: the long-lived threads of the daemon.
//
// zuvthread_create starts a thread and records it in a table; the new thread
// waits until its creator has registered it. A thread whose function returns
// non-zero puts its record on the list of finished threads ("zombies"),
// which the next zuvthread_create and zuvthread_shutdown join, so finished
// threads never pile up unjoined.
//
// Threads are stopped cooperatively, never cancelled: a thread cancelled
// while it holds a lock (the log lock, a queue lock) would leave that lock
// taken for good and hang the rest of the shutdown. Threads of this layer
// run with cancellation disabled; their owners stop them (thread_stopone or
// their own stop paths) before zuvthread_shutdown, which joins what has
// finished and leaves any straggler to the process exit. A straggler that
// ends after the shutdown finds its record gone and touches nothing.
//
// thread_stopone stops one service thread politely: the stopper sets bit
// ZUVTHREAD_STOP in the thread's state word, wakes the list it waits on and
// polls until the thread reports exactly ZUVTHREADSTATE_DEAD.
//
// Lock order: the creation lock (tojoin's permanentlock) before tablelock;
// tojoin's own list mutex only inside list operations.
#pragma once

#include <pthread.h>

#include "foundation/listtype.h"
#include "foundation/lock.h"

extern "C" {

struct zuvthread_t;
// Result non-zero: the record is joined and released once the thread ends;
// 0: it stays in the table until zuvthread_shutdown.
typedef int (*zuvthread_func_t)(void *arg, zuvthread_t *self);

struct zuvthread_t {
    pthread_t *thread;  // separately allocated id holder
    void *ptr;          // argument of func
    zuvthread_func_t func;
};

// State word of a service thread, shared with the connector instance states.
enum thread_state_t : int {
    ZUVTHREADSTATE_NULL = 0,
    ZUVTHREADSTATE_CONNECTED = 1,
    ZUVTHREADSTATE_IDLE = 2,
    ZUVTHREADSTATE_ERROR = 3,
    ZUVTHREADSTATE_DEAD = 4,
    ZUVTHREADSTATE_BOUND = 8,
    ZUVTHREADSTATE_LAST = 9,
};

// Stop request bit in a service thread's state word.
constexpr int ZUVTHREAD_STOP = 0x40;

// Polls of thread_wait_for_one and the pause between them.
constexpr int ZUVTHREAD_STOP_POLLS = 100;
constexpr int ZUVTHREAD_STOP_POLL_MS = 100;

// Exact log texts.
extern const char ZUVTHREAD_ABANDON_FMT[];     // "%s: %d thread(s) still running, left to exit\n"
extern const char ZUVTHREAD_NOINIT_MSG[];      // "zuvthread_create: tojoin is NULL\n"
extern const char ZUVTHREAD_CREATEFAIL_FMT[];  // "%s: Could not create thread! ..."

void zuvthread_init(void);
// 0, or -1 when the system refuses to create a thread.
int zuvthread_create(zuvthread_func_t func, void *arg);
void zuvthread_shutdown(void);
// pbuf_foreach_ro callback: requests cancellation of the record's thread.
// Threads of this layer keep the request pending (cancellation disabled).
void zuvthread_cancel(void *record, const void *ignored);
// Drops every table record of that thread. A thread that has already ended
// and waits to be joined is joined at once; any other gets a cancellation
// request (kept pending by threads of this layer) and is detached, as nobody
// joins it any more. 0 or the error of pthread_cancel.
int zuvthread_cancelpthread(pthread_t id);
// Number of threads in the table (0 without the layer).
int zuvthread_count(void);

// Sets the stop bit under m and wakes l.
void thread_signal_one(mutex_t *m, thread_state_t *state, list_t *l);
// Polls until *state is exactly ZUVTHREADSTATE_DEAD, at most about 10 s.
void thread_wait_for_one(mutex_t *m, thread_state_t *state);
void thread_stopone(mutex_t *m, thread_state_t *state, list_t *l);

}  // extern "C"
