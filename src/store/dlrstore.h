// dlrstore: the disk mirror of the delivery-report records (sessions/dlrtype.h).
//
// Records are matched in memory only; this store keeps them across restarts.
// Each record is stored under its message id with the record codec's
// delivery-report layout, either in the Tokyo Cabinet file dlr.hdb or in the
// LevelDB database "dlr". The LevelDB back end also takes over the records of
// an older dlr.hdb: they are loaded first, move into LevelDB at their next
// save, and the file is deleted once it is empty. A record found in both is
// taken from LevelDB (a save writes LevelDB before it deletes the old copy,
// so that copy is the newer one) and the old copy is dropped. A LevelDB
// walk that meets a damaged table fails the load.
//
// The Tokyo Cabinet back end rewrites dlr.hdb on every load (compaction):
// the records that pass the load filter are copied into dlr-rebuild.hdb,
// which replaces dlr.hdb only once it is complete.
//
// Both back ends are synced before each synced group of the queue-entry
// store (qestore_group.h): a power loss takes no record of a message that
// group acknowledged.
//
// Lock order: the record module's busy_lock, then dblock (the Tokyo Cabinet
// handle's lock); never the other way round.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"
#include "store/backend.h"

extern "C" {

struct dlr_t;
struct dlrfindarg_t;
struct dlr_query_t;
struct connectorchild_t;
struct pbuf_t;

// Fills the dispatch table for BACKEND_TC or BACKEND_LEVELDB; any other
// value leaves it empty (every operation then a no-op).
void dlr_db_setbackend(backend_t backend);
// 1 when records are indexed in memory (a back end was set).
int dlr_db_queue_internally(void);
int dlr_db_init(void);
void dlr_db_shutdown(void);
// The back end's result; 0 sets DLRF_STORED and clears DLRF_DIRTY.
int dlr_db_save(dlr_t *dlr);
// Only for a record with DLRF_STORED.
void dlr_db_remove(dlr_t *dlr);
// A record's write in two steps, so that the caller need not hold the
// records' lock for the write itself: its packed form, made while nothing
// else changes it, then the write of that form under its id. Only where
// dlr_db_writes_apart says so: a LevelDB record with no copy left in a
// legacy dlr.hdb (moving one out may close and delete that file). The
// write returns 0 (the record is then DLRF_STORED and DLRF_IN_LEVELDB) or -1.
int dlr_db_writes_apart(const dlr_t *dlr);
void dlr_db_pack(const dlr_t *dlr, vbuf_t *packed);
int dlr_db_put_packed(const char *id, const vbuf_t *packed);
// Deletes the stored record under id; 0, or -1 when the delete failed.
int dlr_db_delete_apart(const char *id);
// 1 when the record of that id was written (or deleted) since the store's
// last sync, so that the write may not be on the disk yet; else 0.
int dlr_db_unsynced(const char *id);
int dlr_db_loadall(int readonly);
dlr_t *dlr_db_extract(dlrfindarg_t *search, const char *keyword, int length);
dlr_t *dlr_db_extractbyid(const char *id);
// The back end's periodic clean-up, its expiry, its part of a cancel
// request (query), of cancelling a user's messages (requests: the delete
// entries made for them) and its clearing. Neither back end has one: each
// does nothing.
void dlr_db_cleanup(void);
void dlr_db_expire(void);
void dlr_db_delete(dlr_query_t *query);
void dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *requests);
void dlr_db_clear(void);

// ---- Tokyo Cabinet ----
// Flag bit 0x1: a failed open counts as success (no handle).
int dlr_tc_init2(int flags);
int dlr_tc_init(void);
void dlr_tc_shutdown(void);
// 0, or -1 when the write failed (logged; the record stays dirty).
int dlr_tc_save(dlr_t *dlr);
void dlr_tc_remove(dlr_t *dlr);
void dlr_tc_remove_if_empty(void);
int dlr_tc_loadall(int readonly);
// Records in dlr.hdb (-1 without a handle).
long long dlr_tc_count(void);

// ---- LevelDB ----
int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
int dlr_leveldb_save(dlr_t *dlr);
void dlr_leveldb_remove(dlr_t *dlr);
int dlr_leveldb_loadall(int readonly);

// Test support: the next n Tokyo Cabinet writes of records fail as a full
// disk would (0: none).
void dlr_tc_fail_writes(int n);
// Test support: the next n syncs of dlr.hdb fail as a disk error would.
void dlr_tc_fail_syncs(int n);

#define DLR_MSG_TC_SAVE_FAILED "%s: could not save dlr %s: error %d: %s\n"
#define DLR_MSG_TC_SYNC_FAILED "%s: could not sync the dlr database: %s\n"
#define DLR_MSG_TC_REWRITTEN "%s: records written again after a failed sync of dlr.hdb: %zu\n"
#define DLR_MSG_TC_REWRITE_FAILED \
    "%s: could not write again the records of a failed sync of dlr.hdb: %s\n"
#define DLR_MSG_TC_NOT_REOPENED "dlr.hdb is not reopened after a failed sync"
#define DLR_MSG_TC_REMOVE_FAILED "%s: could not remove dlr %s: error %d: %s\n"
#define DLR_MSG_TC_ENTRIES "%s: dlr database has %lld entries\n"
#define DLR_MSG_TC_LOADED "%s: loaded %lld entries\n"
#define DLR_MSG_REBUILD_FAILED "%s: could not rebuild %s: %s, keeping the old file\n"
#define DLR_MSG_SHADOWED "%s: dlr %.*s has a newer copy in LevelDB, old copy dropped\n"
#define DLR_MSG_LOADING "loading DLRs from the DLR store"
#define DLR_MSG_LOADING_SUFFIX ", %d loaded %d skipped"

// What the store asks of the report service above it: whether a loaded
// record is still wanted, where it goes, and the in-memory keyword index
// both back ends search. The service fills it at static initialisation;
// unfilled, loaded records are dropped from memory (they stay stored) and
// searches find nothing.
struct dlrstore_hooks_t {
    int (*allow_load)(const dlr_t *dlr, time_t now);
    void (*cache_from_load)(dlr_t *dlr);
    dlr_t *(*extract_in_kwmap)(dlrfindarg_t *arg, const char *keyword, int length);
};
extern dlrstore_hooks_t dlrstore_hooks;

}  // extern "C"
