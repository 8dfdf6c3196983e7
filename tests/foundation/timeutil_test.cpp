/*
 * Checks the time helpers: protocol dates written and read in several time zones, the adjustable
 * clock offset, GSM validity periods, and timeval arithmetic and parsing. Expected instants come
 * from utc(), which does not depend on the zone, while proto() turns calc_prototime output into a
 * string that can be compared. TZ and the clock offset are process-wide, so tests that change them
 * run on a fixture that puts TZ back and zeroes the offset. Most checks are table driven, and a
 * zone must be set before the conversion it is meant to affect.
 */
#include "foundation/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/vbuftype.h"

namespace {

// Protocol numbers as calc_prototime and calc_parsetime take them. When writing, 0 and a number
// without a format of its own, such as 99 in the table below, both give the plain "2024-03-05
// 08:07:08" form.
constexpr int UCP = 4, CIMD2 = 6, SMPP = 8, GSM = 10, PLAIN = 0;

// Builds an instant from calendar fields in UTC. timegm ignores TZ, so expected values stay put
// while the tests switch zones. Year and month are shifted to what struct tm holds: March 2024
// becomes tm_year 124 and tm_mon 2.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Formats into a fresh buffer and copies the text out before the buffer is freed.
std::string proto(time_t secs, int protocol, const char *tz = nullptr, int flags = 0) {
    vbuf_t vb;
    vbuf_init0(&vb);
    calc_prototime(&vb, secs, protocol, tz, flags);
    std::string s = vbuf_tostring(&vb);
    vbuf_freeptr(&vb);
    return s;
}

// Runs a test body in a given time zone and restores the old one.
class TimeUtilZone : public ::testing::Test {
protected:
    // The value is copied because setenv may invalidate the pointer from getenv. had_tz_ keeps an
    // unset TZ apart from one that is set but empty, which mean different things to tzset.
    void SetUp() override {
        const char *old = getenv("TZ");
        had_tz_ = old != nullptr;
        if (old) old_tz_ = old;
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // The offset would otherwise leak from the test that sets it into whatever runs next in
        // the process.
        set_time_offset(0);
    }
    // tzset makes the C library pick up the new value at once; localtime_r is not required to look
    // at TZ by itself.
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// One formatting check. tz is the zone of the process, while tzarg is the zone text handed to
// calc_prototime. It replaces only the zone digits: with "04+" the SMPP row ends in 004+ instead
// of 008+, and the clock digits stay the same.
struct FormatCase {
    const char *tz;
    time_t secs;
    int protocol;
    int flags;
    const char *tzarg;
    const char *expected;
};

TEST_F(TimeUtilZone, ProtocolDatesInSeveralZones) {
    const time_t t = utc(2024, 3, 5, 6, 7, 8);
    const time_t before_dst = utc(2024, 3, 31, 0, 30, 0);  // 01:30 CET
    const time_t after_dst = utc(2024, 3, 31, 1, 30, 0);   // 03:30 CEST
    // Etc names have their sign reversed, so Etc/GMT-2 is UTC+2 and 06:07:08 becomes 08:07:08.
    // SMPP ends in a tenths digit, quarter hours and a sign: 2 h east is 008+, 5 h west is 020-.
    // GSM swaps the digits of each pair: 24 03 05 becomes 42 30 50. Relative periods count months
    // of 31 days and years of 12 such months: 32140800 s is 372 days, one year, and 2678400 s is
    // one month. 90061 s is 1 day, 1 h, 1 min and 1 s.
    const FormatCase cases[] = {
        // two hours east of UTC
        {"Etc/GMT-2", t, UCP, 0, nullptr, "0503240807"},
        {"Etc/GMT-2", t, UCP, PROTOTIME_UCP_SECONDS, nullptr, "050324080708"},
        {"Etc/GMT-2", t, CIMD2, 0, nullptr, "240305080708"},
        {"Etc/GMT-2", t, SMPP, 0, nullptr, "240305080708008+"},
        {"Etc/GMT-2", t, SMPP, 0, "04+", "240305080708004+"},
        {"Etc/GMT-2", t, GSM, 0, nullptr, "42305080708000"},
        {"Etc/GMT-2", t, GSM, 0, "21", "42305080708021"},
        {"Etc/GMT-2", t, PLAIN, 0, nullptr, "2024-03-05 08:07:08"},
        {"Etc/GMT-2", t, 99, 0, nullptr, "2024-03-05 08:07:08"},
        // five hours west of UTC
        {"Etc/GMT+5", t, UCP, 0, nullptr, "0503240107"},
        {"Etc/GMT+5", t, CIMD2, 0, nullptr, "240305010708"},
        {"Etc/GMT+5", t, SMPP, 0, nullptr, "240305010708020-"},
        {"Etc/GMT+5", t, PLAIN, 0, nullptr, "2024-03-05 01:07:08"},
        {"UTC", t, SMPP, 0, nullptr, "240305060708000+"},
        // across the spring change of daylight-saving time
        {"Europe/Stockholm", before_dst, SMPP, 0, nullptr, "240331013000004+"},
        {"Europe/Stockholm", after_dst, SMPP, 0, nullptr, "240331033000008+"},
        {"Europe/Stockholm", after_dst, PLAIN, 0, nullptr, "2024-03-31 03:30:00"},
        // relative periods do not depend on the zone
        {"Etc/GMT-2", 90061, SMPP, PROTOTIME_RELATIVE, nullptr, "000001010101000R"},
        {"Etc/GMT+5", 90061, SMPP, PROTOTIME_RELATIVE, nullptr, "000001010101000R"},
        {"UTC", 32140800 + 2678400 + 59, SMPP, PROTOTIME_RELATIVE, nullptr, "010100000059000R"},
        {"UTC", 0, SMPP, PROTOTIME_RELATIVE, nullptr, "000000000000000R"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " protocol " + std::to_string(c.protocol) + " -> " +
                     c.expected);
        zone(c.tz);
        EXPECT_EQ(proto(c.secs, c.protocol, c.tzarg, c.flags), c.expected);
    }
}

TEST_F(TimeUtilZone, AppendsToExistingContent) {
    zone("UTC");
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append(&vb, "at ");
    calc_prototime(&vb, utc(1999, 12, 31, 23, 59, 59), CIMD2, nullptr, 0);
    EXPECT_STREQ(vbuf_tostring(&vb), "at 991231235959");
    vbuf_freeptr(&vb);
    // A null buffer must be tolerated.
    calc_prototime(nullptr, 0, CIMD2, nullptr, 0);
}

struct ParseCase {
    const char *text;
    int protocol;
    // expected local calendar time, or year 0 for "does not parse"
    int y, mo, d, h, mi, s;
};

TEST_F(TimeUtilZone, ParsesProtocolDatesAsLocalTime) {
    // Two-digit years turn over at 70: 69 is 2069 and 70 is 1970. UCP puts the day first, so
    // 150724 is 15 July 2024. For SMPP the length decides: 14 digits start with a four-digit year,
    // 10 digits with a two-digit one and have no seconds.
    const ParseCase cases[] = {
        {"991231235959", CIMD2, 1999, 12, 31, 23, 59, 59},
        {"000101000000", CIMD2, 2000, 1, 1, 0, 0, 0},
        {"690101000000", CIMD2, 2069, 1, 1, 0, 0, 0},
        {"700101120000", CIMD2, 1970, 1, 1, 12, 0, 0},
        {"240715120000", CIMD2, 2024, 7, 15, 12, 0, 0},
        {"150724120030", UCP, 2024, 7, 15, 12, 0, 30},
        {"20240715120030", SMPP, 2024, 7, 15, 12, 0, 30},
        {"2407151200", SMPP, 2024, 7, 15, 12, 0, 0},
        {"2024-01-15 12:00:30", PLAIN, 2024, 1, 15, 12, 0, 30},
        {"2024-07-15 12:00:30", GSM, 2024, 7, 15, 12, 0, 30},
        {"12345", CIMD2, 0, 0, 0, 0, 0, 0},
        {"1234", SMPP, 0, 0, 0, 0, 0, 0},
        {"abc", UCP, 0, 0, 0, 0, 0, 0},
        {"2024-07-15", PLAIN, 0, 0, 0, 0, 0, 0},
        {"", CIMD2, 0, 0, 0, 0, 0, 0},
    };
    for (const char *tz : {"Etc/GMT-2", "Etc/GMT+5", "Europe/Stockholm", "UTC"}) {
        zone(tz);
        for (const ParseCase &c : cases) {
            SCOPED_TRACE(std::string(tz) + " '" + c.text + "'");
            // The result is turned back with localtime_r in the same zone, so one expected
            // calendar time serves all four zones. Text that does not parse gives 0.
            const time_t got = calc_parsetime(c.text, c.protocol);
            if (c.y == 0) {
                EXPECT_EQ(got, 0);
                continue;
            }
            struct tm tm {};
            ASSERT_NE(localtime_r(&got, &tm), nullptr);
            EXPECT_EQ(tm.tm_year + 1900, c.y);
            EXPECT_EQ(tm.tm_mon + 1, c.mo);
            EXPECT_EQ(tm.tm_mday, c.d);
            EXPECT_EQ(tm.tm_hour, c.h);
            EXPECT_EQ(tm.tm_min, c.mi);
            EXPECT_EQ(tm.tm_sec, c.s);
        }
    }
    EXPECT_EQ(calc_parsetime(nullptr, CIMD2), 0);
}

// A full SMPP absolute time names its zone in quarter hours east (+) or west
// (-) of UTC: the instant is the same whatever the local zone, seconds
// included; the tenths are read and dropped.
TEST_F(TimeUtilZone, SmppAbsoluteTimeCarriesItsZone) {
    struct Case {
        const char *text;
        time_t want;  // 0: does not parse
    };
    // The last four characters are tenths, two digits of quarter hours and the sign. East is
    // subtracted and west is added: in 240715120030723+ the 7 is tenths and 23 quarters are 5 h 45
    // min, so 12:00:30 becomes 06:15:30 UTC. 48 quarters are still accepted, 49 are not.
    const Case cases[] = {
        {"240715120030000+", utc(2024, 7, 15, 12, 0, 30)},
        {"240715120030000-", utc(2024, 7, 15, 12, 0, 30)},
        {"240715120030004+", utc(2024, 7, 15, 11, 0, 30)},    // 1 h east
        {"240715120030008+", utc(2024, 7, 15, 10, 0, 30)},    // 2 h east
        {"240715120030020-", utc(2024, 7, 15, 17, 0, 30)},    // 5 h west
        {"240715120030723+", utc(2024, 7, 15, 6, 15, 30)},    // 5 h 45 east, tenths 7
        {"240101001500108+", utc(2023, 12, 31, 22, 15, 0)},   // back over the year
        {"240229235959512-", utc(2024, 3, 1, 2, 59, 59)},     // forward over a leap day
        {"991231235959948+", utc(1999, 12, 31, 11, 59, 59)},  // 12 h east, the most
        {"691231235959048-", utc(2070, 1, 1, 11, 59, 59)},    // 12 h west, year 2069
        {"240715120030049+", 0},                              // beyond 12 hours
        {"24071512003x004+", 0},
        {"2407151200 0004+", 0},
        {"240715120030004R", 0},  // a relative period is no date
    };
    for (const char *tz : {"Etc/GMT-2", "Etc/GMT+5", "Europe/Stockholm", "Asia/Kathmandu", "UTC"}) {
        zone(tz);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(tz) + " '" + c.text + "'");
            EXPECT_EQ(calc_parsetime(c.text, SMPP), c.want);
        }
        // The shorter forms are still local time without a zone.
        struct tm tm {};
        const time_t t = calc_parsetime("2407151200", SMPP);
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        EXPECT_EQ(tm.tm_hour, 12);
        EXPECT_EQ(tm.tm_sec, 0);
    }
}

// Dates on the other side of a daylight-saving change than "now" must use
// their own rule: summer and winter dates both map to the right instant.
TEST_F(TimeUtilZone, ParsingUsesTheRuleOfTheDateItself) {
    zone("Europe/Stockholm");
    // Stockholm is two hours ahead in July and one in January. Applying the offset in force today
    // to both dates would put one of these two lines an hour out, whatever the season of the run.
    EXPECT_EQ(calc_parsetime("240715120000", CIMD2), utc(2024, 7, 15, 10, 0, 0));
    EXPECT_EQ(calc_parsetime("240115120000", CIMD2), utc(2024, 1, 15, 11, 0, 0));
    EXPECT_EQ(calc_parsetime("2024-03-31 03:30:00", PLAIN), utc(2024, 3, 31, 1, 30, 0));
    EXPECT_EQ(calc_parsetime("2024-03-31 01:30:00", PLAIN), utc(2024, 3, 31, 0, 30, 0));
}

TEST_F(TimeUtilZone, FormatThenParseRoundTrips) {
    // None of these instants falls in the hour that is repeated when summer time ends; there,
    // local text without a zone fits two instants and could not be sure to round trip.
    const time_t times[] = {utc(2024, 1, 10, 3, 4, 5), utc(2024, 7, 20, 22, 33, 44),
                            utc(2031, 10, 27, 0, 59, 59)};
    for (const char *tz : {"Etc/GMT-2", "Etc/GMT+5", "Europe/Stockholm", "Asia/Kathmandu"}) {
        zone(tz);
        for (time_t t : times) {
            SCOPED_TRACE(std::string(tz) + " " + std::to_string(t));
            EXPECT_EQ(calc_parsetime(proto(t, CIMD2).c_str(), CIMD2), t);
            // The flag is needed because the default UCP form stops at the minutes, which would
            // lose the seconds of t.
            EXPECT_EQ(calc_parsetime(proto(t, UCP, nullptr, PROTOTIME_UCP_SECONDS).c_str(), UCP),
                      t);
            EXPECT_EQ(calc_parsetime(proto(t, PLAIN).c_str(), PLAIN), t);
            EXPECT_EQ(calc_parsetime(proto(t, SMPP).c_str(), SMPP), t);
        }
    }
}

TEST_F(TimeUtilZone, TimestampAndOffset) {
    zone("Etc/GMT-2");
    vbuf_t vb;
    vbuf_init0(&vb);
    gettimestamp(&vb, utc(2024, 3, 5, 6, 7, 8));
    EXPECT_STREQ(vbuf_tostring(&vb), "20240305080708");

    // With an offset of an hour, "now" stamps are an hour ahead.
    set_time_offset(3600);
    EXPECT_EQ(get_time_offset(), 3600);
    const time_t sys = time(nullptr);
    const time_t shifted = xgetsecs2(__func__);
    EXPECT_GE(shifted - sys, 3600);
    // The extra second allows for the clock ticking between the two reads.
    EXPECT_LE(shifted - sys, 3601);
    time_t secs = 0;
    // Starting at -1 makes the range checks fail if the calls leave these unwritten.
    long usecs = -1, msecs = -1;
    xgettime2(&secs, &usecs);
    EXPECT_GE(secs - sys, 3600);
    EXPECT_LE(secs - sys, 3601);
    EXPECT_GE(usecs, 0);
    EXPECT_LT(usecs, 1000000);
    xgettime(&secs, &msecs);
    EXPECT_GE(msecs, 0);
    EXPECT_LT(msecs, 1000);
    xgettime(&secs, nullptr);

    // The buffer is reused, and the comparison below needs the new stamp alone in it.
    vbuf_init(&vb);
    const time_t before = xgetsecs2(__func__);
    // Time 0 stands for now. The clock may tick during the call, so the stamp is bracketed by two
    // readings and may match either. Those readings already contain the offset, and an explicit
    // time is formatted as given.
    gettimestamp(&vb, 0);
    const time_t after = xgetsecs2(__func__);
    std::string candidates[2];
    for (int i = 0; i < 2; i++) {
        vbuf_t c;
        vbuf_init0(&c);
        gettimestamp(&c, i == 0 ? before : after);
        candidates[i] = vbuf_tostring(&c);
        vbuf_freeptr(&c);
    }
    const std::string got = vbuf_tostring(&vb);
    EXPECT_TRUE(got == candidates[0] || got == candidates[1]) << got;
    vbuf_freeptr(&vb);

    // The monotonic clock ignores the offset.
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    struct timespec ts;
    const time_t m = get_timing_secs(&ts);
    EXPECT_EQ(m, ts.tv_sec);
    // The offset of 3600 is still set here, so a timing clock that included it would exceed this
    // bound by far.
    EXPECT_LE(m - mono.tv_sec, 1);
    EXPECT_LE(get_timing_secs(nullptr) - mono.tv_sec, 1);
    struct timeval tv;
    get_timing_tv(&tv);
    EXPECT_LE(tv.tv_sec - mono.tv_sec, 1);
}

TEST(TimeUtil, Gsm340ValidityPeriod) {
    // The rows sit at the edges of four ranges with growing steps: 143 is 144 times 5 minutes, 144
    // adds 30 minutes to those 12 hours, 168 is 2 days and 197 is 5 weeks. Values outside 0 to 255
    // give 0.
    const std::pair<int, int> parse[] = {
        {0, 300},       {143, 43200},   {144, 45000},    {167, 86400}, {168, 172800},
        {196, 2592000}, {197, 3024000}, {255, 38102400}, {256, 0},     {-1, 0}};
    for (auto [value, secs] : parse) EXPECT_EQ(gsm340_parsevp(value), secs) << value;
    // Periods beyond the longest one, 38102400 s or 63 weeks, are held at 255, and zero seconds
    // gives the lowest value.
    const std::pair<int, int> calc[] = {
        {0, 0},        {300, 0},       {600, 1},       {43200, 143},    {86400, 167},
        {172800, 168}, {2592000, 196}, {3024000, 197}, {38102400, 255}, {100000000, 255}};
    for (auto [secs, value] : calc) EXPECT_EQ(gsm340_calcvp(secs), value) << secs;
    // Every encodable value survives a round trip through seconds.
    for (int v = 0; v <= 255; v++) EXPECT_EQ(gsm340_calcvp(gsm340_parsevp(v)), v) << v;
}

TEST(TimeUtil, TimevalArithmetic) {
    struct timeval a {
        1, 900000
    }, b{3, 100000}, d;
    // The result is the second argument minus the first: 3.1 - 1.9 is 1.2, with a borrow from the
    // seconds. The other way round both fields are negative, -1 and -200000, not -2 and 800000. A
    // null operand counts as zero.
    tv_diff(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 200000);
    tv_diff(&b, &a, &d);
    EXPECT_EQ(d.tv_sec, -1);
    EXPECT_EQ(d.tv_usec, -200000);
    tv_diff(nullptr, &b, &d);
    EXPECT_EQ(d.tv_sec, 3);
    tv_diff(&a, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -1);
    EXPECT_EQ(d.tv_usec, -900000);

    EXPECT_LT(tv_compare(&a, &b), 0);
    EXPECT_GT(tv_compare(&b, &a), 0);
    struct timeval a2 {
        1, 900100
    };
    // Within the same second the result is the difference in microseconds, not just a sign. Null
    // sorts before a real time.
    EXPECT_EQ(tv_compare(&a2, &a), 100);
    EXPECT_EQ(tv_compare(&a, &a), 0);
    EXPECT_EQ(tv_compare(nullptr, &a), -1);
    EXPECT_EQ(tv_compare(&a, nullptr), 1);

    struct timeval t {
        5, 700000
    }, extra{1, 600000};
    // 5.7 + 1.6 is 7.3: the 1300000 microseconds carry one into the seconds.
    tv_add(&t, &extra);
    EXPECT_EQ(t.tv_sec, 7);
    EXPECT_EQ(t.tv_usec, 300000);
    tv_add(nullptr, &extra);
    tv_add(&t, nullptr);

    // tv_assign takes milliseconds, so 250 is stored as 250000, while tv_assign2 stores its
    // microseconds unchanged.
    tv_assign(&t, 4, 250);
    EXPECT_EQ(t.tv_sec, 4);
    EXPECT_EQ(t.tv_usec, 250000);
    tv_assign2(&t, 6, 7);
    EXPECT_EQ(t.tv_sec, 6);
    EXPECT_EQ(t.tv_usec, 7);
}

TEST(TimeUtil, TvParse) {
    struct Case {
        const char *text;
        int ok;
        long secs, usecs;
    };
    // The upper limit is a signed 64-bit count of microseconds, 9223372036854775807.
    // 9223372036854.5 seconds still fits, while 9223372036855 would need 9223372036855000000.
    // Failing rows expect 99 in both fields, the values set before the call, because a failed
    // parse must leave the output alone.
    const Case cases[] = {
        {"1.5", 1, 1, 500000},
        {"0.3", 1, 0, 300000},
        {"12", 1, 12, 0},
        {"0", 1, 0, 0},
        {"2.000001", 1, 2, 1},
        {"-1", 0, 99, 99},
        {"abc", 0, 99, 99},
        {"", 0, 99, 99},
        {"nan", 0, 99, 99},
        {"inf", 0, 99, 99},
        {"1e300", 0, 99, 99},
        // microseconds beyond 64 bits would overflow into a negative time
        {"9223372036854", 1, 9223372036854, 0},
        {"9223372036854.5", 1, 9223372036854, 500000},
        {"9223372036855", 0, 99, 99},
        {"9300000000000", 0, 99, 99},
        {"123456789012345", 0, 99, 99},
        {"1e15", 0, 99, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        struct timeval tv {
            99, 99
        };
        EXPECT_EQ(tv_parse(&tv, c.text), c.ok);
        EXPECT_EQ(tv.tv_sec, c.secs);
        EXPECT_EQ(tv.tv_usec, c.usecs);
    }
    EXPECT_EQ(tv_parse(nullptr, "1"), 0);
    struct timeval tv {
        0, 0
    };
    EXPECT_EQ(tv_parse(&tv, nullptr), 0);
}

TEST(TimeUtil, PauseZeroReturnsAtOnce) {
    // Zero and negative times must not turn into a long or endless wait.
    xpause(0);
    xpause(-5);
    xpause(2);
}

}  // namespace
