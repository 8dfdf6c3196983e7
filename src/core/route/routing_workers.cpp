// routing_workers: route workers of connectors whose plug-ins hook routing,
// the loop of ROUTE connectors, hold, pre-split of submitted messages and
// the inbound throttle check.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connaddr.h"
#include "core/connector/connplugin.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/send/retry.h"
#include "core/route/routing.h"
#include "core/user/usersession.h"
#include "foundation/listtype.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "policy/throttling.h"
#include "message/udh.h"
#include "policy/accesstype.h"
#include "store/qestore.h"

routing_timing_t routing_timing = {1000, 100, nullptr, 1000};

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
namespace rm = routing_msg;

constexpr int CONNECTOR_F1_PRE_SPLIT = 0x2000;

void pause_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool must_end(connectorchild_t *cc) {
    return (cc_getflags(cc) & CC_TERMINATE) != 0 ||
           (connector_getflags(cc->connector, 1) & CONNECTOR_F1_REMOVED) != 0;
}

void wait_for_start() {
    if (startlock == nullptr) return;
    mutex_lock(startlock);
    mutex_unlock(startlock);
}

}  // namespace

extern "C" {

int connector_routeworker(void *arg, zuvthread_t *) {
    auto *cc = static_cast<connectorchild_t *>(arg);
    xlog(LOGC | XLOG_DEBUG, rm::WORKER_ENTER, __func__, nameno(cc));
    wait_for_start();
    connector_t *c = cc->connector;
    while (!must_end(cc)) {
        auto *qe =
            c->unrouted != nullptr ? static_cast<QE *>(list_extractfirst(c->unrouted)) : nullptr;
        if (qe == nullptr) {
            if (c->unrouted != nullptr)
                list_timedwait(c->unrouted, routing_timing.routeworker_wait_ms);
            else
                pause_ms(routing_timing.routeworker_wait_ms);
            continue;
        }
        xlog(LOGC | XLOG_DEBUG2, rm::WORKER_ROUTING, __func__, nameno(cc), qe_id_s(qe));
        connector_plugin(cc, PLUGIN_FUNC_BEFORE_ROUTE, qe, nullptr);
        const bool report = qe_option_getint(qe, QSP_KW_MSGTYPE, 1) == QSP_MSGTYPE_DLR;
        connector_doroute2(cc, qe, report ? DOROUTE_FLAGS_DLR : DOROUTE_FLAGS_MESSAGE, nullptr);
    }
    xlog(LOGC | XLOG_DEBUG, rm::WORKER_EXIT, __func__, nameno(cc));
    // The last touch of the instance: from here it may be freed.
    cc->routeworker_running = false;
    return 1;
}

void router_serve(connectorchild_t *cc) {
    xlog(LOGC | XLOG_DEBUG, rm::ROUTER_ENTER, __func__, nameno(cc));
    wait_for_start();
    connectorthread_t *ct = connectorthread_create(cc, 0);
    bool inuse = false;
    for (;;) {
        ct_update(ct);
        if (ct_early_exit(ct, 1) != 0) break;
        if (connector_blocked(cc, nullptr) != 0) {
            ct_getqeorwait(ct, QM_WAIT | QM_WAIT_ONLY, nullptr);
            continue;
        }
        QE *qe = ct_getqeorwait(ct, QM_WAIT, nullptr);
        if (qe == nullptr) {
            if (inuse) {
                cc_setstate(cc, ZUVTHREADSTATE_IDLE);
                cc_unregister_instance(cc);
                inuse = false;
            }
            continue;
        }
        if (!inuse) {
            cc_setstate(cc, ZUVTHREADSTATE_BOUND);
            cc_register_instance(cc);
            inuse = true;
        }
        // Its own ROUTE would send it straight back here.
        qe_option_delete(qe, QSP_KW_ROUTE);
        if (connector_plugin_before_send2(cc, qe) != 0) {
            connector_clearcurrent(cc, qe);
            continue;
        }
        connector_queue_delete(cc, qe);
        connector_clearcurrent(cc, qe);
        // The intake takes over what it is given, also when it refuses; it
        // gets a copy with the same id, so a refused entry is still here to
        // be retried (a full queue) or ended with its report.
        QE *copy = qe_duplicate(qe);
        copy->id_private = qe->id_private;
        memcpy(copy->id_s, qe->id_s, sizeof copy->id_s);
        copy->flags &= ~QE_STORED_FLAGS;
        qe_option_delete(copy, QSP_KW_ROUTE);  // a copy brings deleted slots back
        const int rc = connector_handle_received(cc, copy, nullptr, nullptr);
        if (rc == 0) {
            qe_free2(qe, 0);  // the stored record is the copy's now
        } else if (rc == 17) {
            // Full targets: the entry waits here for a later pass, held
            // briefly so the loop does not spin on it.
            const struct timeval hold = {routing_timing.full_hold_ms / 1000,
                                         (routing_timing.full_hold_ms % 1000) * 1000};
            connector_retryqe_delay(cc, qe, &hold);
        } else {
            xlog(LOGC | XLOG_INFO, rm::ROUTER_REJECTED, __func__, nameno(cc), qe_id_s(qe), rc);
            connector_terminateqe2(cc, qe, CONNECTOR_EVENT_REJECT, 0, QSP_STATUS_REJECTED, rc,
                                   nullptr);
        }
        if (ct->cs != nullptr && ct->cs->msgdelay > 0) pause_ms(ct->cs->msgdelay);
    }
    cc_setstate(cc, ZUVTHREADSTATE_IDLE);
    if (inuse) cc_unregister_instance(cc);
    xlog(LOGC | XLOG_DEBUG, rm::ROUTER_EXIT, __func__, nameno(cc));
    connectorthread_free(ct);
}

void connector_hold(connectorchild_t *cc, connector_t *c, int hold) {
    if (c == nullptr && cc != nullptr) c = cc->connector;
    if (c == nullptr) return;
    bool wake = false;
    mutex_lock(c->flaglock);
    if (hold != 0) {
        if ((c->flags & CONNECTOR_F0_HOLD) == 0) {
            c->flags |= CONNECTOR_F0_HOLD;
            xlog(LOGC | XLOG_DEBUG2, rm::HOLD_ON, __func__, nameno(cc), c->name);
        }
    } else if ((c->flags & CONNECTOR_F0_HOLD) != 0) {
        c->flags &= ~CONNECTOR_F0_HOLD;
        xlog(LOGC | XLOG_DEBUG2, rm::HOLD_OFF, __func__, nameno(cc), c->name);
        wake = true;
    }
    mutex_unlock(c->flaglock);
    // Entries wait in the queue: wake the instances once the flag is off.
    if (wake) connector_wakeup(c, 0);
}

int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                                pbuf_t *qes, int *event) {
    if (qe == nullptr || qes == nullptr) return 0;
    if (cc == nullptr || (connector_getflags(cc->connector, 1) & CONNECTOR_F1_PRE_SPLIT) == 0) {
        pbuf_append(qes, qe);
        return 0;
    }
    pbuf_t *pdus = pbuf_create(4, 4, PBUF_NOFREE);
    int rc = connector_split(cc, pdus, qe, event);
    const int n = pbuf_size(pdus);
    if (rc == 0) {
        xlog(LOGC | XLOG_DEBUG2, rm::SPLIT_PDUS, __func__, nameno(cc), n);
        // Every copy is taken before the submitted message changes.
        std::vector<QE *> parts;
        for (int i = 0; i + 1 < n; i++) {
            QE *copy = qe_duplicate(qe);
            connector_setformattedaddresses(cc, copy, sourceaddr, destaddr);
            parts.push_back(copy);
        }
        parts.push_back(qe);
        for (int i = 0; i < n; i++) {
            auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
            QE *part = parts[i];
            part->id_private = 0;
            part->id_s[0] = '\0';
            qe_option_replace2(part, QSP_KW_MESSAGE, vbuf_tostring(&pdu->msg),
                               vbuf_length(&pdu->msg));
            qe_option_replaceint(part, QSP_KW_CHARCODE, pdu->charcode);
            udh_free(part->udh);
            part->udh = pdu->udh;
            pdu->udh = nullptr;
            xlog(LOGC | XLOG_DEBUG2, rm::SPLIT_PART, __func__, nameno(cc), i,
                 vbuf_length(&pdu->msg));
            pbuf_append(qes, part);
        }
    }
    for (int i = 0; i < n; i++) qepdu_free(static_cast<qepdu_t *>(pbuf_getat(pdus, i)));
    pbuf_free(pdus);
    return rc;
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, int *event) {
    int rc = connector_pre_split_to_pbuf(cc, qe, sourceaddr, destaddr, qes, event);
    if (rc != 0) return rc;
    const int n = pbuf_size(qes);
    xlog(LOGC | XLOG_DEBUG2, rm::SPLIT_BECAME, __func__, nameno(cc), n);
    return access_checkcredit_for_pdus(cc, n, nullptr);
}

int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result) {
    const time_t now = xgetsecs2(nullptr);
    int v = throttling_check(nullptr, qe, 1, now, result);
    if (v != THROTTLING_PASS) return v;
    if (cc != nullptr && cc->connector != nullptr) {
        connector_settings_ref cs(cc->connector);
        if (cs) v = throttling_check_list(cs->throttle_in, qe, 1, now, result);
        if (v != THROTTLING_PASS) return v;
        // Then the THROTTLE section the logged-in user names (a re-read of
        // a table user's row may replace the name: a copy).
        std::string own;
        cc_read_au(cc, [&](const accessuser_t *au) {
            if (au->throttle_name != nullptr) own = au->throttle_name;
        });
        if (!own.empty()) v = throttling_check(own.c_str(), qe, 1, now, result);
        if (v != THROTTLING_PASS) return v;
    }
    // A refusal answers at once; only a passing message waits out a delay.
    for (int left = result != nullptr ? result->delay : 0; left > 0; left--) {
        if (cc != nullptr && connector_shouldterminate(cc) != 0) return 1;
        pause_ms(routing_timing.throttle_step_ms);
    }
    if (cc != nullptr && result != nullptr && result->delay > 0 &&
        connector_shouldterminate(cc) != 0)
        return 1;
    return THROTTLING_PASS;
}

}  // extern "C"
