// intake: how a message enters the gateway, and where it goes from there.
//
// A protocol session or an internal producer creates a queue entry with
// connector_createqe, fills it and hands it to connector_handle_received,
// which from then on owns it: admission (inbound throttling, the
// delivery-report store limit, text parsing, automatic WAP push, flood
// protection, elapsed validity), the routing decision and the insertion into
// the target connector's queue. Every refusal frees the entry exactly once
// before the result code is returned; an accepted entry has one id and one
// place (a connector list, the orphan queue or a route worker's list).
//
// The routing decision consults, first found wins: the throttling verdict,
// the concatenated-message route memory, the routing plug-in, the entry's
// ROUTE, the user's route, the incoming connector's ROUTE and the routing
// lists. A name found on the way is a connector or a connector group
// (core/connector/connectorgroup.h). The target's REDIRECT / REDIRECT_ROUTING may then
// send the entry elsewhere.
//
// Clocks: STARTSECS/STARTMSECS carry TIME_OFFSET (xgettime2); an entry's
// hold-until uses the system wall clock; the total queue size asks a storage
// service for its count once per monotonic second.
#pragma once

#include <ctime>

// Declared in upcalls.h, for the folders below this one: connector_createqe,
// connector_handle_received, connector_handle_joined,
// connector_should_create_dlr, DOROUTE_FLAGS_MESSAGE, connector_doroute2,
// connector_routeto, connector_xroute2, connector_route2,
// connector_follow_redirect.
#include "core/connector/upcalls.h"
#include "message/qe.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct message_t;
struct throttling_result_t;

// --- intake and admission ----------------------------------------------------

// The same without the message id: for an entry that is never stored,
// charged or reported (a raw proxy PDU), whose caller gives it a key of its
// own, so that no id store sync lies in its path.
QE *connector_createqe_unnumbered(connectorchild_t *cc);

// A decoded message: entry, before_receive hook, then the intake. The caller
// keeps the message.
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);
// The entry built from a decoded message, or null with *ret set (the entry,
// if one was made, is freed).
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret);

// 1 when the total queue size is above MAXTOTALQUEUESIZE (callers answer
// 17), else 0. ct (may be null) supplies flags and the monotonic second.
// Above MAXTOTALQUEUESIZE_SOFT the caller is slowed down by 100 ms. The
// total is what every queue holds now (a storage service is asked at most
// once a second) and the admissions held: within an intake_admission_scope
// each 0 holds one for the entry the caller goes on to make, counted until
// that entry is handed to the intake and queued or refused there, or until
// the scope ends without it.
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// Gives back n admissions that an intake_admission_scope handed over (keep).
void intake_admissions_give_back(int n);

// A submission that names many recipients (an HTTP API request's
// destinations, an MMS's recipients) queues a whole copy of its entry for
// each: text, body and every option. The copies are bounded together, and
// each one after the first is one more entry the total queue size must take.
constexpr long INTAKE_COPIES_MAX_BYTES = 64L * 1024 * 1024;
// What one copy of the entry takes in memory: the entry and its options.
long intake_entry_bytes(QE *qe);
// 0 when copies copies of the entry stay within INTAKE_COPIES_MAX_BYTES (one
// copy always does); else 18, after a warning on the connector log.
int intake_copies_fit(connectorchild_t *cc, QE *qe, int copies);
// Before copy i (from 0) of n is made: 0, or 17 when the total queue size is
// exceeded or the instance is stopping, logged with the n - i recipients
// that refuses. Above the soft limit it pauses as for a submission, a stop
// ending the pause, and refuses (17) when the client has gone meanwhile.
// The first copy was admitted with the submission itself; each later one
// admitted holds an admission as connectors_totalqueuesizeexceeded does.
int intake_copy_admitted(connectorchild_t *cc, int i, int n);

// 1 when the instance's logged-in user holds every bit of bit, else 0.
int connector_havepermission(connectorchild_t *cc, int bit);
// The effective delivery-report request for a requested value (-1 absent).
int connector_should_create_dlr2(connectorchild_t *cc, int requested);
// 1 when an inbound throttle refused (*ret 17) or dropped (*ret 0) the entry
// (the entry is then freed), else 0.
int cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result, int *ret);
// USERNAME of the entry = the instance's user (incoming connectors only).
void connector_get_qe_username(connectorchild_t *cc, QE *qe);

// --- routing decision --------------------------------------------------------

constexpr int DOROUTE_FLAGS_DLR = 5;
constexpr int DOROUTE_FLAGS_ORPHAN = 0x100;

// The intake's entry point: an entry of a connector with route workers is
// put on its unrouted list (0, id untouched), else connector_doroute2.
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
// The decision and the redirect; removed connectors give null.
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);
// AUROUTE, AUROUTELIST and ROUTESAT from the logged-in user (only those the
// user has; stale ones are removed first).
void cc_set_au_routes(connectorchild_t *cc, QE *qe);

// --- test hooks --------------------------------------------------------------

// What the tests shorten, move or stand in for. Null: the real one.
struct intake_hooks_t {
    void (*pause_ms)(int ms);    // the 100 ms back-pressure sleeps
    time_t (*mono_secs)(void);   // the clock of the services' one-second count
    int (*dlr_allow_new)(void);  // the report store's admission
};
extern intake_hooks_t intake_hooks;

// Log texts, checked verbatim by tests.
namespace intake_msg {
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *QE_CREATED = "%s: qe created at %p by %s at %ld.%06ld\n";
constexpr const char *QE_ID = "%s: %s qe %s hold until %ld.%06ld\n";
constexpr const char *USERNAME = "%s: %s username `%s'\n";
constexpr const char *PERMISSION = "%s: %s got permission mask 0x%02x want bit 0x%02x\n";
constexpr const char *DLR_VALUE = "%s: %s dlr value %d\n";
constexpr const char *ENTER_MESSAGE = "%s: %s enter message at %p\n";
constexpr const char *RETURN_AT = "%s: %s return at %d\n";
constexpr const char *RETURN_CODE_AT = "%s: %s return %d at %d\n";
constexpr const char *TQ_FLAGS = "%s: %s got flags 0x%02x%02x\n";
constexpr const char *TQ_IGNORED = "%s: %s ignored\n";
constexpr const char *TQ_TOTAL = "%s: %s got total %d\n";
constexpr const char *TQ_SOFT = "%s: %s Total size %d, sleeping 0.1 second\n";
constexpr const char *TQ_DONE = "%s: %s done, return NO\n";
constexpr const char *COPIES_TOO_BIG =
    "%s: %s %d copies of %ld bytes exceed the %ld bytes one submission may queue\n";
constexpr const char *COPIES_QUEUE_FULL =
    "%s: %s total queue size exceeded: %d recipients refused\n";
constexpr const char *COPIES_STOPPING = "%s: %s instance stopping: %d recipients refused\n";
constexpr const char *COPIES_CLIENT_GONE = "%s: %s client gone: %d recipients refused\n";
// routing
constexpr const char *QUEUEING = "%s: %s Queueing %s for routing\n";
constexpr const char *LOOP =
    "%s: %s message `%s' routed back to the same connector and is therefore killed to avoid a "
    "loop\n";
constexpr const char *DLR_ROUTED = "%s: %s dlr routed to %s, %s\n";
constexpr const char *DLR_UNROUTABLE = "%s: %s unroutable dlr\n";
constexpr const char *BY_THROTTLING = "%s: %s routed by throttling, out=%s\n";
constexpr const char *CMR_ACTIVE = "%s: %s cmr active, out=%s\n";
constexpr const char *PLUGIN_REJECTED = "%s: %s plugin rejected the message with error code %d\n";
constexpr const char *PLUGIN_ROUTED = "%s: %s plugin routed to %s\n";
constexpr const char *PLUGIN_MISSING = "%s: %s plugin routed to %s, which doesn't exist\n";
constexpr const char *ROUTE_MESSAGE = "%s: %s route on message, out=%s\n";
constexpr const char *ROUTE_USER = "%s: %s route for user, out=%s\n";
constexpr const char *ROUTE_CONNECTOR = "%s: %s route for connector, out=%s\n";
constexpr const char *CONNECTOR_ROUTELIST = "%s: %s using connector routelist\n";
constexpr const char *REDIRECTED = "%s: %s redirected qe `%s' from %s to %s\n";
constexpr const char *NOT_FOUND = "'not found'";
constexpr const char *WHY_DLR_ROUTE = "ROUTE on dlr";
constexpr const char *WHY_CONN_ROUTEDLR = "ROUTEDLR on connector";
constexpr const char *WHY_GLOBAL_ROUTEDLR = "global ROUTEDLR";
constexpr const char *WHY_DLR_ROUTEDLR = "ROUTEDLR on dlr";
}  // namespace intake_msg

}  // extern "C"

// Spans one request on the calling thread (a submission, an HTTP API
// request with its copies, the recipients of a mail once its text is in):
// the admissions its checks take (connectors_totalqueuesizeexceeded,
// intake_copy_admitted) are held, and counted in the total queue size, for
// the entries it goes on to make. Each entry handed to the intake
// (connector_handle_received) on this thread takes one over until it is
// queued or refused; those no entry took are given back when the scope
// ends: a request refused after its check (no destination, a failed login,
// a bad address) leaves nothing counted. Scopes nest.
class intake_admission_scope {
public:
    // adopted: admissions held elsewhere that the scope takes over (those
    // keep handed out before).
    explicit intake_admission_scope(int adopted = 0);
    ~intake_admission_scope();
    // Hands the caller the admissions of the scope no entry took yet: it
    // holds them from now on, to give back (intake_admissions_give_back) or
    // to hand to a later scope.
    int keep();

    intake_admission_scope(const intake_admission_scope &) = delete;
    intake_admission_scope &operator=(const intake_admission_scope &) = delete;

private:
    int base_;  // what the thread held before the scope
};
