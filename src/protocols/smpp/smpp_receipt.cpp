// SMPP delivery-receipt texts (read and written), the status tables and SMPP
// times.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/connector/connector.h"
#include "message/qsp.h"
#include "foundation/log.h"
#include "foundation/regexp.h"
#include "foundation/timeutil.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// Log texts.
constexpr const char MSG_NOT_NORMAL[] =
    "%s: %s message format doesn't match the normal SMPP format\n";
constexpr const char MSG_NO_FIELDS[] = "%s: %s can't find the necessary fields\n";
constexpr const char MSG_MATCH[] = "%s: %s pcre2_match returned %d\n";
constexpr const char MSG_FIELDS[] =
    "%s: %s id=%.*s submit=%.*s done=%.*s stat=%.*s err=%.*s mcc=%.*s mnc=%.*s text=%.*s\n";
constexpr const char MSG_BAD_SUBMIT[] = "%s: %s bad submit date `%.*s'\n";
constexpr const char MSG_BAD_DONE[] = "%s: %s bad done date `%.*s'\n";
constexpr const char MSG_SSCANF[] = "%s: %s sscanf returned %d\n";
constexpr const char MSG_PARSEVP[] =
    "%s: %s timebuf=%s xvp=%lu now=%lu type=%c tzdiff=%d tzadjust=%d => vp=%d\n";
constexpr const char MSG_COMPILE[] = "%s: receipt pattern does not compile at %ld: %s\n";

// The standard receipt text. Groups: id, submit date, done date, stat, err,
// MCC, MNC, text.
constexpr const char RECEIPT_PATTERN[] =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: "
    "+[tT]ext:(.*)$)?";
// Counts pairs of offsets. The pattern needs nine, one for the whole match and eight for its
// groups, so a match never returns 0 for want of room. A pattern that grows past 19 groups needs a
// larger value.
constexpr int RECEIPT_GROUPS = 20;

// The fixed-width layout is 46 octets; nothing past them is read.
constexpr int FIXED_MIN_LEN = 46;
// The widths add up to FIXED_MIN_LEN: 10+3+3+10+10+7+3 = 46. The buffers in
// smpp_receipt_parse_fixed are each one octet larger than their width here, so the two must change
// together.
constexpr const char FIXED_FORMAT[] = "%10[0-9]%3[0-9]%3[0-9]%10[0-9]%10[0-9]%7[A-Z]%3[0-9]";

// SMPP relative periods: a year of 12 months of 31 days.
constexpr int64_t REL_YEAR = 32140800;
// 31 days of 86400 seconds; REL_YEAR is twelve of these.
constexpr int64_t REL_MONTH = 2678400;

// The receipt layouts by DLR_TEXT_FORMAT; those with a text take its length
// and bytes last.
constexpr const char *DLR_LAYOUTS[] = {
    "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
    "id:%s submit date:%.10s done date:%.10s stat:%s err:%s",
    "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
    "id:%s submit date:%.10s done date:%.10s stat:%s",
    "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s",
    "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s",
    "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s",
    "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s",
};

pcre2_code *receipt_code = nullptr;  // written once under receipt_once, then only read
// Set in the same call_once as receipt_code. It picks the matching function in
// smpp_receipt_parse_normal.
bool receipt_jit = false;
std::once_flag receipt_once;

// Leaves receipt_code null when the pattern is refused. call_once does not run it again, so
// smpp_initialize_regexps then keeps returning -1 and the normal receipt form is not read.
void compile_receipt_pattern() {
    int err = 0;
    PCRE2_SIZE at = 0;
    // Anchored: the text must begin with the id.
    receipt_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(RECEIPT_PATTERN),
                                 PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &err, &at, nullptr);
    if (!receipt_code) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(err, text, sizeof text);
        xlog(XLOG_ERROR, MSG_COMPILE, "smpp_initialize_regexps", static_cast<long>(at),
             reinterpret_cast<const char *>(text));
        return;
    }
    // A failure here is no error: matching falls back to pcre2_match, which gives the same groups
    // more slowly.
    receipt_jit = pcre2_jit_compile(receipt_code, PCRE2_JIT_COMPLETE) == 0;
}

// Match data of this thread, sized for the receipt pattern.
struct MatchData {
    pcre2_match_data *md = nullptr;
    MatchData() = default;
    // A copy would hold the same block, and both destructors would free it.
    MatchData(const MatchData &) = delete;
    MatchData &operator=(const MatchData &) = delete;
    ~MatchData() { pcre2_match_data_free(md); }
};

// Created on a thread's first receipt and reused until the thread ends, so matching needs no lock.
// The result is null when the allocation fails, and the next call tries again. The offsets in it
// last only until this thread's next match.
pcre2_match_data *thread_match_data() {
    thread_local MatchData data;
    if (!data.md) data.md = pcre2_match_data_create(RECEIPT_GROUPS, nullptr);
    return data.md;
}

const char *who_or(const char *who) {
    return who ? who : "";
}

// Fields are pointer and length into the receipt text, with no NUL at their end. The length is
// compared first, so a prefix does not match and an empty field with a null pointer never reaches
// memcmp. Case matters.
bool field_is(const smpp_rfield_t &f, const char *word) {
    const size_t n = strlen(word);
    return static_cast<size_t>(f.len) == n && memcmp(f.ptr, word, n) == 0;
}

// Returns 0 for a word it does not know, which callers take as "keep the status already there".
int stat_normal(const smpp_rfield_t &stat) {
    if (field_is(stat, "DELIVRD")) return SMPP_QSP_DELIVERED;
    if (field_is(stat, "UNDELIV") || field_is(stat, "FAILED") || field_is(stat, "UNKNOWN"))
        return SMPP_QSP_FAILED;
    if (field_is(stat, "EXPIRED")) return SMPP_QSP_EXPIRED;
    if (field_is(stat, "DELETED")) return SMPP_QSP_DELETED;
    if (field_is(stat, "REJECTD")) return SMPP_QSP_REJECTED;
    if (field_is(stat, "BUFFERD") || field_is(stat, "ACCEPTD") || field_is(stat, "ENROUTE"))
        return SMPP_QSP_RELAYED;
    return 0;
}

// The fixed-width layout knows fewer words: no UNKNOWN, BUFFERD or ACCEPTD.
int stat_fixed(const smpp_rfield_t &stat) {
    if (field_is(stat, "UNKNOWN") || field_is(stat, "BUFFERD") || field_is(stat, "ACCEPTD"))
        return 0;
    return stat_normal(stat);
}

// A date field as a NUL-terminated text; dates longer than any form we read
// do not parse.
time_t field_date(const smpp_rfield_t &f) {
    char text[32];
    if (f.len <= 0 || f.len >= static_cast<int>(sizeof text)) return -1;
    memcpy(text, f.ptr, f.len);
    text[f.len] = '\0';
    return smpp_parsedate(text);
}

// Turns the date fields into times. A date that does not parse becomes 0, not -1, because
// copy_fields takes 0 to mean there is no date and leaves the report's own value alone.
void set_dates(const char *fn, const char *who, smpp_receipt_t *r) {
    if (r->submitdate.len > 0) {
        r->sdate = field_date(r->submitdate);
        if (r->sdate == -1) {
            xlog(XLOG_DLR | XLOG_DEBUG, MSG_BAD_SUBMIT, fn, who, r->submitdate.len,
                 r->submitdate.ptr);
            r->sdate = 0;
        }
    }
    if (r->donedate.len > 0) {
        // Both dates often carry the same text. The result is then copied, which saves a second
        // parse and, for a bad date, a second log line.
        if (r->donedate.len == r->submitdate.len &&
            memcmp(r->donedate.ptr, r->submitdate.ptr, r->donedate.len) == 0) {
            r->ddate = r->sdate;
        } else {
            r->ddate = field_date(r->donedate);
            if (r->ddate == -1) {
                xlog(XLOG_DLR | XLOG_DEBUG, MSG_BAD_DONE, fn, who, r->donedate.len,
                     r->donedate.ptr);
                r->ddate = 0;
            }
        }
    }
}

int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date, without the C
// library's zone lock.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, so that the leap day falls at the end. January and February
    // therefore belong to the year before: 1970-01-01 is worked out with y = 1969.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years too, which keeps yoe
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months run from March = 0 to February = 11, and (153 * month + 2) / 5 gives the days before
    // each: 0, 31, 61 and so on.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era
    // is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

const char *cc_name(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}

}  // namespace

extern "C" {

// --- status tables -----------------------------------------------------------

int smpp_statustoqsp(int message_state) {
    // Reads the numeric message_state, where smpp_handle_dlr lets the result override the status
    // taken from the text. States 5 and 7 both count as failed, just as UNDELIV and UNKNOWN do in
    // stat_normal.
    switch (message_state) {
        case 1:
            return SMPP_QSP_INPROCESS;
        case 2:
            return SMPP_QSP_DELIVERED;
        case 3:
            return SMPP_QSP_EXPIRED;
        case 4:
            return SMPP_QSP_DELETED;
        case 5:
        case 7:
            return SMPP_QSP_FAILED;
        case 6:
            return SMPP_QSP_RELAYED;
        case 8:
            return SMPP_QSP_REJECTED;
        default:
            return SMPP_QSP_UNKNOWN;
    }
}

// Not an exact inverse of smpp_statustoqsp, as several statuses share a state: SMPP_QSP_RELAYED
// goes out as 1, which reads back as SMPP_QSP_INPROCESS, and SMPP_QSP_CANCELED goes out as 4,
// which reads back as SMPP_QSP_DELETED.
int smpp_statusfromqsp(int status) {
    switch (status) {
        case SMPP_QSP_DELIVERED:
            return 2;
        case SMPP_QSP_INPROCESS:
        case SMPP_QSP_QUEUED:
        case SMPP_QSP_RELAYED:
            return 1;
        case SMPP_QSP_FAILED:
            return 5;
        case SMPP_QSP_DELETED:
        case SMPP_QSP_CANCELED:
            return 4;
        case SMPP_QSP_EXPIRED:
            return 3;
        case SMPP_QSP_REJECTED:
            return 8;
        default:
            return 7;
    }
}

const char *smpp_statustextfromqsp(int status) {
    switch (status) {
        case SMPP_QSP_DELIVERED:
            return "DELIVRD";
        case SMPP_QSP_FAILED:
            return "UNDELIV";
        case SMPP_QSP_DELETED:
        case SMPP_QSP_CANCELED:
            return "DELETED";
        case SMPP_QSP_EXPIRED:
            return "EXPIRED";
        case SMPP_QSP_REJECTED:
            return "REJECTD";
        case SMPP_QSP_RELAYED:
            return "BUFFERD";
        default:
            return "UNKNOWN";
    }
}

// --- times ---------------------------------------------------------------------

int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now) {
    // Returns the validity as seconds from now: -1 for a null text, 0 for a text in neither form,
    // and a negative number for an absolute time already past.
    if (!text) return -1;
    int yy = 0, mo = 0, dd = 0, hh = 0, mi = 0, ss = 0, t = 0, nn = 0;
    char p = 0;
    // Reads YYMMDDhhmmss, tenths, quarter hours and the closing sign or R. All nine conversions
    // must succeed for either form to be used; the tenths in t are read but do not count.
    const int n = sscanf(text, "%02d%02d%02d%02d%02d%02d%01d%02d%c", &yy, &mo, &dd, &hh, &mi, &ss,
                         &t, &nn, &p);
    int64_t secs = 0;
    int tzdiff = 0;
    // A relative period needs no clock: 000001000000000R is one day and gives 86400.
    if (n == 9 && p == 'R') {
        secs = yy * REL_YEAR + mo * REL_MONTH + dd * INT64_C(86400) + hh * INT64_C(3600) +
               mi * INT64_C(60) + ss;
    } else if (n == 9 && (p == '+' || p == '-')) {
        struct tm tm {};
        // Two-digit years below 50 are 20YY here, whereas smpp_parsedate draws the line at 70.
        tm.tm_year = (yy < 50 ? 2000 + yy : 1900 + yy) - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = dd;
        tm.tm_hour = hh;
        tm.tm_min = mi;
        tm.tm_sec = ss;
        // timegm reads the fields as UTC, so the server's own zone plays no part; the offset in
        // the text is applied next.
        const int64_t as_utc = timegm(&tm);
        // Quarter hours east of UTC are subtracted to reach UTC.
        tzdiff = (p == '+' ? -1 : 1) * nn * 900;
        // With nn = 08 and '+', tzdiff is -7200, so 12:00 in the text is 10:00 UTC. Taking now
        // away turns the instant into a period.
        secs = as_utc + tzdiff - static_cast<int64_t>(now);
    }
    // Long periods do not fit 32 bits: 99 relative years are 3181939200 seconds and are cut to
    // INT32_MAX.
    const int vp = clamp32(secs);
    xlog(XLOG_DEBUG, MSG_PARSEVP, __func__, cc_name(cc), text, static_cast<unsigned long>(secs),
         static_cast<unsigned long>(now), p ? p : '?', tzdiff, 0, vp);
    return vp;
}

// Takes YYMMDDhhmm or YYYYMMDDhhmmss, digits only, as local time. Any other length or character
// gives -1.
time_t smpp_parsedate(const char *text) {
    if (!text || !*text) return -1;
    const size_t n = strlen(text);
    if (n != 10 && n != 14) return -1;
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9') return -1;
    auto num = [text](int at, int digits) {
        int v = 0;
        for (int i = 0; i < digits; i++) v = v * 10 + (text[at + i] - '0');
        return v;
    };
    // The same calendar reading as the foundation's protocol dates: two-digit
    // years below 70 are 20YY, four-digit years above 2000 count from 2000.
    int year, at;
    if (n == 14) {
        year = num(0, 4);
        if (year > 2000) year -= 2000;
        at = 4;
    } else {
        year = num(0, 2);
        at = 2;
    }
    // 24 becomes 2024 and 99 becomes 1999. A 14-digit 2024 was cut to 24 above and comes back as
    // 2024, while 1999 and 2000 pass through unchanged.
    year = year < 70 ? 2000 + year : year < 100 ? 1900 + year : year;
    const int month = num(at, 2), day = num(at + 2, 2), hour = num(at + 4, 2),
              minute = num(at + 6, 2), second = n == 14 ? num(at + 8, 2) : 0;
    // Second 60 admits a leap second, which simply runs on into the next minute. The limits also
    // keep month, day and hour to two digits each, so that no two hours share a cache key.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    // The local zone's offset changes at most at whole hours: it is asked of
    // the C library (which takes a process-wide lock) once per hour a thread
    // meets, not once per receipt. localtime_r, unlike mktime, does not read
    // the zone again on every call (with TZ unset mktime re-reads it and
    // replaces the library's zone name each time).
    const int64_t key = ((static_cast<int64_t>(year) * 100 + month) * 100 + day) * 100 + hour;
    // The local hour as if it were UTC. It is off from the true instant by the zone's offset,
    // which the cache supplies.
    const int64_t hour_as_utc = days_from_civil(year, month, day) * 86400 + hour * 3600;
    // One small cache for each thread, so it needs no lock. A real key is never negative, so -1
    // marks an empty slot.
    thread_local int64_t cached_key[4] = {-1, -1, -1, -1};
    thread_local int64_t cached_offset[4];
    // The key is the decimal YYYYMMDDhh and 100 is a multiple of 4, so the slot depends on the
    // hour alone: 2024013115 goes to slot 3. Four hours in a row do not push each other out.
    const int slot = static_cast<int>(key & 3);
    if (cached_key[slot] != key) {
        // The offsets in force half a day either side of that local hour;
        // one of them holds at the hour, as mktime would choose: the earlier
        // instant of an hour that occurs twice, the later of one that is
        // skipped.
        auto gmtoff = [](int64_t at, long *off) {
            const time_t t = static_cast<time_t>(at);
            struct tm tm {};
            if (localtime_r(&t, &tm) == nullptr) return false;
            *off = tm.tm_gmtoff;
            return true;
        };
        long before = 0, after = 0, check1 = 0, check2 = 0;
        if (!gmtoff(hour_as_utc - 43200, &before) || !gmtoff(hour_as_utc + 43200, &after))
            return -1;
        // Two candidate instants, one for each offset. Each is valid only if the zone really has
        // that offset at that instant, which check1 and check2 establish.
        const int64_t t1 = hour_as_utc - before, t2 = hour_as_utc - after;
        if (!gmtoff(t1, &check1) || !gmtoff(t2, &check2)) return -1;
        const bool v1 = check1 == before, v2 = check2 == after;
        // Take 02:00 where clocks move between UTC+1 and UTC+2 at 01:00 UTC. In autumn both
        // candidates hold, and the earlier, 00:00 UTC, wins. In spring neither holds, and the
        // later, 01:00 UTC, is taken, which is 03:00 on the new clock.
        const int64_t at = v1 && v2 ? std::min(t1, t2) : v1 ? t1 : v2 ? t2 : std::max(t1, t2);
        // Stored only once the offset is known; the failures above return first, so they are tried
        // afresh next time.
        cached_key[slot] = key;
        cached_offset[slot] = at - hour_as_utc;
    }
    return static_cast<time_t>(hour_as_utc + cached_offset[slot] + minute * 60 + second);
}

// --- receipt text read -----------------------------------------------------------

int smpp_initialize_regexps(void) {
    // Threads that arrive during the first call wait here until the pattern is ready, so
    // receipt_code can be read afterwards without a lock.
    std::call_once(receipt_once, compile_receipt_pattern);
    return receipt_code ? 0 : -1;
}

void smpp_receipt_init(smpp_receipt_t *r) {
    if (r) *r = smpp_receipt_t{};
}

// The status in r is input as well as output: callers put the status they already have there, and
// an unknown stat word leaves it in place. The fields point into text, so they are valid only
// while it is.
int smpp_receipt_parse_normal(const char *who, const char *text, int len, smpp_receipt_t *r) {
    if (!r) return 0;
    who = who_or(who);
    // Refuses other texts before the pattern is run. The length test comes first so that memcmp
    // stays within the text. r is left untouched on this path.
    if (!text || len < 4 || memcmp(text, "id:", 3) != 0) {
        xlog(XLOG_DLR | XLOG_DEBUG, MSG_NOT_NORMAL, __func__, who);
        return 0;
    }
    if (smpp_initialize_regexps() != 0) return 0;
    pcre2_match_data *md = thread_match_data();
    if (!md) return 0;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text);
    const int rc = receipt_jit ? pcre2_jit_match(receipt_code, subject, len, 0, 0, md, nullptr)
                               : pcre2_match(receipt_code, subject, len, 0, 0, md, nullptr);
    xlog(XLOG_DLR | XLOG_DEBUG2, MSG_MATCH, __func__, who, rc);

    // The order is that of the groups in RECEIPT_PATTERN: group g goes to slots[g - 1].
    smpp_rfield_t *const slots[] = {&r->keyword, &r->submitdate, &r->donedate, &r->statustext,
                                    &r->err,     &r->mcc,        &r->mnc,      &r->infotext};
    // Cleared before the result is looked at, so a failed match leaves no fields from earlier use.
    for (smpp_rfield_t *f : slots) *f = smpp_rfield_t{nullptr, 0};
    if (rc <= 0) {
        xlog(XLOG_DLR | XLOG_DEBUG, MSG_NO_FIELDS, __func__, who);
        return 0;
    }
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    // rc is one more than the highest group that took part. A receipt that ends after its stat
    // gives 5, and err, mcc, mnc and infotext stay null.
    for (int g = 1; g < rc && g <= 8; g++) {
        // An optional part may be absent before one that is present, such as the submit date. Its
        // pointer stays null, whereas a part present but empty gets a pointer and length 0.
        if (ov[2 * g] == PCRE2_UNSET) continue;
        slots[g - 1]->ptr = text + ov[2 * g];
        slots[g - 1]->len = static_cast<int>(ov[2 * g + 1] - ov[2 * g]);
    }
    xlog(XLOG_DLR | XLOG_DEBUG, MSG_FIELDS, __func__, who, r->keyword.len, r->keyword.ptr,
         r->submitdate.len, r->submitdate.ptr, r->donedate.len, r->donedate.ptr, r->statustext.len,
         r->statustext.ptr, r->err.len, r->err.ptr, r->mcc.len, r->mcc.ptr, r->mnc.len, r->mnc.ptr,
         r->infotext.len, r->infotext.ptr);

    const int status = stat_normal(r->statustext);
    if (status) r->status = status;
    // The fields stay filled although the result is 0; smpp_handle_dlr_body_normal relies on this
    // to keep the id. The dates are not worked out in this case.
    if (!r->status) return 0;
    set_dates(__func__, who, r);
    return 1;
}

// Unlike the normal form, this returns 1 even when the stat word is unknown, so the caller must
// still look at the status.
int smpp_receipt_parse_fixed(const char *who, const char *text, int len, smpp_receipt_t *r) {
    if (!r || !text || len < FIXED_MIN_LEN) return 0;
    who = who_or(who);
    // sscanf needs a terminated text; the layout ends within its first 46 octets.
    char buf[FIXED_MIN_LEN + 1];
    memcpy(buf, text, FIXED_MIN_LEN);
    buf[FIXED_MIN_LEN] = '\0';
    char id[11], sub[4], dlvrd[4], sdate[11], ddate[11], stat[8], err[4];
    const int n = sscanf(buf, FIXED_FORMAT, id, sub, dlvrd, sdate, ddate, stat, err);
    xlog(XLOG_DEBUG, MSG_SSCANF, __func__, who, n);
    // Returns before r is written, so fields left by an earlier attempt at the normal form
    // survive.
    if (n < 7) return 0;
    // The fields point into the text: the layout has no separators, so each
    // starts where the one before ended.
    int at = 0;
    // The copied value serves only for its length. Adding lengths gives the right places because
    // the %[ conversions skip no white space, so nothing lies between two fields.
    auto take = [&](smpp_rfield_t &f, const char *value) {
        f.ptr = text + at;
        f.len = static_cast<int>(strlen(value));
        at += f.len;
    };
    // sub and dlvrd are not kept but must still be taken to move at forward: the submit date
    // starts at 10 + 3 + 3 = 16.
    smpp_rfield_t unused{};
    take(r->keyword, id);
    take(unused, sub);
    take(unused, dlvrd);
    take(r->submitdate, sdate);
    take(r->donedate, ddate);
    take(r->statustext, stat);
    take(r->err, err);
    set_dates(__func__, who, r);
    const int status = stat_fixed(r->statustext);
    if (status) r->status = status;
    return 1;
}

int smpp_receipt_parse(const char *who, const char *text, int len, smpp_receipt_t *r) {
    // A text that begins with "id:" but has no usable stat goes on to the fixed form, which fails
    // at its first digit and leaves the fields found here in r.
    if (smpp_receipt_parse_normal(who, text, len, r)) return 1;
    return smpp_receipt_parse_fixed(who, text, len, r);
}

// --- receipt text written -----------------------------------------------------------

int smpp_dlr_text(const smpp_dlr_layout_t *layout, QE *qe, vbuf_t *out) {
    // Appends the receipt text to out and returns the number of octets added, 0 when there is no
    // layout or no output.
    if (!layout || !out) return 0;
    char id[SMPP_DLR_TEXT_MAX + 1] = "";
    int idlen = 0;
    const char *idin = qe_option_get2(qe, QSP_KW_MESSAGEIDIN, &idlen);
    if (idin && idlen > 0) {
        // Base 0 lets the id's own prefix choose how it is read: both 255 and 0xff are written as
        // FF.
        if (layout->hexid)
            snprintf(id, sizeof id, "%llX", strtoull(idin, nullptr, 0));
        else
            snprintf(id, sizeof id, "%.*s", idlen, idin);
    }
    const int status = qe_option_getint(qe, QSP_KW_STATUS, SMPP_QSP_UNKNOWN);
    // Stands in for a missing submit or done time, so the two dates are then equal.
    const int64_t start = qe_option_gettime(qe, QSP_KW_STARTSECS, 0);
    const int64_t submitted = qe_option_gettime(qe, QSP_KW_SUBMITTS, start);
    const int64_t done = qe_option_gettime(qe, QSP_KW_DONETS, start);

    // YYMMDDhhmmss of each date in local time; calc_prototime writes the
    // absolute SMPP form, of which the layouts use the first 10 or 12.
    char sdate[24], ddate[24];
    auto date = [](int64_t secs, char *dst, int size) {
        vbuf_t vb;
        vbuf_initbuf(&vb, dst, size);
        calc_prototime(&vb, static_cast<time_t>(secs), 8, nullptr, 0);
        // Copies only when the text ended up outside dst, and must do so before vbuf_freeptr.
        if (vbuf_tostring(&vb) != dst) snprintf(dst, size, "%s", vbuf_tostring(&vb));
        vbuf_freeptr(&vb);
    };
    date(submitted, sdate, sizeof sdate);
    date(done, ddate, sizeof ddate);

    char err[16];
    if (status == SMPP_QSP_DELIVERED) {
        snprintf(err, sizeof err, "000");
    } else {
        // INT_MIN marks the option as absent, so a stored 0 still counts and is not replaced by
        // the message error. Code 11 is written as 011, or as 00b with err_hex.
        int code = qe_option_getint(qe, QSP_KW_BUFFEREDSTATUS, INT_MIN);
        if (code == INT_MIN) code = qe_option_getint(qe, QSP_KW_MESSAGE_ERROR, 0);
        snprintf(err, sizeof err, layout->err_hex ? "%03x" : "%03d", code);
    }
    int tlen = 0;
    const char *tx = qe_option_get2(qe, QSP_KW_SMPP_DLR_TEXT, &tlen);
    if (!tx) tlen = 0;
    if (tlen > SMPP_DLR_INFOTEXT_MAX) tlen = SMPP_DLR_INFOTEXT_MAX;
    const char *stat = smpp_statustextfromqsp(status);

    char text[SMPP_DLR_TEXT_MAX + 1];
    // A format outside the table becomes 0, which keeps the index within DLR_LAYOUTS. A new layout
    // needs this limit raised and a case below.
    const int format = layout->format >= 0 && layout->format <= 7 ? layout->format : 0;
    const char *f = DLR_LAYOUTS[format];
    int n = 0;
    // The arguments of each case must follow the conversions of its layout in number, type and
    // order, as the format is not a literal at the call.
    switch (format) {
        case 0:
        case 2:
            n = snprintf(text, sizeof text, f, id, sdate, ddate, stat, err, tlen, tx ? tx : "");
            break;
        case 1:
        // Layout 7 puts 20 before twelve digits, so 240131150000 becomes 20240131150000, the
        // 14-digit form smpp_parsedate reads. The other layouts print ten digits and drop the
        // seconds.
        case 7:
            n = snprintf(text, sizeof text, f, id, sdate, ddate, stat, err);
            break;
        case 3:
            n = snprintf(text, sizeof text, f, id, sdate, ddate, stat);
            break;
        case 4:
            n = snprintf(text, sizeof text, f, id, sdate, ddate, stat, tlen, tx ? tx : "");
            break;
        case 5:
            n = snprintf(text, sizeof text, f, id, ddate, stat, err);
            break;
        case 6:
            n = snprintf(text, sizeof text, f, id, ddate, stat, err, tlen, tx ? tx : "");
            break;
    }
    if (n < 0) return 0;
    // snprintf returns the length the whole text would have had, so a truncated text must be
    // counted as what the buffer holds.
    if (n > SMPP_DLR_TEXT_MAX) n = SMPP_DLR_TEXT_MAX;
    vbuf_append2(out, text, n);
    return n;
}

}  // extern "C"
