// vornsend --protocol MM1 / EAIF: a ready-encoded MMS PDU posted to a web
// server of the test; the status decides the result.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "clients_support.h"

namespace {

using clienttest::ClientDir;
using clienttest::conn;
using clienttest::operator+;

// Answers one request with the status given and keeps what it read.
class WebServer {
public:
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back for port(). The socket listens before the thread starts, so a client may connect as
    // soon as the constructor returns.
    explicit WebServer(int status) : status_(status) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        listen(fd_, 2);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown() wakes a serve() still blocked in accept4() when no client ever came; without it
    // the join would hang. The descriptor is closed only after the join, as the thread uses it.
    ~WebServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Waits for serve() to end, so request_ is read without a lock; call it once a client has
    // connected, or it blocks. The empty thread put in its place keeps thread_ joinable for the
    // destructor or a second call.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void serve() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // A client that goes silent ends the read after 10 seconds, and what has arrived so far is
        // kept.
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        // npos means the full length is not known yet, because the blank line after the headers
        // has not arrived.
        size_t want = std::string::npos;
        for (;;) {
            size_t head = request_.find("\r\n\r\n");
            if (head != std::string::npos && want == std::string::npos) {
                size_t at = request_.find("Content-Length: ");
                size_t len = at != std::string::npos ? std::stoul(request_.substr(at + 16)) : 0;
                // For the body 8C 80 with Content-Length 2, this is the header length plus 4 for
                // the blank line plus 2. Without that header the request ends at the blank line.
                want = head + 4 + len;
            }
            if (want != std::string::npos && request_.size() >= want) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            request_.append(buf, static_cast<size_t>(n));
        }
        std::string reply =
            "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
        if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
        }
        close(c);
    }
    int status_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST(VornsendMms, PostsThePduAndTakesTheStatus) {
    WebServer web(204);
    ClientDir d;
    // The URL supplies the path and Host header, while conn() directs the connection to the test's
    // server, so mmsc.test need not resolve.
    auto r = d.send(
        std::vector<std::string>{"--protocol", "MM1", "--url", "http://mmsc.test/mm1/in", "--hex"} +
        conn(web.port()) + std::vector<std::string>{"4912345", "8C80"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    std::string req = web.request();
    EXPECT_EQ(req.rfind("POST /mm1/in HTTP/1.1\r\nHost: mmsc.test\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
    // --hex turns the four digits into two raw bytes, which end the request.
    EXPECT_EQ(req.substr(req.size() - 2), "\x8C\x80");
    EXPECT_NE(r.err.find("sms_send: Got response status 204\n"), std::string::npos) << r.err;
}

TEST(VornsendMms, RefusalsAreFailures) {
    WebServer web(500);
    ClientDir d;
    auto r = d.send(std::vector<std::string>{"--protocol", "EAIF", "--url", "http://h/eaif"} +
                    conn(web.port()) + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Unknown error, -1.\n");
    EXPECT_NE(web.request().find("POST /eaif "), std::string::npos);
    // No URL, and a URL that does not parse: nothing is posted.
    r = d.send(std::vector<std::string>{"--protocol", "MM1"} + conn(web.port()) +
               std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 101);
    r = d.send(std::vector<std::string>{"--protocol", "MM1", "--url", "http://[::1]/x"} +
               conn(web.port()) + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("sms_send: Illegal URI format\n"), std::string::npos) << r.err;
}

}  // namespace
