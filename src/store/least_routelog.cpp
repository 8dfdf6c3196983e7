// Least form of the route log's report update: nothing is recorded.
#include "store/localstores.h"

extern "C" void routelog_updatestatus(const char *, const dlrinfo_t *) {}
