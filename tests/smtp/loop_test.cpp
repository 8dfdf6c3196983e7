// The instance loop of an outgoing SMTP connector, installed through the
// session layer's hook: messages queued on the connector are delivered,
// held and retried after a 4xx, failed at once after a 5xx, and a failed
// step's connection is dropped when RSET fails too; a connection the
// server ended while the instance waited is not written on. Passwords
// never reach the PDU log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings.h"
#include "core/connector/connlog.h"
#include "core/send/connector_connect.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/route/intake.h"
#include "core/connector/svcjournal.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "mailpeer.h"
#include "policy/throttle.h"
#include "smtp_fixture.h"
#include "smtp_script.h"
#include "tlspki.h"

namespace {

class SmtpLoop : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        svcjournal_take();
        saved_sessions_ = sessions_timing;
        sessions_timing = {200, 50, 50, 20, 1000, 30000};
        saved_ = smtp_timing;
        smtp_timing.hold_secs = 1;
        smtp_timing.reply_ms = 3000;
        smtp_timing.data_reply_ms = 3000;
    }
    void TearDown() override {
        smtp_timing = saved_;
        sessions_timing = saved_sessions_;
    }
    timing_override fast_{0, 0, 100, 20};
    smtp_timing_t saved_{};
    sessions_timing_t saved_sessions_{};
};

connector_t *outgoing(const std::string &name, int port, const settings_fill_t &fill = {}) {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 1, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_SMTP;
        d->hooks = connector_hooks_t{};
        d->supported_output_encodings = 0x28;
        d->default_charcode_text_out = 3;
        d->maxmessagelength = 30000;
        d->idletimeout = 0;
        d->retrytime = 1;
        d->maxfailedconnects = 3;
        d->maxfailedsleep = 1;
        free(d->address);
        d->address = xstrdup(addr.c_str());
        qsp_option_replace(&d->oh_default, QSP_KW_DOMAIN, "gw.example");
        smtp_install(d);
        if (fill) fill(d);
    });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

// The final status the core recorded for the message, or -1.
int ended(connector_t *c, const std::string &id) {
    std::string prefix = std::string("end (") + c->name + ",0) " + id + " ";
    auto lines = svcjournal_find(prefix);
    if (lines.empty()) return -1;
    return atoi(lines[0].c_str() + prefix.size());
}

bool wait_end(connector_t *c, const std::string &id, int ms) {
    return test_wait([&] { return ended(c, id) >= 0; }, ms);
}

TEST_F(SmtpLoop, DeliversThroughTheSessionHook) {
    scripted_t srv;
    connector_t *c = outgoing(smtp_name("loop"), srv.peer.port());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, smtp_qe("a@b.example", "c@d.example", "one", "L1"));
    queue(c, smtp_qe("a@b.example", "c@d.example", "two", "L2"));
    ASSERT_TRUE(wait_end(c, "L1", 8000));
    ASSERT_TRUE(wait_end(c, "L2", 8000));
    EXPECT_EQ(ended(c, "L1"), 1);
    EXPECT_EQ(ended(c, "L2"), 1);
    // One session, one EHLO, two mails.
    EXPECT_EQ(srv.peer.connections(), 1);
    EXPECT_EQ(srv.script.count("EHLO"), 1);
    EXPECT_EQ(srv.script.count("DATA"), 2);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    EXPECT_TRUE(srv.script.saw("QUIT"));
}

TEST_F(SmtpLoop, DeferredHeldAndRetriedRefusedFailed) {
    scripted_t srv;
    srv.script.set_once("RCPT", "451 4.3.0 try later\r\n");
    connector_t *c = outgoing(smtp_name("retry"), srv.peer.port());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    auto t0 = std::chrono::steady_clock::now();
    queue(c, smtp_qe("a@b.example", "c@d.example", "later", "R1"));
    ASSERT_TRUE(wait_end(c, "R1", 10000));
    EXPECT_EQ(ended(c, "R1"), 1);
    // Held for the (shortened) hold before the second try.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(srv.script.count("RCPT"), 2);
    EXPECT_EQ(srv.script.count("RSET"), 1);

    srv.script.set_once("RCPT", "550 5.1.1 no such user\r\n");
    queue(c, smtp_qe("a@b.example", "x@d.example", "never", "R2"));
    ASSERT_TRUE(wait_end(c, "R2", 8000));
    EXPECT_EQ(ended(c, "R2"), 3);
    EXPECT_EQ(srv.script.count("RCPT"), 3);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

TEST_F(SmtpLoop, FailedRsetDropsTheConnection) {
    scripted_t srv;
    srv.script.set_once("MAIL", "550 5.7.1 no\r\n");
    srv.script.set_once("RSET", "");
    connector_t *c = outgoing(smtp_name("rset"), srv.peer.port());
    smtp_timing.reply_ms = 500;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, smtp_qe("a@b.example", "c@d.example", "x", "S1"));
    ASSERT_TRUE(wait_end(c, "S1", 8000));
    EXPECT_EQ(ended(c, "S1"), 3);
    queue(c, smtp_qe("a@b.example", "c@d.example", "y", "S2"));
    ASSERT_TRUE(wait_end(c, "S2", 8000));
    EXPECT_EQ(ended(c, "S2"), 1);
    EXPECT_EQ(srv.peer.connections(), 2);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

// The total queue limit counts what the lists hold: a mail written to the
// server and awaiting its answer is in none, so one more fits. Cut before
// the answer, the mail's entry is listed again and counts once more, and
// what the lists hold beyond the limit is refused again.
TEST_F(SmtpLoop, MailAwaitingItsAnswerLeavesTheTotalQueueSize) {
    scripted_t srv;
    srv.script.set_final("");  // the mail's answer never comes
    smtp_timing.data_reply_ms = 30000;
    connector_t *c = outgoing(smtp_name("count"), srv.peer.port());
    connector_setflags(c, 0, CONNECTOR_F0_HOLD);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    const int before = connectors_queuedsize();
    queue(c, smtp_qe("a@b.example", "c@d.example", "one", "C1"));
    queue(c, smtp_qe("a@b.example", "c@d.example", "two", "C2"));
    const int64_t saved = maxtotalqueuesize;
    maxtotalqueuesize = before + 1;
    auto counted = [&](int n) {
        return test_wait([&] { return connectors_queuedsize() - before == n; }, 5000);
    };
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 1);
    connector_clearflags(c, 0, CONNECTOR_F0_HOLD);
    connector_wakeup(c, 0);
    // C1 awaits its answer; C2 stays listed behind the one instance.
    EXPECT_TRUE(counted(1));
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 0);
    connector_setflags(c, 0, CONNECTOR_F0_HOLD);  // the retried one stays listed
    srv.peer.close_all();
    EXPECT_TRUE(counted(2));
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 1);
    maxtotalqueuesize = saved;
    EXPECT_TRUE(test_stop_threads(c, 8000));
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    EXPECT_EQ(ended(c, "C1"), -1);
    EXPECT_EQ(srv.script.count("DATA"), 1);
}

// The limiter's clock and sleep, stood in for: a sleep moves the clock.
std::atomic<long> fake_ms{1000000};
std::atomic<long> slept_ms{0};
void fake_now(struct timeval *tv) {
    const long ms = fake_ms.load();
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}
void fake_sleep(int ms) {
    slept_ms += ms;
    fake_ms += ms;
}

// THROUGHPUT_OUT holds outgoing mail too: each mail written takes a slot of
// the connector's send limiter, so at one mail a second three mails to a
// real SMTP server wait two seconds (on the limiter's clock), and the
// instance leaves a profiling record for each.
TEST_F(SmtpLoop, SendLimiterTakesOneSlotPerMail) {
    aiosmtpd_peer peer({});
    ASSERT_GT(peer.port(), 0);
    throttle_test_hooks = {fake_now, fake_sleep};
    slept_ms = 0;
    // Lives as long as the test connector (the program).
    static throttle_t *limiter = throttle_create(-1, 1);
    connector_t *c = outgoing(smtp_name("limit"), peer.port(),
                              [](connector_settings_t *d) { d->throttle = limiter; });
    std::string text;
    {
        log_lines log;
        profiling_setvalues(1, 0);
        ASSERT_EQ(connector_register_outgoing(c), 0);
        for (const char *id : {"T1", "T2", "T3"})
            queue(c, smtp_qe("a@b.example", "c@d.example", "x", id));
        for (const char *id : {"T1", "T2", "T3"}) ASSERT_TRUE(wait_end(c, id, 8000)) << id;
        EXPECT_TRUE(test_stop_threads(c, 8000));
        text = log.stop();
    }
    profiling_setvalues(0, 0);
    throttle_test_hooks = {nullptr, nullptr};
    EXPECT_EQ(peer.mails().size(), 3u);
    EXPECT_EQ(slept_ms.load(), 2000);
    for (const char *id : {"T1", "T2", "T3"})
        EXPECT_NE(text.find(std::string(" on: sending message ") + id + " on "), std::string::npos)
            << id << text;
}

// The AUTH lines show the mask where the credentials stand; a short
// password leaves the rest of the lines (the connector's name) as they are.
TEST_F(SmtpLoop, PasswordsStayOutOfTheLogs) {
    const struct {
        const char *password, *base64, *base64_upper;
    } cases[] = {{"s3cret", "czNjcmV0", "CZNJCMV0"}, {"p", "cA==", "CA=="}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.password);
        scripted_t srv;
        srv.script.set_ehlo("250-localhost\r\n250 AUTH PLAIN LOGIN\r\n");
        srv.script.set_once("AUTH", "334 VXNlcm5hbWU6\r\n");
        srv.script.answer("AUTH", "235 ok\r\n");
        // The user and password lines of LOGIN.
        srv.script.set_once("YM9I", "334 UGFzc3dvcmQ6\r\n");
        srv.script.set_once(k.base64_upper, "235 ok\r\n");
        log_lines log;
        const char *password = k.password;
        connector_t *c =
            outgoing(smtp_name("pwlog"), srv.peer.port(), [password](connector_settings_t *d) {
                d->xauth = xstrdup("LOGIN");
                d->authusername = xstrdup("bob");
                d->authpassword = xstrdup(password);
                d->loglevel = XLOG_DEBUG2;
            });
        connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, smtp_qe("a@b.example", "c@d.example", "x", "P1"));
        ASSERT_TRUE(wait_end(c, "P1", 8000));
        EXPECT_EQ(ended(c, "P1"), 1);
        EXPECT_TRUE(test_stop_threads(c, 8000));
        // Every file the log service wrote (the PDU log among them) and
        // what it echoed.
        logserver_flush();
        std::string files;
        if (!log.dir().empty()) {
            for (const auto &e : std::filesystem::directory_iterator(log.dir())) {
                std::ifstream f(e.path());
                std::stringstream ss;
                ss << f.rdbuf();
                files += ss.str();
            }
        }
        std::string text = log.stop() + files;
        EXPECT_NE(text.find("Write AUTH LOGIN"), std::string::npos) << text;
        EXPECT_NE(text.find("Write ***"), std::string::npos);
        EXPECT_NE(text.find(std::string(c->name) + ",0)"), std::string::npos) << text;
        EXPECT_TRUE(srv.script.saw(k.base64));
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find(k.base64), std::string::npos);
        EXPECT_EQ(text.find("Ym9i"), std::string::npos);
    }
}

// The scripted server, or a real one (aiosmtpd) with STARTTLS.
struct kept_server {
    std::unique_ptr<scripted_t> scripted;
    std::unique_ptr<aiosmtpd_peer> real;
    int port() const { return scripted ? scripted->peer.port() : real->port(); }
    // Its idle time-out: the session ends, after a parting reply when given.
    void end_session(const std::string &parting) {
        if (real) {
            real->close_sessions();
            return;
        }
        if (!parting.empty()) scripted->peer.send_raw(parting);
        scripted->peer.close_all();
    }
    int mails() {
        return scripted ? scripted->script.count("DATA") : static_cast<int>(real->mails().size());
    }
    // The real server's count is of the sessions that carried a mail.
    int sessions() {
        if (scripted) return scripted->peer.connections();
        std::set<int> ports;
        for (const received_mail_t &m : real->mails()) ports.insert(m.client_port);
        return static_cast<int>(ports.size());
    }
};

// A mail server's idle time-out ends the connection the instance keeps
// while it waits for work, silently or with a parting 421, plain or after
// STARTTLS: the next mail goes out on a new connection and is delivered at
// its one try (no retry is allowed), the close counts no failed attempt,
// and no mail reaches the server twice. A connection the server keeps
// serves the next mail too.
TEST_F(SmtpLoop, ConnectionTheServerEndedWhileIdleIsNotReused) {
    std::unique_ptr<tls_pki_t, void (*)(tls_pki_t *)> pki(tls_pki_create(), tls_pki_free);
    ASSERT_NE(pki, nullptr);
    // The test connectors' settings keep it as long as they live (the
    // program).
    sslinfo_t *tls = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    ASSERT_NE(tls, nullptr);
    const struct {
        const char *name;
        bool starttls;
        bool ends;
        const char *parting;
    } rows[] = {
        {"closed", false, true, ""},
        {"421 then closed", false, true, "421 4.4.2 gw.example idle timeout\r\n"},
        {"kept", false, false, ""},
        {"STARTTLS closed", true, true, ""},
        {"STARTTLS kept", true, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        kept_server srv;
        if (r.starttls)
            srv.real = std::make_unique<aiosmtpd_peer>(std::vector<std::string>{
                "--tls", pki->path("server.crt"), pki->path("server.key")});
        else
            srv.scripted = std::make_unique<scripted_t>();
        ASSERT_GT(srv.port(), 0);
        const bool starttls = r.starttls;
        connector_t *c =
            outgoing(smtp_name("idle"), srv.port(), [starttls, tls](connector_settings_t *d) {
                d->qemaxtries = 1;
                if (starttls) {
                    d->tls = 2;
                    d->sslinfo = tls;
                }
            });
        ASSERT_EQ(connector_register_outgoing(c), 0);
        connectorchild_t *cc = connector_getchild(c, 0);
        queue(c, smtp_qe("a@b.example", "c@d.example", "first", "I1"));
        ASSERT_TRUE(wait_end(c, "I1", 8000));
        EXPECT_EQ(ended(c, "I1"), 1);
        if (r.ends) {
            srv.end_session(r.parting);
            ASSERT_TRUE(test_wait([&] { return smtp_server_spoke(cc); }, 5000));
        }
        svcjournal_take();
        queue(c, smtp_qe("a@b.example", "c@d.example", "second", "I2"));
        ASSERT_TRUE(wait_end(c, "I2", 8000));
        EXPECT_EQ(ended(c, "I2"), 1);
        // Its one try went to the server: never given back for a retry,
        // and every event of the mail a success.
        EXPECT_TRUE(svcjournal_find(std::string("retryqe (") + c->name + ",0) I2").empty());
        for (const std::string &l : svcjournal_find(std::string("event (") + c->name + ",0) ")) {
            const size_t at = l.find(" I2 0x");
            if (at != std::string::npos) {
                EXPECT_NE(strtol(l.c_str() + at + 6, nullptr, 16) & LOGDATA_OK, 0) << l;
            }
        }
        EXPECT_EQ(srv.mails(), 2);
        EXPECT_EQ(srv.sessions(), r.ends ? 2 : 1);
        EXPECT_TRUE(test_stop_threads(c, 8000));
        EXPECT_EQ(cc->failedconnects, 0);
    }
}

// A server that closes every connection it accepts is no idle close: the
// connection is a failed attempt, paced by the instance's rest, and the
// mail waits, untried, for a server that takes it.
TEST_F(SmtpLoop, ServerThatClosesAtOnceIsAFailedAttempt) {
    scripted_t srv;
    srv.peer.set_refuse(true);
    connector_t *c = outgoing(smtp_name("refused"), srv.peer.port(),
                              [](connector_settings_t *d) { d->qemaxtries = 1; });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    queue(c, smtp_qe("a@b.example", "c@d.example", "later", "F1"));
    ASSERT_TRUE(test_wait([&] { return cc_getstate(cc) == ZUVTHREADSTATE_ERROR; }, 8000));
    EXPECT_GE(srv.peer.connections(), 1);
    EXPECT_EQ(ended(c, "F1"), -1);
    srv.peer.set_refuse(false);
    ASSERT_TRUE(wait_end(c, "F1", 8000));
    EXPECT_EQ(ended(c, "F1"), 1);
    EXPECT_EQ(srv.script.count("DATA"), 1);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

}  // namespace
