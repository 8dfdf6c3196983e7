// mmsin: see mmsin.h.
#include "mms/mmsin.h"
#include "mms/mms_priv.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/connector/connplugin.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/connector/pdulog.h"
#include "core/connector/plugintype.h"
#include "core/queue/qeutil.h"
#include "core/user/usersession.h"
#include "foundation/log.h"
#include "foundation/rfc822.h"
#include "foundation/url.h"
#include "http/http.h"
#include "http/postdata.h"
#include "http/server.h"
#include "message/mimemail.h"
#include "message/mm7read.h"
#include "message/mm7write.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/wbxml.h"
#include "policy/accesstype.h"
#include "store/qestore.h"

extern "C" {
// Fallback PIN that mms_parse_wap puts into a provisioning document when the connector sets no
// prov_userpin of its own. The pointer itself is not const, so code elsewhere can aim it at
// another string, which must then live as long as requests are served.
const char *mmsin_default_pin = WSP_PROVISIONING_PIN_DEFAULT;
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
namespace M = mmsin_msg;

// Gives log calls a string for their "%s" in every case: a request may come without a connector
// child, and a child may have no name, and both then log as an empty name.
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Owns one vbuf for the length of a scope, so that the many early returns here release it without
// a call of their own. Copying is ruled out because two owners would free the same buffer.
struct Vb {
    vbuf_t v;
    Vb() { vbuf_init0(&v); }
    ~Vb() { vbuf_freeptr(&v); }
    Vb(const Vb &) = delete;
    Vb &operator=(const Vb &) = delete;
    const char *str() const { return vbuf_notnull(&v); }
    int len() const { return vbuf_length(&v); }
};

// The settings are held through a counted reference just long enough to read one number. Callers
// get -1 when there is no child, no connector or no settings, and need no check of their own.
int protocol_of(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return -1;
    connector_settings_ref cs(cc->connector);
    return cs ? cs->protocol : -1;
}

bool is_pap(int p) {
    return p == CONNPROTO_PAP || p == CONNPROTO_CMGPAP;
}

// XAUTH given, or implied by XAUTHUSERNAME / XAUTHPASSWORD; only Basic.
bool uses_xauth(const connector_settings_t *cs) {
    // With none of the three settings given the answer is false. An XAUTHUSERNAME alone gives
    // true, as does an empty XAUTH or "BASIC" in any case; XAUTH "digest" gives false even when a
    // user name is set, since the last line looks at the scheme alone.
    if (cs == nullptr) return false;
    const char *x = cs->xauth;
    if (x == nullptr && cs->authusername == nullptr && cs->authpassword == nullptr) return false;
    return x == nullptr || *x == '\0' || strcasecmp(x, "basic") == 0;
}

// Null means that the header is missing, which callers treat differently from a header without
// text. The pointer leads into the request's own header list, so it must not be freed or kept
// beyond the request.
const char *header(http_request_t *req, const char *name) {
    rfc822_headerfield_t *f = rfc822_findheader(req->headers, name);
    return f != nullptr ? vbuf_notnull(&f->value) : nullptr;
}

// The Content-Type line, an empty line, the body and a final CR LF, as a
// MIME document.
mimemail_t *rebuild_mime(const char *data, int length, const char *ct) {
    // The HTTP server has already split headers from body, while the MIME parser wants one
    // document, boundary parameter included. Of the request's headers just Content-Type is put
    // back, so other HTTP headers do not reach the parser. The caller frees the result with
    // mimemail_free and has to expect null.
    Vb doc;
    vbuf_init3(&doc.v, 32 * 1024, 32 * 1024);
    vbuf_append(&doc.v, "Content-Type: ");
    vbuf_append(&doc.v, ct);
    vbuf_append(&doc.v, "\r\n\r\n");
    // The length is passed because the body may hold binary parts with zero bytes, at which a
    // plain string append would stop.
    vbuf_append2(&doc.v, data, length);
    vbuf_append(&doc.v, "\r\n");
    return mime_parse2(&doc.v, -1, QSP_MSGTYPE_MMS, 0, 0, nullptr, 0);
}

// The options that "X-VORN-Option-" header lines of the MIME document gave
// (the parser keeps no address or system keyword but ROUTE and MSGTYPE).
// The document alone decides what the entry is: MSGTYPE and the address
// numbering stay out, as does a user data header, which an MMS has none of;
// ROUTE needs ALLOWROUTE, a keyword the gateway does not know
// ALLOW_CUSTOM_OPTIONS_IN.
void apply_options(connectorchild_t *cc, QE *qe, const mimemail_t *mail) {
    // A null mail is a normal case: mms_decodepap has none when the PAP body was bare XML, and
    // then there are no option lines to take over.
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || mail == nullptr) return;
    const int f0 = connector_getflags(cc->connector, 0);
    const int f1 = connector_getflags(cc->connector, 1);
    for (int i = 0; i < pbuf_size(&mail->oh.options); ++i) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&mail->oh.options, i));
        if (o == nullptr || (o->flags & QSP_OPTION_DELETED) != 0) continue;
        switch (o->key) {
            case QSP_KW_MSGTYPE:
            case QSP_KW_SOURCEADDRTON:
            case QSP_KW_SOURCEADDRNPI:
            case QSP_KW_DESTADDRTON:
            case QSP_KW_DESTADDRNPI:
            case QSP_KW_UDH:
                continue;
            case QSP_KW_ROUTE:
                // ROUTE is settled here whether it is allowed or not, so it does not come to the
                // custom keyword and system keyword tests below the switch.
                if ((f0 & CONNECTOR_F0_ALLOWROUTE) != 0)
                    qe_option_replace_vbuf(qe, o->key, &o->vbuf);
                continue;
            default:
                break;
        }
        const qsp_kwh_t *kwh = qsp_getkwhfromkey(o->key);
        // A null kwh means that the keyword table does not know the key. This test comes first, so
        // that the system keyword test after it runs on a known keyword.
        if (kwh == nullptr && (f1 & CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN) == 0) continue;
        if (kwh != nullptr && qsp_issystemkwh(kwh)) continue;
        qe_option_replace_vbuf(qe, o->key, &o->vbuf);
    }
}

// Covers both a missing list and an index past its end, which lets the decoders ask for the second
// part of a message without counting first. The index must not be negative, as that is not
// checked.
mimepart_t *part_at(pbuf_t *parts, int i) {
    return parts != nullptr && i < pbuf_size(parts)
               ? static_cast<mimepart_t *>(pbuf_getat(parts, i))
               : nullptr;
}

bool http_url(const char *u) {
    return u != nullptr &&
           (strncasecmp(u, "http://", 7) == 0 || strncasecmp(u, "https://", 8) == 0);
}

// A push that asked for a result notification gets a report request; the
// address becomes the report's URL only when it is one we can post to.
void notify_request(connectorchild_t *cc, QE *qe, const char *dlrurl) {
    if (qe == nullptr || dlrurl == nullptr || *dlrurl == '\0') return;
    // The report is asked for even when the address turns out to be unusable; then the entry
    // merely has no DLRADDRESS from here, and the log line carries the address in masked form.
    qe_option_replaceint(qe, QSP_KW_DLR, 1);
    if (http_url(dlrurl))
        qe_option_replace(qe, QSP_KW_DLRADDRESS, dlrurl);
    else
        xlog(LOGC | XLOG_WARNING, M::NOTIFY_URL, "pap_decode", nameno(cc),
             url_masked_text(dlrurl, LOG_MASK_TEXT).c_str());
}

// The reply of MM1: an m-send-conf.
void mm1_reply(connectorchild_t *cc, http_request_t *req, const std::string &tid, int respstatus,
               const char *text, const std::string &id) {
    // A throwaway entry serves as the container mms_encode wants: each field is encoded into f and
    // stored as one HEADER option, transaction id first, then the status. A refusal can add its
    // text, a success its message id, so a reply does not carry both. The entry is freed once the
    // bytes are in the request.
    QE *r = qe_create();
    qe_option_replaceint(r, QSP_KW_MSGSUBTYPE, 0x81);
    Vb f;
    mms_encode_tag(&f.v, MMS_FN_TRANSACTION_ID, tid.c_str(), -1);
    qe_option_add2(r, QSP_KW_HEADER, f.str(), f.len());
    // The buffer is emptied between fields; otherwise the second HEADER option would repeat the
    // transaction id in front of the status.
    vbuf_truncatehead(&f.v, f.len());
    mms_encode_tag(&f.v, MMS_FN_RESPONSE_STATUS, nullptr, respstatus);
    qe_option_add2(r, QSP_KW_HEADER, f.str(), f.len());
    if (respstatus != MMS_STATUS_OK && text != nullptr && *text != '\0') {
        vbuf_truncatehead(&f.v, f.len());
        mms_encode_tag(&f.v, MMS_FN_RESPONSE_TEXT, text, -1);
        qe_option_add2(r, QSP_KW_HEADER, f.str(), f.len());
    }
    if (respstatus == MMS_STATUS_OK && !id.empty()) {
        qe_option_replace(r, QSP_KW_ID, id.c_str());
        vbuf_truncatehead(&f.v, f.len());
        mms_encode_tag(&f.v, MMS_FN_MESSAGE_ID, id.c_str(), -1);
        qe_option_add2(r, QSP_KW_HEADER, f.str(), f.len());
    }
    // What was in the reply text before is dropped, so that the encoded PDU starts at the first
    // byte of the response.
    vbuf_truncatehead(&req->statustext, vbuf_length(&req->statustext));
    mms_encode(&req->statustext, cc, r, nullptr, nullptr, nullptr);
    qe_free0(r);
}

}  // namespace

extern "C" {

// --- PDU log ------------------------------------------------------------------

void mms_appendattrib(vbuf_t *vbuf, const char *name, const char *value) {
    // A null value leaves the attribute out, which is why mms_pdudump can hand over optional
    // fields unchecked. The blank goes in front of an attribute when there is text already, so the
    // line neither starts nor ends with one.
    if (value == nullptr) return;
    if (vbuf_length(vbuf) > 0) vbuf_append(vbuf, " ");
    vbuf_append(vbuf, name);
    vbuf_append(vbuf, ":");
    vbuf_append(vbuf, value);
}

void mms_appendattrib_int(vbuf_t *vbuf, const char *name, long value) {
    // -1 stands for a field the message did not carry and is left out. Values from 0 to 9 are
    // written in decimal and the others in hex: 5 gives "5", 10 gives "0xa" and 128 gives "0x80".
    if (value == -1) return;
    char buf[40];
    if (value >= 0 && value < 10)
        snprintf(buf, sizeof buf, "%ld", value);
    else
        snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(value));
    mms_appendattrib(vbuf, name, buf);
}

void mms_pdudump(connectorchild_t *cc, mms_t *mms) {
    if (cc == nullptr || cc->connector == nullptr || mms == nullptr) return;
    const int mask = connector_logpdu(cc);
    // Leaves before any text is built, so a connector with PDU logging switched off pays for
    // nothing but this test.
    if (mask == 0) return;
    Vb t;
    mms_appendattrib_int(&t.v, "TYPE", mms->messagetype);
    mms_appendattrib(&t.v, "PUSHID", mms->pushid);
    mms_appendattrib(&t.v, "TRANSACTIONID", mms->transactionid);
    if (is_pap(protocol_of(cc))) {
        char v[40];
        snprintf(v, sizeof v, "%d.%d", mms->papmajor, mms->papminor);
        mms_appendattrib(&t.v, "PAPVERSION", v);
    }
    mms_appendattrib(&t.v, "FROM", mms->from);
    mms_appendattrib(&t.v, "CONTENT-LOCATION", mms->contentlocation);
    mms_appendattrib(&t.v, "MESSAGEID", mms->messageid);
    mms_appendattrib(&t.v, "EXPIRYDATE", mms->expirydate);
    mms_appendattrib_int(&t.v, "DLR", mms->dlr);
    mms_appendattrib_int(&t.v, "DATE", static_cast<long>(static_cast<uint32_t>(mms->date)));
    mms_appendattrib_int(&t.v, "MESSAGE-CLASS", mms->messageclass);
    mms_appendattrib_int(&t.v, "MESSAGE-SIZE",
                         static_cast<long>(static_cast<uint32_t>(mms->messagesize)));
    mms_appendattrib_int(&t.v, "MESSAGE-TYPE", mms->messagetype);
    mms_appendattrib_int(&t.v, "MMS-VERSION", mms->mmsversion);
    mms_appendattrib_int(&t.v, "PRIORITY", mms->priority);
    mms_appendattrib_int(&t.v, "READ-REPLY", mms->readreply);
    mms_appendattrib_int(&t.v, "REPORT-ALLOWED", mms->reportallowed);
    mms_appendattrib_int(&t.v, "RESP-STATUS", mms->respstatus);
    mms_appendattrib_int(&t.v, "SENDER-VISIBILITY", mms->sendervisibility);
    mms_appendattrib_int(&t.v, "STATUS", mms->status);
    // Reads the entry through mms->qe, so mms_process has to set that pointer before it calls the
    // dump; without it the options are missing from the log line.
    if (mms->qe != nullptr) mms_pdudump_oh(cc, &mms->qe->oh, &t.v);
    connector_t *c = cc->connector;
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO, M::PDU_LINE,
                 nameno(cc), t.str());
    if ((mask & CONNECTOR_LOGPDU_DB) != 0) {
        Vb cmd;
        vbuf_append(&cmd.v, "Read");
        connector_logpdu_db(cc, 1, -1, -1, &cmd.v, &t.v);
    }
}

// --- content ------------------------------------------------------------------

int mms_bodytype(mimepart_t *mmsbody, mms_t *mms) {
    // Turns the content type of a part into the message type number that mms_decodepap switches
    // on: 0x80 for the multiparts, 0xA0 to 0xA2 for the types that go to mms_parse_wap, and -1 for
    // a type it does not know.
    if (mmsbody == nullptr || mmsbody->content_type == nullptr) return -1;
    const char *ct = mmsbody->content_type;
    static const char *const multi[] = {"application/vnd.wap.multipart.mixed",
                                        "application/vnd.wap.multipart.related", "multipart/mixed",
                                        "multipart/related"};
    for (const char *m : multi)
        if (strcasecmp(ct, m) == 0) return 0x80;
    if (strcasecmp(ct, "application/vnd.wap.mms-message") == 0) {
        if (mms == nullptr) return -1;
        // Resets the caller's type so that an old value cannot pass for one read from the part.
        // The headers may then set it, but a body that starts with 0x8C wins: the bytes 8C 82 give
        // 0x82 whatever the headers said. In that case mms->messagetype and the returned number
        // can differ, so callers must use the return value.
        mms->messagetype = -1;
        if (mmsbody->headers != nullptr)
            for (int i = 0; i < pbuf_size(mmsbody->headers); ++i)
                mms_decodeheader(pbuf_getat(mmsbody->headers, i), mms);
        const auto *b = reinterpret_cast<const unsigned char *>(vbuf_notnull(&mmsbody->body));
        // Two bytes are needed because b[1] is read; a body of one byte or none falls back to the
        // type from the headers.
        if (vbuf_length(&mmsbody->body) > 1 && b[0] == 0x8C) return b[1];
        return mms->messagetype;
    }
    if (strcasecmp(ct, "text/vnd.wap.si") == 0) return 0xA1;
    if (strcasecmp(ct, "text/vnd.wap.sl") == 0) return 0xA0;
    if (strcasecmp(ct, "application/vnd.wap.connectivity-wbxml") == 0 ||
        strcasecmp(ct, "application/x-wap-prov.browser-settings") == 0)
        return 0xA2;
    return -1;
}

int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *mmspart) {
    // Compiles the XML of a push into its binary form and stores it in qe as the MESSAGE, with
    // MSGTYPE set to WAPPUSH. Those two options are written last, after the compile has succeeded,
    // though ports may already be set when it returns -1. The caller keeps qe in both cases.
    if (qe == nullptr || mmspart == nullptr || mmspart->content_type == nullptr) return -1;
    const char *ct = mmspart->content_type;
    wsp_t *wsp = wsp_parsexml(&mmspart->body);
    if (wsp == nullptr) {
        xlog(LOGC | XLOG_ERROR, M::WAP_XML, "mms_parse_wap", nameno(cc),
             vbuf_notnull(&mmspart->body));
        return -1;
    }
    const bool browser = strcmp(ct, "application/x-wap-prov.browser-settings") == 0;
    const bool connectivity = strcmp(ct, "application/vnd.wap.connectivity-wbxml") == 0;
    if (browser) {
        qe_option_replaceint(qe, QSP_KW_DESTPORT, 49999);
        wsp->wellknown_contenttype = static_cast<wsp_ct_t>(WSP_CT_TEXTUAL);
        wsp->publicid_token = 1;
        vbuf_truncatehead(&wsp->contenttype, vbuf_length(&wsp->contenttype));
        vbuf_append(&wsp->contenttype, ct);
    }
    if (connectivity)
        qe_option_replaceint(qe, QSP_KW_SOURCEPORT, 2948);
    else
        vbuf_append2(&wsp->contenttype_params, "\x81\xEA", 2);
    {
        connector_settings_ref cs(cc != nullptr ? cc->connector : nullptr);
        // The PIN may point into the settings, so it is appended inside this block, while the
        // reference still holds them.
        const char *pin = cs && cs->prov_userpin != nullptr ? cs->prov_userpin : mmsin_default_pin;
        vbuf_append(&wsp->provisioning_pin, pin);
    }
    // The entry needs its id before the compile, because the PDU's transaction id is taken from
    // it. If no id can be had, the push is given up.
    if (qe_db_getid(qe) != 0) {
        wsp_free(wsp);
        return -1;
    }
    // The field is one byte, so just the low eight bits of the queue id are kept: id 4660 (0x1234)
    // gives 0x34. Ids that are 256 apart therefore share a transaction id.
    wsp->transactionid = static_cast<unsigned char>(qe_id_i(qe) & 0xFF);
    Vb pdu;
    const int rc = wsp_compile(wsp, &pdu.v);
    wsp_free(wsp);
    // An empty PDU counts as a failure too, even with a return code of 0, so that the caller
    // refuses the push rather than queueing an entry without content.
    if (rc != 0 || pdu.len() == 0) {
        xlog(LOGC | XLOG_ERROR, M::WAP_NO_PDU, "mms_parse_wap", nameno(cc), ct);
        return -1;
    }
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_WAPPUSH);
    qe_option_replace2(qe, QSP_KW_MESSAGE, pdu.str(), pdu.len());
    return 0;
}

// --- MM7 ------------------------------------------------------------------------

mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version) {
    // The parser puts the whole document in part 0, whose children are the SOAP envelope and the
    // content. This reads the envelope into an mms_t, finds the content part it refers to and
    // encodes that into qe. The result is null on failure, or non-null with status 2007 when just
    // the content is missing.
    mimepart_t *top = part_at(mail != nullptr ? mail->parts : nullptr, 0);
    if (top == nullptr) {
        *mm7status = 2007;
        return nullptr;
    }
    mimepart_t *soap = nullptr;
    // A start parameter names the envelope, which may then stand anywhere among the children.
    // Without one the first child is taken. A start that names no part is an error and does not
    // fall back to the first.
    if (top->related_start != nullptr && *top->related_start != '\0') {
        soap = mime_findpart(top->parts, top->related_start);
        if (soap == nullptr) {
            xlog(LOGC | XLOG_ERROR, M::NO_START, "mms_decodesoap", nameno(cc), top->related_start);
            *mm7status = 2004;
            return nullptr;
        }
    } else {
        soap = part_at(top->parts, 0);
        if (soap == nullptr) {
            xlog(LOGC | XLOG_ERROR, M::NO_START, "mms_decodesoap", nameno(cc), "");
            *mm7status = 2004;
            return nullptr;
        }
    }
    parseinfo_t info{};
    info.qe = qe;
    info.now = time(nullptr);
    info.mm7status = 1000;
    info.papstatus = 1000;
    const int rc = mms_parse_xml(vbuf_notnull(&soap->body), vbuf_length(&soap->body), &info);
    // The version string moves to the caller, and the null keeps parseinfo_cleanup from freeing
    // it. This happens before the failure test, so the caller may own a string even when null is
    // returned; mms_process frees it in both of its reply paths.
    if (mm7version != nullptr && info.mm7version != nullptr) {
        *mm7version = info.mm7version;
        info.mm7version = nullptr;
    }
    mms_t *mms = info.mms;
    info.mms = nullptr;
    // 1000 is the value put in before the parse. A parser that set a status of its own, say 2007,
    // has it passed on; one that failed without a word gives 4003.
    if (rc != 0 || mms == nullptr) {
        *mm7status = info.mm7status != 1000 ? info.mm7status : 4003;
        mms_destroy(mms);
        parseinfo_cleanup(&info);
        return nullptr;
    }
    *mm7status = info.mm7status;
    if (mms->messagetype == 0x80 || mms->messagetype == 0x87) {
        mimepart_t *content = nullptr;
        // A content id takes precedence over a name, and the choice fixes which field of the parts
        // is compared below. The two are not mixed: an id that matches nothing is not tried as a
        // name.
        const char *ref = info.contentid != nullptr ? info.contentid : info.contentname;
        if (ref != nullptr) {
            for (int i = 0; top->parts != nullptr && i < pbuf_size(top->parts); ++i) {
                mimepart_t *p = part_at(top->parts, i);
                if (p == soap) continue;
                const char *key = info.contentid != nullptr ? p->id : p->name;
                if (key == nullptr) continue;
                std::string k = key;
                // Parts carry their id in angle brackets while the reference may come without
                // them, so "<img1>" has to match "img1". Names are compared as they stand.
                if (info.contentid != nullptr && k.size() > 1 && k.front() == '<' &&
                    k.back() == '>')
                    k = k.substr(1, k.size() - 2);
                if (k == ref) {
                    content = p;
                    break;
                }
            }
            if (content == nullptr)
                xlog(LOGC | XLOG_ERROR, M::NO_MMS_ENTITY, "mms_decodesoap", nameno(cc), ref);
        } else if (top->parts != nullptr && pbuf_size(top->parts) == 2) {
            // Without a reference the content is clear only when there are exactly two parts: it
            // is the one that is not the envelope. With three or more nothing is guessed, content
            // stays null and the status becomes 2007.
            content =
                part_at(top->parts, 0) == soap ? part_at(top->parts, 1) : part_at(top->parts, 0);
        }
        if (content == nullptr) {
            // A reference that matched nothing has been logged above, so this line is for the case
            // without one. The mms is kept and returned with 2007, because mms_process still needs
            // its type and transaction id for the SOAP answer.
            if (ref == nullptr)
                xlog(LOGC | XLOG_ERROR, M::NO_MMS_CONTENTS, "mms_decodesoap", nameno(cc));
            *mm7status = 2007;
        } else if (content->parts != nullptr) {
            mms_encodebody(content->parts, qe);
        } else {
            // mms_encodebody takes a list, so a single part is wrapped in one. The part still
            // belongs to the mail, hence PBUF_NOFREE: freeing the list must not free the part,
            // which mimemail_free releases later.
            pbuf_t *one = pbuf_create(1, 0, PBUF_NOFREE);
            pbuf_append(one, content);
            mms_encodebody(one, qe);
            pbuf_free(one);
        }
    } else {
        // Only submissions and deliveries come in over MM7.
        *mm7status = 4003;
        mms_destroy(mms);
        mms = nullptr;
    }
    parseinfo_cleanup(&info);
    return mms;
}

mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version) {
    req->status = HTTP_STATUS_200_OK;
    // A missing SOAPAction is just noted in the log, whereas a missing Content-Type ends the
    // decoding, since without it the body cannot be split into parts.
    if (header(req, "SOAPAction") == nullptr)
        xlog(LOGC | XLOG_INFO, M::NO_SOAPACTION, "mm7_decode", nameno(cc));
    const char *ct = header(req, "Content-Type");
    if (ct == nullptr) {
        xlog(LOGC | XLOG_ERROR, M::NO_CONTENT_TYPE, "mm7_decode", nameno(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mimemail_t *mail = rebuild_mime(vbuf_notnull(&req->data), vbuf_length(&req->data), ct);
    if (mail == nullptr) {
        xlog(LOGC | XLOG_ERROR, M::SOAP_PARSE, "mm7_decode", nameno(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mms_t *mms = mms_decodesoap(cc, qe, mail, mm7status, mm7version);
    // Runs after the XML has filled the entry and before the mail goes, as the options are read
    // from the mail's own list.
    if (mms != nullptr) apply_options(cc, qe, mail);
    mimemail_free(mail);
    return mms;
}

// --- PAP ------------------------------------------------------------------------

mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus) {
    // The HTTP status is set before anything can fail, and failure_reply leaves it alone for PAP.
    // A push refused from here on is therefore answered with 202, and the refusal stands in the
    // PAP body.
    req->status = HTTP_STATUS_202_ACCEPTED;
    const char *ct = header(req, "Content-Type");
    if (ct == nullptr) {
        xlog(LOGC | XLOG_ERROR, M::NO_CONTENT_TYPE, "pap_decode", nameno(cc));
        *papstatus = 2000;
        return nullptr;
    }
    return mms_decodepap(cc, qe, ct, vbuf_notnull(&req->data), vbuf_length(&req->data), papstatus);
}

// Takes a body that is either the bare PAP XML or a multipart with the XML first and the pushed
// entity second. In the second form doc and entity point into mail, so mail must live until both
// have been used. ct must not be null, as a std::string is built from it.
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *ct, const char *data, int length,
                     int *papstatus) {
    mimemail_t *mail = nullptr;
    const char *doc = nullptr;
    int doclen = 0;
    mimepart_t *entity = nullptr;
    std::string ctype(ct);
    // Parameters and the blanks before them are cut for the comparison: "application/xml ;
    // charset=utf-8" becomes "application/xml". Without a semicolon find gives npos, and substr
    // then keeps the whole text. The full ct still goes to rebuild_mime, which needs the boundary.
    const size_t semi = ctype.find(';');
    std::string bare = ctype.substr(0, semi);
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.pop_back();
    if (strcasecmp(bare.c_str(), "application/xml") == 0) {
        doc = data;
        doclen = length;
    } else {
        mail = rebuild_mime(data, length, ct);
        mimepart_t *top = mail != nullptr ? part_at(mail->parts, 0) : nullptr;
        mimepart_t *first = top != nullptr ? part_at(top->parts, 0) : nullptr;
        const char *why = nullptr;
        if (mail == nullptr)
            why = M::PAP_PARSE;
        else if (top == nullptr)
            why = M::PAP_NO_CONTENTS;
        else if (first == nullptr)
            why = M::PAP_NO_SUB;
        if (why != nullptr) {
            xlog(LOGC | XLOG_ERROR, why, "pap_decode", nameno(cc));
            mimemail_free(mail);
            *papstatus = 2000;
            return nullptr;
        }
        if (first->content_type == nullptr || strcmp(first->content_type, "application/xml") != 0) {
            xlog(LOGC | XLOG_ERROR, M::PAP_FIRST, "pap_decode", nameno(cc),
                 first->content_type != nullptr ? first->content_type : "");
            mimemail_free(mail);
            *papstatus = 2000;
            return nullptr;
        }
        doc = vbuf_notnull(&first->body);
        doclen = vbuf_length(&first->body);
        // Null when the multipart holds nothing but the XML part, as a result notification may;
        // the test on entity further down covers that.
        entity = part_at(top->parts, 1);
    }
    parseinfo_t info{};
    info.qe = qe;
    info.now = time(nullptr);
    info.mm7status = 1000;
    info.papstatus = 1000;
    const int rc = mms_parse_xml(doc, doclen, &info);
    mms_t *mms = info.mms;
    info.mms = nullptr;
    // One way out for refusals after the parse: it sets the status and releases the mms, the
    // parser's strings and the mail together. The parts must not be touched after it, and qe stays
    // with the caller.
    auto refuse = [&](int status) -> mms_t * {
        *papstatus = status;
        mms_destroy(mms);
        parseinfo_cleanup(&info);
        mimemail_free(mail);
        return nullptr;
    };
    // The version is judged before the parse result, so a document that is too new is answered
    // with 3002 even if its XML could not be read. 2.0 passes, while 2.1 and 3.0 are refused.
    if (info.papmajor > 2 || (info.papmajor == 2 && info.papminor > 0)) {
        xlog(LOGC | XLOG_ERROR, M::PAP_VERSION, "pap_decode", nameno(cc), info.papmajor,
             info.papminor);
        return refuse(3002);
    }
    if (rc != 0 || mms == nullptr) {
        xlog(LOGC | XLOG_ERROR, M::PAP_XML, "pap_decode", nameno(cc), doclen, doc);
        return refuse(info.papstatus != 1000 ? info.papstatus : 3001);
    }
    *papstatus = info.papstatus;
    mms->papmajor = info.papmajor;
    mms->papminor = info.papminor;
    if (mms->messagetype == 0x90 && entity != nullptr) {
        // Reading the type of the entity can overwrite mms->messagetype, so from here on the
        // number that was returned decides, and the branches set the field again where they need
        // to.
        int t = mms_bodytype(entity, mms);
        switch (t) {
            case 0x80:
                mms->transporttype = mms->messagetype;
                if (entity->headers != nullptr)
                    for (int i = 0; i < pbuf_size(entity->headers); ++i)
                        mms_decodeheader(pbuf_getat(entity->headers, i), mms);
                if (entity->parts != nullptr) mms_encodebody(entity->parts, qe);
                notify_request(cc, qe, info.dlrurl);
                // The headers decoded above may have written a message type. For a multipart the
                // push type is put back, while an mms-message keeps the type its own headers gave.
                if (strcasecmp(entity->content_type, "application/vnd.wap.mms-message") != 0)
                    mms->messagetype = 0x90;
                break;
            case 0x82:
            case 0x86:
                // The body is stored untouched, with its length, as the MESSAGE of the entry, and
                // the type of the inner PDU replaces that of the push.
                mms->messagetype = t;
                qe_option_replace2(qe, QSP_KW_MESSAGE, vbuf_notnull(&entity->body),
                                   vbuf_length(&entity->body));
                notify_request(cc, qe, info.dlrurl);
                break;
            case 0xA0:
            case 0xA1:
            case 0xA2:
                // A push that gives no PDU is refused, never queued empty.
                if (mms_parse_wap(cc, qe, entity) != 0) return refuse(3006);
                notify_request(cc, qe, info.dlrurl);
                break;
            default:
                if (t == -1) {
                    xlog(LOGC | XLOG_ERROR, M::PAP_NO_ENTITY, "pap_decode", nameno(cc));
                    *papstatus = 2000;
                }
                xlog(LOGC | XLOG_ERROR, M::PAP_UNSUPPORTED, "pap_decode", nameno(cc), t & 0xFF);
                // An entity of another type is not refused here. Its number goes back in the mms
                // and the switch in mms_process decides: -1, for instance, ends in the default
                // branch there and is answered with 3001.
                mms->messagetype = t;
                break;
        }
    } else if (mms->messagetype != 0x90 && mms->messagetype != 0x94) {
        // Apart from a push with an entity, two types are let through here, 0x90 and 0x94. Other
        // PAP documents, though well formed, are refused.
        return refuse(3001);
    }
    apply_options(cc, qe, mail);
    parseinfo_cleanup(&info);
    mimemail_free(mail);
    return mms;
}

// --- submission -----------------------------------------------------------------

address_t *mms_fixdestaddr(connectorchild_t *cc, const char *addr) {
    // Splits one recipient into push prefix, address type and the number as the connector formats
    // it. "wappush=1234/TYPE=PLMN@ppg" is cut to "1234/TYPE=PLMN", from which mms_getaddrtype
    // reads type and length. orig keeps the text as it came, for MMSDESTADDR. The caller owns the
    // result; null means that the address cannot be used.
    if (addr == nullptr) return nullptr;
    address_t *a = address_create();
    vbuf_append(&a->orig, addr);
    const char *p = addr;
    if (strncasecmp(p, "wappush=", 8) == 0) {
        a->msgtype = QSP_MSGTYPE_WAPPUSH;
        p += 8;
    }
    std::string rest(p);
    // A PAP address names its gateway after the type: "…/TYPE=PLMN@ppg".
    const size_t type = rest.rfind('/');
    // The search for '@' starts at the last slash, so one that belongs to the address itself
    // stays. If the last slash does not begin "/TYPE=", nothing is cut.
    if (type != std::string::npos && strncasecmp(rest.c_str() + type, "/TYPE=", 6) == 0) {
        const size_t at = rest.find('@', type);
        if (at != std::string::npos) rest.erase(at);
    }
    int len = 0;
    int addrtype = -1;
    mms_getaddrtype(rest.c_str(), &addrtype, &len);
    a->addrtype = addrtype;
    // Leaves just the address part. len must lie between 0 and the length of the text, as
    // std::string::erase throws for a start beyond the end.
    rest.erase(static_cast<size_t>(len));
    Vb f;
    vbuf_append(&f.v, rest.c_str());
    const int rc = connector_formatdest(cc, &f.v, a->msgtype == -1 ? QSP_MSGTYPE_MMS : a->msgtype);
    if (rc != 0 || f.len() == 0) {
        address_free(a);
        return nullptr;
    }
    vbuf_appendbuf(&a->formatted, &f.v);
    return a;
}

namespace {

// Result notifications end only pushes that went out over PAP: the names
// of the PAP and CMGPAP connectors.
void add_pap_connector(connector_t *c, void *arg) {
    // The names are copied because the list outlives the settings reference and the visit to the
    // connector. pbuf_create in report_one gets free as its release function, which matches the
    // strdup.
    connector_settings_ref cs(c);
    if (cs && cs->type == CONNECTOR_TYPE_OUTGOING && is_pap(cs->protocol))
        pbuf_append(static_cast<pbuf_t *>(arg), strdup(c->name));
}

void free_address(void *a) {
    address_free(static_cast<address_t *>(a));
}

int report_one(connectorchild_t *cc, QE *qe, mms_t *mms, const address_t *a) {
    // The push id is the key by which the message sent earlier is found. Without one there is
    // nothing to match, so the entry ends here and the notification counts as failed.
    const char *pushid = mms != nullptr ? mms->pushid : nullptr;
    if (pushid == nullptr || *pushid == '\0') {
        qe_free(qe);
        return -1;
    }
    pbuf_t *pap = pbuf_create(4, 0, free);
    connectors_foreach(add_pap_connector, pap);
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = static_cast<qsp_status_t>(mms->status);
    // info merely points to the list, so the list is freed after dlrinfo_destroy and not before.
    info.only_sentconnectors = pap;
    vbuf_append(&info.keyword, pushid);
    info.qe = qe;
    info.cc = cc;
    const int matched =
        dlr_extract_and_send(cc, nullptr, vbuf_notnull(&a->formatted), &info, nullptr);
    dlrinfo_destroy(&info);
    pbuf_free(pap);
    // Exactly one match counts as success. A push id that fits no message sent over these
    // connectors gives the warning and -1.
    if (matched != 1) {
        xlog(LOGC | XLOG_WARNING, M::NOTIFY_OUT_OF_SCOPE, "mms_submitone", nameno(cc), pushid);
        return -1;
    }
    return 0;
}

}  // namespace

// Queues one entry for each address and takes over qe. A failed address does not stop the ones
// after it, so -1 can mean that some copies were queued. dests must not be empty: the last round
// is what uses up qe, and mms_submit makes sure that there is one.
int mms_submitone(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr, pbuf_t *dests) {
    int allok = 1;
    const int n = pbuf_size(dests);
    for (int i = 0; i < n; ++i) {
        auto *a = static_cast<address_t *>(pbuf_getat(dests, i));
        throttle_control_cc(cc);
        // A refusal ends the whole loop. qe is still ours here, since it is handed on in the last
        // round after this check; copies that went out in earlier rounds stay queued.
        if (intake_copy_admitted(cc, i, n) != 0) {
            qe_free(qe);
            return -1;
        }
        const bool last = i == n - 1;
        // Three addresses make two duplicates, and the third uses qe itself. Because qe is changed
        // in the last round only, each duplicate starts from the entry as it was received, without
        // the address or type of an earlier recipient.
        QE *q = last ? qe : qe_duplicate(qe);
        if (q == nullptr) {
            allok = 0;
            continue;
        }
        xlog(LOGC | XLOG_DEBUG, M::INSERTING, "mms_submitone", nameno(cc),
             vbuf_length(&a->formatted), vbuf_notnull(&a->formatted), a->addrtype);
        Vb src, dst;
        vbuf_append(&src.v, sourceaddr != nullptr ? sourceaddr : "");
        vbuf_append(&dst.v, vbuf_notnull(&a->formatted));
        connector_setformattedaddresses(cc, q, &src.v, &dst.v);
        // A plugin can turn down a single recipient: that copy is freed, the result becomes a
        // failure, and the loop goes on.
        if (connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, q, nullptr) != 0) {
            qe_free(q);
            allok = 0;
            continue;
        }
        qe_option_replace(q, QSP_KW_MMSDESTADDR, vbuf_notnull(&a->orig));
        if (a->addrtype != -1) qe_option_replaceint(q, QSP_KW_DESTADDRTYPE, a->addrtype);
        // A result notification stays a report whatever prefix its address
        // carries: taken for a push, it would be sent out again.
        const int own = qe_option_getint(q, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
        // An address prefix overrides the entry's own type except for reports. A normal entry sent
        // to "wappush=1234" becomes WAPPUSH, an address without prefix (-1) keeps the type, and a
        // DLR stays a DLR.
        const int msgtype = own != QSP_MSGTYPE_DLR && a->msgtype != -1 ? a->msgtype : own;
        if (msgtype != own) qe_option_replaceint(q, QSP_KW_MSGTYPE, msgtype);
        xlog(LOGC | XLOG_DEBUG, M::MSG_TYPE, "mms_submitone", nameno(cc), msgtype);
        if (msgtype == QSP_MSGTYPE_DLR) {
            if (report_one(cc, q, mms, a) != 0) allok = 0;
        } else if (connector_handle_received(cc, q, nullptr, nullptr) != 0) {
            allok = 0;
        }
    }
    return allok ? 0 : -1;
}

// Makes one entry for all recipients: the first becomes the destination, the others are added as
// EXTRA_DESTADDR options. dests must hold at least one address, as the first is used unchecked.
// The plugin is asked once for the whole entry, after the extra addresses are in place.
int mms_submit_multi(connectorchild_t *cc, QE *qe, const char *sourceaddr, pbuf_t *dests) {
    throttle_control_cc(cc);
    auto *first = static_cast<address_t *>(pbuf_getat(dests, 0));
    Vb src, dst;
    vbuf_append(&src.v, sourceaddr != nullptr ? sourceaddr : "");
    vbuf_append(&dst.v, vbuf_notnull(&first->formatted));
    connector_setformattedaddresses(cc, qe, &src.v, &dst.v);
    qe_option_replace(qe, QSP_KW_MMSDESTADDR, vbuf_notnull(&first->orig));
    for (int i = 1; i < pbuf_size(dests); ++i)
        qe_option_add(qe, QSP_KW_EXTRA_DESTADDR,
                      vbuf_notnull(&static_cast<address_t *>(pbuf_getat(dests, i))->formatted));
    if (connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr) != 0) {
        qe_free(qe);
        return -1;
    }
    return connector_handle_received(cc, qe, nullptr, nullptr) == 0 ? 0 : -1;
}

// From here on qe belongs to this function: a refusal frees it, otherwise one of the two submit
// functions takes it, so the caller must not touch it again whatever is returned. mms is not freed
// here.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr) {
    if (qe == nullptr) return -1;
    // The admissions of the checks count the copies until each is queued.
    const intake_admission_scope admission;
    xlog(LOGC | XLOG_DEBUG, M::SUBMIT_FROM, "mms_submit", nameno(cc),
         sourceaddr != nullptr ? sourceaddr : "");
    int allok = 1;
    pbuf_t *dests = pbuf_create(4, 0, free_address);
    // With this flag several recipients share one entry, so the limit on copies below does not
    // apply.
    const bool multi = cc != nullptr && cc->connector != nullptr &&
                       (connector_getflags(cc->connector, 2) & 0x2000) != 0;
    // Checked on the number of addresses before any is formatted: a request
    // with too many copies is refused before it costs anything more.
    if (mms != nullptr && !multi) {
        // Two To addresses, one Cc and one Bcc make four copies, as each kind of recipient gets an
        // entry of its own.
        const int copies = pbuf_size(mms->to) + pbuf_size(mms->cc) + pbuf_size(mms->bcc);
        if (intake_copies_fit(cc, qe, copies) != 0) allok = 0;
    }
    if (allok && mms != nullptr) {
        for (pbuf_t *list : {mms->to, mms->cc, mms->bcc}) {
            for (int i = 0; list != nullptr && i < pbuf_size(list); ++i) {
                address_t *a = mms_fixdestaddr(cc, static_cast<const char *>(pbuf_getat(list, i)));
                // One unusable address refuses the whole message, since the check for allok stands
                // before the first entry is queued. The loop still runs to its end, and the
                // formatted addresses are freed with dests.
                if (a == nullptr)
                    allok = 0;
                else
                    pbuf_append(dests, a);
            }
        }
    }
    // Also catches a missing mms or one without recipients. Both submit functions rely on at least
    // one address being there.
    if (pbuf_size(dests) == 0) allok = 0;
    if (allok &&
        connectors_totalqueuesizeexceeded(cc != nullptr ? cc->connector : nullptr, nullptr) != 0)
        allok = 0;
    // The checks run in order and stop at the first refusal, so credit is looked at only for a
    // message that has passed the others. It is counted in addresses, even when they share one
    // entry.
    if (allok && access_checkcredit_for_pdus(cc, pbuf_size(dests), nullptr) != 0) allok = 0;
    // The name is copied before the entry is handed on, so the closing log line does not have to
    // read cc again.
    const std::string name = nameno(cc);
    if (!allok) {
        // Nothing of a refused MMS is queued; the entry ends here.
        qe_free(qe);
    } else if (pbuf_size(dests) > 1 && multi) {
        if (mms_submit_multi(cc, qe, sourceaddr, dests) != 0) allok = 0;
    } else if (mms_submitone(cc, qe, mms, sourceaddr, dests) != 0) {
        allok = 0;
    }
    pbuf_free(dests);
    xlog(LOGC | XLOG_DEBUG, M::SUBMIT_EXIT, "mms_submit", name.c_str(), allok ? "yes" : "no");
    return allok ? 0 : -1;
}

// --- requests ---------------------------------------------------------------------

int mms_process_request(http_request_t *req) {
    if (req == nullptr) return -1;
    if (req->nmethod != HTTP_METHOD_POST) {
        req->status = HTTP_STATUS_400_BADREQUEST;
        return -1;
    }
    // Set for the start; mms_process puts 400 in its place and changes that once it knows the
    // outcome.
    req->status = HTTP_STATUS_200_OK;
    return mms_process(req);
}

// Checks body and login, creates the entry, decodes by protocol and then acts on the message type.
// qe and mms are set to null as soon as they are freed or handed on, because failure_reply frees
// whatever they still hold. A return of 0 means that an answer to a decoded message was made, even
// if that answer is a refusal.
int mms_process(http_request_t *req) {
    connectorchild_t *cc = req->cc;
    const int proto = protocol_of(cc);
    const bool pap = is_pap(proto);
    const bool mm7 = proto == CONNPROTO_MM7;
    const bool mm1 = proto == CONNPROTO_MM1 || proto == CONNPROTO_EAIF;
    int mm7status = 1000, papstatus = 1000, mm1status = MMS_STATUS_OK;
    // Kept as copies because the mms and the entry are gone by the time the reply is written.
    std::string messageid, pushid, transactionid;
    int papmajor = -1, papminor = -1;
    bool have_version = false;
    char *mm7version = nullptr;
    QE *qe = nullptr;
    mms_t *mms = nullptr;
    Vb errtext;
    int replytype = 0x9A;
    int mtype = -1;
    req->status = HTTP_STATUS_400_BADREQUEST;

    // Captures by reference, so it reads type, status and ids as they stand at the call; they must
    // be set before it. MM1 and EAIF have no branch, since their answer was already made in the
    // switch.
    auto dispatched_reply = [&]() {
        if (mm7) {
            req->response_contenttype = HTTP_CONTENTTYPE_MM7;
            mms_encodesoap_submitresp(cc, &req->statustext, mtype, transactionid.c_str(),
                                      messageid.empty() ? nullptr : messageid.c_str(), mm7status,
                                      mm7version);
        } else if (pap) {
            req->response_contenttype = HTTP_CONTENTTYPE_PAP;
            // Without a version from the request 0 and 0 are passed, so the -1 that marks an
            // unknown version does not reach the writer.
            mms_encodepap_reply(cc, &req->statustext, replytype, papstatus,
                                have_version ? papmajor : 0, have_version ? papminor : 0,
                                pushid.empty() ? nullptr : pushid.c_str(),
                                messageid.empty() ? nullptr : messageid.c_str());
        }
        xlog(LOGC | XLOG_DEBUG, M::EXIT, "mms_process", nameno(cc));
        free(mm7version);
        return 0;
    };
    // MM7 gets 400 here even though mm7_decode had set 200, and even after a failed login. PAP
    // keeps the HTTP status set so far and explains itself in the body. The lambda also releases
    // the entry and the mms, so nothing may use them after it.
    auto failure_reply = [&]() {
        if (mm7) {
            req->response_contenttype = HTTP_CONTENTTYPE_MM7;
            req->status = HTTP_STATUS_400_BADREQUEST;
        } else if (pap) {
            req->response_contenttype = HTTP_CONTENTTYPE_PAP;
            mms_encodepap_reply(cc, &req->statustext, 0x9A, papstatus, have_version ? papmajor : 0,
                                have_version ? papminor : 0,
                                pushid.empty() ? nullptr : pushid.c_str(), nullptr);
        }
        qe_free(qe);
        mms_destroy(mms);
        // MM1 has no body to explain a failure, so the decoder's error text becomes the HTTP
        // status line. The old line is freed and the new one is a strdup, since the field owns its
        // string.
        if (req->status != HTTP_STATUS_200_OK && mm1 && errtext.len() > 0) {
            free(req->statusline);
            req->statusline = strdup(errtext.str());
        }
        free(mm7version);
        return -1;
    };

    // 2.
    if (vbuf_length(&req->data) == 0) {
        xlog(LOGC | XLOG_ERROR, M::NO_BODY, "mms_process", nameno(cc));
        mm7status = 2004;
        papstatus = 2000;
        return failure_reply();
    }
    // 3.
    bool xauth = false;
    {
        connector_settings_ref cs(cc != nullptr ? cc->connector : nullptr);
        // The answer is kept in a bool and the settings are let go at the end of the block, before
        // the login runs.
        xauth = cs && uses_xauth(cs.get());
    }
    // A request that brings no credentials is asked for them: no password
    // was guessed, so the login guard counts nothing.
    if (xauth && (http_asks_for_credentials(cc, req) != 0 ||
                  accessuser_login(cc, req->authusername, req->authpassword) != 0)) {
        xlog(LOGC | XLOG_ERROR, M::AUTH_FAILED, "mms_process", nameno(cc));
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        req->wwwprompt = 1;
        mm7status = papstatus = 2001;
        return failure_reply();
    }
    // 4.
    qe = connector_createqe(cc);
    if (req->remote_host != nullptr) qe_option_replace(qe, QSP_KW_REMOTEIP, req->remote_host);
    if (req->remote_port != nullptr) qe_option_replace(qe, QSP_KW_REMOTEPORT, req->remote_port);
    // 5.
    if (mm1) {
        int status = 0;
        mms =
            mms_decode(qe, vbuf_notnull(&req->data), vbuf_length(&req->data), &status, &errtext.v);
    } else if (mm7) {
        mms = mm7_decode(cc, req, qe, &mm7status, &mm7version);
    } else if (pap) {
        mms = pap_decode(cc, req, qe, &papstatus);
    }
    // Reached for a decoder that refused and also for a protocol that none of the branches above
    // serves. Statuses set by the decoder are kept for the reply.
    if (mms == nullptr) {
        xlog(LOGC | XLOG_ERROR, M::NO_PARSE, "mms_process", nameno(cc));
        return failure_reply();
    }
    // Links the entry for mms_pdudump, which lists the options found through this pointer.
    mms->qe = qe;
    // 6.
    xlog(LOGC | XLOG_DEBUG, M::GOT_TYPE, "mms_process", nameno(cc), mms->messagetype & 0xFF);
    mms_pdudump(cc, mms);
    if (mms->pushid != nullptr) pushid = mms->pushid;
    if (mms->transactionid != nullptr) transactionid = mms->transactionid;
    if (pap) {
        papmajor = mms->papmajor;
        papminor = mms->papminor;
        have_version = papmajor >= 0;
    }
    mtype = mms->messagetype;
    // 7.
    switch (mtype) {
        case 0x80:
        case 0x82:
        case 0x86:
        case 0x87:
        case 0x90: {
            replytype = 0x91;
            // mms_decodesoap returned an mms but found no content. The answer goes out through
            // dispatched_reply, so the sender gets a SOAP response with status 2007 and HTTP 200,
            // not the bare 400 of failure_reply.
            if (mm7 && mm7status == 2007) {
                // No content: refused, never queued without a body.
                qe_free(qe);
                qe = nullptr;
                mms_destroy(mms);
                mms = nullptr;
                req->status = HTTP_STATUS_200_OK;
                return dispatched_reply();
            }
            mms_hook_checkvp(cc, qe);
            if (!pushid.empty()) qe_option_replace(qe, QSP_KW_MESSAGEIDIN, pushid.c_str());
            Vb src;
            int stype = -1, slen = 0;
            const char *from = mms->from != nullptr ? mms->from : "";
            mms_getaddrtype(from, &stype, &slen);
            xlog(LOGC | XLOG_DEBUG, M::SOURCE, "mms_process", nameno(cc), from, slen, from, stype);
            // Just the first slen bytes are the address; a type suffix behind them is kept apart
            // as SOURCEADDRTYPE and must not get into the number that is formatted next.
            vbuf_append2(&src.v, from, slen);
            if (stype != -1) qe_option_replaceint(qe, QSP_KW_SOURCEADDRTYPE, stype);
            bool ok = connector_formatsource(cc, &src.v, QSP_MSGTYPE_MMS, nullptr) == 0;
            if (!ok) {
                mm7status = 2002;
                papstatus = 2002;
                mm1status = 0x82;
                qe_free(qe);
                qe = nullptr;
                mms_destroy(mms);
                mms = nullptr;
            } else {
                // The mms now travels with the entry, and both locals are cleared so that nothing
                // in this function frees them again. The plain pointer m is still needed, as
                // mms_submit reads the recipients from it.
                qe->mms = mms;
                QE *taken = qe;
                mms_t *m = mms;
                qe = nullptr;
                mms = nullptr;
                if (qe_db_getid(taken) != 0) {
                    qe_free(taken);
                    ok = false;
                } else {
                    // The id is read before the submission, because the entry may be gone
                    // afterwards. It is cleared again on failure, so that no reply names a message
                    // that was not accepted.
                    messageid = qe_id_s(taken);
                    const int rc = mms_submit(cc, taken, m, src.str());
                    xlog(LOGC | XLOG_DEBUG, M::SUBMIT_RETURNED, "mms_process", nameno(cc), rc);
                    ok = rc == 0;
                }
                if (!ok) {
                    mm7status = 2002;
                    papstatus = 2001;
                    mm1status = 0x82;
                    messageid.clear();
                } else {
                    mm1status = MMS_STATUS_OK;
                    papstatus = 1001;
                }
            }
            if (mm1) {
                // EAIF answers with the HTTP status and a header that carries the message id,
                // without a body. MM1 gets an encoded PDU in both cases, with the status inside
                // it.
                if (proto == CONNPROTO_EAIF) {
                    req->response_contenttype = HTTP_CONTENTTYPE_EAIF;
                    if (ok) {
                        req->status = HTTP_STATUS_204_NOCONTENT;
                        http_request_add_header(req, M::NOKIA_HEADER, messageid.c_str());
                    } else {
                        req->status = HTTP_STATUS_400_BADREQUEST;
                    }
                } else {
                    req->response_contenttype = HTTP_CONTENTTYPE_MM1;
                    req->status = ok ? HTTP_STATUS_200_OK : HTTP_STATUS_400_BADREQUEST;
                    mm1_reply(cc, req, transactionid, mm1status, errtext.str(), messageid);
                }
            } else if (mm7) {
                req->status = HTTP_STATUS_200_OK;
            } else if (pap) {
                req->status =
                    proto == CONNPROTO_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
            }
            return dispatched_reply();
        }
        case 0x83:
            // Acknowledged and dropped: the entry is freed and nothing is queued.
            req->status = HTTP_STATUS_200_OK;
            qe_free(qe);
            qe = nullptr;
            mms_destroy(mms);
            mms = nullptr;
            replytype = 0x9A;
            return dispatched_reply();
        case 0x94: {
            papstatus = 1001;
            qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
            Vb sender;
            // The sender is read before the option is deleted. It goes to mms_submit as an
            // argument, which sets the addresses of each copy from it.
            qe_option_to_vbuf(qe, QSP_KW_SOURCEADDR, &sender.v);
            qe_option_delete(qe, QSP_KW_SOURCEADDR);
            QE *taken = qe;
            qe = nullptr;
            if (mms_submit(cc, taken, mms, sender.str()) != 0) {
                mm7status = 2002;
                papstatus = 2001;
            }
            // Unlike in the submissions above, the mms was not attached to the entry, so it is
            // freed here. That must wait until mms_submit is back, as report_one reads the push id
            // and the status from it.
            mms_destroy(mms);
            mms = nullptr;
            req->status = proto == CONNPROTO_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
            replytype = 0x95;
            return dispatched_reply();
        }
        default:
            // Replaces whatever status the decoder had left, so an unsupported type is reported
            // the same way wherever it was noticed.
            mm7status = 4003;
            papstatus = 3001;
            return failure_reply();
    }
}

// --- the driver -------------------------------------------------------------------

namespace {

// Tells the HTTP server whether the request was served: 1 for the five protocols here, 0 to let it
// go on with the request itself.
int mms_http_hook(http_request_t *req) {
    switch (protocol_of(req != nullptr ? req->cc : nullptr)) {
        case CONNPROTO_MM1:
        case CONNPROTO_EAIF:
        case CONNPROTO_MM7:
        case CONNPROTO_PAP:
        case CONNPROTO_CMGPAP:
            // The return value is not needed, since success and failure alike are already written
            // into the request's status and reply.
            mms_process_request(req);
            return 1;
        default:
            return 0;
    }
}

}  // namespace

int mmsin_install(connector_settings_t *draft) {
    // Runs on a settings draft and touches only incoming connectors. It returns 0 in every case: a
    // connector open to anyone gets a warning and is still installed.
    if (draft == nullptr || draft->type != CONNECTOR_TYPE_INCOMING) return 0;
    draft->hooks.func_serve = http_server;
    if (!uses_xauth(draft) && pbuf_size(draft->aah) == 0)
        xlog(LOGC | XLOG_WARNING, M::OPEN_WARNING, "mmsin_install", "");
    return 0;
}

void mmsin_register(void) {
    // Connects this module to the two function pointers through which other code calls it. Until
    // this has run, neither points here, so it has to come before the first MMS request.
    http_mms_hook = mms_http_hook;
    mms_submit_hook = mms_submit;
}

}  // extern "C"
