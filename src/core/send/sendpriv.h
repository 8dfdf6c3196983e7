// sendpriv: what the results of sending (connector_result.cpp) share with
// the road of an entry (connector_send.cpp). Not for other modules.
#pragma once

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "foundation/log.h"
#include "message/qe.h"

namespace sendpriv {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int DLRLOG = 96;  // the delivery-report facility

const char *nameno(const connectorchild_t *cc);
connector_t *connector_of(const connectorchild_t *cc);
int cflags(connector_t *c, int word);
void log_event(connectorchild_t *cc, int event, QE *qe, bool ok, int status, int code,
               const char *reason);
void log_unit_event(connectorchild_t *cc, qepdu_t *pdu, bool ok, int code, const char *reason);
void log_route_status(connectorchild_t *cc, QE *qe, int status);
void clear_trn(connectorchild_t *cc, int trn);

}  // namespace sendpriv
