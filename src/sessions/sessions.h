// sessions: the session layer above the connector core: starting the
// instance threads after a load, the serving loop of an instance and its
// reader thread.
//
// Least form so far. The serving loop refreshes its snapshot, passes the
// safe point, leaves when the early-exit rule says so, starts the reader
// once the session is up, takes due entries from the queue (waiting at most
// a second, or until the earliest held entry is due) and hands each on, and
// otherwise waits at most a second for work.
// Connecting, sending within the window, answering, keep-alives, polling
// and expiry join it later in the session loop's fixed order.
//
// The core knows nothing of this layer: sessions_init fills the core's
// service table (connector_services) with the functions below.
#pragma once
#include "core/connector.h"

extern "C" {

extern const char
    SESSIONS_MSG_CREATING[];  // "%s: %s Creating threads for %d children (%d exists)\n"
extern const char SESSIONS_MSG_NOT_REGISTERED[];  // "%s: Connector %s could not be registered\n"
extern const char SESSIONS_MSG_INVALID_TYPE[];    // "%s: %s Invalid type %d\n"
extern const char
    SESSIONS_MSG_READER_END[];  // "%s: %s terminating, final states %d/%d flags 0x%02x\n"
extern const char
    SESSIONS_MSG_MAXEXPIRED[];  // "%s: %s %d operations expired (limit %d), disconnecting\n"

// Fills connector_services; call once before any thread starts.
void sessions_init(void);

// Starts the missing instance threads of every connector that is not
// removed (after start-up and after every refresh).
void connector_start_threads(void);

// One connection lifetime of an instance (see above).
void connector_sms_serve(connectorthread_t *ct);

// Reader thread body: reads one operation at a time through the protocol's
// func_readoperation with a 1 s deadline while the session is up.
int connector_reader(void *cc, zuvthread_t *self);

}  // extern "C"
