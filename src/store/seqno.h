// seqno: the message-id generator.
//
// id = NODEID x 10^15 + a counter (1 .. 999999999999999); its text is the
// decimal number or, with UUID confirmed, a random UUID. The counter file
// "seqno2" in the spool directory holds a bound at least as large as every id
// handed out, written and synced once per IDWINDOW ids, so after any restart
// (even kill -9) new ids are larger than every id given before. Its line is
// the bound in decimal, a blank and the CRC-32 of that text in 8 hex digits
// (a bare number and newline, the older form, is still read). An id is
// never handed out unless that bound is on disk: a failed write or sync fails
// the call, and start-up fails when the file cannot be opened, does not
// start with a number, or its number is cut short or fails its check (only
// --seqno overrides that). The file carries a record lock while open: a run
// that finds it held by another process (a --verify beside the running
// daemon) reads it but writes nothing and hands out no id. The daemon
// claims the lock before its first log line (qe_seqno_claim). The stores' loaders report the ids
// they find, and the counter goes on above the highest of this node. Older counter stores (LevelDB
// "seqno", seqno.hdb, the plain files "seqno") are read only when the counter file is empty, and
// the files among them are deleted only after seqno2 holds a value as large, synced.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "store/backend.h"

constexpr int64_t SEQNO_NODE_FACTOR = 1000000000000000LL;  // 10^15
constexpr int64_t SEQNO_COUNTER_MAX = 999999999999999LL;
constexpr int SEQNO_MAX_NODEID = 8999;
constexpr int SEQNO_UUID_MIN_SCHEMA = 46;
constexpr int SEQNO_TEXT_SIZE = 37;  // room an id text needs, NUL included
// The most ids one sync of the group commit reserves ahead.
constexpr int64_t SEQNO_RESERVE_MAX = 100000;

#define SEQNO_FILE "seqno2"
#define SEQNO_MSG_NODEID_HIGH "%s: NODEID can not be higher than 8999 => value %d ignored\n"
#define SEQNO_MSG_READ "%s: read seqno %ld from file `%s'\n"
#define SEQNO_MSG_BAD_FILE "%s: counter file `%s' does not start with a number\n"
#define SEQNO_MSG_DAMAGED                                                                       \
    "%s: counter file `%s' is cut short or damaged (its check value does not match): the next " \
    "id is unknown. Start once with --seqno set above every id given before\n"
#define SEQNO_MSG_LOCKED                                                                    \
    "%s: counter file `%s' is locked by another process (is another vornd running on this " \
    "spool directory?): this run hands out no message id\n"
#define SEQNO_MSG_IN_USE "%s: no message id: counter file `%s' belongs to another process\n"
#define SEQNO_MSG_RAISED \
    "%s: id %ld found in a store is above the counter %ld: ids go on above it\n"
#define SEQNO_MSG_NO_FILE "%s: can't open counter file `%s': %s\n"
#define SEQNO_MSG_WRITE_FAILED "%s: can't write counter file `%s': %s\n"
#define SEQNO_MSG_RESTORED "%s: restored seqno %ld\n"
#define SEQNO_MSG_GOT_VALUE "%s: got value `%s' (length %d), current seqno is %ld\n"
#define SEQNO_MSG_GOT_FILE "%s: got seqno %ld from `%s'\n"
#define SEQNO_MSG_NODEID_SET "%s: NODEID set to %d\n"
#define SEQNO_MSG_NODEID_CHANGED "%s: NODEID changed from %d to %d\n"
#define SEQNO_MSG_NEXT "%s: next sequence no is %ld / 0x%04lx for node %d\n"
#define SEQNO_MSG_RETURN "%s: return id %ld / `%s'\n"
#define SEQNO_MSG_UUID_SCHEMA                                                                 \
    "%s: global option UUID requires database schema 46 or later, but the database has "      \
    "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is now " \
    "ignored."

extern "C" {

// Opens the sequence; backend is the resolved BACKEND_SEQNO (LevelDB makes
// the old LevelDB counter a source). 0, or -1 (start-up then stops with
// "Can't open the seqno database.").
int qe_seqno_init(dynconf3_t *dc3, backend_t backend);
// Confirms the UUID setting once the schema check has read the version of
// the DBPROFILE database (-1 when unknown): below 46 it is refused with a
// WARNING and ids stay numeric.
void qe_seqno_confirm_uuid(int schema);
// The next id at *idp and its text at idsp (SEQNO_TEXT_SIZE bytes); 0, or -1
// when the counter could not be made durable (no id is handed out).
int xgetseqno(int64_t *idp, char *idsp);
// A message id found in a store at start-up (its key text): a decimal id of
// this node above the counter raises the counter to it, so that no new
// message takes the id of a stored one after the counter file was cut short
// or lost (logged WARNING once). Other texts are ignored, and so is every
// id before qe_seqno_init.
void qe_seqno_note_id(const char *id, int len);
// The queue store's companion sync before a synced group write: reserves
// ids ahead when the last reserve runs low (nothing while another sync runs
// or before the rate is known). A failed write is logged; claims then sync
// for themselves.
void qe_seqno_group_sync(void);
// Writes of the counter file since qe_seqno_init (tests, benchmarks).
int64_t qe_seqno_syncs(void);
// Closes the counter file and frees the state; the file keeps its bound.
void qe_seqno_shutdown(void);
// 1 when qe_seqno_init found the counter file locked by another process (a
// daemon runs on the same spool directory), else 0.
int qe_seqno_in_use(void);
// For a daemon, before it writes its first line: locks the counter file of
// the spool directory and keeps it for qe_seqno_init, so that a second
// daemon on the same directory stops before it touches any file there. 0
// when this process has it (or when the file cannot be opened or locked at
// all: qe_seqno_init then says why); else another process holds it, and
// the result is that process's pid, or -1 when its pid cannot be known.
pid_t qe_seqno_claim(void);
// The checked NODEID of a configuration (0 when above 8999, logged).
int get_nodeid(dynconf3_t *dc3);
int qe_seqno_get_nodeid(dynconf3_t *dc3);

}  // extern "C"
