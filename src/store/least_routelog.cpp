// Least forms of the route log: nothing is recorded, nothing is found.
#include <cstdlib>

#include "store/localstores.h"

extern "C" void routelog_updatestatus(const char *, const dlrinfo_t *) {}

extern "C" routelogentry_t *routelog_find(const char *) {
    return nullptr;
}

extern "C" void routelogentry_free(routelogentry_t *entry) {
    if (entry == nullptr) return;
    free(entry->id);
    qsp_oh_destroy(&entry->oh);
    free(entry);
}

extern "C" void routelogentry_free_ptr(routelogentry_t **entry) {
    if (entry == nullptr) return;
    routelogentry_free(*entry);
    *entry = nullptr;
}
