// server: the HTTP API server of incoming HTTP connectors. See server.h.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connaddr.h"
#include "core/connector/connlog.h"
#include "core/connector/connplugin.h"
#include "core/send/connector_send.h"
#include "core/queue/answerhold.h"
#include "core/connector/connutil.h"
#include "core/route/intake.h"
#include "core/connector/plugintype.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/route/routing.h"
#include "core/client/submit.h"
#include "core/user/usersession.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "http/admin.h"
#include "http/hlrlookup.h"
#include "http/http.h"
#include "http/postdata.h"
#include "message/qe.h"
#include "policy/accesstype.h"
#include "sessions/sessions.h"
#include "store/qestore.h"
#include "store/qestore_group.h"

extern "C" {
http_server_timing_t http_server_timing = {300, 50};
}

namespace {

namespace T = http_api_text;

constexpr int LOGC = XLOG_CONNECTOR;
// Rights of the user's permission mask read here.
constexpr int PERM_ROUTE = 0x80000;
constexpr int PERM_XUSERNAME = 0x400;
constexpr int PERM_QPRIORITY = 0x800;
// Connector flag bits read here (word, bit).
constexpr int F0_FORCECLOSE = 0x40000;
constexpr int F0_ALLOWROUTE = CONNECTOR_F0_ALLOWROUTE;
constexpr int F0_REJECT_EMPTY = 0x8000000;
constexpr int F1_CUSTOM_IN = CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN;
constexpr int F1_INJECT_DLR = CONNECTOR_F1_ALLOW_INJECT_DLR;
constexpr int F2_ALLOW_QPRIORITY = 0x40;
// Longest UDH parameter, in hexadecimal digits.
constexpr int UDH_HEX_MAX = 512;
// Room of the reply body per destination.
constexpr int REPLY_BYTES_PER_DEST = 20;
// Bytes a character of a part may take in MESSAGE as given: hex takes two
// for an octet, UTF-8 at most two for a GSM character and three for a UCS-2
// one (a part holds fewer of those).
constexpr long TEXT_BYTES_PER_CHAR = 2;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
    const char *data() const { return vbuf_notnull(&vb); }
    int size() const { return vbuf_length(&vb); }
    void clear() { vbuf_truncatehead(&vb, vbuf_length(&vb)); }
};

void append_xml_escaped(vbuf_t *out, const char *s, int len) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '<':
                vbuf_append(out, "&lt;");
                break;
            case '>':
                vbuf_append(out, "&gt;");
                break;
            case '&':
                vbuf_append(out, "&amp;");
                break;
            case '"':
                vbuf_append(out, "&quot;");
                break;
            case '\'':
                vbuf_append(out, "&apos;");
                break;
            default:
                if (c < 32 || c > 127) {
                    vbuf_append(out, "&#x");
                    if (c >= 16) vbuf_appendbyte(out, digits[c >> 4]);
                    vbuf_appendbyte(out, digits[c & 0xF]);
                    vbuf_appendbyte(out, ';');
                } else {
                    vbuf_appendbyte(out, c);
                }
        }
    }
}

void set_status(http_request_t *req, int status) {
    req->status = status;
}

bool json_or_xml(const http_request_t *req) {
    return req->response_contenttype == HTTP_CONTENTTYPE_JSON ||
           req->response_contenttype == HTTP_CONTENTTYPE_XML;
}

// "Receiver (DESTADDR) <dest> not allowed, rejected" and its sender twin.
void record_refused(http_request_t *req, int code, const char *head, const vbuf_t *addr) {
    http_request_set_response(req, nullptr, code, head, addr, T::NOT_ALLOWED_TAIL);
}

// What a request's parameters set besides the entry's options.
struct walk_t {
    int ton[2] = {-1, -1};  // source, destination
    int npi[2] = {-1, -1};
    int vp = CONNECTOR_VP_NONE;
    int dlr = -1;
    int dcs = -1;
    int charcode = 0;
    bool udhi = false;
};

// The request-wide state of "/bin/send".
struct send_t {
    http_request_t *req;
    connectorchild_t *cc;
    connector_t *connector;
    int flags[3] = {0, 0, 0};
    int msgtype = QSP_MSGTYPE_NORMAL;
    // A result the before_receive plug-ins recorded for the destination in
    // hand; the destination's step does not record another.
    bool recorded = false;
};
thread_local send_t *t_send = nullptr;

// One destination's "OK" whose entry the store is still syncing: the reply
// waits for it, and a save that fails turns the block into a refusal.
struct held_t {
    int result = 0;
    // Listed once this many of the store's completion passes ended (0: at
    // once): entries saved by the store's thread are listed together at the
    // end of the pass.
    uint64_t listed_at = 0;
    size_t text_at = 0, text_len = 0;      // its block in the plain text reply
    http_response_part_t *part = nullptr;  // or its part of a JSON or XML reply
};

// The saves of a connection's requests: the intake leaves a new entry's save
// to the store's group and the request goes on to its next destination, so
// that every destination of a request and the requests of the other
// connections that arrive meanwhile share one sync. The reply is written by
// the connection's own thread once every save of the request has ended and
// its entry is listed, as it was when the save blocked.
struct conn_hold_t {
    answer_hold_t *hold;
    std::mutex m;  // guards passed; a leaf
    std::condition_variable fence;
    bool passed = false;
    // The request's held results; a deque, since the store's threads hold
    // pointers to them while more are added.
    std::deque<held_t> held;
};
// The hold of the connection the thread serves; null where requests are
// served without one (their saves block as ever).
thread_local conn_hold_t *t_conn = nullptr;

// The store's completion passes that have ended, each after the entries it
// saved were listed; waiters for a count wait on passes_cv.
std::mutex passes_m;  // guards the waits on passes_cv; a leaf
std::condition_variable passes_cv;
std::atomic<uint64_t> passes{0};
std::atomic<void (*)(void)> passes_before{nullptr};  // the queues' listing
std::atomic<bool> passes_counted{false};
// Fences passed on the store's thread in its current pass: signalled at
// its end, once the entries before them are listed.
thread_local std::vector<conn_hold_t *> t_fences;

void signal_fence(conn_hold_t *c) {
    std::lock_guard<std::mutex> lk(c->m);
    c->passed = true;
    // Under the lock: the waiter may go on, and end the connection, the
    // moment it sees the flag.
    c->fence.notify_one();
}

// Runs at the end of each of the store's completion passes, after the
// queues listed what the pass saved.
void pass_ended() {
    if (auto listing = passes_before.load()) listing();
    {
        std::lock_guard<std::mutex> lk(passes_m);
        passes.fetch_add(1);
    }
    passes_cv.notify_all();
    for (conn_hold_t *c : t_fences) signal_fence(c);
    t_fences.clear();
}

// Counts the passes from before the first save left to the store: a pass
// that ended before the count began would leave its saves' waiters
// unwoken. The queues' listing is installed first, and runs first.
void count_passes() {
    if (passes_counted.load()) return;
    std::lock_guard<std::mutex> lk(passes_m);
    if (passes_counted.load()) return;
    connector_listen_saved_groups();
    passes_before.store(qe_group_after_completions.load());
    qe_group_after_completions.store(pass_ended);
    passes_counted.store(true);
}

// The store's completion for a held destination (on its thread, within a
// completion pass, or on ours when the save had ended already).
void held_saved(connectorchild_t *, void *answer, int result) {
    auto *h = static_cast<held_t *>(answer);
    h->result = result;
    // Only the connection's thread has t_conn set: elsewhere, this is the
    // store's thread in a pass that lists the entry at its end.
    if (t_conn == nullptr) h->listed_at = passes.load() + 1;
}

// The slot behind a request's destinations is handed on only after each of
// theirs was.
void fence_passed(connectorchild_t *, void *answer, int) {
    auto *c = static_cast<conn_hold_t *>(answer);
    if (t_conn != c)
        t_fences.push_back(c);
    else
        signal_fence(c);
}

// Waits for the request's held saves and turns the block of each that
// failed into the refusal a failed save gets without a hold.
void held_finish(http_request_t *req, conn_hold_t *c);

// Step 8 for one parameter: 0, or -1 after the refusal was recorded.
int take_parameter(send_t *s, QE *qe, const pdentry_t *e, walk_t *w) {
    http_request_t *req = s->req;
    const char *v = vbuf_notnull(&e->value);
    const int len = vbuf_length(&e->value);
    const bool allowroute = (s->flags[0] & F0_ALLOWROUTE) != 0;
    if (e->key == nullptr) {
        const char *name = e->keyname != nullptr ? e->keyname : "";
        char *end = nullptr;
        const long n = strtol(name, &end, 10);
        if (end != name && *end == '\0' && n >= 1 && n <= QSP_KEYWORD_MAX) {
            qe_option_add2(qe, static_cast<int>(n), v, len);
        } else if ((s->flags[1] & F1_CUSTOM_IN) != 0) {
            xlog(LOGC | XLOG_DEBUG, T::MSG_CUSTOM_OPTION, name);
            qe_option_add_custom(qe, name, static_cast<int>(strlen(name)), v, len);
        } else {
            xlog(LOGC | XLOG_DEBUG, T::MSG_INVALID_KEY, name);
        }
        return 0;
    }
    switch (e->key->key) {
        case QSP_KW_SOURCEADDR:
        case QSP_KW_DESTADDR:
        case QSP_KW_ORIGIN:
            return 0;
        case QSP_KW_SOURCEADDRTON:
            w->ton[0] = vbuf_atoi(&e->value, -1);
            return 0;
        case QSP_KW_SOURCEADDRNPI:
            w->npi[0] = vbuf_atoi(&e->value, -1);
            return 0;
        case QSP_KW_DESTADDRTON:
            w->ton[1] = vbuf_atoi(&e->value, -1);
            return 0;
        case QSP_KW_DESTADDRNPI:
            w->npi[1] = vbuf_atoi(&e->value, -1);
            return 0;
        case QSP_KW_UDH: {
            if (len > UDH_HEX_MAX) {
                http_request_set_response(req, nullptr, SUBMIT_BAD_UDH, T::UDH_TOO_LARGE, nullptr,
                                          nullptr);
                return -1;
            }
            Vbuf bytes, udh;
            bool ok = hex_decode_strict(v, len, &bytes.vb) && bytes.size() > 0;
            if (ok) {
                const auto first = static_cast<unsigned char>(bytes.data()[0]);
                if (first != bytes.size() - 1) {
                    // No length byte given: it is put in front.
                    ok = bytes.size() <= 255;
                    vbuf_appendbyte(&udh.vb, bytes.size());
                }
                vbuf_appendbuf(&udh.vb, &bytes.vb);
            }
            if (!ok || qe_take_udh(qe, udh.data(), udh.size(), 1) == 0) {
                http_request_set_response(req, nullptr, SUBMIT_BAD_UDH, T::UDH_INCONSISTENT_HEAD,
                                          &e->value, nullptr);
                return -1;
            }
            return 0;
        }
        case QSP_KW_VP:
            w->vp = vbuf_atoi(&e->value, CONNECTOR_VP_NONE);
            return 0;
        case QSP_KW_DLR:
            w->dlr = vbuf_atoi(&e->value, -1);
            return 0;
        case QSP_KW_DELTIME: {
            const int n = vbuf_atoi(&e->value, 0);
            if (n > 0) qe_option_replacetime(qe, QSP_KW_DELTIME, xgetsecs2("http_exec_send") + n);
            return 0;
        }
        case QSP_KW_CHARCODE:
            w->charcode = charcode_parse(v);
            return 0;
        case QSP_KW_ROUTE:
        case QSP_KW_ROUTEDLR:
            if (allowroute || connector_havepermission(s->cc, PERM_ROUTE))
                qe_option_replace2(qe, e->key->key, v, len);
            return 0;
        case QSP_KW_STATUS:
            if (s->msgtype == QSP_MSGTYPE_DLR) qe_option_replace2(qe, QSP_KW_STATUS, v, len);
            return 0;
        case QSP_KW_DLRADDRESS:
            qe_option_replace2(qe, QSP_KW_DLRADDRESS, v, len);
            if (w->dlr == -1) w->dlr = 1;
            return 0;
        case QSP_KW_UDHI:
            w->udhi = vbuf_atoi(&e->value, 0) == 1;
            return 0;
        case QSP_KW_DCS:
            w->dcs = vbuf_atoi(&e->value, -1);
            return 0;
        case QSP_KW_QPRIORITY:
            if ((s->flags[2] & F2_ALLOW_QPRIORITY) != 0 ||
                connector_havepermission(s->cc, PERM_QPRIORITY))
                qe_option_replace2(qe, QSP_KW_QPRIORITY, v, len);
            return 0;
        case QSP_KW_XUSERNAME:
            if (allowroute || connector_havepermission(s->cc, PERM_XUSERNAME))
                qe_option_replace2(qe, QSP_KW_XUSERNAME, v, len);
            return 0;
        case QSP_KW_XSER_EXTRA: {
            Vbuf bytes;
            if (hex_decode_strict(v, len, &bytes.vb))
                qe_option_add2(qe, QSP_KW_XSER_EXTRA, bytes.data(), bytes.size());
            return 0;
        }
        case QSP_KW_HTTP_HEADERS:
            // A line break or NUL inside would add header lines of the
            // client's own to outgoing requests.
            if (memchr(v, '\r', len) != nullptr || memchr(v, '\n', len) != nullptr ||
                memchr(v, '\0', len) != nullptr) {
                // The refused value may carry the client's credentials for
                // the provider: masked before it is shown.
                Vbuf plain, shown;
                vbuf_append2(&plain.vb, v, len);
                http_mask_secrets(&plain.vb);
                vbuf_appendhex2(&shown.vb, plain.data(), plain.size());
                xlog(LOGC | XLOG_WARNING, T::MSG_BAD_HEADERS, shown.data());
                return 0;
            }
            qe_option_add2(qe, QSP_KW_HTTP_HEADERS, v, len);
            return 0;
        case QSP_KW_THROTTLING_ROUTE:
            // Chosen by the throttles; a client must not pick its own.
            return 0;
        default:
            break;
    }
    if (!qsp_issystemkwh(e->key)) qe_option_add2(qe, e->key->key, v, len);
    return 0;
}

// Step 12: the message text into the entry. 0, or -1 after the refusal was
// recorded.
int take_text(send_t *s, QE *qe, postdata_t *pd, const walk_t &w, int charcode) {
    if (vbuf_length(&pd->message) == 0) return 0;
    const char *bytes = vbuf_notnull(&pd->message);
    int len = vbuf_length(&pd->message);
    Vbuf decoded;
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) {
        if (!hex_decode_strict(bytes, len, &decoded.vb) || decoded.size() == 0) {
            xlog(LOGC | XLOG_WARNING, T::MSG_INVALID_DATA);
            http_request_set_response(s->req, nullptr, SUBMIT_BAD_CONTENT, T::INVALID_DATA, nullptr,
                                      nullptr);
            return -1;
        }
        bytes = decoded.data();
        len = decoded.size();
    }
    int skip = 0;
    if (w.udhi) {
        skip = qe_take_udh(qe, bytes, len, 0);
        if (skip == 0) {
            http_request_set_response(s->req, nullptr, SUBMIT_BAD_UDH, T::UDH_INCONSISTENT, nullptr,
                                      nullptr);
            return -1;
        }
    }
    connector_formatmessage_in(s->cc, qe, bytes + skip, len - skip);
    return 0;
}

// A delivery report a client injects: matched against the records of the
// messages that user sent (any, for an administrator).
void inject_report(connectorchild_t *cc, QE *qe) {
    if (qe_option_get(qe, QSP_KW_ORIGID) == nullptr) {
        int len = 0;
        if (const char *id = qe_option_get2(qe, QSP_KW_DLRID, &len))
            qe_option_replace2(qe, QSP_KW_ORIGID, id, len);
    }
    inject_dlr(cc, qe, qe_option_getint(qe, QSP_KW_BUFFEREDSTATUS, -1), nullptr);
    qe_free(qe);
}

// The longest MESSAGE a request may give: no connector sends more than
// QE_MAX_PDUS parts of a message, and a part holds MESSAGELENGTH characters
// at most (the connector's own setting, 160 unless set).
long text_max_bytes(connector_t *connector) {
    long messagelength = 160;
    {
        connector_settings_ref cs(connector);
        if (cs && cs->messagelength > 0) messagelength = cs->messagelength;
    }
    return static_cast<long>(QE_MAX_PDUS) * messagelength * TEXT_BYTES_PER_CHAR;
}

// The text of a URL for the logs, secrets masked.
std::string masked_url(const http_request_t *req) {
    Vbuf shown;
    vbuf_appendbuf(&shown.vb, &req->url);
    http_mask_secrets(&shown.vb);
    return shown.data();
}

}  // namespace

extern "C" {

// --- recording and building the reply ---------------------------------------------

void http_request_set_response(http_request_t *req, const char *id, int status, const char *message,
                               const vbuf_t *message2, const char *message3) {
    if (req == nullptr) return;
    Vbuf text;
    if (message != nullptr) vbuf_append(&text.vb, message);
    if (message2 != nullptr) vbuf_appendbuf(&text.vb, message2);
    if (message3 != nullptr) vbuf_append(&text.vb, message3);
    xlog(XLOG_DEBUG, T::MSG_RESPONSE, req->response_contenttype, id != nullptr ? id : "", status,
         text.data());
    if (json_or_xml(req)) {
        http_response_part_t *part = http_response_part_create();
        part->status = status;
        if (id != nullptr) vbuf_append(&part->id, id);
        vbuf_appendbuf(&part->text, &text.vb);
        if (req->response_parts == nullptr)
            req->response_parts = pbuf_create(4, 0, http_response_part_free);
        pbuf_append(req->response_parts, part);
        return;
    }
    vbuf_append(&req->statustext, id != nullptr ? id : "-1");
    vbuf_appendbyte(&req->statustext, '\n');
    vbuf_appendint(&req->statustext, status);
    vbuf_appendbyte(&req->statustext, '\n');
    vbuf_appendbuf(&req->statustext, &text.vb);
    vbuf_append(&req->statustext, "\r\n");
}

void http_request_build_response(http_request_t *req) {
    if (req == nullptr || vbuf_length(&req->statustext) > 0 || !json_or_xml(req)) return;
    Vbuf balance;
    if (req->cc != nullptr) access_get_charge_balance(req->cc, &balance.vb, nullptr, req->username);
    xlog(XLOG_DEBUG, T::MSG_BALANCE, balance.data());
    vbuf_t *out = &req->statustext;
    const int n = pbuf_size(req->response_parts);
    // Room for every part at once: a buffer grows by a fixed unit, so a reply
    // for thousands of destinations would otherwise be copied thousands of
    // times while it is built.
    size_t room = 256;
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
        room += 96 + static_cast<size_t>(vbuf_length(&p->id)) + vbuf_length(&p->text);
    }
    vbuf_ensure(out, static_cast<unsigned>(std::min<size_t>(room, 1u << 30)));
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON) {
        vbuf_append(out, T::JSON_OPEN);
        for (int i = 0; i < n; i++) {
            auto *p = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
            vbuf_append(out, T::JSON_STATUS);
            vbuf_appendint(out, p->status);
            vbuf_appendbyte(out, '"');
            if (vbuf_length(&p->id) > 0) {
                vbuf_append(out, T::JSON_MSGID);
                vbuf_append_vbuf_json(out, &p->id);
                vbuf_appendbyte(out, '"');
            }
            if (vbuf_length(&p->text) > 0) {
                vbuf_append(out, T::JSON_TEXT);
                vbuf_append_vbuf_json(out, &p->text);
                vbuf_appendbyte(out, '"');
            }
            vbuf_append(out, T::JSON_RESULT_END);
        }
        if (n > 0) vbuf_chop(out, ',');
        vbuf_append(out, T::JSON_CLOSE);
        if (balance.size() > 0) {
            vbuf_append(out, T::JSON_BALANCE);
            vbuf_append_vbuf_json(out, &balance.vb);
            vbuf_appendbyte(out, '"');
        }
        vbuf_append(out, T::JSON_END);
        return;
    }
    vbuf_append(out, T::XML_OPEN);
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
        vbuf_append(out, T::XML_RESULT);
        vbuf_append(out, T::XML_STATUS);
        vbuf_appendint(out, p->status);
        vbuf_append(out, T::XML_STATUS_END);
        if (vbuf_length(&p->id) > 0) {
            vbuf_append(out, T::XML_MSGID);
            append_xml_escaped(out, vbuf_notnull(&p->id), vbuf_length(&p->id));
            vbuf_append(out, T::XML_MSGID_END);
        }
        if (vbuf_length(&p->text) > 0) {
            vbuf_append(out, T::XML_TEXT);
            append_xml_escaped(out, vbuf_notnull(&p->text), vbuf_length(&p->text));
            vbuf_append(out, T::XML_TEXT_END);
        }
        vbuf_append(out, T::XML_RESULT_END);
    }
    vbuf_append(out, T::XML_RESULTS_END);
    if (balance.size() > 0) {
        vbuf_append(out, T::XML_BALANCE);
        append_xml_escaped(out, balance.data(), balance.size());
        vbuf_append(out, T::XML_BALANCE_END);
    }
    vbuf_append(out, T::XML_END);
}

// --- one destination ---------------------------------------------------------------

int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req) {
    pluginresponse_t *response = nullptr;
    int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response);
    if (rc != 0) {
        // A failure without a code of its own is answered as the gateway's
        // temporary refusal: 1 is no result code.
        if (rc < 0) rc = response != nullptr && response->errorcode > 0 ? response->errorcode : 17;
        const vbuf_t *msg = response != nullptr ? response->errormessage : nullptr;
        if (msg != nullptr && vbuf_length(msg) > 0)
            http_request_set_response(req, nullptr, rc, T::PLUGIN_FAILED_HEAD, msg, nullptr);
        else
            http_request_set_response(req, nullptr, rc, T::PLUGIN_FAILED, nullptr, nullptr);
        if (t_send != nullptr) t_send->recorded = true;
        pluginresponse_free(response);
        qe_free(qe);
        return rc;
    }
    pluginresponse_free(response);
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL) == QSP_MSGTYPE_DLR) {
        if ((connector_getflags(cc->connector, 1) & F1_INJECT_DLR) == 0) {
            xlog(LOGC | XLOG_WARNING, T::MSG_INJECT_NOT_ALLOWED);
            http_request_set_response(req, nullptr, SUBMIT_NOT_ALLOWED, T::INJECT_NOT_ALLOWED,
                                      nullptr, nullptr);
            qe_free(qe);
            return 0;
        }
        inject_report(cc, qe);
        return 0;
    }
    qeid_t id{};
    conn_hold_t *c = t_conn;
    answer_slot_t *slot = c != nullptr ? answer_hold_slot(c->hold) : nullptr;
    if (slot == nullptr) {
        rc = connector_handle_received(cc, qe, &id, nullptr);
        if (rc == 0) http_request_set_response(req, id.s, 0, T::OK, nullptr, nullptr);
        return rc;
    }
    count_passes();
    answer_slot_enter(slot);
    rc = connector_handle_received(cc, qe, &id, nullptr);
    answer_slot_leave();
    if (answer_slot_deferred(slot) == 0) {
        // Saved (or refused) while we waited: nothing to hold.
        answer_hold_answer(slot, nullptr, nullptr);
        if (rc == 0) http_request_set_response(req, id.s, 0, T::OK, nullptr, nullptr);
        return rc;
    }
    held_t *h = &c->held.emplace_back();
    if (rc == 0) {
        // Answered "OK" now, in the order of the destinations; taken back if
        // the save fails.
        h->text_at = static_cast<size_t>(vbuf_length(&req->statustext));
        http_request_set_response(req, id.s, 0, T::OK, nullptr, nullptr);
        if (json_or_xml(req))
            h->part = static_cast<http_response_part_t *>(
                pbuf_getat(req->response_parts, pbuf_size(req->response_parts) - 1));
        else
            h->text_len = static_cast<size_t>(vbuf_length(&req->statustext)) - h->text_at;
    }
    answer_hold_answer(slot, h, held_saved);
    return rc;
}

int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int) {
    if (dupit) {
        qe = qe_duplicate(qe);
        if (qe == nullptr) return 17;
        qe_db_getid(qe);
    }
    Vbuf source, dest;
    vbuf_appendbuf(&source.vb, sourceaddr);
    vbuf_appendbuf(&dest.vb, destaddr);
    int rc = connector_setformattedaddresses(cc, qe, &source.vb, &dest.vb);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    // With PRE_SPLIT every PDU becomes an entry of its own, and the credit
    // check counts them all before any is taken in.
    pbuf_t *qes = pbuf_create(4, 4, PBUF_NOFREE);
    int event = 0;
    rc = connector_pre_split(cc, qe, &source.vb, &dest.vb, qes, &event);
    int taken = 0;
    if (rc == 0) {
        for (; taken < pbuf_size(qes); taken++) {
            rc = http_receive_one(cc, static_cast<QE *>(pbuf_getat(qes, taken)), req);
            if (rc != 0) {
                taken++;
                break;
            }
        }
    } else if (pbuf_size(qes) == 0) {
        qe_free(qe);
    }
    for (int i = taken; i < pbuf_size(qes); i++) qe_free(static_cast<QE *>(pbuf_getat(qes, i)));
    pbuf_free(qes);
    return rc;
}

// --- "/bin/send" -------------------------------------------------------------------

int http_exec_send(http_request_t *req) {
    connectorchild_t *cc = req->cc;
    // The admissions of the request's checks count its copies until each
    // is queued; a request refused on the way leaves none behind.
    const intake_admission_scope admission;
    connector_t *connector = cc->connector;
    send_t s{req, cc, connector};
    connector_get_all_flags(connector, s.flags);

    // 1
    if (connectors_totalqueuesizeexceeded(connector, req->ct)) {
        set_status(req, HTTP_STATUS_503_SERVERBUSY);
        http_request_set_response(req, nullptr, 17, T::SERVER_BUSY, nullptr, nullptr);
        return -1;
    }
    // 2
    postdata_t *pd = http_request_parse_postdata(cc, req);
    if (pd == nullptr) {
        http_request_set_response(req, nullptr, 2, T::MISSING_PARAMETERS, nullptr, nullptr);
        return -1;
    }
    struct Guard {
        postdata_t *pd;
        QE *qe = nullptr;
        ~Guard() {
            postdata_free(pd);
            if (qe != nullptr) qe_free(qe);
        }
    } guard{pd};
    // 3
    char *authorised = nullptr;
    const int login =
        http_authorize(cc, req, vbuf_tostring(&pd->username), vbuf_tostring(&pd->password),
                       vbuf_tostring(&pd->impersonated), &authorised, nullptr);
    if (login != 0) {
        zuv_free(authorised);
        if (login == ACCESS_CREDIT_INSUFFICIENT)
            http_request_set_response(req, nullptr, login, T::OUT_OF_CREDITS, nullptr, nullptr);
        else
            http_request_set_response(req, nullptr, login, T::LOGIN_FAILED, nullptr, nullptr);
        return -1;
    }
    zuv_free(req->username);
    req->username = authorised;
    // 4
    int msgtype = pd->msgtype;
    if (msgtype <= 0) {
        connector_settings_ref cs(connector);
        msgtype = cs && cs->default_msgtype > 0 ? cs->default_msgtype : QSP_MSGTYPE_NORMAL;
    }
    s.msgtype = msgtype;
    // 5
    Vbuf source;
    vbuf_appendbuf(&source.vb, &pd->sourceaddr);
    int forced = 0;
    if (connector_formatsource(cc, &source.vb, msgtype, &forced) != 0) {
        record_refused(req, CONNADDR_SOURCE_REFUSED, T::SENDER_HEAD, &pd->sourceaddr);
        return -1;
    }
    // 6
    const int ndests = pbuf_size(pd->dests);
    if (ndests == 0) {
        http_request_set_response(req, nullptr, CONNADDR_DEST_REFUSED, T::RECIPIENT_MISSING,
                                  nullptr, nullptr);
        return -1;
    }
    vbuf_ensurelen(&req->statustext, ndests * REPLY_BYTES_PER_DEST);
    pbuf_t *formatted =
        pbuf_create(ndests, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    struct FormattedGuard {
        pbuf_t *p;
        ~FormattedGuard() { pbuf_free(p); }
    } fguard{formatted};
    int refused = 0;
    for (int i = 0; i < ndests; i++) {
        vbuf_t *dest = vbuf_dup(static_cast<vbuf_t *>(pbuf_getat(pd->dests, i)));
        if (connector_formatdest(cc, dest, msgtype) != 0) {
            vbuf_destroy(dest);
            dest = nullptr;
            refused++;
        }
        pbuf_append(formatted, dest);
    }
    if (refused == ndests) {
        for (int i = 0; i < ndests; i++)
            record_refused(req, CONNADDR_DEST_REFUSED, T::RECEIVER_HEAD,
                           static_cast<vbuf_t *>(pbuf_getat(pd->dests, i)));
        return -1;
    }
    // 7
    QE *qe = connector_createqe(cc);
    guard.qe = qe;
    if (req->remote_host != nullptr && *req->remote_host != '\0')
        qe_option_replace(qe, QSP_KW_REMOTEIP, req->remote_host);
    if (req->remote_port != nullptr && *req->remote_port != '\0')
        qe_option_replace(qe, QSP_KW_REMOTEPORT, req->remote_port);
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, msgtype);
    if (req->username != nullptr && *req->username != '\0')
        qe_option_replace(qe, QSP_KW_USERNAME, req->username);
    // 8
    walk_t w;
    w.charcode = req->charset > 0 ? req->charset : 0;
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto *e = static_cast<const pdentry_t *>(pbuf_getat(pd->entries, i));
        if (e != nullptr && take_parameter(&s, qe, e, &w) != 0) return -1;
    }
    // 9
    if (w.charcode > 0) qe_option_replaceint(qe, QSP_KW_CHARCODE, w.charcode);
    if (w.dlr >= 0) qe_option_replaceint(qe, QSP_KW_DLR, w.dlr);
    // 10
    if (vbuf_length(&pd->message) == 0 && (s.flags[0] & F0_REJECT_EMPTY) != 0) {
        http_request_set_response(req, nullptr, SUBMIT_BAD_CONTENT, T::EMPTY_BODY, nullptr,
                                  nullptr);
        return -1;
    }
    // A text no connector could send whole would only be copied to every
    // destination to be cut or refused later.
    if (const long most = text_max_bytes(connector); vbuf_length(&pd->message) > most) {
        xlog(LOGC | XLOG_WARNING, T::MSG_TEXT_TOO_LONG, vbuf_length(&pd->message), most);
        http_request_set_response(req, nullptr, SEND_ERR_TOO_LONG, T::TEXT_TOO_LONG, nullptr,
                                  nullptr);
        return -1;
    }
    // 11
    connector_setaddrton(connector, qe, 0, 0, forced ? -1 : w.ton[0]);
    connector_setaddrnpi(connector, qe, 0, 0, forced ? -1 : w.npi[0]);
    connector_setaddrton(connector, qe, 1, 0, w.ton[1]);
    connector_setaddrnpi(connector, qe, 1, 0, w.npi[1]);
    connector_checkvp(cc, qe, w.vp);
    if (w.dcs >= 0) qe_parsedcs(qe, w.dcs);
    const int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, 0);
    // 12
    if (take_text(&s, qe, pd, w, charcode) != 0) return -1;
    // Every destination the formatting kept gets a whole copy of the entry.
    const int copies = ndests - refused;
    if (intake_copies_fit(cc, qe, copies) != 0) {
        http_request_set_response(req, nullptr, SEND_ERR_TOO_LONG, T::TOO_MANY_COPIES, nullptr,
                                  nullptr);
        return -1;
    }
    // 13
    guard.qe = nullptr;
    send_t *outer = t_send;
    t_send = &s;
    int last = -1;
    int made = 0;
    bool busy = false;
    for (int i = ndests - 1; i >= 0; i--)
        if (pbuf_getat(formatted, i) != nullptr) {
            last = i;
            break;
        }
    for (int i = 0; i < ndests; i++) {
        auto *given = static_cast<vbuf_t *>(pbuf_getat(pd->dests, i));
        auto *dest = static_cast<vbuf_t *>(pbuf_getat(formatted, i));
        int rc = CONNADDR_DEST_REFUSED;
        s.recorded = false;
        // Once the queues are full, no destination after gets a copy. The
        // receive throttles' wait comes first, so that a stop that ends it
        // refuses this copy with the rest, as the soft limit's pause does.
        if (dest != nullptr && !busy) {
            throttle_control_cc(cc);
            busy = intake_copy_admitted(cc, made, copies) != 0;
        }
        if (dest != nullptr && busy) {
            set_status(req, HTTP_STATUS_503_SERVERBUSY);
            http_request_set_response(req, nullptr, 17, T::SERVER_BUSY, nullptr, nullptr);
            continue;
        }
        if (dest != nullptr) {
            if (i == last && made > 0) {
                // The copies drew their ids after the entry: it draws a new
                // one too, so ids ascend in the order of the destinations.
                qe->id_s[0] = '\0';
                qe->id_private = 0;
                qe_db_getid(qe);
            }
            rc = http_handle_received(cc, qe, &source.vb, dest, req, i != last,
                                      CONNECTOR_EVENT_RECEIVE);
            made++;
        }
        if (rc == 0) continue;
        set_status(req, rc == ACCESS_CREDIT_INSUFFICIENT ? HTTP_STATUS_402_PAYMENTREQUIRED
                                                         : HTTP_STATUS_500_INTERNALSERVERERROR);
        if (s.recorded) continue;
        if (rc == CONNADDR_DEST_REFUSED) {
            record_refused(req, rc, T::RECEIVER_HEAD, given);
        } else if (rc == CONNADDR_SOURCE_REFUSED) {
            record_refused(req, rc, T::SENDER_HEAD, &pd->sourceaddr);
        } else if (rc == ACCESS_CREDIT_INSUFFICIENT) {
            std::string ip;
            mutex_lock(cc->userlock);
            if (cc->remoteip != nullptr) ip = cc->remoteip;
            mutex_unlock(cc->userlock);
            xlog(LOGC | XLOG_ERROR, T::MSG_INVALID_CREDITS, req->username ? req->username : "",
                 ip.c_str());
            http_request_set_response(req, nullptr, rc, T::OUT_OF_CREDITS, nullptr, nullptr);
        } else {
            http_request_set_response(req, nullptr, rc, T::MESSAGE_REJECTED, nullptr, nullptr);
        }
    }
    // Every destination refused at formatting was counted; the entry went
    // to the last destination that was handed on, unless the queues filled
    // before it.
    if (busy) qe_free(qe);
    t_send = outer;
    if (t_conn != nullptr) held_finish(req, t_conn);
    return 0;
}

}  // extern "C"

namespace {

void held_finish(http_request_t *req, conn_hold_t *c) {
    if (c->held.empty()) return;
    answer_hold_answer(answer_hold_slot(c->hold), c, fence_passed);
    {
        std::unique_lock<std::mutex> lk(c->m);
        c->fence.wait(lk, [c] { return c->passed; });
        c->passed = false;
    }
    // A fence handed on here may follow entries the store's thread listed
    // only at the end of its pass.
    uint64_t listed_at = 0;
    for (const held_t &h : c->held) listed_at = std::max(listed_at, h.listed_at);
    if (listed_at > passes.load()) {
        std::unique_lock<std::mutex> lk(passes_m);
        passes_cv.wait(lk, [listed_at] { return passes.load() >= listed_at; });
    }
    // From the last block back, so that the offsets of those before it hold.
    for (auto it = c->held.rbegin(); it != c->held.rend(); ++it) {
        if (it->result == 0) continue;
        set_status(req, HTTP_STATUS_500_INTERNALSERVERERROR);
        if (http_response_part_t *p = it->part) {
            p->status = it->result;
            if (vbuf_length(&p->id) > 0) vbuf_truncatehead(&p->id, vbuf_length(&p->id));
            if (vbuf_length(&p->text) > 0) vbuf_truncatehead(&p->text, vbuf_length(&p->text));
            vbuf_append(&p->text, T::MESSAGE_REJECTED);
        } else if (it->text_len > 0) {
            vbuf_t *out = &req->statustext;
            const char *at = vbuf_notnull(out) + it->text_at;
            Vbuf tail;
            vbuf_append2(&tail.vb, at + it->text_len,
                         vbuf_length(out) - static_cast<int>(it->text_at + it->text_len));
            vbuf_truncateat(out, at);
            http_request_set_response(req, nullptr, it->result, T::MESSAGE_REJECTED, nullptr,
                                      nullptr);
            vbuf_appendbuf(out, &tail.vb);
        }
    }
    c->held.clear();
}

}  // namespace

extern "C" {

// --- dispatch ----------------------------------------------------------------------

int (*http_urlhandler_hook)(http_request_t *req) = nullptr;
int (*http_mms_hook)(http_request_t *req) = nullptr;

void http_process_request(http_request_t *req) {
    // The path runs up to the first "." or "?", the extension from "." up
    // to "?", the query after "?".
    std::string_view url(vbuf_notnull(&req->url), vbuf_length(&req->url));
    if (url.empty() || url[0] != '/') return;
    // The connector's URL handlers come first; what none takes is ours.
    if (http_urlhandler_hook != nullptr && http_urlhandler_hook(req) != 0) return;
    const size_t end = url.find_first_of(".?");
    std::string_view path = url.substr(0, end);
    std::string_view ext;
    if (end != std::string_view::npos && url[end] == '.') {
        const size_t q = url.find('?', end);
        ext =
            url.substr(end + 1, q == std::string_view::npos ? std::string_view::npos : q - end - 1);
        if (ext.empty()) return;
    }
    http_contenttype_t wanted = HTTP_CONTENTTYPE_NONE;
    if (ext == "json")
        wanted = HTTP_CONTENTTYPE_JSON;
    else if (ext == "xml")
        wanted = HTTP_CONTENTTYPE_XML;
    http_pdudump(req->cc, req, 1, 0);
    if (path == "/bin/send") {
        req->response_contenttype =
            wanted != HTTP_CONTENTTYPE_NONE ? wanted : HTTP_CONTENTTYPE_TEXT;
        set_status(req, HTTP_STATUS_200_OK);
        if (http_exec_send(req) == -1) req->forceclose = 1;
    } else if (path.substr(0, 7) == "/admin/") {
        const std::string rest(path.substr(6));
        http_exec_admin(req, rest.c_str(), wanted);
    } else if (path == "/hlrlookup") {
        req->response_contenttype = wanted != HTTP_CONTENTTYPE_NONE ? wanted : HTTP_CONTENTTYPE_XML;
        set_status(req, HTTP_STATUS_200_OK);
        http_exec_hlrlookup(req);
    }
}

void http_action(http_request_t *req) {
    set_status(req, HTTP_STATUS_404_NOTFOUND);
    const bool profiling = profiling_is_enabled() != 0;
    profiling_t prof;
    if (profiling) profiling_start(&prof);
    // Requests of the MMS connectors go to the MMS server.
    if (http_mms_hook == nullptr || http_mms_hook(req) == 0) http_process_request(req);
    http_request_build_response(req);
    if (http_send_response(req) < 0) req->forceclose = 1;
    if (profiling) {
        Vbuf text;
        vbuf_append(&text.vb, T::PROF_REQUEST);
        vbuf_append(&text.vb, masked_url(req).c_str());
        vbuf_append(&text.vb, T::PROF_RETURNING);
        vbuf_appendint(&text.vb, req->status);
        vbuf_append(&text.vb, T::PROF_ON);
        vbuf_append(&text.vb, nameno(req->cc));
        profiling_complete(&prof, &text.vb);
    }
}

int http_read_request_and_process(connectorthread_t *ct, deadline_t *) {
    connectorchild_t *cc = ct->cc;
    int timeout = 0;
    http_request_t *req = http_read_requestline(cc, &timeout);
    if (req == nullptr) return timeout ? 0 : -2;
    req->ct = ct;
    int rc = 0;
    if (req->nmethod == HTTP_METHOD_GET || req->nmethod == HTTP_METHOD_POST) {
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    }
    // The header is read for every method: the layer answers HEAD and
    // unknown methods itself (501) and closes, so no header line of theirs
    // is ever taken for a request line.
    deadline_t dl;
    deadline_init(http_server_timing.header_tenths, &dl);
    if (http_read_headers(req, &dl) != 0) {
        rc = -1;
    } else {
        deadline_init(http_server_timing.body_tenths, &dl);
        if (http_readbody(req, &dl, nullptr) != 0) {
            rc = -1;
        } else {
            ct_update2(ct, 0);
            cc->lastop = ct->now.monotonic.tv_sec;
            http_action(req);
        }
    }
    if (rc == 0 && (req->protocol == 10 || req->forceclose)) rc = -1;
    if (rc < 0) cc_wakeup(cc, CSM_EVENT_UNBIND);
    http_request_free(req);
    return rc;
}

void http_server(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct->flags |= CT_READER | CT_OUTGOING;
    conn_hold_t conn;
    conn.hold = answer_hold_create(cc);
    conn_hold_t *outer = t_conn;
    t_conn = &conn;
    for (;;) {
        int dobreak = 0;
        int docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        if (http_read_request_and_process(ct, nullptr) < 0) break;
        if ((connector_getflags(cc->connector, 0) & F0_FORCECLOSE) != 0) break;
    }
    t_conn = outer;
    answer_hold_free(conn.hold);
    xlog(LOGC | XLOG_DEBUG, T::MSG_CLOSED, "http_server", nameno(cc));
}

}  // extern "C"
