#include "foundation/log.h"
#include "log_fixture.h"

using namespace logtest;

namespace {

class LogRotate : public LogFixture {};

// Stamp, blank, thread column "|...| " and level name of a general line.
constexpr size_t PREFIX = 26 + 1 + 19 + 9;

// One INFO line of exactly len bytes in "general".
void line_of(size_t len, char fill) {
    const std::string msg(len - PREFIX - 1, fill);
    xlog(XLOG_INFO, "%s\n", msg.c_str());
}

}  // namespace

TEST(LogRotateValues, Parse) {
    const struct {
        const char *text;
        int ret;
        rotate_params_t want;
    } cases[] = {
        {"1d", 1, {86400, 0, 7}},
        {"2h", 1, {7200, 0, 7}},
        {"90", 1, {90, 0, 7}},
        {"1w", 1, {604800, 0, 7}},
        {"100M:3", 2, {0, 104857600, 3}},
        {"1g:10", 2, {0, 1073741824, 10}},
        {"512k : 2", 2, {0, 524288, 2}},
        {"4096:5", 2, {0, 4096, 5}},
        {"5 h", 0, {11, 22, 7}},
        {"0h", 0, {11, 22, 7}},
        {":5", 0, {11, 22, 7}},
        {"1d2", 0, {11, 22, 7}},
        {"x", 0, {11, 22, 7}},
    };
    for (const auto &c : cases) {
        rotate_params_t rp{11, 22, 7};
        EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", c.text, &rp), c.ret) << c.text;
        EXPECT_EQ(rp.secs, c.want.secs) << c.text;
        EXPECT_EQ(rp.size, c.want.size) << c.text;
        EXPECT_EQ(rp.count, c.want.count) << c.text;
    }
}

TEST_F(LogRotate, ExactLimitStaysOneMoreByteRotates) {
    log_update_rotate_values_text("200:3", nullptr);
    line_of(100, 'a');
    advance(1);
    line_of(100, 'b');  // exactly 200 bytes: not rotated
    EXPECT_FALSE(exists(path("general.1")));
    advance(1);
    line_of(100, 'c');  // beyond the limit: rotated after this write
    ASSERT_TRUE(exists(path("general.1")));
    EXPECT_EQ(file("general.1").size(), 300u);
    // Every new general file begins with the running line.
    const auto lines = lines_of(file("general"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO     vornd running (version " VORN_VERSION ", "),
              std::string::npos);
}

TEST_F(LogRotate, NumberedSeriesKeepsCount) {
    log_update_rotate_values_text("100:3", nullptr);
    for (char c = 'a'; c <= 'f'; c++) {
        advance(1);
        line_of(101, c);  // each line alone exceeds the limit
    }
    // The newest old file is ".1"; nothing beyond ".3" is kept.
    EXPECT_FALSE(exists(path("general.4")));
    for (int n = 1; n <= 3; n++) ASSERT_TRUE(exists(path("general." + std::to_string(n))));
    // Files hold the version line of a rotation and one payload line.
    EXPECT_NE(file("general.1").find(std::string(101 - PREFIX - 1, 'f')), std::string::npos);
    EXPECT_NE(file("general.2").find(std::string(101 - PREFIX - 1, 'e')), std::string::npos);
    EXPECT_NE(file("general.3").find(std::string(101 - PREFIX - 1, 'd')), std::string::npos);
}

TEST_F(LogRotate, AtMostOneSizeRotationPerSecond) {
    log_update_rotate_values_text("100:3", nullptr);
    advance(1);
    line_of(101, 'a');
    line_of(101, 'b');  // same second: no second rotation
    EXPECT_TRUE(exists(path("general.1")));
    EXPECT_FALSE(exists(path("general.2")));
}

TEST_F(LogRotate, DailyRotationAtLocalMidnight) {
    log_setlevels_values(-1, 5, -1, -1, -1, 0, 0);  // debug file in use
    log_update_rotate_values_text("1d", nullptr);
    logserver_free();
    fake_secs = utc(2026, 12, 13, 23, 59, 58);
    logserver_alloc();
    log_update_rotate_values_text("1d", nullptr);
    xlog(XLOG_ERROR, "before\n");
    xlog_cb3(nullptr, nullptr, "d1", nullptr, XLOG_DB + XLOG_ERROR, "db before\n");
    xlog_cb3(nullptr, nullptr, "s1", nullptr, XLOG_SERVICE + XLOG_ERROR, "svc before\n");
    xlog_throttle("t1", XLOG_ERROR, "thr before\n");
    fake_secs = utc(2026, 12, 14, 0, 0, 1);
    xlog(XLOG_ERROR, "after\n");
    EXPECT_NE(file("general.20261213").find("before"), std::string::npos);
    EXPECT_NE(file("debug.20261213").find("before"), std::string::npos);
    EXPECT_NE(file("db.d1.20261213").find("db before"), std::string::npos);
    EXPECT_EQ(file("general").find("before"), std::string::npos);
    EXPECT_NE(file("general").find("after"), std::string::npos);
    // service. and throttle. files rotate by size only.
    EXPECT_FALSE(exists(path("service.s1.20261213")));
    EXPECT_FALSE(exists(path("throttle.t1.20261213")));
    EXPECT_TRUE(exists(path("service.s1")));
}

TEST_F(LogRotate, TwoHourPeriodNamesTheEndedPeriodsStart) {
    logserver_free();
    fake_secs = utc(2026, 12, 13, 1, 30, 0);
    logserver_alloc();
    log_update_rotate_values_text("2h", nullptr);
    xlog(XLOG_ERROR, "one\n");
    fake_secs = utc(2026, 12, 13, 1, 59, 59);
    xlog(XLOG_ERROR, "two\n");
    EXPECT_FALSE(exists(path("general.20261213000000")));
    fake_secs = utc(2026, 12, 13, 2, 0, 0);
    logserver_flush();  // the main loop's tick also rotates
    ASSERT_TRUE(exists(path("general.20261213000000")));
    EXPECT_EQ(lines_of(file("general.20261213000000")).size(), 2u);
}

TEST_F(LogRotate, ConnectorOwnPeriod) {
    rotate_params_t own{3600, 0, 0};
    xlogconnector(XLOG_CONNECTOR, "smsc", &own, "e1\n", fake_secs);
    xlog_cb3(nullptr, nullptr, "smsc", &own, XLOG_PDU + XLOG_INFO, "p1\n");
    fake_secs += 3600;
    xlogconnector(XLOG_CONNECTOR, "smsc", &own, "e2\n", fake_secs);
    xlog_cb3(nullptr, nullptr, "smsc", &own, XLOG_PDU + XLOG_INFO, "p2\n");
    EXPECT_EQ(file("connector.smsc.20261213100000"), "e1\n");
    EXPECT_EQ(file("connector.smsc"), "e2\n");
    EXPECT_NE(file("pdu.smsc.20261213100000").find("p1"), std::string::npos);
}

TEST_F(LogRotate, MovedFileIsRecreated) {
    xlog(XLOG_ERROR, "one\n");
    ASSERT_EQ(rename(path("general").c_str(), (dir + "/moved").c_str()), 0);
    advance(3);
    xlog(XLOG_ERROR, "two\n");  // still within 5 s: written to the open (moved) file
    EXPECT_FALSE(exists(path("general")));
    advance(3);
    xlog(XLOG_ERROR, "three\n");
    EXPECT_NE(file("general").find("three"), std::string::npos);
    EXPECT_NE(slurp(dir + "/moved").find("two"), std::string::npos);
}

TEST_F(LogRotate, FlushingAfterStartUp) {
    xlog(XLOG_ERROR, "forced\n");  // start-up: every line flushed
    EXPECT_NE(file("general").find("forced"), std::string::npos);
    log_enable_flushlogs();
    xlog(XLOG_ERROR, "buffered\n");
    EXPECT_EQ(file("general").find("buffered"), std::string::npos);
    logserver_flush();
    EXPECT_NE(file("general").find("buffered"), std::string::npos);
    logserver_initvalues_values(1, 1);  // NOLOGSERVER: flush every line again
    xlog(XLOG_ERROR, "direct\n");
    EXPECT_NE(file("general").find("direct"), std::string::npos);
}

// Reopening and the once-a-second limit of size rotation are intervals: a
// step of the wall clock (back by an hour here) must not hold them back.
TEST_F(LogRotate, WallClockStepLeavesReopenAndSizeRotationAlone) {
    xlog(XLOG_ERROR, "one\n");
    ASSERT_EQ(rename(path("general").c_str(), (dir + "/moved").c_str()), 0);
    fake_secs -= 3600;
    fake_mono += 6;
    xlog(XLOG_ERROR, "two\n");
    EXPECT_NE(file("general").find("two"), std::string::npos);

    log_update_rotate_values_text("100:3", nullptr);
    advance(1);
    line_of(101, 'a');
    ASSERT_TRUE(exists(path("general.1")));
    fake_secs -= 3600;
    fake_mono += 1;
    line_of(101, 'b');
    EXPECT_TRUE(exists(path("general.2")));
    EXPECT_NE(file("general.1").find(std::string(101 - PREFIX - 1, 'b')), std::string::npos);
}

// Only the unbroken run of numbered files moves up; a huge count is capped
// with a warning instead of stalling every logging thread on renames.
TEST_F(LogRotate, SizeRotationStopsAtTheFirstMissingFile) {
    log_update_rotate_values_text("100:1000000", nullptr);
    EXPECT_NE(file("general").find("WARNING  log_parse_rotate_values: ROTATELOGS keeps at most "
                                   "1000 old files, not 1000000\n"),
              std::string::npos)
        << file("general");
    std::ofstream(path("general.1")) << "old1";
    std::ofstream(path("general.2")) << "old2";
    std::ofstream(path("general.4")) << "keep4";
    advance(1);
    line_of(101, 'a');
    EXPECT_NE(file("general.1").find(std::string(101 - PREFIX - 1, 'a')), std::string::npos);
    EXPECT_EQ(file("general.2"), "old1");
    EXPECT_EQ(file("general.3"), "old2");
    EXPECT_EQ(file("general.4"), "keep4");
    EXPECT_FALSE(exists(path("general.5")));

    rotate_params_t rp{0, 0, 0};
    EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", "1m:5000", &rp), 2);
    EXPECT_EQ(rp.count, 1000);
    EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", "1m:1000", &rp), 2);
    EXPECT_EQ(rp.count, 1000);
}

// A refresh that removes a connector's own period hands its files back to
// the global period, also across a boundary passed before its next line.
TEST_F(LogRotate, ConnectorWithoutItsOwnPeriodFollowsTheGlobalOne) {
    log_update_rotate_values_text("1d", nullptr);
    const rotate_params_t own{3600, 0, 0}, none{0, 0, 0};
    for (const char *name : {"a", "b"}) {
        xlogconnector(XLOG_CONNECTOR, name, &own, "e1\n", fake_secs);
        xlog_cb3(nullptr, nullptr, name, &own, XLOG_PDU + XLOG_INFO, "p1\n");
    }
    advance(60);
    // The refresh: "a" logs again the same day, "b" only after midnight.
    xlogconnector(XLOG_CONNECTOR, "a", &none, "e2\n", fake_secs);
    xlog_cb3(nullptr, nullptr, "a", &none, XLOG_PDU + XLOG_INFO, "p2\n");
    fake_secs = utc(2026, 12, 14, 0, 0, 1);
    fake_mono += 50000;
    xlogconnector(XLOG_CONNECTOR, "b", &none, "e2\n", fake_secs);
    xlog(XLOG_ERROR, "tick\n");
    EXPECT_EQ(file("connector.a.20261213"), "e1\ne2\n");
    EXPECT_NE(file("pdu.a.20261213").find("p2"), std::string::npos);
    EXPECT_EQ(file("connector.b.20261213"), "e1\n");
    EXPECT_EQ(file("connector.b"), "e2\n");
    xlogconnector(XLOG_CONNECTOR, "a", &none, "e3\n", fake_secs);
    EXPECT_EQ(file("connector.a"), "e3\n");
}
