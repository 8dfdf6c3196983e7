// cimd2: the CIMD2 driver of a connector, as client of an SMS centre
// (outgoing connectors log in) and as SMS centre (incoming connectors accept
// logins), plain or TLS; subprotocol SMSCI speaks the variant framing
// ("<op:trn<TAB>params" ended by CR LF, no checksum, no packet-number wrap).
//
// Wire layer: cimd2_op_t is one operation being read or built. Its raw
// parameter part lives in a caller's buffer; the reader caps it at
// CIMD2_MAX_DATA bytes (a peer that never sends the end byte cannot grow
// memory), and the scanner caps parameter numbers, so every frame costs
// bounded memory. Received checksums are not verified.
//
// Session layer: cimd2_func_setup installs the hooks; the reader hands every
// operation to cimd2_process, which answers requests through the send
// engine (ct_add_pending) and passes responses to connector_handle_response.
//
// Not synchronised: a cimd2_op_t belongs to one thread.
#pragma once
#include "core/connector/connector.h"
#include "foundation/deadline.h"
#include "foundation/vbuftype.h"
#include "message/qspoption.h"

extern "C" {

struct qepdu_t;

// --- operations ----------------------------------------------------------------
enum cimd2_op_no_t : int {
    CIMD2_LOGIN = 1,
    CIMD2_LOGOUT = 2,
    CIMD2_SUBMIT_MESSAGE = 3,
    CIMD2_ENQUIRE_MESSAGE_STATUS = 4,
    CIMD2_DELIVERY_REQUEST = 5,
    CIMD2_CANCEL_MESSAGE = 6,
    CIMD2_SET = 8,
    CIMD2_GET = 9,
    CIMD2_DELIVER_MESSAGE = 20,
    CIMD2_DELIVER_STATUS_REPORT = 23,
    CIMD2_ALIVE = 40,
    CIMD2_LOGIN_RESP = 51,
    CIMD2_LOGOUT_RESP = 52,
    CIMD2_SUBMIT_MESSAGE_RESP = 53,
    CIMD2_ENQUIRE_MESSAGE_STATUS_RESP = 54,
    CIMD2_DELIVERY_REQUEST_RESP = 55,
    CIMD2_CANCEL_MESSAGE_RESP = 56,
    CIMD2_SET_RESP = 58,
    CIMD2_GET_RESP = 59,
    CIMD2_DELIVER_MESSAGE_RESP = 70,
    CIMD2_DELIVER_STATUS_REPORT_RESP = 73,
    CIMD2_ALIVE_RESP = 90,
    CIMD2_GENERAL_ERROR_RESP = 98,
    CIMD2_NACK = 99,
};
constexpr int CIMD2_RESP = 50;  // response code = request code + 50

// --- parameters ------------------------------------------------------------------
enum cimd2_field_no_t : int {
    CIMD2_F_USERIDENTITY = 10,
    CIMD2_F_PASSWORD = 11,
    CIMD2_F_DESTADDR = 21,
    CIMD2_F_ORIGADDR = 23,
    CIMD2_F_ORIGADDRALPHANUM = 27,
    CIMD2_F_ORIGVISITEDMSCADDR = 28,
    CIMD2_F_DCS = 30,
    CIMD2_F_UDH = 32,
    CIMD2_F_USERDATA = 33,
    CIMD2_F_USERDATABINARY = 34,
    CIMD2_F_TRANSPORTTYPE = 41,
    CIMD2_F_MSGTYPE = 42,
    CIMD2_F_MMS = 44,
    CIMD2_F_OPERATIONTIMER = 45,
    CIMD2_F_VPREL = 50,
    CIMD2_F_VPABS = 51,
    CIMD2_F_PROTOCOLID = 52,
    CIMD2_F_DELTIMEREL = 53,
    CIMD2_F_DELTIMEABS = 54,
    CIMD2_F_REPLYPATH = 55,
    CIMD2_F_STATUSREPORTREQ = 56,
    CIMD2_F_CANCELENABLED = 58,
    CIMD2_F_CANCELMODE = 59,
    CIMD2_F_SCTS = 60,
    CIMD2_F_STATUSCODE = 61,
    CIMD2_F_STATUSERRORCODE = 62,
    CIMD2_F_DISCHARGETIME = 63,
    CIMD2_F_TARIFFCLASS = 64,
    CIMD2_F_SERVICEDESCRIPTION = 65,
    CIMD2_F_MESSAGECOUNT = 66,
    CIMD2_F_PRIORITY = 67,
    CIMD2_F_DLRMODE = 68,
    CIMD2_F_GETPARAMETER = 500,
    CIMD2_F_MCTIME = 501,
    CIMD2_F_ERRORCODE = 900,
    CIMD2_F_ERRORTEXT = 901,
};

// --- sizes and limits --------------------------------------------------------------
constexpr int CIMD2_READ_BUFFER = 4096;   // inline parameter part of a frame read
constexpr int CIMD2_FIELD_STORE = 768;    // decoded texts of one operation; more go to the heap
constexpr int CIMD2_BUILD_BUFFER = 1024;  // inline parameter part of a response
constexpr int CIMD2_SMALL_BUFFER = 256;   // login, logout, alive, poll
// A frame's parameter part is read up to this many bytes; a longer one ends
// the session.
constexpr int CIMD2_MAX_DATA = 64 * 1024;
// Longest SMSCI header ("<op:trn") before its TAB.
constexpr int CIMD2_MAX_SMSCI_HEADER = 24;
// Parameter numbers above this are no CIMD2 and fail the scan.
constexpr int CIMD2_MAX_KEY = 99999;
// Result of cimd2_read_data / cimd2_read_operation for a parameter part
// longer than CIMD2_MAX_DATA.
constexpr int CIMD2_READ_TOO_LONG = -3;

constexpr int CIMD2_STX = 0x02;
constexpr int CIMD2_ETX = 0x03;
constexpr int CIMD2_TAB = 0x09;

struct cimd2_header_t {
    int trn;
    int operation;
};

enum cimd2_parse_state_t : int {
    STATE_READ_KEY = 0,
    STATE_READ_VALUE = 1,
    STATE_READ_CHECKSUM = 2,
};

struct cimd2_op_t {
    cimd2_header_t header;
    qsp_oh_t oh;  // parameters without a field, keyed by parameter number
    int field_cancelmode, field_dcs, field_deltimerel, field_dlrmode, field_errorcode,
        field_messagecount, field_priority, field_protocolid, field_replypath,
        field_service_description, field_statuscode, field_statuserrorcode, field_status_report_req,
        field_tariff_class, field_vprel;
    vbuf_t field_deltimeabs, field_destaddr, field_dischargetime, field_errortext, field_origaddr,
        field_origaddr_alphanum, field_password, field_scts, field_udh, field_userdata,
        field_userdata_binary, field_useridentity, field_vpabs;
    vbuf_t data;  // the raw parameter part of a frame read
    int32_t fieldstore_used;
    char fieldstore[CIMD2_FIELD_STORE];
};

// One operation to build and the message part it carries (or none).
struct cimd2_build_arg_t {
    cimd2_op_t op;
    qepdu_t *qepdu;
};

// --- record lifecycle -----------------------------------------------------------------
void cimd2_op_init(cimd2_op_t *op, char *buffer, int size);
void cimd2_op_clear(cimd2_op_t *op);
void cimd2_op_clear_ptr(cimd2_op_t **op);

// --- names ------------------------------------------------------------------------
const char *cimd2_opname(int code);       // "UNKNOWN" for other codes
const char *cimd2_fieldname(int number);  // null for numbers not in the table
// 1 for a parameter whose value no log line or PDU table shows (PASSWORD).
int cimd2_is_secret(int number);

// --- encoding ---------------------------------------------------------------------
void cimd2_add_field2(vbuf_t *out, int number, const void *data, int length);
void cimd2_add_field_vbuf(vbuf_t *out, int number, const vbuf_t *data);
void cimd2_add_hexfield(vbuf_t *out, int number, const void *data, int length);
void cimd2_add_fieldint(vbuf_t *out, int number, int value);
void cimd2_add_fieldint_above(vbuf_t *out, int number, int value, int limit);
void cimd2_encode_login(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *out);
void cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *out);
// Appends the whole frame of op (standard, or SMSCI when subprotocol is
// CONNSUB_CIMD2_SMSCI).
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *out, int subprotocol);

// --- decoding ---------------------------------------------------------------------
// 0 or -1 (fewer than 2 bytes; standard: fewer than 5).
int cimd2_parse_header(connectorchild_t *cc, cimd2_op_t *op, const char *text, int length);
int cimd2_parse_header2(cimd2_op_t *op, const char *text, int length, int smsci);
// The parameter text of a frame as log lines show it: out gets the text
// with the value of every secret parameter written as "***" and 1 is
// returned; 0 (out untouched) when the text holds no secret value. Frames
// that do not scan are masked as far as their parameters can be told apart.
int cimd2_masked_data(const char *text, int len, vbuf_t *out);
// The three-state scanner over op->data: 0, or -1 when it does not scan.
int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op);
int cimd2_parse_data2(cimd2_op_t *op, int smsci, const char *who);
void cimd2_set_field(cimd2_op_t *op, int number, const char *value, int length);
// Reading from the instance's connection: 0 (or a length), -1 nothing
// before the deadline, -2 connection gone, CIMD2_READ_TOO_LONG.
int cimd2_read_header(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline);
int cimd2_read_data(connectorchild_t *cc, vbuf_t *buffer, deadline_t *deadline);
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline);
// 1 for an SMSCI connector.
int cimd2_is_smsci(connectorchild_t *cc);

// --- PDU log ------------------------------------------------------------------------
// The operation, header and parameter texts of a PDU-log line (secret
// parameters as ***).
void cimd2_pdu_texts(const cimd2_op_t *op, vbuf_t *opbuf, vbuf_t *headbuf, vbuf_t *parambuf);
void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming);

// --- status maps ----------------------------------------------------------------------
int cimd2_statusfromqsp(int status);
int cimd2_statustoqsp(int code);

// --- session driver -------------------------------------------------------------------
int cimd2_install(connector_settings_t *draft);
int cimd2_func_setup(connector_t *connector);
// Registers cimd2_install for CIMD2, CIMD2S, SMSCI and SMSCIS.
void cimd2_register(void);

typedef int (*cimd2_builder_t)(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_op_login(connectorthread_t *ct, QE *qe);
int cimd2_op_logout(connectorthread_t *ct);
int cimd2_op_keepalive(connectorthread_t *ct);
int cimd2_op_pollreceive(connectorthread_t *ct, void *arg);
int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu);
int cimd2_readop(connectorthread_t *ct, deadline_t *deadline);
int cimd2_process(connectorthread_t *ct, cimd2_op_t *op);
int cimd2_push_op(connectorthread_t *ct, int operation, cimd2_builder_t builder,
                  cimd2_build_arg_t *arg);
int cimd2_push_response(connectorthread_t *ct, cimd2_build_arg_t *arg);
void cimd2_add_error(cimd2_op_t *op, int code, const char *text);
// The operation a message part goes out as.
int cimd2_select_send_op(connectorthread_t *ct, QE *qe);

int cimd2_build_login(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_deliver_dlr(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_enquire(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_cancel_message(connectorthread_t *ct, cimd2_build_arg_t *arg);

}  // extern "C"

// Texts, verbatim.
namespace cimd2_msg {
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *SKIP_RETURNED = "%s: %s fd_skip_until returned %d\n";
constexpr const char *READ_RETURNED = "%s: %s fd_read_until returned %d\n";
constexpr const char *HEADER_TEXT = "%s: %s header `%.*s'\n";
constexpr const char *HEADER = "%s: %s trn=%d operation=%d\n";
constexpr const char *DATA_TEXT = "%s: %s data `%.*s' length %d\n";
constexpr const char *PARSE_ERROR = "%s: %s parse error at %d in `%.*s'\n";
constexpr const char *TOO_LONG =
    "%s: %s parameter part longer than %d bytes without its end, closing the session\n";
constexpr const char *PDU_LINE = "%s %s op:%s %s%s%s\n";
constexpr const char *READ = "Read";
constexpr const char *WRITE = "Write";
constexpr const char *UNKNOWN = "UNKNOWN";
constexpr const char *MASK = "***";
constexpr const char *FUNC = "%s: %s\n";
constexpr const char *PROCESS = "%s: %s op %d (%s)\n";
constexpr const char *READOP_RETURNED = "%s: %s read_operation returned %d\n";
constexpr const char *INVALID_BIND_RESPONSE = "%s: %s Invalid bind response from IP %s.\n";
constexpr const char *REJECT_EMPTY_OUT = "%s: %s rejecting empty message %s on the way out\n";
constexpr const char *REJECT_EMPTY_IN = "%s: %s rejecting empty message to %s on the way in\n";
constexpr const char *ENQUIRE = "%s: %s destaddr %s scts %s\n";
constexpr const char *ROUTELOG_STATUS = "%s: %s routelog changed status from %d to %d\n";
constexpr const char *DELIVERY_MODE = "%s: %s enter mode %d\n";
constexpr const char *QUEUE_SIZE = "%s: %s return queue size %d\n";
constexpr const char *CANCEL = "%s: %s mode %d destaddr %s scts %s\n";
constexpr const char *CANCEL_RESPONSES = "%s: %s got %d responses, %d to forward\n";
constexpr const char *CANCEL_KWSTORE = "%s: %s got %d responses from kwstore, %d to forward\n";
constexpr const char *DISCHARGETIME = "%s: %s dischargetime `%s'\n";
constexpr const char *PROFILE_OPERATION = "operation ";
// Error texts of responses.
constexpr const char *ERR_NOT_LOGGED_IN = "Not logged in";
constexpr const char *ERR_SYNTAX = "Syntax error";
constexpr const char *ERR_INVALID_LOGIN = "Invalid login";
constexpr const char *ERR_BOUND_AS_TX = "Bound as TX, won't accept incoming messages.";
constexpr const char *ERR_NO_CREDITS = "Not enough credits";
constexpr const char *ERR_REJECTED = "Message rejected.";
constexpr const char *ERR_TOO_MANY_QUEUED = "Too many queued messages.";
constexpr const char *ERR_TRY_LATER = "Status report not taken, send it again.";
constexpr const char *ERR_BAD_DESTINATION = "Incorrect destination address";
constexpr const char *ERR_BAD_ORIGINATOR = "Incorrect originator address";
constexpr const char *ERR_ADDRESS = "Address error";
constexpr const char *ERR_UDH = "Inconsistent UDH values";
constexpr const char *ERR_EMPTY = "Empty message not allowed";
constexpr const char *ERR_PLUGIN = "Message rejected by a plugin";
constexpr const char *ERR_ENQ_NO_DESTADDR = "Destination address missing";
constexpr const char *ERR_ENQ_NO_SCTS = "Message ID missing";
constexpr const char *ERR_NOT_FOUND = "Can't find message";
constexpr const char *ERR_INVALID_MODE = "Invalid mode";
constexpr const char *ERR_NO_SCTS = "Service center time stamp missing";
constexpr const char *ERR_NO_DESTADDR = "Destination address missing";
}  // namespace cimd2_msg
