// Least form of the intake's admission until it lands: straight to routing.
#include "core/intake.h"

extern "C" int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *) {
    return connector_doroute2(cc, qe, 1, id);
}
