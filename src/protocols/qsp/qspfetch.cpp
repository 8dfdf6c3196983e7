// qspfetch: the messages a receiving client takes from its queue
// (GETFIRSTMESSAGE, CONFIRMMESSAGE) or has pushed (REQUESTMESSAGE), and how
// the client's answer finishes them (see qspserver.h).
#include <cstring>

#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/connutil.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/qsp/qspserver.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The answer a client gives no code for.
constexpr int NO_ANSWER = QSP_RC_MISSING_ARGUMENT;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool holds_current(connectorchild_t *cc) {
    mutex_lock(cc->queuelock);
    bool held = cc->qe != nullptr;
    mutex_unlock(cc->queuelock);
    return held;
}

// The next message waiting for the session, without waiting for one.
QE *take_next(connectorthread_t *ct) {
    ct_update2(ct, 0);
    return ct_getqeorwait(ct, 0, nullptr);
}

void copy_option(qsp_option_t *o, void *arg) {
    if (o == nullptr || o->key <= 0 || o->key == QSP_KW_MESSAGE || qsp_option_isdeleted(o)) return;
    qsp_oh_add0(static_cast<qsp_oh_t *>(arg), qsp_option_dup(o));
}

}  // namespace

extern "C" {

void qspserver_appendqe_to(connectorchild_t *cc, QE *qe, qsp_oh_t *list) {
    if (qe == nullptr || list == nullptr) return;
    qe_foreach_option(qe, copy_option, list);
    const int src = connector_getcharcode(cc != nullptr ? cc->connector : nullptr, qe);
    int dest = src;
    vbuf_t text;
    vbuf_init0(&text);
    if (connector_formatmessage_out(cc, qe, src, &dest, &text) > 0) {
        // The client reads the text in the character set CHARCODE names:
        // that of the converted text, not the stored one's.
        if (dest != src || qsp_option_get0(list, QSP_KW_CHARCODE) != nullptr)
            qsp_option_replaceint(list, QSP_KW_CHARCODE, dest);
        qsp_option_addbuf(list, QSP_KW_MESSAGE, &text);
    }
    vbuf_freeptr(&text);
}

qsp_oh_t *qspserver_appendqe(connectorchild_t *cc, QE *qe) {
    qsp_oh_t *list = qsp_options_alloc(16);
    qsp_option_addint(list, QSP_KW_RETCODE, QSP_RC_OK);
    qspserver_appendqe_to(cc, qe, list);
    return list;
}

void qspserver_confirmqe(connectorchild_t *cc, const qsp_oh_t *answer, QE *qe) {
    if (qe == nullptr) return;
    int code = NO_ANSWER;
    if (answer != nullptr && qsp_option_get0(answer, QSP_KW_RETCODE) != nullptr)
        code = qsp_oh_getint(answer, QSP_KW_RETCODE, NO_ANSWER);
    xlog(LOGC | XLOG_DEBUG, qspserver_msg::GOT_QE, "qspserver_confirmqe", nameno(cc), qe_id_s(qe),
         code);
    if (code == QSP_RC_OK)
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_DELIVERED, 0);
    else
        connector_retry_or_terminate(cc, qe, QSP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, code,
                                     nullptr);
}

void qspserver_sendmessage(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr) return;
    qsp_oh_t *list = qspserver_appendqe(cc, qe);
    if (qsp_post_operation(cc, QSP_OP_SENDMESSAGE, list, 0) == 0) queue_index_written(qe);
    qsp_oh_clear(list);
    int rc = -2;
    if (VORNSocket *fb = fd_fb_get(cc->FD)) {
        deadline_t deadline;
        deadline_init(qspserver_timing.frame_timeout, &deadline);
        rc = qsp_read_operation_with_deadline(fb, list, &deadline);
        fd_fb_release(fb);
    }
    if (rc >= 0) qsp_pdudump(cc, rc, list, 1);
    qspserver_confirmqe(cc, rc >= 0 ? list : nullptr, qe);
    qsp_options_free(list);
}

void qsp_handle_get_first_message(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    // One message at a time: the held one must be confirmed first.
    if (holds_current(cc)) {
        qsp_post_operation(cc, QSP_OP_GETFIRSTMESSAGE + QSP_OP_RESP, nullptr, QSP_RC_NOT_SUPPORTED);
        return;
    }
    QE *qe = take_next(ct);
    const int waiting = connectorchild_queuesize(cc);
    qsp_oh_t reply;
    qsp_oh_init(&reply, 16);
    qsp_option_addint(&reply, QSP_KW_RETCODE, QSP_RC_OK);
    if (qe != nullptr) {
        qspserver_appendqe_to(cc, qe, &reply);
        // Out of the count while it is still ours alone: once held for the
        // client's confirmation, a give-back may list it at any moment. A
        // reply that fails ends the session, which lists it again.
        queue_index_written(qe);
        cc_swap_qe(cc, qe);
    }
    qsp_option_addint(&reply, QSP_KW_QUEUESIZE, waiting);
    qsp_post_operation(cc, QSP_OP_GETFIRSTMESSAGE + QSP_OP_RESP, &reply, QSP_RC_OK);
    qsp_oh_destroy(&reply);
}

void qsp_handle_confirm_message(connectorthread_t *ct, vbuf_t *proftext, qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const char *id = qsp_oh_get(request, QSP_KW_ID);
    if (proftext != nullptr && vbuf_length(proftext) > 0 && id != nullptr) {
        vbuf_append(proftext, qspserver_msg::PROF_FOR_MESSAGE);
        vbuf_append(proftext, id);
    }
    int code = QSP_RC_OK;
    QE *qe = nullptr;
    mutex_lock(cc->queuelock);
    if (cc->qe == nullptr) {
        code = QSP_RC_NOT_SUPPORTED;
    } else if (id == nullptr || strcmp(id, qe_id_s(cc->qe)) != 0) {
        code = QSP_RC_UNKNOWN_ID;  // the held message stays held
    } else {
        qe = cc->qe;
        cc->qe = nullptr;
    }
    mutex_unlock(cc->queuelock);
    if (qe != nullptr) qspserver_confirmqe(cc, request, qe);
    qsp_post_operation(cc, QSP_OP_CONFIRMMESSAGE + QSP_OP_RESP, nullptr, code);
}

void qsp_handle_request_message(connectorthread_t *ct, qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    QE *qe = nullptr;
    if (qsp_oh_getint(request, QSP_KW_QUEUESIZE, 0) > 0) qe = take_next(ct);
    qsp_oh_t reply;
    qsp_oh_init(&reply, 2);
    qsp_option_addint(&reply, QSP_KW_RETCODE, QSP_RC_OK);
    qsp_option_addint(&reply, QSP_KW_QUEUESIZE, connectorchild_queuesize(cc));
    qsp_post_operation(cc, QSP_OP_REQUESTMESSAGE + QSP_OP_RESP, &reply, QSP_RC_OK);
    qsp_oh_destroy(&reply);
    if (qe != nullptr) qspserver_sendmessage(cc, qe);
}

}  // extern "C"
