#include "foundation/logsummary.h"

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "foundation/vbuftype.h"
#include "log_fixture.h"

using namespace logtest;

namespace {

class LogSummary : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        log_setlevels_values(-1, 6, -1, -1, -1, 0, 0);
        periodic_init();
    }
    void TearDown() override {
        periodic_clear();
        profiling_setvalues(0, 0);
        LogFixture::TearDown();
    }
    void occur(const char *text, int level = XLOG_GENERAL) {
        vbuf_t *vb = vbuf_createbuf(text);
        periodic_entry(nullptr, level, vb);
        vbuf_destroy(vb);
    }
    size_t count_in(const std::string &name, const std::string &what) {
        const std::string text = file(name);
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            n++;
        return n;
    }
};

}  // namespace

TEST_F(LogSummary, ThreeTimesGiveOneDebugLineAndOneSummary) {
    occur("login failed");
    fake_mono += 2;
    occur("login failed");
    fake_mono += 2;
    occur("login failed");
    EXPECT_EQ(count_in("debug", "DEBUG    login failed\n"), 1u);
    fake_mono += 6;  // 10 s after the first
    periodic_flush();
    EXPECT_EQ(
        count_in("general", "INFO     login failed, 2 more times during the past 10 seconds\n"),
        1u);
    fake_mono += 10;
    periodic_flush();  // nothing new: no second summary
    EXPECT_EQ(count_in("general", "more time"), 1u);
}

TEST_F(LogSummary, OneMoreOccurrenceWritesNoSummary) {
    occur("refused");
    fake_mono += 3;
    occur("refused");
    fake_mono += 20;
    periodic_flush();
    EXPECT_EQ(count_in("general", "more time"), 0u);
}

TEST_F(LogSummary, LongIntervalsInMinutes) {
    // Occurrences at each due time double the interval: 10, 20, 40, 80, 160.
    occur("x");
    for (int delta : {10, 20, 40, 80}) {
        fake_mono += delta;
        occur("x");
    }
    fake_mono += 1;
    occur("x");
    occur("x");
    fake_mono += 159;
    periodic_flush();
    EXPECT_EQ(count_in("general", "x, 2 more times during the past 2 minutes\n"), 1u);
}

TEST_F(LogSummary, FacilityOfFirstOccurrence) {
    occur("pool empty", XLOG_SKEIN + XLOG_ERROR);
    occur("pool empty", XLOG_SKEIN);
    occur("pool empty", XLOG_SKEIN);
    EXPECT_EQ(count_in("skein", "DEBUG    pool empty\n"), 1u);
    periodic_clear();  // shutdown writes what is pending
    EXPECT_EQ(count_in("skein", "INFO     pool empty, 2 more times during the past 10 seconds\n"),
              1u);
    periodic_init();
}

TEST_F(LogSummary, TableIsBounded) {
    log_setlevels_values(-1, 4, -1, -1, -1, 0, 0);
    // Fill the table with texts that each have two occurrences pending.
    for (size_t i = 0; i < PERIODIC_MAX_ENTRIES; i++) {
        const std::string t = "peer " + std::to_string(i);
        for (int k = 0; k < 3; k++) periodic_entry_text(nullptr, XLOG_GENERAL, t.c_str());
    }
    EXPECT_EQ(count_in("general", "more time"), 0u);
    // A new text evicts one entry, whose pending summary is written first.
    periodic_entry_text(nullptr, XLOG_GENERAL, "newcomer");
    EXPECT_EQ(count_in("general", ", 2 more times during the past 10 seconds"), 1u);
    // Overlong texts are cut to the kept length.
    const std::string huge(PERIODIC_MAX_TEXT * 4, 'h');
    for (int k = 0; k < 3; k++) periodic_entry_text(nullptr, XLOG_GENERAL, huge.c_str());
}

TEST_F(LogSummary, ProgressCounter) {
    periodic_log(nullptr, nullptr);
    periodic_log("loading entries", nullptr);
    fake_mono += 1;
    periodic_log("loading entries", nullptr);
    periodic_log("loading entries", nullptr);
    EXPECT_EQ(count_in("general", "counter"), 0u);
    fake_mono += 5;
    periodic_log("loading entries", " from store");
    EXPECT_EQ(count_in("general", "INFO     loading entries from store, counter 4\n"), 1u);
    periodic_log("loading reports", nullptr);  // a switch writes the previous title at once
    EXPECT_EQ(count_in("general", "INFO     loading entries, counter 5\n"), 1u);
    periodic_log(nullptr, nullptr);
    EXPECT_EQ(count_in("general", "INFO     loading reports, counter 1\n"), 1u);
}

TEST_F(LogSummary, ProfilingThreshold) {
    log_setlevels_values(-1, 2, -1, -1, -1, 0, 0);  // profiling passes whatever the levels
    // Thresholds a second apart from the durations, so a slow machine
    // cannot push an operation over the line.
    profiling_setvalues(1, 3.0);
    vbuf_t *op = vbuf_createbuf("store write");
    profiling_t p;
    profiling_init(&p);
    profiling_complete(&p, op);  // never started: nothing
    profiling_start(&p);
    p.start.tv_sec -= 2;  // 2 s: below the threshold
    profiling_complete(&p, op);
    EXPECT_FALSE(exists(path("profiling"))) << file("profiling");
    p.start.tv_sec -= 2;  // now 4 s
    profiling_complete(&p, op);
    const std::string prof = file("profiling");
    EXPECT_NE(prof.find("| spent 4."), std::string::npos) << prof;
    EXPECT_NE(prof.find("s on: store write\n"), std::string::npos) << prof;
    profiling_release(&p);
    profiling_setvalues(0, 3.0);
    profiling_complete(&p, op);
    EXPECT_EQ(lines_of(file("profiling")).size(), 1u);
    vbuf_destroy(op);
}

// Threads still running at shutdown may report while the table is cleared.
TEST_F(LogSummary, ClearWhileOtherThreadsReport) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&stop] {
            while (!stop.load()) {
                periodic_entry_text(nullptr, XLOG_GENERAL, "connection refused");
                periodic_flush();
            }
        });
    for (int i = 0; i < 300; i++) {
        periodic_clear();
        periodic_init();
    }
    stop = true;
    for (auto &th : threads) th.join();
    periodic_clear();
    errno = EPIPE;
    periodic_entry_text(nullptr, XLOG_GENERAL, "after clear");  // inactive: nothing, errno kept
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(file("general").find("after clear"), std::string::npos);
    periodic_init();
}

// Lines one source repeats with other values: the first at its own level,
// the rest counted per source and format; another source or another format
// starts its own count.
TEST_F(LogSummary, RepeatedLinesPerSourceAndFormat) {
    static const char kUnknown[] = "unknown trn %d from %s\n";
    static const char kOther[] = "other %d\n";
    for (int trn = 1; trn <= 50; trn++) xlog_repeated("s1", XLOG_WARNING, kUnknown, trn, "a");
    xlog_repeated("s2", XLOG_WARNING, kUnknown, 7, "b");
    xlog_repeated("s1", XLOG_WARNING, kOther, 1);
    EXPECT_EQ(count_in("general", "WARNING  unknown trn"), 2u);
    EXPECT_EQ(count_in("general", "WARNING  unknown trn 1 from a\n"), 1u);
    EXPECT_EQ(count_in("general", "WARNING  unknown trn 7 from b\n"), 1u);
    EXPECT_EQ(count_in("general", "WARNING  other 1\n"), 1u);
    fake_mono += 10;
    periodic_flush();
    EXPECT_EQ(count_in("general",
                       "INFO     unknown trn 1 from a, 49 more times during the past 10 seconds\n"),
              1u);
    EXPECT_EQ(count_in("general", "more time"), 1u);
    // A DEBUG line is summarised at DEBUG.
    xlog_repeated("s3", XLOG_DEBUG, kOther, 1);
    xlog_repeated("s3", XLOG_DEBUG, kOther, 2);
    xlog_repeated("s3", XLOG_DEBUG, kOther, 3);
    fake_mono += 10;
    periodic_flush();
    EXPECT_EQ(count_in("debug", "DEBUG    other 1, 2 more times"), 1u);
    EXPECT_EQ(count_in("general", "other 1, 2 more times"), 0u);
}

// Without the summaries' table every line is written.
TEST_F(LogSummary, RepeatedLinesWithoutTableAreAllWritten) {
    periodic_clear();
    for (int i = 0; i < 3; i++) xlog_repeated("s", XLOG_ERROR, "e %d\n", i);
    EXPECT_EQ(count_in("general", "ERROR    e "), 3u);
}
