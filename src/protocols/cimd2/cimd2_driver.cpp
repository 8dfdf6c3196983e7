// cimd2_driver: the CIMD2 session driver of a connector (see cimd2.h):
// logging in and accepting logins, the hooks of the session loop, turning
// message parts into operations, and the handling of every operation read.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/connector/csm.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "policy/accesstype.h"
#include "protocols/cimd2/cimd2.h"
#include "store/kwstore.h"
#include "store/localstores.h"
#include "store/scts.h"

namespace {

// Turns requests from the session loop into encoded CIMD2 operations. A hook, or cimd2_send with a
// message part, settles on an operation code and a builder; cimd2_push_op lets the builder fill
// the fields, then draws a transaction number, dumps the operation and hands it to push_buf. That
// either writes to the socket or queues a pending record carrying the number by which the response
// is later matched. A builder that returns nonzero refuses the message, and nothing is numbered or
// sent. The operation lives in the caller's buffer and is cleared once its bytes are encoded.
constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTO_CIMD2_TIME = 6;  // calc_prototime's CIMD2 format
constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;
constexpr int CONNECTOR_F1_RELATIVE_VP = 0x8;
constexpr int CONNECTOR_F2_RELATIVE_DELTIME = 0x10000;

// An empty string replaces a missing name, so the log calls never get a null.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

connector_t *conn(connectorthread_t *ct) {
    return ct != nullptr && ct->cc != nullptr ? ct->cc->connector : nullptr;
}

// Tests a bit in one of the flag words; word selects which, as the F0, F1 and F2 in the constants'
// names show. Without a thread every flag reads as off.
bool flag(const connectorthread_t *ct, int word, int bit) {
    return ct != nullptr && (ct->connector_flags[word] & bit) != 0;
}

// A thread without settings counts as outgoing.
bool incoming(const connectorthread_t *ct) {
    return ct != nullptr && ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
}

int subprotocol(const connectorthread_t *ct) {
    return ct != nullptr && ct->cs != nullptr ? ct->cs->subprotocol : 0;
}

// Frees what the field held, so it can be filled again without a leak. A negative len measures the
// text up to its NUL; callers with counted buffers pass the length. Null text leaves the field
// empty.
void set_text(vbuf_t *field, const char *text, int len = -1) {
    vbuf_freeptr(field);
    vbuf_init0(field);
    if (text != nullptr) vbuf_append2(field, text, len < 0 ? static_cast<int>(strlen(text)) : len);
}

// A time in the CIMD2 format, in the connector's zone when it has one.
void cimd2_time(connectorthread_t *ct, vbuf_t *field, time_t t) {
    vbuf_freeptr(field);
    vbuf_init0(field);
    // An empty zone string counts as no zone, so both cases reach calc_prototime as null.
    const char *tz = ct != nullptr && ct->cs != nullptr && ct->cs->tz != nullptr && *ct->cs->tz
                         ? ct->cs->tz
                         : nullptr;
    calc_prototime(field, t, PROTO_CIMD2_TIME, tz, 0);
}

// The buffer belongs to the caller and must outlive the operation; the message part is only
// borrowed and is not freed with it.
void arg_init(cimd2_build_arg_t *arg, char *buffer, int size, qepdu_t *qepdu) {
    cimd2_op_init(&arg->op, buffer, size);
    arg->qepdu = qepdu;
}

// Encodes into a fresh pending record, then either writes its bytes and returns 0 or -2, or fills
// in the bookkeeping and queues the record.
int push_buf(connectorthread_t *ct, cimd2_build_arg_t *arg, bool at_once) {
    connectorchild_t *cc = ct->cc;
    oppending_t *p = oppending_create();
    cimd2_encode_pdu(&arg->op, &p->vbuf, subprotocol(ct));
    const int code = arg->op.header.operation;
    // On this path the record is just an encoding buffer: it is freed whether or not the write
    // worked, and nothing is left pending.
    if (at_once || ct->state == ZUVTHREADSTATE_NULL) {
        int rc = fd_write_vbuf(cc->FD, &p->vbuf);
        oppending_free(p);
        return rc < 0 ? -2 : 0;
    }
    int flags = 0;
    // The tests are separate, so a login carries both the login and the activity flag, while a
    // logout carries the logout flag without activity.
    if (code == CIMD2_LOGIN) flags |= OPPENDING_LOGIN;
    if (code == CIMD2_LOGOUT)
        flags |= OPPENDING_LOGOUT;
    else
        flags |= OPPENDING_ACTIVITY;
    if (code == CIMD2_SUBMIT_MESSAGE || code == CIMD2_DELIVER_MESSAGE ||
        code == CIMD2_DELIVER_STATUS_REPORT)
        flags |= OPPENDING_UNIT;
    // Request codes lie below the response codes, so only a request is marked as waiting for a
    // response; one pushed through cimd2_push_response is not.
    if (code < CIMD2_LOGIN_RESP) flags |= OPPENDING_RESPONSE;
    p->flags = flags;
    p->trn = arg->op.header.trn;
    p->operation = static_cast<unsigned long>(code);
    p->qepdu = arg->qepdu;
    // The record passes to the pending list here, so it is not freed or touched afterwards.
    return ct_add_pending(ct, p);
}

// Sends an operation that has no message part. The builder gets a null qepdu and must not use it.
// The record holds its own encoded bytes, so the stack operation can be cleared at once.
int push_simple(connectorthread_t *ct, int operation, cimd2_builder_t builder, const char *fn) {
    xlog(LOGC | XLOG_DEBUG, cimd2_msg::FUNC, fn, nameno(ct->cc));
    char buf[CIMD2_SMALL_BUFFER];
    cimd2_build_arg_t arg;
    arg_init(&arg, buf, sizeof buf, nullptr);
    int rc = cimd2_push_op(ct, operation, builder, &arg);
    cimd2_op_clear(&arg.op);
    return rc;
}

// Mode 1 asks for one waiting message; handle_delivery_request shows the same modes from the
// answering side, with 2 for all and 0 for a count.
int build_poll(connectorthread_t *, cimd2_build_arg_t *arg) {
    arg->op.field_dlrmode = 1;
    return 0;
}

// An address of type 5 goes into the alphanumeric field and any other into the numeric one, so at
// most one of them is filled. An empty source fills neither.
void add_originator(connectorthread_t *ct, cimd2_op_t *op, QE *qe, const vbuf_t *src) {
    if (vbuf_length(src) == 0) return;
    if (connector_getaddrton(conn(ct), qe, 0, 1, vbuf_notnull(src)) == 5)
        set_text(&op->field_origaddr_alphanum, vbuf_notnull(src), vbuf_length(src));
    else
        set_text(&op->field_origaddr, vbuf_notnull(src), vbuf_length(src));
}

// UDH in hex and the empty check shared by submissions and deliveries; 0 or 11.
int udh_and_empty(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    qepdu_t *p = arg->qepdu;
    if (p->udh != nullptr) {
        vbuf_freeptr(&arg->op.field_udh);
        vbuf_init0(&arg->op.field_udh);
        udh_generatehex(p->udh, &arg->op.field_udh);
    }
    // Tests the hex just generated, so a message with a header but no text still passes; it is
    // refused only when both are empty and the flag is set.
    if (flag(ct, 0, CONNECTOR_F0_REJECT_EMPTY) && vbuf_length(&p->msg) == 0 &&
        vbuf_length(&arg->op.field_udh) == 0) {
        xlog(LOGC | XLOG_INFO, cimd2_msg::REJECT_EMPTY_OUT, "cimd2_reject_if_empty", nameno(ct->cc),
             p->qe != nullptr ? qe_id_s(p->qe) : "");
        return SEND_ERR_BODY;
    }
    return 0;
}

// Fills exactly one of the two user data fields: 8-bit and UCS2 bodies become hex, so the bytes
// 0x00 0x41 travel as 0041, and others go as text.
void set_userdata(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    qepdu_t *p = arg->qepdu;
    cimd2_op_t *op = &arg->op;
    if (p->charcode == QEPDU_CHARCODE_8BIT || p->charcode == QEPDU_CHARCODE_UCS2) {
        vbuf_freeptr(&op->field_userdata_binary);
        vbuf_init0(&op->field_userdata_binary);
        vbuf_appendhex2(&op->field_userdata_binary, vbuf_notnull(&p->msg), vbuf_length(&p->msg));
    } else {
        // A TAB would end the parameter on the wire.
        std::string text(vbuf_notnull(&p->msg), static_cast<size_t>(vbuf_length(&p->msg)));
        for (char &c : text)
            if (c == CIMD2_TAB) c = ' ';
        // The replacement is one character for one, so the length is unchanged, and it was made in
        // a copy, leaving the message part as it was.
        set_text(&op->field_userdata, text.data(), static_cast<int>(text.size()));
    }
    op->field_dcs = p->qe != nullptr ? qe_calculate_dcs(ct, p->qe, p->charcode) : 0;
}

// The message's start time when it has one, else the present time, also for a part without a QE.
time_t reference_time(QE *qe) {
    time_t now = xgetsecs2(__func__);
    return qe != nullptr ? static_cast<time_t>(qe_option_gettime(qe, QSP_KW_STARTSECS, now)) : now;
}

}  // namespace

extern "C" {

// --- installation ----------------------------------------------------------------------

int cimd2_install(connector_settings_t *d) {
    // Only sets function pointers; cimd2_readop is the entry to the reading side, the others lead
    // to the pushing functions below.
    if (d == nullptr) return -1;
    d->hooks.func_login = cimd2_op_login;
    d->hooks.func_logout = cimd2_op_logout;
    d->hooks.func_send = cimd2_send;
    d->hooks.func_readoperation = cimd2_readop;
    d->hooks.func_pollreceive = cimd2_op_pollreceive;
    d->hooks.func_keepalive = cimd2_op_keepalive;
    return 0;
}

int cimd2_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return cimd2_install(connector_settings_draft(connector));
}

void cimd2_register(void) {
    // CIMD2S, SMSCI and SMSCIS are the same protocol number with TLS or
    // the subprotocol set.
    connector_driver_register(CONNECTOR_PROTOCOL_CIMD2, cimd2_install);
}

// --- pushing operations ---------------------------------------------------------------

void cimd2_add_error(cimd2_op_t *op, int code, const char *text) {
    // The last code wins but the first text stays. A caller can therefore set a specific text
    // first and then add a code with a general text: process does so with a rejection reason
    // before error 9.
    if (op == nullptr) return;
    op->field_errorcode = code;
    if (vbuf_length(&op->field_errortext) == 0 && text != nullptr)
        set_text(&op->field_errortext, text);
}

// Returns -1 on missing arguments, the builder's code when it refuses, else the result of
// push_buf. The caller still owns arg and clears it in every case.
int cimd2_push_op(connectorthread_t *ct, int operation, cimd2_builder_t builder,
                  cimd2_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr) return -1;
    arg->op.header.operation = operation;
    if (builder != nullptr) {
        int rc = builder(ct, arg);
        if (rc != 0) return rc;
    }
    // Drawn only after the builder has agreed, so a refused message uses up no transaction number.
    arg->op.header.trn = cc_trninc(ct->cc);
    cimd2_pdudump(ct->cc, &arg->op, 0);
    return push_buf(ct, arg, false);
}

// Leaves the transaction number alone, since a response must carry the number of its request.
int cimd2_push_response(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr) return -1;
    cimd2_pdudump(ct->cc, &arg->op, 0);
    return push_buf(ct, arg, false);
}

// --- builders ------------------------------------------------------------------------------

int cimd2_build_login(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    // A missing setting leaves its field empty; the login is still built.
    const connector_settings_t *cs = ct->cs;
    set_text(&arg->op.field_useridentity,
             cs != nullptr ? qsp_oh_get(&cs->oh_default, KEY_USERNAME) : nullptr);
    set_text(&arg->op.field_password,
             cs != nullptr ? qsp_oh_get(&cs->oh_default, KEY_PASSWORD) : nullptr);
    return 0;
}

// Optional parameters are set only when the message or a flag calls for them. The empty check runs
// first, so a refused message skips the rest.
int cimd2_build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    qepdu_t *p = arg->qepdu;
    if (p == nullptr) return SEND_ERR_BAD_ARGS;
    cimd2_op_t *op = &arg->op;
    QE *qe = p->qe;
    int rc = udh_and_empty(ct, arg);
    if (rc != 0) return rc;
    set_text(&op->field_destaddr, vbuf_notnull(&p->destaddr), vbuf_length(&p->destaddr));
    add_originator(ct, op, qe, &p->sourceaddr);
    if (qe != nullptr && connector_getpriovalue(ct->cc, qe, 0, 1) == 1) op->field_priority = 1;
    set_userdata(ct, arg);
    const time_t now = xgetsecs2(__func__);
    const int vp = qe != nullptr ? connector_get_vp(conn(ct), qe) : CONNECTOR_VP_NONE;
    if (vp > 0) {
        // The relative form is the one-byte period of GSM 03.40, in which 3600 seconds is 11; the
        // absolute form is the present time plus the period.
        if (flag(ct, 1, CONNECTOR_F1_RELATIVE_VP))
            op->field_vprel = gsm340_calcvp(vp);
        else
            cimd2_time(ct, &op->field_vpabs, now + vp);
    }
    // With the USEDELTIME flag set, the deferral is not passed on to the peer.
    if (qe != nullptr && !flag(ct, 0, CONNECTOR_F0_USEDELTIME)) {
        const int64_t deltime = qe_option_gettime(qe, QSP_KW_DELTIME, 0);
        if (deltime > 0) {
            if (flag(ct, 2, CONNECTOR_F2_RELATIVE_DELTIME)) {
                const int64_t start = qe_option_gettime(qe, QSP_KW_STARTSECS, now);
                // The period counts from the start time: a start of 1000 and a delivery at 4600
                // give 3600 seconds. A delivery time not after the start is left out, as the
                // difference would be zero or negative.
                if (deltime > start)
                    op->field_deltimerel = gsm340_calcvp(static_cast<int>(deltime - start));
            } else {
                cimd2_time(ct, &op->field_deltimeabs, static_cast<time_t>(deltime));
            }
        }
    }
    if (qe != nullptr) {
        // The default of -1 stands for not given, because 0 is a value that is sent; the tariff
        // class and service description below work the same way.
        const int pid = connector_getprotocolid(conn(ct), qe, -1);
        if (pid >= 0) op->field_protocolid = pid;
        if (qe_option_getint(qe, QSP_KW_REPLYPATH, 0) > 0) op->field_replypath = 1;
        const int tariff = qe_option_getint(qe, QSP_KW_TARIFFCLASS, -1);
        if (tariff >= 0) op->field_tariff_class = tariff;
        const int service = qe_option_getint(qe, QSP_KW_SERVICEDESCRIPTION, -1);
        if (service >= 0) op->field_service_description = service;
    }
    // Tested before the plain case, since a request with the intermediate bit would also be above
    // 0 there. On the receiving side handle_submit turns 63 into 3 and other positive values into
    // 1.
    if ((p->dlr & DLRV_INTERMEDIATE) != 0)
        op->field_status_report_req = 63;
    else if (p->dlr > 0)
        op->field_status_report_req = 62;
    return 0;
}

int cimd2_build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    qepdu_t *p = arg->qepdu;
    if (p == nullptr) return SEND_ERR_BAD_ARGS;
    cimd2_op_t *op = &arg->op;
    int rc = udh_and_empty(ct, arg);
    if (rc != 0) return rc;
    set_text(&op->field_destaddr, vbuf_notnull(&p->destaddr), vbuf_length(&p->destaddr));
    add_originator(ct, op, p->qe, &p->sourceaddr);
    // The stamp is the message's own start time, so a delivery that waited does not look newly
    // sent.
    cimd2_time(ct, &op->field_scts, reference_time(p->qe));
    set_userdata(ct, arg);
    if (p->qe != nullptr) {
        const int pid = connector_getprotocolid(conn(ct), p->qe, -1);
        if (pid >= 0) op->field_protocolid = pid;
    }
    return 0;
}

// Reports on an earlier submission, naming it by destination and by the stamp handle_submit stored
// as its message id when it accepted it.
int cimd2_build_deliver_dlr(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    qepdu_t *p = arg->qepdu;
    if (p == nullptr || p->qe == nullptr) return SEND_ERR_BAD_ARGS;
    cimd2_op_t *op = &arg->op;
    QE *qe = p->qe;
    set_text(&op->field_destaddr, vbuf_notnull(&p->destaddr), vbuf_length(&p->destaddr));
    set_text(&op->field_scts, qe_option_get(qe, QSP_KW_MESSAGEIDIN));
    op->field_statuscode = cimd2_statusfromqsp(qe_option_getint(qe, QSP_KW_STATUS, 11));
    // Status codes 1 and 4 go out with error code 0, all others with 20.
    op->field_statuserrorcode = op->field_statuscode == 1 || op->field_statuscode == 4 ? 0 : 20;
    int64_t done = qe_option_gettime(qe, QSP_KW_DONETS, 0);
    // Falls back from the completion time to the submission time and then to the present, so the
    // report always has a discharge time.
    if (done <= 0) done = qe_option_gettime(qe, QSP_KW_SUBMITTS, 0);
    if (done <= 0) done = xgetsecs2(__func__);
    cimd2_time(ct, &op->field_dischargetime, static_cast<time_t>(done));
    if (flag(ct, 1, CONNECTOR_F1_SOURCEADDR_IN_DLR)) add_originator(ct, op, qe, &p->sourceaddr);
    return 0;
}

int cimd2_build_enquire(connectorthread_t *, cimd2_build_arg_t *arg) {
    QE *qe = arg->qepdu != nullptr ? arg->qepdu->qe : nullptr;
    if (qe == nullptr) return SEND_ERR_BAD_ARGS;
    set_text(&arg->op.field_destaddr, qe_option_get(qe, QSP_KW_DESTADDR));
    set_text(&arg->op.field_scts, qe_option_get(qe, QSP_KW_MESSAGEIDIN));
    return 0;
}

int cimd2_build_cancel_message(connectorthread_t *, cimd2_build_arg_t *arg) {
    QE *qe = arg->qepdu != nullptr ? arg->qepdu->qe : nullptr;
    if (qe == nullptr) return SEND_ERR_BAD_ARGS;
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    const char *scts = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    set_text(&arg->op.field_destaddr, dest);
    set_text(&arg->op.field_scts, scts);
    const bool has_dest = dest != nullptr && *dest != '\0';
    const bool has_scts = scts != nullptr && *scts != '\0';
    // With no destination the default is 1, the whole user; with destination and stamp 2, that one
    // message; with a destination alone 0. An explicit cancel mode in the message overrides it.
    const int deflt = !has_dest ? 1 : (has_scts ? 2 : 0);
    arg->op.field_cancelmode = qe_option_getint(qe, QSP_KW_CANCELMODE, deflt);
    return 0;
}

// --- session-loop hooks -----------------------------------------------------------------

int cimd2_op_login(connectorthread_t *ct, QE *) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    ct_update(ct);
    // The login's lines show its password parameter masked where it stands.
    return push_simple(ct, CIMD2_LOGIN, cimd2_build_login, "cimd2_op_login");
}

// The event is logged even when the push failed, with the failure code in place of the OK mark.
int cimd2_op_logout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    int rc = push_simple(ct, CIMD2_LOGOUT, nullptr, "cimd2_op_logout");
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc,
                  logdata_create1(rc == 0 ? LOGDATA_OK : 0, rc));
    return rc;
}

int cimd2_op_keepalive(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    return push_simple(ct, CIMD2_ALIVE, nullptr, "cimd2_op_keepalive");
}

int cimd2_op_pollreceive(connectorthread_t *ct, void *) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    return push_simple(ct, CIMD2_DELIVERY_REQUEST, build_poll, "cimd2_op_pollreceive");
}

// The order of the tests matters: a query or delete wins over the message type, and a status
// report (type 5) over the direction. Only then does an incoming connector deliver and an outgoing
// one submit.
int cimd2_select_send_op(connectorthread_t *ct, QE *qe) {
    const int dflt = ct != nullptr && ct->cs != nullptr ? ct->cs->smscop : 1;
    const int smscop = qe != nullptr ? qe_option_getint(qe, QSP_KW_SMSCOP, dflt) : dflt;
    const int msgtype = qe != nullptr ? qe_option_getint(qe, QSP_KW_MSGTYPE, 1) : 1;
    if (smscop == QSP_SMSCOP_QUERY || msgtype == 13) return CIMD2_ENQUIRE_MESSAGE_STATUS;
    if (smscop == QSP_SMSCOP_DELETE) return CIMD2_CANCEL_MESSAGE;
    if (msgtype == 5) return CIMD2_DELIVER_STATUS_REPORT;
    if (incoming(ct)) return CIMD2_DELIVER_MESSAGE;
    return CIMD2_SUBMIT_MESSAGE;
}

int cimd2_send(connectorthread_t *ct, qepdu_t *qepdu) {
    if (ct == nullptr || ct->cc == nullptr || qepdu == nullptr) return -1;
    const int operation = cimd2_select_send_op(ct, qepdu->qe);
    cimd2_builder_t builder = cimd2_build_submit;
    switch (operation) {
        case CIMD2_ENQUIRE_MESSAGE_STATUS:
            builder = cimd2_build_enquire;
            break;
        case CIMD2_CANCEL_MESSAGE:
            builder = cimd2_build_cancel_message;
            break;
        case CIMD2_DELIVER_STATUS_REPORT:
            builder = cimd2_build_deliver_dlr;
            break;
        case CIMD2_DELIVER_MESSAGE:
            builder = cimd2_build_deliver;
            break;
        // A submission keeps the builder set before the switch.
        default:
            break;
    }
    // malloc leaves the memory unset, so arg_init must run before anything reads it.
    auto *arg = static_cast<cimd2_build_arg_t *>(malloc(sizeof(cimd2_build_arg_t)));
    if (arg == nullptr) abort();
    char buf[CIMD2_BUILD_BUFFER];
    arg_init(arg, buf, sizeof buf, qepdu);
    int rc = cimd2_push_op(ct, operation, builder, arg);
    cimd2_op_clear(&arg->op);
    free(arg);
    return rc;
}

}  // extern "C"
