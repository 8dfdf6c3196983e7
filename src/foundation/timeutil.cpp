// Clocks, protocol date formats and struct timeval arithmetic.
#include "foundation/timeutil.h"

#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/vbuftype.h"

namespace {

// Protocol numbers that select a date format (the rest of the protocol
// numbering lives with the connectors).
constexpr int PROTO_UCP = 4;
constexpr int PROTO_CIMD2 = 6;
constexpr int PROTO_SMPP = 8;
constexpr int PROTO_GSM = 10;

// Log texts.
constexpr const char MSG_PARSETIME[] = "%s: parsing '%s' as %s time\n";
constexpr const char MSG_TVPARSE_BAD[] = "%s: '%s' is not a non-negative number of seconds\n";
constexpr const char MSG_TVPARSE_OK[] = "%s: '%s' is %ld.%06ld s\n";

// SMPP relative periods count a year as 12 months of 31 days.
constexpr int64_t SMPP_REL_YEAR = 32140800;
constexpr int64_t SMPP_REL_MONTH = 2678400;
// YYMMDDhhmmsstnnp, and the largest nn it may carry (12 hours).
constexpr int SMPP_ABSOLUTE_LEN = 16;
constexpr int SMPP_MAX_QUARTERS = 48;

std::atomic<int32_t> time_offset{0};

// 2^63, the first count of microseconds a signed 64-bit integer cannot hold;
// exact as a double.
constexpr double kMaxMicroseconds = 9223372036854775808.0;

const char *proto_name(int protocol) {
    switch (protocol) {
        case PROTO_UCP:
            return "UCP";
        case PROTO_CIMD2:
            return "CIMD2";
        case PROTO_SMPP:
            return "SMPP";
        case PROTO_GSM:
            return "GSM";
        default:
            return "default";
    }
}

// Calendar fields as written: full year, month 1-12, day 1-31.
struct datefields {
    int year, month, day, hour, min, sec;
    long gmtoff;  // zone offset east of UTC in seconds
};

datefields break_down(time_t secs, bool relative) {
    datefields f{};
    if (relative) return f;
    struct tm tm {};
    if (!localtime_r(&secs, &tm)) return f;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.min = tm.tm_min;
    f.sec = tm.tm_sec;
    f.gmtoff = tm.tm_gmtoff;
    return f;
}

// Two-digit field as a GSM semi-octet pair: units digit first.
void put_swapped(char *out, int v) {
    v %= 100;
    if (v < 0) v = -v;
    out[0] = static_cast<char>('0' + v % 10);
    out[1] = static_cast<char>('0' + v / 10);
}

void append(vbuf_t *vb, const char *s, int n) {
    if (n > 0) vbuf_append2(vb, s, n);
}

// Two-digit year (0..99) to tm_year: 0-69 are 2000-2069, 70-99 are 1970-1999;
// larger values are full years.
int year_to_tm(int year) {
    if (year >= 0 && year < 70) return year + 100;
    if (year >= 70 && year < 100) return year;
    return year - 1900;
}

// An SMPP absolute time, YYMMDDhhmmsstnnp: a wall-clock time in the zone nn
// quarter hours east ('+') or west ('-') of UTC, whatever the local zone is.
// The tenths digit is read but a time_t has whole seconds. 0 for a text that
// is not of this form or names an offset beyond the 48 quarter hours SMPP
// allows.
time_t parse_smpp_absolute(const char *text) {
    for (int i = 0; i < SMPP_ABSOLUTE_LEN - 1; i++)
        if (text[i] < '0' || text[i] > '9') return 0;
    const char sign = text[SMPP_ABSOLUTE_LEN - 1];
    if (sign != '+' && sign != '-') return 0;
    auto field = [text](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int quarters = field(13);
    if (quarters > SMPP_MAX_QUARTERS) return 0;
    struct tm tm {};
    tm.tm_year = year_to_tm(field(0));
    tm.tm_mon = field(2) - 1;
    tm.tm_mday = field(4);
    tm.tm_hour = field(6);
    tm.tm_min = field(8);
    tm.tm_sec = field(10);
    const time_t as_utc = timegm(&tm);
    if (as_utc == static_cast<time_t>(-1)) return 0;
    const time_t offset = static_cast<time_t>(quarters) * 900;
    return sign == '+' ? as_utc - offset : as_utc + offset;
}

}  // namespace

extern "C" {

void set_time_offset(int32_t seconds) {
    time_offset.store(seconds, std::memory_order_relaxed);
}

int32_t get_time_offset(void) {
    return time_offset.load(std::memory_order_relaxed);
}

time_t xgetsecs2(const char *caller) {
    (void)caller;
    return time(nullptr) + get_time_offset();
}

void xgettime2(time_t *secs, long *usecs) {
    struct timespec ts;
    time_t s;
    long us;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        s = ts.tv_sec + get_time_offset();
        us = ts.tv_nsec / 1000;
    } else {
        s = xgetsecs2(__func__);
        us = 0;
    }
    if (secs) *secs = s;
    if (usecs) *usecs = us;
}

void xgettime(time_t *secs, long *msecs) {
    long us = 0;
    xgettime2(secs, &us);
    if (msecs) *msecs = us / 1000;
}

time_t get_timing_secs(struct timespec *ts) {
    struct timespec now;
    if (!ts) {
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) return now.tv_sec;
        if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) return now.tv_sec;
        return time(nullptr);
    }
    if (clock_gettime(CLOCK_MONOTONIC, ts) == 0) return ts->tv_sec;
    ts->tv_sec = time(nullptr);
    ts->tv_nsec = 0;
    return ts->tv_sec;
}

void get_timing_tv(struct timeval *tv) {
    if (!tv) return;
    struct timespec ts;
    get_timing_secs(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

void xpause(int ms) {
    if (ms <= 0) return;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000L;
    // A signal cuts select short; Linux leaves the time still to sleep in tv,
    // so carry on with that rest.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
        if (tv.tv_sec == 0 && tv.tv_usec == 0) break;
    }
}

void gettimestamp(vbuf_t *vb, time_t t) {
    if (!vb) return;
    if (t == 0) t = xgetsecs2(__func__);
    datefields f = break_down(t, false);
    char out[64];
    int n = snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", f.year, f.month, f.day, f.hour,
                     f.min, f.sec);
    append(vb, out, n);
}

void calc_prototime(vbuf_t *vb, time_t secs, int protocol, const char *tz, int flags) {
    if (!vb) return;
    const bool relative = (flags & PROTOTIME_RELATIVE) != 0;
    datefields f = break_down(secs, relative);
    const int yy = f.year % 100;
    char out[96];
    int n = 0;

    switch (protocol) {
        case PROTO_UCP:
            if (flags & PROTOTIME_UCP_SECONDS)
                n = snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d", f.day, f.month, yy,
                             f.hour, f.min, f.sec);
            else
                n = snprintf(out, sizeof out, "%02d%02d%02d%02d%02d", f.day, f.month, yy, f.hour,
                             f.min);
            break;
        case PROTO_CIMD2:
            n = snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d", yy, f.month, f.day, f.hour,
                         f.min, f.sec);
            break;
        case PROTO_SMPP:
            if (relative) {
                int64_t p = static_cast<int64_t>(secs) % (INT64_C(1) << 31);
                if (p < 0) p += INT64_C(1) << 31;
                const int years = static_cast<int>(p / SMPP_REL_YEAR);
                p %= SMPP_REL_YEAR;
                const int months = static_cast<int>(p / SMPP_REL_MONTH);
                p %= SMPP_REL_MONTH;
                const int days = static_cast<int>(p / 86400);
                p %= 86400;
                const int hours = static_cast<int>(p / 3600);
                p %= 3600;
                n = snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d000R", years, months, days,
                             hours, static_cast<int>(p / 60), static_cast<int>(p % 60));
            } else {
                n = snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d0", yy, f.month, f.day,
                             f.hour, f.min, f.sec);
                if (!tz) {
                    const long quarters = f.gmtoff / 900;
                    n += snprintf(out + n, sizeof out - n, "%02ld%c", std::labs(quarters),
                                  quarters >= 0 ? '+' : '-');
                }
            }
            break;
        case PROTO_GSM: {
            const int fields[6] = {yy, f.month, f.day, f.hour, f.min, f.sec};
            for (int v : fields) {
                put_swapped(out + n, v);
                n += 2;
            }
            if (!tz) {
                out[n++] = '0';
                out[n++] = '0';
            }
            out[n] = '\0';
            break;
        }
        default:
            n = snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day,
                         f.hour, f.min, f.sec);
            break;
    }
    // The zone text goes after the date, which may move the storage a zone
    // text taken from the buffer itself lies in.
    VbufSource zone(vb, tz);
    append(vb, out, n);
    if (tz && ((protocol == PROTO_SMPP && !relative) || protocol == PROTO_GSM))
        vbuf_append2(vb, zone.chars(), static_cast<int>(strlen(zone.chars())));
}

time_t calc_parsetime(const char *text, int protocol) {
    if (!text) return 0;
    xlog(XLOG_DEBUG2, MSG_PARSETIME, __func__, text, proto_name(protocol));

    int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
    bool full_year = false;
    switch (protocol) {
        case PROTO_CIMD2:
            if (sscanf(text, "%2d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &min, &sec) < 6)
                return 0;
            break;
        case PROTO_SMPP:
            // The full form carries its own offset from UTC; the relative form
            // of the same length is a period, not a date.
            if (strlen(text) == SMPP_ABSOLUTE_LEN) {
                if (text[SMPP_ABSOLUTE_LEN - 1] == 'R') return 0;
                if (text[SMPP_ABSOLUTE_LEN - 1] == '+' || text[SMPP_ABSOLUTE_LEN - 1] == '-')
                    return parse_smpp_absolute(text);
            }
            if (strlen(text) == 14) {
                if (sscanf(text, "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &min, &sec) < 6)
                    return 0;
                if (year > 2000) year -= 2000;
            } else if (sscanf(text, "%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &min) < 5) {
                return 0;
            }
            break;
        case PROTO_UCP:
            if (sscanf(text, "%2d%2d%2d%2d%2d%2d", &day, &month, &year, &hour, &min, &sec) < 6)
                return 0;
            break;
        default:
            if (sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &min, &sec) < 6)
                return 0;
            full_year = true;
            break;
    }

    struct tm tm {};
    tm.tm_year = full_year ? year - 1900 : year_to_tm(year);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // The daylight-saving rule of the date itself decides, not that of now:
    // a winter date parsed in summer would otherwise be an hour off.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : t;
}

int gsm340_parsevp(int value) {
    if (value >= 0 && value <= 143) return (value + 1) * 300;
    if (value >= 144 && value <= 167) return 12 * 3600 + (value - 143) * 1800;
    if (value >= 168 && value <= 196) return (value - 166) * 86400;
    if (value >= 197 && value <= 255) return (value - 192) * 604800;
    return 0;
}

int gsm340_calcvp(int seconds) {
    int v;
    if (seconds <= 43200) {
        v = seconds / 300 - 1;
        if (v < 0) v = 0;
    } else if (seconds / 3600 <= 24) {
        v = seconds / 1800 + 119;
    } else if (seconds / 86400 <= 30) {
        v = seconds / 86400 + 166;
    } else {
        v = seconds / 604800 + 192;
    }
    // The encoding is one octet: longer periods get the longest it can say.
    return v > 255 ? 255 : v;
}

void tv_assign2(struct timeval *tv, long secs, long usecs) {
    if (!tv) return;
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
}

void tv_assign(struct timeval *tv, long secs, long msecs) {
    tv_assign2(tv, secs, msecs * 1000);
}

int tv_compare(const struct timeval *a, const struct timeval *b) {
    if (!a) return -1;
    if (!b) return 1;
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    return static_cast<int32_t>(a->tv_usec - b->tv_usec);
}

void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff) {
    if (!diff) return;
    if (!from && !to) {
        diff->tv_sec = 0;
        diff->tv_usec = 0;
        return;
    }
    if (!from) {
        *diff = *to;
        return;
    }
    if (!to) {
        diff->tv_sec = -from->tv_sec;
        diff->tv_usec = -from->tv_usec;
        return;
    }
    time_t s = to->tv_sec - from->tv_sec;
    suseconds_t us = to->tv_usec - from->tv_usec;
    if (s > 0 && us < 0) {
        s -= 1;
        us += 1000000;
    } else if (s < 0 && us > 0) {
        s += 1;
        us -= 1000000;
    }
    diff->tv_sec = s;
    diff->tv_usec = us;
}

void tv_add(struct timeval *tv, const struct timeval *extra) {
    if (!tv || !extra) return;
    const long us = tv->tv_usec + extra->tv_usec;
    tv->tv_sec += extra->tv_sec + us / 1000000;
    tv->tv_usec = us % 1000000;
}

int tv_parse(struct timeval *tv, const char *text) {
    double v = 0;
    // Also refuses NaN, infinities and values whose count of microseconds
    // does not fit 64 bits (from about 9.2e12 s): rounding those would
    // overflow into a negative time.
    if (!tv || !text || sscanf(text, "%lf", &v) != 1 || !std::isfinite(v) || v < 0 ||
        v * 1000000.0 >= kMaxMicroseconds) {
        xlog(XLOG_DEBUG, MSG_TVPARSE_BAD, __func__, text ? text : "(null)");
        return 0;
    }
    // The fraction apart from the whole seconds, which large values would
    // otherwise blur, and rounded to the microsecond: "0.3" is 0.29999... in
    // binary and would otherwise lose one.
    const double whole = std::floor(v);
    long long usecs = std::llround((v - whole) * 1000000.0);
    long long secs = static_cast<long long>(whole);
    if (usecs >= 1000000) {
        secs++;
        usecs -= 1000000;
    }
    tv->tv_sec = static_cast<time_t>(secs);
    tv->tv_usec = static_cast<suseconds_t>(usecs);
    xlog(XLOG_DEBUG2, MSG_TVPARSE_OK, __func__, text, static_cast<long>(tv->tv_sec),
         static_cast<long>(tv->tv_usec));
    return 1;
}

}  // extern "C"
