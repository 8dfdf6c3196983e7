/*
 * Makes queue entries, chooses the connector that takes each one and queues it there.
 * connector_doroute2 ties the steps together: connector_xroute2 picks the target, then
 * connector_routeto passes entry and target to connector_addqe_and_log, even when the target is
 * null. An entry's own ROUTE option overrides the settings of the connector that received it.
 */
#include "core/intake.h"

#include "core/connector.h"
#include "core/qeutil.h"
#include "core/queues.h"
#include "foundation/timeutil.h"

extern "C" QE *connector_createqe(connectorchild_t *cc) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    QE *qe = qe_create_at2(secs, usecs);
    if (cc != nullptr && cc->connector != nullptr)
        qe_option_add(qe, QSP_KW_CONNECTOR, cc->connector->name);
    qe_option_addtime(qe, QSP_KW_STARTSECS, secs);
    // Whole milliseconds within the second, from the same clock reading as STARTSECS: 987654
    // microseconds give 987.
    qe_option_addint(qe, QSP_KW_STARTMSECS, static_cast<int>(usecs / 1000));
    return qe;
}

namespace {

connector_t *live(const char *name) {
    connector_t *c = connector_getbyname(name);
    return c != nullptr && (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) == 0 ? c : nullptr;
}

}  // namespace

extern "C" connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int, int *err) {
    if (err != nullptr) *err = 0;
    if (qe == nullptr) return nullptr;
    // A ROUTE naming an unknown or removed connector ends the search with null; it does not fall
    // back to the receiving connector.
    if (const char *r = qe_option_get(qe, QSP_KW_ROUTE); r != nullptr && *r != '\0') return live(r);
    connector_t *own = cc != nullptr ? cc->connector : nullptr;
    if (own == nullptr) return nullptr;
    {
        connector_settings_ref cs(own);
        if (cs && cs->route != nullptr && vbuf_length(cs->route) > 0)
            return live(vbuf_tostring(cs->route));
    }
    return (connector_getflags(own, 1) & CONNECTOR_F1_REMOVED) == 0 ? own : nullptr;
}

extern "C" int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *dest,
                                 qeid_t *id) {
    if (qe == nullptr) return 0;
    return connector_addqe_and_log(cc, dest, qe, flags, id);
}

extern "C" int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
    if (qe == nullptr) return 0;
    int err = 0;
    connector_t *target = connector_xroute2(cc, qe, 1, &err);
    if (err != 0) {
        qe_free(qe);
        return err;
    }
    return connector_routeto(cc, qe, flags, target, id);
}
