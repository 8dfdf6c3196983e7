// queuesvc: least forms of the neighbouring services the queue calls —
// the route log, the keyword store, joining merged bodies, outgoing
// throttling, queue-size and throttle notifications, user rights and the
// connector event log (the other addresses of a user's sessions are
// usersession's). Each does the least the queue needs and records the call
// in the service journal (svcjournal.h) so tests can see it; the services
// replace these as they are built.
#pragma once

#include <ctime>

#include "core/connector.h"
#include "message/qe.h"
#include "foundation/lock.h"
#include "core/connlog.h"
#include "core/usersession.h"
#include "policy/accesstype.h"
#include "store/routelog.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

// The logged-in user as the queue reads it (cc->au, under userlock).
constexpr int ACCESSUSER_F_RX = 0x40;  // MODE=RX: the user only sends
// The logged-in user's permission mask (0 without one); takes userlock.
int access_getpermission(connectorchild_t *cc);

// Keyword-store record; 0 stored.
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out);
// Joins the parts' MESSAGE texts into the merged entry (bytes in order; the
// character set of the first part) and returns the total length.
int merge_bodies(connectorchild_t *cc, QE *merged, pbuf_t *parts);

// Outgoing throttling verdicts.
constexpr int THROTTLING_PASS = 0;
constexpr int THROTTLING_REJECT = 1;
constexpr int THROTTLING_DROP = 2;
constexpr int THROTTLING_REROUTE = 3;
struct throttling_result_t {
    int delay;          // seconds
    char text[128];     // status text; empty: none
    char reroute[128];  // target connector of REROUTE
};
// One throttle section (or, without a name, the general outgoing list):
// PASS unless a test installed a verdict (throttling_set_test_verdict).
int throttling_check(const char *section, QE *qe, int direction, time_t now,
                     throttling_result_t *result);
typedef int (*throttling_test_t)(const char *section, QE *qe, throttling_result_t *result);
void throttling_set_test_verdict(throttling_test_t func);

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
