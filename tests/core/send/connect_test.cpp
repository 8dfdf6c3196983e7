// Connecting and disconnecting an instance on 127.0.0.1: source ports, the
// ERROR rest, SIMULATE, URL alternatives, MX walks, greetings, TLS against
// openssl s_server, the disconnect's hand-back, the interruptible read, retry
// schemes and the handling of failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/time.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "message/message.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "daemon/vornd.h"
#include "foundation/dns.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "core/load/connload.h"
#include "foundation/ssl.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "core/support/conntest.h"
#include "core/support/scriptpeer.h"
#include "ports.h"
#include "sessions/sessions.h"
#include "tlspki.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;

using clk = std::chrono::steady_clock;

// Uses the steady clock, so a step of the wall clock during a test cannot change a measured time.
long ms_since(clk::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t).count());
}

size_t count_prefix(const std::string &prefix) {
    return svcjournal_find(prefix).size();
}

size_t count_text(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// A bound, listening or closed socket decides; this only finds a port that
// was free a moment ago.
int bind_port(int port) {
    // With port 0 the system picks a free port and getsockname tells which. With any other port
    // the result is that same number, or -1 if it is taken. The socket is closed before the
    // return, so nothing reserves the port for the caller.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return rc == 0 ? ntohs(a.sin_port) : -1;
}

// Three consecutive free ports.
int free_run(int n) {
    // Starts from a port the system offers and probes the ones after it: with n = 3 and 40000
    // offered, 40001 and 40002 must be free as well. A run that would pass 65535 or meets a taken
    // port is dropped. After 50 tries the result is -1, which callers have to check.
    for (int tries = 0; tries < 50; tries++) {
        int base = bind_port(0);
        if (base <= 0 || base + n > 65535) continue;
        bool ok = true;
        for (int i = 1; i < n && ok; i++) ok = bind_port(base + i) == base + i;
        if (ok) return base;
    }
    return -1;
}

QE *make_qe(const std::string &id, int msgtype = 0) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    // A type of 0 leaves the option out, so the entry looks like an ordinary message that never
    // had a type set.
    if (msgtype != 0) qe_option_replaceint(qe, QSP_KW_MSGTYPE, msgtype);
    return qe;
}

// Shortens the global connect timing for as long as the object lives. The saved copy is made by
// the member initialiser, which runs before the constructor's body overwrites the global, so the
// destructor restores the real values.
struct fast_connect {
    connect_timing_t saved = connect_timing;
    fast_connect() { connect_timing = {1, 2, 5, 20}; }
    ~fast_connect() { connect_timing = saved; }
};

// Returns just after the session loop's monotonic clock began a second,
// while the coarse clock may still show the second before.
void await_second_start() {
    struct timeval tv;
    get_timing_tv(&tv);
    const time_t second = tv.tv_sec;
    const long left_us = 1000000L - tv.tv_usec;
    // Sleeps to about 2 ms before the end of the second and polls the rest, as a sleep may
    // overshoot. With 400000 microseconds gone, 600000 are left and 598000 of them are slept.
    if (left_us > 2000) std::this_thread::sleep_for(std::chrono::microseconds(left_us - 2000));
    do get_timing_tv(&tv);
    while (tv.tv_sec == second);
}

// A connector whose instances no thread runs: the test takes the steps of
// the instance's thread itself.
struct Conn {
    connector_t *c;
    connectorchild_t *cc;
    connectorthread_t *ct;
    std::string nameno;
    // The settings below are defaults for the tests: a retry after 1 s, and a rest of 2 s after 3
    // failures in a row. The test's own fill runs last and can override each of them. An empty url
    // leaves the connector's address as test_connector made it.
    Conn(const std::string &name, const std::string &url, const settings_fill_t &fill = {},
         int type = OUT, int instances = 1) {
        c = test_connector(name, type, instances, [&](connector_settings_t *d) {
            d->retrytime = 1;
            d->maxfailedconnects = 3;
            d->maxfailedsleep = 2;
            d->opsentexpires = 2;
            d->loglevel = XLOG_DEBUG2;
            if (fill) fill(d);
        });
        if (!url.empty()) {
            // The old address belongs to the connector and has to be freed before it is replaced.
            url_free(c->full_url);
            c->full_url = url_create(url.c_str());
        }
        cc = connector_createchild(c);
        // The form in which log lines and journal entries name the instance, so tests can search
        // for it.
        nameno = "(" + name + "," + std::to_string(cc->instance) + ")";
        ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
    }
    int connect() {
        ct_update(ct);
        return connector_connect_ct(ct);
    }
    list_t *queue() { return connector_getqueue_for(c, 1, nullptr, nullptr); }
    // Whole seconds until the connector may connect again, zero or less when nothing holds it.
    // Only the seconds are subtracted, so a hold of 2 s reads as 1 once the clock has passed into
    // the next second. That is why the tests accept one second less than the setting.
    int held_secs() {
        // The hold time is shared with the connector's threads, so it is copied under its lock and
        // compared after the unlock.
        mutex_lock(c->reroutelock);
        time_t until = c->holduntil.tv_sec;
        mutex_unlock(c->reroutelock);
        struct timeval now;
        gettimeofday(&now, nullptr);  // hold-until: wall clock without TIME_OFFSET
        return static_cast<int>(until - now.tv_sec);
    }
    // The order matters: the disconnect can put the current entry back on the queue, so the queue
    // is emptied last, or that entry would be left behind.
    ~Conn() {
        connector_disconnect(cc);
        connectorthread_free(ct);
        while (QE *qe = static_cast<QE *>(list_extractfirst(queue()))) qe_free2(qe, 0);
    }
};

class Connect : public ::testing::Test {
protected:
    // Connector threads, driver and journal are shared by the whole process, so each test begins
    // by resetting them.
    void SetUp() override {
        testsupport_init();
        testdriver_reset();
        svcjournal_take();
    }
    // The fixture object is made anew for each test, so the short timing is set and restored
    // around every one of them.
    fast_connect fast_;
};

// --- connecting ---------------------------------------------------------------------

TEST_F(Connect, SourcePortIsBasePlusInstance) {
    scriptpeer_t peer;
    // Three ports in a row, because instance after instance takes the next one: base, base + 1 and
    // base + 2.
    int base = free_run(3);
    ASSERT_GT(base, 0);
    std::string url = "127.0.0.1:" + std::to_string(peer.port());
    Conn first("conn_srcport", url, [base](connector_settings_t *d) {
        qsp_option_addint(&d->oh_default, QSP_KW_TCPSOURCEPORT, base);
    });
    connectorchild_t *more[2];
    connectorthread_t *cts[2];
    for (int i = 0; i < 2; i++) {
        more[i] = connector_createchild(first.c);
        cts[i] = connectorthread_create(more[i], CT_OUTGOING);
        ct_update(cts[i]);
    }
    ASSERT_EQ(first.connect(), 0);
    for (auto *ct : cts) ASSERT_EQ(connector_connect_ct(ct), 0);
    // Every connection sends a line when it opens, and the peer records the client port with it.
    // The ports can be compared only after all three lines have arrived.
    ASSERT_TRUE(peer.wait_lines(3, 3000));
    std::set<int> ports;
    for (auto &l : peer.lines()) ports.insert(l.client_port);
    // Comparing sets also shows that no port was used twice, since a double would leave fewer than
    // three members.
    EXPECT_EQ(ports, (std::set<int>{base, base + 1, base + 2}));
    for (int i = 0; i < 2; i++) {
        // The destructor of the first object disconnects only its own child, so the two extra ones
        // are taken down here while the connector is still in use.
        connector_disconnect(more[i]);
        connectorthread_free(cts[i]);
    }
}

TEST_F(Connect, ErrorStateRestsWithoutAnAttempt) {
    scriptpeer_t peer;
    Conn k("conn_rest", "127.0.0.1:" + std::to_string(peer.port()));
    cc_setstate(k.cc, ZUVTHREADSTATE_ERROR);
    // Puts the end of the rest 30 s ahead, on the clock that get_timing_secs reads.
    k.cc->maxfailedtime = get_timing_secs(nullptr) + 30;
    auto t0 = clk::now();
    EXPECT_EQ(k.connect(), -1);
    // The call does not return at once but pauses for a moment, so a thread that calls again and
    // again does not spin.
    EXPECT_GE(ms_since(t0), 20);
    EXPECT_EQ(peer.connections(), 0);
    // Once the rest is over the instance connects.
    k.cc->maxfailedtime = get_timing_secs(nullptr) - 1;
    EXPECT_EQ(k.connect(), 0);
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_CONNECTED);
    EXPECT_TRUE(test_wait([&] { return peer.connections() == 1; }, 2000));
}

TEST_F(Connect, SimulateTwoIsBoundWithoutAConnection) {
    scriptpeer_t peer;
    Conn k("conn_sim", "127.0.0.1:" + std::to_string(peer.port()),
           [](connector_settings_t *d) { d->simulate = 2; });
    EXPECT_EQ(k.connect(), 0);
    // The instance counts as bound and as in use although it has no valid descriptor. Code that
    // asks for the connection must therefore not conclude from the state that there is one.
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_BOUND);
    EXPECT_EQ(fb_isvalid(k.cc->FD), 0);
    int inuse = 0;
    connector_instances_inuse(k.c, &inuse, nullptr);
    EXPECT_EQ(inuse, 1);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(Connect, SecondAlternativeAnswersAfterTheFirstRefuses) {
    scriptpeer_t peer;
    // Holds a port on which connections are refused for as long as the object lives, so the first
    // alternative fails in the same way each time.
    vorntest::refused_port down;
    const int dead = down.port();
    // The leading bar starts a list of alternatives. They are tried in order, and the connect as a
    // whole succeeds with the first one that answers.
    Conn k("conn_alt",
           "|127.0.0.1:" + std::to_string(dead) + "|127.0.0.1:" + std::to_string(peer.port()));
    log_lines log;
    int rc = k.connect();
    std::string text = log.stop();
    ASSERT_EQ(rc, 0) << text;
    EXPECT_TRUE(test_wait([&] { return peer.connections() == 1; }, 2000));
    // The remote port can be replaced by the instance at a connect, so it is read and copied under
    // the user lock.
    mutex_lock(k.cc->userlock);
    std::string port = k.cc->remoteport != nullptr ? k.cc->remoteport : "";
    mutex_unlock(k.cc->userlock);
    EXPECT_EQ(port, std::to_string(peer.port()));
    // The refusal is an ERR line of the event log naming the host, and a
    // failed connection line of the PDU log.
    std::string refused = std::to_string(ECONNREFUSED);
    EXPECT_EQ(count_text(text, "CONNECT ERR (info=\"" + refused + " 127.0.0.1\")"), 1u) << text;
    EXPECT_NE(text.find("Connection to 127.0.0.1:" + std::to_string(dead) + " failed with errno " +
                        refused),
              std::string::npos)
        << text;
}

// RETRYTIME paces the attempts, not the address's breaker: once the rest
// after a refusal is over, the instance really tries again, each attempt is
// one event line naming the address, and a centre that listens again is
// connected at the next attempt. No line claims that the address is paused.
TEST_F(Connect, RefusedAddressIsTriedAtEveryConnect) {
    // Bound but not listening: every attempt is refused until listen().
    int centre = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the system chooses one. It belongs to this socket from now on
    // and stays the same when listen() is called later.
    ASSERT_EQ(bind(centre, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(centre, reinterpret_cast<sockaddr *>(&a), &len), 0);
    Conn k("conn_again", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    log_lines log;
    periodic_init();  // summarised warnings are written as in the daemon
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(k.connect(), -1);
        EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_ERROR);
        // Moves the end of the rest into the past instead of waiting for it. Otherwise the next
        // connect would return -1 from the ERROR state without an attempt, and the count of
        // refusals would be short.
        k.cc->maxfailedtime = get_timing_secs(nullptr) - 1;  // the rest is over
    }
    ASSERT_EQ(listen(centre, 4), 0);
    EXPECT_EQ(k.connect(), 0);
    std::string text = log.stop();
    periodic_clear();
    pollfd p{centre, POLLIN, 0};
    // The system completes the handshake for a listening socket by itself, so the connection is
    // already waiting here although accept() has not been called.
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "no connection reached the centre";
    int peer = accept(centre, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    if (peer >= 0) close(peer);
    close(centre);
    const std::string refused = std::to_string(ECONNREFUSED);
    // The two counts together say that there were three failures and that each of them names this
    // address. A fourth line of another kind would raise only the first count.
    EXPECT_EQ(count_text(text, "CONNECT ERR"), 3u) << text;
    EXPECT_EQ(count_text(text, "CONNECT ERR (info=\"" + refused + " 127.0.0.1\")"), 3u) << text;
    // No log line claims a pause of the address: none was kept.
    EXPECT_EQ(count_text(text, "is not working correctly"), 0u) << text;
}

// A mail domain whose three mail servers refuse: built by hand, as the
// resolver would leave it.
domaininfo_t *dead_domain(const char *name, int port) {
    // The domain comes back locked and stays so while its records are replaced, so no other thread
    // can see a half-built list.
    domaininfo_t *d = dns_getlockeddomain(name, std::to_string(port).c_str());
    pbuf_clear(d->records);
    auto *rec = static_cast<mx_record_t *>(calloc(1, sizeof(mx_record_t)));
    rec->name = strdup("mx.dead.test");
    // An hour ahead, so that the record does not expire during the test.
    rec->valid_until = time(nullptr) + 3600;
    // The list frees its members with free(), which is why each address record comes from calloc.
    rec->a_records = pbuf_create(4, 0, free);
    for (int i = 0; i < 3; i++) {
        auto *ip = static_cast<ip_record_t *>(calloc(1, sizeof(ip_record_t)));
        auto *sin = reinterpret_cast<sockaddr_in *>(&ip->addr);
        // Only family and address are filled in. The port is left at zero, and the test expects
        // the attempts to go to the port that was given with the domain name.
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each address points back to the mail server record it belongs to.
        ip->mx_record = rec;
        pbuf_append(rec->a_records, ip);
    }
    pbuf_append(d->records, rec);
    dns_domainunlock(d);
    return d;
}

TEST_F(Connect, MxWithEveryServerDeadDisablesTheDomain) {
    dns_init_values();
    Conn k("conn_mx", "");
    connector_setflags(k.c, 0, CONNECTOR_F0_MX);
    vorntest::refused_port refused;
    const int port = refused.port();
    domaininfo_t *d = dead_domain("dead.test", port);
    // The instance now uses the domain. On failure it clears its own pointer, but the domain
    // itself lives on, so the test can still read its state through d.
    k.cc->domaininfo = d;
    log_lines log;
    EXPECT_EQ(k.connect(), -1);
    std::string text = log.stop();
    char line[256];
    // The expected line holds the domain's own retry time and not the connector's setting.
    snprintf(line, sizeof line, connect_msg::DOMAIN_DEAD, "ct_make_connection", k.nameno.c_str(),
             "dead.test", d->retrytime);
    EXPECT_EQ(count_text(text, line), 1u) << text;
    // Each of the three was tried and logged once.
    EXPECT_EQ(count_text(text, "Connection to 127.0.0.1:" + std::to_string(port) +
                                   " failed with QSP error 13"),
              3u)
        << text;
    EXPECT_EQ(k.cc->domaininfo, nullptr);  // released on failure
    // The hold time of a domain is shared by all who use it, so it is read under the domain's
    // lock.
    dns_domainlock(d);
    EXPECT_GT(d->holduntil, get_timing_secs(nullptr));  // the domain rests
    dns_domainunlock(d);
}

TEST_F(Connect, LoginEntryIsDetachedWhateverTheLoginGives) {
    // Runs once with a login that succeeds and once with one that fails, as the entry has to be
    // gone in both cases.
    for (bool login_fails : {false, true}) {
        scriptpeer_t peer;
        std::string name = login_fails ? "conn_login_bad" : "conn_login_ok";
        Conn k(name, "127.0.0.1:" + std::to_string(peer.port()),
               [login_fails](connector_settings_t *d) {
                   if (login_fails)
                       d->hooks.func_login = [](connectorthread_t *, QE *) { return 7; };
               });
        // Makes the login entry the instance's current one, which is where the connect finds the
        // entry that caused it.
        cc_swap_qe(k.cc, make_qe("L1", QSP_MSGTYPE_LOGIN));
        EXPECT_EQ(k.connect(), login_fails ? -1 : 0);
        mutex_lock(k.cc->queuelock);
        EXPECT_EQ(k.cc->qe, nullptr) << name;
        mutex_unlock(k.cc->queuelock);
        // Freed, not queued or retried: it only opened the session.
        EXPECT_EQ(list_size(k.queue()), 0) << name;
        EXPECT_EQ(count_prefix("retryqe " + k.nameno), 0u) << name;
    }
}

TEST_F(Connect, FailedLoginGivesTheCausingEntryBackUntried) {
    scriptpeer_t peer;
    Conn k("conn_login_fail", "127.0.0.1:" + std::to_string(peer.port()),
           [](connector_settings_t *d) {
               d->hooks.func_login = [](connectorthread_t *, QE *) { return 7; };
           });
    // An ordinary message this time. The failed login is not the message's fault, so it returns to
    // the queue and its number of tries stays 0.
    cc_swap_qe(k.cc, make_qe("M1"));
    EXPECT_EQ(k.connect(), -1);
    // The entry taken from the queue is used right away, so an empty queue has to end the test
    // here.
    ASSERT_EQ(list_size(k.queue()), 1);
    auto *qe = static_cast<QE *>(list_extractfirst(k.queue()));
    EXPECT_EQ(qe->tries, 0);
    qe_free2(qe, 0);
    EXPECT_EQ(k.cc->lastcommand, CONNECTOR_EVENT_LOGIN);
    // The 7 is what the login hook returned; it is kept as the instance's last error together with
    // the login event.
    EXPECT_EQ(k.cc->lasterror, 7);
}

// --- greeting and TLS ---------------------------------------------------------------

TEST_F(Connect, WaitForGreeting) {
    // Three answers to a connector that waits for READY: a greeting that holds the word, none at
    // all, and 300000 bytes without it. The last case makes sure that a peer which keeps sending
    // cannot hold the connect open.
    struct Case {
        const char *what;
        std::string greeting;
        int rc;
    } cases[] = {
        {"found", "220 vorn test READY", 0},
        {"missing", "", -1},
        {"other bytes streamed", std::string(300000, 'x'), -1},
    };
    int n = 0;
    for (const auto &c : cases) {
        scriptpeer_t peer;
        peer.set_greeting(c.greeting);
        // A number in the name gives each case a connector of its own, so the failures of one do
        // not count for the next.
        std::string name = "conn_waitfor" + std::to_string(n++);
        Conn k(name, "127.0.0.1:" + std::to_string(peer.port()),
               [](connector_settings_t *d) { d->waitfor = xstrdup("READY"); });
        log_lines log;
        auto t0 = clk::now();
        EXPECT_EQ(k.connect(), c.rc) << c.what;
        std::string text = log.stop();
        // Both kinds of failure must be over within three seconds, which the shortened timing of
        // the fixture allows.
        EXPECT_LT(ms_since(t0), 3000) << c.what;
        char line[256];
        snprintf(line, sizeof line, connect_msg::WAITFOR_FAILED, "connector_connect2",
                 k.nameno.c_str(), "READY");
        EXPECT_EQ(count_text(text, line), c.rc == 0 ? 0u : 1u) << c.what;
        EXPECT_EQ(cc_getstate(k.cc) == ZUVTHREADSTATE_CONNECTED, c.rc == 0) << c.what;
    }
}

class ConnectTls : public Connect {
protected:
    // The certificates are made once for all tests of this class, since creating keys is slow. The
    // pointer is static because the suite functions run without a fixture object.
    static void SetUpTestSuite() { pki = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki);
        pki = nullptr;
    }
    static tls_pki_t *pki;
};
tls_pki_t *ConnectTls::pki = nullptr;

TEST_F(ConnectTls, CertificateDecides) {
    ASSERT_NE(pki, nullptr);
    // The same client settings meet two servers that differ only in their certificate, so a
    // different result can come only from the check of that certificate.
    for (const char *cert : {"server", "wrong"}) {
        bool good = strcmp(cert, "server") == 0;
        std::unique_ptr<openssl_child> server(tls_start_server(*pki, cert));
        std::string port = server->accept_port();
        ASSERT_FALSE(port.empty());
        std::string ca = pki->path("ca.pem");
        Conn k(std::string("conn_tls_") + cert, "127.0.0.1:" + port,
               [&ca](connector_settings_t *d) {
                   // Only the authority's certificate is given, so the client presents none of its
                   // own and checks the server against this authority.
                   d->sslinfo = ssl_init(nullptr, nullptr, ca.c_str(), 0);
                   // Registers the TLS settings with the connector's settings, together with the
                   // function that frees them, so the test must not free them itself.
                   connector_settings_own(d, d->sslinfo, [](void *p) {
                       sslinfo_free(static_cast<sslinfo_t *>(p));
                   });
               });
        k.c->full_url->ssl = 1;  // what a TLS connector's address gets
        log_lines log;
        EXPECT_EQ(k.connect(), good ? 0 : -1) << cert;
        std::string text = log.stop();
        // Starts at -1, a count that cannot occur, so a call that left the variable alone would
        // fail in both branches.
        int inuse = -1;
        connector_instances_inuse(k.c, &inuse, nullptr);
        if (good) {
            EXPECT_EQ(inuse, 1);
            EXPECT_NE(text.find("using SSL protocol `"), std::string::npos) << text;
            // The login went over TLS.
            EXPECT_TRUE(server->wait_for("LOGIN"));
        } else {
            EXPECT_EQ(inuse, 0);  // unregistered
            EXPECT_EQ(fb_isvalid(k.cc->FD), 0);
            EXPECT_NE(text.find("Connection to 127.0.0.1:" + port + " failed with QSP error 13"),
                      std::string::npos)
                << text;
            EXPECT_EQ(k.cc->lasterror, 13);
        }
    }
}

// --- disconnecting ------------------------------------------------------------------

TEST_F(Connect, RefreshSleepHoldsNewConnections) {
    // A global setting, so it is put back to 0 right after the disconnect that reads it. Left at
    // 3, it would delay the tests that follow.
    refresh_sleep = 3;
    Conn k("conn_refresh_sleep", "", {}, IN);
    // There is no connection here, so the instance is registered by hand; the disconnect then
    // treats it as a session that was up.
    cc_register_instance(k.cc);
    connector_disconnect(k.cc);
    refresh_sleep = 0;
    int held = k.held_secs();
    // The hold is 3 s, but it reads as 2 if the clock moves on to the next second before it is
    // looked at.
    EXPECT_GE(held, 2);
    EXPECT_LE(held, 3);
}

TEST_F(Connect, DisconnectEventOnlyWhenRegistered) {
    scriptpeer_t peer;
    Conn k("conn_disc_event", "127.0.0.1:" + std::to_string(peer.port()));
    log_lines log;
    // Three disconnects surround a single connect. Only the second finds a registered instance, so
    // only that one may log an event.
    connector_disconnect(k.cc);  // never connected
    ASSERT_EQ(k.connect(), 0);
    connector_disconnect(k.cc);
    connector_disconnect(k.cc);  // already down
    std::string text = log.stop();
    EXPECT_EQ(count_text(text, "Disconnected from 127.0.0.1"), 1u) << text;
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_IDLE);
    EXPECT_TRUE(test_wait([&] { return peer.connections() == 1; }, 2000));
}

TEST_F(Connect, CurrentEntryIsHandedOnOnce) {
    scriptpeer_t peer;
    Conn k("conn_disc_current", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    // Without records the disconnect itself retries it.
    cc_swap_qe(k.cc, make_qe("C1"));
    connector_disconnect(k.cc);
    // The journal shows that the message went through the retry path, and the queue that it ended
    // up there once.
    EXPECT_EQ(count_prefix("retryqe " + k.nameno + " C1"), 1u);
    EXPECT_EQ(list_size(k.queue()), 1);
    while (QE *qe = static_cast<QE *>(list_extractfirst(k.queue()))) qe_free2(qe, 0);
    // With a unit still pending, the records own it: the flush gives it
    // back and the disconnect does not, so it is queued once.
    ASSERT_EQ(k.connect(), 0);
    // The entry is now reachable twice: as the instance's current entry and through the pending
    // record built below. If both paths gave it back, the message would be sent twice.
    QE *qe = make_qe("C2");
    cc_swap_qe(k.cc, qe);
    oppending_t *op = oppending_create();
    op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE;
    op->qepdu = qepdu_create();
    op->qepdu->qe = qe;
    // The pending list is shared with the reader, so it is changed only under its lock.
    mutex_lock(k.cc->pending_messages_lock);
    pbuf_append(k.cc->pending_messages, op);
    mutex_unlock(k.cc->pending_messages_lock);
    connector_disconnect(k.cc);
    EXPECT_EQ(list_size(k.queue()), 1);
    mutex_lock(k.cc->queuelock);
    EXPECT_EQ(k.cc->qe, nullptr);
    mutex_unlock(k.cc->queuelock);
}

// --- interruptible read ---------------------------------------------------------------

// A connected pair on 127.0.0.1: the instance's handle and the peer's socket.
struct Pair {
    int peer = -1;
    // Connects before accept() is called; with a backlog of 1 the system completes the handshake
    // on its own. The listening socket has done its work after that and is closed. The instance
    // takes over the client's descriptor, so this object closes only the peer's end.
    Pair(connectorchild_t *cc) {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(l, 1);
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
        int fd = tcp_make_connection("127.0.0.1", std::to_string(ntohs(a.sin_port)).c_str());
        peer = accept(l, nullptr, nullptr);
        close(l);
        cc_new_connection(cc, fd);
    }
    ~Pair() {
        // A test that closes the peer itself sets it to -1, so that the descriptor is not closed a
        // second time.
        if (peer >= 0) close(peer);
    }
};

TEST_F(Connect, InterruptibleReadCountsFromTheFirstByte) {
    Conn k("conn_read_partial", "");
    Pair p(k.cc);
    std::thread writer([&p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        (void)!write(p.peer, "abcd", 4);
    });
    vbuf_t got;
    vbuf_init0(&got);
    deadline_t dl;
    deadline_init(5, &dl);  // 0.5 s
    auto t0 = clk::now();
    // The result is the number of bytes still missing: 10 were wanted and 4 arrived, which leaves
    // 6.
    EXPECT_EQ(cc_interruptable_read(k.cc, &got, 10, &dl), 6);
    // A deadline counted from the call would end after about 500 ms. Starting again at the first
    // byte gives 400 + 500 = 900 ms, and the lower bound of 850 leaves some room for the clocks.
    long took = ms_since(t0);
    writer.join();
    EXPECT_EQ(std::string(vbuf_notnull(&got)), "abcd");
    // 0.4 s until the first byte, then the whole 0.5 s.
    EXPECT_GE(took, 850);
    EXPECT_LT(took, 2000);
    vbuf_freeptr(&got);
}

TEST_F(Connect, InterruptibleReadPauseDoesNotUseUpTheDeadline) {
    Conn k("conn_read_pause", "");
    Pair p(k.cc);
    // A refresh pause asked for before the read; it lasts longer than the
    // whole deadline.
    mutex_lock(k.cc->refreshlock);
    // The flags are set while the test holds the refresh lock and before the reader starts, so the
    // reader meets the pause at the start of its read and stays in it until the lock is released.
    cc_setflags(k.cc, CC_REFRESH | CC_PAUSE_READER);
    int rc = 99;
    vbuf_t got;
    vbuf_init0(&got);
    std::thread reader([&] {
        deadline_t dl;
        deadline_init(3, &dl);  // 0.3 s
        rc = cc_interruptable_read(k.cc, &got, 10, &dl);
    });
    // The reader confirms the pause with a flag of its own. The 600 ms are counted from there,
    // twice the whole deadline of 300 ms.
    EXPECT_TRUE(test_wait([&] { return (cc_getflags(k.cc) & CC_READER_PAUSED) != 0; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The flags are cleared before the lock is released. In the other order the reader could wake
    // up and still find the pause requested.
    cc_clearflags(k.cc, CC_REFRESH | CC_READER_PAUSED);
    mutex_unlock(k.cc->refreshlock);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!write(p.peer, "0123456789", 10);
    // The result and the buffer belong to the reader thread until it has ended, so they are
    // checked only after the join.
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(vbuf_notnull(&got)), "0123456789");
    vbuf_freeptr(&got);
}

TEST_F(Connect, InterruptibleReadCompletesAndSeesTheClose) {
    Conn k("conn_read_close", "");
    Pair p(k.cc);
    vbuf_t got;
    vbuf_init0(&got);
    // The buffer is not empty at the start. The goal of 10 means ten more bytes, so the read is
    // complete at twelve.
    vbuf_append(&got, "xy");
    deadline_t dl;
    deadline_init(20, &dl);
    // Arrives in pieces; the goal counts from what the buffer held.
    std::thread writer([&p] {
        (void)!write(p.peer, "0123", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(p.peer, "456789", 6);
    });
    EXPECT_EQ(cc_interruptable_read(k.cc, &got, 10, &dl), 0);
    writer.join();
    EXPECT_EQ(std::string(vbuf_notnull(&got)), "xy0123456789");
    // A goal of 0 is met at once and returns 0 without waiting for data.
    EXPECT_EQ(cc_interruptable_read(k.cc, &got, 0, &dl), 0);
    close(p.peer);
    p.peer = -1;
    // The earlier reads used up part of the deadline, so it is set again. The result can then only
    // be the close and not a timeout.
    deadline_init(20, &dl);
    EXPECT_EQ(cc_interruptable_read(k.cc, &got, 4, &dl), -2);
    vbuf_freeptr(&got);
}

TEST_F(Connect, InterruptibleReadWithoutConnectionIsGone) {
    Conn k("conn_read_none", "");
    vbuf_t got;
    vbuf_init0(&got);
    deadline_t dl;
    deadline_init(5, &dl);
    // An instance that never had a connection answers like one whose peer has closed, so callers
    // need only one case for both.
    EXPECT_EQ(cc_interruptable_read(k.cc, &got, 4, &dl), -2);
    vbuf_freeptr(&got);
}

// --- retry schemes --------------------------------------------------------------------

struct Rules {
    // Stays null until the first rule is accepted. A rejected line must not create a list, which
    // the rule test checks.
    list_t *list = nullptr;
    ~Rules() { connector_retryscheme_destroy(list); }
    int add(const std::string &line) {
        return connector_retryscheme_load_line(&list, line.c_str());
    }
    const retryinfo_t *find(int level, int cmd, int err) {
        return connector_find_retryinfo(list, level, cmd, err);
    }
};

TEST(RetryScheme, RuleLines) {
    // Numbers follow the C notation: 0x10-0x1f covers 16 to 31, and 010 is octal, so it means 8.
    // In "C* * 10 5 300 2.5 5" both ranges are stars and become 0 to 0. The rest reads as retry
    // after 10 s, 5 connects, a sleep of up to 300 s and a hold delay of 2 s and 500000
    // microseconds. Columns left out at the end become 0.
    struct Case {
        // The long lines test the limit of a field: 1023 characters are accepted and 1024 are not,
        // in the first column as well as in the second.
        std::string line;
        int rc;
        retryinfo_t want;  // level, command, error, retrytime, connects, maxsleep, -, flags, hold
    } cases[] = {
        {"M* 8 60 0 0 0.0 1", 0, {1, 0, 0, 8, 8, 60, 0, 0, 0, 0x8001, {0, 0}}},
        {"C* * 10 5 300 2.5 5", 0, {0, 0, 0, 0, 0, 10, 5, 300, 0, 0xC005, {2, 500000}}},
        {"0x10-0x1f 3 1", 0, {1, 16, 31, 3, 3, 1, 0, 0, 0, 0, {0, 0}}},
        {"010\t\t1-2 1", 0, {1, 8, 8, 1, 2, 1, 0, 0, 0, 0, {0, 0}}},
        {"C4 111 7 2", 0, {0, 4, 4, 111, 111, 7, 2, 0, 0, 0, {0, 0}}},
        {"M* 8", -1, {}},
        {"M* 8 sixty", -1, {}},
        {"M* 8 60 0 0 later", -1, {}},
        {std::string(1024, '1') + " 8 60", -1, {}},
        {"1 " + std::string(1024, '2') + " 60", -1, {}},
        {std::string(1023, '1') + " 8 60", 0, {1, 0, 0, 8, 8, 60, 0, 0, 0, 0, {0, 0}}},
    };
    for (const auto &c : cases) {
        Rules r;
        EXPECT_EQ(r.add(c.line), c.rc) << c.line.substr(0, 40);
        if (c.rc != 0) {
            EXPECT_EQ(r.list, nullptr);
            continue;
        }
        // The comparison matches everything, so the search returns the first rule of the list,
        // which here is the only one.
        auto *got = static_cast<const retryinfo_t *>(list_search(
            r.list, [](const void *, const void *) { return 1; }, nullptr));
        ASSERT_NE(got, nullptr);
        const retryinfo_t &w = c.want;
        EXPECT_EQ(got->level, w.level) << c.line;
        // The command of 1023 digits does not fit into a number, so its range is not compared. The
        // other columns of that line still are.
        if (c.line.size() < 100) {
            EXPECT_EQ(got->command_low, w.command_low) << c.line;
            EXPECT_EQ(got->command_high, w.command_high) << c.line;
        }
        EXPECT_EQ(got->error_low, w.error_low) << c.line;
        EXPECT_EQ(got->error_high, w.error_high) << c.line;
        EXPECT_EQ(got->retrytime, w.retrytime) << c.line;
        EXPECT_EQ(got->connects, w.connects) << c.line;
        EXPECT_EQ(got->maxsleep, w.maxsleep) << c.line;
        EXPECT_EQ(got->flags, w.flags) << c.line;
        EXPECT_EQ(got->holddelay.tv_sec, w.holddelay.tv_sec) << c.line;
        EXPECT_EQ(got->holddelay.tv_usec, w.holddelay.tv_usec) << c.line;
    }
}

TEST(RetryScheme, MatchingFirstRuleWins) {
    Rules r;
    // An open end is read as 0, so no error can be both at least 5 and at most 0. The rule is
    // valid but matches nothing, as the loop below shows for commands 0, 5 and 6.
    ASSERT_EQ(r.add("5- * 1"), 0);  // 5..0: an empty range
    ASSERT_EQ(r.add("C* * 10"), 0);
    ASSERT_EQ(r.add("M4 8 20"), 0);
    ASSERT_EQ(r.add("M* 8 30"), 0);
    for (int cmd : {0, 5, 6})
        for (int err : {0, 5}) EXPECT_EQ(r.find(1, cmd, err), nullptr) << cmd << " " << err;
    // C* never matches a message-level failure.
    EXPECT_EQ(r.find(0, 4, 8)->retrytime, 10);
    // Command 4 with error 8 fits both M4 and M*, and the earlier line gives 20. Command 11 fits
    // only M* and gets 30. A special rule must therefore stand before the general one.
    EXPECT_EQ(r.find(1, 4, 8)->retrytime, 20);
    EXPECT_EQ(r.find(1, 11, 8)->retrytime, 30);
    EXPECT_EQ(r.find(1, 11, 9), nullptr);
}

TEST(RetryScheme, FilesInOrderAndARejectedLineEndsItsFile) {
    char dir[] = "/tmp/vorn-retry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string a = std::string(dir) + "/a.scheme", b = std::string(dir) + "/b.scheme";
    {
        FILE *f = fopen(a.c_str(), "w");
        fputs(
            "# connection failures\nC* * 10 5 300 2.5 5   # trailing\n\nM* 8 60\nM* 9\nM* 10 "
            "70\n",
            f);
        fclose(f);
        f = fopen(b.c_str(), "w");
        fputs("M* 10 80\nM* 8 90\n", f);
        fclose(f);
    }
    std::string missing = std::string(dir) + "/none.scheme";
    // The missing file comes first, which shows that it does not keep the two others from being
    // loaded.
    const char *names[] = {missing.c_str(), a.c_str(), b.c_str()};
    // The names belong to the strings above, so the list must not free them.
    pbuf_t *pb = pbuf_create(3, 0, PBUF_NOFREE);
    for (const char *n : names) pbuf_append(pb, const_cast<char *>(n));
    Rules r;
    r.list = connector_retryscheme_loadlist(pb);
    pbuf_free(pb);
    ASSERT_NE(r.list, nullptr);
    EXPECT_EQ(list_size(r.list), 4);            // "M* 9" ended a.scheme
    EXPECT_EQ(r.find(1, 3, 8)->retrytime, 60);  // a.scheme's rule comes first
    // The rule "M* 10 70" stands after the rejected line and is not loaded, so the 80 of the
    // second file applies.
    EXPECT_EQ(r.find(1, 3, 10)->retrytime, 80);
    EXPECT_EQ(r.find(0, 0, 111)->retrytime, 10);
    // A missing file adds nothing.
    list_t *none = nullptr;
    EXPECT_NE(connector_retryscheme_load(missing.c_str(), &none), 0);
    EXPECT_EQ(none, nullptr);
    std::string rm = "rm -rf " + std::string(dir);
    EXPECT_EQ(system(rm.c_str()), 0);
}

// --- failure handling -----------------------------------------------------------------

list_t *scheme(std::initializer_list<const char *> lines) {
    list_t *l = nullptr;
    // A line that is rejected makes the test fail here, and not later through a scheme that
    // silently lacks a rule.
    for (const char *line : lines) EXPECT_EQ(connector_retryscheme_load_line(&l, line), 0);
    return l;
}

TEST_F(Connect, NoSchemeMessageFailureIsFinalAndTheSessionStays) {
    scriptpeer_t peer;
    Conn k("fail_msg", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    connector_retry_or_terminate(k.cc, make_qe("F1"), QSP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND,
                                 0, 8, "refused");
    // Without a scheme the message ends at its first failure, and the journal holds one end and
    // one event for it. The session is not touched, because the fault is the message's and not the
    // connection's.
    EXPECT_EQ(count_prefix("end " + k.nameno + " F1 3"), 1u);
    EXPECT_EQ(count_prefix("event " + k.nameno + " 4 F1 0x0 3 8 refused"), 1u);
    EXPECT_EQ(count_prefix("retryqe"), 0u);
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_CONNECTED);
    EXPECT_NE(fb_isvalid(k.cc->FD), 0);
}

TEST_F(Connect, SchemeRetriesAMessageWithoutHold) {
    scriptpeer_t peer;
    Conn k("fail_msg_retry", "127.0.0.1:" + std::to_string(peer.port()),
           [](connector_settings_t *d) { d->retryscheme = scheme({"M* 8 60 0 0 0.0 1"}); });
    ASSERT_EQ(k.connect(), 0);
    QE *qe = make_qe("F2");
    // The result is the flags of the rule that matched. The caller can see from it how the failure
    // was handled.
    EXPECT_EQ(connector_retry_or_terminate(k.cc, qe, QSP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0,
                                           8, nullptr),
              0x8001);
    EXPECT_EQ(count_prefix("retryqe " + k.nameno + " F2"), 1u);
    EXPECT_EQ(count_prefix("end "), 0u);
    // The rule gives a hold delay of 0.0, so the message waits for its retry without holding up
    // the others on this connector.
    EXPECT_FALSE(timerisset(&k.cc->holddelay));
    ASSERT_EQ(list_size(k.queue()), 1);
    // The entry is now owned by the queue but still exists, so its reason can be read through the
    // old pointer.
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_REASON, 0), 8);
    // A proxy-bound entry is final whatever the scheme says.
    QE *bound = make_qe("F3");
    // The same error under the same rule, so only this flag can make the difference between a
    // retry and an end.
    bound->flags |= QE_FLAG_PROXY;
    connector_retry_or_terminate(k.cc, bound, QSP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0, 8,
                                 nullptr);
    EXPECT_EQ(count_prefix("end " + k.nameno + " F3 3"), 1u);
    EXPECT_EQ(count_prefix("retryqe " + k.nameno + " F3"), 0u);
}

TEST_F(Connect, ConnectionFailureGivesTheEntryBackAndHolds) {
    scriptpeer_t peer;
    Conn k("fail_conn", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    QE *qe = make_qe("F4");
    cc_swap_qe(k.cc, qe);
    // No entry is passed. The function finds the instance's current one by itself and puts it
    // back, untried, because the connection failed and not the message.
    connector_connect_error(k.cc, nullptr, CONNECTOR_EVENT_SEND, 0, ECONNRESET);
    ASSERT_EQ(list_size(k.queue()), 1);
    EXPECT_EQ(qe->tries, 0);
    EXPECT_EQ(count_prefix("retryqe"), 0u);
    EXPECT_EQ(fb_isvalid(k.cc->FD), 0);  // session closed
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_ERROR);
    EXPECT_EQ(k.cc->failedconnects, 1);
    int held = k.held_secs();
    EXPECT_GE(held, 0);
    EXPECT_LE(held, 1);  // RETRYTIME
    EXPECT_GT(k.cc->maxfailedtime, get_timing_secs(nullptr) - 1);
}

TEST_F(Connect, ThirdFailureInARowSleepsAndReroutes) {
    vorntest::refused_port refused;
    Conn k("fail_max", "127.0.0.1:" + std::to_string(refused.port()));
    log_lines log;
    for (int i = 0; i < 3; i++) {
        // Takes the instance out of the ERROR state. Otherwise the next call would only rest and
        // not fail again, and the count would stay at 1.
        cc_setstate(k.cc, ZUVTHREADSTATE_IDLE);
        EXPECT_EQ(k.connect(), -1);
    }
    std::string text = log.stop();
    EXPECT_EQ(count_text(text, "maxfailedconnects reached, sleeping for 2 seconds"), 1u) << text;
    EXPECT_EQ(count_text(text, "MAXFAIL ERR"), 1u) << text;
    EXPECT_EQ(count_prefix("connector_reroute_queue fail_max 0"), 1u);
    // The count starts again at 0 once the limit is reached, so after the sleep there are three
    // attempts again and not just one.
    EXPECT_EQ(k.cc->failedconnects, 0);
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_ERROR);
    int held = k.held_secs();
    // At least 1 and at most 2 seconds: the longer sleep applies here and not the retry time of 1
    // s.
    EXPECT_GE(held, 1);
    EXPECT_LE(held, 2);  // MAXFAILEDSLEEP
}

// A failure just after a second began still rests the instance: the rest
// is counted on the clock the session loop ends it by.
TEST_F(Connect, FailureAtTheStartOfASecondStillRests) {
    scriptpeer_t peer;
    Conn k("fail_second", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    // The failure has to fall into the first moment of a second. If the coarse clock still showed
    // 100 while the session loop's clock had reached 101, a rest of 1 s counted on the coarse one
    // would end at 101 and so be over at once.
    await_second_start();
    connector_connect_error(k.cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, ECONNRESET);
    ct_update(k.ct);
    cc_wakeup(k.cc, 0);  // the rest's pause returns at once
    // A result of 1 means that the instance is still resting. The wakeup before it only shortens
    // the pause and must not end the rest.
    EXPECT_EQ(connector_maxfailsleep(k.ct), 1);
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_ERROR);
}

TEST_F(Connect, SchemeSetsConnectsAndTheLongerHold) {
    vorntest::refused_port refused;
    Conn k("fail_scheme_conn", "127.0.0.1:" + std::to_string(refused.port()),
           [](connector_settings_t *d) { d->retryscheme = scheme({"C* * 10 5 300 2.5 5"}); });
    log_lines log;
    // The rule's five connects replace the connector's own limit of three, so the third failure
    // must not start the long sleep.
    for (int i = 1; i <= 5; i++) {
        connector_connect_error(k.cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, ECONNREFUSED);
        if (i < 5) {
            EXPECT_EQ(k.cc->failedconnects, i);
            int held = k.held_secs();
            // Two delays compete, 10 s of retry time and 2.5 s of hold, and the longer one wins.
            // One second less is accepted because whole seconds are compared.
            EXPECT_GE(held, 9);  // the retry time, not the 2.5 s hold delay
            EXPECT_LE(held, 10);
        }
    }
    std::string text = log.stop();
    EXPECT_EQ(count_text(text, "maxfailedconnects reached, sleeping for 300 seconds"), 1u);
    // The fifth failure brings the sleep of 300 s from the rule, in place of the connector's 2 s.
    EXPECT_GE(k.held_secs(), 299);
}

TEST_F(Connect, OneFailureForAListOfMessages) {
    scriptpeer_t peer;
    Conn k("fail_list", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    // The list does not own its messages; the test frees them one by one at the end.
    pbuf_t *messages = pbuf_create(2, 0, PBUF_NOFREE);
    message_t *m[2];
    for (int i = 0; i < 2; i++) {
        m[i] = message_create();
        m[i]->qe = make_qe("FL" + std::to_string(i));
        pbuf_append(messages, m[i]);
    }
    // This entry is now known twice, through its message and as the current one. It must still
    // come back only once, so the queue holds two entries and not three.
    cc_swap_qe(k.cc, m[0]->qe);  // one of them is the current entry
    connector_connect_error_list(k.cc, messages, CONNECTOR_EVENT_SEND, 0, ECONNRESET);
    EXPECT_EQ(list_size(k.queue()), 2);  // both back, untried
    EXPECT_EQ(k.cc->failedconnects, 1);  // one failure
    mutex_lock(k.cc->queuelock);
    EXPECT_EQ(k.cc->qe, nullptr);
    mutex_unlock(k.cc->queuelock);
    for (message_t *msg : m) {
        // A message gives up its entry when that goes back to the queue. If it kept the pointer,
        // freeing the message could take away an entry that is still queued.
        EXPECT_EQ(msg->qe, nullptr);
        message_free(msg);
    }
    pbuf_free(messages);
}

TEST_F(Connect, ErrorLimitKeepsTheSessionUntilReached) {
    scriptpeer_t peer;
    Conn k("fail_limit", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    // Two failures within the filter's period are needed before the session suffers. The first is
    // only logged; the second closes the connection and is counted.
    k.cc->error_limit = error_filter_create(60, 2);
    log_lines log;
    connector_connect_error(k.cc, nullptr, CONNECTOR_EVENT_SEND, 0, ECONNRESET);
    std::string text = log.stop();
    EXPECT_EQ(count_text(text, "error limit not reached"), 1u);
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_CONNECTED);
    EXPECT_EQ(k.cc->failedconnects, 0);
    connector_connect_error(k.cc, nullptr, CONNECTOR_EVENT_SEND, 0, ECONNRESET);
    EXPECT_EQ(k.cc->failedconnects, 1);
    EXPECT_EQ(fb_isvalid(k.cc->FD), 0);
}

TEST_F(Connect, MessageUrlFailureCountsAndHoldsNothing) {
    scriptpeer_t peer;
    Conn k("fail_msgurl", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    // The flag says that the address came from the message and not from the connector. A refusal
    // there says nothing about the connector's own centre, so there is no count, no hold and no
    // ERROR state.
    connector_update_and_fail(k.cc, nullptr, 0, CONNECTOR_EVENT_CONNECT, EVENT_FLAG_MESSAGE_URL,
                              ECONNREFUSED);
    EXPECT_EQ(k.cc->failedconnects, 0);
    EXPECT_LE(k.held_secs(), 0);
    EXPECT_NE(cc_getstate(k.cc), ZUVTHREADSTATE_ERROR);
}

TEST_F(Connect, ReadersFailureIsHandledOnceByTheWriter) {
    scriptpeer_t peer;
    Conn k("fail_reader", "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(k.connect(), 0);
    // The mutex and the two flags set the order of the threads: the reader reports its failure,
    // the test looks at the state, and only then may the reader leave.
    std::mutex m;
    std::condition_variable cv;
    bool marked = false, release = false;
    std::thread reader([&] {
        // Makes this thread the instance's reader. The calls that follow recognise it as such and
        // only mark the failure.
        ASSERT_EQ(cc_reader_begin(k.cc, nullptr), 0);
        connector_connect_error(k.cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, ECONNRESET);
        connector_handle_failed(k.cc, CONNECTOR_EVENT_CONNECT, 0, ECONNRESET);
        std::unique_lock<std::mutex> lk(m);
        marked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        lk.unlock();
        mutex_lock(k.cc->readerlock);
        // Cleared under the reader lock before the thread ends, so that nobody is left with a
        // pointer to a thread that has gone.
        k.cc->readerthread = nullptr;  // the reader leaves without aborting the handle
        mutex_unlock(k.cc->readerlock);
        cc_setreaderstate(k.cc, ZUVTHREADSTATE_DEAD);
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return marked; });
    }
    // Only marked: the reader closes nothing and counts nothing.
    EXPECT_EQ(k.cc->failedconnects, 0);
    EXPECT_EQ(cc_getstate(k.cc), ZUVTHREADSTATE_CONNECTED);
    // The mark is the only trace of the failure so far. The writer finds it and does the closing
    // and the counting.
    EXPECT_NE(cc_getflags(k.cc) & CC_FAILED, 0);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
        cv.notify_all();
    }
    reader.join();
    log_lines log;
    // Runs the serving loop of the instance in a thread of its own, as it does not return until it
    // is told to stop.
    std::thread writer([&] { connector_sms_serve(k.ct); });
    // The writer's handling closes the session first. The ERROR state it
    // sets next lasts only until the rest's last whole second is over, which
    // may be a moment later, so the close is waited for and the count read
    // once the writer is gone.
    bool closed = test_wait([&] { return cc_getstate(k.cc) != ZUVTHREADSTATE_CONNECTED; }, 10000);
    // Tells the loop to end. The count is read after the join, so the writer can no longer change
    // it.
    cc_signalone(k.cc, nullptr);
    writer.join();
    std::string text = log.stop();  // failures while capturing land in it
    EXPECT_TRUE(closed) << text;
    EXPECT_EQ(k.cc->failedconnects, 1);
    EXPECT_EQ(count_text(text, "CONNECT ERR (info=\"" + std::to_string(ECONNRESET)), 1u) << text;
    // The request to stop is taken back, so that the destructor's disconnect meets an instance in
    // its usual state.
    cc_clearflags(k.cc, CC_TERMINATE);
}

// The whole road with the instance's own thread: a peer that refuses.
TEST_F(Connect, ThreeRefusedConnectsOneMaxfailNoMessageLostOrDoubled) {
    // Shortens the waits of the threads for this test, which runs the real loops and not single
    // steps.
    timing_override fast(0, 0, 100, 20);
    connector_t *c = test_connector("fail_road", OUT, 1, [](connector_settings_t *d) {
        d->retrytime = 1;
        d->maxfailedconnects = 3;
        d->maxfailedsleep = 2;
        d->opsentexpires = 2;
        d->loglevel = XLOG_DEBUG2;
    });
    vorntest::refused_port refused;
    // The address is replaced before any thread is started, so no thread can still be using the
    // old one.
    url_free(c->full_url);
    c->full_url = url_create(("127.0.0.1:" + std::to_string(refused.port())).c_str());
    list_t *q = connector_getqueue_for(c, 1, nullptr, nullptr);
    QE *qe = make_qe("R1");
    // The message is queued before the instance starts, so the instance has a reason to connect
    // from the beginning.
    list_insert(q, qe);
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    // The reroute is journalled when the limit of three failures is reached, so its appearance
    // marks the end of the road being tested.
    EXPECT_TRUE(
        test_wait([] { return count_prefix("connector_reroute_queue fail_road") > 0; }, 8000));
    // The threads have to be gone before the log and the queue are looked at, or an instance could
    // still hold the message.
    EXPECT_TRUE(test_stop_threads(c, 5000));
    std::string text = log.stop();
    EXPECT_EQ(count_text(text, "MAXFAIL ERR"), 1u) << text;
    EXPECT_EQ(count_prefix("connector_reroute_queue fail_road 0"), 1u);
    EXPECT_EQ(count_prefix("retryqe"), 0u);
    ASSERT_EQ(list_size(q), 1);
    // The same pointer, and not just an entry with the same id: the message itself came back and
    // was not copied. Taking it from the queue also makes the test its owner, so it is freed
    // below.
    EXPECT_EQ(list_extractfirst(q), qe);
    EXPECT_EQ(qe->tries, 0);
    qe_free2(qe, 0);
}

}  // namespace
