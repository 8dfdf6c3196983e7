// upcalls: the calls of the message flow that go up the core's folder order.
//
// A folder of src/core includes only the headers of the folders below it
// (docs/architecture.md, "Folders of the message core"). The flow turns back
// on itself in a few places, and there a lower folder calls a higher one:
// the queues re-route an entry through the intake, end an entry the send
// window holds, and ask the retry rules what a failure means; a report
// record becomes a message through the intake; the connector log prints a
// unit of a split entry. Each such function is declared here, once, under
// the file that defines it, and the header of that file includes this one,
// so its own callers see no difference. A new call up the order belongs
// here too; any other include that points up fails scripts/check-layout.sh.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "message/qe.h"
#include "foundation/listtype.h"
#include "foundation/logsummary.h"
#include "foundation/vbuftype.h"

struct udh_t;

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct retryinfo_t;
struct routetarget_t;
struct throttle_t;

// --- queue/qeutil.cpp (called by connector/, receipt/) -----------------------

// The character code to use: a configured text character code wins over a
// text code; UCS2 and UTF8 swap for each other.
int charcode_other(int charcode, int text_charcode);
// The end of a finished, refused or expired entry: qe_free2(qe, 1).
void qe_free(QE *qe);

// --- queue/queues.cpp (called by receipt/) -------------------------------------

QE *connector_queue_extractid_anywhere(const char *id, const vbuf_t *user, int isadmin, int *status,
                                       connector_t **where, const char *connectorname);

// --- queue/queues_select.cpp (called by connector/) ----------------------------

// Reserves the connector's room for one entry its queue does not hold yet:
// connector_cantake (core/connector/connectorgroup.h), then under the
// connector's movelock the same test with the rooms already reserved there
// (moving_in) counted as queued, and one more counted when it takes.
// Routers choosing at the same moment, and takes moving entries back,
// therefore never give a connector more than its MAXQUEUESIZE. With qe the
// entry carries the reservation (one it carried before is given back first)
// until a list files it or it is freed; without one the caller gives it back
// (connector_room_release). soft_pause as for connector_cantake: the pause
// comes before movelock, which a take's move back must not wait out. Result
// as connector_cantake.
int connector_room_reserve(connector_t *connector, QE *qe, time_t *now, int soft_pause);

// --- send/connector_send.cpp: units and the window's records -----------------
// (the connector log prints a unit; the queues' expiry withdraws records)

constexpr int QEPDU_INLINE = 256;       // unit text inline store
constexpr int OPPENDING_INLINE = 4096;  // encoded operation inline store

// One protocol data unit of an entry. One allocation: the text starts on
// the inline store.
struct qepdu_t {
    int charcode;
    int seqno;   // 1-based position in the entry
    int dlr;     // report request; only unit 1 carries the entry's value
    QE *qe;      // not owned
    udh_t *udh;  // owned, or none
    vbuf_t sourceaddr, destaddr;
    vbuf_t msg;
    int flags;  // bit 0: text from MESSAGE_NOT_PERSISTED
    char msgstore[QEPDU_INLINE];
};

// One written operation awaiting its response (instance's opssent list).
struct opsent_t {
    int flags;  // 1 login, 2 logout, 0 otherwise
    int trn;
    time_t created;  // monotonic seconds when written; 0: not measured
    time_t expires;  // created + OPSENTEXPIRES
    unsigned long operation;
    qepdu_t *qepdu;  // owned
    profiling_t profdata;
};

// One encoded operation waiting to be written. One allocation: the bytes
// start on the inline store.
struct oppending_t {
    int flags;
    int trn;
    time_t timestamp;
    unsigned long operation;
    qepdu_t *qepdu;  // owned until written or recorded
    vbuf_t vbuf;     // the encoded bytes
    char store[OPPENDING_INLINE];
};

// Frees the buffer and the record, and a unit still held by it.
void oppending_free(oppending_t *op);
void opsent_free(void *op);
// Withdraws every pending and sent record of the entry (units freed).
void cc_withdraw_qe(connectorchild_t *cc, QE *qe);

// --- send/connector_send.cpp (called by queue/, receipt/) --------------------

constexpr int CONNECTOR_F1_WINDOW_AUTO = 0x8000000;
void cc_windowsize_init(connectorchild_t *cc, int flags);
// The entry lock.
void qe_lock(QE *qe);
void qe_unlock(QE *qe, connectorthread_t *ct);
// The final outcome of an entry.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                            int errorcode, const char *errbuf);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                           int errorcode);
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
// PROTOCOLID: the connector's forced value, else the entry's, else defvalue.
int connector_getprotocolid(connector_t *connector, QE *qe, int defvalue);
// Ends a queued entry found by id with DELETED; 1 found, 0 not.
int connector_delete_qe(connectorchild_t *cc, const char *qeid);
// A DELETE entry for the message known under keyword (its id at the
// network); source TON and NPI both negative: no source address.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, const char *keyword,
                                      const char *sourceaddr, const char *destaddr,
                                      const char *recordid, int sourceaddrton, int sourceaddrnpi);

// --- send/gsm.cpp (called by queue/) -------------------------------------------

// Longest alphanumeric address whose semi-octet count fits two hex digits.
constexpr int GSM_MAX_ALPHA_ADDRESS = 145;
// Packs count characters (their 7 low bits) after fill zero bits and writes
// the octets as upper-case hex with a NUL (out needs 2 * octets + 1). At most
// GSM_MAX_PACKED_OCTETS octets. Returns the semi-octets the bits fill,
// (fill + 7 * count + 3) / 4; 0 and an empty text for a missing input.
int gsm_encode(const char *chars, char *out, int count, int fill);

// --- send/retry.cpp (called by connector/, queue/) -----------------------------

// The retry values one failure gave an instance (its fields under retrylock).
struct retry_values_t {
    int flags;  // RETRY_FLAG_*
    int retrytime, maxfailedconnects, maxfailedsleep;
    struct timeval holddelay;
};
// A consistent copy of the instance's current retry values.
retry_values_t cc_retry_values(connectorchild_t *cc);
// The first rule of list matching the triple, or null.
const retryinfo_t *connector_find_retryinfo(list_t *list, int level, int command, int error);
// Decides the fate of a failed entry, which it always takes over (retried,
// or finished FAILED). 0 when the connection-failure path ran, the domain
// pause's result with flag 0x2, else the retry flags.
int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                 int event_flags, int status, const char *errbuf);

// --- route/intake.cpp (called by receipt/, queue/, send/) ----------------------

// A new entry at the offset wall clock. With an instance: remote address and
// port, user name, the connector's DEFAULT_VP, CONNECTOR, QPRIORITY, a fresh
// header, the default ORIGIN and a message id from the sequence store.
// STARTSECS / STARTMSECS always.
QE *connector_createqe(connectorchild_t *cc);
// Takes the entry over (also on refusal). id (may be null) receives the
// entry's identifier; status_info_text (may be null, caller's buffer) the
// throttle's text when a throttle refused or dropped the entry. Result codes:
// 0 accepted (also dropped by a throttle), 8 flood, 10 proxy link gone,
// 17 throttle / report store full / total queue, 19 validity elapsed, 20 no
// route or a routing loop, others passed through from routing and queueing.
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text);
// A message joined from received parts, or a part passed on alone after
// its wait: the same intake on the connector's dummy instance with the
// entry's USERNAME attached, without a charge (each part was charged when it
// was answered). Takes the entry over; results as connector_handle_received.
int connector_handle_joined(connector_t *connector, QE *qe, qeid_t *id);
// The effective delivery-report request for the entry's DLR option, which
// is then set to the result or deleted when the result is 0.
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);

// flags of connector_doroute[2] handed on to the queue insertion.
constexpr int DOROUTE_FLAGS_MESSAGE = 1;
// Decides and queues; always takes the entry over.
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
// Follows dest's REDIRECT and queues (connector_addqe_and_log); takes the
// entry over; a null entry gives 0.
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *dest, qeid_t *id);
// The decision itself; flag non-zero allows the incoming connector's ROUTE.
// *err (may be null) receives a refusal code (plug-in code, 17 all full).
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err);
// Routes on behalf of a connector without a session (its dummy instance,
// with the user the entry names attached for the call).
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *out, QE *qe);

// --- route/routing.cpp (called by queue/) ----------------------------------------

// Adds the connector or group of that name to a target's outs; names that
// are neither, or that clash with what the target holds, are logged and left
// out. filename only decorates the messages and may be null.
void rle_addout(routetarget_t *target, const char *outname, const char *filename);

// --- route/trafficcc.cpp (called by send/) ---------------------------------------

// Waits as the connector's send limiter requires before one message goes
// out; 1 when the wait ended because the instance is told to stop.
int cc_throttle_control_send(connectorchild_t *cc, throttle_t *throttle);

// --- client/proxy.cpp (called by queue/, route/) ---------------------------------

// The instance's proxy flags (0 without coupling state).
int cc_proxyflags_real(connectorchild_t *cc);
// The partner for a client's message (and in *instance its instance), or
// null; wanted (may be null) limits the choice to one connector.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     const connector_t *wanted);

// --- instance/connectors.cpp (called by send/) -----------------------------------

// Ends one instance's session gently (reader first) and disconnects it.
void connector_gentleclose(connectorchild_t *cc);

// --- load/connload.cpp (called by route/, client/) -------------------------------

// The general ROUTEDLR of the last pass (null when not set or empty).
// Written by the loader on the main thread.
extern char *routedlr;

}  // extern "C"

int connector_parse_charcode(connector_t *c, const char *key, const char *value);
