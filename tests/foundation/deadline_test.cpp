#include "foundation/deadline.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(Deadline, InitFromTenths) {
    struct Case {
        int tenths;
        long secs;       // remaining whole seconds just after init
        long min_usecs;  // remaining microseconds lie in [min, max]
        long max_usecs;
    };
    const Case cases[] = {
        {300, 29, 500000, 999999},  // 30 s, just under
        {15, 1, 0, 500000},         // 1.5 s
        {10, 0, 500000, 999999},    // 1 s
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tenths);
        deadline_t dl;
        deadline_init(c.tenths, &dl);
        struct timeval left;
        EXPECT_EQ(deadline_remains(&dl, &left), 0);
        EXPECT_EQ(left.tv_sec, c.secs);
        EXPECT_GE(left.tv_usec, c.min_usecs);
        EXPECT_LE(left.tv_usec, c.max_usecs);
    }
}

TEST(Deadline, ZeroHasPassed) {
    deadline_t dl;
    deadline_init(0, &dl);
    struct timeval left;
    EXPECT_EQ(deadline_remains(&dl, &left), -1);
    EXPECT_EQ(deadline_remains(&dl, nullptr), -1);
}

TEST(Deadline, PassedGivesNegativeSecondsAndNormalMicroseconds) {
    deadline_t dl;
    deadline_init_usecs(-2, 0, &dl);
    struct timeval left;
    EXPECT_EQ(deadline_remains(&dl, &left), -1);
    EXPECT_LT(left.tv_sec, 0);
    EXPECT_GE(left.tv_usec, 0);
    EXPECT_LE(left.tv_usec, 999999);
}

TEST(Deadline, SecondsAndMicroseconds) {
    deadline_t dl;
    deadline_init_usecs(2, 1500000, &dl);  // 3.5 s
    struct timeval left;
    EXPECT_EQ(deadline_remains(&dl, &left), 0);
    EXPECT_EQ(left.tv_sec, 3);
    EXPECT_GE(left.tv_usec, 400000);
}

TEST(Deadline, MissingDeadlineHasOneMicrosecondLeft) {
    struct timeval left {
        5, 5
    };
    EXPECT_EQ(deadline_remains(nullptr, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 1);
    EXPECT_EQ(deadline_remains(nullptr, nullptr), 0);
    deadline_init(10, nullptr);
    deadline_init_usecs(1, 0, nullptr);
}

struct FilterDeleter {
    void operator()(error_filter_t *ef) const { error_filter_free(ef); }
};
using FilterPtr = std::unique_ptr<error_filter_t, FilterDeleter>;

TEST(ErrorFilter, CountsEventsWithinTheInterval) {
    FilterPtr ef(error_filter_create(10, 3));
    EXPECT_EQ(error_filter(ef.get(), 100), 0);
    EXPECT_EQ(error_filter(ef.get(), 101), 0);
    EXPECT_EQ(error_filter(ef.get(), 102), 1);
    // compares with 101 now: 112 - 101 = 11 is not below 10
    EXPECT_EQ(error_filter(ef.get(), 112), 0);
    EXPECT_EQ(error_filter(ef.get(), 113), 0);  // 113 - 102 = 11
    EXPECT_EQ(error_filter(ef.get(), 114), 1);  // 114 - 112 = 2
}

TEST(ErrorFilter, AboveLimitCountsOnlyMarkedEvents) {
    FilterPtr ef(error_filter_create(60, 3));
    EXPECT_EQ(error_filter_above_limit(ef.get(), 1000), 0);
    error_filter_mark(ef.get(), 1000);
    error_filter_mark(ef.get(), 1001);
    EXPECT_EQ(error_filter_above_limit(ef.get(), 1002), 0);
    error_filter_mark(ef.get(), 1002);
    EXPECT_EQ(error_filter_above_limit(ef.get(), 1003), 1);
    EXPECT_EQ(error_filter_above_limit(ef.get(), 1059), 1);
    EXPECT_EQ(error_filter_above_limit(ef.get(), 1060), 0);
}

// The monotonic clock reads 0 during its first second (fresh containers,
// time namespaces): an event stamped 0 counts like any other, and a fresh
// filter is not over the limit just because "now" is small.
TEST(ErrorFilter, EventsAtMonotonicSecondZeroCount) {
    struct Case {
        const char *name;
        int interval, maxcount;
        bool use_filter;          // error_filter (true) or mark + above_limit
        std::vector<int64_t> at;  // event times
        int64_t ask;              // time of the last question (above_limit only)
        int expect;               // answer for the last event / question
    };
    const Case cases[] = {
        {"count one at zero", 10, 1, true, {0}, 0, 1},
        {"three from zero", 10, 3, true, {0, 1, 2}, 0, 1},
        {"window from zero", 60, 2, false, {0, 30}, 31, 1},
        {"window passed", 60, 2, false, {0, 30}, 60, 0},
        {"fresh filter early", 60, 3, false, {}, 5, 0},
        {"fresh filter at zero", 60, 1, false, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterPtr ef(error_filter_create(c.interval, c.maxcount));
        int got = -1;
        if (c.use_filter) {
            for (int64_t t : c.at) got = error_filter(ef.get(), t);
        } else {
            for (int64_t t : c.at) error_filter_mark(ef.get(), t);
            got = error_filter_above_limit(ef.get(), c.ask);
        }
        EXPECT_EQ(got, c.expect);
    }
}

TEST(ErrorFilter, EdgeSettings) {
    // interval 0 acts as 1
    FilterPtr ef(error_filter_create(0, 2));
    EXPECT_EQ(ef->interval, 1);
    EXPECT_EQ(error_filter(ef.get(), 50), 0);
    EXPECT_EQ(error_filter(ef.get(), 50), 1);
    EXPECT_EQ(error_filter(ef.get(), 51), 0);
    // a count of one: every event is over the limit
    FilterPtr one(error_filter_create(5, 1));
    EXPECT_EQ(error_filter(one.get(), 7), 1);
    EXPECT_EQ(error_filter(one.get(), 100), 1);
    // a count of 0 is treated as 1
    FilterPtr zero(error_filter_create(5, 0));
    EXPECT_EQ(zero->maxcount, 1);
    EXPECT_EQ(error_filter(zero.get(), 7), 1);
    // a missing filter: every error counts, nothing is above the limit
    EXPECT_EQ(error_filter(nullptr, 1), 1);
    EXPECT_EQ(error_filter_above_limit(nullptr, 1), 0);
    error_filter_mark(nullptr, 1);
    error_filter_free(nullptr);
}

}  // namespace
