// hlrlookup: HLR lookups over the HTTP API. See hlrlookup.h.
#include "http/hlrlookup.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "foundation/listtype.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "http/postdata.h"
#include "message/qe.h"
#include "message/qspoption.h"
#include "policy/accesstype.h"
#include "sessions/sessions.h"
#include "store/qestore.h"

extern "C" {
// The product of the two values, 30 * 1000 = 30,000 ms, bounds the wait for a report. wait_reply
// reads them without a lock, so they should be changed only while no lookup runs.
hlrlookup_timing_t hlrlookup_timing = {30, 1000};
}

namespace {

namespace T = hlrlookup_text;

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PERM_ROUTE = 0x80000;
// The validity period of a lookup entry, minutes.
constexpr int LOOKUP_VP = 15;

// The reply map. hlrlock guards `map` and the pointer itself; a report
// appends to a waiting list while still holding it, so a request that has
// taken its entry out under the lock knows no report can reach its list any
// more and may destroy it. Lock order: hlrlock, then a reply list's lock.
std::mutex hlrlock;
// Maps the id of a lookup entry to the list its request waits on. It is null until the first
// hlr_init or registration and again after hlr_cleanup.
std::unique_ptr<std::unordered_map<std::string, list_t *>> map;

// Given to list_create, so that a reply still in a list is released together with it.
void reply_free(void *item) {
    qsp_options_free(static_cast<qsp_oh_t *>(item));
}

// Called with hlrlock held.
list_t *take_locked(const std::string &id) {
    // Finding and removing are one step, so a registration serves one report: a second one for the
    // same id finds nothing and is dropped by hlrlookup_reply.
    if (!map) return nullptr;
    auto it = map->find(id);
    if (it == map->end()) return nullptr;
    list_t *l = it->second;
    map->erase(it);
    return l;
}

long now_ms() {
    struct timeval tv;
    get_timing_tv(&tv);
    // For example 12 s and 345,678 µs give 12,345 ms. The values are used for differences, in the
    // deadline of wait_reply.
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The escaping follows the response type and must fit the document being built: JSON escapes for
// JSON, character data escapes for everything else. The text is taken by length and needs no
// terminator.
void append_escaped(http_request_t *req, const char *s, int len) {
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON)
        vbuf_append_json(&req->statustext, s, len);
    else
        vbuf_appendcdata2(&req->statustext, s, len);
}

void append_opt(http_request_t *req, const qsp_oh_t *reply, int key) {
    int len = 0;
    const char *v = qsp_oh_get2(reply, key, &len);
    append_escaped(req, v != nullptr ? v : "", len);
}

bool has_opt(const qsp_oh_t *reply, int key) {
    return qsp_oh_get(reply, key) != nullptr;
}

// Writes the parts the reply has data for. The network group appears when MCC or MNC is present
// and the location group when MSC is; an absent value leaves no empty member behind.
void success_json(http_request_t *req, const std::string &msisdn, const qsp_oh_t *r) {
    vbuf_t *out = &req->statustext;
    const bool mcc = has_opt(r, QSP_KW_MCC), mnc = has_opt(r, QSP_KW_MNC);
    vbuf_append(out, T::JSON_OPEN);
    vbuf_append(out, T::JSON_SUBSCRIBER);
    vbuf_append(out, T::JSON_MSISDN);
    append_escaped(req, msisdn.data(), static_cast<int>(msisdn.size()));
    vbuf_appendbyte(out, '"');
    vbuf_append(out, T::JSON_GROUP_END);
    if (mcc || mnc) {
        vbuf_append(out, T::JSON_HLR);
        if (mcc) {
            vbuf_append(out, T::JSON_MCC);
            append_opt(req, r, QSP_KW_MCC);
            vbuf_appendbyte(out, '"');
        }
        if (mnc) {
            // The separator is needed only between two members; with MNC alone it would break the
            // JSON.
            if (mcc) vbuf_appendbyte(out, ',');
            vbuf_append(out, T::JSON_MNC);
            append_opt(req, r, QSP_KW_MNC);
            vbuf_appendbyte(out, '"');
        }
        vbuf_append(out, T::JSON_GROUP_END);
    }
    if (has_opt(r, QSP_KW_MSC)) {
        vbuf_append(out, T::JSON_LOCATION);
        vbuf_append(out, T::JSON_MSC);
        append_opt(req, r, QSP_KW_MSC);
        vbuf_appendbyte(out, '"');
        vbuf_append(out, T::JSON_GROUP_END);
    }
    vbuf_append(out, T::JSON_END);
}

// Same layout as success_json, with the user's credit balance added at the end, which the JSON
// answer does not carry.
void success_xml(http_request_t *req, const std::string &msisdn, const qsp_oh_t *r) {
    vbuf_t *out = &req->statustext;
    const bool mcc = has_opt(r, QSP_KW_MCC), mnc = has_opt(r, QSP_KW_MNC);
    vbuf_append(out, T::XML_OPEN);
    vbuf_append(out, T::XML_SUBSCRIBER);
    append_escaped(req, msisdn.data(), static_cast<int>(msisdn.size()));
    vbuf_append(out, T::XML_SUBSCRIBER_END);
    if (mcc || mnc) {
        vbuf_append(out, T::XML_HLR);
        if (mcc) {
            vbuf_append(out, T::XML_MCC);
            append_opt(req, r, QSP_KW_MCC);
            vbuf_append(out, T::XML_MCC_END);
        }
        if (mnc) {
            vbuf_append(out, T::XML_MNC);
            append_opt(req, r, QSP_KW_MNC);
            vbuf_append(out, T::XML_MNC_END);
        }
        vbuf_append(out, T::XML_HLR_END);
    }
    if (has_opt(r, QSP_KW_MSC)) {
        vbuf_append(out, T::XML_LOCATION);
        append_opt(req, r, QSP_KW_MSC);
        vbuf_append(out, T::XML_LOCATION_END);
    }
    // The balance is looked up for req->username, which http_exec_hlrlookup has set to the
    // authorised user by then. If the buffer stays empty the credits element is left out
    // altogether.
    vbuf_t balance;
    vbuf_init0(&balance);
    if (req->cc != nullptr)
        access_get_charge_balance(req->cc, &balance, T::CREDIT_COLUMN, req->username);
    if (vbuf_length(&balance) > 0) {
        vbuf_append(out, T::XML_CREDITS);
        vbuf_appendcdata2(out, vbuf_notnull(&balance), vbuf_length(&balance));
        vbuf_append(out, T::XML_CREDITS_END);
    }
    vbuf_freeptr(&balance);
    vbuf_append(out, T::XML_END);
}

void answer_success(http_request_t *req, const std::string &msisdn, const qsp_oh_t *reply) {
    // Cutting off the full length empties the text, so that the answer does not follow anything
    // written earlier. For a type other than JSON or XML the body stays empty.
    vbuf_truncatehead(&req->statustext, vbuf_length(&req->statustext));
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON)
        success_json(req, msisdn, reply);
    else if (req->response_contenttype == HTTP_CONTENTTYPE_XML)
        success_xml(req, msisdn, reply);
}

// The error code of a reply's status and reason.
int error_of(int status, int reason) {
    // The reason matters for a failed lookup alone: there 1 means absent, 61 barred, and any other
    // number, say 27, an invalid number. A rejection is barred whatever its reason, and a status
    // not listed here counts as a failed lookup.
    switch (status) {
        case QSP_STATUS_FAILED:
            if (reason == 1) return HLR_ERR_ABSENT;
            if (reason == 61) return HLR_ERR_BARRED;
            return HLR_ERR_INVALID_MSISDN;
        case QSP_STATUS_EXPIRED:
            return HLR_ERR_TIMEOUT;
        case QSP_STATUS_REJECTED:
            return HLR_ERR_BARRED;
        default:
            return HLR_ERR_LOOKUP_FAILED;
    }
}

// The request's parameters that matter here.
struct lookup_params_t {
    // Copies, so they outlive the postdata they were read from. have_route tells a ROUTE given as
    // empty from one not given.
    std::string msisdn, route;
    bool have_route = false;
};

// With a parameter given twice the last one wins. A ROUTE the login may not set is passed over
// silently, and the lookup goes ahead without it.
void read_params(const postdata_t *pd, bool route_ok, lookup_params_t *p) {
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto *e = static_cast<const pdentry_t *>(pbuf_getat(pd->entries, i));
        if (e == nullptr || e->key == nullptr) continue;
        const std::string v(vbuf_notnull(&e->value), static_cast<size_t>(vbuf_length(&e->value)));
        if (e->key->key == QSP_KW_MSISDN) {
            p->msisdn = v;
        } else if (e->key->key == QSP_KW_ROUTE && route_ok) {
            p->route = v;
            p->have_route = true;
        }
    }
}

// Waits for the first reply in the list, at most the configured rounds;
// stops early when the session must end.
qsp_oh_t *wait_reply(connectorthread_t *ct, list_t *l) {
    // Returns the reply, now owned by the caller, or null when time ran out or the session must
    // end; the caller does not learn which. The wait is split into rounds so that the thread can
    // attend to its own state between them.
    for (int round = 0; round < hlrlookup_timing.rounds; round++) {
        const long end = now_ms() + hlrlookup_timing.round_ms;
        // The remaining time is worked out anew after each return: if the list wait comes back
        // empty after 400 of 1000 ms, it waits another 600 rather than starting a full round.
        for (long left = hlrlookup_timing.round_ms; left > 0; left = end - now_ms()) {
            auto *reply =
                static_cast<qsp_oh_t *>(list_timed_extractfirst(l, static_cast<int>(left)));
            if (reply != nullptr) return reply;
        }
        if (ct != nullptr) {
            // A reload pauses this thread here rather than waiting out the
            // whole lookup.
            ct_checkrefresh(ct, 0);
            int dobreak = 0, docontinue = 0;
            ct_update_for_incoming(ct, &dobreak, &docontinue);
            if (dobreak != 0) break;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Does nothing when the map exists, so it may be called before every lookup, as
// http_exec_hlrlookup does.
void hlr_init(void) {
    std::lock_guard<std::mutex> g(hlrlock);
    if (!map) map = std::make_unique<std::unordered_map<std::string, list_t *>>();
}

void hlr_cleanup(void) {
    std::lock_guard<std::mutex> g(hlrlock);
    if (!map) return;
    // The lists still registered are destroyed here although their requests would do so
    // themselves, so no http_exec_hlrlookup may be waiting at this point.
    for (auto &kv : *map) list_destroy(kv.second);
    map.reset();
}

int hlrlookup_waiting(void) {
    std::lock_guard<std::mutex> g(hlrlock);
    return map ? static_cast<int>(map->size()) : 0;
}

// The map merely refers to the list; the request that created it destroys it. A second
// registration under the same id replaces the first pointer without releasing that list.
void hlrlookup_register(const char *id, list_t *l) {
    if (id == nullptr || l == nullptr) return;
    std::lock_guard<std::mutex> g(hlrlock);
    if (!map) map = std::make_unique<std::unordered_map<std::string, list_t *>>();
    (*map)[id] = l;
}

// The id is taken by length and need not be terminated. Handing out the list also ends its
// registration, so the next call with the same id gets null.
list_t *hlrlookup_get_respq(const char *id, int len) {
    if (id == nullptr || len <= 0) return nullptr;
    std::lock_guard<std::mutex> g(hlrlock);
    return take_locked(std::string(id, static_cast<size_t>(len)));
}

// Brings a delivery report to the request waiting for it, matched by the message id the report
// carries. A report without an id is ignored. qedlr is only read and stays the caller's.
void hlrlookup_reply(connectorchild_t *cc, QE *qedlr) {
    if (qedlr == nullptr) return;
    int idlen = 0;
    const char *id = qe_option_get2(qedlr, QSP_KW_MESSAGEIDIN, &idlen);
    if (id == nullptr || idlen <= 0) return;
    qsp_oh_t *reply = qsp_options_alloc(8);
    qsp_option_addint(reply, QSP_KW_STATUS,
                      qe_option_getint(qedlr, QSP_KW_STATUS, QSP_STATUS_UNKNOWN));
    const char *reason = qe_option_get(qedlr, QSP_KW_REASONTEXT);
    // The reason text starts with its number: atoi turns "61 barred" into 61, and text without a
    // leading number into 0.
    qsp_option_addint(reply, QSP_KW_REASON, reason != nullptr ? atoi(reason) : 0);
    // Only options the report really has are copied, because the answer builders decide by their
    // presence which groups to write.
    for (int key : {QSP_KW_MCC, QSP_KW_MNC, QSP_KW_MSC, QSP_KW_IMSI}) {
        int len = 0;
        const char *v = qe_option_get2(qedlr, key, &len);
        if (v != nullptr) qsp_option_add2(reply, key, v, len);
    }
    const std::string key(id, static_cast<size_t>(idlen));
    // Read out before the insertion, as the log line at the end needs them and the reply may have
    // been freed by the request by then.
    const int status = qsp_oh_getint(reply, QSP_KW_STATUS, 0);
    const int reasonno = qsp_oh_getint(reply, QSP_KW_REASON, 0);
    std::unique_lock<std::mutex> g(hlrlock);
    list_t *l = take_locked(key);
    if (l == nullptr) {
        // The lock is released before logging, so that writing the line does not hold up other
        // lookups.
        g.unlock();
        xlog(XLOG_HTTP | XLOG_INFO, T::MSG_NO_WAITER, "hlrlookup_reply", key.c_str());
        qsp_options_free(reply);
        return;
    }
    // Appended under hlrlock: the request destroys its list only after it
    // found its entry gone under the same lock. The reply is the request's
    // from here on.
    list_insertx(l, reply);
    g.unlock();
    xlog(LOGC | XLOG_DEBUG, T::MSG_ANSWER, "hlrlookup_reply", nameno(cc), key.c_str(), status,
         reasonno);
}

// Unlike hlrlookup_reply this takes over qedlr and frees it, whether or not a request was waiting.
void hlrlookup_reply_hook(QE *qedlr) {
    hlrlookup_reply(nullptr, qedlr);
    qe_free(qedlr);
}

// Codes outside 1 to 8 get a common text, so the result is never a missing string.
const char *hlrlookup_errtext(int code) {
    switch (code) {
        case 1:
            return T::ERR_1;
        case 2:
            return T::ERR_2;
        case 3:
            return T::ERR_3;
        case 4:
            return T::ERR_4;
        case 5:
            return T::ERR_5;
        case 6:
            return T::ERR_6;
        case 7:
            return T::ERR_7;
        case 8:
            return T::ERR_8;
        default:
            return T::ERR_OTHER;
    }
}

void http_hlrlookup_set_error_json(http_request_t *req, int code) {
    vbuf_t *out = &req->statustext;
    vbuf_append(out, T::JSON_OPEN);
    vbuf_append(out, T::JSON_ERROR);
    vbuf_append(out, T::JSON_ERRORCODE);
    vbuf_appendint(out, code);
    vbuf_appendbyte(out, '"');
    vbuf_append(out, T::JSON_ERRTEXT);
    vbuf_append(out, hlrlookup_errtext(code));
    vbuf_appendbyte(out, '"');
    vbuf_append(out, T::JSON_GROUP_END);
    vbuf_append(out, T::JSON_END);
}

void http_hlrlookup_set_error_xml(http_request_t *req, int code) {
    vbuf_t *out = &req->statustext;
    vbuf_append(out, T::XML_ERROR);
    vbuf_append(out, T::XML_ERRORCODE);
    vbuf_appendint(out, code);
    vbuf_append(out, T::XML_ERRORCODE_END);
    vbuf_append(out, T::XML_ERRTEXT);
    vbuf_append(out, hlrlookup_errtext(code));
    vbuf_append(out, T::XML_ERRTEXT_END);
    vbuf_append(out, T::XML_ERROR_END);
}

void http_hlrlookup_set_error_text(http_request_t *, int) {}

// Appends to the status text without emptying it first, unlike answer_success. For types other
// than JSON and XML nothing is written.
void http_hlrlookup_set_error(http_request_t *req, int code) {
    if (req == nullptr) return;
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON)
        http_hlrlookup_set_error_json(req, code);
    else if (req->response_contenttype == HTTP_CONTENTTYPE_XML)
        http_hlrlookup_set_error_xml(req, code);
    else
        http_hlrlookup_set_error_text(req, code);
}

// Runs one lookup from parameters to answer in the connection's thread, which blocks while the
// report is awaited. Each outcome from the parameter check on is passed to answer_success or
// http_hlrlookup_set_error, which put it into the status text.
void http_exec_hlrlookup(http_request_t *req) {
    if (req == nullptr || req->cc == nullptr) return;
    connectorchild_t *cc = req->cc;
    hlr_init();
    // 1. ROUTE is judged by the login the connection already has.
    const bool route_ok = (connector_getflags(cc->connector, 0) & CONNECTOR_F0_ALLOWROUTE) != 0 ||
                          connector_havepermission(cc, PERM_ROUTE) != 0;
    postdata_t *pd = http_request_parse_postdata(cc, req);
    lookup_params_t p;
    if (pd != nullptr) read_params(pd, route_ok, &p);
    // 2.
    if (pd == nullptr || p.msisdn.empty()) {
        postdata_free(pd);
        http_hlrlookup_set_error(req, HLR_ERR_UNKNOWN_SUBSCRIBER);
        return;
    }
    // 3.
    char *authorised = nullptr;
    // The credentials come from the parameters, so pd can be released only after this call. A
    // result other than 0 is a refusal, and missing credit is told apart from wrong credentials.
    const int login =
        http_authorize(cc, req, vbuf_tostring(&pd->username), vbuf_tostring(&pd->password),
                       vbuf_tostring(&pd->impersonated), &authorised, T::CREDIT_COLUMN);
    postdata_free(pd);
    if (login != 0) {
        zuv_free(authorised);
        http_hlrlookup_set_error(
            req, login == ACCESS_CREDIT_INSUFFICIENT ? HLR_ERR_NO_CREDITS : HLR_ERR_CREDENTIALS);
        return;
    }
    zuv_free(req->username);
    // The request takes over the allocated name; it must not be freed here again.
    req->username = authorised;
    // 4.
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_HLR_LOOKUP);
    // The result of a lookup arrives as a delivery report, so one has to be requested or nothing
    // would ever answer the wait.
    qe_option_replaceint(qe, QSP_KW_DLR, 1);
    qe_option_replaceint(qe, QSP_KW_VP, LOOKUP_VP);
    if (p.have_route) qe_option_replace(qe, QSP_KW_ROUTE, p.route.c_str());
    if (connector_setaddresses(cc, qe, nullptr, p.msisdn.c_str(), nullptr) != 0) {
        // A number the connector's rules refuse never reaches a provider.
        qe_free(qe);
        http_hlrlookup_set_error(req, HLR_ERR_INVALID_MSISDN);
        return;
    }
    if (req->username != nullptr && *req->username != '\0')
        qe_option_replace(qe, QSP_KW_USERNAME, req->username);
    // 5. The id is drawn and registered first, then the intake runs without
    // hlrlock: a report that comes back at once finds the registration, and
    // a slow intake holds up nobody else's lookup.
    qe_db_getid(qe);
    // A copy of the id, because qe is not used again once the intake has been given it, while the
    // id is still needed for the log line and the map.
    const std::string id = qe_id_s(qe);
    list_t *l = list_create(LISTTYPE_LL, nullptr, reply_free);
    hlrlookup_register(id.c_str(), l);
    qeid_t given{};
    const int rc = connector_handle_received(cc, qe, &given, nullptr);
    qsp_oh_t *reply = nullptr;
    // A refused entry skips the wait. Unless a report has come in all the same, the request then
    // ends with the timeout error.
    if (rc != 0) {
        xlog(LOGC | XLOG_INFO, T::MSG_REFUSED, "http_exec_hlrlookup", nameno(cc), id.c_str(),
             p.msisdn.c_str(), rc);
    } else {
        // 6.
        reply = wait_reply(req->ct, l);
    }
    // 7. Once the entry is out of the map no report can reach the list.
    if (reply == nullptr) {
        std::lock_guard<std::mutex> g(hlrlock);
        take_locked(id);
        // A report may arrive just after the wait has given up and before the lock is taken. Its
        // reply is then already in the list, and picking it up here turns a timeout into a proper
        // answer.
        reply = static_cast<qsp_oh_t *>(list_extractfirst(l));
    }
    // 8.
    list_destroy(l);
    // 9.
    if (reply == nullptr) {
        http_hlrlookup_set_error(req, HLR_ERR_TIMEOUT);
        return;
    }
    // A reply without a status counts as unknown, which error_of turns into the general lookup
    // failure.
    const int status = qsp_oh_getint(reply, QSP_KW_STATUS, QSP_STATUS_UNKNOWN);
    if (status == QSP_STATUS_DELIVERED)
        answer_success(req, p.msisdn, reply);
    else
        http_hlrlookup_set_error(req, error_of(status, qsp_oh_getint(reply, QSP_KW_REASON, 0)));
    qsp_options_free(reply);
}

}  // extern "C"
