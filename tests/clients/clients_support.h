// Support of the client tests: running a built tool with a configuration
// directory of the test, and a raw QSP server on 127.0.0.1 that answers
// each frame it reads with the next scripted reply and keeps what it read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"
#include "vornd_harness.h"

namespace clienttest {

using vornd_test::result_t;

// Runs program with args (and env entries "NAME=value"; PATH=/usr/bin:/bin
// unless they hold a PATH), standard input /dev/null; collects both outputs
// and the exit status (at most timeout_ms).
inline result_t run(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env, int timeout_ms = 40000) {
    int out[2], err[2];
    result_t r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    std::vector<std::string> e = env;
    bool has_path = false;
    for (const std::string &x : env) has_path = has_path || x.rfind("PATH=", 0) == 0;
    if (!has_path) e.push_back("PATH=/usr/bin:/bin");
    if (const char *asan = getenv("ASAN_OPTIONS")) e.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (const char *tsan = getenv("TSAN_OPTIONS")) e.push_back(std::string("TSAN_OPTIONS=") + tsan);
    std::vector<char *> argv, envp;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &x : e) envp.push_back(const_cast<char *>(x.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0},
                                {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int k = 0; k < 2; k++) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = read(k == 0 ? out[0] : err[0], buf, sizeof buf);
            if (n > 0)
                (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            else
                (k == 0 ? out_open : err_open) = false;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    close(err[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = vornd_test::decode_status(ws);
    return r;
}

// A loopback port reserved for this process (tests/support/ports.h): the
// kernel's own choice of a free port may go to another test program, or to
// an outgoing connection, before the daemon binds it.
inline int free_port() {
    return vorntest::free_port();
}

// True when something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline std::string frame(int op, const std::string &lines = "") {
    char head[8];
    snprintf(head, sizeof head, "%03d\n", op);
    return std::string("\x02") + head + lines + "\x03";
}

// A QSP server of the test. Every frame read from a client is kept as its
// text (from the operation digits to the line before ETX) and answered by
// the reply function; an empty reply sends nothing, a reply of "close"
// closes the connection. One client at a time.
class RawServer {
public:
    using reply_fn = std::function<std::string(const std::string &frame, int index)>;

    explicit RawServer(reply_fn reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> frames() {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }

private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            session(c);
            close(c);
        }
    }
    void session(int c) {
        std::string buf;
        char tmp[4096];
        int index = 0;
        for (;;) {
            size_t etx;
            while ((etx = buf.find('\x03')) == std::string::npos) {
                struct pollfd p = {c, POLLIN, 0};
                if (stop_) return;
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t n = read(c, tmp, sizeof tmp);
                if (n <= 0) return;
                buf.append(tmp, static_cast<size_t>(n));
            }
            size_t stx = buf.find('\x02');
            std::string f = stx < etx ? buf.substr(stx + 1, etx - stx - 1) : std::string();
            buf.erase(0, etx + 1);
            {
                std::lock_guard<std::mutex> g(lock_);
                frames_.push_back(f);
            }
            std::string reply = reply_(f, index++);
            if (reply == "close") return;
            if (!reply.empty() && send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    reply_fn reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> frames_;
};

// A configuration directory with a client.cfg of the given text (none when
// cfg is null).
class ClientDir {
public:
    explicit ClientDir(const char *cfg = "") {
        char tmpl[] = "/tmp/vorn-client-XXXXXX";
        char *d = mkdtemp(tmpl);
        if (d) dir_ = d;
        if (cfg != nullptr) vornd_test::write_file(dir_ + "/client.cfg", cfg);
    }
    ~ClientDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string &dir() const { return dir_; }
    std::vector<std::string> env() const { return {"VORNDIR=" + dir_}; }
    result_t send(const std::vector<std::string> &args) const {
        return run(VORNSEND_PATH, args, env());
    }
    result_t stat(const std::vector<std::string> &args) const {
        return run(VORNSTAT_PATH, args, env());
    }

private:
    std::string dir_;
};

// The connection arguments for a server on port.
inline std::vector<std::string> conn(int port, const char *user = "client",
                                     const char *password = "secret") {
    return {"--host",     "127.0.0.1", "--port",     std::to_string(port),
            "--username", user,        "--password", password};
}

inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace clienttest
