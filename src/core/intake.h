// intake: how a message enters the gateway. A protocol session or an
// internal producer creates the queue entry here and hands it on.
//
// Least form: the entry is created, dated and marked with its connector.
// The instance's remote address and user, the connector's defaults (validity
// period, queue priority, header, origin), the message id from the sequence
// store, admission and routing join this module later.
#pragma once

#include "core/qe.h"

extern "C" {

struct connectorchild_t;

// A new entry stamped with the offset wall clock: STARTSECS and STARTMSECS
// set, CONNECTOR naming the instance's connector when there is one.
QE *connector_createqe(connectorchild_t *cc);

struct connector_t;

// Routing decision (least form): the connector the entry's ROUTE option
// names, else the one the receiving connector's ROUTE names, else the
// receiving connector itself; removed connectors count as none. *err (may be
// null) is set to 0.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err);
// Queues the entry on dest (connector_addqe_and_log); a null entry gives 0.
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *dest, qeid_t *id);
// Decides and queues; always takes the entry over. The QSP result.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
// The connector out's REDIRECT names (when it exists), else the target of
// out's REDIRECT_ROUTING list, else out; null for a null out.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *out, QE *qe);

}  // extern "C"
