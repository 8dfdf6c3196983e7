// qestore: the queue-entry store, where every queued message outlives a
// restart, and the counters of the spool directories its loaders fill.
//
// Every entry waiting in a connector queue, a user queue or the orphan queue
// is also kept here under its message id text: the record is the name of the
// connector whose queue holds it, 0x00, a status word (written 0, ignored),
// then its options in the record codec's form (storage.h). Two back ends:
// the Tokyo Cabinet file qe.hdb and the LevelDB database "qe"; a store on
// LevelDB also loads an older qe.hdb, moves its entries into LevelDB as they
// are saved again and deletes that file once it is empty. With a SERVICE
// section as back end (BACKEND_SERVICE) an external HTTP service holds the
// queues of every gateway that shares it: the plug-ins area installs its
// operations (qe_db_set_service_ops) at start-up; without them naming one
// stops start-up.
//
// An entry carries where it is stored in its flags (QE_FLAG_TC_STORED,
// QE_FLAG_LEVELDB_STORED, QE_FLAG_FETCHED); QE_FLAG_NOSTORE entries are never
// written. A failed save returns -1, logs an ERROR and sets no flag, so the
// caller knows the message is not kept (the intake then refuses it). A
// record that does not decode is never deleted: a qe.hdb with one is rebuilt
// from its readable records into a new file that replaces it, the old file
// kept as ".broken"; LevelDB skips it, but a LevelDB walk that fails (a
// damaged table) fails the load. Every key a loader meets lifts the id
// counter above it (seqno.h). --exportxml only reads.
//
// Each save and load notes a hash of the entry's record (QE::record_hash):
// the stop (qe_db_keep) writes only the entries whose record would differ
// from the one stored, all together, so that a queue of a million stored
// entries is not written a second time.
//
// Durability: a save of a new entry returns 0 only once its record is on
// the disk, so an acknowledged message outlives a power loss. Saves that
// arrive together share one synced write (qestore_group.h): one LevelDB
// batch, or one Tokyo Cabinet transaction synced after its commit. An entry
// stored before is saved again without waiting for a sync, and removals
// never wait: lost in a crash, either only brings a message back once more.
// A shutdown writes whatever is still waiting in a group before it closes.
//
// Concurrency: connector threads save and remove concurrently; the group
// commit orders their writes (a removal always lands after the save it
// follows); the Tokyo Cabinet file's writes take tclock. The back end is
// chosen and the store opened and loaded by the main thread before any
// connector thread runs, closed after they ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "message/qe.h"
#include "store/backend.h"
#include "store/dirinfo.h"
#include "foundation/lock.h"
#include "foundation/vbuftype.h"

struct QE;
struct connector_t;
struct conf_section_t;

// The flags of an entry that has a record in some back end.
constexpr int32_t QE_STORED_FLAGS = QE_FLAG_TC_STORED | QE_FLAG_LEVELDB_STORED | QE_FLAG_FETCHED;
// Bytes of a save's packing buffer that lie on the stack.
constexpr int QE_DB_STACKBUF = 4096;
// Flag of qe_tc_init2: the file is optional (a missing one is no failure).
constexpr int QE_TC_OPTIONAL = 0x1;

#define QE_DB_NAME "qe"

// Log texts of this module.
#define QESTORE_MSG_ENTER "%s: enter\n"
#define QESTORE_MSG_ENTER_ID "%s: enter id %s\n"
#define QESTORE_MSG_ENTER_QE "%s: enter for qe `%s'\n"
#define QESTORE_MSG_ENTER_DB "%s: enter with db at %p\n"
#define QESTORE_MSG_SAVE_CC "%s: %s save %d bytes with key with %d bytes\n"
#define QESTORE_MSG_SAVE "%s: save %d bytes with key with %d bytes\n"
#define QESTORE_MSG_SAVE_FAILED_CC "%s: %s could not save qe %s, errmsg='%s'\n"
#define QESTORE_MSG_SAVE_FAILED "%s: could not save qe %s, errmsg='%s'\n"
#define QESTORE_MSG_REMOVE_FAILED "%s: could not remove qe `%s'\n"
#define QESTORE_MSG_LOADING "%s: loading qe `%.*s'\n"
#define QESTORE_MSG_LOADED "loaded QE from the database"
#define QESTORE_MSG_BAD_RECORD "%s: record `%.*s' of %d bytes does not decode, skipped\n"
#define QESTORE_MSG_LOAD_FAILED \
    "%s: the store `%s' could not be read to its end; queued messages would stay unsent\n"
#define QESTORE_MSG_REBUILD "%s: %d records of `%s' do not decode, rebuilding it\n"
#define QESTORE_MSG_REBUILD_FAILED "%s: could not rebuild `%s': %s\n"
#define QESTORE_MSG_NO_ID "%s: could not get a message id\n"
#define QESTORE_MSG_KEEP_FAILED "%s: could not save %d entries, errmsg='%s'\n"
#define QESTORE_MSG_KEEP \
    "%s: %d entries: %d stored as they are, %d written, %d on earlier records, %d not stored\n"
#define QESTORE_MSG_NO_SERVICE \
    "%s: a SERVICE section as queue store is not available in this build\n"
#define QESTORE_MSG_PASSED_OVER "%s: qe `%.*s' is queued already, its stored record is not loaded\n"

struct connector_t;
struct routetarget_t;

// What the store asks of the connectors above it: a connector's name for
// its records and log lines, where a loaded entry goes (qe_db_load without
// a callback) and a loaded keyword session's connectors by name. The connector core fills it at
// static initialisation; unfilled, names are null and loaded entries stay stored.
struct qestore_hooks_t {
    const char *(*connector_name)(const connector_t *connector);
    int (*load_one)(QE *qe, const char *connectorname, void *arg);
    // Adds the connector of that name to a route target (rle_addout).
    void (*rle_addout)(routetarget_t *target, const char *outname, const char *filename);
    // How the stored copy of the entry with that id may go, as its receipt
    // record needs (QE_REMOVE_*); null: at once.
    int (*removal_order)(const char *id);
};
// The stored copy goes now.
constexpr int QE_REMOVE_NOW = 0;
// It goes once the receipt store's writes of the record are on the disk:
// after a power cut the record must still be there when its receipt comes.
constexpr int QE_REMOVE_AFTER_SYNC = 1;
// It stays: the record's last write failed (a full disk). The record's
// owner removes it by id (qe_db_remove_id) once the record is written; a
// restart meanwhile sends the message again rather than lose its receipt.
constexpr int QE_REMOVE_HELD = 2;
extern qestore_hooks_t qestore_hooks;

inline const char *qestore_connector_name(const connector_t *connector) {
    return connector != nullptr && qestore_hooks.connector_name != nullptr
               ? qestore_hooks.connector_name(connector)
               : nullptr;
}

extern "C" {

// What a loader does with each decoded entry: takes it over and returns 0,
// or returns nonzero and leaves it with the caller (who frees it; its record
// stays in the store).
typedef int (*qe_load_func_t)(QE *qe, const char *connectorname, void *arg);
// A back end's write of a packed record (qebuf) under the entry's id.
typedef int (*qe_store_func_t)(connector_t *connector, QE *qe, vbuf_t *qebuf);

// Back-end operations. save: 0 once the entry is stored; remove: 0 once
// its copy is gone. qe_db_setbackend fills them; qe_db_setops installs a
// caller's pair (tests of the queue code), null clears both.
struct qestore_ops_t {
    int (*save)(connector_t *connector, QE *qe, vbuf_t *buffer);
    int (*remove)(QE *qe);
};
void qe_db_setops(const qestore_ops_t *ops);

// What a storage service does for the store (BACKEND_SERVICE). The plug-ins
// area fills it at start-up; the store calls nothing of it before
// qe_db_use_service picked a section. match is the connector core's
// selection context (qe_match_t), passed through.
struct qe_match_t;
struct qestore_service_ops_t {
    // Finds the service of a SERVICE section and makes it the store: 0, or
    // -1 (logged) when there is none of that name.
    int (*use)(conf_section_t *section);
    int (*save)(connector_t *connector, QE *qe, vbuf_t *qebuf);
    int (*remove)(QE *qe);
    void (*release)(QE *qe);
    QE *(*next)(qe_match_t *match);
    int (*queuesize)(connector_t *connector);
    // The entry the match's find criteria name (id, source, dest), taken
    // from the service into match->qe with its connector in match->target;
    // both left null when there is none.
    void (*find)(qe_match_t *match);
};
void qe_db_set_service_ops(const qestore_service_ops_t *ops);

// ---- dispatch ---------------------------------------------------------------
// Installs the operations of BACKEND_TC, BACKEND_LEVELDB or (with service
// operations set) BACKEND_SERVICE; any other kind leaves them as they are.
void qe_db_setbackend(backend_t kind);
// Resolves BACKEND_QE (else BACKEND, else LevelDB) and installs it: 0, or
// -1 with a CRITICAL line when the value is refused or names a SERVICE
// section the service operations cannot use: start-up stops.
int qe_db_select(dynconf3_t *dc3);
// Makes the service of that SERVICE section the store (BACKEND_SERVICE): 0;
// -1 with a CRITICAL line without service operations or without such a
// service. A null section changes nothing (0).
int qe_db_use_service(conf_section_t *service);
// 1 while the queues are held in memory (every local back end), 0 while a
// storage service holds them.
int qe_db_queue_internally(void);
// The service hooks: the next entry for the match's instance and user (null
// without one), an entry handed back to the service (freed without removing
// its stored copy; nothing without a service), the service's count of a
// connector's entries (0 without one).
QE *qe_db_next(qe_match_t *match);
// The storage service's search by the match's find criteria (nothing
// without a service: the local back ends hold every entry in the lists).
void qe_db_find(qe_match_t *match);
void qe_db_release(QE *qe);
int qe_db_queuesize(connector_t *connector);

// Each calls its back end; 0 when none is set.
int qe_db_init(void);
void qe_db_shutdown(void);
int qe_db_loadall(void);
// Every tick. No back end sets a clean-up step, so nothing happens.
void qe_db_cleanup(void);
// Writes every stored entry as a "<qe>" element; never writes a store.
int qe_export(FILE *fp);

// Gives an entry without id text the next message id: 0, or -1 (logged)
// when the sequence could not make it durable; an entry with an id keeps it.
int qe_db_getid(QE *qe);
// 0 for a QE_FLAG_NOSTORE entry (nothing written); -1 without a back end
// (nothing is kept); otherwise the back end's result: 0 with its stored flag set, or -1 with an
// ERROR line and no flag. qebuf is scratch space (null: a buffer whose first
// 4096 bytes are on the stack).
int qe_db_save(connector_t *connector, QE *qe, vbuf_t *qebuf);
// What qe_db_save_async calls once the save ended: result 0 with the stored
// flag set, or -1 with its ERROR line logged and no flag. It runs on the
// store's own thread, saves in the order their groups were written.
typedef void (*qe_saved_func_t)(QE *qe, int result, void *arg);
// A save of a new entry that does not block the caller while its group is
// synced: 1 once started (done follows exactly once; the entry is the
// caller's to keep untouched until then); 0 when it cannot be saved this
// way (stored before, never stored, no local back end: save it with
// qe_db_save); -1 (logged, done not called) when the store is closed.
int qe_db_save_async(connector_t *connector, QE *qe, qe_saved_func_t done, void *arg);
// Runs on the store's thread after the done calls of each group written
// together, so that a caller can finish what they gathered at once. Set
// before the first save whose done call relies on it.
void qe_db_set_after_saves(void (*after)(void));
// 1 when a back end (or a caller's operations) can save entries, else 0:
// without one every queue is in memory only by design.
int qe_db_can_save(void);
// Removes the stored copy of an entry carrying a stored flag (0x2, 0x100,
// 0x400); 0 for any other entry or without a back end; -1 when it failed.
int qe_db_remove(QE *qe);
// Removes the stored copy of the entry with that id, after a sync of the
// companion stores (a removal held back by QE_REMOVE_HELD): 0 once queued;
// -1 without a local back end or once the store is closed.
int qe_db_remove_id(const char *id);
// ---- the stop -------------------------------------------------------------
// One entry the stop keeps for the next start: the connector whose queue
// holds it (its record names it; null: the orphan queue) and, once
// qe_db_keep returned, its result: 0 the store holds it as it is now (or it
// is never stored, QE_FLAG_NOSTORE); 1 its write failed and the store holds
// the record it had before (the next start reads that once); -1 the store
// holds no record of it (the caller keeps it elsewhere).
struct qe_db_keep_t {
    connector_t *connector;
    QE *qe;
    int result;
};
// Bytes of records the stop writes with one synced write of a local back
// end, at most (an entry larger than that is written alone).
constexpr size_t QE_DB_KEEP_BYTES = 16u << 20;
// Makes the store hold every entry of keep as it is now. An entry whose
// record, packed now, is the one last written or read for it (same hash),
// and which is still stored, is left alone; the others are written
// together, through a local back end with one synced write per
// QE_DB_KEEP_BYTES after every write queued before, to a storage service or
// a caller's operations one by one. A local store that could not write a
// record nobody waited for (a full disk) trusts no hash: every entry is
// written. Returns the number of entries with result -1 (a failed write is
// logged).
int qe_db_keep(qe_db_keep_t *keep, int count);
// The hash that QE::record_hash keeps of a record (never 0).
uint64_t qe_db_record_hash(const char *record, size_t len);
// ---- entries a start reads from elsewhere ---------------------------------
// A start reads the legacy queue file (queues.dat) before the store. An
// entry of that file whose id the store also holds a record of is queued
// from the file: the stop writes an entry there only when the store could
// not take it, so a record the store holds under its id is an earlier one.
// The stored flags of the records the local back end holds under the id
// (0: none, or no local back end): the entry read from the file takes
// them, so that its removal removes those records, also when its own save
// failed, and the stop writes over them.
int32_t qe_db_stored_flags(const char *id);
// The next qe_db_loadall passes over the record of that id: its entry is
// queued already. The load (or a close) forgets the ids it was given.
void qe_db_pass_over(const char *id);

// The record of an entry into qebuf (emptied first; null: a buffer whose
// first 4096 bytes are on the stack), then func(connector, qe, qebuf): its
// result, or -1 (nothing stored) for an entry without id.
int qe_db_pack_and_store(connector_t *connector, QE *qe, vbuf_t *qebuf, qe_store_func_t func);
// The record of an entry into qebuf (emptied first).
void qe_db_pack_record(connector_t *connector, QE *qe, vbuf_t *qebuf);
// A stored value into a new entry dated now (hold-until), the connector name
// into connectorname (emptied first; may be null); null when the value is no
// record or an option fails to decode. The id is not set (it is the key).
QE *qe_db_unpack_qe(const char *value, int valuelen, time_t now, vbuf_t *connectorname);
// Decodes a record, sets its id from the key, adds flags and hands the entry
// to func: 0, or -1 (func not called) when the value does not decode.
int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_load_func_t func, void *arg, int flags);

// ---- Tokyo Cabinet back end (qe.hdb) -----------------------------------------
int qe_tc_init2(int flags);
int qe_tc_init(void);
void qe_tc_shutdown(void);
int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *qebuf);
int qe_tc_save_async(connector_t *connector, QE *qe, qe_saved_func_t done, void *arg);
int qe_tc_remove(QE *qe);
// after_sync: the removal follows a sync of the companion stores
// (qe_group_remove).
int qe_tc_remove2(QE *qe, int after_sync);
int qe_tc_remove_id(const char *id);
// Every record through func with QE_FLAG_TC_STORED. With repair set, a file
// holding undecodable records is rebuilt (see above); 0, or -1 when that
// failed. func null: connector_load_one.
int qe_tc_loadall_with(qe_load_func_t func, void *arg, int repair);
int qe_tc_loadall(void);
int qe_tc_export(FILE *fp);
// QE_FLAG_TC_STORED when qe.hdb holds a record under the id, else 0.
int32_t qe_tc_stored_flags(const char *id);
// Deletes qe.hdb when it holds no record; 1 when deleted.
int qe_tc_remove_if_empty(void);
// Records in qe.hdb (-1 when it is not open).
int64_t qe_tc_count(void);

// ---- LevelDB back end ("qe") ---------------------------------------------------
int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *qebuf);
int qe_leveldb_save_async(connector_t *connector, QE *qe, qe_saved_func_t done, void *arg);
int qe_leveldb_remove(QE *qe);
int qe_leveldb_remove2(QE *qe, int after_sync);
int qe_leveldb_remove_id(const char *id);
int qe_leveldb_loadall_with(qe_load_func_t func, void *arg);
int qe_leveldb_loadall(void);
int qe_leveldb_export(FILE *fp);
// QE_FLAG_LEVELDB_STORED and QE_FLAG_TC_STORED (the older qe.hdb) for the
// records held under the id.
int32_t qe_leveldb_stored_flags(const char *id);

}  // extern "C"

// What a local back end writes for qe_db_keep: records under their keys in
// one synced write after every write queued before; 0, or -1 with the
// reason in err (none of them written).
struct qe_group_op_t;
int qe_tc_write_records(const qe_group_op_t *ops, size_t count, std::string *err);
int qe_leveldb_write_records(const qe_group_op_t *ops, size_t count, std::string *err);
// A back end could not write a record nobody waited for (a save of an
// entry stored before): that entry's hash may name a record the store does
// not hold, so qe_db_keep trusts no hash until the store is opened again.
void qe_db_note_lost_writes(void);
bool qe_db_records_unsure(void);
// True when a load is to pass over the record of that key (qe_db_pass_over).
bool qe_db_passes_over(const char *key, size_t keylen);
