// Receipt texts read and written, status tables and SMPP times.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// A field points into the parsed text and carries its own length, with no NUL at its end, so it
// must be copied by length. A null pointer becomes an empty string, which means the tests below
// cannot tell an absent field from an empty one.
std::string str(const smpp_rfield_t &f) {
    return f.ptr ? std::string(f.ptr, f.len) : std::string();
}

// Takes the full year and a month counted from 1, and reads them in whatever zone TZ names at the
// time of the call: 2021, 1 becomes tm_year 121, tm_mon 0. With tm_isdst at -1, mktime itself
// decides whether summer time applies; a fixed 0 would put July dates an hour off.
time_t local(int y, int mo, int d, int h, int mi, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// What a parse found, copied out of the text.
struct Parsed {
    // The parser's own result. It does not say that the other members are empty: a receipt with an
    // unknown stat gives 0 here and still has its keyword filled.
    int understood;
    struct {
        std::string keyword, statustext, err, mcc, mnc, infotext;
        int status;
        time_t sdate, ddate;
    } r;
};

// Initialises the receipt before parsing, so a part the text lacks keeps its initial value and is
// not left over from another parse. The fields are copied to strings while the text still exists,
// because a temporary passed in by a test is gone once its statement ends.
Parsed parse(const std::string &text) {
    smpp_receipt_t r;
    smpp_receipt_init(&r);
    Parsed p{};
    p.understood = smpp_receipt_parse("(T,0)", text.data(), static_cast<int>(text.size()), &r);
    p.r = {str(r.keyword),  str(r.statustext), str(r.err), str(r.mcc), str(r.mnc),
           str(r.infotext), r.status,          r.sdate,    r.ddate};
    return p;
}

TEST(SmppReceiptRead, StandardTextGivesEveryField) {
    const Parsed p = parse(
        "id:12345 sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 stat:DELIVRD "
        "err:000 text:hello");
    ASSERT_EQ(p.understood, 1);
    EXPECT_EQ(p.r.keyword, "12345");
    EXPECT_EQ(p.r.status, SMPP_QSP_DELIVERED);
    EXPECT_EQ(p.r.statustext, "DELIVRD");
    EXPECT_EQ(p.r.err, "000");
    EXPECT_EQ(p.r.infotext, "hello");
    // Ten digits are YYMMDDhhmm in local time, so 2101011200 is 1 January 2021, 12:00. There are
    // no seconds in this form and they count as 0.
    EXPECT_EQ(p.r.sdate, local(2021, 1, 1, 12, 0));
    EXPECT_EQ(p.r.ddate, local(2021, 1, 1, 12, 1));
}

// Each row gives the text, the parser's result and the fields expected from it. The rows show
// which parts may be left out (sub, dlvrd, submit date, err, text), that the keywords Submit and
// Text may have a capital, and that dates may have 10 or 14 digits.
TEST(SmppReceiptRead, StatWordsAndOptionalParts) {
    struct Case {
        const char *text;
        int understood, status;
        const char *id, *mcc, *mnc;
        bool has_sdate;
    } cases[] = {
        {"id:7 done date:2101011201 stat:ACCEPTD", 1, SMPP_QSP_RELAYED, "7", "", "", false},
        {"id:a submit date:2101011200 done date:2101011201 stat:UNDELIV err:001", 1,
         SMPP_QSP_FAILED, "a", "", "", true},
        {"id:b Submit date:20210101120000 done date:20210101120100 stat:EXPIRED", 1,
         SMPP_QSP_EXPIRED, "b", "", "", true},
        {"id:c done date:2101011201 stat:DELETED err:0 MCC:262 MNC:01 IMSI:2620 Text:x", 1,
         SMPP_QSP_DELETED, "c", "262", "01", false},
        {"id:d done date:2101011201 stat:REJECTD", 1, SMPP_QSP_REJECTED, "d", "", "", false},
        {"id:e done date:2101011201 stat:UNKNOWN", 1, SMPP_QSP_FAILED, "e", "", "", false},
        {"id:f done date:2101011201 stat:FAILED", 1, SMPP_QSP_FAILED, "f", "", "", false},
        {"id:g done date:2101011201 stat:BUFFERD", 1, SMPP_QSP_RELAYED, "g", "", "", false},
        {"id:h done date:2101011201 stat:ENROUTE", 1, SMPP_QSP_RELAYED, "h", "", "", false},
        // Not understood: unknown stat (the id is still found), no done date,
        // not beginning with the id, too short.
        {"id:i done date:2101011201 stat:XYZ", 0, 0, "i", "", "", false},
        {"id:j stat:DELIVRD", 0, 0, "", "", "", false},
        {" id:k done date:2101011201 stat:DELIVRD", 0, 0, "", "", "", false},
        {"id:", 0, 0, "", "", "", false},
        {"", 0, 0, "", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed p = parse(c.text);
        EXPECT_EQ(p.understood, c.understood);
        // For a text that is not understood the status has to stay 0, even where a known word is
        // present: "id:j stat:DELIVRD" has no done date, so its DELIVRD must not be reported.
        EXPECT_EQ(p.r.status, c.status);
        EXPECT_EQ(p.r.keyword, c.id);
        EXPECT_EQ(p.r.mcc, c.mcc);
        EXPECT_EQ(p.r.mnc, c.mnc);
        // Compares presence only: a submit date that the text does not give leaves sdate at 0.
        EXPECT_EQ(p.r.sdate != 0, c.has_sdate);
    }
}

TEST(SmppReceiptRead, FixedWidthLayout) {
    // There are no keywords here, so position alone separates the parts: 0000000123 (10 octets),
    // 001, 001, 2101011200, 2101011201, DELIVRD (7) and 000, together 46 octets. The id keeps its
    // leading zeros, since it is compared as text.
    const Parsed p = parse("000000012300100121010112002101011201DELIVRD000");
    ASSERT_EQ(p.understood, 1);
    EXPECT_EQ(p.r.keyword, "0000000123");
    EXPECT_EQ(p.r.status, SMPP_QSP_DELIVERED);
    EXPECT_EQ(p.r.err, "000");
    EXPECT_EQ(p.r.sdate, local(2021, 1, 1, 12, 0));
    EXPECT_EQ(p.r.ddate, local(2021, 1, 1, 12, 1));

    // One octet short, or a stat this layout does not know.
    EXPECT_EQ(parse("00000001230010012101011200210101120DELIVRD000").understood, 0);
    // Unlike the keyword layout, this one counts as understood even when its stat is unknown, and
    // the status is then 0. BUFFERD shows the difference: with keywords it reads as relayed. A
    // caller therefore has to look at the status as well as at the result.
    const Parsed unknown = parse("000000012300100121010112002101011201BUFFERD000");
    EXPECT_EQ(unknown.understood, 1);
    EXPECT_EQ(unknown.r.status, 0);
}

TEST(SmppReceiptRead, TextWithNulAndBadDatesStaysInBounds) {
    // A NUL inside the text, dates that do not read, and a text exactly as
    // long as the pattern needs: nothing is read past the given length.
    std::string text = "id:1 submit date:99999 done date:abcdefghij stat:DELIVRD text:a";
    // Appended as a single character, because a NUL inside the literal would end the std::string
    // built from it and the "b" would be lost.
    text.push_back('\0');
    text += "b";
    const Parsed p = parse(text);
    ASSERT_EQ(p.understood, 1);
    // An unreadable date does not spoil the receipt. smpp_parsedate reports bad input as -1, but
    // the receipt holds 0, the same as for a date that is absent.
    EXPECT_EQ(p.r.sdate, 0);
    EXPECT_EQ(p.r.ddate, 0);
    // The explicit length 3 keeps the "b" after the NUL in the expected value; the field must run
    // to the end of the text, not to the NUL.
    EXPECT_EQ(p.r.infotext, std::string("a\0b", 3));

    const std::string cut = "id:1 done date:2101011201 stat:DELIVRD";
    // The vector holds the characters and nothing after them, so a parser that looks for a
    // terminator would leave the buffer, which a memory checker can catch.
    std::vector<char> exact(cut.begin(), cut.end());  // no terminating NUL
    smpp_receipt_t r;
    smpp_receipt_init(&r);
    EXPECT_EQ(smpp_receipt_parse(nullptr, exact.data(), static_cast<int>(exact.size()), &r), 1);
    smpp_receipt_init(&r);
    // With the length one less, the stat word is DELIVR and no longer known. The final D is still
    // there in memory, so a result of 1 would mean the parser had looked past the length it was
    // given.
    EXPECT_EQ(smpp_receipt_parse(nullptr, exact.data(), static_cast<int>(exact.size()) - 1, &r), 0);
}

TEST(SmppReceiptRead, ManyThreadsShareTheCompiledPattern) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&bad, t] {
            for (int i = 0; i < 500; i++) {
                // No two threads use the same id: thread 2 has 2000 to 2499, thread 3 has 3000 to
                // 3499. If match results were shared between threads, a parse would return a
                // foreign keyword and be counted.
                const std::string id = std::to_string(t * 1000 + i);
                const Parsed p = parse("id:" + id + " done date:2101011201 stat:DELIVRD");
                if (p.understood != 1 || p.r.keyword != id) bad++;
            }
        });
    for (auto &th : threads) th.join();
    // The counter is atomic because the threads increment it concurrently, and it is read only
    // after the joins, when no parse is running.
    EXPECT_EQ(bad.load(), 0);
}

TEST(SmppStatusTables, BothDirections) {
    // Each pair is an SMPP message state and the gateway status it becomes. The mapping cannot be
    // reversed in general: states 5 and 7 both become 3, and values outside 1 to 8 become 11.
    const int to_qsp[][2] = {{1, 2}, {2, 1}, {3, 5},  {4, 4},  {5, 3},  {6, 10},
                             {7, 3}, {8, 6}, {0, 11}, {9, 11}, {-1, 11}};
    for (auto &c : to_qsp) EXPECT_EQ(smpp_statustoqsp(c[0]), c[1]) << c[0];
    // The way back: a gateway status, the SMPP state and the stat word. The state and the word are
    // separate choices: statuses 2, 8 and 10 all give state 1, but only 10 writes BUFFERD. Nor
    // does a round trip have to return the same state: 6 becomes status 10, and 10 becomes state
    // 1.
    struct {
        int status, state;
        const char *text;
    } from_qsp[] = {{1, 2, "DELIVRD"},  {2, 1, "UNKNOWN"}, {3, 5, "UNDELIV"},  {4, 4, "DELETED"},
                    {5, 3, "EXPIRED"},  {6, 8, "REJECTD"}, {7, 4, "DELETED"},  {8, 1, "UNKNOWN"},
                    {10, 1, "BUFFERD"}, {9, 7, "UNKNOWN"}, {11, 7, "UNKNOWN"}, {0, 7, "UNKNOWN"}};
    for (auto &c : from_qsp) {
        EXPECT_EQ(smpp_statusfromqsp(c.status), c.state) << c.status;
        EXPECT_STREQ(smpp_statustextfromqsp(c.status), c.text) << c.status;
    }
    // Every stat word the gateway writes reads back as a status it accepts
    // as final or as relayed.
    for (int s = 1; s <= 11; s++) {
        // Only being understood is asked for, not getting the same status back. Status 9, for
        // example, writes UNKNOWN, which the parser reads as SMPP_QSP_FAILED.
        const std::string text =
            std::string("id:1 done date:2101011201 stat:") + smpp_statustextfromqsp(s);
        EXPECT_EQ(parse(text).understood, 1) << text;
    }
}

TEST(SmppTimes, ValidityAndScheduledDelivery) {
    const time_t now = 1609502400;  // 2021-01-01 12:00:00 UTC
    // The form is YYMMDDhhmmss, a tenth of a second, two digits of offset and a sign or R; the
    // result is in seconds from now. For R the digits are a period in which a month counts 31 days
    // and a year twelve such months: 31 * 86400 = 2678400 and 372 * 86400 = 32140800. For + and -
    // the offset counts quarter hours, so 04 is one hour and 08 is two.
    struct {
        const char *text;
        int expect;
    } cases[] = {
        {"000001000000000R", 86400},
        {"000000000130000R", 90},
        {"010000000000000R", 32140800},
        {"000100000000000R", 2678400},
        {"210101130000000+", 3600},   // 13:00 UTC
        {"210101140000004+", 3600},   // 14:00 one hour east = 13:00 UTC
        {"210101100000008-", 0},      // 10:00 two hours west = now
        {"210101110000000+", -3600},  // in the past: negative
        {"000001000000000X", 0},      // unknown form
        {"00000100", 0},              // fields missing
    };
    for (auto &c : cases) EXPECT_EQ(smpp_parsevp(nullptr, c.text, now), c.expect) << c.text;
    // A missing text gives -1, which keeps it apart from a text that cannot be read, for which the
    // result is 0.
    EXPECT_EQ(smpp_parsevp(nullptr, nullptr, now), -1);
    // Years below 50 are 20YY, others 19YY.
    EXPECT_EQ(smpp_parsevp(nullptr, "490101000000000+", 0), INT32_MAX);  // 2049: past 32 bits
    // Year 70 is taken as 1970, one second after the epoch. With now at 0 the result is that time
    // itself.
    EXPECT_EQ(smpp_parsevp(nullptr, "700101000001000+", 0), 1);
    // The largest relative period overflows 32 bits: clamped, not wrapped.
    EXPECT_EQ(smpp_parsevp(nullptr, "991231235959000R", 0), INT32_MAX);
}

TEST(SmppTimes, ReceiptDates) {
    // The number of digits selects the form: 10 are YYMMDDhhmm with a two-digit year, 14 are
    // YYYYMMDDhhmmss.
    EXPECT_EQ(smpp_parsedate("2101011200"), local(2021, 1, 1, 12, 0));
    EXPECT_EQ(smpp_parsedate("20210101120030"), local(2021, 1, 1, 12, 0, 30));
    // Summer and winter time, each by its own rule, also when read one after
    // the other by the same thread; the hour a clock goes forward.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(smpp_parsedate("2107011200"), local(2021, 7, 1, 12, 0));
        EXPECT_EQ(smpp_parsedate("2101011200"), local(2021, 1, 1, 12, 0));
        EXPECT_EQ(smpp_parsedate("19991231235959"), local(1999, 12, 31, 23, 59, 59));
        // In Europe/Berlin, which the test environment sets, 03:30 on this day comes half an hour
        // after the clock jumped from 02:00 to 03:00. An offset remembered from earlier that day
        // would be an hour wrong.
        EXPECT_EQ(smpp_parsedate("2103280330"), local(2021, 3, 28, 3, 30));
        EXPECT_EQ(smpp_parsedate("2110310330"), local(2021, 10, 31, 3, 30));
    }
    // Month 13 has to be refused by the parser itself; mktime would quietly turn it into January
    // 2022. The lines after it do the same for an empty text, a wrong number of digits, a
    // character that is no digit, and null.
    EXPECT_EQ(smpp_parsedate("2113011200"), -1);
    EXPECT_EQ(smpp_parsedate(""), -1);
    EXPECT_EQ(smpp_parsedate("21010112"), -1);
    EXPECT_EQ(smpp_parsedate("21010112x0"), -1);
    EXPECT_EQ(smpp_parsedate(nullptr), -1);
}

// Every hour of the days a clock changes, in zones either side of UTC: the
// same instant as mktime gives, also for the hour that occurs twice (the
// earlier) and the hour that is skipped. Each zone is read by a thread of
// its own, whose hour cache starts empty.
TEST(SmppTimes, ReceiptDatesAroundClockChangesMatchMktime) {
    const char *saved = getenv("TZ");
    // Copied at once, because the setenv calls below may change or release the storage that getenv
    // points to.
    const std::string old = saved != nullptr ? saved : "";
    const struct {
        const char *zone;
        // One day on which the clock goes forward and one on which it goes back, all in 2027.
        // Sydney has them the other way round, with April ending its summer time.
        const char *days[2];
    } zones[] = {{"Europe/Berlin", {"270328", "271031"}},
                 {"America/New_York", {"270314", "271107"}},
                 {"Australia/Sydney", {"270404", "271003"}}};
    for (const auto &z : zones) {
        setenv("TZ", z.zone, 1);
        tzset();
        std::thread reader([&] {
            for (const char *day : z.days)
                for (int h = 0; h < 24; h++) {
                    char text[16];
                    snprintf(text, sizeof text, "%s%02d30", day, h);
                    // The day is taken apart as a number: 270328 / 10000 = 27, 270328 / 100 % 100
                    // = 3 and 270328 % 100 = 28.
                    const int d = atoi(day);
                    EXPECT_EQ(smpp_parsedate(text),
                              local(2000 + d / 10000, d / 100 % 100, d % 100, h, 30))
                        << z.zone << " " << text;
                }
        });
        // Joined before the next round because setenv must not run while another thread reads the
        // environment. It also keeps the zone the same for smpp_parsedate and for the mktime value
        // it is compared with.
        reader.join();
    }
    // The zone belongs to the whole process and other tests build their expected dates with it, so
    // it is put back. A TZ that was not set is removed again, since an empty TZ is not the same as
    // none.
    if (saved != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// --- receipt text written ---------------------------------------------------

struct QeDeleter {
    void operator()(QE *qe) const { qe_free(qe); }
};
using QePtr = std::unique_ptr<QE, QeDeleter>;

// Builds the report that the writing tests start from. The two times have different seconds, 5 and
// 7, so that a layout with 14-digit dates can be told from one that stops at the minute.
QePtr report(int status) {
    QePtr qe(qe_create());
    qe_option_add(qe.get(), QSP_KW_MESSAGEIDIN, "1000000000000026");
    qe_option_addint(qe.get(), QSP_KW_STATUS, status);
    qe_option_addtime(qe.get(), QSP_KW_SUBMITTS, local(2021, 1, 1, 12, 0, 5));
    qe_option_addtime(qe.get(), QSP_KW_DONETS, local(2021, 1, 1, 12, 1, 7));
    return qe;
}

// Copies the text by its length before the buffer is freed, and checks on every call that
// smpp_dlr_text returned exactly that length. A mismatch is recorded as a failure but does not
// stop the calling test.
std::string text_of(const smpp_dlr_layout_t &layout, QE *qe) {
    vbuf_t vb;
    vbuf_init0(&vb);
    const int n = smpp_dlr_text(&layout, qe, &vb);
    std::string s(vbuf_tostring(&vb), vbuf_length(&vb));
    vbuf_freeptr(&vb);
    EXPECT_EQ(n, static_cast<int>(s.size()));
    return s;
}

TEST(SmppReceiptWrite, EightLayouts) {
    QePtr qe = report(1);
    qe_option_add(qe.get(), QSP_KW_SMPP_DLR_TEXT, "hello there, a text longer than twenty");
    // The index is the layout number, so the order matters. The text part is cut to 20 characters,
    // "hello there, a text " with its last blank; layouts 5 and 6 leave out the submit date, and 7
    // writes dates with seconds.
    const char *expect[] = {
        "id:1000000000000026 sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 "
        "stat:DELIVRD err:000 text:hello there, a text ",
        "id:1000000000000026 submit date:2101011200 done date:2101011201 stat:DELIVRD err:000",
        "id:1000000000000026 submit date:2101011200 done date:2101011201 stat:DELIVRD err:000 "
        "text:hello there, a text ",
        "id:1000000000000026 submit date:2101011200 done date:2101011201 stat:DELIVRD",
        "id:1000000000000026 submit date:2101011200 done date:2101011201 stat:DELIVRD "
        "text:hello there, a text ",
        "id:1000000000000026 sub:001 dlvrd:001 done date:2101011201 stat:DELIVRD err:000",
        "id:1000000000000026 sub:001 dlvrd:001 done date:2101011201 stat:DELIVRD err:000 "
        "text:hello there, a text ",
        "id:1000000000000026 submit date:20210101120005 done date:20210101120107 stat:DELIVRD "
        "err:000",
    };
    for (int f = 0; f < 8; f++) {
        EXPECT_EQ(text_of({f, 0, 0}, qe.get()), expect[f]) << f;
        // Whatever the layout, what we write we read back.
        const std::string t = text_of({f, 0, 0}, qe.get());
        // Reading back works for all eight because each layout writes the id, the done date and
        // the stat, the parts the parser insists on.
        const Parsed p = parse(t);
        EXPECT_EQ(p.understood, 1) << t;
        EXPECT_EQ(p.r.keyword, "1000000000000026");
        EXPECT_EQ(p.r.status, SMPP_QSP_DELIVERED);
    }
}

TEST(SmppReceiptWrite, ErrorCodesIdsAndDefaults) {
    QePtr qe = report(5);
    qe_option_addint(qe.get(), QSP_KW_BUFFEREDSTATUS, 27);
    qe_option_addint(qe.get(), QSP_KW_MESSAGE_ERROR, 99);
    // BUFFEREDSTATUS takes precedence over MESSAGE_ERROR, so 27 is written and not 99. The third
    // layout member selects hexadecimal for the error code: 27 is 1b, filled up to three digits as
    // 01b.
    EXPECT_EQ(text_of({1, 0, 1}, qe.get()),
              "id:1000000000000026 submit date:2101011200 done date:2101011201 stat:EXPIRED "
              "err:01b");
    EXPECT_EQ(text_of({1, 0, 0}, qe.get()),
              "id:1000000000000026 submit date:2101011200 done date:2101011201 stat:EXPIRED "
              "err:027");
    // HEXID: the id as uppercase hexadecimal; without BUFFEREDSTATUS the
    // message error.
    qe_option_delete(qe.get(), QSP_KW_BUFFEREDSTATUS);
    // The second layout member turns the id into hexadecimal: 1000000000000000 is 38D7EA4C68000,
    // and the remaining 26 is 1A.
    EXPECT_EQ(text_of({5, 1, 0}, qe.get()),
              "id:38D7EA4C6801A sub:001 dlvrd:001 done date:2101011201 stat:EXPIRED err:099");

    // No id, no status, no dates: empty id, UNKNOWN, the start time.
    QePtr bare(qe_create());
    qe_option_addtime(bare.get(), QSP_KW_STARTSECS, local(2021, 2, 3, 4, 5));
    EXPECT_EQ(text_of({5, 1, 0}, bare.get()),
              "id: sub:001 dlvrd:001 done date:2102030405 stat:UNKNOWN err:000");
    // An out-of-range layout writes the default one.
    EXPECT_EQ(text_of({42, 0, 0}, bare.get()).rfind("id: sub:001 dlvrd:001 submit date:", 0), 0u);
}

TEST(SmppReceiptWrite, CutAt255) {
    QePtr qe = report(1);
    qe_option_add(qe.get(), QSP_KW_MESSAGEIDIN, std::string(300, '7').c_str());
    // SMPP gives the length of a short message in one octet, which is where the limit of 255 comes
    // from. text_of also checks that the returned length is that of the text after cutting.
    const std::string t = text_of({0, 0, 0}, qe.get());
    EXPECT_LE(t.size(), 255u);
}

}  // namespace
