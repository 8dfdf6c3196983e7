// listen: the listening turn of incoming instances and the admission of a
// new connection (see sessions.h).
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/send/connector_connect.h"
#include "core/connector/connlog.h"
#include "core/connector/pdulog.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/tcp.h"
#include "foundation/vbuftype.h"
#include "policy/access.h"
#include "policy/ipaccess.h"
#include "core/connector/qstats.h"
#include "sessions/sessions.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int REFUSAL_CODE = 10;
// Longest single poll of the listening turn.
constexpr int POLL_SLICE_MS = 100;

bool removed(connector_t *c) {
    return (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0;
}

bool forced_closed(connector_t *c) {
    return (connector_getflags(c, 1) & CONNECTOR_F1_FORCED_CLOSE) != 0;
}

// Waits up to ms unless the instance is to stop; a stop or refresh signal
// ends the wait at once.
void instance_pause(connectorchild_t *cc, int ms) {
    if (ms <= 0) return;
    zuvcond_lock(cc->cond);
    if ((cc_getflags(cc) & (CC_TERMINATE | CC_PAUSE_WRITER)) == 0) zuvcond_wait(cc->cond, ms);
    zuvcond_unlock(cc->cond);
}

void set_remote(connectorchild_t *cc, const char *ip, const char *port) {
    mutex_lock(cc->userlock);
    free(cc->remoteip);
    free(cc->remoteport);
    cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
    cc->remoteport = port != nullptr ? xstrdup(port) : nullptr;
    mutex_unlock(cc->userlock);
}

void note_polling(int delta) {
    int now = sessions_counters.polling.fetch_add(delta) + delta;
    int seen = sessions_counters.polling_max.load();
    while (now > seen && !sessions_counters.polling_max.compare_exchange_weak(seen, now)) {
    }
}

void close_new_session(connectorchild_t *cc) {
    connector_disconnect(cc);
}

// The modem layer's call answering; null until it registers.
std::atomic<int (*)(connectorchild_t *)> modem_answer_hook{nullptr};

bool on_modem_line(connectorchild_t *cc) {
    connector_settings_ref cs(cc->connector);
    return cs && cs->conntype == CONNECTOR_CONNTYPE_SERIAL;
}

// The listening turn of an instance on a modem line: its open line takes
// the place of an accepted socket. The modem answers a call by itself; the
// session is admitted as an accepted one is (no peer address to check, no
// TLS) and ends with a hang-up that keeps the line. 1 when the turn was
// released (a session was served).
int answer_call(connectorchild_t *cc, int (*answer)(connectorchild_t *)) {
    connector_t *c = cc->connector;
    if (answer(cc) != 0) {
        xlog(LOGC | XLOG_ERROR, sessions_msg::MODEM_ANSWER_FAILED, "connector_check", cc->nameno);
        return 0;
    }
    cc_clearflags(cc, CC_END_READER);
    cc_register_instance(cc);
    mutex_unlock(c->lock);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_OK, 0));
    connector_settings_ref cs(c);
    bool has_users =
        c->auh != nullptr || (cs && (cs->users_file != nullptr || cs->userdb_name != nullptr));
    cc_setstate(cc, has_users ? ZUVTHREADSTATE_CONNECTED : ZUVTHREADSTATE_BOUND);
    access_autologin(cc);
    if (cs && cs->prompt != nullptr && vbuf_length(cs->prompt) > 0)
        fd_write_vbuf(cc->FD, cs->prompt);
    protocol_server(cc);
    return 1;
}

}  // namespace

extern "C" {

void sessions_set_modem_answer(int (*answer)(connectorchild_t *cc)) {
    modem_answer_hook.store(answer);
}

int cc_lock_connector(connectorchild_t *cc) {
    cc_setflags(cc, CC_WAITING);
    mutex_lock(cc->connector->lock);
    cc_clearflags(cc, CC_WAITING);
    if ((cc_getflags(cc) & CC_PAUSE_WRITER) != 0) connector_checkrefresh(cc, 0);
    return (cc_getflags(cc) & CC_TERMINATE) == 0 ? 1 : 0;
}

int connector_check(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_print(&c->fd, &fds);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::CHECK_ENTER, "connector_check", cc->nameno,
         vbuf_tostring(&fds), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    vbuf_freeptr(&fds);
    if ((cc_getflags(cc) & CC_TERMINATE) != 0 || removed(c)) return 0;
    connector_checkrefresh(cc, 0);
    if (forced_closed(c)) {
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::FORCED_CLOSED, "connector_check", cc->nameno);
        instance_pause(cc, sessions_timing.forced_close_pause_ms);
        return 0;
    }
    if (auto answer = modem_answer_hook.load(); answer != nullptr && on_modem_line(cc)) {
        int released = answer_call(cc, answer);
        const qstats_time_t at = qstats_now();
        qstats_check(c->qstats, at);
        qstats_check(cc->qstats, at);
        return released;
    }
    int unlocked = 0;
    if (cc_poll(cc, 1000 + 10 * cc->instance, &unlocked) == 0) protocol_server(cc);
    const qstats_time_t at = qstats_now();
    qstats_check(c->qstats, at);
    qstats_check(cc->qstats, at);
    return unlocked;
}

int cc_poll(connectorchild_t *cc, int timeout_ms, int *unlocked) {
    connector_t *c = cc->connector;
    // A stop, a refresh pause, a removal or fewer INSTANCES: the turn is
    // handed on at once.
    const auto ending = [cc, c] {
        return (cc_getflags(cc) & (CC_TERMINATE | CC_PAUSE_WRITER)) != 0 || removed(c) ||
               cc->instance >= c->instances.load();
    };
    int n = 0;
    struct pollfd *pfds = fdinfo_pollfd(&c->fd, &n);
    if (pfds == nullptr || n == 0) {
        fdinfo_free(pfds);
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::NO_SOCKETS, "cc_poll", cc->nameno);
        // Nothing to poll (a modem line, or a listener that could not open):
        // waiting out the time-out keeps the turn from spinning.
        if (!ending()) instance_pause(cc, timeout_ms);
        return -1;
    }
    xlog(LOGC | XLOG_DEBUG2, sessions_msg::POLL, "cc_poll", cc->nameno, n, pfds[0].fd, timeout_ms);
    note_polling(1);
    // In slices: what ends the turn meanwhile is seen within one slice
    // instead of at the end of the whole time-out.
    int rc = 0;
    for (int left = timeout_ms; left > 0 && rc == 0;) {
        int slice = left < POLL_SLICE_MS ? left : POLL_SLICE_MS;
        rc = poll(pfds, static_cast<nfds_t>(n), slice);
        left -= slice;
        if (rc == 0 && ending()) break;
    }
    note_polling(-1);
    int result = -1;
    if (rc > 0) {
        for (int i = 0; i < n; i++) {
            short re = pfds[i].revents;
            if (re == 0) continue;
            bool fail = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            bool conn = (re & POLLIN) != 0;
            xlog(LOGC | XLOG_DEBUG2, sessions_msg::REVENTS, "cc_poll", cc->nameno, pfds[i].fd,
                 fail ? "yes" : "no", conn ? "yes" : "no");
            if (fail || !conn) continue;
            result = connector_checknet(pfds[i].fd, cc, unlocked) == 1 ? 0 : -1;
            break;
        }
    }
    fdinfo_free(pfds);
    return result;
}

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked) {
    connector_t *c = cc->connector;
    set_remote(cc, nullptr, nullptr);
    char ip[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    vorn_ipaddr_t addr;
    memset(&addr, 0, sizeof addr);
    int nfd = fd_accept(fd, ip, sizeof ip, &addr, port, sizeof port);
    if (nfd < 0) {
        int err = errno;
        sessions_counters.accept_failures++;
        xlog(LOGC | XLOG_ERROR, sessions_msg::ACCEPT_FAILED, "connector_checknet", cc->nameno, err);
        // Out of descriptors the listener stays readable: without a pause
        // every instance would spin on it.
        if (err == EMFILE || err == ENFILE) instance_pause(cc, sessions_timing.emfile_pause_ms);
        return 0;
    }
    cc->remoteaddr.addrlen = addr.addrlen;
    memcpy(&cc->remoteaddr.addr, &addr.addr, sizeof addr.addr);
    int level = XLOG_WARNING;
    if (cc_is_remote_address_ok(cc, &level) == 0) {
        close(nfd);
        cc_log_no_access(cc, level, ip, port);
        return 0;
    }
    set_remote(cc, ip, port);
    int was = cc_clearflags(cc, CC_END_READER);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::GOT_FD, "connector_checknet", cc->nameno, nfd,
         (was & CC_END_READER) != 0 ? 1 : 0);
    cc_register_instance(cc);
    *unlocked = 1;
    mutex_unlock(c->lock);
    cc_new_connection(cc, nfd);

    connector_settings_ref cs(c);
    vbuf_t version;
    vbuf_init0(&version);
    if (cs && cs->sslinfo != nullptr && cs->tls == 0) {
        // After the turn is handed on: a client that never completes its
        // handshake holds only this instance.
        if (fd_ssl_new(cc->FD, cs->sslinfo, 0, nullptr, &version, connector_shouldterminate, cc) ==
            0) {
            cc_log_no_access(cc, XLOG_WARNING, ip, port);
            close_new_session(cc);
            set_remote(cc, nullptr, nullptr);
            vbuf_freeptr(&version);
            return 0;
        }
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(LOGDATA_OK, 0));
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, ip,
                                reinterpret_cast<const sockaddr *>(&addr.addr), port, &version);
    vbuf_freeptr(&version);
    bool has_users =
        c->auh != nullptr || (cs && (cs->users_file != nullptr || cs->userdb_name != nullptr));
    cc_setstate(cc, has_users ? ZUVTHREADSTATE_CONNECTED : ZUVTHREADSTATE_BOUND);
    access_autologin(cc);
    if (cs && cs->prompt != nullptr && vbuf_length(cs->prompt) > 0)
        fd_write_vbuf(cc->FD, cs->prompt);
    return 1;
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *level) {
    connector_settings_ref cs(cc->connector);
    auto table_check = [](void *arg) {
        return access_ok_for_anybody(static_cast<connectorchild_t *>(arg));
    };
    return ipaccess_admit2(cc->nameno, cs ? cs->aah : nullptr, &cc->remoteaddr, table_check, cc,
                           LOGC, level);
}

void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport) {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, REFUSAL_CODE, remoteip, nullptr,
                                remoteport, nullptr);
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create1(0, REFUSAL_CODE));
    // A refused peer may keep connecting: its refusals are summarised.
    std::string source = std::string(cc->nameno != nullptr ? cc->nameno : "") + " " +
                         (remoteip != nullptr ? remoteip : "");
    xlog_repeated(source.c_str(), LOGC | level, sessions_msg::REJECTED, "cc_log_no_access",
                  cc->nameno, remoteip != nullptr ? remoteip : "");
}

}  // extern "C"
