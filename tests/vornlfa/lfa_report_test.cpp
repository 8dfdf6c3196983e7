// Pairing and reports of the analyser on small hand-made logs whose figures
// are worked out by hand.
#include <gtest/gtest.h>
#include <malloc.h>

#include "lfa_test.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own books (their header is not always
// installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

using lfatest::analyse;
using lfatest::lines_with;
using lfatest::pdu_line;

namespace {

// Registered while the program's statics are initialised, so it is in place before any test
// starts. googletest owns the object and deletes it, and the pointer exists only to give the
// registration something to initialise.
[[maybe_unused]] ::testing::Environment *const utc =
    ::testing::AddGlobalTestEnvironment(new lfatest::UtcEnvironment);

// T0 and T1 lie 100 µs apart. That distance is the x_n, left, mean and right figure of 100 in the
// whole-report test, so moving either stamp changes the expected text.
const std::string T0 = "2024-03-05 12:00:00.000000";
const std::string T1 = "2024-03-05 12:00:00.000100";

// One outgoing round trip of 100 µs: the whole report, byte for byte.
TEST(LfaReport, OneRoundTripWholeReport) {
    // A written request followed by a read answer counts as outgoing. The connector, instance and
    // trn must agree on both lines for the two to pair; status and datalen play no part in the
    // expected figures.
    const std::string log =
        pdu_line(T0, "smsc,1", "Write", "SUBMIT_SM", "status:0 trn:7 datalen:30") +
        pdu_line(T1, "smsc,1", "Read", "SUBMIT_SM_RESP", "status:0 trn:7 datalen:9");
    // The 24 rows for hours 0 to 23 appear twice in the expected text, once for the session and
    // once for the connector. The width in %2d matters, since hours below 10 carry a leading
    // blank.
    std::string hours;
    for (int h = 0; h < 24; h++) {
        char row[32];
        snprintf(row, sizeof row, "hour %2d: 0.00\n", h);
        hours += row;
    }
    // The one latency of 100 falls under the limit 128, and 1 of 1 gives the ratio 1.000000. The
    // session and the connector total print the same table because they hold the same single round
    // trip.
    const std::string ratio = "   Limit    Count    Ratio\n     128        1  1.000000\n";
    // The text follows the order of events: the answer is paired, the day's summary starts, the
    // session closes with its own figures, and the connector's totals come last. There is no
    // incoming block, as no request was read.
    const std::string want =
        "process_file: LOG\n"
        "session_update_pdu: at 2024-03-05_12:00:00 trn 7 x_n 100 medians -1 -1 -1 -1 -1 -1\n"
        "session_update_pdu: stats before 2024-03-05\n"
        "vorn_close_sessions: closing sessions on 1 connectors\n"
        "session_close: connector smsc instance 1\n"
        "statistics_report_latency: For all hours, a total of 1 outgoing roundtrips, slow 0.000000 "
        "really slow 0.000000 left 100 mean 100 right 100\n" +
        ratio + "smooth_report: adjustments for outgoing traffic, with base level 4.62\n" + hours +
        "lfa_connector_remove_session: connector `smsc' clears instance 1\n"
        "smooth_report: adjustments for total outgoing traffic, with base level 4.62\n" +
        hours +
        "lfa_connector_report: Total stats for connector `smsc'\n"
        "Roundtrip count for hour 12: 1\n" +
        ratio +
        "statistics_report_latency: Total outgoing roundtrips on connector smsc: 1, slow 0.000000 "
        "really slow 0.000000 left 100 mean 100 right 100\n";
    // Comparing the complete string makes an extra line, a changed order or a different blank fail
    // here. The tests below pick out single lines and would let such changes pass.
    EXPECT_EQ(analyse(log), want);
}

// Each paired answer leaves one such line, with x_n as the latency in microseconds. The number of
// lines is therefore the number of round trips, and their order is the order in which the answers
// were read.
std::vector<std::string> pairs(const std::string &report) {
    return lines_with(report, "session_update_pdu: at");
}

// Direction decides the pairing as much as trn does. In the incoming case, instance 2 is answered
// after 10 µs and instance 1 after 60 µs, although both use trn 4. The answer on connector t finds
// no request, and neither does the last line, a DELIVER_SM_RESP that was read instead of written.
TEST(LfaReport, PairingRules) {
    struct Case {
        const char *what;
        std::string log;
        std::vector<std::string> options;
        // The lines must match in number and order. An empty list states that the log gives no
        // round trip at all.
        std::vector<std::string> want;  // the "at" lines
    };
    // The four stamps stand at 0, 10, 30 and 60 µs, so x_n shows which request an answer took.
    // With two requests on trn 5 at 0 and 10 and the answer at 30, the expected 20 proves that the
    // later one was used; the earlier would give 30.
    const std::string a = "2024-03-05 12:00:00.000000";
    const std::string b = "2024-03-05 12:00:00.000010";
    const std::string c = "2024-03-05 12:00:00.000030";
    const std::string d = "2024-03-05 12:00:00.000060";
    // Several cases sit on an edge. A request exactly two hours old still pairs, giving 7200000000
    // µs, which no longer fits in 32 bits, while one a microsecond older is dropped. After the
    // BIND answer, trn 5 and trn 9 would each show 60 if they were still waiting. With -k, the
    // filter looks at the request: the answer to trn 3 carries DESTADDR 456 and pairs all the
    // same, because its request had 123.
    const Case cases[] = {
        {"two requests with one trn: the later pairs",
         pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:5") +
             pdu_line(b, "s,1", "Write", "SUBMIT_SM", "trn:5") +
             pdu_line(c, "s,1", "Read", "SUBMIT_SM_RESP", "trn:5"),
         {},
         {"session_update_pdu: at 2024-03-05_12:00:00 trn 5 x_n 20 medians -1 -1 -1 -1 -1 -1"}},
        {"a BIND answer drops what waits in both lists",
         pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:5") +
             pdu_line(a, "s,1", "Read", "DELIVER_SM", "trn:9") +
             pdu_line(b, "s,1", "Write", "BIND_TRANSMITTER", "trn:1") +
             pdu_line(c, "s,1", "Read", "BIND_TRANSMITTER_RESP", "trn:1") +
             pdu_line(d, "s,1", "Read", "SUBMIT_SM_RESP", "trn:5") +
             pdu_line(d, "s,1", "Write", "DELIVER_SM_RESP", "trn:9"),
         {},
         {"session_update_pdu: at 2024-03-05_12:00:00 trn 1 x_n 20 medians -1 -1 -1 -1 -1 -1"}},
        {"ENQUIRE_LINK and its answer are ignored",
         pdu_line(a, "s,1", "Write", "ENQUIRE_LINK", "trn:3") +
             pdu_line(b, "s,1", "Read", "ENQUIRE_LINK_RESP", "trn:3"),
         {},
         {}},
        {"incoming round trip: request read, answer written; other instances apart",
         pdu_line(a, "s,1", "Read", "DELIVER_SM", "trn:4") +
             pdu_line(a, "s,2", "Read", "DELIVER_SM", "trn:4") +
             pdu_line(b, "s,2", "Write", "DELIVER_SM_RESP", "trn:4") +
             pdu_line(b, "t,1", "Write", "DELIVER_SM_RESP", "trn:4") +
             pdu_line(d, "s,1", "Write", "DELIVER_SM_RESP", "trn:4") +
             pdu_line(d, "s,1", "Read", "DELIVER_SM_RESP", "trn:4"),
         {},
         {"session_update_pdu: at 2024-03-05_12:00:00 trn 4 x_n 10 medians -1 -1 -1 -1 -1 -1",
          "session_update_pdu: at 2024-03-05_12:00:00 trn 4 x_n 60 medians -1 -1 -1 -1 -1 -1"}},
        {"-k drops a request with another value, keeps one without the key",
         pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:1 DESTADDR:456") +
             pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:2") +
             pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:3 DESTADDR:123") +
             pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1") +
             pdu_line(c, "s,1", "Read", "SUBMIT_SM_RESP", "trn:2") +
             pdu_line(d, "s,1", "Read", "SUBMIT_SM_RESP", "trn:3 DESTADDR:456"),
         {"-k", "DESTADDR=123"},
         {"session_update_pdu: at 2024-03-05_12:00:00 trn 2 x_n 30 medians -1 -1 -1 -1 -1 -1",
          "session_update_pdu: at 2024-03-05_12:00:00 trn 3 x_n 60 medians -1 -1 -1 -1 -1 -1"}},
        {"an answer without request, a trn that is no number, a line without trn",
         pdu_line(a, "s,1", "Read", "SUBMIT_SM_RESP", "trn:8") +
             pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:x") +
             pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:x") +
             pdu_line(a, "s,1", "Write", "SUBMIT_SM", "status:0") +
             pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "status:0"),
         {},
         {}},
        {"a clock step back: the answer before its request gives no round trip",
         pdu_line(c, "s,1", "Write", "SUBMIT_SM", "trn:1") +
             pdu_line(a, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1"),
         {},
         {}},
        {"a request waiting more than two hours is dropped",
         pdu_line("2024-03-05 09:59:59.999999", "s,1", "Write", "SUBMIT_SM", "trn:1") +
             pdu_line("2024-03-05 10:00:00.000000", "s,1", "Write", "SUBMIT_SM", "trn:2") +
             pdu_line("2024-03-05 12:00:00.000000", "s,1", "Read", "SUBMIT_SM_RESP", "trn:1") +
             pdu_line("2024-03-05 12:00:00.000000", "s,1", "Read", "SUBMIT_SM_RESP", "trn:2"),
         {},
         {"session_update_pdu: at 2024-03-05_12:00:00 trn 2 x_n 7200000000 medians -1 -1 -1 -1 -1 "
          "-1"}},
        {"a disconnect ends the session; the answer after it finds nothing",
         pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:1") + a +
             " INFO     (s,1) Disconnected from 127.0.0.1:2775\n" +
             pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1"),
         {},
         {}},
    };
    // The description is printed on failure, since the loop runs every case through the same check
    // and the line number would not tell them apart.
    for (const Case &k : cases) EXPECT_EQ(pairs(analyse(k.log, k.options)), k.want) << k.what;
}

// The instance number is used again after the disconnect. The request with trn 2 must open a fresh
// session that has none of the first one's figures.
TEST(LfaReport, DisconnectReportsAndStartsANewSession) {
    const std::string a = "2024-03-05 12:00:00.000000";
    const std::string b = "2024-03-05 12:00:00.000010";
    const std::string log = a +
                            " INFO     (s,1) Connected to 127.0.0.1:2775, handled by thread 00\n" +
                            pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:1") +
                            pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1") + b +
                            " INFO     (s,1) Disconnected from 127.0.0.1:2775\n" +
                            pdu_line(b, "s,1", "Write", "SUBMIT_SM", "trn:2");
    const std::string report = analyse(log);
    // The closed session reports at the disconnect; the new one has no
    // answers and prints only its two lines at the end.
    const size_t at = report.find("vorn_close_sessions");
    // This has to stop the test, because substr with npos as its start throws.
    ASSERT_NE(at, std::string::npos);
    // The closing line splits the report: what stands before it was printed while the log was
    // being read, and what follows comes from the final close.
    const std::string before = report.substr(0, at), after = report.substr(at);
    EXPECT_EQ(lines_with(before, "session_close: connector s instance 1").size(), 1u);
    EXPECT_EQ(lines_with(before, "For all hours, a total of 1 outgoing").size(), 1u);
    // The tail is cut from the output itself, so only the first three lines are really compared.
    // They must run straight into the connector totals: latency figures for the second session in
    // between would break the match.
    EXPECT_EQ(after,
              "vorn_close_sessions: closing sessions on 1 connectors\n"
              "session_close: connector s instance 1\n"
              "lfa_connector_remove_session: connector `s' clears instance 1\n" +
                  after.substr(after.find("smooth_report: adjustments for total outgoing")));
}

// Three round trips of 999 µs each: two in the last second of 5 March and one just after midnight.
// Three answers give only two summaries, as the second answer falls on a day already begun.
TEST(LfaReport, DailySummaryAtFirstAnswerAndNewDay) {
    std::string log;
    const char *days[][2] = {{"2024-03-05 23:59:59.000000", "2024-03-05 23:59:59.000999"},
                             {"2024-03-05 23:59:59.500000", "2024-03-05 23:59:59.500999"},
                             {"2024-03-06 00:00:01.000000", "2024-03-06 00:00:01.000999"}};
    // The request and its answer share a number, so the increment sits in the second statement.
    // Moving it to the first would leave each answer without its request.
    int trn = 1;
    for (const auto &day : days) {
        log += pdu_line(day[0], "s,1", "Write", "SUBMIT_SM", "trn:" + std::to_string(trn));
        log += pdu_line(day[1], "s,1", "Read", "SUBMIT_SM_RESP", "trn:" + std::to_string(trn++));
    }
    const std::string report = analyse(log);
    EXPECT_EQ(lines_with(report, "stats before"),
              (std::vector<std::string>{"session_update_pdu: stats before 2024-03-05",
                                        "session_update_pdu: stats before 2024-03-06"}));
    // At the second summary hour 23 is still open, not yet history, so no
    // total is printed; the connector's final total holds all three.
    EXPECT_TRUE(lines_with(report, "Total outgoing roundtrips on connector s: 2,").empty());
    EXPECT_EQ(lines_with(report, "Total outgoing roundtrips on connector s: 3,").size(), 1u);
}

// Only the requests carry SERVICETYPE; the answers do not. A round trip is thus filed under the
// value found in its request.
TEST(LfaReport, SplitKey) {
    const std::string a = "2024-03-05 12:00:00.000000";
    const std::string b = "2024-03-05 12:00:00.000010";
    const std::string log = pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:1 SERVICETYPE:X") +
                            pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1") +
                            pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:2 SERVICETYPE:Y") +
                            pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:2");
    // An absent key: one list entry with the empty value and no key line.
    EXPECT_TRUE(lines_with(analyse(log, {"-s", "NOSUCHKEY"}), "key value").empty());
    const std::string report = analyse(log, {"-s", "SERVICETYPE"});
    // The first count covers the throughput lines of both values together, whereas the second
    // looks at X alone.
    EXPECT_EQ(lines_with(report, "keyed_list_flush_and_report_throughput: key value").size(), 2u);
    EXPECT_EQ(lines_with(report, "keyed_list_report_latency: key value `X'").size(), 2u);
    // The key op stands for the operation name rather than its hex code, so both round trips come
    // under the one value SUBMIT_SM.
    const std::string by_op = analyse(log, {"-s", "op"});
    EXPECT_EQ(lines_with(by_op, "keyed_list_report_latency: key value `SUBMIT_SM'").size(), 2u);
}

// Damaged input must neither stop the analysis nor produce a pair. Each of the three answers
// misses for a reason of its own, which is why the requests use different trn values.
TEST(LfaReport, HostileLines) {
    const std::string a = "2024-03-05 12:00:00.000000";
    const std::string b = "2024-03-05 12:00:00.000010";
    std::string garbage;
    // As 131 is odd, the product runs through all 256 byte values every 256 steps, 16 times in
    // all. The block therefore holds zero bytes and line feeds too, and is read as several broken
    // lines.
    for (int i = 0; i < 4096; i++) garbage += static_cast<char>((i * 131 + 7) % 256);
    // Apart from its length of over 10 MB this is a well-formed request, so the missing pair for
    // trn 1 is down to size.
    const std::string huge =
        pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:1 X:" + std::string(10 << 20, 'x'));
    const std::string log =
        garbage + "\n" + huge + pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1") +
        "2024-03-05 12:00:00 INFO     (s,1) Write op:0x00000004 (SUBMIT_SM) trn:2\n" +
        "2024-03-05 12:00:00.000000 INFO     (s,1) Write op:0x00000004 (SUBMIT_SM) trn:3\n" +
        pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:2") +
        "2024-03-05 12:00:00.000020 INFO     (s,1) Read op:0x80000004 (SUBMIT_SM_RESP) trn:3";
    const std::string report = analyse(log);
    // The 10 MB request is skipped, so its answer finds nothing; the stamp
    // without microseconds does not match; the last line, cut off before
    // its line feed, is not taken.
    EXPECT_TRUE(pairs(report).empty()) << report.substr(0, 2000);
    // The one connector is s, known from the intact lines. The broken ones must not have brought
    // in another.
    EXPECT_NE(report.find("vorn_close_sessions: closing sessions on 1 connectors\n"),
              std::string::npos);
    // A line exactly at the cap is still read.
    std::string at_cap = pdu_line(a, "s,1", "Write", "SUBMIT_SM", "trn:1 X:");
    // The line feed is removed so that the padding extends the value of X, and is put back once
    // the length is right.
    at_cap.pop_back();
    // The cap counts the bytes before the line feed. The prefix must stay shorter than the cap, as
    // the subtraction is unsigned and would wrap.
    at_cap += std::string(LFA_LINE_CAP - at_cap.size(), 'y') + "\n";
    EXPECT_EQ(pairs(analyse(at_cap + pdu_line(b, "s,1", "Read", "SUBMIT_SM_RESP", "trn:1"))).size(),
              1u);
}

// Bytes the program holds on the heap now.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks counts the bytes in allocated heap blocks. The mallinfo2 form has size_t fields, so
    // large totals do not overflow as they can in the int fields of mallinfo.
    return mallinfo2().uordblks;
#endif
}

// A log naming many instances that never see a round trip (every session
// stays open) costs little per session: the statistics come with the first
// round trip, and the report still closes every session.
TEST(LfaReport, SessionsWithoutRoundTripsHoldNoStatistics) {
    // With 4000 sessions the limit below comes to 4,096,000 bytes. The statistics of the one
    // session that does see a round trip have to fit in that as well.
    constexpr int SESSIONS = 4000;
    std::string log;
    for (int i = 0; i < SESSIONS; i++)
        log += T0 + " INFO     (smsc," + std::to_string(i) +
               ") Connected to 127.0.0.1:2775, handled by thread 7F00000000000000\n";
    // One session with a round trip, and one with a request left waiting.
    log += pdu_line(T0, "smsc,1", "Write", "SUBMIT_SM", "trn:7") +
           pdu_line(T1, "smsc,1", "Read", "SUBMIT_SM_RESP", "trn:7") +
           pdu_line(T1, "smsc,2", "Write", "SUBMIT_SM", "trn:8");
    // The steps are called one by one here because the heap must be measured between reading the
    // log and closing the sessions.
    vorn_t v;
    FILE *out = tmpfile();
    v.o.out = out;
    ASSERT_TRUE(lfa_compile(&v));
    // Taken after lfa_compile and after the log text was built, so neither counts towards the
    // sessions.
    const size_t before = heap_in_use();
    lfa_process_text(&v, log);
    const size_t used = heap_in_use() - before;
    EXPECT_LT(used, SESSIONS * size_t{1024}) << used / SESSIONS << " bytes a session";
    // The report is written to the stream during this call, so the stream must stay open until it
    // returns. It belongs to the test, which still reads it after lfa_free and then closes it.
    lfa_finish(&v);
    lfa_free(&v);
    const std::string report = lfatest::read_all(out);
    fclose(out);
    // Instances 1 and 2 are among the 4000 that connected, so their later PDUs add no session to
    // the count.
    EXPECT_EQ(lines_with(report, "session_close: connector smsc instance").size(),
              static_cast<size_t>(SESSIONS));
    EXPECT_EQ(pairs(report).size(), 1u);
    // One session block and one connector block: the other 3999 sessions close without any
    // adjustments, including instance 2, whose request for trn 8 is never answered.
    EXPECT_EQ(lines_with(report, "smooth_report: adjustments for outgoing traffic").size(), 1u);
    EXPECT_EQ(lines_with(report, "smooth_report: adjustments for total outgoing").size(), 1u);
    EXPECT_TRUE(lines_with(report, "incoming traffic").empty());
}

}  // namespace
