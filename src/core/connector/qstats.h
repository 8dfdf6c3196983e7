// qstats: transaction-rate meters of connectors, instances and plug-ins.
//
// A meter counts transactions per minute of the monotonic clock and keeps
// the last 15 complete minutes. It answers the average rate over one, five
// or fifteen minutes; the longer averages weigh older minutes down
// exponentially. Counting is one lock and one addition; nothing is
// allocated after creation.
//
// Every count and every reading is made at a qstats_time_t, which only
// qstats_now() hands out in the product: a meter fed on one clock and read
// on another shows nonsense (a wall-clock reading of a monotonic minute is
// decades past it, so every rate reads 0), and a time_t cannot be passed by
// mistake.
#pragma once

#include <ctime>

#include "foundation/lock.h"

extern "C" {

constexpr int QSTATS_SLOTS = 15;

struct qstats_t {
    int cur_ntrans;            // count of the running minute
    int ntrans[QSTATS_SLOTS];  // past minutes, slot 0 the most recent
    time_t starttime;          // when the running minute began; 0 unused
    mutex_t *lock;             // guards every field above; a leaf lock
};

// A point of the meters' clock: monotonic seconds.
struct qstats_time_t {
    time_t secs;
};

enum qstats_duration_t : int {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15,
};

qstats_t *qstats_create(void);
void qstats_free(qstats_t *q);
// The meters' clock now.
qstats_time_t qstats_now(void);
// Counts one (or n) transactions; a null meter is ignored.
void qstats_inc(qstats_t *q, qstats_time_t now);
void qstats_inc2(qstats_t *q, int n, qstats_time_t now);
// Ages the meter to now (idle meters are checked by the instance loops).
void qstats_check(qstats_t *q, qstats_time_t now);
// Transactions per second over the duration; 0 for an unused meter.
double qstats_calc_average(qstats_t *q, qstats_duration_t d, qstats_time_t now);

}  // extern "C"
