// throttle: see throttle.h.
#include "policy/throttle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

// Delays calling threads so that a direction of a limiter keeps to its speed. throttle_check and
// throttle_control both end in throttle_check2, which claims a slot through
// throttle1_pause_required and advances the state from THROTTLE_NOT over THROTTLE_ACTIVE to
// THROTTLE_LOGGED under the limiter's lock, then sleeps without it. A direction without a ring is
// unlimited. throttle_setspeed and throttle_update swap rings under the same lock and can return a
// newly created limiter, so callers must keep the returned pointer.
throttle_test_hooks_t throttle_test_hooks = {nullptr, nullptr};

namespace {

std::atomic<int> warning_limit{10};

// Longest single sleep between two looks at the stop condition.
constexpr int STOP_POLL_MS = 50;

void clock_now(struct timeval *tv) {
    if (throttle_test_hooks.now != nullptr)
        throttle_test_hooks.now(tv);
    else
        get_timing_tv(tv);
}

void sleep_ms(int ms) {
    if (throttle_test_hooks.sleep != nullptr)
        throttle_test_hooks.sleep(ms);
    else
        xpause(ms);
}

// Called with the limiter's lock held.
void log_reset(throttle_t *t) {
    // Throttling that did not reach the warning ends silently. The length counts both end seconds:
    // from 100 to 112 gives 13.
    if (t->throttle_state == THROTTLE_LOGGED)
        xlog(XLOG_INFO, throttle_msg::RESET, "throttle_log_reset", t->typebuf.c_str(),
             static_cast<long>(t->throttle_last - t->throttle_start + 1), t->throttle_count);
    t->throttle_state = THROTTLE_NOT;
}

// Returns a reference so that callers can replace the ring in place; a type other than
// THROTTLETYPE_RECEIVE selects the sending side.
throttle1_t *&direction(throttle_t *t, int type) {
    return type == THROTTLETYPE_RECEIVE ? t->throttle_in : t->throttle_out;
}

}  // namespace

extern "C" {

throttle1_t *throttle1_create(int mps) {
    int max = 0, period = 1;
    if (mps == 0) {
        max = 1;
        period = 2;
    } else if (mps > 0 && mps < 2000) {
        max = mps;
    } else {
        return nullptr;
    }
    auto *t1 = static_cast<throttle1_t *>(calloc(1, sizeof(throttle1_t)));
    t1->max = max;
    t1->period = period;
    t1->times = static_cast<struct timeval *>(calloc(static_cast<size_t>(max), sizeof(timeval)));
    return t1;
}

void throttle1_free(throttle1_t *t1) {
    if (t1 == nullptr) return;
    free(t1->times);
    free(t1);
}

// With 2 per second, messages at 10.0 and 10.1 leave at once. One at 10.3 finds 10.0 in slot 0,
// waits 1000 - 300 = 700 ms and writes 11.0 there; one at 10.4 meets 10.1 in slot 1 and leaves at
// 11.1. Threads sharing a ring need the limiter's lock, as next and the slot change here.
int throttle1_pause_required(throttle1_t *t1, const struct timeval *now) {
    if (t1 == nullptr || now == nullptr) return 0;
    const int current = t1->next;
    t1->next = (current + 1) % t1->max;
    struct timeval &slot = t1->times[current];
    struct timeval diff = {0, 0};
    int delay = 0;
    if (slot.tv_sec != 0) {
        tv_diff(&slot, now, &diff);
        if (diff.tv_sec < t1->period)
            delay = static_cast<int>((t1->period - diff.tv_sec) * 1000 - diff.tv_usec / 1000);
    }
    xlog(XLOG_DEBUG2, throttle_msg::PAUSE, __func__, current, t1->next,
         static_cast<long>(slot.tv_sec), static_cast<long>(slot.tv_usec),
         static_cast<long>(now->tv_sec), static_cast<long>(now->tv_usec),
         static_cast<long>(diff.tv_sec), static_cast<long>(diff.tv_usec), t1->period, delay);
    // The slot holds when this message actually leaves.
    struct timeval wait;
    tv_assign(&wait, delay / 1000, delay % 1000);
    slot = *now;
    tv_add(&slot, &wait);
    return delay;
}

throttle_t *throttle_create(int speed_in, int speed_out) {
    if (speed_in == -1 && speed_out == -1) return nullptr;
    auto *t = new throttle_t();
    t->lock = mutex_create();
    t->throttle_state = THROTTLE_NOT;
    if (speed_in >= 0) t->throttle_in = throttle1_create(speed_in);
    if (speed_out >= 0) t->throttle_out = throttle1_create(speed_out);
    return t;
}

throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed) {
    if (throttle == nullptr) {
        throttle = new throttle_t();
        throttle->lock = mutex_create();
    }
    // An unknown type changes no ring, but a limiter created above is still returned.
    if (type != THROTTLETYPE_SEND && type != THROTTLETYPE_RECEIVE) return throttle;
    mutex_lock(throttle->lock);
    throttle1_t *&d = direction(throttle, type);
    throttle1_free(d);
    // A new ring starts empty, so the next max messages pass without waiting, whatever was sent
    // just before.
    d = throttle1_create(speed);
    mutex_unlock(throttle->lock);
    return throttle;
}

throttle_t *throttle_update(throttle_t *obj, int speed_in, int speed_out) {
    if (obj == nullptr) return throttle_create(speed_in, speed_out);
    mutex_lock(obj->lock);
    for (int type : {THROTTLETYPE_RECEIVE, THROTTLETYPE_SEND}) {
        const int speed = type == THROTTLETYPE_RECEIVE ? speed_in : speed_out;
        throttle1_t *&d = direction(obj, type);
        // A speed of -1 differs from the max of an existing ring, so that ring is freed and
        // throttle1_create returns null, which lifts the limit.
        if (d == nullptr || d->max != speed) {
            throttle1_free(d);
            d = throttle1_create(speed);
        }
    }
    mutex_unlock(obj->lock);
    return obj;
}

int throttle_getspeed(const throttle_t *throttle, int type) {
    if (throttle == nullptr) return -1;
    mutex_lock(throttle->lock);
    const throttle1_t *d =
        type == THROTTLETYPE_RECEIVE ? throttle->throttle_in : throttle->throttle_out;
    const int speed = d != nullptr ? d->max : -1;
    mutex_unlock(throttle->lock);
    return speed;
}

void throttle_destroy(throttle_t *throttle) {
    if (throttle == nullptr) return;
    // Logs the end of reported throttling while typebuf still exists. No other thread may use the
    // limiter by now, since its lock goes next.
    log_reset(throttle);
    mutex_destroy(throttle->lock);
    throttle1_free(throttle->throttle_in);
    throttle1_free(throttle->throttle_out);
    delete throttle;
}

int throttle_check2(throttle_t *throttle, int type, const char *connectorname, const char *username,
                    int (*stop)(void *), void *arg) {
    if (throttle == nullptr) return 0;
    int delay = 0;
    mutex_lock(throttle->lock);
    throttle1_t *d = type == THROTTLETYPE_RECEIVE ? throttle->throttle_in : throttle->throttle_out;
    if (d == nullptr) {
        mutex_unlock(throttle->lock);
        return 0;
    }
    struct timeval now;
    clock_now(&now);
    delay = throttle1_pause_required(d, &now);
    // A single message of either direction that needs no wait ends the throttled phase, so the
    // warning requires delays without a gap.
    if (delay <= 0) {
        log_reset(throttle);
    } else {
        if (throttle->typebuf.empty()) {
            if (connectorname != nullptr)
                throttle->typebuf = std::string("connector:") + connectorname;
            else
                throttle->typebuf = std::string("user:") + (username != nullptr ? username : "");
        }
        xlog(XLOG_DEBUG2, throttle_msg::SLEEPS, __func__, static_cast<void *>(throttle), type,
             delay);
        switch (throttle->throttle_state) {
            case THROTTLE_NOT:
                throttle->throttle_start = now.tv_sec;
                throttle->throttle_state = THROTTLE_ACTIVE;
                throttle->throttle_count = 0;
                xlog(XLOG_DEBUG2, throttle_msg::ACTIVATED, __func__, static_cast<void *>(throttle),
                     static_cast<long>(now.tv_sec));
                break;
            case THROTTLE_ACTIVE: {
                const int limit = warning_limit.load(std::memory_order_relaxed);
                // With the limit at 10 and a first delay at second 100, the first delayed message
                // at 110 or later logs the warning, once per throttled phase. A limit of 0 warns
                // on the second delayed message.
                if (now.tv_sec - throttle->throttle_start >= limit) {
                    xlog(XLOG_WARNING, throttle_msg::SUSTAINED, __func__, limit,
                         throttle->typebuf.c_str());
                    throttle->throttle_state = THROTTLE_LOGGED;
                }
                break;
            }
            case THROTTLE_LOGGED:
                break;
        }
        throttle->throttle_count++;
        throttle->throttle_last = now.tv_sec;
    }
    mutex_unlock(throttle->lock);
    // The slot is claimed: sleep with no lock held.
    while (delay > 0) {
        // stop is asked before each piece: a wait of 120 ms is slept as 50, 50 and 20. After an
        // early end the slot stays claimed, so later messages are spaced as if this one had left.
        if (stop != nullptr && stop(arg) != 0) return 1;
        const int step = stop != nullptr ? std::min(delay, STOP_POLL_MS) : delay;
        sleep_ms(step);
        delay -= step;
    }
    return 0;
}

void throttle_check(throttle_t *throttle, int type, const char *connectorname,
                    const char *username) {
    throttle_check2(throttle, type, connectorname, username, nullptr, nullptr);
}

void throttle_control(throttle_t *throttle, int type, const char *connectorname) {
    throttle_check2(throttle, type, connectorname, nullptr, nullptr, nullptr);
}

// Atomic, so it can change while other threads check; a negative value restores 10.
void throttle_set_warning_limit(int seconds) {
    warning_limit.store(seconds >= 0 ? seconds : 10, std::memory_order_relaxed);
}

}  // extern "C"
