// qstats: transaction-rate meters of connectors, instances and plug-ins.
//
// A meter counts transactions per wall-clock minute (monotonic seconds
// supplied by the caller) and keeps the last 15 complete minutes. It answers
// the average rate over one, five or fifteen minutes; the longer averages
// weigh older minutes down exponentially. Counting is one lock and one
// addition; nothing is allocated after creation.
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

enum qstats_duration_t : int {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15,
};

qstats_t *qstats_create(void);
void qstats_free(qstats_t *q);
// Counts one (or n) transactions; a null meter is ignored.
void qstats_inc(qstats_t *q, time_t now);
void qstats_inc2(qstats_t *q, int n, time_t now);
// Ages the meter to now (idle meters are checked by the instance loops).
void qstats_check(qstats_t *q, time_t now);
// Transactions per second over the duration; 0 for an unused meter.
double qstats_calc_average(qstats_t *q, qstats_duration_t d, time_t now);

}  // extern "C"
