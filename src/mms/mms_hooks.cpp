// mms_hooks: the validity and type-of-number rules of a connector, as the
// MM7 and PAP writers ask for them (see mms_priv.h).
#include "mms/mms_priv.h"

#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "message/qe.h"
#include "message/qsp.h"

int mms_hook_get_vp(connectorchild_t *cc, QE *qe) {
    const int vp = connector_get_vp(cc->connector, qe);
    return vp == CONNECTOR_VP_NONE ? -1 : vp;
}

int mms_hook_getaddrton(connectorchild_t *cc, QE *qe, int dest, int out, const char *addr) {
    return connector_getaddrton(cc->connector, qe, dest, out, addr);
}

void mms_hook_checkvp(connectorchild_t *cc, QE *qe) {
    connector_checkvp(cc, qe, qe_option_getint(qe, QSP_KW_VP, CONNECTOR_VP_NONE));
}
