// httpout: the outgoing HTTP connector (see httpout.h).
#include "http/httpout.h"
#include "http/hlrlookup.h"

#include <strings.h>
#include <sys/time.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config/status.h"
#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connplugin.h"
#include "core/queue/qeutil.h"
#include "core/connector/connutil.h"
#include "core/receipt/dlr.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/route/trafficcc.h"
#include "core/user/usersession.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "http/cookie.h"
#include "http/httpformats.h"
#include "http/server.h"
#include "message/dlrtype.h"
#include "message/message.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "sessions/sessions.h"

// Messages of one connector that share a keyword, waiting to go out as one batch. kq_add files
// them; the instance that gets the queue back from kq_add or kq_extractold sends from it in
// send_batch and hands it back with kq_release. At most one queue exists per pair of connector and
// keyword, because kq_add searches and creates under the same lock.
struct keywordqueue_t {
    // While KQ_IN_PROGRESS is set one instance holds the queue: others may still append to it, but
    // none may start a second batch from it, delete it or give its messages back.
    int flags;  // KQ_IN_PROGRESS
    // Monotonic milliseconds at which the queue last went from empty to filled. It is not moved
    // when a batch takes only part of the messages, so the rest count as old as the first one did.
    long first_ms;
    connector_t *connector;
    std::string keyword;
    // Filing order, oldest in front. Each message carries its queue entry in m->qe until a batch,
    // a give-back or kq_take detaches it.
    std::deque<message_t *> messages;  // not owned while queued
};

extern "C" {
httpout_timing_t httpout_timing = {3000};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int KQ_IN_PROGRESS = 0x1;

// Guards qequeue and every queue in it, across the instances of all HTTP
// connectors. Taken last: nothing else is locked under it but what a
// listing's encoding of the waiting entries locks (kq_visit), after a
// connector's queuelock.
std::mutex kqlock;
// The queue objects are owned here and are deleted by kq_release, kq_return_all, kq_take or
// http_cleanup, each of which removes the pointer as well.
std::vector<keywordqueue_t *> qequeue;
std::atomic<int> arcor_counter{0};
// Numbers the http_serve loops; the number becomes part of each batch's request id, so two
// instances sending in the same millisecond still differ.
std::atomic<int> instance_numbers{0};

// Steady rather than wall clock, so that setting the system time neither ages a waiting queue nor
// holds it back.
long mono_ms() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}
// Below 100, so it cannot be mistaken for an HTTP status; http_update_retries treats it as worth a
// retry.
constexpr int CODE_WRITE_FAILED = 13;

// Gives an empty string instead of null, as the result goes straight into "%s" of the log calls.
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool is_up(connectorthread_t *ct) {
    return connector_state_bound_or_connected(cc_getstate(ct->cc)) != 0;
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
        xlog(LOGC | XLOG_DEBUG, httpout_msg::BAD_DLRADDRESS, "http_serve", nameno(cc),
             url_masked_address(addr).c_str(), qe_id_s(qe));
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
    // A failed unpack that leaves status at 0 must not come back as 0, which build_request and
    // file_message read as success, so SEND_ERR_BAD_ARGS takes its place.
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) return status != 0 ? status : SEND_ERR_BAD_ARGS;
    return 0;
}

// Basic authorisation: with the connector's credentials only on the
// connector's own URL; a message's URL brings its own or none.
void set_auth(http_request_t *req, connector_t *connector, const url_t *msgurl, bool always) {
    // With always set, a login is added whether or not the connector uses xauth. Mobileway asks
    // for this; the other callers leave the choice to the connector's setting.
    if (msgurl != nullptr) {
        if (vbuf_length(&msgurl->username) > 0 && (always || connector_uses_xauth(connector)))
            http_addauth_basic(&req->auth, vbuf_notnull(&msgurl->username),
                               vbuf_notnull(&msgurl->password));
        // Returns even when the message's URL has no login, since falling through would send the
        // connector's credentials to a foreign site.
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
    // Has to come first: the template variants read req->url as their template, and the GET
    // variants append their parameters to it.
    http_request_set_url(req, msgurl, connector);
    message_holder mh;
    message_t *m = mh.m;
    // Matters only for SUBPROTOCOL_DYNAMIC and the default variant. Mobileway and JSON use POST
    // whatever smscop says, Swapcom and the two HLR variants use GET.
    const bool post = smscop == 2 || smscop == 3;
    int rc = 0;
    switch (cs->subprotocol) {
        case SUBPROTOCOL_MOBILEWAY:
        case SUBPROTOCOL_SWAPCOM: {
            vbuf_t src, dst;
            vbuf_init0(&src);
            vbuf_init0(&dst);
            // Both buffers are released below on every outcome, so a failure here is carried in rc
            // past the later steps instead of returning at once.
            rc = connector_getaddresses(cc, qe, &src, &dst);
            if (rc == 0) rc = unpack(ct, qe, m);
            if (rc == 0 && cs->subprotocol == SUBPROTOCOL_MOBILEWAY) {
                req->nmethod = HTTP_METHOD_POST;
                http_gendata_mobileway(&req->data, m, vbuf_notnull(&dst));
                set_auth(req, connector, msgurl, true);
            } else if (rc == 0) {
                req->nmethod = HTTP_METHOD_GET;
                vbuf_append(&req->url, "?");
                // With a URL of the message's own, user and password stay null so that the
                // connector's login does not end up in a foreign site's query string.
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
            // The result goes to a separate buffer because req->url is the template being read
            // during the call.
            http_gendata_template(&out, vbuf_notnull(&req->url), vbuf_length(&req->url), m,
                                  nameno(cc));
            if (log_get_level() >= XLOG_DEBUG) {
                // The connector's URL may carry a login.
                vbuf_t from, to;
                vbuf_init0(&from);
                vbuf_init0(&to);
                // Masking is done on copies: the request itself must keep the login that the log
                // may not show.
                vbuf_appendbuf(&from, &req->url);
                vbuf_appendbuf(&to, &out);
                http_mask_secrets(&from);
                http_mask_secrets(&to);
                xlog(LOGC | XLOG_DEBUG, httpformats_msg::URL_REWRITTEN, "http_gendata_dynamic",
                     nameno(cc), vbuf_notnull(&from), vbuf_notnull(&to));
                vbuf_freeptr(&from);
                vbuf_freeptr(&to);
            }
            vbuf_init(&req->url);
            vbuf_appendbuf(&req->url, &out);
            vbuf_freeptr(&out);
            req->nmethod =
                cs->subprotocol == SUBPROTOCOL_DYNAMIC && post ? HTTP_METHOD_POST : HTTP_METHOD_GET;
            if (cs->subprotocol == SUBPROTOCOL_TYNTEC_HLR) {
                // A message's own URL gets no authorisation at all in this variant, not even a
                // login it carries itself, unlike the variants that go through set_auth.
                if (msgurl == nullptr) http_request_set_auth(req, connector, nullptr);
                vbuf_append(&req->request_headers, "Accept: application/json\r\n");
            } else if (cs->subprotocol == SUBPROTOCOL_DYNAMIC) {
                set_auth(req, connector, msgurl, false);
            }
            break;
        }
        case SUBPROTOCOL_JSON: {
            rc = unpack(ct, qe, m);
            if (rc != 0) break;
            req->nmethod = HTTP_METHOD_POST;
            req->request_contenttype = HTTP_CONTENTTYPE_JSON;
            const bool xauth = connector_uses_xauth(connector) != 0;
            const char *user = nullptr, *pw = nullptr;
            // The login travels once: in the JSON members when the connector does not use xauth,
            // otherwise in the authorisation that set_auth adds. For a message's own URL the
            // members are left out in either case.
            if (!xauth && msgurl == nullptr) {
                user = qsp_oh_get(&cs->oh_default, QSP_KW_USERNAME);
                pw = qsp_oh_get(&cs->oh_default, QSP_KW_PASSWORD);
            }
            http_gendata_json(&req->data, m, user, pw);
            set_auth(req, connector, msgurl, false);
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
    // Dumped only when complete; a refused message leaves no request in the dump.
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

// Just these three count as accepted; another 2xx such as 201 is reported as a failure. Callers
// also require a zero readstatus, because a reply rule can refuse a message that was answered with
// 200.
bool is_success(int status) {
    return status == 200 || status == 202 || status == 204;
}

// The end of every request: a bounce or the close mark closes the
// connection, then the pause between requests.
void after_request(connectorthread_t *ct, int closemark) {
    connectorchild_t *cc = ct->cc;
    ct_update(ct);
    cc->lastop = ct->now.monotonic.tv_sec;
    if ((ct->cc_flags & CC_BOUNCE) != 0) {
        closemark = 1;
        xlog(LOGC | XLOG_DEBUG, httpout_msg::BOUNCING, "http_serve", nameno(cc));
        // Cleared once honoured, otherwise each later request would close its connection too.
        cc_clearflags(cc, CC_BOUNCE);
    }
    if (closemark && is_up(ct)) {
        connector_disconnect(cc);
        ct_update(ct);
    }
    // The settings are tested again because ct_update ran in between; without settings there is no
    // pause.
    cc_pause_ms(cc, ct->cs != nullptr ? ct->cs->msgdelay : 0);
}

// URL-encoded pair when the value exists: a provider option or a message's
// value must not add parameters of its own.
void append_pair(vbuf_t *buf, const char *key, const char *value) {
    if (value == nullptr) return;
    vbuf_append(buf, key);
    vbuf_append(buf, "=");
    vbuf_appendurldata(buf, value);
    vbuf_append(buf, "&");
}

// Removes the separators that the pair writers leave behind, for example "Mod=a&Unit=b&" becomes
// "Mod=a&Unit=b". An empty buffer is left alone.
void chop_amp(vbuf_t *buf) {
    while (vbuf_length(buf) > 0 && vbuf_notnull(buf)[vbuf_length(buf) - 1] == '&')
        vbuf_truncateat(buf, buf->ptr + vbuf_length(buf) - 1);
}

// The batch request of list (message_t*): 0 written, 13 when writing failed.
int http_send_arcor(connectorthread_t *ct, pbuf_t *list, cookiejar_t *jar, const char *requestid) {
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    const connector_settings_t *cs = ct->cs;
    auto *first = static_cast<message_t *>(pbuf_getat(list, 0));
    request_holder rh;
    http_request_t *req = rh.req;
    req->cc = cc;
    req->ct = ct;
    http_request_set_url(req, nullptr, connector);
    vbuf_append(&req->url, "?");
    append_pair(&req->url, "Mod", qsp_oh_get(&cs->oh_default, QSP_KW_ARCOR_MOD));
    append_pair(&req->url, "UserID", qsp_oh_get(&cs->oh_default, QSP_KW_USERNAME));
    append_pair(&req->url, "Password", qsp_oh_get(&cs->oh_default, QSP_KW_PASSWORD));
    append_pair(&req->url, "Func", qe_option_get(first->qe, QSP_KW_ARCOR_FUNC));
    append_pair(&req->url, "Unit", qe_option_get(first->qe, QSP_KW_ARCOR_UNIT));
    chop_amp(&req->url);
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_t xml;
    vbuf_init3(&xml, 256 * pbuf_size(list), 256);
    vbuf_append(&xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
    time_t now = time(nullptr);
    struct tm tm {};
    // Taken once before the loop, so all messages of a batch carry the same time stamp.
    localtime_r(&now, &tm);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *m = static_cast<message_t *>(pbuf_getat(list, i));
        arcor_appendmsg(&xml, m, &tm, qe_option_get(m->qe, QSP_KW_ORIGIN));
    }
    vbuf_append(&xml, "</MESSAGES>");
    http_append(&req->data, "RequestID", requestid);  // our own digits and dashes
    vbuf_append(&req->data, "Content=");
    // The document is full of "&" and "<" from its entities and tags; unencoded, the first "&"
    // would end the Content field.
    vbuf_append_vbuf_urldata(&req->data, &xml);
    vbuf_append(&req->data, "&");
    vbuf_freeptr(&xml);
    int klen = 0;
    // The keyword is a heap copy that must be freed here, also when it is empty and not sent.
    char *keyword = connector_getkeyword(connector, first->qe, &klen);
    if (keyword != nullptr && klen > 0) append_pair(&req->data, "Keyword", keyword);
    free(keyword);
    chop_amp(&req->data);
    http_request_set_auth(req, connector, nullptr);
    http_pdudump(cc, req, 0, 0);
    const int forceclose = (ct->connector_flags[0] & HTTPOUT_F0_FORCECLOSE) != 0 ? 1 : 0;
    const int rc = http_send_request(req, cc->FD, forceclose, jar);
    xlog(LOGC | XLOG_DEBUG2, "%s: %s %d messages, result %d\n", "http_send_arcor", nameno(cc),
         pbuf_size(list), rc);
    if (rc != 0) return CODE_WRITE_FAILED;
    // Done only after the whole request was written; when writing failed, no entry of the batch is
    // marked.
    for (int i = 0; i < pbuf_size(list); i++)
        queue_index_written(static_cast<message_t *>(pbuf_getat(list, i))->qe);
    return 0;
}

// Reports every message of the batch (the entries are handed over).
void kq_after_send(connectorthread_t *ct, pbuf_t *list, int smscop, int code, const char *text,
                   int flags) {
    const bool nodlr = (ct->connector_flags[0] & CONNECTOR_F0_NODLR) != 0;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *m = static_cast<message_t *>(pbuf_getat(list, i));
        QE *qe = m->qe;
        // Detached before the hand-over: connector_after_send takes the entry, and the later
        // message_free must not find it.
        m->qe = nullptr;
        if (qe == nullptr) continue;
        // Must precede connector_after_send, as the entry is no longer ours after that call. The
        // entry's own id is used because the batch reply gives no id per message here.
        if (nodlr) dlr_update(ct->cc, qe, qe_id_s(qe));
        connector_after_send(ct, qe, smscop, code, text, flags);
    }
}

// The list is created with PBUF_NOFREE, so clearing it would not release the messages; they are
// freed one by one first. Call it after kq_after_send has detached the entries.
void free_batch(pbuf_t *list) {
    for (int i = 0; i < pbuf_size(list); i++)
        message_free(static_cast<message_t *>(pbuf_getat(list, i)));
    pbuf_clear(list);
}

// One batch request for the queue handed to this instance. A batch that
// fails fails every message of it with the same status, for good
// (http_update_retries).
void send_batch(connectorthread_t *ct, keywordqueue_t *q, cookiejar_t *jar, int instance,
                int *closemark) {
    connectorchild_t *cc = ct->cc;
    const connector_settings_t *cs = ct->cs;
    profiling_t prof;
    profiling_start(&prof);
    ct_drop_closed_connection(ct);
    if (!is_up(ct)) {
        // No message has been taken out yet, so after a failed connect they all stay filed, and a
        // later kq_extractold finds the queue again once the mark is off.
        if (connector_connecturl(ct, nullptr) != 0) {
            kq_release(q);
            return;
        }
        ct_update(ct);
    }
    if (cs->throttle != nullptr) cc_throttle_control_send(cc, cs->throttle);
    cookiejar_expire(jar);
    pbuf_t list;
    pbuf_init(&list, cs->messages_per_request, 16, PBUF_NOFREE);
    // Takes at most one request's worth. What other instances have added beyond that stays in the
    // queue for the next round.
    kq_extractfirst(q, &list, cs->messages_per_request);
    // Possible although the queue was handed out with messages: kq_take also removes entries from
    // a queue in progress.
    if (pbuf_size(&list) == 0) {
        pbuf_destroy(&list);
        kq_release(q);
        return;
    }
    auto *first = static_cast<message_t *>(pbuf_getat(&list, 0));
    // The first message's SMSCOP option, or else the connector's setting, is used for reporting
    // the whole batch.
    const int smscop = qe_option_getint(first->qe, QSP_KW_SMSCOP, cs->smscop);
    vbuf_t id;
    vbuf_init0(&id);
    http_batch_requestid(&id, instance);
    xlog(LOGC | XLOG_INFO, "%s: %s begin %d messages keyword=%s requestid=%s\n", "http_serve",
         nameno(cc), pbuf_size(&list), q->keyword.c_str(), vbuf_notnull(&id));
    int rc = http_send_arcor(ct, &list, jar, vbuf_notnull(&id));
    if (rc != 0) {
        *closemark = 1;
        kq_after_send(ct, &list, smscop, rc, nullptr, 0);
    } else {
        deadline_t dl;
        // Thirty seconds apply when the connector sets no idle timeout.
        deadline_init_usecs(cs->idletimeout > 0 ? cs->idletimeout : 30, 0, &dl);
        http_response_t *res = nullptr;
        int readstatus = http_read_response(cc, &dl, closemark, &res, jar, 1);
        const int status = judged_status(res, &readstatus);
        cookiejar_expire(jar);
        http_profiling_complete(&prof, cc, nullptr);
        // Either sign of failure fails the batch: a read or reply rule that returned nonzero, or a
        // status outside is_success. The body of the reply, if there is one, goes along as the
        // error text.
        if (readstatus != 0 || !is_success(status)) {
            kq_after_send(ct, &list, smscop, status,
                          vbuf_length(&res->data) > 0 ? vbuf_notnull(&res->data) : nullptr, 0);
            *closemark = 1;
        } else {
            connector_readok(cc);
            kq_after_send(ct, &list, smscop, 0, nullptr, SEND_ACCEPTED);
        }
        http_response_destroy(res);
    }
    xlog(LOGC | XLOG_INFO, "%s: %s end %d messages keyword=%s\n", "http_serve", nameno(cc),
         pbuf_size(&list), q->keyword.c_str());
    vbuf_freeptr(&id);
    // The entries were handed over in either branch above, so only the message shells are released
    // here.
    free_batch(&list);
    pbuf_destroy(&list);
    kq_release(q);
}

// Batch mode: files the message; the queue to send now, or null.
keywordqueue_t *file_message(connectorthread_t *ct, QE *qe) {
    message_t *m = message_create();
    const int rc = unpack(ct, qe, m);
    if (rc != 0) {
        message_free(m);
        connector_retry_or_terminate(ct->cc, qe, 1, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
        return nullptr;
    }
    // Set before kq_add, which reads the keyword from the entry. Once filed, another instance may
    // extract and finish the message at any moment, so neither m nor qe may be touched after that
    // call.
    m->qe = qe;
    return kq_add(ct->cc->connector, m, ct->cs->messages_per_request, mono_ms());
}

}  // namespace

extern "C" {

int http_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return http_install(connector_settings_draft(connector));
}

// Does not look at KQ_IN_PROGRESS, so the instances must have ended before it runs; one still
// inside send_batch would be left with a deleted queue.
void http_cleanup(void) {
    // Instances hand their keyword queues back when they end; whatever is
    // still filed here at shutdown is released with its entry.
    std::vector<keywordqueue_t *> left;
    {
        // The list is only swapped out under the lock; the entries are freed after it is released,
        // which keeps kqlock the last lock taken.
        std::lock_guard<std::mutex> g(kqlock);
        left.swap(qequeue);
    }
    for (keywordqueue_t *q : left) {
        for (message_t *m : q->messages) {
            qe_free(m->qe);
            m->qe = nullptr;
            message_free(m);
        }
        delete q;
    }
    hlr_cleanup();
}

// Recomputes two bits of cc->retryflags and keeps the others. Without batching, 503 sets both
// RETRY and CONNECTION, 404 sets only CONNECTION, and 13 (write failed) sets only RETRY. With
// messages_per_request above 1, 503 keeps CONNECTION but loses RETRY.
void http_update_retries(connectorchild_t *cc, int level, int command, int status) {
    (void)command;
    if (cc == nullptr || level == 0) return;
    int flags = cc->retryflags & ~(RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION);
    bool retry = status == CODE_WRITE_FAILED || status > 100;
    if (status >= 400 && status <= 499) retry = false;
    // A batch that failed is not sent again: the provider may have taken
    // some of its messages before it failed, and a second request would
    // deliver those twice. Each message is reported failed to its sender
    // instead. The settings are read without a lock (a reference count),
    // as the hook runs under retrylock.
    if (retry && status != 200) {
        connector_settings_ref cs(cc->connector);
        if (cs && cs->messages_per_request > 1) retry = false;
    }
    if (retry) flags |= RETRY_FLAG_RETRY;
    if (status >= 400 || status == 0) flags |= RETRY_FLAG_CONNECTION;
    cc->retryflags = flags;
}

// Must run before connector_after_send, which takes the entry over.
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
        // Deleted even when the reply has no such field; otherwise a value from an earlier attempt
        // would pass for part of this reply.
        qe_option_delete(qe, f.key);
        if (vbuf_length(f.v) > 0) qe_option_addvbuf(qe, f.key, f.v);
    }
}

// Files m and returns the queue only to the caller whose message filled it, already marked in
// progress. With maxsize 3 the third message gets the queue back; a fourth one, filed while that
// batch is out, gets null and waits. A message without a keyword goes to the queue of the empty
// keyword.
keywordqueue_t *kq_add(connector_t *connector, message_t *m, int maxsize, long now_ms) {
    const char *kw = m->qe != nullptr ? qe_option_get(m->qe, QSP_KW_KEYWORD) : nullptr;
    std::string keyword = kw != nullptr ? kw : "";
    std::lock_guard<std::mutex> g(kqlock);
    keywordqueue_t *q = nullptr;
    for (auto *k : qequeue)
        if (k->connector == connector && k->keyword == keyword) {
            q = k;
            break;
        }
    if (q == nullptr) {
        q = new keywordqueue_t{0, now_ms, connector, keyword, {}};
        qequeue.push_back(q);
        xlog(LOGC | XLOG_DEBUG2, "%s: new queue for keyword `%s'\n", "kq_add", keyword.c_str());
    }
    // A queue in progress can be drained and still be listed; its age must start anew with the
    // next message rather than from the batch before.
    if (q->messages.empty()) q->first_ms = now_ms;
    q->messages.push_back(m);
    // The test and the mark happen under one lock, so two instances cannot both be told to send
    // the same queue.
    if (static_cast<int>(q->messages.size()) >= maxsize && (q->flags & KQ_IN_PROGRESS) == 0) {
        q->flags |= KQ_IN_PROGRESS;
        return q;
    }
    return nullptr;
}

// Returns the first due queue in list order, not the one that waited longest, marked in progress.
// With batch_age_ms 3000 and first_ms 10000, the queue is not due at 13000 but is at 13001. Empty
// queues are passed over, since their first_ms is left from earlier messages.
keywordqueue_t *kq_extractold(connector_t *connector, int maxsize, long now_ms) {
    std::lock_guard<std::mutex> g(kqlock);
    for (auto *q : qequeue) {
        if (q->connector != connector || (q->flags & KQ_IN_PROGRESS) != 0 || q->messages.empty())
            continue;
        // A queue that filled up while another request for it was out is
        // as due as an old one.
        if (q->first_ms + httpout_timing.batch_age_ms < now_ms ||
            static_cast<int>(q->messages.size()) >= maxsize) {
            xlog(LOGC | XLOG_DEBUG, "%s: queue of keyword `%s' waited %ld ms\n", "kq_extractold",
                 q->keyword.c_str(), now_ms - q->first_ms);
            q->flags |= KQ_IN_PROGRESS;
            return q;
        }
    }
    return nullptr;
}

// Moves up to n messages from the front to the list, in filing order. They leave the queue for
// good, so the caller must report and free each one.
void kq_extractfirst(keywordqueue_t *q, pbuf_t *list, int n) {
    std::lock_guard<std::mutex> g(kqlock);
    while (n-- > 0 && !q->messages.empty()) {
        pbuf_append(list, q->messages.front());
        q->messages.pop_front();
    }
}

void kq_release(keywordqueue_t *q) {
    std::lock_guard<std::mutex> g(kqlock);
    // Unmarking and the check for emptiness share one lock: a message filed just before keeps the
    // queue alive, and one filed just after no longer finds it and starts a new queue.
    q->flags &= ~KQ_IN_PROGRESS;
    if (!q->messages.empty()) return;
    for (auto it = qequeue.begin(); it != qequeue.end(); ++it)
        if (*it == q) {
            qequeue.erase(it);
            break;
        }
    delete q;
}

// Gives back what is waiting for the whole connector, not just what this instance filed, and
// returns the number of messages. Queues in progress are skipped because another instance is using
// them.
int kq_return_all(connectorchild_t *cc) {
    std::vector<message_t *> back;
    {
        std::lock_guard<std::mutex> g(kqlock);
        for (auto it = qequeue.begin(); it != qequeue.end();) {
            keywordqueue_t *q = *it;
            if (q->connector != cc->connector || (q->flags & KQ_IN_PROGRESS) != 0) {
                ++it;
                continue;
            }
            back.insert(back.end(), q->messages.begin(), q->messages.end());
            delete q;
            it = qequeue.erase(it);
        }
    }
    // Runs after the lock is released, as connector_giveback may take locks that must not be taken
    // under kqlock.
    for (message_t *m : back) {
        connector_giveback(cc, m->qe);
        m->qe = nullptr;
        message_free(m);
    }
    return static_cast<int>(back.size());
}

// Messages already extracted for a batch are not in the count.
int kq_waiting(connector_t *connector) {
    std::lock_guard<std::mutex> g(kqlock);
    int n = 0;
    for (auto *q : qequeue)
        if (q->connector == connector) n += static_cast<int>(q->messages.size());
    return n;
}

// Calls fn once, even when nothing waits (n is 0), with kqlock held so that no entry can be sent
// or freed while fn looks at it. fn must therefore not call any kq_ function that locks, as the
// mutex is not recursive, and must not keep the pointers after it returns.
void kq_visit(connector_t *connector, void (*fn)(QE *const *qes, int n, void *arg), void *arg) {
    std::vector<QE *> waiting;
    std::lock_guard<std::mutex> g(kqlock);
    for (auto *q : qequeue)
        if (q->connector == connector)
            for (message_t *m : q->messages) waiting.push_back(m->qe);
    fn(waiting.data(), static_cast<int>(waiting.size()), arg);
}

// Removes each waiting entry for which pred is nonzero and appends it to out, whose owner then has
// the entry. pred runs under kqlock, so the rules for the callback of kq_visit hold for it too.
// Messages a batch has already extracted are out of reach.
void kq_take(connector_t *connector, list_compare_func_t pred, const void *arg, pbuf_t *out) {
    std::vector<message_t *> taken;
    {
        std::lock_guard<std::mutex> g(kqlock);
        for (auto it = qequeue.begin(); it != qequeue.end();) {
            keywordqueue_t *q = *it;
            if (q->connector == connector) {
                for (auto m = q->messages.begin(); m != q->messages.end();) {
                    if (pred((*m)->qe, arg) == 0) {
                        ++m;
                        continue;
                    }
                    taken.push_back(*m);
                    m = q->messages.erase(m);
                }
                // An emptied queue an instance is sending goes with kq_release.
                if (q->messages.empty() && (q->flags & KQ_IN_PROGRESS) == 0) {
                    delete q;
                    it = qequeue.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    for (message_t *m : taken) {
        pbuf_append(out, m->qe);
        // The entry now belongs to out, so the shell must let go of it before it is freed.
        m->qe = nullptr;
        message_free(m);
    }
}

int kq_count(void) {
    std::lock_guard<std::mutex> g(kqlock);
    int n = 0;
    for (auto *q : qequeue) n += static_cast<int>(q->messages.size());
    return n;
}

// The entry may be null, as for a batch, and the text then names just the connector instance. It
// must be called while the entry is still ours, so both callers that pass one do so before
// reporting it.
void http_profiling_complete(profiling_t *prof, connectorchild_t *cc, QE *qe) {
    if (prof == nullptr || profiling_is_enabled() == 0) return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, httpout_msg::PROF_REQUEST);
    if (qe != nullptr && qe->url != nullptr) {
        vbuf_append(&text, httpout_msg::PROF_TO);
        vbuf_append(&text, qe->url->ssl ? "https://" : "http://");
        vbuf_appendbuf(&text, &qe->url->url);
        // A message's URL may carry a login.
        http_mask_secrets(&text);
    }
    if (qe != nullptr) {
        vbuf_append(&text, httpout_msg::PROF_FOR);
        vbuf_append(&text, qe_id_s(qe));
    }
    vbuf_append(&text, httpout_msg::PROF_ON);
    vbuf_append(&text, nameno(cc));
    profiling_complete(prof, &text);
    vbuf_freeptr(&text);
}

// Appends seconds, milliseconds, instance and a running number: 1000 s and 250000 us in instance 2
// with the counter at 7 give "-1000-250-2-7". The atomic counter alone already keeps ids of one
// process apart.
void http_batch_requestid(vbuf_t *out, int instance) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    char buf[96];
    snprintf(buf, sizeof buf, "-%ld-%ld-%d-%d", static_cast<long>(tv.tv_sec),
             static_cast<long>(tv.tv_usec / 1000), instance, ++arcor_counter);
    vbuf_append(out, buf);
}

// Turns the lookup result in the reply into a delivery report. For example "31" gives FAILED with
// error "9", "5" gives REJECTED without an error, and a number not listed gives UNKNOWN. A reply
// with an id but no result text counts as 0, that is DELIVERED.
void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *res) {
    // Nothing to match a report against without the provider's id.
    if (cc == nullptr || res == nullptr || vbuf_length(&res->id) == 0) return;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    const int hlr = vbuf_length(&res->hlrstatus) > 0 ? atoi(vbuf_notnull(&res->hlrstatus)) : 0;
    const char *err = nullptr;
    switch (hlr) {
        case 0:
            info.status = QSP_STATUS_DELIVERED;
            break;
        case 3:
        case 31:
        case 241:
            info.status = QSP_STATUS_FAILED;
            err = "9";
            break;
        case 9:
            info.status = QSP_STATUS_FAILED;
            err = "1";
            break;
        case 5:
            info.status = QSP_STATUS_REJECTED;
            break;
        default:
            info.status = QSP_STATUS_UNKNOWN;
            break;
    }
    if (err != nullptr) vbuf_append(&info.err, err);
    // The provider's id travels as the report's keyword; it is the same value
    // http_save_response_fields stored with the message under QSP_KW_SCTS.
    vbuf_appendbuf(&info.keyword, &res->id);
    vbuf_appendbuf(&info.imsi, &res->imsi);
    vbuf_appendbuf(&info.msc, &res->msc);
    vbuf_appendbuf(&info.mcc, &res->mcc);
    vbuf_appendbuf(&info.mnc, &res->mnc);
    dlr_extract_and_send(cc, nullptr, nullptr, &info, nullptr);
    dlrinfo_destroy(&info);
}

}  // extern "C"

namespace {

// Per-instance state of the windowed hooks: one request per connection at
// a time, so one pending message.
struct http_out_ct_t {
    // Kept from the sending hook because the result is reported later, from http_read_data.
    int smscop = 0;
    profiling_t prof{};  // started when the pending request was written
    // The message whose reply is awaited; null when nothing is pending.
    QE *qe = nullptr;
    cookiejar_t *jar = cookiejar_create();
};

void http_out_ct_free(void *p) {
    auto *o = static_cast<http_out_ct_t *>(p);
    if (o == nullptr) return;
    cookiejar_free(o->jar);
    delete o;
}

// Created at the first call and kept in ct->protoinfo, with the matching release function set
// beside it, so cookies last across the requests of this instance.
http_out_ct_t *out_state(connectorthread_t *ct) {
    if (ct->protoinfo == nullptr) {
        ct->protoinfo = new http_out_ct_t;
        ct->protoinfo_free = http_out_ct_free;
    }
    return static_cast<http_out_ct_t *>(ct->protoinfo);
}

// A connection that is to close (the answer asked for it, FORCECLOSE, or the
// provider closed it, with an answer or while idle) takes nothing more:
// marked so, the machine closes it at its next step as a finished
// connection, not a failed one, and the next message opens a new one. The
// close is not awaited: a socket the provider closed would wake the read
// for ever.
void end_connection(connectorchild_t *cc) {
    cc_setflags(cc, CC_END_READER);
    cc_wakeup(cc, CSM_EVENT_UNBIND);
}

}  // namespace

extern "C" {

// Writes the request and leaves the waiting to http_read_data, unlike http_serve, which does both
// in turn. The pdu is freed on each path, the entry is not: after 0 it is held as pending, and
// with any other result it is not kept here.
int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu) {
    if (ct == nullptr || pdu == nullptr) {
        qepdu_free(pdu);
        return SEND_ERR_BAD_ARGS;
    }
    http_out_ct_t *o = out_state(ct);
    cookiejar_expire(o->jar);
    QE *qe = pdu->qe;
    int rc = SEND_ERR_BAD_ARGS;
    if (qe != nullptr) {
        o->smscop = qe_option_getint(qe, QSP_KW_SMSCOP, ct->cs->smscop);
        rc = http_send(ct, qe, o->smscop, o->jar);
        if (rc == 0) {
            o->qe = qe;
            profiling_start(&o->prof);
            // With one request per connection, a single pending message already fills the window;
            // the event tells the machine so.
            cc_wakeup(ct->cc, CSM_EVENT_WINDOW_IS_FULL);
        }
    }
    qepdu_free(pdu);
    return rc;
}

// Reads one reply and reports the pending message with it. Without a pending message it still
// reads if a deadline is given, which is how a provider's close of an idle connection is noticed.
// The deadline is only tested for null; the wait itself uses the connector's idle timeout. The
// return value is that of http_read_response, so a reply with status 500 can report a failed
// message and still return 0.
int http_read_data(connectorthread_t *ct, deadline_t *deadline) {
    if (ct == nullptr) return -1;
    http_out_ct_t *o = out_state(ct);
    if (o->qe == nullptr && deadline == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    int closemark = (ct->connector_flags[0] & HTTPOUT_F0_FORCECLOSE) != 0 ? 1 : 0;
    deadline_t dl;
    deadline_init_usecs(ct->cs->idletimeout > 0 ? ct->cs->idletimeout : 30, 0, &dl);
    QE *qe = o->qe;
    http_response_t *res = nullptr;
    // A message's own URL is another site, so its reply must not put cookies into the connector's
    // jar.
    const int rc = http_read_response(cc, &dl, &closemark, &res,
                                      qe != nullptr && qe->url != nullptr ? nullptr : o->jar, 0);
    int readstatus = rc;
    const int status = judged_status(res, &readstatus);
    if (qe != nullptr) {
        // Cleared before the entry is reported and handed over, so that the next read cannot
        // report it a second time.
        o->qe = nullptr;
        http_profiling_complete(&o->prof, cc, qe);
        if (readstatus != 0 || !is_success(status)) {
            connector_after_send(ct, qe, o->smscop, status, nullptr,
                                 qe->url != nullptr ? EVENT_FLAG_MESSAGE_URL : 0);
        } else {
            http_save_response_fields(qe, res);
            const bool use_response = (ct->connector_flags[1] & HTTPOUT_F1_USE_RESPONSE) != 0;
            connector_after_send(ct, qe, o->smscop, 0,
                                 use_response ? vbuf_notnull(&res->data) : nullptr, SEND_ACCEPTED);
        }
    }
    if (res != nullptr && res->forceclose) closemark = 1;
    http_response_destroy(res);
    if (closemark)
        end_connection(cc);
    else
        cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    return rc;
}

// Builds and writes one request without reading the reply. It returns 0, CODE_WRITE_FAILED, or the
// code of a message refused before anything was written. The entry stays with the caller, who has
// to report it in each case.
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
    if (http_send_request_qe(req, cc->FD, forceclose, qe->url != nullptr ? nullptr : jar, qe) != 0)
        return CODE_WRITE_FAILED;
    return 0;
}

// Hands the response to the caller through *resp on failure too, and the caller must destroy it.
// *forceclose is only ever raised, so a close the caller has already decided on survives. The
// result is -1 when no reply was read, otherwise the verdict of the variant's reply rule, which
// may also replace res->status.
int http_read_response(connectorchild_t *cc, deadline_t *deadline, int *forceclose,
                       http_response_t **resp, cookiejar_t *jar, int batch) {
    http_response_t *res = http_read_reqresponse(cc, cc->FD, deadline, jar);
    *resp = res;
    if (res->forceclose) *forceclose = 1;
    if (res->status < 0) return -1;
    http_logpdu_response(cc, res);
    int sub = 0;
    {
        // The settings are held just long enough to copy the subprotocol; without settings the
        // default rule applies.
        connector_settings_ref cs(cc->connector);
        sub = cs ? cs->subprotocol : 0;
    }
    return http_apply_reply_rule(sub, batch, nameno(cc), res);
}

// Loop of one blocking instance: each round sends one message, or one batch, and waits for its
// answer before the next. A message passes through the plugin, connect, throttle, http_send,
// http_read_response and connector_after_send in that order, and after_request ends the round. The
// cookie jar lives as long as the loop.
void http_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct->flags |= CT_READER | CT_OUTGOING;
    cookiejar_t *jar = cookiejar_create();
    const int instance = ++instance_numbers;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        int closemark = (ct->connector_flags[0] & HTTPOUT_F0_FORCECLOSE) != 0 ? 1 : 0;
        int failflags = 0;
        const bool batch = ct->cs->messages_per_request > 1;
        // Asked before a new message is taken, so a queue that is due goes out even when no
        // further message with its keyword arrives.
        keywordqueue_t *q =
            batch ? kq_extractold(cc->connector, ct->cs->messages_per_request, mono_ms()) : nullptr;
        // A refresh that ended batching leaves nothing behind in the queues.
        if (!batch) kq_return_all(cc);
        if (q != nullptr) {
            send_batch(ct, q, jar, instance, &closemark);
            after_request(ct, closemark);
            continue;
        }
        QE *qe = ct_takeorwait(ct, QM_WAIT, nullptr);
        if (qe == nullptr) continue;
        if (batch) {
            // A nonzero result ends this round without a report, so the entry must not be touched
            // afterwards.
            if (connector_plugin_before_send2(cc, qe) != 0) continue;
            q = file_message(ct, qe);
            if (q == nullptr) continue;
            send_batch(ct, q, jar, instance, &closemark);
            after_request(ct, closemark);
            continue;
        }
        // Comes before the test of qe->url, as it may set that URL and thereby turn the message
        // into one for a foreign site.
        take_dlraddress(cc, qe);
        profiling_t prof;
        profiling_start(&prof);
        if (qe->url != nullptr) {
            // Another site: a connection of its own, closed after, whose
            // failures do not count against the connector.
            closemark = 1;
            if (is_up(ct)) connector_disconnect(cc);
            ct_update(ct);
            failflags = EVENT_FLAG_MESSAGE_URL;
        }
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        ct_drop_closed_connection(ct);
        if (!is_up(ct)) {
            // The entry is parked in cc during the connect and taken back by swapping in null.
            // Null coming back means the entry was taken away meanwhile, and there is nothing left
            // to send.
            cc_swap_qe(cc, qe);
            if (connector_connectqe(ct, qe) != 0) {
                connector_giveback(cc, cc_swap_qe(cc, nullptr));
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
            // Only a failed write spoils the connection. A message refused while its request was
            // built sent nothing, so the connection can serve the next one.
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
            http_profiling_complete(&prof, cc, qe);
            if (readstatus != 0 || !is_success(status)) {
                connector_after_send(ct, qe, smscop, status, nullptr, failflags);
                closemark = 1;
            } else {
                connector_readok(cc);
                // Stores the reply's fields while the entry is still ours; the report two steps
                // below hands it over.
                http_save_response_fields(qe, res);
                const bool use_response = (ct->connector_flags[1] & HTTPOUT_F1_USE_RESPONSE) != 0;
                connector_after_send(ct, qe, smscop, 0,
                                     use_response ? vbuf_notnull(&res->data) : nullptr,
                                     SEND_ACCEPTED);
            }
            // Runs for failed replies as well, after the message itself was reported and before
            // the response it reads from is destroyed.
            if (ct->cs->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR)
                http_handle_hlr_syniverse(cc, res);
            http_response_destroy(res);
        }
        after_request(ct, closemark);
    }
    // Nothing waits in a keyword queue for an instance that is gone.
    kq_return_all(cc);
    cookiejar_free(jar);
}

}  // extern "C"
