// xmldate: XML Schema dateTime values and durations.
#include "message/xmldate.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"

namespace {

// Fields beyond this are refused before they reach int arithmetic.
constexpr long XMLDATE_MAX_DATEFIELD = 1000000L;

// C++ division rounds toward zero, but borrowing in calendar arithmetic needs rounding down: -1 /
// 12 is 0, and this gives -1. The divisors used here are positive constants.
long floordiv(long a, long b) {
    long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// The remainder that goes with floordiv, in 0 to b - 1 for positive b: floormod(-1, 12) is 11.
long floormod(long a, long b) {
    return a - floordiv(a, b) * b;
}

// The zone after the seconds: an optional fraction, then 'Z', '+hh:mm',
// '-hh:mm' ('+hhmm' too) or nothing (UTC). Offset east of UTC in seconds;
// false when the text is not a zone.
bool parse_zone(const char *p, long *offset) {
    *offset = 0;
    // Element text may keep the blanks around the value.
    std::string text(p);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    p = text.c_str();
    // The fraction is skipped unread, so times are cut to whole seconds.
    if (*p == '.') {
        p++;
        while (isdigit(static_cast<unsigned char>(*p))) p++;
    }
    if (*p == '\0' || ((*p == 'Z' || *p == 'z') && p[1] == '\0')) return true;
    if (*p != '+' && *p != '-') return false;
    int sign = *p == '-' ? -1 : 1;
    p++;
    // The second character is looked at only when the first is a digit, so the test never reads
    // past the terminator.
    if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1])))
        return false;
    int hh = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    if (*p == ':') p++;
    int mm = 0;
    // The minutes may be absent: "+05" counts as five hours. "+05:30" yields 19800 seconds.
    if (*p != '\0') {
        if (!isdigit(static_cast<unsigned char>(p[0])) ||
            !isdigit(static_cast<unsigned char>(p[1])))
            return false;
        mm = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
    }
    if (*p != '\0' || hh > 14 || mm > 59) return false;
    *offset = sign * (hh * 3600L + mm * 60L);
    return true;
}

// Indexed by the field numbers kept in fieldseen; entry 0 is unused because order 0 means no
// violation.
const char *const field_names[] = {"", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};

// Prepares for the next number of a duration. The sign falls back to that of the whole duration,
// so a '-' inside affects one field only.
void reset(dateinfo_t *info) {
    info->value = 0;
    info->decimalpart = 0;
    info->divisor = 1;
    info->dvalue = 0;
    info->negvalue = info->negdefault;
}

int signed_value(const dateinfo_t *info) {
    return static_cast<int>(info->negvalue ? -info->value : info->value);
}

}  // namespace

extern "C" {

// Expects the full year and a month from 1 to 12: 2000 gives 29 days for month 2, 1900 gives 28.
// Any other month gets 28.
int maxdays(int year, int month) {
    switch (month) {
        case 2:
            return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        default:
            return 28;
    }
}

// Returns seconds since the epoch, or -1, and fills tm with the same moment in UTC, whatever zone
// the text named. tm is not written before the final conversion.
time_t xml_parse_time2(const char *value, struct tm *tm) {
    if (value == nullptr || tm == nullptr) return -1;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n is reached only when all six numbers matched, and it does not add to n; used then marks
    // where the zone text starts. Seconds take at most two digits, so a third is left for
    // parse_zone to refuse.
    int n =
        sscanf(value, "%d-%d-%dT%d:%d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used);
    xlog(XLOG_GENERAL | XLOG_DEBUG2, XMLDATE_LOG_PARSED, "xml_parse_time2", value, n);
    if (n < 6) return -1;
    long offset = 0;
    if (!parse_zone(value + used, &offset)) return -1;
    const long fields[] = {year, month, day, hour, minute, second};
    for (long f : fields)
        if (f > XMLDATE_MAX_DATEFIELD || f < -XMLDATE_MAX_DATEFIELD) return -1;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC and normalises them, so day 30 of February becomes a day in
    // March instead of an error.
    time_t secs = timegm(&t);
    if (secs == static_cast<time_t>(-1)) return -1;
    // The offset is east of UTC, hence subtracted: 12:00:00+05:30 becomes 06:30:00.
    secs -= offset;
    if (gmtime_r(&secs, tm) == nullptr) return -1;
    return secs;
}

time_t xml_parse_time(const char *value) {
    // xml_parse_time2 refuses a null tm, so the unwanted fields need somewhere to go.
    struct tm scratch = {};
    return xml_parse_time2(value, &scratch);
}

// Reads either a point in time or a duration starting with P or -P, and reports which through
// *relative. A duration fills expdate with plain signed counts, not calendar fields: P1Y2M gives
// tm_year 1 and tm_mon 2, the form xml_dateadd takes as diff. On -1, expdate may already hold some
// fields.
int xml_parse_date(const char *buf, struct tm *expdate, int *relative) {
    static const char *const fn = "xml_parse_date";
    if (buf == nullptr || *buf == '\0' || expdate == nullptr || relative == nullptr) return -1;
    dateinfo_t info = {};
    const char *p = buf;
    if (*p == '-') {
        info.negdefault = 1;
        p++;
    }
    if (*p != 'P') {
        *relative = 0;
        // The parse restarts at buf, so a leading '-' consumed above is seen again.
        return xml_parse_time2(buf, expdate) == static_cast<time_t>(-1) ? -1 : 0;
    }
    *relative = 1;
    memset(expdate, 0, sizeof(*expdate));
    // Needed after negdefault is known, since it copies that sign into negvalue.
    reset(&info);
    for (p++; *p != '\0'; p++) {
        int pos = static_cast<int>(p - buf);
        char c = *p;
        if (isdigit(static_cast<unsigned char>(c))) {
            if (info.decimalpart) {
                // The fraction is read past; it does not change the result.
                if (info.divisor < XMLDATE_MAX_FIELD) {
                    info.divisor *= 10;
                    info.dvalue = info.dvalue * 10 + (c - '0');
                }
                continue;
            }
            info.value = info.value * 10 + (c - '0');
            // Tested after each digit, so the value cannot grow far past the limit, however long
            // the digit run is.
            if (info.value > XMLDATE_MAX_FIELD) {
                xlog(XLOG_GENERAL | XLOG_WARNING, XMLDATE_LOG_TOOBIG, fn, pos, buf);
                return -1;
            }
            continue;
        }
        int order = 0;  // the field whose order is violated
        bool invalid = false;
        switch (c) {
            case '.':
                info.decimalpart = 1;
                // continue, not break: the reset at the loop's end would discard the whole part
                // just read. P1.5D therefore stores one day.
                continue;
            case '-':
                // Set against the overall sign, so in -P-1M the month count comes out as +1.
                info.negvalue = !info.negdefault;
                continue;
            case 'Y':
                if (info.timepart)
                    invalid = true;
                else if (info.fieldseen > 1)
                    order = 1;
                else {
                    expdate->tm_year = signed_value(&info);
                    info.fieldseen = 1;
                }
                break;
            case 'M':
                // M means months before the T and minutes after it, with separate ranks (2 and 5)
                // for the order check. P3D2M is refused because the day, rank 3, came first.
                if (!info.timepart) {
                    if (info.fieldseen > 2)
                        order = 2;
                    else {
                        expdate->tm_mon = signed_value(&info);
                        info.fieldseen = 2;
                    }
                } else if (info.fieldseen > 5) {
                    order = 5;
                } else {
                    expdate->tm_min = signed_value(&info);
                    info.fieldseen = 5;
                }
                break;
            case 'D':
                if (info.timepart)
                    invalid = true;
                else if (info.fieldseen > 3)
                    order = 3;
                else {
                    expdate->tm_mday = signed_value(&info);
                    info.fieldseen = 3;
                }
                break;
            case 'H':
                if (!info.timepart)
                    invalid = true;
                else {
                    expdate->tm_hour = signed_value(&info);
                    if (info.fieldseen < 4) info.fieldseen = 4;
                }
                break;
            case 'S':
                if (!info.timepart)
                    invalid = true;
                else {
                    expdate->tm_sec = signed_value(&info);
                    info.fieldseen = 6;
                }
                break;
            case 'T':
                if (info.timepart)
                    invalid = true;
                else
                    info.timepart = 1;
                break;
            case 'Z':
                // Ends the scan successfully; whatever follows is not examined.
                goto done;
            case 'P':
                invalid = true;
                break;
            default:
                xlog(XLOG_GENERAL | XLOG_WARNING, XMLDATE_LOG_UNKNOWN, fn,
                     static_cast<unsigned char>(c), pos, buf);
                return -1;
        }
        if (order != 0) {
            xlog(XLOG_GENERAL | XLOG_WARNING, XMLDATE_LOG_ORDER, fn, field_names[order], pos, buf);
            return -1;
        }
        if (invalid) {
            xlog(XLOG_GENERAL | XLOG_WARNING, XMLDATE_LOG_INVALID, fn, c, pos, buf);
            return -1;
        }
        // Reached only after a letter that was accepted, so each field starts from zero.
        reset(&info);
    }
done:
    // Only a warning: P1DT still returns 0 with its day count.
    if (info.timepart && info.fieldseen < 4)
        xlog(XLOG_GENERAL | XLOG_WARNING, XMLDATE_LOG_EMPTYT, fn, buf);
    return 0;
}

// Adds a duration to a date, with both inputs read completely before result is written, so result
// may be the same object as either.
void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result) {
    // Calendar months first, then the clock with carries, then days; floor
    // division keeps negative durations on the calendar.
    long months = static_cast<long>(base->tm_mon) + 1 + diff->tm_mon;
    // Months are counted from 1 here. January minus one month makes months 0, which gives month 12
    // and a year lower by one.
    long month = floormod(months - 1, 12) + 1;
    long year = static_cast<long>(base->tm_year) + diff->tm_year + floordiv(months - 1, 12);

    long sec = static_cast<long>(base->tm_sec) + diff->tm_sec;
    // Ten seconds minus twenty is -10, which becomes 50 with a carry of -1 into the minutes;
    // minutes and hours borrow the same way.
    long carry = floordiv(sec, 60);
    sec = floormod(sec, 60);
    long min = static_cast<long>(base->tm_min) + diff->tm_min + carry;
    carry = floordiv(min, 60);
    min = floormod(min, 60);
    long hour = static_cast<long>(base->tm_hour) + diff->tm_hour + carry;
    carry = floordiv(hour, 24);
    hour = floormod(hour, 24);

    int mlen = maxdays(static_cast<int>(year + 1900), static_cast<int>(month));
    long day = base->tm_mday;
    // The day is pinned to the new month before the day count is added. 31 January 2002 plus one
    // month and one day goes to 28 February, then to 1 March.
    if (day > mlen) day = mlen;
    if (day < 1) day = 1;
    // The carry from the hours counts whole days and may be negative. The sum may leave the month;
    // timegm resolves that.
    day += diff->tm_mday + carry;

    // What remains is whole days: the calendar walk of adding them month by
    // month is the normalisation timegm does.
    struct tm t = {};
    t.tm_year = static_cast<int>(year);
    t.tm_mon = static_cast<int>(month - 1);
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(min);
    t.tm_sec = static_cast<int>(sec);
    time_t secs = timegm(&t);
    // If the conversion fails, the caller still gets the computed fields from t.
    if (secs == static_cast<time_t>(-1) || gmtime_r(&secs, result) == nullptr) *result = t;
}

}  // extern "C"
