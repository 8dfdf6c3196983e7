// mergestore: the LevelDB database "merge", where incoming concatenated parts
// wait until their message is complete, so that a part the client was
// answered for survives a restart.
//
// Key: the part's gateway message id. Value: the part as a queue-entry record
// with the name of the connector it arrived on. A part is written with a
// sync before its client is answered, the same promise the queue store
// keeps; its record is deleted once what the part became is in the queue
// store, or when the part is replaced or dropped.
#pragma once

#include <ctime>

#include "store/qestore.h"

struct connector_t;
struct QE;

extern "C" {

// Opens "merge" (creating it). 0, or -1 (logged): parts are then not stored.
int merge_db_open(void);
void merge_db_close(void);
// 1 while the database is open.
int merge_db_isopen(void);
// Writes the part under its id and syncs. 0, or -1 when the database is not
// open, the part has no id or the write failed.
int merge_db_store(connector_t *connector, QE *qe);
// Deletes the record of id (no sync: a record left behind by a crash is
// loaded once more and merged or sent; never lost). 0 or -1.
int merge_db_delete(const char *id);
// Every record rebuilt as an entry dated now with its id set, handed to func
// with its connector's name. Records that do not decode are skipped. The
// number of records, or -1 when the database is not open or reading failed.
int merge_db_loadall(time_t now, qe_load_func_t func, void *arg);
// Records held (-1 when not open).
int merge_db_count(void);

}  // extern "C"
