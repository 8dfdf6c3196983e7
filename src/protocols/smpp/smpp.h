// smpp: the SMPP v3.3/3.4/5.0 driver of a connector, as ESME (outgoing
// connectors bind to an SMS centre) and as SMSC (incoming connectors accept
// binds).
//
// Wire layer: smpp_op_t is one PDU being read or built. Its body lives in a
// caller's buffer (4096 octets for reading, 1024 for building) and its
// decoded strings in the record's own field store, so an ordinary PDU costs
// no heap allocation. The decoder reads untrusted bytes: every field is
// bounded by the octets that remain in the body, and a body that does not
// decode is refused as a whole (the session answers generic_nack and goes
// on, so a bad PDU never desynchronises the stream).
//
// Session layer: smpp_func_setup installs the hooks (login, send, read,
// keep-alive, logout, id and retry hints) into a connector's settings; the
// reader hands every PDU to smpp_process, which answers requests through
// the send engine (ct_add_pending) and passes responses to
// connector_handle_response.
//
// Not synchronised: an smpp_op_t belongs to one thread. The driver keeps no
// state of its own beyond the process-wide tables it builds once.
#pragma once
#include <climits>
#include <cstdint>

#include "core/connector/connector.h"
#include "message/qspoption.h"
#include "foundation/deadline.h"
#include "foundation/vbuftype.h"

struct map_t;

extern "C" {

struct qepdu_t;
struct dlr_pending_t;

// --- command ids -------------------------------------------------------------
constexpr uint32_t SMPP_RESP = 0x80000000u;
constexpr uint32_t SMPP_GENERIC_NACK = 0x80000000u;
constexpr uint32_t SMPP_BIND_RECEIVER = 0x00000001u;
constexpr uint32_t SMPP_BIND_TRANSMITTER = 0x00000002u;
constexpr uint32_t SMPP_QUERY_SM = 0x00000003u;
constexpr uint32_t SMPP_SUBMIT_SM = 0x00000004u;
constexpr uint32_t SMPP_DELIVER_SM = 0x00000005u;
constexpr uint32_t SMPP_UNBIND = 0x00000006u;
constexpr uint32_t SMPP_REPLACE_SM = 0x00000007u;
constexpr uint32_t SMPP_CANCEL_SM = 0x00000008u;
constexpr uint32_t SMPP_BIND_TRANSCEIVER = 0x00000009u;
constexpr uint32_t SMPP_OUTBIND = 0x0000000Bu;
constexpr uint32_t SMPP_ENQUIRE_LINK = 0x00000015u;
constexpr uint32_t SMPP_SUBMIT_MULTI = 0x00000021u;
constexpr uint32_t SMPP_ALERT_NOTIFICATION = 0x00000102u;
constexpr uint32_t SMPP_DATA_SM = 0x00000103u;

// --- command_status values the driver writes ----------------------------------
constexpr int SMPP_ESME_ROK = 0x00;
constexpr int SMPP_ESME_RINVCMDLEN = 0x02;
constexpr int SMPP_ESME_RINVCMDID = 0x03;
constexpr int SMPP_ESME_RINVBNDSTS = 0x04;
constexpr int SMPP_ESME_RALYBND = 0x05;
constexpr int SMPP_ESME_RSYSERR = 0x08;
constexpr int SMPP_ESME_RINVSRCADR = 0x0A;
constexpr int SMPP_ESME_RINVDSTADR = 0x0B;
constexpr int SMPP_ESME_RINVMSGID = 0x0C;
constexpr int SMPP_ESME_RBINDFAIL = 0x0D;
constexpr int SMPP_ESME_RINVPASWD = 0x0E;
constexpr int SMPP_ESME_RCANCELFAIL = 0x11;
constexpr int SMPP_ESME_RMSGQFUL = 0x14;
constexpr int SMPP_ESME_RTHROTTLED = 0x58;
constexpr int SMPP_ESME_RX_T_APPN = 0x64;  // the ESME cannot take it now: the SMSC retries

// --- sizes -------------------------------------------------------------------
constexpr int SMPP_HEADER_LEN = 16;
constexpr int SMPP_MAX_BODY = 100000;         // longer bodies are refused unread
constexpr int SMPP_READ_BUFFER = 4096;        // inline body of a PDU being read
constexpr int SMPP_BUILD_BUFFER = 1024;       // inline body of a PDU being built
constexpr int SMPP_FIELD_STORE = 4096 + 256;  // decoded strings of one PDU
// A body longer than this also ends the reader (it is no SMPP stream).
constexpr int SMPP_FATAL_BODY = 0xFFFFFF;

// --- field keys ------------------------------------------------------------------
// A TLV field's key is its tag; a mandatory body field's key is 0x10000 plus
// its number in the name table; the readable alphanumeric source address
// has its own key.
constexpr int SMPP_KEY_BODY = 0x10000;
enum smpp_bodykey_t : int {
    SMPP_F_SYSTEMID = SMPP_KEY_BODY + 1,
    SMPP_F_PASSWORD = SMPP_KEY_BODY + 2,
    SMPP_F_SYSTEMTYPE = SMPP_KEY_BODY + 3,
    SMPP_F_INTERFACEVERSION = SMPP_KEY_BODY + 4,
    SMPP_F_ADDRTON = SMPP_KEY_BODY + 5,
    SMPP_F_SOURCEADDRTON = SMPP_KEY_BODY + 6,
    SMPP_F_DESTADDRTON = SMPP_KEY_BODY + 7,
    SMPP_F_ADDRNPI = SMPP_KEY_BODY + 9,
    SMPP_F_SOURCEADDRNPI = SMPP_KEY_BODY + 10,
    SMPP_F_DESTADDRNPI = SMPP_KEY_BODY + 11,
    SMPP_F_ADDRESSRANGE = SMPP_KEY_BODY + 13,
    SMPP_F_SOURCEADDR = SMPP_KEY_BODY + 14,
    SMPP_F_DESTADDR = SMPP_KEY_BODY + 15,
    SMPP_F_SERVICETYPE = SMPP_KEY_BODY + 33,
    SMPP_F_ESMCLASS = SMPP_KEY_BODY + 34,
    SMPP_F_PROTOCOLID = SMPP_KEY_BODY + 35,
    SMPP_F_PRIORITYFLAG = SMPP_KEY_BODY + 36,
    SMPP_F_SCHEDULEDELIVERYTIME = SMPP_KEY_BODY + 37,
    SMPP_F_VALIDITYPERIOD = SMPP_KEY_BODY + 38,
    SMPP_F_REGISTEREDDELIVERY = SMPP_KEY_BODY + 39,
    SMPP_F_REPLACEIFPRESENT = SMPP_KEY_BODY + 40,
    SMPP_F_DATACODING = SMPP_KEY_BODY + 41,
    SMPP_F_SMDEFAULTMSGID = SMPP_KEY_BODY + 42,
    SMPP_F_SMLENGTH = SMPP_KEY_BODY + 43,
    SMPP_F_SHORTMESSAGE = SMPP_KEY_BODY + 44,
    SMPP_F_MESSAGEID = SMPP_KEY_BODY + 45,
    SMPP_F_MESSAGESTATE = SMPP_KEY_BODY + 50,
    SMPP_F_FINALDATE = SMPP_KEY_BODY + 51,
    SMPP_F_ERRORCODE = SMPP_KEY_BODY + 52,
};
constexpr int SMPP_F_SOURCEADDR_READABLE = 0x1000000E;

// TLV tags the driver knows.
enum smpp_tag_t : int {
    SMPP_TLV_DEST_ADDR_SUBUNIT = 0x0005,
    SMPP_TLV_SOURCE_NETWORK_TYPE = 0x000E,
    SMPP_TLV_QOS_TIME_TO_LIVE = 0x0017,
    SMPP_TLV_PAYLOAD_TYPE = 0x0019,
    SMPP_TLV_ADDITIONAL_STATUS_INFO_TEXT = 0x001D,
    SMPP_TLV_RECEIPTED_MESSAGE_ID = 0x001E,
    SMPP_TLV_PRIVACY_INDICATOR = 0x0201,
    SMPP_TLV_SOURCE_SUBADDRESS = 0x0202,
    SMPP_TLV_DEST_SUBADDRESS = 0x0203,
    SMPP_TLV_USER_MESSAGE_REFERENCE = 0x0204,
    SMPP_TLV_USER_RESPONSE_CODE = 0x0205,
    SMPP_TLV_SOURCE_PORT = 0x020A,
    SMPP_TLV_DESTINATION_PORT = 0x020B,
    SMPP_TLV_SAR_MSG_REF_NUM = 0x020C,
    SMPP_TLV_LANGUAGE_INDICATOR = 0x020D,
    SMPP_TLV_SAR_TOTAL_SEGMENTS = 0x020E,
    SMPP_TLV_SAR_SEGMENT_SEQNUM = 0x020F,
    SMPP_TLV_SC_INTERFACE_VERSION = 0x0210,
    SMPP_TLV_SET_DPF = 0x0421,
    SMPP_TLV_NETWORK_ERROR_CODE = 0x0423,
    SMPP_TLV_MESSAGE_PAYLOAD = 0x0424,
    SMPP_TLV_MORE_MESSAGES_TO_SEND = 0x0426,
    SMPP_TLV_MESSAGE_STATE = 0x0427,
    SMPP_TLV_USSD_SERVICE_OP = 0x0501,
    SMPP_TLV_BILLING_IDENTIFICATION = 0x060B,
    SMPP_TLV_ITS_SESSION_INFO = 0x1383,
};

// One row of a body layout: valuetype 1 a C-octet string, 2 a one-octet
// integer. A layout ends with key -1, whose valuetype says whether TLVs may
// follow (1) or not (0).
struct smpp_parse_param_t {
    int32_t key;
    int32_t valuetype;
};

// The decoded header: datalen is the body length (command_length - 16).
struct smpp_header_t {
    int32_t datalen;
    uint32_t command_id;
    int32_t command_status;
    int32_t trn;
};

// One PDU being decoded or built. Integer fields hold -1 ("absent") unless
// noted in smpp_op_init; strings are empty when absent. Copying the record
// would share its borrowed storage: use smpp_op_dup.
struct smpp_op_t {
    smpp_header_t header;
    qsp_oh_t oh;  // fields without a slot, keyed by field key; TLVs on encoding
    vbuf_t data;  // the raw body
    int32_t addr_ton, addr_npi, data_coding, dest_addr_subunit, destaddrnpi, destaddrton, destport,
        error_code, esm_class, interface_version, message_state, message_state2,
        more_messages_to_send, priority_flag, protocol_id, qos_time_to_live, registered_delivery,
        replace_if_present, sar_msg_ref_num, sar_segment_seqnum, sar_total_segments,
        sc_interface_version, sm_default_msg_id, sm_length, sourceaddrnpi, sourceaddrton,
        source_network_type, sourceport, user_message_reference;
    vbuf_t address_range, billing_id, destaddr, dest_sub_address, its_session_info, messageid,
        message_payload, network_error_code, password, receipted_message_id, schedule_delivery_time,
        service_type, shortmessage, additional_status_info_text, source_sub_address, sourceaddr,
        sourceaddr_readable, system_id, system_type, validity_period;
    // Storage the strings borrow; a string outgrowing its slice moves to the
    // heap on its own.
    int32_t fieldstore_used;
    char fieldstore[SMPP_FIELD_STORE];
};

// The work record of one request being built.
struct smpp_build_arg_t {
    int command_id;
    const char *username;  // bind only
    const char *password;  // bind only
    qepdu_t *qepdu;        // the message part being sent, or none
    smpp_op_t op;
    char databuf[SMPP_BUILD_BUFFER];
};

// An answer being prepared for a request, with the entry a message request
// became (none otherwise).
struct smpp_answer_t {
    smpp_op_t op;
    QE *qe;
    char databuf[SMPP_BUILD_BUFFER];
    // A receipt's matched records, ended once its report message is stored
    // (dlr_pending_end), when the answer waits for that.
    dlr_pending_t *dlr_pending = nullptr;
};

// Keys whose values the PDU log prints in hexadecimal.
extern const int smpp_binaryfields[];
extern const int smpp_binaryfields_count;

// --- record lifecycle -------------------------------------------------------------
// buffer (may be null) of size octets holds the body until it outgrows it.
void smpp_op_init(smpp_op_t *op, char *buffer, int size);
void smpp_op_clear(smpp_op_t *op);
smpp_op_t *smpp_op_create(void);
void smpp_op_free(void *op);
// A heap copy with the raw body and the strings; integers at their initial
// values.
smpp_op_t *smpp_op_dup(const smpp_op_t *op);
// Sets one string field of op (bytes may be its own content).
void smpp_op_setfield(smpp_op_t *op, vbuf_t *field, const void *bytes, int len);
void smpp_op_setfield_str(smpp_op_t *op, vbuf_t *field, const char *text);

// --- header -----------------------------------------------------------------------
// Turns 16 wire octets into a header (datalen = command_length - 16).
void smpp_parse_header(const unsigned char *octets, smpp_header_t *header);
// Appends the 16 octets of header with the given total length.
void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int total_length);

// --- decoding ---------------------------------------------------------------------
// Decodes op->data by op->header.command_id; TLVs only when the session's
// version (decimal: 33, 34, 50) is above 33. 0 or -1.
int smpp_decode_body(smpp_op_t *op, int interfaceversion);
// The same with the version of instance cc (34 without an instance).
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op);
// Results of smpp_read_operation besides 0, -1 and -2.
constexpr int SMPP_READ_TOO_LONG = 2;   // body over SMPP_MAX_BODY, unread; command_id 0
constexpr int SMPP_READ_TOO_SHORT = 3;  // command_length below 16
constexpr int SMPP_READ_BAD_BODY = 4;   // the body was read whole but did not decode
// Reads one PDU of cc's connection into op and decodes it: 0 ready, -1
// nothing before the deadline, -2 connection unusable, or one of the
// SMPP_READ_* results (the header is then in op->header).
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline);
// The message octets: message_payload when not empty, else shortmessage.
const char *smpp_op_message(const smpp_op_t *op, int *len);

// --- encoding ---------------------------------------------------------------------
// Each writes the body of one operation from op's fields into op->data
// (emptied first); 0.
int smpp_op_encode_bind(smpp_op_t *op);
int smpp_op_encode_bind_resp(smpp_op_t *op);
int smpp_op_encode_query(smpp_op_t *op);
int smpp_op_encode_query_response(smpp_op_t *op);
int smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version);
int smpp_op_encode_data(smpp_op_t *op);
int smpp_op_encode_submit_and_data_response(smpp_op_t *op);
int smpp_op_encode_cancel(smpp_op_t *op);
int smpp_op_encode_replace(smpp_op_t *op);
// The fixed TLV block, then the option list's entries.
void smpp_op_encode_optionals(smpp_op_t *op);
// Encodes op's body by its command_id and appends header and body to out.
int smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version);

// --- names and the PDU log ------------------------------------------------------------
const char *smpp_opname(uint32_t command_id);
// Null for unknown keys.
const char *smpp_fieldname(int key);
// The three texts of a PDU-log line: "0x%08x (NAME)", "status:%d trn:%d"
// and the field part "datalen:%d ..." (passwords as ***; message octets
// left out when hidden).
void smpp_pdu_texts(const smpp_header_t *header, const smpp_op_t *op, int hide_message,
                    vbuf_t *opbuf, vbuf_t *statusbuf, vbuf_t *fieldbuf);
// Writes the PDU-log line (file "pdu.<connector>" and/or the pdulog table,
// as connector_logpdu answers). qepdu_flags bit 0 hides the message.
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags);
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming);

// --- session driver ---------------------------------------------------------------
// Installs the driver into a settings draft: hooks and the UCP-to-SMPP
// table (built again at every load from the defaults and the
// UCP_TO_SMPP_MAP file). 0, or -1 when the file cannot be read.
int smpp_install(connector_settings_t *draft);
// The same for the connector's draft (what the section loader calls).
int smpp_func_setup(connector_t *connector);
// Registers smpp_install with the section loader for SMPP and SMPPS.
void smpp_register(void);
// Reads a table file ("%d %d" lines) into map: the result of map_read.
int smpp_read_ucp_to_smpp_map(map_t *map, const char *filename);
// Fills map with the built-in UCP-to-SMPP statuses.
void populate_ucp_to_smpp_map(map_t *map);
// The SMPP status for a UCP partner's error code through the settings'
// table; deflt when none.
int smpp_ucp_to_smpp(const connector_settings_t *cs, int ucp_error, int deflt);
void smpp_cleanup_connector(connector_t *connector);
void smpp_cleanup(void);

int smpp_login(connectorthread_t *ct, QE *qe);
int smpp_logout(connectorthread_t *ct);
int smpp_op_enquire_link(connectorthread_t *ct);
int smpp_keepalive(connectorthread_t *ct, void *arg);
int smpp_op_bind(connectorthread_t *ct, int command_id, const char *username, const char *password);
int smpp_op_unbind(connectorthread_t *ct);
int smpp_send(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_readop(connectorthread_t *ct, deadline_t *deadline);
int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id);
int smpp_can_receive(connectorthread_t *ct);
typedef int (*smpp_builder_t)(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_push_op(connectorthread_t *ct, int command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg);
int smpp_push_op_qepdu(connectorthread_t *ct, int command_id, smpp_builder_t builder,
                       qepdu_t *qepdu);
int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu);
// Encodes an answer by its command_id into out (header and body) and writes
// its PDU-log line.
int smpp_build_response(connectorchild_t *cc, smpp_op_t *respop, vbuf_t *out);
// Encodes, logs and writes an answer at once on the instance's connection;
// 0 or -2.
int smpp_write_answer(connectorchild_t *cc, smpp_answer_t *a);
// Takes in a message PDU (submit_sm, deliver_sm, data_sm): 0 with resp->qe
// set to the new entry, or the command_status for the answer. partner is
// the proxy partner instance (none so far).
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, smpp_answer_t *resp,
                       connectorchild_t *partner);
// The temporary error for a receipt to send again: as ESME the status SMPP
// keeps for that, as SMSC "message queue full".
int smpp_receipt_retry_status(connectorthread_t *ct);
// Takes in a delivery receipt: the command_status for the answer. With
// resp, the records the receipt ends may be handed back in
// resp->dlr_pending, to be ended once its report message is stored.
int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                    smpp_answer_t *resp, connectorchild_t *partner);

// --- query, cancel and replace ------------------------------------------------------
// Builders of QUERY, DELETE and MODIFY entries (arg->qepdu): fill and encode
// arg->op. 0; the replace builder gives 11 for a text longer than a
// short_message (nothing is written then).
int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg);
// Build and hand over one request (smpp_push_op_qepdu).
int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu);
int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu);
// A bound client's requests; each reaches only the messages of the
// session's user (any user's with the administrator's permission bits).
// query_sm: fills resp (message_id, message_state, error_code); the answer's
// command_status.
int smpp_handle_query(connectorchild_t *cc, smpp_op_t *op, smpp_op_t *resp);
// cancel_sm: deletes what is queued here, forwards cancellations of what
// left; the answer's command_status.
int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op);
// replace_sm: new text and report request of a still queued message, which
// stays in its queue; the answer's command_status.
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op);

// --- proxied clients (PROXY, not raw) ---------------------------------------------
// Couples a client at its bind and relays the bind to its partners: 0 when
// relayed (the answer comes later), else the status of the refusal to
// answer now (no free partner).
int smpp_relay_bind(connectorchild_t *cc, const smpp_op_t *op);
// Answers the client's bind with the partner's status (the entry's STATUS);
// a refusal ends the client's session once written. Frees qe.
void smpp_post_bind_response(connectorchild_t *cc, QE *qe, int trn);
// Answers the client's unbind once its last partner has left.
void smpp_post_proxy_unbind(connectorchild_t *cc, QE *qe, int trn);
// The instance becomes bound with the type of the bind command_id; the
// state machine learns whether it may receive.
void smpp_set_bound(connectorchild_t *cc, uint32_t command_id);

void smpp_update_id(connectorchild_t *incc, connector_t *outconnector, QE *qe);
void smpp_update_retries(connectorchild_t *cc, int level, int command, int status);
// HEXID: a hexadecimal SMSC id as decimal text (up to 32 digits); an id
// that is too long or not hexadecimal stays unchanged. 0 converted, -1 kept.
int smpp_hex_to_decimal(const char *hex, int len, vbuf_t *out);
// The id of a message taken in, for an answer: the text, or with HEXID the
// numeric id as "%lX".
void smpp_add_message_id(connector_t *connector, QE *qe, smpp_op_t *answer);

}  // extern "C"

// Texts, verbatim.
namespace smpp_msg {
constexpr const char *HEADER = "%s: %s len=%d command_id=%x command_status=%d trn=%d\n";
constexpr const char *INVALID_LENGTH = "%s: %s invalid data length %d\n";
constexpr const char *READ_DATA_FAILED = "%s: %s read data failed for op %x trn %d ret %d\n";
constexpr const char *PARSE_FAILED = "%s: %s parse data failed for op %x trn %d ret %d\n";
constexpr const char *PDU_LINE = "%s %s op:%s %s %s\n";
constexpr const char *READ = "Read";
constexpr const char *WRITE = "Write";
constexpr const char *UNKNOWN = "UNKNOWN";
constexpr const char *MASK = "***";
constexpr const char *BIND_MODE = "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n";
constexpr const char *INVALID_BIND_RESPONSE = "%s: %s Invalid bind response from IP %s.\n";
constexpr const char *IN_STATE = "%s: %s in state %d\n";
constexpr const char *BIND_TYPE = "%s: %s now has bind type %d\n";
constexpr const char *BIND_VERSION = "%s: %s bind version %d\n";
constexpr const char *VERSION_TOO_HIGH =
    "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n";
constexpr const char *CAN_RECEIVE =
    "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n";
constexpr const char *PROCESS =
    "%s: %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n";
constexpr const char *PROXY_SHUTTING_DOWN = "%s: %s proxy shutting down, skipping this\n";
constexpr const char *HEX_TOO_LONG = "%s: cannot hex decode `%s', it is too long\n";
constexpr const char *HEX_INVALID = "%s: cannot hex decode `%s', it is not hexadecimal\n";
constexpr const char *PUSH = "%s: %s cmdid=0x%02x len=%d\n";
constexpr const char *NOT_PUSHING = "%s: %s not pushing to a disconnecting proxy\n";
constexpr const char *SEND_ENTER = "%s: %s enter for qe %s, msgtype %d state 0x%02x\n";
constexpr const char *LOGOUT = "%s: %s\n";
constexpr const char *IDLE_REPLY = "%s: %s is idle, ignoring reply for qe %s\n";
constexpr const char *RETRIES = "%s: %s level %d command %d status %d\n";
constexpr const char *UCP_MAP_FAILED = "%s: %s can't read UCP_TO_SMPP_MAP file `%s'\n";
constexpr const char *UNDECODABLE_RESPONSE = "%s: %s dropping undecodable response 0x%08x trn %d\n";
constexpr const char *QUERY_ENTER = "%s: %s enter for qe %s\n";
constexpr const char *CANCEL_ENTER = "%s: %s enter, qe %s\n";
constexpr const char *CANCEL_FIELDS = "%s: %s message_id=%s source=%s destination=%s\n";
constexpr const char *REPLACE_ENTER = "%s: %s enter for qe %s\n";
constexpr const char *REPLACE_TOO_LONG =
    "%s: %s replacement text of qe %s has %d octets, more than a replace_sm carries\n";
constexpr const char *QUERY_ID = "%s: %s smscid=%ld\n";
constexpr const char *QUERY_NOT_FOUND = "%s: %s message %s not found\n";
constexpr const char *QUERY_NOT_OWNER = "%s: %s message %s belongs to another user\n";
constexpr const char *CANCEL_IN = "%s: %s sourceaddr=%s destaddr=%s messageid=%s\n";
constexpr const char *CANCEL_RESPONSES = "%s: %s got %d responses, %d to forward\n";
constexpr const char *REPLACE_IN = "%s: %s message_id=%s source=%s\n";
constexpr const char *REPLACE_FOUND = "%s: %s found qe %s\n";
constexpr const char *PROFILE_INCOMING = "incoming ";
constexpr const char *PROFILE_COMMAND = " (0x%08lx)";
}  // namespace smpp_msg
