// TLS against real OpenSSL peers (openssl s_server and s_client) on
// 127.0.0.1, with certificates generated for each test run.
#include "foundation/ssl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/tcp.h"
#include "foundation/vbuftype.h"
#include "tlspki.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Certificates of one test process (tests/support/tlspki.h).
tls_pki_t *pki = nullptr;

class SslTest : public ::testing::Test {
protected:
    // The certificates are made once and shared by the tests of this fixture, which write only
    // additional files next to them.
    static void SetUpTestSuite() {
        pki = tls_pki_create();
        ASSERT_NE(pki, nullptr) << "certificate generation failed";
        ASSERT_EQ(pki->client_fp.size(), 40u);
    }
    static void TearDownTestSuite() {
        tls_pki_free(pki);
        pki = nullptr;
    }
};

// The child process runs with the certificate directory of this test run, so pki must be set
// before one is created.
class Openssl : public openssl_child {
public:
    explicit Openssl(const std::vector<std::string> &args) : openssl_child(pki->dir, args) {}
};

// Port 0 lets the system choose a free port, which the tests then ask for with accept_port. The
// server ends after one connection and prints the TLS extensions it receives, so a test can look
// for the host name in its output. The caller owns the returned object.
Openssl *start_server(const char *cert, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-cert",
                                     pki->path((std::string(cert) + ".crt").c_str()),
                                     "-key",
                                     pki->path((std::string(cert) + ".key").c_str()),
                                     "-naccept",
                                     "1",
                                     "-tlsextdebug"};
    args.insert(args.end(), extra.begin(), extra.end());
    return new Openssl(args);
}

// Connects to an s_server and starts the client side of TLS on a handle.
struct Outgoing {
    // The handle exists before the constructor body runs, so the destructor has something to
    // release even when the TCP connection fails and the constructor returns early with
    // established still 0.
    VORNSocket *FD = fd_create();
    vbuf_t version;
    int established = 0;
    Outgoing(const std::string &port, sslinfo_t *info, const char *host) {
        vbuf_init0(&version);
        int fd = tcp_make_connection("127.0.0.1", port.c_str());
        if (fd < 0) return;
        fd_fb_create(FD, fd);
        // The 1 selects the client side of the handshake; Incoming below passes 0 for the server
        // side.
        established = fd_ssl_new(FD, info, 1, host, &version, nullptr, nullptr);
    }
    ~Outgoing() {
        fd_fb_release(FD);
        fd_free(FD);
        vbuf_freeptr(&version);
    }
};

TEST(SslVersion, NamesOfTheConfiguration) {
    // Names must match exactly, including case. "TLS" means the same as "TLS1", and an unknown,
    // empty or null name gives 0.
    struct {
        const char *name;
        int version;
    } cases[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301}, {"TLS1_1", 0x302},
                 {"TLS1_2", 0x303}, {"TLS1_3", 0x304}, {"tls1_2", 0},   {"TLS1_4", 0},
                 {"", 0},           {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ssl_version_by_name(c.name), c.version) << (c.name ? c.name : "(null)");
}

TEST(SslCrypto, RandomAndDigest) {
    EXPECT_NE(ssl_random(), ssl_random());
    unsigned char a[32] = {}, zero[32] = {};
    // The return values differ between the two functions: 1 is success for the random bytes, 0 for
    // the digest.
    EXPECT_EQ(ssl_random_bytes(a, sizeof a), 1);
    EXPECT_NE(memcmp(a, zero, sizeof a), 0);
    unsigned char d[32];
    ASSERT_EQ(ssl_sha256_digest("abc", 3, d), 0);
    char hex[65];
    // Two digits and a terminating zero are written per byte, the zero being overwritten by the
    // next round; 64 digits plus the last zero fill hex exactly.
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SslTest, ContextFromKeyFiles) {
    sslinfo_t *t = ssl_init(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(t, nullptr) << "a client needs no own certificate";
    sslinfo_free(t);

    // One file supplies both the certificate and its private key here. The CA file is a separate
    // argument, followed by the lowest protocol version to accept.
    t = ssl_init(pki->path("server.pem").c_str(), nullptr, pki->path("ca.pem").c_str(), 0x303);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->min_proto, 0x303);
    EXPECT_EQ(std::string(t->caname), pki->path("ca.pem"));
    // This is the modification time of the CA file; the reload test below depends on it.
    EXPECT_GT(t->current, 0);
    sslinfo_free(t);

    // Relative names are taken below VORNDIR.
    const char *old = getenv("VORNDIR");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("VORNDIR", pki->dir.c_str(), 1);
    t = ssl_init("server.pem", nullptr, "ca.pem", 0);
    EXPECT_NE(t, nullptr);
    sslinfo_free(t);
    setenv("VORNDIR", "/nonexistent-vorndir", 1);
    // The same relative name fails now, which shows that the current directory is not searched as
    // a fallback.
    EXPECT_EQ(ssl_init("server.pem", nullptr, nullptr, 0), nullptr);
    if (old)
        setenv("VORNDIR", saved.c_str(), 1);
    else
        unsetenv("VORNDIR");

    // An encrypted key needs the right password, and a missing one has to fail at once, where
    // OpenSSL by default would ask on the terminal. The last row shows that a CA file alone is
    // enough, as for a client.
    struct {
        const char *keyfile;
        const char *password;
        const char *cafile;
        bool ok;
    } cases[] = {
        {"server_enc.pem", "s3cret", nullptr, true},
        {"server_enc.pem", "wrong", nullptr, false},
        {"server_enc.pem", nullptr, nullptr, false},
        {"certonly.pem", nullptr, nullptr, false},
        {"wrong.crt", nullptr, nullptr, false},  // a key that is not the certificate's
        {"missing.pem", nullptr, nullptr, false},
        {"server.pem", nullptr, "missing-ca.pem", false},
        {nullptr, nullptr, "ca.pem", true},
    };
    for (const auto &c : cases) {
        std::string key = c.keyfile ? pki->path(c.keyfile) : "";
        std::string ca = c.cafile ? pki->path(c.cafile) : "";
        sslinfo_t *s = ssl_init(c.keyfile ? key.c_str() : nullptr, c.password,
                                c.cafile ? ca.c_str() : nullptr, 0);
        EXPECT_EQ(s != nullptr, c.ok)
            << (c.keyfile ? c.keyfile : "-") << " " << (c.password ? c.password : "-");
        // The failing rows pass null here, which sslinfo_free accepts.
        sslinfo_free(s);
    }
}

TEST_F(SslTest, OutgoingSessionVerifiesSendsSniAndCarriesData) {
    std::unique_ptr<Openssl> server(start_server("server"));
    std::string port = server->accept_port();
    ASSERT_FALSE(port.empty()) << server->output();
    sslinfo_t *info = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    ASSERT_NE(info, nullptr);
    {
        // The inner block ends the session before the context it was made from is freed.
        Outgoing c(port, info, "localhost");
        ASSERT_EQ(c.established, 1) << server->output();
        std::string version = vbuf_tostring(&c.version);
        // rfind with position 0 can match only at the very start, so this tests for a prefix: the
        // protocol, then the cipher name.
        EXPECT_EQ(version.rfind("TLSv1.3: TLS_", 0), 0u) << version;
        // The server dumps the extension with unprintable bytes shown as dots. The name is
        // preceded by its length, and for the nine characters of "localhost" that byte prints as
        // the dot searched for here.
        EXPECT_TRUE(server->wait_for(".localhost"))
            << "the server saw the name: " << server->output();
        char fp[SSL_PEER_CERT_SIZE];
        ASSERT_EQ(ssl_get_peer_cert(c.FD->ssl, fp), 1);
        EXPECT_EQ(std::string(fp), pki->server_fp);

        EXPECT_EQ(fd_write(c.FD, "ping from vorn\n", -1), 0);
        EXPECT_TRUE(server->wait_for("ping from vorn"));
        server->send("pong\n");
        vbuf_t line;
        vbuf_init0(&line);
        deadline_t d;
        deadline_init(50, &d);
        // The returned length, 4, does not count the line feed, which is also removed from the
        // line.
        EXPECT_EQ(fd_read_vbuf(c.FD, &line, &d), 4);
        EXPECT_STREQ(vbuf_tostring(&line), "pong");
        vbuf_freeptr(&line);
    }
    sslinfo_free(info);
}

// A TLS connection nothing was asked on: the session tickets the server
// sends after the handshake leave it quiet; its data ends it, and so does
// its close.
TEST_F(SslTest, IdleConnectionEndsWithDataOrTheCloseNotWithATicket) {
    std::unique_ptr<Openssl> server(start_server("server"));
    std::string port = server->accept_port();
    ASSERT_FALSE(port.empty()) << server->output();
    sslinfo_t *info = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    ASSERT_NE(info, nullptr);
    {
        Outgoing c(port, info, "localhost");
        ASSERT_EQ(c.established, 1) << server->output();
        // Waits up to five seconds for bytes on the raw socket. These may be tickets, which are no
        // data for the application, so a readable socket alone does not mean that the connection
        // has ended.
        auto readable = [&] {
            pollfd p = {c.FD->fd, POLLIN, 0};
            return poll(&p, 1, 5000) == 1;
        };
        // Several looks are allowed because what makes the socket readable first may be another
        // ticket; the data or the close can follow in a later piece.
        auto ends = [&] {
            for (int i = 0; i < 8; i++)
                if (readable() && fb_idle_ended(c.FD) == 1) return true;
            return false;
        };
        // TLS 1.3: the tickets follow the handshake.
        ASSERT_TRUE(readable());
        EXPECT_EQ(fb_idle_ended(c.FD), 0);
        server->send("pong\n");
        ASSERT_TRUE(ends());
        // Looking does not consume: the second call gives the same answer, and the read below
        // still gets the whole line.
        EXPECT_EQ(fb_idle_ended(c.FD), 1) << "what came waits for the reader";
        vbuf_t line;
        vbuf_init0(&line);
        deadline_t d;
        deadline_init(50, &d);
        EXPECT_EQ(fd_read_vbuf(c.FD, &line, &d), 4);
        EXPECT_STREQ(vbuf_tostring(&line), "pong");
        vbuf_freeptr(&line);
        // With the line read, the connection counts as idle again.
        EXPECT_EQ(fb_idle_ended(c.FD), 0);
        // A line starting with Q tells s_server to end the connection.
        server->send("Q\n");
        EXPECT_TRUE(ends());
    }
    sslinfo_free(info);
}

// Collects the warnings and errors logged while it lives.
class LogCapture {
public:
    LogCapture() {
        std::string dir = pki->path("log");
        mkdir(dir.c_str(), 0700);
        // The directory has to be set before logserver_alloc starts the log server.
        setenv("VORNLOGDIR", dir.c_str(), 1);
        logserver_alloc();
        log_capture();
    }
    ~LogCapture() {
        take();
        logserver_free();
        unsetenv("VORNLOGDIR");
    }
    // Returns what was logged since the previous call and starts capturing anew, so a test that
    // goes through a table gets the lines of one row at a time.
    std::string take() {
        std::string all;
        if (pbuf_t *pb = log_get_captured()) {
            for (int i = 0; i < pbuf_size(pb); i++) all += static_cast<char *>(pbuf_getat(pb, i));
            pbuf_free(pb);
        }
        log_capture();
        return all;
    }
};

TEST_F(SslTest, OutgoingVerificationRefusesWhatDoesNotMatch) {
    // Three clients: one trusts the CA that issued the certificates, one trusts an unrelated CA,
    // and one without a CA file falls back on the system's store, which does not know the test CA.
    sslinfo_t *ours = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    sslinfo_t *other = ssl_init(nullptr, nullptr, pki->path("other.pem").c_str(), 0);
    sslinfo_t *system_store = ssl_init(nullptr, nullptr, nullptr, 0);
    struct {
        const char *cert;
        sslinfo_t *info;
        const char *host;
        int ok;
        const char *reason;
    } cases[] = {
        // The address is checked against the certificate's IP name.
        {"server", ours, "127.0.0.1", 1, nullptr},
        {"wrong", ours, "localhost", 0, "hostname mismatch"},
        {"server", ours, "elsewhere", 0, "hostname mismatch"},
        {"server", other, "localhost", 0, "unable to get local issuer certificate"},
        {"server", system_store, "localhost", 0, "unable to get local issuer certificate"},
    };
    LogCapture log;
    for (const auto &c : cases) {
        std::unique_ptr<Openssl> server(start_server(c.cert));
        std::string port = server->accept_port();
        ASSERT_FALSE(port.empty());
        // Declared after the server, so the connection is taken down first at the end of each
        // round.
        Outgoing conn(port, c.info, c.host);
        EXPECT_EQ(conn.established, c.ok) << c.cert << " as " << c.host;
        std::string lines = log.take();
        if (c.reason) {
            // A refusal must name both the peer and the reason, so that an operator can tell a
            // wrong name from an unknown issuer.
            EXPECT_NE(lines.find(std::string("ssl_new: certificate of peer `") + c.host),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
        }
    }
    sslinfo_free(ours);
    sslinfo_free(other);
    sslinfo_free(system_store);
}

TEST_F(SslTest, MinimumVersionRefusedAndAccepted) {
    // The same TLS 1.2 server is refused by a client that demands 0x304 and accepted by one that
    // demands 0x303.
    sslinfo_t *tls13 = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0x304);
    sslinfo_t *tls12 = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0x303);
    {
        std::unique_ptr<Openssl> server(start_server("server", {"-tls1_2"}));
        Outgoing c(server->accept_port(), tls13, "localhost");
        EXPECT_EQ(c.established, 0);
    }
    {
        std::unique_ptr<Openssl> server(start_server("server", {"-tls1_2"}));
        Outgoing c(server->accept_port(), tls12, "localhost");
        ASSERT_EQ(c.established, 1);
        std::string version = vbuf_tostring(&c.version);
        EXPECT_EQ(version.rfind("TLSv1.2: ", 0), 0u) << version;
    }
    sslinfo_free(tls13);
    sslinfo_free(tls12);
}

TEST_F(SslTest, OutgoingHandshakeWithASilentServerHonoursTheStopTest) {
    fdinfo_t set = {0, nullptr};
    // Nobody accepts on this listener. The kernel still completes the TCP connection from its
    // backlog, so the client connects and then waits for a handshake answer that does not come.
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &set), 0);
    sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(set.fds[0], (sockaddr *)&a, &len);
    sslinfo_t *info = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    std::atomic<int> asked{0};
    // Counts how often it is asked and says stop the first time, so a count of 1 means the
    // handshake gave up on the first yes.
    auto stop = [](void *arg) -> int { return ++*static_cast<std::atomic<int> *>(arg) >= 1; };
    int fd = tcp_make_connection("127.0.0.1", std::to_string(ntohs(a.sin_port)).c_str());
    ASSERT_GE(fd, 0);
    SSL *s = ssl_new(info, fd, 1, "localhost", nullptr, stop, &asked);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(asked.load(), 1);
    // ssl_new was given a bare descriptor and failed, so closing it is left to the caller.
    close(fd);
    sslinfo_free(info);
    fdinfo_clear(&set);
}

// Our side accepts, openssl s_client connects.
class Incoming {
public:
    // The constructor does everything in order: listen on a free port, let a client connect,
    // accept, and run the server side of the handshake. With client arguments the client is an
    // s_client process; with an empty list it is a plain TCP connection that sends nothing, or
    // that hangs up at once if hang_up is set.
    Incoming(sslinfo_t *info, std::vector<std::string> client_args, vorn_stopfunc_t stop = nullptr,
             void *stop_arg = nullptr, bool hang_up = false) {
        vbuf_init0(&version);
        EXPECT_EQ(tcp_make_listener("127.0.0.1", "0", &set), 0);
        sockaddr_in a;
        socklen_t len = sizeof a;
        getsockname(set.fds[0], (sockaddr *)&a, &len);
        std::string port = std::to_string(ntohs(a.sin_port));
        if (!client_args.empty()) {
            std::vector<std::string> args = {"s_client",         "-connect",  "127.0.0.1:" + port,
                                             "-servername",      "localhost", "-CAfile",
                                             pki->path("ca.pem")};
            args.insert(args.end(), client_args.begin(), client_args.end());
            client.reset(new Openssl(args));
        } else {
            // Connecting before the accept works in one thread because the listener's backlog
            // takes the connection.
            plain = tcp_make_connection("127.0.0.1", port.c_str());
            if (hang_up) {
                close(plain);
                plain = -1;
            }
        }
        char remote[64], rport[16];
        int fd = fd_accept(set.fds[0], remote, sizeof remote, nullptr, rport, sizeof rport);
        EXPECT_GE(fd, 0);
        fd_fb_create(FD, fd);
        established = fd_ssl_new(FD, info, 0, nullptr, &version, stop, stop_arg);
    }
    ~Incoming() {
        fd_fb_release(FD);
        fd_free(FD);
        vbuf_freeptr(&version);
        fdinfo_clear(&set);
        if (plain >= 0) close(plain);
    }
    // These initialisers run before the constructor body, and the destructor releases whatever of
    // them was filled in.
    fdinfo_t set = {0, nullptr};
    VORNSocket *FD = fd_create();
    vbuf_t version;
    std::unique_ptr<Openssl> client;
    int plain = -1;
    int established = 0;
};

std::vector<std::string> with_client_cert() {
    return {"-cert", pki->path("client.crt"), "-key", pki->path("client.key")};
}

TEST_F(SslTest, IncomingWithClientCertificateAndPeerClosingMidRead) {
    sslinfo_t *info =
        ssl_init(pki->path("server.pem").c_str(), nullptr, pki->path("ca.pem").c_str(), 0);
    ASSERT_NE(info, nullptr);
    {
        Incoming in(info, with_client_cert());
        ASSERT_EQ(in.established, 1) << in.client->output();
        char fp[SSL_PEER_CERT_SIZE];
        ASSERT_EQ(ssl_get_peer_cert(in.FD->ssl, fp), 1);
        EXPECT_EQ(std::string(fp), pki->client_fp);

        // One complete line and five more bytes without a line feed; the five must still be there
        // after the line has been read.
        in.client->send("hello over tls\n12345");
        vbuf_t line;
        vbuf_init0(&line);
        deadline_t d;
        deadline_init(50, &d);
        EXPECT_EQ(fd_read_vbuf(in.FD, &line, &d), 14);
        EXPECT_STREQ(vbuf_tostring(&line), "hello over tls");
        vbuf_freeptr(&line);
        in.client->close_input();  // s_client ends the session
        char buf[10];
        // Ten bytes are asked for, but the peer closes after five: those are delivered first, and
        // the next read reports the end of the session with -2.
        EXPECT_EQ(xbreadt(in.FD, buf, 10, &d), 5);
        EXPECT_EQ(std::string(buf, 5), "12345");
        EXPECT_EQ(xbreadt(in.FD, buf, 10, &d), -2);
    }
    sslinfo_free(info);
}

TEST_F(SslTest, IncomingClientCertificateRequiredOrNot) {
    // On the accepting side a CA file does more than name trusted issuers: it makes a client
    // certificate compulsory. Without one, anonymous clients are let in.
    sslinfo_t *requiring =
        ssl_init(pki->path("server.pem").c_str(), nullptr, pki->path("ca.pem").c_str(), 0);
    sslinfo_t *open = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0);
    {
        Incoming in(requiring, {"-brief"});
        EXPECT_EQ(in.established, 0) << "a client without certificate is refused";
    }
    {
        Incoming in(open, {"-brief"});
        ASSERT_EQ(in.established, 1);
        // Filled beforehand to show that the buffer is left alone when the peer has no certificate
        // and the result is 0.
        char fp[SSL_PEER_CERT_SIZE] = "untouched";
        EXPECT_EQ(ssl_get_peer_cert(in.FD->ssl, fp), 0);
        EXPECT_STREQ(fp, "untouched");
    }
    sslinfo_free(requiring);
    sslinfo_free(open);
}

TEST_F(SslTest, IncomingMinimumVersion) {
    sslinfo_t *info = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0x304);
    {
        Incoming in(info, {"-tls1_2"});
        EXPECT_EQ(in.established, 0);
    }
    {
        Incoming in(info, {"-tls1_3"});
        EXPECT_EQ(in.established, 1);
        EXPECT_EQ(std::string(vbuf_tostring(&in.version)).rfind("TLSv1.3: ", 0), 0u);
    }
    sslinfo_free(info);
}

TEST_F(SslTest, QuietIncomingConnectionIsDroppedOnStop) {
    sslinfo_t *info = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0);
    std::atomic<int> asked{0};
    auto stop = [](void *arg) -> int { return ++*static_cast<std::atomic<int> *>(arg) >= 1; };
    {
        // The empty argument list gives a client that connects and stays silent, so the stop
        // function is what ends the handshake.
        Incoming in(info, {}, stop, &asked);
        EXPECT_EQ(in.established, 0);
        EXPECT_EQ(asked.load(), 1) << "asked after the first quiet second";
        // A failed handshake leaves no session on the handle.
        EXPECT_EQ(in.FD->ssl, nullptr);
    }
    {
        // A probe that connects and hangs up leaves no error in the log.
        LogCapture log;
        Incoming in(info, {}, stop, &asked, true);
        EXPECT_EQ(in.established, 0);
        // The counter was not reset, so it still shows the one question from the first block; the
        // hang-up ended the handshake without another.
        EXPECT_EQ(asked.load(), 1) << "no quiet second to ask about";
        EXPECT_EQ(log.take(), "");
    }
    sslinfo_free(info);
}

TEST_F(SslTest, TrustedCertificatesAreReloadedWhenTheFileChanges) {
    std::string cafile = pki->path("reload-ca.pem");
    // The file starts with a CA that did not issue the client certificate. The stream is a
    // temporary, so the text is written and the file closed by the end of the statement.
    std::ofstream(cafile) << slurp(pki->path("other.pem"));
    sslinfo_t *info = ssl_init(pki->path("server.pem").c_str(), nullptr, cafile.c_str(), 0);
    ASSERT_NE(info, nullptr);
    {
        Incoming in(info, with_client_cert());
        EXPECT_EQ(in.established, 0) << "client certificate of an untrusted CA";
    }
    std::ofstream(cafile) << slurp(pki->path("ca.pem"));
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    // Modification times are compared in whole seconds, and the test may rewrite the file within
    // the same second. Moving the time ten seconds past the last known one makes the change
    // visible.
    later[0].tv_sec = info->current + 10;
    later[1] = later[0];
    ASSERT_EQ(utimes(cafile.c_str(), later), 0);
    {
        Incoming in(info, with_client_cert());
        // The same context accepts the client now: the new file was picked up for this connection,
        // without another ssl_init.
        EXPECT_EQ(in.established, 1) << in.client->output();
    }
    EXPECT_EQ(info->current, later[0].tv_sec);

    // A file that cannot be loaded leaves the trusted certificates as they were.
    std::ofstream(cafile) << "no certificate here\n";
    later[0].tv_sec += 10;
    later[1] = later[0];
    ASSERT_EQ(utimes(cafile.c_str(), later), 0);
    {
        Incoming in(info, with_client_cert());
        // The client's CA is still accepted although the file no longer contains any certificate.
        EXPECT_EQ(in.established, 1) << in.client->output();
    }
    // A CA taken out of the file is no longer trusted.
    std::ofstream(cafile) << slurp(pki->path("other.pem"));
    later[0].tv_sec += 10;
    later[1] = later[0];
    ASSERT_EQ(utimes(cafile.c_str(), later), 0);
    {
        Incoming in(info, with_client_cert());
        // A reload replaces the trusted certificates instead of adding to them.
        EXPECT_EQ(in.established, 0) << "the removed CA still trusted";
    }
    sslinfo_free(info);
}

}  // namespace

namespace {

// Both ends in this process over a socket pair: the client's raw socket can
// then inject bytes that are no TLS record.
TEST_F(SslTest, BrokenRecordEndsTheSessionInsteadOfRetrying) {
    sslinfo_t *server = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    VORNSocket *FD = fd_create();
    fd_fb_create(FD, sv[0]);
    int server_ok = 0;
    // Each side of a handshake waits for the other, so the two cannot run one after the other in a
    // single thread. server_ok is read only after the join.
    std::thread t(
        [&] { server_ok = fd_ssl_new(FD, server, 0, nullptr, nullptr, nullptr, nullptr); });
    SSL *c = ssl_new(client, sv[1], 1, "localhost", nullptr, nullptr, nullptr);
    t.join();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(server_ok, 1);

    EXPECT_EQ(ssl_write(c, "fine\n", 5), 5);
    const char garbage[] = "\x17\x03\x03\x00\x10this is no TLS record";
    // Written to the raw socket, past the client's session, so the bytes carry no valid
    // encryption. The terminating zero is left out.
    ASSERT_GT(write(sv[1], garbage, sizeof garbage - 1), 0);
    char buf[64];
    deadline_t d;
    deadline_init(100, &d);
    // The record sent before the garbage is still delivered in full; the broken one counts only
    // once the reader gets to it.
    EXPECT_EQ(nread_linet(FD, buf, sizeof buf, &d), 4);
    EXPECT_STREQ(buf, "fine");
    EXPECT_EQ(xbreadt(FD, buf, 10, &d), -2) << "a broken record ends the session";
    // Time was still left when the read returned, so it ended because of the error and not because
    // of a timeout.
    EXPECT_EQ(deadline_remains(&d, nullptr), 0) << "without waiting for the deadline";

    ssl_destroy(c);
    close(sv[1]);
    fd_fb_release(FD);
    fd_free(FD);
    sslinfo_free(server);
    sslinfo_free(client);
}

}  // namespace

namespace {

// A record that arrives in pieces: the part already received is no data to
// read, so the reader waits on the socket (instead of spinning until the
// deadline) and delivers the record once the rest has come.
TEST_F(SslTest, PartialRecordIsWaitedForNotSpunOn) {
    sslinfo_t *server = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    int sv[2], rec[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The second pair catches the client's record, so that the test decides when its bytes reach
    // the server.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, rec), 0);
    VORNSocket *FD = fd_create();
    fd_fb_create(FD, sv[0]);
    int server_ok = 0;
    std::thread t(
        [&] { server_ok = fd_ssl_new(FD, server, 0, nullptr, nullptr, nullptr, nullptr); });
    SSL *c = ssl_new(client, sv[1], 1, "localhost", nullptr, nullptr, nullptr);
    t.join();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(server_ok, 1);

    // The client's next record goes to a second socket, from where the test
    // hands it on in two pieces.
    ASSERT_EQ(SSL_set_fd(c, rec[0]), 1);
    ASSERT_EQ(ssl_write(c, "hello", 5), 5);
    char record[512];
    // Reads the encrypted record as raw bytes. The check on its length makes sure that something
    // remains to be sent after the first eight.
    ssize_t len = read(rec[1], record, sizeof record);
    ASSERT_GT(len, 12);
    // Eight bytes are the five of the record header and three of the content, too little to
    // decrypt anything.
    ASSERT_EQ(write(sv[1], record, 8), 8);

    char buf[16];
    deadline_t d;
    deadline_init(3, &d);
    // -1 is the timeout, as opposed to -2 for a session that has ended; the session must survive
    // the wait.
    EXPECT_EQ(xbreadt(FD, buf, 5, &d), -1) << "half a record is no data";
    // If the received part counted as pending, a wait for input would return at once and the
    // reader would loop without getting a byte.
    EXPECT_EQ(ssl_pending(FD->ssl), 0);
    deadline_t ready;
    deadline_init(0, &ready);
    EXPECT_EQ(iopoll(FD, &ready), -1) << "nothing readable: the wait ends at its deadline";

    ASSERT_EQ(write(sv[1], record + 8, (size_t)len - 8), len - 8);
    deadline_init(50, &d);
    EXPECT_EQ(xbreadt(FD, buf, 5, &d), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // The session goes first, because ending it may still write to rec[0], which is closed further
    // down.
    ssl_destroy(c);
    close(sv[1]);
    close(rec[0]);
    close(rec[1]);
    fd_fb_release(FD);
    fd_free(FD);
    sslinfo_free(server);
    sslinfo_free(client);
}

}  // namespace

namespace {

// Our client handle and an in-process server over a socket pair.
struct TlsPair {
    sslinfo_t *server = nullptr;
    sslinfo_t *client = nullptr;
    VORNSocket *FD = fd_create();
    SSL *peer = nullptr;  // the server's session on sv[1]
    int sv[2] = {-1, -1};
    int established = 0;
    // Runs both handshakes at once, the server's in a thread. An early return leaves null pointers
    // and -1 descriptors behind, which the destructor copes with.
    explicit TlsPair(bool tls12 = false, const char *host = "localhost") {
        server = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0);
        client = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
        if (!server || !client) return;
        if (tls12) SSL_CTX_set_max_proto_version(client->sslctx, TLS1_2_VERSION);
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        fd_fb_create(FD, sv[0]);
        std::thread t(
            [&] { peer = ssl_new(server, sv[1], 0, nullptr, nullptr, nullptr, nullptr); });
        established = fd_ssl_new(FD, client, 1, host, nullptr, nullptr, nullptr);
        t.join();
        // In TLS 1.3 the client finishes before the server does, so success on the client's side
        // alone does not prove that the server has a session.
        if (!peer) established = 0;
    }
    ~TlsPair() {
        ssl_destroy(peer);
        // sv[0] was handed over to FD, so only the server's end is closed by hand.
        if (sv[1] >= 0) close(sv[1]);
        fd_fb_release(FD);
        fd_free(FD);
        sslinfo_free(server);
        sslinfo_free(client);
    }
};

// A peer that asks for a renegotiation and then goes silent: the writer
// waits for the peer's data instead of spinning on a writable socket.
TEST_F(SslTest, WriteDuringASilentRenegotiationWaitsInsteadOfSpinning) {
    // Capped at TLS 1.2, because TLS 1.3 has no renegotiation.
    TlsPair pair(true);
    ASSERT_EQ(pair.established, 1);
    ASSERT_EQ(SSL_version(pair.FD->ssl), TLS1_2_VERSION);
    // This only schedules the renegotiation; the write below starts it. No thread serves
    // pair.peer, so the answer never comes and the writer has to wait.
    ASSERT_EQ(SSL_renegotiate(pair.FD->ssl), 1);
    std::atomic<bool> done{false};
    double cpu_ms = 0;
    int written = 0;
    std::thread writer([&] {
        timespec a, b;
        // CPU time of this thread, not elapsed time: a waiting writer uses next to none, while a
        // spinning one would burn most of the half second the test sleeps, well above the limit of
        // 150 ms.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        written = xbwrite(pair.FD, "data", 4);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpu_ms = (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load()) << "the write waits for the renegotiation";
    // Ends the wait from another thread.
    fd_abort(pair.FD);
    // A write stuck in a blocking call would wait for ever: the peer hangs up
    // after 3 s.
    for (int i = 0; i < 300 && !done.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load()) << "the abort ended the write";
    // If the abort had no effect, the hang-up frees the writer, so that the join below returns and
    // the test fails instead of hanging.
    if (!done.load()) shutdown(pair.sv[1], SHUT_RDWR);
    writer.join();
    EXPECT_LE(written, 0);
    EXPECT_LT(cpu_ms, 150.0) << "the writer spun while waiting";
}

// An outgoing session without a host name would check the chain only: it
// is refused unless the context explicitly allows it.
TEST_F(SslTest, OutgoingSessionWithoutHostNeedsTheExplicitOptOut) {
    // A null and an empty host are treated alike: both are refused unless allow_no_host is set.
    // With a host name the option is not needed.
    const struct {
        const char *host;
        bool allow;
        int established;
    } cases[] = {{nullptr, false, 0}, {"", false, 0}, {nullptr, true, 1}, {"localhost", false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + (c.allow ? " allowed" : ""));
        sslinfo_t *server = ssl_init(pki->path("server.pem").c_str(), nullptr, nullptr, 0);
        sslinfo_t *client = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
        client->allow_no_host = c.allow ? 1 : 0;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        SSL *peer = nullptr;
        std::thread t(
            [&] { peer = ssl_new(server, sv[1], 0, nullptr, nullptr, nullptr, nullptr); });
        SSL *s = ssl_new(client, sv[0], 1, c.host, nullptr, nullptr, nullptr);
        if (!s) shutdown(sv[0], SHUT_RDWR);  // let the server's handshake end at once
        t.join();
        EXPECT_EQ(s != nullptr ? 1 : 0, c.established);
        ssl_destroy(s);
        ssl_destroy(peer);
        // The sessions were made on bare descriptors with ssl_new, so both ends are closed here,
        // after the sessions are gone.
        close(sv[0]);
        close(sv[1]);
        sslinfo_free(server);
        sslinfo_free(client);
    }
}

// A custom transport under the client session that notes how many threads
// are inside the library's I/O for that session at once.
struct Watch {
    int fd;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Counts the caller in and raises the maximum if needed. A failed exchange reloads m, so the
    // loop ends once the stored maximum is at least n: with two threads inside, n is 2 and most
    // goes from 1 to 2. The sleep keeps each thread inside long enough for an overlap to show.
    void enter() {
        int n = ++inside;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

int watch_write(BIO *b, const char *data, int len) {
    auto *w = static_cast<Watch *>(BIO_get_data(b));
    w->enter();
    // OpenSSL tells "try again" from a real error by the retry flags. One left over from an
    // earlier call would make a fatal error look temporary, so they are cleared before each
    // attempt and set only when the socket would block.
    BIO_clear_retry_flags(b);
    ssize_t r = send(w->fd, data, (size_t)len, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    w->inside--;
    return (int)r;
}

int watch_read(BIO *b, char *data, int len) {
    auto *w = static_cast<Watch *>(BIO_get_data(b));
    w->enter();
    BIO_clear_retry_flags(b);
    ssize_t r = recv(w->fd, data, (size_t)len, 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    w->inside--;
    return (int)r;
}

// OpenSSL flushes after writing handshake messages and takes a result of 0 as a failure, so this
// request must report success even though nothing is buffered here.
long watch_ctrl(BIO *, int cmd, long, void *) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// A reader and a writer thread on one TLS connection never run inside the
// library at the same time.
TEST_F(SslTest, ReaderAndWriterThreadsNeverUseTheSessionAtOnce) {
    // The transport outlives the session, which frees it.
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "watch");
    BIO_meth_set_write(method, watch_write);
    BIO_meth_set_read(method, watch_read);
    BIO_meth_set_ctrl(method, watch_ctrl);
    Watch watch;
    // Held by pointer so that the session can be destroyed at a chosen moment, before the method
    // table that its transport uses.
    auto pair_holder = std::make_unique<TlsPair>();
    TlsPair &pair = *pair_holder;
    ASSERT_EQ(pair.established, 1);
    watch.fd = pair.sv[0];
    BIO *bio = BIO_new(method);
    BIO_set_data(bio, &watch);
    // A custom transport is refused for reading and writing until it is marked as initialised.
    BIO_set_init(bio, 1);
    // Swapped in after the handshake, so only the traffic below is watched. The session now owns
    // bio, used for both directions, and frees it.
    SSL_set_bio(pair.FD->ssl, bio, bio);

    // The server echoes every byte back.
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        // Non-blocking, so that the echo thread returns to its loop and sees the stop flag.
        fcntl(pair.sv[1], F_SETFL, fcntl(pair.sv[1], F_GETFL) | O_NONBLOCK);
        char buf[4096];
        while (!stop.load()) {
            int r = ssl_read(pair.peer, buf, sizeof buf);
            if (r > 0) {
                // ssl_write may take fewer bytes than offered or none for now, so the rest is
                // offered again until everything is echoed.
                for (int off = 0; off < r && !stop.load();) {
                    int w = ssl_write(pair.peer, buf + off, r - off);
                    if (w > 0)
                        off += w;
                    else
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            } else if (r == 0 || errno != EAGAIN) {
                break;
            } else {
                // The short timeout bounds how long the thread takes to notice the stop flag when
                // nothing arrives.
                pollfd p = {pair.sv[1], POLLIN, 0};
                poll(&p, 1, 20);
            }
        }
    });
    const int rounds = 200;
    const std::string chunk(100, 'z');
    std::thread writer([&] {
        for (int i = 0; i < rounds; i++) EXPECT_EQ(fd_write(pair.FD, chunk.data(), 100), 0);
    });
    int got = 0;
    char buf[1000];
    deadline_t d;
    deadline_init(100, &d);
    // 200 rounds of 100 bytes must come back, 20000 in all. An error or the deadline leaves the
    // loop early, and the count below then fails.
    while (got < rounds * 100) {
        int r = xbreadt(pair.FD, buf, -(int)sizeof buf, &d);
        if (r <= 0) break;
        got += r;
    }
    writer.join();
    // The echo thread is stopped only after the reader has finished; earlier, bytes still on their
    // way back would be lost.
    stop = true;
    echo.join();
    EXPECT_EQ(got, rounds * 100);
    // Exactly 1 proves two things: the watched transport was really used, and no two threads were
    // inside it together.
    EXPECT_EQ(watch.most.load(), 1);
    // The order matters: destroying the session frees its transport, which still needs the method
    // table released on the next line.
    pair_holder.reset();
    BIO_meth_free(method);
}

}  // namespace
