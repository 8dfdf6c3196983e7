// Answers a proxied peer gets later: a client's message once its partner
// (the SMS centre's session) answered it, and a receipt once the client it
// was passed to answered it. The answer goes out on the session that sent
// the request, looked up again at answer time, never through a pointer kept
// from when the request came in.
#include <cstdlib>

#include "core/connector.h"
#include "core/connector_connect.h"
#include "foundation/log.h"
#include "message/qe.h"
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
    return rc;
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

}  // extern "C"
