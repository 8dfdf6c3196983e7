// Averages, histograms and the slow-hour test of the analyser's statistics.
#include <gtest/gtest.h>

#include <cmath>

#include "lfa_test.h"
#include "tools/vornlfa/lfa_stats.h"

namespace {

TEST(LfaBuckets, IndexLimitAndCounting) {
    struct Case {
        int64_t v;
        int index;
        unsigned limit;
    };
    const Case cases[] = {{-5, 0, 0},       {1, 1, 1},
                          {2, 2, 2},        {3, 3, 3},
                          {4, 4, 4},        {5, 5, 6},
                          {1000, 20, 1024}, {1024, 20, 1024},
                          {1025, 21, 1448}, {INT64_MAX, 63, 3037000500u}};
    for (const Case &k : cases) {
        EXPECT_EQ(buckets_index(k.v), k.index) << k.v;
        EXPECT_EQ(buckets_limit(k.index), k.limit) << k.v;
    }
    buckets_t b;
    buckets_count(&b, 0);  // not counted
    buckets_count(&b, 1000);
    int first = 0, last = 0, total = 0;
    buckets_limits(b, &first, &last, &total);
    EXPECT_EQ(first, 20);
    EXPECT_EQ(last, 20);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(b.avg.n, 1);
    EXPECT_DOUBLE_EQ(average_logmean(b.avg), 1000.0);
}

// Combining two averages gives what adding every sample to one gives, so
// the spread does not shrink at every daily summary.
TEST(LfaAverage, CombineEqualsAddingAll) {
    average_t left, right, all;
    const double a[] = {1, 2, 3, 10};
    const double b[] = {100, 200};
    for (double v : a) {
        average_add(&left, v);
        average_add(&all, v);
    }
    for (double v : b) {
        average_add(&right, v);
        average_add(&all, v);
    }
    average_combine(&left, right);
    EXPECT_EQ(left.n, all.n);
    EXPECT_NEAR(left.mean, all.mean, 1e-9);
    EXPECT_NEAR(left.s, all.s, 1e-6);
    average_t empty;
    average_combine(&empty, right);
    EXPECT_EQ(empty.n, 2);
    average_combine(&right, average_t{});
    EXPECT_EQ(right.n, 2);
    EXPECT_EQ(average_stddev(average_t{}), 0.0);
}

// The slow-hour test on one hour of day over two days: n1 round trips of
// v1 µs on the first day, n2 of v2 on the second, then one in the next hour
// to flush it.
std::string slow_hour(int n1, int64_t v1, int n2, int64_t v2, double tolerance) {
    FILE *out = tmpfile();
    lfa_out_t o{out, tolerance};
    statistics_t st;
    lfa_time_t t;
    t.hour = 10;
    const int64_t day1 = 1709632800LL * 1000000;  // 2024-03-05 10:00 UTC
    const int64_t day2 = day1 + 86400LL * 1000000;
    for (int i = 0; i < n1; i++) {
        t.usecs = day1 + i;
        statistics_record(o, &st, DIRECTION_OUTGOING, "", v1, t);
    }
    for (int i = 0; i < n2; i++) {
        t.usecs = day2 + i;
        statistics_record(o, &st, DIRECTION_OUTGOING, "", v2, t);
    }
    t.usecs = day2 + 3600LL * 1000000;
    t.hour = 11;
    statistics_record(o, &st, DIRECTION_OUTGOING, "", 1, t);
    std::string text = lfatest::read_all(out);
    fclose(out);
    return text;
}

TEST(LfaStatistics, SlowHourTest) {
    const std::string rest = " hour 10 entries 100 with outgoing traffic for split_value `'\n";
    struct Case {
        const char *what;
        int n1;
        int64_t v1;
        int n2;
        int64_t v2;
        double tolerance;
        std::string want;
    };
    const Case cases[] = {
        {"tolerance 0: an hour like its history is slow", 100, 100, 100, 100, 0,
         "statistics_flush_bucket: Criteria 1, once per 100:" + rest},
        {"tolerance 1: the same hour is not", 100, 100, 100, 100, 1, ""},
        {"99 round trips in the hour: never slow", 100, 100, 99, 100000, 0, ""},
        {"99 in the history: never slow", 99, 100, 100, 100000, 0, ""},
        {"ten times slower: really slow", 100, 100, 100, 1000, 1,
         "statistics_flush_bucket: Criteria 2, once per 100:" + rest},
        {"a large tolerance: none", 100, 100, 100, 1000, 1000, ""},
    };
    for (const Case &k : cases)
        EXPECT_EQ(slow_hour(k.n1, k.v1, k.n2, k.v2, k.tolerance), k.want) << k.what;
}

TEST(LfaSmooth, ZeroRoundTripEntersTheMediansNotTheHistogram) {
    FILE *out = tmpfile();
    lfa_out_t o{out, 1.0};
    smooth_t s;
    smooth_init(&s, 0.01, true);
    lfa_time_t t;
    for (int i = 0; i < 6; i++) smooth_update(o, &s, 0, lfa_pdu_params_t{}, t);
    // The first sample only sets the level; five more fill level 0.
    EXPECT_EQ(s.median[0].filled, 5);
    EXPECT_EQ(s.median[1].filled, 1);
    EXPECT_DOUBLE_EQ(s.median[0].current, 0.0);
    buckets_t b;
    buckets_count(&b, 0);
    EXPECT_EQ(b.avg.n, 0);
    // Level 3 is reached after 5^3 more inputs: the medians line appears.
    for (int i = 0; i < 125; i++) smooth_update(o, &s, 100, lfa_pdu_params_t{}, t);
    EXPECT_FALSE(lfatest::lines_with(lfatest::read_all(out), "smooth_update: medians:").empty());
    fclose(out);
}

}  // namespace
