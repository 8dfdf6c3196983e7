// Least form of the route log's report update: nothing is recorded.
#include "store/localstores.h"

extern "C" void routelog_updatestatus(const char *, const dlrinfo_t *) {}

// Nothing is recorded, so nothing is found: callers search the queues.
extern "C" int routelog_find(const char *, qsp_oh_t *) {
    return -1;
}
