// routing: routing lists (files of routing entries chosen by address
// prefix, keyword, condition, plug-in or incoming connector), the
// concatenated-message route memory, the route workers and ROUTE
// connectors' intake, hold, pre-split and the inbound throttle check.
//
// A list is a handle known by its file name for the whole run; its parsed
// entries are an immutable snapshot that a first load or a refresh replaces
// whole. A routing call holds its snapshot to the end, so a refresh never
// frees entries another thread walks.
#pragma once

#include <cstdio>
#include <ctime>

// Declared in upcalls.h, for the folders below this one: rle_addout.
#include "core/connector/upcalls.h"
#include "core/receipt/dlr.h"
#include "message/routetarget.h"
#include "store/dlrstore.h"

struct dynconf3_t;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct throttling_result_t;
struct http_pluginconfig_t;
struct pbuf_t;
struct vbuf_t;
struct QE;
struct routelist_t;
struct routelistentry_t;
struct zuvthread_t;
struct routefilter_t;

extern "C" {

// --- routing lists ---------------------------------------------------------

// Creates the cache; open_kwsessions 1 also opens the keyword sessions and
// returns their result. 0 or -1.
int routelist_init(dynconf3_t *dc3, int open_kwsessions);
// Parses every cached list again and sets the global list from the general
// ROUTING key (none when the key is gone).
void routelist_refresh(dynconf3_t *dc3);
void routelist_shutdown(void);

// The cached list of that file name (created unloaded on first use); an
// empty or missing name gives oldlist. Never reads the file.
routelist_t *routelist_load(routelist_t *oldlist, const char *file);
// Parses every unloaded list: 1 when all parsed cleanly, else 0.
int routelist_loadall(void);
// Parses that list when it is not loaded: 1 on success.
int routelist_loadit(routelist_t *list);
// The file a list was read from.
const char *routelist_filename(const routelist_t *list);
// The list of the general ROUTING key, null when none.
routelist_t *routelist_get_global(void);
// Entries of the list's current snapshot (0 when not loaded).
int routelist_size(routelist_t *list);
// The target of the first deciding entry, or null; *err (may be null)
// becomes 17 when every usable target was full, or a routing plug-in's
// refusal code.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *err);
// Writes a target's user name, URL, plug-in argument and SET: options into
// the message.
void routelist_apply_target(const connectorchild_t *cc, QE *qe, routetarget_t *target);
// The connector of a target for this message (load balancing, preferred
// route list, full and failed connectors skipped); *err 17 when all full.
connector_t *rle_getnext(connectorchild_t *cc, routetarget_t *target, QE *qe, int *err);

// Empties outs, then adds each name of a comma-separated list.
void routelist_out_add(routetarget_t *target, const char *commalist, const char *filename);

// Entries, for other parsers.
routelistentry_t *routelistentry_create(void);
void routelistentry_free(routelistentry_t *entry);
// Appends to a list that is being built (see routelist_build_*); the list
// takes the entry.
void routelist_add(routelist_t *list, routelistentry_t *entry);
// option 8 (DESTADDR) or 2 (SOURCEADDR).
void routelist_prefix_add(routelistentry_t *entry, int option, const char *prefix);
// A KEYWORD value "destination:keyword" with its escapes: 0 or -1.
int routelist_parsekeyword(routefilter_t *filter, const char *value);

// The plug-in of a "!" line, by name. The plug-in host fills it when it
// starts; while it is null no plug-in exists and a "!" line stops its file.
extern http_pluginconfig_t *(*routelist_plugin_find)(const char *name);

// --- concatenated-message route memory --------------------------------------

// The connector chosen for an earlier part of the entry's long message, or
// null; applies the remembered target's settings to the message.
connector_t *cmr_route(connectorchild_t *cc, QE *qe);
// Remembers the first routed part's choice (the target is copied; null: an
// empty target).
void cmr_add_target(QE *qe, connector_t *inconnector, connector_t *outconnector,
                    routetarget_t *target);
void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector);
// Forgets entries older than CMREXPIRE seconds (0 or below: never).
void cmr_expire(void);
void cmr_destroy(void);
// Entries in transit.
int cmr_size(void);
// CMREXPIRE as the last configuration gave it (default 60).
void cmr_set_lifetime(int seconds);

// --- route workers, ROUTE connectors, hold, pre-split, inbound throttle -----

// Thread body of a route worker (one per instance of a connector whose
// plug-ins hook routing); 1.
int connector_routeworker(void *cc, zuvthread_t *self);
// Service loop of a ROUTE connector instance.
void router_serve(connectorchild_t *cc);
// Puts the connector (null: the instance's) on hold (1) or releases it and
// wakes its instances (0).
void connector_hold(connectorchild_t *cc, connector_t *c, int hold);
// Splits a submitted message into one entry per PDU when the instance's
// connector has PRE_SPLIT (else the message itself) into qes: 0 or a result
// code (the split's, or the credit check for that many PDUs).
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, int *event);
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                                pbuf_t *qes, int *event);
// Inbound throttling verdict (THROTTLING_* of core/queue/queuesvc.h) of the
// general throttles, the connector's THROTTLE_IN and the user's throttle; a
// pass waits out the delay they asked for, 1 when the instance must end
// meanwhile.
int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result);

// Waits of this module, shortened by tests: one step of a throttle delay
// (1000 ms) and a route worker's wait for work (100 ms).
// clock: the monotonic seconds of the route memory (null: the system's);
// full_hold_ms: how long a ROUTE connector's entry waits when every target
// was full (1000 ms).
struct routing_timing_t {
    int throttle_step_ms;
    int routeworker_wait_ms;
    time_t (*clock)(void);
    int full_hold_ms;
};
extern routing_timing_t routing_timing;

}  // extern "C"

// Exact log texts.
namespace routing_msg {
constexpr const char *INVALID_FORMAT = "%s: Invalid format in file `%s' row %d: %s\n";
constexpr const char *NO_PLUGIN = "%s: cannot find plugin `%s'\n";
constexpr const char *IN_REGEXP =
    "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s\n";
constexpr const char *IN_UNDEFINED =
    "%s: Routing file `%s' has incoming connector `%s', which is not defined\n";
constexpr const char *PREFIX_REGEXP = "%s: Parse error of routing regexp %s at %ld: %s\n";
constexpr const char *BAD_CONDITION = "%s: can't parse condition line: %s\n";
constexpr const char *NO_EQUALS = "%s: Syntax error in options, '=' missing, file=%s, row %d\n";
constexpr const char *UNKNOWN_OPTION = "%s: Unknown option %s, file=%s, row=%d\n";
constexpr const char *NOT_ALLOWED = "%s: Not allowed to set option %s, file=%s, row=%d\n";
constexpr const char *UNKNOWN_SET = "%s: Can't set unknown option %s, file=%s, row=%d\n";
constexpr const char *BAD_URL = "%s: Address %s invalid url, file %s, row %d.\n";
constexpr const char *KW_SYNTAX = "%s: Syntax error %s\n";
constexpr const char *KW_STRAY = "%s: Syntax error, stray \\ in: %s\n";
constexpr const char *KWSESSION_ZERO =
    "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n";
constexpr const char *OUT_NOT_FOUND_FILE =
    "%s: route target connector `%s' not found in file `%s', ignored\n";
constexpr const char *OUT_NOT_FOUND = "%s: route target connector `%s' not found, ignored\n";
constexpr const char *OUT_HAS_GROUP_FILE =
    "%s: route target in file `%s' already contains a group, can't add individual connector `%s'\n";
constexpr const char *OUT_HAS_GROUP =
    "%s: route target already contains a group, can't add individual connector `%s'\n";
constexpr const char *OUT_HAS_CONNS_FILE =
    "%s: route target in file `%s' already contains individual connectors, can't add connector "
    "group `%s'\n";
constexpr const char *OUT_HAS_CONNS =
    "%s: route target already contains individual connectors, can't add connector group `%s'\n";
constexpr const char *OUT_TWO_GROUPS_FILE =
    "%s: route target in file `%s' already contains a group, can't add additional group `%s'\n";
constexpr const char *OUT_TWO_GROUPS =
    "%s: route target already contains a group, can't add additional group `%s'\n";
constexpr const char *USING_URL = "%s: %s Message using URL %s\n";
constexpr const char *ROUTE_IN = "%s: %s in=%s n=%d\n";
constexpr const char *ROUTING_TO = "%s: %s routing to %s\n";
constexpr const char *WIN_PLUGIN = "%s: %s route from a plugin\n";
constexpr const char *WIN_PREFIX = "%s: %s matching prefix\n";
constexpr const char *WIN_KEYWORD = "%s: %s matching keyword\n";
constexpr const char *WIN_SESSION = "%s: %s matching session\n";
constexpr const char *WIN_WEAK = "%s: %s matching weak keyword\n";
constexpr const char *WIN_STAR = "%s: %s match '*'\n";
constexpr const char *WIN_CONNECTOR = "%s: %s matching connector\n";
constexpr const char *WIN_NONE = "%s: %s no match\n";
constexpr const char *GOT_NULL = "%s: inx %d nouts %d => got NULL?\n";
constexpr const char *PREFERRED =
    "%s: Sending qe to connector %d, adding %s to the preferred list.\n";
// Route memory.
constexpr const char *CMR_ADD = "%s: %s add entry for qe %s to %s\n";
constexpr const char *CMR_HIT = "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n";
constexpr const char *CMR_MISS = "%s: %s: no matching entry found for qe %s\n";
constexpr const char *CMR_ENTER = "%s: enter %d\n";
constexpr const char *CMR_EXPIRED = "%s: %d expired\n";
constexpr const char *CMR_EXIT = "%s: exit\n";
// Route workers, ROUTE connectors, hold, pre-split.
constexpr const char *WORKER_ENTER = "%s: %s Enter\n";
constexpr const char *WORKER_ROUTING = "%s: %s Routing %s\n";
constexpr const char *WORKER_EXIT = "%s: %s Exit\n";
constexpr const char *ROUTER_ENTER = "%s: %s enter\n";
constexpr const char *ROUTER_EXIT = "%s: %s exit\n";
constexpr const char *ROUTER_REJECTED = "%s: %s intake refused %s with %d\n";
constexpr const char *HOLD_ON = "%s: %s now on hold: %s\n";
constexpr const char *HOLD_OFF = "%s: %s no longer on hold: %s\n";
constexpr const char *SPLIT_PDUS = "%s: %s qe needs %d pdus\n";
constexpr const char *SPLIT_PART = "%s: %s qe part %d gets %d bytes\n";
constexpr const char *SPLIT_BECAME = "%s: %s request became %d qe's\n";
}  // namespace routing_msg
