// eventcount: see eventcount.h for the protocol and why it loses no wake-up.
#include "foundation/eventcount.h"

#include <cerrno>

std::atomic<void (*)(eventcount_t *)> eventcount_before_sleep{nullptr};

void eventcount_notify(eventcount_t *ec, zuvcond_t *cond) {
    if (ec == nullptr || cond == nullptr) return;
    if (ec->sleepers.load() == 0) return;
    zuvcond_signal(cond);
}

int eventcount_wait_locked(eventcount_t *ec, zuvcond_t *cond, int ms, eventcount_ready_t ready,
                           void *arg) {
    if (ec == nullptr || cond == nullptr) return 1;
    // The announce comes first: a signaller that stored its work before
    // this saw no sleeper, and then the test below sees that work.
    ec->sleepers.fetch_add(1);
    int result = 1;
    if (ready == nullptr || !ready(arg)) {
        if (auto hook = eventcount_before_sleep.load()) hook(ec);
        result = zuvcond_wait(cond, ms) == ETIMEDOUT ? -1 : 0;
    }
    ec->sleepers.fetch_sub(1);
    return result;
}
