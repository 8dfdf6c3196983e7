// scriptpeer: see scriptpeer.h.
#include "scriptpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

scriptpeer_t::scriptpeer_t() {
    listenfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so the system picks a free one; getsockname below reads back
    // which.
    bind(listenfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(listenfd_, 16);
    socklen_t len = sizeof(a);
    getsockname(listenfd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since the thread uses listenfd_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

scriptpeer_t::~scriptpeer_t() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    close_all();
    // The acceptor is joined before the servers because it is the thread that adds to servers_;
    // after this the loop below walks a list that no longer grows. stopping_ was set first, so
    // both kinds of thread leave their loops.
    acceptor_.join();
    for (auto &t : servers_) t.join();
    close(listenfd_);
}

void scriptpeer_t::set_default(const peer_action_t &a) {
    std::lock_guard<std::mutex> g(m_);
    default_ = a;
}

void scriptpeer_t::script(const std::string &prefix, const peer_action_t &a) {
    std::lock_guard<std::mutex> g(m_);
    scripted_.emplace_back(prefix, a);
}

void scriptpeer_t::set_refuse(bool refuse) {
    std::lock_guard<std::mutex> g(m_);
    refuse_ = refuse;
}

void scriptpeer_t::set_greeting(const std::string &line) {
    std::lock_guard<std::mutex> g(m_);
    greeting_ = line;
}

void scriptpeer_t::set_records(char start, char end) {
    std::lock_guard<std::mutex> g(m_);
    records_ = true;
    record_start_ = start;
    record_end_ = end;
}

void scriptpeer_t::set_frames() {
    std::lock_guard<std::mutex> g(m_);
    frames_ = true;
}

void scriptpeer_t::set_responder(std::function<std::string(const std::string &)> responder) {
    std::lock_guard<std::mutex> g(m_);
    responder_ = std::move(responder);
}

void scriptpeer_t::send_raw(const std::string &bytes, int gap_ms) {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> g(m_);
        fds = open_;
    }
    if (gap_ms <= 0) {
        // MSG_NOSIGNAL keeps a connection the client has closed from raising SIGPIPE and ending
        // the test program.
        for (int fd : fds) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return;
    }
    for (char c : bytes) {
        for (int fd : fds) (void)!send(fd, &c, 1, MSG_NOSIGNAL);
        // The pause follows each byte, the last included: 5 bytes with gap_ms 20 take about 100
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
}

void scriptpeer_t::set_reading(bool reading) {
    std::lock_guard<std::mutex> g(m_);
    // Serving threads see the change on their next round, after a poll of at most 20 ms when idle.
    // Units already read are still answered, and unread bytes wait in the socket.
    reading_ = reading;
}

std::vector<peer_line_t> scriptpeer_t::lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

bool scriptpeer_t::wait_lines(size_t n, int ms) {
    std::unique_lock<std::mutex> lk(m_);
    // Counts all lines since construction, as lines_ is never trimmed; a second wait needs the
    // total, not the number of new lines.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return lines_.size() >= n; });
}

int scriptpeer_t::connections() {
    std::lock_guard<std::mutex> g(m_);
    return connections_;
}

int scriptpeer_t::open_connections() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(open_.size());
}

void scriptpeer_t::close_all() {
    std::lock_guard<std::mutex> g(m_);
    // shutdown, not close: the serving thread still owns the descriptor.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
}

void scriptpeer_t::accept_loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_) return;
        }
        pollfd p{listenfd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ without a connection arriving.
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        int fd = accept4(listenfd_, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        // Refused connections are counted here too, but never enter open_.
        connections_++;
        if (refuse_ || stopping_) {
            close(fd);
            continue;
        }
        if (!greeting_.empty()) {
            std::string gl = greeting_ + "\n";
            (void)!send(fd, gl.data(), gl.size(), MSG_NOSIGNAL);
        }
        // Listed before its thread starts and under m_, so serve cannot try to remove the
        // descriptor before it is there.
        open_.push_back(fd);
        int client_port = ntohs(a.sin_port);
        servers_.emplace_back([this, fd, client_port] { serve(fd, client_port); });
    }
}

peer_action_t scriptpeer_t::choose(const std::string &line) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        // The oldest matching entry wins, not the longest prefix: with "A" scripted before "AB",
        // the line "AB 1" uses up "A". An empty prefix matches any line.
        if (line.compare(0, it->first.size(), it->first) == 0) {
            // Copied first, because erase destroys the entry that it refers to.
            peer_action_t a = it->second;
            scripted_.erase(it);
            return a;
        }
    }
    return default_;
}

bool scriptpeer_t::next_unit(std::string &pending, std::string &unit) {
    bool records, frames;
    char start, end;
    {
        std::lock_guard<std::mutex> g(m_);
        records = records_;
        frames = frames_;
        start = record_start_;
        end = record_end_;
    }
    if (frames) {
        if (pending.size() < 4) return false;
        size_t len = 0;
        // Big endian, so the octets 0 0 0 16 give 16, and the frame is complete once pending holds
        // 16 bytes, the length field included.
        for (int i = 0; i < 4; i++) len = len << 8 | static_cast<unsigned char>(pending[i]);
        // A length shorter than its own field can never complete: the rest
        // is taken as one frame.
        if (len < 4) len = pending.size();
        if (pending.size() < len) return false;
        unit = pending.substr(0, len);
        pending.erase(0, len);
        return true;
    }
    if (records) {
        size_t s = pending.find(start);
        if (s == std::string::npos) {
            // Without a start character nothing here can become part of a record, so the bytes are
            // dropped.
            pending.clear();
            return false;
        }
        size_t e = pending.find(end, s + 1);
        if (e == std::string::npos) {
            // Drops what precedes the start and keeps the partial record until more bytes arrive.
            pending.erase(0, s);
            return false;
        }
        // With the start at index 2 and the end at 5, the unit is the 4 characters from 2 to 5,
        // and pending continues at index 6.
        unit = pending.substr(s, e - s + 1);
        pending.erase(0, e + 1);
        return true;
    }
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) return false;
    unit = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!unit.empty() && unit.back() == '\r') unit.pop_back();
    return true;
}

std::string scriptpeer_t::answer_for(const std::string &unit, const peer_action_t &a) {
    std::function<std::string(const std::string &)> responder;
    {
        std::lock_guard<std::mutex> g(m_);
        // Copied so that the responder runs without m_ held; it may then call methods such as
        // lines(), which take the lock themselves.
        responder = responder_;
    }
    if (responder) return responder(unit);
    int trn = 0;
    char word[32];
    // The width 31 leaves room for the terminator in word. If no number follows, trn stays 0. For
    // example, "X 12" with status 0 and id "a1" gives "RESP 12 0 a1".
    sscanf(unit.c_str(), "%31s %d", word, &trn);
    std::string resp = "RESP " + std::to_string(trn) + " " + std::to_string(a.status);
    if (!a.id.empty()) resp += " " + a.id;
    return resp + "\n";
}

void scriptpeer_t::serve(int fd, int client_port) {
    std::string pending;
    char buf[1024];
    bool open = true;
    while (open) {
        bool reading;
        {
            std::lock_guard<std::mutex> g(m_);
            reading = reading_ && !stopping_;
            if (stopping_) break;
        }
        // While reading is off no input is asked for, but poll still reports POLLHUP and POLLERR,
        // so a shutdown by close_all is noticed.
        pollfd p{fd, static_cast<short>(reading ? POLLIN : 0), 0};
        int ready = poll(&p, 1, 20);
        if (ready < 0) break;
        if (ready == 0 || !reading) {
            if ((p.revents & (POLLHUP | POLLERR)) != 0) break;
            continue;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        std::string unit;
        // One read may bring several units or only part of one; the unfinished rest stays in
        // pending for the next read.
        while (open && next_unit(pending, unit)) {
            {
                std::lock_guard<std::mutex> g(m_);
                // Recorded before the action is chosen or delayed, so wait_lines can return before
                // the answer is sent.
                lines_.push_back({unit, std::chrono::steady_clock::now(), client_port});
                cv_.notify_all();
            }
            peer_action_t a = choose(unit);
            // Holds up this connection alone, since m_ is free meanwhile, but the destructor's
            // join has to wait the delay out.
            if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
            if (a.kind == peer_action_t::CLOSE) {
                open = false;
            } else if (a.kind == peer_action_t::ANSWER) {
                std::string resp = answer_for(unit, a);
                if (!resp.empty()) (void)!send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
                if (a.close_after) open = false;
            }
        }
    }
    std::lock_guard<std::mutex> g(m_);
    // Removal and close happen under one lock, so close_all never finds a descriptor in open_ that
    // is already closed and perhaps reused.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
}
