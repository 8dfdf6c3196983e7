// connectors: what start-up, refresh and shutdown ask of the connector core
// as a whole (every connector object, its instances, queues, orphans and
// state store).
//
// connector_createall and connector_reroute_if_needed are the section
// loader's (sessions/connload.h). The other calls are in their least form:
// each does nothing and reports success, so the daemon starts, refreshes and
// stops in its full order; the connector core replaces them with the real
// operations.
#pragma once

#include "core/orphans.h"
#include "core/qeutil.h"
#include "daemon/vornd.h"
#include "foundation/pbuf.h"

struct dynconf3_t;
struct connectorchild_t;

// What the thread-count line needs to know of one instance.
struct connector_threadinfo_t {
    int has_protocol;  // 0: the instance runs no thread
    int smsc_reader;   // 1: an SMS-centre protocol with a reader thread of its own (no CSM)
};

extern "C" {

// Creates or updates one connector per CONNECTOR section, then the groups;
// 0, or 1 when testonly and a section has errors.
int connector_createall(dynconf3_t *dc3, int update, int testonly);
// Starts the threads of every connector that has none and registers new
// listeners.
void connector_start_threads(void);
// Closes every connection gently; terminate 1 at shutdown. The initiator's
// instance is left out.
void connector_gentlecloseall(int terminate, void *initiator);
// Pauses every instance thread and reader at its safe point (up to 45 s):
// 0 with the paused instances in *children, else non-zero (none paused).
int connector_lockall(void *initiator, pbuf_t **children);
// Releases the instances paused by connector_lockall and frees the list.
void connector_unlockall(void *initiator, pbuf_t *children);
// Ends one instance's session gently: stops its reader, then disconnects.
// Least form (least_expiry.cpp): aborts the connection, stops the reader,
// gives every outstanding entry back once and disconnects.
void connector_gentleclose(connectorchild_t *cc);
// Ends every instance thread (shutdown) and frees the connector objects.
void connector_shutdown(void);
void connectors_clear(void);
// Expires the entries of every connector queue (main loop).
void connector_checkexpire(void);
// Releases removed or force-closed connectors and reroutes their queues.
void connector_reroute_if_needed(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// --verify: warns about users routed to undefined connectors; 0.
int connector_verifyall(void);
// Calls func for every instance of every connector not removed by a refresh.
void connector_foreach_threadinfo(void (*func)(const connector_threadinfo_t *info, void *arg),
                                  void *arg);

// The name text of an instance ("connector name(instance number)"), for log
// and profiling lines; "" for none.
const char *connector_instance_name(void *cc);

// Connector state store.
int connectorstate_init(backend_t kind);
void connectorstate_shutdown(void);

}  // extern "C"
