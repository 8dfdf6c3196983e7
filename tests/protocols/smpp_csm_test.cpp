// The connection state machine: its transitions on their own, and SMPP
// sessions run by it (CSM=1) against the npm smpp peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/csm.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "foundation/lock.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "node_peer.h"
#include "protocols/smpp/smpp.h"
#include "sessions/csm_machine.h"
#include "sessions/sessions.h"
#include "smpp_session.h"
#include "smpp_support.h"

namespace {

constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;

// --- transitions -------------------------------------------------------------

struct Machine {
    Machine() {
        testsupport_init();
        cond = zuvcond_create();
        m = csm_create(cond);
    }
    ~Machine() {
        csm_free(m);
        zuvcond_free(cond);
    }
    zuvcond_t *cond;
    csm_t *m;
};

struct Transition {
    int state, flags;
    csm_event_t event;
    int status;  // of GOT_BIND_RESPONSE
    int want_state, want_flags;
};

TEST(CsmTransitions, EventTable) {
    const Transition table[] = {
        // The window: DATA_TO_SEND only opens sending from ACTIVE; in
        // WINDOW_FULL only a response does.
        {CSM_STATE_WINDOW_FULL, 0, CSM_EV_DATA_TO_SEND, 0, CSM_STATE_WINDOW_FULL, 0},
        {CSM_STATE_WINDOW_FULL, 0, CSM_EV_GOT_MSG_RESPONSE, 0, CSM_STATE_SEND_PDUS, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EV_DATA_TO_SEND, 0, CSM_STATE_SEND_PDUS, 0},
        {CSM_STATE_SEND_PDUS, 0, CSM_EV_WINDOW_IS_FULL, 0, CSM_STATE_WINDOW_FULL, 0},
        {CSM_STATE_IDLE, 0, CSM_EV_DATA_TO_SEND, 0, CSM_STATE_IDLE, 0},
        // Bind answers: a refusal disconnects wherever one is awaited.
        {CSM_STATE_BIND_SENT, 0, CSM_EV_GOT_BIND_RESPONSE, 0x0E, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_BIND_SENT, 0, CSM_EV_GOT_BIND_RESPONSE, 0, CSM_STATE_SET_BOUND, 0},
        {CSM_STATE_CONNECTED_OUT, 0, CSM_EV_GOT_BIND_RESPONSE, 0x0E, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_CONNECTED_OUT, 0, CSM_EV_GOT_BIND_RESPONSE, 0, CSM_STATE_SET_BOUND, 0},
        {CSM_STATE_PROXY_BIND_SENT, 0, CSM_EV_GOT_BIND_RESPONSE, 0x0E, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_PROXY_BIND_SENT, 0, CSM_EV_GOT_BIND_RESPONSE, 0, CSM_STATE_PROXY_SLAVE_BOUND, 0},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EV_GOT_BIND_RESPONSE, 0, CSM_STATE_DISCONNECTED, 0},
        // A lost connection.
        {CSM_STATE_CONNECTING, 0, CSM_EV_READ_FATAL, 0, CSM_STATE_FAILED, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EV_READ_FATAL, 0, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_ACTIVE, CSM_F_PROXY, CSM_EV_READ_FATAL, 0, CSM_STATE_STOP_PROXY, CSM_F_PROXY},
        {CSM_STATE_SET_BOUND, CSM_F_PROXY, CSM_EV_READ_FATAL, 0, CSM_STATE_DISCONNECTED,
         CSM_F_PROXY},
        // Incoming sessions.
        {CSM_STATE_CONNECTED_IN, 0, CSM_EV_GOT_BIND_REQUEST, 0, CSM_STATE_BOUND, 0},
        {CSM_STATE_CONNECTED_IN, CSM_F_PROXY, CSM_EV_GOT_BIND_REQUEST, 0,
         CSM_STATE_PROXY_SLAVE_BIND, CSM_F_PROXY},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EV_CAN_RECEIVE, 0, CSM_STATE_CONNECTED_IN,
         CSM_F_ADD_SESSION},
        {CSM_STATE_ACTIVE, 0, CSM_EV_GOT_UNBIND_REQUEST, 0, CSM_STATE_DISCONNECTED, 0},
        // Closing.
        {CSM_STATE_CLOSING_OUT, 0, CSM_EV_UNBIND_SENT, 0, CSM_STATE_UNBIND_SENT, 0},
        {CSM_STATE_UNBIND_SENT, 0, CSM_EV_GOT_UNBIND_RESPONSE, 0, CSM_STATE_DISCONNECTED, 0},
        // Flags.
        {CSM_STATE_ACTIVE, 0, CSM_EV_TERMINATE, 0, CSM_STATE_ACTIVE, CSM_F_TERMINATE},
        {CSM_STATE_ACTIVE, 0, CSM_EV_UNBIND, 0, CSM_STATE_ACTIVE, CSM_F_UNBIND},
        {CSM_STATE_ACTIVE, 0, CSM_EV_ALL_PROXIES_GONE, 0, CSM_STATE_ACTIVE, CSM_F_ALL_PROXIES_GONE},
        {CSM_STATE_IDLE, 0, CSM_EV_ALL_PROXIES_GONE, 0, CSM_STATE_IDLE, 0},
        {CSM_STATE_IDLE, 0, CSM_EV_OK_TO_CONNECT, 0, CSM_STATE_CONNECTING, 0},
        {CSM_STATE_PROXY_SLAVE_BINDING, CSM_F_PROXY, CSM_EV_SLAVE_IS_BOUND, 0, CSM_STATE_BOUND,
         CSM_F_PROXY},
        // Combinations the table does not list change nothing.
        {CSM_STATE_BOUND, 0, CSM_EV_GOT_MSG_RESPONSE, 0, CSM_STATE_BOUND, 0},
        {CSM_STATE_LISTENING, 0, CSM_EV_CONNECTED, 0, CSM_STATE_LISTENING, 0},
    };
    for (const auto &t : table) {
        Machine mc;
        ASSERT_NE(mc.m, nullptr);
        csm_test_setstate(mc.m, t.state, t.flags);
        int status = t.status;
        EXPECT_EQ(csm_handle_event(mc.m, t.event,
                                   t.event == CSM_EV_GOT_BIND_RESPONSE ? &status : nullptr),
                  1);
        EXPECT_EQ(csm_getstate(mc.m), t.want_state)
            << csm_state_name(t.state) << " + " << csm_event_name(t.event);
        EXPECT_EQ(csm_test_getflags(mc.m), t.want_flags)
            << csm_state_name(t.state) << " + " << csm_event_name(t.event);
    }
}

TEST(CsmTransitions, NullMachineChangesNothing) {
    EXPECT_EQ(csm_handle_event(nullptr, CSM_EV_TERMINATE, nullptr), 0);
    EXPECT_EQ(csm_getstate(nullptr), -1);
    EXPECT_STREQ(csm_state_name(5), "unknown");
    EXPECT_STREQ(csm_state_name(CSM_STATE_WINDOW_FULL), "WINDOW_FULL");
    EXPECT_STREQ(csm_event_name(CSM_EV_CAN_RECEIVE), "CAN_RECEIVE");
}

// The send window's event numbers are the machine's.
TEST(CsmTransitions, SendWindowUsesTheMachinesNumbers) {
    EXPECT_EQ(CSM_EVENT_DATA_TO_SEND, 18);
    EXPECT_EQ(CSM_EVENT_WINDOW_IS_FULL, 19);
    EXPECT_EQ(CSM_EVENT_GOT_MSG_RESPONSE, 6);
    EXPECT_EQ(CSM_EVENT_READ_FATAL, 10);
    EXPECT_EQ(CSM_EVENT_GOT_UNBIND_RESPONSE, 9);
}

// --- SMPP sessions run by the machine ---------------------------------------

std::string uniq(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

bool has(const std::string &line, const std::string &text) {
    return line.find(text) != std::string::npos;
}

QE *message(const char *id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "csm");
    return qe;
}

class CsmSmpp : public ::testing::Test {
protected:
    void SetUp() override {
        smpp_test_csm = true;
        csm_timing.unbind_wait_s = 1;
    }
    void TearDown() override {
        if (c_ != nullptr) smpp_test_stop(c_);
        if (server_) server_->stop();
        smpp_test_csm = false;
        csm_timing.unbind_wait_s = 5;
    }
    void start_server(const std::string &config = "{}") {
        server_ = std::make_unique<node_peer>("smpp/server.cjs", std::vector<std::string>{config});
        std::string line = server_->wait_for("\"port\"", node_peer::START_MS);
        ASSERT_FALSE(line.empty());
        port_ = atoi(line.c_str() + line.find(':') + 1);
    }
    connector_t *start_out(bool static_session = true, const settings_fill_t &fill = {}) {
        c_ = smpp_test_outgoing(
            uniq("csmout"), port_,
            [&](connector_settings_t *d) {
                qsp_option_add(&d->oh_default, KEY_USERNAME, "esme");
                qsp_option_add(&d->oh_default, KEY_PASSWORD, "pw1");
                if (fill) fill(d);
            },
            static_session);
        return c_;
    }
    timing_override timing_{0, 5, 300, 100};
    std::unique_ptr<node_peer> server_;
    connector_t *c_ = nullptr;
    int port_ = -1;
};

// A static session binds, goes ACTIVE and sends a queued message; one
// thread serves it (no reader thread).
TEST_F(CsmSmpp, OutgoingBindsAndSendsOnOneThread) {
    REQUIRE_PEER();
    start_server();
    start_out();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(cc->csm, nullptr);
    std::string bind = server_->wait_for("\"recv\":\"bind_transceiver\"", 5000);
    EXPECT_TRUE(has(bind, R"("system_id":"esme")")) << bind;
    ASSERT_TRUE(test_wait([cc] { return csm_getstate(cc->csm) == CSM_STATE_ACTIVE; }, 5000));
    EXPECT_EQ(cc_getstate(cc), ZUVTHREADSTATE_BOUND);
    ASSERT_EQ(connector_addqe(c_, message("801")), 0);
    connector_wakeup(c_, CSM_EV_ENTRY_IN_QUEUE);
    std::string sub = server_->wait_for("\"recv\":\"submit_sm\"", 5000);
    EXPECT_TRUE(has(sub, R"("source_addr":"4611")")) << sub;
    // The connect's login is the session's only bind.
    EXPECT_EQ(server_->count("\"recv\":\"bind_"), 1u);
    mutex_lock(cc->readerlock);
    EXPECT_EQ(cc->readerthread, nullptr);
    mutex_unlock(cc->readerlock);
}

// A session that has work connects for it; a connect that fails keeps the
// message for the next try.
TEST_F(CsmSmpp, FailedConnectIsRetried) {
    REQUIRE_PEER();
    start_server();
    const int good = port_;
    port_ = 1;  // nothing listens there
    start_out(false, [](connector_settings_t *d) { d->retrytime = 30; });
    ASSERT_EQ(connector_addqe(c_, message("802")), 0);
    connector_wakeup(c_, CSM_EV_ENTRY_IN_QUEUE);
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    // It tried and failed: the message waits in the queue for its retry,
    // neither lost nor held by the machine.
    EXPECT_TRUE(test_wait([&] { return connector_queuesize(c_, time(nullptr), 0) == 1; }, 5000));
    EXPECT_NE(cc_getstate(cc), ZUVTHREADSTATE_BOUND);
    (void)good;
}

// A refused bind ends the session: the machine disconnects, error 14.
TEST_F(CsmSmpp, RefusedBindDisconnects) {
    REQUIRE_PEER();
    start_server(R"({"bind_status":14})");
    svcjournal_take();
    start_out(true, [](connector_settings_t *d) { d->retrytime = 30; });
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_FALSE(server_->wait_for("\"recv\":\"bind_transceiver\"", 5000).empty());
    EXPECT_TRUE(test_wait(
        [&] {
            for (const auto &l : svcjournal_find("csm_event " + std::string(cc->nameno) + " "))
                if (l.find(" 4 14") != std::string::npos) return true;
            return false;
        },
        5000));
    EXPECT_FALSE(server_->wait_for("\"closed\":true", 5000).empty());
    EXPECT_NE(cc_getstate(cc), ZUVTHREADSTATE_BOUND);
    // The refusal is a failed connect: the instance backs off for the
    // retry time in ERROR instead of binding again at once.
    EXPECT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_ERROR; }, 3000));
    EXPECT_GE(cc->failedconnects, 1);
    EXPECT_FALSE(test_wait([&] { return server_->count("\"recv\":\"bind_") > 1; }, 1500));
}

// A log-out that the centre never answers: the session is closed anyway
// once the wait is over.
TEST_F(CsmSmpp, UnansweredUnbindIsClosedLater) {
    REQUIRE_PEER();
    start_server(R"({"silent_unbind":true})");
    start_out();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(test_wait([cc] { return csm_getstate(cc->csm) == CSM_STATE_ACTIVE; }, 5000));
    cc_setflags(cc, CC_BOUNCE);
    EXPECT_FALSE(server_->wait_for("\"recv\":\"unbind\"", 5000).empty());
    EXPECT_FALSE(server_->wait_for("\"closed\":true", 5000).empty());
}

// An incoming session served by the machine: the client's bind, submit and
// unbind get the same answers as with the classic loop.
TEST_F(CsmSmpp, IncomingSessionSamePdus) {
    REQUIRE_PEER();
    std::string users = smpp_test_users("alice secret\n");
    c_ = smpp_test_incoming(uniq("csmin"), users, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
    });
    const int port = smpp_test_port(c_);
    node_peer client(
        "smpp/client.cjs",
        {std::to_string(port),
         R"([{"send":"bind_transceiver","params":{"system_id":"alice","password":"secret","interface_version":52}},)"
         R"({"send":"enquire_link"},)"
         R"({"send":"submit_sm","params":{"source_addr":"4611","destination_addr":"4622","short_message":"hi"}},)"
         R"({"send":"unbind"}])"});
    client.wait_exit(15000);
    auto out = client.lines();
    client.stop();
    auto step = [&](int n) {
        std::string key = "\"step\":" + std::to_string(n) + ",";
        for (const auto &l : out)
            if (l.find(key) != std::string::npos) return l;
        return std::string();
    };
    EXPECT_TRUE(has(step(0), R"("command":"bind_transceiver_resp","status":0)")) << step(0);
    EXPECT_TRUE(has(step(1), R"("command":"enquire_link_resp","status":0)")) << step(1);
    EXPECT_TRUE(has(step(2), R"("command":"submit_sm_resp","status":0)")) << step(2);
    EXPECT_TRUE(has(step(3), R"("command":"unbind_resp","status":0)")) << step(3);
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(cc->csm, nullptr);
}

// With no descriptor left for its machine an instance says so and keeps
// the classic loop (instance thread and reader), which still binds.
TEST_F(CsmSmpp, NoDescriptorsKeepsTheClassicLoop) {
    REQUIRE_PEER();
    start_server();
    std::string text;
    {
        log_lines capture;
        // Every descriptor below the lowest free one is taken: the limit
        // leaves none for the machine's pipe.
        const int lowest = dup(0);
        ASSERT_GE(lowest, 0);
        close(lowest);
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        // The instance may try its first connect before the limit is back:
        // that failure must not pause the address beyond the wait below.
        struct breaker_guard {
            url_breaker_timing_t saved = url_breaker_timing;
            ~breaker_guard() { url_breaker_timing = saved; }
        } breaker;
        url_breaker_timing.clock = [] {
            static std::atomic<time_t> now{0};
            return now += 1000;
        };
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        start_out();
        setrlimit(RLIMIT_NOFILE, &saved);
        connectorchild_t *cc = connector_getchild(c_, 0);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->csm, nullptr);
        EXPECT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 5000));
        smpp_test_stop(c_);
        c_ = nullptr;
        text = capture.stop();
    }
    EXPECT_NE(text.find("Too many connectors or instances defined, please increase 'ulimit -n'"),
              std::string::npos);
    EXPECT_FALSE(server_->wait_for("\"recv\":\"bind_transceiver\"", 5000).empty());
}

// Clients that never bind are closed at the bind deadline, whether they
// stay quiet or keep sending; their requests are refused, not served.
TEST_F(CsmSmpp, ClientWithoutBindIsClosedAtTheDeadline) {
    REQUIRE_PEER();
    sessions_timing_t saved = sessions_timing;
    sessions_timing.bind_timeout_ms = 1000;
    std::string users = smpp_test_users("alice secret\n");
    c_ = smpp_test_incoming(uniq("csmbind"), users, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
    });
    const int port = smpp_test_port(c_);
    std::string steps =
        R"([{"send":"submit_sm","params":{"source_addr":"4611","destination_addr":"4622","short_message":"hi"}},)";
    for (int k = 0; k < 12; k++) steps += R"({"send":"enquire_link"},{"sleep":250},)";
    steps += R"({"expect_close":0}])";
    node_peer client("smpp/client.cjs", {std::to_string(port), steps});
    client.wait_exit(15000);
    auto out = client.lines();
    client.stop();
    // The instance reads the timing: given back once it stopped.
    smpp_test_stop(c_);
    c_ = nullptr;
    sessions_timing = saved;
    bool closed = false, refused = false;
    for (const auto &l : out) {
        closed |= has(l, R"("closed":true)");
        refused |= has(l, R"("command":"submit_sm_resp","status":4)");
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(refused);
}

}  // namespace
