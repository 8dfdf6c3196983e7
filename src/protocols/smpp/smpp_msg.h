// smpp_msg: what SMPP messages and delivery receipts mean to the gateway.
//
// The receipt text in both directions (reading the standard "id:... stat:..."
// form and the fixed-width form some SMS centres send, writing the eight
// layouts clients ask for), the two tables between SMPP message states and the
// gateway's message statuses, and SMPP times (validity periods and scheduled
// delivery), all computed in 64 bits.
//
// The receipt pattern is compiled once per process (smpp_initialize_regexps,
// thread-safe, also done on first use) with the JIT when it is available, and
// is only read afterwards; each thread keeps its own match data, so parsing
// takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "message/qe.h"
#include "foundation/vbuftype.h"
#include "protocols/smpp/smpp.h"

struct udh_t;

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;
struct qsp_option_t;

// Connector flag bits this part of the driver reads (set by the section
// loader from the keys of the same names).
constexpr int SMPP_F0_UDHVIAOPTIONAL = 0x8;
constexpr int SMPP_F0_CDMA = 0x10;
constexpr int SMPP_F0_NOUSERMESSAGEREFERENCE = 0x80;
constexpr int SMPP_F0_USEDELTIME = 0x8000;
constexpr int SMPP_F0_HEXID = 0x400000;
constexpr int SMPP_F0_USESUBUNIT = 0x2000000;
constexpr int SMPP_F0_SOURCEADDR_GSM = 0x4000000;
constexpr int SMPP_F0_REJECT_EMPTY = 0x8000000;
constexpr int SMPP_F0_REVDLR = 0x10000000;
constexpr int SMPP_F0_REVDLR_IN = 0x20000000;
constexpr int SMPP_F1_DLR_ERR_HEX = 0x2;
constexpr int SMPP_F1_RELATIVE_VP = 0x8;
constexpr int SMPP_F1_CDMA_NO_PORTS = 0x4000;
constexpr int SMPP_F1_SET_DLR_TEXT = 0x80000;
constexpr int SMPP_F1_ALLOW_CUSTOM_OPTIONS_IN = 0x800000;
constexpr int SMPP_F1_ALLOW_CUSTOM_OPTIONS_OUT = 0x1000000;
constexpr int SMPP_F1_DLR_IGNORE_RECEIPTED_MESSAGE_ID = static_cast<int>(0x80000000u);
constexpr int SMPP_F2_RELATIVE_DELTIME = 0x10000;

// --- gateway statuses and SMPP message states ------------------------------

// qsp_status_t values the tables use.
constexpr int SMPP_QSP_DELIVERED = 1;
constexpr int SMPP_QSP_INPROCESS = 2;
constexpr int SMPP_QSP_FAILED = 3;
constexpr int SMPP_QSP_DELETED = 4;
constexpr int SMPP_QSP_EXPIRED = 5;
constexpr int SMPP_QSP_REJECTED = 6;
constexpr int SMPP_QSP_CANCELED = 7;
constexpr int SMPP_QSP_QUEUED = 8;
constexpr int SMPP_QSP_RELAYED = 10;
constexpr int SMPP_QSP_UNKNOWN = 11;

// message_state (body field of query_sm_resp, TLV 0x0427) -> status.
int smpp_statustoqsp(int message_state);
// status -> message_state written in a receipt.
int smpp_statusfromqsp(int status);
// status -> "stat:" word of a receipt text.
const char *smpp_statustextfromqsp(int status);

// --- SMPP times --------------------------------------------------------------

// Seconds from now given by an SMPP time YYMMDDhhmmsstnnp: relative ('R') or
// absolute ('+'/'-', the zone nn quarter hours from UTC; may be 0 or
// negative); 0 for any other form; -1 for no text. Computed in 64 bits and
// clamped to the 32-bit range. cc only names the session in the debug line
// (may be null).
int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now);
// A receipt date: YYMMDDhhmm or YYYYMMDDhhmmss in local time; -1 when it
// cannot be read.
time_t smpp_parsedate(const char *text);

// --- receipt text read ------------------------------------------------------

// Compiles the receipt pattern once per process; 0, or -1 when it cannot be
// compiled (then no standard receipt text is understood).
int smpp_initialize_regexps(void);

// One text field of a receipt: bytes of the receipt text itself (not owned,
// not NUL-terminated); len 0 when absent.
struct smpp_rfield_t {
    const char *ptr;
    int len;
};

// What a receipt text says. The fields point into the text parsed.
struct smpp_receipt_t {
    smpp_rfield_t keyword;  // the SMS centre's message id
    smpp_rfield_t submitdate, donedate;
    smpp_rfield_t statustext;
    smpp_rfield_t err, mcc, mnc;
    smpp_rfield_t infotext;  // "text:" of the receipt
    int status;              // gateway status; 0 when the stat was not understood
    time_t sdate, ddate;     // 0 unless set
};

void smpp_receipt_init(smpp_receipt_t *r);
// The standard text ("id:..."): 1 understood, 0 not. Fields found are kept
// even when the stat is not understood (a message_state TLV may supply it).
// who names the session in the log lines (may be null).
int smpp_receipt_parse_normal(const char *who, const char *text, int len, smpp_receipt_t *r);
// The fixed-width layout (id 10, sub 3, dlvrd 3, submit 10, done 10, stat 7,
// err 3 digits/letters): 1 understood, 0 not.
int smpp_receipt_parse_fixed(const char *who, const char *text, int len, smpp_receipt_t *r);
// Standard text first, then the fixed-width layout: 1 understood, 0 not.
int smpp_receipt_parse(const char *who, const char *text, int len, smpp_receipt_t *r);

// --- receipt text written ------------------------------------------------------

// How a connector writes receipts.
struct smpp_dlr_layout_t {
    int format;   // DLR_TEXT_FORMAT 0..7 (others write layout 0)
    int hexid;    // HEXID: the id goes out as uppercase hexadecimal
    int err_hex;  // DLR_ERR_HEX: err in hexadecimal
};

constexpr int SMPP_DLR_TEXT_MAX = 255;  // a receipt text is cut here
constexpr int SMPP_DLR_INFOTEXT_MAX = 20;

// Appends the receipt text for the report entry qe (MESSAGEIDIN, STATUS,
// SUBMITTS/DONETS/STARTSECS, BUFFEREDSTATUS, MESSAGE_ERROR, SMPP_DLR_TEXT)
// to out; the number of octets appended.
int smpp_dlr_text(const smpp_dlr_layout_t *layout, QE *qe, vbuf_t *out);

// --- incoming messages -------------------------------------------------------------

// Takes in a submit_sm, deliver_sm or data_sm that is no receipt (declared
// with the driver): the entry made from it goes to the reassembly of
// concatenated parts or else to the intake, which owns it from then on;
// the answer's message_id is the id the client gets. 0, or the
// command_status of the refusal (an entry refused before the intake is
// freed here).
//   int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op,
//                          smpp_answer_t *resp, connectorchild_t *partner);
// The entry as the first steps make it, before the intake: 0 with *qe set,
// or the command_status (nothing left to free).
int smpp_make_entry(connectorthread_t *ct, smpp_op_t *op, connectorchild_t *partner, QE **qe);
// Stores the message octets: a user data header (udhi, or the CDMA form on
// a CDMA connector) becomes the entry's header and ORIGINAL_UDH, the rest
// the text. 0, 0xC0 header unusable, 0x01 empty refused (REJECT_EMPTY).
int smpp_set_message(connectorthread_t *ct, QE *qe, const char *octets, int length, int udhi);
// command_status for connector_handle_received's result: 0 success, 0x45
// no route (11, 20), 0x62 already expired (19), else 0x14.
int smpp_received_status(int rc);

// --- receipts received ----------------------------------------------------------------

struct dlrinfo_t;

// How to answer a PDU later: the request's command_id, sequence number and
// instance (plain memory). The instance is looked up again by connector and
// number when answering; cc only tells whether it is still the same one.
struct smpp_pd_t {
    uint32_t command_id;
    int32_t trn;
    connectorchild_t *cc;
    connector_t *connector;
    int instance;
};
smpp_pd_t *smpp_pd_create(connectorchild_t *cc, uint32_t command_id, int trn);

// smpp_handle_dlr (declared with the driver) takes a submit_sm, deliver_sm
// or data_sm whose esm_class has any of 0x3C: the receipt text and TLVs go
// to the report matcher. The answer status: 0 (also for a receipt not
// understood, which only leaves a summarised log entry), or 0x0C when a
// partner's receipt matched nothing.
// The receipt text of info->mess: standard form, else fixed-width; 1
// understood, 0 not.
int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info);
int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info);
int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info);
// The delayed answer to a proxied message (the entry's post_response): on
// the instance in its smpp_pd_t, else cc's partner; the partner's error
// passed through connector_proxied_error. The proxy data goes with it.
void smpp_post_response(connectorchild_t *cc, QE *qe, int status);
// The delayed answer to a receipt: 0x0C when status is 11 (no record), else
// 0, without message_id. pd stays the caller's.
void smpp_post_dlr_response(connectorchild_t *cc, smpp_pd_t *pd, int status);

// --- outgoing messages ----------------------------------------------------------

// Flags of smpp_build_message.
constexpr int SMPP_BUILD_PAYLOAD = 0x01;  // always into message_payload
constexpr int SMPP_BUILD_RECEIPT = 0x02;  // the receipt text in place of the message

// Whether the entry is a report (MSGTYPE DLR or TUNNEL_DLR).
int smpp_is_dlr(QE *qe);
// Builders of one message part (arg->qepdu) for submit_sm and deliver_sm
// (arg->command_id) and for data_sm: fill and encode arg->op. 0; 6 a receipt
// cannot go out as submit_sm on this session; 11 nothing to send (empty
// with REJECT_EMPTY, or a part a 3.3 session cannot carry whole).
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg);
// Places header and text (or the receipt text) in short_message, or in
// message_payload past 254 octets; the number of octets placed.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags);
// Build and hand over one part (smpp_push_op_qepdu).
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, int command_id);
int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu);

void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int receipt);
void smpp_add_sourceaddress(connectorthread_t *ct, smpp_op_t *op, QE *qe, const vbuf_t *addr);
void smpp_add_destaddress(connectorthread_t *ct, smpp_op_t *op, QE *qe, const vbuf_t *addr);
int smpp_get_esm_class(connectorthread_t *ct, qepdu_t *qepdu, int command_id, int receipt);
// registered_delivery for the part's report request (dlrvalue_t bits).
int smpp_dlrvalue(connectorthread_t *ct, int dlr, int command_id, int receipt);
void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu);
void smpp_addudhviaoptional(smpp_op_t *op, const udh_t *udh);
void smpp_add_billingid(connectorthread_t *ct, smpp_op_t *op, QE *qe);
void smpp_set_network_error_code(connectorthread_t *ct, smpp_op_t *op, QE *qe);
// dest_addr_subunit for MSGCLASS: class + 1, or -1 for class 1 or none.
int smpp_get_dest_addr_subunit(QE *qe);
// SMPPOPTION and CUSTOM_OPTION entries, then the network information, as
// TLVs (ALLOW_CUSTOM_OPTIONS_OUT only).
void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe);
// One entry option as a TLV: 1 when it was an SMPPOPTION or CUSTOM_OPTION.
int smpp_appendoptional(connectorthread_t *ct, smpp_op_t *op, const qsp_option_t *o);
void smpp_add_hlr_optional(connectorthread_t *ct, smpp_op_t *op, QE *qe);

}  // extern "C"
