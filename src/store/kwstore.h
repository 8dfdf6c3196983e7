// kwstore: the keyword store, which maps a client's original addresses and
// reference (MESSAGEIDIN) to the gateway's message id and, once the SMS
// centre accepted the message, to the SMS centre's id, so that a client can
// query or cancel a message by the identifiers it knows. Entries are grouped
// in one record per address pair ("<source>-<dest>", or the destination
// alone for CIMD2), each entry with the user that submitted it.
//
// Two back ends (BACKEND_KWSTORE): rotating Tokyo Cabinet files
// kwstore-1.hdb, kwstore-2.hdb ... in the spool directory, or the LevelDB
// store "kwstore". Lock order (Tokyo Cabinet): lock, then lock_other; the
// LevelDB read-modify-write of a record runs under lock.
//
// The entry points that take an instance (kwstore_add, _get, _query,
// _remove) are the connector core's (core/receipt/kwstorecc.cpp): they need the
// instance's protocol, user and queues.
#pragma once

#include <ctime>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "store/backend.h"

struct dynconf3_t;
struct connector_t;
struct connectorchild_t;
struct QE;

extern "C" {

struct kwentry_t {
    int dlr;           // DLR option value; 0 when the message has none
    time_t expire_at;  // in memory only
    time_t sent_at;    // seconds; stored
    vbuf_t key;        // the record key the entry belongs to
    char *source_in;   // owned or null (not set by the store)
    char *dest_in;
    char *source_out;  // as sent to the SMS centre
    char *dest_out;
    char *kw;       // the client's reference (MESSAGEIDIN)
    char *kw_out;   // the SMS centre's message id
    vbuf_t qeid_s;  // the gateway's message id
    char *user;     // the submitting user; null when the session had none
};

// Commands of the record walk.
enum kwstore_process_op_t : int {
    PROCESS_UPDATE = 1,
    PROCESS_REMOVE = 2,
    PROCESS_GET = 3,
};

constexpr int KWSTORE_DEFAULT_EXPIRES = 259200;
constexpr long long KWSTORE_DEFAULT_ROTATE_SIZE = 536870912;
constexpr int KWSTORE_DEFAULT_ROTATE_COUNT = 5;

kwentry_t *kwentry_create(void);
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
// Key, id, reference, outgoing addresses, SMS-centre id, user and sent_at
// (not dlr), with a fresh expire_at.
kwentry_t *kwentry_clone(const kwentry_t *orig);
void kwentry_free(kwentry_t *entry);
void kwentry_free_void(void *entry);

// ---- entry points of the connector core (core/receipt/kwstorecc.cpp) -------------
// Stores an entry for the message: without kw_out a new one (cc the
// incoming instance), with kw_out the SMS centre's id replacing the entry of
// the same gateway id and reference (cc null). 0 stored; 1 not stored by
// design (no addresses to file it under, KWSTORE_MAXENTRIES reached); -1
// when the store could not write it (a full disk) or, with kw_out, when the
// message's first add was not stored.
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out);
// A new list of kwentry_t (kwentry_free_void) of the entries under the
// addresses with that reference (all of them without one) that cc's user
// submitted (every one for an administrator or without an instance), or
// null.
pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in);
// References (char *, freed by the list) of cc's user's entries still in the
// gateway, or null; entries that reached the SMS centre go to *forwarded as
// dlr_messageinfo_t (when forwarded is given). With deleteit the queued
// messages are deleted.
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit);
// The entry of a message that is finished for good: entries leave the store
// only with their file or by age, so nothing happens.
void kwstore_remove(connector_t *connector, const char *sourceaddr, const char *destaddr,
                    const char *messageidin);

// ---- the store ---------------------------------------------------------------
// 3 (Tokyo Cabinet) or 4 (LevelDB) fill the back-end slots; any other kind
// empties them (an add then reports success, a get finds nothing).
void kwstore_db_setbackend(backend_t kind);
// The back end's init: 0, or -1 when the LevelDB store cannot be opened. A
// current Tokyo Cabinet file that cannot be opened ends the daemon (exit 1).
int kwstore_init(void);
void kwstore_shutdown(void);
// KWSTORE_EXPIRES, KWSTORE_MAXENTRIES, then the back end's refresh
// (KWSTORE_ROTATE_SIZE).
void kwstore_refresh(dynconf3_t *dc3);
// The expiry pass: LevelDB drops entries older than KWSTORE_EXPIRES.
void kwstore_db_expire(void);
// 1 when the store is open (the LevelDB database, or kwstore-1.hdb).
int kwstore_is_open(void);

// The back end's add of a built entry (kw_out null: a new entry; else the
// SMS-centre update): 0, 1 (KWSTORE_MAXENTRIES reached: not stored) or -1 (the
// write failed). Get: entries of the key with the reference,
// or all of them (null).
int kwstore_db_add(kwentry_t *entry);
pbuf_t *kwstore_db_get(const vbuf_t *key, const char *kw_in);

// The record key into key (emptied first): "<source>-<dest>", or dest alone
// without use_source; 0, or -1 when a needed address is missing.
int kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source);
// The record walk both back ends share, on one open file or database: 1
// when an entry with the reference kw_in was found. UPDATE puts kwentry_in
// in place of the entry with that reference and gateway id; REMOVE drops
// the entries with the reference (all without one); GET appends clones to
// *found (created when null). A changed record is written back (an empty
// value deletes it). Entries older than KWSTORE_EXPIRES are dropped on a
// LevelDB rewrite.
int kwstore_process_record(void *db, int cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **found);
// The back end's read (a new list, or null) and write of one record.
pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key);
int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value);

// The value syntax of KWSTORE_ROTATE_SIZE: 0 with size and count, -1 (both
// untouched) for a value that does not parse.
int kwstore_parse_rotate_size(const char *value, long long *size, int *count);
// Settings in force (tests).
long long kwstore_get_rotate_size(void);
int kwstore_get_rotate_count(void);
int kwstore_get_expires(void);
int kwstore_get_maxentries(void);
// Rotates the Tokyo Cabinet files now (the size check skipped); 0 or -1.
int kwstore_tc_rotate_now(void);
// Seconds between rotation checks (5) and between LevelDB expiry walks (600).
struct kwstore_timing_t {
    int rotate_check_s;
    int expire_walk_s;
};
extern kwstore_timing_t kwstore_timing;

}  // extern "C"

// Log texts of this module.
namespace kwstore_msg {
constexpr const char *ADD_ENTER =
    "%s: source %s dest %s kw %s source_out %s dest_out %s kw_out %s\n";
constexpr const char *ADD_EXIT =
    "%s: exit with ret %d for qe %s source %s => %s, dest %s => %s, kw %s => %s\n";
constexpr const char *WALK_ENTER = "%s: enter cmd=%d key=%s kw_in=%s db %p\n";
constexpr const char *WALK_READ_FAILED = "%s: could not read entries for key %s\n";
constexpr const char *WALK_COUNT = "%s: %d entries for key %s\n";
constexpr const char *WALK_LARGE = "%s: large kwentries for key %s, size=%d\n";
constexpr const char *XMSIZ_FAILED = "%s: could not init kwstore with xmsiz %d\n";
constexpr const char *XMSIZ_OK = "%s: opened kwstore with xmsiz %d\n";
constexpr const char *REOPEN_FAILED = "%s: could not reopen kwstore, will now exit!\n";
constexpr const char *MAXENTRIES = "%s: already %d records for key %s, new entry ignored\n";
constexpr const char *PUTCAT_FAILED = "%s: putcat failed for key=%s with error %d\n";
constexpr const char *NO_UPDATE_FIRST = "%s: no update in first, continuing\n";
constexpr const char *OPEN_FAILED = "%s: open %s, failed\n";
constexpr const char *UPDATE_IN = "%s: update in %d ok\n";
constexpr const char *ROTATE_EXCEEDED = "%s: rotate_size exceeded\n";
constexpr const char *WILL_ROTATE = "%s: will rotate\n";
constexpr const char *ROTATESIZE = "%s: rotatesize %lld, count %d\n";
constexpr const char *CLOSING = "%s: closing db %p\n";
constexpr const char *EXPIRES = "%s: expires %d\n";
constexpr const char *BAD_ROTATE = "%s: KWSTORE_ROTATE_SIZE `%s' is not a size, keeping %lld:%d\n";
constexpr const char *LDB_OPEN_FAILED = "%s: could not open the keyword store, will now exit!\n";
constexpr const char *GET = "%s: source %s dest %s kw %s: %d entries\n";
constexpr const char *QUERY = "%s: source %s dest %s kw %s deleteit %d\n";
constexpr const char *QUERY_FOUND = "%s: found %d in queue, %d forwarded\n";
constexpr const char *REMOVE = "%s: source %s dest %s kw %s\n";
constexpr const char *EXPIRED = "%s: %d entries older than %d s dropped\n";
}  // namespace kwstore_msg
