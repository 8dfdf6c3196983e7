// queues_merge: the parts of a concatenated message collected at selection
// and sent as one entry. The table lives in memory only; every time in it is
// on the system wall clock (the selection's), so TIME_OFFSET never makes a
// record wait longer or shorter.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/mergein.h"
#include "core/queue/queuesvc.h"
#include "message/udh.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "store/qestore.h"

namespace {

// Collects message parts in the connector's tree c->parts, in records that have one slot per part
// and a deadline, guarded by c->mergelock. connector_merge files a part under a key built from its
// addresses and concatenation numbers, and once no slot is empty it takes the record out and
// builds one merged entry outside the lock. connector_merge_expired hands the parts of overdue
// records back one per call. connector_unmerge must clear an entry's slot before that entry is
// listed again or goes away, as the record holds a plain pointer to it.
constexpr int LOGC = XLOG_CONNECTOR;
std::atomic<int> merge_expires{10};

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Whether the entry is a part to merge on this connector; logs why not
// when asked to.
bool mergeable(connectorchild_t *cc, QE *qe, bool log) {
    const char *f = "connector_shouldmerge";
    if (qe == nullptr || cc == nullptr || cc->connector == nullptr) return false;
    if (qe->udh == nullptr) {
        if (log) xlog(LOGC | XLOG_DEBUG2, queues_msg::NO_UDH, f, nameno(cc), qe_id_s(qe));
        return false;
    }
    if (qe->udh->concatmax < 2) {
        if (log) xlog(LOGC | XLOG_DEBUG2, queues_msg::NOT_MULTIPART, f, nameno(cc), qe_id_s(qe));
        return false;
    }
    // Guarantees that concatseq - 1 is a valid slot: with concatmax 3, sequences 1 to 3 pass and 0
    // or 4 are refused.
    if (qe->udh->concatseq < 1 || qe->udh->concatseq > qe->udh->concatmax) {
        if (log) xlog(LOGC | XLOG_DEBUG2, queues_msg::BAD_CONCAT, f, nameno(cc), qe_id_s(qe));
        return false;
    }
    return (connector_getflags(cc->connector, 1) & CONNECTOR_F1_MERGE) != 0;
}

bool record_empty(const qe_mergeinfo_t *rec) {
    for (int i = 0; i < pbuf_size(rec->parts); i++)
        if (pbuf_getat(rec->parts, i) != nullptr) return false;
    return true;
}

// Matches a record by address, for removal after a walk that yields the record but not its key.
int is_record(void *value, void *arg) {
    return value == arg ? 1 : 0;
}

// State of one walk: e.qe is the part found and also the sign to stop looking; rec is its record,
// remembered so that it can be removed once the walk is over.
struct expired_walk_t {
    qe_merge_expired_t e;
    qe_mergeinfo_t *rec;
};

void find_expired(void *value, void *arg) {
    auto *w = static_cast<expired_walk_t *>(arg);
    auto *rec = static_cast<qe_mergeinfo_t *>(value);
    // The walk goes on after a hit, so later records are skipped here and a call releases one part
    // at most.
    if (w->e.qe != nullptr || rec == nullptr) return;
    // A record whose deadline equals now already counts as expired.
    if (rec->expires > w->e.now) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::EXPIRES_IN, "connector_merge_expired", nameno(w->e.cc),
             static_cast<void *>(rec), static_cast<long>(rec->expires - w->e.now));
        return;
    }
    for (int i = 0; i < pbuf_size(rec->parts); i++) {
        auto *part = static_cast<QE *>(pbuf_getat(rec->parts, i));
        if (part == nullptr) continue;
        // The slot is emptied before the part is handed out; the record's other parts stay, still
        // overdue, for the next calls.
        pbuf_putat(rec->parts, i, nullptr);
        qe_setmerging(part, 0);
        xlog(LOGC | XLOG_DEBUG2, queues_msg::RELEASES, "connector_merge_expired", nameno(w->e.cc),
             static_cast<void *>(rec), qe_id_s(part));
        w->e.qe = part;
        w->rec = rec;
        return;
    }
}

}  // namespace

extern "C" {

void connector_set_merge_expires(int seconds) {
    // A negative value falls back to 10 seconds, while 0 is kept and makes a record expire within
    // the same second. Records already waiting keep their deadline until another part arrives.
    merge_expires.store(seconds >= 0 ? seconds : 10);
}

int connector_shouldmerge(connectorchild_t *cc, QE *qe) {
    return mergeable(cc, qe, true) ? 1 : 0;
}

qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now) {
    auto *rec = static_cast<qe_mergeinfo_t *>(calloc(1, sizeof(qe_mergeinfo_t)));
    rec->expires = now + merge_expires.load();
    rec->nparts = nparts;
    profiling_init(&rec->profdata);
    // The record borrows its entries: freeing the array leaves them alive. It is filled with
    // nparts null slots so that parts can be put by index in whatever order they arrive.
    rec->parts = pbuf_create(nparts > 0 ? nparts : 1, 0, PBUF_NOFREE);
    for (int i = 0; i < nparts; i++) pbuf_append(rec->parts, nullptr);
    return rec;
}

void qe_mergeinfo_free(void *p) {
    auto *rec = static_cast<qe_mergeinfo_t *>(p);
    if (rec == nullptr) return;
    profiling_release(&rec->profdata);
    pbuf_free(rec->parts);
    free(rec);
}

// Appends source/destination/reference/count, for example 100/200/7/3. The sequence number is left
// out, so that the parts of one message share a key; a missing address adds nothing between the
// slashes.
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key) {
    if (qe == nullptr || key == nullptr) return;
    const char *src = qe_option_get(qe, QSP_KW_SOURCEADDR);
    const char *dst = qe_option_get(qe, QSP_KW_DESTADDR);
    char nums[48];
    snprintf(nums, sizeof nums, "/%d/%d", qe->udh != nullptr ? qe->udh->concatref : -1,
             qe->udh != nullptr ? qe->udh->concatmax : -1);
    vbuf_append(key, src != nullptr ? src : "");
    vbuf_append(key, "/");
    vbuf_append(key, dst != nullptr ? dst : "");
    vbuf_append(key, nums);
    const char *id = qe_id_s(qe);
    if (*id == '\0') id = qe_option_get(qe, QSP_KW_PART_ID);
    xlog(LOGC | XLOG_DEBUG2, queues_msg::MERGE_KEY, "connector_build_mergekey", nameno(cc),
         id != nullptr ? id : "", vbuf_tostring(key));
}

// Returns the entry itself when it is not to be merged, null when it was kept to wait for other
// parts, an older entry when this one took its slot, or the merged entry when the message is
// complete. If no merged entry can be made, the first part is returned.
QE *connector_merge(connectorchild_t *cc, QE *qe, const struct timeval *now) {
    if (!mergeable(cc, qe, true)) return qe;
    connector_t *c = cc->connector;
    xlog(LOGC | XLOG_DEBUG2, queues_msg::ENTER_QE, "connector_merge", nameno(cc), qe_id_s(qe));
    qe_setmerging(qe, 1);
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    time_t secs = now != nullptr ? now->tv_sec : time(nullptr);
    mutex_lock(c->mergelock);
    auto *rec = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, &key));
    if (rec != nullptr) {
        // A further part extends the wait: with 10 seconds, a record made at 100 expires at 110,
        // and a part arriving at 105 moves that to 115.
        rec->expires = secs + merge_expires.load();
    } else {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::NEW_PART_LIST, "connector_merge", nameno(cc),
             qe_id_s(qe));
        rec = qe_mergeinfo_create(qe->udh->concatmax, secs);
        // The profiling data moves to the record; resetting the entry's copy keeps it from being
        // released twice.
        rec->profdata = qe->profdata;
        profiling_init(&qe->profdata);
        tree_setvalue(c->parts, &key, rec);
    }
    // In range for a found record too, since concatmax is part of the key and the record was made
    // with that many slots.
    int slot = qe->udh->concatseq - 1;
    auto *old = static_cast<QE *>(pbuf_getat(rec->parts, slot));
    pbuf_putat(rec->parts, slot, qe);
    // A repeated part replaces the earlier one, which goes back to the caller. The slot was filled
    // before, so the message cannot have become complete and the check below is skipped.
    if (old != nullptr && old != qe) {
        mutex_unlock(c->mergelock);
        vbuf_freeptr(&key);
        qe_setmerging(old, 0);
        xlog(LOGC | XLOG_DEBUG, queues_msg::PART_SEEN, "connector_merge", nameno(cc), slot,
             qe_id_s(old));
        return old;
    }
    for (int i = 0; i < rec->nparts; i++) {
        if (pbuf_getat(rec->parts, i) == nullptr) {
            mutex_unlock(c->mergelock);
            vbuf_freeptr(&key);
            xlog(LOGC | XLOG_DEBUG2, queues_msg::MISSING_PART, "connector_merge", nameno(cc),
                 i + 1);
            return nullptr;
        }
    }
    // All parts: the record leaves the table, the parts go into a new entry.
    pbuf_t *parts = pbuf_create(rec->nparts, 0, PBUF_NOFREE);
    // The pointers are copied out before the record is removed, along with its profiling data.
    pbuf_appendall(parts, rec->parts);
    profiling_t prof = rec->profdata;
    profiling_init(&rec->profdata);
    tree_remove(c->parts, &key, nullptr);
    mutex_unlock(c->mergelock);
    vbuf_freeptr(&key);

    int total = 0;
    for (int i = 0; i < pbuf_size(parts); i++)
        total += qe_option_getint(static_cast<QE *>(pbuf_getat(parts, i)), QSP_KW_MESSAGELEN, 0);
    auto *first = static_cast<QE *>(pbuf_getat(parts, 0));
    xlog(LOGC | XLOG_DEBUG2, queues_msg::ALL_PARTS, "connector_merge", nameno(cc), pbuf_size(parts),
         qe_id_s(first), total);
    QE *merged = qe_duplicate(first);
    if (merged == nullptr || qe_db_getid(merged) != 0) {
        // Without an id the merged entry cannot exist: the parts go out as
        // they are, the first now, the others back to the queue.
        qe_free2(merged, 0);
        profiling_release(&prof);
        for (int i = 0; i < pbuf_size(parts); i++) {
            auto *part = static_cast<QE *>(pbuf_getat(parts, i));
            qe_setmerging(part, 0);
            // Back into the list without a wake-up: the selecting thread
            // holds its own condition lock.
            if (i > 0) connector_add_to_list(cc, part, nullptr, 0);
        }
        pbuf_free(parts);
        return first;
    }
    // The copy of the first part still carries that part's body and concatenation options;
    // merge_bodies below supplies the joined body.
    qe_option_delete(merged, QSP_KW_MESSAGE);
    qe_option_delete(merged, QSP_KW_CONCATSMSREF);
    qe_option_delete(merged, QSP_KW_CONCATSMSSEQ);
    qe_option_delete(merged, QSP_KW_CONCATSMSMAX);
    if (now != nullptr) merged->holduntil = *now;
    // The duplicate's own profiling data is released before the record's overwrites it.
    profiling_release(&merged->profdata);
    merged->profdata = prof;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *part = static_cast<QE *>(pbuf_getat(parts, i));
        qe_setmerging(part, 0);
        part->flags |= QE_FLAG_MERGED_PART;
    }
    // The merged entry takes over the array, so it is not freed here as it is on the failure path.
    merged->parts = parts;
    int len = merge_bodies(cc, merged, parts);
    int udhlen = 0;
    if (merged->udh != nullptr) {
        // With concatmax at -1 the merged entry no longer passes mergeable, so it is not collected
        // again. The header length is measured after this reset.
        merged->udh->concatref = -1;
        merged->udh->concatmax = -1;
        merged->udh->concatseq = -1;
        udhlen = udh_length(merged->udh);
    }
    xlog(LOGC | XLOG_DEBUG, queues_msg::MERGED, "connector_merge", nameno(cc), qe_id_s(merged),
         pbuf_size(parts), len, udhlen);
    return merged;
}

QE *connector_merge_expired(connectorchild_t *cc, time_t now) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    connector_t *c = cc->connector;
    expired_walk_t w{};
    w.e.now = now;
    w.e.cc = cc;
    mutex_lock(c->mergelock);
    // Limits fruitless walks to one a second: a walk at 100 that finds nothing sets 101, and
    // further calls at 100 return at once. After a hit the time is left alone, so the next call
    // can fetch the next part immediately.
    if (now < c->expire_merge_after) {
        mutex_unlock(c->mergelock);
        return nullptr;
    }
    tree_foreach(c->parts, find_expired, &w);
    if (w.e.qe == nullptr) {
        c->expire_merge_after = now + 1;
    } else if (record_empty(w.rec)) {
        // Its last part is gone: nothing would ever release the record.
        tree_removebyfunc(c->parts, is_record, w.rec);
    }
    mutex_unlock(c->mergelock);
    if (w.e.qe != nullptr)
        xlog(LOGC | XLOG_DEBUG2, queues_msg::FOUND_QE, "connector_merge_expired", nameno(cc),
             qe_id_s(w.e.qe));
    return w.e.qe;
}

// Rebuilds the key from the entry, so its addresses and concatenation numbers must be the same as
// when it was merged. The merging mark is left as it is.
void connector_unmerge(connectorchild_t *cc, QE *qe) {
    if (!mergeable(cc, qe, false)) return;
    connector_t *c = cc->connector;
    xlog(LOGC | XLOG_DEBUG2, queues_msg::ENTER_QE, "connector_unmerge", nameno(cc), qe_id_s(qe));
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    mutex_lock(c->mergelock);
    auto *rec = static_cast<qe_mergeinfo_t *>(tree_getvalue(c->parts, &key));
    int slot = qe->udh->concatseq - 1;
    // The slot is cleared only if it holds this very entry; a repeat that has replaced it stays in
    // place.
    if (rec != nullptr && slot < pbuf_size(rec->parts) && pbuf_getat(rec->parts, slot) == qe) {
        pbuf_putat(rec->parts, slot, nullptr);
        if (record_empty(rec)) tree_remove(c->parts, &key, nullptr);
    }
    mutex_unlock(c->mergelock);
    vbuf_freeptr(&key);
}

void connector_giveback(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    // Unmerge comes first, so that the entry is not in a record and back on the connector at the
    // same time.
    connector_unmerge(cc, qe);
    connector_addqe(cc->connector, qe);
}

// Drops the table's pointer to the entry; freeing the entry is not done here.
void connector_queue_delete(connectorchild_t *cc, QE *qe) {
    connector_unmerge(cc, qe);
}

}  // extern "C"
