// connector_send: see connector_send.h.
#include "core/connector_send.h"

#include <cstdlib>

#include "core/connector.h"
#include "core/svcjournal.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

extern "C" oppending_t *oppending_create(void) {
    auto *op = static_cast<oppending_t *>(calloc(1, sizeof(oppending_t)));
    vbuf_init0(&op->vbuf);
    return op;
}

// Leaves op->qepdu alone, since the unit may by then belong to a sent-operation record or go back
// to the caller.
extern "C" void oppending_free(oppending_t *op) {
    if (op == nullptr) return;
    vbuf_freeptr(&op->vbuf);
    free(op);
}

// Consumes op on every path, so the caller must not touch it after the call; a null op counts as
// done and gives 0.
extern "C" int ct_add_pending(connectorthread_t *ct, oppending_t *op) {
    if (op == nullptr) return 0;
    if (ct == nullptr || ct->cc == nullptr) {
        oppending_free(op);
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    // The record goes in before the bytes go out: a fast peer's answer, read
    // by the reader thread, must find it.
    opsent_t *rec = nullptr;
    if ((op->flags & OPPENDING_RESPONSE) != 0) {
        // LOGIN is tested before LOGOUT: flags 0x12 give a record with 1, 0x22 one with 2, and
        // 0x32 still 1.
        int recflags = (op->flags & OPPENDING_LOGIN) != 0    ? 1
                       : (op->flags & OPPENDING_LOGOUT) != 0 ? 2
                                                             : 0;
        // Without settings on the thread the response is awaited for 30 seconds: a record created
        // at 1000 expires at 1030.
        int expires = ct->cs != nullptr ? ct->cs->opsentexpires : 30;
        rec = opsent_add(cc, recflags, op->trn, expires, op->operation, op->qepdu);
        // The record owns the unit from here, so whoever takes it off the list answers for both.
        op->qepdu = nullptr;
    }
    int rc = fd_write_vbuf(cc->FD, &op->vbuf) == 0 ? 0 : -2;
    if (rc != 0 && rec != nullptr) {
        // Nothing went out: withdraw the record unless an expiry took it
        // meanwhile; the unit goes back to the caller as before.
        mutex_lock(cc->opssent_lock);
        // By now another thread may have taken and freed rec, so nothing reads its fields until
        // the removal shows that it was still listed.
        bool ours = pbuf_remove2(cc->opssent, rec, PBUF_NOFREE) > 0;
        mutex_unlock(cc->opssent_lock);
        if (ours) {
            op->qepdu = rec->qepdu;
            // Plain free, because opsent_free would also free the unit just handed back.
            free(rec);
        }
    }
    if (rc == 0 && (op->flags & OPPENDING_ACTIVITY) != 0) cc->lastop = get_timing_secs(nullptr);
    oppending_free(op);
    return rc;
}

extern "C" qepdu_t *qepdu_create(void) {
    auto *pdu = static_cast<qepdu_t *>(calloc(1, sizeof(qepdu_t)));
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    vbuf_init0(&pdu->msg);
    return pdu;
}

extern "C" void qepdu_free(qepdu_t *pdu) {
    if (pdu == nullptr) return;
    vbuf_freeptr(&pdu->sourceaddr);
    vbuf_freeptr(&pdu->destaddr);
    vbuf_freeptr(&pdu->msg);
    free(pdu);
}

extern "C" void qepdu_free_ptr(qepdu_t **ppdu) {
    if (ppdu == nullptr) return;
    qepdu_free(*ppdu);
    *ppdu = nullptr;
}

extern "C" opsent_t *opsent_add(connectorchild_t *cc, int flags, int trn, int opsentexpires,
                                unsigned long operation, qepdu_t *pdu) {
    auto *op = static_cast<opsent_t *>(calloc(1, sizeof(opsent_t)));
    op->flags = flags;
    op->trn = trn;
    op->created = get_timing_secs(nullptr);
    op->expires = op->created + opsentexpires;
    op->operation = operation;
    op->qepdu = pdu;
    // The fields are filled in before the append, because once the lock is released the reader
    // thread can match the record and free it.
    mutex_lock(cc->opssent_lock);
    pbuf_append(cc->opssent, op);
    mutex_unlock(cc->opssent_lock);
    return op;
}

extern "C" void opsent_free(void *p) {
    auto *op = static_cast<opsent_t *>(p);
    if (op == nullptr) return;
    qepdu_free(op->qepdu);
    free(op);
}

namespace {
int same_trn(void *item, void *arg) {
    return static_cast<opsent_t *>(item)->trn == *static_cast<int *>(arg) ? 1 : 0;
}
}  // namespace

extern "C" void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                                          const char *smscid, int /*response_status*/,
                                          const char * /*errbuf*/, bool /*op_may_be_deleted*/) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    // Search and removal share one hold of the lock, so two threads cannot both claim the same
    // record.
    mutex_lock(cc->opssent_lock);
    auto *op = static_cast<opsent_t *>(pbuf_find_rw(cc->opssent, same_trn, &trn));
    if (op != nullptr) pbuf_remove2(cc->opssent, op, PBUF_NOFREE);
    mutex_unlock(cc->opssent_lock);
    svcjournal_add("response %s %d %d %d %s%s", cc->nameno, trn, operation, status,
                   smscid != nullptr ? smscid : "-", op != nullptr ? "" : " unknown");
    // Frees the unit along with the record; for an unknown trn op is null and this does nothing.
    opsent_free(op);
}
