// ois_driver: the OIS session driver of a connector (see ois.h): the hooks,
// login, handing operations to the send engine, the message builders and
// the processing of every operation read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/send/gsm.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "policy/accesstype.h"
#include "protocols/ois/ois.h"
#include "sessions/readahead.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// Key under which ois_register announces ois_install, so a connector set to this protocol number
// gets the hooks of this driver.
constexpr int PROTOCOL_OIS = 9;
// Size of the work buffer given to ois_op_init for the operations built here. ois_readop takes in
// bodies of the peer's choosing and uses OIS_MAX_BODY instead.
constexpr int SMALL_OP = 512;
// Event of the connection state machine for the answer to our login.
constexpr int CSM_EVENT_GOT_BIND_RESPONSE = 4;
// RESULT codes the driver writes.
constexpr int RESULT_OK = 0;
// Goes out for a wrong side, a missing login, exhausted credits, a failed login or save, an
// unreadable body and an unknown request.
constexpr int RESULT_REFUSED = 1;
// Stands in for a negative return of the plugin. A positive one goes to the peer as it is.
constexpr int RESULT_PLUGIN = 2;
// The message could not be taken in: the queues are full, no QE could be created, or its addresses
// or UDH were unusable.
constexpr int RESULT_FAILED = 3;
// Copied with an explicit length of OIS_TIME_LEN, so the literal must hold at least that many
// characters.
constexpr const char *ZERO_TIME = "00000000000000";

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

connector_t *conn(const connectorthread_t *ct) {
    return ct != nullptr && ct->cc != nullptr ? ct->cc->connector : nullptr;
}

// True makes this end the centre: it accepts LOGIN and SUBMITSM and sends its own messages as
// DELIVERSM. False makes it the client, with the roles turned round.
bool is_incoming(const connectorthread_t *ct) {
    return ct != nullptr && ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
}

// Replaces the contents of v. The old storage is released before the copy, so bytes must not point
// into v itself.
void set_vbuf(vbuf_t *v, const void *bytes, int len) {
    vbuf_freeptr(v);
    vbuf_init0(v);
    vbuf_append2(v, bytes, len);
}

// Destination and originator, with the connector's TON and NPI.
void add_addresses(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op) {
    connector_t *c = conn(ct);
    const char *dest = vbuf_tostring(&pdu->destaddr);
    const char *src = vbuf_tostring(&pdu->sourceaddr);
    set_vbuf(&op->msisdn, dest, vbuf_length(&pdu->destaddr));
    // A message without an originator still sends one, the single digit 0. The TON and NPI lookups
    // below get the real, empty address and not this filler.
    if (vbuf_length(&pdu->sourceaddr) > 0)
        set_vbuf(&op->orig_addr, src, vbuf_length(&pdu->sourceaddr));
    else
        set_vbuf(&op->orig_addr, "0", 1);
    op->dest_addr_ton = connector_getaddrton(c, pdu->qe, 1, 1, dest);
    op->dest_addr_npi = static_cast<int16_t>(connector_getaddrnpi(c, pdu->qe, 1, 1, dest));
    op->orig_addr_ton = connector_getaddrton(c, pdu->qe, 0, 1, src);
    op->orig_addr_npi = static_cast<int16_t>(connector_getaddrnpi(c, pdu->qe, 0, 1, src));
}

// Folds the queue id into 31 bits for the 32-bit reference fields: 0x80000005 becomes 5. Ids that
// differ only in the bits above share a number, so it is no unique key.
uint32_t numeric_id(QE *qe) {
    return static_cast<uint32_t>(qe_id_i(qe)) & 0x7FFFFFFFu;
}

// UDH bytes then the text, as the part carries them.
void udh_and_text(qepdu_t *pdu, vbuf_t *out) {
    if (pdu->udh != nullptr) udh_generate(pdu->udh, out);
    vbuf_append2(out, vbuf_notnull(&pdu->msg), vbuf_length(&pdu->msg));
}

// Fills the fields that SUBMITSM and EXTSUBMITSM share and returns 0 or a SEND_ERR code. A part
// with a UDH but no text is valid; one with neither is rejected before op is touched.
int submit_common(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    if (pdu->udh == nullptr && vbuf_length(&pdu->msg) == 0) return SEND_ERR_BODY;
    QE *qe = pdu->qe;
    add_addresses(ct, pdu, op);
    set_vbuf(&op->sm_text, "", 0);
    udh_and_text(pdu, &op->sm_text);
    // Counts bytes here, UDH included: 6 bytes of UDH and 100 of text give 106. ois_op_deliver_sm
    // puts septets in the same field.
    op->sm_text_size_c = static_cast<int16_t>(vbuf_length(&op->sm_text));
    op->dup_msg_behavior = 2;
    op->sme_ref_no = numeric_id(qe);
    op->priority =
        static_cast<int8_t>(ct != nullptr ? connector_getpriovalue(ct->cc, qe, 1, 0) : 1);
    // Only a positive validity is sent, as the one-byte relative form of GSM 03.40 with vp_type 2.
    // handle_submit decodes vp_relative for that type alone, so the two places must agree.
    const int vp = connector_get_vp(conn(ct), qe);
    if (vp > 0) {
        op->vp_type = 2;
        op->vp_relative = static_cast<uint8_t>(gsm340_calcvp(vp));
    } else {
        op->vp_type = 0;
    }
    op->dcs = static_cast<uint8_t>(qe_calculate_dcs(ct, qe, pdu->charcode) & 0xFF);
    op->status_report_request = pdu->dlr > 0 ? 255 : 0;
    op->protocol_id = static_cast<int16_t>(connector_getprotocolid(conn(ct), qe, 0));
    op->submission_options = static_cast<int16_t>(ois_calc_submissionoptions(qe, pdu));
    return 0;
}

void profile_text(vbuf_t *text, const ois_op_t *op, connectorchild_t *cc) {
    vbuf_append(text, ois_msg::PROFILE_OPERATION);
    vbuf_append(text, ois_opname(static_cast<unsigned char>(op->header.operation)));
    // header.result tells request from response and is not the outcome; that one is in op->result.
    if (op->header.result != 0) vbuf_append(text, ois_msg::RESP);
    vbuf_append(text, ois_msg::PROFILE_ON);
    vbuf_append(text, nameno(cc));
}

// A response to the request op, RESULT not yet set.
void response_init(ois_op_t *res, char *buffer, int size, const ois_header_t &request) {
    // Sets the header so that the peer can match the answer: same operation, same trn, and result
    // 1 as the mark of a response. The cast to unsigned char keeps an operation byte of 128 or
    // more from turning negative before OIS_RESP is added. The caller still has to fill in
    // res->result.
    ois_op_init(res, buffer, size);
    res->header.result = 1;
    res->header.operation = request.operation;
    res->header.vorn_op =
        static_cast<int16_t>(static_cast<unsigned char>(request.operation) + OIS_RESP);
    res->header.trn = request.trn;
}

// The caller owns the returned record and must free it or hand it on to the send engine or a
// reader's slot.
oppending_t *make_record(connectorchild_t *cc, ois_op_t *op);

// A request's answer behind the answers of the reader still held for the
// disk (a session that logged in), else through the send engine.
int answer(connectorthread_t *ct, const ois_header_t &request, int result) {
    char buf[SMALL_OP];
    ois_op_t res;
    response_init(&res, buf, sizeof buf, request);
    res.result = static_cast<int8_t>(result);
    answer_slot_t *slot =
        cc_getstate(ct->cc) == ZUVTHREADSTATE_BOUND ? readahead_slot(ct) : nullptr;
    const int rc = slot != nullptr ? readahead_reply(ct, slot, make_record(ct->cc, &res))
                                   : ois_push_op(ct, &res, nullptr, 0, 0);
    ois_op_clear(&res);
    return rc;
}

// A submission's answer that waits for its message's save: accepted with
// the reference once it is on the disk, refused else.
struct later_t {
    // A copy, because the operation read has been cleared by the time the save ends.
    ois_header_t request;
    // What handle_submit returned; make_later combines it with the outcome of the save.
    int result;
    // Set for a SUBMITSM that got an id. The answer to a DELIVERSM carries neither reference nor
    // accept time.
    bool with_ref;
    uint32_t smsc_ref_no;
};

// Builds the held-back answer from the later_t alone, since ois_process has long returned. The
// parameter result is the outcome of the save: the peer reads RESULT_OK only if this and
// later->result are both 0, and RESULT_REFUSED otherwise.
oppending_t *make_later(connectorchild_t *cc, void *arg, int result) {
    if (cc == nullptr) return nullptr;
    const auto *later = static_cast<const later_t *>(arg);
    char buf[SMALL_OP];
    ois_op_t res;
    response_init(&res, buf, sizeof buf, later->request);
    if (result == 0 && later->result == RESULT_OK) {
        res.result = RESULT_OK;
        if (later->with_ref) {
            res.smsc_ref_no = later->smsc_ref_no;
            set_vbuf(&res.accept_time, ZERO_TIME, OIS_TIME_LEN);
        }
    } else {
        res.result = RESULT_REFUSED;
    }
    oppending_t *p = make_record(cc, &res);
    ois_op_clear(&res);
    return p;
}

// Counterpart of the new in ois_process, passed along with make_later so that whoever drops the
// slot's answer can release its argument.
void free_later(void *arg) {
    delete static_cast<later_t *>(arg);
}

int handle_submit(connectorthread_t *ct, ois_op_t *op, vbuf_t *id, answer_slot_t *slot);

// The password as a client pads it: trailing blanks are padding.
std::string unpadded(const vbuf_t *v) {
    // Undoes the padding ois_login adds: "abc" followed by blanks gives "abc", and a field of
    // blanks alone gives an empty string. A password that really ends in a blank cannot be told
    // from a padded one.
    std::string s(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int incoming,
            bool now);

}  // namespace

extern "C" {

// --- installation ---------------------------------------------------------------

int ois_install(connector_settings_t *d) {
    if (d == nullptr) return -1;
    // No logout, keep-alive or poll: OIS has none.
    d->hooks = connector_hooks_t{};
    d->hooks.func_login = ois_login;
    d->hooks.func_send = ois_send;
    d->hooks.func_readoperation = ois_readop;
    return 0;
}

// Puts the hooks into the draft of the connector's settings, the same way the registered
// ois_install does for a settings object it is given.
int ois_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return ois_install(connector_settings_draft(connector));
}

void ois_register(void) {
    connector_driver_register(PROTOCOL_OIS, ois_install);
}

// --- operations out ----------------------------------------------------------------

int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int incoming) {
    return push_op(ct, op, pdu, is_message, incoming, false);
}

}  // extern "C"

namespace {

// now: written at once on the connection even from an instance thread (a
// refusal the session ends after, which a queued write would not outlive).
int push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int incoming,
            bool now) {
    (void)incoming;
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    ois_header_t &h = op->header;
    // Negative means not set yet. A request gets its plain operation code, as header.result is 0,
    // and a response gets that code plus OIS_RESP. response_init has already set it for answers.
    if (h.vorn_op < 0)
        h.vorn_op =
            static_cast<int16_t>(static_cast<unsigned char>(h.operation) + OIS_RESP * h.result);
    const bool request = h.result == 0;
    // Only requests draw a new transaction number; a response must keep the one it was given, or
    // the peer could not match it. Both fields have to be final before make_record encodes them.
    if (request) {
        h.trn = static_cast<uint32_t>(cc_trninc(cc));
        xlog(LOGC | XLOG_DEBUG2, ois_msg::NEW_TRN, "ois_push_op", nameno(cc), h.vorn_op,
             ois_opname(static_cast<unsigned char>(h.operation)), static_cast<int>(h.trn));
    }
    oppending_t *p = make_record(cc, op);
    if (now || ct->state == ZUVTHREADSTATE_NULL) {
        // Not an instance thread: straight out, as one write.
        const int rc = fd_write_vbuf(cc->FD, &p->vbuf);
        oppending_free(p);
        // Nothing refers to the part after a direct write, so it is released here whatever the
        // write returned. On the queued path the record takes it over instead.
        qepdu_free(pdu);
        return rc == 0 ? 0 : -2;
    }
    // Replaces the flags set by make_record. A message counts as a unit, and a request is marked
    // as one that a response will follow; a login has both the request's mark and its own.
    int flags = OPPENDING_ACTIVITY;
    if (is_message != 0) flags |= OPPENDING_UNIT;
    if (h.operation == OIS_LOGIN && request) flags |= OPPENDING_LOGIN;
    if (request) flags |= OPPENDING_RESPONSE;
    p->flags = flags;
    p->qepdu = pdu;
    return ct_add_pending(ct, p);
}

// Encodes op into a record for the send engine and logs it (PDU log, hex
// dump, PUSH line).
oppending_t *make_record(connectorchild_t *cc, ois_op_t *op) {
    // Encodes at once, so changes to op after this call do not reach the wire. The record keeps
    // the transaction number and operation beside the bytes, for matching the response later.
    ois_header_t &h = op->header;
    oppending_t *p = oppending_create();
    ois_encode_pdu(op, &p->vbuf);
    ois_pdudump(cc, op, 0);
    // The login's password stays out of the hex dump.
    if (h.operation == OIS_LOGIN && h.result == 0 && vbuf_length(&p->vbuf) >= OIS_PASSWORD_LEN) {
        // A copy is masked and the record keeps the real bytes. The mask covers the last
        // OIS_PASSWORD_LEN bytes, so it depends on the fixed-width password being the final field;
        // a field encoded behind it would shift the mask off the password.
        std::string masked(vbuf_notnull(&p->vbuf), static_cast<size_t>(vbuf_length(&p->vbuf)));
        masked.replace(masked.size() - OIS_PASSWORD_LEN, OIS_PASSWORD_LEN, OIS_PASSWORD_LEN, '*');
        xpdudump("ois_push_op", reinterpret_cast<const unsigned char *>(masked.data()),
                 static_cast<int>(masked.size()));
    } else {
        xpdudump("ois_push_op", reinterpret_cast<const unsigned char *>(vbuf_notnull(&p->vbuf)),
                 vbuf_length(&p->vbuf));
    }
    xlog(LOGC | XLOG_DEBUG, ois_msg::PUSH, "ois_push_op", nameno(cc), h.vorn_op, h.result != 0,
         vbuf_length(&p->vbuf));
    // Enough for answers that go through a reader's slot. push_op sets its own flags for what it
    // queues.
    p->flags = OPPENDING_ACTIVITY;
    p->trn = static_cast<int>(h.trn);
    p->operation = static_cast<unsigned long>(static_cast<unsigned char>(h.operation));
    return p;
}

}  // namespace

extern "C" {

// Sends the login request and returns without waiting. The session becomes bound later, when
// ois_process reads the answer with status 0.
int ois_login(connectorthread_t *ct, QE *qe) {
    (void)qe;
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG, ois_msg::LOGIN, nameno(cc));
    ct_update(ct);
    const char *user =
        ct->cs != nullptr ? qsp_oh_get(&ct->cs->oh_default, QSP_KW_USERNAME) : nullptr;
    // With no user name configured there is no login exchange, so the session counts as bound
    // straight away.
    if (user == nullptr) {
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        return 0;
    }
    char buf[SMALL_OP];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    op.header.operation = OIS_LOGIN;
    const int ulen = static_cast<int>(strnlen(user, OIS_USERNAME_MAX));
    set_vbuf(&op.username, user, ulen);
    int plen = 0;
    const char *password = qsp_oh_get2(&ct->cs->oh_default, QSP_KW_PASSWORD, &plen);
    // The password field has a fixed width: a shorter password is filled up with blanks, a longer
    // one is cut, and a missing one goes out as blanks alone.
    char padded[OIS_PASSWORD_LEN];
    memset(padded, ' ', sizeof padded);
    if (password != nullptr)
        memcpy(padded, password, plen < OIS_PASSWORD_LEN ? plen : OIS_PASSWORD_LEN);
    set_vbuf(&op.password, padded, OIS_PASSWORD_LEN);
    const int rc = ois_push_op(ct, &op, nullptr, 0, 0);
    ois_op_clear(&op);
    return rc;
}

// One of the two alphabet bits is set in each result. A part with a UDH, a reply path and charcode
// 0 gives OIS_OPT_REPLYPATH, OIS_OPT_UDH and OIS_OPT_DEFAULT_ALPHABET together.
int ois_calc_submissionoptions(QE *qe, qepdu_t *pdu) {
    int v = 0;
    if (qe_option_getint(qe, QSP_KW_REPLYPATH, 0) > 0) v |= OIS_OPT_REPLYPATH;
    if (pdu != nullptr && pdu->udh != nullptr) v |= OIS_OPT_UDH;
    v |=
        qe_option_getint(qe, QSP_KW_CHARCODE, 0) != 0 ? OIS_OPT_CHARCODE : OIS_OPT_DEFAULT_ALPHABET;
    return v;
}

int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op) {
    const int rc = submit_common(ct, pdu, op);
    if (rc == 0) op->sub_logical_sme_number = 0;
    return rc;
}

int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op) {
    const int rc = submit_common(ct, pdu, op);
    if (rc == 0) op->optional_field_ind = 0;
    return rc;
}

// Differs from the submissions in its text: UDH and text are joined, escaped by ois_encode_message
// and then packed as 7-bit septets. handle_submit undoes these steps in reverse order.
int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    if (pdu->udh == nullptr && vbuf_length(&pdu->msg) == 0) return SEND_ERR_BODY;
    QE *qe = pdu->qe;
    add_addresses(ct, pdu, op);
    vbuf_t raw, escaped;
    vbuf_init0(&raw);
    vbuf_init0(&escaped);
    udh_and_text(pdu, &raw);
    ois_encode_message(reinterpret_cast<const unsigned char *>(vbuf_notnull(&raw)),
                       vbuf_length(&raw), &escaped);
    int count = vbuf_length(&escaped);
    // The count travels in one byte.
    if (count > 255) count = 255;
    op->sm_text_size_c = static_cast<int16_t>(count);
    // Large enough for the capped count: 255 septets are 1785 bits, which fill 224 bytes.
    uint8_t packed[256];
    const int n = gsm_encode2(vbuf_notnull(&escaped), packed, count, 0);
    set_vbuf(&op->sm_text, packed, n);
    vbuf_freeptr(&raw);
    vbuf_freeptr(&escaped);
    op->smsc_ref_no = numeric_id(qe);
    op->dcs = static_cast<uint8_t>(qe_calculate_dcs(ct, qe, pdu->charcode) & 0xFF);
    op->protocol_id = static_cast<int16_t>(connector_getprotocolid(conn(ct), qe, 0));
    op->additional_info = pdu->udh != nullptr ? 3 : 1;
    set_vbuf(&op->accept_time, ZERO_TIME, OIS_TIME_LEN);
    set_vbuf(&op->invoke_time, ZERO_TIME, OIS_TIME_LEN);
    return 0;
}

int ois_send(connectorthread_t *ct, qepdu_t *pdu) {
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr) return SEND_ERR_BAD_ARGS;
    // The message's own option decides first, then the session's setting, and 1 if there is no
    // session.
    const int smscop =
        qe_option_getint(pdu->qe, QSP_KW_SMSCOP, ct->cs != nullptr ? ct->cs->smscop : 1);
    int operation;
    int (*builder)(connectorthread_t *, qepdu_t *, ois_op_t *);
    // The same plain send becomes DELIVERSM towards a client that connected to us and SUBMITSM
    // towards a centre. This test must come before the next one, which would match both.
    if (smscop == QSP_SMSCOP_SEND && is_incoming(ct)) {
        operation = OIS_DELIVERSM;
        builder = ois_op_deliver_sm;
    } else if (smscop == QSP_SMSCOP_SEND) {
        operation = OIS_SUBMITSM;
        builder = ois_op_submit_sm;
    } else if (smscop == QSP_SMSCOP_SEND2) {
        operation = OIS_EXTSUBMITSM;
        builder = ois_op_extsubmit_sm;
    } else {
        return -1;
    }
    char buf[SMALL_OP];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    op.header.operation = static_cast<char>(operation);
    // If the builder fails, pdu has not been handed over and stays with the caller. ois_push_op
    // takes it only after a successful build.
    int rc = builder(ct, pdu, &op);
    if (rc == 0) rc = ois_push_op(ct, &op, pdu, 1, 0);
    ois_op_clear(&op);
    return rc;
}

// --- operations in -----------------------------------------------------------------

int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, vbuf_t *id) {
    // Without a slot the message is saved before this returns, so the result is final. ct, its cc
    // and op must not be null, as they are used unchecked.
    return handle_submit(ct, op, id, nullptr);
}

}  // extern "C"

namespace {

// slot: the request's place among the reader's held answers, to which the
// message's save may be left (null: saved before this returns).
int handle_submit(connectorthread_t *ct, ois_op_t *op, vbuf_t *id, answer_slot_t *slot) {
    connectorchild_t *cc = ct->cc;
    // The admission of its check counts the message until it is queued.
    const intake_admission_scope admission;
    connector_t *c = conn(ct);
    xlog(LOGC | XLOG_DEBUG, ois_msg::ENTER, "ois_handle_submit", nameno(cc));
    throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct)) return RESULT_FAILED;
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return RESULT_FAILED;
    // Each refusal between here and the hand-over of the message must go through this, or qe would
    // leak.
    auto refuse = [qe](int result) {
        qe_free(qe);
        return result;
    };
    // An empty address is passed as null, so that connector_setaddresses sees it as absent and not
    // as an empty string.
    const char *src = vbuf_length(&op->orig_addr) > 0 ? vbuf_tostring(&op->orig_addr) : nullptr;
    const char *dst = vbuf_length(&op->msisdn) > 0 ? vbuf_tostring(&op->msisdn) : nullptr;
    int forced = 0;
    if (connector_setaddresses(cc, qe, src, dst, &forced) != 0) return refuse(RESULT_FAILED);
    qe_parsedcs(qe, op->dcs);
    // When connector_setaddresses reports a forced originator, the peer's TON and NPI no longer
    // belong to that address and are ignored. The destination's values below apply either way.
    if (forced == 0) {
        if (op->orig_addr_ton > 0) connector_setaddrton(c, qe, 0, 0, op->orig_addr_ton);
        if (op->orig_addr_npi > 0) connector_setaddrnpi(c, qe, 0, 0, op->orig_addr_npi);
    }
    if (op->dest_addr_ton > 0) connector_setaddrton(c, qe, 1, 0, op->dest_addr_ton);
    if (op->dest_addr_npi > 0) connector_setaddrnpi(c, qe, 1, 0, op->dest_addr_npi);
    if (op->priority == 0) qe_option_addint(qe, QSP_KW_PRIORITY, 1);
    // 0 is a valid protocol id and is stored; only a negative value counts as absent.
    if (op->protocol_id >= 0) qe_option_addint(qe, QSP_KW_PROTOCOLID, op->protocol_id);
    connector_checkvp(cc, qe,
                      op->vp_type == 2 ? gsm340_parsevp(op->vp_relative) : CONNECTOR_VP_NONE);
    // The two operations carry their options in different fields, but the reply path and UDH bits
    // are tested alike in both.
    const int options =
        op->header.operation == OIS_DELIVERSM ? op->additional_info : op->submission_options;
    bool udhi = false;
    if (options > 0) {
        if ((options & OIS_OPT_REPLYPATH) != 0) qe_option_addint(qe, QSP_KW_REPLYPATH, 1);
        udhi = (options & OIS_OPT_UDH) != 0;
    }
    if (op->status_report_request > 0) qe_option_addint(qe, QSP_KW_DLR, 1);

    vbuf_t text;
    vbuf_init0(&text);
    if (op->header.operation == OIS_DELIVERSM) {
        // Septets of the escaped text; never more than the bytes hold.
        int septets = op->sm_text_size_c > 0 ? op->sm_text_size_c : 0;
        // Whole septets the received bytes can hold: 140 bytes give 160. An announced count of 200
        // is cut to that, so decoding stays inside the text. The announced count is still needed,
        // since 7 and 8 septets both fill 7 bytes.
        const int room = vbuf_length(&op->sm_text) * 8 / 7;
        if (septets > room) septets = room;
        char unpacked[300];
        const int n = gsm_decode2(reinterpret_cast<const uint8_t *>(vbuf_notnull(&op->sm_text)),
                                  unpacked, septets, 0);
        ois_decode_message(reinterpret_cast<const unsigned char *>(unpacked), n, &text);
    } else {
        vbuf_append2(&text, vbuf_notnull(&op->sm_text), vbuf_length(&op->sm_text));
    }
    const int len = vbuf_length(&text);
    int consumed = 0;
    if (udhi) {
        qe_update_udh(qe, vbuf_notnull(&text), &consumed, len, 0);
        // consumed becomes an offset below, so it must lie within the text. With 106 bytes and a
        // UDH of 6, the remaining 100 are the message; a consumed above len would make that length
        // negative.
        if (qe->udh == nullptr || consumed <= 0 || consumed > len) {
            vbuf_freeptr(&text);
            return refuse(RESULT_FAILED);
        }
    }
    xlog(LOGC | XLOG_DEBUG, ois_msg::LENGTHS, "ois_handle_submit", nameno(cc), len, consumed);
    connector_formatmessage_in(cc, qe, vbuf_notnull(&text) + consumed, len - consumed);
    vbuf_freeptr(&text);

    const int prc = connector_plugin(cc, 1, qe, nullptr);
    // A negative return becomes RESULT_PLUGIN, a positive one is used as the RESULT code: -1 gives
    // 2, and 5 stays 5.
    if (prc != 0) return refuse(prc < 0 ? RESULT_PLUGIN : prc);
    qeid_t qid{};
    // The message is handed over here, which is why this return does not go through refuse. With a
    // slot, success may only mean that the save is under way; ois_process asks readahead_deferred
    // which it was.
    if (readahead_received(slot, cc, qe, &qid, nullptr) != 0) return RESULT_REFUSED;
    if (id != nullptr) vbuf_append(id, qid.s);
    // Written back into the request so that ois_process can put the reference in its answer. Only
    // the low 32 bits of the id fit.
    op->smsc_ref_no = static_cast<uint32_t>(qid.i);
    return RESULT_OK;
}

}  // namespace

extern "C" {

// Handles one operation read. Requests fill res and leave the switch to be answered at the end;
// responses settle the pending request and return from their case. Each way out after
// response_init must clear res.
int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *proftext) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    const ois_header_t &h = op->header;
    char buf[SMALL_OP];
    ois_op_t res;
    response_init(&res, buf, sizeof buf, h);
    ct_update2(ct, CT_UPDATE_STATE);
    xlog(LOGC | XLOG_DEBUG, ois_msg::PROCESS, "ois_process", nameno(cc), h.vorn_op,
         ois_opname(static_cast<unsigned char>(h.operation)), static_cast<int>(h.trn));
    ois_pdudump(cc, op, 1);
    const bool incoming = is_incoming(ct);
    const bool bound = cc_getstate(cc) == ZUVTHREADSTATE_BOUND;
    // The instance goes idle only once the refusal is out: the serving loop
    // ends the session, and aborts its connection, as soon as it sees that.
    bool refused_login = false;
    int rc = 0;
    // A logged-in peer's requests are answered through the writer in
    // request order, each once its message is on the disk, while the
    // reader reads on. A login's answer goes out at once.
    answer_slot_t *slot =
        bound && h.result == 0 && h.vorn_op != OIS_LOGIN ? readahead_slot(ct) : nullptr;
    // vorn_op separates both directions in one switch: a request has its plain operation code, the
    // response to it that code plus OIS_RESP.
    switch (h.vorn_op) {
        case OIS_SUBMITSM:
        case OIS_DELIVERSM: {
            // SUBMITSM comes to a centre, DELIVERSM to a client; either needs
            // a session that logged in.
            const bool right_side = (h.vorn_op == OIS_SUBMITSM) == incoming;
            if (!right_side || !bound || cc_check_credits(cc) != 0) {
                res.result = RESULT_REFUSED;
                break;
            }
            vbuf_t id;
            vbuf_init0(&id);
            res.result = static_cast<int8_t>(handle_submit(ct, op, &id, slot));
            // The save is still running, so nothing may be answered yet. The slot keeps the place
            // in the request order and make_later builds the answer when the save ends.
            if (readahead_deferred(slot) != 0) {
                if (res.result == RESULT_OK && proftext != nullptr && vbuf_length(&id) > 0) {
                    vbuf_append(proftext, ois_msg::PROFILE_WITH);
                    vbuf_appendbuf(proftext, &id);
                }
                readahead_reply_later(
                    slot, make_later,
                    new later_t{h, res.result, h.vorn_op == OIS_SUBMITSM && vbuf_length(&id) > 0,
                                op->smsc_ref_no},
                    free_later);
                vbuf_freeptr(&id);
                ois_op_clear(&res);
                return 0;
            }
            if (res.result == RESULT_OK && h.vorn_op == OIS_SUBMITSM && vbuf_length(&id) > 0) {
                res.smsc_ref_no = op->smsc_ref_no;
                set_vbuf(&res.accept_time, ZERO_TIME, OIS_TIME_LEN);
            }
            if (res.result == RESULT_OK && proftext != nullptr && vbuf_length(&id) > 0) {
                vbuf_append(proftext, ois_msg::PROFILE_WITH);
                vbuf_appendbuf(proftext, &id);
            }
            vbuf_freeptr(&id);
            break;
        }
        case OIS_LOGIN: {
            // Only the side that was connected to accepts a login; a centre that sends one to its
            // client is refused, but the session goes on.
            if (!incoming) {
                res.result = RESULT_REFUSED;
                break;
            }
            const std::string user(vbuf_notnull(&op->username),
                                   static_cast<size_t>(vbuf_length(&op->username)));
            const std::string password = unpadded(&op->password);
            if (proftext != nullptr) {
                vbuf_append(proftext, ois_msg::PROFILE_FOR_USER);
                vbuf_append(proftext, user.c_str());
            }
            if (accessuser_login_wire(cc, user.c_str(), password.c_str(), OIS_PASSWORD_LEN) !=
                ACCESS_LOGIN_OK) {
                refused_login = true;
                res.result = RESULT_REFUSED;
            } else {
                res.result = RESULT_OK;
            }
            break;
        }
        case OIS_SUBMITSM + OIS_RESP:
        case OIS_EXTSUBMITSM + OIS_RESP:
        case OIS_DELIVERSM + OIS_RESP: {
            const int status = op->result > 0 ? op->result : 0;
            // Room for the largest 32-bit reference, 4294967295, with its 10 digits and the
            // terminator. It stays empty on an error, and null is then passed on.
            char smscid[16] = "";
            if (status == 0) snprintf(smscid, sizeof smscid, "%u", op->smsc_ref_no);
            // The transaction number finds the request this answers, which push_op gave out when
            // it sent it.
            connector_handle_response(ct, static_cast<int>(h.trn),
                                      static_cast<unsigned char>(h.operation), status,
                                      smscid[0] != '\0' ? smscid : nullptr, status, nullptr, false);
            ois_op_clear(&res);
            return 0;
        }
        case OIS_LOGIN + OIS_RESP: {
            if (incoming) {
                std::string ip;
                // The address is copied while userlock is held, so the log call can use it after
                // the unlock even if another thread replaces it.
                mutex_lock(cc->userlock);
                if (cc->remoteip != nullptr) ip = cc->remoteip;
                mutex_unlock(cc->userlock);
                xlog(LOGC | XLOG_WARNING, ois_msg::INVALID_BIND_RESPONSE, "ois_process", nameno(cc),
                     ip.c_str());
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
                ois_op_clear(&res);
                return 0;
            }
            const int status = op->result > 0 ? op->result : 0;
            cc->reason = status;
            if (status == 0) {
                connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
                // State and reason are set before cc_wakeup below, so the state machine finds the
                // outcome of the login in place when it wakes.
                cc_setstate(cc, ZUVTHREADSTATE_BOUND);
                cc->failedconnects = 0;
            } else {
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
            }
            connector_handle_response(ct, static_cast<int>(h.trn), OIS_LOGIN, status, nullptr,
                                      status, nullptr, false);
            cc_wakeup(cc, CSM_EVENT_GOT_BIND_RESPONSE);
            ois_op_clear(&res);
            return 0;
        }
        default:
            if (h.result != 0) {
                // A response to nothing the driver sends: dropped.
                ois_op_clear(&res);
                return 0;
            }
            // Requests without a case of their own end here, EXTSUBMITSM among them: the driver
            // sends that operation but does not accept it.
            res.result = RESULT_REFUSED;
    }
    // With a slot the answer waits its turn behind those of earlier requests; writing it directly
    // would overtake them. Without one it goes through push_op, at once if it refuses a login.
    if (slot != nullptr)
        rc = readahead_reply(ct, slot, make_record(cc, &res));
    else
        rc = push_op(ct, &res, nullptr, 0, 0, refused_login);
    ois_op_clear(&res);
    if (refused_login) cc_setidle(cc);
    return rc;
}

// Reads one operation and processes it. An unreadable body still returns 0, so the session
// continues; other read errors go back to the caller unchanged, as does the result of ois_process.
int ois_readop(connectorthread_t *ct, deadline_t *deadline) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    char buf[OIS_MAX_BODY];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    int rc = ois_read_operation(cc, &op, deadline);
    xlog(LOGC | XLOG_DEBUG, ois_msg::READOP, "ois_readop", nameno(cc), rc);
    if (rc == OIS_READ_TOO_LONG || rc == OIS_READ_BAD_BODY) {
        // The header framed, so the stream is intact: a request is refused
        // (its sender's window slot is freed) and the session goes on.
        const ois_header_t h = op.header;
        if (h.result == 0) {
            xlog(LOGC | XLOG_WARNING, ois_msg::BAD_BODY, "ois_readop", nameno(cc), h.vorn_op,
                 h.trn);
            answer(ct, h, RESULT_REFUSED);
        } else {
            xlog(LOGC | XLOG_WARNING, ois_msg::DROP_RESPONSE, "ois_readop", nameno(cc), h.vorn_op,
                 h.trn);
        }
        rc = 0;
    } else if (rc == 0) {
        // Asked once and kept, so that starting and releasing the profile stay paired even if
        // profiling is switched while the operation is processed.
        const bool profiling = profiling_is_enabled() != 0;
        profiling_t prof;
        vbuf_t text;
        vbuf_init0(&text);
        if (profiling) {
            profiling_init(&prof);
            profiling_start(&prof);
            profile_text(&text, &op, cc);
        }
        rc = ois_process(ct, &op, profiling ? &text : nullptr);
        if (profiling) {
            profiling_complete(&prof, &text);
            profiling_release(&prof);
        }
        vbuf_freeptr(&text);
    }
    ois_op_clear(&op);
    return rc;
}

}  // extern "C"
