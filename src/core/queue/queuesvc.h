// queuesvc: what the queue code asks of neighbouring modules, in one
// include: the logged-in user's permissions, the queue-size and throttle
// notifications (core/route/trafficcc.cpp), an entry's connector event-log line
// (also recorded in the service journal, svcjournal.h, where the queue tests
// read it) and an instance's proxy flags (with a stand-in for the tests).
#pragma once

#include <ctime>

#include "core/connector/connector.h"
#include "message/qe.h"
#include "foundation/lock.h"
#include "core/connector/connlog.h"
#include "core/user/usersession.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"
#include "store/kwstore.h"
#include "store/routelog.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

// The logged-in user as the queue reads it (cc->au, under userlock).
constexpr int ACCESSUSER_F_RX = 0x40;  // MODE=RX: the user only sends
// The logged-in user's permission mask (0 without one); takes userlock.
int access_getpermission(connectorchild_t *cc);

// Queue-size and throttle notifications (core/route/trafficcc.cpp).
void notify_queue_size(connectorchild_t *cc);
void notify_throttle(connectorchild_t *cc, const char *text);

// Connector event-log line for an entry (also recorded in the journal the
// queue tests read).
void connector_log_qe_event(connectorchild_t *cc, int event, QE *qe, int flags, int status,
                            int errcode, const char *reason);

// Proxy flags of an instance (0 without a proxy coupling). Until proxy
// sessions exist a test may stand in through cc_proxyflags_test.
int cc_getproxyflags(connectorchild_t *cc);
extern int (*cc_proxyflags_test)(connectorchild_t *cc);

}  // extern "C"
