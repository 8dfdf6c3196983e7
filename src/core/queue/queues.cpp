// queues: queue layout, enqueueing, size counters and restoring.
#include "core/queue/queues.h"
#include "core/connector/upcalls.h"

#include <algorithm>
#include <atomic>
#include <sys/time.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <cstring>

#include "core/queue/answerhold.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queuesvc.h"
#include "core/connector/svcjournal.h"
#include "config/settings.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "core/receipt/dlr.h"
#include "store/qestore.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

vbuf_t borrowed_key(const char *s) {
    vbuf_t key{};
    key.flags = VBUF_FLAG_BORROWED;
    key.len = static_cast<uint32_t>(strlen(s));
    key.size = key.len;
    key.chunksize = 32;
    key.ptr = const_cast<char *>(s);
    return key;
}

int connector_type(connector_t *c) {
    connector_settings_ref cs(c);
    return cs ? cs->type : 0;
}

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// A new message the store could not keep: nothing of it may stay behind,
// since the client's retry comes as a new message with a new id.
void refuse_unsaved(connectorchild_t *cc, QE *qe) {
    xlog(LOGC | XLOG_ERROR, queues_msg::NOT_SAVED, "connector_addqe_and_log", nameno(cc),
         qe_id_s(qe));
    if (qe->wants_dlr != 0) {
        if (dlr_t *d = dlr_extractbyqe(qe)) {
            // Busy here: marked, and gone with the release.
            dlr_remove(d);
            dlr_release(d);
        }
    }
    qe_free(qe);
}

// The receive event of an entry the intake takes: the receiving instance
// and what the event says besides the entry.
struct receive_event_t {
    connectorchild_t *cc;
    int flags;
    int status;
};

// The receive event (none with ADDQE_NO_EVENT): what the client gets, the
// acceptance (accepted) or the refusal of a new message that could not be
// stored (result 1).
void log_receive(const receive_event_t &ev, QE *qe, bool accepted) {
    if ((ev.flags & ADDQE_NO_EVENT) != 0) return;
    if (accepted)
        connector_log_qe_event(ev.cc, CONNECTOR_EVENT_RECEIVE, qe, ev.flags, ev.status, 0, nullptr);
    else
        connector_log_qe_event(ev.cc, CONNECTOR_EVENT_RECEIVE, qe, ev.flags & ~LOGDATA_OK,
                               ev.status, 1, queues_msg::REFUSED_NOT_STORED);
}

// The route-log record and the COPY_TO copy of an entry the intake takes
// (none of them with ADDQE_NO_EVENT).
void log_routed(connectorchild_t *cc, connector_t *target, QE *qe, int flags, int status) {
    if ((flags & ADDQE_NO_EVENT) != 0) return;
    if ((flags & ADDQE_NO_ROUTELOG) == 0) {
        int f3 = target != nullptr ? connector_getflags(target, 2) : 0;
        routelog_add(qe, status, target != nullptr ? target->name : nullptr,
                     (f3 & CONNECTOR_F2_ENABLE_MESSAGEBODY) != 0,
                     (f3 & CONNECTOR_F2_ENABLE_MESSAGEOPTION) != 0);
    }
    connector_submit_copy(cc, qe);
}

// A new message whose receipt or keyword record, or whose entry, could not
// be stored: its receive event says the refusal the client gets (result 1).
int refuse_unrecorded(const receive_event_t &ev, QE *qe) {
    log_receive(ev, qe, false);
    refuse_unsaved(ev.cc, qe);
    return 1;
}

// The key of the queue an entry is listed in, for the wake-up that follows:
// read before the entry is listed, since a taker may free it at once.
struct queue_key_t {
    vbuf_t vb{};
    queue_key_t() { vbuf_init0(&vb); }
    ~queue_key_t() { vbuf_freeptr(&vb); }
    queue_key_t(const queue_key_t &) = delete;
    queue_key_t &operator=(const queue_key_t &) = delete;
    // nullptr for the queue every instance takes from (filled by queue_user,
    // or as connector_getqueue's key).
    const char *user() const {
        if (vbuf_length(&vb) == 0) return nullptr;
        const char *k = vbuf_tostring(&vb);
        return strcmp(k, QUEUE_SHARED_KEY) == 0 ? nullptr : k;
    }
};

int64_t tv_us(const struct timeval &tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Until when the entry is held, for the wake-up (0: not held).
int64_t hold_us(const QE *qe) {
    return tv_us(qe->holduntil);
}

// The user whose queue the entry goes to (or, without an entry, the
// instance takes from); empty for the queue every instance shares.
void queue_user(connectorchild_t *cc, const QE *qe, vbuf_t *user) {
    if (connector_type(cc->connector) != CONNECTOR_TYPE_INCOMING) return;
    if (qe != nullptr) {
        int len = 0;
        const char *x = qe_option_get2(qe, QSP_KW_XUSERNAME, &len);
        if (qe->instance < 0 && x != nullptr) vbuf_append2(user, x, len);
    } else {
        mutex_lock(cc->userlock);
        if (cc->au != nullptr && cc->username != nullptr) vbuf_append(user, cc->username);
        mutex_unlock(cc->userlock);
    }
}

// A new entry whose save waits for its group without blocking the reader
// that received it: listed (and its instances woken) only once its answer
// is with the client's writer.
struct deferred_t {
    connectorchild_t *cc;  // the instance it is listed for (pinned or the dummy)
    bool pinned;
    QE *qe;
    answer_slot_t *slot;
    receive_event_t event;  // logged once the save's result is known
};

// Entries given to a storage service since its counts were last asked for
// (connectors_storedsize): until then the total queue size counts them here.
std::atomic<int> given{0};

// Entries listed together in one connector's queue of a user (empty: the
// queue every instance shares).
struct wake_count_t {
    connector_t *connector;
    std::string user;
    int entries;
};

// Lists one saved entry; the instances to wake are woken here or, for an
// entry not held beyond now_us (system time; every entry holds its creation
// time), counted in wakes.
void list_saved(deferred_t *d, std::vector<wake_count_t> *wakes, int64_t now_us) {
    QE *qe = d->qe;
    queue_key_t key;
    const int64_t hold = hold_us(qe);
    list_t *l = connector_getqueue(d->cc, qe, 1, nullptr, &key.vb);
    if (l == nullptr) {
        qe_free(qe);
    } else {
        profiling_start(&qe->profdata);
        notify_queue_size(d->cc);
        connector_t *c = d->cc->connector;
        const char *user = key.user();
        list_insert(l, qe);  // an instance may take (and free) it from here on
        if (d->pinned) {
            cc_wakeup(d->cc, CSM_EVENT_ENTRY_IN_QUEUE);
        } else if (wakes == nullptr || hold > now_us) {
            connector_wakeup_entry(c, user, hold);
        } else {
            const std::string queue_user = user != nullptr ? user : "";
            auto it = std::find_if(wakes->begin(), wakes->end(), [&](const wake_count_t &w) {
                return w.connector == c && w.user == queue_user;
            });
            if (it != wakes->end())
                it->entries++;
            else
                wakes->push_back({c, queue_user, 1});
        }
    }
    delete d;
}

// The entries of one written group become visible together: all are
// listed first, then a sleeping instance is woken for every few of them.
// Woken one by one, each taker found one entry per wake-up and the window
// step wrote it alone. Only entries not pinned to a session wait for the
// group's end: a pinned one's session may end once its answers are out.
thread_local std::vector<deferred_t *> t_saved_group;
thread_local bool t_on_store_thread = false;

// Entries per woken taker when a group's entries are listed together.
constexpr int ENTRIES_PER_WAKE = 8;

void publish_saved_group() {
    if (t_saved_group.empty()) return;
    std::vector<deferred_t *> group;
    group.swap(t_saved_group);
    std::vector<wake_count_t> wakes;
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (deferred_t *d : group) list_saved(d, &wakes, tv_us(now));
    for (const wake_count_t &w : wakes)
        connector_wakeup_entries(w.connector, w.user.empty() ? nullptr : w.user.c_str(), 0,
                                 (w.entries + ENTRIES_PER_WAKE - 1) / ENTRIES_PER_WAKE);
}

void publish_deferred(void *arg) {
    auto *d = static_cast<deferred_t *>(arg);
    if (t_on_store_thread && !d->pinned) {
        t_saved_group.push_back(d);
        return;
    }
    list_saved(d, nullptr, 0);
}

// On the store's thread, in the order the groups were written.
void deferred_saved(QE *qe, int result, void *arg) {
    auto *d = static_cast<deferred_t *>(arg);
    if (result == 0) {
        log_receive(d->event, qe, true);
        t_on_store_thread = true;
        answer_slot_saved(d->slot, 0, publish_deferred, d);
        return;
    }
    // As a save that failed while the reader waited: the entry is refused
    // and its client answered with the error.
    refuse_unrecorded(d->event, qe);
    answer_slot_t *slot = d->slot;
    delete d;
    answer_slot_saved(slot, 1, nullptr, nullptr);
}

void note_expiry(connector_t *c, connectorchild_t *cc, QE *qe) {
    time_t exp = qe_expire_at(qe);
    if (exp > 0) {
        mutex_lock(c->expire_at_lock);
        if (c->expire_at <= 0 || exp < c->expire_at) {
            xlog(LOGC | XLOG_DEBUG2, queues_msg::EXPIRE_CHANGED, "connector_add_to_list",
                 nameno(cc), static_cast<long>(c->expire_at), static_cast<long>(exp));
            c->expire_at = exp;
        }
        mutex_unlock(c->expire_at_lock);
    }
}

// 1 when the save of a new entry went to the store without blocking (the
// entry is the slot's now); 0 to save it as ever; -1 when the store refused
// it at once (logged).
int save_deferred(connectorchild_t *cc, QE *qe, bool pinned, answer_slot_t *slot,
                  const receive_event_t &event) {
    connector_listen_saved_groups();
    auto *d = new deferred_t{cc, pinned, qe, slot, event};
    answer_slot_wait(slot);
    // Neither listed nor refused while its save is under way: the total
    // queue size counts it held out, or it would miss every entry of the
    // store's current group. The list that files it ends the hold in the
    // same step, so no count sees it twice.
    queue_index_hold(qe);
    const int r = qe_db_save_async(cc->connector, qe, deferred_saved, d);
    if (r == 1) return 1;
    queue_index_release(qe);
    delete d;
    answer_slot_unwait(slot);
    return r;
}

// connector_add_to_list; event: the receive event of the intake's new
// entry, logged once the entry is stored and before it is listed (an
// instance may take it from there on).
int add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int save,
                const receive_event_t *event) {
    if (cc == nullptr || qe == nullptr) return -1;
    connector_t *c = cc->connector;
    list_t *l = connector_getqueue(cc, qe, 1, nullptr, nullptr);
    if (l == nullptr) {
        qe_free(qe);
        return -1;
    }
    xlog(LOGC | XLOG_DEBUG2, queues_msg::ADDING, "connector_add_to_list", nameno(cc), qe_id_s(qe),
         static_cast<void *>(qe), list_size(l));
    // With a storage service a list holds only what stays in memory: none
    // of it belongs in the service, where another gateway would take it.
    if (save != 0 && qe->post_response == nullptr && qe_db_queue_internally() != 0) {
        // Read before the save, which sets the stored flag of its back end.
        const bool stored_before = (qe->flags & QE_STORED_FLAGS) != 0;
        if (qe_db_save(c, qe, buffer) != 0) {
            // The store has logged its ERROR line already. A new message
            // goes back to the intake, which refuses it: acknowledged but
            // kept in memory only, a restart would lose it.
            if (save == QUEUE_SAVE_NEW && !stored_before && qe_db_can_save())
                return QUEUE_NOT_SAVED;
            // Its earlier record still brings it back after a restart.
            xlog(LOGC | XLOG_WARNING, queues_msg::SAVE_FAILED, "connector_add_to_list", nameno(cc),
                 qe_id_s(qe));
        }
    }
    if (event != nullptr) log_receive(*event, qe, true);
    note_expiry(c, cc, qe);
    profiling_start(&qe->profdata);
    notify_queue_size(cc);
    list_insert(l, qe);
    return 0;
}

}  // namespace

void connector_listen_saved_groups(void) {
    // Once: not a store to a shared word per message.
    static const bool after_saves_set = (qe_db_set_after_saves(publish_saved_group), true);
    (void)after_saves_set;
}

extern "C" {

// --- lists -------------------------------------------------------------------

list_t *connector_getqueue_for(connector_t *connector, int create, const char *user,
                               list_t **shared) {
    if (shared != nullptr) *shared = nullptr;
    if (connector == nullptr) return nullptr;
    const char *k = (user == nullptr || *user == '\0') ? QUEUE_SHARED_KEY : user;
    bool real_user = strcmp(k, QUEUE_SHARED_KEY) != 0;
    if (!real_user) {
        list_t *sl = connector->shared_queue.load(std::memory_order_acquire);
        if (sl != nullptr) return sl;
    }
    // Read before queuelock: the settings holder is a leaf lock.
    bool incoming =
        create == 0 && real_user && connector_type(connector) == CONNECTOR_TYPE_INCOMING;
    vbuf_t key = borrowed_key(k);
    mutex_lock(connector->queuelock);
    auto *l = static_cast<list_t *>(tree_getvalue(connector->queues, &key));
    if (l == nullptr && create != 0) {
        l = list_create(LISTTYPE_AVL_BRISK, queuecompare, nullptr);
        queue_index_attach(l);
        tree_setvalue(connector->queues, &key, l);
        if (!real_user) connector->shared_queue.store(l, std::memory_order_release);
        xlog(LOGC | XLOG_DEBUG2, queues_msg::NEW_LIST, "connector_getqueue_for", connector->name,
             static_cast<void *>(l), k);
    }
    if (incoming) {
        vbuf_t skey = borrowed_key(QUEUE_SHARED_KEY);
        auto *sl = static_cast<list_t *>(tree_getvalue(connector->queues, &skey));
        if (l != nullptr) {
            if (shared != nullptr) *shared = sl;
        } else {
            l = sl;
        }
    }
    mutex_unlock(connector->queuelock);
    return l;
}

list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int create, list_t **shared, vbuf_t *key) {
    if (shared != nullptr) *shared = nullptr;
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    vbuf_t user;
    vbuf_init0(&user);
    queue_user(cc, qe, &user);
    if (key != nullptr) {
        vbuf_truncatehead(key, vbuf_length(key));
        vbuf_append(key, vbuf_length(&user) > 0 ? vbuf_tostring(&user) : QUEUE_SHARED_KEY);
    }
    list_t *l = connector_getqueue_for(cc->connector, create, vbuf_tostring(&user), shared);
    vbuf_freeptr(&user);
    return l;
}

// --- enqueueing ------------------------------------------------------------------

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int save) {
    return add_to_list(cc, qe, buffer, save, nullptr);
}

}  // extern "C"

namespace {

int add_to_user(connector_t *connector, QE *qe, int save, answer_slot_t *slot = nullptr,
                const receive_event_t *event = nullptr);

// A refresh removed the connector: its instances end, and no expiry pass,
// flush or send would ever reach an entry left in its queue. The entry goes
// where a reroute of that queue sends it: the failover target, a new route,
// else the orphan queue (or its end, without one).
int requeue_removed(connector_t *connector, QE *qe, int save) {
    xlog(LOGC | XLOG_DEBUG, queues_msg::REMOVED_REROUTE, "connector_add_to_user", connector->name,
         qe_id_s(qe));
    reroute_arg_t arg{1, connector, connector_failover_target(connector), nullptr};
    if (connector_reroute_qe(qe, &arg) != 0) return 0;
    if (orphan_add_or_end(qe, 1) == 0) return 0;
    // The orphan queue is closed (start-up or shutdown): kept here.
    return add_to_user(connector, qe, save);
}

}  // namespace

extern "C" {

int connector_add_to_user(connector_t *connector, QE *qe, int save) {
    if (qe == nullptr) return 0;
    if (connector != nullptr && (connector_getflags(connector, 1) & CONNECTOR_F1_REMOVED) != 0)
        return requeue_removed(connector, qe, save);
    return add_to_user(connector, qe, save);
}

}  // extern "C"

namespace {

// slot: the reader's, which the new entry's save may be left to; event:
// the intake's receive event, logged once the new entry is stored (a new
// entry that could not be stored is left to the intake's refusal).
int add_to_user(connector_t *connector, QE *qe, int save, answer_slot_t *slot,
                const receive_event_t *event) {
    if (connector == nullptr) {
        qe_free(qe);
        return -1;
    }
    int type = qe_option_getint(qe, QSP_KW_MSGTYPE, 0);
    if (qe->instance >= 0 || (qe->flags & QE_FLAG_TC_STORED) != 0 || type == QSP_MSGTYPE_QUERY ||
        type == QSP_MSGTYPE_QUERY_RESP)
        qe->flags |= QE_FLAG_MEMORY_ONLY;
    qe_setmerging(qe, 0);
    qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, 0);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    if (qe_db_queue_internally() == 0 &&
        (qe->flags & (QE_FLAG_MEMORY_ONLY | QE_FLAG_NOSTORE)) == 0 &&
        qe->post_response == nullptr) {
        // The storage service holds the queue: once it has the entry (a
        // retried one replaces its earlier copy there), the copy here goes
        // without removing it.
        if (qe_db_getid(qe) == 0 && qe_db_save(connector, qe, nullptr) == 0) {
            if (event != nullptr) log_receive(*event, qe, true);
            given++;
            qe_db_release(qe);
            connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
            return 0;
        }
        // A new message that no store holds is not acknowledged: the intake
        // refuses it with the temporary error and the client sends it again.
        if (save == QUEUE_SAVE_NEW && (qe->flags & QE_STORED_FLAGS) == 0) return QUEUE_NOT_SAVED;
        // One taken over before (a retry, a reroute) is never dropped: its
        // earlier copy stays in the service, and this one is sent from memory.
        xlog(LOGC | XLOG_ERROR, queues_msg::SERVICE_SAVE_FAILED, "connector_add_to_user",
             connector->name, qe_id_s(qe));
        qe->flags |= QE_FLAG_MEMORY_ONLY;
    }
    connectorchild_t *cc =
        qe->instance >= 0 ? connector_getchild(connector, qe->instance) : nullptr;
    bool pinned = cc != nullptr;
    if (cc == nullptr) cc = connector_getdummychild(connector);
    // A new entry of a reader that reads on: stored before it is listed.
    if (slot != nullptr && cc != nullptr && save == QUEUE_SAVE_NEW &&
        qe->post_response == nullptr && qe_db_queue_internally() != 0 &&
        (qe->flags & (QE_FLAG_MEMORY_ONLY | QE_FLAG_NOSTORE | QE_STORED_FLAGS)) == 0 &&
        connector_getqueue(cc, qe, 1, nullptr, nullptr) != nullptr) {
        note_expiry(connector, cc, qe);
        const receive_event_t none{answer_slot_session(slot), ADDQE_NO_EVENT, 0};
        const int r = save_deferred(cc, qe, pinned, slot, event != nullptr ? *event : none);
        if (r == 1) return 0;
        if (r < 0 && qe_db_can_save()) return QUEUE_NOT_SAVED;
    }
    queue_key_t key;
    if (!pinned && cc != nullptr) queue_user(cc, qe, &key.vb);
    const int64_t hold = hold_us(qe);
    if (int r = add_to_list(cc, qe, nullptr, save, event); r != 0)
        return r == QUEUE_NOT_SAVED ? r : -1;
    if (pinned)
        cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
    else
        connector_wakeup_entry(connector, key.user(), hold);
    return 0;
}

}  // namespace

extern "C" {

int connector_addqe(connector_t *connector, QE *qe) {
    if (qe == nullptr) return 0;
    return connector_add_to_user(connector, qe, persistfiles);
}

void connector_submit_copy(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    char *copy_to = nullptr;
    {
        connector_settings_ref cs(cc->connector);
        if (cs && cs->copy_to != nullptr && *cs->copy_to != '\0') copy_to = xstrdup(cs->copy_to);
    }
    if (copy_to == nullptr) return;
    connector_t *target = connector_getbyname(copy_to);
    if (target == nullptr) {
        xlog(LOGC | XLOG_WARNING, queues_msg::NO_CONNECTOR, "connector_submit_copy", nameno(cc),
             copy_to);
        free(copy_to);
        return;
    }
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr || qe_db_getid(copy) != 0) {
        qe_free2(copy, 0);
        free(copy_to);
        return;
    }
    qe_option_replace(copy, QSP_KW_ORIGINAL_ID, qe_id_s(qe));
    qe_option_replaceint(copy, QSP_KW_ORIGINAL_DLR, qe_option_getint(qe, QSP_KW_DLR, 0));
    qe_option_delete(copy, QSP_KW_DLR);
    copy->wants_dlr = 0;
    xlog(LOGC | XLOG_DEBUG, queues_msg::COPIED, "connector_submit_copy", nameno(cc), qe_id_s(qe),
         qe_id_s(copy), copy_to);
    free(copy_to);
    if (connector_add_to_user(target, copy, persistfiles ? QUEUE_SAVE_NEW : 0) == QUEUE_NOT_SAVED) {
        xlog(LOGC | XLOG_ERROR, queues_msg::NOT_SAVED, "connector_submit_copy", nameno(cc),
             qe_id_s(copy));
        qe_free(copy);
    }
}

int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id) {
    if (qe == nullptr) return 0;
    int dlrvalue = qe_option_getint(qe, QSP_KW_DLR, 0);
    // 1. Entries bound to a proxy partner's instance.
    if (qe->instance >= 0 && cc != nullptr && cc->proxyinfo != nullptr && target != nullptr) {
        connectorchild_t *tcc = connector_getchild(target, qe->instance);
        if (tcc != nullptr) {
            int state = cc_getproxystate(tcc);
            if (state == PROXY_FREE) {
                xlog(LOGC | XLOG_DEBUG, queues_msg::PROXY_FREE_TARGET, "connector_addqe_and_log",
                     nameno(cc), nameno(tcc), static_cast<int>(cc_getstate(tcc)));
                qe_free(qe);
                return 11;
            }
            if ((cc_getproxyflags(tcc) & (0x80 | 0x100)) != 0) {
                qe_free(qe);
                return 11;
            }
        }
        dlrvalue |= 0x20;
    }
    // 2. Status, or refusal without a route and without orphans.
    int status = QSP_STATUS_QUEUED;
    if (target == nullptr) {
        // Only a new message is refused: one already taken over (an orphan
        // routed again) ends ORPHANED below instead of vanishing.
        if (orphans_getmaxsize() < 0 && (flags & ADDQE_NO_EVENT) == 0) {
            vbuf_t text;
            vbuf_init0(&text);
            const char *user = qe_option_get(qe, QSP_KW_USERNAME);
            const char *src = qe_option_get(qe, QSP_KW_SOURCEADDR);
            const char *dst = qe_option_get(qe, QSP_KW_DESTADDR);
            vbuf_append(&text, queues_msg::NO_ROUTE_1);
            vbuf_append(&text, nameno(cc));
            vbuf_append(&text, queues_msg::NO_ROUTE_2);
            vbuf_append(&text, user != nullptr ? user : "");
            vbuf_append(&text, queues_msg::NO_ROUTE_3);
            vbuf_append(&text, src != nullptr ? src : "");
            vbuf_append(&text, queues_msg::NO_ROUTE_4);
            periodic_entry(cc, XLOG_WARNING, &text);
            vbuf_freeptr(&text);
            xlog(LOGC | XLOG_DEBUG, queues_msg::NO_ROUTE, "connector_addqe_and_log", nameno(cc),
                 src != nullptr ? src : "", dst != nullptr ? dst : "", user != nullptr ? user : "");
            qe_free(qe);
            return 20;
        }
        flags |= ADDQE_ORPHAN;
        status = QSP_STATUS_ORPHANED;
    }
    // A report's STATUS is the status it reports, not its place in a queue.
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    if (msgtype != QSP_MSGTYPE_DLR && msgtype != QSP_MSGTYPE_TUNNEL_DLR)
        qe_option_replaceint(qe, QSP_KW_STATUS, status);
    // 3. Identity.
    if (qe_db_getid(qe) != 0) {
        qe_free(qe);
        return 7;
    }
    if (id != nullptr) {
        id->i = qe_id_i(qe);
        snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    // 4.
    if ((qe->flags & QE_FLAG_PROXY) != 0) qe->flags |= QE_FLAG_NOSTORE;
    if (target != nullptr && cc != nullptr && cc->connector != nullptr) {
        connector_func_update_id_t update = nullptr;
        {
            connector_settings_ref cs(cc->connector);
            if (cs) update = cs->hooks.func_update_id;
        }
        if (update != nullptr) update(cc, target, qe);
    }
    if (qe->wants_dlr != 0 && qe_option_get(qe, QSP_KW_EXTRA_DESTADDR) != nullptr) {
        qe->wants_dlr = 0;
        qe_option_replaceint(qe, QSP_KW_DLR, 0);
    }
    // 6. The orphan queue keeps an entry whose save failed in memory: a new
    // message is stored here first, and refused when that fails.
    // The receive event names the answer the client gets: it comes once
    // the entry and its records are stored.
    receive_event_t event{cc, flags, status};
    if (target == nullptr) {
        if (persistfiles && qe->post_response == nullptr && (qe->flags & QE_STORED_FLAGS) == 0 &&
            qe_db_can_save() && qe_db_save(nullptr, qe, nullptr) != 0)
            return refuse_unrecorded(event, qe);
        log_receive(event, qe, true);
        log_routed(cc, target, qe, flags, status);
        if (orphan_add_or_end(qe, persistfiles && (qe->flags & QE_STORED_FLAGS) == 0) != 0) {
            xlog(LOGC | XLOG_ERROR, queues_msg::ORPHANED, "connector_addqe_and_log", qe_id_s(qe));
            qe_free(qe);
            return 1;
        }
        return 0;
    }
    // 7. A new message is acknowledged only with what its receipt and its
    // keyword queries need: a record that could not be written (a full
    // disk) refuses it as a failed save of its entry does.
    const bool is_new = (qe->flags & QE_STORED_FLAGS) == 0;
    if (qe->wants_dlr != 0 && dlr_add(cc, qe, dlrvalue) != 0 && is_new)
        return refuse_unrecorded(event, qe);
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL) == QSP_MSGTYPE_NORMAL &&
        (((cc != nullptr ? connector_getflags(cc->connector, 1) : 0) &
          CONNECTOR_F1_SAVE_SMSCIDS_IN) != 0 ||
         (connector_getflags(target, 1) & CONNECTOR_F1_SAVE_SMSCIDS_OUT) != 0) &&
        kwstore_add(cc, qe, nullptr, nullptr, nullptr) < 0 && is_new)
        return refuse_unrecorded(event, qe);
    log_routed(cc, target, qe, flags, status);
    // 8. The request's reader may read on while the entry is synced; the
    // receive event follows the save.
    answer_slot_t *slot = answer_slot_take();
    const int save = persistfiles ? QUEUE_SAVE_NEW : 0;
    int r;
    if ((connector_getflags(target, 1) & CONNECTOR_F1_REMOVED) == 0) {
        r = add_to_user(target, qe, save, slot, &event);
    } else {
        // Routed anew, by what no longer reports back here: received first,
        // and a refusal after that logs no second event.
        log_receive(event, qe, true);
        event.flags |= ADDQE_NO_EVENT;
        r = connector_add_to_user(target, qe, save);
    }
    if (r == QUEUE_NOT_SAVED) return refuse_unrecorded(event, qe);
    return r != 0 ? 1 : 0;
}

// --- counters ----------------------------------------------------------------------

int64_t connector_get_retry_offset(connector_t *connector) {
    if (connector == nullptr) return 0;
    mutex_lock(connector->retry_offset_lock);
    int64_t v = ++connector->retry_offset;
    mutex_unlock(connector->retry_offset_lock);
    return v;
}

namespace {
void add_size(void *value, void *arg) {
    *static_cast<int *>(arg) += list_size(static_cast<list_t *>(value));
}
}  // namespace

namespace {

// What the storage service holds for the connector, asked at most once per
// second; 0 without one.
int stored_size(connector_t *connector, time_t now) {
    mutex_lock(connector->queuesizelock);
    const bool recount = connector->recount_at < now;
    if (recount) connector->recount_at = now + 1;
    int stored = connector->queue_size;
    mutex_unlock(connector->queuesizelock);
    if (recount) {
        // Asked outside the lock: a slow service must not hold up every
        // admission check that reads the count meanwhile.
        stored = qe_db_queuesize(connector);
        mutex_lock(connector->queuesizelock);
        connector->queue_size = stored;
        mutex_unlock(connector->queuesizelock);
    }
    return stored > 0 ? stored : 0;
}

}  // namespace

int connector_queuesize(connector_t *connector, time_t now, int add_store) {
    if (connector == nullptr) return 0;
    int n = 0;
    mutex_lock(connector->queuelock);
    tree_foreach(connector->queues, add_size, &n);
    mutex_unlock(connector->queuelock);
    if (connector_services.waiting_count != nullptr)
        n += connector_services.waiting_count(connector);
    if (add_store != 0) {
        if (const int stored = stored_size(connector, now); stored > 0) {
            xlog(LOGC | XLOG_DEBUG2, queues_msg::FOUND_SIZES, "connector_queuesize",
                 connector->name, n, stored);
            n += stored;
        }
    }
    return n;
}

int connectorchild_queuesize(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    list_t *shared = nullptr;
    list_t *l = connector_getqueue(cc, nullptr, 0, &shared, nullptr);
    int n = list_size(l);
    if (shared != nullptr && shared != l) n += list_size(shared);
    return n;
}

namespace {
struct stored_arg_t {
    time_t now;
    int n;
};
void add_stored(connector_t *c, void *arg) {
    auto *a = static_cast<stored_arg_t *>(arg);
    a->n += stored_size(c, a->now);
}
}  // namespace

int connectors_queuedsize(void) {
    return given.load() + queue_index_entries();
}

int connectors_storedsize(time_t now) {
    // Before the services are asked: an entry given meanwhile is counted
    // twice, not missed.
    given = 0;
    stored_arg_t a{now, 0};
    connectors_foreach(add_stored, &a);
    return a.n;
}

// --- restoring ------------------------------------------------------------------------

int connector_load_one(QE *qe, const char *connectorname, void *arg) {
    if (qe == nullptr) return -1;
    int save = arg != nullptr ? *static_cast<const int *>(arg) : 0;
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_LOGIN) {
        xlog(LOGC | XLOG_WARNING, queues_msg::LOGIN_NOT_RESTORED, "connector_load_one",
             qe_id_s(qe));
        // Its record stays: the store is walking its records right now.
        qe_free0(qe);
        return 0;
    }
    connector_t *c = connectorname != nullptr && *connectorname != '\0'
                         ? connector_getbyname(connectorname)
                         : nullptr;
    if (c != nullptr) return connector_add_to_user(c, qe, save);
    if (connectorname != nullptr && *connectorname != '\0')
        xlog(LOGC | XLOG_WARNING, queues_msg::ORPHANED_NAMED, "connector_load_one", qe_id_s(qe),
             connectorname);
    else
        xlog(LOGC | XLOG_WARNING, queues_msg::ORPHANED, "connector_load_one", qe_id_s(qe));
    return orphans_add2(qe, 0);
}

int queues_insert(QE *qe) {
    if (qe == nullptr) return -1;
    connector_t *from = nullptr;
    if (const char *name = qe_option_get(qe, QSP_KW_CONNECTOR)) from = connector_getbyname(name);
    connectorchild_t *cc = connector_getdummychild(from);
    int err = 0;
    connector_t *target = connector_xroute2(cc, qe, 1, &err);
    if (target != nullptr) {
        connector_add_to_user(target, qe, 1);
        return 1;
    }
    if (orphans_list() == nullptr) return -1;
    xlog(LOGC | XLOG_INFO, queues_msg::ORPHANED_ID, "queues_insert", qe_id_s(qe));
    routelog_add(qe, QSP_STATUS_ORPHANED, nullptr, 0, 0);
    return orphans_add2(qe, 1) == 0 ? 0 : -1;
}

}  // extern "C"

// --- the queue-entry store's view of the connectors --------------------------------------

namespace {

struct save_all_t {
    connector_t *connector;
    int result;
};

void save_one(void *item, void *arg) {
    auto *sa = static_cast<save_all_t *>(arg);
    int r = qe_db_save(sa->connector, static_cast<QE *>(item), nullptr);
    if (r != 0) sa->result = r;
}

void save_list(void *value, void *arg) {
    list_foreach(static_cast<list_t *>(value), save_one, arg);
}

const char *store_connector_name(const connector_t *connector) {
    return connector->name;
}

// The store is below the connectors: they tell it at static initialisation
// how to name a connector, where loaded entries go and how a loaded keyword
// session finds its connectors (its hook table is
// constant-initialised, so the order of initialisation does not matter).
struct qestore_registrar {
    qestore_registrar() {
        qestore_hooks.connector_name = store_connector_name;
        qestore_hooks.load_one = connector_load_one;
        qestore_hooks.rle_addout = rle_addout;
        qestore_hooks.removal_order = dlr_removal_order;
    }
} qestore_registrar_instance;

}  // namespace

extern "C" {

int qe_db_save_all(void) {
    xlog(XLOG_DEBUG2, QESTORE_MSG_ENTER, __func__);
    save_all_t sa{nullptr, 0};
    for (int i = 0; connectors && i < connectors->used; ++i) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED)) continue;
        sa.connector = c;
        mutex_lock(c->queuelock);
        tree_foreach(c->queues, save_list, &sa);
        mutex_unlock(c->queuelock);
    }
    return sa.result;
}

}  // extern "C"
