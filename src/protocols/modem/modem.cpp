// modem: locking, opening, initialising, dialling, answering and hanging up
// a Hayes modem on a serial line, and the core's serial hooks (see modem.h).
#include "protocols/modem/modem.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/serlock.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "sessions/sessions.h"

extern "C" {
modem_timing_t modem_timing = {100};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

// Waits in milliseconds, before scaling.
constexpr int AT_WAIT_MS = 3000;
constexpr int AT_AGAIN_MS = 1000;
constexpr int INIT_WAIT_MS = 3000;
constexpr int INIT_AGAIN_MS = 1000;
constexpr int DIAL_WAIT_MS = 60000;
constexpr int ANSWER_WAIT_MS = 30000;
constexpr int DTR_DROP_MS = 1000;
constexpr int HANGUP_WAIT_MS = 2000;
// Longest single read while waiting for a call (not scaled: it only bounds
// how late a stop is seen).
constexpr int ANSWER_STEP_MS = 1000;

// Guards dev_prefix, which only tests change.
std::mutex prefix_mutex;
std::string dev_prefix = MODEM_DEV_PREFIX;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool must_stop(connectorchild_t *cc) {
    return (cc_getflags(cc) & CC_TERMINATE) != 0 ||
           (cc->connector != nullptr &&
            (connector_getflags(cc->connector, 1) & CONNECTOR_F1_REMOVED) != 0);
}

// The handle holds a connection (its base reference at least).
bool holds_connection(FaxData *fd) {
    mutex_lock(fd->lock);
    bool held = fd->refcount > 0;
    mutex_unlock(fd->lock);
    return held;
}

// The line is open and its lock file is ours: a retried initialisation goes
// on over it instead of finding the device locked by ourselves.
bool line_is_ours(FaxData *fd) {
    return fd->fd >= 0 && fd->line != nullptr && get_lock_pid(fd->line) == getpid();
}

// Digits and the dial modifiers only: the number is typed into the modem's
// command line, where anything else could add commands.
bool dialable(const char *number) {
    if (number == nullptr || *number == '\0') return false;
    for (const char *p = number; *p != '\0'; p++)
        if (strchr("0123456789*#+,ABCDabcdPpTtWw!@", *p) == nullptr) return false;
    return true;
}

int read_result(FaxData *fd, int ms) {
    deadline_t dl;
    modem_deadline(ms, &dl);
    return mread_message(fd, &dl);
}

// A command's result: a call ringing meanwhile is not it. Taken for the
// result, a RING leaves the real one unread, and every later command then
// reads the result of the one before (an init refused would pass as done).
int read_command_result(FaxData *fd, int ms) {
    deadline_t dl;
    modem_deadline(ms, &dl);
    int rc;
    do rc = mread_message(fd, &dl);
    while (rc == 0 && fd->message == MODEM_RING);
    return rc;
}

// "AT", then the init string.
int initialise(connectorchild_t *cc, const char *initstring) {
    FaxData *fd = cc->FD;
    send_line(fd, modem_msg::AT);
    read_command_result(fd, AT_WAIT_MS);
    if (fd->message != MODEM_OK) read_command_result(fd, AT_AGAIN_MS);
    send_line(fd, initstring != nullptr && *initstring != '\0' ? initstring : MODEM_DEFAULT_INIT);
    read_command_result(fd, INIT_WAIT_MS);
    if (fd->message == MODEM_ERROR) {
        xlog(LOGC | XLOG_ERROR, modem_msg::INIT_FAILED, "modem_open", nameno(cc));
        return -1;
    }
    if (fd->message != MODEM_OK) read_command_result(fd, INIT_AGAIN_MS);
    return 0;
}

// Drops DTR for a second (scaled for tests); a line without modem control
// (a pseudo-terminal) refuses the ioctls, which is harmless.
void drop_dtr(int fd) {
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);
    xpause(modem_wait_ms(DTR_DROP_MS));
    ioctl(fd, TIOCMBIS, &dtr);
}

bool timespec_before(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A session over the line ended with its handle aborted (its reader's last
// step): the line, kept open for the next call, is armed afresh. Only the
// base reference may be left, or another user still has the connection.
void rearm(connectorchild_t *cc) {
    FaxData *fd = cc->FD;
    mutex_lock(fd->lock);
    const bool aborted = (fd->flags & VORNSOCKET_ABORTED) != 0;
    const bool alone = fd->refcount == 1;
    if (aborted && alone) fd->refcount = 0;
    mutex_unlock(fd->lock);
    if (aborted && alone) cc_new_connection(cc, fd->fd);
}

void unlock_if_ours(const char *line) {
    if (line != nullptr && get_lock_pid(line) == getpid()) remove_lock(line);
}

// The core arms the handle over the dialled line itself: the reference
// modem_open took is given up without closing the descriptor.
void hand_over(connectorchild_t *cc) {
    mutex_lock(cc->FD->lock);
    cc->FD->refcount = 0;
    mutex_unlock(cc->FD->lock);
    cc->connection_armed = false;
}

// connector_services.modem_open: an outgoing instance dials ADDRESS and
// answers 0 with message 1 once connected; an incoming one opens its modem.
int hook_open(connectorchild_t *cc) {
    if (cc == nullptr || cc->FD == nullptr) return -1;
    std::string number;
    bool outgoing = false;
    {
        connector_settings_ref cs(cc->connector);
        if (!cs) return -1;
        if (modem_set_line(cc, cs->modem) != 0) return -1;
        outgoing = cs->type == CONNECTOR_TYPE_OUTGOING;
        if (cs->address != nullptr) number = cs->address;
    }
    if (!outgoing) return modem_open(cc);
    if (modem_connect(cc, number.c_str()) != MODEM_CONNECT) {
        if (cc->FD->fd >= 0) modem_disconnect(cc, 0);
        return -1;
    }
    hand_over(cc);
    return 0;
}

// connector_services.modem_hangup: an incoming instance that goes on taking
// calls keeps its line; an instance that ends, and every outgoing one,
// closes and unlocks it.
void hook_hangup(connectorchild_t *cc) {
    if (cc == nullptr) return;
    bool incoming = false;
    {
        connector_settings_ref cs(cc->connector);
        incoming = cs && cs->type == CONNECTOR_TYPE_INCOMING;
    }
    modem_disconnect(cc, incoming && !must_stop(cc) ? 1 : 0);
}

}  // namespace

extern "C" {

int modem_wait_ms(int ms) {
    long scaled = static_cast<long>(ms) * modem_timing.percent.load() / 100;
    return scaled < 1 ? 1 : static_cast<int>(scaled);
}

void modem_deadline(int ms, deadline_t *dl) {
    int scaled = modem_wait_ms(ms);
    deadline_init_usecs(scaled / 1000, (scaled % 1000) * 1000, dl);
}

void modem_set_dev_prefix(const char *prefix) {
    std::lock_guard<std::mutex> g(prefix_mutex);
    dev_prefix = prefix != nullptr ? prefix : MODEM_DEV_PREFIX;
}

int modem_set_line(connectorchild_t *cc, const char *modem) {
    if (cc == nullptr || cc->FD == nullptr) return -1;
    std::string name = modem != nullptr ? modem : "";
    if (name.empty() || name.find('/') != std::string::npos || name == "." ||
        name.find("..") != std::string::npos) {
        xlog(LOGC | XLOG_ERROR, modem_msg::BAD_NAME, "modem_set_line", nameno(cc), name.c_str());
        return -1;
    }
    std::string line;
    {
        std::lock_guard<std::mutex> g(prefix_mutex);
        line = dev_prefix + name;
    }
    if (cc->FD->line == nullptr || line != cc->FD->line) {
        free(cc->FD->line);
        cc->FD->line = xstrdup(line.c_str());
    }
    return 0;
}

int modem_open(connectorchild_t *cc) {
    if (cc == nullptr || cc->FD == nullptr) return -1;
    FaxData *fd = cc->FD;
    const char *line = fd->line != nullptr ? fd->line : "";
    xlog(LOGC | XLOG_DEBUG, modem_msg::LINE, "modem_open", nameno(cc), line);
    std::string initstring;
    int bps = MODEM_DEFAULT_BPS;
    {
        connector_settings_ref cs(cc->connector);
        if (cs && cs->initstring != nullptr) initstring = cs->initstring;
        if (cs && cs->modem_bps > 0) bps = cs->modem_bps;
    }
    if (!line_is_ours(fd)) {
        if (is_locked(line) == 1) {
            xlog(LOGC | XLOG_ERROR, modem_msg::LOCKED, "modem_open", nameno(cc), line);
            return -1;
        }
        if (create_lock(line) != 0) {
            xlog(LOGC | XLOG_ERROR, modem_msg::NO_LOCK, "modem_open", nameno(cc), line);
            return -1;
        }
        int f = open(line, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (f < 0) {
            xlog(LOGC | XLOG_ERROR, modem_msg::CANT_OPEN, "modem_open", nameno(cc), line, errno);
            remove_lock(line);
            return -1;
        }
        fd->baud = bps;
        fd->databits = 8;
        fd->parity = 'N';
        set_termio(f, fd);
        set_flow(f, 3);
        // A connection still armed on the handle (a line whose lock went
        // missing) gives up its base reference, or re-arming would wait for
        // it for ever.
        if (holds_connection(fd)) fd_fb_release(fd);
        cc_new_connection(cc, f);
    }
    return initialise(cc, initstring.c_str());
}

int modem_connect(connectorchild_t *cc, const char *number) {
    xlog(LOGC | XLOG_DEBUG, modem_msg::CONNECT_ENTER, "modem_connect");
    if (cc == nullptr || cc->FD == nullptr) return MODEM_NONE;
    FaxData *fd = cc->FD;
    if (modem_open(cc) != 0) {
        fd->message = MODEM_NONE;
        return MODEM_NONE;
    }
    if (!dialable(number)) {
        xlog(LOGC | XLOG_ERROR, modem_msg::BAD_NAME, "modem_connect", nameno(cc),
             number != nullptr ? number : "");
        fd->message = MODEM_NONE;
        return MODEM_NONE;
    }
    char cmd[128];
    snprintf(cmd, sizeof cmd, modem_msg::DIAL, number);
    send_line(fd, cmd);
    fd->message = MODEM_OK;
    deadline_t dl;
    modem_deadline(DIAL_WAIT_MS, &dl);
    for (;;) {
        if (mread_message(fd, &dl) != 0) break;
        xlog(LOGC | XLOG_DEBUG, modem_msg::CONNECT_MESSAGE, fd->message);
        if (fd->message == MODEM_CONNECT || fd->message == MODEM_NO_CARRIER ||
            fd->message == MODEM_BUSY || fd->message == MODEM_NO_ANSWER)
            break;
        if (must_stop(cc)) break;
    }
    xlog(LOGC | XLOG_DEBUG, modem_msg::CONNECT_RETURN, fd->message);
    return fd->message;
}

int modem_answer(connectorchild_t *cc) {
    xlog(LOGC | XLOG_DEBUG, "%s", modem_msg::ANSWER_ENTER);
    if (cc == nullptr || cc->FD == nullptr) return -1;
    FaxData *fd = cc->FD;
    fd->message = MODEM_NONE;
    deadline_t dl;
    modem_deadline(ANSWER_WAIT_MS, &dl);
    // Once the deadline has passed a read no longer waits: the answer gives
    // up then instead of spinning until the instance is stopped. Each read
    // waits at most a second, so a stop is seen while no call comes.
    while (fd->message == MODEM_NONE && !must_stop(cc) && deadline_remains(&dl, nullptr) == 0) {
        if (fd->fd < 0 || (__atomic_load_n(&fd->flags, __ATOMIC_ACQUIRE) & VORNSOCKET_ABORTED) != 0)
            break;
        deadline_t step;
        deadline_init_usecs(ANSWER_STEP_MS / 1000, (ANSWER_STEP_MS % 1000) * 1000, &step);
        mread_message(fd, timespec_before(step.ts, dl.ts) ? &step : &dl);
        if (fd->message == MODEM_RING) fd->message = MODEM_NONE;
    }
    if (fd->message == MODEM_CONNECT) {
        xlog(LOGC | XLOG_DEBUG, "%s", modem_msg::ANSWER_CONNECT);
        return 0;
    }
    xlog(LOGC | XLOG_DEBUG, modem_msg::ANSWER_FAILED, fd->message);
    return -1;
}

int modem_disconnect(connectorchild_t *cc, int keepopen) {
    xlog(LOGC | XLOG_DEBUG, modem_msg::DISCONNECT, keepopen);
    if (cc == nullptr || cc->FD == nullptr || cc->FD->fd < 0) return 0;
    FaxData *fd = cc->FD;
    drop_dtr(fd->fd);
    if (keepopen != 0) {
        rearm(cc);
        read_result(fd, HANGUP_WAIT_MS);
        return 0;
    }
    std::string line = fd->line != nullptr ? fd->line : "";
    if (holds_connection(fd)) {
        // The base reference: the descriptor closes with its last user.
        fd_fb_release(fd);
    } else {
        xbclose(fd);
    }
    cc->connection_armed = false;
    unlock_if_ours(line.c_str());
    return 0;
}

void modem_register(void) {
    connector_services.modem_open = hook_open;
    connector_services.modem_hangup = hook_hangup;
    sessions_set_modem_answer(modem_answer);
}

}  // extern "C"
