// session_loop: starting instance threads, serving an incoming session,
// the session loop of the SMS-centre protocols with its per-pass steps, and
// the connect decision of outgoing instances (see sessions.h).
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/instance/connectors.h"
#include "core/connector/connlog.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/send/retry.h"
#include "core/route/routing.h"
#include "foundation/dns.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "policy/accesstype.h"
#include "core/load/connload.h"
#include "core/connector/qstats.h"
#include "core/user/usersession.h"
#include "sessions/csm_machine.h"
#include "sessions/sessions.h"
#include "sessions/proxyentry.h"

extern "C" {
sessions_timing_t sessions_timing = {1000, 1000, 1000, 100, 1000, 30000};
sessions_limits_t sessions_limits = {1000};
}
sessions_counters_t sessions_counters;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int MODE_RX = 2;
// NO_DISCONNECT_ON_EXPIRE (flag word 2).
constexpr int CONNECTOR_F2_NO_DISCONNECT_ON_EXPIRE = 0x100;
// Proxy flags read here (the coupling's own, see core/client/proxy.h).
constexpr int PROXY_F_RAW = PROXYI_F_RAW;
constexpr int PROXY_F_LOGGED_OUT = PROXYI_F_LOGGED_OUT;
constexpr int PROXY_F_LEAVING = PROXYI_F_LEAVING;
// Status of a failed connect counted for a session that never read.
constexpr int NEVER_READ_STATUS = 1;
constexpr int EXPIRED_NEVER_READ_STATUS = 2;
// Status the reader records for a read that failed (or was cut off), and
// the status a lost link counts with.
constexpr int READ_CUT_STATUS = -2;
// Levels of the failure handling: the connection's, a message's.
constexpr int CONNECTION_LEVEL = 0;
constexpr int MESSAGE_LEVEL = 1;

int protocol_of(const connectorthread_t *ct) {
    return ct->cs != nullptr ? ct->cs->protocol : CONNPROTO_NONE;
}

bool is_incoming(const connectorthread_t *ct) {
    return ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
}

bool forced_closed(const connectorthread_t *ct) {
    return (ct->connector_flags[1] & CONNECTOR_F1_FORCED_CLOSE) != 0;
}

bool up(const connectorthread_t *ct) {
    return connector_state_bound_or_connected(ct->state) != 0;
}

int proxy_flags(connectorchild_t *cc) {
    return cc_getproxyflags(cc);
}

bool in_proxy_session(connectorchild_t *cc) {
    return cc_getproxystate(cc) != PROXY_FREE;
}

// The system wall clock without TIME_OFFSET: the clock of every hold-until.
struct timeval wall_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// How long the connector is still held (0 when not), under reroutelock.
struct timeval held_for(connector_t *c) {
    struct timeval now = wall_now();
    struct timeval left = {0, 0};
    mutex_lock(c->reroutelock);
    if (tv_compare(&c->holduntil, &now) > 0) tv_diff(&now, &c->holduntil, &left);
    mutex_unlock(c->reroutelock);
    return left;
}

// Moves the connector's hold-until to at least now + secs.
void hold_at_least(connector_t *c, int secs) {
    struct timeval until = wall_now();
    until.tv_sec += secs;
    mutex_lock(c->reroutelock);
    if (tv_compare(&until, &c->holduntil) > 0) c->holduntil = until;
    mutex_unlock(c->reroutelock);
}

// When the connect decision's wait ends, as this thread's last decision
// found it (system clock, as hold-until times): the first entry held until
// later, the end of the connector's hold, else the idle wait.
thread_local struct timeval t_connect_due;

// Starts the due time of a decision at the idle wait from now.
struct timeval begin_connect_due() {
    struct timeval now = wall_now();
    struct timeval due = now;
    struct timeval idle = {sessions_timing.idle_wait_ms / 1000,
                           (sessions_timing.idle_wait_ms % 1000) * 1000};
    tv_add(&due, &idle);
    t_connect_due = due;
    return now;
}

void connect_due_at_most(const struct timeval &at) {
    if (tv_compare(&at, &t_connect_due) < 0) t_connect_due = at;
}

// The connect decision's wait: until woken or the due time of the decision.
// An entry held for less than the idle wait is thus taken when its hold
// ends, not a whole wait later.
void wait_for_next(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    struct timeval now = wall_now();
    struct timeval left = {0, 0};
    if (tv_compare(&t_connect_due, &now) > 0) tv_diff(&now, &t_connect_due, &left);
    long ms = left.tv_sec * 1000L + (left.tv_usec + 999) / 1000;
    if (ms < 1) ms = 1;
    if (ms > sessions_timing.idle_wait_ms) ms = sessions_timing.idle_wait_ms;
    zuvcond_lock(cc->cond);
    if (!cc->work_signalled.exchange(false) &&
        (cc_getflags(cc) & (CC_TERMINATE | CC_END_READER | CC_PAUSE_WRITER)) == 0)
        zuvcond_wait(cc->cond, static_cast<int>(ms));
    zuvcond_unlock(cc->cond);
}

// Service loops registered by the protocols that bring their own, by
// protocol number; written at start-up only.
constexpr int OWN_LOOPS = 32;
std::atomic<connector_func_serve_t> own_loops[OWN_LOOPS];

// Protocols whose service loops live elsewhere: a registered loop serves
// the connection; until one exists, the session ends with a warning (after
// a pause, so an outgoing instance's outer loop does not spin on it).
void serve_elsewhere(connectorthread_t *ct, int protocol) {
    if (protocol >= 0 && protocol < OWN_LOOPS) {
        if (connector_func_serve_t serve = own_loops[protocol].load()) {
            serve(ct);
            return;
        }
    }
    xlog(LOGC | XLOG_WARNING, sessions_msg::NO_SERVICE_LOOP, "connector_sms_serve", ct->cc->nameno,
         protocol);
    if (!is_incoming(ct)) cc_pause_ms(ct->cc, 1000);
}

bool has_own_loop(int protocol) {
    switch (protocol) {
        case CONNPROTO_HTTP:
        case CONNPROTO_SMTP:
        case CONNPROTO_GSM:
        case CONNPROTO_IXO:
        case CONNPROTO_MM1:
        case CONNPROTO_EAIF:
        case CONNPROTO_MM7:
        case CONNPROTO_PAP:
        case CONNPROTO_CMGPAP:
        case CONNPROTO_DLL:
        case CONNPROTO_ROUTE:
            return true;
        default:
            return false;
    }
}

bool is_sms_protocol(int protocol) {
    return protocol == CONNPROTO_UCP || protocol == CONNPROTO_CIMD2 || protocol == CONNPROTO_SMPP ||
           protocol == CONNPROTO_OIS;
}

// Blocked: parked for a refresh (passing the safe point) or held.
int blocked(connectorthread_t *ct) {
    int b = connector_blocked(ct->cc, nullptr);
    ct_update(ct);
    return b;
}

// When this thread's session unbound its client (monotonic seconds, 0:
// it did not): the client stays logged in until it answers, or until the
// wait for its answer is over.
thread_local time_t t_client_unbind_sent;

// Whether a session of the protocol must log in before it is served. The
// SMS-centre protocols always bind; a QSP client is served nothing before its
// LOGON; an HTTP or mail client logs in where the connector has users (mail
// only with XAUTH, which makes AUTH the first step).
bool login_required(const connectorthread_t *ct) {
    switch (protocol_of(ct)) {
        case CONNPROTO_QSP:
            return true;
        case CONNPROTO_HTTP:
            return accessuserholder_has_users(ct->cc->connector->auh) != 0;
        case CONNPROTO_SMTP:
            return ct->cs->xauth != nullptr && ct->cs->xauth[0] != '\0' &&
                   accessuserholder_has_users(ct->cc->connector->auh) != 0;
        default:
            return is_sms_protocol(protocol_of(ct));
    }
}

// An incoming session whose peer has not logged in within the login
// time-out, whatever it sent meanwhile: refused operations, keep-alives and
// requests that need no login do not keep an instance. An SMS-centre
// session is logged in once BOUND, and only a bound session's traffic moves
// lastop; the other protocols count from the session's start and are
// logged in once a user is.
bool login_overdue(connectorthread_t *ct, const char *where) {
    if (!is_incoming(ct) || !login_required(ct)) return false;
    time_t start;
    if (is_sms_protocol(protocol_of(ct))) {
        // A client the gateway is unbinding is still logged in.
        if (ct->state != ZUVTHREADSTATE_CONNECTED || t_client_unbind_sent != 0) return false;
        start = ct->cc->lastop.load();
    } else {
        if (vbuf_length(&ct->username) > 0) return false;
        start = ct->started;
    }
    if (ms_since_at_least(ct, start) < sessions_timing.bind_timeout_ms) return false;
    xlog(LOGC | XLOG_INFO, sessions_msg::NOT_LOGGED_IN, where, ct->cc->nameno,
         static_cast<long>(ct->now.monotonic.tv_sec - start));
    return true;
}

// Whether the instance is beyond the connector's INSTANCES (lowered by a
// reload or a refresh; a removed connector has none), read as the count is
// now: one raised again before the session ended keeps it.
bool surplus(const connectorthread_t *ct) {
    return ct->cc->instance >= ct->cc->connector->instances.load();
}

// The idle time-out of the session: the connector's IDLETIMEOUT, or the
// logged-in user's own when that is shorter; `over` once the session has
// been idle that long.
struct idle_t {
    int limit = 0;
    bool user = false;  // the user's own
    long since = 0;     // seconds since the last operation
    bool over = false;
    std::string who;  // the user's name, when asked for
};

idle_t idle_of(const connectorthread_t *ct, bool with_user_name = false) {
    idle_t idle;
    idle.limit = ct->cs != nullptr ? ct->cs->idletimeout : 0;
    int user_idle = 0;
    cc_read_au(ct->cc, [&](const accessuser_t *au) {
        user_idle = au->idletimeout;
        if (with_user_name) idle.who = au->user;
    });
    if (user_idle > 0 && (idle.limit <= 0 || user_idle < idle.limit)) {
        idle.limit = user_idle;
        idle.user = true;
    }
    idle.since = static_cast<long>(ct->now.monotonic.tv_sec - ct->cc->lastop.load());
    idle.over = idle.limit > 0 && idle.since >= idle.limit;
    return idle;
}

// Expired operations end a session once OPS_MAXEXPIRED of them (any, when
// it is not above 0) went unanswered since the last answer, unless the
// connector keeps its sessions at an expiry. A proxied session's are not
// counted (ct_count_expired).
bool expired_to_end(const connectorthread_t *ct) {
    const int n = ct->cc->nexpired.load();
    if (n <= 0 || (ct->connector_flags[2] & CONNECTOR_F2_NO_DISCONNECT_ON_EXPIRE) != 0)
        return false;
    const int limit = ct->cs != nullptr ? ct->cs->opsmaxexpired : 0;
    return limit <= 0 || n >= limit;
}

// Why the session is to end, in the order of ct_end_reason_t, whatever it
// requires; none while it goes on.
ct_end_reason_t end_reason(const connectorthread_t *ct) {
    if (ct->proxy_state == PROXY_FREE && expired_to_end(ct)) return CT_END_EXPIRED;
    if ((ct->cc_flags & CC_END_READER) != 0) return CT_END_READER_CLOSED;
    const int close = connector_close_reason();
    // The instance ends only at the stop's terminate pass (or before it
    // ever served, when the start was abandoned).
    if (close == CONNECTOR_CLOSE_STOP || (ct->cc_flags & CC_TERMINATE) != 0) return CT_END_STOP;
    if (close == CONNECTOR_CLOSE_REFRESH) return CT_END_REFRESH;
    // A bounce raises the forced close for a moment: the bounce is the reason.
    if ((ct->cc_flags & CC_BOUNCE) != 0) return CT_END_BOUNCE;
    if (forced_closed(ct)) return CT_END_FORCED_CLOSE;
    if ((ct->connector_flags[1] & CONNECTOR_F1_REMOVED) != 0) return CT_END_REMOVED;
    if (surplus(ct)) return CT_END_SURPLUS;
    if (ct_ops_outstanding(ct) == 0 && idle_of(ct).over) return CT_END_IDLE;
    return CT_END_REASON_NONE;
}

// Why the gateway ends a bound client session, for the log; empty when it
// does not end it itself (the peer's abort, a leaving proxy client) or
// cannot unbind it (an expiry: the session is closed).
std::string client_unbind_reason(const connectorthread_t *ct) {
    switch (end_reason(ct)) {
        case CT_END_STOP:
            return sessions_msg::REASON_STOP;
        case CT_END_REFRESH:
            return sessions_msg::REASON_REFRESH;
        case CT_END_BOUNCE:
            return sessions_msg::REASON_BOUNCE;
        case CT_END_FORCED_CLOSE:
            return sessions_msg::REASON_FORCED_CLOSE;
        case CT_END_REMOVED:
            return sessions_msg::REASON_REMOVED;
        case CT_END_SURPLUS:
            return sessions_msg::REASON_SURPLUS;
        case CT_END_IDLE: {
            char text[96];
            snprintf(text, sizeof text, sessions_msg::REASON_IDLE, idle_of(ct).since);
            return text;
        }
        default:
            return "";
    }
}

// A client session the gateway ends itself (an idle time-out, a stop, a
// refresh that closes every connection, a bounce or a forced close) is
// unbound first where the protocol lets the server unbind (SMPP): the
// client reads an unbind, not a bare close, and the log says why. The
// session ends on a later pass, once the unbind's answer came, the wait for
// it is over or the gentle close dropped it.
bool unbind_client(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (client_unbind_due(ct, "connector_disconnect_if_needed") == 0) return false;
    ct->cs->hooks.func_logout(ct);
    t_client_unbind_sent = ct->now.monotonic.tv_sec;
    // Nothing more is taken in or sent as bound; a lost connection ends the
    // session through its reader.
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    return true;
}

// A partner's connect leaves its login out: it logs in here once its
// client's login is stored (plain mode binds with it; raw mode with the
// connector's own account), once per connection. True when this pass is
// done.
bool proxy_partner_login(connectorthread_t *ct, bool &sent) {
    connectorchild_t *cc = ct->cc;
    if (!up(ct)) sent = false;
    if (is_incoming(ct) || ct->state != ZUVTHREADSTATE_CONNECTED || sent || !in_proxy_session(cc) ||
        (proxy_flags(cc) & PROXY_F_LEAVING) != 0)
        return false;
    QE *login = proxy_login_copy(cc);
    if (login == nullptr) {
        // Woken when the client's login is relayed (or the pairing ends).
        zuvcond_lock(cc->cond);
        if (!cc->work_signalled.exchange(false)) zuvcond_wait(cc->cond, 100);
        zuvcond_unlock(cc->cond);
        return true;
    }
    qe_free(login);
    sent = true;
    if (ct->cs == nullptr || ct->cs->hooks.func_login == nullptr) return false;
    int rc = ct->cs->hooks.func_login(ct, nullptr);
    if (rc != 0) connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
    return true;
}

// When a partner's log-out went out (monotonic clock, unset: none pending):
// a centre that never answers it does not hold the session until the
// operation expires. Kept to the microsecond and read when the log-out is
// written: whole seconds of the pass's snapshot would cut the wait short
// by up to a second.
thread_local struct timeval t_unbind_sent;

// Whether the answer to a log-out this session sent (a partner's, or the
// unbind of its client) is overdue.
bool unbind_wait_over(connectorthread_t *ct) {
    long since;
    if (t_client_unbind_sent != 0) {
        since = static_cast<long>(ct->now.monotonic.tv_sec - t_client_unbind_sent);
    } else if (timerisset(&t_unbind_sent) && (proxy_flags(ct->cc) & PROXY_F_LOGGED_OUT) != 0) {
        struct timeval elapsed;
        timersub(&ct->now.monotonic, &t_unbind_sent, &elapsed);
        since = static_cast<long>(elapsed.tv_sec);
    } else {
        return false;
    }
    if (since < csm_timing.unbind_wait_s) return false;
    xlog(LOGC | XLOG_DEBUG, "%s: %s log-out unanswered after %ld seconds, closing\n",
         "connector_should_disconnect", ct->cc->nameno, since);
    return true;
}

// A session the loop closes itself (a partner whose pairing ended, a
// bounce, an idle time-out, an expiry): the read its reader was in when the
// close cut it off is no failure of the centre's connection, and must not
// count one (nor hold the instance back from its next session or client).
void forget_cut_read(connectorchild_t *cc) {
    mutex_lock(cc->threadlock);
    if ((cc->flags & CC_FAILED) != 0 && cc->failedqe == nullptr &&
        cc->failedstatus == READ_CUT_STATUS) {
        cc->flags &= ~CC_FAILED;
        cc->failedstatus = 0;
    }
    mutex_unlock(cc->threadlock);
}

void end_session(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    timerclear(&t_unbind_sent);
    t_client_unbind_sent = 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::SESSION_END, "connector_sms_serve", cc->nameno,
         cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc));
    cc_closereader(cc);
    if (ct->cs != nullptr && ct->cs->conntype == CONNECTOR_CONNTYPE_SERIAL && is_incoming(ct) &&
        connector_services.modem_hangup != nullptr)
        connector_services.modem_hangup(cc);
    else
        connector_disconnect(cc);
    // Whichever side ends, its counterparts end with it.
    proxy_disconnect_me(cc);
    cc_clearproxyflag(cc, PROXY_F_LEAVING | PROXY_F_LOGGED_OUT);
    cc_clearflags(cc, CC_END_READER);
    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_FREE;
    mutex_unlock(cc->threadlock);
    cc->nexpired = 0;
    connector_clearcurrent(cc, nullptr);
}

}  // namespace

extern "C" {

int ct_outgoing_stopping(const connectorthread_t *ct) {
    return !is_incoming(ct) && connector_close_reason() == CONNECTOR_CLOSE_STOP ? 1 : 0;
}

int ct_outgoing_refreshing(const connectorthread_t *ct) {
    return !is_incoming(ct) && ct->proxy_state == PROXY_FREE &&
                   connector_close_reason() == CONNECTOR_CLOSE_REFRESH
               ? 1
               : 0;
}

ct_end_t ct_session_end(const connectorthread_t *ct) {
    const ct_end_reason_t why = end_reason(ct);
    if (why == CT_END_REASON_NONE) return {why, CT_END_NONE};
    // Nothing more can be written, or what was written is given up.
    if (why == CT_END_EXPIRED || why == CT_END_READER_CLOSED) return {why, CT_END_CLOSE};
    // The instance ends (the stop's terminate pass, after its wait for
    // outstanding operations): the session is closed, and what it still
    // has unanswered goes back to the queue. One with nothing out was
    // unbound within the wait.
    if ((ct->cc_flags & CC_TERMINATE) != 0) return {CT_END_STOP, CT_END_CLOSE};
    if (ct->proxy_state != PROXY_FREE) {
        if ((ct->connector_flags[1] & CONNECTOR_F1_REMOVED) != 0)
            return {CT_END_REMOVED, CT_END_CLOSE};
        return {CT_END_REASON_NONE, CT_END_NONE};
    }
    // Idle means nothing outstanding.
    if (why == CT_END_IDLE) return {why, CT_END_UNBIND};
    // Answers the peer still owes, and answers owed to it: its own requests
    // are answered before the unbind.
    const bool outstanding = ct_ops_outstanding(ct) != 0;
    return {why, outstanding ? CT_END_AWAIT : CT_END_UNBIND};
}

void ct_log_end(const connectorthread_t *ct, ct_end_t end, const char *where) {
    connectorchild_t *cc = ct->cc;
    if (end.reason == CT_END_READER_CLOSED) {
        xlog(LOGC | XLOG_DEBUG, sessions_msg::ABORT, where, cc->nameno);
    } else if (end.reason == CT_END_IDLE) {
        const idle_t idle = idle_of(ct, true);
        if (idle.user)
            xlog(LOGC | XLOG_DEBUG, sessions_msg::USER_TIMED_OUT, where, cc->nameno,
                 idle.who.c_str());
        else
            xlog(LOGC | XLOG_DEBUG, sessions_msg::TIMED_OUT, where, cc->nameno, idle.limit,
                 idle.since);
    }
}

int ct_count_expired(connectorthread_t *ct) {
    const int n = connector_ccops_expired(ct);
    if (n > 0 && ct->proxy_state == PROXY_FREE && cc_getproxystate(ct->cc) == PROXY_FREE)
        ct->cc->nexpired += n;
    return n;
}

int ct_ops_outstanding(const connectorthread_t *ct) {
    return ct->opssent > 0 || ct->pending_messages > 0 || ct->pending_replies > 0 ? 1 : 0;
}

int ct_failed_attempt(connectorchild_t *cc, ct_ended_t how) {
    if (cc == nullptr || how == CT_ENDED_NORMALLY) return 0;
    int protocol = CONNPROTO_NONE;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) protocol = cs->protocol;
    }
    if (!is_sms_protocol(protocol)) return 0;
    const bool never_read = (cc_getflags(cc) & CC_NEW_CONNECTION) != 0;
    switch (how) {
        case CT_ENDED_LINK_LOST:
            return READ_CUT_STATUS;
        case CT_ENDED_EXPIRED:
            // A proxied session's expiries are its pairing's.
            return never_read && cc_getproxystate(cc) == PROXY_FREE ? EXPIRED_NEVER_READ_STATUS : 0;
        case CT_ENDED_CUT:
            // A partner whose pairing ended is closed by us, not by a peer
            // that never answered: its reader may not have marked the read
            // it is handling yet (the refused login it relays).
            return never_read && (proxy_flags(cc) & PROXY_F_LEAVING) == 0 ? NEVER_READ_STATUS : 0;
        default:
            return 0;
    }
}

void ct_readok(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (!is_incoming(ct) && cc_getstate(cc) != ZUVTHREADSTATE_BOUND) return;
    connector_readok(cc);
}

void ct_pace_end(connectorchild_t *cc, QE *qe, ct_ended_t how, const char *where) {
    if (cc == nullptr) return;
    const int status = ct_failed_attempt(cc, how);
    if (status == 0) {
        if (qe != nullptr) retryornotbusy(qe, cc);
        return;
    }
    const bool reader = cc_is_reader_thread(cc) != 0;
    if (!reader)
        xlog(LOGC | XLOG_DEBUG, sessions_msg::FAILEDCONNECTS, where, cc->nameno,
             cc->failedconnects);
    connector_update_and_fail(cc, qe, reader ? MESSAGE_LEVEL : CONNECTION_LEVEL,
                              CONNECTOR_EVENT_SEND, 0, status);
}

void sessions_init(void) {
    connector_services.sms_serve = connector_sms_serve;
    connector_services.lock_connector = cc_lock_connector;
    connector_services.check = connector_check;
    connector_services.proxy_disconnect_me = proxy_disconnect_me;
    connector_services.routeworker = connector_routeworker;
    csm_init();
    qe_set_entryinfo_free(proxyentryinfo_free);
}

void sessions_set_own_loop(int protocol, connector_func_serve_t serve) {
    if (protocol >= 0 && protocol < OWN_LOOPS) own_loops[protocol].store(serve);
}

long ms_since_at_least(const connectorthread_t *ct, time_t start) {
    const long whole = static_cast<long>(ct->now.monotonic.tv_sec - start) - 1;
    const long ms = whole * 1000L + static_cast<long>(ct->now.monotonic.tv_usec / 1000);
    return ms > 0 ? ms : 0;
}

int client_unbind_due(connectorthread_t *ct, const char *where) {
    if (!is_incoming(ct) || ct->state != ZUVTHREADSTATE_BOUND ||
        protocol_of(ct) != CONNPROTO_SMPP || ct->cs->hooks.func_logout == nullptr)
        return 0;
    const std::string reason = client_unbind_reason(ct);
    if (reason.empty()) return 0;
    xlog(LOGC | XLOG_INFO, sessions_msg::UNBINDING_CLIENT, where, ct->cc->nameno, reason.c_str());
    return 1;
}

void connector_start_threads(void) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::ENTER, "connector_start_threads", c->name);
        if ((connector_getflags(c, 1) & CONNECTOR_F1_ROUTEPLUGIN) != 0 && c->unrouted == nullptr)
            c->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
        mutex_lock(c->childlock);
        int exists = c->current_instances;
        mutex_unlock(c->childlock);
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::CREATING, "connector_start_threads", c->name,
             c->instances.load() - exists, exists);
        int type = 0;
        {
            connector_settings_ref cs(c);
            type = cs ? cs->type : 0;
        }
        int rc = 0;
        if (type == CONNECTOR_TYPE_INCOMING) {
            rc = connector_register_incoming(c);
        } else if (type == CONNECTOR_TYPE_OUTGOING) {
            rc = connector_register_outgoing(c);
        } else {
            xlog(LOGC | XLOG_ERROR, sessions_msg::INVALID_TYPE, "connector_start_threads", c->name,
                 type);
            continue;
        }
        if (rc != 0)
            xlog(LOGC | XLOG_ERROR, sessions_msg::NOT_REGISTERED, "connector_start_threads",
                 c->name);
    }
}

// --- incoming sessions -------------------------------------------------------

void protocol_server(connectorchild_t *cc) {
    xlog(LOGC | XLOG_DEBUG2, sessions_msg::ENTER, "protocol_server", cc->nameno);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    cc->lastop = ct->now.monotonic.tv_sec;
    int protocol = protocol_of(ct);
    if (is_sms_protocol(protocol)) {
        ct->flags |= CT_OUTGOING;  // the writer of an incoming session
        connector_sms_serve(ct);
    } else {
        // These sessions read on this thread, a request or a mail at a
        // time: a stop ends them within a slice of a client that sends
        // nothing more, as it ends a write to one that takes nothing.
        fd_stop_reads(cc->FD, 1);
        // A driver that serves its sessions itself (QSP) brings its loop.
        if (ct->cs != nullptr && ct->cs->hooks.func_serve != nullptr)
            ct->cs->hooks.func_serve(ct);
        else if (protocol == CONNPROTO_QSP || protocol == CONNPROTO_SMTP || has_own_loop(protocol))
            serve_elsewhere(ct, protocol);
        // A modem line stays armed after the session: its hang-up still reads.
        fd_stop_reads(cc->FD, 0);
        cc_closereader(cc);
        connector_disconnect(cc);
    }
    // The reader may have recorded its failure after the loop's last view
    // (it ends only after recording it): read the flags afresh, or the mark
    // would close the next session this instance accepts.
    ct_update(ct);
    connector_reader_has_failed(ct);
    connectorthread_free(ct);
}

// --- the session loop ----------------------------------------------------------

void connector_sms_serve(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct_update(ct);
    if (ct->cs != nullptr && ct->cs->delayfirstmessage > 0)
        hold_at_least(c, ct->cs->delayfirstmessage);
    int protocol = protocol_of(ct);
    if (protocol == CONNPROTO_ROUTE) {
        router_serve(cc);
        return;
    }
    if (has_own_loop(protocol)) {
        // An outgoing driver with a loop of its own (SMTP) installed it as
        // func_serve at start-up.
        if (!is_incoming(ct) && ct->cs != nullptr && ct->cs->hooks.func_serve != nullptr)
            ct->cs->hooks.func_serve(ct);
        else
            serve_elsewhere(ct, protocol);
        return;
    }
    time_t last_meter = 0;
    bool proxy_login_sent = false;
    for (;;) {
        sessions_counters.passes++;
        ct_update(ct);
        // A closed reader, an expiry, the instance's end: the session ends
        // now. Every other way it ends is the disconnect step's.
        const ct_end_t end = ct_session_end(ct);
        if (end.action == CT_END_CLOSE) {
            ct_log_end(ct, end, "connector_sms_serve");
            break;
        }
        mutex_lock(cc->threadlock);
        time_t alive = cc->reader_alive_at;
        mutex_unlock(cc->threadlock);
        if (alive > 0)
            xlog(LOGC | XLOG_DEBUG2, sessions_msg::READER_ALIVE, "connector_sms_serve", cc->nameno,
                 static_cast<long>(ct->now.monotonic.tv_sec - alive),
                 (ct->cc_flags & CC_END_READER) != 0 ? 1 : 0);
        if (connector_reader_has_failed(ct) != 0) continue;
        if (ct->now.monotonic.tv_sec != last_meter) {
            last_meter = ct->now.monotonic.tv_sec;
            const qstats_time_t at = qstats_now();
            qstats_check(c->qstats, at);
            qstats_check(cc->qstats, at);
        }
        ct_checkrefresh(ct, 0);
        connector_start_reader(ct);
        int isidle = up(ct) ? 0 : 1;
        // A session that is to end logs out by the rule (ct_session_end): a
        // surplus one, or one of a removed connector, is not cut without
        // its unbind, nor with its window out.
        if ((isidle != 0 || ct_session_end(ct).action == CT_END_NONE) &&
            ct_early_exit(ct, isidle) != 0)
            break;
        if (isidle != 0 && ct->reader_state != ZUVTHREADSTATE_DEAD) break;
        int dobreak = 0;
        if (connector_disconnect_if_needed(ct, &dobreak) != 0) {
            if (dobreak != 0) break;
            continue;
        }
        if (connector_handle_expired(ct) != 0 || connector_maxfailsleep(ct) != 0) continue;
        if (connector_connect_if_needed(ct, isidle, &dobreak) != 0) {
            if (dobreak != 0) break;
            continue;
        }
        if (proxy_partner_login(ct, proxy_login_sent)) continue;
        connector_send_replies(ct);
        int docontinue = 0;
        connector_queue_message(ct, &docontinue);
        if (docontinue != 0) continue;
        int do_break = 0;
        connector_send_all_messages(ct, &do_break);
        if (do_break != 0) break;
        if (cc_getstate(cc) == ZUVTHREADSTATE_DEAD) {
            xlog(LOGC | XLOG_ERROR, sessions_msg::THREAD_DIED, "connector_sms_serve", cc->nameno);
            break;
        }
        check_pollreceive(ct, 0, nullptr);
        ct_keepalive(ct);
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::AFTER_KEEPALIVE, "connector_sms_serve", cc->nameno,
             ct->reader_state, ct->cc_flags, ct->proxy_state, proxy_flags(cc));
    }
    end_session(ct);
}

// --- per-pass functions ----------------------------------------------------------

namespace {

// The logged-in user's own idle time-out (idletimeout of its table row):
// 1 when the session has been idle that long.
int user_timed_out(connectorchild_t *cc, time_t since) {
    int idle = 0;
    std::string user;
    cc_read_au(cc, [&](const accessuser_t *au) {
        idle = au->idletimeout;
        user = au->user;
    });
    if (idle <= 0 || since < idle) return 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::USER_TIMED_OUT, "connector_timedout", cc->nameno,
         user.c_str());
    return 1;
}

}  // namespace

int ct_cut_off(connectorthread_t *ct) {
    if ((ct->cc_flags & CC_END_READER) != 0) {
        xlog(LOGC | XLOG_DEBUG, sessions_msg::ABORT, "connector_timedout", ct->cc->nameno);
        return 1;
    }
    return (ct->cc_flags & CC_BOUNCE) != 0 || forced_closed(ct) ? 1 : 0;
}

int connector_timedout(connectorthread_t *ct) {
    return ct_cut_off(ct) != 0 ? 1 : ct_idle_timedout(ct);
}

int ct_idle_timedout(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int idle = ct->cs != nullptr ? ct->cs->idletimeout : 0;
    time_t since = ct->now.monotonic.tv_sec - cc->lastop.load();
    if (idle > 0 && since >= idle) {
        xlog(LOGC | XLOG_DEBUG, sessions_msg::TIMED_OUT, "connector_timedout", cc->nameno, idle,
             static_cast<long>(since));
        return 1;
    }
    return user_timed_out(cc, since);
}

int connector_checktimeout(connectorthread_t *ct) {
    if (!up(ct) || connector_timedout(ct) == 0) return 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::IDLE_TIMEOUT, "connector_checktimeout", ct->cc->nameno);
    if (ct->cs != nullptr && ct->cs->hooks.func_logout != nullptr) ct->cs->hooks.func_logout(ct);
    connector_disconnect(ct->cc);
    return 1;
}

int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue) {
    ct_update(ct);
    if (ct_is_terminating(ct) != 0 || connector_timedout(ct) != 0 ||
        (ct->cc_flags & CC_UNBIND) != 0 || login_overdue(ct, "ct_update_for_incoming")) {
        *dobreak = 1;
        return 0;
    }
    int b = blocked(ct);
    if (b != 0) *docontinue = 1;
    return b;
}

int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue) {
    ct_update(ct);
    if (ct_early_exit(ct, 1) != 0) {
        *dobreak = 1;
        return 0;
    }
    if (connector_checktimeout(ct) != 0) ct_update(ct);
    int b = blocked(ct);
    if (b != 0) *docontinue = 1;
    return b;
}

int ct_drop_closed_connection(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (connector_state_bound_or_connected(cc_getstate(cc)) == 0 || fb_idle_ended(cc->FD) == 0)
        return 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::PEER_CLOSED, "ct_drop_closed_connection", cc->nameno);
    connector_disconnect(cc);
    ct_update(ct);
    return 1;
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg) {
    connectorchild_t *cc = ct->cc;
    if (ct->cs == nullptr || ct->cs->hooks.func_pollreceive == nullptr || ct->cs->pollreceive == 0)
        return 0;
    time_t now = ct->now.monotonic.tv_sec;
    if (now < cc->lastpollreceive + ct->cs->pollreceive) return 0;
    if (checkonly != 0) return 1;
    if (ct->state != ZUVTHREADSTATE_BOUND) return 0;
    ct->cs->hooks.func_pollreceive(ct, arg);
    cc->lastpollreceive = now;
    return 1;
}

void ct_keepalive(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (ct->state != ZUVTHREADSTATE_BOUND || (ct->cc_flags & (CC_END_READER | CC_TERMINATE)) != 0 ||
        ct->cs == nullptr || ct->cs->hooks.func_keepalive == nullptr || ct->cs->keepalive == 0)
        return;
    time_t now = ct->now.monotonic.tv_sec;
    if (now < cc->lastop.load() + ct->cs->keepalive || cc->instance >= ct->cs->persistent_instances)
        return;
    ct->cs->hooks.func_keepalive(ct);
    cc->lastop = now;
}

// --- loop steps ----------------------------------------------------------------------

int connector_should_disconnect(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if ((ct->cc_flags & (CC_REFRESH | CC_WRITER_PAUSED | CC_READER_PAUSED)) != 0) {
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::DONT_DISCONNECT, "connector_should_disconnect",
             cc->nameno, ct->state, ct->reader_state, ct->cc_flags);
        return 0;
    }
    if (!up(ct)) return 0;
    // Answers to a peer that never logged in are refusals: they do not keep
    // its session.
    if (login_overdue(ct, "connector_should_disconnect")) return 1;
    if (unbind_wait_over(ct)) return 1;
    const ct_end_t end = ct_session_end(ct);
    if (end.action == CT_END_AWAIT) return 0;
    if (end.action == CT_END_NONE && ct_ops_outstanding(ct) != 0) return 0;
    const bool leaving = (proxy_flags(cc) & PROXY_F_LEAVING) != 0;
    // A proxied session is left to its pairing: its bounce, forced close
    // and idle time-out end it once nothing is outstanding.
    const bool proxied = ct->proxy_state != PROXY_FREE;
    if (end.action == CT_END_NONE && !leaving && !proxied) return 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::SHOULD_DISCONNECT, "connector_should_disconnect",
         cc->nameno, ct->state, ct->cc_flags, ct->proxy_state, proxy_flags(cc));
    // A leaving client whose unbind waits for its partners' log-out stays
    // until that answer is written.
    if (leaving && (!is_incoming(ct) || proxy_logout_pending(cc) == 0)) return 1;
    if (end.action != CT_END_NONE) {
        ct_log_end(ct, end, "connector_timedout");
        return 1;
    }
    return proxied ? connector_timedout(ct) : 0;
}

int connector_logout_outgoing(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (is_incoming(ct) || ct->state != ZUVTHREADSTATE_BOUND) return 0;
    const int pflags = proxy_flags(cc);
    if ((pflags & PROXY_F_LOGGED_OUT) != 0) return 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::LOGOUT, "connector_logout_outgoing", cc->nameno);
    if (ct->cs == nullptr || ct->cs->hooks.func_logout == nullptr) {
        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
        return 0;
    }
    // A raw partner's log-out is its client's own unbind, relayed as is.
    int rc = (pflags & PROXY_F_RAW) != 0 ? 0 : ct->cs->hooks.func_logout(ct);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::AFTER_LOGOUT, "connector_logout_outgoing", cc->nameno, rc,
         ct->proxy_state, proxy_flags(cc));
    if (in_proxy_session(cc)) {
        get_timing_tv(&t_unbind_sent);
        cc_setproxyflag(cc, PROXY_F_LOGGED_OUT);
        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    } else if (rc == -2) {
        cc_setidle(cc);
    } else {
        cc_clearflags(cc, CC_END_READER);
        // Logged out: nothing more is sent on the session, and the next
        // decision closes it once the logout's answer is in (or expired)
        // instead of logging out again.
        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    }
    return 1;
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak) {
    connectorchild_t *cc = ct->cc;
    *dobreak = 0;
    if (connector_should_disconnect(ct) == 0) return 0;
    if (connector_logout_outgoing(ct) != 0 || unbind_client(ct)) return 1;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::DISCONNECTING, "connector_disconnect_if_needed",
         cc->nameno, ct->cs != nullptr ? ct->cs->idletimeout : 0);
    bool serial = ct->cs != nullptr && ct->cs->conntype == CONNECTOR_CONNTYPE_SERIAL;
    if (is_incoming(ct) && connector_isconnected(cc) != 0) {
        cc_setreaderstate(cc, ZUVTHREADSTATE_IDLE);
        *dobreak = 1;
        return 1;
    }
    if (!is_incoming(ct) || !serial) {
        int was = cc_clearflags(cc, CC_END_READER);
        connector_gentleclose(cc);
        // A session its reader ended was paced there, as a lost link; the
        // read this close cut off is no lost link.
        if ((was & CC_END_READER) == 0) {
            forget_cut_read(cc);
            ct_pace_end(cc, nullptr, CT_ENDED_CUT, "connector_disconnect_if_needed");
        }
        const bool leaving = (proxy_flags(cc) & PROXY_F_LEAVING) != 0;
        if (leaving) {
            forget_cut_read(cc);
            *dobreak = 1;
            return 1;
        }
    } else {
        cc_setidle(cc);
    }
    cc_clearflags(cc, CC_BOUNCE);
    return 1;
}

int connector_handle_expired(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG2, sessions_msg::ENTER, "connector_handle_expired", cc->nameno);
    if (ct_count_expired(ct) == 0) return 0;
    if (cc_getproxystate(cc) != PROXY_FREE) return 0;
    const ct_end_t end = ct_session_end(ct);
    if (end.reason == CT_END_EXPIRED) {
        cc->nexpired = 0;
        connector_gentleclose(cc);
        // The expiry is how the session ended: the read its close cut off
        // is no lost link.
        forget_cut_read(cc);
        ct_pace_end(cc, nullptr, CT_ENDED_EXPIRED, "connector_handle_expired");
    }
    return 1;
}

namespace {

// Whether the session as last snapshotted may write a message: logged in,
// not bound for the other direction only, the connector not on hold.
bool session_may_send(const connectorthread_t *ct) {
    const bool incoming = is_incoming(ct);
    if (ct->state != ZUVTHREADSTATE_BOUND) return false;
    if (!incoming && ct->bindtype == BINDTYPE_RX) return false;
    if (incoming && ct->bindtype == BINDTYPE_TX) return false;
    return (ct->connector_flags[0] & CONNECTOR_F0_HOLD) == 0;
}

// Whether the session may take anything new from its queue: not once it is
// to end (ct_session_end), the reason logged under `where`. A proxied
// session is left to its pairing's end but takes nothing while it is
// bounced, its connector forced closed or (going out) a stop has begun.
bool may_take(const connectorthread_t *ct, const char *where) {
    const ct_end_t end = ct_session_end(ct);
    ct_end_reason_t why = end.action != CT_END_NONE ? end.reason : CT_END_REASON_NONE;
    if (why == CT_END_REASON_NONE && ct->proxy_state != PROXY_FREE) {
        if ((ct->cc_flags & CC_BOUNCE) != 0)
            why = CT_END_BOUNCE;
        else if (forced_closed(ct))
            why = CT_END_FORCED_CLOSE;
        else if (ct_outgoing_stopping(ct) != 0)
            why = CT_END_STOP;
    }
    const char *text = nullptr;
    switch (why) {
        case CT_END_REASON_NONE:
            return true;
        case CT_END_STOP:
            text = sessions_msg::STOPPING;
            break;
        case CT_END_REFRESH:
        case CT_END_BOUNCE:
            text = sessions_msg::BOUNCING;
            break;
        case CT_END_FORCED_CLOSE:
            text = sessions_msg::FORCED_CLOSE;
            break;
        case CT_END_REMOVED:
            text = sessions_msg::REMOVED;
            break;
        case CT_END_SURPLUS:
            text = sessions_msg::SURPLUS;
            break;
        default:
            break;
    }
    if (text != nullptr) xlog(LOGC | XLOG_DEBUG2, text, where, ct->cc->nameno);
    return false;
}

// Entries taken at one wake-up beyond the first, at most.
constexpr int GATHER_MAX = 63;

// Whether entries ready together may go out in one write: not when a send
// limiter or a delay between messages spaces every message, nor for mail
// domains (each entry may need its own connection) or a raw proxy.
bool may_gather(const connectorthread_t *ct) {
    const connector_settings_t *cs = ct->cs;
    if (cs == nullptr || cs->throttle != nullptr || cs->msgdelay > 0) return false;
    if ((ct->connector_flags[0] & CONNECTOR_F0_MX) != 0) return false;
    return (proxy_flags(ct->cc) & PROXY_F_RAW) == 0;
}

void send_taken(connectorthread_t *ct, QE *qe, bool gathered) {
    connectorchild_t *cc = ct->cc;
    int event = CONNECTOR_EVENT_SEND;
    vbuf_t err;
    vbuf_init0(&err);
    int rc = gathered ? connector_send_gathered(ct, qe, &event, &err)
                      : connector_send(ct, qe, &event, &err);
    if (rc != 0) {
        connector_send_failed(cc, qe, QSP_SMSCOP_BEFORESEND, event, 0, rc,
                              vbuf_length(&err) > 0 ? vbuf_tostring(&err) : nullptr);
    } else {
        mutex_lock(cc->pending_messages_lock);
        int n = pbuf_size(cc->pending_messages);
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::PENDING, "ct_send_qe", cc->nameno,
             ct->pending_messages, n);
        ct->pending_messages = n;
        mutex_unlock(cc->pending_messages_lock);
    }
    vbuf_freeptr(&err);
}

// The entries ready now, up to the free window, join the one just taken:
// the window step then writes them together, so one wake-up and one write
// serve them all. Taking without waiting leaves the wake-up flag to the
// next pass's wait. The counts are read once: only this thread writes, so
// the room only shrinks by what it lists here (send_taken keeps
// pending_messages), and answers arriving meanwhile are room for the next
// pass. Whether the session may send was decided for the first entry.
void gather_ready(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    const int maxpending = ct->opsmaxpending;
    ct_update2(ct, CT_UPDATE_COUNTS);
    const int listed_before = ct->pending_messages;
    const int room = connector_window_room(ct);
    for (int n = 0; n < GATHER_MAX; n++) {
        if (ct->pending_messages - listed_before >= room) return;
        if (maxpending > 0 && ct->pending_messages + ct->opssent >= maxpending) return;
        struct timeval left = held_for(cc->connector);
        if (left.tv_sec > 0 || left.tv_usec > 0) return;
        ct_update2(ct, 0);
        QE *qe = ct_getqeorwait(ct, 0, nullptr);
        if (qe == nullptr) return;
        send_taken(ct, qe, true);
    }
}

}  // namespace

int connector_queue_message(connectorthread_t *ct, int *docontinue) {
    connectorchild_t *cc = ct->cc;
    *docontinue = 0;
    bool allowed = may_take(ct, "connector_queue_message");
    ct_update(ct);
    int maxpending = ct->opsmaxpending;
    if (allowed && (proxy_flags(cc) & PROXY_F_RAW) == 0 && maxpending > 0 &&
        ct->pending_messages + ct->opssent >= maxpending) {
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::MAXPENDING, "connector_queue_message", cc->nameno,
             ct->pending_messages, ct->opssent, maxpending);
        allowed = false;
    }
    xlog(LOGC | XLOG_DEBUG2, sessions_msg::PROXY_STATE, "connector_queue_message", cc->nameno,
         ct->proxy_state, proxy_flags(cc), ct->state == ZUVTHREADSTATE_BOUND ? "yes" : "no",
         static_cast<int>(ct->bindtype));
    if (allowed) allowed = session_may_send(ct);
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    if (allowed) {
        qe = cc_swap_qe(cc, nullptr);
        if (qe == nullptr) {
            struct timeval left = held_for(cc->connector);
            if (left.tv_sec > 0 || left.tv_usec > 0) {
                xlog(LOGC | XLOG_DEBUG2, sessions_msg::ON_HOLD, "connector_queue_message",
                     cc->nameno, static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
                allowed = false;
            }
        }
    }
    if (qe == nullptr) {
        qe = ct_takeorwait(ct, allowed ? QM_WAIT : QM_WAIT | QM_WAIT_ONLY, &domain);
        if (qe == nullptr) return 0;
        // The wait may outlast the decision above: a session that lost its
        // login or was bound for receiving only meanwhile sends nothing, and
        // the entry goes back to the queue, untried, for another instance
        // (or the next start).
        ct_update(ct);
        if (!session_may_send(ct) || !may_take(ct, "connector_queue_message")) {
            connector_giveback(cc, qe);
            return 0;
        }
    }
    if ((ct->connector_flags[0] & CONNECTOR_F0_MX) != 0) {
        cc_swap_qe(cc, qe);
        if (connector_usedomain(ct, domain) < 0) {
            *docontinue = 1;
            return 0;
        }
        qe = cc_swap_qe(cc, nullptr);
        if (qe == nullptr) return 0;
    }
    const bool gather = may_gather(ct);
    send_taken(ct, qe, gather);
    if (gather) gather_ready(ct);
    return 1;
}

void ct_send_qe(connectorthread_t *ct, QE *qe) {
    send_taken(ct, qe, false);
}

int connector_send_all_messages(connectorthread_t *ct, int *do_break) {
    connectorchild_t *cc = ct->cc;
    ct_update2(ct, CT_UPDATE_COUNTS);
    int window = ct->opsmaxoutstanding;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::SEND_ALL, "connector_send_all_messages", cc->nameno,
         ct->opssent, window);
    if (ct->pending_messages == 0) return 0;
    // A session that is to end writes nothing it has not begun: an entry of
    // which no unit went out goes back to its queue untried, all its units
    // together. One begun keeps its other units, which follow: sent again,
    // its first units would reach the centre twice.
    if (ct->proxy_state == PROXY_FREE && ct_session_end(ct).action != CT_END_NONE &&
        cc_giveback_unwritten(cc) > 0) {
        ct_update2(ct, CT_UPDATE_COUNTS);
        if (ct->pending_messages == 0) return 0;
    }
    // An answer is on the reply list before its entry can be taken by any
    // instance, so the replies counted after this pass took its entries
    // hold every answer those entries (or the reports of them) depend on:
    // written first, a report never overtakes the answer that gave its
    // client the message id.
    if (ct->pending_replies > 0) connector_send_replies(ct);
    if ((ct->connector_flags[1] & CONNECTOR_F1_WINDOW_AUTO) == 0 && window > 0 &&
        ct->opssent >= window)
        return -1;
    int close = 0;
    int before = ct->pending_messages;
    int left = connector_send_window(ct, &close);
    ct->pending_messages = left;
    if (close != 0) *do_break = 1;
    return left < before ? 1 : 0;
}

// --- the connect decision ----------------------------------------------------------------

int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak) {
    connectorchild_t *cc = ct->cc;
    (void)isidle;
    if (is_incoming(ct) || up(ct) || forced_closed(ct)) return 0;
    xlog(LOGC | XLOG_DEBUG, sessions_msg::ENTER, "connector_connect_if_needed", cc->nameno);
    *dobreak = 0;
    connector_clearcurrent(cc, nullptr);
    if ((proxy_flags(cc) & 0x180) != 0 || (ct->cc_flags & CC_END_READER) != 0) {
        mutex_lock(cc->threadlock);
        cc->proxy_state = PROXY_FREE;
        mutex_unlock(cc->threadlock);
        *dobreak = 1;
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::DISCONNECT_NOW, "connector_connect_if_needed",
             cc->nameno);
        return 1;
    }
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    const int pstate = cc_getproxystate(cc);
    const bool stopping = ct_outgoing_stopping(ct) != 0;
    if (stopping || ct_outgoing_refreshing(ct) != 0) {
        xlog(LOGC | XLOG_DEBUG2,
             stopping ? sessions_msg::NO_CONNECT_STOPPING : sessions_msg::NO_CONNECT_REFRESHING,
             "connector_connect_if_needed", cc->nameno);
        // A partner reserved for a client leaves it: its login is refused
        // now rather than at its bind deadline. Any other waits for the
        // terminate pass, or parks for the refresh and connects once released.
        if (stopping && pstate != PROXY_FREE) {
            *dobreak = 1;
            return 1;
        }
        begin_connect_due();
        wait_for_next(ct);
        return 1;
    }
    if (pstate == PROXY_CONNECTED || pstate == PROXY_SLAVE) {
        // A partner whose session for its client is gone: the pairing ends
        // with it rather than a new session opening for nobody.
        *dobreak = 1;
        return 1;
    }
    if (pstate == PROXY_CONNECTING && proxy_login_stored(cc) == 0) {
        // Reserved, and its client's login not yet relayed: a connect
        // failing now would find no login to refuse, and the client would
        // be closed without an answer. Relaying the login wakes it.
        zuvcond_lock(cc->cond);
        if (!cc->work_signalled.exchange(false)) zuvcond_wait(cc->cond, 100);
        zuvcond_unlock(cc->cond);
        return 1;
    }
    // A partner reserved for a client connects at once, with or without
    // anything queued.
    if (pstate == PROXY_FREE && connector_should_connect_now(ct, &qe, &domain) == 0) {
        wait_for_next(ct);
        return 1;
    }
    if (qe != nullptr) {
        cc_swap_qe(cc, qe);
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::SET_QE, "connector_connect_if_needed", cc->nameno,
             static_cast<void *>(qe), qe_id_s(qe), qe->flags);
    }
    if (connector_usedomain(ct, domain) == 0 && connector_connect_ct(ct) != 0 &&
        pstate == PROXY_CONNECTING) {
        // A partner that could not connect leaves its client, whose login
        // is refused at once instead of at its bind deadline.
        proxy_disconnect_me(cc);
        *dobreak = 1;
    }
    return 1;
}

int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain) {
    connectorchild_t *cc = ct->cc;
    struct timeval now = begin_connect_due();
    struct timeval left = held_for(cc->connector);
    if (left.tv_sec > 0 || left.tv_usec > 0) {
        tv_add(&now, &left);
        connect_due_at_most(now);
        return 0;
    }
    int persistent = ct->cs != nullptr ? ct->cs->persistent_instances : 0;
    if (cc->instance < persistent && (ct->connector_flags[0] & CONNECTOR_F0_STATIC) != 0) return 1;
    if (ct->cs != nullptr && ct->cs->mode == MODE_RX) return 0;
    // The queue lowers the due time to the first entry held until later.
    struct timeval qnow = ct->now.realtime;
    qnow.tv_sec -= get_time_offset();
    QE *found = connector_getqeorwait(cc, 0, domain, &qnow, ct->connector_flags, &t_connect_due);
    if (found != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::FOUND_QE, "connector_should_connect_now", cc->nameno,
             qe_id_s(found), static_cast<void *>(found));
        *qe = found;
        return 1;
    }
    if (ct->pending_messages == 0 && ct->pending_replies == 0)
        return check_pollreceive(ct, 1, nullptr);
    return 1;
}

int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain) {
    connectorchild_t *cc = ct->cc;
    if ((ct->connector_flags[0] & CONNECTOR_F0_MX) == 0) return 0;
    if (domain != nullptr && domain != cc->domaininfo) {
        xlog(LOGC | XLOG_DEBUG, sessions_msg::SWITCH_DOMAIN, "connector_usedomain", cc->nameno,
             domain->domainname != nullptr ? domain->domainname : "");
        if (up(ct)) {
            connector_logout_outgoing(ct);
            connector_gentleclose(cc);
        }
        cc->domaininfo = domain;
        return 0;
    }
    if (cc->domaininfo != nullptr) return 0;
    connector_failcurrent(cc);
    return -1;
}

int connector_maxfailsleep(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (ct->state != ZUVTHREADSTATE_ERROR) return 0;
    time_t now = ct->now.monotonic.tv_sec;
    xlog(LOGC | XLOG_DEBUG2, sessions_msg::MAXFAILEDTIME, "connector_maxfailsleep", cc->nameno,
         static_cast<long>(cc->maxfailedtime), static_cast<long>(now),
         static_cast<long>(cc->maxfailedtime - now));
    if (now < cc->maxfailedtime) {
        cc_pause_ms(cc, sessions_timing.backoff_step_ms);
        return 1;
    }
    cc_clear_error(cc);
    cc_setstate(cc, ZUVTHREADSTATE_IDLE);
    return 0;
}

}  // extern "C"
