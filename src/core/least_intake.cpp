// Least form of the intake's entry points until admission lands: a
// received entry is routed and queued at once, and a right is held when
// the logged-in user's permission mask has every bit asked for.
#include "core/intake.h"
#include "core/queuesvc.h"

extern "C" {

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *) {
    return connector_doroute2(cc, qe, 0, id);
}

int connector_havepermission(connectorchild_t *cc, int bit) {
    if (cc == nullptr) return 0;
    return (access_getpermission(cc) & bit) == bit ? 1 : 0;
}

}  // extern "C"
