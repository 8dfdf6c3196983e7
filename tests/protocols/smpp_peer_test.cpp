// SMPP sessions against npm smpp (tests/peers/smpp) on 127.0.0.1: the
// gateway as SMSC for its client, and as ESME binding to its server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/instance/connectors.h"
#include "core/receipt/dlr.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/logsummary.h"
#include "foundation/regexp.h"
#include "sessions/sessions.h"
#include "core/connector/svcjournal.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "node_peer.h"
#include "tlspki.h"
#include "policy/accesstype.h"
#include "policy/lockout_row.h"
#include "protocols/smpp/smpp.h"
#include "smpp_session.h"
#include "smpp_support.h"

namespace {

constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;

std::string name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

// The lines of a client run with the steps, once it ended.
std::vector<std::string> run_client(int port, const std::string &steps) {
    node_peer client("smpp/client.cjs", {std::to_string(port), steps});
    // Only a failing run waits this long; a loaded machine under the thread
    // sanitizer can take seconds just to start node and bind.
    client.wait_exit(30000);
    std::vector<std::string> out = client.lines();
    client.stop();
    return out;
}

std::string step(const std::vector<std::string> &lines, int n) {
    std::string key = "\"step\":" + std::to_string(n) + ",";
    for (const auto &l : lines)
        if (l.find(key) != std::string::npos) return l;
    return "";
}

bool has(const std::string &line, const std::string &text) {
    return line.find(text) != std::string::npos;
}

// What a client printed, as text for a failure's message.
std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    return text;
}

const char *BIND_ALICE =
    R"({"send":"bind_transceiver","params":{"system_id":"alice","password":"secret","interface_version":52}})";

class SmppIncoming : public ::testing::Test {
protected:
    void SetUp() override {
        users_ = smpp_test_users("alice secret\nbob md5:5f4dcc3b5aa765d61d8327deb882cf99 ADMIN\n");
    }
    connector_t *start(const settings_fill_t &fill = {}, bool users = true) {
        c_ = smpp_test_incoming(name("smppin"), users ? users_ : "", [&](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
            if (fill) fill(d);
        });
        port_ = smpp_test_port(c_);
        return c_;
    }
    void TearDown() override {
        if (c_ != nullptr) smpp_test_stop(c_);
    }
    std::string users_;
    connector_t *c_ = nullptr;
    int port_ = -1;
};

TEST_F(SmppIncoming, BindAnswersAndSecondBind) {
    REQUIRE_PEER();
    start();
    auto out = run_client(port_, std::string("[") + BIND_ALICE + "," + BIND_ALICE +
                                     R"(,{"send":"enquire_link"},{"send":"unbind"}])");
    std::string first = step(out, 0);
    EXPECT_TRUE(has(first, R"("command":"bind_transceiver_resp","status":0)")) << first;
    EXPECT_TRUE(has(first, R"("system_id":"gw")")) << first;
    EXPECT_TRUE(has(first, R"("sc_interface_version":52)")) << first;
    EXPECT_TRUE(has(step(out, 1), R"("status":5)")) << step(out, 1);
    EXPECT_TRUE(has(step(out, 2), R"("command":"enquire_link_resp","status":0)"));
    EXPECT_TRUE(has(step(out, 3), R"("command":"unbind_resp","status":0)"));
}

TEST_F(SmppIncoming, Md5PasswordAndVersion33) {
    REQUIRE_PEER();
    start();
    auto out = run_client(
        port_,
        R"([{"send":"bind_transmitter","params":{"system_id":"bob","password":"password","interface_version":51}}])");
    std::string first = step(out, 0);
    EXPECT_TRUE(has(first, R"("command":"bind_transmitter_resp","status":0)")) << first;
    // A 3.3 session gets no sc_interface_version.
    EXPECT_FALSE(has(first, "sc_interface_version")) << first;
}

TEST_F(SmppIncoming, BadPasswordRefusedAndClosed) {
    REQUIRE_PEER();
    start();
    auto out = run_client(
        port_,
        R"([{"send":"bind_transceiver","params":{"system_id":"alice","password":"wrong"}},{"expect_close":3000}])");
    EXPECT_TRUE(has(step(out, 0), R"("status":14)")) << step(out, 0);
    EXPECT_TRUE(has(step(out, 1), R"("closed":true)")) << step(out, 1);
}

TEST_F(SmppIncoming, ConfiguredVersionCapsTheClient) {
    REQUIRE_PEER();
    start([](connector_settings_t *d) { d->interfaceversion = 33; });
    connector_setflags(c_, 1, 0x40000);  // INTERFACEVERSION given in the section
    auto out = run_client(port_, std::string("[") + BIND_ALICE + "]");
    EXPECT_TRUE(has(step(out, 0), R"("status":13)")) << step(out, 0);
}

TEST_F(SmppIncoming, ReceiverMayNotSubmit) {
    REQUIRE_PEER();
    start();
    auto out = run_client(
        port_,
        R"([{"send":"bind_receiver","params":{"system_id":"alice","password":"secret","interface_version":52}},)"
        R"({"send":"submit_sm","params":{"source_addr":"4611","destination_addr":"4622","short_message":"hi"}}])");
    EXPECT_TRUE(has(step(out, 0), R"("status":0)")) << step(out, 0);
    EXPECT_TRUE(has(step(out, 1), R"("command":"submit_sm_resp","status":4)")) << step(out, 1);
}

TEST_F(SmppIncoming, UnboundAndUnknownCommands) {
    REQUIRE_PEER();
    start();
    using namespace smpptest;
    // outbind and submit_multi as raw PDUs: the peer library would not send
    // an outbind from a client.
    std::string outbind = pdu(SMPP_OUTBIND, 0, 7, cstr("x") + cstr("y"));
    std::string multi = pdu(SMPP_SUBMIT_MULTI, 0, 8, "");
    std::string alert = pdu(SMPP_ALERT_NOTIFICATION, 0, 9,
                            std::string(1, 1) + std::string(1, 1) + cstr("1") + std::string(1, 1) +
                                std::string(1, 1) + cstr("2"));
    auto hex = [](const std::string &s) {
        static const char d[] = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) {
            h += d[ch >> 4];
            h += d[ch & 15];
        }
        return h;
    };
    auto out = run_client(port_, R"([{"send":"enquire_link"},)" + std::string(BIND_ALICE) +
                                     R"(,{"raw":")" + hex(outbind) + R"("},{"raw":")" + hex(multi) +
                                     R"("},{"raw":")" + hex(alert) +
                                     R"(","wait":500},{"send":"enquire_link"}])");
    EXPECT_TRUE(has(step(out, 0), R"("command":"enquire_link_resp","status":4)")) << step(out, 0);
    EXPECT_TRUE(has(step(out, 2), R"("command":"generic_nack","status":3,"seq":7)"))
        << step(out, 2);
    EXPECT_TRUE(has(step(out, 3), R"("command":"generic_nack","status":3,"seq":8)"))
        << step(out, 3);
    EXPECT_TRUE(has(step(out, 4), R"("timeout":true)")) << step(out, 4);
    EXPECT_TRUE(has(step(out, 5), R"("command":"enquire_link_resp","status":0)")) << step(out, 5);
}

TEST_F(SmppIncoming, BadFramingAnsweredThenClosed) {
    REQUIRE_PEER();
    start();
    using namespace smpptest;
    auto hex = [](const std::string &s) {
        static const char d[] = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) {
            h += d[ch >> 4];
            h += d[ch & 15];
        }
        return h;
    };
    std::string bad = submit_body("1", "2", "");
    bad.back() = 40;  // sm_length past the end of the body
    std::string badpdu = pdu(SMPP_SUBMIT_SM, 0, 11, bad);
    std::string toolong = pdu(SMPP_SUBMIT_SM, 0, 12, "", 100017);
    auto out = run_client(port_, std::string("[") + BIND_ALICE + R"(,{"raw":")" + hex(badpdu) +
                                     R"("},{"send":"enquire_link"},{"raw":")" + hex(toolong) +
                                     R"("},{"expect_close":3000}])");
    EXPECT_TRUE(has(step(out, 1), R"("command":"generic_nack","status":2,"seq":11)"))
        << step(out, 1);
    EXPECT_TRUE(has(step(out, 2), R"("command":"enquire_link_resp","status":0)")) << step(out, 2);
    EXPECT_TRUE(has(step(out, 3), R"("command":"generic_nack","status":2,"seq":12)"))
        << step(out, 3);
    EXPECT_TRUE(has(step(out, 4), R"("closed":true)")) << step(out, 4);
}

TEST_F(SmppIncoming, BindResponseFromClientIsRefused) {
    REQUIRE_PEER();
    start();
    std::string text;
    {
        log_lines capture;
        auto out = run_client(
            port_,
            R"([{"send":"bind_transceiver_resp","params":{"system_id":"x"},"wait":500},{"expect_close":3000}])");
        EXPECT_TRUE(has(step(out, 1), R"("closed":true)")) << step(out, 1);
        text = capture.stop();
    }
    EXPECT_NE(text.find("Invalid bind response from IP 127.0.0.1."), std::string::npos);
}

std::string hex_of(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) {
        h += d[ch >> 4];
        h += d[ch & 15];
    }
    return h;
}

// Only a bound session's traffic or its bind keeps a session: a peer that
// never binds is closed after the bind time-out however much it sends, and
// the refusals it gets do not count as traffic for IDLETIMEOUT.
TEST_F(SmppIncoming, OnlyBoundTrafficKeepsTheSession) {
    REQUIRE_PEER();
    struct Case {
        const char *what;
        int bind_timeout_ms;
        int idletimeout;  // whole seconds: 2 stays clear of a second's rounding
        bool bind;        // binds first (after 800 ms when it does not send)
        bool keep_busy;   // enquire_link every 250 ms
        bool closed;      // by the gateway while the client still runs
    };
    // Cases with the same bind time-out run side by side.
    const std::vector<std::vector<Case>> groups = {
        {{"unbound, sending", 2000, 0, false, true, true},
         {"bound, sending, idle time-out", 2000, 2, true, true, false},
         {"bound late, quiet", 2000, 0, true, false, false}},
        {{"unbound, sending, idle time-out", 30000, 2, false, true, true}},
    };
    sessions_timing_t saved = sessions_timing;
    for (const auto &group : groups) {
        sessions_timing.bind_timeout_ms = group.front().bind_timeout_ms;
        std::vector<connector_t *> cs;
        std::vector<std::thread> clients;
        std::vector<std::vector<std::string>> outs(group.size());
        std::vector<long> took_ms(group.size());
        for (size_t i = 0; i < group.size(); i++) {
            const Case &c = group[i];
            int idle = c.idletimeout;
            cs.push_back(
                smpp_test_incoming(name("smppbind"), users_, [idle](connector_settings_t *d) {
                    qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
                    d->idletimeout = idle;
                }));
            std::string steps = "[";
            if (c.bind)
                steps += std::string(c.keep_busy ? "" : R"({"sleep":800},)") + BIND_ALICE + ",";
            // About 4 s, twice each time-out: a close must come while the
            // client is still sending.
            for (int k = 0; k < 16; k++)
                steps +=
                    c.keep_busy ? R"({"send":"enquire_link"},{"sleep":250},)" : R"({"sleep":250},)";
            steps += R"({"expect_close":0}])";
            int port = smpp_test_port(cs.back());
            clients.emplace_back([&outs, &took_ms, i, port, steps] {
                const auto t0 = std::chrono::steady_clock::now();
                outs[i] = run_client(port, steps);
                took_ms[i] =
                    static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
            });
        }
        for (auto &t : clients) t.join();
        for (size_t i = 0; i < group.size(); i++) {
            bool closed = false;
            for (const auto &l : outs[i]) closed |= has(l, R"("closed":true)");
            // What the client saw, and how long it ran, tell a session the
            // gateway stopped serving from a close that came late.
            EXPECT_EQ(closed, group[i].closed)
                << group[i].what << " (client ran " << took_ms[i] << " ms)\n"
                << joined(outs[i]);
            smpp_test_stop(cs[i]);
        }
    }
    sessions_timing = saved;
}

// The gateway ends a bound client's session itself: the client reads an
// unbind before the close, answers it, and the log gives the reason, on
// the classic loop and on the connection state machine alike. A client
// that was logged in is never taken for one that did not log in, however
// long ago its last traffic was (the bind time-out is shorter here than
// the session's quiet time). The bounce comes a while after the client
// bound: a bounce before it has nothing to end.
TEST_F(SmppIncoming, BoundClientIsUnboundWithTheReason) {
    REQUIRE_PEER();
    struct Case {
        const char *what;
        bool csm;
        int idletimeout;
        bool bounce;
        const char *reason;  // the log's line, up to the seconds counted
    };
    const Case cases[] = {
        {"idle time-out", false, 2, false, "unbinding the client: idle time-out after "},
        {"bounce", false, 0, true, "unbinding the client: bounce"},
        {"idle time-out, state machine", true, 2, false,
         "unbinding the client: idle time-out after "},
        {"bounce, state machine", true, 0, true, "unbinding the client: bounce"},
    };
    sessions_timing_t saved = sessions_timing;
    sessions_timing.bind_timeout_ms = 1000;
    const bool saved_csm = smpp_test_csm;
    std::vector<connector_t *> cs;
    for (const Case &k : cases) {
        int idle = k.idletimeout;
        smpp_test_csm = k.csm;
        cs.push_back(smpp_test_incoming(name("smppend"), users_, [idle](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
            d->idletimeout = idle;
        }));
    }
    smpp_test_csm = saved_csm;
    std::string text;
    std::vector<std::vector<std::string>> outs(cs.size());
    {
        log_lines log;
        // Side by side: the whole table takes one client's run.
        std::vector<std::thread> clients;
        for (size_t i = 0; i < cs.size(); i++) {
            const int port = smpp_test_port(cs[i]);
            clients.emplace_back([&outs, i, port] {
                outs[i] =
                    run_client(port, std::string("[") + BIND_ALICE + R"(,{"expect_close":10000}])");
            });
        }
        for (size_t i = 0; i < cs.size(); i++) {
            if (!cases[i].bounce) continue;
            connector_t *c = cs[i];
            EXPECT_TRUE(test_wait(
                [c] {
                    connectorchild_t *cc = connector_getchild(c, 0);
                    return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_BOUND;
                },
                30000))
                << cases[i].what;
        }
        // Quiet past the bind time-out before the bounce.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (size_t i = 0; i < cs.size(); i++) {
            if (cases[i].bounce) {
                EXPECT_EQ(connector_force_close(cs[i], 2, -1, nullptr), 0);
            }
        }
        for (auto &t : clients) t.join();
        text = log.stop();
    }
    for (connector_t *c : cs) smpp_test_stop(c);
    sessions_timing = saved;
    for (size_t i = 0; i < cs.size(); i++) {
        const Case &k = cases[i];
        const std::vector<std::string> &out = outs[i];
        const std::string seen = joined(out);
        // This connector's lines of the log.
        std::string mine;
        std::istringstream in(text);
        const std::string tag = std::string("(") + cs[i]->name + ",";
        for (std::string l; std::getline(in, l);)
            if (has(l, tag)) mine += l + "\n";
        EXPECT_TRUE(has(step(out, 0), R"("status":0)")) << k.what << "\n" << seen;
        bool unbind = false, closed = false;
        for (const auto &l : out) {
            if (has(l, R"("unsolicited":{"command":"unbind")")) unbind = !closed;
            closed |= has(l, R"("closed":true)");
        }
        EXPECT_TRUE(unbind) << k.what << "\n" << seen;
        EXPECT_TRUE(closed) << k.what << "\n" << seen;
        EXPECT_TRUE(has(mine, k.reason)) << k.what << "\n" << mine;
        EXPECT_FALSE(has(mine, "not logged in")) << k.what << "\n" << mine;
    }
}

// A peer that is not bound writes as fast as it can what only earns a log
// line: each kind of line is written once for its session and then
// counted, and every line names its connector (no file without a name).
TEST_F(SmppIncoming, UnboundPeerCannotFloodTheLog) {
    REQUIRE_PEER();
    start();
    using namespace smpptest;
    std::string flood;
    for (int i = 1; i <= 1000; i++)
        flood += pdu(SMPP_GENERIC_NACK, 0, static_cast<uint32_t>(i), "");
    periodic_init();
    std::string text, dir;
    bool nameless_file = true;
    {
        log_lines capture;
        dir = capture.dir();
        auto out = run_client(port_, R"([{"raw":")" + hex_of(flood) +
                                         R"(","wait":300},{"send":"enquire_link","wait":10000}])");
        EXPECT_TRUE(has(step(out, 1), R"("status":4)")) << step(out, 1);
        nameless_file = access((dir + "/connector.").c_str(), F_OK) == 0;
        periodic_clear();  // writes the summary that is due
        text = capture.stop();
    }
    EXPECT_FALSE(dir.empty());
    EXPECT_FALSE(nameless_file);
    size_t lines = 0, summaries = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!has(l, "Could not find operation with trn")) continue;
        EXPECT_TRUE(has(l, c_->name)) << l;
        if (has(l, "more time"))
            summaries++;
        else
            lines++;
    }
    EXPECT_EQ(lines, 1u) << text.substr(0, 4000);
    EXPECT_EQ(summaries, 1u);
    EXPECT_NE(text.find("999 more times"), std::string::npos);
}

// Every failed login is logged at WARNING with the address it came from.
TEST_F(SmppIncoming, FailedLoginIsAWarningWithItsAddress) {
    REQUIRE_PEER();
    start();
    std::string text;
    {
        log_lines capture;
        for (int i = 0; i < 2; i++)
            run_client(
                port_,
                R"([{"send":"bind_transceiver","params":{"system_id":"alice","password":"guess"}}])");
        text = capture.stop();
    }
    size_t warnings = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (has(l, "WARNING") && has(l, "login failed for user `alice' from IP 127.0.0.1 port "))
            warnings++;
    EXPECT_EQ(warnings, 2u) << text.substr(0, 4000);
}

TEST_F(SmppIncoming, WrongPasswordsLockTheBindOut) {
    REQUIRE_PEER();
    start();
    lockout_row::expect_lockout(
        [&](const char *user, const char *password) {
            std::string steps =
                std::string(R"([{"send":"bind_transceiver","params":{"system_id":")") + user +
                R"(","password":")" + password + R"("}}])";
            auto out = run_client(port_, steps);
            bool ok = has(step(out, 0), R"("status":0)");
            // A refused bind is answered as a wrong password, locked or not.
            if (!ok) {
                EXPECT_TRUE(has(step(out, 0), R"("status":14)")) << step(out, 0);
            }
            return ok;
        },
        "alice", "secret");
}

TEST_F(SmppIncoming, ConnectorWithoutUsersTakesOneBind) {
    REQUIRE_PEER();
    start({}, false);
    auto out = run_client(port_, std::string("[") + BIND_ALICE + "," + BIND_ALICE + "]");
    EXPECT_TRUE(has(step(out, 0), R"("status":0)")) << step(out, 0);
    EXPECT_TRUE(has(step(out, 1), R"("status":5)")) << step(out, 1);
}

TEST_F(SmppIncoming, SubmitIsTakenInWithItsId) {
    REQUIRE_PEER();
    std::string sink = name("smppsink");
    test_connector(sink, CONNECTOR_TYPE_OUTGOING, 0);
    start([&](connector_settings_t *d) { d->route = vbuf_createbuf(sink.c_str()); });
    auto out = run_client(
        port_,
        std::string("[") + BIND_ALICE +
            R"(,{"send":"submit_sm","params":{"source_addr":"4611","destination_addr":"4622","short_message":"hello"}}])");
    std::string r = step(out, 1);
    EXPECT_TRUE(has(r, R"("command":"submit_sm_resp","status":0)")) << r;
    EXPECT_TRUE(has(r, R"("message_id":")")) << r;
}

// The state-machine events of a session in the order the driver raised
// them (the least machine leaves them in the service journal).
std::vector<std::string> csm_lines(connectorchild_t *cc) {
    return svcjournal_find("csm_event " + std::string(cc->nameno) + " ");
}

// A client's bind accepted and its unbind: CAN_RECEIVE, GOT_BIND_REQUEST
// and BIND_RESPONSE_SENT once the answer is out, GOT_UNBIND_REQUEST.
TEST_F(SmppIncoming, EventsOfAnAcceptedBindAndTheClientsUnbind) {
    REQUIRE_PEER();
    start();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    svcjournal_take();
    auto out = run_client(port_, std::string("[") + BIND_ALICE + R"(,{"send":"unbind"}])");
    EXPECT_TRUE(has(step(out, 0), R"("status":0)")) << step(out, 0);
    EXPECT_TRUE(has(step(out, 1), R"("command":"unbind_resp")")) << step(out, 1);
    ASSERT_TRUE(test_wait([&] { return csm_lines(cc).size() >= 4; }, 3000));
    auto lines = csm_lines(cc);
    ASSERT_GE(lines.size(), 4u);
    const std::string n = "csm_event " + std::string(cc->nameno) + " ";
    EXPECT_EQ(lines[0], n + "21");
    EXPECT_EQ(lines[1], n + "3");
    EXPECT_EQ(lines[2], n + "5");
    EXPECT_EQ(lines[3], n + "8");
}

// A refused bind is answered but raises nothing.
TEST_F(SmppIncoming, RefusedBindRaisesNoEvent) {
    REQUIRE_PEER();
    start();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    svcjournal_take();
    auto out = run_client(
        port_,
        R"([{"send":"bind_transceiver","params":{"system_id":"alice","password":"wrong"}},{"expect_close":3000}])");
    EXPECT_TRUE(has(step(out, 0), R"("status":14)")) << step(out, 0);
    EXPECT_TRUE(csm_lines(cc).empty());
}

// Requests before a bind, a query whose message_id runs past the body, and
// cancels that name nothing or only an id, on one session.
TEST_F(SmppIncoming, QueryAndCancelAnswers) {
    REQUIRE_PEER();
    start();
    using namespace smpptest;
    // message_id without its NUL: the body does not decode.
    std::string cut = pdu(SMPP_QUERY_SM, 0, 21, std::string("42"));
    auto out = run_client(
        port_,
        R"([{"send":"query_sm","params":{"message_id":"42"}},{"send":"cancel_sm","params":{"message_id":"42"}},)" +
            std::string(BIND_ALICE) + R"(,{"raw":")" + hex_of(cut) +
            R"("},{"send":"enquire_link"},{"send":"query_sm","params":{"message_id":"ABC"}},)"
            R"({"send":"query_sm","params":{"message_id":"42"}},{"send":"cancel_sm"},)"
            R"({"send":"cancel_sm","params":{"message_id":"42"}}])");
    EXPECT_TRUE(has(step(out, 0), R"("command":"query_sm_resp","status":4)")) << step(out, 0);
    EXPECT_TRUE(has(step(out, 1), R"("command":"cancel_sm_resp","status":4)")) << step(out, 1);
    EXPECT_TRUE(has(step(out, 3), R"("command":"generic_nack","status":2,"seq":21)"))
        << step(out, 3);
    EXPECT_TRUE(has(step(out, 4), R"("command":"enquire_link_resp","status":0)")) << step(out, 4);
    EXPECT_TRUE(has(step(out, 5), R"("command":"query_sm_resp","status":12)")) << step(out, 5);
    // Unknown here (no route log): status 0, state 7, the id as sent.
    EXPECT_TRUE(has(step(out, 6), R"("command":"query_sm_resp","status":0)")) << step(out, 6);
    EXPECT_TRUE(has(step(out, 6), R"("message_id":"42")")) << step(out, 6);
    EXPECT_TRUE(has(step(out, 6), R"("message_state":7)")) << step(out, 6);
    EXPECT_TRUE(has(step(out, 7), R"("command":"cancel_sm_resp","status":17)")) << step(out, 7);
    EXPECT_TRUE(has(step(out, 8), R"("command":"cancel_sm_resp","status":0)")) << step(out, 8);
}

// The debug lines of a query and a cancel, verbatim.
TEST_F(SmppIncoming, QueryAndCancelLogLines) {
    REQUIRE_PEER();
    start();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    std::string text;
    {
        log_lines capture;
        run_client(port_, std::string("[") + BIND_ALICE +
                              R"(,{"send":"query_sm","params":{"message_id":"42"}},)"
                              R"({"send":"cancel_sm","params":{"message_id":"42"}}])");
        text = capture.stop();
    }
    char line[256];
    snprintf(line, sizeof line, smpp_msg::QUERY_ID, "smpp_handle_query", cc->nameno, 42L);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    snprintf(line, sizeof line, smpp_msg::CANCEL_RESPONSES, "smpp_handle_cancel", cc->nameno, 0, 0);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// The description of a cancel and a refused source, in the event log.
TEST_F(SmppIncoming, CancelEventTexts) {
    REQUIRE_PEER();
    start([](connector_settings_t *d) {
        int err = 0;
        PCRE2_SIZE off = 0;
        d->valid_destaddr_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("46.*"),
                                             PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    });
    std::string text;
    {
        log_lines capture;
        auto out = run_client(
            port_,
            std::string("[") + BIND_ALICE +
                R"(,{"send":"cancel_sm","params":{"message_id":"42"}},)"
                R"({"send":"cancel_sm","params":{"source_addr":"4611","destination_addr":"4622","message_id":"43"}},)"
                R"({"send":"cancel_sm","params":{"destination_addr":"9922"}}])");
        EXPECT_TRUE(has(step(out, 1), R"("status":0)")) << step(out, 1);
        EXPECT_TRUE(has(step(out, 2), R"("status":0)")) << step(out, 2);
        // A destination the connector refuses: 0x0B and a failed event.
        EXPECT_TRUE(has(step(out, 3), R"("command":"cancel_sm_resp","status":11)")) << step(out, 3);
        text = capture.stop();
    }
    EXPECT_NE(text.find("messageid=42\""), std::string::npos) << text;
    EXPECT_NE(text.find("sourceaddr=4611, destaddr=4622, messageid=43\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("DELETE ERR (info=\"8 9922\")"), std::string::npos) << text;
}

// A cancel_sm written one octet at a time is read whole and answered.
TEST_F(SmppIncoming, CancelSentOneOctetAtATime) {
    REQUIRE_PEER();
    start();
    using namespace smpptest;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto read_pdu = [fd]() {
        std::string got;
        char buf[512];
        while (got.size() < 16 ||
               got.size() < static_cast<size_t>((static_cast<unsigned char>(got[2]) << 8) |
                                                static_cast<unsigned char>(got[3]))) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    std::string bind =
        pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
            cstr("alice") + cstr("secret") + cstr("") + oct(0x34) + oct(0) + oct(0) + cstr(""));
    ASSERT_EQ(write(fd, bind.data(), bind.size()), static_cast<ssize_t>(bind.size()));
    std::string r = read_pdu();
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 8), be(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 4) + be(0, 4));
    std::string cancel = pdu(
        SMPP_CANCEL_SM, 0, 2,
        cstr("") + cstr("77") + oct(1) + oct(1) + cstr("4611") + oct(1) + oct(1) + cstr("4622"));
    for (char ch : cancel) {
        ASSERT_EQ(write(fd, &ch, 1), 1);
        usleep(5000);
    }
    r = read_pdu();
    ASSERT_GE(r.size(), 16u);
    EXPECT_EQ(r.substr(4, 12), be(SMPP_RESP | SMPP_CANCEL_SM, 4) + be(0, 4) + be(2, 4));
    close(fd);
}

// A client that sends query_sm and never reads its answers costs its own
// session only: once the answers back up, another client is still served.
TEST_F(SmppIncoming, AClientThatStopsReadingHoldsOnlyItsOwnSession) {
    using namespace smpptest;
    c_ = smpp_test_incoming(name("smppstuck"), users_, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
    });
    c_->instances.store(2);
    connector_register_incoming(c_);
    port_ = smpp_test_port(c_);
    auto dial = [this](bool small) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (small) {
            int size = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        timeval tv{0, 500000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    const std::string bind =
        pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
            cstr("alice") + cstr("secret") + cstr("") + oct(0x34) + oct(0) + oct(0) + cstr(""));
    int stuck = dial(true);
    ASSERT_EQ(write(stuck, bind.data(), bind.size()), static_cast<ssize_t>(bind.size()));
    std::string burst;
    for (uint32_t trn = 2; trn < 40002; trn++)
        burst += pdu(SMPP_QUERY_SM, 0, trn, cstr("42") + oct(1) + oct(1) + cstr("4611"));
    std::thread writer([&] {
        size_t off = 0;
        while (off < burst.size()) {
            ssize_t n = send(stuck, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    });
    int other = dial(false);
    ASSERT_EQ(write(other, bind.data(), bind.size()), static_cast<ssize_t>(bind.size()));
    std::string got;
    uint32_t trn = 100;
    EXPECT_TRUE(test_wait(
        [&] {
            std::string el = pdu(SMPP_ENQUIRE_LINK, 0, trn++, "");
            if (write(other, el.data(), el.size()) < 0) return false;
            char buf[256];
            ssize_t n = read(other, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.find(be(SMPP_RESP | SMPP_ENQUIRE_LINK, 4) + be(0, 4)) != std::string::npos;
        },
        10000));
    shutdown(stuck, SHUT_RDWR);
    writer.join();
    close(stuck);
    close(other);
}

// --- the gateway as ESME ----------------------------------------------------

class SmppOutgoing : public ::testing::Test {
protected:
    void start_server(const std::string &config = "{}") {
        server_ = std::make_unique<node_peer>("smpp/server.cjs", std::vector<std::string>{config});
        std::string line = server_->wait_for("\"port\"", node_peer::START_MS);
        ASSERT_FALSE(line.empty());
        port_ = atoi(line.c_str() + line.find(':') + 1);
    }
    connector_t *start(const settings_fill_t &fill = {}) {
        c_ = smpp_test_outgoing(name("smppout"), port_, [&](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, KEY_USERNAME, "esme");
            qsp_option_add(&d->oh_default, KEY_PASSWORD, "pw1");
            if (fill) fill(d);
        });
        return c_;
    }
    void TearDown() override {
        if (c_ != nullptr) smpp_test_stop(c_);
        if (server_) server_->stop();
    }
    // A fresh worker connects at once.
    timing_override timing_{0, 5, 300, 100};
    std::unique_ptr<node_peer> server_;
    connector_t *c_ = nullptr;
    int port_ = -1;
};

TEST_F(SmppOutgoing, BindsWithItsFields) {
    REQUIRE_PEER();
    start_server();
    start([](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, 35, "VMA");
        free(d->addressrange);
        d->addressrange = strdup("^46");
    });
    std::string bind = server_->wait_for("\"recv\":\"bind_transceiver\"", 5000);
    EXPECT_TRUE(has(bind, R"("system_id":"esme")")) << bind;
    EXPECT_TRUE(has(bind, R"("password":"pw1")")) << bind;
    EXPECT_TRUE(has(bind, R"("system_type":"VMA")")) << bind;
    EXPECT_TRUE(has(bind, R"("interface_version":52)")) << bind;
    EXPECT_TRUE(has(bind, R"("address_range":"^46")")) << bind;
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 3000));
    EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_TRX);
    // Keep-alive and logout as the session loop calls them.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    EXPECT_EQ(smpp_op_enquire_link(ct), 0);
    EXPECT_FALSE(server_->wait_for("\"recv\":\"enquire_link\"", 3000).empty());
    connectorthread_free(ct);
}

TEST_F(SmppOutgoing, LoginEventAndKeepAlive) {
    REQUIRE_PEER();
    start_server();
    std::string text;
    bool bound = false, two_keepalives = false;
    {
        // Failures inside would go to the captured output: only collect.
        log_lines capture;
        start([](connector_settings_t *d) { d->keepalive = 1; });
        bound = !server_->wait_for("\"recv\":\"bind_transceiver\"", 5000).empty();
        // Keep-alives a second apart while nothing else is sent.
        two_keepalives = test_wait(
            [&] {
                int n = 0;
                for (const auto &l : server_->lines())
                    n += l.find("\"recv\":\"enquire_link\"") != std::string::npos;
                return n >= 2;
            },
            4000);
        smpp_test_stop(c_);
        c_ = nullptr;
        text = capture.stop();
    }
    EXPECT_TRUE(bound);
    EXPECT_TRUE(two_keepalives);
    EXPECT_NE(text.find("LOGIN OK (info=\"0 SMSC\")"), std::string::npos);
}

// The bind's password is masked where it stands (its field in the PDU line,
// its octets in the hex dump); a short one leaves the rest of the lines as
// they are.
TEST_F(SmppOutgoing, BindPasswordMaskedWhereItStands) {
    REQUIRE_PEER();
    for (const char *password : {"Bind$ecret9", "p"}) {
        SCOPED_TRACE(password);
        start_server();
        std::string text, bind;
        {
            log_lines capture;
            start([&](connector_settings_t *d) {
                qsp_option_replace(&d->oh_default, KEY_PASSWORD, password);
                d->loglevel = XLOG_DEBUG2;
            });
            bind = server_->wait_for("\"recv\":\"bind_transceiver\"", 5000);
            smpp_test_stop(c_);
            text = capture.stop();
        }
        EXPECT_TRUE(has(bind, std::string("\"password\":\"") + password + "\"")) << bind;
        EXPECT_NE(text.find(std::string("(") + c_->name +
                            ",0) Write op:0x00000009 (BIND_TRANSCEIVER) status:0"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" PASSWORD:*** "), std::string::npos) << text;
        EXPECT_NE(text.find("SYSTEMID:esme"), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string("PASSWORD:") + password), std::string::npos) << text;
        EXPECT_EQ(text.find("Bind$ecret9"), std::string::npos) << text;
        c_ = nullptr;
        server_->stop();
        server_.reset();
    }
}

// A session opened for work unbinds once it was idle for IDLETIMEOUT.
TEST_F(SmppOutgoing, UnbindAtIdleTimeout) {
    REQUIRE_PEER();
    start_server();
    c_ = smpp_test_outgoing(
        name("smppidle"), port_,
        [](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, KEY_USERNAME, "esme");
            d->idletimeout = 1;
        },
        false);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "901");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "idle");
    ASSERT_EQ(connector_addqe(c_, qe), 0);
    connector_wakeup(c_, 0);
    EXPECT_FALSE(server_->wait_for("\"recv\":\"submit_sm\"", 5000).empty());
    EXPECT_FALSE(server_->wait_for("\"recv\":\"unbind\"", 5000).empty());
    EXPECT_FALSE(server_->wait_for("\"closed\":true", 5000).empty());
}

// Binding out and unbinding: CAN_RECEIVE and GOT_BIND_RESPONSE with the
// centre's status once the response is handled, GOT_UNBIND_RESPONSE for
// the answer to our unbind.
TEST_F(SmppOutgoing, EventsOfABindAndAnUnbind) {
    REQUIRE_PEER();
    start_server();
    svcjournal_take();
    start();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 5000));
    ASSERT_TRUE(test_wait([cc] { return csm_lines(cc).size() >= 2; }, 3000));
    const std::string n = "csm_event " + std::string(cc->nameno) + " ";
    auto lines = csm_lines(cc);
    EXPECT_EQ(lines[0], n + "21");
    EXPECT_EQ(lines[1], n + "4 0");
    connectorthread_t *ct = connectorthread_create(cc, 0);
    EXPECT_EQ(smpp_logout(ct), 0);
    connectorthread_free(ct);
    EXPECT_TRUE(test_wait([cc] { return csm_lines(cc).size() >= 3; }, 5000));
    lines = csm_lines(cc);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], n + "9");
}

// A refused bind: GOT_BIND_RESPONSE with the centre's status.
TEST_F(SmppOutgoing, RefusedBindEventCarriesTheStatus) {
    REQUIRE_PEER();
    start_server(R"({"bind_status":13})");
    svcjournal_take();
    start([](connector_settings_t *d) { d->retrytime = 30; });
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(test_wait([cc] { return !csm_lines(cc).empty(); }, 5000));
    auto lines = csm_lines(cc);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "csm_event " + std::string(cc->nameno) + " 4 13");
}

std::atomic<int> answered_status{-1};

// QUERY, DELETE and MODIFY entries go out as query_sm, cancel_sm and
// replace_sm; a message with MESSAGEMODE 2 as data_sm.
TEST_F(SmppOutgoing, RequestsChosenByMessageType) {
    REQUIRE_PEER();
    start_server(R"({"query_state":2})");
    start();
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 5000));
    // The centre's line about the bind can come after the session is bound:
    // each case below looks only at lines after its own mark.
    ASSERT_FALSE(server_->wait_for("\"recv\":\"bind_", 5000).empty());
    struct Case {
        int msgtype;  // 0: none
        int smscop;   // 0: none
        int mode;     // MESSAGEMODE, 0: none
        const char *recv;
    } cases[] = {
        {13, 0, 0, "query_sm"}, {14, 0, 0, "cancel_sm"}, {17, 0, 0, "replace_sm"},
        {0, 8, 0, "query_sm"},  {0, 6, 0, "cancel_sm"},  {0, 7, 0, "replace_sm"},
        {0, 2, 0, "data_sm"},   {0, 0, 2, "data_sm"},
    };
    int id = 950;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recv);
        const size_t mark = server_->lines().size();
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, std::to_string(id++).c_str());
        qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
        qe_option_add(qe, QSP_KW_DESTADDR, "4622");
        qe_option_add(qe, QSP_KW_MESSAGE, "x");
        qe_option_add(qe, QSP_KW_MESSAGEIDIN, "4711");
        qe_option_add(qe, QSP_KW_MESSAGEID, "SMSC9");
        if (c.msgtype) qe_option_addint(qe, QSP_KW_MSGTYPE, c.msgtype);
        if (c.smscop) qe_option_addint(qe, QSP_KW_SMSCOP, c.smscop);
        if (c.mode) qe_option_addint(qe, QSP_KW_MESSAGEMODE, c.mode);
        answered_status = -1;
        qe->dlr_post_response = [](connectorchild_t *, QE *, int status) {
            answered_status = status;
        };
        ASSERT_EQ(connector_addqe(c_, qe), 0);
        cc_wakeup(cc, 0);
        std::string got = server_->wait_for_after(mark, "\"recv\":\"", 5000);
        EXPECT_TRUE(has(got, std::string("\"recv\":\"") + c.recv + "\"")) << got;
        if (std::string(c.recv) == "query_sm" || std::string(c.recv) == "replace_sm") {
            EXPECT_TRUE(has(got, R"("message_id":"4711")")) << got;
        }
        // The centre's message_state 2 is the query's outcome: delivered.
        if (std::string(c.recv) == "query_sm") {
            EXPECT_TRUE(test_wait([] { return answered_status == 1; }, 3000)) << answered_status;
        }
        if (std::string(c.recv) == "cancel_sm") {
            EXPECT_TRUE(has(got, R"("message_id":"SMSC9")")) << got;
            EXPECT_TRUE(has(got, R"("destination_addr":"")")) << got;
        }
    }
}

TEST_F(SmppOutgoing, TransceiverOn33BindsAsTransmitter) {
    REQUIRE_PEER();
    start_server();
    start([](connector_settings_t *d) { d->interfaceversion = 33; });
    std::string bind = server_->wait_for("\"recv\":\"bind_", 5000);
    EXPECT_TRUE(has(bind, "bind_transmitter")) << bind;
    EXPECT_TRUE(has(bind, R"("interface_version":51)")) << bind;
}

TEST_F(SmppOutgoing, RefusedBindIsAConnectError) {
    REQUIRE_PEER();
    start_server(R"({"bind_status":14})");
    log_lines capture;
    start([](connector_settings_t *d) { d->retrytime = 30; });
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    // The SMSC's status is the login failure; the instance backs off in
    // ERROR with a failed connect counted.
    EXPECT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_ERROR; }, 5000));
    // The counters are the instance thread's: read once it has ended.
    smpp_test_stop(c_);
    c_ = nullptr;
    std::string text = capture.stop();
    EXPECT_GE(cc->failedconnects, 1);
    EXPECT_EQ(cc->reason, 14);
    EXPECT_NE(text.find("LOGIN ERR (info=\"14\")"), std::string::npos) << text;
}

TEST_F(SmppOutgoing, SubmitGetsTheSmscId) {
    REQUIRE_PEER();
    start_server(R"({"id_prefix":"1A"})");
    start();
    connector_setflags(c_, 0, 0x400000);  // HEXID
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 5000));
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "900");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    ASSERT_EQ(connector_addqe(c_, qe), 0);
    cc_wakeup(cc, 0);
    std::string sub = server_->wait_for("\"recv\":\"submit_sm\"", 5000);
    EXPECT_TRUE(has(sub, R"("source_addr":"4611")")) << sub;
    EXPECT_TRUE(has(sub, R"("destination_addr":"4622")")) << sub;
    EXPECT_TRUE(has(sub, R"("short_message":"68656c6c6f")")) << sub;
}

// A centre whose receiver session overtakes its transmitter: each receipt
// arrives before the submit_sm_resp that gives its message the id it is
// matched by. It is refused with a temporary error while its message waits
// for that id and matched when the centre sends it again, so every report
// reaches the side the message came from.
TEST_F(SmppOutgoing, ReceiptBeforeItsSubmitResponseIsNotLost) {
    REQUIRE_PEER();
    start_server(R"({"receipts":true,"resp_delay":300,"retry_ms":100})");
    connector_t *in = test_connector(name("smppdlrin"), CONNECTOR_TYPE_INCOMING, 0);
    connectorchild_t *cc_in = connector_createchild(in);
    start([](connector_settings_t *d) { d->mode = 1; });
    connector_t *rx = smpp_test_outgoing(name("smpprx"), port_, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, KEY_USERNAME, "esme");
        d->mode = 2;
    });
    for (connector_t *c : {c_, rx}) {
        connectorchild_t *cc = connector_getchild(c, 0);
        ASSERT_NE(cc, nullptr);
        ASSERT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_BOUND; }, 5000));
    }
    constexpr int n = 50;
    for (int i = 0; i < n; i++) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, std::to_string(7000 + i).c_str());
        qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
        qe_option_add(qe, QSP_KW_DESTADDR, ("4622" + std::to_string(1000 + i)).c_str());
        qe_option_add(qe, QSP_KW_MESSAGE, "hello");
        qe_option_addint(qe, QSP_KW_DLR, DLRV_FINAL);
        dlr_add(cc_in, qe, DLRV_FINAL);
        ASSERT_EQ(connector_addqe(c_, qe), 0);
    }
    connector_wakeup(c_, 0);
    list_t *reports = connector_getqueue_for(in, 1, nullptr, nullptr);
    EXPECT_TRUE(test_wait([&] { return list_size(reports) == n; }, 15000))
        << list_size(reports) << " of " << n << " reports";
    // The centre was told to try again, not that its receipts were taken.
    EXPECT_GE(server_->count(R"("recv":"deliver_sm_resp","status":100)"), 1u);
    smpp_test_stop(rx);
    while (QE *qe = static_cast<QE *>(list_extractfirst(reports))) qe_free2(qe, 0);
}

}  // namespace

// --- SMPPS --------------------------------------------------------------------

namespace {

class SmppTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }
    void TearDown() override {
        if (c_ != nullptr) smpp_test_stop(c_);
        if (server_) server_->stop();
    }
    static tls_pki_t *pki_;
    timing_override timing_{0, 5, 300, 100};
    std::unique_ptr<node_peer> server_;
    connector_t *c_ = nullptr;
};
tls_pki_t *SmppTls::pki_ = nullptr;

TEST_F(SmppTls, ClientBindsOverTls) {
    REQUIRE_PEER();
    ASSERT_NE(pki_, nullptr);
    std::string key = pki_->path("server.pem");
    c_ = smpp_test_incoming(name("smppsin"), "", [&](connector_settings_t *d) {
        d->sslinfo = ssl_init(key.c_str(), nullptr, nullptr, 0);
    });
    int port = smpp_test_port(c_);
    node_peer client("smpp/client.cjs", {std::to_string(port), std::string("[") + BIND_ALICE + "]",
                                         "tls", "localhost"});
    client.wait_exit(15000);
    std::string first = step(client.lines(), 0);
    EXPECT_TRUE(has(first, R"("command":"bind_transceiver_resp","status":0)")) << first;
}

// The gateway binds over TLS to a server whose certificate names the host
// it connects to, and refuses one whose certificate names another host.
TEST_F(SmppTls, GatewayVerifiesTheServer) {
    REQUIRE_PEER();
    ASSERT_NE(pki_, nullptr);
    for (const char *cert : {"server", "wrong"}) {
        std::string config = std::string(R"({"key":")") +
                             pki_->path((std::string(cert) + ".key").c_str()) + R"(","cert":")" +
                             pki_->path((std::string(cert) + ".crt").c_str()) + R"("})";
        server_ = std::make_unique<node_peer>("smpp/server.cjs", std::vector<std::string>{config});
        std::string line = server_->wait_for("\"port\"", node_peer::START_MS);
        ASSERT_FALSE(line.empty());
        int port = atoi(line.c_str() + line.find(':') + 1);
        std::string ca = pki_->path("ca.pem");
        c_ = smpp_test_outgoing(name("smppsout"), port, [&](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, KEY_USERNAME, "esme");
            d->sslinfo = ssl_init(nullptr, nullptr, ca.c_str(), 0);
            // A refused handshake holds the instance in ERROR for the whole
            // check; a short hold lets it flip back to IDLE between polls.
            d->retrytime = 30;
        });
        std::string bind = server_->wait_for("\"recv\":\"bind_transceiver\"", 3000);
        if (std::string(cert) == "server") {
            EXPECT_TRUE(has(bind, R"("system_id":"esme")")) << bind;
        } else {
            EXPECT_TRUE(bind.empty()) << bind;
            connectorchild_t *cc = connector_getchild(c_, 0);
            ASSERT_NE(cc, nullptr);
            EXPECT_TRUE(test_wait([cc] { return cc_getstate(cc) == ZUVTHREADSTATE_ERROR; }, 3000));
        }
        smpp_test_stop(c_);
        c_ = nullptr;
        server_->stop();
        server_.reset();
    }
}

}  // namespace
