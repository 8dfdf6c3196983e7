// connectors: what start-up, refresh and shutdown ask of the connector core
// as a whole (every connector object, its instances, queues, orphans and
// state store).
//
// connector_createall and connector_reroute_if_needed are the section
// loader's (sessions/connload.h). The refresh pause, the gentle close, the
// shutdown order, force-closing and the release at shutdown are here, with
// what the start-up thread count and the refresh's profiling line read (the
// thread start is the session layer's, the total queue size the intake's).
//
// Pause: the refresh thread takes the refreshlock of every instance before
// it sets the pause bits, so a thread that reaches its safe point always
// finds the lock held; instance threads take refreshlock only at the safe
// point, after marking themselves paused. Incoming sessions and readers may
// keep running through a pause: they hold their own settings version and
// the registry is safe to read.
#pragma once

// Declared in upcalls.h, for the folders below this one: connector_gentleclose.
#include "core/connector/upcalls.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "foundation/pbuf.h"
#include "store/connstate.h"

#include <string>

struct dynconf3_t;
struct connector_t;
struct connectorchild_t;

// What the thread-count line needs to know of one instance.
struct connector_threadinfo_t {
    int has_protocol;  // 0: the instance runs no thread
    int smsc_reader;   // 1: an SMS-centre protocol with a reader thread of its own (no CSM)
};

extern "C" {

// Creates or updates one connector per CONNECTOR section, then the groups;
// 0, or 1 when testonly and a section has errors.
int connector_createall(dynconf3_t *dc3, int update, int testonly);
// How many CONNECTOR sections the last connector_createall on the calling
// thread refused (each kept its previous settings): a refresh that refused
// one has not fully taken effect, and its controller must say so.
int connector_createall_rejected(void);
// Starts the threads of every connector that has none and registers new
// listeners.
void connector_start_threads(void);
// Between refreshes: starts again, for every connector, the instances
// missing below its INSTANCES once one of its instances ended on its own
// (connector_restart_missing). Run by the main loop under the lock that
// keeps refreshes apart, and never once the stop has begun.
void connector_restart_instances(void);
// Ends all sessions gently; terminate 1 (shutdown) also makes the instance
// threads end. The initiator's instance is left out of the final wait.
void connector_gentlecloseall(int terminate, void *initiator);
// Why sessions are being closed gently, for the lines that tell the peers'
// operators: none, a refresh that closes the connections, or the stop.
enum connector_close_reason_t {
    CONNECTOR_CLOSE_NONE = 0,
    CONNECTOR_CLOSE_REFRESH = 1,
    CONNECTOR_CLOSE_STOP = 2
};
int connector_close_reason(void);
// Pauses every instance thread and reader at its safe point: 1 when all are
// parked (or only incoming ones remain), 0 otherwise. Every instance seen
// is appended to *children (made when null); the refreshlock of each paused
// one stays held until connector_unlockall, which must follow in any case.
int connector_lockall(void *initiator, pbuf_t **children);
// Releases what connector_lockall took for the instances in children and
// frees the list. A refresh's close ends here, not with the gentle close:
// outgoing instances connect again only once released (ct_outgoing_refreshing).
void connector_unlockall(void *initiator, pbuf_t *children);
// Signals and waits for all instance threads: incoming with PROXY, then
// outgoing, then the other incoming connectors.
void connector_shutdown(void);
// Non-zero when it signalled at least one connector of that type.
int connector_shutdownbytype(int type, int isproxy);
// Releases every ended instance and the per-run data of every connector.
void connectors_clear(void);
// 0 done, 5 null connector, unknown mode or no such instance. Mode 1 closes
// and keeps closed, 0 opens again, 2 bounces sessions (instance < 0: all, or
// only those of userName). The state is saved after modes 0, 1 and 2.
int connector_force_close(connector_t *connector, int mode, int instance, const char *userName);
// Removal tests of the pause; arg is unused.
int cc_testandclear(void *cc, void *arg);
int cc_testandclear_reader(void *cc, void *arg);
// Expires the entries of every connector queue (main loop; core/queue/queues.h).
void connector_checkexpire(void);
// Releases removed or force-closed connectors and reroutes their queues.
void connector_reroute_if_needed(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// --verify: checks the users of every connector not removed; 0.
int connector_verifyall(void);
// Calls func for every instance (INSTANCES of each) of every connector not
// removed by a refresh.
void connector_foreach_threadinfo(void (*func)(const connector_threadinfo_t *info, void *arg),
                                  void *arg);

// The name text of an instance ("(connector name,instance number)", its
// nameno), for log and profiling lines; "" for none.
const char *connector_instance_name(void *cc);

// Waits of the pause, gentle close and shutdown, shortened by tests.
struct connectors_timing_t {
    int pause_rounds;           // 45
    int pause_round_ms;         // 1000
    int close_first_ms;         // 100
    int close_ops_rounds;       // 50
    int close_round_ms;         // 100
    int close_idle_rounds;      // 200
    int gentleclose_secs;       // 9
    int gentleclose_round_ms;   // 250
    int shutdown_group_gap_ms;  // 100
    int shutdown_attempts;      // 60
    int shutdown_attempt_ms;    // 250
};
extern connectors_timing_t connectors_timing;

// --- state kept across restarts (connectorstate.cpp) -------------------------

// Saves the connector's FORCED_CLOSE bit (an open connector deletes its
// record); 0, or -1 when a store refused the write (logged at ERROR).
int connectorstate_save(connector_t *connector);
// Sets FORCED_CLOSE when the stored record says so; never clears it.
void connectorstate_load(connector_t *connector);
void connectorstate_from_connector(connectorstate_t *state, connector_t *connector);
void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state);

}  // extern "C"

// What a refresh could not take, as notes of one line each: a refused
// section ("S<TAB>section"), a users file with errors
// ("U<TAB>connector<TAB>file"), an incoming connector's ADDRESS that waits
// for the next start ("A<TAB>connector<TAB>listening<TAB>configured"), an
// incoming connector's listener that could not be opened
// ("N<TAB>connector<TAB>address<TAB>reason") and a line for the operator as
// it stands ("L<TAB>line"). Every path that refreshes a running daemon (its
// controllers, the HTTP and QSP administration) answers from them: any note
// makes its status 1.
inline constexpr char REFRESH_NOTE_SECTION = 'S';
inline constexpr char REFRESH_NOTE_USERS = 'U';
inline constexpr char REFRESH_NOTE_ADDRESS = 'A';
inline constexpr char REFRESH_NOTE_LISTENER = 'N';
inline constexpr char REFRESH_NOTE_LINE = 'L';
// The notes of the last connector_createall on the calling thread (a
// refresh runs its load on the thread that asked for it).
std::string connector_createall_notes();
// Adds a REFRESH_NOTE_LINE note to those notes, for what the refresh took
// only in part beyond its connector sections (call it after the last
// connector_createall of the refresh). Line breaks and NUL in line become
// blanks: a note is one line.
void connector_refresh_note_line(const std::string &line);
// Adds a REFRESH_NOTE_LISTENER note: the connector's listener on address
// could not be opened for reason. A start keeps its notes to itself, so it
// is called for a start's listeners too.
void connector_refresh_note_listener(const char *connector, const std::string &address,
                                     const char *reason);
// How many notes of that kind (REFRESH_NOTE_SECTION, _USERS, _LINE) notes
// holds.
int connector_refresh_notes_count(const std::string &notes, char kind);
// The notes of kinds other than a refused section or a users file (an
// address kept, a listener not opened, a line): what the controller counts
// as "lines".
int connector_refresh_notes_lines(const std::string &notes);
// Whether a refresh that refused `refused` sections, found errors in
// `users_failed` users files and noted `lines` lines (the counts of the
// whole refresh; notes may have been cut) left out anything the log and a
// check list as errors: all but the addresses of incoming connectors (one
// that moved, a listener that could not be opened), which its answer names
// whole and a check takes.
bool connector_refresh_found_errors(int refused, int users_failed, int lines,
                                    const std::string &notes);
// What a refresh answers: its own result when it failed, 1 when it took
// effect without everything in the notes, else 0.
int connector_refresh_status(int result, const std::string &notes);
// The operator's lines (each ending in a line break) for a refresh that
// refused `refused` sections, found errors in `users_failed` users files and
// noted `lines` lines of any other kind (connector_refresh_notes_lines);
// notes names them, and may name fewer when it had to be cut.
std::string connector_refresh_report(int refused, int users_failed, const std::string &notes,
                                     int lines);
// What one refresh of the running daemon came to: its own result (0: it
// took effect), the connector sections it refused and its notes, which say
// what it did not take or, when it failed, why (REFRESH_NOTE_LINE each).
struct refresh_outcome_t {
    int result = 0;
    int refused = 0;
    std::string notes;
};
// Runs the daemon's refresh (connector_services.refresh) on the calling
// thread, counting only its own notes. Every path that refreshes a running
// daemon runs it, so that each answers the same status and lines: the main
// loop for the controllers, and the HTTP and QSP administration (through
// connector_refresh_run).
refresh_outcome_t connector_refresh_outcome(int closeall, void *initiator);
// The same for a session: its status (connector_refresh_status) and, in
// *report, its lines (connector_refresh_report), each ending in a line break.
int connector_refresh_run(int closeall, void *initiator, std::string *report);

namespace connectors_msg {
// What a refresh that took effect reports it could not take.
constexpr const char *REFRESH_SECTIONS_REFUSED =
    "Server refreshed, but %d connector section(s) were refused and kept their previous "
    "settings.\n";
constexpr const char *REFRESH_SECTION_REFUSED = "Connector section %s was refused.\n";
constexpr const char *REFRESH_USERS_FILE_FAILED =
    "Server refreshed, but connector %s found errors in its users file %s.\n";
constexpr const char *REFRESH_ADDRESS_KEPT =
    "Server refreshed, but connector %s still listens on %s: its ADDRESS %s is taken at the next "
    "start.\n";
constexpr const char *REFRESH_LISTENER_FAILED =
    "Server refreshed, but connector %s can't listen on %s: %s.\n";
constexpr const char *REFRESH_MORE_USERS_FILES =
    "%d more users file(s) had errors (log/general names them).\n";
constexpr const char *REFRESH_MORE_LINES =
    "%d more thing(s) the refresh did not take are left out here (log/general names them).\n";
constexpr const char *LOCK_ENTER = "%s: enter, pausing %d connectors\n";
constexpr const char *LOCK_CHILDREN = "%s: %s pausing %d children\n";
constexpr const char *LOCK_FLAGS = "%s: %s current flags 0x%02x\n";
constexpr const char *LOCK_SET_REFRESH = "%s: %s set refresh bit\n";
constexpr const char *LOCK_READER = "%s: %s reader has state 0x%02x, pausing it\n";
constexpr const char *LOCK_WAITED =
    "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n";
constexpr const char *LOCK_RUNNING = "%s: %d thread%s and %d reader%s still running\n";
constexpr const char *LOCK_STILL = "%s: %s still locked\n";
constexpr const char *LOCK_READER_STILL = "%s: %s reader still locked\n";
constexpr const char *LOCK_ONLY_INCOMING = "%s: only incoming connectors remain, that's ok\n";
constexpr const char *LOCK_DONE = "%s: done, returning `%s'\n";
constexpr const char *UNLOCK_ENTER = "%s: enter, releasing %d connector instances\n";
constexpr const char *UNLOCK_FLAGS = "%s: %s flags 0x%02x\n";
constexpr const char *DONE = "%s: done\n";
constexpr const char *ENTER = "%s: enter\n";
constexpr const char *NOT_CLOSING_PROXY_STATE =
    "%s: %s not closing outgoing proxy with proxy state %d\n";
constexpr const char *OPS_REMAINING = "%s: %s %d operations still remaining\n";
constexpr const char *OUTSTANDING = "%s: outstanding ops: %d\n";
constexpr const char *NOT_CLOSING_PROXY = "%s: %s not closing outgoing proxy\n";
constexpr const char *CLOSE_ENTER = "%s: enter %s\n";
constexpr const char *CLOSE_ABORT = "%s: abort %s\n";
constexpr const char *IDLE_STATE = "%s: %s enter state 0x%02x reader state 0x%02x flags 0x%02x\n";
constexpr const char *NOT_IDLE = "%s: %s not idle yet\n";
constexpr const char *LEFT_TO_ANSWERS = "%s: %s still awaits answers, it ends once they are in\n";
constexpr const char *COUNT = "%s: count=%d\n";
constexpr const char *GENTLE_ENTER = "%s: %s enter readerstate %d\n";
constexpr const char *GENTLE_BEFORE = "%s: %s before pause-loop\n";
constexpr const char *GENTLE_STATE = "%s: %s state %d readerstate %d flags 0x%02x\n";
constexpr const char *GENTLE_JOINED = "%s: %s reader joined\n";
constexpr const char *NO_CONNECTORS = "%s: No connectors defined.\n";
constexpr const char *SHUTTING_DOWN = "%s: Shutting down %d connector%s\n";
constexpr const char *PAUSE_OUTGOING = "%s: pausing before closing outgoing...\n";
constexpr const char *PAUSE_INCOMING = "%s: pausing before closing incoming...\n";
constexpr const char *CLOSING_TYPE = "%s: Closing threads of type %d\n";
constexpr const char *SKIP_PROXY = "%s: %s wantproxy %d proxies at %p, skipping\n";
constexpr const char *CHECK_REMAIN = "%s: Check if any threads remain...\n";
constexpr const char *STILL_ACTIVE = "%s: Connector %s has %d threads still active\n";
constexpr const char *LEFTOVER = "%s: Leftover threads: %d or more\n";
constexpr const char *EXIT = "%s: exit\n";
constexpr const char *CLEAR = "%s: %s at %p with children at %p and %d on deathrow at %p\n";
constexpr const char *STILL_RUNNING = "%s: %s thread still running, instance kept\n";
constexpr const char *FORCE_ENTER = "%s: enter connector `%s' mode %d instance %d userName `%s'\n";
}  // namespace connectors_msg
