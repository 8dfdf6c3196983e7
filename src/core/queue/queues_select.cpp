// queues_select: how an instance takes its next entry, waits for one, and
// keeps its current entry.
#include <algorithm>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connector/connectorgroup.h"
#include "core/connector/upcalls.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "foundation/dns.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/url.h"
#include "store/qestore.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// What a selection decides about entries it does not return: queueing them
// on another connector, or ending them (a throttle refused them). Both are
// carried out only after the instance condition is released: queueing wakes
// instances, and so may ending (a report routed back to this very connector),
// whose condition locks must not be taken while this one is held (two
// connectors handing entries to each other, or one waking itself, would
// deadlock).
struct handover_t {
    enum kind_t { MOVE, REFUSE, RETRY };
    struct item_t {
        kind_t kind;
        QE *qe;
        connector_t *target;  // MOVE: queue it there
        std::string text;     // REFUSE: the refusal's text
    };
    std::vector<item_t> items;
    // A moved back entry carries the room reserved for it, given back once
    // a list files it; a rerouted one carries none.
    void add(connector_t *c, QE *qe) { items.push_back({MOVE, qe, c, {}}); }
    void refuse(QE *qe, const char *text) { items.push_back({REFUSE, qe, nullptr, text}); }
    // Back to its queue through the retry rules (an entry fetched from the
    // storage service that this instance cannot send now).
    void retry(QE *qe) { items.push_back({RETRY, qe, nullptr, {}}); }
    bool empty() const { return items.empty(); }
    void run(connectorchild_t *cc) {
        for (item_t &it : items) {
            switch (it.kind) {
                case MOVE:
                    connector_addqe(it.target, it.qe);
                    break;
                case RETRY:
                    connector_retryqe(cc, it.qe);
                    break;
                case REFUSE:
                    notify_throttle(cc, it.text.c_str());
                    connector_terminateqe2(cc, it.qe, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_REJECTED,
                                           0, it.text.c_str());
                    break;
            }
        }
        items.clear();
    }
};

// A queue is ordered by priority, then hold-until time: an entry held until
// later means every later one of its priority is held too (the earliest of
// them is already in match->next). The take goes on at the next priority
// instead of visiting them; without this, receipts held back a second each
// made every take walk all of them.
int take_pred(const void *item, const void *arg) {
    auto *qe = static_cast<QE *>(const_cast<void *>(item));
    auto *m = static_cast<qe_match_t *>(const_cast<void *>(arg));
    if ((m->flags & QM_IGNORE_HOLD) == 0 && qe_ismerging(qe) == 0 &&
        tv_compare(&qe->holduntil, &m->now) > 0) {
        if (m->next != nullptr && tv_compare(&qe->holduntil, m->next) < 0) *m->next = qe->holduntil;
        return -1;
    }
    return qe_oktosend(qe, m);
}

// The first possible entry of the next priority: before every real entry of
// it in the queue's order.
const void *next_priority(const void *item, const void *) {
    struct key_t {
        QE *qe = qe_create();
        ~key_t() { qe_free0(qe); }
    };
    thread_local key_t key;
    const int p = qe_option_getint(static_cast<const QE *>(item), QSP_KW_QPRIORITY, 3);
    if (key.qe == nullptr || p == INT_MAX) return nullptr;
    qe_option_replaceint(key.qe, QSP_KW_QPRIORITY, p + 1);
    key.qe->holduntil.tv_sec = std::numeric_limits<time_t>::min();
    key.qe->holduntil.tv_usec = 0;
    key.qe->retry_offset = INT64_MIN;
    key.qe->id_private = INT64_MIN;
    key.qe->id_s[0] = '\0';
    return key.qe;
}

int mail_pred(const void *item, const void *arg) {
    auto *qe = static_cast<QE *>(const_cast<void *>(item));
    auto *m = static_cast<qe_match_t *>(const_cast<void *>(arg));
    return qe_oktosend(qe, m) != 0 && connector_domainok(m, qe) != 0 ? 1 : 0;
}

int identity_pred(const void *item, const void *arg) {
    return item == arg ? 1 : 0;
}

bool has_maxqueuesize(connector_t *connector) {
    connector_settings_ref cs(connector);
    return cs && cs->maxqueuesize >= 0;
}

// Outgoing throttling with the handover of rerouted entries.
int throttle_out(connectorchild_t *cc, QE *qe, time_t now, handover_t *handover) {
    connector_t *c = cc->connector;
    throttling_result_t r;
    throttling_result_init(&r);
    int verdict = throttling_check(nullptr, qe, 0, now, &r);
    if (verdict == THROTTLING_PASS && r.delay <= 0) {
        connector_settings_ref cs(c);
        pbuf_t *sections = cs ? cs->throttle_out : nullptr;
        for (int i = 0; i < pbuf_size(sections); i++) {
            verdict = throttling_check(static_cast<const char *>(pbuf_getat(sections, i)), qe, 0,
                                       now, &r);
            if (verdict != THROTTLING_PASS || r.delay > 0) break;
        }
    }
    if (verdict == THROTTLING_REROUTE) {
        connector_t *target = connector_getbyname(r.reroute);
        if (target == c) return 0;
        if (target != nullptr) {
            connector_unmerge(cc, qe);
            if (handover != nullptr)
                handover->add(target, qe);
            else
                connector_addqe(target, qe);
            return 1;
        }
        verdict = THROTTLING_REJECT;
    }
    if (verdict == THROTTLING_REJECT || verdict == THROTTLING_DROP) {
        const char *text = r.text[0] != '\0' ? r.text : queues_msg::THROTTLED;
        if (handover != nullptr) {
            handover->refuse(qe, text);
        } else {
            notify_throttle(cc, text);
            connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_REJECTED, 0, text);
        }
        return 1;
    }
    if (r.delay > 0) {
        // Hold-until times are on the system clock (now is the selection's).
        qe->holduntil.tv_sec = now + r.delay;
        qe->holduntil.tv_usec = 0;
        connector_add_to_list(cc, qe, nullptr, 0);
        return 1;
    }
    return 0;
}

QE *getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domain, const struct timeval *now,
              int flags, struct timeval *next, handover_t *handover);

QE *getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domain,
              const struct timeval *now, const int *snapshot, struct timeval *next,
              handover_t *handover) {
    if ((snapshot[0] & CONNECTOR_F0_HOLD) != 0 && (flags & QM_IGNORE_HOLD) == 0) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::ON_HOLD, "cc_getnextqe", nameno(cc));
        return nullptr;
    }
    if ((snapshot[0] & CONNECTOR_F0_USEDELTIME) != 0) flags |= QM_USEDELTIME;
    for (;;) {
        QE *qe = connector_merge_expired(cc, now->tv_sec);
        if (qe == nullptr) {
            qe = (snapshot[0] & CONNECTOR_F0_MX) != 0
                     ? getmailqe(cc, list, domain, now, flags, next, handover)
                     : connector_getidleqe(cc, list, now, flags, next);
            if (qe == nullptr) return nullptr;
            qe = connector_merge(cc, qe, now);
            if (qe == nullptr) continue;
        }
        int nroutes = pbuf_size(qe->preferredroute);
        if (nroutes > 0) {
            xlog(LOGC | XLOG_DEBUG, queues_msg::PREFERRED, "cc_getnextqe", nameno(cc), qe_id_s(qe),
                 nroutes);
            // A route passed over gets the entry back only once it can send
            // it now and has room by the routing's own test.
            connector_t *usable = nullptr;
            time_t mono = 0;
            for (int i = 0; i < nroutes && usable == nullptr; i++) {
                auto *pc = static_cast<connector_t *>(pbuf_getat(qe->preferredroute, i));
                if (pc == cc->connector) {
                    if (connector_isok(pc) != 0 &&
                        connector_cantake(pc, &mono, 0, 0) == CONNECTOR_TAKES)
                        usable = pc;
                } else if (connector_moveback_reserve(pc, &mono, qe) != 0) {
                    usable = pc;
                }
            }
            if (usable != nullptr && usable != cc->connector) {
                xlog(LOGC | XLOG_DEBUG, queues_msg::MOVED_BACK, "cc_getnextqe", nameno(cc),
                     qe_id_s(qe), usable->name);
                connector_unmerge(cc, qe);
                handover->add(usable, qe);
                continue;
            }
        }
        if (throttle_out(cc, qe, now->tv_sec, handover) == 0) return qe;
    }
}

// Fetches from a storage service a selection in MX mode may ask at most:
// a service that ignored the hold of the entries handed back could
// otherwise keep the instance fetching for ever.
constexpr int MAIL_FETCH_MAX = 64;

// The storage service's entries in turn, for an instance in MX mode: one
// for its current domain is taken; one reserved for another domain is
// taken with that domain (the session switches to it); any other goes back
// through the retry rules (after the instance condition is released).
QE *mail_from_service(qe_match_t *m, domaininfo_t **domain, handover_t *handover) {
    for (int i = 0; i < MAIL_FETCH_MAX; i++) {
        QE *qe = qe_db_next(m);
        if (qe == nullptr) return nullptr;
        if (qe_oktosend(qe, m) != 0 && connector_domainok(m, qe) != 0) return qe;
        if (m->result->anotherdomain == qe) {
            if (domain != nullptr)
                *domain = m->result->domaininfo;
            else
                dns_domainrelease(m->result->domaininfo);
            m->result->anotherdomain = nullptr;
            m->result->domaininfo = nullptr;
            return qe;
        }
        handover->retry(qe);
    }
    return nullptr;
}

// The start of a take from a connector's list or from its storage service:
// false when there is neither to take from.
bool take_begin(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                struct timeval *next, qe_match_t *m, bool *service) {
    *service = qe_db_queue_internally() == 0 && (flags & QM_NO_STORE) == 0;
    if (cc == nullptr || (list == nullptr && !*service)) return false;
    qe_match_init(cc, m, now, flags);
    m->next = next;
    m->list = list;
    return true;
}

// MX-mode selection (connector_getmailqe) with the entries it hands back
// left in handover.
QE *getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domain, const struct timeval *now,
              int flags, struct timeval *next, handover_t *handover) {
    bool service = false;
    qe_match_t m;
    if (!take_begin(cc, list, now, flags, next, &m, &service)) return nullptr;
    QE *qe = nullptr;
    if (list != nullptr) {
        mutex_lock(cc->connector->queuelock);
        queue_index_taking(1);
        qe = static_cast<QE *>(list_extractbyfunc(list, mail_pred, &m));
        if (qe == nullptr && m.result->anotherdomain != nullptr) {
            // The reserved entry, by identity: another entry with an equal
            // id must not be taken in its place.
            qe =
                static_cast<QE *>(list_extractbyfunc(list, identity_pred, m.result->anotherdomain));
            if (qe != nullptr && domain != nullptr) {
                *domain = m.result->domaininfo;
            } else if (m.result->domaininfo != nullptr) {
                dns_domainrelease(m.result->domaininfo);
            }
        } else if (m.result->anotherdomain != nullptr) {
            dns_domainrelease(m.result->domaininfo);
        }
        m.result->anotherdomain = nullptr;
        m.result->domaininfo = nullptr;
        queue_index_taking(0);
        mutex_unlock(cc->connector->queuelock);
    }
    // The local back ends keep every entry in the lists; a storage service
    // holds all but those that stay in memory.
    if (qe == nullptr && service) qe = mail_from_service(&m, domain, handover);
    if (qe != nullptr)
        xlog(LOGC | XLOG_DEBUG2, queues_msg::MAIL_ID, "connector_getmailqe", nameno(cc),
             qe_id_s(qe));
    qe_match_clear(&m);
    return qe;
}

}  // namespace

extern "C" {

int connectorchild_can_send(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    int f[3];
    connector_get_all_flags(cc->connector, f);
    if ((f[1] & CONNECTOR_F1_FORCED_CLOSE) != 0) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::FORCED_CLOSE, "connectorchild_can_send", nameno(cc));
        return 0;
    }
    if ((f[0] & CONNECTOR_F0_HOLD) != 0) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::HOLD, "connectorchild_can_send", nameno(cc));
        return 0;
    }
    int ok = 0;
    mutex_lock(cc->userlock);
    if (cc->au != nullptr) {
        auto *au = static_cast<accessuser_t *>(cc->au);
        if ((cc_getflags(cc) & (CC_SEND_ONE | CC_SEND_ALL)) != 0) {
            ok = 1;
        } else if ((au->flags & ACCESSUSER_F_RX) != 0) {
            xlog(LOGC | XLOG_DEBUG2, queues_msg::RX_USER, "connectorchild_can_send", nameno(cc),
                 cc->username != nullptr ? cc->username : "");
        } else {
            ok = 1;
        }
    } else {
        int type = 0;
        {
            connector_settings_ref cs(cc->connector);
            type = cs ? cs->type : 0;
        }
        int pflags = cc_getproxyflags(cc);
        ok = type == CONNECTOR_TYPE_OUTGOING || (cc_getproxystate(cc) == PROXY_CONNECTED &&
                                                 (pflags & 0x20) != 0 && (pflags & 0x100) == 0);
    }
    mutex_unlock(cc->userlock);
    return ok;
}

int connector_isok(connector_t *connector) {
    if (connector == nullptr || (connector_getflags(connector, 1) & CONNECTOR_F1_REMOVED) != 0)
        return 0;
    // The state carries the HOLD and FORCED_CLOSE bits: a held or closed
    // connector is none of these three.
    const int state = connector_getstate(connector);
    return state == CONNECTOR_STATE_CONNECTED || state == CONNECTOR_STATE_IDLE ||
                   state == CONNECTOR_STATE_BOUND
               ? 1
               : 0;
}

int connector_room_reserve(connector_t *connector, QE *qe, time_t *now, int soft_pause) {
    if (qe != nullptr) queue_index_room(qe, nullptr);
    int takes = connector_cantake(connector, now, soft_pause, 0);
    if (takes != CONNECTOR_TAKES) return takes;
    if (has_maxqueuesize(connector)) {
        mutex_lock(connector->movelock);
        takes = connector_cantake(connector, now, 0, connector->moving_in.load());
        if (takes == CONNECTOR_TAKES) connector->moving_in++;
        mutex_unlock(connector->movelock);
    } else {
        // No room to test, and no lock for it: still counted, so that a
        // refresh that sets MAXQUEUESIZE meanwhile sees it.
        connector->moving_in++;
    }
    if (takes == CONNECTOR_TAKES && qe != nullptr) queue_index_room(qe, connector);
    return takes;
}

void connector_room_release(connector_t *connector) {
    if (connector != nullptr) connector->moving_in--;
}

int connector_moveback_reserve(connector_t *connector, time_t *now, QE *qe) {
    if (connector_isok(connector) == 0) return 0;
    return connector_room_reserve(connector, qe, now, 0) == CONNECTOR_TAKES ? 1 : 0;
}

void connector_moveback_done(connector_t *connector) {
    connector_room_release(connector);
}

void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags) {
    memset(match, 0, sizeof *match);
    match->flags = flags;
    // DELTIME is a message time: the offset clock.
    match->deltime = (flags & QM_USEDELTIME) != 0 ? xgetsecs2("qe_match_init") : 0;
    if (now != nullptr) match->now = *now;
    match->cc = cc;
    match->result = static_cast<qe_match_out_t *>(calloc(1, sizeof(qe_match_out_t)));
    vbuf_init0(&match->username);
    if (cc == nullptr) return;
    if (cc_getproxystate(cc) != PROXY_FREE) match->flags |= QM_PINNED_ONLY;
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) vbuf_append(&match->username, cc->username);
    if (cc->remoteip != nullptr) match->my_ip = xstrdup(cc->remoteip);
    mutex_unlock(cc->userlock);
    if (match->my_ip != nullptr) {
        match->other_ips = pbuf_create(2, 0, free);
        cc_get_other_ips(cc, match->other_ips);
    }
}

void qe_match_clear(qe_match_t *match) {
    if (match == nullptr) return;
    free(match->result);
    match->result = nullptr;
    vbuf_freeptr(&match->username);
    pbuf_free_ptr(&match->other_ips);
    free(match->my_ip);
    match->my_ip = nullptr;
}

int qe_oktosend(QE *qe, qe_match_t *match) {
    if (qe == nullptr || match == nullptr) return 0;
    if (qe_ismerging(qe) != 0) return 0;
    if ((match->flags & QM_IGNORE_HOLD) == 0 && tv_compare(&qe->holduntil, &match->now) > 0) {
        if (match->next != nullptr && tv_compare(&qe->holduntil, match->next) < 0)
            *match->next = qe->holduntil;
        return 0;
    }
    if (match->deltime > 0 && qe->deltime > match->deltime) return 0;
    int me = match->cc != nullptr ? match->cc->instance : -1;
    if (qe->instance >= 0 && qe->instance != me) return 0;
    if ((match->flags & QM_PINNED_ONLY) != 0 && qe->instance < 0) return 0;
    const char *rip = qe_option_get(qe, QSP_KW_REMOTEIP_OUT);
    if (match->my_ip == nullptr || rip == nullptr) return 1;
    if (strcmp(rip, match->my_ip) == 0) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::MY_DLR, "qe_oktosend", nameno(match->cc), qe_id_s(qe));
        return 1;
    }
    for (int i = 0; i < pbuf_size(match->other_ips); i++) {
        if (strcmp(static_cast<const char *>(pbuf_getat(match->other_ips, i)), rip) == 0) {
            xlog(LOGC | XLOG_DEBUG2, queues_msg::OTHER_CONNECTION, "qe_oktosend", nameno(match->cc),
                 qe_id_s(qe));
            return 0;
        }
    }
    return 1;
}

int connector_domainok(qe_match_t *match, QE *qe) {
    if (match == nullptr || qe == nullptr || match->cc == nullptr) return 0;
    connectorchild_t *cc = match->cc;
    connector_t *c = cc->connector;
    vbuf_t name, port;
    vbuf_init0(&name);
    vbuf_init0(&port);
    {
        connector_settings_ref cs(c);
        const char *dest = cs && cs->subaddress != nullptr && *cs->subaddress != '\0'
                               ? cs->subaddress
                               : qe_option_get(qe, QSP_KW_DESTADDR);
        if (dest != nullptr && *dest != '\0') {
            if (cs && cs->protocol == CONNECTOR_PROTOCOL_SMTP) {
                const char *at = strchr(dest, '@');
                if (at != nullptr) {
                    vbuf_append(&name, at + 1);
                } else {
                    const char *d = qsp_oh_get2(const_cast<qsp_oh_t *>(&cs->oh_default),
                                                QSP_KW_DOMAIN, nullptr);
                    if (d != nullptr) vbuf_append(&name, d);
                }
            } else {
                if (qe->url == nullptr) qe->url = url_create(qe_option_get(qe, QSP_KW_DLRADDRESS));
                if (qe->url != nullptr) {
                    vbuf_appendbuf(&name, &qe->url->host);
                    vbuf_appendbuf(&port, &qe->url->port);
                }
            }
        }
    }
    int ok = 0;
    if (vbuf_length(&name) > 0) {
        domaininfo_t *cur = cc->domaininfo;
        bool mine = false;
        if (cur != nullptr) {
            if (qe->domaininfo != nullptr)
                mine = qe->domaininfo == cur;
            else
                mine = strcasecmp(cur->domainname, vbuf_tostring(&name)) == 0 &&
                       (vbuf_length(&port) == 0 || vbuf_compare(&port, &cur->port) == 0);
        }
        if (mine) {
            if (dns_throttleok(cur, 1) != 0) {
                qe_match_out_t *r = match->result;
                if (r != nullptr && r->anotherdomain != nullptr) {
                    dns_domainrelease(r->domaininfo);
                    r->anotherdomain = nullptr;
                    r->domaininfo = nullptr;
                }
                xlog(LOGC | XLOG_DEBUG2, queues_msg::MAIL_OK, "connector_domainok",
                     vbuf_tostring(&name));
                ok = 1;
            } else {
                xlog(LOGC | XLOG_DEBUG2, queues_msg::MAIL_TOO_MANY, "connector_domainok",
                     nameno(cc), vbuf_tostring(&name));
            }
        } else if (match->result != nullptr && match->result->anotherdomain == nullptr) {
            domaininfo_t *d = dns_getlockeddomain(
                vbuf_tostring(&name), vbuf_length(&port) > 0 ? vbuf_tostring(&port) : nullptr);
            if (d != nullptr) {
                if (qe->domaininfo == nullptr) {
                    // The entry counts as a user of its domain once; its
                    // release gives the count back.
                    dns_usedomain(d);
                    qe->domaininfo = d;
                }
                if (d->sessions < d->maxsessions && dns_throttleok(d, 0) != 0) {
                    match->result->anotherdomain = qe;
                    match->result->domaininfo = d;
                    d->sessions++;
                }
                dns_domainunlock(d);
            }
        }
    }
    vbuf_freeptr(&name);
    vbuf_freeptr(&port);
    return ok;
}

QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next) {
    bool service = false;
    qe_match_t m;
    if (!take_begin(cc, list, now, flags, next, &m, &service)) return nullptr;
    QE *qe = nullptr;
    if (list != nullptr) {
        mutex_lock(cc->connector->queuelock);
        queue_index_taking(1);
        qe = static_cast<QE *>(list_extractbyfunc_seek(list, take_pred, &m, next_priority));
        queue_index_taking(0);
        mutex_unlock(cc->connector->queuelock);
    }
    // The local back ends keep every entry in the lists; a storage service
    // holds all but those that stay in memory.
    if (qe == nullptr && service) qe = qe_db_next(&m);
    qe_match_clear(&m);
    return qe;
}

QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domain,
                        const struct timeval *now, int flags, struct timeval *next) {
    handover_t handover;
    QE *qe = getmailqe(cc, list, domain, now, flags, next, &handover);
    handover.run(cc);
    return qe;
}

void connectorchild_found(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr) return;
    int f = cc_getflags(cc);
    if (qe != nullptr && (f & CC_SEND_ONE) != 0) {
        cc_clearflags(cc, CC_SEND_ONE);
        xlog(LOGC | XLOG_DEBUG, queues_msg::ONE_SENT, "connectorchild_found", nameno(cc));
    } else if (qe == nullptr && (f & CC_SEND_ALL) != 0) {
        cc_clearflags(cc, CC_SEND_ALL);
        xlog(LOGC | XLOG_DEBUG, queues_msg::ALL_SENT, "connectorchild_found", nameno(cc));
    }
}

// When a wait of connector_waitfornext ends by itself, in system time
// (microseconds): at next, but at most a second from now.
static int64_t next_look_us(const struct timeval *now, const struct timeval *next) {
    const int64_t n = static_cast<int64_t>(now->tv_sec) * 1000000 + now->tv_usec;
    if (next == nullptr) return n + 1000000;
    const int64_t x = static_cast<int64_t>(next->tv_sec) * 1000000 + next->tv_usec;
    return std::min(std::max(x, n), n + 1000000);
}

void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next) {
    if (cc == nullptr) return;
    int ms = 1000;
    if (now != nullptr && next != nullptr) {
        struct timeval d;
        tv_diff(now, next, &d);
        if (d.tv_sec < 1)
            ms = d.tv_sec < 0 || d.tv_usec < 0 ? 1 : static_cast<int>(d.tv_usec / 1000 + 1);
    }
    // A stop or pause asked for before the wait would otherwise wait it out.
    if ((cc_getflags(cc) & (CC_TERMINATE | CC_END_READER | CC_PAUSE_WRITER)) == 0)
        zuvcond_wait(cc->cond, ms);
}

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int *snapshot, struct timeval *next) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    int f[3];
    if (snapshot != nullptr) {
        f[0] = snapshot[0];
        f[1] = snapshot[1];
        f[2] = snapshot[2];
    } else {
        connector_get_all_flags(cc->connector, f);
    }
    struct timeval tnow;
    if (now != nullptr) {
        tnow = *now;
    } else {
        gettimeofday(&tnow, nullptr);
    }
    handover_t handover;
    if ((flags & QM_LOCKED) == 0) zuvcond_lock(cc->cond);
    QE *qe = nullptr;
    bool taker = false;
    if ((flags & QM_WAIT_ONLY) == 0 && connectorchild_can_send(cc) != 0) {
        // Announced before the look: an enqueue after it wakes this instance
        // (connector_wakeup_entry), one before it is seen by the look.
        if ((flags & QM_WAIT) != 0) {
            taker = true;
            cc->take_wait.store(CC_TAKE_WAIT_ENTRY);
        }
        list_t *shared = nullptr;
        list_t *l = connector_getqueue(cc, nullptr, 0, &shared, nullptr);
        if (l != nullptr || qe_db_queue_internally() == 0)
            qe = getnextqe(cc, flags, l, domain, &tnow, f, next, &handover);
        if (qe == nullptr && shared != nullptr && shared != l)
            qe = getnextqe(cc, flags | QM_NO_STORE, shared, domain, &tnow, f, next, &handover);
    }
    if ((flags & QM_WAIT_ONLY) == 0) connectorchild_found(cc, qe);
    if (qe != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::READ_JOB, "connector_getqeorwait", nameno(cc),
             qe_id_s(qe), static_cast<void *>(qe));
        if (profiling_is_enabled() != 0) {
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_append(&text, queues_msg::QUEUE_TIME_1);
            vbuf_append(&text, qe_id_s(qe));
            vbuf_append(&text, queues_msg::QUEUE_TIME_2);
            vbuf_append(&text, cc->connector->name);
            profiling_complete(&qe->profdata, &text);
            vbuf_freeptr(&text);
        }
    } else {
        // An empty queue ends a burst: the next one measures its window
        // afresh (threadlock is a leaf lock, so it nests here).
        cc_windowsize_init(cc, (f[1] & CONNECTOR_F1_WINDOW_AUTO) != 0 ? 2 : 0);
        if ((flags & QM_WAIT) != 0 && handover.empty()) {
            if (taker) cc->take_look_at_us.store(next_look_us(&tnow, next));
            connector_waitfornext(cc, &tnow, next);
        }
    }
    if (taker) {
        cc->take_look_at_us.store(0);
        cc->take_wait.store(CC_TAKE_WAIT_NONE);
    }
    if ((flags & QM_LOCKED) == 0) {
        zuvcond_unlock(cc->cond);
        handover.run(cc);
    } else if (!handover.empty()) {
        // The caller's lock too: it is held only so that no wake-up is slept
        // through, and this call did not wait.
        zuvcond_unlock(cc->cond);
        handover.run(cc);
        zuvcond_lock(cc->cond);
    }
    return qe;
}

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain) {
    if (ct == nullptr) return nullptr;
    // The snapshot's wall clock carries TIME_OFFSET; hold-until times do not.
    struct timeval now = ct->now.realtime;
    now.tv_sec -= get_time_offset();
    struct timeval next = now;
    next.tv_sec += 1;
    return connector_getqeorwait(ct->cc, flags, domain, &now, ct->connector_flags, &next);
}

// The queue step of a pass. The instance's condition lock is held from the
// wake-up test to the wait, so a wake-up (an enqueue, an answer, a reply to
// write, a stop) that came since the last pass is never slept through.
QE *ct_takeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain) {
    connectorchild_t *cc = ct->cc;
    zuvcond_lock(cc->cond);
    // Waiting for room, an entry is no reason to wake: an answer is.
    const bool room = (flags & (QM_WAIT | QM_WAIT_ONLY)) == (QM_WAIT | QM_WAIT_ONLY);
    if (room) cc->take_wait.store(CC_TAKE_WAIT_ROOM);
    bool woken = cc->work_signalled.exchange(false);
    QE *qe = nullptr;
    if (woken) flags &= ~QM_WAIT;
    if (!(woken && (flags & QM_WAIT_ONLY) != 0)) qe = ct_getqeorwait(ct, flags | QM_LOCKED, domain);
    // Woken while waiting to take: what woke it is most likely an entry, so
    // it is taken now (on a fresh clock) rather than a pass later.
    if (qe == nullptr && (flags & (QM_WAIT | QM_WAIT_ONLY)) == QM_WAIT &&
        cc->work_signalled.exchange(false)) {
        ct_update2(ct, 0);
        qe = ct_getqeorwait(ct, (flags & ~QM_WAIT) | QM_LOCKED, domain);
    }
    if (room) cc->take_wait.store(CC_TAKE_WAIT_NONE);
    zuvcond_unlock(cc->cond);
    return qe;
}

int cc_throttle_out(connectorchild_t *cc, QE *qe, time_t now) {
    if (cc == nullptr || qe == nullptr) return 0;
    return throttle_out(cc, qe, now, nullptr);
}

QE *cc_swap_qe(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr) return nullptr;
    mutex_lock(cc->queuelock);
    QE *old = cc->qe;
    cc->qe = qe;
    mutex_unlock(cc->queuelock);
    return old;
}

void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr) return;
    mutex_lock(cc->queuelock);
    QE *old = nullptr;
    if (qe == nullptr || cc->qe == qe) {
        old = cc->qe;
        cc->qe = nullptr;
        if (old != nullptr)
            xlog(LOGC | XLOG_DEBUG2, queues_msg::CLEAR_CURRENT, "connector_clearcurrent",
                 nameno(cc), qe_id_s(old), static_cast<void *>(old));
    }
    mutex_unlock(cc->queuelock);
    if (qe == nullptr && old != nullptr) {
        // The entry is cleared because its session ended or a new connect
        // begins, not because it failed: a retry scheme rule for it decides,
        // and without one it goes back to the queue untried (failing it by
        // the message-level default would lose it to a dropped link).
        bool ruled = false;
        {
            connector_settings_ref cs(cc->connector);
            ruled = cs && connector_find_retryinfo(cs->retryscheme, 1, 0, 0) != nullptr;
        }
        if (ruled) {
            connector_retry_or_terminate(cc, old, 0, CONNECTOR_EVENT_SEND, 0, 0, nullptr);
        } else {
            connector_unmerge(cc, old);
            connector_addqe(cc->connector, old);
        }
    }
}

void connector_failcurrent(connectorchild_t *cc) {
    if (cc == nullptr) return;
    QE *old = cc_swap_qe(cc, nullptr);
    if (old == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, queues_msg::FAIL_CURRENT, "connector_failcurrent", nameno(cc),
         qe_id_s(old), static_cast<void *>(old));
    connector_retry_or_terminate(cc, old, 0, CONNECTOR_EVENT_SEND, 0, 501,
                                 queues_msg::DOMAIN_MISSING);
}

}  // extern "C"
