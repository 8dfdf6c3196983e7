// The session layer with real threads on 127.0.0.1: the listening turn,
// admission, server TLS, the connect decision, the session loop's steps and
// the reader. Outgoing sessions talk to the scripted peer, incoming ones to
// plain client sockets of the test; both speak the test driver's lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cimd2frame.h"
#include "conntest.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "http/server.h"
#include "policy/ipaccess.h"
#include "protocols/cimd2/cimd2.h"
#include "protocols/qsp/qspserver.h"
#include "protocols/ucp/ucp.h"
#include "scriptpeer.h"
#include "core/instance/connectors.h"
#include "core/load/connload.h"
#include "sessions/sessions.h"
#include "smtp/server.h"
#include "tlspki.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SessionLoop : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        testdriver_reset();
        testdriver_control.bind_on_login = true;
        svcjournal_take();
        saved_ = sessions_timing;
        sessions_timing = {200, 50, 50, 20, 1000, 30000};
    }
    void TearDown() override {
        testdriver_reset();
        sessions_timing = saved_;
        ipaccess_set_general(nullptr, nullptr, 0);
    }
    timing_override fast_{0, 0, 100, 20};
    sessions_timing_t saved_{};
};

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// The line of text containing needle, or "".
std::string line_with(const std::string &text, const std::string &needle) {
    size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    return text.substr(begin, end - begin);
}

int listen_port(connector_t *c) {
    if (c->fd.nfd < 1) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// A client on 127.0.0.1:port whose own address is from; rcvbuf above 0
// sets its receive buffer (before connecting, so the window is small).
int client(int port, const char *from = "127.0.0.1", int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string &s) {
    return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// One line from fd (without its end); "<closed>" when the peer closed,
// "<timeout>" when nothing came within ms.
std::string read_line(int fd, int ms) {
    std::string out;
    auto until = steady_clock::now() + milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<milliseconds>(until - steady_clock::now()).count());
        if (left <= 0) return "<timeout>";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char ch;
        ssize_t n = read(fd, &ch, 1);
        if (n <= 0) return "<closed>";
        if (ch == '\n') return out;
        out += ch;
    }
}

connector_t *incoming(const std::string &name, int instances, const settings_fill_t &fill = {}) {
    connector_t *c = test_connector(name, IN, instances, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_SMPP;
        d->idletimeout = 0;
        if (fill) fill(d);
    });
    EXPECT_EQ(connector_register_incoming(c), 0);
    return c;
}

connector_t *outgoing(const std::string &name, int port, int instances,
                      const settings_fill_t &fill = {}) {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    connector_t *c = test_connector(name, OUT, instances, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_SMPP;
        d->idletimeout = 0;
        d->retrytime = 1;
        d->maxfailedconnects = 3;
        d->maxfailedsleep = 1;
        free(d->address);
        d->address = xstrdup(addr.c_str());
        if (fill) fill(d);
    });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

QE *make_qe(const std::string &id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    return qe;
}

void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

int queued(connector_t *c) {
    return list_size(connector_getqueue_for(c, 1, nullptr, nullptr));
}

void drain(connector_t *c) {
    while (QE *qe =
               static_cast<QE *>(list_extractfirst(connector_getqueue_for(c, 1, nullptr, nullptr))))
        qe_free2(qe, 0);
}

size_t ended(const std::string &nameno, const std::string &id) {
    return svcjournal_find("end " + nameno + " " + id + " ").size();
}

std::vector<std::string> texts(scriptpeer_t &peer) {
    std::vector<std::string> out;
    for (auto &l : peer.lines()) out.push_back(l.text);
    return out;
}

size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    size_t n = 0;
    for (auto &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

// --- listening ------------------------------------------------------------------

// Idle instances take turns: never more than one inside poll.
TEST_F(SessionLoop, OneIdleInstanceAtATimePolls) {
    connector_t *c = incoming("sl_turn", 3);
    sessions_counters.polling_max = 0;
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(sessions_counters.polling_max.load(), 1);
    int waiting = 0;
    for (int n = 0; n < 3; n++)
        if ((cc_getflags(connector_getchild(c, n)) & CC_WAITING) != 0) waiting++;
    EXPECT_EQ(waiting, 2);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// Fifty clients connect at once; every one is admitted, answered and its
// session ended when it leaves, freeing the instance for the next.
TEST_F(SessionLoop, FiftyClientsAtOnceAreAllServed) {
    connector_t *c = incoming("sl_fifty", 4);
    int port = listen_port(c);
    ASSERT_GT(port, 0);
    std::vector<int> fds;
    for (int i = 0; i < 50; i++) {
        int fd = client(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, "PING " + std::to_string(i) + "\n"));
        fds.push_back(fd);
    }
    int answered = 0;
    std::string missed;
    for (int i = 0; i < 50; i++) {
        std::string got = read_line(fds[i], 10000);
        if (got == "PONG " + std::to_string(i))
            answered++;
        else
            missed += std::to_string(i) + ": " + got + "\n";
        close(fds[i]);
    }
    EXPECT_EQ(answered, 50) << missed;
    EXPECT_TRUE(test_wait(
        [&] {
            int inuse = 0;
            connector_instances_inuse(c, &inuse, nullptr);
            return inuse == 0;
        },
        5000));
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// --- admission ------------------------------------------------------------------

struct admission_case_t {
    const char *deny;
    const char *allow;
    const char *access;
    const char *from;
    bool admitted;
    const char *level;  // of the refusal line
};

TEST_F(SessionLoop, AdmissionOrder) {
    const admission_case_t cases[] = {
        // The general deny list beats ACCESS, at level 5.
        {"127.0.0.2", nullptr, "127.0.0.0/8", "127.0.0.2", false, "DEBUG"},
        // The general allow list beats ACCESS.
        {nullptr, "127.0.0.2", "127.0.0.1", "127.0.0.2", true, ""},
        // A general allow list not covering the peer refuses although ACCESS admits.
        {nullptr, "127.0.0.1", "127.0.0.0/8", "127.0.0.2", false, "WARNING"},
        // ACCESS alone.
        {nullptr, nullptr, "127.0.0.1", "127.0.0.2", false, "WARNING"},
        {nullptr, nullptr, "127.0.0.1", "127.0.0.1", true, ""},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(n);
        ipaccess_set_general(k.deny, k.allow, 0);
        std::string name = "sl_adm" + std::to_string(n++);
        connector_t *c = incoming(
            name, 1, [&](connector_settings_t *d) { ipaccess_parse_text(k.access, &d->aah); });
        int port = listen_port(c);
        log_lines log;
        int fd = client(port, k.from);
        ASSERT_GE(fd, 0);
        send_text(fd, "PING x\n");
        std::string got = read_line(fd, 3000);
        close(fd);
        EXPECT_TRUE(test_stop_threads(c, 5000));
        std::string text = log.stop();
        std::string refusal = "cc_log_no_access: (" + name + ",0) Connection from " +
                              std::string(k.from) + " rejected.";
        if (k.admitted) {
            EXPECT_EQ(got, "PONG x");
            EXPECT_FALSE(has(text, refusal));
        } else {
            EXPECT_EQ(got, "<closed>");
            std::string line = line_with(text, refusal);
            EXPECT_TRUE(has(line, std::string(" ") + k.level + " ")) << line;
        }
    }
}

// Every file of a private log directory, written while it lives.
class LogFiles {
public:
    LogFiles() {
        char tmpl[] = "/tmp/vorn-slog-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        setenv("VORNLOGDIR", dir_.c_str(), 1);
        logserver_alloc();
        log_setlevels_values(-1, XLOG_INFO, XLOG_INFO, -1, -1, 0, 0);
        log_enable_flushlogs();
    }
    ~LogFiles() {
        log_setlevels_values(-1, -1, -1, -1, -1, 0, 0);
        logserver_free();
        unsetenv("VORNLOGDIR");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string all() {
        logserver_flush();
        std::string out;
        for (auto &e : std::filesystem::recursive_directory_iterator(dir_)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            out += ss.str();
        }
        return out;
    }

private:
    std::string dir_;
};

// The refusal is in the PDU log (error 10) and the connector event log (a
// failed CONNECT with 10) as well as the daemon log.
TEST_F(SessionLoop, RefusalIsInThePduAndEventLogs) {
    LogFiles logs;
    ipaccess_set_general("127.0.0.2", nullptr, 0);
    connector_t *c = incoming("sl_reflog", 1, [](connector_settings_t *d) { d->loglevel = 9; });
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    int fd = client(listen_port(c), "127.0.0.2");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_line(fd, 3000), "<closed>");
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    std::string text = logs.all();
    EXPECT_TRUE(has(text, "Incoming connection from 127.0.0.2")) << text;
    EXPECT_TRUE(has(text, " rejected with QSP error 10")) << text;
    std::string event = line_with(text, "CONNECT");
    EXPECT_TRUE(has(event, "10")) << text;
}

// --- TLS --------------------------------------------------------------------------

class SessionTls : public SessionLoop {
protected:
    static void SetUpTestSuite() { pki_ = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }
    connector_t *tls_listener(const std::string &name, int instances) {
        std::string key = pki_->path("server.pem");
        return incoming(name, instances, [key](connector_settings_t *d) {
            d->sslinfo = ssl_init(key.c_str(), nullptr, nullptr, 0);
            d->tls = 0;
        });
    }
    static tls_pki_t *pki_;
};
tls_pki_t *SessionTls::pki_ = nullptr;

TEST_F(SessionTls, PlainTextToImplicitTlsIsRefused) {
    ASSERT_NE(pki_, nullptr);
    connector_t *c = tls_listener("sl_tls_plain", 1);
    log_lines log;
    int fd = client(listen_port(c));
    send_text(fd, "PING plain\n");
    EXPECT_EQ(read_line(fd, 5000), "<closed>");
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    std::string text = log.stop();
    std::string line = line_with(text, "(sl_tls_plain,0) Connection from 127.0.0.1 rejected.");
    EXPECT_TRUE(has(line, " WARNING ")) << line;
}

// A client that never starts its handshake holds its own instance only:
// the listening turn moves on and another client completes TLS meanwhile.
TEST_F(SessionTls, StalledHandshakeDoesNotHoldTheTurn) {
    ASSERT_NE(pki_, nullptr);
    connector_t *c = tls_listener("sl_tls_stall", 2);
    int port = listen_port(c);
    int stalled = client(port);
    ASSERT_GE(stalled, 0);
    std::this_thread::sleep_for(milliseconds(200));
    openssl_child s(pki_->dir, {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                "-quiet", "-CAfile", pki_->path("ca.pem")});
    s.send("PING tls\n");
    EXPECT_TRUE(s.wait_for("PONG tls", 8000)) << s.output();
    close(stalled);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

// --- outgoing ----------------------------------------------------------------------

// RX with STATIC keeps exactly PERSISTENT_INSTANCES sessions up, without
// traffic.
TEST_F(SessionLoop, RxStaticConnectsOnlyPersistentInstances) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = outgoing("sl_rx", peer.port(), 3, [](connector_settings_t *d) {
        d->mode = 2;
        d->persistent_instances = 2;
    });
    connector_setflags(c, 0, CONNECTOR_F0_STATIC);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    EXPECT_TRUE(test_wait([&] { return peer.connections() == 2; }, 3000));
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(cc_getstate(connector_getchild(c, 2)), ZUVTHREADSTATE_IDLE);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

std::atomic<int> polls{0};
int poll_hook(connectorthread_t *ct, void *) {
    polls++;
    return fd_write(ct->cc->FD, "POLL\n", -1);
}

// Nothing to send, POLLRECEIVE due: the instance connects and polls.
TEST_F(SessionLoop, PollReceiveConnectsWhenDue) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    polls = 0;
    connector_t *c = outgoing("sl_poll", peer.port(), 1, [](connector_settings_t *d) {
        d->pollreceive = 1;
        d->hooks.func_pollreceive = poll_hook;
    });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_TRUE(peer.wait_lines(2, 4000));
    auto lines = texts(peer);
    EXPECT_EQ(lines[0], "LOGIN");
    EXPECT_EQ(lines[1], "POLL");
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// An unreachable peer: failed connects are spaced by the retry time, then
// the instance sleeps the longer MAXFAILEDSLEEP (the connector held as
// long); it never spins meanwhile.
TEST_F(SessionLoop, UnreachablePeerBacksOff) {
    int port;
    {
        scriptpeer_t gone;  // a port nobody listens on any more
        port = gone.port();
    }
    connector_t *c = outgoing("sl_unreach", port, 1, [](connector_settings_t *d) {
        d->maxfailedconnects = 2;
        d->maxfailedsleep = 3;
    });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    long before = sessions_counters.passes.load();
    queue(c, make_qe("U1"));
    // First failure: the retry time (1 s); second: the long sleep (3 s).
    ASSERT_TRUE(test_wait(
        [&] {
            // The instance's own fields belong to its thread; the
            // connector's hold is read under its lock.
            if (cc_getstate(cc) != ZUVTHREADSTATE_ERROR) return false;
            struct timeval t;
            gettimeofday(&t, nullptr);
            mutex_lock(c->reroutelock);
            long left = c->holduntil.tv_sec - t.tv_sec;
            mutex_unlock(c->reroutelock);
            return left >= 2;
        },
        4000));
    struct timeval now;
    gettimeofday(&now, nullptr);
    mutex_lock(c->reroutelock);
    long held = c->holduntil.tv_sec - now.tv_sec;
    mutex_unlock(c->reroutelock);
    EXPECT_GE(held, 2);  // the connector holds its messages as long
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(cc_getstate(cc), ZUVTHREADSTATE_ERROR);
    long passes = sessions_counters.passes.load() - before;
    EXPECT_LT(passes, 100);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    drain(c);
}

// An entry held for a moment goes out when its hold ends although the
// instance is not connected: the connect decision waits until the first
// hold ends, not for its whole idle wait.
TEST_F(SessionLoop, HeldEntryGoesOutWhenItsHoldEnds) {
    sessions_timing.idle_wait_ms = 20000;
    scriptpeer_t peer;
    connector_t *c = outgoing("sl_held", peer.port(), 1);
    // Counted before the instance starts: its first pass may end before the
    // next line runs, and then it waits the whole idle wait.
    long before = sessions_counters.passes.load();
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    // Let the idle instance reach the decision's wait first.
    ASSERT_TRUE(test_wait([&] { return sessions_counters.passes.load() > before; }, 3000));
    std::this_thread::sleep_for(milliseconds(100));
    QE *qe = make_qe("H1");
    gettimeofday(&qe->holduntil, nullptr);
    qe->holduntil.tv_usec += 300000;
    if (qe->holduntil.tv_usec >= 1000000) {
        qe->holduntil.tv_sec++;
        qe->holduntil.tv_usec -= 1000000;
    }
    queue(c, qe);
    EXPECT_TRUE(peer.wait_lines(2, 10000));  // LOGIN, SUBMIT
    auto lines = texts(peer);
    EXPECT_EQ(count_prefix(lines, "SUBMIT"), 1u);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    drain(c);
}

// --- the loop ---------------------------------------------------------------------

// IDLETIMEOUT counts from the last operation and never closes while a
// response is outstanding.
TEST_F(SessionLoop, IdleTimeoutWaitsForTheResponse) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "", 1500});
    connector_t *c =
        outgoing("sl_idle", peer.port(), 1, [](connector_settings_t *d) { d->idletimeout = 1; });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, make_qe("I1"));
    ASSERT_TRUE(peer.wait_lines(2, 3000));  // LOGIN, SUBMIT
    auto sent = steady_clock::now();
    connectorchild_t *cc = connector_getchild(c, 0);
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_TRUE(connector_isconnected(cc));  // idle 1 s, but the answer is due
    // Generous bounds: under ThreadSanitizer on a loaded machine the answer's
    // handling alone can take seconds; only the lower bound below matters.
    EXPECT_TRUE(test_wait([&] { return ended("(sl_idle,0)", "I1") == 1; }, 15000));
    EXPECT_TRUE(test_wait([&] { return !connector_isconnected(cc); }, 15000));
    auto closed = steady_clock::now();
    // Answer at 1.5 s, then a full idle second.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(closed - sent).count(), 2300);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// Keep-alives go out only on instances below PERSISTENT_INSTANCES.
TEST_F(SessionLoop, KeepAliveOnlyBelowPersistentInstances) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = outgoing("sl_keep", peer.port(), 2, [](connector_settings_t *d) {
        d->keepalive = 1;
        d->persistent_instances = 1;
    });
    connectorchild_t *cc0 = connector_createchild(c);
    connectorchild_t *cc1 = connector_createchild(c);
    ASSERT_EQ(test_connect(cc0, peer.port()), 0);
    ASSERT_EQ(test_connect(cc1, peer.port()), 0);
    for (connectorchild_t *cc : {cc0, cc1}) {
        cc->lastop = get_timing_secs(nullptr) - 5;
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
        ct_keepalive(ct);
        connectorthread_free(ct);
    }
    ASSERT_TRUE(peer.wait_lines(1, 2000));
    std::this_thread::sleep_for(milliseconds(200));
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "PING");
    EXPECT_GE(cc0->lastop.load(), get_timing_secs(nullptr) - 1);  // the keep-alive is activity
    connector_disconnect(cc0);
    connector_disconnect(cc1);
}

// OPS_MAXEXPIRED 3: two expiries keep the session, the third closes it;
// NO_DISCONNECT_ON_EXPIRE keeps it for good.
TEST_F(SessionLoop, ExpiredOperationsCloseAtTheLimit) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        scriptpeer_t peer;
        peer.set_default({peer_action_t::SILENT, 0, "", 0});
        std::string name = keep ? "sl_exp_keep" : "sl_exp";
        connector_t *c =
            outgoing(name, peer.port(), 1, [](connector_settings_t *d) { d->opsmaxexpired = 3; });
        if (keep) connector_setflags(c, 2, 0x100);
        connectorchild_t *cc = connector_createchild(c);
        ASSERT_EQ(test_connect(cc, peer.port()), 0);
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        for (int round = 1; round <= 4; round++) {
            opsent_add(cc, 0, round, -5, 1, nullptr);
            ct->last_expire_check = 0;
            ct_update(ct);
            EXPECT_EQ(connector_handle_expired(ct), 1);
            bool up = connector_isconnected(cc) != 0;
            if (keep || round < 3)
                EXPECT_TRUE(up) << round;
            else
                EXPECT_FALSE(up) << round;
            if (!up) break;
        }
        connectorthread_free(ct);
        connector_disconnect(cc);
    }
}

// The end rule both session loops ask (ct_session_end), read from a
// session's snapshot: each reason in its order, and what it requires. A
// proxied session is left to its pairing but for its reader, its instance's
// end and a removed connector.
struct end_row_t {
    const char *what;
    bool incoming;
    int cc_flags;
    thread_state_t state;
    int proxy_state;
    int opssent;   // written, unanswered
    int pending;   // taken, not written
    int cflags1;   // connector word 1 (REMOVED 0x400, FORCED_CLOSE 0x2000000)
    int cflags2;   // connector word 2 (NO_DISCONNECT_ON_EXPIRE 0x100)
    int nexpired;  // expired since the last answer
    int maxexpired;
    int idletimeout;
    int instances;  // the connector's INSTANCES (the session is instance 0)
    ct_end_reason_t reason;
    ct_end_action_t action;
};

TEST_F(SessionLoop, EndRuleReadsEveryReasonInOrder) {
    constexpr thread_state_t B = ZUVTHREADSTATE_BOUND, C = ZUVTHREADSTATE_CONNECTED;
    constexpr int REMOVED = CONNECTOR_F1_REMOVED, FORCED = CONNECTOR_F1_FORCED_CLOSE;
    constexpr int KEEP = 0x100;
    const end_row_t rows[] = {
        {"going on", false, 0, B, PROXY_FREE, 2, 1, 0, 0, 0, 0, 0, 1, CT_END_REASON_NONE,
         CT_END_NONE},
        {"first expiry", false, 0, B, PROXY_FREE, 2, 0, 0, 0, 1, 0, 0, 1, CT_END_EXPIRED,
         CT_END_CLOSE},
        {"expiry below OPS_MAXEXPIRED", false, 0, B, PROXY_FREE, 2, 0, 0, 0, 2, 3, 0, 1,
         CT_END_REASON_NONE, CT_END_NONE},
        {"expiry at OPS_MAXEXPIRED", false, CC_BOUNCE, B, PROXY_FREE, 2, 0, 0, 0, 3, 3, 0, 1,
         CT_END_EXPIRED, CT_END_CLOSE},
        {"expiry kept", false, 0, B, PROXY_FREE, 2, 0, 0, KEEP, 3, 3, 0, 1, CT_END_REASON_NONE,
         CT_END_NONE},
        {"closed reader", false, CC_END_READER | CC_BOUNCE, B, PROXY_FREE, 2, 0, 0, 0, 0, 0, 0, 1,
         CT_END_READER_CLOSED, CT_END_CLOSE},
        {"terminate pass, nothing out", false, CC_TERMINATE, B, PROXY_FREE, 0, 0, 0, 0, 0, 0, 0, 1,
         CT_END_STOP, CT_END_CLOSE},
        {"terminate pass, window out", false, CC_TERMINATE, B, PROXY_FREE, 2, 0, 0, 0, 0, 0, 0, 1,
         CT_END_STOP, CT_END_CLOSE},
        {"terminate pass, logged out", true, CC_TERMINATE, C, PROXY_FREE, 0, 0, 0, 0, 0, 0, 0, 1,
         CT_END_STOP, CT_END_CLOSE},
        {"bounce, window out", false, CC_BOUNCE, B, PROXY_FREE, 2, 0, FORCED, 0, 0, 0, 0, 1,
         CT_END_BOUNCE, CT_END_AWAIT},
        {"bounce, answered", true, CC_BOUNCE, B, PROXY_FREE, 0, 0, 0, 0, 0, 0, 0, 1, CT_END_BOUNCE,
         CT_END_UNBIND},
        {"forced close, taken only", true, 0, B, PROXY_FREE, 0, 1, FORCED | REMOVED, 0, 0, 0, 0, 1,
         CT_END_FORCED_CLOSE, CT_END_AWAIT},
        {"removed", false, 0, B, PROXY_FREE, 2, 0, REMOVED, 0, 0, 0, 0, 0, CT_END_REMOVED,
         CT_END_AWAIT},
        {"surplus", true, 0, B, PROXY_FREE, 0, 0, 0, 0, 0, 0, 0, 0, CT_END_SURPLUS, CT_END_UNBIND},
        {"idle", true, 0, B, PROXY_FREE, 0, 0, 0, 0, 0, 0, 1, 1, CT_END_IDLE, CT_END_UNBIND},
        {"idle, window out", false, 0, B, PROXY_FREE, 1, 0, 0, 0, 0, 0, 1, 1, CT_END_REASON_NONE,
         CT_END_NONE},
        {"proxied, bounced", false, CC_BOUNCE, B, PROXY_CONNECTED, 0, 0, FORCED, 0, 0, 0, 1, 0,
         CT_END_REASON_NONE, CT_END_NONE},
        {"proxied, expiry", true, 0, B, PROXY_CONNECTED, 1, 0, 0, 0, 1, 0, 0, 1, CT_END_REASON_NONE,
         CT_END_NONE},
        {"proxied, closed reader", false, CC_END_READER, B, PROXY_SLAVE, 1, 0, 0, 0, 0, 0, 0, 1,
         CT_END_READER_CLOSED, CT_END_CLOSE},
        {"proxied, terminate pass", false, CC_TERMINATE | CC_BOUNCE, B, PROXY_SLAVE, 0, 0, 0, 0, 0,
         0, 0, 1, CT_END_STOP, CT_END_CLOSE},
        {"proxied, removed", true, CC_BOUNCE, B, PROXY_CONNECTED, 1, 0, REMOVED, 0, 0, 0, 0, 0,
         CT_END_REMOVED, CT_END_CLOSE},
    };
    // No stop or refresh runs in this process: those reasons are the relay
    // tests'.
    ASSERT_EQ(connector_close_reason(), CONNECTOR_CLOSE_NONE);
    int n = 0;
    for (const end_row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string name = "sl_end" + std::to_string(n++);
        connector_t *c =
            test_connector(name, r.incoming ? IN : OUT, 1, [&](connector_settings_t *d) {
                d->protocol = CONNPROTO_SMPP;
                d->idletimeout = r.idletimeout;
                d->opsmaxexpired = r.maxexpired;
            });
        connectorchild_t *cc = connector_createchild(c);
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
        c->instances.store(r.instances);
        cc->nexpired = r.nexpired;
        cc->lastop = ct->now.monotonic.tv_sec - 5;
        ct->cc_flags = r.cc_flags;
        ct->state = r.state;
        ct->proxy_state = r.proxy_state;
        ct->opssent = r.opssent;
        ct->pending_messages = r.pending;
        ct->pending_replies = 0;
        ct->connector_flags[1] = r.cflags1;
        ct->connector_flags[2] = r.cflags2;
        const ct_end_t end = ct_session_end(ct);
        EXPECT_EQ(end.reason, r.reason);
        EXPECT_EQ(end.action, r.action);
        ct_log_end(ct, end, "test");
        cc->nexpired = 0;
        c->instances.store(1);
        connectorthread_free(ct);
    }
}

// WINDOWSIZE 1: the second message waits for the answer to the first.
TEST_F(SessionLoop, WindowOfOneWaitsForTheAnswer) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "", 300});
    connector_t *c = outgoing("sl_win1", peer.port(), 1, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 1;
        d->opsmaxpending = 1;
    });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, make_qe("W1"));
    queue(c, make_qe("W2"));
    ASSERT_TRUE(peer.wait_lines(3, 4000));
    auto lines = peer.lines();
    EXPECT_EQ(lines[1].text.compare(0, 9, "SUBMIT 1 "), 0);
    EXPECT_EQ(lines[2].text.compare(0, 9, "SUBMIT 2 "), 0);
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(lines[2].at - lines[1].at).count(), 290);
    ASSERT_TRUE(test_wait([&] { return ended("(sl_win1,0)", "W2") == 1; }, 3000));
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// DELAYFIRSTMESSAGE: nothing goes out during the first seconds of a session.
TEST_F(SessionLoop, DelayFirstMessageHoldsTheConnector) {
    scriptpeer_t peer;
    connector_t *c = outgoing("sl_delay", peer.port(), 1, [](connector_settings_t *d) {
        d->delayfirstmessage = 1;
        d->persistent_instances = 1;
    });
    connector_setflags(c, 0, CONNECTOR_F0_STATIC);
    auto start = steady_clock::now();
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, make_qe("D1"));
    ASSERT_TRUE(test_wait([&] { return ended("(sl_delay,0)", "D1") == 1; }, 4000));
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(lines[1].at - start).count(), 900);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// A session bound for receiving only never sends, also when it became so
// while the instance was already waiting for work as a sending session.
TEST_F(SessionLoop, ReceiverSessionNeverSends) {
    scriptpeer_t peer;
    connector_t *c = outgoing("sl_rxbind", peer.port(), 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    // Let the instance see the session bound and start waiting for an entry.
    std::this_thread::sleep_for(milliseconds(300));
    cc_setbindtype(cc, BINDTYPE_RX);
    queue(c, make_qe("R1"));
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_TRUE(peer.lines().empty());
    EXPECT_EQ(queued(c), 1);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    drain(c);
}

// Ten idle bound sessions pass their loop about once a second each.
TEST_F(SessionLoop, IdleSessionsDoNotSpin) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = outgoing("sl_quiet", peer.port(), 10,
                              [](connector_settings_t *d) { d->persistent_instances = 10; });
    connector_setflags(c, 0, CONNECTOR_F0_STATIC);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_TRUE(test_wait([&] { return peer.connections() == 10; }, 5000));
    std::this_thread::sleep_for(milliseconds(300));
    long before = sessions_counters.passes.load();
    std::this_thread::sleep_for(milliseconds(2000));
    long passes = sessions_counters.passes.load() - before;
    EXPECT_LE(passes, 60);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// --- the reader ---------------------------------------------------------------------

// A peer's unbind while replies are pending: the replies go out first, then
// the session is receive-bound, idle and logged out.
TEST_F(SessionLoop, UnbindAfterPendingReplies) {
    connector_t *c = incoming("sl_unbind", 1);
    int fd = client(listen_port(c));
    ASSERT_TRUE(send_text(fd, "PING 0\n"));
    ASSERT_EQ(read_line(fd, 3000), "PONG 0");
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(test_pause(c, 3000));  // the writer parks: replies stay pending
    ASSERT_TRUE(send_text(fd, "PING 1\nPING 2\nUNBIND\n"));
    ASSERT_TRUE(test_wait([] { return testdriver_control.reads.load() == 4; }, 3000));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(connector_isconnected(cc));  // held by the pending replies
    test_resume(c);
    EXPECT_EQ(read_line(fd, 3000), "PONG 1");
    EXPECT_EQ(read_line(fd, 3000), "PONG 2");
    EXPECT_EQ(read_line(fd, 3000), "<closed>");
    EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_RX);
    EXPECT_EQ(cc->unbindreceived, 0);
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// An answer is on the reply list before the entry it let in can be taken
// (a report of that entry included). When both arrive while the writer
// waits for an entry, the wake-up takes the entry at once: the answer must
// still leave first, or a client that matches reports by the ids its
// answers gave drops the report.
TEST_F(SessionLoop, AnswerQueuedBeforeAnEntryLeavesFirst) {
    // Entries go out only to a logged-in user's session.
    char users[] = "/tmp/vorn-answerfirst-XXXXXX";
    int ufd = mkstemp(users);
    ASSERT_GE(ufd, 0);
    ASSERT_TRUE(send_text(ufd, "alice secret\n"));
    close(ufd);
    connector_t *c = test_connector("sl_answerfirst", IN, 0, [](connector_settings_t *d) {
        d->protocol = CONNPROTO_SMPP;
        d->idletimeout = 0;
    });
    ASSERT_EQ(accessuser_load(c, users), 0);
    unlink(users);
    c->instances.store(1);
    ASSERT_EQ(connector_register_incoming(c), 0);
    int fd = client(listen_port(c));
    ASSERT_TRUE(send_text(fd, "PING 0\n"));
    ASSERT_EQ(read_line(fd, 3000), "PONG 0");
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_EQ(accessuser_login(cc, "alice", "secret"), 0);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        // Holding the condition's lock while the writer announces that it
        // waits for an entry: the writer is inside its wait.
        bool waiting = test_wait(
            [&] {
                zuvcond_lock(cc->cond);
                if (cc->take_wait.load() == CC_TAKE_WAIT_ENTRY) return true;
                zuvcond_unlock(cc->cond);
                return false;
            },
            3000);
        ASSERT_TRUE(waiting);
        oppending_t *answer = oppending_create();
        vbuf_append(&answer->vbuf, ("PONG answer" + std::to_string(round) + "\n").c_str());
        mutex_lock(cc->pending_replies_lock);
        pbuf_append(cc->pending_replies, answer);
        mutex_unlock(cc->pending_replies_lock);
        const std::string id = "report" + std::to_string(round);
        list_insert(connector_getqueue(cc, nullptr, 1, nullptr, nullptr), make_qe(id));
        cc->work_signalled = true;
        zuvcond_signal_locked(cc->cond);
        zuvcond_unlock(cc->cond);
        EXPECT_EQ(read_line(fd, 3000), "PONG answer" + std::to_string(round));
        const std::string sent = read_line(fd, 3000);
        std::istringstream in(sent);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        ASSERT_GE(w.size(), 3u) << sent;
        EXPECT_EQ(w[0], "SUBMIT");
        EXPECT_EQ(w[2], id);
        ASSERT_TRUE(send_text(fd, "RESP " + w[1] + " 0 " + id + "\n"));
    }
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// Writes PING lines with long texts until the gateway has taken nothing
// for ms (its reader stopped and every buffer on the way is full), at most
// 20000 (8 MB); the number of lines written.
int flood_pings(int fd, int ms) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string line = "PING " + std::string(400, 'p') + "\n";
    int lines = 0;
    size_t at = 0;
    auto last = steady_clock::now();
    while (steady_clock::now() - last < milliseconds(ms) && lines < 20000) {
        ssize_t n = write(fd, line.data() + at, line.size() - at);
        if (n <= 0) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        last = steady_clock::now();
        at += static_cast<size_t>(n);
        if (at == line.size()) {
            at = 0;
            lines++;
        }
    }
    return lines;
}

// A client that never reads its answers: past the cap of queued answers
// the reader stops reading from it, so memory stays bounded and the
// client's own requests wait in its socket.
TEST_F(SessionLoop, PeerThatDoesNotReadStopsTheReader) {
    sessions_limits_t saved = sessions_limits;
    sessions_limits.replies_max = 20;
    sessions_counters.replies_peak = 0;
    connector_t *c = incoming("sl_noread", 1);
    int fd = client(listen_port(c), "127.0.0.1", 4096);
    int written = flood_pings(fd, 1000);
    int reads = testdriver_control.reads.load();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(testdriver_control.reads.load(), reads);  // nothing more is read
    EXPECT_LT(reads, written);
    EXPECT_LE(sessions_counters.replies_peak.load(), 20);
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    sessions_limits = saved;
}

// A write that times out ends the session: the answer may be cut, and the
// next one would wait as long again while nothing else is checked.
TEST_F(SessionLoop, WriteTimeOutEndsTheSession) {
    int saved = io_timing.write_timeout.load();
    io_timing.write_timeout = 10;
    connector_t *c = incoming("sl_wtimeout", 1);
    int fd = client(listen_port(c), "127.0.0.1", 4096);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(test_wait([&] { return connector_isconnected(cc) != 0; }, 3000));
    flood_pings(fd, 500);
    EXPECT_TRUE(test_wait([&] { return connector_isconnected(cc) == 0; }, 8000));
    // Reading what arrived, the client then finds the connection closed.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buf[65536];
    bool eof = false;
    for (auto until = steady_clock::now() + milliseconds(5000); steady_clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            eof = true;
            break;
        }
    }
    EXPECT_TRUE(eof);
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
    io_timing.write_timeout = saved;
}

// A link that drops with a message written: the entry goes back to the
// queue once, is sent again on the next connection and ends once.
TEST_F(SessionLoop, DroppedLinkRetriesTheMessageOnce) {
    scriptpeer_t peer;
    peer.script("SUBMIT", {peer_action_t::CLOSE, 0, "", 0});
    connector_t *c = outgoing("sl_drop", peer.port(), 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, make_qe("X1"));
    ASSERT_TRUE(test_wait([&] { return ended("(sl_drop,0)", "X1") == 1; }, 8000));
    std::this_thread::sleep_for(milliseconds(300));
    auto lines = texts(peer);
    EXPECT_EQ(count_prefix(lines, "SUBMIT"), 2u);
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(ended("(sl_drop,0)", "X1"), 1u);
    EXPECT_EQ(queued(c), 0);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// A reader waiting in a read sees the stop within its 1-s deadline.
TEST_F(SessionLoop, StopReachesAReadingReaderWithinASecond) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = outgoing("sl_stop", peer.port(), 1);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    ASSERT_TRUE(test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 3000));
    std::this_thread::sleep_for(milliseconds(300));
    auto start = steady_clock::now();
    EXPECT_TRUE(test_stop_threads(c, 5000));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count(), 1000);
    EXPECT_EQ(cc_getreaderstate(cc), ZUVTHREADSTATE_DEAD);
}

// A refresh parks writer and reader of a live session; the session stays
// up across it and carries the next message on the same connection.
TEST_F(SessionLoop, RefreshParksALiveSession) {
    scriptpeer_t peer;
    connector_t *c =
        outgoing("sl_park", peer.port(), 1, [](connector_settings_t *d) { d->idletimeout = 2; });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    queue(c, make_qe("P1"));
    ASSERT_TRUE(test_wait([&] { return ended("(sl_park,0)", "P1") == 1; }, 3000));
    ASSERT_TRUE(test_pause(c, 3000));
    cc_setflags(cc, CC_PAUSE_READER);
    std::this_thread::sleep_for(milliseconds(2500));  // past IDLETIMEOUT
    EXPECT_TRUE(connector_isconnected(cc));
    cc->lastop = get_timing_secs(nullptr);
    cc_clearflags(cc, CC_PAUSE_READER | CC_READER_PAUSED);
    test_resume(c);
    queue(c, make_qe("P2"));
    ASSERT_TRUE(test_wait([&] { return ended("(sl_park,0)", "P2") == 1; }, 3000));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// Two threads writing whole operations to one connection at once (a
// writer and a thread answering "at once"): every operation arrives whole,
// even when the socket fills and writes go out in pieces.
TEST_F(SessionLoop, ConcurrentWritersNeverInterleave) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = outgoing("sl_wlock", peer.port(), 1);
    connectorchild_t *cc = connector_createchild(c);
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    constexpr int LINES = 300;
    constexpr size_t LEN = 20000;
    auto writer = [cc](char ch) {
        std::string line(LEN, ch);
        line += "\n";
        for (int i = 0; i < LINES; i++)
            fd_write(cc->FD, line.data(), static_cast<int>(line.size()));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    ASSERT_TRUE(peer.wait_lines(2 * LINES, 10000));
    int torn = 0;
    for (auto &l : peer.lines())
        if (l.text.size() != LEN || l.text.find_first_not_of(l.text[0]) != std::string::npos)
            torn++;
    EXPECT_EQ(torn, 0);
    connector_disconnect(cc);
}

// --- limits -------------------------------------------------------------------------

// Out of descriptors: accept fails, the instance pauses instead of spinning;
// once descriptors are free again the waiting client is served.
TEST_F(SessionLoop, OutOfDescriptorsPausesTheListener) {
    connector_t *c = incoming("sl_emfile", 2);
    int port = listen_port(c);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    // With the listening turn held, every free descriptor below the new
    // limit is taken, then the client connects: the accept finds none.
    std::vector<int> filler;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(fd + 1);
    mutex_lock(c->lock);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        int d = dup(fd);
        if (d < 0) break;
        filler.push_back(d);
    }
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
    sessions_counters.accept_failures = 0;
    mutex_unlock(c->lock);
    std::this_thread::sleep_for(milliseconds(1000));
    int failures = sessions_counters.accept_failures.load();
    for (int d : filler) close(d);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 12);  // 200-ms pauses, not a spin
    ASSERT_TRUE(send_text(fd, "PING e\n"));
    EXPECT_EQ(read_line(fd, 5000), "PONG e");
    close(fd);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

// --- the login time-out -------------------------------------------------------------

// The login time-out of incoming sessions, across the protocols that serve a
// client only once it logged in: a peer that never logs in is closed however
// busy it keeps its session; a logged-in one, and one on a connector that
// asks no login, are not. Real connectors of each protocol, served by the
// listening turn and the protocols' own loops. The time-out of these tests,
// and how long each client keeps busy: well past the time-out and its
// one-second rounding.
constexpr int LOGIN_TIMEOUT_MS = 2000;
constexpr int CLIENT_RUN_MS = 5500;
constexpr int SEND_EVERY_MS = 200;

// A UCP operation: transaction 01, the length of everything between STX and
// ETX, and the checksum over the header and data.
std::string ucp_frame(const std::string &ot_and_data) {
    const size_t len = 2 + 1 + 5 + 1 + 1 + 1 + ot_and_data.size() + 2;
    char head[16];
    snprintf(head, sizeof head, "01/%05zu/O/", len);
    std::string body = head + ot_and_data;
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return "\x02" + body + cs + "\x03";
}

std::string qsp_frame(int op, const std::string &lines = "") {
    char head[8];
    snprintf(head, sizeof head, "%03d\n", op);
    return std::string("\x02") + head + lines + "\x03";
}

// Reads what arrives within ms into got; false once the peer closed.
bool read_for(int fd, int ms, std::string *got) {
    auto until = steady_clock::now() + milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<milliseconds>(until - steady_clock::now()).count());
        if (left <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        got->append(b, static_cast<size_t>(n));
    }
}

// Reads until text arrived (true) or ms passed.
bool expect_text(int fd, const std::string &text, int ms, std::string *got) {
    auto until = steady_clock::now() + milliseconds(ms);
    while (got->find(text) == std::string::npos) {
        if (steady_clock::now() > until) return false;
        if (!read_for(fd, 50, got)) return got->find(text) != std::string::npos;
    }
    got->clear();
    return true;
}

struct login_step_t {
    std::string send, expect;  // expect: a text the answer holds
};

struct row_t {
    const char *what;
    int protocol;
    bool users;                       // the connector has a users file
    const char *xauth;                // SMTP: XAUTH, or null
    std::string greeting;             // read first, when not empty
    std::vector<login_step_t> login;  // the login exchange, when it logs in
    std::string busy;                 // sent every SEND_EVERY_MS, answered or not
    bool closed;                      // by the gateway at the login time-out
};

struct outcome_t {
    bool closed = false;
    long after_ms = 0;
    std::string error;
};

outcome_t run_client(int port, const row_t &row) {
    outcome_t o;
    int fd = client(port);
    if (fd < 0) {
        o.error = "no connection";
        return o;
    }
    const auto start = steady_clock::now();
    std::string got;
    if (!row.greeting.empty() && !expect_text(fd, row.greeting, 3000, &got))
        o.error = "no greeting: " + got;
    for (const auto &s : row.login) {
        if (!o.error.empty()) break;
        (void)!send(fd, s.send.data(), s.send.size(), MSG_NOSIGNAL);
        if (!expect_text(fd, s.expect, 3000, &got))
            o.error = "login step " + s.send + " answered " + got;
    }
    while (o.error.empty() && steady_clock::now() - start < milliseconds(CLIENT_RUN_MS)) {
        if (send(fd, row.busy.data(), row.busy.size(), MSG_NOSIGNAL) < 0 ||
            !read_for(fd, SEND_EVERY_MS, &got)) {
            o.closed = true;
            o.after_ms = static_cast<long>(
                std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
            break;
        }
        got.clear();
    }
    close(fd);
    return o;
}

connector_t *server(const row_t &row, const std::string &users, int no) {
    connector_t *c = test_connector("login" + std::to_string(no), CONNECTOR_TYPE_INCOMING, 0,
                                    [&](connector_settings_t *d) {
                                        d->protocol = row.protocol;
                                        d->idletimeout = 0;
                                        d->mode = 3;
                                        d->smscop = 1;
                                        switch (row.protocol) {
                                            case CONNPROTO_QSP:
                                                qsp_install(d);
                                                break;
                                            case CONNPROTO_SMTP:
                                                if (row.xauth != nullptr)
                                                    d->xauth = strdup(row.xauth);
                                                smtp_server_install(d);
                                                break;
                                            case CONNPROTO_HTTP:
                                                http_install(d);
                                                break;
                                            case CONNPROTO_CIMD2:
                                                cimd2_install(d);
                                                break;
                                            case CONNPROTO_UCP:
                                                ucp_install(d);
                                                break;
                                        }
                                    });
    if (row.users) {
        EXPECT_EQ(accessuser_load(c, users.c_str()), 0);
    }
    c->instances.store(1);
    EXPECT_EQ(connector_register_incoming(c), 0);
    return c;
}

class LoginTimeout : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        saved_ = sessions_timing;
        sessions_timing.bind_timeout_ms = LOGIN_TIMEOUT_MS;
        char tmpl[] = "/tmp/vorn-login-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        users_ = dir_ + "/users";
        std::ofstream(users_) << "alice secret\n";
    }
    void TearDown() override {
        for (connector_t *c : servers_) {
            test_remove(c);
            test_stop_threads(c, 5000);
            fdinfo_clear(&c->fd);
        }
        sessions_timing = saved_;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    sessions_timing_t saved_{};
    std::string dir_, users_;
    std::vector<connector_t *> servers_;
};

TEST_F(LoginTimeout, OnlyALoginKeepsASession) {
    const std::string qsp_keepalive = qsp_frame(13);
    const std::string smtp_auth_ok = "235";
    const std::vector<row_t> rows = {
        {"QSP, keep-alives without a LOGON",
         CONNPROTO_QSP,
         true,
         nullptr,
         "",
         {},
         qsp_keepalive,
         true},
        {"QSP without users, keep-alives without a LOGON",
         CONNPROTO_QSP,
         false,
         nullptr,
         "",
         {},
         qsp_keepalive,
         true},
        {"QSP, logged on",
         CONNPROTO_QSP,
         true,
         nullptr,
         "",
         {{qsp_frame(1, "022:alice\n023:secret\n"), "040:0\n"}},
         qsp_keepalive,
         false},
        {"SMTP with XAUTH, NOOPs without AUTH",
         CONNPROTO_SMTP,
         true,
         "LOGIN",
         "220 ",
         {},
         "NOOP\r\n",
         true},
        {"SMTP with XAUTH, authenticated",
         CONNPROTO_SMTP,
         true,
         "LOGIN",
         "220 ",
         {{"AUTH LOGIN\r\n", "334 "}, {"YWxpY2U=\r\n", "334 "}, {"c2VjcmV0\r\n", smtp_auth_ok}},
         "NOOP\r\n",
         false},
        {"SMTP without XAUTH, NOOPs", CONNPROTO_SMTP, true, nullptr, "220 ", {}, "NOOP\r\n", false},
        {"HTTP with users, requests without a login",
         CONNPROTO_HTTP,
         true,
         nullptr,
         "",
         {},
         "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n",
         true},
        {"HTTP without users, requests",
         CONNPROTO_HTTP,
         false,
         nullptr,
         "",
         {},
         "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n",
         false},
        {"CIMD2, ALIVE without a LOGIN",
         CONNPROTO_CIMD2,
         true,
         nullptr,
         "",
         {},
         cimd2_frame("40:001\t"),
         true},
        {"CIMD2, logged in",
         CONNPROTO_CIMD2,
         true,
         nullptr,
         "",
         {{cimd2_frame("01:001\t010:alice\t011:secret\t"), "51:001\t"}},
         cimd2_frame("40:003\t"),
         false},
        {"UCP, alerts without a login",
         CONNPROTO_UCP,
         true,
         nullptr,
         "",
         {},
         ucp_frame("31/0123456789/0539/"),
         true},
    };
    std::vector<int> ports;
    for (size_t i = 0; i < rows.size(); i++) {
        servers_.push_back(server(rows[i], users_, static_cast<int>(i)));
        ports.push_back(listen_port(servers_.back()));
        ASSERT_GT(ports.back(), 0) << rows[i].what;
    }
    // Side by side: the whole table takes one client's run.
    std::vector<outcome_t> out(rows.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < rows.size(); i++)
        clients.emplace_back([&, i] { out[i] = run_client(ports[i], rows[i]); });
    for (auto &t : clients) t.join();
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(out[i].error, "");
        EXPECT_EQ(out[i].closed, rows[i].closed) << "after " << out[i].after_ms << " ms";
        // Never before the time-out, though the gateway keeps whole seconds
        // (the margin is the coarse clock's tick).
        if (out[i].closed) {
            EXPECT_GE(out[i].after_ms, LOGIN_TIMEOUT_MS - 50);
        }
    }
}

}  // namespace
