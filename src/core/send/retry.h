// retry: retry schemes and the handling of failures on outgoing connectors.
//
// Every failure is classified by a level (0 the connection, 1 a message), a
// command (the connector event or the failed operation) and an error code.
// A connector's RETRYSCHEME files map such a triple to a retry action and
// its timing; the first matching rule wins. Without a match the connector's
// RETRYTIME, MAXFAILEDCONNECTS and MAXFAILEDSLEEP apply and the protocol
// driver may adjust them (func_update_retries).
//
// A failed entry is retried (connector_retryqe) or finished FAILED; a
// connection failure gives the entry back without counting a try, closes the
// session, counts a failed connect and holds the connector; after too many
// in a row the instance sleeps longer and the connector's queue is rerouted.
//
// Failures are handled on the instance's writer thread; a reader thread only
// marks them (connector_mark_fail). Both load retry values (a refused
// answer is decided on the reader): the instance's values live under its
// retrylock, and each decision acts on the copy it loaded. The connector's
// hold (holduntil) is guarded by its reroutelock; the rule list is
// read-only once loaded.
#pragma once
#include <sys/time.h>

#include <ctime>

// Declared in upcalls.h, for the folders below this one: cc_retry_values,
// connector_find_retryinfo, connector_retry_or_terminate, retry_values_t.
#include "core/connector/upcalls.h"
#include "core/connector/connector.h"
#include "foundation/listtype.h"
#include "foundation/pbuf.h"

struct message_t;

extern "C" {

// Retry action bits (retryinfo_t::flags, the instance's retryflags).
constexpr int RETRY_FLAG_RETRY = 0x1;         // retry the entry (else fail it)
constexpr int RETRY_FLAG_PAUSE_DOMAIN = 0x2;  // rest the destination mail domain
constexpr int RETRY_FLAG_CONNECTION = 0x4;    // a connection failure
constexpr int RETRY_FLAG_ANY_ERROR = 0x4000;  // set by the loader for "*"
constexpr int RETRY_FLAG_ANY_COMMAND = 0x8000;

// Event flag of the HTTP drivers: the failure concerns a URL the message
// carried, not the connector's peer, so no failed connect is counted.
constexpr int EVENT_FLAG_MESSAGE_URL = 0x2000000;
// Event flag of a failed connect whose attempts each wrote their own event
// line (with the address tried): the failure handling writes no second one.
constexpr int EVENT_FLAG_ATTEMPTS_LOGGED = 0x10000000;

// Longest command or error field of a rule line.
constexpr int RETRYSCHEME_FIELD_MAX = 1023;

// Connector run-time flag (word 0): delivers mail by MX lookup.
constexpr int CONNECTOR_F0_MXLOOKUP = CONNECTOR_F0_MX;

// One rule.
struct retryinfo_t {
    int level;  // 0 connection (C), 1 message (M or no letter)
    int command_low, command_high;
    int error_low, error_high;
    int retrytime;    // seconds held after a counted failed connect
    int connects;     // failed connects before the long sleep
    int maxsleep;     // the long sleep, seconds
    int maxconnects;  // not read
    int flags;        // RETRY_FLAG_*
    struct timeval holddelay;
};

// --- schemes --------------------------------------------------------------------
// The rules of the files named in namelist (char * items, in order); null
// when no file gives a rule.
list_t *connector_retryscheme_loadlist(const pbuf_t *namelist);
// Appends the rules of one file (creating *list when needed). The reader's
// result: 0, -1 missing, or the status of the rejected line.
int connector_retryscheme_load(const char *name, list_t **list);
// Parses one line: 0 and the rule appended, -1 rejected.
int connector_retryscheme_load_line(list_t **list, const char *line);
void connector_retryscheme_destroy(list_t *list);
// True when rule matches key (key's level, command_low and error_low).
bool connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key);

// --- failure handling -------------------------------------------------------------
// Loads the instance's retry values for one failure.
void connector_update_retries(connectorchild_t *cc, int level, int command_id, int command_status);
// After a refresh: the instance's values for its last failure (none: the
// connector's plain values) under the new settings, at once. The hold of
// the connector, a mail domain's pause and the failed-connect count stay
// as they are.
void connector_reload_retries(connectorchild_t *cc);
// Failure of a connection attempt or session with qe (the current entry,
// may be null) in hand.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status);
// Gives an entry back after a connection failure (takes it over).
void retryornotbusy(QE *qe, connectorchild_t *cc);
void message_retryornotbusy(message_t *message, connectorchild_t *cc);
// The connection-failure path.
void connector_handle_failed(connectorchild_t *cc, int event, int event_flags, int rc);
// The long sleep after too many failed connects.
void connector_handle_maxfailed(connectorchild_t *cc);
// Holds the connector (and the instance) for length seconds.
void connector_pause(connectorchild_t *cc, int length);
// 1 (after waiting up to a second) while the connector is held, else 0.
// now: the system wall clock without TIME_OFFSET (the clock of holduntil);
// null reads it.
int connector_blocked(connectorchild_t *cc, const struct timeval *now);

// The per-message-URL failures of HTTP drivers count nothing: retry tests
// and the state of a connector that is not held cost one lock.

}  // extern "C"

// Log texts, verbatim.
namespace retry_msg {
constexpr const char *GOT_ARGS =
    "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, "
    "maxsleep=%d, holddelay=%ld.%06ld, flags=%d\n";
constexpr const char *LOADING_ENDED = "%s: loading `%s' ended with status %d\n";
constexpr const char *UPDATE_ENTER = "%s: %s level %d command %d status %d proxy state %d\n";
constexpr const char *USING =
    "%s: %s Using retry values for command %d..%d on level %d, error "
    "%d..%d holddelay=%ld.%06ld flags=%d\n";
constexpr const char *USING_DEFAULT =
    "%s: %s Using default retry values for command %d (0x%x) on "
    "level %d, error %d (0x%x) retryflags=%d\n";
constexpr const char *RT_ENTER = "%s: %s qe %s operation %d event %d status %d\n";
constexpr const char *RT_FLAGS = "%s: %s qe %s retryflags %d\n";
constexpr const char *NOTBUSY = "%s: %s qe %s flags 0x%x connector flags 0x%x retryflags %d\n";
constexpr const char *HANDLE_FAILED =
    "%s: %s event %d flags 0x%x rc %d proxy state %d proxy flags 0x%02x\n";
constexpr const char *OOPS_READER = "%s: %s oops, called from a read thread! Marking it...\n";
constexpr const char *ERROR_LIMIT = "%s: %s error limit not reached\n";
constexpr const char *FAILING_DOMAIN = "%s: %s failing domain %s address %s\n";
constexpr const char *FAILEDCONNECTS = "%s: %s failedconnects %d currmaxfailedconnects %d\n";
constexpr const char *MAXFAIL_REASON = "maxfailedconnects reached, sleeping for %d seconds";
constexpr const char *HOLDING = "%s: %s Holding for %ld.%06ld more seconds.\n";
constexpr const char *NONE = "none";
}  // namespace retry_msg
