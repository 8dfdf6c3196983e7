// received: see received.h.
#include "smtp/received.h"

#include <cstring>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/route/intake.h"
#include "core/connector/plugintype.h"
#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "message/address.h"
#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "smtp/data.h"
#include "smtp/server.h"

namespace {

// Text in UTF-8 (addresses, separators and decoded subjects are) appended in
// the code of the body it goes in front of. A body without a declared code
// is read as single bytes, so the text goes in as ISO-8859-1.
void append_in(vbuf_t *out, const char *text, int len, int charcode) {
    // A missing or empty text adds nothing, so callers can pass an unset separator without a test
    // of their own.
    if (text == nullptr || len <= 0) return;
    switch (charcode) {
        case 0:
            xstrcharset2(text, len, CHARCODE_UTF8, CHARCODE_ISO88591, out);
            break;
        case CHARCODE_GSM7:
        case CHARCODE_ISO88591:
        case CHARCODE_UCS2:
            xstrcharset2(text, len, CHARCODE_UTF8, charcode, out);
            break;
        // Other codes, UTF-8 among them, take the text unconverted.
        default:
            vbuf_append2(out, text, len);
    }
}

}  // namespace

void smtp_received_text(smtpsession_t *session, QE *qe, const mimemail_t *mail, int msgtype,
                        int charcode) {
    // These types get their content later, per recipient: submit_one builds the text of an EMAIL
    // with email_text, and smtp_handle_mms encodes the parts of an MMS.
    if (msgtype == QSP_MSGTYPE_EMAIL || msgtype == QSP_MSGTYPE_MMS) return;
    // An unset forced code arrives as a negative value.
    if (charcode < 0) charcode = 0;
    const connector_settings_t *cs = session->ct->cs;
    const int flags0 = session->ct->connector_flags[0];
    vbuf_t text;
    vbuf_init0(&text);
    if (msgtype != QSP_MSGTYPE_DLR) {
        const char *sep = cs->separator != nullptr ? cs->separator : "";
        const int seplen = static_cast<int>(strlen(sep));
        const vbuf_t *from = session->from != nullptr ? &session->from->formatted : nullptr;
        // Sender and subject go in front, each followed by the separator: sender "a", subject
        // "Hi", separator "/" and body "x" give "a/Hi/x". A delivery report skips this, so its
        // text stays as received.
        if ((flags0 & SMTP_F0_USESENDER) != 0 && from != nullptr && from->len > 0) {
            append_in(&text, from->ptr, static_cast<int>(from->len), charcode);
            append_in(&text, sep, seplen, charcode);
        }
        if ((flags0 & SMTP_F0_USESUBJECT) != 0 && mail->subject.len > 0) {
            append_in(&text, mail->subject.ptr, static_cast<int>(mail->subject.len), charcode);
            append_in(&text, sep, seplen, charcode);
        }
    }
    // The body is appended as it is. The prefix was converted to the body's code first, so the
    // whole buffer can be formatted under one charcode.
    vbuf_appendbuf(&text, &mail->body);
    // A text in GSM-7 or ISO-8859-1 may be meant as the connector's default
    // of the two.
    const int in = cs->default_charcode_text_in;
    const bool narrow = charcode == CHARCODE_GSM7 || charcode == CHARCODE_ISO88591;
    // A body in ISO-8859-1 on a connector whose default is GSM-7 is converted to GSM-7. With UCS-2
    // on either side the target remains the body's own code.
    const int target = narrow && (in == CHARCODE_GSM7 || in == CHARCODE_ISO88591) ? in : charcode;
    vbuf_t out;
    vbuf_init0(&out);
    const int used =
        connector_formatmessage2(session->cc->connector, qe, charcode, target, QSP_ENCODING_UTF8,
                                 CONNUTIL_TYPE_IN, text.ptr, static_cast<int>(text.len), &out);
    // Stores the code the formatter reports, replacing the declared one, so that option and text
    // agree.
    qe_option_replaceint(qe, QSP_KW_CHARCODE, used);
    qe_option_replace2(qe, QSP_KW_MESSAGE, out.ptr, static_cast<int>(out.len));
    vbuf_freeptr(&out);
    vbuf_freeptr(&text);
}

int smtp_handle_mms(smtpsession_t *session, QE *qe, const address_t *to, const mimemail_t *mail,
                    std::string *id) {
    connectorchild_t *cc = session->cc;
    // Credit is checked before any other work. From here on qe is this function's to free or hand
    // on, as submit_one relies on.
    int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&source, &session->from->formatted);
    vbuf_appendbuf(&dest, &to->formatted);
    rc = connector_setformattedaddresses(cc, qe, &source, &dest);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(mail->parts, qe);
    pluginresponse_t *response = nullptr;
    // The plugin runs after addresses and body are in place, so it sees the finished entry; on
    // refusal the entry is still owned here and freed.
    rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response);
    pluginresponse_free(response);
    if (rc != 0) {
        qe_free(qe);
        return rc;
    }
    qeid_t qid{};
    // The entry is not freed after this call, whatever the result. The id is set on success alone,
    // and the caller uses it only then.
    rc = connector_handle_received(cc, qe, &qid, nullptr);
    if (rc == 0) *id = qid.s;
    return rc;
}
