// http_fixture: a small HTTP server loop on 127.0.0.1 for the tests (one
// connection at a time, served by the layer's readers and writer) and raw
// socket helpers for both sides.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connector/connector.h"
#include "http/http.h"

// What the server saw of one request.
struct seen_request_t {
    std::string method, url, host, data, user, password;
    int protocol = 0;
};

using http_handler_t = std::function<void(http_request_t *req)>;

class http_test_server {
public:
    // handler fills the reply; the default echoes the body as TEXT ("x" when
    // empty) and serves "/status/NNN" with that status.
    explicit http_test_server(http_handler_t handler = {});
    ~http_test_server();
    int port() const { return port_; }
    connector_t *connector() const { return c_; }
    std::vector<seen_request_t> seen();
    // Connections the server finished (closed).
    int closed() const { return closed_.load(); }

private:
    void run();
    void serve(int fd);
    http_handler_t handler_;
    connector_t *c_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::mutex lock_;  // guards seen_
    std::vector<seen_request_t> seen_;
    std::thread thread_;
};

// Connects to 127.0.0.1:port; -1 on failure.
int raw_connect(int port, int rcvbuf = 0);
// Writes all of s (false when the peer is gone).
bool raw_send(int fd, const std::string &s);
// Reads until the peer closes or ms pass without data.
std::string raw_read_all(int fd, int ms = 3000);
// Reads one whole reply on a kept-alive connection: its header and then its
// body by Content-Length or to the last chunk, or up to the close when it
// has neither. The bound (ms without data) is only for a peer that never
// answers: a reply waits for the entry's disk sync, which a busy disk can
// hold for a second or more.
std::string raw_read_reply(int fd, int ms = 10000);
// One exchange on a fresh connection: sends s, then reads until close.
std::string raw_exchange(int port, const std::string &s, int ms = 3000);
// Output of a shell command (stdout).
std::string run_command(const std::string &cmd);
