// connectorgroup: see connectorgroup.h.
#include "core/connector/connectorgroup.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/upcalls.h"
#include "config/confkeys.h"
#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

// Keeps a process-wide list of named connector groups and picks the connector that a message goes
// to. A configuration pass marks the groups stale, then refills each configured group in place
// under its own lock and clears the mark, so a group dropped from the configuration stays
// allocated but is no longer handed out by name. Routing looks a name up first as a connector and
// then as a group, and walks the members either by weighted round robin or in configured order.
// Each candidate is tested for removal, state and queue room, and if none accepts, the first
// member not removed is used anyway. Locks cross function boundaries here: some functions return
// with the group locked, or expect it locked and release it.
void (*connectorgroup_pause_ms)(int ms) = nullptr;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
namespace gm = connectorgroup_msg;

// Every group ever configured, owning. Changed only at start-up and
// refresh (instance threads paused) and at shutdown.
pbuf_t *groups = nullptr;

// Uses the replaceable hook when one is set, so the wait in queue_full can be swapped without
// touching the queue logic.
void pause_ms(int ms) {
    if (connectorgroup_pause_ms != nullptr)
        connectorgroup_pause_ms(ms);
    else
        xpause(ms);
}

// Compares names only, so it also returns stale groups; callers that route must check
// CONNECTORGROUP_F_STALE themselves.
connectorgroup_t *find(const char *name) {
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (g != nullptr && vbuf_strcmp(&g->name, name) == 0) return g;
    }
    return nullptr;
}

// Wipes what an earlier routing attempt left on the message, so that a retry ending at a plain
// connector or at nothing does not keep an old group name or preferred list.
void forget_group_of(QE *qe) {
    if (qe == nullptr) return;
    if (qe->preferredroute != nullptr) pbuf_clear(qe->preferredroute);
    qe_option_delete(qe, QSP_KW_GROUP);
}

void vbuf_release(void *vb) {
    vbuf_destroy(static_cast<vbuf_t *>(vb));
}

// Carried through the section iterator's void pointer: test goes in, and rc comes back as -1 once
// any section fails under test, since nothing sets it to 0 again.
struct build_t {
    int test;
    int rc;
};

// Called once per group section. The group comes back locked from connectorgroup_get_new and stays
// locked until the end, so routing cannot see a half-filled member list. Two sections with the
// same name do not merge: the second one resets the group and its members replace the first's.
void create_one(const char *name, conf_section_t *section, void *arg) {
    auto *b = static_cast<build_t *>(arg);
    connectorgroup_t *g = connectorgroup_get_new(name);
    vbuf_t *type = nullptr;
    dynconf3_section_get_string_value(section, CONF_CONNECTORGROUP_TYPE, &type);
    const char *t = type != nullptr ? vbuf_tostring(type) : nullptr;
    if (t != nullptr && strcmp(t, "LB") == 0) {
        // The type has to be set before members are added, because connectorgroup_add maintains
        // the gcd only for LB groups.
        g->type = CONNECTORGROUP_TYPE_LB;
    } else if (t != nullptr && strcmp(t, "FAILOVER") == 0) {
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
    } else {
        xlog(XLOG_DEBUG, gm::UNKNOWN_TYPE, "connectorgroup_create_one", name,
             t != nullptr ? t : "");
        g->type = CONNECTORGROUP_TYPE_FAILOVER;
        // TYPE is optional: only a value the daemon does not know fails a
        // --verify.
        if (b->test != 0 && t != nullptr) b->rc = -1;
    }
    vbuf_destroy(type);
    pbuf_t *members = pbuf_create(4, 4, vbuf_release);
    dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, members);
    for (int i = 0; i < pbuf_size(members); i++) {
        auto *vb = static_cast<vbuf_t *>(pbuf_getat(members, i));
        if (vb == nullptr) continue;
        std::string value = vbuf_tostring(vb);
        xlog(XLOG_DEBUG2, gm::MEMBER, "connectorgroup_create_one", name, value.c_str());
        std::string cname = value;
        // A member is written as name or name:weight. "c1:3" gives c1 with weight 3, and plain
        // "c1" gets weight 1. Text that is not a number, as in "c1:x", parses as 0, and
        // connectorgroup_add then leaves that member out.
        int weight = 1;
        if (size_t colon = value.find(':'); colon != std::string::npos) {
            cname = value.substr(0, colon);
            weight = static_cast<int>(strtol(value.c_str() + colon + 1, nullptr, 10));
        }
        connector_t *c = connector_getbyname(cname.c_str());
        if (c == nullptr) {
            xlog(XLOG_WARNING, gm::NO_CONNECTOR, "connectorgroup_create_one", name, cname.c_str());
            // An unknown connector costs the group only this member; it does not affect rc, even
            // under test.
            continue;
        }
        connectorgroup_add(g, c, weight);
    }
    pbuf_free(members);
    g->flags &= ~CONNECTORGROUP_F_STALE;
    mutex_unlock(g->lock);
}

void free_item(void *item) {
    free(item);
}

// Whether the connector's queue, with pending entries already decided for it
// added, holds its MAXQUEUESIZE; above MAXQUEUESIZE_SOFT a pausing caller
// sleeps 100 ms first.
bool queue_full(connector_t *connector, time_t *now, bool pause, int pending) {
    if (connector == nullptr) return false;
    int hard = -1, soft = -1;
    {
        connector_settings_ref cs(connector);
        if (cs) {
            hard = cs->maxqueuesize;
            soft = cs->maxqueuesize_soft;
        }
    }
    // A negative limit means no limit, so with both unset the queue is not measured at all.
    if (hard < 0 && soft < 0) return false;
    // A zero in *now means the clock has not been read yet. The value is stored back, so a caller
    // trying several connectors reads the time once.
    time_t t = now != nullptr ? *now : 0;
    if (t == 0) {
        t = get_timing_secs(nullptr);
        if (now != nullptr) *now = t;
    }
    // With a hard limit of 100 and a soft limit of 80, 79 queued plus 1 pending makes 80: a
    // pausing caller sleeps, yet the result is still false. Only at 100 does it report full.
    const int size = connector_queuesize(connector, t, 1) + pending;
    if (hard >= 0 && size >= hard) {
        xlog(LOGC | XLOG_DEBUG, gm::QUEUE_FULL, "connector_maxqueuesize_reached", connector->name,
             size, hard);
        return true;
    }
    if (pause && soft >= 0 && size >= soft) {
        xlog(LOGC | XLOG_DEBUG, gm::QUEUE_SOFT, "connector_maxqueuesize_reached", connector->name,
             size, soft);
        pause_ms(100);
    }
    return false;
}

}  // namespace

extern "C" {

// Euclid's algorithm: gcd(12, 8) goes to (8, 4), then (4, 0), and returns 4. When b is 0 the
// result is a.
int gcd(int a, int b) {
    while (b != 0) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// The item refers to the connector without owning it; free_item releases only the item. Running
// out of memory aborts, so callers need no null check.
connectoritem_t *connectoritem_create(connector_t *connector, int weight) {
    auto *item = static_cast<connectoritem_t *>(calloc(1, sizeof(connectoritem_t)));
    if (item == nullptr) abort();
    item->connector = connector;
    item->weight = weight;
    return item;
}

connectorgroup_t *connectorgroup_create(const char *name) {
    auto *g = static_cast<connectorgroup_t *>(calloc(1, sizeof(connectorgroup_t)));
    if (g == nullptr) abort();
    g->lock = mutex_create();
    g->items = pbuf_create(4, 4, free_item);
    vbuf_init0(&g->name);
    vbuf_append(&g->name, name != nullptr ? name : "");
    g->current_weight = 0;
    connectorgroup_init(g);
    return g;
}

// Returns a group to its empty state for creation and for reuse on refresh. It also clears the
// stale flag, and current at -1 makes the next LB pick start at member 0. The lock and the name
// are kept, so the group can be reset while its lock is held.
void connectorgroup_init(connectorgroup_t *group) {
    if (group == nullptr) return;
    group->current = -1;
    group->flags = 0;
    group->gcd = 1;
    group->max_weight = 0;
    group->total_weight = 0;
    group->type = CONNECTORGROUP_TYPE_FAILOVER;
    pbuf_clear(group->items);
}

void connectorgroup_free(void *p) {
    auto *g = static_cast<connectorgroup_t *>(p);
    if (g == nullptr) return;
    pbuf_free(g->items);
    vbuf_freeptr(&g->name);
    mutex_destroy(g->lock);
    g->lock = nullptr;
    free(g);
}

// Returns the group locked in both branches, and the caller must unlock it. An existing group is
// reset in place rather than replaced, so pointers to it stay valid across a refresh. A new group
// is locked before it joins the list, so it cannot be used before it is filled.
connectorgroup_t *connectorgroup_get_new(const char *name) {
    if (groups == nullptr) groups = pbuf_create(8, 8, connectorgroup_free);
    connectorgroup_t *g = find(name);
    if (g != nullptr) {
        mutex_lock(g->lock);
        connectorgroup_init(g);
        xlog(XLOG_DEBUG2, gm::REUSE, __func__, name, static_cast<void *>(g));
        return g;
    }
    g = connectorgroup_create(name);
    mutex_lock(g->lock);
    pbuf_append(groups, g);
    xlog(XLOG_DEBUG2, gm::NEW, __func__, name, static_cast<void *>(g));
    return g;
}

// Does no locking of its own; create_one calls it with the group lock held. Weights below 1 drop
// the member, while those above CONNECTORGROUP_MAX_WEIGHT are capped.
void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight) {
    if (group == nullptr || connector == nullptr) return;
    const char *gname = vbuf_tostring(&group->name);
    if (weight < 1) {
        xlog(XLOG_INFO, gm::WEIGHT_LOW, __func__, gname, connector->name);
        return;
    }
    if (weight > CONNECTORGROUP_MAX_WEIGHT) {
        xlog(XLOG_INFO, gm::WEIGHT_HIGH, __func__, connector->name, gname, weight);
        weight = CONNECTORGROUP_MAX_WEIGHT;
    }
    const bool first = pbuf_size(group->items) == 0;
    pbuf_append(group->items, connectoritem_create(connector, weight));
    if (weight > group->max_weight) group->max_weight = weight;
    group->total_weight += weight;
    xlog(XLOG_DEBUG, gm::ADDING, __func__, connector->name, weight, gname, group->total_weight);
    // The first weight replaces the initial gcd of 1, which would otherwise hold the result at 1
    // for good. Weights 10 and then 4 give 10, then gcd(10, 4) = 2.
    if (group->type == CONNECTORGROUP_TYPE_LB)
        group->gcd = first ? weight : gcd(group->gcd, weight);
}

// Marks every group stale first, then lets create_one clear the mark on those still configured.
// Groups are not freed here. The test flag affects only the return value: the live groups are
// rebuilt either way.
int connectorgroup_create_all(dynconf3_t *config, int test) {
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (g == nullptr) continue;
        mutex_lock(g->lock);
        g->flags |= CONNECTORGROUP_F_STALE;
        mutex_unlock(g->lock);
    }
    build_t b{test, 0};
    dynconf3_foreach_section(config, CONF_SECTION_CONNECTORGROUP, create_one, &b);
    return b.rc;
}

// The lock covers only the reading of the flag; the group is returned unlocked.
connectorgroup_t *connectorgroup_get(const char *name) {
    if (name == nullptr) return nullptr;
    connectorgroup_t *g = find(name);
    if (g == nullptr) return nullptr;
    mutex_lock(g->lock);
    const bool stale = (g->flags & CONNECTORGROUP_F_STALE) != 0;
    mutex_unlock(g->lock);
    return stale ? nullptr : g;
}

connector_t *connector_get_routing_target(const char *name, QE *qe, int *err) {
    forget_group_of(qe);
    if (name == nullptr || *name == '\0') return nullptr;
    // A connector takes precedence over a group of the same name.
    if (connector_t *c = connector_getbyname(name)) {
        xlog(LOGC | XLOG_DEBUG2, gm::FOUND_CONNECTOR, __func__, name);
        return c;
    }
    connectorgroup_t *g = find(name);
    if (g == nullptr) return nullptr;
    mutex_lock(g->lock);
    if ((g->flags & CONNECTORGROUP_F_STALE) != 0) {
        mutex_unlock(g->lock);
        return nullptr;
    }
    xlog(LOGC | XLOG_DEBUG2, gm::FOUND_GROUP, __func__, name, static_cast<void *>(g));
    // Hands the held lock over to the callee, which releases it. The stale check and the pick thus
    // happen under one lock, with no refresh in between.
    return connectorgroup_get_next_target_locked(g, qe, err);
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err) {
    if (group == nullptr) return nullptr;
    mutex_lock(group->lock);
    return connectorgroup_get_next_target_locked(group, qe, err);
}

// Must be entered with the group lock held, and releases it before returning. Visits each member
// at most once. For LB the walk resumes after the last position; for failover it always starts at
// member 0, so configured order is priority.
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err) {
    if (group == nullptr) return nullptr;
    forget_group_of(qe);
    const bool lb = group->type == CONNECTORGROUP_TYPE_LB;
    const int n = pbuf_size(group->items);
    int index = lb ? group->current : -1;
    time_t now = 0;
    connectoritem_t *fallback = nullptr;
    connectoritem_t *chosen = nullptr;
    for (int visited = 0; visited < n; visited++) {
        index = (index + 1) % n;
        if (index < 0) index = 0;
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(group->items, index));
        if (item == nullptr) continue;
        if (lb) {
            if (index == 0) {
                // Each pass through member 0 lowers the threshold by the gcd, and at 0 or below it
                // returns to the highest weight; members lighter than the threshold are skipped.
                // With weights A=4 and B=2 the gcd is 2: the threshold is 4 (A), then 2 (A, B),
                // then 4 again, so the picks run A, A, B.
                group->current_weight -= group->gcd;
                if (group->current_weight <= 0) group->current_weight = group->max_weight;
            }
            if (item->weight < group->current_weight) continue;
        }
        if ((connector_getflags(item->connector, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        // Remembered before the capacity test, so a member that is down or full can still serve as
        // the last resort.
        if (fallback == nullptr) fallback = item;
        // Reserved at once, as a routing list does.
        const int takes = qe != nullptr ? connector_room_reserve(item->connector, qe, &now, 1)
                                        : connector_cantake(item->connector, &now, 1, 0);
        if (takes == CONNECTOR_FULL && err != nullptr) *err = 17;
        if (takes != CONNECTOR_TAKES) continue;
        chosen = item;
        // Failover only: lists the members ranked ahead of the chosen one. If member 2 is picked,
        // members 0 and 1 are recorded. The list is created with PBUF_NOFREE because it does not
        // own the connectors.
        if (!lb && qe != nullptr && index > 0) {
            if (qe->preferredroute == nullptr) qe->preferredroute = pbuf_create(4, 4, PBUF_NOFREE);
            for (int k = 0; k < index; k++) {
                auto *better = static_cast<connectoritem_t *>(pbuf_getat(group->items, k));
                if (better == nullptr) continue;
                xlog(LOGC | XLOG_DEBUG2, gm::PREFERRED, __func__, better->connector->name);
                pbuf_append(qe->preferredroute, better->connector);
            }
        }
        break;
    }
    // Saved under the lock, so the next LB call continues from the member after this one.
    if (lb) group->current = index;
    if (chosen == nullptr && fallback != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, gm::FALLBACK, __func__, fallback->connector->name);
        chosen = fallback;
    }
    const std::string gname = vbuf_tostring(&group->name);
    connector_t *result = chosen != nullptr ? chosen->connector : nullptr;
    if (result != nullptr) {
        if (qe != nullptr) qe_option_replace(qe, QSP_KW_GROUP, gname.c_str());
        // Any returned connector, the fallback included, resets the error to 0; when every member
        // is removed or the group is empty, err is left as the caller set it.
        if (err != nullptr) *err = 0;
        xlog_group(gname.c_str(), gm::ROUTING, qe_id_s(qe), result->name);
    } else {
        xlog_group(gname.c_str(), gm::NO_ROUTE, qe_id_s(qe));
    }
    mutex_unlock(group->lock);
    return result;
}

// May block for about 100 ms when the soft limit is reached, so it should not be called with a
// group lock held.
int connector_maxqueuesize_reached(connector_t *connector, time_t *now) {
    return queue_full(connector, now, true, 0) ? 1 : 0;
}

// Tells apart a connector that cannot be used (CONNECTOR_DOWN, also for null) from one that merely
// lacks queue room (CONNECTOR_FULL). State is tested first, so a dead connector with a full queue
// reports down and never causes a pause.
int connector_cantake(connector_t *connector, time_t *now, int soft_pause, int pending) {
    if (connector == nullptr) return CONNECTOR_DOWN;
    if ((connector_getflags(connector, 1) & (CONNECTOR_F1_REMOVED | CONNECTOR_F1_FORCED_CLOSE)) !=
        0)
        return CONNECTOR_DOWN;
    // Exactly: a held connector in any other state still takes messages
    // into its queue.
    const int state = connector_getstate(connector);
    if (state == CONNECTOR_STATE_ERROR || state == CONNECTOR_STATE_DEAD) return CONNECTOR_DOWN;
    return queue_full(connector, now, soft_pause != 0, pending) ? CONNECTOR_FULL : CONNECTOR_TAKES;
}

// Writes a flat option sequence: each group's name and type, followed by position, connector name
// and weight for each member. A reader has to rely on that order to tell which members belong to
// which group. Stale groups are included.
int qsp_gengroupinfo(qsp_oh_t *oh) {
    if (oh == nullptr) return 0;
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (g == nullptr) continue;
        mutex_lock(g->lock);
        qsp_option_add(oh, QSP_KW_NAME, vbuf_tostring(&g->name));
        qsp_option_addint(oh, QSP_KW_TYPE, static_cast<int>(g->type));
        for (int k = 0; k < pbuf_size(g->items); k++) {
            auto *item = static_cast<connectoritem_t *>(pbuf_getat(g->items, k));
            if (item == nullptr) continue;
            qsp_option_addint(oh, QSP_KW_INSTANCE, k);
            qsp_option_add(oh, QSP_KW_CONNECTORNAME, item->connector->name);
            qsp_option_addint(oh, QSP_KW_PRIORITY, item->weight);
        }
        mutex_unlock(g->lock);
    }
    return 0;
}

// Calls func without taking the group lock and includes stale groups. The name and item list
// passed are the group's own, not copies.
void connectorgroup_foreach(connectorgroup_func_t func, void *arg) {
    if (func == nullptr) return;
    for (int i = 0; i < pbuf_size(groups); i++) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(groups, i));
        if (g != nullptr) func(&g->name, g->items, arg);
    }
}

// Freeing the list also frees each group through connectorgroup_free, the destructor given when
// the list was created, so group pointers held elsewhere become invalid.
void connectorgroups_cleanup(void) {
    pbuf_free_ptr(&groups);
}

}  // extern "C"
