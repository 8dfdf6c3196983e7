// localstores: what start-up, the main loop and shutdown ask of the local
// stores that are not built yet: keyword sessions, source-address pools,
// the keyword store, the legacy spool files and the message directories.
// The route log and its status records are routelog.h and qeinfo.h,
// included here for start-up.
//
// Least form: each call does nothing and reports success; the stores replace
// them as they are built.
#pragma once

#include <cstdio>

#include "message/qspoption.h"
#include "store/backend.h"
#include "store/qeinfo.h"
#include "store/routelog.h"

struct qsp_oh_t;

struct dynconf3_t;
struct connectorthread_t;
struct QE;

extern "C" {

// Keyword sessions.
void kwsession_db_setbackend(backend_t kind);
int kwsessions_load(void);
void kwsessions_expire(void);
void kwsession_db_cleanup(void);
void kwsessions_shutdown(void);
int kwsession_export(FILE *fp);

// Source-address pools: store/sat.h.
void sat_db_setbackend(backend_t kind);
// 0, or -1 when a pool cannot be created; init_db 1 opens the store.
int satpool_createall(dynconf3_t *dc3, int init_db);
int sat_db_loadall(void);
void satpools_expire(void);
void satpools_shutdown(void);
void satpools_free(void);
int sat_export(FILE *fp);

// Keyword store.
void kwstore_db_setbackend(backend_t kind);
int kwstore_init(void);
void kwstore_db_expire(void);
void kwstore_refresh(dynconf3_t *dc3);
void kwstore_shutdown(void);

// Legacy spool files and the XML import.
int persist_load(void);
void persist_cleanup(void);
int persist_importxml(void);

// Message directories.
int dirinfo_init(void);
void dirinfo_clear(void);



}  // extern "C"
