// session_loop: starting instance threads, the serving loop and the reader.
#include "core/connector_connect.h"
#include "core/connector_send.h"
#include "core/queues.h"
#include "core/retry.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "sessions/sessions.h"

extern "C" {
const char SESSIONS_MSG_CREATING[] = "%s: %s Creating threads for %d children (%d exists)\n";
const char SESSIONS_MSG_NOT_REGISTERED[] = "%s: Connector %s could not be registered\n";
const char SESSIONS_MSG_INVALID_TYPE[] = "%s: %s Invalid type %d\n";
const char SESSIONS_MSG_READER_END[] = "%s: %s terminating, final states %d/%d flags 0x%02x\n";
const char SESSIONS_MSG_MAXEXPIRED[] = "%s: %s %d operations expired (limit %d), disconnecting\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The longest an idle session waits before it looks again.
constexpr int SERVE_WAIT_MS = 1000;
// The reader's read deadline, in tenths of a second.
constexpr int READER_DEADLINE_TENTHS = 10;

// Waits for a wake-up of the instance unless one came since the last wait
// or a stop or pause is already asked for (read under the condition's
// lock, which signallers take after setting the flag, so no wake-up is
// lost).
void wait_for_work(connectorchild_t *cc, int ms) {
    zuvcond_lock(cc->cond);
    if (!cc->work_signalled.exchange(false) &&
        (cc_getflags(cc) & (CC_TERMINATE | CC_END_READER | CC_PAUSE_WRITER)) == 0)
        zuvcond_wait(cc->cond, ms);
    zuvcond_unlock(cc->cond);
}

// The instance's current entry, else the next due one taken from the queue
// (without waiting: the loop's own wait also serves answers and the window)
// and made current.
QE *current_or_next(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    mutex_unlock(cc->queuelock);
    if (qe != nullptr) return qe;
    qe = ct_getqeorwait(ct, 0, nullptr);
    if (qe != nullptr) cc_swap_qe(cc, qe);
    return qe;
}

// Sends one entry; a refusal goes to the retry rules with the entry.
void ct_send_qe(connectorthread_t *ct, QE *qe) {
    int event = CONNECTOR_EVENT_SEND;
    vbuf_t err;
    vbuf_init0(&err);
    int rc = connector_send(ct, qe, &event, &err);
    if (rc != 0) {
        connector_clearcurrent(ct->cc, qe);
        connector_send_failed(ct->cc, qe, QSP_SMSCOP_BEFORESEND, event, 0, rc,
                              vbuf_length(&err) > 0 ? vbuf_tostring(&err) : nullptr);
    }
    vbuf_freeptr(&err);
}

// One round of the writer's work on an open session: replies first, then
// messages waiting for the window, expiry, then a new entry when the
// window has room and nothing waits. Returns 1 when it did something, -1
// when the session must close.
int serve_round(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int did = connector_send_replies(ct);
    int close = 0;
    int before = ct->pending_messages;
    int left = connector_send_window(ct, &close);
    if (close != 0) return -1;
    if (left < before) did = 1;
    int expired = connector_ccops_expired(ct);
    if (expired > 0 && cc->proxyinfo == nullptr) {
        cc->nexpired += expired;
        int limit = ct->cs != nullptr ? ct->cs->opsmaxexpired : 0;
        if (limit <= 0 || cc->nexpired >= limit) {
            xlog(LOGC | XLOG_INFO, SESSIONS_MSG_MAXEXPIRED, "connector_sms_serve", cc->nameno,
                 cc->nexpired.load(), limit);
            cc->nexpired = 0;
            return -1;
        }
        did = 1;
    }
    if (left > 0) return did;
    ct_update2(ct, CT_UPDATE_COUNTS);
    int window = ct->cs != nullptr ? ct->cs->opsmaxoutstanding : 0;
    // The adaptive window decides in the writer.
    if ((ct->connector_flags[1] & CONNECTOR_F1_WINDOW_AUTO) != 0) window = 0;
    if (window > 0 && ct->opssent >= window) return did;
    if (ct->cs == nullptr || ct->cs->hooks.func_send == nullptr) return did;
    QE *qe = current_or_next(ct);
    if (qe == nullptr) return did;
    ct_send_qe(ct, qe);
    return 1;
}

// Connects an outgoing instance that is down when there is something to
// send and the connector is not held. 1 when it did something (connected,
// or waited out part of a hold), else 0.
int connect_when_needed(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if ((ct->flags & CT_OUTGOING) == 0 || ct_should_connect(ct) == 0) return 0;
    mutex_lock(cc->queuelock);
    bool work = cc->qe != nullptr;
    mutex_unlock(cc->queuelock);
    if (!work) work = connector_queuesize(cc->connector, ct->now.monotonic.tv_sec, 0) > 0;
    if (!work) return 0;
    if (connector_blocked(cc, &ct->now.monotonic) != 0) return 1;
    connector_connect_ct(ct);
    return 1;
}

// A failure the reader marked is handled here, once, by the instance's own
// thread.
bool handle_marked_failure(connectorthread_t *ct) {
    if (ct_isfailed(ct) == 0) return false;
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->threadlock);
    int level = cc->failedlevel, event = cc->failedevent, flags = cc->failedflags;
    int status = cc->failedstatus;
    cc->failedqe = nullptr;  // a reader names no entry it could hand over
    mutex_unlock(cc->threadlock);
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    mutex_unlock(cc->queuelock);
    connector_update_and_fail(cc, qe, level, event, flags, status);
    return true;
}

}  // namespace

extern "C" void sessions_init(void) {
    connector_services.sms_serve = connector_sms_serve;
}

extern "C" void connector_start_threads(void) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_ENTER, "connector_start_threads", c->name);
        if ((connector_getflags(c, 1) & CONNECTOR_F1_ROUTEPLUGIN) != 0 && c->unrouted == nullptr)
            c->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
        mutex_lock(c->childlock);
        int exists = c->current_instances;
        mutex_unlock(c->childlock);
        xlog(LOGC | XLOG_DEBUG2, SESSIONS_MSG_CREATING, "connector_start_threads", c->name,
             c->instances.load() - exists, exists);
        int type = 0;
        {
            connector_settings_ref cs(c);
            type = cs ? cs->type : 0;
        }
        int rc = 0;
        if (type == CONNECTOR_TYPE_INCOMING)
            rc = connector_register_incoming(c);
        else if (type == CONNECTOR_TYPE_OUTGOING)
            rc = connector_register_outgoing(c);
        else {
            xlog(LOGC | XLOG_ERROR, SESSIONS_MSG_INVALID_TYPE, "connector_start_threads", c->name,
                 type);
            continue;
        }
        if (rc != 0)
            xlog(LOGC | XLOG_ERROR, SESSIONS_MSG_NOT_REGISTERED, "connector_start_threads",
                 c->name);
    }
}

extern "C" void connector_sms_serve(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    for (;;) {
        ct_update(ct);
        if (ct_is_terminating(ct) != 0 || (ct->cc_flags & CC_END_READER) != 0) break;
        connector_checkrefresh(cc, 0);
        if (handle_marked_failure(ct)) ct_update2(ct, CT_UPDATE_STATE);
        bool up = connector_state_bound_or_connected(ct->state) != 0;
        if (ct_early_exit(ct, up ? 0 : 1) != 0) break;
        if (up && ct->reader_state == ZUVTHREADSTATE_DEAD &&
            (ct->cs == nullptr || ct->cs->hooks.func_readoperation != nullptr))
            cc_start_reader(cc, connector_reader);
        int did = up ? serve_round(ct) : connect_when_needed(ct);
        if (did < 0) {
            cc_setflags(cc, CC_END_READER);
            break;
        }
        if (did == 0) wait_for_work(cc, SERVE_WAIT_MS);
    }
    cc_closereader(cc);
    // The session is over: whatever still waits for the peer goes back to
    // the queue, each entry once, and the user is logged out.
    connector_disconnect(cc);
}

extern "C" int connector_reader(void *arg, zuvthread_t *self) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    if (cc_reader_begin(cc, self) != 0) return 1;
    connectorthread_t *ct = connectorthread_create(cc, CT_READER);
    for (;;) {
        ct_update(ct);
        if (!connector_state_bound_or_connected(ct->state) || ct_is_terminating(ct) != 0 ||
            ct->reader_state == ZUVTHREADSTATE_IDLE || (ct->cc_flags & CC_END_READER) != 0)
            break;
        mutex_lock(cc->threadlock);
        cc->reader_alive_at = ct->now.monotonic.tv_sec;
        mutex_unlock(cc->threadlock);
        connector_checkrefresh(cc, 1);
        if (ct->cs == nullptr || ct->cs->hooks.func_readoperation == nullptr) break;
        deadline_t dl;
        deadline_init(READER_DEADLINE_TENTHS, &dl);
        int rc = ct->cs->hooks.func_readoperation(ct, &dl);
        if (rc == 0) {
            connector_readok(cc);
        } else if (rc == -2) {
            cc_setflags(cc, CC_END_READER);
            cc_setidle(cc);
            break;
        }
    }
    xlog(LOGC | XLOG_DEBUG, SESSIONS_MSG_READER_END, "connector_reader", cc->nameno,
         cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    connectorthread_free(ct);
    cc_reader_end(cc);
    cc_wakeup(cc, 0);
    return 1;
}
