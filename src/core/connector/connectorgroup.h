// connectorgroup: named sets of outgoing connectors that stand wherever a
// route names a connector. Each routing to a group picks one member: a
// load-balancing group spreads messages by weight (interleaved weighted round
// robin), a fail-over group takes the first member that can take the message
// and writes the better members it passed over into the entry's
// preferredroute list, so the queue can move it back later.
//
// Groups come from CONNECTORGROUP sections and are rebuilt in place at every
// refresh: a group object, once created, lives until shutdown, so pointers
// to it stay valid; a group whose section vanished is only marked stale
// (invisible to lookups) and revives when the section returns.
//
// Locking: each group's `lock` guards its selection state and member list;
// selection and rebuilding take it. The process-wide `groups` array changes
// only at start-up and refresh, while instance threads are paused.
#pragma once

#include <ctime>

#include "message/qe.h"
#include "message/qspoption.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct dynconf3_t;
struct conf_section_t;

extern "C" {

struct connector_t;

enum connectorgroup_type_t : int {
    CONNECTORGROUP_TYPE_LB = 0,
    CONNECTORGROUP_TYPE_FAILOVER = 1,
};

constexpr int CONNECTORGROUP_F_STALE = 0x1;
constexpr int CONNECTORGROUP_MAX_WEIGHT = 999;

struct connectoritem_t {
    int weight;              // 1..999
    connector_t *connector;  // not owned
};

struct connectorgroup_t {
    int current;         // member chosen last (load balancing); -1 none
    int current_weight;  // round robin threshold; kept across refreshes
    int flags;           // CONNECTORGROUP_F_STALE
    int gcd;             // of the members' weights (load balancing); 1 initially
    int max_weight, total_weight;
    connectorgroup_type_t type;
    mutex_t *lock;  // guards everything above and items
    pbuf_t *items;  // connectoritem_t in configured order, owned
    vbuf_t name;
};

// Marks every group stale, then builds or rebuilds one group per
// CONNECTORGROUP section of config. 0, or -1 when test is set and a section
// had an unknown TYPE (a run without test defaults such a group to
// FAILOVER).
int connectorgroup_create_all(dynconf3_t *config, int test);
// The group of that name, null when unknown or stale.
connectorgroup_t *connectorgroup_get(const char *name);
// A connector of that name, else the next target of a current group of that
// name, else null. With an entry its preferredroute and GROUP are cleared
// first. *err (may be null) is 17 when every member of the group was full.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *err);
// Takes the group's lock and selects a member.
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);
// Selects with group->lock held; releases it before returning.
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err);
// 1 when the connector's MAXQUEUESIZE is reached. *now (may be null): the
// monotonic second, read and stored back when 0. Above MAXQUEUESIZE_SOFT
// the caller sleeps 100 ms and gets 0.
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);

// Results of connector_cantake.
constexpr int CONNECTOR_TAKES = 1;  // up, and its queue below MAXQUEUESIZE
constexpr int CONNECTOR_DOWN = 0;   // removed by a refresh, closed by force, ERROR or DEAD
constexpr int CONNECTOR_FULL = -1;  // up, but its queue holds its MAXQUEUESIZE
// Whether the connector can take one more message: the one test of a
// routing list and a connector group, which the queue's move back to a
// preferred route asks as well (besides connector_isok), so a message one
// of them passed over is never moved back to a queue it would not give it.
// *now as for connector_maxqueuesize_reached; soft_pause 0 skips the
// MAXQUEUESIZE_SOFT pause (an instance taking an entry must not sleep on
// another connector's queue). pending: entries already decided for the
// connector that its queue does not hold yet (a take moves its entries only
// after it ends), counted as queued.
int connector_cantake(connector_t *connector, time_t *now, int soft_pause, int pending);
// Appends NAME, TYPE and per member INSTANCE, CONNECTORNAME, PRIORITY for
// every group (stale ones too). 0.
int qsp_gengroupinfo(qsp_oh_t *oh);
typedef void (*connectorgroup_func_t)(const vbuf_t *name, pbuf_t *items, void *arg);
void connectorgroup_foreach(connectorgroup_func_t func, void *arg);
// Frees every group (shutdown).
void connectorgroups_cleanup(void);

// Building blocks.
connectorgroup_t *connectorgroup_create(const char *name);
// Resets the selection state and the members; current_weight stays.
void connectorgroup_init(connectorgroup_t *group);
void connectorgroup_free(void *group);
// The group of that name (stale ones too) or a new one, locked.
connectorgroup_t *connectorgroup_get_new(const char *name);
// Caller holds group->lock.
void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight);
connectoritem_t *connectoritem_create(connector_t *connector, int weight);
int gcd(int a, int b);

// The 100 ms pause of the soft queue limit; tests shorten it (null: real).
extern void (*connectorgroup_pause_ms)(int ms);

namespace connectorgroup_msg {
constexpr const char *REUSE = "%s: reusing connector group `%s' at %p\n";
constexpr const char *NEW = "%s: new connector group `%s' at %p\n";
constexpr const char *UNKNOWN_TYPE =
    "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n";
constexpr const char *MEMBER = "%s: group `%s' member `%s'\n";
constexpr const char *NO_CONNECTOR = "%s: group `%s' uses connector `%s' which does not exist\n";
constexpr const char *WEIGHT_LOW = "%s: group `%s' ignores connector %s as weight < 1\n";
constexpr const char *WEIGHT_HIGH =
    "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n";
constexpr const char *ADDING =
    "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n";
constexpr const char *FOUND_CONNECTOR = "%s: found connector `%s'\n";
constexpr const char *FOUND_GROUP = "%s: found group `%s' at %p\n";
constexpr const char *PREFERRED = "%s: adding `%s' to preferred list of targets\n";
constexpr const char *FALLBACK = "%s: no perfect fit, will use `%s' as fallback\n";
constexpr const char *ROUTING = "Routing message %s to %s\n";
constexpr const char *NO_ROUTE = "Found no valid route for message %s\n";
constexpr const char *QUEUE_FULL =
    "%s: %s current queue size %d >= max %d, message can't be routed here\n";
constexpr const char *QUEUE_SOFT = "%s: %s current queue size %d >= soft max %d, pausing\n";
}  // namespace connectorgroup_msg

}  // extern "C"
