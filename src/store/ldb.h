// ldb: the thin wrapper through which every store opens, reads, writes,
// deletes and walks its LevelDB database.
//
// A store is the directory "<spool>/leveldb/<name>" ("leveldb" is created
// 0700: the stores hold message texts). Keys and values are opaque bytes.
// One read-options and one write-options object (LevelDB's defaults) are
// shared by every open database; they exist while at least one database is
// open. Handles are used from any thread without a lock of the wrapper's own;
// stores that read, modify and write take their own locks.
#pragma once

#include <leveldb/c.h>

#include <cstddef>
#include <ctime>

#include "foundation/vbuftype.h"

#define LDB_MSG_OPENED "%s: leveldb_open returned db `%s' at %p in `%s'\n"
#define LDB_MSG_OPEN_ERROR "%s: leveldb_open returned error `%s' for `%s'\n"
#define LDB_MSG_GET_ERROR "%s: leveldb_get for `%s' returned error `%s'\n"
#define LDB_MSG_UPDATE_ERROR "%s: could not %s record: %s\n"

// Walk callback: false stops the walk (the record it stopped at is counted).
typedef bool (*ldb_callback_t)(const char *key, size_t keylen, const char *value, size_t valuelen,
                               time_t now, void *arg);

extern "C" {

// The database path of a store into buf (emptied first), creating the
// "leveldb" directory when needed; 0, or -1 when that directory cannot be
// made.
int ldb_build_path(vbuf_t *buf, const char *name);
// With create_it false and no database at the path: null, no log line.
leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator, bool create_it);
leveldb_t *ldb_open(const char *name);
void ldb_close(leveldb_t *db);

// 0 or -1. keylen < 0: the key is a C string. A missing key leaves target
// empty and gives 0; a null database or key gives 0 and leaves target alone.
int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target);
int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target);
// Puts the value, or deletes the key when entry_len <= 0; 0 or -1.
int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const char *entry_ptr,
                       int entry_len);
int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *entry_vbuf);
int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *entry_vbuf);
// Walks the database in key order; returns the number of records visited. A
// null callback counts every key.
int ldb_foreach(leveldb_t *db, ldb_callback_t callback, void *arg);

}  // extern "C"
