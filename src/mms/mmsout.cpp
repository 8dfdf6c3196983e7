// mmsout: the outgoing MMS connectors (see mmsout.h).
#include "mms/mmsout.h"
#include "mms/mms_priv.h"
#include "mms/mmsin.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/load/connload.h"
#include "core/connector/connplugin.h"
#include "core/receipt/dlr.h"
#include "core/connector/pdulog.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/route/trafficcc.h"
#include "core/user/usersession.h"
#include "foundation/log.h"
#include "foundation/rfc822.h"
#include "foundation/url.h"
#include "http/http.h"
#include "message/mimemail.h"
#include "message/mm7read.h"
#include "message/mm7write.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/wsp.h"
#include "sessions/sessions.h"

extern "C" {
// The first number is the wait for a reply in milliseconds, which mms_dosend splits into seconds
// and microseconds. The second is the pause after each message, where a negative value means that
// the connector's own msgdelay applies.
mms_timing_t mms_timing = {25000, -1};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int OP_SEND = 1;
// Used both by mms_serve for an entry type it does not handle and by mms_dosend for a protocol it
// cannot write.
constexpr int STATUS_INVALID_TYPE = 501;
constexpr int STATUS_WRITE_FAILED = 13;
// m-send-conf with Response-Status Ok, as the status of an accepted send.
constexpr int STATUS_MMS_OK = -MMS_STATUS_OK;

// Gives an empty string instead of null, because the result goes straight into %s of the log
// lines.
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Owns a vbuf for one scope, so every early return frees it. Copying is deleted because two
// holders would free the same buffer.
struct vbuf_holder {
    vbuf_t v;
    vbuf_holder() { vbuf_init0(&v); }
    ~vbuf_holder() { vbuf_freeptr(&v); }
    vbuf_holder(const vbuf_holder &) = delete;
    vbuf_holder &operator=(const vbuf_holder &) = delete;
    vbuf_t *get() { return &v; }
    const char *str() const { return vbuf_notnull(&v); }
};

// --- the MM1-to-EAIF switch ------------------------------------------------------------

// One flag per settings version of an MM1 connector. Keyed by the version's
// address: every build installs the driver on its new draft, which resets
// the flag of that address, so a rebuilt connector (or a later version that
// reuses a freed address) starts as MM1 again. Guards the map only; the
// flags themselves are atomics, never removed.
std::mutex eaif_lock;
std::unordered_map<const connector_settings_t *, std::unique_ptr<std::atomic<int>>> eaif_flags;

// Finds or creates the flag of a settings version. The atomic has its own heap allocation and is
// never erased, so callers may use the pointer after the lock is released, even while other
// threads add entries and the map rehashes.
std::atomic<int> *eaif_flag(const connector_settings_t *cs) {
    std::lock_guard<std::mutex> g(eaif_lock);
    auto &slot = eaif_flags[cs];
    if (!slot) slot = std::make_unique<std::atomic<int>>(0);
    return slot.get();
}

void eaif_reset(const connector_settings_t *cs) {
    eaif_flag(cs)->store(0);
}

// The protocol the version speaks now.
int effective_protocol(const connector_settings_t *cs) {
    // The switch is not written into the settings: cs->protocol stays MM1 and only this function
    // reports EAIF. Code that picks a wire format must therefore ask here, while code that needs
    // the configured protocol reads the field.
    if (cs == nullptr) return CONNPROTO_NONE;
    if (cs->protocol == CONNPROTO_MM1 && eaif_flag(cs)->load() != 0) return CONNPROTO_EAIF;
    return cs->protocol;
}

// Has to name the same protocols as the loop in mms_register; mms_install ignores a draft whose
// protocol is absent here.
bool is_mms_protocol(int p) {
    return p == CONNPROTO_MM1 || p == CONNPROTO_EAIF || p == CONNPROTO_MM7 || p == CONNPROTO_PAP ||
           p == CONNPROTO_CMGPAP;
}

// --- helpers ---------------------------------------------------------------------------

bool is_up(connectorchild_t *cc) {
    return connector_state_bound_or_connected(cc_getstate(cc)) != 0;
}

// A report address is fetched only when it is an HTTP URL: anything else
// (a mail address, a number) would send the request to a host nobody named.
bool is_http_url(const char *text) {
    return text != nullptr &&
           (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

// One status variable carries three kinds of value: an HTTP status, a 1000-range status out of an
// MM7 or PAP reply, or a negated MM1 Response-Status. The negative sign keeps the MM1 codes apart
// from the others, so a single switch can judge them all.
bool accepted(int status) {
    switch (status) {
        case 200:
        case 202:
        case 204:
        case 1000:
        case 1001:
        case STATUS_MMS_OK:
            return true;
        default:
            return false;
    }
}

// The value of an "Authorization" header line inside an HTTP_HEADERS text
// becomes "***"; other lines stay as they are.
std::string mask_header_lines(const char *p, int len) {
    std::string in(p, static_cast<size_t>(len)), out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t eol = in.find('\n', pos);
        // The line keeps its own newline, so joining the pieces gives back the input. A last line
        // without a newline runs to the end of the text.
        size_t end = eol == std::string::npos ? in.size() : eol + 1;
        std::string line = in.substr(pos, end - pos);
        size_t colon = line.find(':');
        const std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        if (colon != std::string::npos && rfc822_secret_field(name.c_str())) {
            // The line ending is noted before resize cuts it off together with the value, then put
            // back. "Authorization: Basic abc\r\n" becomes "Authorization: ***\r\n", and the next
            // header still starts on its own line.
            const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
            const bool lf = !crlf && !line.empty() && line.back() == '\n';
            line.resize(colon + 1);
            line += " ";
            line += mmsout_msg::MASKED;
            if (crlf) line += "\r\n";
            if (lf) line += "\n";
        }
        out += line;
        pos = end;
    }
    return out;
}

struct dump_ctx {
    qsp_oh_t *oh;
};

// Callback of qe_foreach_option that adds each option to the list in arg. Masking happens on this
// copy only; the entry keeps the real header values, which are still needed for the request.
void copy_for_dump(qsp_option_t *o, void *arg) {
    auto *ctx = static_cast<dump_ctx *>(arg);
    const int n = vbuf_length(&o->vbuf);
    const char *b = vbuf_tostring(&o->vbuf);
    if (o->key == QSP_KW_HTTP_HEADERS) {
        std::string masked = mask_header_lines(b, n);
        qsp_option_add2(ctx->oh, o->key, masked.data(), static_cast<int>(masked.size()));
        return;
    }
    qsp_option_add2(ctx->oh, o->key, b, n);
}

// --- request and reply -----------------------------------------------------------------

struct request_holder {
    // Created with the holder and freed on every way out of mms_dosend, including the returns
    // before anything is sent.
    http_request_t *req = http_request_create();
    ~request_holder() { http_request_free(req); }
};

// Starts out null and takes over the response once it has been read. It must outlive the reply
// decoders, which read the response's data and headers in place.
struct response_holder {
    http_response_t *res = nullptr;
    ~response_holder() { http_response_destroy(res); }
};

// MM1: the reply is an MMS PDU (normally an m-send-conf).
void read_mm1_reply(connectorchild_t *cc, const http_response_t *res, int *status, char **id) {
    int st = 0;
    vbuf_holder text;
    mms_t *m =
        mms_decode(nullptr, vbuf_notnull(&res->data), vbuf_length(&res->data), &st, text.get());
    // Without a decoded PDU the negated decoder error replaces the HTTP status, so a 200 with an
    // unreadable body does not count as accepted.
    if (m == nullptr) {
        *status = -st;
        xlog(LOGC | XLOG_WARNING, mmsout_msg::PARSE_ERROR, "mms_dosend", nameno(cc), st,
             text.str());
        return;
    }
    xlog(LOGC | XLOG_DEBUG, mmsout_msg::GOT_TYPE, "mms_dosend", nameno(cc), m->messagetype,
         m->respstatus);
    // Only this message type carries a verdict on the send. For other PDU types *status keeps the
    // HTTP status that mms_dosend stored before the call.
    if (m->messagetype == 0x81) {
        *status = -m->respstatus;
        if (m->respstatus != MMS_STATUS_OK && m->resptext != nullptr)
            xlog(LOGC | XLOG_INFO, mmsout_msg::MMS_RESPONSE, "mms_dosend", nameno(cc), m->resptext);
    }
    // Duplicated because mms_destroy below releases the message; the caller frees the copy. An
    // empty id leaves *id null.
    if (m->messageid != nullptr && *m->messageid != '\0') *id = strdup(m->messageid);
    mms_destroy(m);
}

// EAIF (and MM1 with an empty reply): the id comes in a header; an MM1
// connector that gets one speaks EAIF from now on.
void read_eaif_reply(connectorchild_t *cc, const connector_settings_t *cs,
                     const http_response_t *res, int *status, char **id) {
    rfc822_headerfield_t *f = rfc822_findheader(res->headers, mmsout_msg::NOKIA_HEADER);
    const char *value = f != nullptr ? vbuf_notnull(&f->value) : "";
    xlog(LOGC | XLOG_DEBUG, mmsout_msg::NOKIA_ID, "mms_dosend", nameno(cc), value);
    // Without the header nothing changes: *status stays the HTTP status and an MM1 connector
    // remains MM1.
    if (f == nullptr) return;
    if (*value != '\0') *id = strdup(value);
    // A refusal that happens to carry the header is still a refusal.
    if (cs->protocol == CONNPROTO_MM1 && res->status >= 200 && res->status <= 299) {
        std::atomic<int> *flag = eaif_flag(cs);
        // exchange returns the old value, so the switch is logged once even when several threads
        // get such a reply together. The configured protocol stays MM1, so later replies pass
        // through here too and still get the MM1 success status.
        if (flag->exchange(1) == 0)
            xlog(LOGC | XLOG_INFO, mmsout_msg::SWITCH_EAIF, "mms_dosend", nameno(cc));
        *status = STATUS_MMS_OK;
    }
}

}  // namespace

extern "C" {

// --- conversions -----------------------------------------------------------------------

void mms_convertfrom_normal(QE *qe) {
    // Turns a plain text entry into an MMS entry in place: the text becomes the only part of a
    // multipart body, and the fields an MMS needs are added as header options.
    if (qe == nullptr) return;
    vbuf_holder text, body, ctype, tid;
    qe_option_to_vbuf(qe, QSP_KW_MESSAGE, text.get());
    // The body starts with the number of parts, here 1, followed by the part itself.
    wap_encode_uintvar_integer(body.get(), 1);
    mms_append_part(body.get(), vbuf_notnull(text.get()), vbuf_length(text.get()), "text.txt",
                    "text/plain");
    qe_option_set_vbuf(qe, QSP_KW_MESSAGE, body.get());
    vbuf_append2(ctype.get(), "\x84\xA3", 2);
    qe_option_addvbuf(qe, QSP_KW_HEADER, ctype.get());
    // The transaction id is the queue entry's own id, so it can be traced back to the entry.
    mms_encode_tag(tid.get(), MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    qe_option_addvbuf(qe, QSP_KW_HEADER, tid.get());
    // Marks the entry as an MMS. Another pass of mms_dosend over it then skips the conversion
    // instead of wrapping the finished body as text again.
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, 7);
}

// Returns 1 when the mail was converted and 0 when it was not, unlike the 0 and -1 of the send
// functions. The message type is left alone; mms_dosend changes it where the protocol needs that.
int mms_convertfrom_email(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return 0;
    vbuf_holder msg;
    qe_option_to_vbuf(qe, QSP_KW_MESSAGE, msg.get());
    mimemail_t *mail =
        mime_parse(vbuf_notnull(msg.get()), vbuf_length(msg.get()), 0, MIMEFLAG_LATIN1, nullptr);
    if (mail == nullptr) return 0;
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(mail->parts, qe);
    mimemail_free(mail);
    return 1;
}

// --- replies ---------------------------------------------------------------------------

void mms_decodesoapreply(const char *buf, int len, int *status, char **messageid) {
    // Starts zeroed, so fields the reply does not fill are null or 0 when they are read and
    // cleaned up below.
    parseinfo_t info{};
    mms_parse_xml(buf, len, &info);
    if (status != nullptr) *status = info.mm7status;
    if (messageid != nullptr) {
        *messageid = info.messageid;
        // The id now belongs to the caller, who releases it with free(). Clearing the field keeps
        // parseinfo_cleanup from freeing it as well.
        info.messageid = nullptr;
    }
    mms_destroy_ptr(&info.mms);
    parseinfo_cleanup(&info);
}

void mms_decodepapreply(const char *buf, int len, int *status, char **messageid) {
    parseinfo_t info{};
    mms_parse_xml(buf, len, &info);
    if (status != nullptr) *status = info.papstatus;
    if (messageid != nullptr) {
        // The push id is preferred, and an empty one counts as missing. Only the string handed out
        // is cleared in info; the other one is left to parseinfo_cleanup.
        if (info.pushid != nullptr && *info.pushid != '\0') {
            *messageid = info.pushid;
            info.pushid = nullptr;
        } else {
            *messageid = info.messageid;
            info.messageid = nullptr;
        }
    }
    mms_destroy_ptr(&info.mms);
    parseinfo_cleanup(&info);
}

// --- PDU log ---------------------------------------------------------------------------

void mms_pdudump_out(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    // Tested before any copying, so a connector without PDU logging pays nothing for the dump.
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    vbuf_holder text;
    if (sourceaddr != nullptr && *sourceaddr != '\0') {
        vbuf_append(text.get(), "SOURCEADDR:");
        vbuf_append(text.get(), sourceaddr);
    }
    if (destaddr != nullptr && *destaddr != '\0') {
        // The space is written only between two addresses: "SOURCEADDR:123 DESTADDR:456", or just
        // "DESTADDR:456" when there is no source.
        if (vbuf_length(text.get()) > 0) vbuf_append(text.get(), " ");
        vbuf_append(text.get(), "DESTADDR:");
        vbuf_append(text.get(), destaddr);
    }
    // A copy of the options with the credentials of HTTP_HEADERS masked.
    qsp_oh_t oh;
    qsp_oh_init(&oh, 16);
    dump_ctx ctx{&oh};
    qe_foreach_option(qe, copy_for_dump, &ctx);
    mms_pdudump_oh(cc, &oh, text.get());
    qsp_oh_destroy(&oh);
    connector_t *c = cc->connector;
    // File and database are separate bits of the mask, so one PDU may be written to both, to one
    // or to neither.
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 mmsout_msg::PDU_LINE, nameno(cc), text.str());
    if ((mask & CONNECTOR_LOGPDU_DB) != 0) {
        vbuf_holder cmd;
        vbuf_append(cmd.get(), "Write");
        connector_logpdu_db(cc, 0, -1, -1, cmd.get(), text.get());
    }
}

// --- sending ---------------------------------------------------------------------------

int mms_is_eaif(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    connector_settings_ref cs(cc->connector);
    return effective_protocol(cs.get()) == CONNPROTO_EAIF ? 1 : 0;
}

// Sends one entry over the open connection cc->FD and waits for its reply. Returns 0 when
// accepted, else -1, with the reason in *status. *forceclose is only ever set, never cleared, so
// the caller must start it at 0. url is null for the connector's own endpoint. The entry stays
// with the caller in every case.
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status) {
    int dummy_close = 0, dummy_status = 0;
    if (forceclose == nullptr) forceclose = &dummy_close;
    if (status == nullptr) status = &dummy_status;
    if (cc == nullptr || qe == nullptr || cc->connector == nullptr) return -1;
    connector_t *connector = cc->connector;
    connector_settings_ref cs(connector);
    if (!cs) return -1;
    // Read once and kept for the whole exchange. If another thread switches the connector to EAIF
    // meanwhile, this reply is still read by the rules its request was written with.
    const int protocol = effective_protocol(cs.get());
    vbuf_holder src, dst;
    int rc = connector_getaddresses(cc, qe, src.get(), dst.get());
    if (rc != 0) {
        *status = rc;
        return -1;
    }
    if (protocol == CONNPROTO_PAP) {
        // On PAP a non-empty MMSDESTADDR replaces the destination computed above; CMGPAP keeps the
        // computed one.
        const char *mmsdest = qe_option_get(qe, QSP_KW_MMSDESTADDR);
        if (mmsdest != nullptr && *mmsdest != '\0') {
            vbuf_init(dst.get());
            vbuf_append(dst.get(), mmsdest);
        }
    }
    const bool pap = protocol == CONNPROTO_PAP || protocol == CONNPROTO_CMGPAP;
    // A missing type counts as 1 here, so the message is converted as plain text. Entries from
    // mms_serve do not depend on this default, since it refuses those without a type.
    switch (qe_option_getint(qe, QSP_KW_MSGTYPE, 1)) {
        case 5:
            qe_option_delete(qe, QSP_KW_MESSAGE);
            break;
        case 6:
            if (mms_convertfrom_email(cc, qe) == 0) {
                *status = 0;
                return -1;
            }
            // The PAP writer carries the MMS only in a push-message, which
            // it writes for MMS entries: a converted mail is one now.
            if (pap) qe_option_replaceint(qe, QSP_KW_MSGTYPE, 7);
            break;
        case 1:
            mms_convertfrom_normal(qe);
            break;
        default:
            break;
    }
    // Logged after the conversions, so the dump shows the entry as it will be encoded.
    mms_pdudump_out(cc, qe, src.str(), dst.str());

    request_holder rh;
    http_request_t *req = rh.req;
    req->cc = cc;
    vbuf_holder headers;
    switch (protocol) {
        case CONNPROTO_MM1:
        case CONNPROTO_EAIF:
            mms_encode(&req->data, cc, qe, nullptr, src.get(), dst.get());
            req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
            break;
        case CONNPROTO_MM7:
            mms_createfromqe(qe);
            // This value also makes the code close the connection once the request is written, see
            // the test after the send.
            req->protocol = 10;
            mms_encodesoap(cc, headers.get(), &req->data, qe, qe_option_get(qe, QSP_KW_SUBJECT),
                           src.str(), dst.str());
            break;
        case CONNPROTO_CMGPAP:
        case CONNPROTO_PAP:
            if (protocol == CONNPROTO_CMGPAP) req->protocol = 10;
            mms_createfromqe(qe);
            mms_encodepap(cc, headers.get(), &req->data, qe, cs->mimeboundary, src.str(),
                          dst.str());
            break;
        default:
            *status = STATUS_INVALID_TYPE;
            return -1;
    }
    // Stays empty for MM1 and EAIF, which set only a content type; the MM7 and PAP writers fill
    // it.
    vbuf_appendbuf(&req->request_headers, headers.get());
    http_request_add_qe_headers(req, qe);
    http_request_set_url(req, url, connector);
    xlog(LOGC | XLOG_DEBUG, mmsout_msg::SENDING, "mms_dosend", nameno(cc), vbuf_length(&req->data),
         vbuf_notnull(&req->host), url_masked_text(vbuf_notnull(&req->url), LOG_MASK_TEXT).c_str());
    req->nmethod = HTTP_METHOD_POST;
    // The connector's credentials go only to the connector's own endpoint;
    // a report's URL is a host the message named, and brings its own login
    // or none.
    if (url == nullptr)
        http_request_set_auth(req, connector, nullptr);
    else if (vbuf_length(&url->username) > 0 && connector_uses_xauth(connector))
        http_addauth_basic(&req->auth, vbuf_notnull(&url->username), vbuf_notnull(&url->password));
    // After a failed write part of the request may already be on the connection, so it cannot be
    // used again.
    if (http_send_request_qe(req, cc->FD, 0, nullptr, qe) != 0) {
        *status = STATUS_WRITE_FAILED;
        *forceclose = 1;
        return -1;
    }
    if (req->protocol == 10) *forceclose = 1;

    deadline_t dl;
    // Splits milliseconds into seconds and microseconds: 25000 gives 25 and 0, while 1500 would
    // give 1 and 500000.
    deadline_init_usecs(mms_timing.reply_ms / 1000, (mms_timing.reply_ms % 1000) * 1000, &dl);
    response_holder rs;
    rs.res = http_read_reqresponse(cc, cc->FD, &dl, nullptr);
    http_response_t *res = rs.res;
    http_logpdu_response(cc, res);
    // This connection leads to the report's host, so the next message must not be sent over it.
    if (url != nullptr) *forceclose = 1;
    if (res->forceclose) *forceclose = 1;
    *status = res->status;
    xlog(LOGC | XLOG_DEBUG, mmsout_msg::GOT_STATUS, "mms_dosend", nameno(cc), res->status);
    // No reply read (time-out, closed, garbled): what is left on the
    // connection would be taken for the next message's reply.
    if (res->status < 100) {
        *forceclose = 1;
        return -1;
    }
    const bool ok2xx = res->status >= 200 && res->status <= 299;
    char *id = nullptr;
    switch (protocol) {
        case CONNPROTO_MM1:
            // An empty body cannot hold a PDU, so the id header is looked for instead; this is how
            // an EAIF centre is recognised. A body is decoded only on a 2xx status, otherwise the
            // HTTP status stands.
            if (vbuf_length(&res->data) == 0)
                read_eaif_reply(cc, cs.get(), res, status, &id);
            else if (ok2xx)
                read_mm1_reply(cc, res, status, &id);
            break;
        case CONNPROTO_EAIF:
            read_eaif_reply(cc, cs.get(), res, status, &id);
            break;
        case CONNPROTO_MM7:
            // SOAP faults arrive with a 5xx status, and their body holds the real MM7 status,
            // which replaces the HTTP one.
            if (ok2xx || (res->status >= 500 && res->status <= 599))
                mms_decodesoapreply(vbuf_notnull(&res->data), vbuf_length(&res->data), status, &id);
            break;
        case CONNPROTO_CMGPAP:
        case CONNPROTO_PAP:
            if (protocol == CONNPROTO_CMGPAP) *forceclose = 1;
            if (ok2xx) {
                mms_decodepapreply(vbuf_notnull(&res->data), vbuf_length(&res->data), status, &id);
                // The status now comes from the PAP document. Outside 1000 to 1999 the push was
                // not taken, so its id is dropped and never reaches the report records: with 2001,
                // for example, id ends up null and the send fails.
                if (*status < 1000 || *status > 1999) {
                    free(id);
                    id = nullptr;
                }
            }
            break;
        default:
            break;
    }
    // Done before returning, while the entry is still ours: the id is stored in it and passed to
    // dlr_update, so that a later report can be matched to this message.
    if (id != nullptr) {
        qe_option_replace(qe, QSP_KW_SMSCID, id);
        dlr_update(cc, qe, id);
        free(id);
    }
    return accepted(*status) ? 0 : -1;
}

// The loop of an outgoing connector thread: take an entry, choose its endpoint, connect if needed,
// send, and pass on the outcome. An entry must leave each round exactly once, by
// connector_after_send, connector_retry_or_terminate, connector_giveback or the plugin.
void mms_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct->flags |= CT_READER | CT_OUTGOING;
    url_t *msgurl = nullptr;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        QE *qe = ct_takeorwait(ct, QM_WAIT, nullptr);
        // Nothing was taken; going round again lets ct_update_for_outgoing check whether the
        // thread should stop.
        if (qe == nullptr) continue;
        // The URL belongs to the previous message. It is freed here rather than at the bottom
        // because several paths leave the round early; the last one is freed after the loop.
        url_free(msgurl);
        msgurl = nullptr;
        switch (qe_option_getint(qe, QSP_KW_MSGTYPE, 0)) {
            case 1:
            case 6:
            case 7:
                break;
            case 5: {
                // A report without a usable address leaves msgurl null and goes to the connector's
                // own endpoint like any other message.
                const char *addr = qe_option_get(qe, QSP_KW_DLRADDRESS);
                if (addr == nullptr || *addr == '\0') break;
                if (!is_http_url(addr)) {
                    xlog(LOGC | XLOG_WARNING, mmsout_msg::BAD_DLRADDRESS, "mms_serve", nameno(cc),
                         qe_id_s(qe), url_masked_text(addr, LOG_MASK_TEXT).c_str());
                    break;
                }
                xlog(LOGC | XLOG_DEBUG, mmsout_msg::HAS_DLRADDRESS, "mms_serve", nameno(cc),
                     qe_id_s(qe), url_masked_text(addr, LOG_MASK_TEXT).c_str());
                msgurl = url_create(addr);
                // Another host: a connection of its own, closed after.
                if (is_up(cc)) connector_disconnect(cc);
                ct_update(ct);
                break;
            }
            default:
                connector_retry_or_terminate(cc, qe, OP_SEND, CONNECTOR_EVENT_SEND, 0,
                                             STATUS_INVALID_TYPE, mmsout_msg::INVALID_TYPE);
                continue;
        }
        // Runs before the is_up test, so a connection found closed is replaced now rather than
        // failing the send.
        ct_drop_closed_connection(ct);
        if (!is_up(cc)) {
            // The entry is parked in cc while connecting. On failure it is swapped out and given
            // back. After success the swap may return null, which means the entry is no longer
            // there and this round has nothing to send.
            cc_swap_qe(cc, qe);
            if (connector_connecturl(ct, msgurl) != 0) {
                connector_giveback(cc, cc_swap_qe(cc, nullptr));
                continue;
            }
            ct_update(ct);
            qe = cc_swap_qe(cc, nullptr);
            if (qe == nullptr) continue;
        }
        if (ct->cs != nullptr && ct->cs->throttle != nullptr)
            cc_throttle_control_send(cc, ct->cs->throttle);
        // A non-zero result ends the round without touching the entry again.
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        int forceclose = 0;
        // Stands for the early returns of mms_dosend that set no status, such as missing settings.
        int status = -1;
        const int rc = mms_dosend(cc, qe, msgurl, &forceclose, &status);
        xlog(LOGC | XLOG_DEBUG, mmsout_msg::STATUS, "mms_serve", nameno(cc),
             rc == 0 ? "ok" : "failed", status);
        int flags = rc == 0 ? SEND_ACCEPTED : 0;
        if (msgurl != nullptr) flags |= EVENT_FLAG_MESSAGE_URL;
        if (rc == 0) connector_readok(cc);
        // Hands the entry over with the outcome; qe must not be used after this call.
        connector_after_send(ct, qe, OP_SEND, status, nullptr, flags);
        ct_update(ct);
        cc->lastop = ct->now.monotonic.tv_sec;
        // Left until the outcome has been passed on. The next round then finds the connection down
        // and opens a new one to its own endpoint.
        if (forceclose != 0 && is_up(cc)) {
            connector_disconnect(cc);
            ct_update(ct);
        }
        // An override of 0 or more wins, so 0 means no pause at all. With -1 the msgdelay of the
        // settings is used, or 0 when the thread has no settings.
        const int delay = mms_timing.msgdelay_ms >= 0 ? mms_timing.msgdelay_ms
                          : ct->cs != nullptr         ? ct->cs->msgdelay
                                                      : 0;
        cc_pause_ms(cc, delay);
    }
    xlog(LOGC | XLOG_DEBUG, mmsout_msg::EXIT, "mms_serve", nameno(cc));
    url_free(msgurl);
}

// --- the driver ------------------------------------------------------------------------

int mms_install(connector_settings_t *draft) {
    // Called for each new settings draft. Returns 0 also for drafts this driver does not handle,
    // which stay unchanged; -1 here means a null draft, and for incoming drafts the result is that
    // of mmsin_install.
    if (draft == nullptr) return -1;
    if (draft->type == CONNECTOR_TYPE_INCOMING && is_mms_protocol(draft->protocol))
        return mmsin_install(draft);
    if (draft->type != CONNECTOR_TYPE_OUTGOING || !is_mms_protocol(draft->protocol)) return 0;
    draft->hooks.func_serve = mms_serve;
    // A new draft may sit at the address of a freed version whose flag is still 1; without the
    // reset it would speak EAIF from its first message.
    if (draft->protocol == CONNPROTO_MM1) eaif_reset(draft);
    return 0;
}

}  // extern "C"

namespace {

void mm7_settings(connectorchild_t *cc, mm7_settings_t *out) {
    connector_settings_ref cs(cc->connector);
    // Without settings, *out keeps whatever the caller put there.
    if (!cs) return;
    out->protocol = cs->protocol;
    out->subprotocol = cs->subprotocol;
    // The subprotocol is tested together with the protocol, so it has no effect on connectors that
    // do not speak MM7.
    out->tmobile = cs->protocol == CONNPROTO_MM7 && cs->subprotocol == CONNSUB_MM7_TMOBILE;
    out->default_smscop = cs->smscop;
    out->usedeltime = (connector_getflags(cc->connector, 0) & CONNECTOR_F0_USEDELTIME) != 0;
    out->interfaceversion = cs->interfaceversion_str;
    out->vaspid = cs->vaspid;
    out->vasid = cs->vasid;
    out->senderaddress = qsp_oh_get(&cs->oh_default, QSP_KW_SENDERADDRESS);
    out->mimeboundary = cs->mimeboundary;
    out->default_dlraddress = qsp_oh_get(&cs->oh_default, QSP_KW_DLRADDRESS);
}

}  // namespace

// Fills the hooks through which the MM7 code gets at connector data, then registers one install
// function for all five protocols. mms_install itself tells incoming from outgoing connectors.
extern "C" void mms_register(void) {
    mm7_connector_hooks.settings = mm7_settings;
    mm7_connector_hooks.get_vp = mms_hook_get_vp;
    mm7_connector_hooks.getaddrton = mms_hook_getaddrton;
    mm7_connector_hooks.dlrvalue = connector_dlrvalue;
    mmsin_register();
    for (int p : {CONNPROTO_MM1, CONNPROTO_EAIF, CONNPROTO_MM7, CONNPROTO_PAP, CONNPROTO_CMGPAP})
        connector_driver_register(p, mms_install);
}
