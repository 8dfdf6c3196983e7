// ldb: the thin wrapper through which every store opens, reads, writes,
// deletes and walks its LevelDB database.
//
// A store is the directory "<spool>/leveldb/<name>" ("leveldb" is created
// 0700: the stores hold message texts). Keys and values are opaque bytes.
// One read-options and one write-options object are shared by every open
// database; they exist while at least one database is open. Reads and walks
// verify block checksums, and databases open with paranoid checks, so a
// damaged table or log is an error, never a silently shorter store.
//
// A failed write poisons its handle: LevelDB has then left a torn record in
// its log, and any record written behind it would be acknowledged now and
// dropped at the next open. The next write first closes and reopens the
// database (recovery ends the log at the torn record and starts a new one);
// until a reopen succeeds every write fails.
//
// Handles (ldb_t) are used from any thread. Each holds a reader-writer lock,
// a leaf under every store lock: reads share it, writes are serialised on it
// so that no write can slip in behind a failed one before the handle is
// poisoned, and a reopen holds it alone. A walk takes it only to start its
// iterator, which pins the database against a reopen until the walk ends;
// its callback runs without it and may read and write the database. Stores
// that read, modify and write take their own locks around these calls.
#pragma once

#include <leveldb/c.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "foundation/vbuftype.h"

#define LDB_MSG_OPENED "%s: leveldb_open returned db `%s' at %p in `%s'\n"
#define LDB_MSG_OPEN_ERROR "%s: leveldb_open returned error `%s' for `%s'\n"
#define LDB_MSG_DAMAGED                                                                       \
    "%s: the database `%s' is damaged: %s. It is left as it is and not used: copy it aside, " \
    "repair the copy and check what it lost\n"
#define LDB_MSG_LOCKED                                                               \
    "%s: `%s' is locked by another process: is another vornd running on this spool " \
    "directory? (%s)\n"
#define LDB_MSG_GET_ERROR "%s: leveldb_get for `%s' returned error `%s'\n"
#define LDB_MSG_UPDATE_ERROR "%s: could not %s record: %s\n"
#define LDB_MSG_POISONED "database `%s' is not reopened after a failed write"
#define LDB_MSG_REOPENED "%s: reopened `%s' after a failed write\n"
#define LDB_MSG_REOPEN_FAILED "%s: could not reopen `%s' after a failed write: %s\n"
#define LDB_MSG_SYNC_ERROR "%s: could not sync `%s': %s\n"
#define LDB_MSG_WALK_ERROR "%s: reading `%s' failed after %d records: %s\n"

// Walk callback: false stops the walk (the record it stopped at is counted).
typedef bool (*ldb_callback_t)(const char *key, size_t keylen, const char *value, size_t valuelen,
                               time_t now, void *arg);

// An open database of the wrapper.
struct ldb_t;

extern "C" {

// The database path of a store into buf (emptied first), creating the
// "leveldb" directory when needed; 0, or -1 when that directory cannot be
// made.
int ldb_build_path(vbuf_t *buf, const char *name);
// With create_it false and no database at the path: null, no log line. A
// damaged database gives null with an ERROR line saying so.
ldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator, bool create_it);
ldb_t *ldb_open(const char *name);
void ldb_close(ldb_t *db);

// 0 or -1. keylen < 0: the key is a C string. A missing key leaves target
// empty and gives 0; a null database or key gives 0 and leaves target alone.
int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *target);
int ldb_read_vbuf(ldb_t *db, const vbuf_t *key, vbuf_t *target);
// Puts the value, or deletes the key when entry_len <= 0; 0 or -1.
int ldb_update_record3(ldb_t *db, const char *key, int keylen, const char *entry_ptr,
                       int entry_len);
int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *entry_vbuf);
int ldb_update_record(ldb_t *db, const vbuf_t *key, const vbuf_t *entry_vbuf);
// Puts and deletes as one write: all of them land or none does. sync: on
// the disk (one sync for all) before it returns. 0, or -1 with LevelDB's
// error text in err (when given) and an ERROR line; a failed write poisons
// the handle as ldb_update_record3 does.
struct ldb_op_t {
    const char *key;
    size_t keylen;
    const char *value;  // null: delete the key
    size_t valuelen;
};
int ldb_write_batch(ldb_t *db, const ldb_op_t *ops, size_t count, bool sync, char *err,
                    size_t errsize);
// Puts on the disk every write made so far without a sync: 0 (also when
// there was none), or -1 (ERROR line; the handle is poisoned as by a failed
// write, and every sync fails until a reopen made the records durable: a
// sync of pages that already failed to be written may succeed without them).
// A handle poisoned by a failed write is synced all the same.
int ldb_sync(ldb_t *db);
// The database holds what belongs to the messages the queue-entry store
// acknowledges (their receipt records, their charges): its writes are
// synced before each synced group of the queue store (ldb_sync_joined, a
// companion of qestore_group), so that a power loss takes none of them from
// an acknowledged message. One sync per group and database, only when it
// was written since. A failed sync fails the group.
void ldb_join_queue_sync(ldb_t *db);
// 0, or -1 when a joined database could not be synced (each was tried).
int ldb_sync_joined(void);
// 1 when a write since the last sync is not yet on the disk, else 0.
int ldb_unsynced(ldb_t *db);
// The mark of the writes made so far (read after a write: covers it), and
// whether every write up to a mark is on the disk (1) or not yet (0).
uint64_t ldb_write_mark(ldb_t *db);
int ldb_mark_synced(ldb_t *db, uint64_t mark);
// Walks the database in key order; returns the number of records visited,
// or -1 (ERROR line) when reading failed on the way (a damaged table): the
// walk then saw only part of the store. A null callback counts every key.
int ldb_foreach(ldb_t *db, ldb_callback_t callback, void *arg);

}  // extern "C"
