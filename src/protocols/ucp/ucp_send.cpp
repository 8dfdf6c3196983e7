// ucp_send: the operation chosen for each outgoing message and the fields
// of the message operations 51, 52, 01, 03 and 30 (see ucp.h).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "protocols/ucp/ucp.h"

namespace {

// Turns one outgoing message into a UCP operation and hands it to the send engine. ucp_send picks
// an operation code and a matching encoder from the message type, the SMSCOP value and the
// connector's direction, then prepares an empty operation for the encoder to fill. The encoders in
// this file share the small add_ helpers and return 0 or a SEND_ERR code; only on 0 is the
// operation pushed. Options set on the message come before the connector's defaults. The operation
// and its buffer live for one call, while the unit may pass to the send engine.
constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTO_UCP = 4;
constexpr int MSGTYPE_DLR = 5;
constexpr int MSGTYPE_DELETE = 14;
constexpr int MSGTYPE_QUERY_RESP = 15;
constexpr int MSGTYPE_DELETE_RESP = 16;
constexpr int SMSCOP_SEND = 1;
constexpr int SMSCOP_SEND2 = 2;
constexpr int SMSCOP_SEND3 = 3;
constexpr int SMSCOP_SEND4 = 4;
constexpr int SMSCOP_SEND5 = 5;
constexpr int SMSCOP_DELETE = 6;
constexpr int SMSCOP_QUERY_RESP = 12;
constexpr int SMSCOP_DELETE_RESP = 13;
// Requested-report bits of a unit.
constexpr int DLR_FINAL = 0x1;
constexpr int DLR_FAILURE = 0x8;
constexpr int DLR_SUCCESS = 0x10;
constexpr int NPID_WIDTH = 4;

// A result of 0 lets ucp_send push the operation; any other value goes straight back to its caller
// and nothing is pushed.
typedef int (*encoder_t)(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op);

// Falls back to an empty string so that the result can be passed to a %s in the log calls even
// without a thread or child.
const char *nameno(const connectorthread_t *ct) {
    return ct != nullptr && ct->cc != nullptr && ct->cc->nameno != nullptr ? ct->cc->nameno : "";
}

connector_t *conn(const connectorthread_t *ct) {
    return ct != nullptr && ct->cc != nullptr ? ct->cc->connector : nullptr;
}

const char *option(const connectorthread_t *ct, int key, int *len) {
    return ct != nullptr && ct->cs != nullptr ? qsp_oh_get2(&ct->cs->oh_default, key, len)
                                              : nullptr;
}

// An absent option leaves the field as it was, so a caller can't tell from here whether anything
// was set.
void set_option_text(ucp_op_t *op, vbuf_t *field, QE *qe, int key) {
    int len = 0;
    if (const char *v = qe_option_get2(qe, key, &len)) ucp_op_setfield(op, field, v, len);
}

// MT, NB and Msg; false when an empty message is refused.
bool add_message(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu) {
    if (ucp_addmessage(op, pdu) > 0) return true;
    // Empty messages are let through by default; only a connector with the REJECT_EMPTY flag
    // refuses them, and without a ct there is no flag to ask.
    if (ct == nullptr || (ct->connector_flags[0] & CONNECTOR_F0_REJECT_EMPTY) == 0) return true;
    xlog(LOGC | XLOG_INFO, ucp_msg::REJECT_EMPTY_OUT, "ucp_send", nameno(ct), qe_id_s(pdu->qe));
    return false;
}

void add_msgclass(ucp_op_t *op, QE *qe) {
    // The default of -1 stands for "not set", because class 0 is a valid value and must still
    // reach the field.
    int cls = qe_option_getint(qe, QSP_KW_MSGCLASS, -1);
    if (cls >= 0) op->field_mcls = cls;
}

void add_xser(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu) {
    ucp_op_setfield(op, &op->field_xser, "", 0);
    ucp_xser_append(ct, &op->field_xser, pdu);
}

// NAdC from a DLRADDRESS URL: the four octets of a dotted IPv4 host and the
// port, as the centre hands them back with the notification.
void add_nadc_from_url(connectorthread_t *ct, ucp_op_t *op, const char *text) {
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::DLRADDRESS_URL, "ucp_op_submit_short_message", nameno(ct),
         url_masked_text(text, LOG_MASK_TEXT).c_str());
    url_t *url = url_create(text);
    // A text that can't be parsed leaves NAdC unset; the caller does not then try the connector's
    // default address.
    if (url == nullptr) return;
    const char *host = vbuf_notnull(&url->host);
    const char *port = vbuf_notnull(&url->port);
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::DLRADDRESS_HOST, "ucp_op_submit_short_message", nameno(ct),
         host, port);
    struct in_addr a;
    // Only a numeric dotted address passes inet_pton. A host name is not looked up and yields no
    // NAdC.
    if (inet_pton(AF_INET, host, &a) == 1) {
        // s_addr is in network byte order, so reading it byte by byte gives the octets as written
        // on any host.
        const auto *o = reinterpret_cast<const unsigned char *>(&a.s_addr);
        char nadc[32];
        int n = snprintf(nadc, sizeof nadc, "%03d%03d%03d%03d%.4s", o[0], o[1], o[2], o[3], port);
        ucp_op_setfield(op, &op->field_nadc, nadc, n);
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::NEW_NADC, "ucp_op_submit_short_message", nameno(ct), n,
             nadc);
    }
    // host and port point into url, so it must not be freed before their last use above.
    url_free(url);
}

}  // namespace

extern "C" {

int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    QE *qe = pdu->qe;
    // Filled in by ucp_addaddressinfo and needed again near the end, where it decides OTOA.
    int ton = -1;
    ucp_addaddressinfo(op, ct, pdu, &ton, UCP_ADDR_ALPHANUMERIC | UCP_ADDR_AUTHCODE);
    if (pdu->dlr > 0) op->field_nrq = 1;
    int len = 0;
    if (const char *dlraddress = qe_option_get(qe, QSP_KW_DLRADDRESS))
        add_nadc_from_url(ct, op, dlraddress);
    else if (const char *v = option(ct, QSP_KW_DLRADDRESS, &len))
        ucp_op_setfield(op, &op->field_nadc, v, len);
    // The first matching bit decides: dlr 0x9 gives NT 2 because failure is tested before final,
    // and 0x1 alone gives 3. A positive dlr with none of these bits sets NRq but leaves NT alone.
    if ((pdu->dlr & DLR_SUCCESS) != 0)
        op->field_nt = 1;
    else if ((pdu->dlr & DLR_FAILURE) != 0)
        op->field_nt = 2;
    else if ((pdu->dlr & DLR_FINAL) != 0)
        op->field_nt = 3;
    if (const char *pid = qe_option_get2(qe, QSP_KW_DLRPID, &len)) {
        char padded[16];
        // Short values get leading zeros up to four characters: "39" has len 2, so pad is 2 and
        // the field becomes "0039". Values of four or more characters are appended unchanged.
        int pad = len < NPID_WIDTH ? NPID_WIDTH - len : 0;
        ucp_op_setfield(op, &op->field_npid, "", 0);
        for (int i = 0; i < pad && i < static_cast<int>(sizeof padded); i++) padded[i] = '0';
        vbuf_append2(&op->field_npid, padded, pad);
        vbuf_append2(&op->field_npid, pid, len);
    } else if (const char *v = option(ct, QSP_KW_DLRPID, &len)) {
        // The connector's default is copied as configured, without the zero padding applied to a
        // message's own value.
        ucp_op_setfield(op, &op->field_npid, v, len);
    }
    // Counts as requested unless the message sets the option below 1; in that case its LRADDR and
    // LRPID are ignored too.
    if (qe_option_getint(qe, QSP_KW_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        set_option_text(op, &op->field_lrad, qe, QSP_KW_LRADDR);
        set_option_text(op, &op->field_lpid, qe, QSP_KW_LRPID);
    }
    ucp_adddefdelivery(op, ct, qe);
    ucp_addvp(op, ct, qe);
    if (const char *rpid = connector_getprotocolid_string(conn(ct), qe, &len))
        ucp_op_setfield(op, &op->field_rpid, rpid, len);
    // A refusal leaves op partly filled; ucp_send clears it and does not push it.
    if (!add_message(ct, op, pdu)) return SEND_ERR_BODY;
    if (ct != nullptr && connector_getpriovalue(ct->cc, qe, 0, 1) > 0) op->field_pr = 2;
    add_msgclass(op, qe);
    set_option_text(op, &op->field_rpi, qe, QSP_KW_REPLYPATH);
    ucp_op_setfield_str(op, &op->field_otoa, ucp_ton2otoa(ton));
    add_xser(ct, op, pdu);
    return 0;
}

int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::SEND_ENTER, "ucp_op_delivery_short_message", nameno(ct));
    QE *qe = pdu->qe;
    // The addresses are copied directly from the unit, not through ucp_addaddressinfo as in the
    // other encoders here.
    ucp_op_setfield(op, &op->field_adc, vbuf_notnull(&pdu->destaddr), vbuf_length(&pdu->destaddr));
    ucp_op_setfield(op, &op->field_oadc, vbuf_notnull(&pdu->sourceaddr),
                    vbuf_length(&pdu->sourceaddr));
    int pid = connector_getprotocolid(conn(ct), qe, -1);
    // Protocol id 0 is valid and is sent as "0"; only a negative result leaves RPID out.
    if (pid >= 0) {
        char text[16];
        snprintf(text, sizeof text, "%d", pid);
        ucp_op_setfield_str(op, &op->field_rpid, text);
    }
    // The field is started as empty text, and calc_prototime then writes the time stamp into it.
    ucp_op_setfield(op, &op->field_scts, "", 0);
    calc_prototime(&op->field_scts, xgetsecs2(__func__), PROTO_UCP, nullptr, PROTOTIME_UCP_SECONDS);
    if (!add_message(ct, op, pdu)) return SEND_ERR_BODY;
    add_msgclass(op, qe);
    set_option_text(op, &op->field_rpi, qe, QSP_KW_REPLYPATH);
    add_xser(ct, op, pdu);
    return 0;
}

int ucp_op_call_input(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    ucp_addaddressinfo(op, ct, pdu, nullptr, UCP_ADDR_ALPHANUMERIC | UCP_ADDR_AUTHCODE);
    return add_message(ct, op, pdu) ? 0 : SEND_ERR_BODY;
}

int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    // Unlike ucp_op_call_input, this does not pass the alphanumeric flag for the addresses, and it
    // adds the deferred delivery fields.
    ucp_addaddressinfo(op, ct, pdu, nullptr, UCP_ADDR_AUTHCODE);
    ucp_adddefdelivery(op, ct, pdu->qe);
    return add_message(ct, op, pdu) ? 0 : SEND_ERR_BODY;
}

int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    ucp_addaddressinfo(op, ct, pdu, nullptr, UCP_ADDR_AUTHCODE);
    ucp_adddefdelivery(op, ct, pdu->qe);
    ucp_addvp(op, ct, pdu->qe);
    return add_message(ct, op, pdu) ? 0 : SEND_ERR_BODY;
}

int ucp_send(connectorthread_t *ct, qepdu_t *pdu) {
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr) return SEND_ERR_BAD_ARGS;
    QE *qe = pdu->qe;
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, 1);
    // The message's own SMSCOP wins over the connector's setting, and 1 applies when there is
    // neither.
    int smscop = qe_option_getint(qe, QSP_KW_SMSCOP, ct->cs != nullptr ? ct->cs->smscop : 1);
    // A report must end up as a delivery notification whatever SMSCOP says, so the value is
    // overridden before the choice below.
    if (msgtype == MSGTYPE_DLR) smscop = SMSCOP_SEND;
    const bool incoming = ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
    int operation;
    encoder_t encoder;
    bool message = false;
    // The first match wins, so the order of the branches matters. An ordinary message of type 1
    // with SMSCOP 12 is sent as an inquiry response, since either value can select these
    // operations.
    if (msgtype == MSGTYPE_QUERY_RESP || (msgtype != MSGTYPE_DLR && smscop == SMSCOP_QUERY_RESP)) {
        operation = UCP_OP_RESPONSE_INQUIRY_MESSAGE;
        encoder = ucp_op_response_inquiry_message;
    } else if (msgtype == MSGTYPE_DELETE_RESP ||
               (msgtype != MSGTYPE_DLR && smscop == SMSCOP_DELETE_RESP)) {
        operation = UCP_OP_RESPONSE_DELETE_MESSAGE;
        encoder = ucp_op_response_delete_message;
    } else if (msgtype == MSGTYPE_DELETE || (msgtype != MSGTYPE_DLR && smscop == SMSCOP_DELETE)) {
        operation = UCP_OP_DELETE_MESSAGE;
        encoder = ucp_op_delete_message;
    } else if (msgtype == MSGTYPE_DLR) {
        operation = UCP_OP_DELIVERY_NOTIFICATION;
        encoder = ucp_op_delivery_notification;
    } else if (smscop == SMSCOP_SEND3) {
        operation = UCP_OP_CALL_INPUT;
        encoder = ucp_op_call_input;
        message = true;
    } else if (smscop == SMSCOP_SEND4) {
        operation = UCP_OP_CALL_INPUT_SUPP;
        encoder = ucp_op_call_input_supp;
        message = true;
    } else if (smscop == SMSCOP_SEND5) {
        operation = UCP_OP_SMS_MSG_TRANSFER;
        encoder = ucp_op_sms_msg_transfer;
        message = true;
    } else if (smscop == SMSCOP_SEND2 || incoming) {
        // An incoming connector's session gets a delivery even with SMSCOP 1; only values matched
        // by an earlier branch change that.
        operation = UCP_OP_DELIVERY_SHORT_MESSAGE;
        encoder = ucp_op_delivery_short_message;
        message = true;
    } else {
        operation = UCP_OP_SUBMIT_SHORT_MESSAGE;
        encoder = ucp_op_submit_short_message;
        message = true;
    }
    auto *op = static_cast<ucp_op_t *>(malloc(sizeof(ucp_op_t)));
    auto *buf = static_cast<char *>(malloc(UCP_READ_BUFFER));
    if (op == nullptr || buf == nullptr) abort();
    // Must come before the header fields are set and the encoder runs, as both write into the
    // initialised operation.
    ucp_op_init(op, buf, UCP_READ_BUFFER);
    op->header.operation = operation;
    op->header.o_r = 'O';
    int rc = encoder(ct, pdu, op);
    if (rc == 0) {
        // Tells whether the engine took the unit. If the push fails with taken still 0, the caller
        // keeps the unit and gets SEND_ERR_DRIVER; if it was taken, the result stays 0, so 0 does
        // not prove that the message was written.
        int taken = 0;
        // Once the send engine holds the unit it also handles a failed
        // write (the entry goes back to its queue): the unit is no longer
        // the caller's to free.
        if (ucp_push_record2(ct, op, pdu, message ? 1 : 0, &taken) != 0 && taken == 0)
            rc = SEND_ERR_DRIVER;
    }
    // The operation was initialised on buf, so it is cleared before buf is freed.
    ucp_op_clear(op);
    free(buf);
    free(op);
    return rc;
}

}  // extern "C"
