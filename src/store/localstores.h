// localstores: what start-up, the main loop and shutdown ask of the local
// stores, in one include: the source-address pools (declared here; built in
// satpool.cpp and satstore.cpp), the legacy spool files and the message
// directories (spool.h, dirinfo.h), the route log and its status records
// (routelog.h, qeinfo.h), the keyword sessions (kwsession.h) and the
// keyword store (kwstore.h).
#pragma once

#include <cstdio>

#include "message/qspoption.h"
#include "store/backend.h"
#include "store/dirinfo.h"
#include "store/spool.h"
#include "store/kwsession.h"
#include "store/kwstore.h"
#include "store/qeinfo.h"
#include "store/routelog.h"

struct qsp_oh_t;

struct dynconf3_t;
struct connectorthread_t;
struct QE;

extern "C" {

// Source-address pools: store/sat.h.
void sat_db_setbackend(backend_t kind);
// 0, or -1 when a pool cannot be created; init_db 1 opens the store.
int satpool_createall(dynconf3_t *dc3, int init_db);
int sat_db_loadall(void);
void satpools_expire(void);
void satpools_shutdown(void);
void satpools_free(void);
int sat_export(FILE *fp);

}  // extern "C"
