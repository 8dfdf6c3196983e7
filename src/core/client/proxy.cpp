// proxy: see proxy.h. Counterparts are kept as connector and instance
// number and looked up at each use, so an instance that ends concurrently
// never leaves a dangling pointer. Lock order: the configuration lock, the
// client's lock, a partner's lock; the flag lock last and alone.
#include "core/client/proxy.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connparse.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/route/routing.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "message/qe.h"
#include "message/qsp.h"

// Pairs a client's session with one or more partner instances on other connectors, relays its
// login and log-out to them, and chooses the partner for each message. connector_getproxyinstance
// reserves partners and links both sides, proxy_login stores the login and wakes the partners, and
// proxy_login_reply passes the first answer back. proxy_logout leaves an answer pending that
// disconnect_slave sends when the last partner is gone, and proxy_logout_reply takes a pairing
// apart from either side. The sides share this record: flaglock guards flags, lock guards the
// other changing fields, and callbacks run with neither held.
struct proxyinfo_t {
    int flags = 0;
    // Index in entries of the partner picked last, or -1 before the first pick. It can lie past
    // the end after entries were removed, so its users check the range first.
    int current = -1;
    // Sequence numbers of the client's own login and log-out requests, handed back to the response
    // callbacks so that the answer matches the request.
    int login_trn = 0, logout_trn = 0;
    mutex_t *flaglock = nullptr;
    mutex_t *lock = nullptr;
    // On a client this lists its partners, in the order in which routing goes round them; on a
    // partner it holds the one client it serves.
    std::vector<proxyentryinfo_t> entries;
    // Owns its records: proxy_trnmap_take hands one over to the caller, and whatever is left is
    // freed when the pairing ends or the record is destroyed.
    std::map<int, proxytrninfo_t *> trnmap;
    int pairing = 0;  // counts the pairings ended: raw entries of an older one are stale
    // Owned here and kept after the login was passed on, because partners fetch copies of it
    // through proxy_login_copy. The next login replaces it.
    QE *login_qe = nullptr;
    // Stays set after a partner has answered; the flag PROXYI_F_ANSWERED, not this pointer, keeps
    // a second answer from going out.
    post_login_response_t post_login_response = nullptr;
    // Not null while the client's log-out waits for its last partner to leave.
    post_login_response_t post_logout_response = nullptr;
    // The client's log-out answer is being written: its session lasts until
    // then, or its reader could end it before the answer is out.
    bool logout_answering = false;
};

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int KEY_INSTANCE = 91;
constexpr int KEY_MMS = 197;
constexpr int QUEUE_FLAGS = 1025;

// Gives null for an entry without a connector and for an instance that is not found, so the result
// needs a check before use.
connectorchild_t *lookup(const proxyentryinfo_t &e) {
    return e.connector != nullptr ? connector_getchild(e.connector, e.instance) : nullptr;
}

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

// Accepts null, so the result of lookup can be passed straight in.
proxyinfo_t *pinfo(connectorchild_t *cc) {
    return cc != nullptr ? cc->proxyinfo : nullptr;
}

// Reads through cc without a check, so the caller must rule out null first. Gives null when the
// connector has no settings to refer to.
proxyconfig_t *config_of(connectorchild_t *cc) {
    connector_settings_ref cs(cc->connector);
    return cs ? cs->proxies : nullptr;
}

// Keeps the connector found in the configuration entry, so the search by name runs only until it
// succeeds once; a failed search is repeated at the next call. It writes to an entry shared by
// clients, so it is called with the configuration lock held.
connector_t *resolve(proxyentry_t *e, connectorchild_t *cc) {
    if (e->connector == nullptr) e->connector = connector_getbyname(e->name);
    if (e->connector == nullptr)
        xlog(LOGC | XLOG_WARNING, "%s: %s can't find proxy connector `%s'\n", "proxy_get_connector",
             nameno(cc), e->name);
    return e->connector;
}

// Reserves the first idle, free instance of target (under its child lock,
// so two clients never reserve the same one).
connectorchild_t *find_free_child(connectorchild_t *cc, connector_t *target) {
    mutex_lock(target->childlock);
    const int n = pbuf_size(target->children);
    xlog(LOGC | XLOG_DEBUG2, "%s: %s checking amongst %d children for %s\n",
         "proxy_find_free_child", nameno(cc), n, target->name);
    connectorchild_t *found = nullptr;
    for (int i = 0; i < n && found == nullptr; i++) {
        auto *p = static_cast<connectorchild_t *>(pbuf_getat(target->children, i));
        if (p == nullptr || p->proxyinfo == nullptr) continue;
        const int st = cc_getstate(p), pst = cc_getproxystate(p), fl = cc_getflags(p);
        xlog(LOGC | XLOG_DEBUG2,
             "%s: %s cc has state %d readerstate %d proxy state %d flags 0x%02x\n",
             "proxy_find_free_child", nameno(p), st, static_cast<int>(cc_getreaderstate(p)), pst,
             fl);
        // An instance whose reader was told to end is passed over even when it is idle and free,
        // since it still belongs to a session that is closing.
        if (st != ZUVTHREADSTATE_IDLE || pst != PROXY_FREE || (fl & CC_END_READER) != 0) continue;
        // Flags left from the previous pairing, such as PROXYI_F_LATE or PROXYI_F_ANSWERED, must
        // be gone before the instance is handed out again.
        mutex_lock(p->proxyinfo->flaglock);
        p->proxyinfo->flags = 0;
        mutex_unlock(p->proxyinfo->flaglock);
        // This is the reservation itself: the state is no longer PROXY_FREE when the child lock is
        // released, so the next search passes this instance over.
        cc_setproxystate(p, PROXY_CONNECTING);
        found = p;
    }
    mutex_unlock(target->childlock);
    return found;
}

// Changes only the raw bit and keeps the others; raw must be either 0 or PROXYI_F_RAW.
void flags_set_raw(connectorchild_t *partner, int raw) {
    proxyinfo_t *pi = partner->proxyinfo;
    mutex_lock(pi->flaglock);
    pi->flags = (pi->flags & ~PROXYI_F_RAW) | raw;
    mutex_unlock(pi->flaglock);
}

// Gives qe away to the partner connector's queue. Callers pass a duplicate and do not touch it
// afterwards.
void send_to(connectorchild_t *cc, connectorchild_t *partner, QE *qe) {
    xlog(LOGC | XLOG_DEBUG, "%s: %s routing new qe to %s,%d (disconnect flag is 0x%02x)\n",
         "proxy_send_to", nameno(cc), partner->connector->name, partner->instance,
         cc_getproxyflags(cc) & PROXYI_F_LEAVING);
    // The target instance is written both as an option and in the field, so that the two agree
    // when the entry is queued.
    qe_option_replaceint(qe, KEY_INSTANCE, partner->instance);
    qe->instance = partner->instance;
    // A message sent while the client is leaving marks the partner, and proxy_logout_reply later
    // sets a partner with this mark idle.
    if ((cc_getproxyflags(cc) & PROXYI_F_LEAVING) != 0) cc_setproxyflag(partner, PROXYI_F_LATE);
    proxy_raw_entry_key(qe);
    connector_addqe_and_log(cc, partner->connector, qe, QUEUE_FLAGS, nullptr);
}

// A pairing's transaction records die with it: a sequence number of the
// next connection must never find one (pi->lock held).
void clear_trnmap(proxyinfo_t *pi) {
    for (auto &kv : pi->trnmap) proxytrninfo_free(kv.second);
    pi->trnmap.clear();
    pi->pairing++;
}

// Offers the event to the state machine first; a return of 0 means it was not taken there, and the
// instance is woken with it instead.
void wake(connectorchild_t *cc, csm_event_t ev) {
    if (csm_handle_event(cc->csm, ev, nullptr) == 0) cc_wakeup(cc, ev);
}

// Answers a client's login as refused unless a partner answered it
// already (each client gets one answer), and makes the client leave.
void refuse_login(connectorchild_t *client, post_login_response_t post, int trn) {
    proxyinfo_t *ci = client->proxyinfo;
    // Test and set happen under one hold of the lock. proxy_login_reply does the same, so of a
    // refusal and a partner's answer arriving together only the first one gets through.
    mutex_lock(ci->flaglock);
    const bool first = (ci->flags & PROXYI_F_ANSWERED) == 0;
    ci->flags |= PROXYI_F_ANSWERED;
    mutex_unlock(ci->flaglock);
    if (!first) return;
    xlog(LOGC | XLOG_DEBUG, "%s: %s no partner answered the login with trn %d, refusing it\n",
         "proxy_refuse_login", nameno(client), trn);
    // Written before the client is told to leave, which may close it.
    post(client, nullptr, trn);
    cc_setproxyflag(client, PROXYI_F_LEAVING);
}

// Removes partner from client; the number of remaining partners alive.
int disconnect_slave(connectorchild_t *client, connectorchild_t *partner) {
    // Set before the state becomes PROXY_FREE below: find_free_child rejects an instance with this
    // flag, so the partner can't be reserved again while its old reader is still ending.
    cc_setflags(partner, CC_END_READER);
    proxyinfo_t *pi = client->proxyinfo;
    mutex_lock(pi->lock);
    for (size_t i = 0; i < pi->entries.size(); i++) {
        if (pi->entries[i].connector == partner->connector &&
            pi->entries[i].instance == partner->instance) {
            pi->entries.erase(pi->entries.begin() + static_cast<long>(i));
            break;
        }
    }
    cc_setproxystate(partner, PROXY_FREE);
    const int left = static_cast<int>(pi->entries.size());
    // A login that no partner answered (the last one could not connect or
    // left first) is refused now, not left to the client's bind deadline.
    post_login_response_t refuse = left == 0 ? pi->post_login_response : nullptr;
    const int login_trn = pi->login_trn;
    // Taken out under the lock, so that two partners leaving at once can't both start the refusal.
    if (refuse != nullptr) pi->post_login_response = nullptr;
    xlog(LOGC | XLOG_DEBUG2, "%s: %s %d proxies remain\n", "proxy_disconnect_slave", nameno(client),
         left);
    // Counts partners that are connected or logged in; those still connecting or no longer found
    // are left out. Three remaining entries, one in PROXY_SLAVE, one in PROXY_CONNECTING and one
    // gone, give 1.
    int alive = 0;
    if (left > 0) {
        for (const auto &e : pi->entries) {
            connectorchild_t *p = lookup(e);
            if (p == nullptr) continue;
            const int s = cc_getproxystate(p);
            if (s == PROXY_CONNECTED || s == PROXY_SLAVE) alive++;
        }
        mutex_unlock(pi->lock);
        return alive;
    }
    post_login_response_t post = pi->post_logout_response;
    const int trn = pi->logout_trn;
    pi->post_logout_response = nullptr;
    // Set under the same lock that clears the callback, so proxy_logout_pending sees no gap
    // between the answer being pending and being written.
    if (post != nullptr) pi->logout_answering = true;
    // Released before the callbacks run, so that they may call functions here that take this lock
    // again.
    mutex_unlock(pi->lock);
    if (refuse != nullptr) refuse_login(client, refuse, login_trn);
    if (post != nullptr) {
        xlog(LOGC | XLOG_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d\n",
             "proxy_disconnect_slave", nameno(client), trn);
        post(client, nullptr, trn);
        mutex_lock(pi->lock);
        pi->logout_answering = false;
        mutex_unlock(pi->lock);
    } else {
        xlog(LOGC | XLOG_DEBUG, "%s: %s all slaves seems to have died\n", "proxy_disconnect_slave",
             nameno(client));
    }
    return 0;
}

}  // namespace

extern "C" {

// The result is zeroed when cc is null, and is itself null when memory runs out. It is released
// with free, which proxytrninfo_free does for the entry it holds.
proxyentryinfo_t *proxyentryinfo_create(const connectorchild_t *cc) {
    auto *e = static_cast<proxyentryinfo_t *>(calloc(1, sizeof(proxyentryinfo_t)));
    if (e != nullptr && cc != nullptr) {
        e->connector = cc->connector;
        e->instance = cc->instance;
    }
    return e;
}

// Takes entryinfo over even on failure, when it is freed here; the caller must not use or free it
// after a null result.
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo) {
    auto *t = static_cast<proxytrninfo_t *>(calloc(1, sizeof(proxytrninfo_t)));
    if (t == nullptr) {
        free(entryinfo);
        return nullptr;
    }
    t->trn = trn;
    t->entryinfo = entryinfo;
    return t;
}

void proxytrninfo_free(proxytrninfo_t *t) {
    if (t == nullptr) return;
    free(t->entryinfo);
    free(t);
}

proxyinfo_t *proxyinfo_create(void) {
    auto *pi = new proxyinfo_t;
    pi->flaglock = mutex_create();
    pi->lock = mutex_create();
    return pi;
}

// Takes no lock, so no other thread may still use the record. The entries need no release of their
// own, as they hold just a connector pointer and a number.
void proxyinfo_free(void *p) {
    auto *pi = static_cast<proxyinfo_t *>(p);
    if (pi == nullptr) return;
    for (auto &kv : pi->trnmap) proxytrninfo_free(kv.second);
    qe_free(pi->login_qe);
    mutex_destroy(pi->flaglock);
    mutex_destroy(pi->lock);
    delete pi;
}

// Does more than store the state. Becoming free drops the leaving flag, so the next pairing does
// not start as one that is ending, and an instance without a state machine is woken when it may
// connect. The thread lock is released before either step, because the flag lock is taken alone.
void cc_setproxystate(connectorchild_t *cc, int state) {
    if (cc == nullptr) return;
    mutex_lock(cc->threadlock);
    cc->proxy_state = static_cast<proxy_state_t>(state);
    mutex_unlock(cc->threadlock);
    if (state == PROXY_FREE) cc_clearproxyflag(cc, PROXYI_F_LEAVING);
    if (cc->csm == nullptr && (state == PROXY_CONNECTING || state == PROXY_CONNECTED))
        cc_wakeup(cc, CSM_EV_OK_TO_CONNECT);
}

int cc_proxyflags_real(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return 0;
    mutex_lock(pi->flaglock);
    int f = pi->flags;
    mutex_unlock(pi->flaglock);
    return f;
}

// Returns the new flags, or 0 without a record. The flush runs only on the change from not leaving
// to leaving, so setting the flag again does not repeat it, and only for an instance without a
// state machine.
int cc_setproxyflag(connectorchild_t *cc, int bits) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return 0;
    mutex_lock(pi->flaglock);
    const int old = pi->flags;
    pi->flags |= bits;
    const int now = pi->flags;
    mutex_unlock(pi->flaglock);
    xlog(LOGC | XLOG_DEBUG2, "%s: %s old 0x%02x | 0x%02x => new 0x%02x\n", "cc_setproxyflag",
         nameno(cc), old, bits, now);
    if ((bits & PROXYI_F_LEAVING) != 0 && (old & PROXYI_F_LEAVING) == 0 && cc->csm == nullptr)
        connector_ccops_flush(cc);
    return now;
}

int cc_clearproxyflag(connectorchild_t *cc, int bits) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return 0;
    mutex_lock(pi->flaglock);
    const int old = pi->flags;
    pi->flags &= ~bits;
    const int now = pi->flags;
    mutex_unlock(pi->flaglock);
    xlog(LOGC | XLOG_DEBUG2, "%s: %s old 0x%02x & ~0x%02x => new 0x%02x\n", "cc_clearproxyflag",
         nameno(cc), old, bits, now);
    return now;
}

// Clears this side alone; the counterparts keep their entries for it. The state becomes free last,
// after the lists and the stored login are gone, since from then on the instance can be reserved.
void connector_clearmyproxy(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return;
    cc_clearproxyflag(cc, PROXYI_F_LEAVING);
    mutex_lock(pi->lock);
    pi->entries.clear();
    pi->current = -1;
    clear_trnmap(pi);
    // A login of the instance's previous session must never open a
    // partner's session for the next one.
    qe_free(pi->login_qe);
    pi->login_qe = nullptr;
    mutex_unlock(pi->lock);
    cc_setproxystate(cc, PROXY_FREE);
}

// Links both sides. With clearmaster set the client drops its earlier partners, otherwise the new
// one is added; the partner is left with this one client in either case. Gives 0 only if one of
// them has no proxy record. The partner's state is not touched and stays as find_free_child set
// it.
int proxy_connect(connectorchild_t *cc, connectorchild_t *partner, int clearmaster) {
    proxyinfo_t *ci = pinfo(cc), *pi = pinfo(partner);
    if (ci == nullptr || pi == nullptr) return 0;
    xlog(LOGC | XLOG_DEBUG, "%s: %s connecting with %s proxymaster flags 0x%02x\n", "proxy_connect",
         nameno(cc), nameno(partner), cc_getproxyflags(cc));
    // Client first, then partner: the reverse order in another thread could leave both waiting for
    // each other.
    mutex_lock(ci->lock);
    mutex_lock(pi->lock);
    if (clearmaster != 0) ci->entries.clear();
    pi->entries.clear();
    ci->entries.push_back({partner->connector, partner->instance});
    pi->entries.push_back({cc->connector, cc->instance});
    mutex_unlock(pi->lock);
    mutex_unlock(ci->lock);
    flags_set_raw(partner, cc_getproxyflags(cc) & PROXYI_F_RAW);
    // Written directly because cc_setproxystate would also wake an instance without a state
    // machine with CSM_EV_OK_TO_CONNECT.
    mutex_lock(cc->threadlock);
    cc->proxy_state = PROXY_CONNECTED;
    mutex_unlock(cc->threadlock);
    return 1;
}

// Gives 1 when at least one partner was reserved. With PROXYI_F_MULTI the client gets one free
// instance of each configured connector that has one; otherwise it gets a single instance of the
// connector whose turn it is.
int connector_getproxyinstance(connectorchild_t *cc) {
    proxyinfo_t *ci = pinfo(cc);
    proxyconfig_t *pc = cc != nullptr ? config_of(cc) : nullptr;
    if (ci == nullptr || pc == nullptr) return 0;
    connector_clearmyproxy(cc);
    if ((cc_getproxyflags(cc) & PROXYI_F_MULTI) != 0) {
        mutex_lock(pc->lock);
        mutex_lock(ci->lock);
        ci->entries.clear();
        mutex_unlock(ci->lock);
        mutex_lock(cc->threadlock);
        // Set before the first partner is reserved, because proxy_logout_reply ends an orphaned
        // client only if it is in this state.
        cc->proxy_state = PROXY_CONNECTED;
        mutex_unlock(cc->threadlock);
        for (int i = 0; i < pbuf_size(pc->entries); i++) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i));
            connector_t *target = resolve(e, cc);
            // A connector that is unknown or has no free instance is left out, and the client goes
            // on with the others.
            if (target == nullptr) continue;
            connectorchild_t *p = find_free_child(cc, target);
            if (p == nullptr) {
                xlog(LOGC | XLOG_DEBUG2, "%s: %s no free child for connector %s\n",
                     "connector_getproxyinstance", nameno(cc), target->name);
                continue;
            }
            mutex_lock(ci->lock);
            mutex_lock(p->proxyinfo->lock);
            p->proxyinfo->entries.assign(1, {cc->connector, cc->instance});
            ci->entries.push_back({p->connector, p->instance});
            mutex_unlock(p->proxyinfo->lock);
            mutex_unlock(ci->lock);
            flags_set_raw(p, cc_getproxyflags(cc) & PROXYI_F_RAW);
        }
        mutex_unlock(pc->lock);
        // Without any partner the client has nobody to log in with.
        mutex_lock(ci->lock);
        const bool any = !ci->entries.empty();
        mutex_unlock(ci->lock);
        if (!any) cc_setproxystate(cc, PROXY_FREE);
        return any ? 1 : 0;
    }
    mutex_lock(pc->lock);
    const int n = pbuf_size(pc->entries);
    connector_t *target = nullptr;
    int idx = pc->next;
    for (int looked = 0; looked < n && target == nullptr; looked++) {
        // The stored index may be out of range, for instance when the list is shorter than before,
        // and then starts again at 0.
        if (idx >= n || idx < 0) idx = 0;
        auto *e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, idx));
        xlog(LOGC | XLOG_DEBUG2, "%s: %s proxies at %p index %d gives entry at %p\n",
             "connector_getproxyinstance", nameno(cc), static_cast<void *>(pc), idx,
             static_cast<void *>(e));
        target = resolve(e, cc);
        // The turn moves on after a name that can't be resolved, and with load balancing after
        // each pick. With three entries, next at 2 and load balancing on, entry 2 is taken and
        // next becomes 0; without load balancing next stays at 2 and the following client gets the
        // same connector.
        if (target == nullptr || (pc->flags & PROXY_F_LB) != 0) {
            idx = (idx + 1) % n;
            pc->next = idx;
        }
    }
    mutex_unlock(pc->lock);
    if (target == nullptr) return 0;
    connectorchild_t *p = find_free_child(cc, target);
    // No other connector is tried in this call. With load balancing the turn has already moved on,
    // so the next call starts with the following entry.
    if (p == nullptr) {
        xlog(LOGC | XLOG_WARNING, "%s: %s can't find free proxy instance on connector %s\n",
             "connector_getproxyinstance", nameno(cc), target->name);
        return 0;
    }
    return proxy_connect(cc, p, 1);
}

}  // extern "C"

// Returns a copy, so callers can go through the counterparts without holding the lock while they
// take other locks or change the list. A counterpart may have gone since, hence the lookup for
// each entry.
std::vector<proxyentryinfo_t> proxy_entries(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return {};
    mutex_lock(pi->lock);
    std::vector<proxyentryinfo_t> v = pi->entries;
    mutex_unlock(pi->lock);
    return v;
}

extern "C" {

void proxy_wakeup_all(connectorchild_t *cc, int event) {
    for (const auto &e : proxy_entries(cc)) {
        connectorchild_t *p = lookup(e);
        if (p != nullptr) wake(p, static_cast<csm_event_t>(event));
    }
}

// Takes qe over: it is kept as the stored login, or freed when cc has no record. The result is 0
// on each path, so a refusal reaches the client only through post_response.
int proxy_login(connectorchild_t *cc, QE *qe, int trn, post_login_response_t post_response) {
    proxyinfo_t *ci = pinfo(cc);
    if (ci == nullptr) {
        qe_free(qe);
        return 0;
    }
    // Clears the mark of an earlier login, or this one would count as answered and get no reply.
    cc_clearproxyflag(cc, PROXYI_F_ANSWERED);
    mutex_lock(ci->lock);
    xlog(LOGC | XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", "proxy_login",
         nameno(cc), trn, static_cast<int>(ci->entries.size()));
    std::vector<proxyentryinfo_t> partners = ci->entries;
    ci->login_trn = trn;
    // Every partner left before the login came (one that could not
    // connect): it is refused at once.
    ci->post_login_response = partners.empty() ? nullptr : post_response;
    qe_free(ci->login_qe);
    ci->login_qe = qe;
    mutex_unlock(ci->lock);
    if (partners.empty() && post_response != nullptr) {
        refuse_login(cc, post_response, trn);
        return 0;
    }
    const int bindtype = cc_getbindtype(cc);
    for (const auto &e : partners) {
        connectorchild_t *p = lookup(e);
        if (p == nullptr) continue;
        cc_setbindtype(p, bindtype);
        // A plain partner logs in with the stored login itself; a queued
        // copy would only wait for a later session of that instance, which
        // could connect for it.
        if (qe != nullptr && (cc_getproxyflags(cc) & PROXYI_F_RAW) != 0)
            send_to(cc, p, qe_duplicate(qe));
    }
    // A second pass, so that each partner has its bind type and any queued login before the first
    // of them starts to bind.
    for (const auto &e : partners) {
        connectorchild_t *p = lookup(e);
        if (p != nullptr) wake(p, CSM_EV_BIND);
    }
    return 0;
}

// Called for the partner that got an answer; takes qe over and gives the client a duplicate. If
// two partners answer a login with number 7, the first answer is posted with 7 and the second
// finds the flag set and posts nothing.
void proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) {
        qe_free(qe);
        return;
    }
    std::vector<proxyentryinfo_t> clients = proxy_entries(cc);
    xlog(LOGC | XLOG_DEBUG, "%s: %s enter with %d proxy partners, fatal: %s\n", "proxy_login_reply",
         nameno(cc), static_cast<int>(clients.size()), fatal != 0 ? "yes" : "no");
    if (fatal == 0) cc_setproxystate(cc, PROXY_SLAVE);
    for (const auto &e : clients) {
        connectorchild_t *client = lookup(e);
        proxyinfo_t *ci = pinfo(client);
        if (ci == nullptr) continue;
        // Each client gets one answer however many partners answer.
        mutex_lock(ci->flaglock);
        const bool first = (ci->flags & PROXYI_F_ANSWERED) == 0;
        ci->flags |= PROXYI_F_ANSWERED;
        mutex_unlock(ci->flaglock);
        mutex_lock(ci->lock);
        // Callback and number are read together under the lock, so they belong to the same login;
        // the call itself comes after the release.
        post_login_response_t post = ci->post_login_response;
        const int trn = ci->login_trn;
        mutex_unlock(ci->lock);
        xlog(LOGC | XLOG_DEBUG,
             "%s: %s proxy cc %d is %s in state %d, would send login reply with trn %d master "
             "proxy flags 0x%02x\n",
             "proxy_login_reply", nameno(cc), client->instance, nameno(client),
             static_cast<int>(cc_getstate(client)), trn, cc_getproxyflags(client));
        if (first && post != nullptr && qe != nullptr) {
            QE *copy = qe_duplicate(qe);
            // The answer carries the partner's instance number and must name the client's instead.
            qe_option_replaceint(copy, KEY_INSTANCE, client->instance);
            post(client, copy, trn);
        }
        // Told to leave only once its refusal is written: leaving may close
        // it at once (the classic loop closes a leaving client).
        if (fatal != 0) cc_setproxyflag(client, PROXYI_F_LEAVING);
    }
    qe_free(qe);
}

// Takes qe over and sends each partner its own duplicate. The client is not answered here:
// disconnect_slave calls post_response once the last partner has left.
int proxy_logout(connectorchild_t *cc, QE *qe, int trn, post_login_response_t post_response) {
    proxyinfo_t *ci = pinfo(cc);
    if (ci == nullptr) {
        qe_free(qe);
        return 0;
    }
    mutex_lock(ci->lock);
    xlog(LOGC | XLOG_DEBUG, "%s: %s enter with trn %d and %d proxy partners\n", "proxy_logout",
         nameno(cc), trn, static_cast<int>(ci->entries.size()));
    ci->logout_trn = trn;
    ci->post_logout_response = post_response;
    std::vector<proxyentryinfo_t> partners = ci->entries;
    mutex_unlock(ci->lock);
    // Leaving only once its answer is pending: a leaving client with no
    // answer pending is closed at once by its session loop.
    cc_setproxyflag(cc, PROXYI_F_LEAVING);
    if (qe != nullptr) {
        // The client is already marked as leaving at this point, so send_to marks each of these
        // partners with PROXYI_F_LATE.
        for (const auto &e : partners) {
            connectorchild_t *p = lookup(e);
            if (p != nullptr) send_to(cc, p, qe_duplicate(qe));
        }
        qe_free(qe);
    }
    return 0;
}

// The caller owns the copy. It is made under the client's lock, because a new login frees the
// stored one; null means that no client of this partner has a login stored.
QE *proxy_login_copy(connectorchild_t *partner) {
    for (const auto &e : proxy_entries(partner)) {
        connectorchild_t *client = lookup(e);
        proxyinfo_t *ci = pinfo(client);
        if (ci == nullptr) continue;
        mutex_lock(ci->lock);
        QE *copy = ci->login_qe != nullptr ? qe_duplicate(ci->login_qe) : nullptr;
        mutex_unlock(ci->lock);
        if (copy != nullptr) return copy;
    }
    return nullptr;
}

int proxy_login_stored(connectorchild_t *partner) {
    for (const auto &e : proxy_entries(partner)) {
        proxyinfo_t *ci = pinfo(lookup(e));
        if (ci == nullptr) continue;
        mutex_lock(ci->lock);
        const bool stored = ci->login_qe != nullptr;
        mutex_unlock(ci->lock);
        if (stored) return 1;
    }
    return 0;
}

// Also 1 while the answer is being written, when the callback has already been taken out.
int proxy_logout_pending(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return 0;
    mutex_lock(pi->lock);
    const int pending = pi->post_logout_response != nullptr || pi->logout_answering ? 1 : 0;
    mutex_unlock(pi->lock);
    return pending;
}

void proxy_stop_partners(connectorchild_t *cc) {
    for (const auto &e : proxy_entries(cc)) {
        connectorchild_t *p = lookup(e);
        if (p == nullptr) continue;
        // Marked before the event is sent, so that routing stops choosing the partner while it
        // unbinds.
        cc_setproxyflag(p, PROXYI_F_LEAVING);
        wake(p, CSM_EV_UNBIND);
    }
}

// Ends one side only: the counterparts are neither told nor changed, and the proxy state is left
// to the caller.
void proxy_disconnect(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return;
    mutex_lock(pi->lock);
    xlog(LOGC | XLOG_DEBUG, "%s: %s shutting down, clearing proxy list with %d entries\n",
         "proxy_disconnect", nameno(cc), static_cast<int>(pi->entries.size()));
    pi->entries.clear();
    clear_trnmap(pi);
    mutex_unlock(pi->lock);
    cc_setproxyflag(cc, PROXYI_F_LEAVING);
    if (csm_handle_event(cc->csm, CSM_EV_ALL_PROXIES_GONE, nullptr) == 0)
        cc_wakeup(cc, CSM_EV_ALL_PROXIES_GONE);
    xlog(LOGC | XLOG_DEBUG, "%s: %s done\n", "proxy_disconnect", nameno(cc));
}

// Takes a pairing apart from whichever side cc is on, and returns 1 on each path. The state is
// read first because it decides the side, and the steps below change it.
int proxy_logout_reply(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return 1;
    const int state = cc_getproxystate(cc);
    cc_setproxyflag(cc, PROXYI_F_LEAVING);
    mutex_lock(pi->lock);
    xlog(LOGC | XLOG_DEBUG, "%s: %s enter with proxy state %d flags 0x%02x and %d proxy partners\n",
         "proxy_logout_reply", nameno(cc), state, cc_getproxyflags(cc),
         static_cast<int>(pi->entries.size()));
    clear_trnmap(pi);
    // The other side has already dropped the link, so only the state is left to reset.
    if (pi->entries.empty()) {
        mutex_unlock(pi->lock);
        cc_setproxystate(cc, PROXY_FREE);
        return 1;
    }
    // The list is moved out and the lock released before a client's lock is taken in
    // disconnect_slave; holding it would break the order of client before partner.
    std::vector<proxyentryinfo_t> others = pi->entries;
    pi->entries.clear();
    mutex_unlock(pi->lock);
    xlog(LOGC | XLOG_DEBUG, "%s: %s proxy state %d, handling %d masters/slaves\n",
         "proxy_logout_reply", nameno(cc), state, static_cast<int>(others.size()));
    // In these two states cc is the partner and others holds its client; otherwise cc is the
    // client and others holds its partners.
    if (state == PROXY_CONNECTING || state == PROXY_SLAVE) {
        std::vector<connectorchild_t *> orphaned;
        for (const auto &e : others) {
            connectorchild_t *client = lookup(e);
            if (client == nullptr || client->proxyinfo == nullptr) continue;
            const int left = disconnect_slave(client, cc);
            xlog(LOGC | XLOG_DEBUG,
                 "%s: disconnected slave %s master %s has proxy state %d, %d slaves left\n",
                 "proxy_logout_reply", nameno(cc), nameno(client), cc_getproxystate(client), left);
            // Clients left without a live partner are only noted here and ended after the flush
            // below.
            if (left == 0) orphaned.push_back(client);
        }
        connector_ccops_flush(cc);
        for (connectorchild_t *client : orphaned) {
            if (cc_getproxystate(client) != PROXY_CONNECTED) continue;
            if ((cc_getproxyflags(client) & PROXYI_F_LEAVING) != 0) {
                xlog(LOGC | XLOG_DEBUG, "%s: %s is disconnecting, no further action\n",
                     "proxy_logout_reply", nameno(client));
                // Its log-out was answered above; the session still has to end.
            }
            xlog(LOGC | XLOG_DEBUG, "%s: %s no more slaves, disconnecting\n", "proxy_logout_reply",
                 nameno(client));
            proxy_disconnect(client);
        }
        // disconnect_slave has already done this if the client was found; this covers a client
        // that is gone.
        cc_setproxystate(cc, PROXY_FREE);
        // Changing the state to free clears only the leaving flag, so the mark set by send_to is
        // still there to read.
        if ((cc_getproxyflags(cc) & PROXYI_F_LATE) != 0) cc_setidle(cc);
    } else {
        for (const auto &e : others) {
            connectorchild_t *p = lookup(e);
            if (p == nullptr) continue;
            xlog(LOGC | XLOG_DEBUG, "%s: %s disconnecting and freeing slave %s\n",
                 "proxy_logout_reply", nameno(cc), nameno(p));
            proxy_disconnect(p);
        }
        connector_ccops_flush(cc);
        cc_setproxystate(cc, PROXY_FREE);
    }
    return 1;
}

// Does nothing and returns 0 when the state is outside the range of a pairing, so a second call
// after the instance became free has no effect.
int proxy_disconnect_me(connectorchild_t *cc) {
    const int s = cc_getproxystate(cc);
    xlog(LOGC | XLOG_DEBUG, "%s: %s enter with proxy state %d and flags 0x%02x\n",
         "proxy_disconnect_me", nameno(cc), s, cc_getproxyflags(cc));
    if (s < PROXY_CONNECTING || s > PROXY_SLAVE) return 0;
    return proxy_logout_reply(cc);
}

// Goes round the partners in turn and gives the connector, with the instance number in instance,
// or null and -1 if none fits. A wanted connector is binding: if it has no usable partner the
// result is null. A connector proposed by cmr_route is only preferred, and any usable partner is
// taken when it has none.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     const connector_t *wanted) {
    if (instance != nullptr) *instance = -1;
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return nullptr;
    mutex_lock(pi->lock);
    const int n = static_cast<int>(pi->entries.size());
    if (n == 0) {
        mutex_unlock(pi->lock);
        return nullptr;
    }
    const int previous = pi->current;
    connectorchild_t *found = nullptr;
    if (qe != nullptr && qe_option_getint(qe, KEY_MMS, 0) > 0 && pi->current >= 0 &&
        pi->current < n) {
        // More messages announced: the sequence stays with one partner.
        found = lookup(pi->entries[static_cast<size_t>(pi->current)]);
    }
    auto search = [&](const connector_t *want) -> connectorchild_t * {
        // Brings the index into range before stepping. With three entries, -1 becomes 2 and the
        // first one looked at is 0; an index of 5 becomes 0 and the first one looked at is 1.
        if (pi->current >= n) pi->current = 0;
        if (pi->current < 0) pi->current = n - 1;
        // After n steps the index is back where it began, so the partner used last is tried last,
        // and a search that finds nothing leaves the next search the same starting point.
        for (int k = 0; k < n; k++) {
            pi->current = (pi->current + 1) % n;
            const proxyentryinfo_t &e = pi->entries[static_cast<size_t>(pi->current)];
            if (want != nullptr && e.connector != want) continue;
            connectorchild_t *p = lookup(e);
            if (p == nullptr) continue;
            const int st = cc_getproxystate(p), fl = cc_getproxyflags(p);
            xlog(LOGC | XLOG_DEBUG2, "%s: %s proxycc %s has proxy state %d and flags 0x%02x\n",
                 "proxy_find_entry", nameno(cc), nameno(p), st, fl);
            if ((fl & PROXYI_F_LEAVING) != 0 || st < 1 || st > 3) continue;
            return p;
        }
        return nullptr;
    };
    if (found == nullptr) {
        xlog(LOGC | XLOG_DEBUG2, "%s: %s checking among %d entries, starting at %d\n",
             "proxy_nextroutingtarget", nameno(cc), n, pi->current);
        if (wanted != nullptr) {
            found = search(wanted);
        } else {
            connector_t *cmr = qe != nullptr ? cmr_route(cc, qe) : nullptr;
            if (cmr != nullptr) {
                xlog(LOGC | XLOG_DEBUG2, "%s: %s CMR wants connector %s\n",
                     "proxy_nextroutingtarget", nameno(cc), cmr->name);
                found = search(cmr);
            }
            if (found == nullptr) found = search(nullptr);
        }
    }
    const int now = pi->current;
    mutex_unlock(pi->lock);
    xlog(LOGC | XLOG_DEBUG2, "%s: %s previous entry was %d, now using %d, returning %p\n",
         "proxy_nextroutingtarget", nameno(cc), previous, now,
         static_cast<void *>(found != nullptr ? found->connector : nullptr));
    if (found == nullptr) return nullptr;
    if (instance != nullptr) *instance = found->instance;
    if (qe != nullptr) cmr_add(qe, cc->connector, found->connector);
    return found->connector;
}

// Names the connector of the last pick without moving on. Null before the first pick, or when the
// list has become too short for the index.
connector_t *proxy_routingtarget(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return nullptr;
    mutex_lock(pi->lock);
    connector_t *c = pi->current >= 0 && pi->current < static_cast<int>(pi->entries.size())
                         ? pi->entries[static_cast<size_t>(pi->current)].connector
                         : nullptr;
    mutex_unlock(pi->lock);
    return c;
}

// Finds the connector by the start of the message id; the first match in list order wins. With
// prefixes "A" and then "AB", the id "AB12" goes to the connector with "A", so overlapping
// prefixes depend on the order.
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid) {
    if (messageid == nullptr) return nullptr;
    for (const auto &e : proxy_entries(cc)) {
        if (e.connector == nullptr) continue;
        connector_settings_ref cs(e.connector);
        const char *prefix = cs ? cs->messageid_prefix : nullptr;
        // An empty prefix would match any id, so it is treated like a missing one.
        if (prefix == nullptr || *prefix == '\0') {
            xlog(LOGC | XLOG_DEBUG2, "%s: %s no messageid prefix defined\n",
                 "proxy_get_for_messageid", nameno(cc));
            continue;
        }
        const size_t n = strlen(prefix);
        const bool match = strncmp(messageid, prefix, n) == 0;
        xlog(LOGC | XLOG_DEBUG2, "%s: %s incoming id %s compared with %d chars: %s\n",
             "proxy_get_for_messageid", nameno(cc), messageid, static_cast<int>(n),
             match ? "match" : "no match");
        if (match) return e.connector;
    }
    return nullptr;
}

// Gives a raw entry without an id a key unique in this process; other entries keep what they have.
// The first gets INT64_MIN + 1 and "raw1", the second INT64_MIN + 2 and "raw2", so the numeric
// keys are negative and stay apart from ids counted up from zero.
void proxy_raw_entry_key(QE *qe) {
    static std::atomic<int64_t> taken{0};
    if (qe == nullptr || qe->id_s[0] != '\0' ||
        qe_option_getint(qe, QSP_KW_MSGTYPE, 0) != QSP_MSGTYPE_RAW)
        return;
    // Relaxed order is enough, since only the uniqueness of the number matters and no other data
    // depends on it.
    const int64_t n = taken.fetch_add(1, std::memory_order_relaxed) + 1;
    qe->id_private = INT64_MIN + n;
    snprintf(qe->id_s, sizeof qe->id_s, "raw%lld", static_cast<long long>(n));
}

// Takes t over and returns the record it replaced, which the caller must then free; null when the
// key was new. Without a proxy record t is freed here.
proxytrninfo_t *proxy_trnmap_put(connectorchild_t *cc, int key, proxytrninfo_t *t) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) {
        proxytrninfo_free(t);
        return nullptr;
    }
    mutex_lock(pi->lock);
    proxytrninfo_t *&slot = pi->trnmap[key];
    proxytrninfo_t *old = slot;
    slot = t;
    mutex_unlock(pi->lock);
    return old;
}

// The record leaves the map and belongs to the caller, so a second call with the same key gives
// null.
proxytrninfo_t *proxy_trnmap_take(connectorchild_t *cc, int key) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return nullptr;
    mutex_lock(pi->lock);
    proxytrninfo_t *t = nullptr;
    auto it = pi->trnmap.find(key);
    if (it != pi->trnmap.end()) {
        t = it->second;
        pi->trnmap.erase(it);
    }
    mutex_unlock(pi->lock);
    return t;
}

// Callers compare an earlier value with the current one to see whether the pairing has ended
// since. Counting starts at 0, so -1 stands apart as the value without a record.
int proxy_pairing(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return -1;
    mutex_lock(pi->lock);
    const int n = pi->pairing;
    mutex_unlock(pi->lock);
    return n;
}

int proxy_trnmap_size(connectorchild_t *cc) {
    proxyinfo_t *pi = pinfo(cc);
    if (pi == nullptr) return 0;
    mutex_lock(pi->lock);
    const int n = static_cast<int>(pi->trnmap.size());
    mutex_unlock(pi->lock);
    return n;
}

}  // extern "C"
