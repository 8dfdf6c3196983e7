// httpmock: a scripted HTTP provider on 127.0.0.1 for the outgoing
// connector's tests. Every connection is served in a thread of its own;
// each complete request (head and Content-Length body) is recorded byte for
// byte and answered by the next scripted action, else by the default one.
#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mock_action_t {
    enum kind_t {
        ANSWER,  // write text
        CLOSE,   // close without a reply
        RESET,   // reset the connection without a reply
        SILENT,  // never answer
        TRICKLE  // write text one byte at a time
    } kind = ANSWER;
    std::string text;
};

struct mock_request_t {
    std::string raw;  // head and body as received
    int connection;   // 1-based number of the connection it came on
};

// A reply with a status, a body and optional extra header lines.
std::string mock_reply(int status, const std::string &body = "", const std::string &extra = "");

// The requests as tshark's HTTP dissector reads them: each one a packet of
// one TCP stream to port 80, answered by an empty 200, written with
// text2pcap and read with "-V -O http". The dissection, or "" when tshark or
// text2pcap is missing (skip then).
std::string mock_tshark_http(const std::vector<mock_request_t> &requests);

class httpmock_t {
public:
    httpmock_t();
    ~httpmock_t();
    httpmock_t(const httpmock_t &) = delete;
    httpmock_t &operator=(const httpmock_t &) = delete;
    int port() const { return port_; }
    void set_default(const mock_action_t &a);
    // Used once each, in order.
    void script(const mock_action_t &a);
    std::vector<mock_request_t> requests();
    bool wait_requests(size_t n, int ms);
    int connections();
    int open_connections();
    // Closes every open connection from the provider's side, as a provider
    // that goes away mid-request.
    void close_all();

private:
    void accept_loop();
    void serve(int fd, int no);
    mock_action_t next_action();
    int listenfd_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    mock_action_t default_;
    std::deque<mock_action_t> script_;
    std::vector<mock_request_t> requests_;
    std::vector<int> fds_;
    int connections_ = 0, open_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
