// send: the values a message carries to the network that the sending code
// decides: its protocol identifier and its delivery-report request.
//
// Least form: both are read from the entry (the forced protocol identifier
// of the connector first); recording the submission in the entry's
// delivery-report record joins this module later, together with the units
// and send window of connector_send.h.
#pragma once

#include "core/qe.h"

extern "C" {

struct connector_t;
struct connectorchild_t;

// PROTOCOLID: the connector's forced value, else the entry's, else the
// connector's default, else defvalue.
int connector_getprotocolid(connector_t *connector, QE *qe, int defvalue);

// The delivery-report request value to put into the first unit: the
// entry's DLR, 0 when absent.
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);

}  // extern "C"
