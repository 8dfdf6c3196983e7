// The GSM connector's own instance loop, started by the session layer:
// queued messages go out through the modem, received ones are polled, and
// a modem that cannot be initialised is retried without spinning.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "foundation/listtype.h"
#include "foundation/timeutil.h"
#include "gsm_support.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "sessions/sessions.h"

namespace {

// The test thread here never drives the connector itself: it queues entries or stores messages,
// wakes the instance, and then watches the queue, the modem's records and the orphan count until
// the expected state appears or a wait runs out. Timing settings are process-wide, so each test
// that changes them puts them back.
QE *make_qe(const std::string &id, const char *text) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, text);
    return qe;
}

// The entry goes in before the wake-up, so that an instance woken by it finds the entry in the
// queue.
void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

int queued(connector_t *c) {
    return list_size(connector_getqueue_for(c, 1, nullptr, nullptr));
}

class GsmLoop : public ::testing::TestWithParam<gsm_link::kind_t> {
protected:
    void SetUp() override {
        saved_ = connector_timing;
        connector_timing.start_delay_ms = 0;
    }
    void TearDown() override { connector_timing = saved_; }
    connector_timing_t saved_;
};

TEST_P(GsmLoop, SendsQueuedMessagesAndPolls) {
    if (!gsm_have_peer()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "node-pdu missing";
        GTEST_SKIP() << "node-pdu missing";
    }
    const std::string mo = node_deliver("4930123", "polled by the loop");
    gsm_link link(
        GetParam(), [](connector_settings_t *d) { d->pollreceive = 1; }, 25, true);
    link.modem().store({9, 0, mo});
    const int orphans_before = orphans_count();
    queue(link.connector(), make_qe("G1", "first"));
    queue(link.connector(), make_qe("G2", "second"));
    // An empty queue only shows that the entries were taken; the next wait checks that both PDUs
    // reached the modem.
    ASSERT_TRUE(test_wait([&] { return queued(link.connector()) == 0; }, 10000));
    ASSERT_TRUE(test_wait(
        [&] {
            int n = 0;
            for (const auto &r : link.modem().received()) n += r.compare(0, 4, "PDU:") == 0;
            return n == 2;
        },
        10000));
    ASSERT_TRUE(test_wait([&] { return link.modem().stored().empty(); }, 10000));
    EXPECT_TRUE(test_wait([&] { return orphans_count() - orphans_before == 1; }, 5000));
    // Every PDU came after its prompt.
    auto got = link.modem().received();
    // A record between a CMGS and its PDU, such as a listing command from the poll, would fail
    // here. The check that i is above 0 keeps got[i - 1] in range.
    for (size_t i = 0; i < got.size(); i++)
        if (got[i].compare(0, 4, "PDU:") == 0) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(got[i - 1].compare(0, 8, "AT+CMGS="), 0);
        }
}

TEST_P(GsmLoop, FailingModemIsRetriedWithoutSpinning) {
    sessions_timing_t saved = sessions_timing;
    sessions_timing.backoff_step_ms = 200;
    {
        // The inner block destroys the link, and so stops its thread, before sessions_timing is
        // restored below.
        gsm_link link(GetParam(), {}, 5, true);
        link.modem().script("ATE0", "\r\nERROR\r\n");
        ASSERT_TRUE(link.modem().wait_for("ATE0", 5000));
        xpause(1500);
        int tries = 0;
        for (const auto &r : link.modem().received()) tries += r == "ATE0";
        // Four tries per initialisation, a back-off step between rounds.
        EXPECT_GE(tries, 4);
        // At four tries a round, 80 tries would be 20 rounds in about 1.5 s, or one every 75 ms; a
        // loop without a pause would go far beyond that.
        EXPECT_LT(tries, 80);
    }
    sessions_timing = saved;
}

INSTANTIATE_TEST_SUITE_P(Transports, GsmLoop, ::testing::Values(gsm_link::PTY, gsm_link::TCP),
                         [](const auto &info) {
                             return info.param == gsm_link::PTY ? std::string("Pty")
                                                                : std::string("Tcp");
                         });

}  // namespace
