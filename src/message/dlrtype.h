// dlrtype: delivery-report records and their matching.
//
// When a message that asks for a delivery report is queued on an outgoing
// connector the gateway keeps a record for it (dlr_t): who sent it, to whom,
// on which connector it came in, which reports the sender wants and, once
// the next hop accepted it, the id that hop gave it (the keyword). A report
// that comes back (dlrinfo_t, filled by a protocol driver) is matched to its
// record by keyword and addresses, turned into a report message (message
// type 5) and routed back to the submitter. Records live in memory, indexed
// by message id and by keyword, and are mirrored into the delivery-report
// store (store/dlrstore.h) so they survive restarts.
//
// Exclusive use: every user of a record holds it busy (busy count) from the
// lookup that found it to its release; a busy record cannot be found by id or
// keyword. busy_lock guards the indexes, every busy count and the flags that
// searches, releases and removal change; all other fields belong to the
// thread that holds the record busy.
//
// Lock order: a connector's merge_in_lock, then busy_lock, then the report
// store's Tokyo Cabinet lock. An instance's user lock and the user's own
// lock are taken outside any lock of this module.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct dynconf3_t;

extern "C" {

struct connectorchild_t;
struct connector_t;

// Requested-report bits (dlrvalue_t: the message's DLR value).
typedef int32_t dlrvalue_t;
constexpr dlrvalue_t DLRV_FINAL = 0x1;
constexpr dlrvalue_t DLRV_INTERMEDIATE = 0x2;
constexpr dlrvalue_t DLRV_FAKE = 0x4;  // asked of the next hop, never passed on
constexpr dlrvalue_t DLRV_FAILURE_ONLY = 0x8;
constexpr dlrvalue_t DLRV_SUCCESS_ONLY = 0x10;
constexpr dlrvalue_t DLRV_PROXY = 0x20;

// Record flags (dlr_t::flags); bits 4-7 hold the expiry status.
constexpr int32_t DLRF_FINAL = 0x1;
constexpr int32_t DLRF_FAKE = 0x2;
constexpr int32_t DLRF_EXPIRED = 0x4;
constexpr int32_t DLRF_REPORTED = 0x8;
constexpr int32_t DLRF_EXPIRES_STATUS_MASK = 0xF0;
constexpr int DLRF_EXPIRES_STATUS_SHIFT = 4;
constexpr int32_t DLRF_REMOVE = 0x100;
constexpr int32_t DLRF_STORED = 0x200;
constexpr int32_t DLRF_DIRTY = 0x800;
constexpr int32_t DLRF_IN_TC = 0x1000;
constexpr int32_t DLRF_IN_LEVELDB = 0x2000;
constexpr int32_t DLRF_HLR = 0x4000;
constexpr int32_t DLRF_CANCELLED = 0x8000;

// Where the record module indexed a record (busy_lock): the keys it was
// inserted under, so that a time or keyword its owner changes never strands
// it in an index.
struct dlr_index_t {
    time_t created, expires, expired;
    int sets;        // bit 0 trimlist, 1 list_expires, 2 list_expired, 3 idmap
    const char *kw;  // key of the kwmap list holding it (the map's own text); null: none
};

// One record per message id. Strings are owned, null when absent; times are
// seconds on the offset wall clock, 0 when unset.
struct dlr_t {
    char *id;        // the gateway's message id: the key everywhere; never changes once indexed
    int32_t status;  // requested-report bits, without DLRV_FAKE
    int32_t flags;
    int32_t busy;                                         // busy_lock
    time_t created, expires, expired, submitted, donets;  // seconds; 0 = unset
    char *sourceaddr;                                     // as last sent
    char *destaddr;                                       // as last sent
    char *keyword;                                        // the next hop's id; null until known
    const char *keyword_without_0;                        // view into keyword past its leading '0's
    char *keywordin;      // the id the submitter knows the message by
    char *connectorname;  // the receiving connector
    char *route;          // explicit return route of the reports
    char *xusername;      // the submitting user
    char *dlraddress;
    char *dlrpid;
    char *pluginarg;
    char *remoteip;  // DLR_TO_SAME_IP: the submitting session's address
    // The connector the message was last sent on and the user of the session
    // it went to (a client's session on an incoming connector; else null):
    // receipts from a client are matched only against what was sent to it.
    char *sentconnector;
    char *sentuser;
    char *filename;                // legacy spool file the record was read from
    void *dirinfo;                 // its spool-directory node (not owned)
    typed_address_t sourceaddrin;  // as received
    typed_address_t destaddrin;    // as first received (ORIGDESTADDR, else DESTADDR)
    struct timeval delay;          // hold time of the report messages
    pbuf_t *parts;                 // owned C strings: ids of the records this one stands for
    qsp_oh_t options;              // IMSI, MCC, MNC, MSC, ORIGINAL_CHARGE copies
    dlr_index_t ix;                // record module's bookkeeping
};

struct dlr_pending_t;

typedef void (*dlrinfo_post_response_t)(connectorchild_t *cc, QE *qe, int status);

// Who handed a report in (dlrinfo_t::inject).
constexpr int DLRINFO_FROM_PEER = 0;     // a receipt from the network or a client session
constexpr int DLRINFO_INJECT_USER = 1;   // injected by inject_user: only its own messages
constexpr int DLRINFO_INJECT_ADMIN = 2;  // injected by an administrator: any message

// The details of one delivery report, received or produced.
struct dlrinfo_t {
    int messlen;
    qsp_status_t status;
    int bufferedstatus;  // -1 none
    int message_error;
    int network_error;  // -1 none
    int npdus;          // -1 unknown
    time_t sdate, ddate;
    const char *mess;  // not owned: messlen bytes, valid for the call
    int *delayed;
    QE *qe;  // the driver's own message of the report; consumed by dlr_extract_and_send
    dlrinfo_post_response_t post_response;
    dlrinfo_post_response_t dlr_post_response;
    void *proxydata;  // owned, plain memory
    connectorchild_t *cc;
    vbuf_t keyword;
    vbuf_t err;
    vbuf_t infotext;
    vbuf_t mcc, mnc, msc, imsi;
    vbuf_t sourceaddr, destaddr;
    vbuf_t statustext;
    qsp_oh_t *oh;  // not owned
    vbuf_t service_type;
    vbuf_t part_id;
    int inject;          // DLRINFO_*
    vbuf_t inject_user;  // the injecting user (DLRINFO_INJECT_USER)
    // Set by the matcher: no record matched, but the report may have
    // overtaken the next hop's answer that brings its id; the driver answers
    // with a temporary error so that the report comes again.
    int retry_later;
    // Set by the caller (not owned): the report may end only records last
    // sent on one of these connectors (C strings, their names).
    const pbuf_t *only_sentconnectors;
    // Set by a caller that answers the report only once its report message
    // is on the disk: the matched records are not ended here but handed
    // back in pending (owned; dlr_pending_end), so that none leaves the
    // store before the message that reports it is stored.
    int hold_records;
    dlr_pending_t *pending;
    // Set by the matcher for such a caller: the report message could not be
    // stored. The records stay, and the caller answers with a temporary
    // error so that the report comes again.
    int not_stored;
};

// Attached to a report message going to a proxied session: the record and
// status decided once that message is answered.
struct dlr_response_t {
    dlr_t *dlr;
    int status;
};

// Global settings (dlr_refresh).
struct dlr_settings_t {
    int64_t dlrssize;         // -1 no limit
    int64_t dlrssize_reject;  // -1 no limit
    int dlrvp;
    struct timeval delay;
    int expires_status;
    int expires_error;
};

// ---- typed addresses -----------------------------------------------------------
typed_address_t *typed_address_create(void);
void typed_address_free(typed_address_t *address);
// Replaces the text (null: empty) and both numbers.
void typed_address_set(typed_address_t *address, const char *text, int ton, int npi);
// Adds the address as option key; for SOURCEADDR/DESTADDR also key+1, key+2.
void typed_address_set_qe(const typed_address_t *address, QE *qe, int key);

// ---- records -------------------------------------------------------------------
// 1 for the final statuses (1, 3, 4, 5, 6, 7, 9).
int dlr_permanentstatus(int status);

// A new record, with the report delay in force (dlr_set_default_delay).
dlr_t *dlr_create(void);
void dlr_free(dlr_t *dlr);

void dlrinfo_init(dlrinfo_t *info);
dlrinfo_t *dlrinfo_create(void);
void dlrinfo_destroy(dlrinfo_t *info);
void dlrinfo_free(dlrinfo_t *info);
void dlrinfo_free_ptr(dlrinfo_t **pinfo);
// The delay new records get; the report service sets it from DLR_DELAY.
void dlr_set_default_delay(struct timeval delay);

// Log texts of this module.
#define DLR_MSG_INVALID_STATUS "%s: %s invalid status `%s'\n"
#define DLR_MSG_CANT_STRIP "%s: %s can't strip %d bytes from message id `%s' with length %d\n"
#define DLR_MSG_FAILOVER "%s: %s can't find the DLR with keyword `%s', passing it on to `%s'\n"
#define DLR_MSG_TOO_EARLY \
    "%s: %s can't find the DLR with keyword `%s' yet: a message to %s still waits for its id\n"
#define DLR_MSG_NO_FAILOVER "%s: %s can't find failover connector `%s'\n"
#define DLR_MSG_UPDATE                                                                   \
    "%s: %s Update dlr, status=%d, dlrstatus=0x%x, source=%s, dest=%s/%s, kw=`%s'/`%s' " \
    "flags=0x%02x\n"
#define DLR_MSG_KEYWORD "%s: %s qe %s keyword `%s'\n"
#define DLR_MSG_BUSY_TIMEOUT "%s: dlr `%s' stayed busy for %d ms, %s skipped\n"
#define DLR_MSG_SAVING_LOADED "%s: saving loaded dlr `%s' at %p\n"
#define DLR_MSG_ALREADY_HAVE "%s: already have dlr `%s' at %p\n"
#define DLR_MSG_ENTER "%s: enter\n"
#define DLR_MSG_DONE "%s: done\n"

// One message a cancel request affects (all strings owned). Lists of them
// are pbuf_t arrays that free their items with dlr_messageinfo_free.
constexpr int DLR_MESSAGEINFO_QUEUED = 0x1;  // still queued here: delete it on release
struct dlr_messageinfo_t {
    int flags;
    time_t sent_at;
    char *id;       // the record's gateway id, or a keyword-store entry's client reference
    char *keyword;  // the id to cancel at the next hop
    dlr_t *dlr;     // held busy until released; null for fake records
    connectorchild_t *cc;
    char *destaddr, *sourceaddr;
    char *qeid_s;  // the gateway message id of a keyword-store entry
};

}  // extern "C"
