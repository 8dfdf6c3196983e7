// kwsession: keyword sessions. A routing entry that wins by keyword and has
// a session lifetime remembers its target for the pair (source, destination)
// of the message; later messages of that pair follow the same target without
// the keyword while the session lives, and each one renews it. The sessions
// live in one ordered set in memory and in a Tokyo Cabinet file or LevelDB
// database ("kwsession") across restarts; the legacy file "kwsessions.dat"
// and legacy spool files are imported once.
//
// Lock order: the set's lock (setlock in kwsession.cpp), then the Tokyo
// Cabinet file's mutex; the LevelDB handle's own lock is a leaf.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "foundation/vbuftype.h"
#include "message/routetarget.h"
#include "store/backend.h"

struct dirinfo_t;
struct kwsession_retired_t;

extern "C" {

// Store flags of a session.
constexpr int KWSESSION_F_SPOOLFILE = 0x1;  // a legacy spool file holds it
constexpr int KWSESSION_F_TC = 0x2;         // a record of the Tokyo Cabinet file
constexpr int KWSESSION_F_LEVELDB = 0x4;    // a record of the LevelDB database

struct kwsession_t {
    int id;        // always 0
    int lifetime;  // seconds
    int flags;     // KWSESSION_F_*
    // Routings holding the session now (kwsession_find to update/release);
    // never below 0. Changed atomically; the expiry pass and an expired
    // lookup free only a session nobody holds.
    int busy;
    time_t expires;         // wall clock; valid while now is not past it (atomic)
    routetarget_t *target;  // owned; replaced whole by a new keyword win
    dirinfo_t *dirinfo;     // legacy spool file: its directory, and its path
    char *filename;
    vbuf_t *sourceaddr;  // owned: the key of the session with destaddr
    vbuf_t *destaddr;
    uint8_t uuid[16];  // record key in both stores
    int has_uuid;
    // Routings using target now (kwsession_target_hold); a target replaced
    // while pinned waits on the retired list until its last user puts it.
    int target_pins;
    kwsession_retired_t *retired;
};

// ---- records -------------------------------------------------------------------
kwsession_t *kwsession_create0(void);
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr);
// Removes the session from its stores (by its flags) and frees it.
void kwsession_free(kwsession_t *session);
// Frees it; removes it from its stores only with removeit.
void kwsession_free2(kwsession_t *session, int removeit);

// ---- the set -------------------------------------------------------------------
// Creates the set and opens the store: 0, or the store's failure.
int kwsessions_init(void);
// Loads the store, then imports "kwsessions.dat" from VORNDIR; 0, or the
// store load's failure.
int kwsessions_load(void);
void kwsessions_expire(void);
// Without PERSISTFILES: saves every session and empties the set.
void kwsessions_flush(void);
// Frees every session (stores untouched) and the set.
void kwsessions_free(void);
void kwsessions_shutdown(void);
// Sessions in the set now.
int kwsessions_count(void);
// Inserts a loaded session; 0, or -1 when it was discarded (no connector)
// and freed.
int kwsessions_add_entry(kwsession_t *session);

// The valid session of the pair with a hold taken, or null.
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr);
// Creates or replaces the session of the pair with a copy of target.
void kwsession_add(const char *sourceaddr, const char *destaddr, routetarget_t *target,
                   int lifetime);
// Renews the expiry and gives back the hold of kwsession_find.
void kwsession_update(kwsession_t *session);
// Gives back a hold.
void kwsession_release(kwsession_t *session);
// Stores the session; 0 or -1.
int kwsession_save(kwsession_t *session);
// The session's current target, kept alive for the caller (who holds the
// session) until kwsession_target_put, even when a keyword win replaces it
// meanwhile.
routetarget_t *kwsession_target_hold(kwsession_t *session);
void kwsession_target_put(kwsession_t *session, routetarget_t *target);

// ---- stores ----------------------------------------------------------------------
// BACKEND_TC or BACKEND_LEVELDB; any other kind leaves the operations as
// they are (Tokyo Cabinet until the first call).
void kwsession_db_setbackend(backend_t kind);
int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_save(kwsession_t *session);
int kwsession_db_remove(kwsession_t *session);
int kwsession_db_loadall(void);
void kwsession_db_cleanup(void);
// Decodes a stored record into a session with the 16-byte key as its uuid
// and the store flag, and inserts it; 0 or -1.
int kwsession_db_add_from_data(const char *key, size_t keylen, const char *value, int valuelen,
                               int flags);

// ---- legacy files and export -------------------------------------------------------
// Imports one legacy spool file (found by the spool walk).
void kwsession_load(const char *path, dirinfo_t *dirinfo);
// Every session as a <keywordsession> element of the export file; 0.
int kwsession_export(FILE *fp);

// Wall clock of the sessions; tests set a fake one (null: the system's).
extern time_t (*kwsession_clock)(void);

}  // extern "C"

// Log texts of this module.
namespace kwsession_msg {
constexpr const char *NO_SESSIONS = "%s: We have no sessions at all yet!\n";
constexpr const char *FIND = "%s: source=%s dest=%s %d sessions active\n";
constexpr const char *EXPIRED = "%s: expired source=%s\n";
constexpr const char *FOUND = "%s: found valid session\n";
constexpr const char *NOT_FOUND = "%s: no valid session\n";
constexpr const char *ADD = "%s: source=%s dest=%s\n";
constexpr const char *UPDATE_EXISTING = "%s: Update an existing session for %s/%s\n";
constexpr const char *CREATE_NEW = "%s: Creating a new session for %s/%s\n";
constexpr const char *EXPIRED_COUNT = "%s: %d expired\n";
constexpr const char *LOADED = "%s: loaded %d records\n";
constexpr const char *NO_CONNECTORS = "%s: No connectors found, session %s -> %s discarded\n";
constexpr const char *STORING = "%s: storing session %s -> %s\n";
constexpr const char *FLUSHING = "%s: Flushing %d sessions.\n";
constexpr const char *CLEARING = "%s: Clearing all sessions\n";
constexpr const char *ENTER = "%s: enter\n";
constexpr const char *ENTER_DB = "%s: enter with db at %p\n";
constexpr const char *ENTER_UUID = "%s: enter uuid at %p\n";
constexpr const char *SAVE_ENTRY = "%s: save entry from %s to %s\n";
constexpr const char *SAVE_FAILED = "%s: could not save kwsession %.*s\n";
constexpr const char *REMOVE_FAILED = "%s: could not remove kwsession\n";
constexpr const char *BAD_RECORD = "%s: record of %d bytes does not decode, skipped\n";
constexpr const char *DAT_LOADING = "%s: Loading sessions from %s.\n";
constexpr const char *DAT_EXPIRED = "%s: expired %s -> %s, skipping\n";
constexpr const char *DAT_NO_CONNECTORS =
    "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n";
constexpr const char *DAT_KEPT = "%s: %s kept: %d imported sessions could not be saved\n";
constexpr const char *SPOOL_MISSING = "%s: could not open kwsession entry file %s\n";
constexpr const char *SPOOL_LOADING = "%s: loading kwsession entry from file %s\n";
constexpr const char *SPOOL_READ = "%s: read: %s\n";
constexpr const char *SPOOL_SETS = "%s: session %s -> %s sets key %d to %.*s\n";
constexpr const char *PROGRESS_DB = "loaded kwsession entry from the database";
constexpr const char *PROGRESS_SPOOL = "loaded keyword session";
}  // namespace kwsession_msg
