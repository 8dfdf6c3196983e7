// ucp_inquiry: a UCP client's inquiry (55), deletion (56) and modification
// (54) of the messages it submitted, answered from the gateway's own queues
// and, for messages already handed on, through requests to the next hop
// (see ucp.h); and the encoders of 56, 57 and 58.
//
// A fan-out (query_master_t) answers the client's operation once every
// forwarded request has completed. A forwarded request completes through
// its response hook, or, when it ends without an answer (refused by the
// intake, expired, failed), through the release of its child record: the
// client always gets its ACK.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/connutil.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ucp/ucp.h"
#include "store/kwstore.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int MSGTYPE_QUERY = 13;
constexpr int MSGTYPE_DELETE = 14;
constexpr int MSGTYPE_QUERY_RESP = 15;
constexpr int MSGTYPE_DELETE_RESP = 16;
constexpr int MSGTYPE_MODIFY = 17;
constexpr int CHARCODE_LATIN1 = 3;
constexpr int F1_ACISIONMODE = 0x1000;
// An inquiry counts a message as buffered only when the next hop answers with one of these three
// statuses. With any other status, including the -1 of a failed request, the id goes unreported.
constexpr int STATUS_INPROCESS = 2, STATUS_QUEUED = 8, STATUS_RELAYED = 10;
// In microseconds. It must not exceed one second, because the code that adds it to the clock
// carries a single second only.
constexpr int ANSWER_DELAY_USEC = 10000;

// Gives log calls a printable name: a missing session or an unset name becomes an empty string,
// never null.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The flag sits in the connector's flag word 1. A session without a connector counts as not set,
// so the answer texts fall back to the plain form.
bool acision(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr &&
           (connector_getflags(cc->connector, 1) & F1_ACISIONMODE) != 0;
}

// A null list counts as empty, so the handlers can loop over and compare query results without
// testing the pointers first.
int list_count(const pbuf_t *list) {
    return list != nullptr ? pbuf_size(list) : 0;
}

}  // namespace

// One fan-out for one client operation. lock guards count, hits and
// forwarding; whoever brings count to 0 while nobody is forwarding answers
// the client and frees the record.
struct query_master_t {
    // Kept so that an ACK sent later through push_reply carries the number of the client's
    // operation.
    int trn;
    int operation;
    // Recursive because forward() runs with the lock held, and a request refused there is released
    // on the same thread. That release enters child_complete, which takes the lock again; a plain
    // mutex would deadlock.
    std::recursive_mutex lock;
    // Forwarded requests not yet completed. The handlers raise it before forwarding, so a request
    // that ends at once is already counted when it is subtracted.
    int count;
    // Messages reported as buffered so far. Used by inquiries only: if it is still 0 at the end,
    // the client gets the "no messages" answer.
    int hits;
    // True while the handler is still sending requests. It keeps maybe_finish from answering and
    // freeing the record when count touches 0 in the middle of the loop.
    bool forwarding;
    // Own copies, since answers may be composed long after the handler that received the operation
    // has returned.
    std::string source, dest;
    connectorchild_t *cc;
};

// Attached to each forwarded request as its proxy data.
struct query_child_t {
    vbuf_t messageid;  // the id the client knows
    // Not owned. The completion of the last child frees the master, so a child must not follow
    // this pointer after child_complete has returned.
    query_master_t *master;
    // Set when the request completes, so that a later release does not subtract it from count a
    // second time.
    bool done;
};

namespace {

// Null addresses become empty strings. The counters start at zero; the handler fills them under
// the lock before it forwards anything.
query_master_t *query_master_create(connectorchild_t *cc, int trn, int operation,
                                    const char *source, const char *dest) {
    auto *m = new query_master_t();
    m->trn = trn;
    m->operation = operation;
    m->count = 0;
    m->hits = 0;
    m->forwarding = false;
    m->source = source != nullptr ? source : "";
    m->dest = dest != nullptr ? dest : "";
    m->cc = cc;
    return m;
}

void query_master_free(query_master_t *m) {
    delete m;
}

// Master lock held: the client's answer once nothing is outstanding.
// Returns true when the master was freed.
bool maybe_finish(query_master_t *m) {
    // While forwarding is set the handler itself decides about the ACK, through its response or by
    // marking it delayed. Answering here as well would send the client two.
    if (m->count > 0 || m->forwarding) return false;
    if (m->operation == UCP_OP_INQUIRY_MESSAGE && m->hits == 0)
        ucp_post_inquiry_response(m->cc, m->source.c_str(), m->dest.c_str(), nullptr);
    // Reached only for delayed operations. The "no messages" answer, if due, has been posted just
    // before, ahead of the ACK.
    push_reply(m->cc, m->trn, m->operation);
    return true;
}

// One forwarded request is over; status as the next hop answered (or a
// failure code when it never did).
void child_complete(query_child_t *child, QE *qe, int status) {
    // Example for an inquiry with count 2 and hits 0: a child ending with status 8 posts its id
    // and leaves count 1, hits 1. The second ends with -1 and leaves count 0, so maybe_finish
    // skips the "no messages" answer, pushes the ACK and returns true, and the master is deleted.
    query_master_t *m = child->master;
    child->done = true;
    bool freed = false;
    {
        std::lock_guard<std::recursive_mutex> g(m->lock);
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::CHILD_DONE, "handle_query_response", nameno(m->cc),
             qe != nullptr ? qe_id_s(qe) : "", status, m->count, m->hits);
        // Subtracted whatever the status. A failed request that stayed counted would hold back the
        // client's ACK forever.
        m->count--;
        const char *id = vbuf_tostring(&child->messageid);
        if (m->operation == UCP_OP_INQUIRY_MESSAGE) {
            if (status == STATUS_INPROCESS || status == STATUS_QUEUED || status == STATUS_RELAYED) {
                m->hits++;
                ucp_post_inquiry_response(m->cc, m->source.c_str(), m->dest.c_str(), id);
            }
        } else {
            // The next hop's status is translated into a UCP error code. If the translation yields
            // 0 for a nonzero status, NOT_FOUND is sent instead, since 0 would be reported to the
            // client as a successful deletion.
            const int code =
                status != 0 ? connector_proxied_error(m->cc, status, UCP_EC_NOT_FOUND, nullptr) : 0;
            ucp_post_delete_response(m->cc, m->source.c_str(), m->dest.c_str(), id,
                                     status != 0 && code == 0 ? UCP_EC_NOT_FOUND : code);
        }
        freed = maybe_finish(m);
    }
    // Done after the guard's scope has ended: deleting inside it would destroy a mutex that is
    // still locked.
    if (freed) query_master_free(m);
}

// Runs as proxydata_free when the message carrying the child is released. Requests that were
// answered never get here, because detach_child has cleared the hook by then.
void query_child_release(void *p) {
    auto *child = static_cast<query_child_t *>(p);
    if (child == nullptr) return;
    // Released without an answer: the request failed on the way.
    if (!child->done) child_complete(child, nullptr, -1);
    // The child comes from calloc and holds no C++ members, so its buffer is released by hand and
    // the record with free, not delete.
    vbuf_freeptr(&child->messageid);
    free(child);
}

// Never returns null: running out of memory aborts the process. The child keeps its own copy of
// the client's id, and a null id leaves that buffer empty.
query_child_t *query_child_create(query_master_t *m, const char *messageid) {
    auto *child = static_cast<query_child_t *>(calloc(1, sizeof(query_child_t)));
    if (child == nullptr) abort();
    vbuf_init0(&child->messageid);
    if (messageid != nullptr) vbuf_append(&child->messageid, messageid);
    child->master = m;
    return child;
}

void detach_child(QE *qe) {
    auto *child = static_cast<query_child_t *>(qe->proxydata);
    // All hooks are cleared before the child is freed. Otherwise the later release of the message
    // would call query_child_release on freed memory, or a second response would reach it.
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->dlr_post_response = nullptr;
    qe->post_response = nullptr;
    if (child != nullptr) {
        vbuf_freeptr(&child->messageid);
        free(child);
    }
}

void handle_query_response(connectorchild_t *, QE *qe, int status) {
    // Comparing the release function proves that proxydata really is a query_child_t before the
    // cast. Messages with other proxy data, or already detached, are ignored.
    if (qe == nullptr || qe->proxydata_free != query_child_release) return;
    auto *child = static_cast<query_child_t *>(qe->proxydata);
    if (child == nullptr) return;
    // Completion comes first because it reads the child's id and master. It may free the master,
    // which detach_child does not touch.
    child_complete(child, qe, status);
    detach_child(qe);
}

void handle_delete_response(connectorchild_t *cc, QE *qe, int status) {
    handle_query_response(cc, qe, status);
}

// A request towards the next hop, held in memory only, its completion
// tracked by the master. Master lock held.
void forward(connectorchild_t *cc, query_master_t *m, int msgtype, const char *source,
             const char *dest, vbuf_t *fsource, vbuf_t *fdest, const char *clientid,
             const char *remoteid) {
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        // No child exists yet that could complete this request, so its share of count is given
        // back here; otherwise the master would wait for it without end.
        m->count--;
        return;
    }
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, msgtype);
    // Callers pass one pair or the other: deletions hand over buffers that are already formatted,
    // inquiries the addresses as received.
    if (fsource != nullptr)
        connector_setformattedaddresses(cc, qe, fsource, fdest);
    else
        connector_setaddresses(cc, qe, source, dest, nullptr);
    // The next hop knows the message by remoteid, not by the client's id. A deletion carries it
    // under a different option key than a query does.
    qe_option_replace(qe, msgtype == MSGTYPE_DELETE ? QSP_KW_MESSAGEID : QSP_KW_MESSAGEIDIN,
                      remoteid);
    // From here on the message owns the child, and however the message ends the master learns of
    // it, through the response hook or the release.
    qe->proxydata = query_child_create(m, clientid);
    qe->proxydata_free = query_child_release;
    // The result of a query arrives through the receipt hook, that of a deletion through the
    // ordinary response hook. Both end in handle_query_response.
    if (msgtype == MSGTYPE_QUERY)
        qe->dlr_post_response = handle_query_response;
    else
        qe->post_response = handle_delete_response;
    qe->flags |= QE_FLAG_MEMORY_ONLY;
    // A refusal frees the message, and with it the child, which completes
    // it as failed.
    connector_handle_received(cc, qe, nullptr, nullptr);
}

// Formats one address for a query or delete event: 0 or the refusal code.
int format_addresses(connectorchild_t *cc, int msgtype, connector_event_t event, vbuf_t *source,
                     vbuf_t *dest, int *ec) {
    int forced = 0;
    // Both buffers are rewritten in place, so callers pass copies they own. A refused source gives
    // NOT_ALLOWED and a refused destination ADC_INVALID; ec is written only on failure.
    int rc = connector_formatsource(cc, source, msgtype, &forced);
    if (rc != 0) {
        connector_log(XLOG_INFO, event, cc, logdata_create2(0, rc, vbuf_tostring(source)));
        *ec = UCP_EC_NOT_ALLOWED;
        return rc;
    }
    rc = connector_formatdest(cc, dest, msgtype);
    if (rc != 0) {
        connector_log(XLOG_INFO, event, cc, logdata_create2(0, rc, vbuf_tostring(dest)));
        *ec = UCP_EC_ADC_INVALID;
        return rc;
    }
    return 0;
}

// An answer message (57 or 58) queued on the client's own session.
void post_answer(connectorchild_t *cc, int msgtype, const char *source, const char *dest,
                 const std::string &text) {
    if (cc == nullptr) return;
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return;
    // The message has not been handed over to routing yet, so it must be freed here. The caller is
    // not told that the answer was dropped.
    if (connector_setaddresses(cc, qe, source, dest, nullptr) != 0) {
        qe_free(qe);
        return;
    }
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, msgtype);
    qe_option_replace2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe->flags |= QE_FLAG_MEMORY_ONLY;
    // Only inquiry answers are tied to the session's instance, given a character code and held
    // back for a moment. Deletion answers are routed without any of these.
    if (msgtype == MSGTYPE_QUERY_RESP) {
        qe_option_replaceint(qe, QSP_KW_INSTANCE, cc->instance);
        qe_option_replaceint(qe, QSP_KW_CHARCODE, CHARCODE_LATIN1);
        struct timeval now;
        xgettime2(&now.tv_sec, &now.tv_usec);
        // Example: 995000 plus 10000 gives 1005000, which is carried to one more second and 5000
        // microseconds.
        now.tv_usec += ANSWER_DELAY_USEC;
        if (now.tv_usec >= 1000000) {
            now.tv_sec++;
            now.tv_usec -= 1000000;
        }
        qe->holduntil = now;
    }
    connector_routeto(cc, qe, DOROUTE_FLAGS_MESSAGE, cc->connector, nullptr);
}

// Encoder of 57 and 58: the message's addresses and text.
int encode_answer(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op, int operation) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    // The thread may be null; the log name is then empty and the empty-body check below is
    // skipped.
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::SEND_ENTER, "ucp_op_response_inquiry_message", nameno(cc));
    op->header.operation = operation;
    QE *qe = pdu->qe;
    ucp_op_setfield_str(op, &op->field_adc, qe_option_get(qe, QSP_KW_DESTADDR));
    ucp_op_setfield_str(op, &op->field_oadc, qe_option_get(qe, QSP_KW_SOURCEADDR));
    ucp_op_setfield_str(op, &op->field_ac, qe_option_get(qe, QSP_KW_AUTHCODE));
    // ucp_addmessage comes first in the condition, so the text is added in every case. An empty
    // body is an error only when the connector is set to reject those.
    if (ucp_addmessage(op, pdu) == 0 && ct != nullptr &&
        (ct->connector_flags[0] & CONNECTOR_F0_REJECT_EMPTY) != 0) {
        xlog(LOGC | XLOG_INFO, ucp_msg::REJECT_EMPTY_OUT2, "ucp_send", nameno(cc), qe_id_s(qe));
        return SEND_ERR_BODY;
    }
    return 0;
}

void copy_option(qsp_option_t *o, void *arg) {
    auto *qe = static_cast<QE *>(arg);
    if (o == nullptr || qsp_option_isdeleted(o)) return;
    // The queued message keeps its own id and status; taking those of the temporary message would
    // give it another identity.
    if (o->key == QSP_KW_ID || o->key == QSP_KW_STATUS) return;
    int len = 0;
    qsp_option_get2(o, &len);
    // A modification without text leaves the existing text in place.
    if (o->key == QSP_KW_MESSAGE && len == 0) return;
    // An empty billing id, unlike an empty text, is an instruction: it removes the one stored.
    if (o->key == QSP_KW_BILLINGID && len == 0) {
        qe_option_delete(qe, QSP_KW_BILLINGID);
        return;
    }
    // A duplicate is stored because the temporary message still owns its options and is freed
    // after the copy.
    qe_option_replace0(qe, qsp_option_dup(o));
}

// Every option of the request's temporary message onto the queued one.
void ucp_modify_qe(QE *qe, QE *tmp) {
    qe_foreach_option(tmp, copy_option, qe);
}

// The ids of a delete request's Msg: hex-decoded, split at runs of spaces.
std::vector<std::string> delete_ids(const ucp_op_t *op) {
    std::vector<std::string> ids;
    if (vbuf_length(&op->field_msg) == 0) return ids;
    vbuf_t text;
    vbuf_init0(&text);
    if (hex_decode_strict(vbuf_notnull(&op->field_msg), vbuf_length(&op->field_msg), &text) == 0) {
        vbuf_freeptr(&text);
        ids.push_back(std::string());
        return ids;
    }
    std::string all(vbuf_notnull(&text), static_cast<size_t>(vbuf_length(&text)));
    vbuf_freeptr(&text);
    size_t at = 0;
    // Example: "12  34 " yields "12" and "34". The second space of the pair gives end equal to at
    // and is skipped. Without a trailing space, end becomes the text's size and the loop stops
    // after that id.
    while (at < all.size()) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        if (end > at) ids.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return ids;
}

}  // namespace

extern "C" {

void ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest,
                               const char *messageid) {
    xlog(LOGC | XLOG_DEBUG, ucp_msg::SEND_INQ, "ucp_post_inquiry_response", nameno(cc),
         dest != nullptr ? dest : "", messageid != nullptr ? messageid : "");
    const std::string d = dest != nullptr ? dest : "";
    std::string text;
    // The two modes differ in wording only. In the plain form the text is a prefix, the
    // destination and, if there is an id, a colon and the id, as in "4912:77" for destination 4912
    // and id 77.
    if (acision(cc)) {
        if (messageid != nullptr)
            text = std::string(ucp_msg::ACI_MESSAGE_FOR) + d + ucp_msg::ACI_IS_BUFFERED + messageid;
        else
            text = std::string(ucp_msg::ACI_NO_MESSAGES) + d + ucp_msg::ACI_WAITING;
    } else {
        text = std::string(ucp_msg::ANS_BUFFERED) + d;
        if (messageid != nullptr) text += std::string(":") + messageid;
    }
    post_answer(cc, MSGTYPE_QUERY_RESP, source, dest, text);
}

void ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest,
                              const char *messageid, int status) {
    xlog(LOGC | XLOG_DEBUG, ucp_msg::SEND_DEL, "ucp_post_delete_response", nameno(cc),
         dest != nullptr ? dest : "", messageid != nullptr ? messageid : "");
    const std::string d = dest != nullptr ? dest : "";
    std::string text;
    if (acision(cc)) {
        // An id that is null or empty is left out of the text in both modes.
        text = std::string(ucp_msg::ACI_MESSAGE_FOR) + d;
        if (messageid != nullptr && *messageid != '\0')
            text += std::string(ucp_msg::ACI_WITH_TIMESTAMP) + messageid +
                    (status != 0 ? ucp_msg::ACI_DELETION_FAILED : ucp_msg::ACI_DELETED);
        else
            text += ucp_msg::ACI_DELETION_FAILED;
    } else {
        // A failure must never read as a deletion: the client bills by it.
        text = std::string(status != 0 ? ucp_msg::ANS_NOT_DELETED : ucp_msg::ANS_DELETED) + d;
        if (messageid != nullptr && *messageid != '\0') text += std::string(":") + messageid;
    }
    post_answer(cc, MSGTYPE_DELETE_RESP, source, dest, text);
}

int ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn) {
    xlog(LOGC | XLOG_DEBUG, ucp_msg::HANDLER, "ucp_handle_inquiry", nameno(cc));
    ucp_op_t *res = resp->respop;
    const char *source = vbuf_tostring(&op->field_oadc);
    const char *dest = vbuf_tostring(&op->field_adc);
    vbuf_t fsource, fdest;
    vbuf_init0(&fsource);
    vbuf_init0(&fdest);
    vbuf_append(&fsource, source);
    vbuf_append(&fdest, dest);
    int ec = 0;
    // Only the formatted copies are checked and logged. The lookup and the answers below use the
    // addresses as the client sent them, so both buffers can be freed before that.
    if (format_addresses(cc, MSGTYPE_QUERY, CONNECTOR_EVENT_QUERY, &fsource, &fdest, &ec) != 0) {
        vbuf_freeptr(&fsource);
        vbuf_freeptr(&fdest);
        ucp_set_response_error(res, ec, nullptr);
        return 0;
    }
    std::string criteria = std::string("sourceaddr=") + vbuf_tostring(&fsource) +
                           ", destaddr=" + vbuf_tostring(&fdest);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                  logdata_create2(LOGDATA_OK, 0, criteria.c_str()));
    vbuf_freeptr(&fsource);
    vbuf_freeptr(&fdest);

    pbuf_t *forwarded = nullptr;
    // Returns the ids of messages still queued here, and through forwarded those already handed
    // on. The final 0 marks a plain inquiry; the deletion handler passes 1.
    pbuf_t *queued = kwstore_query(cc, source, dest, nullptr, &forwarded, 0);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::INQ_RESPONSES, "ucp_handle_inquiry", nameno(cc),
         list_count(queued), list_count(forwarded));
    query_master_t *m = query_master_create(cc, trn, UCP_OP_INQUIRY_MESSAGE, source, dest);
    for (int i = 0; i < list_count(queued); i++)
        ucp_post_inquiry_response(cc, source, dest,
                                  static_cast<const char *>(pbuf_getat(queued, i)));
    bool freed = false;
    {
        std::lock_guard<std::recursive_mutex> g(m->lock);
        // Messages found queued answer the inquiry already: no "no
        // messages" answer follows them.
        m->hits = list_count(queued);
        // Set in full before the loop. If both of two requests are refused at once, count goes
        // from 2 to 0 inside forward() and the handler sees below that nothing is left to wait
        // for.
        m->count = list_count(forwarded);
        m->forwarding = true;
        for (int i = 0; i < list_count(forwarded); i++) {
            auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
            xlog(LOGC | XLOG_DEBUG, ucp_msg::INQ_REMOTE, "ucp_handle_inquiry", nameno(cc),
                 info->keyword != nullptr ? info->keyword : "");
            forward(cc, m, MSGTYPE_QUERY, source, dest, nullptr, nullptr, info->id, info->keyword);
        }
        m->forwarding = false;
        if (list_count(forwarded) == 0) {
            if (list_count(queued) == 0) ucp_post_inquiry_response(cc, source, dest, nullptr);
            res->a_or_n = 'A';
            freed = true;
        } else if (m->count == 0) {
            // Every forward ended at once: answer here.
            if (m->hits == 0) ucp_post_inquiry_response(cc, source, dest, nullptr);
            res->a_or_n = 'A';
            freed = true;
        } else {
            // The ACK is left to the last child's completion. Once the lock is released another
            // thread may free the master, so this path must not touch it again.
            resp->delayed = 1;
        }
    }
    if (freed) query_master_free(m);
    pbuf_free(queued);
    pbuf_free(forwarded);
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::DONE, "ucp_handle_inquiry", nameno(cc));
    return 0;
}

int ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, connectorresp_t *resp, int trn) {
    xlog(LOGC | XLOG_DEBUG, ucp_msg::HANDLER, "ucp_handle_delete", nameno(cc));
    ucp_op_t *res = resp->respop;
    vbuf_t fsource, fdest;
    vbuf_init0(&fsource);
    vbuf_init0(&fdest);
    vbuf_appendbuf(&fsource, &op->field_oadc);
    vbuf_appendbuf(&fdest, &op->field_adc);
    int ec = 0;
    if (format_addresses(cc, MSGTYPE_DELETE, CONNECTOR_EVENT_DELETE, &fsource, &fdest, &ec) != 0) {
        vbuf_freeptr(&fsource);
        vbuf_freeptr(&fdest);
        ucp_set_response_error(res, ec, nullptr);
        return 0;
    }
    // Unlike the inquiry, the deletion uses the formatted addresses for the lookup, the answers
    // and the forwarded requests.
    const std::string source = vbuf_tostring(&fsource);
    const std::string dest = vbuf_tostring(&fdest);
    std::vector<std::string> ids = delete_ids(op);
    std::string criteria = "sourceaddr=" + source + ", destaddr=" + dest;
    if (vbuf_length(&op->field_msg) > 0)
        criteria += std::string(", messageid=") + vbuf_tostring(&op->field_msg);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(LOGDATA_OK, 0, criteria.c_str()));
    // A request without ids still makes one pass through the loop, with a null id given to the
    // lookup.
    if (ids.empty()) ids.push_back(std::string());

    query_master_t *m =
        query_master_create(cc, trn, UCP_OP_DELETE_MESSAGE, source.c_str(), dest.c_str());
    bool delayed = false;
    {
        // Held across all ids, so responses arriving on other threads wait until every request has
        // been sent and counted.
        std::lock_guard<std::recursive_mutex> g(m->lock);
        m->forwarding = true;
        for (const std::string &id : ids) {
            xlog(LOGC | XLOG_DEBUG2, ucp_msg::DEL_NEXT, "ucp_handle_delete", nameno(cc),
                 id.c_str());
            xlog(LOGC | XLOG_DEBUG2, ucp_msg::DEL_CHECK, "ucp_handle_delete", nameno(cc),
                 id.c_str());
            const char *kw = id.empty() ? nullptr : id.c_str();
            pbuf_t *forwarded = nullptr;
            pbuf_t *deleted = kwstore_query(cc, source.c_str(), dest.c_str(), kw, &forwarded, 1);
            xlog(LOGC | XLOG_DEBUG, ucp_msg::DEL_RESPONSES, "ucp_handle_delete", nameno(cc),
                 list_count(deleted), list_count(forwarded));
            for (int i = 0; i < list_count(deleted); i++)
                ucp_post_delete_response(cc, source.c_str(), dest.c_str(),
                                         static_cast<const char *>(pbuf_getat(deleted, i)), 0);
            if (list_count(deleted) == 0 && list_count(forwarded) == 0)
                ucp_post_delete_response(cc, source.c_str(), dest.c_str(), kw, UCP_EC_NOT_FOUND);
            // Added, not assigned, since requests for earlier ids may still be outstanding. If the
            // first id's only request was refused (1, then 0) and the second id has two, count
            // ends at 2.
            m->count += list_count(forwarded);
            for (int i = 0; i < list_count(forwarded); i++) {
                auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
                xlog(LOGC | XLOG_DEBUG, ucp_msg::DEL_FORWARD, "ucp_handle_delete", nameno(cc),
                     source.c_str(), dest.c_str(), info->id != nullptr ? info->id : "",
                     info->keyword != nullptr ? info->keyword : "");
                forward(cc, m, MSGTYPE_DELETE, nullptr, nullptr, &fsource, &fdest, info->id,
                        info->keyword);
                delayed = true;
            }
            pbuf_free(deleted);
            pbuf_free(forwarded);
        }
        m->forwarding = false;
        // delayed records that something was forwarded, count whether any of it is still open. If
        // every request has already ended, the ACK goes out in the response and the flag is reset
        // so that the master is freed below.
        if (delayed && m->count > 0) {
            resp->delayed = 1;
        } else {
            res->a_or_n = 'A';
            delayed = false;
        }
    }
    // These buffers are lent to each forward() call, so they are released only after the loop.
    vbuf_freeptr(&fsource);
    vbuf_freeptr(&fdest);
    if (!delayed) query_master_free(m);
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::DONE, "ucp_handle_delete", nameno(cc));
    return 0;
}

int ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, connectorresp_t *resp, int trn) {
    connectorchild_t *cc = ct->cc;
    ucp_op_t *res = resp->respop;
    const char *ac = vbuf_tostring(&op->field_ac);
    const char *dest = vbuf_tostring(&op->field_adc);
    const char *scts = vbuf_tostring(&op->field_scts);
    const char *source = vbuf_tostring(&op->field_oadc);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::MODIFY, "ucp_handle_modify", nameno(cc), ac, dest, scts,
         source);
    const bool lr_given = vbuf_length(&op->field_lrad) > 0 || vbuf_length(&op->field_lpid) > 0;
    const bool lr_both = vbuf_length(&op->field_lrad) > 0 && vbuf_length(&op->field_lpid) > 0;
    // A message id and a destination are required. A negative LRq must not come with LRAd or LPID,
    // and LRq 1 needs both: LRq 1 with LRAd alone is refused. LRq 0 passes either way and removes
    // the stored pair.
    if (vbuf_length(&op->field_scts) == 0 || vbuf_length(&op->field_adc) == 0 ||
        (op->field_lrq < 0 && lr_given) || (op->field_lrq == 1 && !lr_both)) {
        ucp_set_response_error(res, UCP_EC_NOT_FOUND, nullptr);
        return 0;
    }
    struct timeval tv;
    xgettime2(&tv.tv_sec, &tv.tv_usec);
    // The new content is parsed into a scratch message first, so a request that does not parse is
    // refused before the queued message or any receipt record is changed.
    QE *tmp = qe_create_at_timeval(&tv);
    if (ucp_parse_xser_and_msg(cc, tmp, op) != 0) {
        qe_free(tmp);
        ucp_set_response_error(res, UCP_EC_NOT_ALLOWED, nullptr);
        return 0;
    }
    // An NRq of 0 or less is passed on as -1; only positive values go through unchanged.
    const int wanted = connector_should_create_dlr2(cc, op->field_nrq > 0 ? op->field_nrq : -1);
    const time_t now = xgetsecs2(__func__);

    qe_match_t match;
    memset(static_cast<void *>(&match), 0, sizeof match);
    match.aclen = static_cast<int>(strlen(ac));
    // An empty AC, like an empty OAdC below, is given to the search as null rather than as an
    // empty string.
    match.ac = vbuf_length(&op->field_ac) > 0 ? ac : nullptr;
    match.dest = dest;
    match.id = scts;
    match.source = vbuf_length(&op->field_oadc) > 0 ? source : nullptr;
    match.flags = QM_REPLACE_NEEDS_REF;
    match.cc = cc;
    vbuf_t user;
    vbuf_init0(&user);
    vbuf_appendbuf(&user, &ct->username);
    // Only the session user's own messages: ids are guessable.
    match.requser = &user;
    // A session without a user name skips the queue search altogether, since there would be no
    // owner to compare with.
    if (vbuf_length(&user) > 0) connector_find_qe(&match);
    dlr_modify(cc, match.source, dest, scts, wanted);

    if (match.qe != nullptr) {
        QE *qe = match.qe;
        dlr_modify_status(cc, qe, wanted);
        if (op->field_lrq == 0) {
            qe_option_delete(qe, QSP_KW_LRADDR);
            qe_option_delete(qe, QSP_KW_LRPID);
        } else if (op->field_lrq == 1) {
            qe_option_replace_vbuf(qe, QSP_KW_LRADDR, &op->field_lrad);
            qe_option_replace_vbuf(qe, QSP_KW_LRPID, &op->field_lpid);
        }
        // A new delivery time is taken only if the message already had one and the new one lies in
        // the future. It is stored as an absolute time: now 1000 and 600 seconds ahead gives 1600.
        // The validity below is stored as returned, without adding now.
        if (qe_option_gettime(qe, QSP_KW_DELTIME, 0) > 0 && vbuf_length(&op->field_ddt) > 0) {
            const int dd = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
            if (dd != UCP_VP_ABSENT && dd > 0) qe_option_replacetime(qe, QSP_KW_DELTIME, now + dd);
        }
        if (vbuf_length(&op->field_vp) > 0) {
            // A VP that is no DDMMYYhhmm time leaves the validity alone.
            const int vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
            if (vp != UCP_VP_ABSENT) qe_option_replaceint(qe, QSP_KW_VP, vp);
        }
        // Runs after the edits above, so an option that the parser also set in tmp replaces the
        // value written there.
        ucp_modify_qe(qe, tmp);
        // The last use of qe: all changes must be complete before it goes back to the queue named
        // by the search.
        connector_addqe(match.target, qe);
        res->a_or_n = 'A';
        qe_free(tmp);
        vbuf_freeptr(&user);
        return 0;
    }
    vbuf_freeptr(&user);
    qe_free(tmp);

    // No queued message matched, so the stored record of a message already handed on is looked up.
    // It supplies the id under which the next hop knows the message.
    pbuf_t *entries = kwstore_get(cc, source, dest, scts);
    if (list_count(entries) == 0) {
        pbuf_free(entries);
        ucp_set_response_error(res, UCP_EC_NOT_FOUND, nullptr);
        return 0;
    }
    auto *entry = static_cast<kwentry_t *>(pbuf_getat(entries, 0));
    const char *remote = entry->kw_out != nullptr ? entry->kw_out : "";
    // The receipt record is rewritten only when the wanted receipts differ from those stored. The
    // message built for this carries just the original id, the addresses and the client's id, and
    // is freed afterwards without being sent.
    if (wanted != entry->dlr) {
        QE *upd = qe_create_at_timeval(&tv);
        qe_option_replace(upd, QSP_KW_ID, vbuf_tostring(&entry->qeid_s));
        qe_option_replace(upd, QSP_KW_SOURCEADDR, source);
        qe_option_replace(upd, QSP_KW_DESTADDR, dest);
        qe_option_replace(upd, QSP_KW_MESSAGEIDIN, scts);
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::MODIFY_IDS, "ucp_forward_modify", nameno(cc),
             vbuf_tostring(&entry->qeid_s), remote);
        dlr_modify_status(cc, upd, wanted);
        dlr_update(cc, upd, remote);
        qe_free(upd);
    }
    QE *req = connector_createqe(cc);
    if (req == nullptr) {
        pbuf_free(entries);
        ucp_set_response_error(res, UCP_EC_NOT_ALLOWED, nullptr);
        return 0;
    }
    qe_option_replaceint(req, QSP_KW_MSGTYPE, MSGTYPE_MODIFY);
    connector_setaddresses(cc, req, source, dest, nullptr);
    qe_option_replace(req, QSP_KW_MESSAGEIDIN, remote);
    if (wanted != 0) qe_option_replaceint(req, QSP_KW_DLR, wanted);
    // remote points into the entry, so the list may be released only after the id has been set on
    // the request.
    pbuf_free(entries);
    // Parsed again because the first result went into tmp, which is gone by now; this time the
    // options land on the forwarded request itself.
    if (ucp_parse_xser_and_msg(cc, req, op) != 0) {
        qe_free(req);
        ucp_set_response_error(res, UCP_EC_NOT_ALLOWED, nullptr);
        return 0;
    }
    // Attached only after the last error exit, so freeing req on the paths above involves no proxy
    // data. It carries the client's trn to ucp_post_response, which runs when the next hop has
    // answered.
    ucp_pd_t *pd = ucp_pd_create(trn, UCP_OP_MODIFY_SHORT_MESSAGE, nullptr, nullptr);
    pd->cc = cc;
    req->proxydata = pd;
    req->proxydata_free = ucp_pd_free;
    req->post_response = ucp_post_response;
    req->flags |= QE_FLAG_MEMORY_ONLY;
    // The request is handed to the caller through resp and must not be freed here; the client's
    // answer waits for its completion.
    resp->qe = req;
    resp->delayed = 1;
    return 0;
}

int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    // Only the PDU and the operation are required. The thread serves for the log name alone and
    // may be null.
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::SEND_ENTER, "ucp_op_delete_message",
         nameno(ct != nullptr ? ct->cc : nullptr));
    op->header.operation = UCP_OP_DELETE_MESSAGE;
    QE *qe = pdu->qe;
    ucp_op_setfield_str(op, &op->field_adc, qe_option_get(qe, QSP_KW_DESTADDR));
    ucp_op_setfield_str(op, &op->field_oadc, qe_option_get(qe, QSP_KW_SOURCEADDR));
    ucp_op_setfield_str(op, &op->field_ac, qe_option_get(qe, QSP_KW_AUTHCODE));
    return 0;
}

int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    // Operations 57 and 58 are encoded alike; only the operation number in the header differs.
    return encode_answer(ct, pdu, op, UCP_OP_RESPONSE_INQUIRY_MESSAGE);
}

int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    return encode_answer(ct, pdu, op, UCP_OP_RESPONSE_DELETE_MESSAGE);
}

}  // extern "C"
