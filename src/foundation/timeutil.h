// timeutil: the clocks of the system and the date formats of the SMS-centre
// protocols.
//
// Two clocks: a monotonic one for intervals, deadlines and rate counters
// (get_timing_secs, get_timing_tv), and the wall clock shifted by the
// configured TIME_OFFSET for everything that is stamped, logged or sent
// (xgetsecs2, xgettime2, xgettime). Protocol dates are written and read in
// the process's local time zone, except an SMPP absolute time read back, which
// names its own zone.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

struct vbuf_t;

// One instant read on both clocks; a thread keeps one as its idea of "now".
struct multitime_t {
    struct timeval realtime;   // wall clock
    struct timeval monotonic;  // monotonic clock
};

extern "C" {

// Offset added to every wall-clock reading, in seconds (TIME_OFFSET minutes
// x 60). 0 until the daemon sets it.
void set_time_offset(int32_t seconds);
int32_t get_time_offset(void);

// Wall-clock seconds plus the offset; caller names the calling function and
// is otherwise unused.
time_t xgetsecs2(const char *caller);
// Wall clock with microseconds plus the offset.
void xgettime2(time_t *secs, long *usecs);
// The same with milliseconds; msecs may be null.
void xgettime(time_t *secs, long *msecs);

// Monotonic seconds. Without ts the coarse (cheap) clock is read; with ts the
// precise monotonic time is stored there as well.
time_t get_timing_secs(struct timespec *ts);
// Monotonic time in seconds and microseconds.
void get_timing_tv(struct timeval *tv);

// Sleeps ms milliseconds; 0 (or less) returns at once.
void xpause(int ms);

// Appends local time t (0: now, offset wall clock) as YYYYMMDDhhmmss.
void gettimestamp(vbuf_t *vb, time_t t);

// Flags of calc_prototime.
constexpr int PROTOTIME_RELATIVE = 0x1;     // a relative period, not a date
constexpr int PROTOTIME_UCP_SECONDS = 0x2;  // UCP date with seconds

// Appends secs as a date (or period) in the format of protocol (UCP 4,
// CIMD2 6, SMPP 8, GSM 10, anything else YYYY-MM-DD hh:mm:ss). tz replaces
// the computed zone text of SMPP and GSM dates; may be null.
void calc_prototime(vbuf_t *vb, time_t secs, int protocol, const char *tz, int flags);
// Reads a protocol date as local time; 0 when the text does not parse. A full
// SMPP absolute time (YYMMDDhhmmsstnnp) carries its own offset from UTC and is
// read with its seconds in that zone; an SMPP relative period (...R) gives 0.
time_t calc_parsetime(const char *text, int protocol);

// GSM 03.40 relative validity period: octet value <-> seconds.
int gsm340_parsevp(int value);
int gsm340_calcvp(int seconds);

// struct timeval arithmetic.
void tv_assign2(struct timeval *tv, long secs, long usecs);
void tv_assign(struct timeval *tv, long secs, long msecs);
// Negative, 0 or positive; a null side orders first.
int tv_compare(const struct timeval *a, const struct timeval *b);
// diff = to - from, both parts carrying the same sign.
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff);
// tv += extra, microseconds normalised.
void tv_add(struct timeval *tv, const struct timeval *extra);
// Parses decimal seconds with an optional fraction; 1 on success, 0 for a
// text that is no number or is negative (tv then unchanged).
int tv_parse(struct timeval *tv, const char *text);

}  // extern "C"
