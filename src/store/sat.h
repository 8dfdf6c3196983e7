// sat: source-address translation. A connector with a creating pool sends a
// message from one of the pool's addresses instead of the sender's, and
// records the mapping (sender, pool address, correspondent) as an entry; a
// reply addressed to a pool address is looked up and sent back to the
// original sender.
//
// Pools come from SATPOOL sections and live until shutdown: a refresh
// changes their flags and lifetime, never their addresses, and never
// removes one, so connectors keep plain pointers to them.
//
// Each pool indexes its entries (satindex.cpp): one list per destination key
// (the destination address, or "x" with IGNORE_DESTADDR), a map from
// "source/destkey" and one from "pooladdress/destkey" to the entry, and two
// lists ordered by expiry (the pool's and the destination's). The entries
// are kept across restarts in the Tokyo Cabinet file sat.hdb or the LevelDB
// "sat" (satstore.cpp), keyed by a random 16-byte id.
//
// Lock order: a pool's lock, then one of its lists' lock, then the store
// lock of sat.hdb. Create, restore, expiry and persist hold the pool lock
// throughout.
//
// The store is below the connectors: what the rewriting needs of an
// instance (its pools, its name for log lines, the user's ROUTESAT) comes
// through sat_hooks, which the connector core fills at static
// initialisation. Unfilled, an instance has no pools.
#pragma once

#include <tcutil.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/vbuftype.h"
#include "store/backend.h"

struct mutex_t;
struct pbuf_t;
struct dynconf3_t;
struct conf_section_t;
struct connectorchild_t;
struct QE;

// Pool flags (SATPOOL keys).
constexpr int SATPOOL_THREADED = 0x1;
constexpr int SATPOOL_QUOTEDREPLY = 0x2;
constexpr int SATPOOL_IGNORE_DESTADDR = 0x4;
constexpr int SATPOOL_RANDOM = 0x8;
constexpr int SATPOOL_SOFTFAIL = 0x10;

// Entry flags.
constexpr int SATENTRY_SPOOLFILE = 0x1;  // read from a legacy spool file
constexpr int SATENTRY_IN_TC = 0x2;      // stored in sat.hdb
constexpr int SATENTRY_IN_LEVELDB = 0x4;

constexpr int SAT_UUID_SIZE = 16;
constexpr int SATPOOL_DEFAULT_EXPIRE_MINUTES = 4320;
// A range gives at most this many addresses.
constexpr long long SATPOOL_MAX_RANGE = 1000000;
// Result of a send that found no address.
constexpr int SAT_RC_BUSY = 17;
// Results of a reply lookup.
constexpr int SAT_RC_NO_ENTRY = 8;          // correspondent known, pool address not
constexpr int SAT_RC_NO_CORRESPONDENT = 9;  // no entry at all for the correspondent

// Texts of the module, verbatim.
#define SAT_MSG_CREATING_LIST "%s: creating SAT pool list\n"
#define SAT_MSG_RETURNING "%s: returning %d\n"
#define SAT_MSG_NOT_FOUND "%s: did not find SAT pool `%s'\n"
#define SAT_MSG_USES_ADDRESS "%s: satpool %s uses address %s\n"
#define SAT_MSG_RANGE "%s: Range from `%s' to `%s'\n"
#define SAT_MSG_RANGE_LENGTHS "%s: Range limits %s and %s has different lengths, ignored!\n"
#define SAT_MSG_SINGLETON "%s: satpool %s has a singleton range (%s)\n"
#define SAT_MSG_LARGE_RANGE \
    "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n"
#define SAT_MSG_CREATING_POOL "%s: creating SAT pool %s\n"
#define SAT_MSG_POOL_AT "%s: pool at %p\n"
#define SAT_MSG_INVALID_RANGE "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n"
#define SAT_MSG_FIRST_LAST "%s: got first `%s' last `%s'\n"
#define SAT_MSG_NO_USABLE_RANGE "%s: %s pool %s has no usable address range\n"
#define SAT_MSG_LOOKING_DEST "%s: %s looking for sessions for destaddr `%s'\n"
#define SAT_MSG_SAVING_DESTADDR "%s: %s saving destaddr %s\n"
#define SAT_MSG_REPLIES_ROUTED "%s: %s replies will be routed to `%s'\n"
#define SAT_MSG_SETTING_FIELD "%s: %s entry %s `%s'\n"
#define SAT_MSG_LOOKING_SOURCE \
    "%s: %s looking for sessions for source `%s' destination `%s' in pool %s\n"
#define SAT_MSG_NOT_IN_POOL "%s: %s did not find %s in pool %s\n"
#define SAT_MSG_REPLACING_DEST "%s: %s replacing destaddr with %s\n"
#define SAT_MSG_REPLACING_SOURCE "%s: %s replacing sourceaddr with `%s'\n"
#define SAT_MSG_SETTING "%s: %s setting %s to `%s'\n"
#define SAT_MSG_LOADED_DB "loaded SAT entry from the database"
#define SAT_MSG_LOADED_FILE "loaded SAT entry"
#define SAT_MSG_EXPIRED_RECORD "%s: ignoring SAT record that expired at %lld, now %lld\n"
#define SAT_MSG_OLD_RECORD "%s: ignoring old SAT record with address %s\n"
#define SAT_MSG_READ_LINE "%s: read: %s\n"
#define SAT_MSG_FILE_NO_POOL "%s: can't find SAT pool %s wanted in file %s\n"
#define SAT_MSG_FILE_OPEN "%s: could not open SAT entry file %s\n"
#define SAT_MSG_SAVING_POOLS "%s: saving %d SAT pools\n"
#define SAT_MSG_CLEAR_POOLS "%s: clear %d SAT pools\n"
#define SAT_MSG_EXPORT "%s: enter, %d pools\n"
// Index and stores.
#define SAT_MSG_NEW_LIST "%s: %s create new satlist for %s\n"
#define SAT_MSG_LOOKING_EXISTING "%s: %s looking for existing session with %s in list at %p\n"
#define SAT_MSG_USING_EXISTING "%s: %s using existing session as %s\n"
#define SAT_MSG_CREATE_NEW "%s: %s create new satentry for source `%s' and destination `%s'\n"
#define SAT_MSG_NO_ADDRESS \
    "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n"
#define SAT_MSG_FIRST_FREE "%s: %s looking for first free sat address to %s, range size = %d\n"
#define SAT_MSG_FOUND_ADDRESS "%s: %s found sat address %s on attempt %d\n"
#define SAT_MSG_INTERNAL_ERROR "%s: %s internal error, vornd must be restarted"
#define SAT_MSG_TEMPORARY "%s: %s using temporary address %s\n"
#define SAT_MSG_NO_SESSION_SOURCE "%s: %s session with source `%s' not found in pool `%s'\n"
#define SAT_MSG_NO_SESSION_DEST "%s: %s session with destination `%s' not found\n"
#define SAT_MSG_FOUND_ENTRY                                                                   \
    "%s: %s found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' username " \
    "`%s'\n"
#define SAT_MSG_EXPIRE_POOL "%s: expire from SAT pool %s with list size %d\n"
#define SAT_MSG_EXPIRE_IN \
    "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n"
#define SAT_MSG_NO_MORE "%s: no more entries in list_expires, list size %d\n"
#define SAT_MSG_LIST_EMPTY "%s: list for addr `%s' is now empty\n"
#define SAT_MSG_REMOVING_LISTS "%s: removing %d empty satlist entries\n"
#define SAT_MSG_DUPLICATE "%s: read duplicate mapping from %s to %s\n"
#define SAT_MSG_NOT_SAVED "%s: could not save sat from `%s' to `%s'\n"
#define SAT_MSG_NOT_REMOVED "%s: could not remove sat\n"
#define SAT_MSG_USING_FILENAME "%s: using filename %s\n"
#define SAT_MSG_ENTER "%s: enter\n"
#define SAT_MSG_LDB_SAVE "%s: save entry from `%s' to `%s' with %d bytes of data\n"
#define SAT_MSG_LDB_REMOVE "%s: remove entry\n"
#define SAT_MSG_LDB_SHUTDOWN "%s: enter with db at %p\n"
#define SAT_MSG_BAD_KEY "%s: dropping SAT record with a key of %d bytes\n"

struct satlist_t;
struct satentry_t;

// Orders entries by expiry, then by identity, so two entries never compare
// equal.
struct satentry_expire_less {
    bool operator()(const satentry_t *a, const satentry_t *b) const;
};
typedef std::set<satentry_t *, satentry_expire_less> satexpires_t;
typedef satexpires_t::iterator satexpires_pos_t;

extern "C" {

struct satentry_t {
    int id;                   // nonzero: came from an XML import
    int flags;                // SATENTRY_*
    int origmessage_charset;  // character code of the quoted text's source
    time_t expire;            // absolute expiry, seconds
    satlist_t *list;          // the list that holds the entry, null outside the index
    // Byte buffers, owned, null until set.
    vbuf_t *sourceaddr;
    vbuf_t *sat_sourceaddr;
    vbuf_t *reference;
    vbuf_t *username;
    vbuf_t *route;
    vbuf_t *messageid;
    vbuf_t *references;
    vbuf_t *origmessage;
    vbuf_t *sourcefullname;
    vbuf_t *destfullname;
    vbuf_t *subject;
    vbuf_t *destaddr;
    vbuf_t *filename;  // the legacy spool file of the entry
    void *dirinfo;     // its spool-directory node, not owned
    int has_uuid;
    unsigned char uuid[SAT_UUID_SIZE];
    // Its places in the pool's and the list's expiry sets while it is in
    // both, so taking it out costs no search.
    satexpires_pos_t pool_pos, list_pos;
};

satentry_t *satentry_create(void);
void satentry_free(satentry_t *entry);

}  // extern "C"

struct satpool_t {
    int flags;   // SATPOOL_*; set by every refresh
    int expire;  // entry lifetime in seconds; set by every refresh
    std::string name;
    std::string first_address, last_address;  // smallest and largest in byte order
    // The addresses in search order (sorted, or shuffled with RANDOM) and a
    // sorted copy for membership. Set once, at creation.
    std::vector<std::string> addresses;
    std::vector<std::string> sorted;
    mutex_t *lock;
    // Guarded by lock.
    std::map<std::string, satlist_t *> entries;  // destination key -> list, owned
    TCMAP *source_map;                           // "source/destkey" -> satentry_t*
    TCMAP *sat_map;                              // "pooladdress/destkey" -> satentry_t*
    satexpires_t list_expires;
};

struct satlist_t {
    int current;  // position in the pool's addresses where the next search starts
    satpool_t *pool;
    std::string destaddr;       // the destination key
    satexpires_t list_expires;  // owns its entries
    mutex_t *lock;
};

// A reply lookup.
struct satinfo_t {
    connectorchild_t *cc;
    QE *qe;
    vbuf_t *sourceaddr, *destaddr;  // the buffers being rewritten
    int rc;
};

// A walk over all entries (persist).
struct satarg_t {
    int format;  // 0 save, 1 XML
    FILE *fp;
    time_t now;
    const char *poolname;
};

// What the rewriting asks of the connector core.
struct sat_hooks_t {
    // "(name,instance)" of an instance, for its log lines.
    const char *(*nameno)(connectorchild_t *cc);
    // The creating pool: incoming, the logged-in user's, else SATPOOL_CREATE_IN;
    // outgoing, SATPOOL_CREATE. Null: none.
    satpool_t *(*create_pool)(connectorchild_t *cc, int incoming);
    // Appends the lookup pools (SATPOOL_LOOKUP_IN incoming, SATPOOL_LOOKUP
    // outgoing) in order to out; an unknown name is a null item.
    void (*lookup_pools)(connectorchild_t *cc, int incoming, std::vector<satpool_t *> *out);
    // The logged-in user's ROUTESAT into out (left empty when none).
    void (*user_routesat)(connectorchild_t *cc, vbuf_t *out);
};
extern sat_hooks_t sat_hooks;

extern "C" {

// ---- pools (satpool.cpp) ----
// Applies every SATPOOL section; the first call creates the pool list and,
// with init_db, opens the store. 0, or -1 when a section has no address or
// the store does not open.
int satpool_createall(dynconf3_t *dc3, int init_db);
// Creates (or, when it exists, updates flags and lifetime of) one pool; 0 or -1.
int satpool_createone(const char *name, conf_section_t *section);
// Adds the addresses an ADDRESSRANGE gives to the pool's search list (not
// sorted); returns how many were added.
int satpool_setaddresses(satpool_t *pool, const char *addressrange);
satpool_t *satpool_find(const char *name);
satpool_t *satpool_find_silently(const char *name);
// True only for an address that is one of the pool's addresses.
int satpool_contains(const satpool_t *pool, const char *address);
int satpool_size(const satpool_t *pool);
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
// The longest entry lifetime of all pools, in seconds: how long a legacy
// spool file of an entry can matter.
int satpools_largest_expire(void);

// ---- rewriting ----
// A message's addresses as it is received (incoming 1) or sent (0). Each
// answers 0, or the result code that refuses it.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
// Fills an entry from the message being sent (destaddr: the destination as
// the caller has it).
void satentry_populate_from_qe(connectorchild_t *cc, satentry_t *entry, QE *qe, satpool_t *pool,
                               int incoming, const vbuf_t *destaddr);
// Rewrites a reply from its entry: pool-address side and correspondent side.
void satentry_copy_to_qe(connectorchild_t *cc, satentry_t *entry, QE *qe, vbuf_t *pooladdr,
                         vbuf_t *correspondent, int is_dlr);

// ---- loading ----
// A stored record; 0, or -1 when it is not taken (the caller's store then
// drops it).
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now);
// Takes the entry over in every case: 0 when it entered the index, -1 when it
// was freed.
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now);
int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *entry, time_t now);
// A legacy spool file of the pool's directory; the file is deleted.
int satentry_load(satpool_t *pool, const char *name, time_t now);

// ---- life cycle ----
void satpools_expire(void);
void satpools_persistall(void);
void satpools_shutdown(void);
void satpools_free(void);
int sat_export(FILE *fp);
// One entry as a <sat> element.
void sat_persist_xml(FILE *fp, const char *poolname, const char *destaddr, const satentry_t *entry);

// ---- index (satindex.cpp) ----
// destaddr is the destination key; for restore, sourceaddr the
// correspondent key. Create and restore take the pool lock.
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const char *destkey, const vbuf_t *destaddr, int incoming);
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, vbuf_t *pooladdr,
                    vbuf_t *correspondent, const char *correspondent_key, int is_dlr);
int sat_db_add_if_new(satpool_t *pool, const char *destaddr, satentry_t *entry);
void sat_db_expire(time_t now);
void sat_db_persist(satarg_t *arg);
void sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);
// The list of a destination key with its lock held, created when createit;
// null when missing. Call with the pool lock held.
satlist_t *satpool_getlist(satpool_t *pool, const char *addr, int createit);
int satlist_size(const satlist_t *list);
// Removes the entry from the index and its records; satentry_expire also frees it.
void satentry_remove(satentry_t *entry, int fromexpire);
void satentry_expire(satentry_t *entry);
// Entries of the pool in the index (its expiry list).
int satpool_entries(satpool_t *pool);

// ---- stores (satstore.cpp) ----
void sat_db_setbackend(backend_t kind);
int sat_db_init(void);
int sat_db_loadall(void);
void sat_db_shutdown(void);
// Saves the entry (a new uuid on its first save); 0 or -1.
int sat_db_save(satentry_t *entry);
// Saves the entry unless the current store already holds it.
int sat_db_save_if_needed(satentry_t *entry);
// Deletes the entry's records.
void sat_db_remove_entry(satentry_t *entry);

// The pool's name (for listings).
const char *satpool_get_name(const satpool_t *pool);

}  // extern "C"
