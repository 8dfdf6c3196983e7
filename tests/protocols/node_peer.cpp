// node_peer: see node_peer.h.
#include "node_peer.h"

#include <fcntl.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

struct node_peer::state_t {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool eof = false;
    std::thread reader;
};

bool node_peer::available(const std::string &package) {
    std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/peers/" + package;
    return system("command -v node >/dev/null 2>&1") == 0 &&
           access((dir + "/node_modules/" + package + "/package.json").c_str(), R_OK) == 0;
}

node_peer::node_peer(const std::string &script, const std::vector<std::string> &args)
    : st_(new state_t) {
    int out[2], in[2];
    // Close-on-exec: a peer or daemon started later must not inherit this
    // peer's standard input, or closing it would never reach the peer.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    std::string path = std::string(VORN_SOURCE_DIR) + "/tests/peers/" + script;
    std::vector<std::string> argv_s = {"node", path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Built before the fork: other threads run (the gateway's, other
    // peers' starts), and a child that allocates may wait forever for a
    // lock one of them held at the fork.
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        close(out[1]);
        close(in[0]);
        close(in[1]);
        execvp("node", argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    st_->reader = std::thread([this] { reader(); });
}

void node_peer::reader() {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> g(st_->m);
            st_->lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            st_->cv.notify_all();
        }
    }
    std::lock_guard<std::mutex> g(st_->m);
    st_->eof = true;
    st_->cv.notify_all();
}

std::vector<std::string> node_peer::lines() {
    std::lock_guard<std::mutex> g(st_->m);
    return st_->lines;
}

std::string node_peer::wait_for(const std::string &text, int ms) {
    std::unique_lock<std::mutex> lk(st_->m);
    size_t seen = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (; seen < st_->lines.size(); seen++)
            if (st_->lines[seen].find(text) != std::string::npos) return st_->lines[seen];
        if (st_->eof) return "";
        if (st_->cv.wait_until(lk, until) == std::cv_status::timeout) {
            for (; seen < st_->lines.size(); seen++)
                if (st_->lines[seen].find(text) != std::string::npos) return st_->lines[seen];
            return "";
        }
    }
}

std::string node_peer::wait_for_after(size_t from, const std::string &text, int ms) {
    std::unique_lock<std::mutex> lk(st_->m);
    size_t seen = from;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (; seen < st_->lines.size(); seen++)
            if (st_->lines[seen].find(text) != std::string::npos) return st_->lines[seen];
        if (st_->eof) return "";
        if (st_->cv.wait_until(lk, until) == std::cv_status::timeout) return "";
    }
}

size_t node_peer::count(const std::string &text) {
    std::lock_guard<std::mutex> g(st_->m);
    size_t n = 0;
    for (const auto &l : st_->lines)
        if (l.find(text) != std::string::npos) n++;
    return n;
}

bool node_peer::send(const std::string &line) {
    if (in_ < 0) return false;
    std::string data = line + "\n";
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(in_, p, left);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool node_peer::wait_exit(int ms) {
    std::unique_lock<std::mutex> lk(st_->m);
    return st_->cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return st_->eof; });
}

void node_peer::stop() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    if (pid_ > 0) {
        if (!wait_exit(2000)) kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (st_->reader.joinable()) st_->reader.join();
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

node_peer::~node_peer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    stop();
    delete st_;
}

std::vector<std::string> smpp_peer_binds(node_peer &peer) {
    std::vector<std::string> ids;
    for (const auto &l : peer.lines()) {
        if (l.find("\"recv\":\"bind_") == std::string::npos) continue;
        size_t p = l.find("\"system_id\":\"");
        if (p == std::string::npos) continue;
        p += 13;
        ids.push_back(l.substr(p, l.find('"', p) - p));
    }
    return ids;
}
