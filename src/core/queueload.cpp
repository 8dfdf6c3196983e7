// queueload: stored entries back into the connector queues. See queueload.h.
#include "core/queueload.h"

#include "core/connector.h"
#include "core/orphans.h"
#include "foundation/listtype.h"
#include "foundation/log.h"

extern "C" {

// Returns 0 for an entry that was queued, orphaned or freed as a login, and -1 for a null entry or
// when orphans_add fails, which leaves the entry unfreed here.
int connector_load_one(QE *qe, const char *connectorname, void *) {
    if (!qe) return -1;
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_LOGIN) {
        xlog(XLOG_DEBUG, QUEUELOAD_MSG_LOGIN, __func__, qe_id_s(qe));
        qe_free0(qe);
        return 0;
    }
    connector_t *c = connectorname && *connectorname ? connector_getbyname(connectorname) : nullptr;
    // A connector flagged as removed is treated like an unknown one, and one that yields no list
    // also falls through to the orphans.
    if (c && !(connector_getflags(c, 1) & CONNECTOR_F1_REMOVED)) {
        if (list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr)) {
            list_insert(l, qe);
            return 0;
        }
    }
    xlog(XLOG_WARNING, QUEUELOAD_MSG_ORPHANED, __func__, qe_id_s(qe),
         connectorname ? connectorname : "");
    return orphans_add(qe) == 0 ? 0 : -1;
}

}  // extern "C"
