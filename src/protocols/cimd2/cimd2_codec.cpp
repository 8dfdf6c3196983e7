// cimd2_codec: the CIMD2 wire layer (see cimd2.h): the operation record,
// frame writer and reader of both framings, the parameter scanner, the name
// tables and the PDU-log line.
#include <cstdio>
#include <cstring>

#include "core/load/connload.h"
#include "core/connector/pdulog.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/procutil.h"
#include "foundation/vbuffmt.h"
#include "protocols/cimd2/cimd2.h"

namespace {

// Converts between cimd2_op_t records and CIMD2 frames in two framings: STX, checksum and ETX, or
// the SMSCI form with "<" and CR LF. Outgoing, cimd2_encode_pdu writes the header, picks the
// operation's parameter encoder and closes the frame. Incoming, cimd2_read_operation reads a
// header, then the data into op->data, then scans that text and files the values through
// cimd2_set_field. A record needs cimd2_op_init before use and cimd2_op_clear afterwards. The
// unset values given by cimd2_op_init are the limits that encoders and PDU log test to leave a
// number out.
constexpr int LOGC = XLOG_CONNECTOR;

// Gives the log calls a printable string in place of a null child or a null name, since the result
// goes to "%s" style arguments.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// One row of a lookup table; code is an operation code in OPNAMES and a parameter number in
// FIELDNAMES.
struct name_t {
    int code;
    const char *name;
};

// Where a request and its response are both listed, the response code is the request code plus 50:
// 3 pairs with 53, 20 with 70. Codes 98 and 99 have no request here. cimd2_opname searches the
// rows in order, so a duplicate code would hide the later row.
constexpr name_t OPNAMES[] = {
    {1, "LOGIN"},
    {2, "LOGOUT"},
    {3, "SUBMIT_MESSAGE"},
    {4, "ENQUIRE_MESSAGE_STATUS"},
    {5, "DELIVERY_REQUEST"},
    {6, "CANCEL_MESSAGE"},
    {8, "SET"},
    {9, "GET"},
    {20, "DELIVER_MESSAGE"},
    {23, "DELIVER_STATUS_REPORT"},
    {40, "ALIVE"},
    {51, "LOGIN_RESP"},
    {52, "LOGOUT_RESP"},
    {53, "SUBMIT_MESSAGE_RESP"},
    {54, "ENQUIRE_MESSAGE_STATUS_RESP"},
    {55, "DELIVERY_REQUEST_RESP"},
    {56, "CANCEL_MESSAGE_RESP"},
    {58, "SET_RESP"},
    {59, "GET_RESP"},
    {70, "DELIVER_MESSAGE_RESP"},
    {73, "DELIVER_STATUS_REPORT_RESPONSE"},
    {90, "ALIVE_RESPONSE"},
    {98, "GENERAL_ERROR_RESPONSE"},
    {99, "NACK"},
};

// Names for the PDU log. The frames carry just the numbers, so a change here alters log text and
// not the wire; a number without a row is logged as "?" and the number.
constexpr name_t FIELDNAMES[] = {
    {10, "USERIDENTITY"},
    {11, "PASSWORD"},
    {21, "DESTADDR"},
    {23, "ORIGADDR"},
    {27, "ORIGADDRALPHANUM"},
    {28, "ORIGVISITEDMSCADDR"},
    {30, "DCS"},
    {32, "UDH"},
    {33, "USERDATA"},
    {34, "USERDATABINARY"},
    {41, "TRANSPORTTYPE"},
    {42, "MSGTYPE"},
    {44, "MMS"},
    {45, "OPERATIONTIMER"},
    {50, "VPREL"},
    {51, "VPABS"},
    {52, "PROTOCOLID"},
    {53, "DELTIMEREL"},
    {54, "DELTIMEABS"},
    {55, "REPLYPATH"},
    {56, "STATUSREPORTREQ"},
    {58, "CANCELENABLED"},
    {59, "CANCELMODE"},
    {60, "SCTS"},
    {61, "STATUSCODE"},
    {62, "STATUSERRORCODE"},
    {63, "DISCHARGETIME"},
    {64, "TARIFFCLASS"},
    {65, "SERVICEDESCRIPTION"},
    {66, "MESSAGECOUNT"},
    {67, "PRIORITY"},
    {68, "DLRMODE"},
    {500, "GETPARAMETER"},
    {501, "MCTIME"},
    {900, "ERRORCODE"},
    {901, "ERRORTEXT"},
};

// Decimal value of a parameter: the leading digits after an optional "-";
// 0 for text without digits. Saturates instead of overflowing.
int parse_int(const char *s, int len) {
    // Traced: "-5x" sets neg, reads 5, stops at the x and gives -5; "x5" stops at once and gives
    // 0. A length of zero or less never touches s.
    int i = 0;
    bool neg = false;
    if (i < len && s[i] == '-') {
        neg = true;
        i++;
    }
    long v = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + (s[i] - '0');
        // Clamping after each digit keeps the next multiplication in range of a 64-bit long: at
        // worst 2147483647 * 10 + 9. The text "2147483648" therefore gives 2147483647.
        if (v > 0x7fffffffL) v = 0x7fffffffL;
    }
    return static_cast<int>(neg ? -v : v);
}

// Maps a parameter number to the record's integer that holds it, or null when the number is not
// kept as an integer. cimd2_set_field asks here first, then text_field, and puts what neither
// knows into op->oh, so a number should be listed in one of the two maps at most.
int *int_field(cimd2_op_t *op, int number) {
    switch (number) {
        case CIMD2_F_CANCELMODE:
            return &op->field_cancelmode;
        case CIMD2_F_DCS:
            return &op->field_dcs;
        case CIMD2_F_DELTIMEREL:
            return &op->field_deltimerel;
        case CIMD2_F_DLRMODE:
            return &op->field_dlrmode;
        case CIMD2_F_ERRORCODE:
            return &op->field_errorcode;
        case CIMD2_F_PRIORITY:
            return &op->field_priority;
        case CIMD2_F_PROTOCOLID:
            return &op->field_protocolid;
        case CIMD2_F_REPLYPATH:
            return &op->field_replypath;
        case CIMD2_F_SERVICEDESCRIPTION:
            return &op->field_service_description;
        case CIMD2_F_STATUSCODE:
            return &op->field_statuscode;
        case CIMD2_F_STATUSERRORCODE:
            return &op->field_statuserrorcode;
        case CIMD2_F_STATUSREPORTREQ:
            return &op->field_status_report_req;
        case CIMD2_F_TARIFFCLASS:
            return &op->field_tariff_class;
        case CIMD2_F_VPREL:
            return &op->field_vprel;
        default:
            return nullptr;
    }
}

// Counterpart of int_field for parameters kept as text. A text added here also belongs in
// all_texts, or cimd2_op_init and cimd2_op_clear would pass it by.
vbuf_t *text_field(cimd2_op_t *op, int number) {
    switch (number) {
        case CIMD2_F_DELTIMEABS:
            return &op->field_deltimeabs;
        case CIMD2_F_DESTADDR:
            return &op->field_destaddr;
        case CIMD2_F_DISCHARGETIME:
            return &op->field_dischargetime;
        case CIMD2_F_ERRORTEXT:
            return &op->field_errortext;
        case CIMD2_F_ORIGADDR:
            return &op->field_origaddr;
        case CIMD2_F_ORIGADDRALPHANUM:
            return &op->field_origaddr_alphanum;
        case CIMD2_F_PASSWORD:
            return &op->field_password;
        case CIMD2_F_SCTS:
            return &op->field_scts;
        case CIMD2_F_UDH:
            return &op->field_udh;
        case CIMD2_F_USERDATA:
            return &op->field_userdata;
        case CIMD2_F_USERDATABINARY:
            return &op->field_userdata_binary;
        case CIMD2_F_USERIDENTITY:
            return &op->field_useridentity;
        case CIMD2_F_VPABS:
            return &op->field_vpabs;
        default:
            return nullptr;
    }
}

// Lets init and clear walk the text fields by index, from 0 until the null that marks the end. The
// array holds addresses inside op, so the list is rebuilt on each call. A negative index is not
// checked for.
vbuf_t *all_texts(cimd2_op_t *op, int i) {
    vbuf_t *t[] = {&op->field_deltimeabs,
                   &op->field_destaddr,
                   &op->field_dischargetime,
                   &op->field_errortext,
                   &op->field_origaddr,
                   &op->field_origaddr_alphanum,
                   &op->field_password,
                   &op->field_scts,
                   &op->field_udh,
                   &op->field_userdata,
                   &op->field_userdata_binary,
                   &op->field_useridentity,
                   &op->field_vpabs};
    return i < static_cast<int>(sizeof t / sizeof t[0]) ? t[i] : nullptr;
}

// Zero-pads to at least width digits: 21 with width 3 gives "021". A longer value is not cut, so
// 1234 with width 3 stays "1234".
void append_padded(vbuf_t *out, int value, int width) {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%0*d", width, value);
    vbuf_append2(out, buf, n);
}

// Appends " NAME:value" when value is above limit. The limit is the field's unset value: with -1 a
// 0 is still shown, with 0 it is left out. The leading space separates entries, and
// cimd2_pdu_texts strips the first one.
void field_int(vbuf_t *b, const char *name, int value, int limit) {
    if (value <= limit) return;
    vbuf_appendbyte(b, ' ');
    vbuf_append(b, name);
    vbuf_appendbyte(b, ':');
    vbuf_appendint(b, value);
}

// A parameter value as the PDU log shows it: a secret one as "***",
// whatever its value.
void append_value(vbuf_t *b, int number, const char *v, int len, bool hex) {
    // The secret test comes before the hex choice, so a secret asked for in hex is masked too and
    // its length does not show either.
    if (cimd2_is_secret(number))
        vbuf_append(b, cimd2_msg::MASK);
    else if (hex)
        vbuf_appendhex2(b, v, len);
    else
        vbuf_append2(b, v, len);
}

// Appends " NAME:value" for a text that is not empty. The number must have a row in FIELDNAMES,
// because the name is appended without a null check; the calls in cimd2_pdu_texts pass such
// numbers.
void field_str(vbuf_t *b, int number, const vbuf_t *v, bool hex) {
    if (vbuf_length(v) == 0) return;
    vbuf_appendbyte(b, ' ');
    vbuf_append(b, cimd2_fieldname(number));
    vbuf_appendbyte(b, ':');
    append_value(b, number, vbuf_notnull(v), vbuf_length(v), hex);
}

// The parameter text as the scanner's lines show it, secrets masked; a
// position such a line gives is one in the text as read.
class shown_text {
public:
    // Takes a masked copy when the text holds a secret and otherwise borrows the caller's text, so
    // that text must outlive this object. masked_ is set up before the call, which leaves the
    // destructor something valid to release in both cases.
    shown_text(const char *text, int len) {
        vbuf_initbuf(&masked_, store_, sizeof store_);
        if (cimd2_masked_data(text, len, &masked_) != 0) {
            text_ = vbuf_notnull(&masked_);
            len_ = vbuf_length(&masked_);
        } else {
            text_ = text;
            len_ = len;
        }
    }
    ~shown_text() { vbuf_freeptr(&masked_); }
    // Copying is ruled out because text_ may point into the object's own masked_ buffer, which a
    // copy would share and release a second time.
    shown_text(const shown_text &) = delete;
    shown_text &operator=(const shown_text &) = delete;
    const char *text() const { return text_; }
    int len() const { return len_; }

private:
    // Starting storage for masked_, so a short parameter text can be masked on the stack.
    char store_[256];
    vbuf_t masked_;
    // Points into masked_ or at the caller's text; this object does not release it by itself.
    const char *text_;
    int len_;
};

}  // namespace

extern "C" {

// --- record -------------------------------------------------------------------------

void cimd2_op_init(cimd2_op_t *op, char *buffer, int size) {
    // Puts a record into its unset state. When buffer is given, op->data starts out on it, so the
    // buffer must stay valid as long as op->data uses it; with a null buffer or a size of zero or
    // less, op->data starts without storage.
    if (op == nullptr) return;
    op->header = {0, 0};
    // Most operations carry no parameter beyond the fields: the list is
    // made on the first one.
    qsp_oh_init_lazy(&op->oh);
    // -1 means not given where 0 is a value to be sent; fields starting at 0 treat 0 as the plain
    // case. The limits in the encoders and in cimd2_pdu_texts repeat these values, so a changed
    // default has to be changed there as well.
    op->field_cancelmode = -1;
    op->field_dcs = 0;
    op->field_deltimerel = -1;
    op->field_dlrmode = -1;
    op->field_errorcode = -1;
    op->field_messagecount = 0;
    op->field_priority = 0;
    op->field_protocolid = -1;
    op->field_replypath = 0;
    op->field_service_description = -1;
    op->field_statuscode = -1;
    op->field_statuserrorcode = -1;
    op->field_status_report_req = 0;
    op->field_tariff_class = -1;
    op->field_vprel = -1;
    for (int i = 0; vbuf_t *t = all_texts(op, i); i++) vbuf_init0(t);
    if (buffer != nullptr && size > 0)
        vbuf_initbuf(&op->data, buffer, size);
    else
        vbuf_init0(&op->data);
    // Counts the bytes of op->fieldstore already handed out to decoded texts; cimd2_set_field
    // passes it on by address so that it can advance.
    op->fieldstore_used = 0;
}

void cimd2_op_clear(cimd2_op_t *op) {
    // Releases the parameter list, the texts and op->data, and leaves the list and texts ready to
    // be filled again. The header and the integer fields keep their values, so a record meant for
    // another operation needs cimd2_op_init to get its defaults back.
    if (op == nullptr) return;
    qsp_oh_destroy(&op->oh);
    qsp_oh_init_lazy(&op->oh);
    for (int i = 0; vbuf_t *t = all_texts(op, i); i++) {
        vbuf_freeptr(t);
        vbuf_init0(t);
    }
    vbuf_freeptr(&op->data);
    // Reset after the texts are emptied: they may lie in op->fieldstore, and handing the space out
    // again earlier would overwrite values still in use.
    op->fieldstore_used = 0;
}

// Clears the record's contents and nulls the caller's pointer. The cimd2_op_t itself is not freed,
// so its memory stays with whoever provided it.
void cimd2_op_clear_ptr(cimd2_op_t **op) {
    if (op == nullptr || *op == nullptr) return;
    cimd2_op_clear(*op);
    *op = nullptr;
}

// --- names ----------------------------------------------------------------------------

const char *cimd2_opname(int code) {
    // Falls back to a fixed text, so callers can append the result without a null check, unlike
    // that of cimd2_fieldname.
    for (const auto &n : OPNAMES)
        if (n.code == code) return n.name;
    return cimd2_msg::UNKNOWN;
}

const char *cimd2_fieldname(int number) {
    // Null for an unlisted number is meaningful: cimd2_pdu_texts then prints "?" with the number
    // and shows the value in hex.
    for (const auto &n : FIELDNAMES)
        if (n.code == number) return n.name;
    return nullptr;
}

int cimd2_is_secret(int number) {
    // The one test for what must not reach the logs. Both append_value and cimd2_masked_data rely
    // on it, so a further secret parameter has to be added here to be masked in PDU log and debug
    // lines alike.
    return number == CIMD2_F_PASSWORD ? 1 : 0;
}

// --- encoding ------------------------------------------------------------------------

void cimd2_add_field2(vbuf_t *out, int number, const void *data, int length) {
    // An empty value writes nothing at all, not even the number, which is how the encoders drop
    // unset texts. Otherwise number 21 with "123" becomes "021:123" and a TAB. The bytes go out as
    // given, so the value must not contain a TAB, which ends a parameter.
    if (data == nullptr || length <= 0) return;
    append_padded(out, number, 3);
    vbuf_appendbyte(out, ':');
    vbuf_append2(out, data, length);
    vbuf_appendbyte(out, CIMD2_TAB);
}

void cimd2_add_field_vbuf(vbuf_t *out, int number, const vbuf_t *data) {
    cimd2_add_field2(out, number, vbuf_notnull(data), vbuf_length(data));
}

void cimd2_add_hexfield(vbuf_t *out, int number, const void *data, int length) {
    // Same layout as cimd2_add_field2 with the value written as hex digits; length counts the raw
    // bytes, so the bytes 0x05 0x00 take four characters on the wire.
    if (data == nullptr || length <= 0) return;
    append_padded(out, number, 3);
    vbuf_appendbyte(out, ':');
    vbuf_appendhex2(out, data, length);
    vbuf_appendbyte(out, CIMD2_TAB);
}

// Writes the number even when it is 0 or negative. The parameter number is padded to three digits
// but the value is not: number 30 with value 0 gives "030:0" and a TAB.
void cimd2_add_fieldint(vbuf_t *out, int number, int value) {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%d", value);
    append_padded(out, number, 3);
    vbuf_appendbyte(out, ':');
    vbuf_append2(out, buf, n);
    vbuf_appendbyte(out, CIMD2_TAB);
}

// The limit is the highest value that counts as unset: -1 lets a 0 through, while 0 drops it.
void cimd2_add_fieldint_above(vbuf_t *out, int number, int value, int limit) {
    if (value > limit) cimd2_add_fieldint(out, number, value);
}

void cimd2_encode_login(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_USERIDENTITY, &op->field_useridentity);
    cimd2_add_field_vbuf(out, CIMD2_F_PASSWORD, &op->field_password);
}

void cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
    // Written without a limit, so a submit states its coding even when it is the default 0.
    cimd2_add_fieldint(out, CIMD2_F_DCS, op->field_dcs);
    cimd2_add_field_vbuf(out, CIMD2_F_UDH, &op->field_udh);
    cimd2_add_field_vbuf(out, CIMD2_F_USERDATA, &op->field_userdata);
    cimd2_add_field_vbuf(out, CIMD2_F_USERDATABINARY, &op->field_userdata_binary);
    // With a limit of -1 a relative validity of 0 is sent; the fields below with a limit of 0
    // leave their 0 out.
    cimd2_add_fieldint_above(out, CIMD2_F_VPREL, op->field_vprel, -1);
    cimd2_add_field_vbuf(out, CIMD2_F_VPABS, &op->field_vpabs);
    cimd2_add_fieldint_above(out, CIMD2_F_PROTOCOLID, op->field_protocolid, -1);
    cimd2_add_fieldint_above(out, CIMD2_F_DELTIMEREL, op->field_deltimerel, -1);
    cimd2_add_field_vbuf(out, CIMD2_F_DELTIMEABS, &op->field_deltimeabs);
    cimd2_add_fieldint_above(out, CIMD2_F_REPLYPATH, op->field_replypath, 0);
    cimd2_add_fieldint_above(out, CIMD2_F_STATUSREPORTREQ, op->field_status_report_req, 0);
    cimd2_add_fieldint_above(out, CIMD2_F_TARIFFCLASS, op->field_tariff_class, -1);
    cimd2_add_fieldint_above(out, CIMD2_F_SERVICEDESCRIPTION, op->field_service_description, -1);
    cimd2_add_fieldint_above(out, CIMD2_F_PRIORITY, op->field_priority, 0);
}

void cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_SCTS, &op->field_scts);
}

// The mode is written whatever it is, including the -1 from cimd2_op_init, so field_dlrmode has to
// be set before encoding.
void cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_fieldint(out, CIMD2_F_DLRMODE, op->field_dlrmode);
}

void cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_SCTS, &op->field_scts);
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_fieldint_above(out, CIMD2_F_CANCELMODE, op->field_cancelmode, -1);
}

void cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
    cimd2_add_field_vbuf(out, CIMD2_F_SCTS, &op->field_scts);
    cimd2_add_field_vbuf(out, CIMD2_F_UDH, &op->field_udh);
    cimd2_add_field_vbuf(out, CIMD2_F_USERDATA, &op->field_userdata);
    cimd2_add_field_vbuf(out, CIMD2_F_USERDATABINARY, &op->field_userdata_binary);
    cimd2_add_fieldint_above(out, CIMD2_F_PROTOCOLID, op->field_protocolid, -1);
    cimd2_add_fieldint(out, CIMD2_F_DCS, op->field_dcs);
}

void cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_SCTS, &op->field_scts);
    // Both status numbers are written unconditionally here, whereas cimd2_encode_enquire_resp
    // leaves them out at -1. Set them before encoding a status report.
    cimd2_add_fieldint(out, CIMD2_F_STATUSCODE, op->field_statuscode);
    cimd2_add_fieldint(out, CIMD2_F_STATUSERRORCODE, op->field_statuserrorcode);
    cimd2_add_field_vbuf(out, CIMD2_F_DISCHARGETIME, &op->field_dischargetime);
    cimd2_add_field_vbuf(out, CIMD2_F_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
}

// Shared tail of the responses. With field_errorcode at -1 and an empty text it adds nothing, so a
// response without an error carries no error parameter.
static void add_error(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_fieldint_above(out, CIMD2_F_ERRORCODE, op->field_errorcode, -1);
    cimd2_add_field_vbuf(out, CIMD2_F_ERRORTEXT, &op->field_errortext);
}

void cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *out) {
    add_error(op, out);
}

void cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_SCTS, &op->field_scts);
    add_error(op, out);
}

void cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *out) {
    cimd2_add_field_vbuf(out, CIMD2_F_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(out, CIMD2_F_SCTS, &op->field_scts);
    cimd2_add_fieldint_above(out, CIMD2_F_STATUSCODE, op->field_statuscode, -1);
    cimd2_add_fieldint_above(out, CIMD2_F_STATUSERRORCODE, op->field_statuserrorcode, -1);
    cimd2_add_field_vbuf(out, CIMD2_F_DISCHARGETIME, &op->field_dischargetime);
    add_error(op, out);
}

void cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *out) {
    // The count is written even at 0, so an answer that nothing is waiting still says so.
    cimd2_add_fieldint(out, CIMD2_F_MESSAGECOUNT, op->field_messagecount);
    add_error(op, out);
}

void cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *out) {
    add_error(op, out);
}

void cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *out) {
    add_error(op, out);
}

// Appends one whole frame to out, after whatever it already holds. For operation 3 and trn 7 the
// header is STX "03:007" TAB, or "<3:7" TAB in SMSCI framing. An operation without a case below
// gets a header and trailer with no parameters.
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *out, int subprotocol) {
    if (op == nullptr || out == nullptr) return;
    const bool smsci = subprotocol == CONNSUB_CIMD2_SMSCI;
    // Taken before the header is appended, so the checksum starts at this frame's STX and not at
    // earlier content of out.
    const size_t start = static_cast<size_t>(vbuf_length(out));
    // Two ints at their longest take 11 characters each; with the three framing characters that is
    // 25 and a terminator, so snprintf does not cut the header.
    char head[32];
    int n = smsci ? snprintf(head, sizeof head, "<%d:%d\t", op->header.operation, op->header.trn)
                  : snprintf(head, sizeof head, "%c%02d:%03d\t", CIMD2_STX, op->header.operation,
                             op->header.trn);
    vbuf_append2(out, head, n);
    switch (op->header.operation) {
        case CIMD2_LOGIN:
            cimd2_encode_login(op, out);
            break;
        case CIMD2_SUBMIT_MESSAGE:
            cimd2_encode_submit_message(op, out);
            break;
        case CIMD2_ENQUIRE_MESSAGE_STATUS:
            cimd2_encode_enquire(op, out);
            break;
        case CIMD2_DELIVERY_REQUEST:
            cimd2_encode_delivery_request(op, out);
            break;
        case CIMD2_CANCEL_MESSAGE:
            cimd2_encode_cancel_message(op, out);
            break;
        case CIMD2_DELIVER_MESSAGE:
            cimd2_encode_deliver_message(op, out);
            break;
        case CIMD2_DELIVER_STATUS_REPORT:
            cimd2_encode_deliver_dlr(op, out);
            break;
        case CIMD2_LOGIN_RESP:
            cimd2_encode_login_resp(op, out);
            break;
        case CIMD2_SUBMIT_MESSAGE_RESP:
            cimd2_encode_submit_message_resp(op, out);
            break;
        case CIMD2_ENQUIRE_MESSAGE_STATUS_RESP:
            cimd2_encode_enquire_resp(op, out);
            break;
        case CIMD2_DELIVERY_REQUEST_RESP:
            cimd2_encode_delivery_request_resp(op, out);
            break;
        case CIMD2_CANCEL_MESSAGE_RESP:
            cimd2_encode_cancel_message_resp(op, out);
            break;
        case CIMD2_DELIVER_MESSAGE_RESP:
        case CIMD2_DELIVER_STATUS_REPORT_RESP:
            // A status report refused without its error would read as taken.
            cimd2_encode_deliver_message_resp(op, out);
            break;
        default:
            break;
    }
    // SMSCI frames end without a checksum. In the other framing the checksum must follow the last
    // parameter and precede ETX, since it is computed over what out holds from start on.
    if (smsci) {
        vbuf_append2(out, "\r\n", 2);
    } else {
        append_checksum(out, start);
        vbuf_appendbyte(out, CIMD2_ETX);
    }
}

// --- decoding ---------------------------------------------------------------------------

int cimd2_is_smsci(connectorchild_t *cc) {
    // A null child or one whose settings cannot be had counts as standard framing. The settings
    // are held through cs while the subprotocol is read.
    if (cc == nullptr) return 0;
    connector_settings_ref cs(cc->connector);
    return cs && cs->subprotocol == CONNSUB_CIMD2_SMSCI ? 1 : 0;
}

int cimd2_parse_header2(cimd2_op_t *op, const char *text, int length, int smsci) {
    // The minimum lengths make the fixed offsets below readable. The text starts after the STX or
    // "<" that cimd2_read_header has skipped.
    if (op == nullptr || text == nullptr || length < (smsci ? 2 : 5)) return -1;
    if (!smsci) {
        // Standard headers have fixed places: "03:007" gives operation 3 from the first two
        // characters and trn 7 from up to three after the colon. The length is cut to what is
        // left, so five characters leave two for the trn.
        op->header.operation = parse_int(text, 2);
        op->header.trn = parse_int(text + 3, length - 3 < 3 ? length - 3 : 3);
        return 0;
    }
    // SMSCI numbers vary in width, so parse_int stops at the colon by itself: "3:7" gives
    // operation 3 and trn 7. Without a colon the trn is 0 and the header is still accepted.
    op->header.operation = parse_int(text, length);
    const char *colon = static_cast<const char *>(memchr(text, ':', static_cast<size_t>(length)));
    op->header.trn =
        colon != nullptr ? parse_int(colon + 1, static_cast<int>(text + length - colon - 1)) : 0;
    return 0;
}

// Wraps cimd2_parse_header2 with the child's framing and logging; the parsed numbers are logged on
// success alone, as a refused header leaves them unset.
int cimd2_parse_header(connectorchild_t *cc, cimd2_op_t *op, const char *text, int length) {
    xlog(LOGC | XLOG_DEBUG2, cimd2_msg::HEADER_TEXT, "cimd2_parse_header", nameno(cc), length,
         text != nullptr ? text : "");
    int rc = cimd2_parse_header2(op, text, length, cimd2_is_smsci(cc));
    if (rc == 0)
        xlog(LOGC | XLOG_DEBUG, cimd2_msg::HEADER, "cimd2_parse_header", nameno(cc), op->header.trn,
             op->header.operation);
    return rc;
}

// Files one decoded parameter by number: integers first, then texts, then the list in op->oh for
// the rest. A repeated integer parameter overwrites the earlier one.
void cimd2_set_field(cimd2_op_t *op, int number, const char *value, int length) {
    if (op == nullptr) return;
    if (int *f = int_field(op, number)) {
        *f = parse_int(value, length);
    } else if (vbuf_t *t = text_field(op, number)) {
        // Decoded texts take no allocation while the operation's store has room.
        vbuf_set_in_store(t, op->fieldstore, CIMD2_FIELD_STORE, &op->fieldstore_used, value,
                          length);
    } else {
        qsp_oh_add_lazy(&op->oh, qsp_option_create_string(number, value, length));
    }
}

// Returns 1 with a masked copy in out, or 0 with out untouched when there was nothing to mask, so
// the caller can go on with its own text and save the copy.
int cimd2_masked_data(const char *text, int len, vbuf_t *out) {
    if (text == nullptr || len <= 0 || out == nullptr) return 0;
    // Parameters are split at TAB alone, as the scanner does: a value may
    // hold ":" but never a TAB.
    int copied = 0;
    bool masked = false;
    for (int start = 0; start < len;) {
        const auto *tab = static_cast<const char *>(
            memchr(text + start, CIMD2_TAB, static_cast<size_t>(len - start)));
        const int end = tab != nullptr ? static_cast<int>(tab - text) : len;
        int i = start;
        int key = 0;
        // Stops once key passes CIMD2_MAX_KEY, so a long run of digits cannot overflow it.
        while (i < end && text[i] >= '0' && text[i] <= '9' && key <= CIMD2_MAX_KEY)
            key = key * 10 + (text[i++] - '0');
        // Needs a number, a colon directly after it and at least one byte of value; an empty
        // secret is left as it stands. Leading zeros do not matter, as the key is compared as a
        // number.
        if (i > start && i + 1 < end && text[i] == ':' && cimd2_is_secret(key)) {
            // out is initialised at the first hit and not before, which keeps it untouched when
            // the result is 0.
            if (!masked) vbuf_init(out);
            vbuf_append2(out, text + copied, i + 1 - copied);
            vbuf_append(out, cimd2_msg::MASK);
            copied = end;
            masked = true;
        }
        start = end + 1;
    }
    if (!masked) return 0;
    vbuf_append2(out, text + copied, len - copied);
    return 1;
}

// Scans op->data once, character by character, as key, value or checksum. Returns 0 or -1; on -1
// the parameters filed before the fault stay in op, so the record should not be taken as complete.
// who just labels the log lines.
int cimd2_parse_data2(cimd2_op_t *op, int smsci, const char *who) {
    if (op == nullptr) return -1;
    const char *text = vbuf_notnull(&op->data);
    const int len = vbuf_length(&op->data);
    if (len > 0) {
        const shown_text shown(text, len);
        xlog(LOGC | XLOG_DEBUG2, cimd2_msg::DATA_TEXT, "cimd2_parse_data", who, shown.len(),
             shown.text(), len);
    }
    // Up to two characters hold no parameter: this is an operation with an empty body or with its
    // two-digit checksum alone.
    if (len <= 2) return 0;
    cimd2_parse_state_t state = STATE_READ_KEY;
    int key = 0;
    int value_start = 0;
    // Set by the first character of a value and kept for the whole scan. It tells a text that
    // ended after real parameters from one that held none.
    bool value_seen = false;
    for (int i = 0; i < len; i++) {
        const char c = text[i];
        switch (state) {
            case STATE_READ_KEY:
                if (c == ':') {
                    state = STATE_READ_VALUE;
                    value_start = i + 1;
                } else if (c >= '0' && c <= '9') {
                    key = key * 10 + (c - '0');
                    // Tested after each digit, so the number stops growing as soon as it is out of
                    // range.
                    if (key > CIMD2_MAX_KEY) {
                        const shown_text shown(text, len);
                        xlog(LOGC | XLOG_DEBUG, cimd2_msg::PARSE_ERROR, "cimd2_parse_data", who, i,
                             shown.len(), shown.text());
                        return -1;
                    }
                } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
                    // A hex letter where a key is expected can just be the checksum. For "3F" the
                    // 3 is first taken as a key digit and the F then switches state, which leaves
                    // that key unused.
                    state = STATE_READ_CHECKSUM;
                } else {
                    const shown_text shown(text, len);
                    xlog(LOGC | XLOG_DEBUG, cimd2_msg::PARSE_ERROR, "cimd2_parse_data", who, i,
                         shown.len(), shown.text());
                    return -1;
                }
                break;
            case STATE_READ_VALUE:
                if (c == CIMD2_TAB) {
                    cimd2_set_field(op, key, text + value_start, i - value_start);
                    // The key is built up digit by digit, so it has to restart from 0 for the next
                    // parameter.
                    key = 0;
                    state = STATE_READ_KEY;
                } else {
                    value_seen = true;
                }
                break;
            case STATE_READ_CHECKSUM:
                // The rest of the text is passed over; no parameter can follow the checksum.
                break;
        }
    }
    // A checksum of digits alone, such as "42", ends the scan in the key state, which is fine
    // after at least one value. With no value seen, standard framing refuses the text, while SMSCI
    // accepts it.
    if (state == STATE_READ_KEY && !value_seen && !smsci) return -1;
    // The last parameter may come without its closing TAB and is filed here; an empty one at the
    // end is refused, though an empty one closed by a TAB is accepted.
    if (state == STATE_READ_VALUE) {
        if (len - value_start <= 0) return -1;
        cimd2_set_field(op, key, text + value_start, len - value_start);
    }
    return 0;
}

int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op) {
    return cimd2_parse_data2(op, cimd2_is_smsci(cc), nameno(cc));
}

// Finds the start of a frame and parses its header. Returns 0, -1 for a header that does not
// parse, -2 for a null argument, or the negative result of the failed read. The same deadline
// covers both the skip and the read.
int cimd2_read_header(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline) {
    if (cc == nullptr || op == nullptr) return -2;
    const bool smsci = cimd2_is_smsci(cc) != 0;
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::ENTER, "cimd2_read_header", nameno(cc));
    // Drops whatever precedes the start byte, which brings the reader back in step after stray
    // bytes between frames.
    int rc = fd_skip_until(cc->FD, smsci ? '<' : CIMD2_STX, deadline);
    if (rc < 0) {
        xlog(LOGC | XLOG_DEBUG2, cimd2_msg::SKIP_RETURNED, "cimd2_read_header", nameno(cc), rc);
        return rc;
    }
    char store[64];
    vbuf_t head;
    vbuf_initbuf(&head, store, sizeof store);
    // An SMSCI header runs to its TAB, with a cap on its length. A standard one has a fixed size
    // of 7: two digits, a colon, three digits and the TAB.
    rc = smsci ? fd_read_until(cc->FD, &head, CIMD2_TAB, CIMD2_MAX_SMSCI_HEADER, deadline)
               : fd_read_until(cc->FD, &head, -1, 7, deadline);
    if (rc < 0) {
        xlog(LOGC | XLOG_DEBUG2, cimd2_msg::READ_RETURNED, "cimd2_read_header", nameno(cc), rc);
        vbuf_freeptr(&head);
        return rc;
    }
    rc = cimd2_parse_header(cc, op, vbuf_notnull(&head), vbuf_length(&head));
    vbuf_freeptr(&head);
    return rc;
}

// Reads the body that follows a header, so cimd2_read_header must have succeeded first on the same
// connection.
int cimd2_read_data(connectorchild_t *cc, vbuf_t *buffer, deadline_t *deadline) {
    if (cc == nullptr || buffer == nullptr) return -2;
    const bool smsci = cimd2_is_smsci(cc) != 0;
    // SMSCI frames stop at the CR; the LF behind it is passed over by the skip to "<" in the next
    // cimd2_read_header.
    int rc = fd_read_until(cc->FD, buffer, smsci ? '\r' : CIMD2_ETX, CIMD2_MAX_DATA, deadline);
    xlog(LOGC | XLOG_DEBUG2, cimd2_msg::READ_RETURNED, "cimd2_read_data", nameno(cc), rc);
    // A stop byte missing after the cap is no slow peer: the frame is over
    // length whatever follows.
    if (rc == -1 && vbuf_length(buffer) >= CIMD2_MAX_DATA) {
        xlog(LOGC | XLOG_WARNING, cimd2_msg::TOO_LONG, "cimd2_read_data", nameno(cc),
             CIMD2_MAX_DATA);
        return CIMD2_READ_TOO_LONG;
    }
    return rc;
}

// Reads and decodes one operation in the order the bytes arrive. op must be initialised
// beforehand, as the data goes straight into op->data and parameters that are absent keep their
// defaults. A body that does not parse gives -1.
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline) {
    int rc = cimd2_read_header(cc, op, deadline);
    if (rc < 0) return rc;
    rc = cimd2_read_data(cc, &op->data, deadline);
    if (rc < 0) return rc;
    return cimd2_parse_data(cc, op) == 0 ? 0 : -1;
}

// --- PDU log ------------------------------------------------------------------------------

void cimd2_pdu_texts(const cimd2_op_t *op, vbuf_t *opbuf, vbuf_t *headbuf, vbuf_t *parambuf) {
    vbuf_appendint(opbuf, op->header.operation);
    vbuf_append(opbuf, " (");
    vbuf_append(opbuf, cimd2_opname(op->header.operation));
    vbuf_append(opbuf, ")");
    vbuf_append(headbuf, "trn:");
    vbuf_appendint(headbuf, op->header.trn);
    if (op->field_errorcode != -1) {
        vbuf_append(headbuf, " ERRORCODE:");
        vbuf_appendint(headbuf, op->field_errorcode);
    }
    vbuf_t *b = parambuf;
    // The last argument of each call is the field's value from cimd2_op_init, so untouched numbers
    // stay out of the line.
    field_int(b, "CANCELMODE", op->field_cancelmode, -1);
    field_int(b, "DCS", op->field_dcs, 0);
    field_int(b, "DELTIMEREL", op->field_deltimerel, -1);
    field_int(b, "DLRMODE", op->field_dlrmode, -1);
    field_int(b, "PRIORITY", op->field_priority, 0);
    field_int(b, "PROTOCOLID", op->field_protocolid, -1);
    field_int(b, "REPLYPATH", op->field_replypath, 0);
    field_int(b, "SERVICEDESCRIPTION", op->field_service_description, -1);
    field_int(b, "STATUSCODE", op->field_statuscode, -1);
    field_int(b, "STATUSERRORCODE", op->field_statuserrorcode, -1);
    field_int(b, "STATUSREPORTREQ", op->field_status_report_req, 0);
    field_int(b, "TARIFFCLASS", op->field_tariff_class, -1);
    field_int(b, "VPREL", op->field_vprel, -1);
    field_str(b, CIMD2_F_DELTIMEABS, &op->field_deltimeabs, false);
    field_str(b, CIMD2_F_DESTADDR, &op->field_destaddr, false);
    field_str(b, CIMD2_F_DISCHARGETIME, &op->field_dischargetime, false);
    field_str(b, CIMD2_F_ERRORTEXT, &op->field_errortext, false);
    field_str(b, CIMD2_F_ORIGADDR, &op->field_origaddr, false);
    field_str(b, CIMD2_F_ORIGADDRALPHANUM, &op->field_origaddr_alphanum, false);
    field_str(b, CIMD2_F_PASSWORD, &op->field_password, false);
    field_str(b, CIMD2_F_SCTS, &op->field_scts, false);
    field_str(b, CIMD2_F_UDH, &op->field_udh, false);
    // USERDATA is shown in hex, while UDH and USERDATABINARY are printed just as the record holds
    // them.
    field_str(b, CIMD2_F_USERDATA, &op->field_userdata, true);
    field_str(b, CIMD2_F_USERDATABINARY, &op->field_userdata_binary, false);
    field_str(b, CIMD2_F_USERIDENTITY, &op->field_useridentity, false);
    field_str(b, CIMD2_F_VPABS, &op->field_vpabs, false);
    // Adds the parameters that have no field of their own, skipping deleted entries. An unlisted
    // number such as 777 appears as "?777:" followed by its value in hex.
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (o == nullptr || qsp_option_isdeleted(o)) continue;
        const char *name = cimd2_fieldname(o->key);
        vbuf_appendbyte(b, ' ');
        if (name != nullptr) {
            vbuf_append(b, name);
        } else {
            vbuf_appendbyte(b, '?');
            vbuf_appendint(b, o->key);
        }
        vbuf_appendbyte(b, ':');
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        append_value(b, o->key, v, len,
                     name == nullptr || o->key == CIMD2_F_UDH || o->key == CIMD2_F_USERDATA);
    }
    // Each entry brought its own leading space; the first is removed so the text starts with a
    // name.
    if (vbuf_length(b) > 0 && vbuf_notnull(b)[0] == ' ') vbuf_truncatehead(b, 1);
}

void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming) {
    if (cc == nullptr || op == nullptr || cc->connector == nullptr) return;
    // The mask says where to log. It is checked before the texts are built, so a connector without
    // PDU logging costs no formatting.
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    // Stack storage sized for common lines; the buffers are released at the end of the function
    // after both outputs have used them.
    char s1[64], s2[64], s3[1024];
    vbuf_t opbuf, headbuf, parambuf;
    vbuf_initbuf(&opbuf, s1, sizeof s1);
    vbuf_initbuf(&headbuf, s2, sizeof s2);
    vbuf_initbuf(&parambuf, s3, sizeof s3);
    cimd2_pdu_texts(op, &opbuf, &headbuf, &parambuf);
    connector_t *c = cc->connector;
    // The two targets are independent bits, so one PDU can go to the file and the database from
    // the same texts.
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 cimd2_msg::PDU_LINE, nameno(cc), incoming ? cimd2_msg::READ : cimd2_msg::WRITE,
                 vbuf_tostring(&opbuf), vbuf_tostring(&headbuf),
                 vbuf_length(&parambuf) > 0 ? " " : "", vbuf_tostring(&parambuf));
    if ((mask & CONNECTOR_LOGPDU_DB) != 0)
        connector_logpdu_db(cc, incoming, op->header.trn, op->field_errorcode, &opbuf, &parambuf);
    vbuf_freeptr(&opbuf);
    vbuf_freeptr(&headbuf);
    vbuf_freeptr(&parambuf);
}

// --- status maps ---------------------------------------------------------------------------

int cimd2_statusfromqsp(int status) {
    switch (status) {
        case 1:
            return 4;
        case 2:
        case 10:
            return 1;
        case 3:
            return 3;
        case 4:
            return 8;
        case 5:
            return 2;
        case 7:
            return 9;
        default:
            return 0;
    }
}

// Maps a CIMD2 status code to an internal status, with 11 for codes not listed. It is no exact
// inverse of cimd2_statusfromqsp: status 10 goes out as 1 and comes back as 2, and status 7 goes
// out as 9 and comes back as 4.
int cimd2_statustoqsp(int code) {
    switch (code) {
        case 1:
            return 2;
        case 2:
            return 5;
        case 3:
            return 3;
        case 4:
            return 1;
        case 7:
            return 7;
        case 8:
        case 9:
            return 4;
        default:
            return 11;
    }
}

}  // extern "C"
