// reader: the reader thread of an SMS-centre session, the unbind and
// failure hand-over to the writer, and the safe point of both threads (see
// sessions.h).
#include "core/queue/answerhold.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/client/proxy.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "sessions/sessions.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The read deadline, in tenths of a second: how long a reader can be in a
// read before it sees a stop request.
constexpr int READER_DEADLINE_TENTHS = 10;

// Answers the writer has yet to write, those still held for the disk too.
// The hold is read first: an answer leaves it only once it is on the
// writer's list, so read in this order none is missed in between.
int replies_due(connectorthread_t *ct) {
    int held = answer_hold_size(ct->answers);
    ct->pending_replies = cc_pending_replies(ct->cc);
    return ct->pending_replies + held;
}

// The session's link is gone: the reader ends the session and hands the
// loss to the pacing of failed attempts.
void link_lost(connectorchild_t *cc) {
    cc_setflags(cc, CC_END_READER);
    cc_setidle(cc);
    // Taken out of the slot: the writer cannot be sending it now, and it is
    // failed here exactly once.
    QE *qe = cc_swap_qe(cc, nullptr);
    ct_pace_end(cc, qe, CT_ENDED_LINK_LOST, "connector_reader");
}

void note_replies(int n) {
    int seen = sessions_counters.replies_peak.load();
    while (n > seen && !sessions_counters.replies_peak.compare_exchange_weak(seen, n)) {
    }
}

}  // namespace

extern "C" {

void ct_checkrefresh(connectorthread_t *ct, int isreader) {
    if (connector_checkrefresh(ct->cc, isreader) != 0) ct_update(ct);
}

void connector_start_reader(connectorthread_t *ct) {
    if ((ct->cc_flags & CC_END_READER) != 0 || ct->reader_state != ZUVTHREADSTATE_DEAD ||
        connector_state_bound_or_connected(ct->state) == 0)
        return;
    if (ct->cs == nullptr || ct->cs->hooks.func_readoperation == nullptr) return;
    if (cc_start_reader(ct->cc, connector_reader) == 0) ct->reader_state = ZUVTHREADSTATE_IDLE;
}

int ct_handle_unbind(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (cc->unbindreceived == 0) return 0;
    // A proxied client's unbind is answered once its partners have logged
    // out; the session lasts until then.
    if (proxy_logout_pending(cc) != 0) return 0;
    ct_update(ct);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::UNBIND, "ct_handle_unbind", cc->nameno,
         cc->unbindreceived, ct->pending_replies, ct->proxy_state, 0);
    if (replies_due(ct) == 0) {
        cc_setreaderstate(cc, ZUVTHREADSTATE_IDLE);
        cc_setbindtype(cc, BINDTYPE_RX);
        cc_setidle(cc);
        cc->unbindreceived = 0;
        connector_logout(cc);
        cc_wakeup(cc, 0);
    } else {
        // The writer writes the replies first; it is woken by their queueing.
        xpause(sessions_timing.reply_wait_ms);
    }
    return 1;
}

int connector_reader_has_failed(connectorthread_t *ct) {
    if (ct_isfailed(ct) == 0) return 0;
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->threadlock);
    QE *qe = cc->failedqe;
    int level = cc->failedlevel, event = cc->failedevent, flags = cc->failedflags,
        status = cc->failedstatus;
    cc->failedqe = nullptr;
    cc->failedstatus = 0;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::FAILED_EVENT, "connector_reader_has_failed", cc->nameno,
         event, status);
    connector_update_and_fail(cc, qe, level, event, flags, status);
    return 1;
}

int connector_reader(void *arg, zuvthread_t *self) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::READER_ENTER, "connector_reader", cc->nameno,
         static_cast<void *>(self));
    if (cc_reader_begin(cc, self) != 0) {
        cc_reader_left(cc);
        return 1;
    }
    connectorthread_t *ct = connectorthread_create(cc, CT_READER);
    ct->answers = answer_hold_create(cc);
    for (;;) {
        ct_update(ct);
        mutex_lock(cc->threadlock);
        cc->reader_alive_at = ct->now.monotonic.tv_sec;
        mutex_unlock(cc->threadlock);
        xlog(LOGC | XLOG_DEBUG2, sessions_msg::READER_STATES, "connector_reader", cc->nameno,
             ct->state, ct->reader_state);
        // A session that is to end is read on until its writer ends it
        // (CC_END_READER): the answers to what it wrote still come, those of
        // a connector a reload removed included.
        if (connector_state_bound_or_connected(ct->state) == 0 ||
            (ct->cc_flags & (CC_TERMINATE | CC_END_READER)) != 0 ||
            ct->reader_state == ZUVTHREADSTATE_IDLE)
            break;
        // The peer closed the link with nothing of it left to read: lost, as
        // when a read finds it gone, unless it asked to unbind and only left
        // before its answer (the next reader hands the unbind over).
        if (cc_socket_closed(cc)) {
            if (cc->unbindreceived == 0) link_lost(cc);
            break;
        }
        ct_checkrefresh(ct, 1);
        if ((ct->cc_flags & CC_UNBIND) != 0) {
            if (replies_due(ct) == 0) {
                xlog(LOGC | XLOG_DEBUG2, sessions_msg::BOUNCE_AFTER, "connector_reader",
                     cc->nameno);
                cc_setidle(cc);
                break;
            }
            xlog(LOGC | XLOG_DEBUG2, sessions_msg::BOUNCE_SOON, "connector_reader", cc->nameno);
            xpause(sessions_timing.reply_wait_ms);
            continue;
        }
        if (ct_handle_unbind(ct) != 0) continue;
        if (ct->cs == nullptr || ct->cs->hooks.func_readoperation == nullptr) break;
        const int due = replies_due(ct);
        note_replies(due);
        if (due >= sessions_limits.replies_max) {
            // The peer does not take its answers: read nothing more from it
            // until the writer got them out (or its write time-out ends the
            // session), so that its requests wait in its own socket.
            xlog(LOGC | XLOG_DEBUG2, sessions_msg::READER_FULL, "connector_reader", cc->nameno,
                 due);
            xpause(sessions_timing.reply_wait_ms);
            continue;
        }
        deadline_t dl;
        deadline_init(READER_DEADLINE_TENTHS, &dl);
        int rc = ct->cs->hooks.func_readoperation(ct, &dl);
        if (rc == 0) {
            ct_readok(ct);
        } else if (rc == -2) {
            link_lost(cc);
            break;
        }
    }
    // Answers not yet out are dropped (their entries stay queued); the saves
    // they wait for end before the session can be reused.
    answer_hold_free(ct->answers);
    ct->answers = nullptr;
    connectorthread_free(ct);
    cc_reader_end(cc);
    xlog(LOGC | XLOG_DEBUG, sessions_msg::READER_END, "connector_reader", cc->nameno,
         cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    cc_wakeup(cc, 0);
    // Nothing of the instance after this: a shutdown may free it now.
    cc_reader_left(cc);
    return 1;
}

}  // extern "C"
