// The load driver's engine (bench/qsp-load), run once with a few hundred
// messages over several connections, one by one, in batches and with a
// window of frames sent ahead: every message is answered and arrives at
// the sink (its figures are for the benchmark runs, not checked here).
#include <gtest/gtest.h>

#include "qsp_server_fixture.h"
#include "qspload.h"

namespace {

class QspLoad : public qsptest::ServerFixture {
protected:
    void SetUp() override { start(4); }
};

TEST_P(QspLoad, EveryMessageArrives) {
    qspload_options_t o;
    o.port = port_;
    o.user = "alice";
    o.password = "secret";
    o.connections = 3;
    o.count = 300;
    if (tls()) {
        o.host = "localhost";
        o.tls = client_tls_;
    }
    qspload_result_t r;
    ASSERT_EQ(qspload_run(o, &r), 0) << r.error;
    EXPECT_EQ(r.accepted, 300);
    EXPECT_EQ(r.refused + r.failed, 0);
    EXPECT_EQ(r.latency_us.size(), 300u);
    o.connections = 2;
    o.count = 200;
    o.batch = 50;
    ASSERT_EQ(qspload_run(o, &r), 0) << r.error;
    EXPECT_EQ(r.accepted, 200);
    EXPECT_EQ(r.latency_us.size(), 4u);
    EXPECT_EQ(queued(sink_), 500);
    // A window of frames ahead of their answers: the session reads on while
    // they are stored, and answers each, in order, once it is listed.
    o.batch = 0;
    o.window = 25;
    ASSERT_EQ(qspload_run(o, &r), 0) << r.error;
    EXPECT_EQ(r.accepted, 200);
    EXPECT_EQ(r.refused + r.failed, 0);
    EXPECT_EQ(r.latency_us.size(), 200u);
    EXPECT_EQ(queued(sink_), 700);
}

INSTANTIATE_TEST_SUITE_P(Plain, QspLoad, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Tls, QspLoad, ::testing::Values(true));

}  // namespace
