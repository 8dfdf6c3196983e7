/*
 * Drives the log service through its public calls and checks what comes out: the files of the
 * private directory, the echo on stdout, the captured messages and the warnings on stderr. The
 * clocks stand still unless a test moves them, so whole lines can be compared with constants. A
 * test that needs another directory or start time frees the service, changes the environment or
 * the clock, and allocates it again. The fixture's SetUp makes no call for the file switch or the
 * facility left out of the echo, so a test that changes one of them must set it back.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "log_fixture.h"

using namespace logtest;

namespace {

// Must match the wall time that SetUp sets: 10:20:30 on 2026-12-13 and 42 microseconds, padded to
// six digits.
const char *const STAMP = "2026-12-13 10:20:30.000042";

class Log : public LogFixture {};

// Filters for the calls that take a callback: 1 lets the line through, 0 drops it. Tests that pass
// a null callback to xlog_cb3 still get their lines, so null means no filter.
int allow(void *, int) {
    return 1;
}
int refuse(void *, int) {
    return 0;
}

}  // namespace

TEST(LogFlags, ComposeFacilityAndLevel) {
    // Facility and level share one int: they are joined by adding and separated again by the two
    // masks, which works only while their bits do not overlap.
    EXPECT_EQ(XLOG_PDU + XLOG_DEBUG, 85);
    EXPECT_EQ((XLOG_HTTP + XLOG_WARNING) & XLOG_LEVEL_MASK, XLOG_WARNING);
    EXPECT_EQ((XLOG_HTTP + XLOG_WARNING) & XLOG_FACILITY_MASK, XLOG_HTTP);
}

// Uses TEST and not TEST_F, so no SetUp allocates a service. The first check guards that
// condition, which also relies on fixture tests that ran earlier having freed theirs in TearDown.
TEST(LogFlags, NothingHappensWithoutService) {
    ASSERT_EQ(logserver_exists(), 0);
    xlog(XLOG_ERROR, "%s: nobody listens\n", __func__);
    char buf[LOG_TIMESTAMP_SIZE];
    EXPECT_EQ(log_gettime(buf, nullptr), 0);
}

// Each facility: which file, whether the thread and level columns appear.
TEST_F(Log, LineFormatPerFacility) {
    // The thread column with its trailing blank. In the table below, pdu and plugin lines show a
    // level but no thread, db and service lines a thread but no level, and general and skein lines
    // both.
    const std::string t = "|" + thread_hex() + "| ";
    const std::string S = STAMP;
    xlog(XLOG_GENERAL + XLOG_INFO, "gen\n");
    xlog(XLOG_PROFILING + XLOG_INFO, "prof\n");
    xlog(XLOG_SKEIN + XLOG_ERROR, "sk\n");
    xlog_cb3(nullptr, nullptr, "c1", nullptr, XLOG_PDU + XLOG_INFO, "pdu\n");
    xlog_cb3(nullptr, nullptr, "p1", nullptr, XLOG_PLUGIN + XLOG_WARNING, "plug\n");
    xlog_cb3(nullptr, nullptr, "d1", nullptr, XLOG_DB + XLOG_FATAL, "db\n");
    xlog_cb3(nullptr, nullptr, "s1", nullptr, XLOG_SERVICE + XLOG_FATAL, "svc\n");
    xlog_cb2(allow, nullptr, "h1", XLOG_HTTP + XLOG_INFO, "cb2\n");
    xlog_group("g1", "grp\n");
    xlog_wvi("w1", 4, 4, "wvi\n");
    xlog_throttle("t1", 4, "thr\n");
    xlog_http("h2", 4, "http\n");
    // Connector event lines are written exactly as handed in, without a stamp or columns, so the
    // caller has to supply the stamp.
    xlogconnector(XLOG_CONNECTOR, "c1", nullptr, "event line\n", fake_secs);

    const struct {
        const char *file;
        std::string want;
    } cases[] = {
        {"general", S + " " + t + "INFO     gen\n"},
        {"profiling", S + " " + t + "prof\n"},
        {"skein", S + " " + t + "ERROR    sk\n"},
        {"pdu.c1", S + " INFO     pdu\n"},
        {"plugin.p1", S + " WARNING  plug\n"},
        {"db.d1", S + " " + t + "db\n"},
        {"service.s1", S + " " + t + "svc\n"},
        {"http.h1", S + " " + t + "cb2\n"},
        {"group.g1", S + " " + t + "grp\n"},
        {"wvi.w1", S + " " + t + "wvi\n"},
        {"throttle.t1", S + " " + t + "thr\n"},
        {"http.h2", S + " " + t + "http\n"},
        {"connector.c1", "event line\n"},
    };
    // The whole file is compared, not searched, so a second line that strayed into one of these
    // files fails the test too.
    for (const auto &c : cases) EXPECT_EQ(file(c.file), c.want) << c.file;
}

// A connector's file takes its event lines; a connector-facility message
// without a connector name is a general line, never a file "connector."
// that mixes every connector's lines.
TEST_F(Log, ConnectorLineWithoutNameIsGeneral) {
    const std::string t = "|" + thread_hex() + "| ";
    // Three ways to have no name: a call without a name argument, an empty string, and a null
    // pointer. Each has to end in "general".
    xlog(XLOG_CONNECTOR + XLOG_WARNING, "fn: (c1,0) refused\n");
    xlog_cb3(nullptr, nullptr, "", nullptr, XLOG_CONNECTOR + XLOG_INFO, "fn: empty name\n");
    xlogconnector(XLOG_CONNECTOR, nullptr, nullptr, "event without name\n", fake_secs);
    EXPECT_FALSE(exists(path("connector.")));
    const std::string g = file("general");
    EXPECT_NE(g.find(std::string(STAMP) + " " + t + "WARNING  fn: (c1,0) refused\n"),
              std::string::npos)
        << g;
    EXPECT_NE(g.find("INFO     fn: empty name\n"), std::string::npos) << g;
    EXPECT_NE(g.find("event without name\n"), std::string::npos) << g;
}

// The echo shows every connector's event lines together, so it names the
// connector beside the instance; each connector's file keeps the line as it
// was written. A line without an instance column gets the name in front, and
// one without a connector (a general line) is echoed as it is.
TEST_F(Log, EchoedEventLineNamesItsConnector) {
    const std::string S = STAMP;
    const struct {
        const char *name;
        std::string line;
        std::string echoed;
    } cases[] = {
        {"smppin", S + " (0) RECEIVE OK 001:18 (x)\n", S + " (smppin,0) RECEIVE OK 001:18 (x)\n"},
        {"smppout", S + " (1) CONNECT OK\n", S + " (smppout,1) CONNECT OK\n"},
        {"smppin", "event line\n", "(smppin) event line\n"},
        {nullptr, S + " (2) LOST\n", S + " (2) LOST\n"},
    };
    log_set_stdout(1);
    testing::internal::CaptureStdout();
    // The text goes in complete with its own stamp, where the case has one. For " (0) RECEIVE" the
    // echo puts the name inside the parentheses, giving " (smppin,0) RECEIVE"; a line without that
    // column gets "(smppin) " in front.
    for (const auto &c : cases) xlogconnector(XLOG_CONNECTOR, c.name, nullptr, c.line.c_str(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    log_set_stdout(0);
    std::string echoed;
    for (const auto &c : cases) echoed += c.echoed;
    EXPECT_EQ(out, echoed);
    // Cases 0 and 2 share the name smppin, so their unchanged lines follow each other in one file.
    EXPECT_EQ(file("connector.smppin"), cases[0].line + cases[2].line);
    EXPECT_EQ(file("connector.smppout"), cases[1].line);
    EXPECT_NE(file("general").find(cases[3].line), std::string::npos);
}

TEST_F(Log, TimeStampForms) {
    char buf[LOG_TIMESTAMP_SIZE];
    time_t now = 0;
    // The return value is one more than the length of the text: 27 for the 26 characters with a
    // year, 23 for the 22 without. The second argument, which may be null, receives the seconds
    // the stamp was made from.
    EXPECT_EQ(log_gettime(buf, &now), 27);
    EXPECT_STREQ(buf, STAMP);
    EXPECT_EQ(now, fake_secs);

    // A second value of 0 selects the form with a month name and no year. A one-digit day is
    // padded with a blank ("Mar  5"), which keeps the width fixed.
    logserver_initvalues_values(0, 0);
    fake_secs = utc(2026, 3, 5, 7, 8, 9);
    fake_usecs = 999999;
    EXPECT_EQ(log_gettime(buf, nullptr), 23);
    EXPECT_STREQ(buf, "Mar  5 07:08:09.999999");
    fake_secs = utc(2026, 11, 25, 23, 0, 0);
    fake_usecs = 0;
    log_gettime(buf, nullptr);
    EXPECT_STREQ(buf, "Nov 25 23:00:00.000000");
    // Only a LOGYEAR above 0 keeps the year.
    logserver_initvalues_values(0, -1);
    log_gettime(buf, nullptr);
    EXPECT_STREQ(buf, "Nov 25 23:00:00.000000");
    logserver_initvalues_values(0, 2);
    log_gettime(buf, nullptr);
    EXPECT_STREQ(buf, "2026-11-25 23:00:00.000000");
}

// SetUp passes -1 for each level, which leaves the built-in defaults. They drop DEBUG for general
// and DLR lines alike, and no debug file is made; INFO still passes, as LineFormatPerFacility
// shows.
TEST_F(Log, LevelFilesAtDefaultLevel) {
    xlog(XLOG_DEBUG, "dropped\n");
    xlog(XLOG_ERROR, "kept\n");
    xlog(XLOG_DLR + XLOG_DEBUG, "dlr dropped\n");
    EXPECT_FALSE(exists(path("debug")));
    const std::string g = file("general");
    EXPECT_EQ(g.find("dropped"), std::string::npos);
    EXPECT_NE(g.find("ERROR    kept\n"), std::string::npos);
}

TEST_F(Log, DlrLevelAddsDebugFile) {
    // The first five arguments are DEBUG, the general level, then the cc, dlr and sat levels; -1
    // means not set. Here cc and sat fall back to the general 4, while dlr has its own 6.
    log_setlevels_values(-1, 4, -1, 6, -1, 0, 0);
    EXPECT_EQ(log_get_cc_level(), 4);
    EXPECT_EQ(log_get_sat_level(), 4);
    // At dlr level 6 both DLR lines pass. The general and sat DEBUG lines are held to level 4 and
    // appear in neither form in the debug file, while the ERROR line goes to both files.
    xlog(XLOG_DLR + XLOG_DEBUG, "dlr5\n");
    xlog(XLOG_DLR + XLOG_DEBUG2, "dlr6\n");
    xlog(XLOG_DEBUG, "gen debug\n");
    xlog(XLOG_ERROR, "err\n");
    xlog(XLOG_SAT + XLOG_DEBUG, "sat debug\n");
    const std::string d = file("debug");
    const std::string g = file("general");
    // DLR lines become general lines with thread and level columns.
    EXPECT_NE(d.find("| DEBUG    dlr5\n"), std::string::npos);
    EXPECT_NE(d.find("| DEBUG2   dlr6\n"), std::string::npos);
    EXPECT_NE(d.find("| ERROR    err\n"), std::string::npos);
    EXPECT_EQ(d.find("gen debug"), std::string::npos);
    EXPECT_EQ(d.find("sat debug"), std::string::npos);
    EXPECT_EQ(g.find("dlr"), std::string::npos);
    EXPECT_NE(g.find("ERROR    err\n"), std::string::npos);
}

TEST_F(Log, SetLevelsRules) {
    log_setlevels_values(1, 2, -1, -1, -1, 0, 0);  // DEBUG wins over LOGLEVEL
    // DEBUG set to 1 means level 6 and overrides the 2 given as general level; dlr has no value of
    // its own and follows to 6.
    EXPECT_EQ(log_get_level(), 6);
    EXPECT_EQ(log_get_dlr_level(), 6);
    log_setlevels_values(-1, 3, -1, -1, -1, 1, 1);  // start-up after --debug: unchanged
    EXPECT_EQ(log_get_level(), 6);
    // With the last argument 0 the levels are taken again even though the one before it is still
    // 1. The general level becomes 3 and dlr follows it, while cc and sat take their own 5 and 2.
    log_setlevels_values(-1, 3, 5, -1, 2, 1, 0);  // a refresh re-reads
    EXPECT_EQ(log_get_level(), 3);
    EXPECT_EQ(log_get_cc_level(), 5);
    EXPECT_EQ(log_get_dlr_level(), 3);
    EXPECT_EQ(log_get_sat_level(), 2);
}

// Names match in upper case only. Other text gives 3, including lower-case "info", the digit
// string "4", the empty string and also "FATAL". Null gives -1, the same value that
// log_setlevels_values takes as not set.
TEST_F(Log, LevelNames) {
    const struct {
        const char *text;
        int level;
    } cases[] = {{"DEBUG2", 6},   {"DEBUG", 5}, {"INFO", 4}, {"WARNING", 3}, {"ERROR", 2},
                 {"CRITICAL", 1}, {"FATAL", 3}, {"info", 3}, {"4", 3},       {"", 3}};
    for (const auto &c : cases) EXPECT_EQ(getloglevelfromstr(c.text), c.level) << c.text;
    EXPECT_EQ(getloglevelfromstr(nullptr), -1);
}

TEST_F(Log, CallbackFilterDecides) {
    xlog_cb(refuse, nullptr, nullptr, XLOG_ERROR, "refused\n");
    xlog_cb(allow, nullptr, nullptr, XLOG_ERROR, "allowed\n");
    xlog_cb3(refuse, nullptr, "c9", nullptr, XLOG_PDU + XLOG_ERROR, "refused\n");
    const std::string g = file("general");
    EXPECT_EQ(g.find("refused"), std::string::npos);
    EXPECT_NE(g.find("allowed"), std::string::npos);
    // The filter is asked before the object's file is opened, so a refused line does not even
    // leave an empty file behind.
    EXPECT_FALSE(exists(path("pdu.c9")));
}

TEST_F(Log, CaptureKeepsWarningsWithoutPrefix) {
    // From here on messages are collected as well as written. The expected list shows the
    // selection: warnings and errors are kept, the throttle error among them, but the INFO line
    // and the group line are not.
    log_capture();
    xlog(XLOG_WARNING, "w1\n");
    xlog(XLOG_INFO, "info\n");
    xlog(XLOG_ERROR, "e1\n");
    xlog_throttle("t", XLOG_ERROR, "t1\n");
    xlog_group("g", "grp\n");
    pbuf_t *pb = log_get_captured();
    ASSERT_NE(pb, nullptr);
    std::vector<std::string> got;
    // The entries are copied into strings because the comparison runs after pbuf_free. The caller
    // owns the buffer it fetched and has to free it.
    for (int i = 0; i < pbuf_size(pb); i++) got.push_back(static_cast<char *>(pbuf_getat(pb, i)));
    pbuf_free(pb);
    EXPECT_EQ(got, (std::vector<std::string>{"w1\n", "e1\n", "t1\n"}));
    EXPECT_EQ(log_get_captured(), nullptr);  // collecting stopped
}

TEST_F(Log, FileAndDirectoryModes) {
    // The first line creates both the directory and the file. The 0777 mask below removes the file
    // type bits from st_mode, leaving only the permissions.
    xlog(XLOG_ERROR, "x\n");
    struct stat st;
    ASSERT_EQ(stat(path("").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path("general").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Log, UnusableDirectoryWarnsOnceAndStillEchoes) {
    // The service is freed and allocated again around the change of VORNLOGDIR, so that it starts
    // with the new directory.
    logserver_free();
    const std::string blocker = dir + "/file";
    std::ofstream(blocker) << "x";
    setenv("VORNLOGDIR", blocker.c_str(), 1);  // a file: no directory can be made there
    logserver_alloc();
    log_set_stdout(1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    xlog(XLOG_ERROR, "first\n");
    xlog_cb3(nullptr, nullptr, "c", nullptr, XLOG_PDU + XLOG_ERROR, "second\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    log_set_stdout(0);
    // An exact comparison: a second warning, caused by the second line, would make the text longer
    // and fail here.
    EXPECT_EQ(err, "log_getfilename: Can't create files in the log directory `" + blocker + "'\n");
    EXPECT_NE(out.find("ERROR    first\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR    second\n"), std::string::npos);
}

// Files off: the echo and the capture keep every line in its usual form, but
// no file of the directory is created, written or rotated, not even when a
// rotation period ends; files on again, lines go to the files.
TEST_F(Log, FilesOffLeavesTheDirectoryAlone) {
    logserver_free();
    // Two seconds before midnight, so that the service starts inside the daily period of December
    // 13 and the jump to 00:00:01 below ends it.
    fake_secs = utc(2026, 12, 13, 23, 59, 58);
    logserver_alloc();
    log_update_rotate_values_text("1d", nullptr);
    // The test makes the directory itself, since the log has written nothing yet; the ASSERT would
    // fail if it were already there.
    ASSERT_EQ(mkdir(path("").c_str(), 0700), 0);
    std::ofstream(path("general")) << "the daemon's line\n";
    log_set_files(0);
    log_set_stdout(1);
    log_capture();
    testing::internal::CaptureStdout();
    xlog(XLOG_WARNING, "checked\n");
    xlog_cb3(nullptr, nullptr, "c1", nullptr, XLOG_PDU + XLOG_ERROR, "pdu\n");
    // With files on, this step would rename "general" to "general.20261213" at the next line or
    // flush; both are tried below.
    fake_secs = utc(2026, 12, 14, 0, 0, 1);
    xlog(XLOG_ERROR, "after midnight\n");
    logserver_flush();
    const std::string out = testing::internal::GetCapturedStdout();
    log_set_stdout(0);
    pbuf_t *pb = log_get_captured();
    ASSERT_NE(pb, nullptr);
    // Both warnings and errors written before midnight and the error after it were collected, so
    // turning files off does not affect the capture.
    EXPECT_EQ(pbuf_size(pb), 3);
    pbuf_free(pb);
    log_set_files(1);
    EXPECT_NE(out.find("| WARNING  checked\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ERROR    pdu\n"), std::string::npos) << out;
    EXPECT_EQ(file("general"), "the daemon's line\n");
    EXPECT_FALSE(exists(path("general.20261213")));
    EXPECT_FALSE(exists(path("pdu.c1")));
    xlog(XLOG_ERROR, "own\n");
    EXPECT_NE(file("general").find("ERROR    own\n"), std::string::npos);
}

// One facility left out of the echo still reaches its file; the others are
// echoed as before, and -1 echoes every facility again.
TEST_F(Log, EchoWithoutOneFacility) {
    log_set_stdout(1);
    log_set_stdout_skip(XLOG_DB);
    testing::internal::CaptureStdout();
    xlog(XLOG_ERROR, "finding\n");
    // Logged while its facility is left out of the echo; the same call after the reset to -1 has
    // to show up in the captured output.
    xlog_cb3(nullptr, nullptr, "d1", nullptr, XLOG_DB + XLOG_INFO, "statement\n");
    log_set_stdout_skip(-1);
    xlog_cb3(nullptr, nullptr, "d1", nullptr, XLOG_DB + XLOG_INFO, "again\n");
    const std::string out = testing::internal::GetCapturedStdout();
    log_set_stdout(0);
    EXPECT_NE(out.find("ERROR    finding\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("statement"), std::string::npos) << out;
    EXPECT_NE(out.find("again\n"), std::string::npos) << out;
    EXPECT_NE(file("db.d1").find("statement\n"), std::string::npos);
}

// A log directory that cannot be made at first (a missing parent, a late
// mount) is tried again now and then; once it exists the files are used.
TEST_F(Log, LogDirectoryThatAppearsLaterIsUsed) {
    logserver_free();
    const std::string late = dir + "/late/log";
    setenv("VORNLOGDIR", late.c_str(), 1);
    logserver_alloc();
    testing::internal::CaptureStderr();
    xlog(XLOG_ERROR, "lost\n");
    ASSERT_EQ(mkdir((dir + "/late").c_str(), 0700), 0);
    // Only the monotonic clock moves, since the retry is an interval. One second short of it
    // nothing is tried, although the parent directory now exists; one second more reaches the
    // limit exactly, and the directory is made.
    fake_mono += LOG_DIR_RETRY_SECS - 1;
    xlog(XLOG_ERROR, "not yet tried again\n");
    EXPECT_FALSE(exists(late + "/general"));
    fake_mono += 1;
    xlog(XLOG_ERROR, "found\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "log_getfilename: Can't create log directory `" + late + "'\n");
    const std::string general = slurp(late + "/general");
    EXPECT_NE(general.find("found"), std::string::npos);
    // Lines logged while the directory was missing are not kept for later: they are absent from
    // the file once it exists.
    EXPECT_EQ(general.find("lost"), std::string::npos);
}

TEST_F(Log, RelativeLogDirIsBelowVorndir) {
    logserver_free();
    setenv("VORNDIR", dir.c_str(), 1);
    setenv("VORNLOGDIR", "rel", 1);
    logserver_alloc();
    xlog(XLOG_ERROR, "x\n");
    // TearDown clears VORNLOGDIR but not VORNDIR, so it is removed here, before the check, and
    // later tests do not inherit it.
    unsetenv("VORNDIR");
    EXPECT_TRUE(exists(dir + "/rel/general"));
}

TEST_F(Log, ControlBytesCannotForgeLines) {
    // The argument carries a line break and a complete false line. Written out, CR and LF become
    // the visible texts \r and \n, and the bytes 1 and 127 become \x01 and \x7F; a tab passes
    // unchanged. Only the newline of the format ends the line.
    xlog(XLOG_ERROR, "from %s\n", "a\r\n2026-01-01 00:00:00.000000 |X| FATAL    b\x01\x7f\tc");
    const auto lines = lines_of(file("general"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("from a\\r\\n2026-01-01 00:00:00.000000 |X| FATAL    b\\x01\\x7F\tc"),
              std::string::npos);
}

TEST_F(Log, MaskedSecretsNeverReachTheLine) {
    log_set_stdout(1);
    log_capture();
    testing::internal::CaptureStdout();
    {
        // Each scope object masks its text for as long as it lives. The closing brace below
        // destroys both, which is why "after 4711" appears in full.
        log_mask_scope pin("4711");
        log_mask_scope pw("s3cr3t");
        // One secret arrives as an argument and the other stands in the format itself. Both come
        // out as ***, so the replacement works on the finished text and not on the arguments
        // alone.
        xlog(XLOG_ERROR, "AT+CPIN=%s; bind password s3cr3t x\n", "4711");
        xlog_cb3(nullptr, nullptr, "c1", nullptr, XLOG_PDU + XLOG_ERROR, "pw=s3cr3t\n");
    }
    xlog(XLOG_ERROR, "after 4711\n");
    const std::string out = testing::internal::GetCapturedStdout();
    log_set_stdout(0);
    pbuf_t *pb = log_get_captured();
    ASSERT_NE(pb, nullptr);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(pb, 0)), "AT+CPIN=***; bind password *** x\n");
    pbuf_free(pb);
    const std::string g = file("general");
    EXPECT_EQ(g.find("s3cr3t"), std::string::npos);
    EXPECT_NE(g.find("AT+CPIN=***; bind password *** x\n"), std::string::npos);
    EXPECT_NE(g.find("after 4711\n"), std::string::npos);  // the mask ended with its scope
    EXPECT_EQ(file("pdu.c1").find("s3cr3t"), std::string::npos);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    // The stars do not reveal the length of a secret: one character also gives three. An empty
    // text stays empty, so a value that is not set can still be told apart.
    EXPECT_STREQ(log_mask_text("x"), "***");
    EXPECT_STREQ(log_mask_text(""), "");
}

TEST_F(Log, ObjectNamesStayInsideTheDirectory) {
    xlog_cb3(nullptr, nullptr, "../../evil", nullptr, XLOG_DB + XLOG_ERROR, "x\n");
    // Each slash of the name becomes an underscore while the dots stay: "db." followed by
    // ".._.._evil" gives this name, a single path component.
    EXPECT_TRUE(exists(path("db..._.._evil")));
    EXPECT_FALSE(exists(dir + "/evil"));
}

TEST_F(Log, LongLinesAreWrittenWhole) {
    // Finding the 5000 characters directly followed by the newline shows that the message was
    // neither cut short nor split over two lines.
    const std::string big(5000, 'z');
    xlog(XLOG_ERROR, "%s\n", big.c_str());
    EXPECT_NE(file("general").find(big + "\n"), std::string::npos);
}

TEST_F(Log, EightThreadsNeverTearLines) {
    // From here lines may wait in a buffer, so the logserver_flush after the joins is needed
    // before the file is read.
    log_enable_flushlogs();
    constexpr int THREADS = 8, LINES = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; i++)
                xlog(XLOG_INFO, "%s: thread %d line %d %s\n", "worker", t, i,
                     "payload-payload-payload-payload");
        });
    for (auto &th : threads) th.join();
    logserver_flush();
    const auto lines = lines_of(file("general"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    const std::string head = "2026-12-13 10:20:30.000042 |";
    const std::string tail = "| INFO     worker: thread ";
    std::vector<int> next(THREADS, 0);
    for (const auto &l : lines) {
        ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
        // The head is 28 characters long, so the thread column's 16 hex digits fill positions 28
        // to 43 and the closing bar stands at 44, where the tail comparison starts.
        ASSERT_EQ(l.find_first_not_of("0123456789ABCDEF", head.size()), head.size() + 16) << l;
        ASSERT_EQ(l.compare(head.size() + 16, tail.size(), tail), 0) << l;
        ASSERT_EQ(l.substr(l.size() - 32), " payload-payload-payload-payload") << l;
        int t = 0, i = 0;
        ASSERT_EQ(sscanf(l.c_str() + l.find("thread"), "thread %d line %d", &t, &i), 2);
        // Together with the total of 8 * 2000 = 16000 lines, this counter shows that no line is
        // lost or doubled: each thread must deliver 0, 1, 2 and so on.
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    }
}

// Callers log on their error paths and then report errno (a refused connect,
// a failed write): writing the line must never change it, even when the
// write itself fails.
TEST_F(Log, LoggingKeepsErrno) {
    xlog(XLOG_ERROR, "open the directory\n");
    ASSERT_EQ(unlink(path("general").c_str()), 0);
    // On Linux, /dev/full accepts an open but fails each write with ENOSPC. The log still holds
    // the unlinked file at this point, so the clock has to pass the 5 second reopen interval
    // before the link is used.
    ASSERT_EQ(symlink("/dev/full", path("general").c_str()), 0);
    advance(10);  // reopened: now every flush fails with ENOSPC
    const struct {
        const char *what;
        void (*call)();
    } cases[] = {
        {"xlog", [] { xlog(XLOG_ERROR, "x\n"); }},
        {"xlog_cb", [] { xlog_cb(allow, nullptr, nullptr, XLOG_ERROR, "x\n"); }},
        {"xlog_cb3",
         [] { xlog_cb3(nullptr, nullptr, "c", nullptr, XLOG_PDU + XLOG_ERROR, "x\n"); }},
        {"xlog_cb2", [] { xlog_cb2(nullptr, nullptr, "c", XLOG_DB + XLOG_ERROR, "x\n"); }},
        {"xlog_group", [] { xlog_group("g", "x\n"); }},
        {"xlog_wvi", [] { xlog_wvi("w", 4, 4, "x\n"); }},
        {"xlog_throttle", [] { xlog_throttle("t", 4, "x\n"); }},
        {"xlog_http", [] { xlog_http("h", 4, "x\n"); }},
        {"xlogconnector", [] { xlogconnector(XLOG_CONNECTOR, "c", nullptr, "x\n", 0); }},
    };
    for (const auto &c : cases) {
        // Set again before each call, so that one failing function cannot spoil the result of the
        // next. The value differs from the ENOSPC that the failing write would leave behind.
        errno = ECONNREFUSED;
        c.call();
        EXPECT_EQ(errno, ECONNREFUSED) << c.what;
    }
}

// The "general" file keeps the general rotation values: a connector's own
// values (handed along with its lines) rotate only its own files.
TEST_F(Log, ConnectorRotationValuesLeaveTheGeneralFileAlone) {
    // No period, a limit of 100 bytes and one old file. A general line here has 55 bytes of
    // prefix, 150 of text and a newline, 206 in all, so each one would rotate the file if this
    // limit applied to it.
    const rotate_params_t own{0, 100, 1};
    const std::string big(150, 'x');
    for (int i = 0; i < 3; i++) {
        // Size rotation happens at most once a second, so without this step the later lines could
        // not show whether "general" rotates.
        advance(1);
        xlog_cb(allow, nullptr, &own, XLOG_ERROR, "%s\n", big.c_str());
        xlog_cb3(nullptr, nullptr, "c1", &own, XLOG_PDU + XLOG_ERROR, "%s\n", big.c_str());
    }
    EXPECT_FALSE(exists(path("general.1")));
    EXPECT_EQ(lines_of(file("general")).size(), 3u);
    EXPECT_TRUE(exists(path("pdu.c1.1")));  // the connector's own file follows them
}

// Threads still running at shutdown may be in the middle of a line while
// the service is freed: they must find it gone, not freed memory.
TEST_F(Log, FreeWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&stop] {
            // The loop reaches the service in three ways: a general line, an object line and a
            // rotation by time. Calls that fall between a free and the next alloc find no service
            // and have to return quietly.
            while (!stop.load()) {
                xlog(XLOG_ERROR, "%s: still running\n", "worker");
                xlog_cb3(nullptr, nullptr, "c", nullptr, XLOG_PDU + XLOG_ERROR, "pdu\n");
                log_rotate_bytime(fake_secs);
            }
        });
    for (int i = 0; i < 300; i++) {
        logserver_free();
        logserver_alloc();
    }
    stop = true;
    for (auto &th : threads) th.join();
    // The loop above ended with an alloc, so a service exists again and has to work normally after
    // 300 restarts.
    xlog(XLOG_ERROR, "last\n");
    EXPECT_NE(file("general").find("last\n"), std::string::npos);
}
