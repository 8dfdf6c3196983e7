// queues_expire: how entries leave a connector queue other than by being
// sent: expiry, another try after a failure (with failover and rerouting),
// the move of a whole queue off a failed or removed connector, and the
// return of an instance's work when its connection ends.
//
// Every path here takes an entry out of wherever it was (a list under
// queuelock, an instance's records) before it queues, retries or ends it,
// so the entry is in one place at any time and is ended at most once.
#include <sched.h>
#include <sys/time.h>

#include <climits>
#include <string>
#include <vector>

#include "core/connector/upcalls.h"
#include "core/connector/connplugin.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/connector/svcjournal.h"
#include "config/settings.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "store/qestore.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr time_t NO_EXPIRY = 2147483647;
constexpr int PLUGIN_AFTER_SEND = 3;
constexpr int MESSAGEMODE_SINGLESHOT = 2;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *cname(connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
}

bool removed(connector_t *c) {
    return (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0;
}

void collect_connector(connector_t *c, void *arg) {
    static_cast<std::vector<connector_t *> *>(arg)->push_back(c);
}

// Every list of a connector. Caller holds queuelock.
void collect_list(void *value, void *arg) {
    static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(value));
}

std::vector<list_t *> lists_locked(connector_t *c) {
    std::vector<list_t *> lists;
    tree_foreach(c->queues, collect_list, &lists);
    return lists;
}

// Selector of the expiry pass: an entry whose expiry lies before now goes;
// a later one lowers next. An expiry equal to now is not due yet.
int select_expired(void *item, void *arg) {
    auto *info = static_cast<expire_info_t *>(arg);
    time_t at = qe_expire_at(static_cast<QE *>(item));
    if (at <= 0) return 0;
    if (at < info->now) return 1;
    if (at < info->next) info->next = at;
    return 0;
}

int select_all(void *, void *) {
    return 1;
}

void append_all(pbuf_t *to, pbuf_t *from) {
    for (int i = 0; i < pbuf_size(from); i++) pbuf_append(to, pbuf_getat(from, i));
    pbuf_free(from);
}

// Waits until no response handler of the instance can still reach the
// entry (its records are withdrawn already): none is between taking a
// record and locking the entry, and none holds the entry's lock.
void response_barrier(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr) return;
    while (cc->responses_in_flight.load() > 0) sched_yield();
    qe_lock(qe);
    qe_unlock(qe, nullptr);
}

void clear_trn(connectorchild_t *cc, int trn) {
    connector_func_clear_trn_t f = nullptr;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) f = cs->hooks.func_clear_trn;
    }
    if (f != nullptr) f(cc, trn);
}

void add_once(std::vector<QE *> &v, QE *qe) {
    for (QE *e : v)
        if (e == qe) return;
    v.push_back(qe);
}

void remove_from(std::vector<QE *> &v, QE *qe) {
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == qe) {
            v.erase(it);
            return;
        }
}

bool contains(const std::vector<QE *> &v, QE *qe) {
    for (QE *e : v)
        if (e == qe) return true;
    return false;
}

void expire_connector(connector_t *c, time_t now, int *total) {
    mutex_lock(c->expire_at_lock);
    bool due = now >= c->expire_at;
    // Queueing during the scan lowers the mark below; what the scan finds
    // is merged in afterwards, so neither side's earliest time is lost.
    if (due) c->expire_at = NO_EXPIRY;
    mutex_unlock(c->expire_at_lock);
    if (!due) return;
    expire_info_t info{now, NO_EXPIRY, pbuf_create(16, 0, PBUF_NOFREE), c};
    mutex_lock(c->queuelock);
    for (list_t *l : lists_locked(c)) {
        pbuf_t *got = list_extractall(l, select_expired, &info);
        if (got != nullptr) append_all(info.result, got);
    }
    mutex_unlock(c->queuelock);
    mutex_lock(c->expire_at_lock);
    if (info.next < c->expire_at) c->expire_at = info.next;
    mutex_unlock(c->expire_at_lock);
    int n = pbuf_size(info.result);
    if (n > 0) {
        xlog(LOGC | XLOG_DEBUG, queues_msg::EXPIRED_FOUND, "connector_checkexpire", cname(c), n);
        connectorchild_t *dummy = connector_getdummychild(c);
        for (int i = 0; i < n; i++) {
            auto *qe = static_cast<QE *>(pbuf_getat(info.result, i));
            xlog(LOGC | XLOG_DEBUG, queues_msg::EXPIRED_ID, "connector_checkexpire", cname(c),
                 qe_id_s(qe));
            connector_terminateqe2(dummy, qe, CONNECTOR_EVENT_EXPIRE, 0, QSP_STATUS_EXPIRED, 0,
                                   nullptr);
        }
    }
    *total += n;
    pbuf_free(info.result);
}

// The route log's queued record of an entry on target.
void routelog_queued(QE *qe, connector_t *target) {
    int f3 = connector_getflags(target, 2);
    routelog_add(qe, QSP_STATUS_QUEUED, cname(target), (f3 & CONNECTOR_F2_ENABLE_MESSAGEBODY) != 0,
                 (f3 & CONNECTOR_F2_ENABLE_MESSAGEOPTION) != 0);
}

// Routes an entry as the connector named in its CONNECTOR option would:
// the target after its redirect, or none (also for a removed target).
connector_t *route_again(QE *qe) {
    const char *from_name = qe_option_get(qe, QSP_KW_CONNECTOR);
    connector_t *from = from_name != nullptr ? connector_getbyname(from_name) : nullptr;
    if (from == nullptr) return nullptr;
    return connector_route2(from, qe, 1);
}

}  // namespace

extern "C" {

// --- expiry --------------------------------------------------------------------

void connector_checkexpire(void) {
    xlog(LOGC | XLOG_DEBUG2, queues_msg::EXPIRE_ENTER, "connector_checkexpire");
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    time_t now = xgetsecs2("connector_checkexpire");
    // Connector objects live until shutdown: the registry lock is not held
    // while entries end (ending one may route a report).
    std::vector<connector_t *> all;
    connectors_foreach(collect_connector, &all);
    int total = 0;
    for (connector_t *c : all) expire_connector(c, now, &total);
    if (total > 0 && profiling_is_enabled() != 0) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, queues_msg::EXPIRING);
        vbuf_append(&op, std::to_string(total).c_str());
        vbuf_append(&op, total == 1 ? " message" : " messages");
        profiling_complete(&prof, &op);
        vbuf_freeptr(&op);
    }
    profiling_release(&prof);
}

// --- retry -----------------------------------------------------------------------

void connector_retryqe(connectorchild_t *cc, QE *qe) {
    connector_retryqe_delay(cc, qe, nullptr);
}

void connector_retryqe_delay(connectorchild_t *cc, QE *qe, const struct timeval *holddelay) {
    if (qe == nullptr) return;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // Whatever of the entry is still recorded on the instance goes first: a
    // later expiry, flush or late answer must find nothing of it.
    if (cc != nullptr) {
        cc_withdraw_qe(cc, qe);
        connector_clearcurrent(cc, qe);
    }
    struct timeval delay {};
    if (holddelay != nullptr)
        delay = *holddelay;
    else if (cc != nullptr)
        delay = cc_retry_values(cc).holddelay;
    int maxtries = 0;
    std::string failover;
    {
        connector_settings_ref cs(c);
        if (cs) {
            maxtries = cs->qemaxtries;
            if (cs->failover != nullptr) failover = cs->failover;
        }
    }
    int nparts = pbuf_size(qe->parts);
    xlog(LOGC | XLOG_DEBUG, queues_msg::RETRY, "connector_retryqe", nameno(cc), qe_id_s(qe),
         static_cast<void *>(qe), nparts, qe->tries + 1, maxtries, static_cast<long>(delay.tv_sec),
         static_cast<long>(delay.tv_usec));
    svcjournal_add("retryqe %s %s", cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-",
                   qe_id_s(qe));
    if (nparts > 0) {
        // The merged entry only carried its parts; it was never stored.
        for (int i = 0; i < nparts; i++) {
            auto *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
            if (part == nullptr) continue;
            part->flags &= ~QE_FLAG_MERGED_PART;
            connector_retryqe_delay(cc, part, &delay);
        }
        pbuf_clear(qe->parts);
        qe_free2(qe, 0);
        return;
    }
    if ((maxtries > 0 && qe->tries + 1 >= maxtries) ||
        qe_option_getint(qe, QSP_KW_MESSAGEMODE, 0) == MESSAGEMODE_SINGLESHOT ||
        qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL) == QSP_MSGTYPE_LOGIN ||
        (qe->flags & QE_FLAG_PROXY) != 0) {
        qe->post_response = nullptr;
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_FAILED, 0,
                               queues_msg::MAXTRIES_REACHED);
        return;
    }
    connector_unmerge(cc, qe);
    qe->tries++;
    connector_plugin_result(cc, PLUGIN_AFTER_SEND, qe, QSP_STATUS_EXPIRED, nullptr);
    struct timeval now;
    gettimeofday(&now, nullptr);
    timeradd(&now, &delay, &qe->holduntil);
    connector_t *target = c;
    if (!failover.empty()) {
        if (connector_t *fo = connector_getbyname(failover.c_str())) {
            connector_t *t = connector_follow_redirect(cc, fo, qe);
            target = t != nullptr ? t : fo;
            xlog(LOGC | XLOG_DEBUG, queues_msg::MOVING_FAILED_TO, "connector_retryqe", nameno(cc),
                 cname(target));
        }
    }
    if ((connector_getflags(target, 1) & CONNECTOR_F1_REROUTE_ON_FAIL) != 0) {
        int err = 0;
        connector_t *r = connector_xroute2(cc, qe, 1, &err);
        if (r != nullptr && err == 0 && !removed(r)) target = r;
    }
    if (target == nullptr) {
        // No connector to hold it (an instance without one): kept as an
        // orphan rather than lost.
        if (orphan_add_or_end(qe, persistfiles) != 0) qe_free(qe);
        return;
    }
    if (!removed(target)) {
        qe->retry_offset = connector_get_retry_offset(target);
        routelog_queued(qe, target);
    }
    // A removed connector's queue passes it on as a reroute would.
    connector_add_to_user(target, qe, persistfiles);
}

// --- failover and rerouting ---------------------------------------------------------

connector_t *connector_failover_target(connector_t *connector) {
    if (connector == nullptr) return nullptr;
    if ((connector_getflags(connector, 1) & CONNECTOR_F1_FAILOVER_ALL_TO_SELF) != 0)
        return connector;
    std::string name;
    {
        connector_settings_ref cs(connector);
        if (cs && cs->failover_all != nullptr) name = cs->failover_all;
    }
    if (name.empty()) return nullptr;
    connector_t *fo = connector_getbyname(name.c_str());
    if (fo == nullptr) {
        xlog(LOGC | XLOG_ERROR, queues_msg::INVALID_FAILOVER_ALL, "connector_failover_target",
             cname(connector), name.c_str());
        return nullptr;
    }
    std::string redirect;
    {
        connector_settings_ref cs(fo);
        if (cs && cs->redirect != nullptr) redirect = cs->redirect;
    }
    if (redirect.empty()) return fo;
    return connector_getbyname(redirect.c_str());
}

int connector_reroute_qe(QE *qe, reroute_arg_t *arg) {
    if (qe == nullptr || arg == nullptr) return 0;
    connector_t *orig = arg->origConnector;
    connector_t *fo = arg->failoverConnector;
    // A removed connector holds nothing (FAILOVER_ALL_TO_SELF on one that a
    // refresh removed names itself).
    if (fo != nullptr && removed(fo)) fo = nullptr;
    xlog(LOGC | XLOG_DEBUG2, queues_msg::REROUTE_QE, "connector_reroute_qe", qe_id_s(qe),
         static_cast<void *>(qe), fo != nullptr ? cname(fo) : "none");
    if (fo != nullptr) {
        if (fo != orig) {
            xlog(LOGC | XLOG_DEBUG, queues_msg::REROUTE_MOVING, "connector_reroute_qe", cname(orig),
                 cname(fo));
            // Selection on the failover connector sends it home again as
            // soon as the failed connector is usable.
            if (qe->preferredroute == nullptr) qe->preferredroute = pbuf_create(2, 0, PBUF_NOFREE);
            pbuf_append(qe->preferredroute, orig);
        }
        connector_add_to_user(fo, qe, persistfiles);
        return 1;
    }
    connector_t *t = route_again(qe);
    if (t == nullptr || removed(t)) return 0;
    connector_add_to_user(t, qe, persistfiles);
    return 1;
}

void connector_reroute_queue(connector_t *connector, int orphan_unknown) {
    if (connector == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, queues_msg::REROUTE_ENTER, "connector_reroute_queue", cname(connector));
    svcjournal_add("connector_reroute_queue %s %d", cname(connector), orphan_unknown);
    time_t now = get_timing_secs(nullptr);
    mutex_lock(connector->reroutelock);
    if (connector->last_reroute != 0 && now - connector->last_reroute <= QUEUE_REROUTE_GAP_SECS) {
        mutex_unlock(connector->reroutelock);
        xlog(LOGC | XLOG_DEBUG, queues_msg::REROUTE_EARLY, "connector_reroute_queue",
             cname(connector));
        return;
    }
    connector->last_reroute = now;
    mutex_unlock(connector->reroutelock);
    reroute_arg_t arg{orphan_unknown, connector, connector_failover_target(connector),
                      pbuf_create(16, 0, PBUF_NOFREE)};
    mutex_lock(connector->queuelock);
    for (list_t *l : lists_locked(connector)) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::REROUTE_LIST, "connector_reroute_queue",
             static_cast<void *>(l), list_size(l));
        pbuf_t *got = list_extractall(l, select_all, nullptr);
        if (got != nullptr) append_all(arg.to_reroute, got);
    }
    mutex_unlock(connector->queuelock);
    xlog(LOGC | XLOG_DEBUG2, queues_msg::REROUTE_UNLOCK, "connector_reroute_queue",
         static_cast<void *>(connector->queuelock), static_cast<void *>(arg.to_reroute),
         pbuf_size(arg.to_reroute));
    for (int i = 0; i < pbuf_size(arg.to_reroute); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(arg.to_reroute, i));
        if (connector_reroute_qe(qe, &arg) == 0) {
            // Without an orphan queue an entry of a connector that is only
            // closed waits in its queue for the opening; one of a removed
            // connector has no such place and ends.
            if ((orphans_getmaxsize() < 0 && !removed(connector)) || orphan_add_or_end(qe, 1) != 0)
                connector_add_to_user(connector, qe, 0);
        }
    }
    pbuf_free(arg.to_reroute);
    xlog(LOGC | XLOG_DEBUG, queues_msg::REROUTE_LEAVE, "connector_reroute_queue", cname(connector));
}

// --- end of a connection ---------------------------------------------------------------

void connector_ccops_flush(connectorchild_t *cc) {
    if (cc == nullptr) return;
    int proxy_state = cc_getproxystate(cc);
    xlog(LOGC | XLOG_DEBUG, queues_msg::FLUSH_ENTER, "connector_ccops_flush", nameno(cc),
         proxy_state);
    std::vector<QE *> busyones, failed, dropped;
    // 1. Operations encoded but never written.
    for (int l = 0; l < 2; l++) {
        mutex_t *lock = l == 0 ? cc->pending_messages_lock : cc->pending_replies_lock;
        pbuf_t *list = l == 0 ? cc->pending_messages : cc->pending_replies;
        mutex_lock(lock);
        std::vector<oppending_t *> ops;
        for (int i = 0; i < pbuf_size(list); i++)
            if (auto *op = static_cast<oppending_t *>(pbuf_getat(list, i))) ops.push_back(op);
        pbuf_clear(list);
        mutex_unlock(lock);
        for (oppending_t *op : ops) {
            xlog(LOGC | XLOG_DEBUG2, queues_msg::FLUSH_KILL_PENDING, "connector_ccops_flush",
                 nameno(cc), static_cast<long>(op->operation), op->trn,
                 static_cast<void *>(op->qepdu));
            QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
            if (qe != nullptr) {
                if (proxy_state > PROXY_FREE || (qe->flags & QE_FLAG_PROXY) != 0) {
                    add_once(dropped, qe);
                } else if (!contains(failed, qe) && !contains(busyones, qe)) {
                    xlog(LOGC | XLOG_DEBUG2, queues_msg::FLUSH_RESTORE, "connector_ccops_flush",
                         nameno(cc), qe_id_s(qe), pbuf_size(qe->parts), qe->npdusacked,
                         qe->npdusnaked);
                    connector_clearcurrent(cc, qe);
                    if (qe->npdusnaked > 0)
                        failed.push_back(qe);
                    else
                        busyones.push_back(qe);
                }
            }
            oppending_free(op);
        }
    }
    // 2. Operations written and awaiting an answer: their entries are retried
    // after the connector's retry time.
    int retrytime = 30;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) retrytime = cs->retrytime;
    }
    xlog(LOGC | XLOG_DEBUG2, queues_msg::FLUSH_WAIT_OPSSENT, "connector_ccops_flush", nameno(cc),
         static_cast<void *>(cc->opssent_lock));
    std::vector<opsent_t *> sent;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++)
        if (auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i))) sent.push_back(op);
    pbuf_clear(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    bool unanswered = false;
    for (opsent_t *op : sent) {
        QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
        if (qe != nullptr && !contains(dropped, qe)) {
            unanswered = true;
            remove_from(busyones, qe);
            add_once(failed, qe);
            connector_clearcurrent(cc, qe);
        }
        clear_trn(cc, op->trn);
        opsent_free(op);
    }
    // 3. Every record is gone: no answer can reach these entries any more.
    for (QE *qe : dropped) {
        response_barrier(cc, qe);
        connector_clearcurrent(cc, qe);
        connector_unmerge(cc, qe);
        qe_free(qe);
    }
    // An unanswered operation makes the instance's hold delay RETRYTIME; the
    // retries below use the value set here, whatever the reader sets meanwhile.
    const struct timeval unanswered_delay = {retrytime, 0};
    if (unanswered) {
        mutex_lock(cc->retrylock);
        cc->holddelay = unanswered_delay;
        mutex_unlock(cc->retrylock);
    }
    for (QE *qe : failed) {
        response_barrier(cc, qe);
        xlog(LOGC | XLOG_DEBUG2, queues_msg::FLUSH_RETRY, "connector_ccops_flush", nameno(cc),
             qe_id_s(qe), static_cast<void *>(qe));
        connector_retryqe_delay(cc, qe, unanswered ? &unanswered_delay : nullptr);
    }
    for (QE *qe : busyones) {
        response_barrier(cc, qe);
        xlog(LOGC | XLOG_DEBUG2, queues_msg::FLUSH_NOT_BUSY, "connector_ccops_flush", nameno(cc),
             qe_id_s(qe), static_cast<void *>(qe));
        connector_addqe(cc->connector, qe);
    }
    // 4.
    if (proxy_state > PROXY_FREE) connector_clear_queue(cc);
    xlog(LOGC | XLOG_DEBUG, queues_msg::FLUSH_DONE, "connector_ccops_flush", nameno(cc));
}

void connector_clear_queue(connectorchild_t *cc) {
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, queues_msg::CLEAR_ENTER, "connector_clear_queue", nameno(cc),
         connectorchild_queuesize(cc));
    for (;;) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timeval next = now;
        next.tv_sec += 1;
        QE *qe = connector_getqeorwait(cc, QM_IGNORE_HOLD, nullptr, &now, nullptr, &next);
        if (qe == nullptr) break;
        xlog(LOGC | XLOG_DEBUG2, queues_msg::CLEAR_KILL, "connector_clear_queue", nameno(cc),
             qe_id_s(qe), static_cast<void *>(qe));
        connector_clearcurrent(cc, qe);
        connector_unmerge(cc, qe);
        qe_free(qe);
    }
    xlog(LOGC | XLOG_DEBUG, queues_msg::FLUSH_DONE, "connector_clear_queue", nameno(cc));
}

}  // extern "C"
