// eventcount: a wake-up that costs its signaller no lock and no system call
// while nobody sleeps.
//
// A condition variable's signal must take the waiter's mutex, or a signal
// that falls between the waiter's test and its sleep is lost. A busy waiter
// holds that mutex for most of its pass, so every signal queues behind it
// (a futex wait and a futex wake) although the waiter would have seen the
// work anyway. Here a sleeper announces itself before its test instead:
//
//   signaller:  makes the work visible (a seq_cst store), then
//               eventcount_notify: signals only when a sleeper is announced
//   sleeper:    under the condition's lock, eventcount_wait_locked announces
//               itself (seq_cst), tests for work, and sleeps only without any
//
// Both sides store before they load, in one total order: either the
// signaller sees the sleeper and signals under the lock the sleeper holds
// until its wait releases it, or the sleeper's test sees the work. A busy
// waiter is thus never signalled and never blocks its signallers.
#pragma once

#include <atomic>

#include "foundation/lock.h"

struct eventcount_t {
    std::atomic<int> sleepers{0};  // threads between their announce and wake
};

// What the sleeper tests under the lock: true when there is work (or a stop)
// and it must not sleep.
typedef bool (*eventcount_ready_t)(void *arg);

// After the work was made visible with a seq_cst store (or an atomic
// read-modify-write): wakes one announced sleeper, else does nothing.
void eventcount_notify(eventcount_t *ec, zuvcond_t *cond);
// Caller holds cond's lock. Sleeps up to ms milliseconds (0 or less: until
// signalled) unless ready(arg) answers true after the announce. 1 when it
// did not sleep (ready), 0 when a signal or a spurious wake-up ended the
// sleep, -1 when the time ran out.
int eventcount_wait_locked(eventcount_t *ec, zuvcond_t *cond, int ms, eventcount_ready_t ready,
                           void *arg);

// Test support: called between the test and the sleep (null by default), so
// that a test can signal exactly there.
extern std::atomic<void (*)(eventcount_t *)> eventcount_before_sleep;
