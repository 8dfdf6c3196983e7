// Script-server processes: forked with a fixed argument vector and
// environment, recognised by their ALIVE greeting, spoken to one message at
// a time, killed when they stop answering and reaped by process id only.
#include "plugins/wvi/client.h"

#include <fcntl.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/transport/ipc/ipc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/confreader.h"
#include "foundation/dll.h"
#include "foundation/log.h"
#include "foundation/ssl.h"

namespace {

// Read afresh whenever a wait begins, so a new value applies from the next wait on and leaves a
// running deadline alone.
std::atomic<int> recv_timeout_ms{20000};
std::atomic<int> alive_timeout_ms{20000};
std::atomic<int> exit_grace_ms{5000};
std::atomic<int> restart_gap_ms{1000};

// The steady clock keeps deadlines and the restart gap right when the wall clock is set. Its
// absolute value has no meaning here, so compare only differences.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Only the forked server may own the pair socket: the abstract address is
// open to every local user, who could otherwise read passwords and answer
// calls in the server's place.
void pipe_check(nng_pipe pipe, nng_pipe_ev, void *arg) {
    auto *c = static_cast<wvi_client_t *>(arg);
    uint64_t peer = 0;
    // peer_pid is 0 before the first start and after a reap, so a pipe arriving then is refused
    // whatever its pid. A failed pid query refuses too.
    const pid_t want = c->peer_pid.load();
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peer) != 0 || want <= 0 ||
        peer != static_cast<uint64_t>(want)) {
        xlog(XLOG_WARNING, wvi_msg::IMPOSTOR, "wvi_client", static_cast<int>(peer), c->url.c_str(),
             static_cast<int>(want));
        nng_pipe_close(pipe);
    }
}

void clog(wvi_client_t *c, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void clog(wvi_client_t *c, int level, const char *fmt, ...) {
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than 8191 bytes is cut. The finished line then goes on as an argument of "%s",
    // so percent signs in a script's text are not read as formats.
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    xlog_wvi(c->name.c_str(), c->loglevel, level, "%s", line);
}

// Ends the wait for a child's state: true when it ended (pid cleared).
bool reap(wvi_client_t *c, bool wait) {
    if (c->pid <= 0) return true;
    if (wait)
        xlog(XLOG_DEBUG2, wvi_msg::CHECK_EXITED, "wvi_reap_if_dead", static_cast<int>(c->pid),
             "yes");
    int status = 0;
    pid_t r;
    do {
        r = waitpid(c->pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Only the WNOHANG form can give 0, meaning the child still runs. An error such as ECHILD
    // passes both branches below and also clears the pid, as there is nothing left to wait for.
    if (r == 0) return false;
    const int pid = static_cast<int>(c->pid);
    if (r == c->pid && WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0)
            xlog(XLOG_INFO, wvi_msg::EXITED_STATUS, "wvi_reap_if_dead", pid, WEXITSTATUS(status));
        clog(c, XLOG_DEBUG, wvi_msg::EXITED_CLIENT, c->name.c_str(), c->filename.c_str(), pid,
             WEXITSTATUS(status));
    } else if (r == c->pid && WIFSIGNALED(status)) {
        xlog(XLOG_INFO, wvi_msg::KILLED, "wvi_reap_if_dead", pid, WTERMSIG(status));
        clog(c, XLOG_INFO, wvi_msg::KILLED_CLIENT, c->name.c_str(), c->filename.c_str(), pid,
             WTERMSIG(status));
    }
    // Once reaped, the number may be given to an unrelated process, so neither a later kill nor
    // the pipe check may still use it.
    c->pid = 0;
    c->peer_pid.store(0);
    return true;
}

void kill_server(wvi_client_t *c) {
    if (c->pid <= 0) return;
    // The server leads its own process group: what its script started goes too.
    kill(-c->pid, SIGKILL);
    // Reaches the server by its own pid even if the group kill found no such group. SIGKILL cannot
    // be caught, so the blocking reap that follows waits for an exit already under way. Afterwards
    // pid is 0 and a second call does nothing.
    kill(c->pid, SIGKILL);
    reap(c, true);
}

// One message within ms, or null; a silent server is killed and reaped.
// A server that died cannot answer: noticing it ends the wait early.
wvi_data_t *recv_one(wvi_client_t *c, int ms) {
    const int64_t deadline = now_ms() + ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        // Waiting in slices of at most 50 ms lets the loop look for a dead server in between. With
        // ms 120 the slices are about 50, 50 and 20; in the last one left equals slice, which
        // marks the time as used up.
        const int64_t slice = left > 50 ? 50 : left;
        nng_aio_set_timeout(c->read_aio, static_cast<nng_duration>(slice));
        nng_recv_aio(c->socket, c->read_aio);
        nng_aio_wait(c->read_aio);
        if (nng_aio_result(c->read_aio) == 0) {
            c->read_msg = nng_aio_get_msg(c->read_aio);
            break;
        }
        // A receive error other than a timeout, the end of the last slice or an exited server ends
        // the wait. In the last case reap has cleared the pid, so kill_server returns at once.
        if (nng_aio_result(c->read_aio) != NNG_ETIMEDOUT || left == slice || reap(c, false)) {
            kill_server(c);
            return nullptr;
        }
    }
    // The message is freed right after decoding, so the record must not point into its body.
    // Clearing read_msg keeps wvi_client_free from freeing it again. The caller owns the record.
    wvi_data_t *d = wvi_deserialize(nng_msg_body(c->read_msg), nng_msg_len(c->read_msg));
    nng_msg_free(c->read_msg);
    c->read_msg = nullptr;
    return d;
}

// The commands for which wvi_cmd waits for an answer; one added here is also sent, through
// sent_command.
bool call_command(int cmd) {
    return cmd == WVI_CMD_CALL || cmd == WVI_CMD_CALL_URL_HANDLER ||
           cmd == WVI_CMD_CALL_CREATE_CONFIG || cmd == WVI_CMD_CALL_DRIVER_INIT ||
           cmd == WVI_CMD_CALL_DLL_FUNC;
}

// For a command not listed, wvi_cmd still makes sure a server runs, then returns 0 without sending
// anything.
bool sent_command(int cmd) {
    return cmd == WVI_CMD_EXIT || cmd == WVI_CMD_HELLO_WORLD || cmd == WVI_CMD_CALL ||
           cmd == WVI_CMD_CALL_RESP || call_command(cmd);
}

// Trusts pid alone to tell whether a server runs, so callers first reap without waiting; otherwise
// a dead server would pass for a running one. cmd is only logged.
int start_server(wvi_client_t *c, int cmd) {
    if (c->pid > 0) return 0;
    const int gap = restart_gap_ms.load();
    // With a gap of 1000, a start at 5000 makes a call at 5400 fail (400 passed) and one at 6000
    // go ahead. This keeps a server that dies at once from being forked in a tight loop.
    if (c->started_ms != 0 && now_ms() - c->started_ms < gap) {
        xlog(XLOG_WARNING, wvi_msg::TOO_SOON, "wvi_start_server_if_not_running", c->name.c_str(),
             gap);
        return 1;
    }
    xlog(XLOG_DEBUG2, wvi_msg::FORKING, "wvi_start_server_if_not_running", cmd);
    // Everything the child needs is built here: after fork only
    // async-signal-safe calls until execve.
    const char *dir = dynconf_vorndir();
    std::string env_dir = std::string("VORNDIR=") + (dir != nullptr ? dir : "");
    std::vector<char *> argv = {const_cast<char *>("vornperl"), c->url.data(), c->filename.data(),
                                c->name.data(), nullptr};
    // This is the whole environment of the server; nothing of the daemon's own is inherited. Both
    // arrays hold bare pointers into c and env_dir, which must stay unchanged until execve.
    std::vector<char *> envp = {env_dir.data(), const_cast<char *>("VORN=1"), nullptr};
    sigset_t none;
    sigemptyset(&none);
    // Set before the program is opened, so a refused program or a failed fork also holds off the
    // next attempt.
    c->started_ms = now_ms();
    // The program is opened and checked once here, and the child executes
    // that very file: another user's program, or one others may change,
    // never runs with the daemon's rights.
    const char *why = nullptr;
    const int prog = dll_trusted_open(c->server.c_str(), &why);
    if (prog < 0) {
        xlog(XLOG_ERROR, dll_msg::REFUSED, "wvi_start_server_if_not_running", dll_msg::PROGRAM,
             c->server.c_str(), why);
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(prog);
        return 1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // The program's descriptor (3 or above, see dll_trusted_open) moves
        // to 3; everything above goes.
        if (prog != 3 && dup2(prog, 3) != 3) _exit(1);
        // Must follow the move to 3, or the program's own descriptor would be closed. It keeps the
        // daemon's sockets and files from leaking into the server.
        if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
            for (int fd = 4; fd < 65536; fd++) close(fd);  // kernels before 5.9
        // Ignored signals and the signal mask survive execve, so both are reset here; otherwise
        // the server would inherit the daemon's settings.
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dll_fexecve(3, argv.data(), envp.data());
        // Reached only when the exec failed. _exit skips the daemon's exit handlers and stdio
        // buffers, and the parent notices the exit while it waits for the greeting.
        _exit(1);
    }
    close(prog);
    setpgid(pid, pid);  // also from here: no window where a group kill misses
    c->pid = pid;
    c->peer_pid.store(pid);
    clog(c, XLOG_INFO, wvi_msg::STARTED, c->name.c_str(), c->filename.c_str(),
         static_cast<int>(pid));
    xlog(XLOG_DEBUG2, wvi_msg::WAITING, "wvi_start_server_if_not_running", static_cast<int>(pid));
    std::unique_ptr<wvi_data_t> hello(recv_one(c, alive_timeout_ms.load()));
    // After a failed wait the server is already gone and this kill does nothing; it matters when a
    // message came but gave no record.
    if (hello == nullptr) {
        kill_server(c);
        return 1;
    }
    // A non-zero result in the greeting becomes the return value, so a greeting with result 7
    // returns 7; a wrong command with result 0 returns 1.
    if (hello->cmd != WVI_CMD_ALIVE || hello->result != 0) {
        kill_server(c);
        return hello->result != 0 ? hello->result : 1;
    }
    c->function_mask = hello->function_mask;
    return 0;
}

}  // namespace

void wvi_client_set_timeouts(int recv_ms, int exit_ms, int restart_ms) {
    if (recv_ms >= 0) recv_timeout_ms.store(recv_ms);
    if (exit_ms >= 0) exit_grace_ms.store(exit_ms);
    if (restart_ms >= 0) restart_gap_ms.store(restart_ms);
}

void wvi_client_set_alive_timeout(int alive_ms) {
    if (alive_ms >= 0) alive_timeout_ms.store(alive_ms);
}

void wvi_send(nng_socket socket, wvi_data_t *data, int loglevel) {
    std::string bytes;
    if (!wvi_serialize(data, &bytes, loglevel)) return;
    nng_msg *msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0) return;
    int rv = nng_msg_append(msg, bytes.data(), bytes.size());
    // nng_sendmsg takes over the message only on success, so the failure path below still owns it
    // and frees it.
    if (rv == 0) rv = nng_sendmsg(socket, msg, 0);
    if (rv != 0) {
        printf(wvi_msg::SENDMSG_FAILED, "wvi_send", static_cast<long>(getpid()), rv);
        fflush(stdout);
        nng_msg_free(msg);
    }
}

wvi_client_t *wvi_client_create(const char *server, const char *name, const char *file) {
    auto *c = new wvi_client_t();
    c->loglevel = log_get_level() > 4 ? 5 : 4;
    c->server = server != nullptr ? server : "";
    c->name = name != nullptr ? name : "";
    for (auto &ch : c->name)
        if (ch == '/') ch = '-';
    c->filename = file != nullptr ? file : "";
    // Clearing the top bit leaves a number from 0 to 2^63-1.
    c->url = "abstract://" + std::to_string(ssl_random() & ~(uint64_t{1} << 63));
    int rv = nng_pair0_open(&c->socket);
    if (rv == 0) rv = nng_socket_set_size(c->socket, NNG_OPT_RECVMAXSZ, WVI_MAX_MESSAGE);
    // Registered before listening, so no pipe can join unchecked. The callback holds c, which must
    // therefore outlive the socket. After a failure the remaining steps are skipped and
    // wvi_client_free copes with the half-built client.
    if (rv == 0) rv = nng_pipe_notify(c->socket, NNG_PIPE_EV_ADD_PRE, pipe_check, c);
    if (rv == 0) rv = nng_listen(c->socket, c->url.c_str(), nullptr, 0);
    if (rv == 0) rv = nng_aio_alloc(&c->read_aio, nullptr, nullptr);
    if (rv != 0) {
        wvi_client_free(c);
        return nullptr;
    }
    return c;
}

void wvi_client_free(wvi_client_t *c) {
    if (c == nullptr) return;
    // The socket closes before c is deleted, because pipe_check uses c. A socket that was never
    // opened has no positive id and is skipped.
    if (nng_socket_id(c->socket) > 0) nng_close(c->socket);
    if (c->read_aio != nullptr) nng_aio_free(c->read_aio);
    if (c->read_msg != nullptr) nng_msg_free(c->read_msg);
    delete c;
}

int wvi_start(wvi_client_t *c) {
    if (c == nullptr) return 1;
    reap(c, false);
    return start_server(c, WVI_CMD_NOOP);
}

int wvi_cmd(wvi_client_t *c, wvi_data_t *data, wvi_data_t **answer) {
    if (answer != nullptr) *answer = nullptr;
    if (c == nullptr || data == nullptr) return 1;
    reap(c, false);
    // Without this, EXIT would start a server merely to end it.
    if (data->cmd == WVI_CMD_EXIT && c->pid <= 0) return 0;
    const int rc = start_server(c, data->cmd);
    if (rc != 0) return rc;
    if (sent_command(data->cmd)) wvi_send(c->socket, data, c->loglevel);
    if (!data->logmsg.empty()) clog(c, XLOG_DEBUG, wvi_msg::SENDING, data->logmsg.c_str());
    if (data->cmd == WVI_CMD_EXIT) {
        // A server that ignores EXIT must not hold up a refresh or shutdown.
        const int64_t deadline = now_ms() + exit_grace_ms.load();
        // Polls every 2 ms, so a server that obeys is noticed promptly. With a grace of 0 it gets
        // one look and is then killed. Either way pid is 0 on return.
        while (!reap(c, false)) {
            if (now_ms() >= deadline) {
                xlog(XLOG_WARNING, wvi_msg::EXIT_IGNORED, "wvi_cmd", static_cast<int>(c->pid),
                     exit_grace_ms.load());
                kill_server(c);
                break;
            }
            usleep(2000);
        }
        return 0;
    }
    if (!call_command(data->cmd)) return 0;
    wvi_data_t *got = recv_one(c, recv_timeout_ms.load());
    // The silent server has been killed by now, so a later command starts a new one, once the
    // restart gap has passed.
    if (got == nullptr) return 1;
    clog(c, XLOG_DEBUG, wvi_msg::GOT_BACK, got->logmsg.c_str());
    // Read before the record is handed over or freed.
    const int status = got->status;
    got->function_mask = c->function_mask;
    if (answer != nullptr)
        *answer = got;
    else
        wvi_data_free(got);
    return status;
}
