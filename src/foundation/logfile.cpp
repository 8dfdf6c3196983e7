// Rotation of the log files by time and by size, their regular reopening
// and flushing. Shares the log service's state and its loglock.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/logpriv.h"
#include "foundation/unitvalue.h"

namespace {

// Periods of at least this many seconds get a date-only stamp in log_update_time_rotation.
constexpr int DAY_SECS = 86400;

// Returns max both when the product overflows int64_t and when it merely exceeds max, so the
// caller can narrow the result. With INT_MAX as max, 30000 * 86400 = 2592000000 comes back as
// 2147483647.
int64_t mul_clamped(int64_t a, int64_t b, int64_t max) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || r > max) return max;
    return r;
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link whose target is gone still counts as an
    // occupied number in the series.
    return lstat(path.c_str(), &st) == 0;
}

// Renames path into the numbered series: ".1" is the newest old file and
// "." + count the oldest kept. Only the unbroken run ".1", ".2", ... is
// shifted: renaming stops at the first missing number, so a large count
// costs nothing for files that do not exist.
void rotate_file(const std::string &path, int count) {
    // Without a series there is one old file: a count of 0 renames to ".0", replacing the previous
    // ".0" each time.
    if (count < 1) {
        rename(path.c_str(), (path + "." + std::to_string(count)).c_str());
        return;
    }
    if (count > LOG_MAX_ROTATE_COUNT) count = LOG_MAX_ROTATE_COUNT;
    // With count 3 and ".1" and ".2" present, run becomes 2; then ".2" moves to ".3", ".1" to ".2"
    // and the live file to ".1". Going from the highest number down keeps a rename from
    // overwriting a file that has not moved yet.
    int run = 0;  // ".1" to "." + run exist
    while (run < count - 1 && file_exists(path + "." + std::to_string(run + 1))) run++;
    // Renaming ".<count-1>" onto ".<count>" replaces the oldest kept file.
    for (int n = run; n >= 1; n--)
        rename((path + "." + std::to_string(n)).c_str(),
               (path + "." + std::to_string(n + 1)).c_str());
    // With count 1 nothing was shifted, so this rename replaces the existing ".1" directly.
    rename(path.c_str(), (path + ".1").c_str());
}

void rotate_file_by_time(const std::string &filename, const char *timestamp) {
    // A queue need not have both files; an empty name or a file that does not exist is skipped.
    if (filename.empty()) return;
    struct stat st;
    if (stat(filename.c_str(), &st) != 0) return;
    rename(filename.c_str(), (filename + "." + timestamp).c_str());
}

// Called with loglock and the queue's lock held.
void rotate_queue_by_time_locked(logqueue_t *queue, const char *timestamp) {
    // The streams are closed before the renames, because an open stream would go on writing into
    // the renamed file.
    logqueue_close(queue);
    rotate_file_by_time(queue->logfile, timestamp);
    rotate_file_by_time(queue->logfile2, timestamp);
    queue->rotated_at = log_monoclock();
    queue->opened_at = 0;
}

// Takes the queue's lock itself, so the caller holds loglock but must not already hold this
// queue's lock: std::mutex is not recursive.
void rotate_queue_by_time(logqueue_t *queue, const char *timestamp) {
    std::lock_guard<std::mutex> guard(queue->lock);
    rotate_queue_by_time_locked(queue, timestamp);
}

// Selects the queues that log_rotate_bytime_locked rotates in its second pass. The general,
// profiling and skein facilities give false here because its first pass has already handled them.
bool follows_global_period(const logqueue_t *queue) {
    switch (queue->facility) {
        case XLOG_CONNECTOR:
        case XLOG_PDU:
            return !queue->own_period;
        case XLOG_WVI:
        case XLOG_PLUGIN:
        case XLOG_HTTP:
        case XLOG_DB:
        case XLOG_GROUP:
            return true;
        default:
            return false;  // service and throttle files rotate by size only
    }
}

}  // namespace

extern "C" int log_parse_rotate_values(const char *parameter, const char *value,
                                       rotate_params_t *parsed_values) {
    if (value == nullptr || parsed_values == nullptr) return 0;
    int64_t values[2];
    int count = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values(parameter != nullptr ? parameter : "", value, values, &count,
                                    &unit) != 0)
        return 0;
    // One value is a time period and two are a size with a file count. Each form zeroes the
    // other's limit, so a ROTATELOGS text with a period alone also switches off the default size
    // rotation.
    if (count == 1) {
        parsed_values->secs =
            static_cast<int>(mul_clamped(values[0], dynconf_time_unit(unit), INT_MAX));
        parsed_values->size = 0;
        xlog(XLOG_GENERAL + XLOG_DEBUG, LOG_MSG_ROTSECS, __func__, parsed_values->secs);
        return 1;
    }
    parsed_values->size = mul_clamped(values[0], dynconf_size_unit(unit), INT64_MAX);
    parsed_values->count = static_cast<int>(values[1]);
    // The test uses the 64-bit value, not the narrowed count, and the warning reports the number
    // that was asked for.
    if (values[1] > LOG_MAX_ROTATE_COUNT) {
        xlog(XLOG_GENERAL + XLOG_WARNING, LOG_MSG_ROTCOUNT_CAP, __func__,
             parameter != nullptr ? parameter : "", LOG_MAX_ROTATE_COUNT,
             static_cast<long long>(values[1]));
        parsed_values->count = LOG_MAX_ROTATE_COUNT;
    }
    parsed_values->secs = 0;
    xlog(XLOG_GENERAL + XLOG_DEBUG, LOG_MSG_ROTSIZE, __func__,
         static_cast<long long>(parsed_values->size), parsed_values->count);
    return 2;
}

extern "C" void log_update_rotate_values_text(const char *rotatelogs,
                                              const char *rotatelogs_debug) {
    // Both texts are parsed into local values first, since parsing logs through xlog; loglock is
    // taken only for the final copy. The debug values start from the ROTATELOGS result, so an
    // unset or malformed ROTATELOGS_DEBUG inherits it.
    rotate_params_t rp{0, LOG_DEFAULT_ROTATE_SIZE, LOG_DEFAULT_ROTATE_COUNT};
    if (rotatelogs != nullptr) log_parse_rotate_values("ROTATELOGS", rotatelogs, &rp);
    rotate_params_t rpd = rp;
    if (rotatelogs_debug != nullptr)
        log_parse_rotate_values("ROTATELOGS_DEBUG", rotatelogs_debug, &rpd);
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    std::lock_guard<std::mutex> guard(st->loglock);
    st->global_rotate_params = rp;
    st->rotate_params_debug = rpd;
}

// Returns 1 when local time has entered a later period than *last, and fills timestamp (at least
// 16 bytes) with the start of the period that *last was in. With secs 3600, *last 7199 and local
// 7200, the period numbers are 1 and 2, so the stamp is 19700101010000.
int log_update_time_rotation(logstate_t *st, time_t now, const rotate_params_t *rp, char *timestamp,
                             time_t *last) {
    if (rp == nullptr || rp->secs <= 0) return 0;
    const time_t local = now + st->current_gmt_offset;
    // Zero means no check has happened yet: the first call only records the time and never
    // rotates.
    if (*last == 0) {
        *last = local;
        return 0;
    }
    // Comparing with >= also means a clock set back causes no rotation, and *last keeps its later
    // value.
    if (*last / rp->secs >= local / rp->secs) return 0;
    // Local seconds read as UTC give the local calendar time.
    const time_t start = (*last / rp->secs) * rp->secs;
    struct tm tm;
    gmtime_r(&start, &tm);
    // Formatted in room for any int so the 14-digit stamp is never cut short.
    char full[80];
    snprintf(full, sizeof full, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    snprintf(timestamp, 16, "%.15s", full);
    // Cuts the stamp after YYYYMMDD.
    if (rp->secs >= DAY_SECS) timestamp[8] = 0;
    *last = local;
    // The offset is refreshed only after a boundary is crossed, so a daylight-saving change counts
    // from the next comparison on.
    st->current_gmt_offset = log_gmt_offset(now);
    return 1;
}

// Expects loglock to be held; the queue locks are taken one at a time inside.
void log_rotate_bytime_locked(logstate_t *st, time_t now) {
    if (st->closed || st->global_rotate_params.secs <= 0 || !logfiles.load()) return;
    char timestamp[16];
    if (!log_update_time_rotation(st, now, &st->global_rotate_params, timestamp, &st->rotated_at))
        return;
    // The general set, "profiling" and "skein" also when this process has
    // not written them yet: their files may be left from an earlier run.
    for (int facility : {XLOG_GENERAL, XLOG_PROFILING, XLOG_SKEIN}) {
        logqueue_t *q = log_getqueue_locked(st, facility, nullptr);
        if (q != nullptr) rotate_queue_by_time(q, timestamp);
    }
    for (auto &entry : st->queues)
        if (follows_global_period(entry.second.get()))
            rotate_queue_by_time(entry.second.get(), timestamp);
}

// Expects loglock and the queue's lock to be held. A period in rp wins over the global one, and
// progress is kept per queue in period_checked, apart from the service-wide rotated_at.
void log_rotate_queue_if_needed(logstate_t *st, logqueue_t *queue, time_t now,
                                const rotate_params_t *rp) {
    const rotate_params_t *use = (rp != nullptr && rp->secs > 0) ? rp : &st->global_rotate_params;
    if (use->secs <= 0) return;
    char timestamp[16];
    if (log_update_time_rotation(st, now, use, timestamp, &queue->period_checked))
        rotate_queue_by_time_locked(queue, timestamp);
}

int log_rotate(logstate_t *st, logqueue_t *queue, time_t mono, const rotate_params_t *rp) {
    // Allows no second rotation at the same clock reading, which also covers a time rotation, as
    // that sets rotated_at too.
    if (mono - queue->rotated_at <= 0) return 0;
    // The size limit and the count come from the same set, so a caller without its own size limit
    // also gets the global count.
    const rotate_params_t *use = (rp != nullptr && rp->size > 0) ? rp : &st->global_rotate_params;
    const rotate_params_t *dbg = &st->rotate_params_debug;
    const bool main_rot = use->size > 0 && queue->fp != nullptr && queue->size > use->size;
    const bool dbg_rot = queue->facility == XLOG_GENERAL && dbg->size > 0 &&
                         queue->fp2 != nullptr && queue->size2 > dbg->size;
    if (!main_rot && !dbg_rot) return 0;
    // Closes the queue even if only one of its two files is over its limit; the other keeps its
    // name.
    logqueue_close(queue);
    if (main_rot) rotate_file(queue->logfile, use->count);
    if (dbg_rot) rotate_file(queue->logfile2, dbg->count);
    queue->rotated_at = mono;
    queue->opened_at = 0;
    // Only a rotation of the main general file is reported; rotating the debug file alone gives 0.
    return (main_rot && queue->facility == XLOG_GENERAL) ? 1 : 0;
}

extern "C" void log_rotate_bytime(time_t now) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    std::lock_guard<std::mutex> guard(st->loglock);
    log_rotate_bytime_locked(st, now);
}

extern "C" void logserver_flush(void) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    // Logged before loglock is taken, as the loop below holds that lock throughout.
    xlog(XLOG_GENERAL + XLOG_DEBUG, LOG_MSG_FLUSH, __func__);
    time_t now = 0;
    long usecs = 0;
    log_wallclock(&now, &usecs);
    std::lock_guard<std::mutex> guard(st->loglock);
    for (auto &entry : st->queues) {
        logqueue_t *q = entry.second.get();
        std::lock_guard<std::mutex> qguard(q->lock);
        if (q->fp != nullptr) {
            fflush(q->fp);
            q->lastflush_at = now;
        }
        if (q->fp2 != nullptr) fflush(q->fp2);
    }
    // Runs after the loop has released each queue's lock, because the rotation locks the queues
    // again.
    log_rotate_bytime_locked(st, now);
}

extern "C" void log_enable_flushlogs(void) {
    flushlogs_forced.store(0);
}
