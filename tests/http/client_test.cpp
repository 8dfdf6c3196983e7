// The client side: request writer and response readers against Node's HTTP
// server and against scripted peers that send exact bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/load/connload.h"
#include "core/support/conntest.h"
#include "foundation/io.h"
#include "foundation/url.h"
#include "http/cookie.h"
#include "http/http.h"
#include "http_fixture.h"

namespace {

// A peer that accepts one connection, reads the request head and answers
// with the given pieces (a pause between them), then closes or resets.
class scripted_peer {
public:
    scripted_peer(std::vector<std::string> pieces, bool reset = false)
        : pieces_(std::move(pieces)), reset_(reset) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~scripted_peer() {
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string request;  // what arrived, set once the peer is done

private:
    void run() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        request = got;
        for (const auto &p : pieces_) {
            raw_send(c, p);
            usleep(2000);
        }
        if (reset_) {
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(c);
    }
    std::vector<std::string> pieces_;
    bool reset_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

// An outgoing instance connected to 127.0.0.1:port.
class HttpClient : public ::testing::Test {
protected:
    void connect_to(int port) {
        static int n = 0;
        c_ = test_connector("httpcli" + std::to_string(n++), CONNECTOR_TYPE_OUTGOING, 0,
                            [](connector_settings_t *d) {
                                d->protocol = CONNPROTO_HTTP;
                                d->urlhost = xstrdup("127.0.0.1");
                                d->url = xstrdup("/");
                            });
        cc_ = connectorchild_create(c_, 0);
        ASSERT_EQ(test_connect(cc_, port), 0);
    }
    void TearDown() override {
        if (cc_) connectorchild_destroy(cc_);
    }
    // Sends GET path and reads the response.
    http_response_t *get(const std::string &path, cookiejar_t *jar = nullptr,
                         const std::string &body = "") {
        http_request_t *req = http_request_create();
        req->cc = cc_;
        vbuf_append(&req->host, "127.0.0.1");
        vbuf_append(&req->url, path.c_str());
        if (!body.empty()) {
            req->nmethod = HTTP_METHOD_POST;
            vbuf_append(&req->data, body.c_str());
        }
        EXPECT_EQ(http_send_request(req, cc_->FD, 0, jar), 0);
        http_request_free(req);
        deadline_t dl;
        deadline_init(30, &dl);
        return http_read_reqresponse(cc_, cc_->FD, &dl, jar);
    }
    std::string body(http_response_t *r) {
        return std::string(vbuf_notnull(&r->data), vbuf_length(&r->data));
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(HttpClient, ContinueThenOk) {
    scripted_peer peer(
        {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nid"});
    connect_to(peer.port());
    http_response_t *r = get("/x", nullptr, "a=1");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r), "id");
    http_response_destroy(r);
}

TEST_F(HttpClient, Http10WithoutLengthReadsToClose) {
    scripted_peer peer({"HTTP/1.0 200 OK\r\n\r\nfirst ", "second"});
    connect_to(peer.port());
    http_response_t *r = get("/x");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->forceclose, 1);
    EXPECT_EQ(body(r), "first second");
    http_response_destroy(r);
}

TEST_F(HttpClient, ChunkExtensionsAreSkipped) {
    const std::string chunk(26, 'z');
    scripted_peer peer({"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1a;name=value\r\n" +
                        chunk + "\r\n0\r\n\r\n"});
    connect_to(peer.port());
    http_response_t *r = get("/x");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r), chunk);
    http_response_destroy(r);
}

// The same chunked response split in two at every byte: the reader must
// give the same body whatever arrives together.
TEST_F(HttpClient, ChunkedSplitAtEveryBoundary) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\n4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\n\r\n";
    const size_t head = reply.find("\r\n\r\n") + 4;
    for (size_t split = head - 2; split < reply.size(); split++) {
        scripted_peer peer({reply.substr(0, split), reply.substr(split)});
        connect_to(peer.port());
        http_response_t *r = get("/x");
        EXPECT_EQ(r->status, 200) << split;
        EXPECT_EQ(body(r), "abcdefg") << split;
        http_response_destroy(r);
        connectorchild_destroy(cc_);
        cc_ = nullptr;
    }
}

TEST_F(HttpClient, CutOrBrokenBodiesGiveANegativeStatus) {
    struct broken_t {
        const char *name;
        std::string reply;
        bool reset;
    };
    const broken_t cases[] = {
        {"truncated chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
         false},
        {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", false},
        {"non-hex chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
         false},
        {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         false},
        {"mid-header", "HTTP/1.1 200 OK\r\nContent-", false},
        {"no status", "garbage\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        scripted_peer peer({c.reply}, c.reset);
        connect_to(peer.port());
        http_response_t *r = get("/x");
        EXPECT_LT(r->status, 0) << c.name;
        EXPECT_EQ(r->forceclose, 1) << c.name;
        http_response_destroy(r);
        connectorchild_destroy(cc_);
        cc_ = nullptr;
    }
}

TEST_F(HttpClient, OversizeBodyIsRefused) {
    const int saved = http_body_max;
    http_body_max = 100;
    scripted_peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a')});
    connect_to(peer.port());
    http_response_t *r = get("/x");
    EXPECT_EQ(r->status, HTTP_ERR_TOOLARGE);
    http_response_destroy(r);
    http_body_max = saved;
}

TEST_F(HttpClient, RequestBytesAndRefusedHeaderValues) {
    scripted_peer peer({"HTTP/1.1 204 No Content\r\n\r\n"});
    connect_to(peer.port());
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "h");
    vbuf_append(&req->url, "/send?a=1");
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_append(&req->data, "x=1");
    http_addauth_basic(&req->auth, "user", "");
    EXPECT_EQ(http_request_add_header(req, "X-Good", "v"), 0);
    EXPECT_EQ(http_request_add_header(req, "X-Bad", "v\r\nInjected: 1"), -1);
    EXPECT_EQ(http_request_add_header(req, "X-Bad:", "v"), -1);
    EXPECT_EQ(http_send_request(req, cc_->FD, 1, nullptr), 0);
    // A raw line break put in the extra lines by hand is refused as a whole.
    vbuf_append(&req->request_headers, "X-Raw: a\nB: c\r\n");
    EXPECT_EQ(http_send_request(req, cc_->FD, 1, nullptr), -1);
    http_request_free(req);
    deadline_t dl;
    deadline_init(30, &dl);
    http_response_t *r = http_read_reqresponse(cc_, cc_->FD, &dl, nullptr);
    EXPECT_EQ(r->status, 204);
    http_response_destroy(r);
    EXPECT_EQ(peer.request,
              "POST /send?a=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjo=\r\n"
              "X-Good: v\r\nContent-Length: 3\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\nx=1");
}

// Credential header values go out as they are but show masked in the
// DEBUG line of the request, whatever the case of their names.
TEST_F(HttpClient, CredentialHeadersMaskedInTheRequestLine) {
    scripted_peer peer({"HTTP/1.1 204 No Content\r\n\r\n"});
    connect_to(peer.port());
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "h");
    vbuf_append(&req->url, "/send");
    EXPECT_EQ(http_request_add_header(req, "X-Api-Key", "key-Secret-1"), 0);
    EXPECT_EQ(http_request_add_header(req, "proxy-authorization", "Basic cHJveHk6U2VjcmV0LTI="), 0);
    EXPECT_EQ(http_request_add_header(req, "X-AUTH-TOKEN", "tok-Secret-3"), 0);
    EXPECT_EQ(http_request_add_header(req, "X-Request-Id", "r-42"), 0);
    std::string text;
    {
        log_lines lines;
        EXPECT_EQ(http_send_request(req, cc_->FD, 1, nullptr), 0);
        text = lines.stop();
    }
    http_request_free(req);
    deadline_t dl;
    deadline_init(30, &dl);
    http_response_destroy(http_read_reqresponse(cc_, cc_->FD, &dl, nullptr));
    for (const char *secret : {"key-Secret-1", "cHJveHk6U2VjcmV0LTI=", "tok-Secret-3"}) {
        EXPECT_NE(peer.request.find(secret), std::string::npos) << peer.request;
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
    for (const char *shown :
         {"X-Api-Key: ***", "proxy-authorization: ***", "X-AUTH-TOKEN: ***", "X-Request-Id: r-42"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

// The Host line names the port unless it is the scheme's default, and an
// IPv6 literal goes in brackets.
TEST_F(HttpClient, HostLineCarriesPortUnlessDefault) {
    struct {
        const char *url, *want;
    } rows[] = {
        {"http://gw.test/s", "Host: gw.test\r\n"},
        {"http://gw.test:80/s", "Host: gw.test\r\n"},
        {"http://gw.test:8080/s", "Host: gw.test:8080\r\n"},
        {"https://gw.test:443/s", "Host: gw.test\r\n"},
        {"https://gw.test:80/s", "Host: gw.test:80\r\n"},
        {"http://[::1]:9000/s", "Host: [::1]:9000\r\n"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.url);
        scripted_peer peer({"HTTP/1.1 204 No Content\r\n\r\n"});
        if (cc_) connectorchild_destroy(cc_);
        cc_ = nullptr;
        connect_to(peer.port());
        url_t *u = url_create(row.url);
        ASSERT_NE(u, nullptr);
        http_request_t *req = http_request_create();
        http_request_set_url(req, u, nullptr);
        EXPECT_EQ(http_send_request(req, cc_->FD, 0, nullptr), 0);
        http_request_free(req);
        url_free(u);
        deadline_t dl;
        deadline_init(30, &dl);
        http_response_destroy(http_read_reqresponse(cc_, cc_->FD, &dl, nullptr));
        EXPECT_EQ(peer.request, std::string("GET /s HTTP/1.1\r\n") + row.want + "\r\n");
    }
}

// Node's own HTTP server as the peer.
class NodePeer : public HttpClient {
protected:
    void SetUp() override {
        if (run_command("command -v node").empty()) GTEST_SKIP() << "node not installed";
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/http/peer.js";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("node", "node", script.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        char buf[32] = {};
        pollfd p{out[0], POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
        close(out[0]);
        port_ = atoi(buf);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        HttpClient::TearDown();
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

TEST_F(NodePeer, LengthChunkedCookiesAndKeepAlive) {
    connect_to(port_);
    http_response_t *r = get("/plain");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r), "hello");
    EXPECT_EQ(r->forceclose, 0);
    http_response_destroy(r);
    // The same connection: a chunked reply that arrives in two writes.
    r = get("/chunked");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->encoding, HTTP_ENCODING_CHUNKED);
    EXPECT_EQ(body(r), "part one, part two");
    http_response_destroy(r);
    // Set-Cookie into the jar, and back out on the next request.
    cookiejar_t *jar = cookiejar_create();
    r = get("/cookie", jar);
    EXPECT_EQ(body(r), "ok");
    http_response_destroy(r);
    ASSERT_EQ(cookiejar_size(jar), 1);
    r = get("/echo", jar, "PASSWORD=s3cret");
    const std::string echo = body(r);
    EXPECT_NE(echo.find("\"cookie\":\"SESSION=\\\"abc\\\"\""), std::string::npos) << echo;
    EXPECT_NE(echo.find("\"content-length\":\"15\""), std::string::npos) << echo;
    EXPECT_NE(echo.find("\"body\":\"PASSWORD=s3cret\""), std::string::npos) << echo;
    http_response_destroy(r);
    cookiejar_free(jar);
}

}  // namespace
