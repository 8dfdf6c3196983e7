// xmldate: XML Schema dateTime values and durations as MM7 and PAP documents
// carry them (time stamps, delivery windows, expiry), read into broken-down
// times, and a duration added to a date.
//
// All arithmetic is UTC (timegm, gmtime_r), so a result does not depend on
// the server's zone; a dateTime's own zone ('Z', '+hh:mm', '-hh:mm', none
// meaning UTC) is applied. No state, no locks.
#pragma once

#include <ctime>

extern "C" {

// Log texts (verbatim).
#define XMLDATE_LOG_PARSED "%s: Parsed '%s', got %d values\n"
#define XMLDATE_LOG_ORDER "%s: Invalid %s field order at position %d in '%s'\n"
#define XMLDATE_LOG_INVALID "%s: Invalid field designator '%c' at position %d in '%s'\n"
#define XMLDATE_LOG_UNKNOWN "%s: Invalid character 0x%02x at position %d in '%s'\n"
#define XMLDATE_LOG_TOOBIG "%s: Number too large at position %d in '%s'\n"
#define XMLDATE_LOG_EMPTYT "%s: Ignoring invalid field designator 'T' without a time in '%s'\n"

// Largest count one duration field may hold.
constexpr long XMLDATE_MAX_FIELD = 999999999L;

// Duration reader state; reset after every accepted designator.
struct dateinfo_t {
    int timepart;     // "T" seen
    int decimalpart;  // reading a fraction
    int negvalue;     // sign of the current field
    int negdefault;   // sign of the whole duration
    long value;       // digits read so far
    int fieldseen;    // 0 none, 1 years ... 6 seconds
    long divisor;
    long dvalue;
};

// Seconds since the epoch of a dateTime, its UTC fields in tm; -1 when the
// text does not match.
time_t xml_parse_time2(const char *value, struct tm *tm);
time_t xml_parse_time(const char *value);
// A dateTime (*relative = 0, UTC fields) or a duration (*relative = 1, the
// counts in the fields, sign per field) into expdate; 0, or -1 refused.
int xml_parse_date(const char *buf, struct tm *expdate, int *relative);
// base + diff into result, on UTC fields (years since 1900, month 0-11).
void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result);
// Days in a month (1-12) of a calendar year; 28 outside 1-12.
int maxdays(int year, int month);

}  // extern "C"
