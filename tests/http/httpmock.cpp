// httpmock: scripted HTTP provider (see httpmock.h).
#include "httpmock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Answers HTTP requests over loopback sockets from a script and keeps what it received, with a
// side path that has tshark dissect recorded requests. The constructor opens the listener and
// starts accept_loop, which hands each accepted connection to a serve thread. That thread gathers
// bytes into whole requests, takes an action from next_action, records the request, wakes
// wait_requests and then acts. The mutex m_ guards the script, the records, the counters and the
// descriptor list. Script the actions before the client sends, since a request that finds the
// script empty takes the default.
std::string mock_reply(int status, const std::string &body, const std::string &extra) {
    // The extra text must hold whole header lines, each ending in CRLF, because the blank line
    // follows it directly. Status 200 with body "ok" and no extra gives "HTTP/1.1 200 X",
    // "Content-Length: 2", an empty line, then "ok".
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

namespace {

// Returns standard output only; the exit status is dropped, so callers that need it must have the
// command print it.
std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// One TCP payload in text2pcap's hex dump form; "I" packets go from the
// first port of -T to the second.
void dump_packet(std::ofstream &f, const std::string &bytes, bool out) {
    f << (out ? "I\n" : "O\n");
    for (size_t off = 0; off < bytes.size(); off += 16) {
        char line[32];
        // An offset of zero starts a new packet for text2pcap. A payload of 20 bytes gives rows
        // 000000 and 000010, the second with four bytes.
        snprintf(line, sizeof line, "%06zx", off);
        f << line;
        for (size_t i = off; i < off + 16 && i < bytes.size(); i++) {
            // Without the cast a byte such as 0xe9 could be sign-extended and print as ffffffe9.
            snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[i]));
            f << line;
        }
        f << "\n";
    }
}

}  // namespace

std::string mock_tshark_http(const std::vector<mock_request_t> &requests) {
    if (shell("command -v tshark; command -v text2pcap").find("text2pcap") == std::string::npos ||
        shell("command -v tshark").empty())
        return "";
    char tmpl[] = "/tmp/vorn-httptshark-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    const std::string dir = tmpl;
    {
        // The inner scope closes the stream, so the dump is flushed to disk before text2pcap reads
        // it.
        std::ofstream f(dir + "/r.txt");
        for (const auto &r : requests) {
            dump_packet(f, r.raw, true);
            dump_packet(f, mock_reply(200), false);
        }
    }
    std::string tree;
    // The echoed rc carries the exit status through shell(); on failure the tree stays empty and
    // the directory is still removed.
    if (shell("text2pcap -q -D -T 40080,80 '" + dir + "/r.txt' '" + dir +
              "/r.pcap' 2>&1; echo rc=$?")
            .find("rc=0") != std::string::npos)
        tree = shell("tshark -n -r '" + dir + "/r.pcap' -V -O http 2>&1");
    shell("rm -rf '" + dir + "'");
    return tree;
}

httpmock_t::httpmock_t() {
    default_.text = mock_reply(200, "ok");
    listenfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back.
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
        // Shutdown wakes a serve thread blocked in recv but leaves the descriptor open, as serve
        // closes it itself.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // The lock is released by now because serve needs it to finish. The acceptor goes first: it
    // alone adds to threads_, which can then be walked without the lock.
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

// Counts requests since construction, not since the call; false means the time ran out first.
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

void httpmock_t::close_all() {
    std::lock_guard<std::mutex> g(m_);
    // The serve threads do the closing afterwards, so open_connections() may drop only after this
    // returns.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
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
        // The 50 ms limit lets the loop notice stop_ even when no client connects.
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
    // Only text after a CRLF is compared, which skips the request line; atol passes over blanks
    // before the number.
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
        // With the blank line found at 50 and a Content-Length of 12, need is 50 + 4 + 12 = 66.
        // The head is cut at end + 2 so that body text is never taken for a header.
        size_t need =
            end == std::string::npos ? 0 : end + 4 + content_length(pending.substr(0, end + 2));
        if (end == std::string::npos || pending.size() < need) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        std::string raw = pending.substr(0, need);
        // Bytes beyond this request stay in pending as the start of the next one.
        pending.erase(0, need);
        mock_action_t a = next_action();
        {
            // Recorded before the action runs, so a client that has its answer finds its request
            // already in requests().
            std::lock_guard<std::mutex> g(m_);
            requests_.push_back({raw, no});
        }
        cv_.notify_all();
        switch (a.kind) {
            case mock_action_t::ANSWER:
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the test process.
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
                // Lingering for zero seconds makes the close below send a reset instead of an
                // orderly end.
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
    // Removal and close share one lock, so close_all never shuts down a number the system has
    // already reused, and a count of zero from open_connections() means the sockets are closed.
    std::lock_guard<std::mutex> g(m_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it)
        if (*it == fd) {
            fds_.erase(it);
            break;
        }
    open_--;
    close(fd);
}
