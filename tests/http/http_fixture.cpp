// http_fixture: see http_fixture.h.
#include "http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/support/conntest.h"
#include "foundation/io.h"
#include "foundation/log.h"

namespace {

void default_handler(http_request_t *req) {
    std::string url = vbuf_notnull(&req->url);
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    req->status = HTTP_STATUS_200_OK;
    if (url.rfind("/status/", 0) == 0) req->status = atoi(url.c_str() + 8);
    if (vbuf_length(&req->data) > 0)
        vbuf_appendbuf(&req->statustext, &req->data);
    else
        vbuf_append(&req->statustext, "x");
}

}  // namespace

http_test_server::http_test_server(http_handler_t handler)
    : handler_(handler ? std::move(handler) : default_handler) {
    static std::atomic<int> n{0};
    c_ = test_connector("httpsrv" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0,
                        [](connector_settings_t *d) {
                            d->idletimeout = 2;
                            d->protocol = CONNPROTO_HTTP;
                        });
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

http_test_server::~http_test_server() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
}

std::vector<seen_request_t> http_test_server::seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

void http_test_server::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
        closed_++;
    }
}

// The request loop of one connection, as the API server runs it.
void http_test_server::serve(int fd) {
    connectorchild_t *cc = connectorchild_create(c_, 0);
    connector_arm_connection(cc, fd);
    for (;;) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(cc, &timeout);
        if (!req) {
            if (timeout && !stop_) continue;
            break;
        }
        deadline_t dl;
        deadline_init(20, &dl);
        if (http_read_headers(req, &dl) != 0 || http_readbody(req, &dl, cc->FD) != 0) {
            http_request_free(req);
            break;
        }
        {
            seen_request_t s;
            s.method = req->nmethod == HTTP_METHOD_GET    ? "GET"
                       : req->nmethod == HTTP_METHOD_POST ? "POST"
                                                          : "?";
            s.url = vbuf_notnull(&req->url);
            s.host = vbuf_notnull(&req->host);
            s.data = std::string(vbuf_notnull(&req->data), vbuf_length(&req->data));
            s.user = req->authusername ? req->authusername : "";
            s.password = req->authpassword ? req->authpassword : "";
            s.protocol = req->protocol;
            std::lock_guard<std::mutex> g(lock_);
            seen_.push_back(s);
        }
        handler_(req);
        const int rc = http_send_response(req);
        const bool done = rc != 0 || req->forceclose || !req->willkeepalive;
        http_request_free(req);
        if (done) break;
    }
    connectorchild_destroy(cc);
}

int raw_connect(int port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Before the connect, so the window the peer sees is small too.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool raw_send(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string raw_read_all(int fd, int ms) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

// Whether reply holds a whole reply (see raw_read_reply).
bool reply_complete(const std::string &reply) {
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = reply.substr(0, end);
    for (char &ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    const size_t body = end + 4;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        for (size_t at = body;;) {
            const size_t eol = reply.find("\r\n", at);
            if (eol == std::string::npos) return false;
            const size_t n = strtoul(reply.c_str() + at, nullptr, 16);
            if (n == 0) return reply.find("\r\n", eol + 2) != std::string::npos;
            at = eol + 2 + n + 2;
            if (at > reply.size()) return false;
        }
    }
    if (const size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
        return reply.size() - body >= strtoul(head.c_str() + cl + 17, nullptr, 10);
    return false;
}

}  // namespace

std::string raw_read_reply(int fd, int ms) {
    std::string out;
    char buf[4096];
    while (!reply_complete(out)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string raw_exchange(int port, const std::string &s, int ms) {
    int fd = raw_connect(port);
    if (fd < 0) return "";
    raw_send(fd, s);
    std::string out = raw_read_all(fd, ms);
    close(fd);
    return out;
}

std::string run_command(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
