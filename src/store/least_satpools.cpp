// least_satpools: the pool walk of the administration listing waits for the
// source-address pools; until they land there is none to walk.
#include "store/sat.h"

extern "C" void sat_for_all_pools(satpool_func_t, void *) {}

extern "C" const char *satpool_get_name(const satpool_t *) {
    return "";
}
