// routing: what start-up, the main loop, refresh and shutdown ask of the
// routing lists, the concatenation-routing memory, the failed-destination
// rules and the delivery-report service.
//
// Least form: nothing is routed or stored here yet; every call does nothing
// and reports success. The delivery-report service and routing replace them.
#pragma once

#include <cstdio>

#include "daemon/vornd.h"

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

// Delivery reports.
void dlr_db_setbackend(backend_t kind);
int dlr_init(void);
int dlr_import(int convert);
void dlr_refresh(dynconf3_t *dc3);
void dlr_checkexpire(void);
void dlr_db_cleanup(void);
void dlr_shutdown(void);
int dlr_export(FILE *fp);

}  // extern "C"
