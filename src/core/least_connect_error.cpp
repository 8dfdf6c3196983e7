// Least form of connector_connect_error until connecting and retry schemes
// land: marks the failure, records it in the service journal and ends the
// session; no back-off.
#include "core/connector.h"
#include "core/svcjournal.h"

extern "C" void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags,
                                        int status) {
    if (cc == nullptr) return;
    svcjournal_add("connector_connect_error %s event=%d flags=%d status=%d",
                   cc->nameno != nullptr ? cc->nameno : "-", event, flags, status);
    connector_mark_fail(cc, qe, 0, event, status);
    cc_setflags(cc, CC_END_READER);
    cc_setidle(cc);
}
