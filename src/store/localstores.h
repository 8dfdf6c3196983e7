// localstores: what start-up, the main loop and shutdown ask of the local
// stores that are not built yet: keyword sessions, source-address pools,
// the keyword store, the message-status records and route log, the legacy
// spool files, the message directories and the merge of incoming parts.
//
// Least form: each call does nothing and reports success; the stores replace
// them as they are built.
#pragma once

#include <cstdio>

#include "message/qspoption.h"
#include "store/backend.h"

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

// Source-address pools.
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

// Message-status records and the route log.
void qeinfo_db_setbackend(backend_t kind);
int routelog_init(void);
int routelog_load(void);
void routelog_refresh(dynconf3_t *dc3);
void routelog_destroy(void);
struct dlrinfo_t;
// Records a delivery report's outcome for the message id.
void routelog_updatestatus(const char *id, const dlrinfo_t *info);

// Phonebooks of a user. pb_action runs one change (operation PBCREATE ..
// PBREMOVE of the request) and answers its result code; pb_genlist_to
// appends the books, or the entries of the book the request names, to list
// and answers 0 (14 when it added nothing). isadmin: any user's books.
int pb_action(const qsp_oh_t *request, int operation, const char *user, int isadmin);
int pb_genlist_to(const qsp_oh_t *request, qsp_oh_t *list, const char *user, int isadmin);

// Legacy spool files and the XML import.
int persist_load(void);
void persist_cleanup(void);
int persist_importxml(void);

// Message directories.
int dirinfo_init(void);
void dirinfo_clear(void);

// Merge of incoming concatenated parts.
int merge_in_init(void);
void merge_in_shutdown(void);
void merge_in_cleanup(void);
// Offers a received part to the reassembly: 1 when it was taken over (idbuf,
// at least 37 bytes, then holds the id to answer with), 0 when the caller
// handles the message as usual. Least form (least_merge_in.cpp): takes
// nothing.
int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf);

// A message's record in the route log: its id and the options read back.
struct routelogentry_t {
    char *id;
    qsp_oh_t oh;
};
// The record of message id, or null. Least form (least_routelog.cpp): the
// route log holds no records yet.
routelogentry_t *routelog_find(const char *id);
void routelogentry_free(routelogentry_t *entry);
void routelogentry_free_ptr(routelogentry_t **entry);

}  // extern "C"
