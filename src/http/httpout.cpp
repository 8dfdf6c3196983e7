// httpout: the outgoing HTTP connector (see httpout.h).
#include "http/httpout.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/connaddr.h"
#include "core/connector.h"
#include "core/connector_connect.h"
#include "core/connector_send.h"
#include "core/connplugin.h"
#include "core/queues.h"
#include "core/retry.h"
#include "core/trafficcc.h"
#include "core/usersession.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "http/cookie.h"
#include "http/httpformats.h"
#include "http/server.h"
#include "message/message.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "sessions/sessions.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int CODE_WRITE_FAILED = 13;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool is_up(connectorthread_t *ct) {
    return connector_state_bound_or_connected(cc_getstate(ct->cc)) != 0;
}

// An entry that was not tried goes back to the queue.
void give_back(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    connector_unmerge(cc, qe);
    connector_addqe(cc->connector, qe);
}

void pause_ms(connectorchild_t *cc, int ms) {
    if (ms <= 0) return;
    zuvcond_lock(cc->cond);
    if (!cc->work_signalled.exchange(false) &&
        (cc_getflags(cc) & (CC_TERMINATE | CC_PAUSE_WRITER)) == 0)
        zuvcond_wait(cc->cond, ms);
    zuvcond_unlock(cc->cond);
}

// A report address is a URL only when it names the HTTP scheme: anything
// else (a mail address, a phone number) is not fetched.
bool is_http_url(const char *text) {
    return text != nullptr &&
           (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

// The message's own URL from DLRADDRESS when it has none.
void take_dlraddress(connectorchild_t *cc, QE *qe) {
    if (qe->url != nullptr) return;
    const char *addr = qe_option_get(qe, QSP_KW_DLRADDRESS);
    if (addr == nullptr || *addr == '\0') return;
    if (!is_http_url(addr)) {
        xlog(LOGC | XLOG_DEBUG, httpout_msg::BAD_DLRADDRESS, "http_serve", nameno(cc), addr,
             qe_id_s(qe));
        return;
    }
    qe->url = url_create(addr);
}

struct request_holder {
    http_request_t *req = http_request_create();
    ~request_holder() { http_request_free(req); }
};

struct message_holder {
    message_t *m = message_create();
    ~message_holder() { message_free(m); }
};

// Unpacks the message; 0 or the refusal code.
int unpack(connectorthread_t *ct, QE *qe, message_t *m) {
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) return status != 0 ? status : SEND_ERR_BAD_ARGS;
    return 0;
}

// Basic authorisation: with the connector's credentials only on the
// connector's own URL; a message's URL brings its own or none.
void set_auth(http_request_t *req, connector_t *connector, const url_t *msgurl, bool always) {
    if (msgurl != nullptr) {
        if (vbuf_length(&msgurl->username) > 0 && (always || connector_uses_xauth(connector)))
            http_addauth_basic(&req->auth, vbuf_notnull(&msgurl->username),
                               vbuf_notnull(&msgurl->password));
        return;
    }
    if (always)
        http_genauth_basic(req, connector, nullptr);
    else
        http_request_set_auth(req, connector, nullptr);
}

// The request of one message by variant: 0 or the refusal code.
int build_request(connectorthread_t *ct, QE *qe, int smscop, http_request_t *req) {
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    const connector_settings_t *cs = ct->cs;
    const url_t *msgurl = qe->url;
    http_request_set_url(req, msgurl, connector);
    message_holder mh;
    message_t *m = mh.m;
    const bool post = smscop == 2 || smscop == 3;
    int rc = 0;
    switch (cs->subprotocol) {
        case SUBPROTOCOL_MOBILEWAY:
        case SUBPROTOCOL_SWAPCOM: {
            vbuf_t src, dst;
            vbuf_init0(&src);
            vbuf_init0(&dst);
            rc = connector_getaddresses(cc, qe, &src, &dst);
            if (rc == 0) rc = unpack(ct, qe, m);
            if (rc == 0 && cs->subprotocol == SUBPROTOCOL_MOBILEWAY) {
                req->nmethod = HTTP_METHOD_POST;
                http_gendata_mobileway(&req->data, m, vbuf_notnull(&dst));
                set_auth(req, connector, msgurl, true);
            } else if (rc == 0) {
                req->nmethod = HTTP_METHOD_GET;
                vbuf_append(&req->url, "?");
                const char *user = msgurl ? nullptr : qsp_oh_get(&cs->oh_default, QSP_KW_USERNAME);
                const char *pw = msgurl ? nullptr : qsp_oh_get(&cs->oh_default, QSP_KW_PASSWORD);
                http_gendata_swapcom(&req->url, m, user, pw, vbuf_notnull(&src),
                                     vbuf_notnull(&dst));
            }
            vbuf_freeptr(&src);
            vbuf_freeptr(&dst);
            break;
        }
        case SUBPROTOCOL_DYNAMIC:
        case SUBPROTOCOL_SYNIVERSE_HLR:
        case SUBPROTOCOL_TYNTEC_HLR: {
            rc = unpack(ct, qe, m);
            if (rc != 0) break;
            vbuf_t out;
            vbuf_init0(&out);
            http_gendata_template(&out, vbuf_notnull(&req->url), vbuf_length(&req->url), m,
                                  nameno(cc));
            xlog(LOGC | XLOG_DEBUG, "%s: %s url %s -> %s\n", "http_gendata_dynamic", nameno(cc),
                 vbuf_notnull(&req->url), vbuf_notnull(&out));
            vbuf_init(&req->url);
            vbuf_appendbuf(&req->url, &out);
            vbuf_freeptr(&out);
            req->nmethod =
                cs->subprotocol == SUBPROTOCOL_DYNAMIC && post ? HTTP_METHOD_POST : HTTP_METHOD_GET;
            if (cs->subprotocol == SUBPROTOCOL_TYNTEC_HLR) {
                if (msgurl == nullptr) http_request_set_auth(req, connector, nullptr);
                vbuf_append(&req->request_headers, "Accept: application/json\r\n");
            } else if (cs->subprotocol == SUBPROTOCOL_DYNAMIC) {
                set_auth(req, connector, msgurl, false);
            }
            break;
        }
        default: {
            rc = unpack(ct, qe, m);
            if (rc != 0) break;
            // A message's own URL gets no login of the connector's.
            const connectorinfo_t *info = msgurl == nullptr ? cc->info : nullptr;
            if (post) {
                req->nmethod = HTTP_METHOD_POST;
                req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
                http_gendata_qsp(&req->data, "&", 1, info, m);
            } else {
                req->nmethod = HTTP_METHOD_GET;
                vbuf_append(&req->url, "?");
                http_gendata_qsp(&req->url, "&", 1, info, m);
            }
            set_auth(req, connector, msgurl, false);
            break;
        }
    }
    if (rc == 0) http_pdudump(cc, req, 0, 0);
    return rc;
}

// The status judged: the reply's, 400 when none was read, 500 when the
// connection went while waiting for it.
int judged_status(const http_response_t *res, int *readstatus) {
    if (res == nullptr || res->status == 0) return HTTP_STATUS_400_BADREQUEST;
    if (res->status > 0) return res->status;
    *readstatus = res->status;
    return res->status == -2 ? HTTP_STATUS_500_INTERNALSERVERERROR : HTTP_STATUS_400_BADREQUEST;
}

bool is_success(int status) {
    return status == 200 || status == 202 || status == 204;
}

}  // namespace

extern "C" {

int http_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return http_install(connector_settings_draft(connector));
}

void http_cleanup(void) {}

void http_update_retries(connectorchild_t *cc, int level, int command, int status) {
    (void)command;
    if (cc == nullptr || level == 0) return;
    int flags = cc->retryflags & ~(RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION);
    bool retry = status == CODE_WRITE_FAILED || status > 100;
    if (status >= 400 && status <= 499) retry = false;
    // A batch is judged as a single message is: a reset or a 5xx fails
    // none of its messages for good.
    if (retry) flags |= RETRY_FLAG_RETRY;
    if (status >= 400 || status == 0) flags |= RETRY_FLAG_CONNECTION;
    cc->retryflags = flags;
}

void http_save_response_fields(QE *qe, const http_response_t *res) {
    if (qe == nullptr || res == nullptr) return;
    struct {
        int key;
        const vbuf_t *v;
    } fields[] = {{QSP_KW_SCTS, &res->id},
                  {QSP_KW_IMSI, &res->imsi},
                  {QSP_KW_MSC, &res->msc},
                  {QSP_KW_MCC, &res->mcc},
                  {QSP_KW_MNC, &res->mnc}};
    for (auto &f : fields) {
        qe_option_delete(qe, f.key);
        if (vbuf_length(f.v) > 0) qe_option_addvbuf(qe, f.key, f.v);
    }
}

int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar) {
    if (ct == nullptr || qe == nullptr || ct->cs == nullptr) return SEND_ERR_BAD_ARGS;
    connectorchild_t *cc = ct->cc;
    request_holder rh;
    http_request_t *req = rh.req;
    req->cc = cc;
    req->ct = ct;
    int rc = build_request(ct, qe, smscop, req);
    if (rc != 0) return rc;
    http_request_add_qe_headers(req, qe);
    const int forceclose = (ct->connector_flags[0] & HTTPOUT_F0_FORCECLOSE) != 0 ? 1 : 0;
    // A message's own URL is another site: the connector's cookies stay.
    if (http_send_request(req, cc->FD, forceclose, qe->url != nullptr ? nullptr : jar) != 0)
        return CODE_WRITE_FAILED;
    return 0;
}

int http_read_response(connectorchild_t *cc, deadline_t *deadline, int *forceclose,
                       http_response_t **resp, cookiejar_t *jar, int batch) {
    http_response_t *res = http_read_reqresponse(cc, cc->FD, deadline, jar);
    *resp = res;
    if (res->forceclose) *forceclose = 1;
    if (res->status < 0) return -1;
    http_logpdu_response(cc, res);
    int sub = 0;
    {
        connector_settings_ref cs(cc->connector);
        sub = cs ? cs->subprotocol : 0;
    }
    return http_apply_reply_rule(sub, batch, nameno(cc), res);
}

void http_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct->flags |= CT_READER | CT_OUTGOING;
    cookiejar_t *jar = cookiejar_create();
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        int closemark = (ct->connector_flags[0] & HTTPOUT_F0_FORCECLOSE) != 0 ? 1 : 0;
        int failflags = 0;
        QE *qe = ct_getqeorwait(ct, QM_WAIT, nullptr);
        if (qe == nullptr) continue;
        take_dlraddress(cc, qe);
        if (qe->url != nullptr) {
            // Another site: a connection of its own, closed after, whose
            // failures do not count against the connector.
            closemark = 1;
            if (is_up(ct)) connector_disconnect(cc);
            ct_update(ct);
            failflags = EVENT_FLAG_MESSAGE_URL;
        }
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        if (!is_up(ct)) {
            cc_swap_qe(cc, qe);
            if (connector_connectqe(ct, qe) != 0) {
                give_back(cc, cc_swap_qe(cc, nullptr));
                continue;
            }
            ct_update(ct);
            qe = cc_swap_qe(cc, nullptr);
            if (qe == nullptr) continue;
        }
        if (ct->cs != nullptr && ct->cs->throttle != nullptr)
            cc_throttle_control_send(cc, ct->cs->throttle);
        cookiejar_expire(jar);
        const int smscop = qe_option_getint(qe, QSP_KW_SMSCOP, ct->cs->smscop);
        int rc = http_send(ct, qe, smscop, jar);
        if (rc != 0) {
            if (rc == CODE_WRITE_FAILED) closemark = 1;
            connector_after_send(ct, qe, smscop, rc, nullptr, failflags);
        } else {
            deadline_t dl;
            const int idle = ct->cs->idletimeout > 0 ? ct->cs->idletimeout : 30;
            deadline_init_usecs(idle, 0, &dl);
            http_response_t *res = nullptr;
            int readstatus = http_read_response(cc, &dl, &closemark, &res,
                                                qe->url != nullptr ? nullptr : jar, 0);
            const int status = judged_status(res, &readstatus);
            cookiejar_expire(jar);
            if (readstatus != 0 || !is_success(status)) {
                connector_after_send(ct, qe, smscop, status, nullptr, failflags);
                closemark = 1;
            } else {
                connector_readok(cc);
                http_save_response_fields(qe, res);
                const bool use_response = (ct->connector_flags[1] & HTTPOUT_F1_USE_RESPONSE) != 0;
                connector_after_send(ct, qe, smscop, 0,
                                     use_response ? vbuf_notnull(&res->data) : nullptr,
                                     SEND_ACCEPTED);
            }
            http_response_destroy(res);
        }
        ct_update(ct);
        cc->lastop = ct->now.monotonic.tv_sec;
        if ((ct->cc_flags & CC_BOUNCE) != 0) {
            closemark = 1;
            xlog(LOGC | XLOG_DEBUG, httpout_msg::BOUNCING, "http_serve", nameno(cc));
            cc_clearflags(cc, CC_BOUNCE);
        }
        if (closemark && is_up(ct)) {
            connector_disconnect(cc);
            ct_update(ct);
        }
        pause_ms(cc, ct->cs != nullptr ? ct->cs->msgdelay : 0);
    }
    cookiejar_free(jar);
}

}  // extern "C"
