// ucp: the UCP/EMI driver of a connector, as client of an SMS centre
// (outgoing connectors log in and submit with operation 51) and as SMS
// centre for UCP clients (incoming connectors deliver with 52 and notify
// with 53).
//
// Wire layer: a record is STX, a 14-character header (TRN/LEN/O-R/OT/),
// the operation's positional fields each followed by "/", a two-digit
// checksum and ETX; everything between STX and ETX is printable. ucp_op_t
// is one record being read or built. Its raw data lives in a caller's
// buffer (4096 octets in a session) and its decoded texts in the record's
// own field store, so an ordinary record costs no heap allocation. The
// reader resynchronises on STX: bytes between records are skipped, a record
// whose header is malformed ends the session (its length cannot be
// trusted), and a record that frames but does not decode is answered with a
// NACK and the session goes on.
//
// Session layer: ucp_install sets the hooks (login with operation 60,
// keep-alive with 31, send, read, transaction numbers) into a connector's
// settings. Transaction numbers 1 to 99 are handed out from a per-instance
// busy map under the instance's trnlock; the send engine frees one for
// every result, expiry or dropped operation.
//
// Not synchronised: a ucp_op_t belongs to one thread.
#pragma once
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "message/qspoption.h"
#include "foundation/deadline.h"
#include "foundation/vbuftype.h"

extern "C" {

struct qepdu_t;
struct oppending_t;
struct dynconf3_t;

// --- framing -------------------------------------------------------------------
constexpr int UCP_STX = 0x02;
constexpr int UCP_ETX = 0x03;
constexpr int UCP_HEADER_READ = 14;    // TRN through the "/" after OT
constexpr int UCP_HEADER_BUILT = 13;   // TRN through OT, as ucp_build_header writes it
constexpr int UCP_LEN_OVERHEAD = 16;   // LEN = data length + 16
constexpr int UCP_LEN_MAX = 65535;     // a longer record does not fit the 16-bit length
constexpr int UCP_READ_BUFFER = 4096;  // inline data of a record read in a session
constexpr int UCP_FIELD_STORE = 4352;  // decoded texts of one record
constexpr int UCP_MAX_TRN = 99;

// Results of ucp_read_operation besides 0, -1 and -2: the record framed
// but did not decode (its header is in op->header).
constexpr int UCP_READ_BAD_DATA = 4;

// --- field numbers (ucp_fieldname) ------------------------------------------------
enum ucp_field_t : int {
    UCP_F_ADC = 1,
    UCP_F_OADC = 2,
    UCP_F_AC = 3,
    UCP_F_NRQ = 4,
    UCP_F_NADC = 5,
    UCP_F_NT = 6,
    UCP_F_NPID = 7,
    UCP_F_LRQ = 8,
    UCP_F_LRAD = 9,
    UCP_F_LPID = 10,
    UCP_F_DD = 11,
    UCP_F_DDT = 12,
    UCP_F_VP = 13,
    UCP_F_RPID = 14,
    UCP_F_SCTS = 15,
    UCP_F_DST = 16,
    UCP_F_RSN = 17,
    UCP_F_DSCTS = 18,
    UCP_F_MT = 19,
    UCP_F_NB = 20,
    UCP_F_MSG = 21,
    UCP_F_MMS = 22,
    UCP_F_PR = 23,
    UCP_F_DCS = 24,
    UCP_F_MCLS = 25,
    UCP_F_RPI = 26,
    UCP_F_CPG = 27,
    UCP_F_RPLY = 28,
    UCP_F_OTOA = 29,
    UCP_F_HPLMN = 30,
    UCP_F_XSER = 31,
    UCP_F_MVP = 32,
    UCP_F_EC = 33,
    UCP_F_SM = 34,
    UCP_F_OTON = 35,
    UCP_F_ONPI = 36,
    UCP_F_STYP = 37,
    UCP_F_PWD = 38,
    UCP_F_NPWD = 39,
    UCP_F_VERS = 40,
    UCP_F_LADC = 41,
    UCP_F_LTON = 42,
    UCP_F_LNPI = 43,
    UCP_F_OPID = 44,
    UCP_F_RES1 = 45,
    UCP_F_RES2 = 46,
};
// Keys that exist only in the decoding tables: the first character of the
// field is the ACK/NACK mark; a field AdC:SCTS split at its first ':'.
constexpr int UCP_KEY_A_OR_N = 98;
constexpr int UCP_KEY_ADC_SCTS = 99;

// --- operation types ------------------------------------------------------------------
constexpr int UCP_OP_CALL_INPUT = 1;
constexpr int UCP_OP_CALL_INPUT_MULTI = 2;
constexpr int UCP_OP_CALL_INPUT_SUPP = 3;
constexpr int UCP_OP_SMS_MSG_TRANSFER = 30;
constexpr int UCP_OP_MT_ALERT = 31;
constexpr int UCP_OP_SUBMIT_SHORT_MESSAGE = 51;
constexpr int UCP_OP_DELIVERY_SHORT_MESSAGE = 52;
constexpr int UCP_OP_DELIVERY_NOTIFICATION = 53;
constexpr int UCP_OP_MODIFY_SHORT_MESSAGE = 54;
constexpr int UCP_OP_INQUIRY_MESSAGE = 55;
constexpr int UCP_OP_DELETE_MESSAGE = 56;
constexpr int UCP_OP_RESPONSE_INQUIRY_MESSAGE = 57;
constexpr int UCP_OP_RESPONSE_DELETE_MESSAGE = 58;
constexpr int UCP_OP_SESSION_MANAGEMENT = 60;
constexpr int UCP_OP_PROVISIONING_ACTIONS = 61;

// Error codes (EC) the driver writes.
constexpr int UCP_EC_SYNTAX_ERROR = 2;
constexpr int UCP_EC_NOT_SUPPORTED = 3;
constexpr int UCP_EC_NOT_ALLOWED = 4;
constexpr int UCP_EC_ADC_INVALID = 6;
constexpr int UCP_EC_AUTH_FAILURE = 7;
constexpr int UCP_EC_NOT_FOUND = 27;
// What a full queue or throttling becomes (SMPP 0x14 and 0x58 map to it, it
// maps back to 0x14): the sender keeps the operation and tries again.
constexpr int UCP_EC_TRY_LATER = 104;

// Session management subtype (STYP) of a login.
constexpr int UCP_STYP_OPEN_SESSION = 1;

// Flags of ucp_addaddressinfo.
constexpr int UCP_ADDR_ALPHANUMERIC = 0x1;  // pack an alphanumeric OAdC
constexpr int UCP_ADDR_AUTHCODE = 0x2;      // fill AC

// Result of ucp_parsevp for a text that is no DDMMYYhhmm time.
constexpr int UCP_VP_ABSENT = INT32_MIN;

// --- records ------------------------------------------------------------------------

// datalen: on reading first the header's LEN, then the length of the data
// without checksum and ETX; on writing the data length.
struct ucp_header_t {
    int trn;
    uint16_t datalen;
    char o_r;  // 'O' operation, 'R' result
    int operation;
};

// One record being decoded or built. Numeric fields start at -1 ("absent")
// except dd, ec, nrq, pr and styp, for which 0 means absent; texts are empty
// when absent. Copying the record would share its borrowed storage.
struct ucp_op_t {
    ucp_header_t header;
    qsp_oh_t oh;  // decoded fields without a slot of their own, by field number
    char a_or_n;  // 'A', 'N' or 0 while undecided
    int32_t field_dd, field_dst, field_ec, field_lrq, field_mcls, field_mt, field_nb, field_nt,
        field_nrq, field_opid, field_pr, field_styp;
    vbuf_t field_ac, field_adc, field_ddt, field_dscts, field_hplmn, field_lpid, field_lrad,
        field_msg, field_mvp, field_nadc, field_npid, field_oadc, field_onpi, field_otoa,
        field_oton, field_pwd, field_rpi, field_rpid, field_rsn, field_scts, field_sm, field_vers,
        field_vp, field_xser;
    vbuf_t data;  // the raw data part, laid over the caller's buffer
    // Storage the texts borrow; a text outgrowing its slice moves to the
    // heap on its own.
    int32_t fieldstore_used;
    char fieldstore[UCP_FIELD_STORE];
};

// --- record lifecycle -------------------------------------------------------------
// buffer (may be null) of size octets holds the data until it outgrows it.
void ucp_op_init(ucp_op_t *op, char *buffer, int size);
void ucp_op_clear(ucp_op_t *op);
// Sets one text field of op (bytes may be its own content).
void ucp_op_setfield(ucp_op_t *op, vbuf_t *field, const void *bytes, int len);
void ucp_op_setfield_str(ucp_op_t *op, vbuf_t *field, const char *text);

// --- reading --------------------------------------------------------------------------
// Skips to the next STX and reads the 14 header characters into out (an
// STX among them starts afresh after it): 0, -1 when the peer fell silent
// for the idle time, or the transport's negative code.
int ucp_read_header(connectorchild_t *cc, vbuf_t *out, deadline_t *deadline);
// Checks and decodes 14 header characters: 0, or -2 for a corrupted or
// malformed header. header->datalen receives LEN.
int ucp_parse_header(connectorchild_t *cc, const char *bytes, ucp_header_t *header);
// Reads one record of cc's connection into op and decodes it: 0 ready, -1
// nothing before the deadline (or a record whose sender fell silent), -2
// header malformed or connection unusable, UCP_READ_BAD_DATA. The deadline
// bounds the wait for a record to begin; once it has, the rest may take as
// long as bytes keep coming.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline);
// Decodes the data part by the tables of op->header: 0 or -1 (no table for
// the operation type, or fewer fields than the table).
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int length);
// 1 when records of this kind and operation type have a decoding table.
int ucp_has_table(char o_r, int operation);

// --- writing --------------------------------------------------------------------------
// Writes the complete record (STX to ETX) of op into buffer: a result when
// is_response, else an operation. 0.
int ucp_op_encode(ucp_op_t *op, vbuf_t *buffer, int is_response);
// Framing of data with header (header->datalen is set): STX to ETX.
int ucp_op_build_record(ucp_header_t *header, vbuf_t *buffer, const vbuf_t *data);
// The 13 characters TRN/LEN/O-R/OT, with LEN from header->datalen.
void ucp_build_header(vbuf_t *buffer, const ucp_header_t *header);
// ucp_op_build_record plus a DEBUG line with the record (PWD masked).
int ucp_build_record(connectorchild_t *cc, vbuf_t *buffer, ucp_header_t *header,
                     const vbuf_t *data);
// The checksum characters of bytes (sum modulo 256, two upper-case hex digits).
void ucp_checksum(const char *bytes, int len, char out[3]);
// Each writes the data part of one operation from op's fields into op->data
// (emptied first); 0.
int ucp_op_encode_call_input(ucp_op_t *op);
int ucp_op_encode_call_input_supp(ucp_op_t *op);
int ucp_op_encode_msg_transfer(ucp_op_t *op);
int ucp_op_encode_mt_alert(ucp_op_t *op);
int ucp_op_encode_op5x(ucp_op_t *op);
int ucp_op_encode_bind(ucp_op_t *op);
// Makes op a NACK with ec; text (or the number) becomes SM when SM is empty.
void ucp_set_response_error(ucp_op_t *op, int ec, const char *text);
void ucp_set_response_error_int(ucp_op_t *op, int ec, int number);

// --- field helpers ------------------------------------------------------------------------
// AdC and OAdC from the unit's addresses (flags UCP_ADDR_*); *ton (may be
// null) receives the source type of number decided with the alphanumeric
// flag, else -1.
void ucp_addaddressinfo(ucp_op_t *op, connectorthread_t *ct, qepdu_t *pdu, int *ton, int flags);
// Appends address (ISO-8859-1) as a packed GSM 7-bit address.
void ucp_append_alphanumeric(vbuf_t *out, const vbuf_t *address);
// MT, NB and Msg from the unit's text; the message length.
int ucp_addmessage(ucp_op_t *op, qepdu_t *pdu);
// DD and DDT from DELTIME unless the connector holds the message itself.
void ucp_adddefdelivery(ucp_op_t *op, connectorthread_t *ct, QE *qe);
// VP from the validity to send.
void ucp_addvp(ucp_op_t *op, connectorthread_t *ct, QE *qe);
// Appends the VP time to out: 1 written, 0 no validity.
int ucp_calcvp(connectorthread_t *ct, QE *qe, time_t now, vbuf_t *out);
// A DDMMYYhhmm time minus now in seconds; UCP_VP_ABSENT for any other text.
int ucp_parsevp(connectorchild_t *cc, const char *text, time_t now);
// Appends the extra services of the unit as hex elements.
void ucp_xser_append(connectorthread_t *ct, vbuf_t *xser, qepdu_t *pdu);
// One element: type, length in octets, then data (as octets: written in
// hex; as hex digits: written as they are).
void ucp_xser_add(vbuf_t *xser, int type, const void *data, int len);
void ucp_xser_addhex(vbuf_t *xser, int type, const char *hex, int hexlen);
// Every XSER_EXTRA option of qe, in option order.
void ucp_xser_add_extra(vbuf_t *xser, QE *qe);
// Reads received extra services into qe; *dcs_seen (may be null) is set
// when a DCS came. 0, or -1 for hex that does not decode or an invalid user
// data header.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *text, int length, int *dcs_seen);
// XSer and Msg of a received operation into qe: 0 or -1.
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op);
// "1139" for type of number 1, "5039" for 5, null otherwise.
const char *ucp_ton2otoa(int ton);
// The type of number of an OTOA; *npi (may be null) becomes 1 for "1139".
int ucp_otoa2ton(const char *otoa, int *npi);

// --- names and the PDU log ----------------------------------------------------------------
// Null for numbers without a name.
const char *ucp_fieldname(int number);
// "UNKNOWN" for numbers without a name.
const char *ucp_opname(int number);
// The three texts of a PDU-log line: "OT (NAME[_RESP])", "trn:N[ ACK:A|
// NACK:N]" and "datalen:N" with the fields (PWD as ***; Msg left out when
// hidden).
void ucp_pdu_texts(const ucp_op_t *op, int hide_message, vbuf_t *opbuf, vbuf_t *trnbuf,
                   vbuf_t *fieldbuf);
// The PDU-log line of a record (file and/or table, as connector_logpdu
// answers).
void ucp_pdudump2(connectorchild_t *cc, const ucp_op_t *op, int incoming, int hide_message);
void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming);

// --- session driver ------------------------------------------------------------------------

// Per instance (cc->trndata, trnlock): busy[n] is 1 while transaction
// number n waits for its result.
struct ucp_trninfo_t {
    char busy[UCP_MAX_TRN + 1];
};

// A reply to a peer's operation that is answered later.
struct ucp_pd_t {
    int trn;
    int operation;
    vbuf_t destaddr;
    vbuf_t scts;
    connectorchild_t *cc;  // the instance that must answer
};
ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const char *scts);
void ucp_pd_free(void *pd);

// Waits that the tests shorten.
struct ucp_timing_t {
    int trn_pause_ms;        // 1000: between searches for a free transaction number
    int record_idle_tenths;  // 10: silence in mid-record before a read gives up
    int refused_login_ms;    // 1000: from the NACK of a refused login to the close
};
extern ucp_timing_t ucp_timing;

// Installs the driver into a settings draft (what the section loader calls
// for UCP and UCPS); 0.
int ucp_install(connector_settings_t *draft);
// The same for the connector's draft.
int ucp_func_setup(connector_t *connector);
// Registers ucp_install with the section loader for UCP and UCPS.
void ucp_register(void);

int ucp_login(connectorthread_t *ct, QE *qe);
int ucp_op_mt_alert(connectorthread_t *ct);
int ucp_op_session_management(connectorthread_t *ct, int subtype);
// 0 handed to the send engine; 11 an empty message refused; 13 not queued;
// any other code of an encoder (nothing sent).
int ucp_send(connectorthread_t *ct, qepdu_t *pdu);
int ucp_readop(connectorthread_t *ct, deadline_t *deadline);

// A free transaction number (1 to 99), or -1 when the instance terminates.
int ucp_trninc(connectorthread_t *ct);
void ucp_clear_trn(connectorchild_t *cc, int trn);
void ucp_trninfo_init(connectorchild_t *cc);
void ucp_trninfo_free(connectorchild_t *cc);

// Encodes op and sends or queues it (an operation takes a transaction
// number first); pdu goes with it. The send engine's result, 0, or -1 when
// no transaction number could be had (pdu then stays the caller's).
int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu, int ismsgop);
// The same; *taken (may be null) tells whether pdu went with the record
// (the send engine then owns it, also when the result is a failure).
int ucp_push_record2(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu, int ismsgop, int *taken);
// Encodes op into a record for the writer and logs it (BUILT line, PDU
// log; hide_message keeps the text out): null when it does not encode.
oppending_t *ucp_make_record(connectorchild_t *cc, ucp_op_t *op, int hide_message);
// Dispatch of a decoded record; id receives the id of a message handed on.
int ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id);
int ucp_process_resp(connectorthread_t *ct, ucp_op_t *op);

// Encoders of the message operations: op is an operation record with
// trn 0; 0, 11 for an empty message refused, or another code (nothing is
// sent).
int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_call_input(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);

// Delivery notifications to UCP clients (53); inquiry and delete (56, 57,
// 58) towards the peer.
int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);
// Answers one operation received from the peer.
int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id);

// --- operations received -----------------------------------------------------------

// What a handler tells the dispatcher: the result is written later
// (delayed), the message made (qe, handed to the intake by the dispatcher),
// the result record.
struct connectorresp_t {
    int delayed;
    QE *qe;
    ucp_op_t *respop;
};

// 1 when the instance is bound and the connector may take messages (MODE is
// not 1); otherwise 0 and respop becomes NACK 04.
int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *respop);
// Operations 01, 03, 30, 51, 52 and 57: a message in resp->qe, or the NACK.
int ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn,
                      int operation);
// The post-response hook of a message whose client waits for its result
// (a ucp_pd_t in its proxydata): ACK with the kept AdC:SCTS for status 0,
// else NACK with the translated code.
void ucp_post_response(connectorchild_t *cc, QE *qe, int status);
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status);
// The answer to a login that a proxy partner decided; qe (the login
// message) is freed.
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
// A bare ACK for operation trn, written at once (any thread): 0 or -2.
int push_reply(connectorchild_t *cc, int trn, int operation);
// Writes a result record at once on cc's connection (any thread): 0 or -2.
int ucp_write_result(connectorchild_t *cc, ucp_op_t *res);
// The options of a received operation that carry a packed alphanumeric
// OAdC, as ISO-8859-1 text into out (emptied first): 0, or -1 when the hex
// does not decode.
int ucp_decode_alphanumeric(const char *hex, int len, vbuf_t *out);
// DYNAMIC_DLR_ROUTE's NAdC form "%03d%03d%03d%03d%04d" as "a.b.c.d:port"
// into out: 1 when nadc has that form, else 0.
int ucp_nadc_to_address(const char *nadc, vbuf_t *out);

// --- delivery notifications and code maps ------------------------------------------

// Dst of a message status and back.
int ucp_statusfromqsp(int status);
int ucp_statustoqsp(int dst);
// The row of an SMPP network or message error: 1 and *rsn, *merr set, or 0
// with them unchanged.
int ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr);
int ucp_from_message_error(int code, int *rsn, int *merr);
// Appends the text of a UCP error code (nothing for an unknown code).
void append_mers(connectorchild_t *cc, vbuf_t *text, int merr);
// The code maps. The process-wide ones (notification templates, SMPP
// message and network errors, the general MERR texts) are built once, from
// the general keys of dc3 (null: the current configuration), and freed by
// ucp_cleanup; a connector's live in its settings versions and go with them.
// Every UCP section: the draft's built-in SMPP status rows, and the
// process-wide tables not built yet (global_mers_file: the general
// UCP_MERR_TO_MERS_MAP). 0, or -1 when a general file could not be read.
int ucp_load_maps(connector_settings_t *draft, dynconf3_t *dc3, const char *global_mers_file);
// The connector keys' files into the draft (the MERR map: the process-wide
// one for a null draft): 0, or -1 when the file cannot be read or a line of
// it is refused (the rows before it stay).
int ucp_read_merr_to_mers_map(connector_settings_t *draft, const char *file);
int ucp_read_esme_to_ec_map(connector_settings_t *draft, const char *file);
int ucp_read_smpp_nec_to_ucp_map(connector_settings_t *draft, const char *file);
void ucp_init_acision_messages(const char *delivered, const char *buffered, const char *deleted,
                               const char *failed);
// After a build: the network error table, the first time only, with its
// built-in rows when a connector in service has a PROXY list.
void ucp_populate_network_tree(dynconf3_t *dc3);
// Frees the process-wide tables and ends the unique time stamps (shutdown).
void ucp_cleanup(void);
// The notification text of a report into out (appended).
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *out, const char *sourceaddr,
                         const char *destaddr, const char *messageid, int status, int merr,
                         time_t when);
// A received operation 53 to the report matcher: 1 when the centre is to
// send it again (too early to match, or its report message could not be
// stored), else 0.
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op);

// --- inquiry, delete and modify -----------------------------------------------------

int ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn);
int ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn);
int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn);
void ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest,
                               const char *messageid);
void ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest,
                              const char *messageid, int status);

}  // extern "C"

// A template of the notification text: parts of text, each followed by the
// value its key names.
enum acision_key_t : int {
    ACISION_NONE = 0,
    ACISION_MOAD = 1,
    ACISION_MRAD = 2,
    ACISION_MERR = 3,
    ACISION_MERS = 4,
    ACISION_MSCTS = 5,
    ACISION_MADD4 = 6,
    ACISION_MADT2 = 7,
};
struct acision_msgpart_t {
    std::string text;
    acision_key_t key;
};
std::vector<acision_msgpart_t> acision_parse_msg(const char *text);

// A record (STX to ETX), or the data part of one with its header, as log
// lines show it: the password fields (PWD, NPWD) of a login and of a
// provisioning action starred.
std::string ucp_masked_record(const char *record, int len);
std::string ucp_masked_data(const ucp_header_t *header, const char *data, int len);

// Texts, verbatim.
namespace ucp_msg {
constexpr const char *READ_FAILED = "%s: %s Read failed (%d), errno %d\n";
constexpr const char *HEADER_TEXT = "%s: %s <%.*s>\n";
constexpr const char *CORRUPTED_HEADER = "%s: %s corrupted UCP header at pos %d: %s\n";
constexpr const char *MISSING_SLASH = "%s: %s missing slash at pos %d: %s\n";
constexpr const char *BAD_LENGTH = "%s: %s UCP header with length %d: %s\n";
constexpr const char *HEADER = "%s: %s trn=%d len=%d o_r=%c operation=%d\n";
constexpr const char *BODY = "%s: %s operation=%d o_r=%c len=%d body=<%.*s>\n";
constexpr const char *RECORD_CUT = "%s: %s record of trn %d cut short (%d)\n";
constexpr const char *UNDECODABLE = "%s: %s refusing undecodable operation %d trn %d\n";
constexpr const char *BUILT = "%s: %s buf=<%s>\n";
constexpr const char *PDU_LINE = "%s %s op:%s %s %s\n";
constexpr const char *READ = "Read";
constexpr const char *WRITE = "Write";
constexpr const char *UNKNOWN = "UNKNOWN";
constexpr const char *RESP = "_RESP";
constexpr const char *MASK = "***";
constexpr const char *TIMEBUF = "%s: %s timebuf=%s\n";
constexpr const char *VP = "%s: %s vp=%lu now=%lu\n";
constexpr const char *XSER_PARSING = "%s: %s Parsing %d bytes: %.*s\n";
constexpr const char *XSER_TYPE = "%s: %s type=%d len=%d\n";
constexpr const char *XSER_BAD_UDH = "%s: %s invalid UDH values\n";
constexpr const char *XSER_DCS = "%s: %s dcs=%d\n";
constexpr const char *XSER_BILLING = "%s: %s billing identifier %.*s\n";
constexpr const char *XSER_EXTRA = "%s: %s adding xser with type %d, len %d\n";
constexpr const char *XSER_BAD_HEX = "%s: %s extra services are not hexadecimal\n";
constexpr const char *MSG_IN = "%s: %s mt %d xser_charcode %d mcls %d\n";
constexpr const char *REJECT_EMPTY_IN = "%s: %s rejecting empty message to %s on the way in\n";
constexpr const char *REJECT_EMPTY_OUT = "%s: %s rejecting empty message %s on the way out\n";
constexpr const char *TRNINFO = "%s: %s\n";
constexpr const char *TRNINFO_FREE = "%s: %s info at %p\n";
constexpr const char *TRN_ENTER = "%s: %s enter starting at %d\n";
constexpr const char *TRN_NONE_FREE =
    "%s: %s Can't find a free trn value! Pausing, and trying again...\n";
constexpr const char *TRN_USE = "%s: %s use trn %d\n";
constexpr const char *TRN_CLEAR = "%s: %s clear trn %d\n";
constexpr const char *TRN_ALREADY_FREE = "%s: %s Tried to clear trn %d, which was already free.\n";
constexpr const char *TRN_OUT_OF_RANGE = "%s: %s result with trn %d, which is never handed out\n";
constexpr const char *FIRST_TRN =
    "%s: FIRST_TRN %d is outside 0 to 99 for a UCP connector. Using 1.\n";
constexpr const char *PUSH = "%s: %s len=%d trn=%d ct-state %d cc-state %d\n";
constexpr const char *READOP = "%s: %s read_operation returned %d\n";
constexpr const char *OPERATION = "%s: %s operation=%d\n";
constexpr const char *INVALID_BIND_RESPONSE = "%s: %s Invalid bind response from IP %s.\n";
constexpr const char *SEND_ENTER = "%s: %s enter\n";
constexpr const char *NEW_NADC = "%s: %s using new format %.*s\n";
constexpr const char *DLRADDRESS_URL = "%s: %s DLRADDRESS %s\n";
constexpr const char *DLRADDRESS_HOST = "%s: %s host %s port %s\n";
constexpr const char *DROP_RESULT = "%s: %s dropping undecodable result of operation %d trn %d\n";
constexpr const char *PROFILE_INCOMING = "incoming ";
constexpr const char *PROFILE_ON = " on ";
constexpr const char *PROFILE_WITH = " with message ";
// Operations received.
constexpr const char *UNSUPPORTED_STYP = "%s: %s unsupported STYP %d\n";
constexpr const char *LOGIN_PROXY_STATE = "%s: %s login proxy state %d\n";
constexpr const char *NO_PARTNER = "%s: %s no free proxy partner for the login of `%s'\n";
constexpr const char *LOGIN_ANSWER = "%s: %s answered login trn %d with status %d\n";
constexpr const char *RECEIVED = "%s: %s connector_handle_received returned %d for %s\n";
constexpr const char *OTOA = "%s: %s otoa=%s\n";
constexpr const char *OADC = "%s: %s oadc=%s, len=%d\n";
constexpr const char *DECODED = "%s: %s decoded=%s\n";
constexpr const char *NT_DLRVAL = "%s: %s nt %d => dlrval %d\n";
constexpr const char *NADC_REFUSED =
    "%s: %s NAdC %s is not the client's own address %s: no report address taken\n";
constexpr const char *POST_RESPONSE = "%s: %s qe %s operation %d status %d\n";
constexpr const char *INVALID_MESSAGE = "Invalid message rejected";
// Delivery notifications.
constexpr const char *DLR_ERRORS = "%s: %s message error %d network error %d\n";
constexpr const char *DLR_RSN_MERR = "%s: %s network error %d message error %d => rsn %d merr %d\n";
constexpr const char *DSCTS_UNSUPPORTED = "%s: %s unsupported dscts format %s\n";
constexpr const char *UNKNOWN_KEYWORD = "%s: unknown keyword %s\n";
constexpr const char *READ_MERR_MAP = "%s: %s read merr2mers map %s\n";
constexpr const char *READ_GLOBAL_MERR_MAP = "%s: read global merr2mers map %s\n";
constexpr const char *GENERAL_MAP_FAILED = "%s: can't read %s file `%s'\n";
constexpr const char *AMSG_BUFFERED = " has been buffered";
constexpr const char *AMSG_FINAL = " reached final status";
constexpr const char *AMSG_FOR = "Message for ";
constexpr const char *AMSG_ID = ", with identification ";
// Inquiry, delete and modify.
constexpr const char *HANDLER = "%s: %s\n";
constexpr const char *INQ_RESPONSES = "%s: %s got %d responses, %d forwarded\n";
constexpr const char *INQ_REMOTE = "%s: %s query remote message id %s\n";
constexpr const char *DONE = "%s: %s done\n";
constexpr const char *CHILD_DONE = "%s: %s qe %s status %d count %d hits %d\n";
constexpr const char *DEL_RESPONSES = "%s: %s got %d responses and %d forwards\n";
constexpr const char *DEL_NEXT = "%s: %s next id %s\n";
constexpr const char *DEL_CHECK = "%s: %s checking id %s\n";
constexpr const char *DEL_FORWARD = "%s: %s forwarding delete %s -> %s id %s remote %s\n";
constexpr const char *SEND_INQ = "%s: %s sending inquiry response for destination %s id %s\n";
constexpr const char *SEND_DEL = "%s: %s sending delete response for destination %s id %s\n";
constexpr const char *MODIFY = "%s: %s ac=%s adc=%s scts=%s oadc=%s\n";
constexpr const char *MODIFY_IDS = "%s: %s queue id %s remote id %s\n";
constexpr const char *REJECT_EMPTY_OUT2 = "%s: %s rejecting empty message %s on the way out\n";
// Answer texts.
constexpr const char *ANS_BUFFERED = "BUFFERED MESSAGES FOR ";
constexpr const char *ANS_DELETED = "MESSAGE DELETED ";
constexpr const char *ANS_NOT_DELETED = "MESSAGE NOT DELETED ";
constexpr const char *ACI_MESSAGE_FOR = "Message for ";
constexpr const char *ACI_IS_BUFFERED = ", is buffered ";
constexpr const char *ACI_NO_MESSAGES = "There are no messages for ";
constexpr const char *ACI_WAITING = " waiting to be sent";
constexpr const char *ACI_WITH_TIMESTAMP = " with timestamp ";
constexpr const char *ACI_DELETION_FAILED = " deletion failed";
constexpr const char *ACI_DELETED = " has been deleted";
}  // namespace ucp_msg
