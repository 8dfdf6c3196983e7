// qeinfo: message status records, the latest status, start time and user of
// each message id, kept when the route log is not in SQL. Two back ends: a
// Tokyo Cabinet B+tree ("qeinfo.bdb", keys in age order for decimal ids) and
// LevelDB ("qeinfo"), which keeps arrival order through a chain of link keys
// ("first", "next-<id>", "last"). Both are trimmed to the newest records.
//
// The relay's threads do not write the stores: qeinfo_db_update,
// qeinfo_db_set_status and qeinfo_db_trim take what the record needs from
// their arguments and queue it for one writer thread, which writes whatever
// has queued up as one batch (LevelDB: one unsynced write). A caller waits
// only when the queue is full (it holds 65536 changes) and, in
// qeinfo_db_find, until the changes queued before it are written. A kill -9
// loses the changes still queued, a few milliseconds of status history; the
// messages themselves are in the queue-entry store. qeinfo_db_shutdown
// writes the queue before it closes the stores; a change handed in after
// that is written by its caller while the store is open, else dropped.
#pragma once

#include <cstddef>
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
// 0, or -1 when the store cannot be opened. Starts the writer.
int qeinfo_db_init(void);
// Writes what is queued, ends the writer and closes the store.
void qeinfo_db_shutdown(void);
// The entry is read during the call only.
void qeinfo_db_update(const QE *qe, int status);
// Changes the status of an existing record; an unknown id is ignored.
void qeinfo_db_set_status(const char *qeid, int status);
// 1 with the record's content in qeinfo (cleared first), else 0. Sees every
// change handed in before the call.
int qeinfo_db_find(const char *qeid, qeinfo_t *qeinfo);
// Removes the oldest records beyond maxsize, at most once per second of now.
void qeinfo_db_trim(int maxsize, time_t now);
// Returns once every change handed in before the call is written.
void qeinfo_db_flush(void);

// For the tests: a held writer writes nothing until released (a find or
// flush then waits); the queue's limit (0: the default); the changes queued.
void qeinfo_db_hold_writer(int hold);
void qeinfo_db_set_queue_limit(size_t limit);
size_t qeinfo_db_queued(void);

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
