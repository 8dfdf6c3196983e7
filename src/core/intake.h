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

}  // extern "C"
