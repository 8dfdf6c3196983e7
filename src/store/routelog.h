// routelog: the history of every message the gateway accepts, one record per
// message id: in SQL (routelog, messageoption, messagebody of the DBPROFILE
// database, general key ROUTELOGDB) or in the local status records
// (store/qeinfo.h: status and user only, at most ROUTELOGSIZE records).
//
// Each option carries a persistence state: NEW options are inserted,
// UPDATED ones rewritten, deleted SAVED ones removed; every option handled is
// marked SAVED, so a later write sends only what changed. Every value reaches
// SQL through the driver's literal builders.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/qspoption.h"

struct QE;
struct DBH;
struct dynconf3_t;
struct dlrinfo_t;

extern "C" {

// A looked-up history record.
struct routelogentry_t {
    char *id;     // owned
    qsp_oh_t oh;  // options read back, all SAVED
};

// Work record of one SQL write. After a build, insert_sql / update_sql hold
// the routelog statement, insert_external_sql the messageoption INSERT,
// delete_sql_values the messageoption DELETE, body_sql the messagebody
// statement and update_externals (vbuf_t*) the messageoption UPDATEs; an
// empty buffer means no such statement.
struct routelog_lists_t {
    int deleted;
    int enable_messagebody;
    int enable_messageoption;
    int for_update;
    int got_destaddr;
    int got_charcode;  // the walk wrote the charcode column
    QE *qe;
    DBH *dbh;  // set by the caller: literals use its driver's escaping
    pbuf_t update_externals;
    vbuf_t username;
    vbuf_t insert_sql;
    vbuf_t body_sql;
    vbuf_t insert_external_sql;
    vbuf_t insert_sql_values;
    vbuf_t update_sql;
    vbuf_t delete_sql_values;
};

constexpr int ROUTELOG_DEFAULT_MAXSIZE = 100000;

// Reads nothing itself (routelog_refresh did); in local mode opens the
// status records: 0, or -1 when they cannot be opened.
int routelog_init(void);
void routelog_refresh(dynconf3_t *dc3);
// After the first refresh: SQL mode needs the DBPROFILE profile and a handle
// of it, else it is logged and switched off. 0, or -1 when it was switched
// off.
int routelog_load(void);
void routelog_destroy(void);

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption);
void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);
void routelog_updatestatus(const char *id, const dlrinfo_t *info);
// Null when nothing is found, or for an id that is neither decimal (up to 20
// digits) nor a 36-character UUID.
routelogentry_t *routelog_find(const char *id);
void routelogentry_free(routelogentry_t *entry);
void routelogentry_free_ptr(routelogentry_t **pentry);

void routelog_lists_init(routelog_lists_t *lists);
void routelog_lists_clear(routelog_lists_t *lists);
void routelog_lists_build_insert_sql(routelog_lists_t *lists, QE *qe, int status,
                                     const char *outconname);
void routelog_lists_build_update_sql(routelog_lists_t *lists, QE *qe, int status,
                                     const char *outconname);

// Settings, for the tests: SQL mode and the local record limit.
int routelog_is_sql(void);
int routelog_get_maxsize(void);

}  // extern "C"
