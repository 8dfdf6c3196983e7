// connector_instance: the session slots of a connector, their states and
// flags, signals and the per-thread snapshot.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "core/send/connector_send.h"
#include "core/connector/connparse.h"
#include "core/client/proxy.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "core/route/trafficcc.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

extern "C" {
const char CC_MSG_ERROR_LIMIT[] = "%s: %s error limit interval %d maxcount %d\n";
const char CC_MSG_CREATING_CHILD[] = "%s: %s Creating child %d\n";
const char CC_MSG_PROXY_PARTNER[] = "%s: %s first proxy partner of %d is %p %s\n";
const char CC_MSG_INUSE_UP[] = "%s: %s now %d instances in use, maxinuse %d\n";
const char CC_MSG_INUSE_DOWN[] = "%s: %s now %d instances in use\n";
const char CC_MSG_STATE[] = "%s: %s state 0x%02x -> 0x%02x\n";
const char CC_MSG_READERSTATE[] = "%s: %s reader state 0x%02x -> 0x%02x\n";
const char CC_MSG_SETFLAGS[] = "%s: %s 0x%02x | 0x%02x => 0x%02x\n";
const char CC_MSG_CLEARFLAGS[] = "%s: %s 0x%02x & ~0x%02x => 0x%02x\n";
const char CC_MSG_MARK_FAIL[] = "%s: %s delaying handling event %d status %d for qe `%s'\n";
const char CC_MSG_READOK[] = "%s: %s\n";
const char CC_MSG_SIGNAL[] = "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n";
const char CC_MSG_NOT_CLOSING_PROXY[] = "%s: %s not closing outgoing proxy\n";
const char CC_MSG_BOUNCE[] = "%s: %s signalling a bounce\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int INSTANCE_ARRAY_ROOM = 10;

void set_nameno(connectorchild_t *cc) {
    vbuf_init0(&cc->namenobuf);
    vbuf_append(&cc->namenobuf, "(");
    vbuf_append(&cc->namenobuf, cc->connector != nullptr ? cc->connector->name : "<unknown>");
    char num[16];
    snprintf(num, sizeof(num), ",%d)", cc->instance);
    vbuf_append(&cc->namenobuf, num);
    cc->nameno = vbuf_tostring(&cc->namenobuf);
}

void destroy_lock(mutex_t **m) {
    mutex_destroy(*m);
    *m = nullptr;
}

}  // namespace

// --- creation and lookup ---------------------------------------------------

extern "C" connectorchild_t *connectorchild_create(connector_t *connector, int instance) {
    auto *cc = new connectorchild_t();
    cc->bindtype = -1;
    cc->instance = instance;
    cc->connector = connector;
    cc->FD = fd_create();
    // A stop ends every wait of a write for a peer that does not read, on
    // whichever thread writes (a session's writer, a reader writing its own
    // answers). Only a stop: a refresh must not cut a slow peer's stream.
    fd_set_stop(cc->FD, cc_stopping, cc);
    cc->opssent = pbuf_create(INSTANCE_ARRAY_ROOM, 0, PBUF_NOFREE);
    cc->pending_messages = pbuf_create(INSTANCE_ARRAY_ROOM, 0, PBUF_NOFREE);
    cc->pending_replies = pbuf_create(INSTANCE_ARRAY_ROOM, 0, PBUF_NOFREE);
    mutex_t **locks[] = {
        &cc->opssent_lock, &cc->pending_messages_lock, &cc->pending_replies_lock, &cc->queuelock,
        &cc->readerlock,   &cc->refreshlock,           &cc->threadlock,           &cc->trnlock,
        &cc->userlock};
    for (mutex_t **m : locks) *m = mutex_create();
    cc->retrylock = mutex_create();
    cc->proxy_state = PROXY_FREE;
    cc->cond = zuvcond_create();
    cc->qstats = qstats_create();
    cc->lastlevel = -1;
    cc->bind_op_sent = 0;
    set_nameno(cc);
    connector_settings_ref cs(connector);
    // Clients of a PROXY list and every outgoing instance (a possible
    // partner) keep coupling state.
    if (cs && (cs->proxies != nullptr || cs->type == CONNECTOR_TYPE_OUTGOING)) {
        cc->proxyinfo = proxyinfo_create();
        int f = 0;
        if (cs->proxies != nullptr) f = cs->proxies->flags & (PROXY_F_RAW | PROXY_F_MULTI);
        if (f != 0) cc_setproxyflag(cc, f);
    }
    mutex_lock(cc->trnlock);
    cc->trn = cs ? cs->first_trn : 1;
    mutex_unlock(cc->trnlock);
    if (cs && cs->error_limit_interval > 0 && cs->error_limit_maxcount > 0) {
        cc->error_limit = error_filter_create(cs->error_limit_interval, cs->error_limit_maxcount);
        xlog(LOGC | XLOG_DEBUG2, CC_MSG_ERROR_LIMIT, "connectorchild_create", cc->nameno,
             cs->error_limit_interval, cs->error_limit_maxcount);
    }
    cc->readerthreadstate = ZUVTHREADSTATE_NULL;
    cc_setreaderstate(cc, ZUVTHREADSTATE_DEAD);
    return cc;
}

// The slot is chosen and taken under one hold of the childlock: two
// threads starting instances at once never make two for one slot.
extern "C" connectorchild_t *connector_createchild_below(connector_t *connector, int limit) {
    if (connector == nullptr) return nullptr;
    mutex_lock(connector->childlock);
    int slot = 0;
    int used = pbuf_size(connector->children);
    while (slot < used && pbuf_getat(connector->children, slot) != nullptr) slot++;
    if (slot >= limit) {
        mutex_unlock(connector->childlock);
        return nullptr;
    }
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_CREATING_CHILD, "connector_createchild", connector->name, slot);
    connectorchild_t *cc = connectorchild_create(connector, slot);
    cc_setstate2(cc, ZUVTHREADSTATE_IDLE, nullptr);
    if (slot < used)
        pbuf_putat(connector->children, slot, cc);
    else
        pbuf_append(connector->children, cc);
    // A hole below the highest slot filled leaves the highest where it was.
    if (slot + 1 > connector->current_instances) connector->current_instances = slot + 1;
    mutex_unlock(connector->childlock);
    cc->info = connectorinfo_create(cc);
    cc_clear_error(cc);
    return cc;
}

extern "C" connectorchild_t *connector_createchild(connector_t *connector) {
    return connector_createchild_below(connector, INT_MAX);
}

extern "C" void connectorchild_destroy(void *p) {
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc == nullptr) return;
    xbclose(cc->FD);
    fd_free_ptr(&cc->FD);
    if (cc->plugininfo != nullptr) svcjournal_add("plugin_free %s", cc->nameno);
    destroy_lock(&cc->queuelock);
    destroy_lock(&cc->readerlock);
    destroy_lock(&cc->refreshlock);
    destroy_lock(&cc->threadlock);
    destroy_lock(&cc->userlock);
    // Operations never written go with the instance (a flush at the end of
    // each session has given their entries back to the queue).
    for (pbuf_t *list : {cc->pending_messages, cc->pending_replies})
        for (int i = 0; i < pbuf_size(list); i++)
            oppending_free(static_cast<oppending_t *>(pbuf_getat(list, i)));
    pbuf_free_ptr(&cc->pending_messages);
    pbuf_free_ptr(&cc->pending_replies);
    destroy_lock(&cc->pending_messages_lock);
    destroy_lock(&cc->pending_replies_lock);
    // Operations still awaiting an answer at shutdown go with the instance.
    for (int i = 0; i < pbuf_size(cc->opssent); i++) opsent_free(pbuf_getat(cc->opssent, i));
    pbuf_free_ptr(&cc->opssent);
    destroy_lock(&cc->opssent_lock);
    connectorinfo_free(cc->info);
    error_filter_free(cc->error_limit);
    {
        connector_settings_ref cs(cc->connector);
        if (cs && cs->hooks.func_trninfo_free != nullptr) cs->hooks.func_trninfo_free(cc);
    }
    destroy_lock(&cc->trnlock);
    destroy_lock(&cc->retrylock);
    connector_clearmyproxy(cc);
    proxyinfo_free(cc->proxyinfo);
    cc->proxyinfo = nullptr;
    csm_free(cc->csm);
    cc->csm = nullptr;
    zuvcond_free(cc->cond);
    qstats_free(cc->qstats);
    free(cc->remoteip);
    free(cc->systemid);
    free(cc->username);
    free(cc->remoteport);
    free(cc->counted_user);
    free(cc->counted_ip);
    vbuf_freeptr(&cc->inaddr.name);
    vbuf_freeptr(&cc->remoteaddr.name);
    vbuf_freeptr(&cc->namenobuf);
    delete cc;
}

extern "C" connectorchild_t *connector_getchild(connector_t *connector, int no) {
    if (connector == nullptr) return nullptr;
    mutex_lock(connector->childlock);
    connectorchild_t *cc = nullptr;
    if (no >= 0 && no < pbuf_size(connector->children))
        cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, no));
    mutex_unlock(connector->childlock);
    return cc;
}

extern "C" connectorchild_t *connector_getdummychild(connector_t *connector) {
    return connector != nullptr ? connector->dummychild : nullptr;
}

extern "C" pbuf_t *connector_get_children(connector_t *connector) {
    pbuf_t *out = pbuf_create(INSTANCE_ARRAY_ROOM, 0, PBUF_NOFREE);
    if (connector == nullptr) return out;
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        void *cc = pbuf_getat(connector->children, i);
        if (cc != nullptr) pbuf_append(out, cc);
    }
    mutex_unlock(connector->childlock);
    return out;
}

extern "C" connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc) {
    return cc != nullptr ? cc->info : nullptr;
}

// The first counterpart of the instance's coupling, looked up by number so
// that an instance that ended meanwhile reads as none.
extern "C" connectorchild_t *connector_getmyproxycc(connectorchild_t *cc) {
    if (cc == nullptr || cc->proxyinfo == nullptr) return nullptr;
    std::vector<proxyentryinfo_t> entries = proxy_entries(cc);
    connectorchild_t *partner = entries.empty() || entries[0].connector == nullptr
                                    ? nullptr
                                    : connector_getchild(entries[0].connector, entries[0].instance);
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_PROXY_PARTNER, "connector_getmyproxycc", cc->nameno,
         static_cast<int>(entries.size()), static_cast<void *>(partner),
         partner != nullptr && partner->nameno != nullptr ? partner->nameno : "none");
    return partner;
}

// --- sessions in use -------------------------------------------------------

extern "C" void cc_register_instance(connectorchild_t *cc) {
    if (cc == nullptr || cc->sessionid > 0) return;
    cc->sessionid = 1;
    connector_t *c = cc->connector;
    mutex_lock(c->registerlock);
    int inuse = ++c->inuse;
    if (inuse > c->maxinuse) c->maxinuse = inuse;
    int maxinuse = c->maxinuse;
    mutex_unlock(c->registerlock);
    xlog(LOGC | XLOG_DEBUG, CC_MSG_INUSE_UP, "connector_registerinstance", c->name, inuse,
         maxinuse);
}

extern "C" int cc_unregister_instance(connectorchild_t *cc) {
    if (cc == nullptr || cc->sessionid <= 0) return 0;
    cc->sessionid = 0;
    connector_t *c = cc->connector;
    mutex_lock(c->registerlock);
    int inuse = --c->inuse;
    mutex_unlock(c->registerlock);
    xlog(LOGC | XLOG_DEBUG, CC_MSG_INUSE_DOWN, "connector_unregisterinstance", c->name, inuse);
    return 1;
}

extern "C" void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse) {
    if (connector == nullptr) return;
    mutex_lock(connector->registerlock);
    if (inuse != nullptr) *inuse = connector->inuse;
    if (maxinuse != nullptr) *maxinuse = connector->maxinuse;
    mutex_unlock(connector->registerlock);
}

// --- state and flags -------------------------------------------------------

extern "C" thread_state_t cc_getstate(connectorchild_t *cc) {
    mutex_lock(cc->threadlock);
    thread_state_t s = cc->threadstate;
    mutex_unlock(cc->threadlock);
    return s;
}

extern "C" thread_state_t cc_getreaderstate(connectorchild_t *cc) {
    mutex_lock(cc->threadlock);
    thread_state_t s = cc->readerthreadstate;
    mutex_unlock(cc->threadlock);
    return s;
}

extern "C" int cc_getbindtype(connectorchild_t *cc) {
    mutex_lock(cc->threadlock);
    int b = cc->bindtype;
    mutex_unlock(cc->threadlock);
    return b;
}

extern "C" void cc_setbindtype(connectorchild_t *cc, int bindtype) {
    mutex_lock(cc->threadlock);
    cc->bindtype = bindtype;
    mutex_unlock(cc->threadlock);
}

extern "C" int cc_getflags(connectorchild_t *cc) {
    mutex_lock(cc->threadlock);
    int f = cc->flags;
    mutex_unlock(cc->threadlock);
    return f;
}

extern "C" void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notifyp) {
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->threadstate;
    cc->threadstate = state;
    if (state == ZUVTHREADSTATE_IDLE || state == ZUVTHREADSTATE_ERROR ||
        state == ZUVTHREADSTATE_DEAD)
        cc->flags &= ~CC_BOUNCE;
    mutex_unlock(cc->threadlock);
    if (old == state) return;
    // A login keeps the session alive as its traffic does.
    if (state == ZUVTHREADSTATE_BOUND) cc->lastop = get_timing_secs(nullptr);
    if (!(old == ZUVTHREADSTATE_NULL && state == ZUVTHREADSTATE_IDLE) && notifyp != nullptr)
        *notifyp = 1;
    xlog(LOGC | XLOG_DEBUG, CC_MSG_STATE, "cc_setstate2", cc->nameno, static_cast<int>(old),
         static_cast<int>(state));
}

extern "C" void cc_setstate(connectorchild_t *cc, thread_state_t state) {
    int notify = 0;
    cc_setstate2(cc, state, &notify);
    if (notify != 0) {
        svcjournal_add("notify %s %d", cc->nameno, static_cast<int>(state));
        notify_state_change(cc, static_cast<int>(state));
    }
}

extern "C" void cc_setreaderstate(connectorchild_t *cc, thread_state_t state) {
    mutex_lock(cc->threadlock);
    thread_state_t old = cc->readerthreadstate;
    cc->readerthreadstate = state;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG, CC_MSG_READERSTATE, "cc_setreaderstate", cc->nameno,
         static_cast<int>(old), static_cast<int>(state));
}

namespace {

// What raising flags sets off. Run after threadlock is released: aborting
// takes the handle's lock, and the state machine its own.
void flags_raised(connectorchild_t *cc, int flags) {
    if ((flags & CC_END_READER) != 0) fd_abort(cc->FD);
    if (cc->csm != nullptr) {
        if ((flags & CC_TERMINATE) != 0) {
            svcjournal_add("csm_event %s %d", cc->nameno, CSM_EVENT_TERMINATE);
            csm_handle_event(cc->csm, CSM_EV_TERMINATE, nullptr);
        } else if ((flags & (CC_BOUNCE | CC_UNBIND)) != 0) {
            svcjournal_add("csm_event %s %d", cc->nameno, CSM_EVENT_UNBIND);
            csm_handle_event(cc->csm, CSM_EV_UNBIND, nullptr);
        }
    }
}

}  // namespace

extern "C" void cc_setflags(connectorchild_t *cc, int flags) {
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags |= flags;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_SETFLAGS, "cc_setflags", cc->nameno, old, flags, now);
    flags_raised(cc, flags);
}

extern "C" int cc_clearflags(connectorchild_t *cc, int flags) {
    mutex_lock(cc->threadlock);
    int old = cc->flags;
    cc->flags &= ~flags;
    int now = cc->flags;
    mutex_unlock(cc->threadlock);
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_CLEARFLAGS, "cc_clearflags", cc->nameno, old, flags, now);
    return old;
}

extern "C" int cc_is_paused(connectorchild_t *cc) {
    return (cc_getflags(cc) & (CC_WRITER_PAUSED | CC_READER_PAUSED)) != 0;
}

extern "C" int connector_state_bound_or_connected(thread_state_t state) {
    return state == ZUVTHREADSTATE_BOUND || state == ZUVTHREADSTATE_CONNECTED;
}

extern "C" int connector_isconnected(connectorchild_t *cc) {
    return connector_state_bound_or_connected(cc_getstate(cc));
}

extern "C" int cc_isidle(connectorchild_t *cc) {
    return !connector_isconnected(cc);
}

extern "C" void cc_setidle(connectorchild_t *cc) {
    if (cc_getstate(cc) != ZUVTHREADSTATE_IDLE) cc_setstate(cc, ZUVTHREADSTATE_IDLE);
}

extern "C" int cc_pending_replies(connectorchild_t *cc) {
    mutex_lock(cc->pending_replies_lock);
    int n = pbuf_size(cc->pending_replies) + cc->replies_writing;
    mutex_unlock(cc->pending_replies_lock);
    return n;
}

extern "C" int cc_getproxystate(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    mutex_lock(cc->threadlock);
    int s = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    return s;
}

extern "C" int ct_should_connect(connectorthread_t *ct) {
    return ct->state == ZUVTHREADSTATE_IDLE || ct->state == ZUVTHREADSTATE_ERROR;
}

extern "C" int ct_isfailed(connectorthread_t *ct) {
    if ((ct->cc_flags & CC_FAILED) == 0) return 0;
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->threadlock);
    cc->flags &= ~CC_FAILED;
    ct->cc_flags = cc->flags;
    mutex_unlock(cc->threadlock);
    return 1;
}

extern "C" void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event,
                                    int status) {
    if (cc == nullptr || status == 0) return;
    xlog(LOGC | XLOG_DEBUG, CC_MSG_MARK_FAIL, "connector_mark_fail", cc->nameno, event, status,
         qe != nullptr ? "qe" : "");
    mutex_lock(cc->threadlock);
    cc->failedlevel = level;
    cc->failedevent = event;
    cc->failedflags = 0;
    cc->failedstatus = status;
    cc->failedqe = qe;
    cc->flags |= CC_FAILED;
    mutex_unlock(cc->threadlock);
}

extern "C" void connector_readok(connectorchild_t *cc) {
    mutex_lock(cc->threadlock);
    bool fresh = (cc->flags & CC_NEW_CONNECTION) != 0;
    if (fresh) {
        cc->flags &= ~CC_NEW_CONNECTION;
        cc->failedconnects = 0;
    }
    mutex_unlock(cc->threadlock);
    if (fresh) xlog(LOGC | XLOG_DEBUG2, CC_MSG_READOK, "connector_readok", cc->nameno);
}

extern "C" void cc_clear_error(connectorchild_t *cc) {
    mutex_lock(cc->retrylock);
    cc->lastlevel = -1;
    cc->lastcommand = 0;
    cc->lasterror = 0;
    mutex_unlock(cc->retrylock);
}

extern "C" void connector_thread_getstate(connectorchild_t *cc,
                                          int counts[ZUVTHREADSTATE_LAST + 1]) {
    thread_state_t s = cc_getstate(cc);
    counts[0]++;
    if (s >= 0 && s < ZUVTHREADSTATE_LAST) counts[1 + s]++;
}

// --- signals ---------------------------------------------------------------

extern "C" void cc_signalreader(void *p, void * /*arg*/) {
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_SIGNAL, "cc_signalreader", cc->nameno, cc_getstate(cc),
         cc_getreaderstate(cc));
    cc_setflags(cc, CC_END_READER);
}

extern "C" void cc_pause_ms(connectorchild_t *cc, int ms) {
    if (ms <= 0) return;
    zuvcond_lock(cc->cond);
    if (!cc->work_signalled.exchange(false) &&
        (cc_getflags(cc) & (CC_TERMINATE | CC_PAUSE_WRITER)) == 0)
        zuvcond_wait(cc->cond, ms);
    zuvcond_unlock(cc->cond);
}

extern "C" void cc_signalone(void *p, void * /*arg*/) {
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_SIGNAL, "cc_signalone", cc->nameno, cc_getstate(cc),
         cc_getreaderstate(cc));
    int type = 0;
    {
        connector_settings_ref cs(cc->connector);
        type = cs ? cs->type : 0;
    }
    if (type == CONNECTOR_TYPE_OUTGOING && connector_getmyproxycc(cc) != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, CC_MSG_NOT_CLOSING_PROXY, "cc_signalone", cc->nameno);
        return;
    }
    cc_setflags(cc, cc->csm != nullptr ? CC_TERMINATE | CC_BOUNCE : CC_TERMINATE);
    cc_wakeup(cc, 0);
}

extern "C" int cc_stopping(void *p) {
    auto *cc = static_cast<connectorchild_t *>(p);
    return cc != nullptr && (cc_getflags(cc) & CC_TERMINATE) != 0 ? 1 : 0;
}

// Only a session that is up (connected or bound) is bounced. Checked and
// set under the lock under which the session's end (the state going idle)
// clears the mark: a mark left on an idle instance would end its next
// session just after the login.
extern "C" void cc_bounce(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->threadlock);
    const thread_state_t st = cc->threadstate;
    const bool up = st == ZUVTHREADSTATE_CONNECTED || st == ZUVTHREADSTATE_BOUND;
    if (up) cc->flags |= CC_BOUNCE;
    mutex_unlock(cc->threadlock);
    if (!up) return;
    xlog(LOGC | XLOG_DEBUG2, CC_MSG_BOUNCE, "cc_bounce", cc->nameno);
    flags_raised(cc, CC_BOUNCE);
}

extern "C" void cc_wakeup(connectorchild_t *cc, int event) {
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_ENTER, "cc_wakeup", cc->nameno);
    // A wake-up is no session event of its own: the journal keeps the
    // events a driver raised, the same with and without a machine.
    if (cc->csm != nullptr) {
        csm_handle_event(cc->csm, static_cast<csm_event_t>(event), nullptr);
        return;
    }
    cc->work_signalled = true;
    zuvcond_signal(cc->cond);
}

extern "C" void connector_wakeup(connector_t *connector, int event) {
    pbuf_t *all = connector_get_children(connector);
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        // A wake-up still unread needs no second signal: the serving loop
        // clears the flag before it looks at the queue, so that look sees
        // whatever was queued before this call. Under load this spares one
        // lock of the condition (held by the instance while it selects) and
        // one futex wake per instance and message.
        if (cc != nullptr && cc->csm == nullptr && cc->work_signalled.exchange(true)) continue;
        cc_wakeup(cc, event);
    }
    pbuf_free(all);
}

namespace {

// Whether the instance takes from the queue the entry was listed in: an
// incoming connector keeps a queue per user, which only that user's sessions
// take from (as connector_getqueue chooses it).
bool takes_from_queue_of(connectorchild_t *cc, const char *user) {
    if (user == nullptr) return true;
    mutex_lock(cc->userlock);
    const bool same =
        cc->au != nullptr && cc->username != nullptr && strcmp(cc->username, user) == 0;
    mutex_unlock(cc->userlock);
    return same;
}

}  // namespace

extern "C" void connector_wakeup_entry(connector_t *connector, const char *user, int64_t hold_us) {
    connector_wakeup_entries(connector, user, hold_us, 1);
}

extern "C" void connector_wakeup_entries(connector_t *connector, const char *user, int64_t hold_us,
                                         int sleepers) {
    if (connector == nullptr) return;
    // A domain-bound instance takes only its domain's entries: which one
    // can is decided by the take, so each looks.
    if ((connector_getflags(connector, 0) & CONNECTOR_F0_MX) != 0) {
        connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
        return;
    }
    // The entry was listed under its list's lock, and an instance stores
    // CC_TAKE_WAIT_ENTRY before it takes that lock to look: either its look
    // comes later and sees the entry, or this reads the state.
    pbuf_t *all = connector_get_children(connector);
    const int n = pbuf_size(all);
    // One taker per wanted sleeper is enough: once awake it takes every
    // entry its window allows. A later entry wakes a further sleeper, so a
    // burst spreads over the sessions; with none left asleep, one woken but
    // not yet looking sees this entry too.
    int woken = 0;
    bool pending = false;
    for (int i = 0; i < n; i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        if (cc == nullptr) continue;
        if (cc->csm != nullptr) {
            cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
            continue;
        }
        if (woken >= sleepers || cc->take_wait.load() != CC_TAKE_WAIT_ENTRY ||
            !takes_from_queue_of(cc, user))
            continue;
        // A report held for its delay: the sleeper's own next look comes
        // first, and it then waits for the entry's time.
        const int64_t look_at = cc->take_look_at_us.load();
        if (hold_us > 0 && look_at > 0 && look_at <= hold_us) {
            pending = true;
            continue;
        }
        if (cc->work_signalled.exchange(true)) {
            pending = true;
        } else {
            cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
            woken++;
        }
    }
    const bool covered = woken > 0 || pending;
    // No instance waits to take: those busy take it on their next pass, those
    // waiting for room are woken by their answers, the rest (connecting,
    // waiting elsewhere) are woken to look.
    for (int i = 0; !covered && i < n; i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        if (cc == nullptr || cc->csm != nullptr || cc->take_wait.load() == CC_TAKE_WAIT_ROOM ||
            !takes_from_queue_of(cc, user))
            continue;
        if (!cc->work_signalled.exchange(true)) cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
    }
    pbuf_free(all);
}

// --- snapshots -------------------------------------------------------------

extern "C" connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags) {
    auto *ct = new connectorthread_t();
    ct->flags = flags;
    ct->cc = cc;
    vbuf_init0(&ct->username);
    ct_update2(ct, 0);
    connlog_thread_begin(cc);
    ct->started = ct->now.monotonic.tv_sec;
    return ct;
}

namespace {

// Keeps the snapshot on the connector's current settings version. The
// reference changes hands only when a rebuild published a new version, so
// the common case is one load of the holder's current version, no write.
void renew_settings(connectorthread_t *ct) {
    if (refcounter_is_current(ct->cc->connector->settings, ct->settings_ref) != 0) return;
    void *p = nullptr;
    // A replaced version never becomes current again: fresh is another one.
    refobj_t *fresh = refcounter_get(ct->cc->connector->settings, &p);
    refobj_release(ct->settings_ref);
    ct->settings_ref = fresh;
    ct->cs = static_cast<const connector_settings_t *>(p);
}

int locked_size(mutex_t *m, pbuf_t *pb) {
    mutex_lock(m);
    int n = pbuf_size(pb);
    mutex_unlock(m);
    return n;
}

}  // namespace

extern "C" void ct_update2(connectorthread_t *ct, int flags) {
    xgettime2(&ct->now.realtime.tv_sec, &ct->now.realtime.tv_usec);
    get_timing_tv(&ct->now.monotonic);
    ct->next = ct->now.realtime.tv_sec + 1;
    connectorchild_t *cc = ct->cc;
    if (cc == nullptr) return;
    if ((flags & CT_UPDATE_STATE) != 0) {
        if (cc->connector != nullptr) renew_settings(ct);
        mutex_lock(cc->threadlock);
        ct->state = cc->threadstate;
        ct->reader_state = cc->readerthreadstate;
        ct->cc_flags = cc->flags;
        ct->bindtype = static_cast<bindtype_t>(cc->bindtype);
        ct->proxy_state = cc->proxy_state;
        // An adaptive window sets both limits; without one the configured
        // limits hold.
        if (cc->wsinfo != nullptr) {
            ct->opsmaxoutstanding = cc->wsinfo->ws;
            ct->opsmaxpending = cc->wsinfo->ws;
        } else {
            ct->opsmaxoutstanding = ct->cs != nullptr ? ct->cs->opsmaxoutstanding : 0;
            ct->opsmaxpending = ct->cs != nullptr ? ct->cs->opsmaxpending : 0;
        }
        mutex_unlock(cc->threadlock);
        connector_get_all_flags(cc->connector, ct->connector_flags);
        mutex_lock(cc->userlock);
        vbuf_truncatehead(&ct->username, vbuf_length(&ct->username));
        if (cc->username != nullptr) vbuf_append(&ct->username, cc->username);
        mutex_unlock(cc->userlock);
    }
    if ((flags & CT_UPDATE_COUNTS) != 0) {
        ct->opssent = locked_size(cc->opssent_lock, cc->opssent);
        ct->pending_messages = locked_size(cc->pending_messages_lock, cc->pending_messages);
        ct->pending_replies = cc_pending_replies(cc);
    }
}

extern "C" void ct_update(connectorthread_t *ct) {
    ct_update2(ct, CT_UPDATE_ALL);
}

extern "C" void connectorthread_free(connectorthread_t *ct) {
    if (ct == nullptr) return;
    connlog_thread_end(ct->cc);
    vbuf_freeptr(&ct->username);
    if (ct->protoinfo != nullptr && ct->protoinfo_free != nullptr)
        ct->protoinfo_free(ct->protoinfo);
    refobj_release(ct->settings_ref);
    delete ct;
}

extern "C" void connectorthread_free_ptr(connectorthread_t **pct) {
    if (pct == nullptr) return;
    connectorthread_free(*pct);
    *pct = nullptr;
}
