// load_daemon: what the load drivers (qsp-load, smpp-load) share: a
// loopback port for the daemon, a daemon of their own started in a fresh directory
// (optionally pinned to CPUs with taskset) and stopped again, and the CPU
// time and context switches that daemon used.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ports.h"

namespace loaddaemon {

// A port for a daemon, which must be told it before it listens: reserved
// for this process (tests/support/ports.h). One the kernel picked and a
// closed socket gave back could go to another listener before the daemon
// binds it.
inline int free_port() {
    return vorntest::free_port();
}

inline bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// CPU seconds (user + system) the process has used.
inline double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    char state;
    long skip, utime, stime;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (sscanf(stat.c_str() + close_paren + 2, "%c %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld",
               &state, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &utime,
               &stime) != 13)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary + involuntary) of every live thread of the
// process; threads that ended are not counted.
inline long context_switches(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (!d) return -1;
    long total = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(base + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line)) {
            long n = 0;
            if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &n) == 1 ||
                sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                total += n;
        }
    }
    closedir(d);
    return total;
}

struct daemon_t {
    pid_t pid = -1;
    std::string dir;
};

// Runs vornd --fg in d.dir (its VORNDIR) with a control key of its own;
// d.pid is the daemon's, or -1. Returns at once: the caller waits for what
// it needs (a listener, a log line).
inline void start_in(daemon_t &d, std::string vornd, const std::string &cpus) {
    // The daemon runs in its directory: a relative program path must not
    // be taken from there.
    if (char *full = realpath(vornd.c_str(), nullptr)) {
        vornd = full;
        free(full);
    }
    d.pid = fork();
    if (d.pid == 0) {
        setenv("VORNDIR", d.dir.c_str(), 1);
        char key[32];
        snprintf(key, sizeof key, "0x%x", 0x51000000 + (getpid() & 0xffffff));
        setenv("VORN_SHMKEY", key, 1);
        if (chdir(d.dir.c_str()) != 0) _exit(127);
        if (!cpus.empty())
            execlp("taskset", "taskset", "-c", cpus.c_str(), vornd.c_str(), "--fg",
                   static_cast<char *>(nullptr));
        else
            execl(vornd.c_str(), vornd.c_str(), "--fg", static_cast<char *>(nullptr));
        _exit(127);
    }
}

// Writes server.cfg and users into a fresh directory under /tmp and runs
// vornd --fg there until it listens on port; pid -1 when it did not.
inline daemon_t start(std::string vornd, const std::string &cpus, const std::string &config,
                      const std::string &users, int port, const char *name) {
    daemon_t d;
    std::string tmpl = std::string("/tmp/vorn-") + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return d;
    d.dir = tmpl;
    std::ofstream(d.dir + "/users") << users;
    chmod((d.dir + "/users").c_str(), 0600);
    std::ofstream(d.dir + "/server.cfg") << config;
    start_in(d, std::move(vornd), cpus);
    for (int i = 0; i < 200 && d.pid > 0; i++) {
        if (port_open(port)) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fprintf(stderr, "%s: vornd does not listen on %d\n", name, port);
    if (d.pid > 0) kill(d.pid, SIGKILL);
    d.pid = -1;
    return d;
}

inline void stop(daemon_t &d, const char *name, bool keep = false) {
    if (d.pid > 0) {
        kill(d.pid, SIGTERM);
        int status;
        for (int i = 0; i < 300 && waitpid(d.pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(d.pid, &status, WNOHANG) == 0) {
            kill(d.pid, SIGKILL);
            waitpid(d.pid, &status, 0);
        }
    }
    if (!d.dir.empty() && !keep) {
        std::string cmd = "rm -rf '" + d.dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "%s: could not remove %s\n", name, d.dir.c_str());
    }
}

}  // namespace loaddaemon
