// routing: what start-up, the main loop, refresh and shutdown ask of the
// routing lists, the concatenation-routing memory, the failed-destination
// rules; the delivery-report service's calls are those of its own headers.
//
// Least form: nothing is routed here yet; every call does nothing and
// reports success. Routing replaces them.
#pragma once

#include <cstdio>

#include "daemon/vornd.h"
#include "sessions/dlrtype.h"
#include "store/dlrstore.h"

struct dynconf3_t;

extern "C" {

// Routing lists; open_kwsessions 1 also opens the keyword sessions. 0 or -1.
int routelist_init(dynconf3_t *dc3, int open_kwsessions);
void routelist_refresh(dynconf3_t *dc3);
void routelist_shutdown(void);

void cmr_expire(void);
void cmr_destroy(void);

// FAIL_DESTADDR_MAX rules: 0 or -1.
int failure_init(dynconf3_t *dc3);

}  // extern "C"
