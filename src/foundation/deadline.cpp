// Deadlines on the monotonic clock and the error-rate filter.
#include "foundation/deadline.h"

#include "foundation/lock.h"
#include "foundation/timeutil.h"

namespace {

// Whether the oldest remembered event lies less than interval seconds before
// now. A slot never written means fewer than maxcount events so far.
int oldest_within_interval(const error_filter_t *ef, int64_t now) {
    const int64_t oldest = ef->errors[ef->next];
    if (oldest == ERROR_FILTER_UNSET) return 0;
    return now - oldest < ef->interval ? 1 : 0;
}

}  // namespace

extern "C" {

void deadline_init(int tenths, deadline_t *dl) {
    if (!dl) return;
    get_timing_secs(&dl->ts);
    timespec_add(&dl->ts, tenths / 10, static_cast<long>(tenths % 10) * 100000L);
}

void deadline_init_usecs(int secs, int usecs, deadline_t *dl) {
    if (!dl) return;
    get_timing_secs(&dl->ts);
    timespec_add(&dl->ts, secs, usecs);
}

int deadline_remains(const deadline_t *dl, struct timeval *remaining) {
    if (!dl) {
        if (remaining) {
            remaining->tv_sec = 0;
            remaining->tv_usec = 1;
        }
        return 0;
    }
    struct timespec now, left;
    get_timing_secs(&now);
    timespec_diff(&now, &dl->ts, &left);
    if (remaining) {
        remaining->tv_sec = left.tv_sec;
        remaining->tv_usec = left.tv_nsec / 1000;
    }
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0)) return -1;
    return 0;
}

error_filter_t *error_filter_create(int interval, int maxcount) {
    auto *ef = static_cast<error_filter_t *>(zuv_calloc(1, sizeof(error_filter_t)));
    ef->interval = interval > 0 ? interval : 1;
    // A ring needs one slot; a count of 0 or less acts as 1 (every event
    // is over the limit).
    ef->maxcount = maxcount > 0 ? maxcount : 1;
    ef->next = 0;
    ef->errors = static_cast<int64_t *>(zuv_calloc(ef->maxcount, sizeof(int64_t)));
    for (int32_t i = 0; i < ef->maxcount; i++) ef->errors[i] = ERROR_FILTER_UNSET;
    return ef;
}

void error_filter_free(error_filter_t *ef) {
    if (!ef) return;
    zuv_free(ef->errors);
    zuv_free(ef);
}

void error_filter_mark(error_filter_t *ef, int64_t now) {
    if (!ef) return;
    ef->errors[ef->next] = now;
    ef->next = (ef->next + 1) % ef->maxcount;
}

int error_filter_above_limit(const error_filter_t *ef, int64_t now) {
    if (!ef) return 0;
    return oldest_within_interval(ef, now);
}

int error_filter(error_filter_t *ef, int64_t now) {
    if (!ef) return 1;
    error_filter_mark(ef, now);
    return oldest_within_interval(ef, now);
}

}  // extern "C"
