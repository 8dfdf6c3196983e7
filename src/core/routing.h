// routing: what start-up, the main loop, refresh and shutdown ask of the
// routing lists, the concatenation-routing memory, the failed-destination
// rules; the delivery-report service's calls are those of its own headers.
//
// Least form: nothing is routed here yet; every call does nothing and
// reports success. Routing replaces them.
#pragma once

#include <cstdio>

#include "core/dlr.h"
#include "store/dlrstore.h"
#include "message/routetarget.h"

struct dynconf3_t;
struct connector_t;
struct connectorchild_t;
struct throttling_result_t;
struct QE;
struct routelist_t;

extern "C" {

// Routing lists; open_kwsessions 1 also opens the keyword sessions. 0 or -1.
int routelist_init(dynconf3_t *dc3, int open_kwsessions);
void routelist_refresh(dynconf3_t *dc3);
void routelist_shutdown(void);

// A routing list read from file (an already loaded one is reused); the
// first argument is unused (null). routelist_loadall completes pending loads.
routelist_t *routelist_load(void *unused, const char *file);
void routelist_loadall(void);
// The file a list was read from.
const char *routelist_filename(routelist_t *list);
// The list of the general ROUTING key, null when none.
routelist_t *routelist_get_global(void);
// The target of the first matching line of list, or null; *err (may be
// null) becomes 17 when every usable target was full.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *err);
// Concatenated-message route memory: the connector chosen for an earlier
// part of the entry's long message, or null; cmr_add records a choice.
connector_t *cmr_route(connectorchild_t *cc, QE *qe);
void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector);
// Inbound throttling verdict (THROTTLING_* of core/queuesvc.h) of the global
// throttles, the connector's THROTTLE_IN and the user's throttle.
int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result);
// The outgoing connector paired with a proxied incoming session (and in
// *instance its instance), or null.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance, int wanted);
void cmr_expire(void);
void cmr_destroy(void);

// Adds the connector of that name to outs; a name no connector has is left
// out with a WARNING. filename only decorates the message and may be null.
void rle_addout(routetarget_t *target, const char *outname, const char *filename);

#define ROUTETARGET_MSG_NO_CONNECTOR "%s: %s%sunknown connector `%s' left out\n"

// Puts the connector on hold (hold non-zero) or releases it and wakes its
// instances (0).
void connector_hold(connector_t *connector, int hold);

}  // extern "C"
