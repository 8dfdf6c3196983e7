// sessions: the session layer above the connector core: starting the
// instance threads after a load, the listening turn and admission of
// incoming instances, the connect decision of outgoing ones, the session
// loop of the SMS-centre protocols and its reader thread.
//
// Listening: the connector's `lock` is the turn. One instance at a time
// polls the listening sockets (1000 + 10 x instance ms) and releases the
// turn as soon as it accepted and admitted a connection, so accepting and
// serving overlap. Admission checks the peer (general deny list, general
// allow list, ACCESS, the user tables, the general allow list's "others
// refused"), starts server TLS after the turn is handed on (a stalled
// handshake never holds the listener) and binds or awaits a login.
//
// The session loop runs one pass at a time on the instance thread (the
// writer): refresh the view, hand over reader failures, park for a refresh,
// start the reader, leave, disconnect when due, expire, back off, connect
// when needed, then answer, take and write messages within the window,
// poll and keep alive. It waits only inside the queue wait (up to 1 s, or
// at once when woken: an enqueue, an answer, a reply to write, a stop), the
// connect decision's wait, the back-off and the gentle close.
//
// The reader reads one operation at a time with a 1-s deadline, hands
// unbinds and failures to the writer through instance fields, and is never
// cancelled: stopping it aborts the connection first (cc_closereader). Its
// last touch of the instance is leaving it (cc_reader_left), after it
// recorded its end and woke the writer: only then may a shutdown free it.
//
// An incoming session of a protocol that serves only a logged-in client
// (the SMS-centre protocols, QSP, HTTP and SMTP with XAUTH where the
// connector has users) ends when nobody logged in within the login time-out,
// whatever the peer sent meanwhile.
//
// An answer is on the writer's reply list before the entry its request
// became can be taken by any instance; the window step writes the replies
// before the entries a pass took, so a report never overtakes its answer.
//
// Ownership: the writer takes the instance's current entry out of its slot
// (cc_swap_qe) before sending it, and the reader takes it the same way when
// the link drops, so exactly one of them ends or retries it. Records of
// entries already handed to the window go back to the queue once, when the
// session ends (cc_flush_outstanding).
//
// Every pass reads the connector's settings through the view's reference to
// the shared holder (ct_update), never a cached copy.
//
// The core reaches this layer only through connector_services, which
// sessions_init fills.
#pragma once
#include <atomic>

#include "core/connector/connector.h"

extern "C" {

// Fills connector_services; call once before any thread starts.
void sessions_init(void);
// Installs the service loop of a protocol that brings its own (the GSM
// modem connector): the session loop runs it for every connection lifetime
// of the protocol's instances. Call at start-up, before any thread starts.
void sessions_set_own_loop(int protocol, connector_func_serve_t serve);
// Installs the call answering of incoming instances on a modem line (0 when
// a call was connected): their listening turn waits for a call instead of
// polling sockets. Call at start-up, before any thread starts.
void sessions_set_modem_answer(int (*answer)(connectorchild_t *cc));

// --- starting instances --------------------------------------------------
// Starts the missing instance threads of every connector not removed (after
// start-up and after every refresh).
void connector_start_threads(void);

// --- listening, admission ---------------------------------------------------
// Takes the listening turn (WAITING while waiting, safe point after): 1
// unless the instance is to terminate.
int cc_lock_connector(connectorchild_t *cc);
// One listening round: 1 when the turn was released inside (a connection
// was accepted, and served), else 0 (the caller releases it).
int connector_check(connectorchild_t *cc);
// 0 when a connection was accepted and admitted; -1 otherwise. *unlocked
// is 1 once the turn was released.
int cc_poll(connectorchild_t *cc, int timeout_ms, int *unlocked);
// Accepts and admits one connection on listening socket fd: 1 when a
// session is ready to be served.
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
// 1 admits the peer in cc->remoteaddr; on refusal *level is the log level
// of the refusal line.
int cc_is_remote_address_ok(connectorchild_t *cc, int *level);
// The refusal report: PDU-log connection record and CONNECT event with
// error 10, and the "rejected" line at level.
void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport);

// --- incoming sessions and the session loop ---------------------------------
// Serves one admitted incoming session with the server of its protocol.
void protocol_server(connectorchild_t *cc);
// One connection lifetime of an instance; dispatches the protocols with
// service loops of their own.
void connector_sms_serve(connectorthread_t *ct);

// Per-pass functions, shared with the other protocols' service loops.
// Both answer whether the connector is blocked (held, or parked).
int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
// A kept connection the peer closed while the instance waited for work
// (the idle close of an HTTP or MMS provider or of a mail server, plain or
// over TLS, with or without a parting reply) is dropped before the next
// message goes out: written on, the message would fail its try without
// reaching the peer, for good when it has no retry left. For the service
// loops of their own, which read only the answers they ask for; the state
// machine reads the close when it comes. 1 when it was dropped.
int ct_drop_closed_connection(connectorthread_t *ct);
// 1 when the session is to end: it was cut off (ct_cut_off) or has been idle
// too long (ct_idle_timedout). For the service loops of their own (HTTP,
// mail, the plug-ins) and for proxied sessions; the session loop and the
// state machine end the others by ct_session_end.
int connector_timedout(connectorthread_t *ct);
// Its reader ended, or it was bounced or forced closed.
int ct_cut_off(connectorthread_t *ct);
// Idle for the connector's IDLETIMEOUT, or for its user's own idle time-out.
int ct_idle_timedout(connectorthread_t *ct);
int connector_checktimeout(connectorthread_t *ct);
// Whether the gateway unbinds a bound client itself before it ends the
// session (an SMPP client that is to end for one of ct_session_end's
// reasons but a closed reader or an expiry); when so, the reason is logged
// under `where`.
int client_unbind_due(connectorthread_t *ct, const char *where);
// The time since `start` (a second of the monotonic clock, as lastop keeps
// it) at the least, in milliseconds: start may have been at the end of its
// second. A deadline tested with it is never reached early, at most a second
// late; the whole seconds' difference would end a client accepted just
// before a second's turn a few milliseconds after, a second before its time.
long ms_since_at_least(const connectorthread_t *ct, time_t start);
// 1 once a stop has begun, for an outgoing instance: it does not connect
// again (a session bound anew would be cut with its window unanswered, and
// send it twice). The session it has ends by ct_session_end. Both session
// loops ask this.
int ct_outgoing_stopping(const connectorthread_t *ct);
// 1 while a refresh that closes every connection runs, for an outgoing
// instance that serves no proxied client: under either loop it does not
// connect until the refresh released the instances. The session the
// refresh ended binds again once, with the settings the refresh took;
// bound again meanwhile, it would be ended a second time and its new
// window waited for again, and the refresh with it.
int ct_outgoing_refreshing(const connectorthread_t *ct);
// Every way an outgoing session or a client's session ends, in the order
// the rule below reads them. A session that is to end for one of the
// reasons from STOP to SURPLUS takes nothing more, gives back what it took
// but did not write (connector_send_all_messages) and unbinds only once
// what it wrote is answered: unbound with its window out, the window would
// go out again on the next bind, on another instance or on another
// connector, and a client would get its deliveries twice on its next
// session. What stays unanswered ends the wait when it expires (EXPIRED),
// or at a stop when the stop's terminate pass (CC_TERMINATE, after its
// wait for outstanding operations) closes the session: it is never unbound
// with anything it wrote unanswered.
enum ct_end_reason_t {
    CT_END_REASON_NONE = 0,
    CT_END_EXPIRED,        // what it wrote went unanswered past OPSENTEXPIRES
                           // (OPS_MAXEXPIRED times; never with NO_DISCONNECT_ON_EXPIRE)
    CT_END_READER_CLOSED,  // its connection is gone or was cut: nothing can be written
    CT_END_STOP,           // a stop has begun
    CT_END_REFRESH,        // a refresh that closes every connection runs
    CT_END_BOUNCE,         // an administrator bounced it
    CT_END_FORCED_CLOSE,   // its connector was forced closed
    CT_END_REMOVED,        // a reload or a refresh removed its connector
    CT_END_SURPLUS,        // its instance is beyond the connector's INSTANCES
    CT_END_IDLE,           // nothing outstanding for the connector's IDLETIMEOUT,
                           // or its user's own idle time-out
};
// What the reason requires: nothing yet; await what was written, taking
// nothing new; unbind now (a client of a protocol the gateway cannot
// unbind, or a session not bound, is closed); close now.
enum ct_end_action_t { CT_END_NONE = 0, CT_END_AWAIT = 1, CT_END_UNBIND = 2, CT_END_CLOSE = 3 };
struct ct_end_t {
    ct_end_reason_t reason;
    ct_end_action_t action;
};
// The one rule of both session loops: from the session's snapshot (and the
// connector's instance count, the gentle close's reason and the session's
// count of expired operations), which reason applies and what it requires.
// A proxied partner or client carries its pairing's traffic and is left to
// it: only a closed reader, the instance's end (CC_TERMINATE) and a removed
// connector end it here, at once. Neither waits nor logs: the machine asks
// it under its own lock.
ct_end_t ct_session_end(const connectorthread_t *ct);
// The debug line of the reason a loop acts on (the idle time-out's, the
// closed reader's), under `where`.
void ct_log_end(const connectorthread_t *ct, ct_end_t end, const char *where);
// Expires what the session wrote and got no answer for in time
// (connector_ccops_expired) and counts it towards OPS_MAXEXPIRED, which
// every matched answer starts again; a proxied session's is not counted.
// Returns how many expired.
int ct_count_expired(connectorthread_t *ct);
// 1 when the session has operations outstanding: answers the peer still
// owes, or messages and answers still to be written. Such a session is not
// idle, and one that is to end waits for them (ct_session_end).
int ct_ops_outstanding(const connectorthread_t *ct);
// What ended a session, as the pacing of its connector's attempts sees it.
enum ct_ended_t {
    CT_ENDED_NORMALLY = 0,  // an unbind either way, a refused login (counted where
                            // it was read), a time-out, a bounce, a stop
    CT_ENDED_LINK_LOST,     // the peer closed the link, or it broke
    CT_ENDED_EXPIRED,       // what it wrote went unanswered
    CT_ENDED_CUT,           // the gateway closed it without a log-out
};
// The one rule of both session loops for an ended session: the status of
// the failed attempt it counts, 0 when it counts none. Only a protocol that
// keeps its link counts (the SMS centres; an HTTP server may close after
// any answer). A lost link always counts, however long the session lasted:
// a login answered starts the count of failed connects again, so a centre
// that closes each session right after the login answer is held RETRYTIME
// every time, and one that closes before it reaches MAXFAILEDCONNECTS and
// its MAXFAILEDSLEEP. An expiry or a cut counts only before anything was
// read (ct_readok); a partner whose pairing ended is closed by us and
// counts nothing.
int ct_failed_attempt(connectorchild_t *cc, ct_ended_t how);
// Paces an ended session by that rule: a failed attempt goes to the failure
// handling of a connection (connector_update_and_fail, event SEND: the
// retry values, RETRYTIME's hold, the count towards MAXFAILEDCONNECTS and
// MAXFAILEDSLEEP; on an incoming connector only the close) with the entry
// the session held, which goes back to its queue; any other end gives that
// entry back untried. A reader thread fails the entry as a message and
// leaves the failure to its writer (connector_handle_failed), which paces
// it on its next pass. The count is logged under `where`.
void ct_pace_end(connectorchild_t *cc, QE *qe, ct_ended_t how, const char *where);
// A complete operation was read. An outgoing session proves its link once
// it is logged in: only then does a read restart the count of failed
// connects and end the session's never-read state (connector_readok). The
// answer that refused its login is no good read: it must not clear the
// failed connect it counted.
void ct_readok(connectorthread_t *ct);
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
void ct_keepalive(connectorthread_t *ct);

// Steps of the session loop.
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
int connector_should_disconnect(connectorthread_t *ct);
int connector_logout_outgoing(connectorthread_t *ct);
int connector_handle_expired(connectorthread_t *ct);
int connector_queue_message(connectorthread_t *ct, int *docontinue);
void ct_send_qe(connectorthread_t *ct, QE *qe);
int connector_send_all_messages(connectorthread_t *ct, int *do_break);

// The connect decision of outgoing instances.
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain);
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain);
int connector_maxfailsleep(connectorthread_t *ct);

// --- reader ---------------------------------------------------------------
void connector_start_reader(connectorthread_t *ct);
// Reader thread body.
int connector_reader(void *cc, zuvthread_t *self);
int ct_handle_unbind(connectorthread_t *ct);
int connector_reader_has_failed(connectorthread_t *ct);
void ct_checkrefresh(connectorthread_t *ct, int isreader);

// Waits the tests shorten (milliseconds).
struct sessions_timing_t {
    int emfile_pause_ms;        // 1000: after accept fails with too many open files
    int forced_close_pause_ms;  // 1000: a forced-closed listener's round
    int backoff_step_ms;        // 1000: one step of the failed-connect back-off
    int reply_wait_ms;          // 100: reader waiting for replies to be written
    int idle_wait_ms;           // 1000: longest wait of the connect decision
    int bind_timeout_ms;        // 30000: the login time-out of incoming sessions
};
extern sessions_timing_t sessions_timing;

// Answers a session may have queued for its peer; past it the reader stops
// reading from that peer until the writer got rid of them (a peer that does
// not read its answers must not grow memory without bound).
struct sessions_limits_t {
    int replies_max;  // 1000
};
extern sessions_limits_t sessions_limits;

}  // extern "C"

// Test hooks: instances inside poll now and the most seen at once; accept
// failures; passes of the session loop (all instances).
struct sessions_counters_t {
    std::atomic<int> polling{0};
    std::atomic<int> polling_max{0};
    std::atomic<int> accept_failures{0};
    std::atomic<long> passes{0};
    std::atomic<int> replies_peak{0};  // most answers a reader saw queued
};
extern sessions_counters_t sessions_counters;

// Exact log texts of this layer.
namespace sessions_msg {
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *CREATING = "%s: %s Creating threads for %d children (%d exists)\n";
constexpr const char *NOT_REGISTERED = "%s: Connector %s could not be registered\n";
constexpr const char *INVALID_TYPE = "%s: %s Invalid type %d\n";
// listening
constexpr const char *CHECK_ENTER = "%s: %s enter fd %s, state %d reader state %d flags 0x%02x\n";
constexpr const char *FORCED_CLOSED = "%s: %s forced being closed, not listening\n";
constexpr const char *NO_SOCKETS = "%s: %s no sockets open, returning immediately\n";
constexpr const char *POLL = "%s: %s poll for %d fd's (first is %d) with timeout %d\n";
constexpr const char *REVENTS = "%s: %s fd %d revents fail? %s connection? %s\n";
constexpr const char *ACCEPT_FAILED = "%s: %s accept() failed errno=%d\n";
constexpr const char *MODEM_ANSWER_FAILED = "%s: %s modem answer failed\n";
constexpr const char *GOT_FD = "%s: %s Got new fd %d abortrequested=%d\n";
constexpr const char *REJECTED = "%s: %s Connection from %s rejected.\n";
// connecting
constexpr const char *DISCONNECT_NOW = "%s: %s we should disconnect\n";
constexpr const char *SET_QE = "%s: %s set cc->qe to %p with id `%s' and flags %d\n";
constexpr const char *FOUND_QE = "%s: %s found qe %s at %p\n";
constexpr const char *SWITCH_DOMAIN = "%s: %s switch domain to %s\n";
constexpr const char *MAXFAILEDTIME = "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n";
// session loop
constexpr const char *SUCCESS_PROXY = "successfully connected to proxy instance";
constexpr const char *READER_ALIVE = "%s: %s reader alive %ld seconds ago, abortrequested=%d\n";
constexpr const char *THREAD_DIED = "%s: %s thread died\n";
constexpr const char *AFTER_KEEPALIVE =
    "%s: %s after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n";
constexpr const char *SESSION_END =
    "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n";
constexpr const char *DONT_DISCONNECT =
    "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n";
constexpr const char *SHOULD_DISCONNECT =
    "%s: %s state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n";
constexpr const char *ABORT = "%s: %s abort\n";
constexpr const char *PEER_CLOSED = "%s: %s the peer closed the kept connection\n";
constexpr const char *TIMED_OUT = "%s: %s timed out with idletimeout %d, has been %ld seconds\n";
constexpr const char *USER_TIMED_OUT = "%s: %s user `%s' timed out\n";
constexpr const char *NOT_LOGGED_IN = "%s: %s peer not logged in after %ld seconds\n";
// The gateway unbinds a bound client, and why.
constexpr const char *UNBINDING_CLIENT = "%s: %s unbinding the client: %s\n";
constexpr const char *REASON_IDLE = "idle time-out after %ld seconds";
constexpr const char *REASON_STOP = "stop";
constexpr const char *REASON_REFRESH = "refresh";
constexpr const char *REASON_BOUNCE = "bounce";
constexpr const char *REASON_FORCED_CLOSE = "forced close";
constexpr const char *REASON_REMOVED = "connector removed";
constexpr const char *REASON_SURPLUS = "surplus instance";
constexpr const char *DISCONNECTING = "%s: %s disconnecting, idle timeout %d\n";
constexpr const char *FAILEDCONNECTS = "%s: %s failedconnects=%d\n";
constexpr const char *LOGOUT = "%s: %s logout\n";
constexpr const char *AFTER_LOGOUT =
    "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n";
constexpr const char *BOUNCING = "%s: %s Shouldn't send anything, instance is bouncing.\n";
constexpr const char *FORCED_CLOSE = "%s: %s Shouldn't send anything, instance is forced closed.\n";
constexpr const char *STOPPING = "%s: %s Shouldn't send anything, the gateway is stopping.\n";
constexpr const char *SURPLUS = "%s: %s Shouldn't send anything, instance is surplus.\n";
constexpr const char *REMOVED = "%s: %s Shouldn't send anything, its connector was removed.\n";
constexpr const char *NO_CONNECT_STOPPING = "%s: %s not connecting, the gateway is stopping\n";
constexpr const char *NO_CONNECT_REFRESHING =
    "%s: %s not connecting before the refresh has rebuilt the connectors\n";
constexpr const char *MAXPENDING = "%s: %s maxpending reached (pending %d, sent %d, max %d)\n";
constexpr const char *PROXY_STATE = "%s: %s proxy state %d flags 0x%02x bound? %s bind type %d\n";
constexpr const char *WAIT_LOGIN =
    "%s: %s waiting for login reply, not sending anything more now\n";
constexpr const char *ON_HOLD = "%s: %s Connector on hold for %ld.%06ld more seconds\n";
constexpr const char *PENDING = "%s: %s ct->pending_messages %d => %d\n";
constexpr const char *SEND_ALL = "%s: %s enter sent %d window size %d\n";
constexpr const char *IDLE_TIMEOUT = "%s: %s idle timeout\n";
constexpr const char *NO_SERVICE_LOOP =
    "%s: %s protocol %d has no service loop yet, session ended\n";
// reader
constexpr const char *READER_ENTER = "%s: %s enter with readerthread %p\n";
constexpr const char *READER_STATES = "%s: %s Connector has state 0x%02x and reader state 0x%02x\n";
constexpr const char *BOUNCE_AFTER = "%s: %s bounce afterwards\n";
constexpr const char *BOUNCE_SOON = "%s: %s bounce soon\n";
constexpr const char *READER_END = "%s: %s terminating, final states %d/%d flags 0x%02x\n";
constexpr const char *UNBIND = "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n";
constexpr const char *FAILED_EVENT = "%s: %s event=%d, status=%d\n";
constexpr const char *READER_FULL = "%s: %s %d answers not yet written, not reading\n";
}  // namespace sessions_msg
