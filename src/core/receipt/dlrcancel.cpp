// dlrcancel: cancel and modify requests of clients against the report
// records. A message still queued here is deleted here; one that has left
// is cancelled at the next hop by a delete request routed like a message;
// a report request is switched on, off or to a fake one.
//
// A client reaches only the records of the user it is logged in as (an
// administrator reaches every record): another user's message behaves as
// unknown.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connector/connlog.h"
#include "core/connector/upcalls.h"
#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/receipt/dlr.h"
#include "core/receipt/dlrpriv.h"
#include "foundation/log.h"
#include "policy/accesstype.h"
#include "store/dlrstore.h"
#include "store/kwstore.h"

namespace {

// Null stays null instead of becoming an empty string. The copy is owned by the message-info and
// freed by dlr_messageinfo_free.
char *dupn(const char *s) {
    return s != nullptr ? xstrdup(s) : nullptr;
}

bool empty(const char *s) {
    return s == nullptr || *s == '\0';
}

// Null and the empty string compare equal here, so a record without xusername equals a requester
// whose user is empty.
bool same(const char *a, const char *b) {
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

// Whose records a request may reach.
struct requester_t {
    bool any = false;  // an administrator, or the gateway itself (no session)
    // A copy of the session's username; it stays empty when the session has none.
    std::string user;
};

// Copies the name and the administrator state out under the locks, so the record walks can compare
// owners without touching the session again.
requester_t requester_of(connectorchild_t *cc) {
    requester_t r;
    if (cc == nullptr) {
        r.any = true;
        return r;
    }
    // The instance's user lock, then the user's own lock.
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) r.user = cc->username;
    auto *au = static_cast<accessuser_t *>(cc->au);
    if (au != nullptr) {
        mutex_lock(au->lock);
        // The whole mask has to be present: a user holding just some bits of
        // ACCESSUSER_PERMS_ADMIN is no administrator.
        r.any = (au->perms & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    return r;
}

// Ownership is decided by xusername; an administrator or a call without a session skips that
// comparison.
bool reaches(const requester_t &r, const dlr_t *d) {
    return r.any || same(d->xusername, r.user.c_str());
}

// Picks the first address that has text: the sent one, then the one kept in the typed address,
// then the caller's. The result points into its source and is not a copy, so the caller must
// duplicate what it keeps.
const char *address_of(const char *sent, const typed_address_t &in, const char *fallback) {
    if (!empty(sent)) return sent;
    if (vbuf_length(in.address) > 0) return vbuf_tostring(in.address);
    return fallback;
}

// A message-info with the record's addresses (the arguments as fallback);
// it holds the record only when hold is set.
dlr_messageinfo_t *info_from(dlr_t *d, bool hold, const char *sourceaddr, const char *destaddr,
                             const char *keyword) {
    dlr_messageinfo_t *m = dlr_messageinfo_create(d != nullptr ? d->id : nullptr, keyword);
    // Storing the record passes the caller's busy reference to the message-info, and
    // dlr_messageinfo_free gives it up. Without hold the caller still has to release the record
    // itself.
    if (hold) m->dlr = d;
    const char *src =
        d != nullptr ? address_of(d->sourceaddr, d->sourceaddrin, sourceaddr) : sourceaddr;
    const char *dst = d != nullptr ? address_of(d->destaddr, d->destaddrin, destaddr) : destaddr;
    // Both addresses are duplicated because src and dst may point into the record or into the
    // arguments, which the message-info can outlive.
    m->sourceaddr = dupn(src);
    m->destaddr = dupn(dst);
    return m;
}

// The list is created with its first item, so a null list means that nothing matched. It is
// created with dlr_messageinfo_free as the function for its items, which is how freeing a list
// also releases held records.
void append(pbuf_t **list, void *item) {
    if (*list == nullptr) *list = pbuf_create(4, 0, dlr_messageinfo_free);
    pbuf_append(*list, item);
}

}  // namespace

extern "C" {

// Decides whether a query fits a record and returns the id to use for it, or null. The pointer
// belongs to the record. With outgoing set the answer is the record's keyword where it has one,
// otherwise the id the query was compared with.
const char *dlr_matching_keyword(const dlr_query_t *q, const dlr_t *d, int outgoing) {
    if (q == nullptr || d == nullptr) return nullptr;
    if (!empty(q->destaddr)) {
        const bool in = vbuf_length(d->destaddrin.address) > 0 &&
                        strcmp(vbuf_tostring(d->destaddrin.address), q->destaddr) == 0;
        // The destination may equal either the typed address or destaddr. A record without
        // destaddr is not ruled out by the query's address.
        if (!in && d->destaddr != nullptr && strcmp(d->destaddr, q->destaddr) != 0) return nullptr;
    }
    if (!empty(q->sourceaddr) && d->sourceaddr != nullptr &&
        strcmp(d->sourceaddr, q->sourceaddr) != 0)
        return nullptr;
    // One id stands for the record: keywordin first, then keyword, then its own id. With keywordin
    // "A1" and keyword "77", a query for "A1" matches and returns "77" when outgoing is set, while
    // a query for "77" does not match.
    const char *id = d->keywordin != nullptr ? d->keywordin
                     : d->keyword != nullptr ? d->keyword
                                             : d->id;
    if (id == nullptr) return nullptr;
    // A null keyword accepts whichever id the record has. An empty one does not act as null,
    // unlike the empty addresses above.
    if (q->keyword != nullptr && strcmp(q->keyword, id) != 0) return nullptr;
    if (outgoing && d->keyword != nullptr) return d->keyword;
    return id;
}

// calloc leaves the remaining fields zero: no record held, no flags and no session, so freeing
// such a message-info just frees its strings.
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword) {
    auto *m = static_cast<dlr_messageinfo_t *>(calloc(1, sizeof(dlr_messageinfo_t)));
    m->id = dupn(id);
    m->keyword = dupn(keyword);
    return m;
}

// The message-info takes over the caller's reference to dlr, which dlr_messageinfo_free later
// releases.
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword) {
    dlr_messageinfo_t *m = dlr_messageinfo_create(id, keyword);
    m->dlr = dlr;
    return m;
}

// Takes over the reference like dlr_messageinfo_create2, but also copies the addresses, with the
// record's own ones going before the arguments.
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr,
                                               const char *destaddr, const char *keyword) {
    return info_from(dlr, true, sourceaddr, destaddr, keyword);
}

// Builds the message-info from a saved-ids entry: kw becomes the id and kw_out the keyword. No
// record is attached, so there is none to release when it is freed.
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry) {
    if (entry == nullptr) return nullptr;
    dlr_messageinfo_t *m = dlr_messageinfo_create(entry->kw, entry->kw_out);
    m->sent_at = entry->sent_at;
    if (vbuf_length(&entry->qeid_s) > 0) m->qeid_s = xstrdup(vbuf_tostring(&entry->qeid_s));
    return m;
}

// Freeing is also the moment a queued message is really deleted: for an item flagged
// DLR_MESSAGEINFO_QUEUED the message is pulled out of its queue by id and terminated as deleted.
void dlr_messageinfo_free(void *p) {
    auto *m = static_cast<dlr_messageinfo_t *>(p);
    if (m == nullptr) return;
    // Released first: the deletion below reports through the record.
    if (m->dlr != nullptr) dlr_release(m->dlr);
    m->dlr = nullptr;
    if ((m->flags & DLR_MESSAGEINFO_QUEUED) != 0 && !empty(m->id)) {
        int status = 0;
        connector_t *where = nullptr;
        // The message may have left the queue since the item was made; the lookup then gives null
        // and nothing is terminated.
        QE *qe = connector_queue_extractid_anywhere(m->id, nullptr, 1, &status, &where, nullptr);
        if (qe != nullptr) {
            // The deletion runs on the dummy child of the connector that held the message. Without
            // a connector it falls back to the requesting session in m->cc, which therefore has to
            // outlive the list.
            connectorchild_t *dummy = where != nullptr ? connector_getdummychild(where) : m->cc;
            connector_terminateqe(dummy, qe, CONNECTOR_EVENT_DELETE, 0, QSP_STATUS_DELETED, 0);
        }
    }
    free(m->id);
    free(m->keyword);
    free(m->destaddr);
    free(m->sourceaddr);
    free(m->qeid_s);
    free(m);
}

// Sorts the matching records into two lists. Those without a keyword go into the returned list,
// and their messages are deleted when that list is freed. Those with a keyword go into forwarded,
// for dlr_forward_cancel. Both lists belong to the caller, and either may be null when it has no
// matches.
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded) {
    // Cleared before the early return, so the caller's pointer is defined even when the record
    // store is inactive.
    if (forwarded != nullptr) *forwarded = nullptr;
    dlr_query_t q{sourceaddr, destaddr, keyword, nullptr, nullptr, nullptr, cc};
    if (!dlrpriv::active()) return nullptr;
    const requester_t who = requester_of(cc);
    std::vector<dlr_t *> fakes;
    int found = 0;
    auto consider = [&](dlr_t *d) {
        const char *match = dlr_matching_keyword(&q, d, 1);
        if (match == nullptr || !reaches(who, d)) return;
        // A record held elsewhere or already on its way out is left alone, since another holder
        // may be changing or ending it.
        if (d->busy != 0 || (d->flags & DLRF_REMOVE) != 0) return;
        found++;
        // Keeps the record alive after the lock is given up. It also makes a second visit to the
        // same record skip it through the busy test above, so no record is listed twice.
        d->busy++;
        if (!empty(d->keyword)) {
            const bool fake = (d->flags & DLRF_FAKE) != 0;
            // A fake record is listed without being held, because its reference is released
            // through fakes below. Holding it here too would release it twice.
            append(&q.forwarded, info_from(d, !fake, sourceaddr, destaddr, match));
            if (fake) {
                // The flag is set under the lock, but the release waits in fakes until the lock is
                // given up.
                d->flags |= DLRF_REMOVE;
                fakes.push_back(d);
            }
        } else {
            // An empty keyword means no id from the next hop, so the message is taken as still
            // queued. The flag marks the record as cancelled before the deletion reports through
            // it.
            d->flags |= DLRF_CANCELLED;
            dlr_messageinfo_t *m = info_from(d, true, sourceaddr, destaddr, match);
            m->flags |= DLR_MESSAGEINFO_QUEUED;
            m->cc = cc;
            append(&q.result, m);
        }
    };
    dlrpriv::lock_busy();
    // A request naming the id finds its records through the indexes; only
    // one by addresses alone walks every record.
    if (!dlrpriv::for_each_named(keyword, consider))
        dlrpriv::for_each_record([&](dlr_t *d) {
            consider(d);
            return true;
        });
    dlrpriv::unlock_busy();
    // Gets the same query, including both lists, so it has to run before their sizes are logged
    // and they are handed to the caller.
    dlr_db_delete(&q);
    for (dlr_t *d : fakes) dlr_release(d);
    xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_CANCEL_DONE, __func__, nameno(cc), found,
         q.forwarded != nullptr ? pbuf_size(q.forwarded) : 0, static_cast<int>(fakes.size()));
    // A caller that does not ask for the forwarded list still must not leak it: freeing it here
    // also gives up the record references its items hold.
    if (forwarded != nullptr)
        *forwarded = q.forwarded;
    else
        pbuf_free(q.forwarded);
    return q.result;
}

// Turns each item into a delete request for the next hop, naming the message by its outgoing
// keyword, and feeds it to the intake like a message received on cc. The list stays with the
// caller, who frees it and so releases the records.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi) {
    if (cc == nullptr || forwarded == nullptr) return;
    for (int i = 0; i < pbuf_size(forwarded); i++) {
        auto *m = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
        if (m == nullptr) continue;
        QE *qe = connector_build_forward_delete_qe(cc, m->keyword, m->sourceaddr, m->destaddr,
                                                   m->id, ton, npi);
        if (qe != nullptr) connector_handle_received(cc, qe, nullptr, nullptr);
    }
}

// Cancels at the next hop what the logged-in user has sent. It works in two phases: strings are
// copied from the records under busy_lock, then the requests are built and routed without it.
void dlr_delete_for_user(connectorthread_t *ct) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    if (cc == nullptr || !dlrpriv::active()) return;
    std::string user;
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) user = cc->username;
    mutex_unlock(cc->userlock);
    // A session that keeps its login on the thread alone.
    if (user.empty() && vbuf_length(&ct->username) > 0) user = vbuf_tostring(&ct->username);
    // An empty user would compare equal to the records that have no xusername, so a session
    // without a login stops here.
    if (user.empty()) return;
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_DELETE_FOR_USER, __func__, nameno(cc), user.c_str());
    // Holds copies, because the records take no busy reference here and may be gone once the lock
    // is released.
    struct wanted_t {
        std::string source, dest, keyword;
    };
    std::vector<wanted_t> wanted;
    dlrpriv::lock_busy();
    dlrpriv::for_each_kwlist([&](std::vector<dlr_t *> &list) {
        for (dlr_t *d : list) {
            // A record without a keyword has no id the next hop would know, so no delete request
            // can be made for it.
            if (d->keyword == nullptr || !same(d->xusername, user.c_str())) continue;
            xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_USER_MATCHED, __func__, nameno(cc), d->id,
                 d->keyword);
            wanted.push_back({d->sourceaddr != nullptr ? d->sourceaddr : "",
                              d->destaddr != nullptr ? d->destaddr : "", d->keyword});
        }
        return true;
    });
    dlrpriv::unlock_busy();
    // Built and routed outside busy_lock.
    pbuf_t *requests = pbuf_create(static_cast<int>(wanted.size()) + 1, 0, PBUF_NOFREE);
    for (const auto &w : wanted) {
        QE *qe = connector_createqe(cc);
        if (qe == nullptr) continue;
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DELETE);
        vbuf_t *src = vbuf_createbuf(w.source.c_str());
        vbuf_t *dst = vbuf_createbuf(w.dest.c_str());
        connector_setformattedaddresses(cc, qe, src, dst);
        vbuf_destroy(src);
        vbuf_destroy(dst);
        // The record's keyword becomes the message id of the request, as it is the id shared with
        // the next hop.
        qe_option_replace(qe, QSP_KW_MESSAGEID, w.keyword.c_str());
        pbuf_append(requests, qe);
    }
    // Runs before the routing loop, which reads the size afresh and so routes whatever the list
    // holds afterwards.
    dlr_db_delete_for_user(cc, requests);
    for (int i = 0; i < pbuf_size(requests); i++)
        connector_handle_received(cc, static_cast<QE *>(pbuf_getat(requests, i)), nullptr, nullptr);
    // Frees the list alone: it was created with PBUF_NOFREE since its entries have gone to the
    // intake.
    pbuf_free(requests);
}

// Returns how many records matched, including those whose flags needed no change. Unlike
// dlr_delete_qe it does not skip busy records, so a record held elsewhere is changed as well.
int dlr_modify(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
               const char *keyword, int value) {
    if (!dlrpriv::active()) return 0;
    dlr_query_t q{sourceaddr, destaddr, keyword, nullptr, nullptr, nullptr, cc};
    const requester_t who = requester_of(cc);
    std::vector<dlr_t *> found;
    dlrpriv::lock_busy();
    dlrpriv::for_each_record([&](dlr_t *d) {
        if (dlr_matching_keyword(&q, d, 0) == nullptr || !reaches(who, d)) return true;
        // Matching and flag changes share one locked section; the reference keeps the record until
        // the release after it.
        d->busy++;
        found.push_back(d);
        return true;
    });
    xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_MODIFY_FOUND, __func__, nameno(cc),
         static_cast<int>(found.size()));
    for (dlr_t *d : found) {
        // Zero asks for removal, a value with DLRV_FAKE turns the report into a fake one, and
        // another value takes the fake flag off again. DLRF_DIRTY is set where the fake flag is
        // written, and a record that is not fake stays untouched in the last case.
        if (value == 0)
            d->flags |= DLRF_REMOVE;
        else if (value & DLRV_FAKE)
            d->flags |= DLRF_FAKE | DLRF_DIRTY;
        else if (d->flags & DLRF_FAKE)
            d->flags = (d->flags & ~DLRF_FAKE) | DLRF_DIRTY;
    }
    dlrpriv::unlock_busy();
    for (dlr_t *d : found) dlr_release(d);
    return static_cast<int>(found.size());
}

// Changes the flag under the lock and saves the record before giving up the reference got from
// dlr_extractbyqe. A message without a record is left as it is.
void dlr_setfakeforqe(connectorchild_t *, QE *qe, int fake) {
    dlr_t *d = dlr_extractbyqe(qe);
    if (d == nullptr) return;
    dlrpriv::lock_busy();
    if (fake)
        d->flags |= DLRF_FAKE;
    else
        d->flags &= ~DLRF_FAKE;
    dlrpriv::unlock_busy();
    dlr_save(d);
    dlr_release(d);
}

// The removal flag has to be on the record before its reference is given up, so that the release
// already sees it.
void dlr_removeforqe(connectorchild_t *, QE *qe) {
    dlr_t *d = dlr_extractbyqe(qe);
    if (d == nullptr) return;
    dlrpriv::lock_busy();
    d->flags |= DLRF_REMOVE;
    dlrpriv::unlock_busy();
    dlr_release(d);
}

// Brings the record in line with the wanted report request and stores the new value on the entry.
// Two different non-zero values with the same fake bit change neither of them.
void dlr_modify_status(connectorchild_t *cc, QE *qe, int wantdlr) {
    if (qe == nullptr) return;
    const int current = qe_option_getint(qe, QSP_KW_DLR, 0);
    xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_MODIFY_STATUS, __func__, nameno(cc), current, wantdlr);
    if (current == wantdlr) return;
    // The exclusive-or leaves DLRV_FAKE set just when one of the two values has it. If current
    // lacks the bit and wantdlr has it, the record becomes fake; the other way round the flag is
    // cleared.
    if ((current ^ wantdlr) & DLRV_FAKE) {
        dlr_setfakeforqe(cc, qe, wantdlr & DLRV_FAKE);
        qe_option_replaceint(qe, QSP_KW_DLR, wantdlr);
    } else if (wantdlr == 0) {
        dlr_removeforqe(cc, qe);
        qe_option_replaceint(qe, QSP_KW_DLR, 0);
    } else if (current == 0) {
        qe_option_replaceint(qe, QSP_KW_DLR, wantdlr);
        dlr_add(cc, qe, wantdlr);
    }
}

}  // extern "C"
