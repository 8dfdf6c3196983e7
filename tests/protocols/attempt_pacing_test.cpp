// How an outgoing connector paces its failed attempts, the same under the
// classic session loop and the connection state machine (CSM), for SMPP,
// UCP and CIMD2: a refused connect, a failed TLS start, a refused login, a
// centre that closes the link at once and one that closes it right after
// answering the login each count one failed attempt, held RETRYTIME;
// MAXFAILEDCONNECTS of them in a row sleep MAXFAILEDSLEEP. What must still
// pass: a centre that comes back is bound after its pause, and a session
// that ends normally (a bounce, its idle time-out) binds again at once,
// paced by nothing. The centre is the scripted peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "cimd2frame.h"
#include "conntest.h"
#include "core/client/proxy.h"
#include "core/connector/connutil.h"
#include "core/queue/queues.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/cimd2/cimd2.h"
#include "protocols/smpp/smpp.h"
#include "protocols/ucp/ucp.h"
#include "scriptpeer.h"
#include "smpp_support.h"
#include "ucp_support.h"

namespace {

enum proto_t { SMPP, UCP, CIMD2 };

// How the centre treats each connection.
enum centre_t {
    REFUSED_CONNECT,   // nobody listens
    FAILED_TLS,        // the gateway starts TLS, the centre closes at once
    CLOSE_AT_ONCE,     // accepted and closed before anything is read
    CLOSE_AFTER_BIND,  // the login answered, then the link closed
    REFUSED_LOGIN,     // the login refused, the link left to the gateway
    SILENT_LOGIN,      // the login never answered
    SERVE,             // a centre that works
    SILENT_SUBMITS,    // one that takes the login and never answers a message
};

const char *centre_name(centre_t m) {
    switch (m) {
        case REFUSED_CONNECT:
            return "refused connect";
        case FAILED_TLS:
            return "failed TLS start";
        case CLOSE_AT_ONCE:
            return "closed at once";
        case CLOSE_AFTER_BIND:
            return "closed after the bind";
        case REFUSED_LOGIN:
            return "refused login";
        case SILENT_LOGIN:
            return "login never answered";
        case SILENT_SUBMITS:
            return "messages never answered";
        default:
            return "serving";
    }
}

constexpr uint32_t SMPP_RESP = 0x80000000u;
constexpr uint32_t SMPP_BIND_RECEIVER = 0x1, SMPP_BIND_TRANSMITTER = 0x2,
                   SMPP_BIND_TRANSCEIVER = 0x9, SMPP_SUBMIT = 0x4, SMPP_UNBIND = 0x6;
constexpr uint32_t SMPP_ESME_RBINDFAIL = 0x0D;

std::string uniq(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

QE *message(const char *id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "paced");
    return qe;
}

// A centre of one protocol on the scripted peer; its treatment of the
// connections it accepts can change while the gateway runs.
class centre {
public:
    explicit centre(proto_t p) : p_(p) {
        if (p == SMPP)
            peer_.set_frames();
        else
            peer_.set_records(ucptest::STX, ucptest::ETX);
        peer_.set_responder([this](const std::string &unit) { return answer(unit); });
        set(SERVE);
    }
    int port() const { return peer_.port(); }
    void set(centre_t m) {
        {
            std::lock_guard<std::mutex> g(m_);
            mode_ = m;
        }
        peer_.set_refuse(m == CLOSE_AT_ONCE || m == FAILED_TLS);
        peer_action_t a;
        a.kind = m == SILENT_LOGIN ? peer_action_t::SILENT : peer_action_t::ANSWER;
        a.close_after = m == CLOSE_AFTER_BIND;
        peer_.set_default(a);
    }
    // Submissions are answered (false), or never (true).
    void hold_submits(bool hold) {
        std::lock_guard<std::mutex> g(m_);
        hold_submits_ = hold;
    }
    // Logs the gateway out and closes the link (an SMPP centre's unbind).
    void unbind_and_close() {
        peer_.send_raw(smpptest::pdu(SMPP_UNBIND, 0, 7, ""));
        peer_.close_all();
    }
    int connections() { return peer_.connections(); }
    // Logins the centre read.
    int logins() {
        int n = 0;
        for (const peer_line_t &l : peer_.lines()) n += is_login(l.text) ? 1 : 0;
        return n;
    }
    // Log-outs the centre read (UCP has none).
    int logouts() {
        int n = 0;
        for (const peer_line_t &l : peer_.lines()) n += is_logout(l.text) ? 1 : 0;
        return n;
    }

private:
    static uint32_t word(const std::string &frame, size_t at) {
        uint32_t v = 0;
        for (size_t i = at; i < at + 4 && i < frame.size(); i++)
            v = v << 8 | static_cast<unsigned char>(frame[i]);
        return v;
    }
    bool is_login(const std::string &u) const {
        if (p_ == SMPP) {
            const uint32_t cmd = word(u, 4);
            return cmd == SMPP_BIND_RECEIVER || cmd == SMPP_BIND_TRANSMITTER ||
                   cmd == SMPP_BIND_TRANSCEIVER;
        }
        if (p_ == UCP) {
            const ucptest::parsed_t r = ucptest::parse(u);
            return r.ok && r.o_r == 'O' && r.ot == 60;
        }
        return u.compare(0, 4,
                         "\x02"
                         "01:") == 0;
    }
    bool is_submit(const std::string &u) const {
        if (p_ == SMPP) return word(u, 4) == SMPP_SUBMIT;
        if (p_ == UCP) {
            const ucptest::parsed_t r = ucptest::parse(u);
            return r.ok && r.o_r == 'O' && r.ot == 51;
        }
        return u.compare(0, 4,
                         "\x02"
                         "03:") == 0;
    }
    bool is_logout(const std::string &u) const {
        if (p_ == SMPP) return word(u, 4) == SMPP_UNBIND;
        return p_ == CIMD2 && u.compare(0, 4,
                                        "\x02"
                                        "02:") == 0;
    }
    std::string answer(const std::string &u) {
        bool refuse;
        {
            std::lock_guard<std::mutex> g(m_);
            refuse = mode_ == REFUSED_LOGIN && is_login(u);
            if (hold_submits_ && is_submit(u)) return "";
        }
        if (p_ == SMPP) {
            const uint32_t cmd = word(u, 4), seq = word(u, 12);
            if ((cmd & SMPP_RESP) != 0) return "";
            std::string body;
            if (is_login(u)) body = smpptest::cstr("SMSC");
            if (cmd == SMPP_SUBMIT) body = smpptest::cstr("M1");
            return smpptest::pdu(cmd | SMPP_RESP, refuse ? SMPP_ESME_RBINDFAIL : 0, seq, body);
        }
        if (p_ == UCP) {
            const ucptest::parsed_t r = ucptest::parse(u);
            if (!r.ok || r.o_r != 'O') return "";
            if (refuse) return ucptest::record(r.trn, 'R', r.ot, "N/07/Authentication failure/");
            if (r.ot == 51)
                return ucptest::record(r.trn, 'R', 51, "A//" + r.fields.at(0) + ":010203040506/");
            return ucptest::record(r.trn, 'R', r.ot, "A//");
        }
        int op = 0, trn = 0;
        if (sscanf(u.c_str(), "\x02%d:%d", &op, &trn) != 2 || op >= 50) return "";
        char head[32];
        snprintf(head, sizeof head, "%02d:%03d\t", op + 50, trn);
        std::string params;
        if (refuse) params = "900:100\t";
        if (op == 3) params = "021:4622\t060:240101120000\t";
        return cimd2_frame(head + params);
    }

    const proto_t p_;
    std::mutex m_;  // guards mode_ and hold_submits_
    centre_t mode_ = SERVE;
    bool hold_submits_ = false;
    scriptpeer_t peer_;
};

// The retry settings of a test's connector.
struct pacing_t {
    int retrytime, maxfailedconnects, maxfailedsleep;
};

class AttemptPacing : public ::testing::TestWithParam<std::tuple<proto_t, bool>> {
protected:
    void TearDown() override { stop(); }

    proto_t proto() const { return std::get<0>(GetParam()); }
    bool csm() const { return std::get<1>(GetParam()); }

    // An outgoing connector of the test's protocol and loop to port: with
    // static_session it binds at once, else it connects for a queued message.
    // The centre's treatment may ask for more: TLS on each connection, a
    // short wait for answers.
    connector_t *start(int port, const pacing_t &pacing, bool static_session, int idletimeout = 0,
                       centre_t mode = SERVE) {
        const bool tls = mode == FAILED_TLS;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        c_ = test_connector(uniq("pace"), CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
            d->mode = 3;
            d->smscop = 1;
            d->interfaceversion = 34;
            d->idletimeout = idletimeout;
            if (mode == SILENT_LOGIN || mode == SILENT_SUBMITS) d->opsentexpires = 1;
            d->retrytime = pacing.retrytime;
            d->maxfailedconnects = pacing.maxfailedconnects;
            d->maxfailedsleep = pacing.maxfailedsleep;
            d->persistent_instances = static_session ? 1 : 0;
            free(d->address);
            d->address = strdup(address.c_str());
            qsp_option_add(&d->oh_default, QSP_KW_USERNAME, "esme");
            qsp_option_add(&d->oh_default, QSP_KW_PASSWORD, "pw1");
            if (tls) d->sslinfo = ssl_init(nullptr, nullptr, nullptr, 0);
            if (proto() == SMPP) {
                d->protocol = CONNECTOR_PROTOCOL_SMPP;
                smpp_install(d);
            } else if (proto() == UCP) {
                d->protocol = CONNECTOR_PROTOCOL_UCP;
                ucp_install(d);
            } else {
                d->protocol = CONNECTOR_PROTOCOL_CIMD2;
                cimd2_install(d);
            }
        });
        if (static_session) connector_setflags(c_, 0, CONNECTOR_F0_STATIC);
        if (csm()) connector_setflags(c_, 2, CONNECTOR_F2_CSM);
        url_free(c_->full_url);
        c_->full_url = url_create(address.c_str());
        c_->full_url->ssl = tls ? 1 : 0;
        c_->instances.store(1);
        cc_ = nullptr;
        const int queued = static_session ? 0 : connector_addqe(c_, message("P1"));
        EXPECT_EQ(queued, 0);
        connector_register_outgoing(c_);
        connector_wakeup(c_, 0);
        return c_;
    }
    // The instance; it outlives its thread (a stopped one waits on the
    // connector's death row), so its counters are read once stopped.
    connectorchild_t *instance() {
        if (cc_ == nullptr && c_ != nullptr)
            test_wait([&] { return (cc_ = connector_getchild(c_, 0)) != nullptr; }, 3000);
        return cc_;
    }
    bool in_state(thread_state_t s, int ms = 5000) {
        connectorchild_t *cc = instance();
        return cc != nullptr && test_wait([&] { return cc_getstate(cc) == s; }, ms);
    }
    // Seconds the connector is still held.
    long held() {
        struct timeval now;
        gettimeofday(&now, nullptr);
        mutex_lock(c_->reroutelock);
        const long left = c_->holduntil.tv_sec - now.tv_sec;
        mutex_unlock(c_->reroutelock);
        return left;
    }
    // Ends the instance; its own counters may be read after.
    void stop() {
        if (c_ == nullptr) return;
        test_remove(c_);
        instance();
        EXPECT_TRUE(test_stop_threads(c_, 5000));
        stopped_ = c_;
        c_ = nullptr;
    }
    // The attempts made: the centre's connections, or where nobody listens
    // the connects the event log shows refused.
    static size_t attempts(centre_t mode, centre &sc, const std::string &log) {
        if (mode == REFUSED_CONNECT) return count(log, " CONNECT ERR");
        return static_cast<size_t>(sc.connections());
    }

    // A fresh worker connects at once.
    timing_override timing_{0, 5, 300, 100};
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connector_t *stopped_ = nullptr;
};

// Every kind of failed attempt counts one and holds the connector RETRYTIME
// before the next: the instance backs off in ERROR, and the message that
// made it connect waits in the queue, neither lost nor failed nor sent.
TEST_P(AttemptPacing, EachFailedAttemptIsHeldRetryTime) {
    for (centre_t mode : {REFUSED_CONNECT, FAILED_TLS, CLOSE_AT_ONCE, CLOSE_AFTER_BIND,
                          REFUSED_LOGIN, SILENT_LOGIN}) {
        SCOPED_TRACE(centre_name(mode));
        centre sc(proto());
        sc.set(mode);
        int port = sc.port();
        if (mode == REFUSED_CONNECT) {
            scriptpeer_t gone;  // a port nobody listens on any more
            port = gone.port();
        }
        // Checked once the log is captured: a failure is reported where
        // it can be read.
        bool backed_off = false, second = false, stayed = false;
        long hold = 0;
        std::string log;
        {
            log_lines capture;
            start(port, {30, 3, 60}, false, 0, mode);
            backed_off = in_state(ZUVTHREADSTATE_ERROR);
            hold = held();
            second = test_wait([&] { return sc.connections() > 1; }, 500);
            stayed = cc_getstate(instance()) == ZUVTHREADSTATE_ERROR;
            stop();
            log = capture.stop();
        }
        ASSERT_TRUE(backed_off) << log;
        EXPECT_GE(hold, 25);
        EXPECT_FALSE(second);
        EXPECT_TRUE(stayed);
        EXPECT_EQ(attempts(mode, sc, log), 1u) << log;
        // The TLS start is what failed (status 13), not the connect.
        EXPECT_EQ(count(log, " CONNECT ERR (info=\"13\")"), mode == FAILED_TLS ? 1u : 0u) << log;
        // The centre answered one login: the session was bound, and still paced.
        EXPECT_EQ(sc.logins(), mode >= CLOSE_AFTER_BIND ? 1 : 0);
        EXPECT_EQ(cc_->failedconnects, 1);
        EXPECT_EQ(count(log, "maxfailedconnects reached"), 0u) << log;
        EXPECT_EQ(connector_queuesize(stopped_, time(nullptr), 0), 1);
    }
}

// MAXFAILEDCONNECTS failed attempts in a row, then the connector sleeps
// MAXFAILEDSLEEP. A login answered starts the count again: a centre that
// closes every session right after it reaches a limit of one.
TEST_P(AttemptPacing, MaxFailedConnectsSleepsMaxFailedSleep) {
    for (centre_t mode :
         {REFUSED_CONNECT, FAILED_TLS, CLOSE_AT_ONCE, CLOSE_AFTER_BIND, REFUSED_LOGIN}) {
        SCOPED_TRACE(centre_name(mode));
        const int limit = mode == CLOSE_AFTER_BIND ? 1 : 3;
        centre sc(proto());
        sc.set(mode);
        int port = sc.port();
        if (mode == REFUSED_CONNECT) {
            scriptpeer_t gone;
            port = gone.port();
        }
        bool slept = false, backed_off = false, more = false;
        std::string log;
        {
            log_lines capture;
            // No retry time: only the limit holds the connector.
            start(port, {0, limit, 30}, true, 0, mode);
            slept = test_wait([&] { return held() >= 25; }, 5000);
            backed_off = in_state(ZUVTHREADSTATE_ERROR);
            more = test_wait([&] { return sc.connections() > limit; }, 500);
            stop();
            log = capture.stop();
        }
        ASSERT_TRUE(slept) << log;
        EXPECT_TRUE(backed_off);
        EXPECT_FALSE(more);
        EXPECT_EQ(attempts(mode, sc, log), static_cast<size_t>(limit)) << log;
        EXPECT_EQ(count(log, "maxfailedconnects reached, sleeping for 30 seconds"), 1u) << log;
    }
}

// A centre that comes back after failed attempts is bound once the pause is
// over, and the session stays: the count of failed connects starts again.
TEST_P(AttemptPacing, CentreBackIsBoundAfterThePause) {
    for (centre_t mode : {CLOSE_AT_ONCE, CLOSE_AFTER_BIND, REFUSED_LOGIN}) {
        SCOPED_TRACE(centre_name(mode));
        centre sc(proto());
        sc.set(mode);
        start(sc.port(), {1, 3, 60}, true);
        ASSERT_TRUE(in_state(ZUVTHREADSTATE_ERROR));
        sc.set(SERVE);
        ASSERT_TRUE(in_state(ZUVTHREADSTATE_BOUND, 5000));
        const int connections = sc.connections();
        EXPECT_FALSE(test_wait([&] { return sc.connections() > connections; }, 500));
        EXPECT_EQ(cc_getstate(instance()), ZUVTHREADSTATE_BOUND);
        stop();
        EXPECT_EQ(cc_->failedconnects, 0);
    }
}

// A session that ends normally is no failed attempt: bounced, idle for its
// IDLETIMEOUT, logged out by an SMPP centre that then closes the link, or
// closed once what it wrote went unanswered past OPSENTEXPIRES after the
// login was answered, it binds again at once, although a single failed
// attempt would hold the connector RETRYTIME and MAXFAILEDSLEEP.
TEST_P(AttemptPacing, NormalEndIsNotPaced) {
    enum end_t { BOUNCE, IDLE_TIMEOUT, CENTRE_UNBINDS, EXPIRY };
    for (end_t how : {BOUNCE, IDLE_TIMEOUT, CENTRE_UNBINDS, EXPIRY}) {
        if (how == CENTRE_UNBINDS && proto() != SMPP) continue;
        static const char *const names[] = {"bounce", "idle time-out", "unbind", "expiry"};
        SCOPED_TRACE(names[how]);
        const bool bounce = how == BOUNCE;
        centre sc(proto());
        sc.hold_submits(how == EXPIRY);
        bool bound = false, again = false, rebound = false;
        int first_logins = 0, queued = 0;
        long hold = 0;
        std::string log;
        {
            log_lines capture;
            start(sc.port(), {30, 1, 30}, true, how == IDLE_TIMEOUT ? 1 : 0,
                  how == EXPIRY ? SILENT_SUBMITS : SERVE);
            bound = in_state(ZUVTHREADSTATE_BOUND);
            first_logins = sc.logins();
            if (bound && bounce) cc_bounce(instance());
            if (bound && how == CENTRE_UNBINDS) sc.unbind_and_close();
            if (bound && how == EXPIRY) {
                queued = connector_addqe(c_, message("E1"));
                connector_wakeup(c_, 0);
            }
            again = bound && test_wait([&] { return sc.logins() >= 2; }, 5000);
            rebound = again && in_state(ZUVTHREADSTATE_BOUND);
            hold = held();
            stop();
            log = capture.stop();
        }
        ASSERT_TRUE(bound) << log;
        EXPECT_EQ(first_logins, 1);
        EXPECT_EQ(queued, 0);
        ASSERT_TRUE(again) << log;
        EXPECT_TRUE(rebound);
        EXPECT_LE(hold, 0);
        // The centre read the gateway's log-out of the first session where
        // the protocol has one and the gateway unbinds (an expiry closes).
        const bool unbinds = proto() != UCP && (how == BOUNCE || how == IDLE_TIMEOUT);
        EXPECT_GE(sc.logouts(), unbinds ? 1 : 0);
        EXPECT_EQ(count(log, "maxfailedconnects reached"), 0u) << log;
        EXPECT_EQ(cc_->failedconnects, 0);
    }
}

// The rule itself, case by case: which ended sessions count a failed
// attempt, and with which status. A server of a protocol without a kept
// link (HTTP) may close after any answer: nothing of its end counts.
TEST(FailedAttemptRule, WhichEndsCount) {
    testsupport_init();
    struct row_t {
        int protocol;
        ct_ended_t how;
        bool read, proxied, leaving;
        int status;
    };
    const row_t table[] = {
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_NORMALLY, false, false, false, 0},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_LINK_LOST, false, false, false, -2},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_LINK_LOST, true, false, false, -2},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_LINK_LOST, true, true, false, -2},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_EXPIRED, false, false, false, 2},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_EXPIRED, true, false, false, 0},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_EXPIRED, false, true, false, 0},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_CUT, false, false, false, 1},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_CUT, true, false, false, 0},
        {CONNECTOR_PROTOCOL_SMPP, CT_ENDED_CUT, false, true, true, 0},
        {CONNECTOR_PROTOCOL_UCP, CT_ENDED_LINK_LOST, true, false, false, -2},
        {CONNECTOR_PROTOCOL_CIMD2, CT_ENDED_EXPIRED, false, false, false, 2},
        {CONNPROTO_HTTP, CT_ENDED_LINK_LOST, true, false, false, 0},
        {CONNPROTO_HTTP, CT_ENDED_EXPIRED, false, false, false, 0},
    };
    for (const row_t &r : table) {
        SCOPED_TRACE(std::to_string(r.protocol) + " " + std::to_string(r.how) +
                     (r.read ? " read" : " unread") + (r.proxied ? " proxied" : "") +
                     (r.leaving ? " leaving" : ""));
        connector_t *c = test_connector(uniq("rule"), CONNECTOR_TYPE_OUTGOING, 0,
                                        [&](connector_settings_t *d) { d->protocol = r.protocol; });
        connectorchild_t *cc = connectorchild_create(c, 0);
        ASSERT_NE(cc, nullptr);
        if (!r.read) cc_setflags(cc, CC_NEW_CONNECTION);
        mutex_lock(cc->threadlock);
        cc->proxy_state = r.proxied ? PROXY_CONNECTED : PROXY_FREE;
        mutex_unlock(cc->threadlock);
        if (r.leaving) cc_setproxyflag(cc, PROXYI_F_LEAVING);
        EXPECT_EQ(ct_failed_attempt(cc, r.how), r.status);
        connectorchild_destroy(cc);
        test_remove(c);
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<proto_t, bool>> &info) {
    static const char *const names[] = {"SMPP", "UCP", "CIMD2"};
    return std::string(names[std::get<0>(info.param)]) +
           (std::get<1>(info.param) ? "_StateMachine" : "_Classic");
}

INSTANTIATE_TEST_SUITE_P(Loops, AttemptPacing,
                         ::testing::Combine(::testing::Values(SMPP, UCP, CIMD2), ::testing::Bool()),
                         case_name);

}  // namespace
