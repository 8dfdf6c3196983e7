// logpriv: state shared by the log service (log.cpp) and its rotation and
// flushing (logfile.cpp). Not part of the public API; tests include it for
// the clock seams.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/log.h"

// One file set: the main file of a facility (and object name), plus the
// "debug" file for the general facility.
struct logqueue_t {
    int facility = 0;
    std::string arg;       // object name, empty for unnamed facilities
    std::string logfile;   // main file, empty when the log directory is unusable
    std::string logfile2;  // "debug" file (general only)
    // Held while the queue's files are used; taken inside loglock.
    std::mutex lock;
    FILE *fp = nullptr;
    FILE *fp2 = nullptr;
    int64_t size = 0;   // bytes in the open main file (from fstat, then counted)
    int64_t size2 = 0;  // the same for the debug file
    // Intervals are measured on the monotonic clock (log_monoclock): a step
    // of the wall clock must neither hold back the regular reopening nor
    // pause size rotation.
    time_t opened_at = 0;       // monotonic seconds; 0 forces a reopen
    time_t rotated_at = 0;      // last size or time rotation, monotonic seconds
    time_t period_checked = 0;  // own-period check, local seconds
    time_t lastwrite_at = 0;
    time_t lastflush_at = 0;
    // Rotated by its connector's own period; cleared when the connector's
    // lines come without one (a refresh removed it), so that the file
    // follows the global period again.
    bool own_period = false;
};

struct logstate_t {
    // loglock: the service lock. Guards every member below and serialises
    // time stamps, rotation, the queue map and each write. A queue's own lock
    // is taken inside it; nothing else is taken while it is held, except the
    // standard-output stream lock.
    std::mutex loglock;
    std::unordered_map<std::string, std::unique_ptr<logqueue_t>> queues;
    logqueue_t *unnamed[16] = {};  // cache of queues without a name, by facility >> 4

    bool have_log_dir = false;
    std::string log_dir;  // VORNLOGDIR when the service was created
    // The base directory is made usable on first need; a failure (a late
    // mount, a missing parent) is retried every LOG_DIR_RETRY_SECS.
    bool base_ok = false;
    bool base_tried = false;
    bool base_warned = false;   // the failure was reported; again only after a success
    time_t base_failed_at = 0;  // monotonic seconds
    std::string basedir;

    rotate_params_t global_rotate_params{0, LOG_DEFAULT_ROTATE_SIZE, LOG_DEFAULT_ROTATE_COUNT};
    rotate_params_t rotate_params_debug{0, LOG_DEFAULT_ROTATE_SIZE, LOG_DEFAULT_ROTATE_COUNT};
    time_t rotated_at = 0;  // local seconds of the last global period check
    long current_gmt_offset = 0;

    bool capturing = false;
    std::vector<std::string> savedlogs;

    std::string version = VORN_VERSION;
    std::string platform;

    // Cache of the date-and-second part of the time stamp.
    time_t stamp_sec = -1;
    int stamp_year = -1;
    char stamp_head[32] = {};
    int stamp_head_len = 0;

    // Set by logserver_free. Threads still running at shutdown may have
    // loaded the state just before it was taken away: they find it closed
    // under loglock and write nothing. A freed state is therefore never
    // deleted; it stays on the retired list (reachable, a few bytes).
    bool closed = false;
    logstate_t *retired_next = nullptr;
};

// Process-wide switches read without loglock (atomics).
extern std::atomic<logstate_t *> log_state;
extern std::atomic<int> xloglevel, cc_loglevel, dlr_loglevel, sat_loglevel;
extern std::atomic<int> logstdout, logyear, debug_enabled;
extern std::atomic<int> flushlogs, flushlogs_forced, log_profiling_enabled;
// 0: no log file is opened, written or rotated (log_set_files).
extern std::atomic<int> logfiles;

// Clock seams: wall clock with offset (default xgettime2) and monotonic
// seconds (default get_timing_secs). Tests install fakes; null restores.
typedef void (*log_wallclock_t)(time_t *secs, long *usecs);
typedef time_t (*log_monoclock_t)(void);
void log_set_clocks(log_wallclock_t wall, log_monoclock_t mono);
void log_wallclock(time_t *secs, long *usecs);
time_t log_monoclock(void);

// Local zone offset from UTC (east positive) at wall second t.
long log_gmt_offset(time_t t);

// How long a log directory that could not be made usable is left alone
// before the next attempt (monotonic seconds).
constexpr time_t LOG_DIR_RETRY_SECS = 10;
// Highest number of old files size rotation keeps; a larger count is capped
// with a warning (each rotation renames up to that many files under loglock).
constexpr int LOG_MAX_ROTATE_COUNT = 1000;

// The following run with loglock held; `mono` is log_monoclock(), `now` the
// wall-clock second.
logqueue_t *log_getqueue_locked(logstate_t *st, int facility, const char *name);
int logqueue_open(logstate_t *st, logqueue_t *queue, time_t mono, int level);
void logqueue_close(logqueue_t *queue);
// 1 when the queue's general main file was rotated by size.
int log_rotate(logstate_t *st, logqueue_t *queue, time_t mono, const rotate_params_t *rp);
void log_rotate_bytime_locked(logstate_t *st, time_t now);
void log_rotate_queue_if_needed(logstate_t *st, logqueue_t *queue, time_t now,
                                const rotate_params_t *rp);
// Fills timestamp (>= 15 bytes) and returns 1 when the period of *last ended.
int log_update_time_rotation(logstate_t *st, time_t now, const rotate_params_t *rp, char *timestamp,
                             time_t *last);
