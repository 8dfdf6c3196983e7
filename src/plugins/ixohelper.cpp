// The fork helper, its workers and the wire between them and the daemon.
//
// Nothing here logs inside the helper or a worker: they are forked copies of
// the daemon, and the log service's locks may have been held by another
// thread at the fork.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/dll.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/vbuftype.h"
#include "plugins/ixo.h"

extern char **environ;

ixo_timing_t ixo_timing;

extern "C" {
void (*ixohelper_set_title)(const char *title) = nullptr;
void (*ixohelper_child_init)(void) = nullptr;
}

namespace {

sockaddr_un ixosockaddr;
socklen_t ixosockaddrlen = 0;
pid_t ixohelper_pid = -1;
pid_t ppid = -1;
uid_t puid = 0;

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits for fd to become readable (events) within ms: 1 ready, 0 time-out,
// -1 error (EINTR counts as a time-out of the slice).
int wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms < 0 ? 0 : ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc;
}

int write_all(int fd, const void *bytes, size_t n) {
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_fd(fd, POLLOUT, 1000) < 0) return -1;
                continue;
            }
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// --- the worker -------------------------------------------------------------

// The daemon's environment without the VORN_ configuration overrides, which
// can carry passwords a program has no business seeing.
std::vector<char *> program_environment() {
    std::vector<char *> env;
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, "VORN_", 5) != 0) env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

[[noreturn]] void exec_program(const std::string &path, int in, int out) {
    // The program leads a process group of its own, so the kill at the
    // time limit or at a stop reaches whatever it started.
    setpgid(0, 0);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    closefrom(3);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    // The program is opened and checked once and that very file runs: one
    // that another user owns or may change is refused like a missing one.
    const int fd = path.empty() ? -1 : dll_trusted_open(path.c_str(), nullptr);
    if (fd >= 0) {
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        std::vector<char *> env = program_environment();
        dll_fexecve(fd, argv, env.data());
    }
    _exit(127);
}

// Output beyond IXO_OUTPUT_MAX is read and dropped, so a flooding program
// neither blocks on a full pipe nor grows the worker.
bool drain(int fd, std::string &out) {
    char buf[16384];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
            size_t room = IXO_OUTPUT_MAX - out.size();
            out.append(buf, static_cast<size_t>(r) < room ? static_cast<size_t>(r) : room);
            continue;
        }
        if (r == 0) return false;  // end of file
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// One run: starts the program, feeds it, collects output, answers. false
// when the answer could not be sent (the worker ends).
bool worker_run(int conn, const std::string &path, const std::string &input) {
    int inpipe[2], outpipe[2];
    if (pipe2(inpipe, O_CLOEXEC) != 0) return ixohelper_writeint(conn, -1) == 0;
    if (pipe2(outpipe, O_CLOEXEC) != 0) {
        close(inpipe[0]);
        close(inpipe[1]);
        return ixohelper_writeint(conn, -1) == 0;
    }
    pid_t child = fork();
    if (child == 0) exec_program(path, inpipe[0], outpipe[1]);
    close(inpipe[0]);
    close(outpipe[1]);
    if (child < 0) {
        close(inpipe[1]);
        close(outpipe[0]);
        return ixohelper_writeint(conn, -1) == 0;
    }
    setpgid(child, child);  // also here, so a kill right after the answer finds the group
    if (ixohelper_writeint(conn, child) != 0) {
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(inpipe[1]);
        close(outpipe[0]);
        return false;
    }
    fcntl(inpipe[1], F_SETFL, O_NONBLOCK);
    fcntl(outpipe[0], F_SETFL, O_NONBLOCK);
    // Input and output move together: a program that writes before it has
    // read all its input must not deadlock against a full input pipe.
    std::string out;
    size_t written = 0;
    int in = inpipe[1];
    if (input.empty()) {
        close(in);
        in = -1;
    }
    int status = 0;
    bool open_out = true;
    for (;;) {
        pollfd p[2];
        int n = 0;
        if (open_out) p[n++] = pollfd{outpipe[0], POLLIN, 0};
        if (in >= 0) p[n++] = pollfd{in, POLLOUT, 0};
        if (n > 0)
            poll(p, static_cast<nfds_t>(n), 10);
        else
            usleep(10000);
        if (open_out && !drain(outpipe[0], out)) open_out = false;
        if (in >= 0) {
            ssize_t w = write(in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(in);
                in = -1;
            }
        }
        // With its output closed and its input written there is nothing to
        // move: wait for the end itself (the instance's kill at its time
        // limit ends a program that keeps running).
        const int how = !open_out && in < 0 ? 0 : WNOHANG;
        pid_t r = waitpid(child, &status, how);
        if (r == child) break;
        if (r < 0 && errno != EINTR) {
            status = 126;
            break;
        }
    }
    if (in >= 0) close(in);
    if (ixohelper_writeint(conn, status) != 0) {
        close(outpipe[0]);
        return false;
    }
    // A grandchild may still hold the output open: read what comes for a
    // short while only.
    const long until = now_ms() + ixo_timing.output_tail_ms;
    while (open_out) {
        long left = until - now_ms();
        if (left <= 0) break;
        wait_fd(outpipe[0], POLLIN, left < 10 ? static_cast<int>(left) : 10);
        if (!drain(outpipe[0], out)) open_out = false;
    }
    close(outpipe[0]);
    return ixohelper_writebuf(conn, out.data(), static_cast<int>(out.size())) == 0;
}

// Reads a length and that many bytes; false ends the worker.
bool read_block(int conn, std::string *into) {
    int n = ixohelper_readint(conn, ixo_timing.read_ms);
    if (n < 1) return false;
    into->assign(static_cast<size_t>(n), '\0');
    return ixohelper_readn(conn, into->data(), n, ixo_timing.read_bytes_ms) == 0;
}

void ixohelper_work_one(int conn) {
    if (ixohelper_writeint(conn, getpid()) != 0) return;
    signal(SIGCHLD, SIG_DFL);
    // A program that exits before reading all its input must not take the
    // worker with it through the input pipe.
    signal(SIGPIPE, SIG_IGN);
    const pid_t parent = getppid();
    std::string path, input;
    while (getppid() == parent) {
        int rc = wait_fd(conn, POLLIN, 5000);
        if (rc == 0) continue;
        if (rc < 0) return;
        unsigned char cmd;
        ssize_t r = read(conn, &cmd, 1);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return;
        switch (cmd) {
            case IXO_CMD_STOP:
                return;
            case IXO_CMD_PATH:
                if (!read_block(conn, &path)) return;
                if (ixohelper_writeint(conn, getpid()) != 0) return;
                break;
            case IXO_CMD_RUN:
                if (!read_block(conn, &input)) return;
                if (!worker_run(conn, path, input)) return;
                break;
            default:
                break;
        }
    }
}

// Only the daemon itself may ask for a worker: anyone else on the host can
// see the abstract name and would get programs run as the daemon's user.
bool peer_is_daemon(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.pid == ppid && cred.uid == puid;
}

void ixohelper_work(int listener) {
    int running = 0;
    for (;;) {
        while (running > 0 && waitpid(-1, nullptr, WNOHANG) > 0) running--;
        if (getppid() != ppid) break;
        int rc = wait_fd(listener, POLLIN, 5000);
        if (rc == 0) continue;
        if (rc < 0) break;
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            break;
        }
        if (!peer_is_daemon(conn)) {
            close(conn);
            continue;
        }
        unsigned char cmd;
        ssize_t r;
        do r = read(conn, &cmd, 1);
        while (r < 0 && errno == EINTR);
        if (r != 1) {
            close(conn);
            continue;
        }
        if (cmd == IXO_CMD_STOP) {
            close(conn);
            while (running > 0 && waitpid(-1, nullptr, 0) > 0) running--;
            break;
        }
        if (cmd == IXO_CMD_FORK) {
            pid_t w = fork();
            if (w == 0) {
                close(listener);
                if (ixohelper_set_title != nullptr) ixohelper_set_title(ixo_msg::TITLE_WORKER);
                ixohelper_work_one(conn);
                close(conn);
                _exit(0);
            }
            if (w > 0) running++;
        }
        close(conn);
    }
}

[[noreturn]] void helper_main(int listener) {
    if (ixohelper_child_init != nullptr) ixohelper_child_init();
    // Nothing else of the daemon's stays open here: not its start-up status
    // pipe (whose end of file the waiting parent needs), not its log files
    // or stores.
    if (listener != 3) {
        if (dup3(listener, 3, O_CLOEXEC) != 3) _exit(2);
        close(listener);
        listener = 3;
    }
    closefrom(4);
    if (ixohelper_set_title != nullptr) ixohelper_set_title(ixo_msg::TITLE_HELPER);
    ixohelper_work(listener);
    close(listener);
    // The daemon's state belongs to the daemon: leave without its clean-up.
    _exit(0);
}

}  // namespace

extern "C" {

int ixohelper_writebyte(int fd, int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    return fd < 0 ? -1 : write_all(fd, &b, 1);
}

int ixohelper_writeint(int fd, int value) {
    return fd < 0 ? -1 : write_all(fd, &value, sizeof value);
}

int ixohelper_writebuf(int fd, const void *bytes, int n) {
    if (ixohelper_writeint(fd, n) != 0) return -1;
    if (n > 0) return write_all(fd, bytes, static_cast<size_t>(n));
    return 0;
}

int ixohelper_write(int fd, vbuf_t *buffer) {
    return ixohelper_writebuf(fd, vbuf_notnull(buffer), vbuf_length(buffer));
}

int ixohelper_readn(int fd, void *bytes, int n, int ms) {
    if (fd < 0 || n < 0) return -1;
    char *p = static_cast<char *>(bytes);
    const long until = now_ms() + ms;
    int got = 0;
    while (got < n) {
        long left = until - now_ms();
        if (left <= 0) return -1;
        int rc = wait_fd(fd, POLLIN, static_cast<int>(left));
        if (rc < 0) return -1;
        if (rc == 0) continue;
        ssize_t r = recv(fd, p + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return -1;
        got += static_cast<int>(r);
    }
    return 0;
}

int ixohelper_readbyte(int fd, int ms) {
    unsigned char b;
    if (ixohelper_readn(fd, &b, 1, ms < 0 ? ixo_timing.read_ms : ms) != 0) return -1;
    return b;
}

int ixohelper_readint(int fd, int ms) {
    int v;
    if (ixohelper_readn(fd, &v, sizeof v, ms < 0 ? ixo_timing.read_ms : ms) != 0) return -1;
    return v;
}

int ixohelper_init(void) {
    memset(&ixosockaddr, 0, sizeof ixosockaddr);
    ixosockaddr.sun_family = AF_UNIX;
    if (ssl_random_bytes(ixosockaddr.sun_path, sizeof ixosockaddr.sun_path) != 1) return -1;
    ixosockaddr.sun_path[0] = 0;
    ixosockaddrlen = sizeof ixosockaddr;
    ppid = getpid();
    puid = getuid();
    // Bound before the fork, so the first instance never finds the name
    // missing while the helper is still starting.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ixosockaddrlen = 0;
        return -1;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&ixosockaddr), ixosockaddrlen) != 0 ||
        listen(s, 5) != 0) {
        close(s);
        ixosockaddrlen = 0;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(s);
        ixosockaddrlen = 0;
        return -1;
    }
    if (pid == 0) helper_main(s);
    close(s);
    ixohelper_pid = pid;
    xlog(XLOG_DEBUG2, ixo_msg::FORKED_HELPER, "ixohelper_init", pid);
    return 0;
}

pid_t ixohelper_getpid(void) {
    return ixohelper_pid;
}

int ixohelper_connect(void) {
    if (ixosockaddrlen == 0) return -1;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        xlog(XLOG_WARNING, ixo_msg::CANT_CREATE_SOCKET, "ixohelper_connect", strerror(errno));
        return -1;
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&ixosockaddr), ixosockaddrlen) != 0) {
        int e = errno;
        xlog(XLOG_WARNING, ixo_msg::CANT_CONNECT, "ixohelper_connect", strerror(e));
        close(s);
        errno = e;
        return -1;
    }
    xlog(XLOG_DEBUG, ixo_msg::CONNECTED, "ixohelper_connect", s);
    return s;
}

void ixohelper_stop(void) {
    int s = ixohelper_connect();
    xlog(XLOG_DEBUG, ixo_msg::SHUTTING_DOWN, "ixohelper_stop", s);
    if (s < 0) return;
    ixohelper_writebyte(s, IXO_CMD_STOP);
    close(s);
}

void ixohelper_stop_one(int fd) {
    if (fd < 0) return;
    int rc = ixohelper_writebyte(fd, IXO_CMD_STOP);
    xlog(XLOG_DEBUG2, ixo_msg::WROTE_EXIT, "ixohelper_stop_one", fd, rc);
}

void ixo_killhelper(int *fd, pid_t *pid) {
    if (pid != nullptr && *pid > 0) {
        kill(*pid, SIGKILL);
        *pid = -1;
    }
    if (fd != nullptr && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void ixohelper_shutdown(void) {
    if (ixosockaddrlen == 0) return;
    ixohelper_stop();
    if (ixohelper_pid < 0) return;
    xlog(XLOG_DEBUG2, ixo_msg::WAIT_HELPER, "ixohelper_shutdown", getpid(), ixohelper_pid);
    usleep(100000);
    int status = 0, rc = -1, err = 0;
    bool ended = false;
    for (int i = 0; i < ixo_timing.shutdown_tries; i++) {
        rc = waitpid(ixohelper_pid, &status, WNOHANG);
        err = errno;
        xlog(XLOG_DEBUG2, ixo_msg::WAIT_RETURNED, "ixohelper_shutdown", ixohelper_pid, rc, err);
        if (rc == ixohelper_pid || (rc < 0 && err == ECHILD)) {
            ended = true;
            break;
        }
        if (rc < 0) break;
        usleep(static_cast<useconds_t>(ixo_timing.shutdown_step_ms) * 1000);
    }
    if (!ended) {
        kill(ixohelper_pid, SIGKILL);
        rc = waitpid(ixohelper_pid, &status, 0);
        err = errno;
    }
    xlog(XLOG_DEBUG2, ixo_msg::HELPER_DEAD, "ixohelper_shutdown", ixohelper_pid, rc, err, status);
    ixohelper_pid = -1;
    ixosockaddrlen = 0;
}

}  // extern "C"
