// fake_modem: see fake_modem.h.
#include "fake_modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Plays a modem for a test, on a pseudo-terminal or on a loopback TCP port. One thread, started by
// open_pty or listen_tcp, reads bytes, cuts them into commands and answers from the responder, the
// scripts or built-in defaults, in that order. The test sets those answers and inspects what
// arrived from its own thread, so the shared lists and answers are guarded by mu_. Call just one
// of the two open methods, once, as each starts the thread. The pipe made here lets the destructor
// wake that thread.
fake_modem::fake_modem() {
    if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

fake_modem::~fake_modem() {
    // The order matters: the flag ends a write in progress, the byte wakes a waiting poll, and the
    // descriptors are closed after the join, when the thread can no longer use them. The byte is
    // not read, so a later poll sees it too.
    stopping_ = true;
    if (stop_pipe_[1] >= 0) {
        char b = 'x';
        (void)!write(stop_pipe_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, listen_fd_, slave_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

bool fake_modem::open_pty() {
    int master = -1, slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    // The slave stays open here too, so the master never reads EIO while the
    // gateway has the device closed; raw, so nothing is echoed meanwhile.
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    // Non-blocking, so that with a full terminal buffer write_all waits in short steps that notice
    // a stop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fd_ = master;
    slave_fd_ = slave;
    pty_name_ = name;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool fake_modem::listen_tcp() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname below reads it back
    // for port_.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0)
        return false;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void fake_modem::script(const std::string &prefix, const std::string &answer) {
    std::lock_guard<std::mutex> g(mu_);
    scripts_[prefix] = answer;
}

// The responder is called with mu_ held, so it must not call methods that lock it, such as script
// or send. Returning true with an empty answer keeps the modem silent.
void fake_modem::set_responder(std::function<bool(const std::string &, std::string *)> r) {
    std::lock_guard<std::mutex> g(mu_);
    responder_ = std::move(r);
}

void fake_modem::send(const std::string &bytes) {
    write_all(bytes);
}

void fake_modem::set_byte_gap(int gap_us) {
    std::lock_guard<std::mutex> g(mu_);
    gap_us_ = gap_us;
}

void fake_modem::store(const stored_sms &m) {
    std::lock_guard<std::mutex> g(mu_);
    store_.push_back(m);
}

std::vector<stored_sms> fake_modem::stored() {
    std::lock_guard<std::mutex> g(mu_);
    return store_;
}

std::vector<std::string> fake_modem::received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

void fake_modem::clear_received() {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear();
    raw_.clear();
}

std::string fake_modem::raw() {
    std::lock_guard<std::mutex> g(mu_);
    return raw_;
}

// Commands that arrived before the call count too; call clear_received first to wait for a new
// one. True means the command was recorded, perhaps before its answer is written.
bool fake_modem::wait_for(const std::string &prefix, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const auto &r : received_)
            if (r.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    });
}

void fake_modem::write_all(const std::string &bytes) {
    int fd, gap;
    {
        // Copied so that mu_ is free during the pauses and writes below; the caller must not hold
        // it.
        std::lock_guard<std::mutex> g(mu_);
        fd = fd_;
        gap = gap_us_;
    }
    size_t off = 0;
    const bool is_socket = listen_fd_ >= 0;
    while (fd >= 0 && off < bytes.size() && !stopping_) {
        if (gap > 0 && off > 0) usleep(static_cast<useconds_t>(gap));
        // With a gap, bytes go out singly: three bytes make three writes with two pauses between
        // them.
        const size_t len = gap > 0 ? 1 : bytes.size() - off;
        ssize_t n = is_socket ? ::send(fd, bytes.data() + off, len, MSG_NOSIGNAL)
                              : write(fd, bytes.data() + off, len);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            break;
        }
    }
}

std::string fake_modem::default_answer(const std::string &cmd) {
    const std::string ok = "\r\nOK\r\n";
    auto starts = [&](const char *p) { return cmd.compare(0, strlen(p), p) == 0; };
    if (starts("AT+CPMS=")) return "\r\n+CPMS: 0,100,0,100\r\n" + ok;
    if (starts("AT+CMGS=")) return "\r\n> ";
    if (starts("AT+CMGL=4")) {
        std::string out;
        std::lock_guard<std::mutex> g(mu_);
        // The listed length is half the characters of pdu: 40 hex digits are shown as 20.
        for (const auto &m : store_)
            out += "\r\n+CMGL: " + std::to_string(m.index) + "," + std::to_string(m.stat) + ",," +
                   std::to_string(m.pdu.size() / 2) + "\r\n" + m.pdu;
        return out + "\r\n" + ok;
    }
    if (starts("AT+CMGD=")) {
        // Skips the 8 characters of AT+CMGD=; atoi stops at a comma, so "3,0" deletes index 3. An
        // unknown index is still answered with OK.
        int index = atoi(cmd.c_str() + 8);
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = store_.begin(); it != store_.end(); ++it)
            if (it->index == index) {
                store_.erase(it);
                break;
            }
        return ok;
    }
    if (starts("ATDT")) return "\r\nCONNECT 9600\r\n";
    if (starts("PDU:")) return "\r\n+CMGS: " + std::to_string(next_ref_++) + "\r\n" + ok;
    if (starts("ESC:")) return ok;
    // Must stay below the longer AT prefixes, or it would answer for them.
    if (starts("AT")) return ok;
    return "\r\nERROR\r\n";
}

void fake_modem::handle(const std::string &cmd) {
    std::string answer;
    bool answered = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back(cmd);
        cv_.notify_all();
        if (responder_) answered = responder_(cmd, &answer);
        if (!answered) {
            size_t best = 0;
            // The longest matching prefix wins: for AT+CMGS=20 a script for AT+CMGS= (8) beats one
            // for AT+C (4). With >=, an empty prefix works as a catch-all.
            for (const auto &s : scripts_)
                if (cmd.compare(0, s.first.size(), s.first) == 0 && s.first.size() >= best) {
                    best = s.first.size();
                    answer = s.second;
                    answered = true;
                }
        }
    }
    if (!answered) answer = default_answer(cmd);
    // A prompt from a script or the responder switches run to collecting a PDU just as the default
    // one does.
    if (answer.find("> ") != std::string::npos) pdu_mode_ = true;
    if (!answer.empty()) write_all(answer);
}

// Accepts a connection when listening; false once stopped.
bool fake_modem::accept_one() {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) != 0) return false;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return false;
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = c;
    // A connection dropped in the middle of a PDU must not leave the next one in PDU mode.
    pdu_mode_ = false;
    return true;
}

void fake_modem::run() {
    if (listen_fd_ >= 0 && !accept_one()) return;
    std::string line;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if ((p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            // A pseudo-terminal without its other side: wait for it again.
            if (n < 0 && (errno == EIO || errno == EAGAIN || errno == EINTR)) {
                // Sleeps 5 ms, since a lasting hang-up makes poll return at once and the loop
                // would spin.
                poll(nullptr, 0, 5);
                continue;
            }
            // The gateway closed the connection: serve its next one.
            line.clear();
            if (listen_fd_ >= 0 && accept_one()) continue;
            return;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            raw_.append(buf, static_cast<size_t>(n));
        }
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            // After AT+CMGS=20 and its prompt, the text 0011 ended by 0x1A is handled as PDU:0011,
            // and ended by 0x1B as ESC:0011. A carriage return is part of the text in this mode.
            // The mode is cleared before handle, because the answer may hold a new prompt.
            if (pdu_mode_ && (c == 0x1A || c == 0x1B)) {
                pdu_mode_ = false;
                handle((c == 0x1A ? "PDU:" : "ESC:") + line);
                line.clear();
            } else if (!pdu_mode_ && c == '\r') {
                if (!line.empty()) handle(line);
                line.clear();
            } else if (!pdu_mode_ && c == 0x1B) {
                handle("ESC:" + line);
                line.clear();
            } else if (c != '\n') {
                line.push_back(c);
            }
        }
    }
}
