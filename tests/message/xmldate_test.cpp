// XML Schema dates and durations: dateTime zones, duration grammar and
// month-end arithmetic, each run with the process in several time zones
// (results are instants and UTC fields, so the zone must not show).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "message/xmldate.h"

namespace {

// Berlin has summer time, St_Johns an offset with a half hour, and Kiritimati is 14 hours ahead,
// so a slip into local time would move a result by hours, minutes or a whole date.
const char *const kZones[] = {"UTC", "Europe/Berlin", "America/St_Johns", "Pacific/Kiritimati"};

// Runs body once in each zone, then restores the process zone.
template <typename F>
void in_every_zone(F body) {
    const char *old = getenv("TZ");
    // Copied because setenv may invalidate what getenv returned; old is later tested for null but
    // not read. A failed ASSERT in body returns from body alone, so the zone is still put back.
    std::string saved = old ? old : "";
    for (const char *zone : kZones) {
        setenv("TZ", zone, 1);
        tzset();
        SCOPED_TRACE(zone);
        body();
    }
    // A TZ that was unset has to be removed again, since an empty one means UTC and not the
    // system's zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Uses timegm, not mktime, so the expected instants do not depend on the zone in force.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

TEST(XmlDate, DateTimeAppliesItsZone) {
    // The offset is subtracted: 12:00 at +02:00 is 10:00 UTC, 12:00 at -03:30 is 15:30, and 00:30
    // at +0100 falls on the day before. Without a zone the time counts as UTC, and fractions of a
    // second are dropped.
    struct Case {
        const char *text;
        time_t want;
    } cases[] = {
        {"2004-02-29T12:00:00Z", utc(2004, 2, 29, 12, 0, 0)},
        {"2004-02-29T12:00:00", utc(2004, 2, 29, 12, 0, 0)},
        {"2004-02-29T12:00:00.250Z", utc(2004, 2, 29, 12, 0, 0)},
        {"2004-02-29T12:00:00+02:00", utc(2004, 2, 29, 10, 0, 0)},
        {"2004-02-29T12:00:00-03:30", utc(2004, 2, 29, 15, 30, 0)},
        {"2004-02-29T00:30:00+0100", utc(2004, 2, 28, 23, 30, 0)},
        {"2026-03-29T02:30:00Z", utc(2026, 3, 29, 2, 30, 0)},  // a Berlin DST gap
        {"2026-12-31T23:59:59Z", utc(2026, 12, 31, 23, 59, 59)},
        {" 2026-12-31T23:59:59Z\n ", utc(2026, 12, 31, 23, 59, 59)},  // element text with blanks
    };
    in_every_zone([&] {
        for (const auto &c : cases) {
            struct tm tm = {};
            EXPECT_EQ(xml_parse_time2(c.text, &tm), c.want) << c.text;
            // The fields in tm must be the UTC ones too, not those written in the text.
            EXPECT_EQ(timegm(&tm), c.want) << c.text;
            EXPECT_EQ(xml_parse_time(c.text), c.want) << c.text;
        }
    });
}

// Seconds are required, an offset needs its full digits, and text after the time is refused. The
// last two rows have a year and a month far out of range.
TEST(XmlDate, DateTimeRefused) {
    for (const char *text :
         {"", "2004-02-29", "2004-02-29T12:00", "garbage", "2004-02-29T12:00:00+2",
          "2004-02-29T12:00:00 junk", "2004-02-29T12:00:00+15:00", "99999999999-01-01T00:00:00Z",
          "2004-2147483647-01T00:00:00Z"}) {
        struct tm tm = {};
        EXPECT_EQ(xml_parse_time2(text, &tm), -1) << text;
    }
    EXPECT_EQ(xml_parse_time(nullptr), -1);
}

// Plain counts, so mo is 1 for one month, unlike tm_mon in a date, which starts at 0.
struct Dur {
    int y, mo, d, h, mi, s;
};

TEST(XmlDate, DurationsAccepted) {
    // The two signs multiply, so -P-1D is plus one day.
    struct Case {
        const char *text;
        Dur want;
    } cases[] = {
        {"P1Y2M3DT4H5M6S", {1, 2, 3, 4, 5, 6}},
        {"-P1D", {0, 0, -1, 0, 0, 0}},
        {"P-1D", {0, 0, -1, 0, 0, 0}},
        {"-P-1D", {0, 0, 1, 0, 0, 0}},
        {"PT1M2H", {0, 0, 0, 2, 1, 0}},  // hours carry no order check
        {"PT", {0, 0, 0, 0, 0, 0}},
        {"P1DT", {0, 0, 1, 0, 0, 0}},
        {"PT1.5S", {0, 0, 0, 0, 0, 1}},
        {"P1D1D", {0, 0, 1, 0, 0, 0}},  // a repeated designator: the later value counts
        {"P2DZ9", {0, 0, 2, 0, 0, 0}},  // Z ends the reading
        {"P3D12", {0, 0, 3, 0, 0, 0}},  // digits after the last designator are ignored
        {"PT999999999S", {0, 0, 0, 0, 0, 999999999}},
        {"P1MT1M", {0, 1, 0, 0, 1, 0}},
    };
    for (const auto &c : cases) {
        struct tm tm;
        // Filled with junk so that a field the parser leaves unset shows up: P1D has to write
        // zeros to the other five.
        memset(&tm, 0x55, sizeof(tm));
        int relative = -1;
        ASSERT_EQ(xml_parse_date(c.text, &tm, &relative), 0) << c.text;
        EXPECT_EQ(relative, 1) << c.text;
        EXPECT_EQ(tm.tm_year, c.want.y) << c.text;
        EXPECT_EQ(tm.tm_mon, c.want.mo) << c.text;
        EXPECT_EQ(tm.tm_mday, c.want.d) << c.text;
        EXPECT_EQ(tm.tm_hour, c.want.h) << c.text;
        EXPECT_EQ(tm.tm_min, c.want.mi) << c.text;
        EXPECT_EQ(tm.tm_sec, c.want.s) << c.text;
    }
}

// P1D2M has the month after the day, P1H lacks the T, and PT1D has a day behind it. Numbers stop
// at nine digits: 999999999 passes above, 1000000000 does not.
TEST(XmlDate, DurationsRefused) {
    for (const char *text : {"", "P1D2M", "PT1S2M", "P1H", "PT1D", "P1DTT", "PP1D", "P1X",
                             "P1Y2Y3M1Y", "PT1000000000S", "P99999999999999999999D", "-"}) {
        struct tm tm = {};
        int relative = -1;
        EXPECT_EQ(xml_parse_date(text, &tm, &relative), -1) << text;
    }
}

TEST(XmlDate, AbsoluteExpiry) {
    in_every_zone([] {
        struct tm tm = {};
        int relative = -1;
        ASSERT_EQ(xml_parse_date("2026-03-03T10:00:00+01:00", &tm, &relative), 0);
        // 0 says that tm is a point in time, 1 that it holds counts for xml_dateadd, so a caller
        // has to look here before using tm.
        EXPECT_EQ(relative, 0);
        EXPECT_EQ(timegm(&tm), utc(2026, 3, 3, 9, 0, 0));
    });
}

TEST(XmlDate, AddingDurations) {
    // Adding months or years cuts the day to the new month's length: 31 January plus P1M is 28
    // February, or 29 in 2024. Days are counted: 400 from 1 January 2026 are 365 to 1 January 2027
    // and 35 more to 5 February.
    struct Case {
        time_t base;
        const char *dur;
        time_t want;
    } cases[] = {
        {utc(2023, 1, 31, 10, 0, 0), "P1M", utc(2023, 2, 28, 10, 0, 0)},
        {utc(2024, 1, 31, 10, 0, 0), "P1M", utc(2024, 2, 29, 10, 0, 0)},
        {utc(2026, 12, 31, 10, 0, 0), "P1M", utc(2027, 1, 31, 10, 0, 0)},
        {utc(2026, 11, 30, 0, 0, 0), "P1M", utc(2026, 12, 30, 0, 0, 0)},
        {utc(2000, 2, 28, 0, 0, 0), "P1D", utc(2000, 2, 29, 0, 0, 0)},
        {utc(2026, 3, 1, 0, 0, 0), "-P1D", utc(2026, 2, 28, 0, 0, 0)},
        {utc(2026, 3, 1, 0, 0, 0), "-PT1S", utc(2026, 2, 28, 23, 59, 59)},
        {utc(2026, 1, 15, 0, 0, 0), "-P1M", utc(2025, 12, 15, 0, 0, 0)},
        {utc(2026, 12, 31, 23, 59, 59), "PT1S", utc(2027, 1, 1, 0, 0, 0)},
        {utc(2026, 3, 28, 12, 0, 0), "P2D", utc(2026, 3, 30, 12, 0, 0)},  // over a DST change
        {utc(2026, 1, 1, 0, 0, 0), "P1DT1H1M1S", utc(2026, 1, 2, 1, 1, 1)},
        {utc(2024, 2, 29, 0, 0, 0), "P1Y", utc(2025, 2, 28, 0, 0, 0)},
        {utc(2026, 1, 1, 0, 0, 0), "P400D", utc(2027, 2, 5, 0, 0, 0)},
    };
    in_every_zone([&] {
        for (const auto &c : cases) {
            struct tm base = {}, diff = {}, result = {};
            gmtime_r(&c.base, &base);
            int relative = 0;
            ASSERT_EQ(xml_parse_date(c.dur, &diff, &relative), 0) << c.dur;
            xml_dateadd(&base, &diff, &result);
            EXPECT_EQ(timegm(&result), c.want) << c.dur;
        }
    });
}

TEST(XmlDate, AddingHugeDurationsStaysDefined) {
    // The results are not compared. Nine digits in each field are the most the parser accepts, so
    // this tries the largest counts in both directions.
    struct tm base = {}, diff = {}, result = {};
    time_t t = utc(2026, 1, 1, 0, 0, 0);
    gmtime_r(&t, &base);
    int relative = 0;
    ASSERT_EQ(xml_parse_date("P999999999Y999999999M999999999DT999999999H999999999M999999999S",
                             &diff, &relative),
              0);
    xml_dateadd(&base, &diff, &result);  // UBSan watches the arithmetic
    ASSERT_EQ(xml_parse_date("-P999999999Y999999999M999999999DT999999999H999999999M999999999S",
                             &diff, &relative),
              0);
    xml_dateadd(&base, &diff, &result);
}

TEST(XmlDate, MonthLengths) {
    // 2000 is divisible by 400 and a leap year; 1900 is divisible by 100 but not by 400 and is
    // none.
    EXPECT_EQ(maxdays(2000, 2), 29);
    EXPECT_EQ(maxdays(1900, 2), 28);
    EXPECT_EQ(maxdays(2024, 2), 29);
    EXPECT_EQ(maxdays(2023, 2), 28);
    EXPECT_EQ(maxdays(2023, 4), 30);
    EXPECT_EQ(maxdays(2023, 12), 31);
    // Months outside 1 to 12 are accepted and give 28.
    EXPECT_EQ(maxdays(2023, 0), 28);
    EXPECT_EQ(maxdays(2023, 13), 28);
}

}  // namespace
