// The connection state machine: one per instance of a connector with CSM.
// The instance thread runs csm_run step after step; every other thread
// reports what happened to the session through csm_handle_event. The
// instance reads its socket through an event base of its own, so a
// session needs one thread instead of an instance thread and a reader.
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/csm.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/send/retry.h"
#include "core/route/trafficcc.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "sessions/csm_machine.h"
#include "core/client/proxy.h"
#include "sessions/proxyentry.h"
#include "sessions/sessions.h"

struct csm_t {
    int flags;
    csm_state_t state;
    thread_state_t threadstate;
    time_t disconnect_after;
    zuvcond_t *cond;
    QE *qe;
    event_base *base;
    event *read_event;
    event *selfpipe_event;
    int selfpipe[2];
    char flagbuf[160];
    connectorthread_t *ct;  // the running step's snapshot (read callback)
    ct_ended_t ended;       // why the session ends, for its pacing
};

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *const FLAG_NAMES[] = {
    "TERMINATE",      "PROXY",  "PROXY_CAN_BIND", "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE",
    "RUN_EVENT_LOOP", "UNBIND", "ADD_SESSION",    "SESSION_OK"};

const char *flagtext(csm_t *m) {
    m->flagbuf[0] = '\0';
    for (int i = 0; i < 9; i++) {
        if ((m->flags & (1 << i)) == 0) continue;
        if (m->flagbuf[0] != '\0') strcat(m->flagbuf, " | ");
        strcat(m->flagbuf, FLAG_NAMES[i]);
    }
    return m->flagbuf[0] != '\0' ? m->flagbuf : "-";
}

void libevent_log(int, const char *msg) {
    xlog(LOGC | XLOG_DEBUG2, "%s: libevent error: %s\n", "csm_create", msg);
}

std::once_flag libevent_once;

time_t mono_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

bool is_outgoing(const connectorthread_t *ct) {
    return ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_OUTGOING;
}

// A sending step of an outgoing session or of a client's session that is
// no proxy pairing: how it ends is the rule both loops share
// (ct_session_end), whatever the machine's flags say; it keeps reading
// while it awaits what it wrote. Called with the machine's lock held.
bool sending_step(const csm_t *m, const connectorthread_t *ct) {
    return (m->state == CSM_STATE_ACTIVE || m->state == CSM_STATE_SEND_PDUS ||
            m->state == CSM_STATE_WINDOW_FULL) &&
           (m->flags & (CSM_F_PROXY | CSM_F_ALL_PROXIES_GONE)) == 0 &&
           ct->proxy_state == PROXY_FREE;
}

// A session that has a link: one that ends now is paced (ct_pace_end). A
// connect that fails was paced where it failed, and a session already
// ending is not lost again.
bool live_session(csm_state_t state) {
    switch (state) {
        case CSM_STATE_IDLE:
        case CSM_STATE_LISTENING:
        case CSM_STATE_FAILED:
        case CSM_STATE_ERROR:
        case CSM_STATE_CONNECTING:
        case CSM_STATE_DISCONNECTED:
        case CSM_STATE_STOP_PROXY:
        case CSM_STATE_TERMINATED:
            return false;
        default:
            return true;
    }
}

// Wakes the instance: the self-pipe while the event loop serves the socket,
// else the condition (whose lock the caller holds).
void wake_locked(csm_t *m) {
    if ((m->flags & CSM_F_RUN_EVENT_LOOP) != 0) {
        ssize_t n = write(m->selfpipe[1], "x", 1);
        (void)n;
    } else {
        zuvcond_signal_locked(m->cond);
    }
}

// The transition of one event; true when the instance is to be woken.
bool transition(csm_t *m, csm_event_t ev, void *arg) {
    switch (ev) {
        case CSM_EV_BIND_RESPONSE_SENT:
            m->flags |= CSM_F_BIND_RESPONSE_SENT;
            return true;
        case CSM_EV_GOT_UNBIND_REQUEST:
            m->state = CSM_STATE_DISCONNECTED;
            return true;
        case CSM_EV_READ_FATAL:
            // A live session's link is gone or unusable, whoever saw it:
            // paced as a lost link unless its cause was noted first.
            if (live_session(m->state) && m->ended == CT_ENDED_NORMALLY)
                m->ended = CT_ENDED_LINK_LOST;
            switch (m->state) {
                case CSM_STATE_CONNECTING:
                    m->state = CSM_STATE_FAILED;
                    break;
                case CSM_STATE_BIND_OUT:
                case CSM_STATE_BIND_SENT:
                case CSM_STATE_SET_BOUND:
                case CSM_STATE_DISCONNECTED:
                    m->state = CSM_STATE_DISCONNECTED;
                    break;
                default:
                    m->state = (m->flags & CSM_F_PROXY) != 0 ? CSM_STATE_STOP_PROXY
                                                             : CSM_STATE_DISCONNECTED;
            }
            return true;
        case CSM_EV_BIND:
            m->flags |= CSM_F_PROXY_CAN_BIND;
            return true;
        case CSM_EV_UNBIND:
            m->flags |= CSM_F_UNBIND;
            return true;
        case CSM_EV_ALL_PROXIES_GONE:
            if (m->state == CSM_STATE_IDLE || m->state == CSM_STATE_LISTENING) return false;
            // Woken, so the other side ends now and not after its next
            // turn of the event loop.
            m->flags |= CSM_F_ALL_PROXIES_GONE;
            return true;
        case CSM_EV_DATA_TO_SEND:
            if (m->state == CSM_STATE_IDLE) return true;
            if (m->state == CSM_STATE_ACTIVE) {
                m->state = CSM_STATE_SEND_PDUS;
                return true;
            }
            return false;
        case CSM_EV_WINDOW_IS_FULL:
            if (m->state == CSM_STATE_ACTIVE || m->state == CSM_STATE_SEND_PDUS)
                m->state = CSM_STATE_WINDOW_FULL;
            return false;
        case CSM_EV_TERMINATE:
            m->flags |= CSM_F_TERMINATE;
            return true;
        default:
            break;
    }
    const int status = arg != nullptr ? *static_cast<int *>(arg) : 0;
    switch (m->state) {
        case CSM_STATE_IDLE:
            if (ev == CSM_EV_ENTRY_IN_QUEUE) return true;
            if (ev == CSM_EV_OK_TO_CONNECT) {
                m->state = CSM_STATE_CONNECTING;
                return true;
            }
            return false;
        case CSM_STATE_CONNECTING:
            if (ev == CSM_EV_CONNECTED) {
                m->state = CSM_STATE_CONNECTED_OUT;
                m->threadstate = ZUVTHREADSTATE_CONNECTED;
            }
            return false;
        case CSM_STATE_CONNECTED_OUT:
        case CSM_STATE_BIND_SENT:
            // A refusal is a refusal in every state that waits for it: the
            // session must not go on as if it were logged in.
            if (ev != CSM_EV_GOT_BIND_RESPONSE) return false;
            m->state = status != 0 ? CSM_STATE_DISCONNECTED : CSM_STATE_SET_BOUND;
            return true;
        case CSM_STATE_CONNECTED_IN:
            if (ev == CSM_EV_GOT_BIND_RESPONSE) {
                m->state = CSM_STATE_DISCONNECTED;
                return true;
            }
            if (ev == CSM_EV_CAN_RECEIVE) {
                m->flags |= CSM_F_ADD_SESSION;
                return false;
            }
            if (ev == CSM_EV_GOT_BIND_REQUEST) {
                m->state =
                    (m->flags & CSM_F_PROXY) != 0 ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND;
                return true;
            }
            return false;
        case CSM_STATE_BOUND:
            return ev == CSM_EV_ENTRY_IN_QUEUE;
        case CSM_STATE_ACTIVE:
            return ev == CSM_EV_ENTRY_IN_QUEUE || ev == CSM_EV_GOT_MSG_RESPONSE;
        case CSM_STATE_SEND_PDUS:
            return ev == CSM_EV_GOT_MSG_RESPONSE;
        case CSM_STATE_WINDOW_FULL:
            if (ev != CSM_EV_GOT_MSG_RESPONSE) return false;
            m->state = CSM_STATE_SEND_PDUS;
            return true;
        case CSM_STATE_CLOSING_OUT:
            if (ev == CSM_EV_GOT_UNBIND_RESPONSE) m->state = CSM_STATE_DISCONNECTED;
            if (ev == CSM_EV_UNBIND_SENT) m->state = CSM_STATE_UNBIND_SENT;
            return false;
        case CSM_STATE_UNBIND_SENT:
            if (ev != CSM_EV_GOT_UNBIND_RESPONSE) return false;
            m->state = CSM_STATE_DISCONNECTED;
            return true;
        case CSM_STATE_GET_PROXY_IN:
            if (ev == CSM_EV_CONNECTED) m->state = CSM_STATE_CONNECTED_IN;
            return false;
        case CSM_STATE_PROXY_SLAVE_BIND:
        case CSM_STATE_PROXY_SLAVE_BINDING:
            if (ev != CSM_EV_SLAVE_IS_BOUND) return false;
            m->state = CSM_STATE_BOUND;
            return true;
        case CSM_STATE_PROXY_BIND_SENT:
            if (ev != CSM_EV_GOT_BIND_RESPONSE) return false;
            // The partner is closed on a refusal; the client receives the
            // refusal through the relayed answer.
            m->state = status != 0 ? CSM_STATE_DISCONNECTED : CSM_STATE_PROXY_SLAVE_BOUND;
            return true;
        default:
            return false;
    }
}

// Actions decided under the lock, run after it in this order.
enum : int {
    A_ADD_SESSION = 1 << 0,
    A_LOAD = 1 << 1,
    A_EVENT_LOOP = 1 << 2,
    A_CONNECT = 1 << 3,
    A_POLL = 1 << 4,
    A_REPLIES = 1 << 5,
    A_SEND_QE = 1 << 6,
    A_EXPIRED = 1 << 7,
    A_PENDINGS = 1 << 8,
    A_LOGOUT = 1 << 9,
    A_FAIL_QE = 1 << 10,
    A_PROXY_LOGOUT_REPLY = 1 << 11,
    A_DISCONNECT = 1 << 12,
    A_GET_PROXY = 1 << 13,
    A_PROXY_EVENT = 1 << 14,
    A_NOTIFY = 1 << 15,
    A_SLEEP = 1 << 16,
    A_NO_LOOP = 1 << 17,
    A_KEEPALIVE = 1 << 19,
};

int instance_limit(connectorchild_t *cc) {
    return cc->connector->instances.load();
}

void read_selfpipe(evutil_socket_t fd, short, void *arg) {
    auto *m = static_cast<csm_t *>(arg);
    xlog(LOGC | XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", "csm_read_selfpipe",
         static_cast<void *>(m));
    char buf[1024];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    event_base_loopbreak(m->base);
}

// What one read means for the socket's event. A connection gone is seen
// once: its closed socket stays readable, and read again it would run the
// loop until the machine's next step ends the session. A read that marked
// the connection to end (CC_END_READER: an HTTP answer that closes it, the
// answer to a log-out) ends this turn of the loop, so that the next step
// closes it without reading the peer's close first.
enum read_outcome_t { READ_GO_ON, READ_END_TURN, READ_GONE };

read_outcome_t read_outcome(connectorchild_t *cc, int rc) {
    if (rc == -2) return READ_GONE;
    if ((cc_getflags(cc) & CC_END_READER) != 0) return READ_END_TURN;
    return READ_GO_ON;
}

void read_data(evutil_socket_t fd, short what, void *arg) {
    auto *m = static_cast<csm_t *>(arg);
    connectorthread_t *ct = m->ct;
    if (ct == nullptr) return;
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", "csm_read_data",
         cc->nameno, static_cast<int>(what), static_cast<int>(fd));
    if ((what & EV_READ) == 0) return;
    bool first = true;
    for (;;) {
        zuvcond_lock(m->cond);
        const csm_state_t st = m->state;
        // A session being closed still reads: the unbind's answer or the
        // peer's close ends it at once instead of at the unbind wait.
        const bool closing = st == CSM_STATE_CLOSING_OUT || st == CSM_STATE_UNBIND_SENT;
        const bool stop = (m->flags & CSM_F_TERMINATE) != 0 && !closing && !sending_step(m, ct);
        xlog(LOGC | XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n",
             "csm_read_data", cc->nameno, static_cast<void *>(m), static_cast<int>(st),
             csm_state_name(st), m->flags, flagtext(m));
        zuvcond_unlock(m->cond);
        if (stop || ct->cs == nullptr || ct->cs->hooks.func_readoperation == nullptr) {
            // Left unread, the socket would wake the loop again at once:
            // the next step decides instead.
            event_base_loopbreak(m->base);
            break;
        }
        connector_checkrefresh(cc, 0);
        deadline_t dl;
        // The first read may wait briefly for the rest of a frame; later
        // ones only take what is already buffered.
        deadline_init(first ? 1 : 0, &dl);
        first = false;
        int rc = ct->cs->hooks.func_readoperation(ct, &dl);
        xlog(LOGC | XLOG_DEBUG2, "%s: %s func_readoperation returned %d\n", "csm_read_data",
             cc->nameno, rc);
        if (rc == 0) ct_readok(ct);
        const read_outcome_t seen = read_outcome(cc, rc);
        if (seen == READ_GONE) {
            csm_handle_event(m, CSM_EV_READ_FATAL, nullptr);
            // Freed with the session, once the machine disconnects.
            event_del(m->read_event);
        }
        if (seen != READ_GO_ON) {
            event_base_loopbreak(m->base);
            break;
        }
        zuvcond_lock(m->cond);
        const bool gone = m->state == CSM_STATE_DISCONNECTED;
        zuvcond_unlock(m->cond);
        if (gone || rc == -1) break;
        VORNSocket *fb = fd_fb_get(cc->FD);
        const bool more = fb != nullptr && fb->n > fb->rinx;
        if (fb != nullptr) fd_fb_release(fb);
        if (!more) break;
    }
}

void free_read_event(csm_t *m) {
    if (m->read_event == nullptr) return;
    event_del(m->read_event);
    event_free(m->read_event);
    m->read_event = nullptr;
}

// Connects an outgoing instance with the message that made it connect.
int csm_connect(csm_t *m, connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    cc->lastop = mono_now();
    cc->nopssentsession = 0;
    QE *qe = m->qe;
    QE *old = cc_swap_qe(cc, qe);
    int rc = connector_connectqe(ct, qe);
    // A login or raw entry that only opened the session is freed by the
    // connect: the machine must not hold it any longer.
    if (cc_swap_qe(cc, old) != qe) m->qe = nullptr;
    if (rc != 0) {
        // The connection-failure handling has retried or failed it.
        m->qe = nullptr;
        return -1;
    }
    if (ct->cs != nullptr && ct->cs->waitdelay > 0) xpause(ct->cs->waitdelay * 100);
    return 0;
}

// Logs in during the decision phase: the success state, or DISCONNECTED.
void csm_login(csm_t *m, connectorthread_t *ct, csm_state_t success) {
    if (ct->cs == nullptr || ct->cs->hooks.func_login == nullptr) {
        m->state = CSM_STATE_SET_BOUND;
        return;
    }
    int rc = ct->cs->hooks.func_login(ct, nullptr);
    m->state = rc == 0 ? success : CSM_STATE_DISCONNECTED;
}

csm_t *create(zuvcond_t *cond) {
    auto *m = static_cast<csm_t *>(calloc(1, sizeof(csm_t)));
    if (m == nullptr) return nullptr;
    m->threadstate = ZUVTHREADSTATE_IDLE;
    m->cond = cond;
    if (pipe(m->selfpipe) != 0) {
        xlog(XLOG_ERROR,
             "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
             "csm_create");
        free(m);
        return nullptr;
    }
    std::call_once(libevent_once, [] {
        event_set_log_callback(libevent_log);
        evthread_use_pthreads();
    });
    m->base = event_base_new();
    if (m->base == nullptr) {
        close(m->selfpipe[0]);
        close(m->selfpipe[1]);
        free(m);
        return nullptr;
    }
    fcntl(m->selfpipe[0], F_SETFL, fcntl(m->selfpipe[0], F_GETFL) | O_NONBLOCK);
    fcntl(m->selfpipe[1], F_SETFL, fcntl(m->selfpipe[1], F_GETFL) | O_NONBLOCK);
    fcntl(m->selfpipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(m->selfpipe[1], F_SETFD, FD_CLOEXEC);
    m->selfpipe_event = event_new(m->base, m->selfpipe[0], EV_READ | EV_PERSIST, read_selfpipe, m);
    event_add(m->selfpipe_event, nullptr);
    return m;
}

void destroy(csm_t *m) {
    if (m == nullptr) return;
    free_read_event(m);
    if (m->selfpipe_event != nullptr) event_free(m->selfpipe_event);
    if (m->base != nullptr) event_base_free(m->base);
    close(m->selfpipe[0]);
    close(m->selfpipe[1]);
    free(m);
}

int handle_event(csm_t *m, csm_event_t ev, void *arg) {
    if (m == nullptr) return 0;
    zuvcond_lock(m->cond);
    if (arg != nullptr)
        xlog(LOGC | XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at "
             "%p\n",
             "csm_handle_event", static_cast<void *>(m), static_cast<int>(m->state),
             csm_state_name(m->state), m->flags, flagtext(m), static_cast<int>(ev),
             csm_event_name(ev), arg);
    else
        xlog(LOGC | XLOG_DEBUG,
             "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n",
             "csm_handle_event", static_cast<void *>(m), static_cast<int>(m->state),
             csm_state_name(m->state), m->flags, flagtext(m), static_cast<int>(ev),
             csm_event_name(ev));
    if (transition(m, ev, arg)) wake_locked(m);
    zuvcond_unlock(m->cond);
    return 1;
}

// Ends the session (READ_FATAL) with its cause noted for its pacing.
void end_noted(csm_t *m, ct_ended_t how) {
    zuvcond_lock(m->cond);
    if (m->ended == CT_ENDED_NORMALLY) m->ended = how;
    zuvcond_unlock(m->cond);
    handle_event(m, CSM_EV_READ_FATAL, nullptr);
}

int getstate(csm_t *m) {
    zuvcond_lock(m->cond);
    int s = m->state;
    zuvcond_unlock(m->cond);
    return s;
}

bool has_proxy(connectorthread_t *ct) {
    return ct->cs != nullptr && ct->cs->proxies != nullptr;
}

// An accepted client that has not logged in within the bind deadline (a
// proxied one within the shorter proxy deadline). Only a logged-in
// session's traffic moves lastop, so sending does not keep it.
bool bind_overdue(connectorthread_t *ct, bool proxy) {
    long limit = sessions_timing.bind_timeout_ms;
    // A test may shorten the proxy deadline while sessions run.
    const int proxy_ms = std::atomic_ref<int>(csm_timing.proxy_bind_ms).load(std::memory_order_relaxed);
    if (proxy && proxy_ms < limit) limit = proxy_ms;
    const time_t start = ct->cc->lastop.load();
    if (ms_since_at_least(ct, start) < limit) return false;
    xlog(LOGC | XLOG_INFO, sessions_msg::NOT_LOGGED_IN, "csm_run", ct->cc->nameno,
         static_cast<long>(ct->now.monotonic.tv_sec - start));
    return true;
}

// A client session idle for the connector's IDLETIMEOUT.
bool idle_overdue(connectorthread_t *ct) {
    int idle = ct->cs != nullptr ? ct->cs->idletimeout : 0;
    time_t since = ct->now.monotonic.tv_sec - ct->cc->lastop.load();
    if (idle <= 0 || since < idle) return false;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::TIMED_OUT, "csm_run", ct->cc->nameno, idle,
         static_cast<long>(since));
    return true;
}

}  // namespace

extern "C" {

int csm_run(csm_t *m, connectorthread_t *ct) {
    if (m == nullptr || ct == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    connector_checkrefresh(cc, 0);
    int cflags[3] = {connector_getflags(c, 0), connector_getflags(c, 1), connector_getflags(c, 2)};
    zuvcond_lock(m->cond);
    const csm_state_t entry = m->state;
    zuvcond_unlock(m->cond);
    // The window's counts decide a sending step, and whether a stopping
    // session's window is answered.
    const bool counts =
        entry == CSM_STATE_SEND_PDUS || entry == CSM_STATE_ACTIVE || entry == CSM_STATE_WINDOW_FULL;
    ct_update2(ct, counts ? CT_UPDATE_ALL : CT_UPDATE_STATE);
    ct->next = mono_now() + 1;

    zuvcond_lock(m->cond);
    m->threadstate = cc_getstate(cc);
    const thread_state_t remembered = m->threadstate;
    if (m->qe != nullptr)
        xlog(LOGC | XLOG_DEBUG,
             "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe "
             "`%s' at %p\n",
             "csm_run", cc->nameno, static_cast<void *>(m), static_cast<int>(entry),
             csm_state_name(entry), m->flags, flagtext(m), ct->cc_flags, qe_id_s(m->qe),
             static_cast<void *>(m->qe));
    else
        xlog(LOGC | XLOG_DEBUG,
             "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
             "csm_run", cc->nameno, static_cast<void *>(m), static_cast<int>(entry),
             csm_state_name(entry), m->flags, flagtext(m), ct->cc_flags);
    const time_t now = mono_now();
    if (m->disconnect_after != 0 && m->disconnect_after < now) m->state = CSM_STATE_DISCONNECTED;
    // A surplus instance (a reload lowered INSTANCES, or removed its
    // connector) ends at once, unless its session is in a sending step:
    // there the rule below ends it once what it wrote is answered; closed
    // now, its window would go out again on the instance that stays, on
    // another connector, or to the client on its next session.
    if (cc->instance >= instance_limit(cc) && !sending_step(m, ct)) m->flags |= CSM_F_TERMINATE;
    if ((ct->cc_flags & CC_TERMINATE) != 0) m->flags |= CSM_F_TERMINATE;

    int act = 0;
    QE *fail_qe = nullptr;
    ct_ended_t ended = CT_ENDED_NORMALLY;
    QE *retry_qe = nullptr;
    QE *giveback_qe = nullptr;
    QE *send_qe = nullptr;
    csm_event_t proxy_event = CSM_EV_NONE;
    bool terminated_decision = false;
    bool ruled_step = false;  // a sending step the rule decided
    if ((m->flags & CSM_F_TERMINATE) != 0) {
        switch (entry) {
            case CSM_STATE_IDLE:
            case CSM_STATE_LISTENING:
            case CSM_STATE_ERROR:
            case CSM_STATE_CONNECTING:
                // A message held for the connect goes back to its queue, not
                // counted as a try: it is never in two places nor lost.
                giveback_qe = m->qe;
                m->qe = nullptr;
                m->state = CSM_STATE_TERMINATED;
                terminated_decision = true;
                break;
            case CSM_STATE_CONNECTED_OUT:
            case CSM_STATE_BIND_OUT:
            case CSM_STATE_BIND_SENT:
            case CSM_STATE_CONNECTED_IN:
            case CSM_STATE_GET_PROXY_IN:
            // The proxy states that wait for the other side: the answer may
            // never come (a partner on the classic loop raises no
            // SLAVE_IS_BOUND), and meanwhile the read callback no longer
            // reads a terminating session, so waiting here would spin on
            // the socket for ever.
            case CSM_STATE_PROXY_SLAVE_BIND:
            case CSM_STATE_PROXY_SLAVE_BINDING:
            case CSM_STATE_PROXY_BEFORE_BIND:
            case CSM_STATE_PROXY_BIND_OUT:
            case CSM_STATE_PROXY_BIND_SENT:
                m->state = CSM_STATE_DISCONNECTED;
                terminated_decision = true;
                break;
            case CSM_STATE_ACTIVE:
            case CSM_STATE_SEND_PDUS:
            case CSM_STATE_WINDOW_FULL:
                // The rule below ends it: its window is awaited while a
                // stop's wait lasts, and its terminate pass closes it.
                if (sending_step(m, ct)) break;
                m->state = CSM_STATE_CLOSING_OUT;
                terminated_decision = true;
                // A client reads an unbind, and the log says why.
                if (!is_outgoing(ct)) client_unbind_due(ct, "csm_run");
                break;
            default:
                break;
        }
    }
    if (!terminated_decision) {
        bool loop = (m->flags & CSM_F_RUN_EVENT_LOOP) != 0;
        if (loop && m->read_event == nullptr) {
            VORNSocket *fb = fd_fb_get(cc->FD);
            int fd = fb != nullptr ? fb->fd : -1;
            if (fb == nullptr || fd < 0) {
                m->state = CSM_STATE_STOP_PROXY;
                m->flags &= ~CSM_F_RUN_EVENT_LOOP;
                loop = false;
            } else {
                m->read_event = event_new(m->base, fd, EV_READ | EV_PERSIST, read_data, m);
                event_add(m->read_event, nullptr);
                xlog(LOGC | XLOG_DEBUG, "%s: %s created read event for fd %d at %p\n", "csm_run",
                     cc->nameno, fd, static_cast<void *>(m->read_event));
            }
            if (fb != nullptr) fd_fb_release(fb);
        }
        // An outgoing or client session that is to end (ct_end_reason_t) is
        // ended by the rule both loops share, whichever sending step it was
        // in: what it took but did not write goes back, and it unbinds once
        // what it wrote is answered, not at once.
        ct_end_t end = {CT_END_REASON_NONE, CT_END_NONE};
        bool recheck = false;
        ruled_step = sending_step(m, ct);
        if (ruled_step) {
            end = ct_session_end(ct);
            if (end.action != CT_END_NONE) {
                m->flags &= ~CSM_F_UNBIND;
                m->state = CSM_STATE_ACTIVE;
            }
        }
        const csm_state_t cur = m->state;
        if ((m->flags & CSM_F_UNBIND) != 0 &&
            (cur == CSM_STATE_CONNECTING || cur == CSM_STATE_ACTIVE ||
             cur == CSM_STATE_SEND_PDUS)) {
            m->flags &= ~CSM_F_UNBIND;
            if (cur != CSM_STATE_CONNECTING && ruled_step) {
                // Whoever asks (a bounce, a refresh, a forced close, a
                // locked user) marks why before: raised after this step's
                // view was taken, it is decided on the next step's, by the
                // rule above or the checks of the active step below.
                recheck = true;
                loop = false;
            } else if (is_outgoing(ct) || proxy_logout_pending(cc) == 0) {
                // A client whose own unbind waits for its partners'
                // log-out is ended by the answer to it.
                m->state = CSM_STATE_CLOSING_OUT;
                cc_setflags(cc, CC_CSM);
                loop = false;
                // A bounce, a stop or a forced close: as on the classic
                // loop, the log says why the gateway unbinds its client.
                if (!is_outgoing(ct)) client_unbind_due(ct, "csm_run");
            }
        }
        switch (m->state == entry ? entry : m->state) {
            case CSM_STATE_IDLE: {
                m->flags &= CSM_F_TERMINATE;
                m->ended = CT_ENDED_NORMALLY;
                loop = false;
                bool hold = (cflags[1] & CONNECTOR_F1_FORCED_CLOSE) != 0;
                if (!hold) {
                    struct timeval tv;
                    gettimeofday(&tv, nullptr);
                    mutex_lock(c->reroutelock);
                    hold = timercmp(&c->holduntil, &tv, >);
                    mutex_unlock(c->reroutelock);
                }
                if (m->threadstate == ZUVTHREADSTATE_ERROR && is_outgoing(ct)) {
                    // A failed connect or a refused login backs off for
                    // the retry time before the next try.
                    m->state = CSM_STATE_ERROR;
                } else if (hold) {
                    act |= A_SLEEP;
                } else if (!is_outgoing(ct)) {
                    m->state = CSM_STATE_LISTENING;
                } else if (ct_outgoing_refreshing(ct) != 0) {
                    // Not before the refresh rebuilt the connectors: the
                    // session it ended binds once, not again meanwhile.
                    act |= A_SLEEP;
                } else if ((cflags[0] & CONNECTOR_F0_STATIC) != 0 && ct->cs != nullptr &&
                           cc->instance < ct->cs->persistent_instances) {
                    m->state = CSM_STATE_CONNECTING;
                } else {
                    QE *qe = ct_getqeorwait(ct, QM_LOCKED, nullptr);
                    if (qe != nullptr) {
                        m->qe = qe;
                        m->state = CSM_STATE_CONNECTING;
                    } else {
                        act |= A_SLEEP;
                    }
                }
                break;
            }
            case CSM_STATE_LISTENING:
                act |= A_POLL;
                break;
            case CSM_STATE_FAILED:
                retry_qe = m->qe;
                m->qe = nullptr;
                m->state = CSM_STATE_IDLE;
                // As at a disconnect: the next session may start before
                // any idle step has run.
                m->flags &= CSM_F_TERMINATE;
                // A partner that could not connect leaves its client.
                act |= A_PROXY_LOGOUT_REPLY;
                break;
            case CSM_STATE_ERROR:
                if (now < cc->maxfailedtime) {
                    ct->next = cc->maxfailedtime;
                    act |= A_SLEEP;
                } else {
                    m->state = CSM_STATE_IDLE;
                    m->threadstate = ZUVTHREADSTATE_IDLE;
                    act |= A_NOTIFY;
                }
                break;
            case CSM_STATE_CONNECTING:
                // Only an outgoing instance connects. An incoming one woken
                // to connect (the end of a forced close wakes every
                // instance of its connector so) goes back to its listening
                // turn: it would connect to its own listener, fail the
                // login there and hold a stop until that expired.
                if (!is_outgoing(ct)) {
                    m->state = CSM_STATE_IDLE;
                    loop = false;
                    break;
                }
                act |= A_CONNECT;
                break;
            case CSM_STATE_CONNECTED_OUT:
                m->flags |= CSM_F_RUN_EVENT_LOOP;
                if (cc_getproxystate(cc) == PROXY_FREE) {
                    // The connect sent the login already (and counted its
                    // failure): only its answer is awaited.
                    const bool login = ct->cs != nullptr && ct->cs->hooks.func_login != nullptr;
                    m->state = login ? CSM_STATE_BIND_SENT : CSM_STATE_SET_BOUND;
                } else {
                    m->flags |= CSM_F_PROXY;
                    m->state = CSM_STATE_PROXY_BEFORE_BIND;
                }
                m->threadstate = ZUVTHREADSTATE_CONNECTED;
                act |= A_NOTIFY;
                break;
            case CSM_STATE_BIND_OUT:
                csm_login(m, ct, CSM_STATE_BIND_SENT);
                loop = false;
                break;
            case CSM_STATE_BIND_SENT:
                act |= A_EXPIRED;
                break;
            case CSM_STATE_SET_BOUND:
                m->state = CSM_STATE_ACTIVE;
                m->threadstate = ZUVTHREADSTATE_BOUND;
                act |= A_NOTIFY;
                loop = false;
                break;
            case CSM_STATE_CONNECTED_IN:
                if ((m->flags & CSM_F_ALL_PROXIES_GONE) != 0) {
                    m->flags &= ~CSM_F_ALL_PROXIES_GONE;
                    m->state = CSM_STATE_DISCONNECTED;
                    loop = false;
                } else if (bind_overdue(ct, (m->flags & CSM_F_PROXY) != 0) || idle_overdue(ct)) {
                    m->state = CSM_STATE_DISCONNECTED;
                    loop = false;
                }
                break;
            case CSM_STATE_BOUND:
                if ((m->flags & CSM_F_ADD_SESSION) != 0) {
                    m->flags = (m->flags & ~CSM_F_ADD_SESSION) | CSM_F_SESSION_OK;
                    act |= A_ADD_SESSION;
                }
                if ((m->flags & CSM_F_BIND_RESPONSE_SENT) != 0) {
                    m->flags &= ~CSM_F_BIND_RESPONSE_SENT;
                    m->state = (m->flags & CSM_F_PROXY) != 0 ? CSM_STATE_BOUND_SEND_REPLY
                                                             : CSM_STATE_SET_BOUND;
                }
                loop = false;
                break;
            case CSM_STATE_BOUND_SEND_REPLY:
                m->state = CSM_STATE_SET_BOUND;
                act |= A_REPLIES;
                loop = false;
                break;
            case CSM_STATE_ACTIVE: {
                if ((m->flags & CSM_F_ALL_PROXIES_GONE) != 0) {
                    m->flags &= ~CSM_F_ALL_PROXIES_GONE;
                    m->state = CSM_STATE_CLOSING_OUT;
                    loop = false;
                    break;
                }
                if (recheck) break;
                if (end.action != CT_END_NONE) {
                    // A message held for the connect goes back untried, as
                    // does what was taken for the window and not written
                    // (the window step gives it back); only an entry begun
                    // has its other units written.
                    giveback_qe = m->qe;
                    m->qe = nullptr;
                    if (end.action == CT_END_AWAIT) {
                        act |= A_PENDINGS | A_REPLIES | A_EXPIRED;
                        break;
                    }
                    ct_log_end(ct, end, "csm_run");
                    loop = false;
                    // As with the classic loop: a client the gateway may
                    // unbind (SMPP) reads an unbind and the log says why;
                    // any other client, and a session that can write
                    // nothing more, is closed.
                    if (end.action == CT_END_UNBIND &&
                        (is_outgoing(ct) || client_unbind_due(ct, "csm_run") != 0))
                        m->state = CSM_STATE_CLOSING_OUT;
                    else
                        m->state = CSM_STATE_DISCONNECTED;
                    break;
                }
                const bool proxy = (m->flags & CSM_F_PROXY) != 0;
                // The keep-alive writes: it runs after the lock is let go.
                if (is_outgoing(ct)) act |= A_KEEPALIVE;
                if (proxy && (cc_getproxyflags(cc) & 0x100) != 0) {
                    // A client whose unbind waits for its partners is
                    // ended by the answer to it, not by an unbind of ours.
                    if (is_outgoing(ct) || proxy_logout_pending(cc) == 0) {
                        m->state = CSM_STATE_CLOSING_OUT;
                        break;
                    }
                }
                if ((ct->cc_flags & CC_UNBIND) != 0) {
                    m->state = CSM_STATE_CLOSING_OUT;
                    loop = false;
                    break;
                }
                const int bt = cc_getbindtype(cc);
                if (!proxy && ((is_outgoing(ct) && bt == BINDTYPE_RX) ||
                               (!is_outgoing(ct) && bt == BINDTYPE_TX)))
                    break;
                if (m->qe != nullptr) {
                    send_qe = m->qe;
                    m->qe = nullptr;
                    act |= A_SEND_QE;
                } else {
                    act |= A_LOAD;
                }
                act |= A_PENDINGS | A_EXPIRED;
                if (proxy) act |= A_REPLIES;
                break;
            }
            case CSM_STATE_SEND_PDUS:
                if (recheck) break;
                if (ct->pending_messages > 0) act |= A_PENDINGS;
                if (ct->pending_replies > 0) act |= A_REPLIES;
                if ((act & (A_PENDINGS | A_REPLIES)) != 0) {
                    act |= A_EXPIRED;
                    loop = false;
                } else {
                    m->state = CSM_STATE_ACTIVE;
                    act |= A_EXPIRED;
                }
                break;
            case CSM_STATE_WINDOW_FULL:
                act |= A_EXPIRED;
                break;
            case CSM_STATE_CLOSING_OUT:
                loop = false;
                // Marked closing before the log-out is written: a message
                // the peer sends meanwhile is refused, not taken in.
                if ((ct->cc_flags & CC_CSM) == 0) cc_setflags(cc, CC_CSM);
                proxy_event = CSM_EV_UNBIND;
                act |= A_PROXY_EVENT | A_REPLIES;
                if ((ct->cc_flags & CC_UNBIND) != 0) {
                    m->state = CSM_STATE_DISCONNECTED;
                } else {
                    m->disconnect_after = now + csm_timing.unbind_wait_s;
                    act |= A_LOGOUT;
                }
                break;
            case CSM_STATE_UNBIND_SENT:
                loop = true;
                break;
            case CSM_STATE_DISCONNECTED:
                m->disconnect_after = 0;
                free_read_event(m);
                // Nothing of the ended session may reach the next one. An
                // instance published idle and free is coupled again at
                // once: OK_TO_CONNECT takes it from IDLE to CONNECTING
                // before an idle step could clear the flags, and a stale
                // ALL_PROXIES_GONE would end the new pairing unbound.
                m->flags &= CSM_F_TERMINATE;
                fail_qe = m->qe;
                m->qe = nullptr;
                ended = m->ended;
                m->ended = CT_ENDED_NORMALLY;
                m->state = CSM_STATE_IDLE;
                // A refused login left the instance in ERROR: it stays
                // there, so the next decision backs off instead of
                // binding again at once.
                if (m->threadstate != ZUVTHREADSTATE_ERROR) m->threadstate = ZUVTHREADSTATE_IDLE;
                act |= A_NOTIFY | A_PROXY_LOGOUT_REPLY | A_DISCONNECT;
                // An outgoing session's end is paced by the rule both
                // loops share, whether or not it held a message.
                if (fail_qe != nullptr || is_outgoing(ct)) act |= A_FAIL_QE;
                loop = false;
                break;
            case CSM_STATE_GET_PROXY_IN:
                act |= A_GET_PROXY;
                // Nothing is read before the coupling: a bind read now
                // would be relayed to no partner.
                loop = false;
                break;
            case CSM_STATE_PROXY_SLAVE_BIND:
                m->state = CSM_STATE_PROXY_SLAVE_BINDING;
                proxy_event = CSM_EV_BIND;
                act |= A_PROXY_EVENT;
                loop = false;
                break;
            case CSM_STATE_PROXY_SLAVE_BINDING:
                if ((m->flags & CSM_F_ALL_PROXIES_GONE) != 0) {
                    m->flags &= ~CSM_F_ALL_PROXIES_GONE;
                    m->state = CSM_STATE_DISCONNECTED;
                    loop = false;
                } else if ((m->flags & CSM_F_BIND_RESPONSE_SENT) != 0) {
                    // The client has its partner's answer: it is logged in
                    // whether or not the partner says so (one on the
                    // classic loop never raises SLAVE_IS_BOUND).
                    m->state = CSM_STATE_BOUND;
                    loop = false;
                } else if (bind_overdue(ct, true)) {
                    // No partner answered the relayed login in time.
                    m->state = CSM_STATE_DISCONNECTED;
                    loop = false;
                } else {
                    act |= A_REPLIES;
                }
                break;
            case CSM_STATE_PROXY_BEFORE_BIND:
                if ((m->flags & CSM_F_ALL_PROXIES_GONE) != 0) {
                    // The client left before its login: a partner kept
                    // would stay reserved and connected for nobody.
                    m->flags &= ~CSM_F_ALL_PROXIES_GONE;
                    m->state = CSM_STATE_DISCONNECTED;
                    loop = false;
                } else if ((m->flags & CSM_F_PROXY_CAN_BIND) != 0) {
                    m->state = CSM_STATE_PROXY_BIND_OUT;
                    loop = false;
                }
                break;
            case CSM_STATE_PROXY_BIND_OUT:
                csm_login(m, ct, CSM_STATE_PROXY_BIND_SENT);
                break;
            case CSM_STATE_PROXY_BIND_SENT:
                if ((m->flags & CSM_F_ALL_PROXIES_GONE) != 0) {
                    // The client left while its login was relayed: the
                    // answer may never come, and the partner would stay
                    // reserved and connected for nobody.
                    m->flags &= ~CSM_F_ALL_PROXIES_GONE;
                    m->state = CSM_STATE_DISCONNECTED;
                    loop = false;
                }
                break;
            case CSM_STATE_PROXY_SLAVE_BOUND:
                m->state = CSM_STATE_SET_BOUND;
                proxy_event = CSM_EV_SLAVE_IS_BOUND;
                act |= A_PROXY_EVENT;
                loop = false;
                break;
            case CSM_STATE_STOP_PROXY:
                m->state = CSM_STATE_DISCONNECTED;
                proxy_event = CSM_EV_UNBIND;
                act |= A_PROXY_EVENT | A_REPLIES;
                loop = false;
                break;
            default:
                break;
        }
        if (loop) act |= A_EVENT_LOOP;
    }

    if ((act & A_SLEEP) != 0 && (m->flags & CSM_F_TERMINATE) == 0) {
        time_t left = ct->next - mono_now();
        int ms = left >= 1 ? 1000 : static_cast<int>(left < 0 ? 0 : left) * 1000 + 1;
        xlog(LOGC | XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", "csm_run", cc->nameno, ms);
        zuvcond_wait(m->cond, ms);
    }
    thread_state_t publish = m->threadstate;
    const int result = m->state == CSM_STATE_TERMINATED ? 0 : 1;
    zuvcond_unlock(m->cond);
    if (publish != remembered) {
        int notify = 0;
        cc_setstate2(cc, publish, &notify);
        if (notify != 0) act |= A_NOTIFY;
    }

    // Action phase, without the machine's lock.
    if (giveback_qe != nullptr) retryornotbusy(giveback_qe, cc);
    if (retry_qe != nullptr)
        connector_retry_or_terminate(cc, retry_qe, 0, CONNECTOR_EVENT_CONNECT, 0, -1, nullptr);
    if ((act & A_ADD_SESSION) != 0) cc_add_session(cc);
    if ((act & A_KEEPALIVE) != 0) ct_keepalive(ct);
    if ((act & A_LOAD) != 0) {
        QE *qe = ct_getqeorwait(ct, 0, nullptr);
        if (qe != nullptr) {
            send_qe = qe;
            act |= A_SEND_QE;
        }
    }
    if ((act & A_EVENT_LOOP) != 0 && send_qe == nullptr) {
        xlog(LOGC | XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", "csm_run", cc->nameno,
             static_cast<void *>(m->base));
        struct timeval tv = {csm_timing.loop_ms / 1000, (csm_timing.loop_ms % 1000) * 1000};
        m->ct = ct;
        event_base_loopexit(m->base, &tv);
        // Requests already read ahead into the handle's buffer would never
        // make the socket readable again: they are handled first.
        if (m->read_event != nullptr) {
            VORNSocket *fb = fd_fb_get(cc->FD);
            const bool buffered = fb != nullptr && fb->n > fb->rinx;
            if (fb != nullptr) fd_fb_release(fb);
            if (buffered) event_active(m->read_event, EV_READ, 0);
        }
        event_base_dispatch(m->base);
        m->ct = nullptr;
    }
    if ((act & A_CONNECT) != 0) {
        if (csm_connect(m, ct) == 0)
            csm_handle_event(m, CSM_EV_CONNECTED, nullptr);
        else
            csm_handle_event(m, CSM_EV_READ_FATAL, nullptr);
    }
    if ((act & A_POLL) != 0) {
        xlog(LOGC | XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", "csm_run", cc->nameno);
        if (cc_lock_connector(cc) != 0) {
            int unlocked = 0;
            if (cc_poll(cc, csm_timing.poll_ms, &unlocked) == 0) {
                // The bind deadline runs from the accept.
                cc->lastop = mono_now();
                zuvcond_lock(m->cond);
                m->threadstate = ZUVTHREADSTATE_CONNECTED;
                m->flags |= CSM_F_RUN_EVENT_LOOP;
                // A proxied client takes its partners when its bind comes
                // (the driver couples it then): a connect that never binds
                // holds none.
                if (has_proxy(ct)) m->flags |= CSM_F_PROXY;
                m->state = CSM_STATE_CONNECTED_IN;
                zuvcond_unlock(m->cond);
                cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
                act |= A_NOTIFY;
            }
            if (unlocked == 0) mutex_unlock(c->lock);
        } else {
            // Terminating: the turn is taken all the same and must be
            // handed on, or every other instance waits for it for ever.
            mutex_unlock(c->lock);
        }
    }
    if ((act & A_REPLIES) != 0) connector_send_replies(ct);
    if ((act & A_SEND_QE) != 0 && send_qe != nullptr) ct_send_qe(ct, send_qe);
    // Expired operations end a session the rule decides at OPS_MAXEXPIRED
    // (unless the connector keeps its sessions at an expiry); a login's, or
    // a proxied session's, at once.
    if ((act & A_EXPIRED) != 0 && ct_count_expired(ct) != 0 &&
        (!ruled_step || ct_session_end(ct).action == CT_END_CLOSE))
        end_noted(m, CT_ENDED_EXPIRED);
    if ((act & A_PENDINGS) != 0) {
        int dobreak = 0;
        if (connector_send_all_messages(ct, &dobreak) == -1)
            csm_handle_event(m, CSM_EV_WINDOW_IS_FULL, nullptr);
    }
    if ((act & A_LOGOUT) != 0) {
        if (ct->cs != nullptr && ct->cs->hooks.func_logout != nullptr) {
            ct->cs->hooks.func_logout(ct);
            csm_handle_event(m, CSM_EV_UNBIND_SENT, nullptr);
        } else {
            csm_handle_event(m, CSM_EV_GOT_UNBIND_RESPONSE, nullptr);
        }
    }
    if ((act & A_FAIL_QE) != 0) ct_pace_end(cc, fail_qe, ended, "csm_run");
    if ((act & A_PROXY_LOGOUT_REPLY) != 0) proxy_disconnect_me(cc);
    if ((act & A_DISCONNECT) != 0) {
        // The next session counts its own expiries.
        cc->nexpired = 0;
        cc_remove_session(cc);
        connector_disconnect(cc);
        cc_clearflags(cc, CC_CSM);
    }
    if ((act & A_GET_PROXY) != 0) {
        if (connector_getproxyinstance(cc) != 0) {
            csm_handle_event(m, CSM_EV_CONNECTED, nullptr);
            proxy_wakeup_all(cc, CSM_EV_OK_TO_CONNECT);
        } else {
            csm_handle_event(m, CSM_EV_READ_FATAL, nullptr);
        }
    }
    if ((act & A_PROXY_EVENT) != 0) proxy_wakeup_all(cc, proxy_event);
    if ((act & A_NOTIFY) != 0) notify_state_change(cc, cc_getstate(cc));
    return result;
}

csm_timing_t csm_timing = {5, 1000, 1000, 10000};

void csm_test_setstate(csm_t *m, int state, int flags) {
    zuvcond_lock(m->cond);
    m->state = static_cast<csm_state_t>(state);
    m->flags = flags;
    zuvcond_unlock(m->cond);
}

int csm_test_getflags(csm_t *m) {
    zuvcond_lock(m->cond);
    int f = m->flags;
    zuvcond_unlock(m->cond);
    return f;
}

int csm_test_watching(csm_t *m) {
    // The event is made and freed under the lock; libevent locks its base.
    zuvcond_lock(m->cond);
    const int watching =
        m->read_event != nullptr && event_pending(m->read_event, EV_READ, nullptr) != 0 ? 1 : 0;
    zuvcond_unlock(m->cond);
    return watching;
}

void csm_init(void) {
    csm_ops.create = create;
    csm_ops.free = destroy;
    csm_ops.handle_event = handle_event;
    csm_ops.getstate = getstate;
    connector_services.csm_run = csm_run;
}

void csm_library_shutdown(void) {
    libevent_global_shutdown();
}

}  // extern "C"
