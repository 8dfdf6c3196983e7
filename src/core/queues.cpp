#include "core/queues.h"

#include "core/connector.h"
#include "core/orphans.h"
#include "core/qeutil.h"
#include "core/svcjournal.h"

extern "C" int queues_insert(QE *qe) {
    if (qe == nullptr) return -1;
    connector_t *c = nullptr;
    if (const char *name = qe_option_get(qe, QSP_KW_CONNECTOR)) c = connector_getbyname(name);
    if (c != nullptr && (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) == 0) {
        if (list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr)) {
            list_insert(l, qe);
            return 1;
        }
    }
    return orphans_add(qe) == 0 ? 0 : -1;
}

extern "C" void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr) return;
    mutex_lock(cc->queuelock);
    if (qe == nullptr || cc->qe == qe) cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
}

extern "C" void connector_retryqe(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    qe->tries++;
    svcjournal_add("retryqe %s %s", cc != nullptr ? cc->nameno : "-", qe_id_s(qe));
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c != nullptr && (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) == 0) {
        if (list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr)) {
            list_insert(l, qe);
            return;
        }
    }
    if (orphans_add(qe) != 0) qe_free(qe);
}

extern "C" void connector_queue_delete(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    svcjournal_add("queue_delete %s %s", cc != nullptr ? cc->nameno : "-", qe_id_s(qe));
}
