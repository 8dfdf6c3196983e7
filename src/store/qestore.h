// qestore: the queue-entry store, where queued messages outlive a restart,
// and the counters of the spool directories its loaders fill.
//
// Least form: the store writes and removes entries through an operations
// table that its back end installs (qe_db_setops); the Tokyo Cabinet,
// LevelDB and service back ends, the record codec, id assignment and loading
// at start-up join this module later. Without a back end nothing can be
// saved: qe_db_save reports failure, so a caller that must not lose the
// entry keeps it some other way.
#pragma once

#include "foundation/lock.h"
#include "foundation/vbuftype.h"

struct QE;
struct connector_t;

extern "C" {

// Back-end operations. save: 0 once the entry is stored; remove: 0 once
// its copy is gone.
struct qestore_ops_t {
    int (*save)(connector_t *connector, QE *qe, vbuf_t *buffer);
    int (*remove)(QE *qe);
};

// Installs the operations (null: none); called before any thread uses the
// store.
void qe_db_setops(const qestore_ops_t *ops);

// Stores the entry. 0 for an entry flagged never to be stored (0x8);
// otherwise the back end's result, -1 without a back end.
int qe_db_save(connector_t *connector, QE *qe, vbuf_t *buffer);
// Removes the stored copy of an entry that carries a stored-copy flag (0x2,
// 0x100, 0x400); 0 for any other entry or without a back end.
int qe_db_remove(QE *qe);

// A spool directory's count of files or records.
struct dirinfo_t {
    mutex_t *lock;  // guards count
    int count;
};

dirinfo_t *dirinfo_create(void);
void dirinfo_free(dirinfo_t *dir);
// One more file or record; a missing counter is ignored.
void dirinfo_addchild(dirinfo_t *dir);
int dirinfo_count(dirinfo_t *dir);

// Gives an entry without id text the next message id: 0, or -1 (logged)
// when the sequence could not make it durable; an entry with an id keeps it.
int qe_db_getid(QE *qe);
// 1 while the queues are held in memory (every local back end).
int qe_db_queue_internally(void);

// Log texts of this module.
#define QESTORE_MSG_NO_ID "%s: could not get a message id\n"
#define QESTORE_MSG_ADDCHILD "%s: Found a file for dir %p, new count %d\n"

}  // extern "C"
