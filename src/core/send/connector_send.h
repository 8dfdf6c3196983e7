// connector_send: the road of a queue entry from the instance that took it
// to the peer and back: splitting it into protocol data units (qepdu_t),
// handing each unit to the protocol driver, the send window of pending and
// sent operations, matching responses, and the final outcome of the entry.
//
// Ownership along the road: the instance's current slot holds the entry
// until connector_send has handed every unit over; from then on the records
// of its units (pending operations, sent operations) own it, and whoever
// completes it (the last response, expiry, a failed write) ends or requeues
// it exactly once. Every withdrawal of one unit's record withdraws all of
// the entry's records first, so later expiry, flushes and late answers find
// nothing of it.
//
// Only the instance's writer thread writes. A unit handed over while the
// writer holds an entry lock is queued and written after the lock is
// released, in order and within the window, so no throughput or message
// delay sleep happens under an entry lock.
#pragma once
#include <ctime>

// Declared in upcalls.h, for the folders below this one: qepdu_t, opsent_t,
// oppending_t, oppending_free, opsent_free, qe_lock, qe_unlock, cc_withdraw_qe,
// connector_terminateqe, connector_terminateqe2,
// connector_build_forward_delete_qe, connector_delete_qe, connector_dlrvalue,
// connector_getprotocolid, cc_windowsize_init, CONNECTOR_F1_WINDOW_AUTO,
// QEPDU_INLINE, OPPENDING_INLINE.
#include "core/connector/upcalls.h"
#include "core/connector/connlog.h"
#include "core/connector/csm.h"
#include "message/qe.h"
#include "foundation/listtype.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct udh_t;
struct message_t;

extern "C" {

struct connectorthread_t;
struct connectorchild_t;
struct connector_t;

constexpr int CONNECTOR_REFNO_MOD = 256;  // concatenation references 0..255
constexpr int QE_MAX_PDUS = 255;          // the 8-bit answer counters

// Send-result flag word of connector_after_send / connector_terminateqe2.
constexpr int SEND_ACCEPTED = 0x1000000;
constexpr int SEND_QUIET = 0x4000000;  // no event line, no report, no charge

// Connector flag bits read here (word 0 flags, 1 flags2, 2 flags3).
constexpr int CONNECTOR_F0_NODLR = 0x10000;
constexpr int CONNECTOR_F0_REJECT_EMPTY = 0x8000000;
constexpr int CONNECTOR_F1_SPLIT = 0x200;
constexpr int CONNECTOR_F1_DLR_SUPPORT = 0x8000;
constexpr int CONNECTOR_F1_SUPPRESS_FAKE_DLR = 0x200000;
constexpr int CONNECTOR_F2_CHARGE_SENT_PDUS = 0x1;
constexpr int CONNECTOR_F2_ENABLE_UCS2_UPGRADE = 0x8000;

// Protocol numbers with rules of their own here.
constexpr int CONNECTOR_SUBPROTOCOL_SMSCI = 4;  // CIMD2 dialect without trn wrap

// Events handed to an instance's wake-up (and its connection state
// machine) by the send window; the numbers are the machine's own.
constexpr int CSM_EVENT_DATA_TO_SEND = CSM_EV_DATA_TO_SEND;
constexpr int CSM_EVENT_WINDOW_IS_FULL = CSM_EV_WINDOW_IS_FULL;
constexpr int CSM_EVENT_GOT_MSG_RESPONSE = CSM_EV_GOT_MSG_RESPONSE;
constexpr int CSM_EVENT_READ_FATAL = CSM_EV_READ_FATAL;
constexpr int CSM_EVENT_GOT_UNBIND_RESPONSE = CSM_EV_GOT_UNBIND_RESPONSE;

// Character codes of unit texts.
constexpr int QEPDU_CHARCODE_GSM = 1;
constexpr int QEPDU_CHARCODE_8BIT = 2;
constexpr int QEPDU_CHARCODE_LATIN1 = 3;
constexpr int QEPDU_CHARCODE_UCS2 = 4;
constexpr int QEPDU_CHARCODE_UTF8 = 32;

// Result codes of this module.
constexpr int SEND_ERR_BAD_ARGS = 5;
constexpr int SEND_ERR_BODY = 11;
constexpr int SEND_ERR_DRIVER = 13;
constexpr int SEND_ERR_NO_ROOM = 15;
constexpr int SEND_ERR_TOO_LONG = 18;

// Bits of oppending_t.flags.
constexpr int OPPENDING_UNIT = 0x1;      // carries a unit of a queue entry
constexpr int OPPENDING_RESPONSE = 0x2;  // a response is expected: recorded in opssent
constexpr int OPPENDING_ACTIVITY = 0x4;  // the write sets the instance's lastop
constexpr int OPPENDING_FINISH = 0x8;    // no response: the entry ends once written
constexpr int OPPENDING_LOGIN = 0x10;
constexpr int OPPENDING_LOGOUT = 0x20;  // never held by the window

// Selection of records to take out of opssent: trn -1 any, now 0 ignore
// expiry.
struct opsent_info_t {
    int trn;
    time_t now;
    pbuf_t extracted;  // not owning
};

// Adaptive window of an instance (threadlock).
constexpr int CC_WINDOW_MAX = 99;
constexpr int CC_WINDOW_PERIOD_SECS = 10;
struct cc_windowsize_t {
    int ws, wsmax, delta, nops;
    int start_msecs;
    time_t start;
    int mps[CC_WINDOW_MAX + 1];
    int usage[CC_WINDOW_MAX + 1];
};

// --- units ------------------------------------------------------------------
qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *pdu);
void qepdu_free_ptr(qepdu_t **ppdu);

// --- sending an entry ---------------------------------------------------------
// Sends one entry. 0: every unit was handed over; the entry has left the
// current slot and belongs to its records (the caller must not touch it
// again), or, when the session went down before a unit could be written,
// it went back to the queue (no try counted unless a unit of it was
// written and left unanswered). Else a result code, the entry is the caller's (for
// connector_retry_or_terminate) and none of its records remain; *event
// (preset to SEND) names a refusal: PLUGIN when a before_send plug-in
// refused, with its reason in errormessage.
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage);
// The same, but the units that await a response join the instance's
// messages behind the window instead of being written: the serving loop
// takes the entries ready at one wake-up and the window step writes them
// together (connector_send_window).
int connector_send_gathered(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errormessage);
// Appends the units of qe to qepdus (items owned by the caller).
int connector_split(connectorchild_t *cc, pbuf_t *qepdus, QE *qe, int *event);
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *msgbuf,
                                int *charcode, int *message_flags);
int connector_disabled_downgrade(connector_t *connector, int charcode, const udh_t *udh);
int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed);
// Whole-message drivers: 0, or 2 with *status a result code.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status);
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int lowvalue, int highvalue);
// Text form; *len its length; null when absent.
const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len);
udh_t *connector_createudh(connector_t *connector);

// --- pending operations and the window ---------------------------------------
oppending_t *oppending_create(void);
// Hands an operation over (taking it). In the writer: written now when the
// window allows (the write result), else queued (0); with an entry lock
// held by the writer, queued and written at connector_send's unlock. In any
// other thread: queued for the writer (0).
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
// 0 written or queued, -1 not connected, -2 connection gone, else the write
// result. Takes the operation. The entry of a unit that could not be
// written goes back to the queue: untried when the session is down (unless
// another unit of it awaits an answer), else as a failed attempt.
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int check_windowsize);
// Writes from the front of list (one of the instance's pending lists);
// returns how many remain.
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, mutex_t *lock,
                            int *close_afterwards, int *activity, int maxcount);
int connector_send_replies(connectorthread_t *ct);
// The serving loop's window step: messages queued behind a full window, as
// many as it now allows. Returns how many remain.
int connector_send_window(connectorthread_t *ct, int *close_afterwards);
// Operations the window still has room for beyond those written and those
// listed behind it; INT_MAX without a window.
int connector_window_room(connectorthread_t *ct);
// The entries listed behind the window of which no unit was written yet go
// back to their queues untried, every unit of an entry together; an entry
// with a unit written (or answered) keeps its other units listed. Called by
// the instance's writer; answers how many entries went back.
int cc_giveback_unwritten(connectorchild_t *cc);

// Records a written operation on the instance; answers the list size.
int cc_opssent_append(connectorchild_t *cc, opsent_t *opsent);
// Appends a record of an operation written on the instance, expiring at now
// + opsentexpires. The sending road makes its records with their units
// itself; this one serves the tests that need a record on an instance.
opsent_t *opsent_add(connectorchild_t *cc, int flags, int trn, int opsentexpires,
                     unsigned long operation, qepdu_t *pdu);
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
void opsent_info_init(opsent_info_t *info);
void opsent_info_destroy(opsent_info_t *info);
int cc_save_opsent(void *opsent, void *info);
// Removal predicate: frees the record (and unit) when its unit belongs to
// the entry arg.
int clear_same_qe(void *opsent, void *arg);
void cc_foreach_pending(connectorchild_t *cc, pbuf_func_find_rw_t func, void *arg);
int cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
// End of a connection: connector_ccops_flush (core/queue/queues.h); answers 0.
int cc_flush_outstanding(connectorchild_t *cc);
int cc_clear_logins(connectorchild_t *cc);
int cc_clear_logouts(connectorchild_t *cc);
void cc_count_outstanding(connectorchild_t *cc, int *count);
int cc_trninc(connectorchild_t *cc);
void ct_update_windowsize(connectorthread_t *ct, opsent_t *opsent);
// Expires unanswered operations (once per monotonic second); the entries
// of expired units are withdrawn and requeued once each.
int connector_ccops_expired(connectorthread_t *ct);

// --- entry lock ---------------------------------------------------------------
// Entry locks the calling thread holds (tests of the writer's sleeps).
int qe_locks_held(void);
// Test hook: called before every sleep of the writer (MSGDELAY) with the
// milliseconds; null in production.
extern void (*connector_send_sleep_hook)(connectorthread_t *ct, int ms);
// Test hook: the monotonic milliseconds the adaptive window measures with;
// null uses the snapshot's clock.
extern long (*connector_window_clock_hook)(void);

// --- responses ------------------------------------------------------------------
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               const char *smscid, int response_status, const char *errbuf,
                               bool op_may_be_deleted);
int connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                         const char *errbuf, int flags);
int connector_qsp_status_after_send(connectorthread_t *ct, int flags);
// A failed entry to the retry rules (connector_retry_or_terminate), which
// take it over: retried or finished FAILED. Returns what the rules answer.
int connector_send_failed(connectorchild_t *cc, QE *qe, int operation, int event, int event_flags,
                          int status, const char *errbuf);

// --- final outcome ----------------------------------------------------------------
struct dlr_forced_t {
    int forced;
};
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                               int errorcode, const char *errbuf);
int connector_generate_dlr(connector_t *connector, QE *qe, int status);
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, dlr_forced_t *forced);
int connector_dlrsupport(connector_t *connector);
// Removes exactly this entry object from a list; 1 when it was there.
int connector_queue_extractqe(list_t *list, QE *qe);

// Log texts of this module.
namespace send_msg {
constexpr const char *SEND_ENTER = "%s: %s enter\n";
constexpr const char *SENDING_PDU = "%s: %s sending pdu %d\n";
constexpr const char *SEND_EXIT = "%s: %s exit ret=0x%02x\n";
constexpr const char *SPLIT_LENGTHS = "%s: %s msglen=%d maxoctets=%d udhlen=%d charcode=%d\n";
constexpr const char *SPLIT_MODE =
    "%s: %s longmode=%d maxnpdus=%d messagelength=%d maxpartlen=%d\n";
constexpr const char *TRUNCATED = "Truncated";
constexpr const char *BODY_ENTER = "%s: %s enter msgtype=%d charcode=%d\n";
constexpr const char *DOWNGRADE_OFF =
    "%s: %s disabled downgrade for charcode %d, allowed outputs = 0x%02x\n";
constexpr const char *DOWNGRADE_ON =
    "%s: %s enabled downgrade for charcode %d, allowed outputs = 0x%02x\n";
constexpr const char *UPGRADE_OFF =
    "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n";
constexpr const char *PARSED_CHARSET = "%s: %s using parsed charset %d for pdu's\n";
constexpr const char *BODY_CHARCODE = "%s: %s qe %s charcode %d (%s) -> %d (%s)\n";
constexpr const char *UNPACK_SPLIT = "%s: %s error splitting message %s on the way out\n";
constexpr const char *UNPACK_EMPTY = "%s: %s rejecting empty message %s on the way out\n";
constexpr const char *WANTS_REPLY = "%s: %s operation %d trn %d %s a reply (%s%s)\n";
constexpr const char *WRITING = "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n";
constexpr const char *WRITE_FAILED = "%s: %s write for qe %s failed: %d (%s)\n";
constexpr const char *NOT_WRITTEN =
    "%s: %s qe %s not written, the session is down: back to the queue\n";
constexpr const char *PENDING_REMOVED = "%s: %s removed pending trn %d for qe %s\n";
constexpr const char *OUTSTANDING = "%s: %s %d operations still remaining\n";
constexpr const char *EXPIRED =
    "%s: %s outstanding operation %d expired %ld seconds ago (no response received), will "
    "disconnect\n";
constexpr const char *WS_COMPARE = "%s: %s ws %d gave avg %d new ws %d gave avg %d\n";
constexpr const char *WS_PEAK = "%s: %s new window size peak of %d\n";
constexpr const char *WS_USED = "%s: %s used window size %d: %d times\n";
constexpr const char *RESPONSE =
    "%s: %s trn %d operation %d status %d smscid %s errbuf %s proxy %d\n";
constexpr const char *UNKNOWN_TRN =
    "%s: %s Could not find operation with trn %d, invalid trn or response received too late\n";
constexpr const char *RESPONSE_QE = "%s: %s response for qe %s: %d acked %d nacked of %d\n";
constexpr const char *AFTER_SEND = "%s: %s qe %s operation %d status %d flags %d\n";
constexpr const char *TERMINATE_ENTER =
    "%s: %s enter for qe at %p, id %s, %d parts in, %d parts out\n";
constexpr const char *CHARGE_ALL =
    "%s: %s charge all sent pdus, regardless of status? %s - %d npdus %d nacked\n";
constexpr const char *TERMINATE_PART =
    "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n";
constexpr const char *FORCE_DLR = "%s: %s force dlr %d\n";
constexpr const char *DEFAULT_DLR = "%s: %s using default dlr %d\n";
constexpr const char *QE_DLR = "%s: %s using QE->dlr %d\n";
constexpr const char *IGNORE_FAKE = "%s: %s ignore fake dlr value %d\n";
constexpr const char *DELETE_LOOKING = "%s: %s looking for qe %s\n";
constexpr const char *DELETE_GOT = "%s: %s got qe %p for id %s on connector %s\n";
constexpr const char *FORWARD_DELETE =
    "%s: %s forward delete from %s to %s for record %s keyword %s\n";
constexpr const char *ROUNDTRIP = "roundtrip on operation ";
}  // namespace send_msg

}  // extern "C"
