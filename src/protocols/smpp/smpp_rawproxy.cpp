// smpp_rawproxy: see smpp_rawproxy.h.
#include "protocols/smpp/smpp_rawproxy.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/csm.h"
#include "core/route/intake.h"
#include "core/client/proxy.h"
#include "core/queue/qeutil.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int QUEUE_FLAGS = 1025;
constexpr int CONNECTOR_F1_INTERFACEVERSION_SET = 0x40000;
constexpr int RESULT_NOT_WRITTEN = 13;
constexpr int CLOSE_SESSION = -2;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool is_bind(uint32_t id) {
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

// The session's version from the bind octet: tens in the high nibble.
int version_of_octet(int v) {
    return ((v >> 4) & 0xF) * 10 + (v & 0xF);
}

void raise_event(connectorchild_t *cc, csm_event_t ev, int status = 0) {
    void *arg = ev == CSM_EV_GOT_BIND_RESPONSE ? &status : nullptr;
    if (csm_handle_event(cc->csm, ev, arg) == 0) cc_wakeup(cc, ev);
}

// Writes whole PDU octets at once on cc's connection, bounded by the
// connection's write deadline. A write that could not finish leaves the
// stream cut inside a PDU: that session ends (the abort also wakes its
// reader), and with it the pairing.
int write_pdu(connectorchild_t *cc, vbuf_t *pdu) {
    const int rc = fd_write_vbuf(cc->FD, pdu);
    if (rc == -1) {
        cc_setflags(cc, CC_END_READER);
        fd_abort(cc->FD);
    }
    return rc == 0 ? 0 : -2;
}

// A bodiless answer written at once: refusals, enquire_link_resp and
// unbind_resp.
int answer_here(connectorchild_t *cc, uint32_t command_id, int status, int trn) {
    smpp_header_t h{0, command_id, status, trn};
    smpp_pdudump(cc, &h, nullptr, 0);
    char store[SMPP_HEADER_LEN + 8];
    vbuf_t out;
    vbuf_initbuf(&out, store, sizeof store);
    smpp_build_header(&out, &h, SMPP_HEADER_LEN);
    const int rc = write_pdu(cc, &out);
    vbuf_freeptr(&out);
    return rc;
}

// A request that cannot reach the centre is answered by the gateway, so the
// client's window slot is freed and it never waits for an answer that will
// not come.
int refuse_here(connectorchild_t *cc, const smpp_header_t &h) {
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::ANSWERED_HERE, "smpp_process_raw", nameno(cc),
         h.command_id, h.trn, SMPP_ESME_RSYSERR);
    return answer_here(cc, h.command_id | SMPP_RESP, SMPP_ESME_RSYSERR, h.trn) == 0
               ? 0
               : RESULT_NOT_WRITTEN;
}

// Whether partner is still coupled with cc: an instance number names
// another session once its pairing ended.
bool paired_with(connectorchild_t *partner, const connectorchild_t *cc) {
    for (const auto &e : proxy_entries(partner))
        if (e.connector == cc->connector && e.instance == cc->instance) return true;
    return false;
}

// The bind's body with its password octets starred: the gateway never
// writes a client's bind (the partner binds with its own credentials), so
// the client's secret is neither relayed nor kept in the entry.
void mask_bind_password(std::string &body) {
    const size_t end = body.find('\0');
    if (end == std::string::npos) return;
    for (size_t i = end + 1; i < body.size() && body[i] != '\0'; i++) body[i] = '*';
}

// A decoded copy of header and body (what the PDU log line prints).
smpp_op_t *decoded_copy(const smpp_header_t &h, const char *body, int len, int version) {
    smpp_op_t *op = smpp_op_create();
    op->header = h;
    op->header.datalen = len;
    vbuf_append2(&op->data, body, len);
    smpp_decode_body(op, version);
    return op;
}

void *dup_op(const void *p) {
    const auto *src = static_cast<const smpp_op_t *>(p);
    if (src == nullptr) return nullptr;
    return decoded_copy(src->header, vbuf_notnull(&src->data), vbuf_length(&src->data), 50);
}

bool entry_header(const QE *qe, smpp_header_t *h) {
    int len = 0;
    const char *head = qe != nullptr ? qe_option_get2(qe, QSP_KW_SMPP_PDU_HEADER, &len) : nullptr;
    if (head == nullptr || len != SMPP_HEADER_LEN) return false;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(head), h);
    return true;
}

// Writes an answer read on cc straight on the partner's connection.
int relay_response(connectorchild_t *cc, connectorchild_t *partner, smpp_op_t *op) {
    if (!paired_with(partner, cc)) {
        xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::NOT_PAIRED, "smpp_process_raw", nameno(cc),
             partner->connector->name, partner->instance, op->header.command_id);
        return -1;
    }
    const int len = vbuf_length(&op->data);
    smpp_pdudump(partner, &op->header, op, 0);
    vbuf_t out;
    vbuf_init0(&out);
    smpp_build_header(&out, &op->header, SMPP_HEADER_LEN + len);
    vbuf_append2(&out, vbuf_notnull(&op->data), len);
    if (write_pdu(partner, &out) != 0)
        xlog(LOGC | XLOG_WARNING, smpp_raw_msg::WRITE_FAILED, "smpp_process_raw", nameno(cc),
             op->header.command_id, nameno(partner));
    vbuf_freeptr(&out);
    return 0;
}

// Messages, their answers and everything else: to the partner.
int general_path(connectorthread_t *ct, smpp_op_t *op, const connector_t *preferred) {
    connectorchild_t *cc = ct->cc;
    smpp_header_t &h = op->header;
    const bool response = (h.command_id & SMPP_RESP) != 0;
    connector_t *target = nullptr;
    int instance = -1;
    if (response) {
        proxytrninfo_t *t = proxy_trnmap_take(cc, h.trn);
        xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::LOOKUP, "smpp_process_raw", nameno(cc), h.trn,
             static_cast<void *>(t));
        if (t != nullptr && t->entryinfo == nullptr) {
            xlog(LOGC | XLOG_WARNING, smpp_raw_msg::NO_ENTRYINFO, "smpp_process_raw", nameno(cc),
                 static_cast<void *>(t));
        } else if (t != nullptr) {
            target = t->entryinfo->connector;
            instance = t->entryinfo->instance;
            h.trn = t->trn;
        }
        proxytrninfo_free(t);
        if (target == nullptr) target = proxy_nextroutingtarget(cc, nullptr, &instance, nullptr);
        if (target == nullptr) {
            xlog(LOGC | XLOG_WARNING, smpp_raw_msg::NO_CONNECTOR, "smpp_process_raw", nameno(cc));
            return -1;
        }
        xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::COMMAND, "smpp_process_raw", nameno(cc),
             static_cast<unsigned long>(h.command_id), h.command_status);
        connectorchild_t *partner = connector_getchild(target, instance);
        // A partner that ended meanwhile: the answer has nowhere to go.
        if (partner == nullptr) return 0;
        return relay_response(cc, partner, op);
    }

    proxyentryinfo_t *origin = proxyentryinfo_create(cc);
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::NEW_ENTRY, "smpp_process_raw", nameno(cc),
         cc->connector->name, cc->instance);
    QE *qe = smpp_build_raw_qe(ct, op, origin);
    target = proxy_nextroutingtarget(cc, qe, &instance, preferred);
    if (target == nullptr) {
        xlog(LOGC | XLOG_WARNING, smpp_raw_msg::NO_CONNECTOR, "smpp_process_raw", nameno(cc));
        qe_free(qe);
        return refuse_here(cc, h);
    }
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::COMMAND, "smpp_process_raw", nameno(cc),
         static_cast<unsigned long>(h.command_id), h.command_status);
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::CREATED, "smpp_process_raw", nameno(cc),
         static_cast<void *>(qe), vbuf_length(&op->data), target->name, instance);
    qe->instance = instance;
    qe_option_replaceint(qe, QSP_KW_INSTANCE, instance);
    // The pairing it was made for: should that end before the entry is
    // written, the instance's next pairing must not send it.
    auto *pairing = static_cast<int *>(malloc(sizeof(int)));
    if (pairing == nullptr) abort();
    *pairing = proxy_pairing(connector_getchild(target, instance));
    qe->proxydata = pairing;
    const qstats_time_t at = qstats_now();
    qstats_inc2(cc->qstats, 1, at);
    qstats_inc2(cc->connector->qstats, 1, at);
    // The queue owns the entry from here, also when it refuses it (a
    // partner that is leaving): then the client is answered here.
    if (connector_addqe_and_log(cc, target, qe, QUEUE_FLAGS, nullptr) != 0)
        return refuse_here(cc, h);
    return 0;
}

bool is_incoming(const connectorthread_t *ct) {
    return ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
}

int client_bind(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    const connector_settings_t *cs = ct->cs;
    const smpp_header_t &h = op->header;
    const uint32_t resp = h.command_id | SMPP_RESP;
    // An SMS centre does not bind to its client.
    if (!is_incoming(ct))
        return answer_here(cc, resp, SMPP_ESME_RINVCMDID, h.trn) == 0 ? 0 : RESULT_NOT_WRITTEN;
    // One bind per session: a second one would start a second login at
    // the centre under the pairing's account.
    if (is_bind(static_cast<uint32_t>(cc->bind_op_sent)))
        return answer_here(cc, resp, SMPP_ESME_RALYBND, h.trn) == 0 ? 0 : RESULT_NOT_WRITTEN;
    const int version = version_of_octet(op->interface_version < 0 ? 0x33 : op->interface_version);
    cc->interfaceversion = version;
    const int maxversion = cs != nullptr ? cs->interfaceversion : 34;
    if ((connector_getflags(cc->connector, 1) & CONNECTOR_F1_INTERFACEVERSION_SET) != 0 &&
        maxversion > 0 && maxversion < version) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, smpp_msg::VERSION_TOO_HIGH, "smpp_process_raw",
                         nameno(cc), version, maxversion);
        return answer_here(cc, resp, SMPP_ESME_RBINDFAIL, h.trn) == 0 ? 0 : RESULT_NOT_WRITTEN;
    }
    // The partner binds with its connector's own account, so nothing at the
    // centre checks this client: the connector's USERS do when it has any
    // (none: anyone is let in, as the login check answers).
    const std::string user = vbuf_tostring(&op->system_id);
    if (accessuser_login(cc, user.c_str(), vbuf_tostring(&op->password)) != 0) {
        answer_here(cc, resp, SMPP_ESME_RINVPASWD, h.trn);
        cc_setidle(cc);
        return CLOSE_SESSION;
    }
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::USERNAME, "smpp_process_raw", nameno(cc), user.c_str(),
         version);
    // Coupled at its bind, not at the accept: a connect that never binds
    // takes no partner.
    if (cc_getproxystate(cc) == PROXY_FREE) {
        if (connector_getproxyinstance(cc) == 0) {
            answer_here(cc, resp, SMPP_ESME_RBINDFAIL, h.trn);
            cc_setidle(cc);
            return CLOSE_SESSION;
        }
        proxy_wakeup_all(cc, CSM_EV_OK_TO_CONNECT);
    }
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    if (h.command_id == SMPP_BIND_TRANSMITTER)
        cc_setbindtype(cc, BINDTYPE_TX);
    else if (h.command_id == SMPP_BIND_RECEIVER)
        cc_setbindtype(cc, BINDTYPE_RX);
    else
        cc_setbindtype(cc, BINDTYPE_TRX);
    cc->bind_op_sent = static_cast<int>(h.command_id);
    proxy_login(cc, smpp_build_raw_qe(ct, op, nullptr), h.trn, smpp_post_login_response);
    raise_event(cc, CSM_EV_GOT_BIND_REQUEST);
    return 0;
}

// The centre's answer to the partner's own bind.
int partner_bind_response(connectorthread_t *ct, smpp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    const smpp_header_t &h = op->header;
    const int status = h.command_status;
    if (is_incoming(ct)) {
        // A client answering a bind nobody sent it: nothing to relay.
        std::string ip;
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr) ip = cc->remoteip;
        mutex_unlock(cc->userlock);
        cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, smpp_msg::INVALID_BIND_RESPONSE,
                         "smpp_process_raw", nameno(cc), ip.c_str());
        return 0;
    }
    cc_clearproxyflag(cc, PROXYI_F_BINDING);
    connector_handle_response(ct, h.trn, static_cast<int>(h.command_id & ~SMPP_RESP), status,
                              nullptr, status, nullptr, false);
    if (status == 0) {
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        cc_setbindtype(cc, BINDTYPE_TRX);
        cc->failedconnects = 0;
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(LOGDATA_OK, 0, vbuf_notnull(&op->system_id)));
    }
    cc->reason = status;
    // Any refusal ends the client too, after it got the refusal as its
    // answer: a session must never go on as if it were logged in. The
    // clients are answered before the failure handling ends the pairing.
    proxy_login_reply(cc, smpp_build_raw_qe(ct, op, nullptr), status != 0 ? 1 : 0);
    if (status != 0) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        // The refused session ends: the failure handling only uncouples a
        // partner. The machine ends it on the answer's event; the classic
        // loop here, or it would stay connected for nobody.
        if (cc->csm == nullptr) cc_setflags(cc, CC_END_READER);
    }
    raise_event(cc, CSM_EV_GOT_BIND_RESPONSE, status);
    return 0;
}

// Takes the unit; with map (the send path, the entry lock held) the entry
// ends once the sending step lets the lock go. A raw entry ends quietly: it
// is no gateway message, so no report is made of it and nobody is charged,
// and one whose write fails is not queued again (its connection is gone).
int release_unit(qepdu_t *qepdu, QE *qe, int map) {
    qepdu_free(qepdu);
    if (map != 0) qe->op_after_unlock = QE_OP_FREE;
    return 1;
}

}  // namespace

extern "C" {

int smpp_is_raw(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    if ((cc_getproxyflags(cc) & PROXYI_F_RAW) == 0) return 0;
    // A partner keeps the flag after its pairing ended; it is raw only while
    // it serves a client.
    if (ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING) return 1;
    return cc_getproxystate(cc) != PROXY_FREE ? 1 : 0;
}

void smpp_save_op_in_qe(connectorchild_t *cc, QE *qe, const smpp_op_t *op) {
    if (qe == nullptr || op == nullptr) return;
    int len = 0;
    const char *body = qe_option_get2(qe, QSP_KW_SMPP_PDU_BODY, &len);
    if (body == nullptr) {
        body = vbuf_notnull(&op->data);
        len = vbuf_length(&op->data);
    }
    smpp_op_t *copy =
        decoded_copy(op->header, body, len, cc != nullptr ? cc->interfaceversion : 34);
    if (qe->op != nullptr && qe->op_free != nullptr) qe->op_free(qe->op);
    qe->op = copy;
    qe->op_free = smpp_op_free;
    qe->op_dup = dup_op;
}

QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, proxyentryinfo_t *entryinfo) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    // Bound to a pairing: kept in memory only, never stored, charged or
    // reported, so it takes a run-local key, not a message id.
    QE *qe = connector_createqe_unnumbered(cc);
    qe->flags |= QE_FLAG_PROXY | QE_FLAG_NOSTORE;
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_RAW);
    proxy_raw_entry_key(qe);
    std::string body(vbuf_notnull(&op->data), static_cast<size_t>(vbuf_length(&op->data)));
    if (is_bind(op->header.command_id)) mask_bind_password(body);
    char store[SMPP_HEADER_LEN + 8];
    vbuf_t head;
    vbuf_initbuf(&head, store, sizeof store);
    smpp_build_header(&head, &op->header, SMPP_HEADER_LEN + static_cast<int>(body.size()));
    qe_option_replace2(qe, QSP_KW_SMPP_PDU_HEADER, vbuf_notnull(&head), vbuf_length(&head));
    vbuf_freeptr(&head);
    qe_option_replace2(qe, QSP_KW_SMPP_PDU_BODY, body.data(), static_cast<int>(body.size()));
    qe_option_replaceint(qe, QSP_KW_SMSCOP, static_cast<int>(op->header.command_id & ~SMPP_RESP));
    if (op->more_messages_to_send >= 0)
        qe_option_replaceint(qe, QSP_KW_MMS, op->more_messages_to_send);
    if (op->registered_delivery > 0) qe_option_replaceint(qe, QSP_KW_DLR, op->registered_delivery);
    if (op->data_coding > 0) qe_option_replaceint(qe, QSP_KW_DCS, op->data_coding);
    if (vbuf_length(&op->system_id) > 0)
        qe_option_replace(qe, QSP_KW_USERNAME, vbuf_tostring(&op->system_id));
    if (vbuf_length(&op->sourceaddr) > 0)
        qe_option_replace(qe, QSP_KW_SOURCEADDR, vbuf_tostring(&op->sourceaddr));
    if (vbuf_length(&op->destaddr) > 0)
        qe_option_replace(qe, QSP_KW_DESTADDR, vbuf_tostring(&op->destaddr));
    if (op->interface_version > 0)
        qe_option_replaceint(qe, QSP_KW_INTERFACEVERSION, op->interface_version);
    int mlen = 0;
    const char *message = smpp_op_message(op, &mlen);
    if (message != nullptr && mlen > 0)
        (void)smpp_set_message(ct, qe, message, mlen, op->esm_class >= 0 && (op->esm_class & 0x40));
    qe->entryinfo = entryinfo;
    smpp_save_op_in_qe(cc, qe, op);
    return qe;
}

int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    const smpp_header_t &h = op->header;
    // A client that has not bound gets nothing through: the partner would
    // write it under the pairing's account. Its bind, not the session's
    // state, tells: a connector without users starts its sessions bound.
    if (is_incoming(ct) && !is_bind(h.command_id & ~SMPP_RESP) && h.command_id != SMPP_UNBIND &&
        !is_bind(static_cast<uint32_t>(cc->bind_op_sent))) {
        // An answer has no answer: it is only dropped.
        if ((h.command_id & SMPP_RESP) != 0) return 0;
        return answer_here(cc, h.command_id | SMPP_RESP, SMPP_ESME_RINVBNDSTS, h.trn) == 0
                   ? 0
                   : RESULT_NOT_WRITTEN;
    }
    switch (h.command_id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            return client_bind(ct, op);
        case SMPP_QUERY_SM:
        case SMPP_REPLACE_SM:
        case SMPP_CANCEL_SM: {
            const connector_t *preferred = nullptr;
            if (vbuf_length(&op->messageid) > 0) {
                const char *id = vbuf_tostring(&op->messageid);
                preferred = proxy_get_for_messageid(cc, id);
                xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::MESSAGEID, "smpp_process_raw", nameno(cc), id,
                     preferred != nullptr ? preferred->name : "-");
            }
            return general_path(ct, op, preferred);
        }
        case SMPP_UNBIND:
            if (cc->csm != nullptr) {
                smpp_post_unbind_response(cc, nullptr, h.trn);
                raise_event(cc, CSM_EV_GOT_UNBIND_REQUEST);
                return proxy_logout(cc, nullptr, 0, nullptr);
            }
            return proxy_logout(cc, smpp_build_raw_qe(ct, op, nullptr), h.trn,
                                smpp_post_unbind_response);
        case SMPP_ENQUIRE_LINK:
            return answer_here(cc, SMPP_RESP | SMPP_ENQUIRE_LINK, 0, h.trn) == 0
                       ? 0
                       : RESULT_NOT_WRITTEN;
        case SMPP_RESP | SMPP_BIND_RECEIVER:
        case SMPP_RESP | SMPP_BIND_TRANSMITTER:
        case SMPP_RESP | SMPP_BIND_TRANSCEIVER:
            return partner_bind_response(ct, op);
        case SMPP_RESP | SMPP_ENQUIRE_LINK:
            // The answer to this session's own keep-alive: its record goes,
            // or it would expire and end the session.
            connector_handle_response(ct, h.trn, static_cast<int>(SMPP_ENQUIRE_LINK),
                                      h.command_status, nullptr, h.command_status, nullptr, false);
            return 0;
        case SMPP_RESP | SMPP_UNBIND:
            connector_handle_response(ct, h.trn, static_cast<int>(SMPP_UNBIND), h.command_status,
                                      nullptr, h.command_status, nullptr, true);
            proxy_logout_reply(cc);
            raise_event(cc, CSM_EV_GOT_UNBIND_RESPONSE);
            return 0;
        default:
            return general_path(ct, op, nullptr);
    }
}

int smpp_send_raw(connectorthread_t *ct, qepdu_t *qepdu, int map) {
    if (ct == nullptr || ct->cc == nullptr || qepdu == nullptr || qepdu->qe == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    smpp_header_t h;
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) != QSP_MSGTYPE_RAW || !entry_header(qe, &h))
        return 0;
    const int flags = cc_getproxyflags(cc);
    if (cc_getproxystate(cc) == PROXY_FREE || (flags & PROXYI_F_RAW) == 0) {
        // Left over from a pairing that ended: the normal path would make a
        // message of it under the gateway's own account.
        xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::NOT_PAIRED, "smpp_send_raw", nameno(cc), "-", -1,
             h.command_id);
        return map != 0 ? release_unit(qepdu, qe, map) : 0;
    }
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::SEND_ENTER, "smpp_send_raw", nameno(cc),
         static_cast<int>(cc_getstate(cc)), cc_getproxystate(cc), flags, qe->op);
    if (cc_getstate(cc) != ZUVTHREADSTATE_BOUND && (flags & PROXYI_F_BINDING) == 0 &&
        !is_bind(static_cast<uint32_t>(cc->bind_op_sent))) {
        cc_setproxyflag(cc, PROXYI_F_BINDING);
        smpp_login(ct, nullptr);
    }
    int len = 0;
    const char *body = qe_option_get2(qe, QSP_KW_SMPP_PDU_BODY, &len);
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::SENDING, "smpp_send_raw", nameno(cc), qe_id_s(qe), len,
         static_cast<void *>(qepdu), static_cast<int>(cc_getstate(cc)));
    const bool response = (h.command_id & SMPP_RESP) != 0;
    if (response)
        xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::SENDING_RESPONSE, "smpp_send_raw", nameno(cc),
             h.command_id, h.command_status);
    else
        xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::SENDING_REQUEST, "smpp_send_raw", nameno(cc),
             h.command_id);
    // The partner's own bind stands for the client's.
    if (is_bind(h.command_id)) return release_unit(qepdu, qe, map);
    auto *origin = static_cast<proxyentryinfo_t *>(qe->entryinfo);
    connectorchild_t *from =
        origin != nullptr ? connector_getchild(origin->connector, origin->instance) : nullptr;
    if (map != 0 && !response) {
        // A request left in the queue by an earlier pairing of this instance
        // must never reach the session of another client's account.
        const bool stale =
            qe->proxydata != nullptr && *static_cast<int *>(qe->proxydata) != proxy_pairing(cc);
        if (stale || from == nullptr || !paired_with(cc, from)) {
            xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::NOT_PAIRED, "smpp_send_raw", nameno(cc),
                 origin != nullptr && origin->connector != nullptr ? origin->connector->name : "-",
                 origin != nullptr ? origin->instance : -1, h.command_id);
            return release_unit(qepdu, qe, map);
        }
        if ((flags & PROXYI_F_LEAVING) != 0 && h.command_id != SMPP_UNBIND) {
            xlog(LOGC | XLOG_DEBUG, smpp_msg::NOT_PUSHING, "smpp_send_raw", nameno(cc));
            refuse_here(from, h);
            return release_unit(qepdu, qe, map);
        }
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, cc,
                  logdata_create1(h.command_status == 0 ? LOGDATA_OK : 0, h.command_status));
    if (h.command_id == SMPP_UNBIND)
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
    if (!response) {
        const int other = h.trn;
        h.trn = cc_trninc(cc);
        if (map != 0) {
            auto *t = proxytrninfo_create(other, origin);
            qe->entryinfo = nullptr;
            proxytrninfo_t *old = proxy_trnmap_put(cc, h.trn, t);
            if (old != nullptr) {
                xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::CLEARING_OLD, "smpp_send_raw", nameno(cc),
                     h.trn, static_cast<void *>(old));
                proxytrninfo_free(old);
            }
            xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::SAVING_MAPPING, "smpp_send_raw", nameno(cc),
                 other, h.trn, from != nullptr ? from->connector->name : "-",
                 from != nullptr ? from->instance : -1, static_cast<void *>(t));
        }
    }
    h.datalen = len;
    smpp_pdudump(cc, &h, static_cast<smpp_op_t *>(qe->op), 0);
    oppending_t *op = oppending_create();
    smpp_build_header(&op->vbuf, &h, SMPP_HEADER_LEN + len);
    vbuf_append2(&op->vbuf, body != nullptr ? body : "", len);
    // Written once and done: the answer comes back through the map, not
    // through this instance's window, and the operation carries the octets,
    // not the entry.
    op->flags = OPPENDING_ACTIVITY;
    if (h.command_id == SMPP_UNBIND) op->flags |= OPPENDING_LOGOUT;
    op->trn = h.trn;
    op->operation = h.command_id;
    release_unit(qepdu, qe, map);
    ct_add_pending(ct, op);
    return 1;
}

int smpp_login_raw(connectorthread_t *ct, QE *qe) {
    if (ct == nullptr || qe == nullptr) return 0;
    smpp_header_t h;
    if (!entry_header(qe, &h)) return 0;
    qepdu_t *unit = qepdu_create();
    unit->qe = qe;
    // The unit is taken when it was handled; the entry stays the caller's.
    const int rc = smpp_send_raw(ct, unit, 0);
    if (rc == 0) qepdu_free(unit);
    return rc;
}

void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn) {
    if (cc == nullptr) {
        qe_free(qe);
        return;
    }
    const int mode = cc_getbindtype(cc);
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::LOGIN_RESPONSE, "smpp_post_login_response", nameno(cc),
         trn, mode);
    // Without the centre's answer no partner could bind (none connected):
    // refused as a bind with no partner is.
    smpp_header_t centre{};
    const int status = entry_header(qe, &centre) ? centre.command_status : SMPP_ESME_RBINDFAIL;
    qe_free(qe);
    smpp_answer_t a;
    smpp_op_init(&a.op, a.databuf, sizeof a.databuf);
    a.qe = nullptr;
    a.op.header.command_id = mode == BINDTYPE_RX   ? SMPP_RESP | SMPP_BIND_RECEIVER
                             : mode == BINDTYPE_TX ? SMPP_RESP | SMPP_BIND_TRANSMITTER
                                                   : SMPP_RESP | SMPP_BIND_TRANSCEIVER;
    a.op.header.command_status = status;
    a.op.header.trn = trn;
    if (status == 0) {
        connector_settings_ref cs(cc->connector);
        smpp_op_setfield_str(&a.op, &a.op.system_id,
                             cs ? qsp_oh_get(&cs->oh_default, QSP_KW_USERNAME) : nullptr);
        a.op.sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
    }
    const int rc = smpp_write_answer(cc, &a);
    smpp_op_clear(&a.op);
    if (rc == 0 && status == 0) raise_event(cc, CSM_EV_BIND_RESPONSE_SENT);
}

void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn) {
    qe_free(qe);
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, smpp_raw_msg::UNBIND_RESPONSE, "smpp_post_unbind_response", nameno(cc),
         trn);
    answer_here(cc, SMPP_RESP | SMPP_UNBIND, 0, trn);
    cc->unbindreceived = trn;
}

}  // extern "C"
