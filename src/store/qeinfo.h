// qeinfo: message status records, the latest status, start time and user of
// each message id, kept when the route log is not in SQL. Two back ends: a
// Tokyo Cabinet B+tree ("qeinfo.bdb", keys in age order for decimal ids) and
// LevelDB ("qeinfo"), which keeps arrival order through a chain of link keys
// ("first", "next-<id>", "last"). Both are trimmed to the newest records.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"
#include "store/backend.h"

struct QE;

extern "C" {

struct qeinfo_t {
    int status;        // qsp_status_t; 0 = not set
    time_t startsecs;  // seconds; 0 = unknown
    vbuf_t *username;  // owned or null
};

void qeinfo_init(qeinfo_t *obj);
qeinfo_t *qeinfo_create(void);
// Frees the user name only.
void qeinfo_destroy(qeinfo_t *obj);
void qeinfo_free(qeinfo_t *qeinfo);

// Key order of the B+tree: a shorter id first, equal lengths bytewise.
int qeinfo_compare(const char *aptr, int asiz, const char *bptr, int bsiz);
// Sets the status; with an entry also the start time (when still unknown)
// and the user (XUSERNAME, else USERNAME; neither keeps it).
void qeinfo_update(qeinfo_t *qeinfo, int status, const QE *qe);

void qeinfo_db_setbackend(backend_t kind);
// 0, or -1 when the store cannot be opened.
int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
void qeinfo_db_update(const QE *qe, int status);
// Changes the status of an existing record; an unknown id is ignored.
void qeinfo_db_set_status(const char *qeid, int status);
// 1 with the record's content in qeinfo (cleared first), else 0.
int qeinfo_db_find(const char *qeid, qeinfo_t *qeinfo);
// Removes the oldest records beyond maxsize, at most once per second of now.
void qeinfo_db_trim(int maxsize, time_t now);

// Back-end entry points, exported for the tests.
int qeinfo_tc_init2(int flags);
void qeinfo_tc_shutdown(void);
void qeinfo_tc_trim(int maxsize, time_t now);
// Number of records in the B+tree, -1 when it is not open.
long long qeinfo_tc_count(void);
int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
// The LevelDB back end's record count.
int qeinfo_leveldb_getcount(void);

}  // extern "C"
