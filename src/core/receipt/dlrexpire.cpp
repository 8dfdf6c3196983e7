// dlrexpire: the expiry pass of the report records: records past their
// expiry get an expiry report, records long past it are dropped, and the
// oldest records go once DLRSSIZE is reached.
#include <vector>

#include "core/connector/connector.h"
#include "core/receipt/dlr.h"
#include "core/receipt/dlrpriv.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/dlrstore.h"

namespace {

// One hour, counted from the expiry time or from the moment the expiry report was made.
constexpr time_t ANCIENT_SECS = 3600;

// Such a record must not be ended by this pass: someone else holds it or its removal has already
// been decided.
bool held_or_going(const dlr_t *d) {
    return d->busy != 0 || (d->flags & DLRF_REMOVE) != 0;
}

// Puts the set-aside records back into their set and gives up the mark.
void put_back(std::vector<dlr_t *> &aside, dlrpriv::set_t set) {
    if (aside.empty()) return;
    dlrpriv::lock_busy();
    // A record marked DLRF_EXPIRED goes to LIST_EXPIRED whichever set it came from, because it may
    // have expired while it was set aside.
    for (dlr_t *d : aside)
        dlrpriv::put(d, (d->flags & DLRF_EXPIRED) != 0 ? dlrpriv::LIST_EXPIRED : set);
    dlrpriv::unlock_busy();
    // Gives up the busy count taken when the record was set aside, after it is listed again and
    // outside the lock.
    for (dlr_t *d : aside) dlr_release(d);
    aside.clear();
}

// A record can carry its own expiry status in some bits of its flags; zero there means the
// configured expires_status applies.
int expiry_status_of(const dlr_t *d) {
    int s = (d->flags & DLRF_EXPIRES_STATUS_MASK) >> DLRF_EXPIRES_STATUS_SHIFT;
    return s != 0 ? s : dlr_get_settings().expires_status;
}

}  // namespace

extern "C" {

// The comparison is strict: with expires at 1000, a record is not ancient at 4600 but is at 4601.
int dlr_isancient(const dlr_t *dlr, time_t now) {
    if (dlr == nullptr) return 0;
    if (now - dlr->expires > ANCIENT_SECS) return 1;
    return dlr->expired > 0 && now - dlr->expired > ANCIENT_SECS ? 1 : 0;
}

// Needs a reference held by the caller and uses it up on each path, either by releasing it or by
// passing it to dlr_send2. It must be called without busy_lock, which it takes itself.
void dlr_expire(dlr_t *dlr) {
    if (dlr == nullptr) return;
    // A proxy record is removed without an expiry report.
    if (dlr->status & DLRV_PROXY) {
        dlrpriv::lock_busy();
        dlr->flags |= DLRF_REMOVE;
        dlrpriv::unlock_busy();
        xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_PROXY_KILLED, __func__, static_cast<void *>(dlr));
        dlr_release(dlr);
        return;
    }
    dlrpriv::lock_busy();
    // Off the trim list first, so that dlr_trim cannot pick the record while its report is being
    // made.
    dlrpriv::take(dlr, dlrpriv::TRIMLIST);
    dlrpriv::unlock_busy();
    connector_t *c =
        dlr->connectorname != nullptr ? connector_getbyname(dlr->connectorname) : nullptr;
    connectorchild_t *dummy = c != nullptr ? connector_getdummychild(c) : nullptr;
    if (dummy == nullptr) {
        // Nobody is left to report to: the record goes rather than linger
        // in the maps until a restart.
        xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_NOT_FOUND, __func__,
             dlr->connectorname != nullptr ? dlr->connectorname : "-");
        dlrpriv::lock_busy();
        dlr->flags |= DLRF_REMOVE;
        dlrpriv::unlock_busy();
        dlr_release(dlr);
        return;
    }
    const int status = expiry_status_of(dlr);
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_EXPIRE_SENDING, __func__, c->name, status, dlr->id);
    const time_t now = xgetsecs2(__func__);
    dlrpriv::lock_busy();
    // dlr_send2 reads DLRF_EXPIRED and then reports even if the request did not ask for this
    // status, unless the record is fake.
    dlr->flags |= DLRF_FINAL | DLRF_EXPIRED;
    dlr->expired = now;
    // Moving to LIST_EXPIRED lets the first phase of dlr_expire_lists drop the record later if it
    // is still there an hour on.
    dlrpriv::take(dlr, dlrpriv::LIST_EXPIRES);
    dlrpriv::put(dlr, dlrpriv::LIST_EXPIRED);
    dlrpriv::unlock_busy();
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = static_cast<qsp_status_t>(status);
    const int error = dlr_get_settings().expires_error;
    // A negative setting means no error code; zero is accepted here.
    if (error >= 0) info.bufferedstatus = error;
    info.cc = dummy;
    dlr_send2(dummy, dlr, nullptr, nullptr, &info, nullptr);
    dlrinfo_destroy(&info);
}

void dlr_doexpire(dlr_t *dlr, int *counter) {
    dlr_expire(dlr);
    if (counter != nullptr) (*counter)++;
}

// Removes records from the front of the trim list while the live count has reached the limit. With
// a limit of 100 and 100 live records one has to go, which leaves 99. A negative dlrssize switches
// the limit off.
void dlr_trim(void) {
    if (!dlrpriv::active()) return;
    const int64_t size = dlr_get_settings().dlrssize;
    std::vector<dlr_t *> aside;
    dlrpriv::lock_busy();
    if (!dlrpriv::any_set_nonempty()) {
        dlrpriv::unlock_busy();
        return;
    }
    while (size >= 0 && static_cast<int64_t>(dlrpriv::live_count()) >= size) {
        dlr_t *d = dlrpriv::front(dlrpriv::TRIMLIST);
        if (d == nullptr) break;
        dlrpriv::take(d, dlrpriv::TRIMLIST);
        // Taken off the list and kept aside, because otherwise front would return the same record
        // again and the loop could not advance.
        if (held_or_going(d)) {
            d->busy++;
            aside.push_back(d);
            continue;
        }
        d->busy++;
        d->flags |= DLRF_REMOVE;
        // The release happens without the lock. The loop then locks again and asks for the front
        // afresh, as the list may have changed in between.
        dlrpriv::unlock_busy();
        xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_TRIM, __func__, static_cast<void *>(d), d->id,
             d->keyword != nullptr ? d->keyword : "");
        dlr_release(d);
        dlrpriv::lock_busy();
    }
    dlrpriv::unlock_busy();
    put_back(aside, dlrpriv::TRIMLIST);
}

// Runs ancient records, due records and the size limit in that order, so trimming counts what is
// left after the first two. One reading of the clock serves both expiry phases.
void dlr_expire_lists(void) {
    if (!dlrpriv::active()) return;
    const time_t now = xgetsecs2(__func__);
    // 1. Records long past their expiry.
    std::vector<dlr_t *> aside;
    int removed = 0;
    dlrpriv::lock_busy();
    while (dlr_t *d = dlrpriv::front(dlrpriv::LIST_EXPIRED)) {
        // Stopping at the first record that is not ancient relies on the set handing out its
        // oldest record first.
        if (!dlr_isancient(d, now)) break;
        dlrpriv::take(d, dlrpriv::LIST_EXPIRED);
        if (held_or_going(d)) {
            d->busy++;
            aside.push_back(d);
            continue;
        }
        // Dropped without another report while the lock is still held.
        dlr_remove_locked(d);
        removed++;
    }
    dlrpriv::unlock_busy();
    put_back(aside, dlrpriv::LIST_EXPIRED);
    if (removed > 0) xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_ANCIENT, __func__, removed);

    // 2. Records due: their expiry report.
    std::vector<dlr_t *> due;
    dlrpriv::lock_busy();
    while (dlr_t *d = dlrpriv::front(dlrpriv::LIST_EXPIRES)) {
        // A record whose expiry equals now is already due.
        if (d->expires > now) break;
        dlrpriv::take(d, dlrpriv::LIST_EXPIRES);
        // One already marked DLRF_EXPIRED is not reported a second time; put_back moves it over to
        // LIST_EXPIRED.
        const bool aside_it = held_or_going(d) || (d->flags & DLRF_EXPIRED) != 0;
        d->busy++;
        // A record that gave an intermediate report still owes its final one.
        (aside_it ? aside : due).push_back(d);
    }
    dlrpriv::unlock_busy();
    int expired = 0;
    // Done after unlocking, since dlr_expire takes busy_lock itself. It also uses up the busy
    // count taken above.
    for (dlr_t *d : due) dlr_doexpire(d, &expired);
    put_back(aside, dlrpriv::LIST_EXPIRES);
    if (expired > 0) xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_EXPIRED_COUNT, __func__, expired);

    // 3.
    dlr_trim();
}

// The rewrite of unsaved records and the expiry in the database run whether or not the in-memory
// records are active; the list pass is skipped when the sets are empty.
void dlr_checkexpire(void) {
    dlr_rewrite_unsaved();
    if (dlrpriv::active()) {
        dlrpriv::lock_busy();
        const bool any = dlrpriv::any_set_nonempty();
        dlrpriv::unlock_busy();
        if (any) dlr_expire_lists();
    }
    dlr_db_expire();
}

}  // extern "C"
