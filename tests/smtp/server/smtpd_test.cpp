// The SMTP server connector over real sockets on 127.0.0.1: every reply
// word for word, relay rules, AUTH with swaks as the client, DATA into the
// intake (dots, sizes, ids of refused recipients), DSNs, and hostile
// clients (a byte at a time, overlong lines, a client gone mid-DATA).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <crypt.h>
#include <fstream>
#include <functional>
#include <thread>

#include "../../intake/intake_fixture.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connplugin.h"
#include "core/connector/plugintype.h"
#include "foundation/pbuf.h"
#include "core/user/usersession.h"
#include "foundation/charset.h"
#include "foundation/io.h"
#include "foundation/logsummary.h"
#include "foundation/md5.h"
#include "foundation/strutil.h"
#include "smtp/compose.h"
#include "smtp/data.h"
#include "smtp/server.h"
#include "../smtp_fixture.h"
#include "message/mail_peer.h"
#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/udh.h"
#include "policy/lockout_row.h"
#include "policy/loginguard.h"
#include "ports.h"
#include "postfix_peer.h"
#include "tlspki.h"

using namespace intaketest;

namespace {

std::string smtp_in(const std::string &extra) {
    return section("SMTPIN",
                   "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\nROUTE=OUT\n" + extra);
}

// A test-only client: sends bytes and reads whole replies.
class client {
public:
    explicit client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~client() {
        if (fd_ >= 0) close(fd_);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    void send(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // One reply: lines up to one whose fourth character is a space.
    std::string reply(int ms = 5000) {
        std::string out;
        for (;;) {
            size_t start = 0;
            for (;;) {
                size_t eol = buf_.find("\r\n", start);
                if (eol == std::string::npos) break;
                std::string line = buf_.substr(start, eol - start);
                start = eol + 2;
                out += line + "\n";
                if (line.size() < 4 || line[3] != '-') {
                    buf_.erase(0, start);
                    out.pop_back();
                    return out;
                }
            }
            out.clear();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return "(timeout)";
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) return "(closed)";
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    std::string cmd(const std::string &line) {
        send(line + "\r\n");
        return reply();
    }
    bool closed(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char b[256];
        return recv(fd_, b, sizeof b, 0) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buf_;
};

class Smtpd : public IntakeFixture {
protected:
    void SetUp() override {
        IntakeFixture::SetUp();
        saved_ = smtp_server_timing;
        smtp_server_timing = {50, 3000};
        host_ = smtp_hostname();
    }
    void TearDown() override {
        stop();
        smtp_server_timing = saved_;
        IntakeFixture::TearDown();
    }

    // Loads the configuration and serves up to conns connections of SMTPIN.
    void start(const std::string &extra, const std::string &more = "", int conns = 1,
               const settings_fill_t &fill = {}) {
        ASSERT_EQ(load(smtp_in(extra) + out("OUT") + more), 0);
        if (fill) test_rebuild(conn("SMTPIN"), 1, fill);
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listen_, 16), 0);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        connectorchild_t *cc = instance("SMTPIN");
        ASSERT_NE(cc, nullptr);
        server_ = std::thread([this, cc, conns] {
            for (int i = 0; i < conns; i++) {
                sockaddr_storage peer{};
                socklen_t plen = sizeof peer;
                int fd = accept(listen_, reinterpret_cast<sockaddr *>(&peer), &plen);
                if (fd < 0) return;
                if (sndbuf_ > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf_, sizeof sndbuf_);
                connector_arm_connection(cc, fd);
                cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
                cc->remoteaddr.addrlen = plen;
                memcpy(&cc->remoteaddr.addr, &peer, sizeof peer);
                connectorthread_t *ct = connectorthread_create(cc, 0);
                ct_update(ct);
                cc->lastop = ct->now.monotonic.tv_sec;
                smtp_server(ct);
                connector_logout(cc);
                connector_disconnect(cc);
                connectorthread_free(ct);
                served_++;
            }
        });
    }
    void stop() {
        if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
    }
    // Sends qe (the caller keeps it) with a gateway's client connector
    // named after base.
    void send_from_client(QE *qe, const char *base) {
        smtp_conn_t out_conn(smtp_name(base));
        ASSERT_TRUE(out_conn.connect(port_));
        int err = 0;
        ASSERT_EQ(smtp_login(out_conn.cc, &err), 0) << err;
        vbuf_t t;
        vbuf_init0(&t);
        EXPECT_EQ(smtp_send(out_conn.cc, qe, &err, &t), 0) << err << " " << vbuf_notnull(&t);
        vbuf_freeptr(&t);
    }
    // Waits until n connections have been served.
    bool served(int n) {
        return test_wait([&] { return served_.load() >= n; }, 5000);
    }

    static tls_pki_t *pki() {
        static tls_pki_t *p = tls_pki_create();
        return p;
    }

    std::string users(const std::string &content) {
        std::string f = dir + "/users.txt";
        std::ofstream(f) << content;
        return f;
    }

    // swaks against the server; its whole output.
    std::string swaks(const std::string &args, int *status = nullptr, int port = 0) {
        std::string cmd = "swaks --server 127.0.0.1 --port " +
                          std::to_string(port > 0 ? port : port_) +
                          " --timeout 10 --hide-informational " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
        int st = pclose(p);
        if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return out;
    }

    smtp_server_timing_t saved_{};
    std::string host_;
    int listen_ = -1;
    int port_ = 0;
    std::thread server_;
    std::atomic<int> served_{0};
    int sndbuf_ = 0;  // the server side's send buffer, when set
};

// The dialogue of a plain connector, each reply word for word.
TEST_F(Smtpd, RepliesVerbatim) {
    start("MAXMESSAGELENGTH=30000\n");
    client c(port_);
    EXPECT_EQ(c.reply(), "220 " + host_ + " ESMTP");
    EXPECT_EQ(c.cmd("EHLO peer.example"), "250-" + host_ +
                                              " Hello peer.example\n250-8BITMIME\n"
                                              "250-SMTPUTF8\n250-SIZE 30000\n250 ok");
    EXPECT_EQ(c.cmd("HELO peer.example"), "250 " + host_ + " Hello peer.example");
    const std::pair<const char *, const char *> rows[] = {
        {"NOOP", "250 ok"},
        {"HELP", "214 No help available"},
        {"VRFY someone", "252 We will probably sort it out..."},
        {"RCPT TO:<a@b.example>", "503 Need MAIL first"},
        {"DATA", "503 Need MAIL first"},
        {"MAIL FROM:a@b.example", "555 syntax error"},
        {"MAIL FROM:<a@b.example", "555 syntax error"},
        {"MAIL FROM:<a@b.example>", "250 ok"},
        {"MAIL FROM:<c@b.example>", "503 MAIL already received"},
        {"RCPT TO:<4912345>", "250 ok"},
        {"RSET", "250 Reset state"},
        {"RCPT TO:<4912345>", "503 Need MAIL first"},
        {"STARTTLS", "502 Command unrecognized"},
        {"XYZZY", "502 Command unrecognized"},
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==", "502 Command unrecognized"},
        // DATA without recipients still ends the envelope.
        {"MAIL FROM:<a@b.example>", "250 ok"},
        {"DATA", "503 Need RCPT first"},
        {"RCPT TO:<4912345>", "503 Need MAIL first"},
    };
    for (auto &r : rows) EXPECT_EQ(c.cmd(r.first), r.second) << r.first;
    EXPECT_EQ(c.cmd("QUIT"), "221 Closing connection");
    EXPECT_TRUE(c.closed());
}

// EHLO and HELO with DSN, STARTTLS and an AUTH offer.
TEST_F(Smtpd, HelloVariants) {
    std::string u = users("alice secret\n");
    start("XAUTH=LOGIN\nUSERS=" + u + "\nTLS=1\nSSL_KEYFILE=" + pki()->path("server.pem") +
          "\nMAXMESSAGELENGTH=0\n");
    connector_setflags(conn("SMTPIN"), 0, SMTP_F0_DSN);
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("EHLO"), "250-" + host_ +
                                 " Hello\n250-8BITMIME\n250-SMTPUTF8\n250-DSN\n250-STARTTLS\n"
                                 "250 AUTH LOGIN");
    EXPECT_EQ(c.cmd("HELO x"),
              "250-" + host_ + " Hello x\n250-8BITMIME\n250-SMTPUTF8\n250 AUTH LOGIN");
    EXPECT_EQ(c.cmd("MAIL FROM:<a@b.example>"), "530 Authentication required");
    EXPECT_EQ(c.cmd("AUTH PLAIN AGFsaWNlAHNlY3JldA=="), "504 Unsupported protocol");
}

TEST_F(Smtpd, TlsRequiredBeforeMail) {
    start("TLS=2\nSSL_KEYFILE=" + pki()->path("server.pem") + "\n");
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("EHLO x").substr(0, 4), "250-");
    EXPECT_EQ(c.cmd("MAIL FROM:<a@b.example>"), "530 Must issue a STARTTLS command first");
    EXPECT_EQ(c.cmd("NOOP"), "250 ok");
}

// Relaying: with LOCALDOMAINS a stranger may only write to local
// recipients, and a local sender only from LOCALIPS.
TEST_F(Smtpd, RelayRules) {
    start("LOCALDOMAINS=gw.example\nLOCALIPS=10.0.0.1\n");
    client c(port_);
    c.reply();
    c.cmd("EHLO x");
    EXPECT_EQ(c.cmd("MAIL FROM:<me@gw.example>"), "591 access denied");
    EXPECT_EQ(c.cmd("MAIL FROM:<a@far.example>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<b@other.example>"), "591 access denied");
    EXPECT_EQ(c.cmd("RCPT TO:<b@gw.example>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
}

// Settings that leave the door open are warned about at load.
TEST_F(Smtpd, OpenSettingsWarnAtLoad) {
    struct row {
        const char *extra;
        bool relay, dsn;
    } rows[] = {
        {"", true, true},
        {"LOCALDOMAINS=gw.example\nLOCALIPS=10.0.0.1\n", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.extra);
        log_lines log;
        ASSERT_EQ(load(smtp_in(r.extra) + out("OUT")), 0);
        std::string text = log.stop();
        EXPECT_EQ(text.find("relays mail for anyone") != std::string::npos, r.relay) << text;
        EXPECT_EQ(text.find("ignores every delivery status") != std::string::npos, r.dsn) << text;
    }
}

// Addresses: Punycode labels decoded, parameters read.
TEST_F(Smtpd, AddressParsing) {
    smtpsession_t s;
    struct row {
        const char *line, *addr;
        int rc, dlr;
    } rows[] = {
        {"TO:<a@xn--bcher-kva.example> NOTIFY=NEVER",
         "a@b\xc3\xbc"
         "cher.example",
         0, 0},
        {"TO:< a@b.example  > NOTIFY=SUCCESS,FAILURE", "a@b.example", 0, 1},
        {"TO:<a@xn--.example>", "a@xn--.example", 0, -1},
        {"TO:<a@xn--zz-!!!.example>", "a@.example", 0, -1},
        {"TO:<4912345> NOTIFY=N", "4912345", 0, 0},
        {"TO:a@b.example", "", -1, -1},
    };
    for (auto &r : rows) {
        address_t *a = address_create();
        EXPECT_EQ(smtp_addrparse(&s, r.line, a), r.rc) << r.line;
        if (r.rc == 0) {
            EXPECT_EQ(std::string(vbuf_notnull(&a->formatted)), r.addr) << r.line;
            EXPECT_EQ(a->dlr, r.dlr) << r.line;
        }
        address_free(a);
    }
    address_t *a = address_create();
    ASSERT_EQ(smtp_addrparse(&s, "FROM:<> RET=HDRS ENVID=QE42 SIZE=0x64", a), 0);
    EXPECT_EQ(s.ret, "HDRS");
    EXPECT_EQ(s.envid, "QE42");
    EXPECT_EQ(s.approx_size, 100u);
    address_free(a);
}

// DATA into the intake: dots unstuffed, one message per recipient, the ids
// in the reply.
TEST_F(Smtpd, DataBecomesMessages) {
    start("", "", 1);
    client c(port_);
    c.reply();
    c.cmd("EHLO x");
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345> NOTIFY=NEVER"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912346> NOTIFY=SUCCESS"), "250 ok");
    EXPECT_EQ(c.cmd("DATA"), "354 Enter mail, end with \".\" on a line by itself");
    std::string r = c.cmd("Subject: hi\r\n\r\nline one\r\n..two dots\r\n.");
    ASSERT_EQ(r.rfind("250 Message accepted (id=", 0), 0u) << r;
    EXPECT_EQ(r.find('-'), std::string::npos) << r;
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 2u);
    if (opt(q[0], QSP_KW_DESTADDR) > opt(q[1], QSP_KW_DESTADDR)) std::swap(q[0], q[1]);
    int len = 0;
    const char *m = qe_get_message(q[0], &len, nullptr);
    EXPECT_EQ(std::string(m, len), "line one\n.two dots");
    EXPECT_EQ(opt(q[0], QSP_KW_DESTADDR), "4912345");
    // NOTIFY=NEVER asks for no report (the intake drops a DLR of 0).
    EXPECT_EQ(opt(q[0], QSP_KW_DLR), "");
    EXPECT_EQ(opt(q[0], QSP_KW_SUBJECT), "hi");
    EXPECT_EQ(opt(q[1], QSP_KW_DESTADDR), "4912346");
    EXPECT_EQ(q[1]->wants_dlr, 1);
    EXPECT_NE(r.find(opt(q[0], QSP_KW_ID)), std::string::npos);
    // The envelope is gone after DATA, the connection stays.
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "503 Need MAIL first");
}

// With PRE_SPLIT a long mail becomes one entry per PDU, each with its own
// id in the final reply.
TEST_F(Smtpd, PreSplitGivesOneIdPerPart) {
    start("PRE_SPLIT=1\nLONGMESSAGE=5\n", "", 1);
    client c(port_);
    c.reply();
    c.cmd("EHLO x");
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
    c.cmd("DATA");
    const std::string text(400, 'b');
    std::string r = c.cmd("Subject: s\r\n\r\n" + text + "\r\n.");
    ASSERT_EQ(r.rfind("250 Message accepted (id=", 0), 0u) << r;
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 3u);
    std::string joined;
    for (QE *qe : q) {
        EXPECT_NE(r.find(qe_id_s(qe)), std::string::npos) << r;
        int len = 0;
        const char *m = qe_get_message(qe, &len, nullptr);
        joined += std::string(m, len);
    }
    EXPECT_EQ(std::count(r.begin(), r.end(), ','), 2) << r;
    EXPECT_EQ(joined.size(), text.size());
}

// A before_receive plug-in refusing one recipient: that recipient gets the
// plug-in's code in the final reply, the other is queued.
TEST_F(Smtpd, PluginRefusesOneRecipient) {
    struct Host {
        static int call(void *, http_pluginconfig_t *, pluginrequest_t *req,
                        pluginresponse_t **response) {
            const char *d = qe_option_get(req->qe, QSP_KW_DESTADDR);
            const bool refuse = d != nullptr && std::string(d) == "4912346";
            pluginrequest_free(req);
            pluginresponse_t *r = pluginresponse_create();
            r->result = refuse ? 9 : 0;
            *response = r;
            return r->result;
        }
        static int have(void *, const http_pluginconfig_t *, int function) {
            return function == PLUGIN_FUNC_BEFORE_RECEIVE;
        }
    };
    plugin_host_t h{Host::call, Host::have, nullptr, nullptr};
    plugin_set_host(&h);
    http_pluginconfig_t *config = http_pluginconfig_create("refuse.so", nullptr, nullptr);
    config->lang = 1;
    // Runs after the client below is gone, also when an assertion ends the
    // test early: the server thread waits for its client.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[this, config] {
        stop();
        plugin_set_host(nullptr);
        http_pluginconfig_free(config);
    }};
    start("", "", 1, [config](connector_settings_t *d) {
        d->route = vbuf_createbuf("OUT");
        d->plugins = pbuf_create(0, 0, pluginusage_free);
        pbuf_append(d->plugins, pluginusage_create(config, nullptr));
    });
    {
        client c(port_);
        c.reply();
        c.cmd("EHLO x");
        c.cmd("MAIL FROM:<4911111>");
        c.cmd("RCPT TO:<4912345>");
        c.cmd("RCPT TO:<4912346>");
        c.cmd("DATA");
        std::string r = c.cmd("Subject: s\r\n\r\nhello\r\n.");
        auto q = entries("OUT");
        ASSERT_EQ(q.size(), 1u) << r;
        EXPECT_EQ(r, std::string("250 Message accepted (id=") + qe_id_s(q[0]) + ",-9)");
    }
}

// A real client: nodemailer's SMTP transport with DSN options (RET, ENVID,
// NOTIFY, ORCPT) and a UTF-8 text; what it asked for reaches the entry.
TEST_F(Smtpd, NodemailerWithDsnOptions) {
    start("DSN=1\n", "", 1);
    bool ok = false;
    const std::string spec = "{\"port\": " + std::to_string(port_) +
                             ", \"from\": \"4911111@client.example\""
                             ", \"to\": \"4912345@gw.example\""
                             ", \"subject\": \"greeting\""
                             ", \"text\": \"gr\\u00fc\\u00dfe aus K\\u00f6ln\""
                             ", \"dsn\": {\"id\": \"env-42\", \"return\": \"headers\","
                             " \"notify\": [\"success\", \"failure\"],"
                             " \"recipient\": \"orig@client.example\"}}";
    const std::string out = mail_peer("send.cjs", spec, &ok);
    REQUIRE_MAIL_PEERS(ok);
    ASSERT_NE(out.find("\"response\":\"250 Message accepted (id="), std::string::npos) << out;
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 1u) << out;
    EXPECT_NE(out.find(qe_id_s(q[0])), std::string::npos) << out;
    EXPECT_EQ(opt(q[0], QSP_KW_DESTADDR), "4912345");
    EXPECT_EQ(opt(q[0], QSP_KW_SUBJECT), "greeting");
    EXPECT_EQ(opt(q[0], QSP_KW_MESSAGEIDIN), "env-42");
    EXPECT_EQ(opt(q[0], QSP_KW_SMTP_RET), "HDRS");
    EXPECT_EQ(opt(q[0], QSP_KW_DLRADDRESS), "rfc822;orig@client.example");
    EXPECT_EQ(q[0]->wants_dlr, 1);
    int len = 0, charcode = 0;
    const char *m = qe_get_message(q[0], &len, &charcode);
    ASSERT_NE(m, nullptr);
    std::string text(m, len);
    // The text arrives quoted-printable in UTF-8 and is stored in UTF-8.
    EXPECT_EQ(text,
              "gr\xc3\xbc\xc3\x9f"
              "e aus K\xc3\xb6ln");
    EXPECT_EQ(qe_option_getint(q[0], QSP_KW_CHARCODE, -1), CHARCODE_UTF8);
}

// Size limits: over MAXMESSAGELENGTH and an empty body with REJECT_EMPTY
// are refused with 552 and queue nothing; the session goes on.
TEST_F(Smtpd, DataSizeLimits) {
    start("MAXMESSAGELENGTH=100\nREJECT_EMPTY=1\n");
    client c(port_);
    c.reply();
    for (const std::string &mail :
         {std::string("Subject: x\r\n\r\n") + std::string(200, 'a'), std::string("Subject: x\r\n"),
          std::string(5000, 'b') + "\r\n\r\nshort"}) {
        EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
        EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
        EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
        EXPECT_EQ(c.cmd(mail + "\r\n."), "552 Invalid message size");
    }
    EXPECT_EQ(queued("OUT"), 0);
    EXPECT_EQ(c.cmd("NOOP"), "250 ok");
}

// A client that sends one byte at a time gets the same answers.
TEST_F(Smtpd, OneByteAtATime) {
    start("");
    client c(port_);
    c.reply();
    std::string script = "MAIL FROM:<4911111>\r\nRCPT TO:<4912345>\r\nDATA\r\n";
    for (char ch : script) c.send(std::string(1, ch));
    EXPECT_EQ(c.reply(), "250 ok");
    EXPECT_EQ(c.reply(), "250 ok");
    EXPECT_EQ(c.reply().substr(0, 3), "354");
    for (char ch : std::string("\r\nhello\r\n.\r\n")) c.send(std::string(1, ch));
    EXPECT_EQ(c.reply().rfind("250 Message accepted", 0), 0u);
    EXPECT_EQ(queued("OUT"), 1);
}

// Lines at and over the limit; a 10 KB line is refused and the session
// continues.
TEST_F(Smtpd, LineLimits) {
    start("");
    client c(port_);
    c.reply();
    std::string at = "NOOP " + std::string(SMTP_LINE_MAX - 7, 'x');
    EXPECT_EQ(c.cmd(at), "250 ok");
    EXPECT_EQ(c.cmd(at + "x"), "500 Line too long");
    EXPECT_EQ(c.cmd("NOOP " + std::string(10240, 'y')), "500 Line too long");
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    for (int i = 0; i < SMTP_RECIPIENTS_MAX; i++)
        ASSERT_EQ(c.cmd("RCPT TO:<49" + std::to_string(100000 + i) + ">"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "452 Too many recipients");
}

// A client that sends NOOPs and never reads the replies: the server stops
// at its write deadline and closes the connection instead of hanging.
TEST_F(Smtpd, NoopsWithoutReadingReplies) {
    const int saved = io_timing.write_timeout.load();
    io_timing.write_timeout = 3;  // 0.3 s
    // Small buffers on both sides: the replies fill them after a few
    // thousand commands, however slowly the server runs.
    sndbuf_ = 4096;
    start("");
    client c(port_);
    const int rcvbuf = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::string burst;
    for (int i = 0; i < 1000; i++) burst += "NOOP\r\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
        ssize_t n = ::send(c.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) break;  // reset by the server
        if (n < 0) gone = served_.load() >= 1;
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served(1));
    io_timing.write_timeout = saved;
}

// A client gone in the middle of DATA: nothing queued, the instance ends.
TEST_F(Smtpd, ClientGoneMidData) {
    start("");
    {
        client c(port_);
        c.reply();
        c.cmd("MAIL FROM:<4911111>");
        c.cmd("RCPT TO:<4912345>");
        c.cmd("DATA");
        c.send("Subject: x\r\n\r\nhalf a mail");
    }
    EXPECT_TRUE(served(1));
    EXPECT_EQ(queued("OUT"), 0);
}

// A mail that never ends within the DATA deadline is dropped unanswered.
TEST_F(Smtpd, DataDeadline) {
    smtp_server_timing.wait_ms = 300;
    start("");
    client c(port_);
    c.reply();
    c.cmd("MAIL FROM:<4911111>");
    c.cmd("RCPT TO:<4912345>");
    c.cmd("DATA");
    c.send("Subject: x\r\n\r\nnever ends");
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(queued("OUT"), 0);
}

// A stop while clients are still sending their mails, on the connector's
// own instance thread, where DATA may take minutes. One that sends a byte
// every few slices is cut by its silence; one that sends a byte every 10 ms
// (many per slice) is cut once the stop's grace has passed: neither mail
// is answered or taken in. One that ends its mail within the grace is
// answered 250 and its mail taken.
TEST_F(Smtpd, AStopEndsAMailThatTrickles) {
    smtp_server_timing = {1000, 300000};
    enum pace_t { SLOW, FAST };
    const struct {
        const char *what;
        pace_t pace;
        std::string tail;  // a byte at a time; empty: the mail never ends
    } rows[] = {
        {"slow", SLOW, ""},
        {"fast", FAST, ""},
        {"ended within the grace", FAST, " mail\r\n.\r\n"},
    };
    int no = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A slow client is cut by a slice of silence, well before the
        // grace; for a fast one the slice outlasts the test and only the
        // grace ends the read.
        io_timing.wait_slice_ms = r.pace == SLOW ? IO_WAIT_SLICE_MS : 10000;
        io_timing.stop_grace_ms = r.pace == SLOW || !r.tail.empty() ? 60000 : 500;
        const int pause_ms = r.pace == SLOW ? 3 * IO_WAIT_SLICE_MS : 10;
        const int port = vorntest::free_port();
        ASSERT_GT(port, 0);
        const std::string name = "SMTPIN" + std::to_string(++no);
        ASSERT_EQ(load(section(name, "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
                                         std::to_string(port) + "\nROUTE=OUT\nINSTANCES=1\n") +
                       out("OUT")),
                  0);
        connector_t *in = conn(name.c_str());
        ASSERT_EQ(connector_register_incoming(in), 0);
        client c(port);
        ASSERT_EQ(c.reply().substr(0, 4), "220 ");
        c.cmd("MAIL FROM:<4911111>");
        c.cmd("RCPT TO:<4912345>");
        ASSERT_EQ(c.cmd("DATA").substr(0, 4), "354 ");
        c.send("Subject: x\r\n\r\nslow");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The end of a mail comes after the stop.
        if (!r.tail.empty()) {
            test_signal_stop(in);
        }
        std::atomic<bool> quit{false};
        std::thread feeder([&] {
            for (size_t i = 0; r.tail.empty() ? !quit.load() : i < r.tail.size(); i++) {
                c.send(r.tail.empty() ? "a" : r.tail.substr(i, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        });
        const auto stopped_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(test_stop_threads(in, 15000));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
        quit = true;
        feeder.join();
        if (r.tail.empty()) {
            EXPECT_EQ(c.reply(1000), "(closed)");
            EXPECT_EQ(queued("OUT"), 0);
        } else {
            EXPECT_EQ(c.reply(1000).substr(0, 4), "250 ");
            EXPECT_EQ(queued("OUT"), 1);
        }
        drain(conn("OUT"));
        test_remove(in);
        fdinfo_clear(&in->fd);
    }
    io_timing.wait_slice_ms = IO_WAIT_SLICE_MS;
    io_timing.stop_grace_ms = IO_STOP_GRACE_MS;
}

// AUTH with swaks: each method with the right and a wrong password; the
// mail after a good login is queued under the user's name.
TEST_F(Smtpd, AuthMethodsWithSwaks) {
    if (system("command -v swaks >/dev/null") != 0) GTEST_SKIP() << "swaks missing";
    std::string u = users("alice secret\n");
    struct row {
        const char *xauth, *method, *password;
        bool ok;
    } rows[] = {
        {"PLAIN", "PLAIN", "secret", true},       {"LOGIN", "LOGIN", "secret", true},
        {"PLAIN", "PLAIN", "wrong", false},       {"LOGIN", "LOGIN", "wrong", false},
        {"CRAM-MD5", "CRAM-MD5", "wrong", false}, {"CRAM-MD5", "CRAM-MD5", "secret", true},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.xauth) + " " + r.method + " " + r.password);
        stop();
        drain(conn("OUT"));
        served_ = 0;
        start(std::string("XAUTH=") + r.xauth + "\nUSERS=" + u + "\n");
        int st = 0;
        std::string out =
            swaks(std::string("--from 4911111 --to 4912345 --auth ") + r.method +
                      " --auth-user alice --auth-password " + r.password + " --body hello",
                  &st);
        EXPECT_TRUE(served(1));
        if (r.ok) {
            EXPECT_NE(out.find("<-  235 Go Ahead"), std::string::npos) << out;
            EXPECT_NE(out.find("<-  250 Message accepted (id="), std::string::npos) << out;
            EXPECT_EQ(queued("OUT"), 1);
            auto q = entries("OUT");
            if (q.size() == 1) {
                EXPECT_EQ(opt(q[0], QSP_KW_USERNAME), "alice");
            }
        } else {
            EXPECT_TRUE(out.find("535 auth failure") != std::string::npos ||
                        out.find("504 Unsupported protocol") != std::string::npos)
                << out;
            EXPECT_EQ(queued("OUT"), 0);
        }
        n++;
    }
}

// The PDU log shows AUTH lines and the answers to the prompts masked, and
// the commands after a login as they came.
TEST_F(Smtpd, PduLogMasksCredentials) {
    if (system("command -v swaks >/dev/null") != 0) GTEST_SKIP() << "swaks missing";
    std::string u = users("alice T0p$ecret\n");
    for (const char *method : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        SCOPED_TRACE(method);
        stop();
        served_ = 0;
        log_lines log;
        start(std::string("XAUTH=") + method + "\nUSERS=" + u + "\n");
        connector_setflags(conn("SMTPIN"), 0, CONNECTOR_F0_LOGPDU);
        std::string out = swaks(std::string("--from 4911111 --to 4912345 --auth ") + method +
                                " --auth-user alice --auth-password 'T0p$ecret' --body hello");
        EXPECT_TRUE(served(1));
        EXPECT_NE(out.find("235 Go Ahead"), std::string::npos) << out;
        std::string text = log.stop() + logfile("SMTPIN");
        EXPECT_NE(text.find(std::string("Read AUTH ") + method), std::string::npos) << text;
        if (strcmp(method, "PLAIN") != 0) {
            EXPECT_NE(text.find("Read ***"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Read AUTH PLAIN ***"), std::string::npos) << text;
        }
        EXPECT_NE(text.find("Read MAIL FROM:<4911111>"), std::string::npos) << text;
        EXPECT_NE(text.find("Read RCPT TO:<4912345>"), std::string::npos) << text;
        for (const char *secret : {"T0p$ecret", "VDBwJGVjcmV0", "AGFsaWNlAFQwcCRlY3JldA=="})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// STARTTLS with swaks: the mail goes through TLS on a connector that
// requires it.
TEST_F(Smtpd, StartTlsWithSwaks) {
    if (system("command -v swaks >/dev/null") != 0) GTEST_SKIP() << "swaks missing";
    start("TLS=2\nSSL_KEYFILE=" + pki()->path("server.pem") + "\n");
    std::string out = swaks("--from 4911111 --to 4912345 --tls --body hello");
    EXPECT_NE(out.find("220 Ready to start TLS"), std::string::npos) << out;
    EXPECT_NE(out.find("250 Message accepted (id="), std::string::npos) << out;
    EXPECT_EQ(queued("OUT"), 1);
}

// Postfix as the MTA in front of the gateway: what a client hands to it
// arrives through its SMTP client as one message per recipient, dots and
// text intact; a recipient outside LOCALDOMAINS is refused at RCPT, and
// Postfix bounces it instead of losing it.
TEST_F(Smtpd, PostfixRelaysIntoTheServer) {
    if (system("command -v swaks >/dev/null") != 0) GTEST_SKIP() << "swaks missing";
    REQUIRE_POSTFIX();
    // Postfix delivers the mail on one connection and the bounce of the
    // refused recipient on another, to the sender's domain.
    start("LOCALDOMAINS=gw.example\nLOCALIPS=127.0.0.1\n", "", 2);
    vorntest::postfix_peer mta;
    const int mta_port = vorntest::free_port();
    ASSERT_TRUE(mta.start(mta_port, port_)) << mta.error();
    const std::string body = dir + "/body.txt";
    std::ofstream(body) << "first\n.\n..two dots\nlast";
    const std::string out = swaks(
        "--from sender@far.example --to 4912345@gw.example,4912346@gw.example,x@far.example"
        " --header 'Subject: via postfix' --body @" +
            body,
        nullptr, mta_port);
    ASSERT_NE(out.find("250 2.0.0 Ok: queued"), std::string::npos) << out;
    ASSERT_TRUE(test_wait([&] { return queued("OUT") >= 2; }, 20000)) << mta.log();
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 2u);
    if (opt(q[0], QSP_KW_DESTADDR) > opt(q[1], QSP_KW_DESTADDR)) std::swap(q[0], q[1]);
    EXPECT_EQ(opt(q[0], QSP_KW_DESTADDR), "4912345");
    EXPECT_EQ(opt(q[1], QSP_KW_DESTADDR), "4912346");
    for (QE *qe : q) {
        EXPECT_EQ(opt(qe, QSP_KW_SUBJECT), "via postfix");
        int len = 0;
        const char *m = qe_get_message(qe, &len, nullptr);
        // (swaks ends the body with an empty line of its own.)
        EXPECT_EQ(std::string(m, len), "first\n.\n..two dots\nlast\n\n");
    }
    // A stranger's mail to a stranger: refused by us at RCPT, bounced by
    // Postfix; its bounce comes back to us from a LOCALIPS client as a
    // delivery status notification without an id of ours: no message.
    EXPECT_TRUE(mta.wait_log("591 access denied", 20000)) << mta.log();
    EXPECT_TRUE(mta.wait_log("status=bounced", 20000)) << mta.log();
    EXPECT_TRUE(mta.wait_log("250 ok", 20000)) << mta.log();
    EXPECT_EQ(queued("OUT"), 2);
}

// A mail the MIME parser gives up on (multiparts nested deeper than it
// follows) is refused with 555 and queues nothing; the session goes on.
TEST_F(Smtpd, MimeFailureIs555) {
    start("");
    client c(port_);
    c.reply();
    std::string mail;
    for (int i = 0; i <= MIME_MAX_DEPTH + 1; i++)
        mail += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
                "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
    mail += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    EXPECT_EQ(c.cmd(mail + "."), "555 syntax error");
    EXPECT_EQ(queued("OUT"), 0);
    EXPECT_EQ(c.cmd("NOOP"), "250 ok");
}

// 2 MB of DATA against the default limit of 30000: read to its end,
// refused with 552, nothing queued, and the next mail goes through.
TEST_F(Smtpd, TwoMegabytesAgainstTheLimit) {
    start("");
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    std::string big = "Subject: big\r\n\r\n";
    const std::string line(998, 'z');
    while (big.size() < 2 * 1024 * 1024) big += line + "\r\n";
    // Written while the server reads: its replies only follow the end.
    std::thread writer([&] { c.send(big + ".\r\n"); });
    EXPECT_EQ(c.reply(20000), "552 Invalid message size");
    writer.join();
    EXPECT_EQ(queued("OUT"), 0);
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    EXPECT_EQ(c.cmd("Subject: small\r\n\r\nok\r\n.").rfind("250 Message accepted", 0), 0u);
    EXPECT_EQ(queued("OUT"), 1);
}

// STARTTLS answered, then bytes that are no TLS: the connection ends, the
// instance is free for the next client, nothing is queued.
TEST_F(Smtpd, StartTlsThenGarbage) {
    start("TLS=1\nSSL_KEYFILE=" + pki()->path("server.pem") + "\n", "", 2);
    {
        client c(port_);
        c.reply();
        c.cmd("EHLO x");
        EXPECT_EQ(c.cmd("STARTTLS"), "220 Ready to start TLS");
        c.send("MAIL FROM:<4911111>\r\nRCPT TO:<4912345>\r\nDATA\r\n" + std::string(300, '\x17'));
        // Whatever the server still writes (a TLS alert), then the end.
        bool ended = false;
        for (int i = 0; i < 50 && !ended; i++) {
            pollfd p{c.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char b[512];
            ended = recv(c.fd(), b, sizeof b, 0) <= 0;
        }
        EXPECT_TRUE(ended);
    }
    EXPECT_TRUE(served(1));
    client next(port_);
    EXPECT_EQ(next.reply(), "220 " + host_ + " ESMTP");
    EXPECT_EQ(next.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(queued("OUT"), 0);
}

// Delivery status notifications that end nothing: one without
// Original-Recipient is answered "250 ok", logged and queues nothing; on an
// XAUTH connector a client that did not log in cannot even send one.
TEST_F(Smtpd, DsnsThatEndNothing) {
    const std::string dsn =
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n"
        "\r\n--B\r\nContent-Type: message/delivery-status\r\n\r\n"
        "Original-Envelope-ID: QE4711\r\n\r\n"
        "Final-Recipient: rfc822;4912345\r\nAction: failed\r\n--B--\r\n.";
    {
        log_lines log;
        start("LOCALDOMAINS=gw.example\nLOCALIPS=127.0.0.1\n");
        std::vector<std::string> replies;
        {
            client c(port_);
            c.reply();
            for (const char *line :
                 {"MAIL FROM:<postmaster@far.example>", "RCPT TO:<bounce@gw.example>", "DATA"})
                replies.push_back(c.cmd(line).substr(0, 3));
            replies.push_back(c.cmd(dsn));
            c.cmd("QUIT");
        }
        served(1);
        const std::string text = log.stop();
        EXPECT_EQ(replies, (std::vector<std::string>{"250", "250", "354", "250 ok"}));
        EXPECT_NE(text.find("without Original-Recipient"), std::string::npos) << text;
        EXPECT_EQ(queued("OUT"), 0);
    }
}

TEST_F(Smtpd, NoDsnWithoutLoginOnXauth) {
    start("XAUTH=PLAIN\nUSERS=" + users("alice secret\n") + "\n");
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<postmaster@far.example>"), "530 Authentication required");
    EXPECT_EQ(c.cmd("DATA"), "530 Authentication required");
    EXPECT_EQ(queued("OUT"), 0);
}

// Per-recipient refusals with 17 (as the intake's busy answers give it):
// one of three keeps the others and lists "-17" in its place; all three
// ask the client to retry with 452 instead of bouncing the mail.
TEST_F(Smtpd, RecipientsRefusedWith17) {
    static std::atomic<int> refuse_all{0};
    struct Host {
        static int call(void *, http_pluginconfig_t *, pluginrequest_t *req,
                        pluginresponse_t **response) {
            const char *d = qe_option_get(req->qe, QSP_KW_DESTADDR);
            const bool refuse =
                refuse_all.load() != 0 || (d != nullptr && std::string(d) == "4912346");
            pluginrequest_free(req);
            pluginresponse_t *r = pluginresponse_create();
            r->result = refuse ? 17 : 0;
            *response = r;
            return r->result;
        }
        static int have(void *, const http_pluginconfig_t *, int function) {
            return function == PLUGIN_FUNC_BEFORE_RECEIVE;
        }
    };
    plugin_host_t h{Host::call, Host::have, nullptr, nullptr};
    plugin_set_host(&h);
    http_pluginconfig_t *config = http_pluginconfig_create("busy.so", nullptr, nullptr);
    config->lang = 1;
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[this, config] {
        stop();
        plugin_set_host(nullptr);
        http_pluginconfig_free(config);
        refuse_all = 0;
    }};
    start("", "", 1, [config](connector_settings_t *d) {
        d->route = vbuf_createbuf("OUT");
        d->plugins = pbuf_create(0, 0, pluginusage_free);
        pbuf_append(d->plugins, pluginusage_create(config, nullptr));
    });
    {
        client c(port_);
        c.reply();
        auto mail = [&] {
            c.cmd("MAIL FROM:<4911111>");
            for (const char *to : {"4912345", "4912346", "4912347"})
                EXPECT_EQ(c.cmd(std::string("RCPT TO:<") + to + ">"), "250 ok");
            c.cmd("DATA");
            return c.cmd("Subject: s\r\n\r\nhello\r\n.");
        };
        std::string r = mail();
        auto q = entries("OUT");
        ASSERT_EQ(q.size(), 2u) << r;
        if (opt(q[0], QSP_KW_DESTADDR) > opt(q[1], QSP_KW_DESTADDR)) std::swap(q[0], q[1]);
        EXPECT_EQ(r, std::string("250 Message accepted (id=") + qe_id_s(q[0]) + ",-17," +
                         qe_id_s(q[1]) + ")");
        drain(conn("OUT"));
        refuse_all = 1;
        EXPECT_EQ(mail(), "452 server busy or out of storage");
        EXPECT_EQ(queued("OUT"), 0);
    }
}

// Every recipient becomes an entry the total queue size must take: RCPT
// refuses those that do not fit with 452, and the mail goes on for the
// others. Recipients whose mail never comes (RSET, a client gone) give
// their admissions back.
TEST_F(Smtpd, RecipientsBeyondTheTotalQueueSizeRefusedAtRcpt) {
    start("", "", 2);
    maxtotalqueuesize = 3;
    auto rcpts = [](client &c, int n) {
        std::vector<std::string> replies;
        for (int i = 0; i < n; i++)
            replies.push_back(c.cmd("RCPT TO:<49123" + std::to_string(45 + i) + ">"));
        return replies;
    };
    const std::vector<std::string> ok4(4, "250 ok");
    {
        client gone(port_);
        gone.reply();
        EXPECT_EQ(gone.cmd("MAIL FROM:<4911111>"), "250 ok");
        EXPECT_EQ(rcpts(gone, 4), ok4);
        EXPECT_EQ(gone.cmd("RSET"), "250 Reset state");
        EXPECT_EQ(gone.cmd("MAIL FROM:<4911111>"), "250 ok");
        EXPECT_EQ(rcpts(gone, 4), ok4);
    }
    ASSERT_TRUE(served(1));
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    std::vector<std::string> want = ok4;
    want.insert(want.end(), 2, "452 server busy or out of storage");
    EXPECT_EQ(rcpts(c, 6), want);
    EXPECT_EQ(c.cmd("DATA"), "354 Enter mail, end with \".\" on a line by itself");
    const std::string r = c.cmd("Subject: s\r\n\r\nhello\r\n.");
    EXPECT_EQ(r.rfind("250 Message accepted (id=", 0), 0u) << r;
    EXPECT_EQ(r.find('-'), std::string::npos) << r;
    EXPECT_EQ(std::count(r.begin(), r.end(), ','), 3) << r;
    EXPECT_EQ(queued("OUT"), 4);
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "452 server busy or out of storage");
}

// Options of another gateway's mail: UDH installed (with and without its
// length octet), plain options kept, ROUTE only with ALLOWROUTE, a UDH that
// cannot be installed or is over 2048 octets refuses the mail with 555.
TEST_F(Smtpd, MailOptions) {
    start("");
    client c(port_);
    c.reply();
    auto send_mail = [&](const std::string &headers) {
        EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
        EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
        EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
        return c.cmd(headers + "\r\nbody\r\n.");
    };
    struct row {
        std::string headers;
        const char *reply;  // the start of the reply
        const char *udh;    // the message's header as hex, null for none
    } rows[] = {
        {"X-VORN-Option-UDH: 050003010201\r\nX-VORN-Option-SUBJECT: s\r\n", "250", "050003010201"},
        {"X-VORN-Option-UDH: 0003010201\r\n", "250", "050003010201"},
        {"X-VORN-Option-ROUTE: ELSEWHERE\r\n", "250", nullptr},
        {"X-VORN-Option-UDH: 020003\r\n", "555 syntax error", nullptr},
        {"X-VORN-Option-UDH: " + std::string(4100, '0') + "\r\n", "555 syntax error", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.headers.substr(0, 60));
        drain(conn("OUT"));
        std::string reply = send_mail(r.headers);
        EXPECT_EQ(reply.rfind(r.reply, 0), 0u) << reply;
        if (r.reply[0] != '2') {
            EXPECT_EQ(queued("OUT"), 0);
            continue;
        }
        auto q = entries("OUT");
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(opt(q[0], QSP_KW_ROUTE), "");
        if (r.udh != nullptr) {
            ASSERT_NE(q[0]->udh, nullptr);
            vbuf_t hex;
            vbuf_init0(&hex);
            udh_generatehex(q[0]->udh, &hex);
            EXPECT_EQ(std::string(vbuf_notnull(&hex)), r.udh);
            vbuf_freeptr(&hex);
        }
    }
}

// A delivery status notification becomes no message; from a client that
// is neither authenticated nor in LOCALIPS it is only answered and logged.
TEST_F(Smtpd, DsnIsNoMessage) {
    const std::string dsn =
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n"
        "\r\n--B\r\nContent-Type: text/plain\r\n\r\nfailed\r\n"
        "--B\r\nContent-Type: message/delivery-status\r\n\r\n"
        "Original-Envelope-ID: QE4711\r\n\r\n"
        "Final-Recipient: rfc822;4912345\r\nOriginal-Recipient: rfc822;4912345\r\n"
        "Action: failed\r\nStatus: 5.0.0\r\n--B--";
    for (const char *localips : {"10.0.0.1", "127.0.0.1"}) {
        SCOPED_TRACE(localips);
        stop();
        served_ = 0;
        log_lines log;
        start(std::string("LOCALDOMAINS=gw.example\nLOCALIPS=") + localips + "\n");
        client c(port_);
        c.reply();
        EXPECT_EQ(c.cmd("MAIL FROM:<postmaster@far.example>"), "250 ok");
        EXPECT_EQ(c.cmd("RCPT TO:<bounce@gw.example>"), "250 ok");
        EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
        EXPECT_EQ(c.cmd(dsn + "\r\n."), "250 ok");
        EXPECT_EQ(queued("OUT"), 0);
        c.cmd("QUIT");
        EXPECT_TRUE(served(1));
        std::string text = log.stop();
        bool warned = text.find("neither authenticated nor in LOCALIPS") != std::string::npos;
        EXPECT_EQ(warned, strcmp(localips, "10.0.0.1") == 0) << text;
    }
}

// A DSN ends only the record of the mail it answers: the envelope id the
// client connector sends carries a tag no client can compute, so a trusted
// client that guesses "QE" and a gateway id ends nothing, while the DSN
// naming the id that went out ends the record.
TEST_F(Smtpd, DsnEndsOnlyTheMailItAnswers) {
    start("LOCALDOMAINS=gw.example\nLOCALIPS=127.0.0.1\n", "", 3);
    connector_setflags(conn("SMTPIN"), 0, SMTP_F0_DSN);
    std::string envid;
    {
        // The gateway's own client sends a mail that asks for a report.
        smtp_conn_t out_conn(smtp_name("dsnout"), {}, SMTP_F0_DSN, CONNECTOR_F1_DLR_SUPPORT);
        ASSERT_TRUE(out_conn.connect(port_));
        int err = 0;
        ASSERT_EQ(smtp_login(out_conn.cc, &err), 0) << err;
        QE *qe = smtp_qe("4911111", "4912345", "hi", "DSN1");
        qe_option_replaceint(qe, QSP_KW_DLR, 1);
        envid = smtp_envid(qe);
        vbuf_t t;
        vbuf_init0(&t);
        EXPECT_EQ(smtp_send(out_conn.cc, qe, &err, &t), 0) << err << " " << vbuf_notnull(&t);
        vbuf_freeptr(&t);
        qe_free(qe);
    }
    ASSERT_EQ(envid.rfind("QEDSN1.", 0), 0u) << envid;
    ASSERT_EQ(envid.size(), strlen("QEDSN1.") + SMTP_ENVID_TAG_LEN);
    EXPECT_EQ(opt(entries("OUT").at(0), QSP_KW_MESSAGEIDIN), envid);
    ASSERT_TRUE(test_dlr_has("DSN1"));
    auto send_dsn = [&](const std::string &id) {
        client c(port_);
        c.reply();
        c.cmd("MAIL FROM:<>");
        c.cmd("RCPT TO:<4911111>");
        c.cmd("DATA");
        return c.cmd(
            "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n"
            "\r\n--B\r\nContent-Type: message/delivery-status\r\n\r\n"
            "Original-Envelope-ID: " +
            id +
            "\r\n\r\nFinal-Recipient: rfc822;4912345\r\nOriginal-Recipient: rfc822;4912345\r\n"
            "Action: failed\r\nStatus: 5.0.0\r\n--B--\r\n.");
    };
    EXPECT_EQ(send_dsn("QEDSN1"), "250 ok");
    EXPECT_TRUE(test_dlr_has("DSN1"));
    EXPECT_EQ(send_dsn(envid), "250 ok");
    EXPECT_TRUE(test_wait([] { return !test_dlr_has("DSN1"); }, 5000));
}

// An EMAIL connector keeps the whole mail: a Received field first, the
// header fields in order with From naming the envelope sender, and the body
// with its dots unstuffed like on every other connector.
TEST_F(Smtpd, EmailEntryKeepsTheMail) {
    start("DEFAULT_MSGTYPE=EMAIL\nDOMAIN=gw.example\n");
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<a@far.example>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<b@gw.example>"), "250 ok");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    std::string r = c.cmd("From: Someone <forged@evil.example>\r\nSubject: s\r\n\r\na\r\n..b\r\n.");
    ASSERT_EQ(r.rfind("250 Message accepted", 0), 0u) << r;
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 1u);
    int len = 0;
    const char *m = qe_get_message(q[0], &len, nullptr);
    std::string text(m, len);
    std::string head = "Received: from 127.0.0.1 by gw.example (VORN " VORN_VERSION ") id " +
                       opt(q[0], QSP_KW_ID) + "\r\n\tfor b; ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    size_t end = text.find("\r\n", head.size());
    ASSERT_NE(end, std::string::npos);
    // Addresses as the connector formats them (its default rules cut the domain).
    EXPECT_EQ(text.substr(end + 2), "From: a\r\nSubject: s\r\n\r\na\r\n.b") << text;
}

// A gateway's SMTP client to this server: text (dots and line ends
// included), UDH and options survive.
TEST_F(Smtpd, RoundTripFromTheClientConnector) {
    start("ALLOW_CUSTOM_OPTIONS_IN=1\n");
    const std::string text = "H\xc3\xa4llo\r\n.\r\n..two dots\r\nend ";
    QE *qe = smtp_qe("491701234",
                     "bob@b\xc3\xbc"
                     "cher.example",
                     text);
    const char udh[] = {5, 0, 3, 1, 2, 1};
    qe_option_add2(qe, QSP_KW_UDH, udh, sizeof udh);
    qe_option_add(qe, QSP_KW_BILLINGID, "B-1");
    send_from_client(qe, "roundtrip");
    qe_free(qe);
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 1u);
    // (The connector's default address rules keep the local part only.)
    EXPECT_EQ(opt(q[0], QSP_KW_DESTADDR), "bob");
    EXPECT_EQ(opt(q[0], QSP_KW_BILLINGID), "B-1");
    ASSERT_NE(q[0]->udh, nullptr);
    vbuf_t hex;
    vbuf_init0(&hex);
    udh_generatehex(q[0]->udh, &hex);
    EXPECT_EQ(std::string(vbuf_notnull(&hex)), "050003010201");
    vbuf_freeptr(&hex);
    int len = 0;
    const char *m = qe_get_message(q[0], &len, nullptr);
    int charcode = qe_option_getint(q[0], QSP_KW_CHARCODE, -1);
    EXPECT_GT(len, 0);
    SCOPED_TRACE("charcode " + std::to_string(charcode));
    std::string got(m, len);
    // Dots come back as sent; the text in UTF-8 with LF line ends (the
    // MIME parser drops the CRs of text parts).
    EXPECT_EQ(got, "H\xc3\xa4llo\n.\n..two dots\nend ") << charcode;
    EXPECT_EQ(charcode, CHARCODE_UTF8);
}

// The parts of a binary MMS body: type, name and bytes of each.
std::vector<std::array<std::string, 3>> mms_parts(const QE *qe) {
    std::vector<std::array<std::string, 3>> out;
    int len = 0;
    const char *body = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
    mms_t *mms = mms_create();
    if (body != nullptr) vbuf_append2(&mms->body->body, body, len);
    mms_parse_binarybody(mms);
    for (int i = 0; i < pbuf_size(mms->body->parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, i));
        out.push_back({p->content_type != nullptr ? p->content_type : "",
                       p->name != nullptr ? p->name : "",
                       std::string(vbuf_notnull(&p->body), vbuf_length(&p->body))});
    }
    mms_destroy(mms);
    return out;
}

// An MMS that a gateway's client connector sends as mail and an MMS
// connector's server takes: every part comes back as an MMS part with its
// type, name and bytes, the SMIL part leading a related body.
TEST_F(Smtpd, MmsThroughMailKeepsItsParts) {
    start("DEFAULT_MSGTYPE=MMS\n");
    const std::vector<std::array<std::string, 3>> parts = {
        {"application/smil", "s.smil",
         "<smil><body><par><text src=\"t.txt\"/></par></body></smil>"},
        {"text/plain", "t.txt", "hello\r\n.\r\nby MMS"},
        {"image/gif", "i.gif", std::string("GIF89a\0\x01\r\n.\r\n\xff", 15)},
    };
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_appendbyte(&body, static_cast<int>(parts.size()));
    for (const auto &p : parts)
        mms_append_part(&body, p[2].data(), static_cast<int>(p[2].size()), p[1].c_str(),
                        p[0].c_str());
    QE *qe = smtp_qe("491701234", "alice", "");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
    qe_option_replace_vbuf(qe, QSP_KW_MESSAGE, &body);
    qe_option_add(qe, QSP_KW_SUBJECT, "pics");
    vbuf_freeptr(&body);
    send_from_client(qe, "mmsmail");
    qe_free(qe);
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(qe_option_getint(q[0], QSP_KW_MSGTYPE, 1), QSP_MSGTYPE_MMS);
    EXPECT_EQ(opt(q[0], QSP_KW_SUBJECT), "pics");
    EXPECT_EQ(opt(q[0], QSP_KW_DESTADDR), "alice");
    EXPECT_EQ(mms_parts(q[0]), parts);
    // The body's Content-Type field names the SMIL part as its start.
    vbuf_t want;
    vbuf_init0(&want);
    mms_append_contenttype(&want, "application/vnd.wap.multipart.related", "application/smil",
                           "s.smil");
    bool found = false;
    for (int i = 0; i < pbuf_size(&q[0]->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&q[0]->oh.options, i));
        if (o->key == QSP_KW_HEADER && vbuf_length(&o->vbuf) == vbuf_length(&want) &&
            memcmp(vbuf_tostring(&o->vbuf), vbuf_tostring(&want), vbuf_length(&want)) == 0)
            found = true;
    }
    vbuf_freeptr(&want);
    EXPECT_TRUE(found);
}

// A multipart mail from swaks to an MMS connector: its text body and its
// attachment become the parts of one MMS per recipient; a recipient the
// intake refuses gets its code in the reply.
TEST_F(Smtpd, SwaksMailBecomesAnMmsPerRecipient) {
    if (system("command -v swaks >/dev/null") != 0) GTEST_SKIP() << "swaks missing";
    start("DEFAULT_MSGTYPE=MMS\n");
    const std::string gif = dir + "/i.gif";
    std::ofstream(gif, std::ios::binary) << std::string("GIF89a\x01\x00\x01\x00\x80\xff", 12);
    int status = -1;
    const std::string out = swaks(
        "--to 4912345,4912346 --from 4911111 --header 'Subject: two' --body 'see this' "
        "--attach-type image/gif --attach-name i.gif --attach @" +
            gif,
        &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("250 Message accepted (id="), std::string::npos) << out;
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 2u);
    for (QE *e : q) {
        EXPECT_EQ(opt(e, QSP_KW_SUBJECT), "two");
        const auto parts = mms_parts(e);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0][0], "text/plain");
        EXPECT_EQ(parts[0][2].substr(0, 8), "see this");
        EXPECT_EQ(parts[1][0], "image/gif");
        EXPECT_EQ(parts[1][1], "i.gif");
        EXPECT_EQ(parts[1][2], std::string("GIF89a\x01\x00\x01\x00\x80\xff", 12));
    }
}

// What a received mail's text becomes: sender and subject in front on
// request (in the body's own code), then the text converted for the
// intake, whatever character set the mail declared.
struct body_case {
    const char *name;
    const char *keys;  // connector keys
    std::string mail;  // header fields, empty line and body
    std::string message;
    int charcode;
};

class SmtpdBody : public Smtpd, public ::testing::WithParamInterface<body_case> {};

TEST_P(SmtpdBody, ReceivedText) {
    const body_case &k = GetParam();
    start(k.keys);
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    const std::string r = c.cmd(k.mail + "\r\n.");
    ASSERT_EQ(r.rfind("250 Message accepted (id=", 0), 0u) << r;
    auto q = entries("OUT");
    ASSERT_EQ(q.size(), 1u);
    int len = 0;
    const char *m = qe_get_message(q[0], &len, nullptr);
    EXPECT_EQ(std::string(m != nullptr ? m : "", len), k.message);
    EXPECT_EQ(qe_option_getint(q[0], QSP_KW_CHARCODE, -1), k.charcode);
}

const std::string kLatin1 = "Content-Type: text/plain; charset=iso-8859-1\r\n";
const std::string kUtf8 = "Content-Type: text/plain; charset=utf-8\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SmtpdBody,
    ::testing::Values(
        body_case{"Plain", "", "Subject: hi\r\n\r\nbody text", "body text", CHARCODE_UTF8},
        body_case{"Subject", "USESUBJECT=1\n", "Subject: hi\r\n\r\nbody text", "hi body text",
                  CHARCODE_UTF8},
        body_case{"Sender", "USESENDER=1\n", "Subject: hi\r\n\r\nbody text", "4911111 body text",
                  CHARCODE_UTF8},
        body_case{"SenderFirst", "USESENDER=1\nUSESUBJECT=1\nSEPARATOR=|\n",
                  "Subject: hi\r\n\r\nbody text", "4911111|hi|body text", CHARCODE_UTF8},
        body_case{"EmptySubject", "USESUBJECT=1\nSEPARATOR=|\n", "\r\nbody text", "body text",
                  CHARCODE_UTF8},
        body_case{"Latin1", "", kLatin1 + "\r\nb\xe4r", "b\xc3\xa4r", CHARCODE_UTF8},
        body_case{"Utf8", "", kUtf8 + "\r\nb\xc3\xa4r \xe2\x82\xac", "b\xc3\xa4r \xe2\x82\xac",
                  CHARCODE_UTF8},
        body_case{"Utf8Base64", "", kUtf8 + "Content-Transfer-Encoding: base64\r\n\r\nYsOkciDigqw=",
                  "b\xc3\xa4r \xe2\x82\xac", CHARCODE_UTF8},
        body_case{"EncodedSubjectBeforeLatin1", "USESUBJECT=1\nSEPARATOR=:-\n",
                  "Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n" + kLatin1 + "\r\nb\xe4r",
                  "Gr\xc3\xbc\xc3\x9f"
                  "e:-b\xc3\xa4r",
                  CHARCODE_UTF8},
        body_case{"EncodedSubjectBeforeUtf8", "USESUBJECT=1\nUSESENDER=1\n",
                  "Subject: =?utf-8?b?4oKs?=\r\n" + kUtf8 + "\r\nb\xc3\xa4r",
                  "4911111 \xe2\x82\xac b\xc3\xa4r", CHARCODE_UTF8},
        body_case{"OctetsStayOctets", "",
                  "Content-Type: application/octet-stream\r\n\r\n\x01\xff\x02", "\x01\xff\x02",
                  CHARCODE_8BIT}),
    [](const ::testing::TestParamInfo<body_case> &i) { return std::string(i.param.name); });
std::string b64(const std::string &s) {
    vbuf_t out;
    vbuf_init0(&out);
    xsto64_nobreak(s.data(), static_cast<int>(s.size()), &out);
    std::string r(vbuf_notnull(&out), out.len);
    vbuf_freeptr(&out);
    return r;
}

std::string unb64(const std::string &s) {
    vbuf_t out;
    vbuf_init0(&out);
    xsfrom64(s.c_str(), &out);
    std::string r(vbuf_notnull(&out), out.len);
    vbuf_freeptr(&out);
    return r;
}

// One AUTH of the given method on a greeted connection: the final reply.
std::string auth(client &c, const std::string &method, const std::string &user,
                 const std::string &password) {
    if (method == "PLAIN")
        return c.cmd("AUTH PLAIN " +
                     b64(std::string("\0", 1) + user + std::string("\0", 1) + password));
    if (method == "LOGIN") {
        if (c.cmd("AUTH LOGIN").substr(0, 3) != "334") return "no prompt";
        if (c.cmd(b64(user)).substr(0, 3) != "334") return "no prompt";
        return c.cmd(b64(password));
    }
    std::string r = c.cmd("AUTH CRAM-MD5");
    if (r.substr(0, 4) != "334 ") return r;
    const std::string challenge = unb64(r.substr(4));
    unsigned char mac[16];
    hmac_md5(challenge.data(), static_cast<int>(challenge.size()), password.data(),
             static_cast<int>(password.size()), mac);
    std::string digest;
    for (unsigned char b : mac) {
        static const char hexd[] = "0123456789abcdef";
        digest += hexd[b >> 4];
        digest += hexd[b & 15];
    }
    return c.cmd(b64(user + " " + digest));
}

// Every AUTH method goes through the one login: a user locked out after
// failed logins stays out even with the right secret, every failure waits
// out the delay, and a user with MAXSESSIONS sessions open is refused; the
// connector's own account (XAUTHUSERNAME) is guarded alike.
TEST_F(Smtpd, EveryAuthMethodPassesTheLoginChecks) {
    const std::string u = "USERS=" + users("bob bobpw\ndave davepw MAXSESSIONS=1\n") + "\n";
    struct row {
        const char *method;
        std::string extra;
        const char *user, *password;
    } rows[] = {
        {"PLAIN", u, "bob", "bobpw"},
        {"LOGIN", u, "bob", "bobpw"},
        {"CRAM-MD5", u, "bob", "bobpw"},
        {"CRAM-MD5", u + "XAUTHUSERNAME=gw\nXAUTHPASSWORD=gwpw\n", "gw", "gwpw"},
        {"LOGIN", u + "XAUTHUSERNAME=bob\nXAUTHPASSWORD=bobpw\n", "bob", "bobpw"},
        // The connector's account alone, on a connector without users.
        {"LOGIN", "XAUTHUSERNAME=gw\nXAUTHPASSWORD=gwpw\n", "gw", "gwpw"},
        {"CRAM-MD5", "XAUTHUSERNAME=gw\nXAUTHPASSWORD=gwpw\n", "gw", "gwpw"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.extra);
        stop();
        served_ = 0;
        start(std::string("XAUTH=") + r.method + "\n" + r.extra, "", 10);
        lockout_row::expect_lockout(
            [&](const char *user, const char *password) {
                client c(port_);
                c.reply();
                return auth(c, r.method, user, password) == "235 Go Ahead";
            },
            r.user, r.password);
        stop();
        if (r.extra != u) continue;
        // A session of dave's is open elsewhere: no second one.
        loginguard_set(0, 0, 60, 0);
        served_ = 0;
        start(std::string("XAUTH=") + r.method + "\n" + u, "", 1);
        accessuser_t *open = accessuser_getau(instance("SMTPIN"), "dave");
        ASSERT_NE(open, nullptr);
        {
            client c(port_);
            c.reply();
            EXPECT_EQ(auth(c, r.method, "dave", "davepw"), "535 auth failure");
        }
        EXPECT_TRUE(served(1));
        accessuser_release(instance("SMTPIN"), open);
    }
    loginguard_configure(nullptr);
}

// CRAM-MD5 is keyed with the password itself: a user whose password is
// only a one-way hash (CRYPT_PASSWORD; the password field a placeholder)
// cannot use it, neither with the placeholder nor with the real password,
// while PLAIN with the real password works.
TEST_F(Smtpd, CramMd5RefusedForHashedPasswords) {
    struct crypt_data data {};
    const char *hash = crypt_r("carol-real", "$6$abcdefgh$", &data);
    ASSERT_NE(hash, nullptr);
    const std::string u = users(std::string("carol x CRYPT_PASSWORD=") + hash + "\n");
    loginguard_set(0, 0, 60, 0);
    start("XAUTH=\nUSERS=" + u + "\n", "", 3);
    for (const char *password : {"x", "carol-real"}) {
        client c(port_);
        c.reply();
        EXPECT_EQ(auth(c, "CRAM-MD5", "carol", password), "535 auth failure") << password;
        EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "530 Authentication required");
    }
    client c(port_);
    c.reply();
    EXPECT_EQ(auth(c, "PLAIN", "carol", "carol-real"), "235 Go Ahead");
    loginguard_configure(nullptr);
}

// XAUTH set but empty asks for AUTH all the same, offering every method.
TEST_F(Smtpd, EmptyXauthRequiresAuth) {
    start("XAUTH=\nUSERS=" + users("alice alicepw\n") + "\n");
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("EHLO x"), "250-" + host_ +
                                   " Hello x\n250-8BITMIME\n250-SMTPUTF8\n250-SIZE 30000\n"
                                   "250 AUTH CRAM-MD5 LOGIN PLAIN");
    EXPECT_EQ(c.cmd("MAIL FROM:<stranger@example.org>"), "530 Authentication required");
    EXPECT_EQ(auth(c, "LOGIN", "alice", "alicepw"), "235 Go Ahead");
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111>"), "250 ok");
}

// A client that never logs in cannot fill the log: a refused AUTH method
// is written once per session and then counted, and never with the
// credentials that came with it.
TEST_F(Smtpd, RefusedAuthIsMaskedAndSummarised) {
    start("XAUTH=LOGIN\nUSERS=" + users("alice Alice-Secret-77\n") + "\n");
    const std::string plain = b64(std::string("\0alice\0Alice-Secret-77", 22));
    std::string text;
    periodic_init();
    {
        log_lines log;
        client c(port_);
        c.reply();
        EXPECT_EQ(c.cmd("AUTH PLAIN " + plain), "504 Unsupported protocol");
        EXPECT_EQ(c.cmd("AUTH " + plain), "504 Unsupported protocol");
        std::string burst;
        for (int i = 0; i < 300; i++) burst += "AUTH PLAIN x\r\n";
        burst += "NOOP\r\n";
        c.send(burst);
        for (int i = 0; i < 300; i++) ASSERT_EQ(c.reply(), "504 Unsupported protocol") << i;
        EXPECT_EQ(c.reply(), "250 ok");
        // And lines too long for a command.
        c.send(std::string(2000, 'a') + "\r\n" + std::string(2000, 'b') + "\r\nNOOP\r\n");
        EXPECT_EQ(c.reply(), "500 Line too long");
        EXPECT_EQ(c.reply(), "500 Line too long");
        EXPECT_EQ(c.reply(), "250 ok");
        periodic_clear();  // writes the summaries that are due
        text = log.stop();
    }
    EXPECT_EQ(text.find("Alice-Secret-77"), std::string::npos) << text;
    EXPECT_EQ(text.find(plain), std::string::npos) << text;
    EXPECT_NE(text.find("Unsupported protocol 'PLAIN ***' != 'LOGIN'"), std::string::npos) << text;
    size_t lines = 0;
    for (size_t at = text.find("Unsupported protocol '"); at != std::string::npos;
         at = text.find("Unsupported protocol '", at + 1))
        lines++;
    EXPECT_LE(lines, 3u) << text;
    size_t toolong = 0;
    for (size_t at = text.find("line too long"); at != std::string::npos;
         at = text.find("line too long", at + 1))
        toolong++;
    // The first line, and at most a summary of the second.
    EXPECT_GE(toolong, 1u) << text;
    EXPECT_LE(toolong, 2u) << text;
}

// Credentials a client sends after an AUTH without waiting for its answer:
// an AUTH method the connector does not offer (504), the two-line AUTH
// PLAIN it does not take (535) and an AUTH behind a blank, which is no
// command at all, leave them to be read as commands. The PDU log shows
// them masked, and the commands after them as they came.
TEST_F(Smtpd, CredentialsAfterARefusedAuthAreMasked) {
    const std::string pw = "Pipe-Secret-3141";
    const std::string plain = b64(std::string("\0alice\0", 7) + pw);
    struct row {
        const char *xauth;
        std::vector<std::string> lines;
        std::vector<std::string> replies;
        const char *first_shown;
    } rows[] = {
        {"CRAM-MD5",
         {"AUTH LOGIN", b64("alice"), b64(pw)},
         {"504 Unsupported protocol", "530 Authentication required", "530 Authentication required"},
         "Read AUTH LOGIN"},
        {"",
         {"AUTH PLAIN", plain},
         {"535 auth failure", "530 Authentication required"},
         "Read AUTH PLAIN"},
        {"",
         {" AUTH PLAIN " + plain, b64(pw)},
         {"530 Authentication required", "530 Authentication required"},
         "Read  AUTH PLAIN ***"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.xauth);
        stop();
        served_ = 0;
        log_lines log;
        start(std::string("XAUTH=") + r.xauth + "\nUSERS=" + users("alice " + pw + "\n") + "\n");
        connector_setflags(conn("SMTPIN"), 0, CONNECTOR_F0_LOGPDU);
        {
            client c(port_);
            c.reply();
            c.cmd("EHLO client");
            std::string burst;
            for (const std::string &l : r.lines) burst += l + "\r\n";
            c.send(burst + "NOOP\r\n");
            for (const std::string &want : r.replies) EXPECT_EQ(c.reply(), want);
            EXPECT_EQ(c.reply(), "250 ok");
            EXPECT_EQ(c.cmd("QUIT").substr(0, 3), "221");
        }
        EXPECT_TRUE(served(1));
        const std::string text = log.stop() + logfile("SMTPIN");
        for (const std::string &secret : {pw, b64(pw), plain})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
        EXPECT_NE(text.find("Read ***"), std::string::npos) << text;
        EXPECT_NE(text.find(r.first_shown), std::string::npos) << text;
        EXPECT_NE(text.find("Read NOOP"), std::string::npos) << text;
    }
}

// The lines of a session as the logs show them: after an AUTH, whatever
// is no command is masked until a command comes.
TEST(SmtpdShownLine, MaskedFromAnAuthToTheNextCommand) {
    const std::vector<std::pair<std::string, std::string>> session = {
        {"EHLO client", "EHLO client"},
        {"dXNlcg==", "dXNlcg=="},  // no AUTH yet: a wrong command, shown
        {"AUTH LOGIN", "AUTH LOGIN"},
        {"dXNlcg==", "***"},
        {"cGFzc3dvcmQ=", "***"},
        {"NOOP", "NOOP"},
        {"dXNlcg==", "dXNlcg=="},
        {"AUTH PLAIN", "AUTH PLAIN"},
        {"AGFsaWNlAHB3", "***"},
        {"mail FROM:<a@b>", "mail FROM:<a@b>"},
        {"auth plain AGFsaWNlAHB3", "auth plain ***"},  // any case
        {"MAILBOX", "***"},                             // no command word
        {"AUTH\tPLAIN AGFsaWNlAHB3", "AUTH\tPLAIN ***"},
        {"x", "***"},
        {"AUTH", "AUTH"},
        {"", "***"},
        {"RSET", "RSET"},
        {"AUTH CRAM-MD5", "AUTH CRAM-MD5"},
        {"YWxpY2UgZGlnZXN0", "***"},
        {"STARTTLS", "STARTTLS"},
        // Blanks before the word: no command, but what follows is hidden.
        {" AUTH PLAIN AGFsaWNlAHB3", " AUTH PLAIN ***"},
        {"YWxpY2U=", "***"},
        {"NOOP", "NOOP"},
        {"\t auth login dXNlcg==", "\t auth login ***"},
        {"NOOP", "NOOP"},
        {" AUTHX dXNlcg==", " AUTHX dXNlcg=="},
        {"  AUTH", "  AUTH"},
        {"QUIT", "QUIT"},
    };
    bool after_auth = false;
    for (const auto &[line, shown] : session)
        EXPECT_EQ(smtp_shown_line(line, &after_auth), shown) << line;
}

TEST(SmtpdAuthShown, OnlyTheMechanismName) {
    const std::pair<const char *, const char *> rows[] = {
        {"PLAIN", "PLAIN"},
        {"PLAIN AGFsaWNlAHNlY3JldA==", "PLAIN ***"},
        {"cram-md5", "cram-md5"},
        {"AGFsaWNlAHNlY3JldA==", "***"},
        {"LOGIN  ", "LOGIN"},
        {"", "***"},
        {"ABCDEFGHIJKLMNOPQRSTU", "***"},
    };
    for (auto &r : rows) EXPECT_EQ(smtp_auth_shown(r.first), r.second) << r.first;
}

// MAXMESSAGELENGTH at the top of int: the DATA line limit does not wrap.
TEST_F(Smtpd, LargestMaxMessageLength) {
    start("MAXMESSAGELENGTH=2147483647\n");
    client c(port_);
    c.reply();
    EXPECT_EQ(c.cmd("MAIL FROM:<4911111> SIZE=2147483000"), "250 ok");
    EXPECT_EQ(c.cmd("RCPT TO:<4912345>"), "250 ok");
    EXPECT_EQ(c.cmd("DATA").substr(0, 3), "354");
    std::string r = c.cmd("Subject: x\r\n\r\n" + std::string(5000, 'a') + "\r\n.");
    EXPECT_EQ(r.rfind("250 Message accepted (id=", 0), 0u) << r;
    EXPECT_EQ(queued("OUT"), 1);
}

// With profiling on, AUTH, STARTTLS and DATA are timed, the AUTH line
// without its credentials.
TEST_F(Smtpd, ProfilingRecords) {
    start("XAUTH=PLAIN\nUSERS=" + users("alice secret\n") + "\n");
    std::string text;
    {
        log_lines log;
        profiling_setvalues(1, 0);
        client c(port_);
        c.reply();
        EXPECT_EQ(auth(c, "PLAIN", "alice", "secret"), "235 Go Ahead");
        c.cmd("MAIL FROM:<4911111>");
        c.cmd("RCPT TO:<4912345>");
        c.cmd("DATA");
        EXPECT_EQ(c.cmd("Subject: x\r\n\r\nhi\r\n.").substr(0, 3), "250");
        c.cmd("NOOP");
        text = log.stop();
    }
    profiling_setvalues(0, 0);
    const std::string on = " on (SMTPIN,0)";
    EXPECT_NE(text.find(" on: incoming command AUTH PLAIN ***" + on + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" on: incoming command DATA" + on), std::string::npos) << text;
    EXPECT_EQ(text.find("incoming command NOOP"), std::string::npos) << text;
    EXPECT_EQ(text.find("AGFsaWNl"), std::string::npos) << text;
}

// The final reply: ids of refused recipients as "-" and the code; only
// busy refusals ask for a retry.
TEST_F(Smtpd, FinalReply) {
    int no = 0;
    struct row {
        std::vector<std::string> ids;
        const char *reply;
    } rows[] = {
        {{"a", "-17", "c"}, "250 Message accepted (id=a,-17,c)"},
        {{"-17", "-13"}, "452 server busy or out of storage"},
        {{"-17", "-20"}, "554 no valid recipients"},
        {{"-5"}, "554 no valid recipients"},
    };
    for (auto &r : rows) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        connector_t *c = test_connector("REPLY" + std::to_string(no++), CONNECTOR_TYPE_INCOMING, 0);
        connectorchild_t *cc = connectorchild_create(c, 0);
        connector_arm_connection(cc, sv[0]);
        smtpsession_t s;
        s.cc = cc;
        smtp_data_end(&s, r.ids);
        char b[256] = {0};
        ssize_t n = recv(sv[1], b, sizeof b - 1, 0);
        EXPECT_EQ(std::string(b, n > 0 ? n : 0), std::string(r.reply) + "\r\n");
        connector_disconnect(cc);
        connectorchild_destroy(cc);
        close(sv[1]);
    }
}

}  // namespace
