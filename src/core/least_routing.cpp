// Least form of routing lists, the concatenated-message route memory,
// inbound throttling and proxy pairing until they land: lists are known by
// file name only and name no target, nothing is remembered, no session is
// paired, and the inbound verdict is the throttling test hook's (PASS).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/queuesvc.h"
#include "foundation/timeutil.h"
#include "core/routing.h"

struct routelist_t {
    std::string file;
};

namespace {
std::mutex lists_lock;
std::map<std::string, std::unique_ptr<routelist_t>> &lists() {
    static auto *m = new std::map<std::string, std::unique_ptr<routelist_t>>;
    return *m;
}
}  // namespace

extern "C" {

routelist_t *routelist_load(void *, const char *file) {
    if (file == nullptr || *file == '\0') return nullptr;
    std::lock_guard<std::mutex> g(lists_lock);
    auto &slot = lists()[file];
    if (!slot) slot = std::make_unique<routelist_t>(routelist_t{file});
    return slot.get();
}

void routelist_loadall(void) {}

const char *routelist_filename(routelist_t *list) {
    return list != nullptr ? list->file.c_str() : nullptr;
}

routelist_t *routelist_get_global(void) {
    return nullptr;
}

connector_t *routelist_route(connectorchild_t *, routelist_t *, QE *, int *) {
    return nullptr;
}

connector_t *cmr_route(connectorchild_t *, QE *) {
    return nullptr;
}

void cmr_add(QE *, connector_t *, connector_t *) {}

int cc_throttle_in(connectorchild_t *, QE *qe, throttling_result_t *result) {
    return throttling_check(nullptr, qe, 1, xgetsecs2(nullptr), result);
}

connector_t *proxy_nextroutingtarget(connectorchild_t *, QE *, int *instance, int) {
    if (instance != nullptr) *instance = -1;
    return nullptr;
}

// Holding needs no routing list: the flag alone keeps the instances from
// sending.
void connector_hold(connector_t *connector, int hold) {
    if (connector == nullptr) return;
    if (hold != 0) {
        connector_setflags(connector, 0, CONNECTOR_F0_HOLD);
        return;
    }
    connector_clearflags(connector, 0, CONNECTOR_F0_HOLD);
    connector_wakeup(connector, 0);
}

}  // extern "C"
