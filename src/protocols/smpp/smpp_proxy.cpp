// Answers a proxied peer gets later: a client's message once its partner
// (the SMS centre's session) answered it, and a receipt once the client it
// was passed to answered it. The answer goes out on the session that sent
// the request, looked up again at answer time, never through a pointer kept
// from when the request came in.
#include <cstdlib>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/connector/csm.h"
#include "core/client/proxy.h"
#include "core/queue/qeutil.h"
#include "foundation/log.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr const char *POST_DLR_RESPONSE = "%s: %s trn %d operation 0x%02x status %d\n";
constexpr const char *NO_INSTANCE = "%s: no instance in the proxy data, answering on %s\n";

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The instance the request came from while it is still the same one; null
// once it was replaced or retired.
connectorchild_t *pd_instance(const smpp_pd_t *pd) {
    if (pd == nullptr || pd->connector == nullptr) return nullptr;
    connectorchild_t *child = connector_getchild(pd->connector, pd->instance);
    return child == pd->cc ? child : nullptr;
}

constexpr int KEY_USERNAME = 22;
constexpr const char *NO_PARTNER = "%s: %s no free proxy partner for the bind of `%s'\n";
constexpr const char *RELAYED = "%s: %s trn %d bind 0x%02x relayed\n";
constexpr const char *BIND_ANSWER = "%s: %s trn %d for mode %d status %d\n";
constexpr const char *UNBIND_ANSWER = "%s: %s send response with trn %d\n";
constexpr const char *WRITE_FAILED = "%s: %s answer to trn %d could not be written, ending\n";

void raise(connectorchild_t *cc, csm_event_t ev) {
    if (csm_handle_event(cc->csm, ev, nullptr) == 0) cc_wakeup(cc, ev);
}

// A side that does not take what its pairing writes (the write deadline
// passed, or the connection is gone) ends, and with it the pairing.
void end_side(connectorchild_t *cc, int trn) {
    xlog(LOGC | XLOG_INFO, WRITE_FAILED, "smpp_proxy_write", nameno(cc), trn);
    cc_setflags(cc, CC_END_READER);
    raise(cc, CSM_EV_READ_FATAL);
}

// Writes an answer of the request's command and sequence number at once.
int write_answer(connectorchild_t *cc, const smpp_pd_t *pd, int status, QE *qe) {
    smpp_answer_t a;
    smpp_op_init(&a.op, a.databuf, sizeof a.databuf);
    a.op.header.command_id = pd->command_id | SMPP_RESP;
    a.op.header.trn = pd->trn;
    a.op.header.command_status = status;
    a.qe = nullptr;
    // A deliver_sm_resp carries no id; submit_sm and data_sm answers the
    // entry's id (hexadecimal with HEXID).
    if (qe != nullptr && status == 0 && pd->command_id != SMPP_DELIVER_SM)
        smpp_add_message_id(cc->connector, qe, &a.op);
    int rc = smpp_write_answer(cc, &a);
    smpp_op_clear(&a.op);
    if (rc != 0) end_side(cc, pd->trn);
    return rc;
}

int bindtype_of(uint32_t command_id) {
    if (command_id == SMPP_BIND_TRANSMITTER) return BINDTYPE_TX;
    if (command_id == SMPP_BIND_RECEIVER) return BINDTYPE_RX;
    return BINDTYPE_TRX;
}

}  // namespace

extern "C" {

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, uint32_t command_id, int trn) {
    auto *pd = static_cast<smpp_pd_t *>(calloc(1, sizeof(smpp_pd_t)));
    if (pd == nullptr) return nullptr;
    pd->command_id = command_id;
    pd->trn = trn;
    pd->cc = cc;
    pd->connector = cc != nullptr ? cc->connector : nullptr;
    pd->instance = cc != nullptr ? cc->instance : -1;
    return pd;
}

void smpp_post_response(connectorchild_t *cc, QE *qe, int status) {
    // Only an entry this driver gave its proxy data carries an smpp_pd_t.
    if (qe == nullptr || qe->proxydata == nullptr || qe->post_response != smpp_post_response)
        return;
    auto *pd = static_cast<smpp_pd_t *>(qe->proxydata);
    connectorchild_t *instance = pd_instance(pd);
    if (instance == nullptr) {
        instance = connector_getmyproxycc(cc);
        xlog(LOGC | XLOG_DEBUG, NO_INSTANCE, "smpp_post_response", nameno(instance));
    }
    if (instance == nullptr || cc_getstate(instance) == ZUVTHREADSTATE_IDLE) {
        xlog(LOGC | XLOG_DEBUG, smpp_msg::IDLE_REPLY, "smpp_post_response", nameno(instance),
             qe_id_s(qe));
    } else {
        int answer = status == 0 ? 0 : connector_proxied_error(instance, status, 0xFF, nullptr);
        write_answer(instance, pd, answer, qe);
    }
    // Answered or not, the entry never answers again.
    if (qe->proxydata_free != nullptr)
        qe->proxydata_free(qe->proxydata);
    else
        free(qe->proxydata);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

void smpp_post_dlr_response(connectorchild_t *cc, smpp_pd_t *pd, int status) {
    if (pd == nullptr) return;
    connectorchild_t *instance = pd_instance(pd);
    if (instance == nullptr) instance = pd->connector == nullptr ? cc : nullptr;
    // A receipt no record matched (UNKNOWN) makes the centre keep it.
    const int answer = status == 11 ? 0x0C : 0;
    xlog(LOGC | XLOG_DEBUG, POST_DLR_RESPONSE, "smpp_post_dlr_response", nameno(instance), pd->trn,
         static_cast<int>(pd->command_id & 0xFF), answer);
    if (instance == nullptr || cc_getstate(instance) == ZUVTHREADSTATE_IDLE) return;
    write_answer(instance, pd, answer, nullptr);
}

int smpp_relay_bind(connectorchild_t *cc, const smpp_op_t *op) {
    if (cc == nullptr || op == nullptr) return SMPP_ESME_RSYSERR;
    if (connector_getproxyinstance(cc) == 0) {
        xlog(LOGC | XLOG_WARNING, NO_PARTNER, "smpp_relay_bind", nameno(cc),
             vbuf_notnull(&op->system_id));
        return SMPP_ESME_RBINDFAIL;
    }
    proxy_wakeup_all(cc, CSM_EV_OK_TO_CONNECT);
    const uint32_t bind = op->header.command_id;
    // A second bind on this session is refused as already bound.
    cc->bind_op_sent = static_cast<int>(bind);
    cc_setbindtype(cc, bindtype_of(bind));
    QE *login = qe_create();
    qe_option_replaceint(login, QSP_KW_MSGTYPE, QSP_MSGTYPE_LOGIN);
    qe_option_replace(login, QSP_KW_USERNAME, vbuf_notnull(&op->system_id));
    qe_option_replace2(login, QSP_KW_PASSWORD, vbuf_notnull(&op->password),
                       vbuf_length(&op->password));
    // Never stored: it carries the client's password.
    login->flags |= QE_FLAG_PROXY | QE_FLAG_NOSTORE;
    xlog(LOGC | XLOG_DEBUG, RELAYED, "smpp_relay_bind", nameno(cc), op->header.trn,
         static_cast<int>(bind));
    proxy_login(cc, login, op->header.trn, smpp_post_bind_response);
    return 0;
}

void smpp_post_bind_response(connectorchild_t *cc, QE *qe, int trn) {
    if (cc == nullptr) {
        qe_free(qe);
        return;
    }
    const int status = qe != nullptr ? qe_option_getint(qe, QSP_KW_STATUS, SMPP_ESME_RBINDFAIL)
                                     : SMPP_ESME_RBINDFAIL;
    qe_free(qe);
    const auto bind = static_cast<uint32_t>(cc->bind_op_sent);
    xlog(LOGC | XLOG_DEBUG, BIND_ANSWER, "smpp_post_bind_response", nameno(cc), trn,
         cc_getbindtype(cc), status);
    smpp_answer_t a;
    smpp_op_init(&a.op, a.databuf, sizeof a.databuf);
    a.op.header.command_id = bind | SMPP_RESP;
    a.op.header.trn = trn;
    a.op.header.command_status = status;
    a.qe = nullptr;
    if (status == 0) {
        connector_settings_ref cs(cc->connector);
        const char *user = cs ? qsp_oh_get(&cs->oh_default, KEY_USERNAME) : nullptr;
        smpp_op_setfield_str(&a.op, &a.op.system_id, user);
        a.op.sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
    }
    const int rc = smpp_write_answer(cc, &a);
    smpp_op_clear(&a.op);
    if (status == 0 && rc == 0) {
        smpp_set_bound(cc, bind);
        raise(cc, CSM_EV_BIND_RESPONSE_SENT);
        return;
    }
    // Refused by the centre (or not written): the client's session ends.
    cc_setflags(cc, CC_END_READER);
    raise(cc, CSM_EV_READ_FATAL);
}

void smpp_post_proxy_unbind(connectorchild_t *cc, QE *qe, int trn) {
    qe_free(qe);
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, UNBIND_ANSWER, "smpp_post_proxy_unbind", nameno(cc), trn);
    // Marked first: the session's own log-out then writes no unbind of its
    // own and ends at once.
    cc_setproxyflag(cc, PROXYI_F_LOGGED_OUT);
    smpp_answer_t a;
    smpp_op_init(&a.op, a.databuf, sizeof a.databuf);
    a.op.header.command_id = SMPP_UNBIND | SMPP_RESP;
    a.op.header.trn = trn;
    a.op.header.command_status = 0;
    a.qe = nullptr;
    smpp_write_answer(cc, &a);
    smpp_op_clear(&a.op);
    // The unbind is done with: the session ends.
    raise(cc, CSM_EV_GOT_UNBIND_REQUEST);
}

}  // extern "C"
