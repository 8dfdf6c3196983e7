// textparse: text parsing (PARSEMESSAGE) and automatic WAP push
// (AUTOWAPPUSH_IN) of received messages.
#pragma once

#include "core/qe.h"

extern "C" {

struct connectorchild_t;

// Applies the connector's PARSEMESSAGE to the entry.
void connector_parse_message(connectorchild_t *cc, QE *qe);
// Turns the entry into a WAP push when its text holds a URL (AUTOWAPPUSH_IN).
void connector_autowap(connectorchild_t *cc, QE *qe);

}  // extern "C"
