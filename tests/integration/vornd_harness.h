// Black-box harness for the built vornd: a temporary configuration directory,
// a control-segment key of its own, and helpers that run the program and
// wait for its effects.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef VORND_PATH
#error "VORND_PATH must name the built vornd"
#endif

namespace vornd_test {

struct result_t {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a shell command (a client tool, curl) writes on its standard output.
inline std::string output_of(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline int decode_status(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

// A key no other test of any process uses at the same time: the pid keeps
// processes apart, the counter the tests of one process.
// The segment of a key, or -1.
inline int segment_id(int key) {
    return shmget(key, 0, 0);
}

// A key no segment uses yet. Random rather than derived from the pid: test
// processes come and go, and a reused pid must not meet a segment that an
// earlier test's daemon still holds.
inline int unique_shmkey() {
    static std::mutex lock;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    for (;;) {
        int key = 0x56000000 | static_cast<int>(rng() & 0xffffff);
        if (segment_id(key) == -1) return key;
    }
}

inline bool segment_exists(int key) {
    return segment_id(key) != -1;
}

// Processes attached to the segment of a key (read without attaching), -1
// when there is none.
inline long segment_attach_count(int key) {
    int id = segment_id(key);
    struct shmid_ds ds {};
    if (id == -1 || shmctl(id, IPC_STAT, &ds) == -1) return -1;
    return static_cast<long>(ds.shm_nattch);
}

// The status byte of the segment of a key, -1 when there is none.
inline int segment_status(int key) {
    int id = segment_id(key);
    if (id == -1) return -1;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) return -1;
    int b = *static_cast<volatile unsigned char *>(p);
    shmdt(p);
    return b;
}

// True while a process exists and has not ended (a zombie has ended).
inline bool process_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The vornd processes whose environment carries VORN_SHMKEY=<key_text>.
inline std::vector<pid_t> find_daemons(const std::string &key_text) {
    std::vector<pid_t> found;
    std::error_code ec;
    std::string want = "VORN_SHMKEY=" + key_text;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        if (std::filesystem::read_symlink(entry.path() / "exe", ec2) !=
            std::filesystem::path(VORND_PATH))
            continue;
        std::string env = read_file(entry.path() / "environ");
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, want) == 0 && process_alive(std::stoi(name)))
                found.push_back(std::stoi(name));
            at = end + 1;
        }
    }
    return found;
}

inline void remove_segment(int key) {
    int id = segment_id(key);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

// True when text is head, any number of '.', then tail: the controllers
// print a dot per second they wait.
inline bool matches_with_dots(const std::string &text, const std::string &head,
                              const std::string &tail) {
    if (text.compare(0, head.size(), head) != 0) return false;
    size_t i = head.size();
    while (i < text.size() && text[i] == '.') i++;
    return text.compare(i, std::string::npos, tail) == 0;
}

// Whitespace-separated words of a line.
inline std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The number after "head" in text (digits only), or -1.
inline long long number_after(const std::string &text, const std::string &head) {
    size_t at = text.find(head);
    if (at == std::string::npos) return -1;
    at += head.size();
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) at++;
    size_t end = at;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) end++;
    return end > at ? std::stoll(text.substr(at, end - at)) : -1;
}

// The sanitizers' reports of a program started by a test go to files
// "<base>.<pid>", so that the test sees them: the options the test run gave
// (ASAN_OPTIONS and the others) are kept and the report file and the exit
// status of a report (SANITIZER_STATUS) are added. One "NAME=value" each.
constexpr int SANITIZER_STATUS = 66;
inline std::vector<std::string> sanitizer_env(const std::string &base) {
    std::vector<std::string> e;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        std::string v = getenv(name) != nullptr ? getenv(name) : "";
        if (!v.empty()) v += ':';
        v += "log_path=" + base + ":exitcode=" + std::to_string(SANITIZER_STATUS);
        e.push_back(std::string(name) + "=" + v);
    }
    return e;
}

// The report files "<name>.<pid>" in dir whose name starts with name, with
// their text; only files holding a sanitizer's report.
inline std::vector<std::pair<std::string, std::string>> sanitizer_reports(const std::string &dir,
                                                                          const std::string &name) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename();
        if (file.compare(0, name.size() + 1, name + ".") != 0) continue;
        std::string text = read_file(entry.path());
        if (text.find("Sanitizer") != std::string::npos ||
            text.find("runtime error") != std::string::npos)
            out.emplace_back(entry.path(), text);
    }
    return out;
}

// The verdict of a --verify: its last line of standard output, provided it
// is the only line that gives one; else "".
inline std::string verify_verdict(const std::string &out) {
    const auto is_verdict = [](const std::string &line) {
        return line.rfind("Check passed: ", 0) == 0 || line.rfind("Check failed: ", 0) == 0;
    };
    std::istringstream in(out);
    std::string line, last;
    int verdicts = 0;
    while (std::getline(in, line)) {
        last = line;
        if (is_verdict(line)) verdicts++;
    }
    return verdicts == 1 && is_verdict(last) && out.back() == '\n' ? last : "";
}
inline const std::string CHECK_PASSED = "Check passed: the configuration has no errors.";
inline const std::string CHECK_FAILED =
    "Check failed: the configuration has errors (see the lines above).";

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// One test's world: a configuration directory and a control-segment key.
class Sandbox {
public:
    Sandbox() : key_(unique_shmkey()) {
        char tmpl[] = "/tmp/vornd-it-XXXXXX";
        char *d = mkdtemp(tmpl);
        if (d) dir_ = d;
        write_config("LOGLEVEL=INFO\n");
    }
    ~Sandbox() {
        for (pid_t p : daemons_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!dir_.empty()) check_sanitizers();
        remove_segment(key_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &dir() const { return dir_; }
    int key() const { return key_; }
    std::string key_text() const {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(key_));
        return buf;
    }
    void write_config(const std::string &text) { write_file(dir_ + "/server.cfg", text); }
    std::string general_log() const { return read_file(dir_ + "/log/general"); }

    // Extra environment entries ("NAME=value") for every run; a bare "NAME"
    // takes that variable out of the environment.
    std::vector<std::string> env;
    // Address-space limit in bytes for the next runs (0: none).
    rlim_t as_limit = 0;

    std::vector<std::string> environment() const {
        std::vector<std::string> e = {"VORNDIR=" + dir_, "VORN_SHMKEY=" + key_text(),
                                      "PATH=/usr/bin:/bin"};
        for (const auto &x : sanitizer_env(dir_ + "/" + SANITIZER_LOG)) e.push_back(x);
        for (const auto &x : env) {
            auto eq = x.find('=');
            if (eq == std::string::npos) {
                std::erase_if(e, [&](const std::string &y) {
                    return y.size() > x.size() && y.compare(0, x.size(), x) == 0 &&
                           y[x.size()] == '=';
                });
                continue;
            }
            bool replaced = false;
            for (auto &y : e)
                if (y.compare(0, eq + 1, x, 0, eq + 1) == 0) {
                    y = x;
                    replaced = true;
                }
            if (!replaced) e.push_back(x);
        }
        return e;
    }

    // Starts vornd with args; its standard output and error go to the given
    // descriptors (-1: /dev/null).
    pid_t spawn(const std::vector<std::string> &args, int outfd, int errfd) const {
        std::vector<std::string> e = environment();
        std::vector<char *> argv, envp;
        argv.push_back(const_cast<char *>(VORND_PATH));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto &x : e) envp.push_back(const_cast<char *>(x.c_str()));
        envp.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(outfd >= 0 ? outfd : null, 1);
            dup2(errfd >= 0 ? errfd : null, 2);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            if (as_limit) {
                struct rlimit rl = {as_limit, as_limit};
                setrlimit(RLIMIT_AS, &rl);
            }
            execve(VORND_PATH, argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Runs vornd to its end (at most timeout_ms) and collects its output.
    // A detached daemon may keep the pipes; reading stops when the direct
    // child has ended.
    result_t run(const std::vector<std::string> &args, int timeout_ms = 20000) const {
        int out[2], err[2];
        result_t r;
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
        pid_t pid = spawn(args, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        fcntl(err[0], F_SETFL, O_NONBLOCK);
        auto drain = [](int fd, std::string &into) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int ws = 0;
        bool done = false;
        while (!done) {
            struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            poll(fds, 2, 20);
            drain(out[0], r.out);
            drain(err[0], r.err);
            pid_t w = waitpid(pid, &ws, WNOHANG);
            if (w == pid) {
                done = true;
            } else if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &ws, 0);
                done = true;
            }
        }
        drain(out[0], r.out);
        drain(err[0], r.err);
        close(out[0]);
        close(err[0]);
        r.status = decode_status(ws);
        check_exit(r.status);
        return r;
    }

    // Starts `vornd --fg` (plus args) in the background with its output in
    // files of the sandbox; the sandbox kills it if the test does not end it.
    pid_t start_foreground(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"--fg"};
        args.insert(args.end(), extra.begin(), extra.end());
        return start(args);
    }

    // Starts vornd with exactly these arguments, output as above.
    pid_t start(const std::vector<std::string> &args) {
        int outfd =
            open((dir_ + "/fg.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int errfd =
            open((dir_ + "/fg.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = spawn(args, outfd, errfd);
        close(outfd);
        close(errfd);
        daemons_.push_back(pid);
        return pid;
    }

    // Waits until the daemon's segment says running. The byte is read only
    // once someone (the daemon) is attached: a daemon refuses a segment that
    // another process is attached to, and that must not be this probe.
    bool wait_running(int timeout_ms = 10000) const {
        auto running = [this] {
            return segment_attach_count(key_) > 0 && segment_status(key_) == 1;
        };
        if (wait_until(running, timeout_ms)) return true;
        // Say why, for a failure seen only on a loaded machine.
        fprintf(stderr, "status byte %d\n--- fg.out\n%s--- fg.err\n%s--- general\n%s",
                segment_status(key_), read_file(dir_ + "/fg.out").c_str(),
                read_file(dir_ + "/fg.err").c_str(), read_file(dir_ + "/log/general").c_str());
        return false;
    }

    // Waits for a daemon started here to end; its exit status or -1.
    int wait_exit(pid_t pid, int timeout_ms = 10000) {
        int ws = 0;
        bool ended = wait_until([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, timeout_ms);
        if (!ended) return -1;
        std::erase(daemons_, pid);
        const int status = decode_status(ws);
        check_exit(status);
        return status;
    }

    // Fails the running test for every sanitizer report a daemon of this
    // sandbox wrote (each once), whichever way it ended.
    void check_sanitizers() const {
        for (const auto &[path, text] : sanitizer_reports(dir_, SANITIZER_LOG)) {
            if (!reported_.insert(path).second) continue;
            ADD_FAILURE() << "vornd reported a sanitizer error (" << path << "):\n" << text;
        }
    }

private:
    static constexpr const char *SANITIZER_LOG = "sanitizer";

    // A daemon that ended: its reports, and the status of one.
    void check_exit(int status) const {
        check_sanitizers();
        EXPECT_NE(status, SANITIZER_STATUS) << "vornd ended with a sanitizer's exit status";
    }

    std::string dir_;
    int key_;
    std::vector<pid_t> daemons_;
    // Reports already failed a test (the checks run from const members).
    mutable std::set<std::string> reported_;
};

// A connection to 127.0.0.1:port whose reads give up after timeout_secs;
// -1 when nobody accepts.
inline int connect_to(int port, int timeout_secs = 10) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    timeval tv{timeout_secs, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Sends a QSP frame and reads the answer, from STX to the ETX that starts a
// line ("" when it cannot be sent).
inline std::string qsp_round_trip(int fd, const std::string &request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return "";
    std::string got;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        got += c;
        if (c == '\x03' && got.size() >= 6 && got[got.size() - 2] == '\n') break;
    }
    return got;
}

// A RELOAD asked over QSP by the administrator `ops` (password `opspw`): the
// answer ("" when the daemon cannot be reached).
inline std::string qsp_reload(int port) {
    const std::string stx("\x02");
    const int fd = connect_to(port);
    if (fd < 0) return std::string();
    std::string reply = qsp_round_trip(fd, stx + "001\n022:ops\n023:opspw\n\x03");
    if (reply.rfind(stx + "101\n040:0\n", 0) == 0) reply = qsp_round_trip(fd, stx + "032\n\x03");
    close(fd);
    return reply;
}

}  // namespace vornd_test
