/*
 * Puts an entry on its named connector's list, or hands it to the orphans when the name, connector
 * or list is missing or the connector is flagged removed.
 */
#include "core/queues.h"

#include "core/connector.h"
#include "core/orphans.h"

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
