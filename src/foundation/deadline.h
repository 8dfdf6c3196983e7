// deadline: bounded waits on the monotonic clock, and the error-rate filter.
//
// A deadline_t is an absolute instant on the monotonic clock, set from a
// time-out in tenths of a second (300 = 30 s) or in seconds and microseconds;
// every network read, connect and poll bounds itself with one.
//
// An error_filter_t remembers the times of the last maxcount events in a ring
// and answers whether maxcount events fell within interval seconds (connector
// ERROR_LIMIT, mail-domain MAILSPERMINUTE).
//
// Neither type is synchronised: a deadline belongs to one thread, a filter is
// guarded by the lock of its owner.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

struct deadline_t {
    struct timespec ts;  // monotonic clock
};

struct error_filter_t {
    int32_t interval;  // window in seconds, at least 1
    int32_t maxcount;  // events remembered, at least 1
    int32_t next;      // slot written next = slot of the oldest event
    int64_t *errors;   // ring of maxcount event times (monotonic seconds)
};

// Content of a ring slot never written. Not 0: the monotonic clock reads 0
// in its first second (fresh containers, time namespaces), and an event then
// must still count.
constexpr int64_t ERROR_FILTER_UNSET = INT64_MIN;

extern "C" {

// deadline = now + tenths / 10 s; a null deadline is left alone.
void deadline_init(int tenths, deadline_t *dl);
// deadline = now + secs + usecs.
void deadline_init_usecs(int secs, int usecs, deadline_t *dl);
// -1 once the deadline has passed, 0 while time is left. remaining (may be
// null) receives the time left (negative seconds once passed, microseconds
// in 0..999999). A null deadline counts as 1 µs left.
int deadline_remains(const deadline_t *dl, struct timeval *remaining);

// A count of 0 or less becomes 1; an interval of 0 or less becomes 1.
error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *ef);
void error_filter_mark(error_filter_t *ef, int64_t now);
// 1 when the last maxcount marked events all lie within interval seconds.
int error_filter_above_limit(const error_filter_t *ef, int64_t now);
// Marks now, then 1 when this event and the maxcount - 1 before it fall
// within less than interval seconds; a null filter counts every event as
// over the limit.
int error_filter(error_filter_t *ef, int64_t now);

}  // extern "C"
