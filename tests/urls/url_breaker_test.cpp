// The circuit breaker of each endpoint: pauses that double per failure up to
// the ceiling, halve per success, and keep a paused endpoint unrun.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/url.h"

namespace {

std::atomic<time_t> test_now{1000};
time_t test_clock() {
    return test_now.load();
}

// Runs the breaker on the test clock for one test.
class UrlBreaker : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = url_breaker_timing;
        url_breaker_timing.clock = test_clock;
        test_now = 1000;
    }
    void TearDown() override { url_breaker_timing = saved_; }
    url_breaker_timing_t saved_{};
};

struct calls_t {
    int count = 0;
    int result = 0;
};

int counted(url_t *, void *arg) {
    auto *c = static_cast<calls_t *>(arg);
    c->count++;
    return c->result;
}

TEST_F(UrlBreaker, FailuresDoubleThePauseAndAPausedEndpointIsNotRun) {
    url_t *u = url_create("http://hostA/a");
    ASSERT_NE(u, nullptr);
    calls_t c{0, 7};
    const int pauses[] = {20, 40, 80, 160, 300, 300};
    for (int expected : pauses) {
        EXPECT_EQ(url_perform_one(u, counted, &c), 7);
        EXPECT_EQ(u->blocked_for, expected);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_OPEN);
        const int before = c.count;
        // During the pause (and at its last second) nothing runs.
        test_now += expected;
        EXPECT_EQ(url_perform_one(u, counted, &c), -1);
        EXPECT_EQ(c.count, before);
        test_now += 1;  // half-open: the next call runs
    }
    // Successes halve the pause down to the base, and close the breaker.
    c.result = 0;
    const int halves[] = {150, 75, 37, 18, 9, 9};
    for (int expected : halves) {
        EXPECT_EQ(url_perform_one(u, counted, &c), 0);
        EXPECT_EQ(u->blocked_for, expected);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    }
    url_free(u);
}

// How a caller runs one operation through the breaker.
using caller_t = void (*)(url_t *, calls_t *);
void keeps_pauses(url_t *u, calls_t *c) {
    url_perform_one(u, counted, c);
}
void paces_itself(url_t *u, calls_t *c) {
    url_perform_paced(u, counted, c, 1);
}

// The warnings a run of failures writes (captured as a refresh does).
std::string captured_failures(const char *address, int failures, caller_t call = keeps_pauses) {
    if (!logserver_exists()) logserver_alloc();
    periodic_clear();  // a fresh table: every text is a first occurrence
    periodic_init();
    log_setlevels_values(XLOG_DEBUG2, XLOG_DEBUG2, -1, -1, -1, 0, 1);
    log_set_stdout(1);
    testing::internal::CaptureStdout();
    url_t *u = url_create(address);
    calls_t c{0, -1};
    for (int i = 0; i < failures; i++) {
        call(u, &c);
        test_now += u->blocked_for + 1;
    }
    url_free(u);
    std::string all = testing::internal::GetCapturedStdout();
    log_set_stdout(0);
    periodic_clear();
    return all;
}

TEST_F(UrlBreaker, WarningTextAndMaskedPassword) {
    std::string all = captured_failures("http://hostA/a", 3);
    EXPECT_NE(all.find("URL `hostA/a' is not working correctly, paused for 20 seconds"),
              std::string::npos)
        << all;
    all = captured_failures("http://user:s3cret@hostB/a", 1);
    EXPECT_NE(all.find("URL `user:***@hostB/a' is not working correctly, paused for 20 seconds"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

// The warning says what happens. A caller that keeps the pause is told of
// it and does not run the endpoint for that long; a caller that paces its
// own retries (a connector's connect) is told of no pause, as it keeps
// none: the breaker still counts its failures and, asked to, skips the
// paused endpoint, but with paused_too runs it at once.
TEST_F(UrlBreaker, APauseIsAnnouncedOnlyToACallerThatKeepsIt) {
    EXPECT_EQ(captured_failures("http://hostA/a", 3, paces_itself).find("not working correctly"),
              std::string::npos);

    url_t *u = url_create("127.0.0.1:2776");
    calls_t c{0, -1};
    for (int expected : {20, 40, 80}) {
        EXPECT_EQ(url_perform_paced(u, counted, &c, 1), nullptr);
        EXPECT_EQ(u->blocked_for, expected);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_OPEN);
    }
    EXPECT_EQ(c.count, 3);  // each run although paused
    EXPECT_EQ(url_perform_paced(u, counted, &c, 0), nullptr);
    EXPECT_EQ(c.count, 3);  // not run: paused, and not asked to run it anyway
    c.result = 0;
    EXPECT_EQ(url_perform_paced(u, counted, &c, 1), u);
    EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(u->blocked_for, 40);
    url_free(u);
}

TEST_F(UrlBreaker, AlternativesRoundRobinSkipsAPausedOne) {
    url_t *u = url_create("|http://hostA/a|http://hostB/b|RR");
    ASSERT_NE(u, nullptr);
    std::vector<std::string> used;
    auto rec = [](url_t *e, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(vbuf_notnull(&e->host));
        return 0;
    };
    for (int i = 0; i < 4; i++) ASSERT_NE(url_perform(u, rec, &used), nullptr);
    EXPECT_EQ(used, (std::vector<std::string>{"hostA", "hostB", "hostA", "hostB"}));

    // hostA fails once: paused, so the walks go to hostB until its pause ends.
    auto fail_a = [](url_t *e, void *arg) {
        std::string h = vbuf_notnull(&e->host);
        static_cast<std::vector<std::string> *>(arg)->push_back(h);
        return h == "hostA" ? -1 : 0;
    };
    used.clear();
    EXPECT_EQ(std::string(vbuf_notnull(&url_perform(u, fail_a, &used)->host)), "hostB");
    used.clear();
    url_perform(u, fail_a, &used);
    url_perform(u, fail_a, &used);
    EXPECT_EQ(used, (std::vector<std::string>{"hostB", "hostB"}));
    // Both paused: null, and neither is run.
    auto fail_all = [](url_t *, void *) { return -1; };
    test_now += 100;
    EXPECT_EQ(url_perform(u, fail_all, nullptr), nullptr);
    used.clear();
    EXPECT_EQ(url_perform(u, rec, &used), nullptr);
    EXPECT_TRUE(used.empty());
    url_free(u);
}

TEST_F(UrlBreaker, WithoutRoundRobinTheFirstWorkingOneIsUsed) {
    url_t *u = url_create("|http://hostA/a|http://hostB/b");
    std::vector<std::string> used;
    auto rec = [](url_t *e, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(vbuf_notnull(&e->host));
        return 0;
    };
    for (int i = 0; i < 3; i++) url_perform(u, rec, &used);
    EXPECT_EQ(used, (std::vector<std::string>{"hostA", "hostA", "hostA"}));
    url_free(u);
}

// Several threads on one url_t: the breaker fields change only under the
// lock and next_alternative atomically (run under ThreadSanitizer too).
TEST_F(UrlBreaker, EightThreadsShareOneUrl) {
    url_breaker_timing.clock = nullptr;
    url_t *u = url_create("|http://hostA/a|http://hostB/b|http://hostC/c|RR");
    std::atomic<int> runs{0};
    auto op = [](url_t *e, void *arg) {
        auto *n = static_cast<std::atomic<int> *>(arg);
        const int k = n->fetch_add(1);
        // hostC fails now and then, so the breaker state changes under load.
        return std::string(vbuf_notnull(&e->host)) == "hostC" && k % 7 == 0 ? -1 : 0;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) url_perform(u, op, &runs);
        });
    for (auto &t : threads) t.join();
    EXPECT_GE(runs.load(), 8 * 2000);
    url_free(u);
}

}  // namespace
