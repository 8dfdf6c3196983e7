// dlr: the delivery-report records, their indexes and busy marks; loading
// records from the store. See dlrtype.h.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/connector/upcalls.h"
#include "core/connector/connector.h"
#include "config/confkeys.h"
#include "config/dynconf.h"
#include "config/settings.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "policy/accesstype.h"
#include "core/receipt/dlrpriv.h"
#include "core/receipt/dlr.h"
#include "store/dlrstore.h"
#include "store/qestore.h"

namespace {

constexpr int DLREXPIRES_KEY = 66;
constexpr int DLREXPIRES_DEFAULT = 262800;
constexpr int DLRADDRESS_KEY = 70;
constexpr int DLR_TO_SAME_IP_F2 = 0x400;
constexpr int SET_TRIM = 0x1, SET_EXPIRES = 0x2, SET_EXPIRED = 0x4, SET_IDMAP = 0x8;
constexpr int SET_KWIN = 0x10;  // listed in kwinmap under its keywordin
constexpr int64_t UNSET = INT64_MIN;

// Ordered-set entry: the time the record was inserted under, ties by id.
struct SetKey {
    time_t t;
    dlr_t *d;
};
struct SetCmp {
    bool operator()(const SetKey &a, const SetKey &b) const {
        // The difference truncated to 32 bits, as the record order has always
        // been kept; it is a strict order for times less than 68 years apart.
        auto diff = static_cast<int32_t>(a.t - b.t);
        if (diff != 0) return diff < 0;
        return strcmp(a.d->id, b.d->id) < 0;
    }
};
using TimeSet = std::set<SetKey, SetCmp>;

// A message sent whose id is still to come: its destination as the record
// and as the wire have it, and until when (monotonic seconds) its answer
// may still bring the id.
struct awaiting_t {
    std::string destaddr, wire;
    time_t until;
};

// Whether a report's recipient is the destination sent: the same text, or
// at least minmatch trailing characters alike when minmatch is above 0.
bool same_recipient(const std::string &sent, std::string_view dest, int minmatch) {
    if (sent.empty()) return false;
    if (sent == dest) return true;
    if (minmatch <= 0) return false;
    size_t n = 0;
    while (n < sent.size() && n < dest.size() &&
           sent[sent.size() - 1 - n] == dest[dest.size() - 1 - n])
        n++;
    return static_cast<int>(n) >= minmatch;
}

struct State {
    // busy_lock is this condition's mutex: it guards every member below,
    // every record's busy count and ix, and the flags searches, releases and
    // removal change. Waiters for a busy record sleep on the condition.
    zuvcond_t *cond = nullptr;
    int waiters = 0;
    // Keys view the record's own id, which never changes while indexed.
    std::unordered_map<std::string_view, dlr_t *> idmap;
    std::unordered_map<std::string, std::vector<dlr_t *>> kwmap;
    TimeSet trimlist, list_expires, list_expired;
    // Records by the id their submitter knows (keywordin), so that a cancel
    // naming that id finds them without a walk of every record.
    std::unordered_multimap<std::string, dlr_t *> kwinmap;
    // Records whose message went out and whose next hop has not given its
    // id yet (from dlr_setsubmitted_or_fake to dlr_update): a report that
    // matches nothing may be overtaking that id.
    std::unordered_map<const dlr_t *, awaiting_t> awaiting;
    // Store writes running outside busy_lock (see write_apart): a flush,
    // which frees every record, waits until none is left.
    int writing = 0;
    bool flushing = false;  // a flush waits for them
    // list_expires' size, kept for dlr_count: every new message asks it.
    std::atomic<int> live{0};
    // Indexed records whose last write failed (a full disk): written again
    // by dlr_rewrite_unsaved once the store takes writes, not only at their
    // next release, which for a record waiting for its report is that
    // report, after a restart that would not find it.
    std::unordered_set<dlr_t *> unsaved;
    std::atomic<size_t> unsaved_n{0};  // unsaved's size, read without the lock
    // Records in `unsaved` whose queue entry was removed meanwhile: the
    // entry's stored copy stays until the record is written (or ends), so
    // that a restart sends the message again rather than lose its receipt.
    std::unordered_set<dlr_t *> held_removals;
    time_t unsaved_tried = 0;  // when the last rewrite pass ran (monotonic s)
    // Stored records whose send (dlr_setsubmitted_or_fake) changed them
    // since their last write, with when their next hop's id stops being
    // expected (monotonic seconds). The write that stores that id
    // (dlr_update) carries the send along, so the send costs no write of its
    // own; what a crash takes before then a restart redoes, as the message
    // is sent again. A record still here past that time gets no id and is
    // written by dlr_rewrite_unsaved.
    std::unordered_map<dlr_t *, time_t> deferred;
    time_t deferred_tried = 0;  // when write_deferred last looked (monotonic s)
    // Next hops' ids of records that ended, oldest first, with when
    // (monotonic seconds): a centre that repeats a report finds its record
    // gone, and the repeat must not pass for one that came too early.
    std::unordered_map<std::string, time_t> ended;
    std::deque<std::pair<time_t, std::string>> ended_order;
};

State *st = nullptr;

const char *skip_zeros(const char *s);

// Caps the ids remembered however many records end within the window.
constexpr size_t ENDED_MAX = 200000;

// Caller holds busy_lock.
void forget_ended(time_t now) {
    while (!st->ended_order.empty() && (st->ended_order.front().first + DLR_ENDED_KEEP_SECS < now ||
                                        st->ended_order.size() > ENDED_MAX)) {
        auto it = st->ended.find(st->ended_order.front().second);
        if (it != st->ended.end() && it->second == st->ended_order.front().first)
            st->ended.erase(it);
        st->ended_order.pop_front();
    }
}

// Caller holds busy_lock.
void note_ended(const dlr_t *d) {
    const char *kw = skip_zeros(d->keyword);
    if (kw == nullptr || *kw == '\0') return;
    const time_t now = get_timing_secs(nullptr);
    st->ended[kw] = now;
    st->ended_order.emplace_back(now, kw);
    forget_ended(now);
}

std::mutex settings_lock;  // leaf lock: guards settings
dlr_settings_t settings = {-1, -1, 3600, {1, 0}, QSP_STATUS_UNKNOWN, -1};

std::atomic<int> busy_wait_ms{5000};

void lock() {
    zuvcond_lock(st->cond);
}
void unlock() {
    zuvcond_unlock(st->cond);
}

char *dupn(const char *s) {
    return s != nullptr ? xstrdup(s) : nullptr;
}

void set_text(char **field, const char *value) {
    free(*field);
    *field = value != nullptr && *value != '\0' ? xstrdup(value) : nullptr;
}

const char *skip_zeros(const char *s) {
    if (s == nullptr) return nullptr;
    while (*s == '0') s++;
    return s;
}

// Caller holds busy_lock.
void kw_unlist(dlr_t *d) {
    if (d->ix.kw == nullptr) return;
    auto it = st->kwmap.find(d->ix.kw);
    d->ix.kw = nullptr;  // it may point into the entry erased below
    if (it != st->kwmap.end()) {
        auto &v = it->second;
        for (auto p = v.begin(); p != v.end(); ++p)
            if (*p == d) {
                v.erase(p);
                break;
            }
        if (v.empty()) st->kwmap.erase(it);
    }
}

// Caller holds busy_lock.
void kwin_unlist(dlr_t *d) {
    if ((d->ix.sets & SET_KWIN) == 0) return;
    d->ix.sets &= ~SET_KWIN;
    if (d->keywordin != nullptr) {
        auto range = st->kwinmap.equal_range(d->keywordin);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == d) {
                st->kwinmap.erase(it);
                return;
            }
    }
    // Its keywordin changed after it was listed: found by the record instead.
    for (auto it = st->kwinmap.begin(); it != st->kwinmap.end(); ++it)
        if (it->second == d) {
            st->kwinmap.erase(it);
            return;
        }
}

// Caller holds busy_lock.
void kwin_list(dlr_t *d) {
    if (d->ix.sets & SET_KWIN) {
        auto range = st->kwinmap.equal_range(d->keywordin != nullptr ? d->keywordin : "");
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == d) return;  // listed under its current keywordin
        kwin_unlist(d);
    }
    if (d->keywordin == nullptr || (d->ix.sets & SET_IDMAP) == 0) return;
    st->kwinmap.emplace(d->keywordin, d);
    d->ix.sets |= SET_KWIN;
}

// Caller holds busy_lock, having changed list_expires.
void note_live() {
    st->live.store(static_cast<int>(st->list_expires.size()), std::memory_order_relaxed);
}

// Caller holds busy_lock.
void sets_unlist(dlr_t *d) {
    if (d->ix.sets & SET_TRIM) st->trimlist.erase(SetKey{d->ix.created, d});
    if (d->ix.sets & SET_EXPIRES) st->list_expires.erase(SetKey{d->ix.expires, d});
    if (d->ix.sets & SET_EXPIRED) st->list_expired.erase(SetKey{d->ix.expired, d});
    d->ix.sets &= ~(SET_TRIM | SET_EXPIRES | SET_EXPIRED);
    note_live();
}

// The stored copy of the record's queue entry, held back while the record
// was unwritten, goes now. Caller holds busy_lock.
void release_held_removal(dlr_t *d) {
    if (st->held_removals.erase(d) != 0) qe_db_remove_id(d->id);
}

// Takes the record out of every index. Caller holds busy_lock.
void unlist(dlr_t *d) {
    st->awaiting.erase(d);
    st->unsaved.erase(d);
    st->unsaved_n.store(st->unsaved.size());
    // Gone unwritten (a flush): the entry stays stored.
    st->held_removals.erase(d);
    st->deferred.erase(d);
    sets_unlist(d);
    kw_unlist(d);
    kwin_unlist(d);
    if (d->ix.sets & SET_IDMAP) {
        auto it = st->idmap.find(d->id);
        if (it != st->idmap.end() && it->second == d) st->idmap.erase(it);
        d->ix.sets &= ~SET_IDMAP;
    }
}

// Caller holds busy_lock.
void wake_waiters() {
    if (st->waiters > 0) zuvcond_broadcast_locked(st->cond);
}

// Indexes the record; one with the same id already indexed is taken out of
// every index first (and freed unless someone holds it). Caller holds busy_lock.
void cache_locked(dlr_t *d) {
    d->keyword_without_0 = skip_zeros(d->keyword);
    auto it = st->idmap.find(d->id);
    if (it != st->idmap.end() && it->second != d) {
        dlr_t *old = it->second;
        unlist(old);
        if (old->busy == 0)
            dlr_free(old);
        else
            old->flags |= DLRF_REMOVE;  // its last user frees it
    }
    if ((d->ix.sets & SET_IDMAP) == 0) {
        st->idmap[d->id] = d;
        d->ix.sets |= SET_IDMAP;
    }
    kwin_list(d);
    const char *kw = d->keyword_without_0;
    if (kw != nullptr && *kw != '\0') {
        if (d->ix.kw != nullptr && strcmp(d->ix.kw, kw) != 0) kw_unlist(d);
        if (d->ix.kw == nullptr) {
            auto it = st->kwmap.try_emplace(kw).first;
            it->second.push_back(d);
            d->ix.kw = it->first.c_str();  // stable: map entries never move
        }
    } else {
        kw_unlist(d);
    }
    // Re-sorted only when a time it is ordered by changed.
    const int live = SET_TRIM | SET_EXPIRES;
    if ((d->flags & DLRF_EXPIRED) == 0 && (d->ix.sets & live) == live &&
        d->ix.created == d->created && d->ix.expires == d->expires)
        return;
    sets_unlist(d);
    if (d->flags & DLRF_EXPIRED) {
        d->ix.expired = d->expired;
        st->list_expired.insert(SetKey{d->expired, d});
        d->ix.sets |= SET_EXPIRED;
    } else {
        d->ix.created = d->created;
        d->ix.expires = d->expires;
        st->trimlist.insert(SetKey{d->created, d});
        st->list_expires.insert(SetKey{d->expires, d});
        d->ix.sets |= SET_TRIM | SET_EXPIRES;
    }
    note_live();
}

// Keeps count of an indexed record whose write failed until one succeeds.
// Caller holds busy_lock.
void note_write(dlr_t *d, bool ok) {
    if (ok) st->deferred.erase(d);
    if (ok || (d->ix.sets & SET_IDMAP) == 0)
        st->unsaved.erase(d);
    else
        st->unsaved.insert(d);
    st->unsaved_n.store(st->unsaved.size());
    if (ok) release_held_removal(d);
}

// dlr_db_save, its failure noted. Caller holds busy_lock.
int save_noted(dlr_t *d) {
    const int r = dlr_db_save(d);
    note_write(d, r == 0);
    return r;
}

// After a write made outside the lock: a record that took this one's id
// meanwhile (a load or an import) shares its store key, and the write may
// have landed over its own. It is written again, now or by its holder.
// Caller holds busy_lock.
void rewrite_if_displaced(dlr_t *d) {
    if ((d->ix.sets & SET_IDMAP) != 0) return;
    auto it = st->idmap.find(d->id);
    if (it == st->idmap.end() || it->second == d) return;
    dlr_t *newer = it->second;
    newer->flags |= DLRF_DIRTY;
    if (newer->busy == 0) save_noted(newer);
}

// Writes (or deletes) the record with busy_lock left for the store's own
// work, which would otherwise keep every other report step waiting. The
// caller holds busy_lock and a hold on the record that keeps any other
// writer off it: a record is written only by its last holder, or by a sole
// holder saving it. False when the store refused.
bool write_apart(dlr_t *d, bool remove) {
    vbuf_t packed;
    vbuf_init0(&packed);
    if (!remove) {
        dlr_db_pack(d, &packed);
        // Cleared now: a change made during the write marks it again.
        d->flags &= ~DLRF_DIRTY;
    }
    st->writing++;
    unlock();
    // The id never changes while the record is held.
    int rc = remove ? dlr_db_delete_apart(d->id) : dlr_db_put_packed(d->id, &packed);
    vbuf_freeptr(&packed);
    lock();
    st->writing--;
    constexpr int in_store = DLRF_STORED | DLRF_IN_LEVELDB;
    if (remove && rc == 0)
        d->flags &= ~in_store;
    else if (rc == 0)
        d->flags |= in_store;
    else if (!remove)
        d->flags |= DLRF_DIRTY;  // written again at its next release
    if (!remove) note_write(d, rc == 0);
    rewrite_if_displaced(d);
    // Those waiting for a busy record wait on: it is still held.
    if (st->writing == 0 && st->flushing) zuvcond_broadcast_locked(st->cond);
    return rc == 0;
}

// Indexes and writes the record. Store writes happen under busy_lock (the
// LevelDB back end may close and delete an emptied dlr.hdb, which no other
// write may be using), or apart from it for a held LevelDB record.
void save_locked(dlr_t *dlr) {
    cache_locked(dlr);
    if (!persistdlrs) return;
    if (dlr->busy > 0 && dlr_db_writes_apart(dlr))
        write_apart(dlr, false);
    else
        save_noted(dlr);
}

// Ends a hold on the record. Caller holds busy_lock. False when a write it
// made failed (the record stays dirty for a later one).
bool release_locked(dlr_t *dlr) {
    bool failed = false;
    if (dlr->busy == 1 && dlr_db_writes_apart(dlr)) {
        // The last hold writes the record before it lets go, outside the
        // lock: its hold keeps every other writer off it. A change another
        // holder made meanwhile is written by the next round.
        while ((dlr->flags & (DLRF_DIRTY | DLRF_REMOVE)) == DLRF_DIRTY && dlr->busy == 1)
            if (!write_apart(dlr, false)) {
                failed = true;  // tried once per release, as under the lock
                break;
            }
        // One to be removed leaves the store while its id is still held, so
        // that no new record of that id can be stored in between.
        const int clean_remove = DLRF_REMOVE | DLRF_STORED;
        if ((dlr->flags & (clean_remove | DLRF_DIRTY)) == clean_remove && dlr->busy == 1 &&
            (dlr->ix.sets & SET_IDMAP) != 0)
            write_apart(dlr, true);
    }
    if (dlr->busy != 0 && --dlr->busy == 0) {
        // Any write left happens under busy_lock: no other thread can take
        // the record between its release and the write.
        // One whose id a load or an import gave to another record is only
        // freed: the store key is the newer record's now.
        const bool displaced = (dlr->flags & DLRF_REMOVE) != 0 && (dlr->ix.sets & SET_IDMAP) == 0;
        if ((dlr->flags & DLRF_DIRTY) != 0 && !failed && !displaced && save_noted(dlr) != 0)
            failed = true;
        if (dlr->flags & DLRF_REMOVE) dlr_remove_locked(dlr);
        wake_waiters();
    }
    return !failed;
}

void unlink_legacy(dlr_t *d) {
    dlr_unlink(d);
}

bool is_report_type(QE *qe) {
    int t = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    return t == QSP_MSGTYPE_DLR || t == QSP_MSGTYPE_QUERY_RESP || t == QSP_MSGTYPE_MODIFY;
}

int expires_status_of(connector_t *c) {
    int v = 0;
    if (c != nullptr) {
        connector_settings_ref cs(c);
        if (cs) v = cs->dlr_expires_status;
    }
    return v != 0 ? v : dlr_get_settings().expires_status;
}

void set_expires_status(dlr_t *d, int status) {
    d->flags = (d->flags & ~DLRF_EXPIRES_STATUS_MASK) |
               ((status << DLRF_EXPIRES_STATUS_SHIFT) & DLRF_EXPIRES_STATUS_MASK);
}

struct AddWalk {
    dlr_t *d;
};

void copy_netinfo(qsp_option_t *o, void *arg) {
    auto *d = static_cast<dlr_t *>(arg);
    qsp_oh_add0(&d->options, qsp_option_dup(o));
}

void add_part(qsp_option_t *o, void *arg) {
    auto *d = static_cast<dlr_t *>(arg);
    const char *v = qsp_option_get(o);
    if (v == nullptr) return;
    if (d->parts == nullptr) d->parts = pbuf_create(2, 0, nullptr);
    pbuf_append(d->parts, xstrdup(v));
    if (d->keywordin != nullptr && strcmp(d->keywordin, v) == 0) {
        free(d->keywordin);
        d->keywordin = nullptr;
    }
}

// The record dlr_add0 makes, not yet indexed; null without DESTADDR.
dlr_t *make_record(connectorchild_t *cc, QE *qe, int status) {
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    if (dest == nullptr || *dest == '\0' || qe_id_s(qe)[0] == '\0') return nullptr;
    const char *first = qe_option_get(qe, QSP_KW_ORIGDESTADDR);
    if (first == nullptr || *first == '\0') first = dest;
    dlr_t *d = dlr_create();
    d->id = xstrdup(qe_id_s(qe));
    d->status = status & ~DLRV_FAKE;
    d->created = xgetsecs2(__func__);
    d->destaddr = xstrdup(dest);
    typed_address_set(&d->destaddrin, first, qe_option_getint(qe, QSP_KW_DESTADDRTON, 0),
                      qe_option_getint(qe, QSP_KW_DESTADDRNPI, 0));
    const char *src = qe_option_get(qe, QSP_KW_SOURCEADDR);
    set_text(&d->sourceaddr, src);
    typed_address_set(&d->sourceaddrin, src, qe_option_getint(qe, QSP_KW_SOURCEADDRTON, 0),
                      qe_option_getint(qe, QSP_KW_SOURCEADDRNPI, 0));
    set_text(&d->xusername, qe_option_get(qe, QSP_KW_USERNAME));
    set_text(&d->pluginarg, qe_option_get(qe, QSP_KW_PLUGINARG));
    set_text(&d->keywordin, dlr_get_vorn_id(qe));
    for (int key : {QSP_KW_IMSI, QSP_KW_MCC, QSP_KW_MNC, QSP_KW_MSC})
        qe_foreach_keyed_option(qe, key, copy_netinfo, d);
    qe_foreach_keyed_option(qe, QSP_KW_PART_ID, add_part, d);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (cc != nullptr) {
        // The instance's user lock, then the user's own lock.
        mutex_lock(cc->userlock);
        auto *au = static_cast<accessuser_t *>(cc->au);
        if (au != nullptr) {
            mutex_lock(au->lock);
            if (au->routedlr != nullptr && *au->routedlr != '\0') set_text(&d->route, au->routedlr);
            if (au->dlr_delay.tv_sec >= 0) d->delay = au->dlr_delay;
            mutex_unlock(au->lock);
        }
        if (c != nullptr && (connector_getflags(c, 2) & DLR_TO_SAME_IP_F2) != 0)
            set_text(&d->remoteip, cc->remoteip);
        mutex_unlock(cc->userlock);
    }
    if (d->route == nullptr) set_text(&d->route, qe_option_get(qe, QSP_KW_ROUTEDLR));
    if (c != nullptr) set_text(&d->connectorname, c->name);
    d->expires =
        d->created + (c != nullptr ? connector_option_getint(c, DLREXPIRES_KEY, DLREXPIRES_DEFAULT)
                                   : DLREXPIRES_DEFAULT);
    const char *dlraddress = qe_option_get(qe, QSP_KW_DLRADDRESS);
    if ((dlraddress == nullptr || *dlraddress == '\0') && c != nullptr)
        dlraddress = connector_option_get(c, DLRADDRESS_KEY);
    set_text(&d->dlraddress, dlraddress);
    set_text(&d->dlrpid, qe_option_get(qe, QSP_KW_DLRPID));
    set_expires_status(d, expires_status_of(c));
    if (status & DLRV_FAKE) d->flags |= DLRF_FAKE;
    d->busy = 1;
    d->flags |= DLRF_DIRTY;
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_HLR_LOOKUP) d->flags |= DLRF_HLR;
    return d;
}

// Indexes a new record unless its id is already held; false then.
bool cache_new(dlr_t *d) {
    lock();
    bool ok = st->idmap.find(d->id) == st->idmap.end();
    if (ok) cache_locked(d);
    unlock();
    return ok;
}

// The entry's record, busy, waiting while another thread holds it. Null when
// there is none (*timedout 0) or it stayed busy too long (*timedout 1, logged).
dlr_t *extract_wait(QE *qe, const char *what, int *timedout) {
    *timedout = 0;
    if (st == nullptr || qe == nullptr || is_report_type(qe) || qe_id_s(qe)[0] == '\0')
        return nullptr;
    const char *id = qe_id_s(qe);
    const int limit = busy_wait_ms.load();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    lock();
    for (;;) {
        auto it = st->idmap.find(id);
        if (it == st->idmap.end()) break;
        dlr_t *d = it->second;
        if (d->busy == 0) {
            if (d->flags & DLRF_REMOVE) {
                dlr_remove_locked(d);
                break;
            }
            d->busy++;
            unlock();
            return d;
        }
        struct timespec now, diff;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec_diff(&start, &now, &diff);
        long waited = diff.tv_sec * 1000 + diff.tv_nsec / 1000000;
        if (waited >= limit) {
            unlock();
            xlog(XLOG_DLR | XLOG_WARNING, DLR_MSG_BUSY_TIMEOUT, what, id, limit, what);
            *timedout = 1;
            return nullptr;
        }
        st->waiters++;
        zuvcond_wait(st->cond, static_cast<int>(limit - waited));
        st->waiters--;
    }
    unlock();
    return nullptr;
}

// Writes the sent records whose next hop's id is no longer expected: no
// later write would carry their send. Caller holds busy_lock.
void write_deferred(time_t now) {
    if (st->deferred.empty() || now == st->deferred_tried) return;
    st->deferred_tried = now;
    std::vector<dlr_t *> due;
    for (auto &kv : st->deferred)
        if (kv.second < now && kv.first->busy == 0) due.push_back(kv.first);
    for (dlr_t *d : due) {
        if (st->deferred.count(d) == 0 || d->busy != 0) continue;  // changed meanwhile
        st->deferred.erase(d);
        d->flags |= DLRF_DIRTY;
        // Written as a release writes it, with every other writer kept off.
        d->busy++;
        release_locked(d);
    }
}

}  // namespace

namespace dlrpriv {

bool active() {
    return st != nullptr;
}

void lock_busy() {
    lock();
}

void unlock_busy() {
    unlock();
}

void for_each_kwlist(const std::function<bool(std::vector<dlr_t *> &)> &f) {
    for (auto &kv : st->kwmap)
        if (!f(kv.second)) break;
}

std::vector<dlr_t *> *kwlist(const char *keyword) {
    auto it = st->kwmap.find(keyword);
    return it != st->kwmap.end() ? &it->second : nullptr;
}

void take_from_kwlist(dlr_t *d) {
    kw_unlist(d);
}

namespace {

struct SetRef {
    TimeSet *set;
    int bit;
    time_t dlr_index_t::*key;
    time_t dlr_t::*field;
};

SetRef ref(set_t which) {
    switch (which) {
        case TRIMLIST:
            return {&st->trimlist, SET_TRIM, &dlr_index_t::created, &dlr_t::created};
        case LIST_EXPIRES:
            return {&st->list_expires, SET_EXPIRES, &dlr_index_t::expires, &dlr_t::expires};
        case LIST_EXPIRED:
        default:
            return {&st->list_expired, SET_EXPIRED, &dlr_index_t::expired, &dlr_t::expired};
    }
}

}  // namespace

dlr_t *front(set_t which) {
    SetRef r = ref(which);
    return r.set->empty() ? nullptr : r.set->begin()->d;
}

void take(dlr_t *d, set_t which) {
    SetRef r = ref(which);
    if ((d->ix.sets & r.bit) == 0) return;
    r.set->erase(SetKey{d->ix.*r.key, d});
    d->ix.sets &= ~r.bit;
    note_live();
}

void put(dlr_t *d, set_t which) {
    take(d, which);
    // Only an indexed record belongs in a set; one removed meanwhile stays out.
    if ((d->ix.sets & SET_IDMAP) == 0) return;
    SetRef r = ref(which);
    d->ix.*r.key = d->*r.field;
    r.set->insert(SetKey{d->*r.field, d});
    d->ix.sets |= r.bit;
    note_live();
}

bool for_each_named(const char *name, const std::function<void(dlr_t *)> &f) {
    const char *kw = skip_zeros(name);
    if (name == nullptr || kw == nullptr || *kw == '\0') return false;
    std::vector<dlr_t *> seen;
    auto once = [&](dlr_t *d) {
        for (dlr_t *s : seen)
            if (s == d) return;
        seen.push_back(d);
        f(d);
    };
    auto range = st->kwinmap.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) once(it->second);
    auto id = st->idmap.find(name);
    if (id != st->idmap.end()) once(id->second);
    auto list = st->kwmap.find(kw);
    if (list != st->kwmap.end()) {
        // A copy: f may not change the lists, but the walk stays safe if it does.
        std::vector<dlr_t *> copy = list->second;
        for (dlr_t *d : copy) once(d);
    }
    return true;
}

bool any_set_nonempty() {
    return !st->trimlist.empty() || !st->list_expires.empty() || !st->list_expired.empty();
}

size_t live_count() {
    return st->list_expires.size();
}

void for_each_record(const std::function<bool(dlr_t *)> &f) {
    for (auto &kv : st->idmap)
        if (!f(kv.second)) break;
}

bool save_stored(dlr_t *d) {
    if (d == nullptr || d->id == nullptr || st == nullptr) return false;
    lock();
    cache_locked(d);
    save_noted(d);
    bool stored = (d->flags & DLRF_STORED) != 0;
    unlock();
    return stored;
}

}  // namespace dlrpriv

extern "C" {

int dlr_init(void) {
    if (st != nullptr) return 0;
    st = new State;
    st->cond = zuvcond_create();
    int rc = dlr_db_init();
    if (rc == 0) dlrs_load();
    return rc;
}

void dlr_refresh(dynconf3_t *dc3) {
    dlr_settings_t s;
    s.dlrssize = dynconf3_get_long_value(dc3, CONF_DLRSSIZE, 1000000);
    int64_t reject = dynconf3_get_long_value(dc3, CONF_DLRSSIZE_REJECT, UNSET);
    if (reject == UNSET) reject = s.dlrssize < 0 ? -1 : s.dlrssize + 5000;
    s.dlrssize_reject = reject;
    s.dlrvp = static_cast<int>(dynconf3_get_long_value(dc3, CONF_DLRVP, 3600));
    double delay = dynconf3_get_float_value(dc3, CONF_DLR_DELAY, 1.0);
    if (delay < 0) delay = 0;
    s.delay.tv_sec = static_cast<time_t>(delay);
    s.delay.tv_usec =
        static_cast<suseconds_t>((delay - static_cast<double>(s.delay.tv_sec)) * 1e6 + 0.5);
    if (s.delay.tv_usec >= 1000000) {
        s.delay.tv_sec++;
        s.delay.tv_usec -= 1000000;
    }
    s.expires_status =
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_STATUS, QSP_STATUS_UNKNOWN));
    s.expires_error = static_cast<int>(dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_ERROR, -1));
    dlr_set_default_delay(s.delay);
    std::lock_guard<std::mutex> g(settings_lock);
    settings = s;
}

dlr_settings_t dlr_get_settings(void) {
    std::lock_guard<std::mutex> g(settings_lock);
    return settings;
}

int dlr_count(void) {
    if (st == nullptr) return 0;
    return st->live.load(std::memory_order_relaxed);
}

int dlr_count_all(void) {
    if (st == nullptr) return 0;
    lock();
    int n = static_cast<int>(st->idmap.size());
    unlock();
    return n;
}

int dlr_allow_new(void) {
    int64_t reject = dlr_get_settings().dlrssize_reject;
    return reject < 0 || dlr_count() < reject ? 1 : 0;
}

const char *dlr_get_vorn_id(QE *qe) {
    if (qe == nullptr) return nullptr;
    const char *v = qe_option_get(qe, QSP_KW_PART_ID);
    if (v == nullptr || *v == '\0') v = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    if (v == nullptr || *v == '\0') v = qe_id_s(qe);
    return v;
}

int dlr_get_expires_status(connector_t *connector) {
    return expires_status_of(connector);
}

int dlr_add(connectorchild_t *cc, QE *qe, int status) {
    if (st == nullptr || qe == nullptr) return 0;
    // A second round only when another thread made the record meanwhile.
    for (int round = 0; round < 2; round++) {
        int timedout = 0;
        dlr_t *d = extract_wait(qe, __func__, &timedout);
        if (d != nullptr) {
            d->status = status & ~DLRV_FAKE;
            const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
            if (dest != nullptr && *dest != '\0') set_text(&d->destaddr, dest);
            const char *src = qe_option_get(qe, QSP_KW_SOURCEADDR);
            if (src != nullptr && *src != '\0') set_text(&d->sourceaddr, src);
            lock();
            d->flags = (d->flags | DLRF_DIRTY) & ~DLRF_REMOVE;
            const bool written = release_locked(d);
            unlock();
            return written ? 0 : -1;
        }
        if (timedout) return 0;  // its holder writes it
        d = make_record(cc, qe, status);
        if (d == nullptr) return 0;
        if (cache_new(d)) {
            lock();
            const bool written = release_locked(d);
            unlock();
            return written ? 0 : -1;
        }
        dlr_free(d);  // another thread made it meanwhile: update that one
    }
    return 0;
}

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, int status) {
    if (st == nullptr || qe == nullptr) return nullptr;
    dlr_t *d = make_record(cc, qe, status);
    if (d == nullptr) return nullptr;
    if (!cache_new(d)) {
        // One record per id: the record already held stays.
        dlr_free(d);
        return nullptr;
    }
    return d;
}

void dlr_save(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr || st == nullptr) return;
    lock();
    save_locked(dlr);
    unlock();
}

void dlr_cache(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr || st == nullptr) return;
    lock();
    cache_locked(dlr);
    unlock();
}

dlr_t *dlr_extractbyid(const char *id) {
    if (id == nullptr || *id == '\0' || st == nullptr) return nullptr;
    dlr_t *d = nullptr;
    lock();
    auto it = st->idmap.find(id);
    if (it != st->idmap.end() && it->second->busy == 0 && (it->second->flags & DLRF_REMOVE) == 0) {
        d = it->second;
        d->busy++;
    }
    unlock();
    if (d == nullptr) d = dlr_db_extractbyid(id);
    return d;
}

dlr_t *dlr_extractbyqe(QE *qe) {
    if (qe == nullptr || is_report_type(qe) || qe_id_s(qe)[0] == '\0') return nullptr;
    return dlr_extractbyid(qe_id_s(qe));
}

void dlr_release(dlr_t *dlr) {
    if (dlr == nullptr || st == nullptr) return;
    lock();
    release_locked(dlr);
    unlock();
}

void dlr_remove(dlr_t *dlr) {
    if (dlr == nullptr || st == nullptr) return;
    lock();
    dlr_remove_locked(dlr);
    unlock();
}

void dlr_remove_locked(dlr_t *dlr) {
    if (dlr == nullptr) return;
    if (dlr->id == nullptr) {
        dlr_free(dlr);
        return;
    }
    if (dlr->busy != 0) {
        // Its last release removes it: no write of what is going anyway.
        dlr->flags = (dlr->flags | DLRF_REMOVE) & ~DLRF_DIRTY;
        return;
    }
    bool indexed = (dlr->ix.sets & SET_IDMAP) != 0;
    // Ended: whatever its entry's removal waited for is moot.
    if (indexed && st != nullptr) release_held_removal(dlr);
    unlist(dlr);
    unlink_legacy(dlr);
    // A record displaced by a newer one of the same id shares its store key:
    // only the record the index holds may delete it.
    if (indexed) {
        dlr_db_remove(dlr);
        if (st != nullptr) note_ended(dlr);
    }
    dlr_free(dlr);
    if (st != nullptr) wake_waiters();
}

int dlr_keepifneeded(dlr_t *dlr, int status) {
    if (dlr == nullptr) return 1;
    lock();
    if (dlr_permanentstatus(status)) dlr->flags |= DLRF_FINAL;
    if (dlr->flags & DLRF_FINAL) {
        dlr->flags = (dlr->flags | DLRF_REMOVE) & ~DLRF_DIRTY;
        release_locked(dlr);
        unlock();
        return 0;
    }
    if (dlr->id != nullptr) save_locked(dlr);
    release_locked(dlr);
    unlock();
    return 1;
}

void dlr_update_charge(connectorchild_t *, dlr_t *dlr, QE *qe) {
    if (dlr == nullptr || qe == nullptr) return;
    const char *charge = qe_option_get(qe, QSP_KW_CHARGE);
    int npdus = qe_option_getint(qe, QSP_KW_PDUSEQMAX, 0);
    if (charge != nullptr && *charge != '\0' && npdus != 0) {
        std::string v = std::to_string(npdus) + "*" + charge;
        qsp_option_replace(&dlr->options, QSP_KW_ORIGINAL_CHARGE, v.c_str());
    } else {
        qsp_option_delete(&dlr->options, QSP_KW_ORIGINAL_CHARGE);
    }
}

void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword) {
    if (st == nullptr || qe == nullptr) return;
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_KEYWORD, __func__,
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-", qe_id_s(qe),
         keyword != nullptr ? keyword : "");
    int timedout = 0;
    dlr_t *d = extract_wait(qe, __func__, &timedout);
    if (d == nullptr) return;
    lock();
    kw_unlist(d);
    st->awaiting.erase(d);
    d->keyword_without_0 = nullptr;
    unlock();
    set_text(&d->keyword, keyword);
    dlr_update_charge(cc, d, qe);
    if (qe->parts != nullptr && pbuf_size(qe->parts) > 0) {
        pbuf_free(d->parts);
        d->parts = pbuf_create(pbuf_size(qe->parts), 0, nullptr);
        for (int i = 0; i < pbuf_size(qe->parts); i++) {
            auto *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
            if (part != nullptr) pbuf_append(d->parts, xstrdup(qe_id_s(part)));
        }
    }
    lock();
    d->flags |= DLRF_DIRTY;
    const bool cancelled = (d->flags & DLRF_CANCELLED) != 0;
    const bool fake = (d->flags & DLRF_FAKE) != 0;
    save_locked(d);
    if (!cancelled || cc == nullptr || keyword == nullptr || *keyword == '\0') {
        release_locked(d);
        unlock();
        return;
    }
    unlock();
    // A cancel came while the message was still on its way: it follows
    // now that the next hop's id is known.
    dlr_messageinfo_t *info =
        dlr_messageinfo_create_full(fake ? nullptr : d, nullptr, nullptr, keyword);
    if (fake) {
        set_text(&info->sourceaddr, d->sourceaddr);
        set_text(&info->destaddr, d->destaddr);
    }
    QE *del = connector_build_forward_delete_qe(cc, keyword, info->sourceaddr, info->destaddr,
                                                d->id, -1, -1);
    if (fake) dlr_release(d);
    if (del != nullptr) connector_routeto(cc, del, 0, cc->connector, nullptr);
    dlr_messageinfo_free(info);
}

void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const char *sourceaddr,
                              const char *destaddr) {
    if (st == nullptr || qe == nullptr) return;
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_MODIFY) return;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    dlr_t *d = nullptr;
    bool existing = false;
    // A second round only when another thread made the record meanwhile.
    for (int round = 0; d == nullptr && round < 2; round++) {
        int timedout = 0;
        d = extract_wait(qe, __func__, &timedout);
        if (d != nullptr) {
            existing = true;
            break;
        }
        if (timedout) return;
        // No report asked by the sender, but one is asked of the next hop:
        // a fake record matches it and drops it.
        d = make_record(cc, qe, DLRV_FINAL);
        if (d == nullptr) return;
        d->flags |= DLRF_FAKE;
        if (!cache_new(d)) {
            dlr_free(d);
            d = nullptr;
        }
    }
    if (d == nullptr) return;
    int minmatch = 0;
    int opsentexpires = 30;
    if (c != nullptr) {
        connector_settings_ref cs(c);
        if (cs) {
            minmatch = cs->dlrminmatchlength;
            opsentexpires = cs->opsentexpires;
        }
    }
    if (minmatch > 0 && qe_option_getint(qe, QSP_KW_MSGTYPE, 0) != QSP_MSGTYPE_DLR) {
        if (sourceaddr != nullptr &&
            (d->sourceaddr == nullptr || strcmp(d->sourceaddr, sourceaddr)))
            set_text(&d->sourceaddr, sourceaddr);
        if (destaddr != nullptr && (d->destaddr == nullptr || strcmp(d->destaddr, destaddr)))
            set_text(&d->destaddr, destaddr);
    }
    d->submitted = xgetsecs2(__func__);
    // Who the message went to: a receipt a client sends back is matched only
    // against what was sent on its connector to its user.
    char *user = nullptr;
    if (c != nullptr && cc != nullptr) {
        bool incoming = false;
        {
            connector_settings_ref cs(c);
            incoming = cs && cs->type == CONNECTOR_TYPE_INCOMING;
        }
        if (incoming) {
            mutex_lock(cc->userlock);
            user = dupn(cc->username);
            mutex_unlock(cc->userlock);
        }
    }
    set_text(&d->sentconnector, c != nullptr ? c->name : nullptr);
    free(d->sentuser);
    d->sentuser = user;
    // Its id comes with the answer, which is looked for until OPSENTEXPIRES.
    awaiting_t wait{d->destaddr != nullptr ? d->destaddr : "", destaddr != nullptr ? destaddr : "",
                    get_timing_secs(nullptr) + (opsentexpires > 0 ? opsentexpires : 1)};
    const int expires_status = existing ? expires_status_of(c) : 0;
    lock();
    if (existing) set_expires_status(d, expires_status);
    if (existing && (d->flags & (DLRF_STORED | DLRF_DIRTY)) == DLRF_STORED)
        st->deferred[d] = wait.until;
    else
        d->flags |= DLRF_DIRTY;
    st->awaiting[d] = std::move(wait);
    release_locked(d);
    unlock();
}

int dlr_awaiting_id(const char *destaddr, int minmatch) {
    if (st == nullptr) return 0;
    const time_t now = get_timing_secs(nullptr);
    const std::string_view dest = destaddr != nullptr ? destaddr : "";
    int found = 0;
    lock();
    for (auto it = st->awaiting.begin(); it != st->awaiting.end();) {
        if (it->second.until < now) {
            it = st->awaiting.erase(it);  // its answer was given up on
            continue;
        }
        if (dest.empty() || same_recipient(it->second.destaddr, dest, minmatch) ||
            same_recipient(it->second.wire, dest, minmatch)) {
            found = 1;
            break;
        }
        ++it;
    }
    unlock();
    return found;
}

int dlr_recently_ended(const char *keyword) {
    const char *kw = skip_zeros(keyword);
    if (st == nullptr || kw == nullptr || *kw == '\0') return 0;
    lock();
    forget_ended(get_timing_secs(nullptr));
    const int found = st->ended.count(kw) != 0 ? 1 : 0;
    unlock();
    return found;
}

void dlr_flush(int forced) {
    if (st == nullptr) return;
    lock();
    // Every record is freed below: writes running apart end first.
    st->flushing = true;
    while (st->writing > 0) zuvcond_wait(st->cond, 100);
    st->flushing = false;
    std::vector<dlr_t *> all;
    all.reserve(st->idmap.size());
    for (auto &kv : st->idmap) all.push_back(kv.second);
    for (auto &kv : st->deferred) kv.first->flags |= DLRF_DIRTY;
    st->deferred.clear();
    for (dlr_t *d : all) {
        // A record whose last write failed is written once more as well.
        if (forced || !persistdlrs || (d->flags & DLRF_DIRTY)) dlr_db_save(d);
        unlist(d);
        dlr_free(d);
    }
    st->unsaved.clear();
    unlock();
}

int dlr_rewrite_unsaved(void) {
    if (st == nullptr) return 0;
    const time_t now = get_timing_secs(nullptr);
    lock();
    write_deferred(now);
    if (st->unsaved.empty() || now == st->unsaved_tried) {
        const int left = static_cast<int>(st->unsaved.size());
        unlock();
        return left;
    }
    st->unsaved_tried = now;
    // A copy: each write may leave busy_lock for a while.
    std::vector<dlr_t *> todo(st->unsaved.begin(), st->unsaved.end());
    for (dlr_t *d : todo) {
        // Gone, or held meanwhile: its last holder writes it.
        if (st->unsaved.count(d) == 0 || d->busy != 0) continue;
        if ((d->flags & DLRF_DIRTY) == 0) {
            st->unsaved.erase(d);
            continue;
        }
        // Written as a release writes it, with every other writer kept off.
        d->busy++;
        release_locked(d);
        // Still no room: the rest waits for the next pass.
        if (st->unsaved.count(d) != 0) break;
    }
    const int left = static_cast<int>(st->unsaved.size());
    unlock();
    return left;
}

int dlr_removal_order(const char *id) {
    if (st == nullptr || id == nullptr || *id == '\0') return QE_REMOVE_NOW;
    if (st->unsaved_n.load() != 0) {
        lock();
        auto it = st->idmap.find(id);
        dlr_t *d = it != st->idmap.end() ? it->second : nullptr;
        const bool unwritten = d != nullptr && st->unsaved.count(d) != 0;
        if (unwritten) st->held_removals.insert(d);
        unlock();
        if (unwritten) return QE_REMOVE_HELD;
    }
    return dlr_db_unsynced(id) != 0 ? QE_REMOVE_AFTER_SYNC : QE_REMOVE_NOW;
}

void dlr_shutdown(void) {
    if (st == nullptr) return;
    lock();
    for (auto &kv : st->idmap) sets_unlist(kv.second);
    unlock();
    dlr_flush(0);
    dlr_db_shutdown();
    dlrpriv::legacy_files_clear();
    zuvcond_free(st->cond);
    delete st;
    st = nullptr;
}

int dlr_allow_load(const dlr_t *dlr, time_t now) {
    if (dlr == nullptr) return 0;
    if (now - dlr->expires > 86400) return 0;
    int64_t size = dlr_get_settings().dlrssize;
    return size < 0 || dlr_count_all() < size ? 1 : 0;
}

void dlr_cache_from_load(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr || st == nullptr) {
        dlr_free(dlr);
        return;
    }
    xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_SAVING_LOADED, __func__, dlr->id,
         static_cast<void *>(dlr));
    lock();
    auto it = st->idmap.find(dlr->id);
    if (it != st->idmap.end()) {
        dlr_t *have = it->second;
        // The copy in memory stays; it also owns the dropped copy's place in
        // the store, so removing it later deletes both.
        have->flags |= dlr->flags & (DLRF_IN_TC | DLRF_IN_LEVELDB | DLRF_STORED);
        unlock();
        xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_ALREADY_HAVE, __func__, dlr->id,
             static_cast<void *>(have));
        dlr_free(dlr);
        return;
    }
    dlr->flags |= DLRF_STORED;
    dlr->busy = 0;
    cache_locked(dlr);
    unlock();
}

void dlr_set_busy_wait_ms(int ms) {
    busy_wait_ms.store(ms);
}

int dlr_kwmap_count(const char *keyword) {
    if (st == nullptr || keyword == nullptr) return 0;
    lock();
    auto it = st->kwmap.find(keyword);
    int n = it != st->kwmap.end() ? static_cast<int>(it->second.size()) : 0;
    unlock();
    return n;
}

}  // extern "C"

namespace {

// The store is below the report service: it learns at static initialisation
// where loaded records go (its hook table is constant-initialised).
struct dlrstore_registrar {
    dlrstore_registrar() {
        dlrstore_hooks.allow_load = dlr_allow_load;
        dlrstore_hooks.cache_from_load = dlr_cache_from_load;
        dlrstore_hooks.extract_in_kwmap = dlr_extract_in_kwmap;
    }
} dlrstore_registrar_instance;

}  // namespace
