// logsummary: three small services on top of the log: summaries of repeated
// messages (written once, then counted over growing intervals), a progress
// counter for the store loaders, and a profiling timer that writes durations
// above a threshold to the "profiling" file.
#pragma once

#include <cstdarg>
#include <ctime>

#include "foundation/log.h"

struct vbuf_t;

// Longest text kept as a key, and most distinct texts tracked: texts come
// from outside and must not grow memory without limit.
constexpr size_t PERIODIC_MAX_TEXT = 1024;
constexpr size_t PERIODIC_MAX_ENTRIES = 4096;

#define PERIODIC_MSG_FIRST "%s\n"
#define PERIODIC_MSG_SUMMARY "%s, %d more time%s during the past %d %s\n"
#define PERIODIC_MSG_COUNTER_SUFFIX "%s%s, counter %d\n"
#define PERIODIC_MSG_COUNTER "%s, counter %d\n"
#define PROFILING_MSG_SPENT "spent %ld.%06lds on: %s\n"

// The start of a timed operation; zero when never started.
struct profiling_t {
    struct timespec start;
};

// How the connector core writes a first occurrence that concerns an instance:
// through the instance's connector filter, with the connector's rotation
// values. Installed by the connector core; without it such lines are plain.
typedef int (*periodic_cc_filter_t)(void *cc, int flags);
typedef const rotate_params_t *(*periodic_cc_rotate_t)(void *cc);

extern "C" {

void periodic_init(void);
// One occurrence of text; cc is the connector instance it concerns or null;
// only the facility bits of level are used.
void periodic_entry(void *cc, int level, const vbuf_t *text);
// The same for a plain string.
void periodic_entry_text(void *cc, int level, const char *text);
void periodic_flush(void);
void periodic_clear(void);
void periodic_set_cc_logger(periodic_cc_filter_t filter, periodic_cc_rotate_t rotate);

// A line that one source (a session, a peer address) may repeat without
// end: the first occurrence is written at its own level, further ones with
// the same source and format are counted and summarised like the repeated
// messages above (at INFO, or at the line's level when that is lower), so
// that a peer cannot fill the log. Lines that differ only in their values
// (sequence numbers, statuses) count as the first. Without the summaries'
// table (before periodic_init, after periodic_clear) every line is written.
void xlog_repeated(const char *source, int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xlogv_repeated(const char *source, int flags, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Counts one step of title (a constant text); suffix is appended in the
// line; a null title ends the current count.
void periodic_log(const char *title, const char *suffix);

// PROFILING and PROFILING_THRESHOLD (seconds), set by each refresh.
void profiling_setvalues(int enabled, double threshold);
int profiling_is_enabled(void);
void profiling_init(profiling_t *data);
void profiling_release(profiling_t *data);
void profiling_start(profiling_t *data);
void profiling_complete(profiling_t *data, const vbuf_t *op);

}  // extern "C"
