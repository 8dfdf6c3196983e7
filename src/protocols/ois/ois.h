// ois: the OIS driver of a connector, as client of an SMS centre (outgoing
// connectors log in and submit with SUBMITSM or EXTSUBMITSM) and as SMS
// centre for OIS clients (incoming connectors accept LOGIN and SUBMITSM and
// deliver with DELIVERSM).
//
// Wire layer: every operation is a 10-byte little-endian header
// (transaction number, result flag, operation code, two reserved bytes,
// body length) followed by a body of fixed-position binary fields. The body
// is parsed over a table per operation; every field is checked against the
// bytes left, so a length byte can never make the parser read past the
// body. A body longer than OIS_MAX_BODY is read and thrown away (bounded)
// and the request is refused with RESULT 1; a body that does not parse is
// refused the same way and the session goes on, since the header framed the
// stream correctly.
//
// Not synchronised: an ois_op_t belongs to one thread.
#pragma once
#include <cstdint>
#include <ctime>

#include "core/connector/connector.h"
#include "foundation/deadline.h"
#include "foundation/vbuftype.h"
#include "message/qspoption.h"

extern "C" {

struct qepdu_t;

constexpr int OIS_HEADER_LEN = 10;
constexpr int OIS_MAX_BODY = 4096;  // body buffer of a session; longer bodies are refused
constexpr int OIS_USERNAME_MAX = 16;
constexpr int OIS_PASSWORD_LEN = 6;
constexpr int OIS_TIME_LEN = 14;      // ACCEPTTIME, INVOKETIME, VPABS
constexpr int OIS_ADDR_DIGITS = 18;   // digits an address carries at most when written
constexpr int OIS_FIELD_STORE = 768;  // decoded strings of one operation; more go to the heap

// Results of ois_read_operation besides 0, -1 and -2: the header framed but
// the body was too long or did not parse (the header is in op->header).
constexpr int OIS_READ_TOO_LONG = 3;
constexpr int OIS_READ_BAD_BODY = 4;

// Wire operation codes.
constexpr int OIS_SUBMITSM = 0;
constexpr int OIS_DELETESM = 1;
constexpr int OIS_REPLACESM = 2;
constexpr int OIS_DELETEALLSM = 3;
constexpr int OIS_STATUSREPORT = 4;
constexpr int OIS_ENQUIRESM = 5;
constexpr int OIS_CANCELSTATUSREPORT = 6;
constexpr int OIS_ALERTREQUEST = 7;
constexpr int OIS_ALERTSME = 8;
constexpr int OIS_DELIVERSM = 9;
constexpr int OIS_GETSUBINFO = 10;
constexpr int OIS_RETRIEVEREQUEST = 11;
constexpr int OIS_LOGIN = 13;
constexpr int OIS_UPDATESM = 14;
constexpr int OIS_EXTSUBMITSM = 15;
constexpr int OIS_EXTSTATUSREPORT = 16;
// Internal code of a response: wire code + OIS_RESP.
constexpr int OIS_RESP = 100;

// Field numbers (ois_fieldname; keys of oh and PDU-log names, not on the wire).
enum ois_field_t : int {
    OIS_F_ACCEPTTIME = 1,
    OIS_F_ADDITIONALINFO = 2,
    OIS_F_DCS = 6,
    OIS_F_DESTADDR = 9,
    OIS_F_DUPMSGBEHAVIOR = 11,
    OIS_F_INVOKETIME = 15,
    OIS_F_MSISDN = 19,
    OIS_F_OPTIONALFIELDIND = 24,
    OIS_F_ORIGADDR = 25,
    OIS_F_PRIORITY = 27,
    OIS_F_PROTOCOLID = 28,
    OIS_F_RESULT = 30,
    OIS_F_SMTEXT = 40,
    OIS_F_SMTEXTSIZEC = 42,
    OIS_F_SMEREFNO = 43,
    OIS_F_SMSCREFNO = 45,
    OIS_F_STATUSREPORTREQ = 50,
    OIS_F_SUBLOGICALSMENUMBER = 51,
    OIS_F_SUBMISSIONOPTIONS = 52,
    OIS_F_VPABS = 54,
    OIS_F_VPREL = 55,
    OIS_F_VPTYPE = 56,
    OIS_F_USERNAME = 57,
    OIS_F_PASSWORD = 58,
    OIS_F_ORIGADDRTON = 65,
    OIS_F_ORIGADDRNPI = 66,
    OIS_F_DESTADDRTON = 67,
    OIS_F_DESTADDRNPI = 68,
};

// Value types of the parameter tables.
constexpr int OIS_VT_STRING = 1;
constexpr int OIS_VT_INT = 2;
constexpr int OIS_VT_ADDRESS = 3;
constexpr int OIS_VT_VALIDITY = 4;
constexpr int OIS_VT_SUBMIT_RESULT = 5;

// SUBMISSIONOPTIONS / ADDITIONALINFO bits.
constexpr int OIS_OPT_REPLYPATH = 0x01;
constexpr int OIS_OPT_UDH = 0x02;
constexpr int OIS_OPT_DEFAULT_ALPHABET = 0x08;
constexpr int OIS_OPT_CHARCODE = 0x10;

struct ois_param_t {
    int key;  // field number; -1 ends a table; 0 a field that is not kept
    int valuetype;
    int size;  // integers: 1, 2 or 4; strings: fixed, or -1 the field read before
};

struct ois_header_t {
    char result;      // 0 request, 1 response
    char operation;   // wire operation code
    int16_t vorn_op;  // operation + 100 * result; -1 not yet set
    uint16_t datalen;
    uint32_t trn;
};

struct ois_op_t {
    ois_header_t header;
    int16_t additional_info;
    uint8_t dcs;
    int dest_addr_ton;
    int16_t dest_addr_npi;
    uint8_t dup_msg_behavior;
    int orig_addr_ton;
    int16_t orig_addr_npi;
    int32_t optional_field_ind;
    int8_t priority;
    int16_t protocol_id;
    int8_t result;
    int16_t sm_text_size_c;
    uint32_t smsc_ref_no;
    uint32_t sme_ref_no;
    int16_t status_report_request;
    int32_t sub_logical_sme_number;
    int16_t submission_options;
    uint8_t vp_relative;
    time_t vp_ts;
    uint8_t vp_type;
    qsp_oh_t oh;  // fields without a member of their own, by field number
    vbuf_t accept_time, data, invoke_time, msisdn, orig_addr, username, password, sm_text;
    int32_t fieldstore_used;
    char fieldstore[OIS_FIELD_STORE];
};

// --- operation lifecycle --------------------------------------------------------
// buffer (may be null) of size bytes holds the body until it outgrows it.
void ois_op_init(ois_op_t *op, char *buffer, int size);
void ois_op_clear(ois_op_t *op);

// --- reading --------------------------------------------------------------------
// Decodes 10 header bytes (vorn_op set from result and operation).
void ois_parse_header(const unsigned char *bytes, ois_header_t *header);
// Reads exactly 10 header bytes into out: 0, -1 nothing before the
// deadline, -2 the connection failed or the peer fell silent mid-header.
int ois_read_header(connectorchild_t *cc, vbuf_t *out, deadline_t *deadline);
// One operation: 0, -1 nothing before the deadline, -2 connection unusable
// (or a peer silent in mid-operation), OIS_READ_TOO_LONG, OIS_READ_BAD_BODY.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, deadline_t *deadline);
// Parses op->data by the table of op->header.vorn_op: 0 or -1 (cc may be null).
int ois_parse_data(connectorchild_t *cc, ois_op_t *op);
// Reads the fields of params from body: 0 or -1.
int ois_parse_params(connectorchild_t *cc, ois_op_t *op, const ois_param_t *params,
                     const unsigned char *body, int length);
// The table of an internal code (null: the body is not parsed).
const ois_param_t *ois_params_for(int vorn_op, int datalen);
void ois_set_int(ois_op_t *op, int key, int64_t value);
void ois_set_string(ois_op_t *op, int key, const void *bytes, int len);

extern const ois_param_t submit_params[], deliver_params[], login_params[], submit_resp_params[],
    deliver_resp_params[], login_resp_params[];

// --- writing --------------------------------------------------------------------
void ois_encode_int8(vbuf_t *out, int value);
void ois_encode_int16(vbuf_t *out, int value);
void ois_encode_int32(vbuf_t *out, uint32_t value);
// Length byte (digits + 2), TON byte, NPI byte, digits (cut to 18).
void ois_encode_address(vbuf_t *out, int ton, int npi, const vbuf_t *digits);
void ois_encode_header(vbuf_t *out, const ois_header_t *header);
// Each writes one body into op->data (emptied first).
void ois_encode_submit(ois_op_t *op);
void ois_encode_extsubmit(ois_op_t *op);
void ois_encode_deliver(ois_op_t *op);
void ois_encode_login(ois_op_t *op);
void ois_encode_submit_resp(ois_op_t *op);
void ois_encode_deliver_resp(ois_op_t *op);
void ois_encode_login_resp(ois_op_t *op);
// Body (by the internal code) into op->data, then header and body appended
// to buffer. 0.
int ois_encode_pdu(ois_op_t *op, vbuf_t *buffer);

// --- text escaping --------------------------------------------------------------
// Appends the escaped form of len bytes to out.
void ois_encode_message(const unsigned char *in, int len, vbuf_t *out);
// Appends the unescaped form to out (a lone escape byte at the end is kept).
void ois_decode_message(const unsigned char *in, int len, vbuf_t *out);

// --- names and the PDU log ------------------------------------------------------
const char *ois_opname(int code);       // "UNKNOWN" for other codes
const char *ois_fieldname(int number);  // null for numbers without a name
// The three texts of a PDU-log line: "N (NAME[_RESP])", "trn:N",
// "datalen:N" and the fields (PASSWORD as ***).
void ois_pdu_texts(const ois_op_t *op, vbuf_t *opbuf, vbuf_t *trnbuf, vbuf_t *fieldbuf);
void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming);

// --- session driver --------------------------------------------------------------
// Waits that the tests shorten.
struct ois_timing_t {
    int idle_tenths;  // 10: silence in mid-operation before a read gives up
};
extern ois_timing_t ois_timing;

int ois_install(connector_settings_t *draft);
int ois_func_setup(connector_t *connector);
// Registers ois_install with the section loader for OIS.
void ois_register(void);

int ois_login(connectorthread_t *ct, QE *qe);
// 0 handed to the send engine; -1 an SMSCOP OIS has no operation for; 11
// an empty part; another code of the send engine.
int ois_send(connectorthread_t *ct, qepdu_t *pdu);
int ois_readop(connectorthread_t *ct, deadline_t *deadline);
int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *proftext);
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int incoming);
// A received SUBMITSM or DELIVERSM; the RESULT to answer, 0 accepted (id
// receives the message id).
int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, vbuf_t *id);
// Builders of the message operations: 0, or 11 for a part without text or UDH.
int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op);
int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op);
int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op);
int ois_calc_submissionoptions(QE *qe, qepdu_t *pdu);

}  // extern "C"

// Texts, verbatim.
namespace ois_msg {
constexpr const char *READOP = "%s: %s read_operation returned %d\n";
constexpr const char *HEADER_DUMP = "ois_read_header: pdu";
constexpr const char *GOT_INT1 = "%s: Got int1 0x%02x for key %d (%s)\n";
constexpr const char *GOT_INT2 = "%s: Got int2 0x%04x for key %d (%s)\n";
constexpr const char *GOT_INT4 = "%s: Got int4 0x%08x for key %d (%s)\n";
constexpr const char *INT_SHORT = "%s: Int field %d (%s) only finds %d bytes left.\n";
constexpr const char *SHORT_SHORT = "%s: Short field %d (%s) only finds %d bytes left.\n";
constexpr const char *INT4_SHORT = "%s: Int4 field %d (%s) only finds %d bytes left.\n";
constexpr const char *STRING_SHORT =
    "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n";
constexpr const char *STRING_NO_NUL =
    "%s: String field %d (%s) can't find 0 byte when %d bytes left.\n";
constexpr const char *ADDRESS_BAD = "%s: Address field %d (%s) has length %d, %d bytes left.\n";
constexpr const char *OPTION = "%s: option %d key %d (%s) type %d size %d (prev ret %d)\n";
constexpr const char *LAST_FIELD = "%s: last ois_get_field returned %d\n";
constexpr const char *NEW_TRN = "%s: %s op %d (%s) gets new trn %d\n";
constexpr const char *PUSH = "%s: %s operation=%d is_reply=%d length=%d\n";
constexpr const char *LOGIN = "ois_login: %s\n";
constexpr const char *PROCESS = "%s: %s operation %d (%s) trn %d\n";
constexpr const char *INVALID_BIND_RESPONSE = "%s: %s Invalid bind response from IP %s.\n";
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *LENGTHS = "%s: %s len=%d, udhlen=%d\n";
constexpr const char *TOO_LONG = "%s: %s body of %d bytes for operation %d trn %u discarded\n";
constexpr const char *BAD_BODY = "%s: %s refusing unreadable operation %d trn %u\n";
constexpr const char *DROP_RESPONSE = "%s: %s dropping unreadable response %d trn %u\n";
constexpr const char *CUT_SHORT = "%s: %s operation cut short (%d)\n";
constexpr const char *PDU_LINE = "%s %s op:%s %s %s\n";
constexpr const char *READ = "Read";
constexpr const char *WRITE = "Write";
constexpr const char *UNKNOWN = "UNKNOWN";
constexpr const char *RESP = "_RESP";
constexpr const char *MASK = "***";
constexpr const char *PROFILE_OPERATION = "operation ";
constexpr const char *PROFILE_ON = " on ";
constexpr const char *PROFILE_FOR_USER = " for user ";
constexpr const char *PROFILE_WITH = " with message ";
}  // namespace ois_msg
