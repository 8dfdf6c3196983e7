// Transaction-rate meters. The arithmetic (integer division of the per-minute
// counts, the weights 10^(-1/d)) is what the administration listings have
// always shown; keep it exact so figures stay comparable across versions.
#include "core/connector/qstats.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "foundation/timeutil.h"

namespace {

// Caller holds q->lock.
void minute_check(qstats_t *q, qstats_time_t at) {
    const time_t now = at.secs;
    if (q->starttime == 0) q->starttime = now;
    if (q->starttime + 60 >= now) return;
    long long k = (static_cast<long long>(now - q->starttime - 60) / 60) + 1;
    // A meter idle for longer than its memory has nothing left to keep: the
    // shift is bounded by the slots so no write ever lands past them.
    int shift = k > QSTATS_SLOTS ? QSTATS_SLOTS : static_cast<int>(k);
    for (int i = QSTATS_SLOTS - 1; i >= shift; i--) q->ntrans[i] = q->ntrans[i - shift];
    for (int i = 1; i < shift; i++) q->ntrans[i] = 0;
    q->ntrans[0] = q->cur_ntrans;
    q->cur_ntrans = 0;
    q->starttime = now;
}

}  // namespace

extern "C" qstats_t *qstats_create(void) {
    auto *q = static_cast<qstats_t *>(calloc(1, sizeof(qstats_t)));
    if (q == nullptr) return nullptr;
    q->lock = mutex_create();
    return q;
}

extern "C" void qstats_free(qstats_t *q) {
    if (q == nullptr) return;
    mutex_destroy(q->lock);
    free(q);
}

extern "C" qstats_time_t qstats_now(void) {
    return qstats_time_t{get_timing_secs(nullptr)};
}

extern "C" void qstats_inc(qstats_t *q, qstats_time_t now) {
    qstats_inc2(q, 1, now);
}

extern "C" void qstats_inc2(qstats_t *q, int n, qstats_time_t now) {
    if (q == nullptr) return;
    mutex_lock(q->lock);
    minute_check(q, now);
    q->cur_ntrans += n;
    mutex_unlock(q->lock);
}

extern "C" void qstats_check(qstats_t *q, qstats_time_t now) {
    if (q == nullptr) return;
    mutex_lock(q->lock);
    minute_check(q, now);
    mutex_unlock(q->lock);
}

extern "C" double qstats_calc_average(qstats_t *q, qstats_duration_t d, qstats_time_t now) {
    if (q == nullptr) return 0.0;
    mutex_lock(q->lock);
    long long t = static_cast<long long>(now.secs - q->starttime);
    if (t <= 0) t = 1;
    double result;
    if (d == DURATION_1MIN) {
        result = q->cur_ntrans / static_cast<double>(t);
    } else {
        int dd = d == DURATION_15MIN ? 15 : 5;
        double w = std::pow(10.0, -1.0 / dd);
        double a = q->ntrans[dd - 2] / 60.0;
        for (int k = dd - 2; k >= 1; k--) a = w * a + (1 - w) * (q->ntrans[k - 1] / 60);
        result = w * a + (1 - w) * static_cast<double>(q->cur_ntrans / t);
    }
    mutex_unlock(q->lock);
    return result;
}
