// httpmock: scripted HTTP provider (see httpmock.h).
#include "httpmock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

std::string mock_reply(int status, const std::string &body, const std::string &extra) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

httpmock_t::httpmock_t() {
    default_.text = mock_reply(200, "ok");
    listenfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listenfd_, 16);
    socklen_t len = sizeof a;
    getsockname(listenfd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

httpmock_t::~httpmock_t() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto &t : threads_) t.join();
    close(listenfd_);
}

void httpmock_t::set_default(const mock_action_t &a) {
    std::lock_guard<std::mutex> g(m_);
    default_ = a;
}

void httpmock_t::script(const mock_action_t &a) {
    std::lock_guard<std::mutex> g(m_);
    script_.push_back(a);
}

std::vector<mock_request_t> httpmock_t::requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
}

bool httpmock_t::wait_requests(size_t n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

int httpmock_t::connections() {
    std::lock_guard<std::mutex> g(m_);
    return connections_;
}

int httpmock_t::open_connections() {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}

mock_action_t httpmock_t::next_action() {
    std::lock_guard<std::mutex> g(m_);
    if (script_.empty()) return default_;
    mock_action_t a = script_.front();
    script_.pop_front();
    return a;
}

void httpmock_t::accept_loop() {
    for (;;) {
        pollfd p{listenfd_, POLLIN, 0};
        poll(&p, 1, 50);
        {
            std::lock_guard<std::mutex> g(m_);
            if (stop_) return;
        }
        if ((p.revents & POLLIN) == 0) continue;
        int fd = accept(listenfd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        int no = ++connections_;
        open_++;
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, no] { serve(fd, no); });
    }
}

namespace {
// Content-Length of a request head, 0 when none.
size_t content_length(const std::string &head) {
    size_t p = 0;
    while ((p = head.find("\r\n", p)) != std::string::npos) {
        p += 2;
        if (strncasecmp(head.c_str() + p, "Content-Length:", 15) == 0)
            return static_cast<size_t>(atol(head.c_str() + p + 15));
    }
    return 0;
}
}  // namespace

void httpmock_t::serve(int fd, int no) {
    std::string pending;
    char buf[65536];
    bool open = true;
    while (open) {
        size_t end = pending.find("\r\n\r\n");
        size_t need =
            end == std::string::npos ? 0 : end + 4 + content_length(pending.substr(0, end + 2));
        if (end == std::string::npos || pending.size() < need) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        std::string raw = pending.substr(0, need);
        pending.erase(0, need);
        mock_action_t a = next_action();
        {
            std::lock_guard<std::mutex> g(m_);
            requests_.push_back({raw, no});
        }
        cv_.notify_all();
        switch (a.kind) {
            case mock_action_t::ANSWER:
                if (send(fd, a.text.data(), a.text.size(), MSG_NOSIGNAL) < 0) open = false;
                if (a.text.find("Connection: close") != std::string::npos) open = false;
                break;
            case mock_action_t::TRICKLE:
                for (char c : a.text) {
                    if (send(fd, &c, 1, MSG_NOSIGNAL) < 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                break;
            case mock_action_t::CLOSE:
                open = false;
                break;
            case mock_action_t::RESET: {
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                open = false;
                break;
            }
            case mock_action_t::SILENT:
                // Until the client goes or the mock ends.
                while (recv(fd, buf, sizeof buf, 0) > 0) {
                }
                open = false;
                break;
        }
    }
    std::lock_guard<std::mutex> g(m_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it)
        if (*it == fd) {
            fds_.erase(it);
            break;
        }
    open_--;
    close(fd);
}
