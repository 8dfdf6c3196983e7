// Unique service-centre time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "foundation/timeutil.h"
#include "store/scts.h"
#include "store_fixture.h"

namespace {

// Checks that a stamp store gives every destination its own rising sequence of times: a requested
// time comes back unchanged if it is above the last one given, otherwise the last plus one. The
// fixture picks the back end before initialising, and on the way out shuts the store down and
// clears the clock offset so it cannot leak into later tests. The cases then cover trimming, clock
// offsets, back end fallback and threads.
class Scts : public storetest::StoreFixture {
protected:
    void SetUp() override {
        storetest::StoreFixture::SetUp();
        scts_db_setbackend(BACKEND_TC);
        ASSERT_EQ(scts_db_init(), 0);
    }
    void TearDown() override {
        scts_db_shutdown();
        set_time_offset(0);
        storetest::StoreFixture::TearDown();
    }
};

TEST_F(Scts, StampsIncreasePerDestination) {
    EXPECT_EQ(scts_db_for("4711", 1000), 1000);
    EXPECT_EQ(scts_db_for("4711", 1000), 1001);
    EXPECT_EQ(scts_db_for("4711", 1000), 1002);
    EXPECT_EQ(scts_db_for("4711", 1005), 1005);
    EXPECT_EQ(scts_db_for("4712", 1005), 1005);
    // 1004 was never handed out, but it lies below the last stamp 1005, so the answer is 1006:
    // gaps are not filled.
    EXPECT_EQ(scts_db_for("4711", 1004), 1006);
}

TEST_F(Scts, TrimForgetsTwoSecondsPastTheStamp) {
    for (int i = 0; i < 3; ++i) scts_db_for("4711", 1000);
    scts_tc_trim_at(1003);
    EXPECT_EQ(scts_db_for("4711", 1000), 1003);  // 1002 remembered
    // The restart empties the memory; otherwise 1003 would still be remembered and the second half
    // would not begin at 1000.
    scts_db_shutdown();
    scts_db_init();
    for (int i = 0; i < 3; ++i) scts_db_for("4711", 1000);
    scts_tc_trim_at(1004);
    EXPECT_EQ(scts_db_for("4711", 1000), 1000);  // forgotten
}

// The trim judges stamps on the offset wall clock the stamps come from: the
// plain clock would keep them two hours too long, or drop them at once.
TEST_F(Scts, TrimUsesTheOffsetClock) {
    set_time_offset(120 * 60);
    time_t old = xgetsecs2("test") - 10;
    EXPECT_EQ(scts_db_for("4711", old), old);
    scts_db_trim();
    EXPECT_EQ(scts_db_for("4711", old), old);

    set_time_offset(-120 * 60);
    const time_t now = xgetsecs2("test");
    EXPECT_EQ(scts_db_for("4712", now), now);
    // The last stamp is now one second ahead of the offset clock, so the trim below must keep it.
    EXPECT_EQ(scts_db_for("4712", now), now + 1);
    scts_db_trim();
    EXPECT_EQ(scts_db_for("4712", now), now + 2);
}

TEST_F(Scts, UnsupportedBackendFallsBackWithANote) {
    start_capture(XLOG_INFO);
    scts_db_setbackend(BACKEND_SERVICE);
    EXPECT_NE(stop_capture().find("selected value for BACKEND_SCTS isn't supported"),
              std::string::npos);
    EXPECT_EQ(scts_db_for("1", 50), 50);
}

TEST_F(Scts, ConcurrentSubmitsNeverShareAStamp) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<time_t>> got(kThreads);
    std::vector<std::thread> threads;
    const time_t base = xgetsecs2("test");
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t, base] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(scts_db_for("same", base));
        });
    std::thread trimmer([] {
        for (int i = 0; i < 200; ++i) scts_db_trim();
    });
    for (auto &th : threads) th.join();
    trimmer.join();
    std::vector<time_t> all;
    for (auto &g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 4 * 2000 draws from one base must end at base + 7999; with no duplicates, that also proves
    // no gaps and that no trim restarted the sequence.
    EXPECT_EQ(all.back(), base + kThreads * kEach - 1);
}

}  // namespace
