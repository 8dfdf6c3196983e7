// mm7write: MM7 and PAP document writers.
#include "message/mm7write.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"

extern "C" {
// Builds the outgoing XML and MIME documents: MM7 SOAP requests and responses, PAP pushes, replies
// and result notifications, and a plain MIME mail. The multipart writers read connector settings
// through the hooks, write their XML into a scratch buffer, wrap the sub-parts of the queue
// entry's MMS in a temporary container, let mime_encodepart produce headers and body, and then
// take the containers apart without freeing the MMS's parts. Response and notification writers
// append plain XML to the caller's buffer. The hook table starts out zeroed, so every hook is
// tested for null before it is called.
mm7_connector_hooks_t mm7_connector_hooks = {};
}

namespace {

// Without a connector or a settings hook the result stays all zero. Callers rely on this: null
// texts and zero flags select the built-in defaults, so no writer needs a separate path for a null
// cc.
mm7_settings_t settings_of(connectorchild_t *cc) {
    mm7_settings_t s = {};
    if (cc != nullptr && mm7_connector_hooks.settings != nullptr)
        mm7_connector_hooks.settings(cc, &s);
    return s;
}

// Treats null and empty alike, so a setting left blank counts as not configured.
bool set(const char *s) {
    return s != nullptr && *s != '\0';
}

// The connector's hook takes precedence over the message option, and -1 stands for no validity.
// Callers treat zero differently: the SOAP writer needs a value above 0, the PAP push accepts 0
// and then writes the current time as its deadline.
int vp_of(connectorchild_t *cc, QE *qe) {
    if (cc != nullptr && mm7_connector_hooks.get_vp != nullptr)
        return mm7_connector_hooks.get_vp(cc, qe);
    return qe_option_getint(qe, QSP_KW_VP, -1);
}

// Writes the time in UTC but without a zone mark. Each caller must append "Z" (or ".000Z") itself,
// or the receiver could read the text as local time.
void utctext(vbuf_t *vb, time_t t) {
    struct tm tm = {};
    gmtime_r(&t, &tm);
    vbuf_appendtm(vb, &tm, 'T');
}

// <name>escaped text</name> on a line of its own.
void element(vbuf_t *vb, const char *indent, const char *name, const char *text) {
    // Only the text is escaped. The indent and the name go out as they are, so they must be fixed
    // strings and never message data.
    vbuf_append(vb, indent);
    vbuf_append(vb, "<");
    vbuf_append(vb, name);
    vbuf_append(vb, ">");
    vbuf_appendcdata(vb, text);
    vbuf_append(vb, "</");
    vbuf_append(vb, name);
    vbuf_append(vb, ">\n");
}

void attribute(vbuf_t *vb, const char *name, const char *value) {
    vbuf_append(vb, " ");
    vbuf_append(vb, name);
    vbuf_append(vb, "=\"");
    // The value is escaped here, so callers pass raw text; escaping it beforehand would encode it
    // twice.
    vbuf_appendcdata(vb, value);
    vbuf_append(vb, "\"");
}

// Returns a copy of the address cut to the length mms_getaddrtype reports, which leaves out the
// type suffix. addr must not be null; the caller tests it with set() first.
std::string address_without_type(const char *addr) {
    int len = 0;
    mms_getaddrtype(addr, nullptr, &len);
    return std::string(addr, static_cast<size_t>(len));
}

// Temporary parts borrow the MMS's sub-parts; give them back before freeing.
pbuf_t *borrowed_list() {
    // The list does not own its entries. The writers free each part on its own and then the list,
    // which would be a double free if the list released them too.
    return pbuf_create(4, 4, PBUF_NOFREE);
}

// Only for containers whose parts list belongs to the queue entry's MMS. Clearing the pointer
// first limits the free to the container, so the MMS keeps its sub-parts and can be encoded again.
void free_borrowing(mimepart_t *part) {
    part->parts = nullptr;
    mimemail_freepart(part);
}

// The MMS part of an MM7 request or the MIME mail: related with its SMIL, or
// mixed.
mimepart_t *mms_container(pbuf_t *parts, const char *id, const char *mixed, const char *related) {
    // The presence of a SMIL part decides the type: with one, the container is the related type
    // and names the SMIL as its start; without one, it is the mixed type with no start parameter.
    mimepart_t *smil = mime_findsmil(parts);
    mimepart_t *part =
        smil != nullptr ? mimepart_create(related, id, nullptr, smil->name, "application/smil",
                                          nullptr, nullptr)
                        : mimepart_create(mixed, id, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The list is borrowed, not copied, and may be null when the message has no body. Whoever
    // receives the container must release it with free_borrowing, not with mimemail_freepart
    // alone.
    part->parts = parts;
    return part;
}

// Builds the MMS from the queue entry's own data when it is absent or has no parts list yet, then
// reads qe->mms again because the call may have set it. The result stays with the queue entry and
// can still be null, so callers test both it and its body.
mms_t *mms_of(QE *qe) {
    if (qe->mms == nullptr || static_cast<mms_t *>(qe->mms)->body == nullptr ||
        static_cast<mms_t *>(qe->mms)->body->parts == nullptr)
        mms_createfromqe(qe);
    return static_cast<mms_t *>(qe->mms);
}

}  // namespace

extern "C" {

// Codes are matched exactly, so 2999 gives "Unknown" rather than the text of its class. The
// numbers overlap with PAP's but differ in meaning: 2004 is "Multimedia Content Refused" here and
// "Pushid Not Found" in pap_getstatustext, so the two tables must not be swapped. The texts are
// literals and must not be freed.
const char *mm7_getstatustext(int status) {
    switch (status) {
        case 1000:
            return "Success";
        case 1100:
            return "Partial Success";
        case 2000:
            return "Client Error";
        case 2001:
            return "Operation Restricted";
        case 2002:
            return "Address Error";
        case 2003:
            return "Address Not Found";
        case 2004:
            return "Multimedia Content Refused";
        case 2005:
            return "Messageid Not Found";
        case 2006:
            return "Linkedid Not Found";
        case 2007:
            return "Message Format Corrupt";
        case 3000:
            return "Server Error";
        case 3001:
            return "Not Possible";
        case 3002:
            return "Message Rejected";
        case 3003:
            return "Multiple Addresses Not Supported";
        case 4000:
            return "General Service Error";
        case 4001:
            return "Improper Identification";
        case 4002:
            return "Unsupported Version";
        case 4003:
            return "Unsupported Operation";
        case 4004:
            return "Validation Error";
        case 4005:
            return "Service Error";
        case 4006:
            return "Service Unavailable";
        case 4007:
            return "Service Denied";
        default:
            return "Unknown";
    }
}

// Known codes return a literal and leave buf untouched; others are formatted into buf, so 1234
// gives "Error 1234, something". The result may therefore point into the caller's buffer and lives
// no longer than it does. Without a usable buffer an unknown code gives an empty text, never null.
const char *pap_getstatustext(int status, char *buf, int size) {
    switch (status) {
        case 1000:
            return "Ok";
        case 1001:
            return "Accepted";
        case 2000:
            return "Bad Request";
        case 2001:
            return "Forbidden";
        case 2002:
            return "Address Error";
        case 2003:
            return "Address Not Found";
        case 2004:
            return "Pushid Not Found";
        case 2005:
            return "Capabilities Mismatch";
        case 2006:
            return "Required Capabilites Not Supported";
        case 2007:
            return "Duplicate Pushid";
        case 2008:
            return "Cancellation Not Possible";
        case 3000:
            return "Internal Server Error";
        case 3001:
            return "Not Implemented";
        case 3002:
            return "Version Not Supported";
        case 3003:
            return "Not Possible";
        case 3004:
            return "Capabilites Matching Not Supported";
        case 3005:
            return "Multiple Addresses Not Supported";
        case 3006:
            return "Transformation Failure";
        case 3007:
            return "Delivery Method Not Possible";
        case 3008:
            return "Capabilities Not Available";
        case 3009:
            return "Network Not Available";
        case 3010:
            return "Bearer Not Available";
        case 3011:
            return "Replacement Not Supported";
        case 4000:
            return "Service Failure";
        case 4001:
            return "Service Unavailable";
        case 5000:
            return "Mobile Client Aborted";
        default:
            if (buf == nullptr || size <= 0) return "";
            snprintf(buf, static_cast<size_t>(size), "Error %d, something", status);
            return buf;
    }
}

void connector_append_mm7ns(connectorchild_t *cc, vbuf_t *vbuf) {
    mm7_settings_t s = settings_of(cc);
    vbuf_append(vbuf, MM7_NS_BASE);
    // An explicitly configured interface version wins over the tmobile flag, which wins over the
    // default. It is escaped here, so callers can insert the finished namespace into an attribute
    // with vbuf_appendbuf and no further escaping.
    const char *version = set(s.interfaceversion) ? s.interfaceversion
                          : s.tmobile             ? MM7_IFVERSION_TMOBILE
                                                  : MM7_IFVERSION_MM7;
    vbuf_appendcdata(vbuf, version);
}

void mms_set_boundary(connectorchild_t *cc, vbuf_t *boundary) {
    mm7_settings_t s = settings_of(cc);
    // Empties the buffer first, so the boundary replaces earlier content instead of being added to
    // it.
    vbuf_truncatehead(boundary, vbuf_length(boundary));
    if (set(s.mimeboundary)) {
        vbuf_append(boundary, s.mimeboundary);
        return;
    }
    // One generator per thread, seeded on that thread's first use, so concurrent encoders need no
    // lock. The longest text, with a 20-character pid and a 20-digit number, is 46 characters and
    // fits the 64-byte buffer.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char text[64];
    snprintf(text, sizeof(text), "Mark.%ld_%llu", static_cast<long>(getpid()),
             static_cast<unsigned long long>(rng()));
    vbuf_append(boundary, text);
}

// Produces a two-part multipart/related document: the SOAP envelope, built as text in doc, and the
// container with the MMS's parts. MIME headers go to headers and the body to vbuf. The namespace
// is built once in ns because both the transaction header and the operation element carry it.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, QE *qe,
                    const char *subject, const char *sourceaddr, const char *destaddr) {
    mm7_settings_t s = settings_of(cc);
    const char *op = s.default_smscop == 2 ? "DeliverReq" : "SubmitReq";
    vbuf_t ns, doc;
    vbuf_init0(&ns);
    vbuf_init0(&doc);
    connector_append_mm7ns(cc, &ns);
    vbuf_append(&doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    vbuf_append(&doc, "<env:Envelope xmlns:env=\"" MM7_NS_ENV "\" xmlns:xsd=\"" MM7_NS_XSD
                      "\" xmlns:xsi=\"" MM7_NS_XSI "\">\n");
    vbuf_append(&doc, " <env:Header>\n");
    // Both branches name the same element in the same namespace. With the flag set it is written
    // with a default namespace and no type attribute; otherwise with the ns1 prefix and an
    // xsi:type, which relies on the xsd and xsi prefixes declared on the envelope.
    if (s.tmobile) {
        vbuf_append(&doc,
                    "  <TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"");
        vbuf_appendbuf(&doc, &ns);
        vbuf_append(&doc, "\">");
        vbuf_appendcdata(&doc, qe_id_s(qe));
        vbuf_append(&doc, "</TransactionID>\n");
    } else {
        vbuf_append(&doc,
                    "  <ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" "
                    "xsi:type=\"xsd:string\" xmlns:ns1=\"");
        vbuf_appendbuf(&doc, &ns);
        vbuf_append(&doc, "\">");
        vbuf_appendcdata(&doc, qe_id_s(qe));
        vbuf_append(&doc, "</ns1:TransactionID>\n");
    }
    vbuf_append(&doc, " </env:Header>\n <env:Body>\n  <");
    vbuf_append(&doc, op);
    vbuf_append(&doc, " xmlns=\"");
    vbuf_appendbuf(&doc, &ns);
    vbuf_append(&doc, "\">\n");
    const char *in = "   ";
    element(&doc, in, "MM7Version", MM7_REQ_VERSION);
    const char *relay = qe_option_get(qe, QSP_KW_MMS_RELAY_SERVER_ID);
    if (relay != nullptr) element(&doc, in, "MMSRelayServerID", relay);
    const bool have_source = set(sourceaddr);
    // The block is left out when neither the settings nor the message identify a sender, so no
    // empty SenderIdentification is written.
    if (set(s.vaspid) || set(s.vasid) || set(s.senderaddress) || have_source) {
        vbuf_append(&doc, "   <SenderIdentification>\n");
        if (set(s.vaspid)) element(&doc, "    ", "VASPID", s.vaspid);
        if (set(s.vasid)) element(&doc, "    ", "VASID", s.vasid);
        // A sender address from the settings overrides the message's source address, which is used
        // only when none is configured.
        if (set(s.senderaddress)) {
            int type = 0, len = 0;
            mms_getaddrtype(s.senderaddress, &type, &len);
            // The length excludes the type suffix. A phone number of up to 6 characters is a short
            // code, so "12345" becomes ShortCode and "1234567" becomes Number; types other than
            // e-mail and phone number also fall to Number.
            const char *kind = type == QSP_ADDRTYPE_EMAIL              ? "RFC2822Address"
                               : (type == QSP_ADDRTYPE_PN && len <= 6) ? "ShortCode"
                                                                       : "Number";
            vbuf_append(&doc, "    <SenderAddress>\n");
            element(&doc, "     ", kind, address_without_type(s.senderaddress).c_str());
            vbuf_append(&doc, "    </SenderAddress>\n");
        } else if (have_source) {
            // The connector's hook decides the type of number when there is one, otherwise the
            // message option does. Only 6 selects ShortCode; the -1 of an absent option ends up as
            // Number.
            int ton = cc != nullptr && mm7_connector_hooks.getaddrton != nullptr
                          ? mm7_connector_hooks.getaddrton(cc, qe, 0, 1, sourceaddr)
                          : qe_option_getint(qe, QSP_KW_SOURCEADDRTON, -1);
            const char *kind = ton == 6 ? "ShortCode" : "Number";
            vbuf_append(&doc, "    <SenderAddress>\n     <");
            vbuf_append(&doc, kind);
            vbuf_append(&doc, " displayOnly=\"false\">");
            vbuf_appendcdata(&doc, sourceaddr);
            vbuf_append(&doc, "</");
            vbuf_append(&doc, kind);
            vbuf_append(&doc, ">\n    </SenderAddress>\n");
        }
        vbuf_append(&doc, "   </SenderIdentification>\n");
    }
    vbuf_append(&doc, "   <Recipients>\n    <To>\n");
    const char *dest = destaddr != nullptr ? destaddr : "";
    // The element name is chosen by the "@" alone; a destination without one is written as a
    // number.
    if (strchr(dest, '@') != nullptr) {
        element(&doc, "     ", "RFC2822Address", dest);
    } else {
        vbuf_append(&doc, "     <Number displayOnly=\"false\">");
        vbuf_appendcdata(&doc, dest);
        vbuf_append(&doc, "</Number>\n");
    }
    vbuf_append(&doc, "    </To>\n");
    if (!s.tmobile) vbuf_append(&doc, "    <Cc></Cc>\n    <Bcc></Bcc>\n");
    vbuf_append(&doc, "   </Recipients>\n");
    time_t stamp = static_cast<time_t>(qe_option_gettime(qe, QSP_KW_SENDERTS, 0));
    // A message without a sender timestamp gets the current time. The same stamp is the base of an
    // absolute expiry below, so TimeStamp and ExpiryDate agree with each other.
    if (stamp <= 0) stamp = xgetsecs2("mms_encodesoap");
    vbuf_append(&doc, "   <TimeStamp>");
    utctext(&doc, stamp);
    vbuf_append(&doc, ".000Z</TimeStamp>\n");
    int64_t deltime = qe_option_gettime(qe, QSP_KW_DELTIME, -1);
    // The -1 default marks an absent time. When usedeltime is set the element is suppressed even
    // if the message has a delivery time; the PAP push applies the same rule.
    if (!s.usedeltime && deltime >= 0) {
        vbuf_append(&doc, "   <EarliestDeliveryTime>");
        utctext(&doc, static_cast<time_t>(deltime));
        vbuf_append(&doc, "Z</EarliestDeliveryTime>\n");
    }
    int vp = vp_of(cc, qe);
    if (vp > 0) {
        vbuf_append(&doc, "   <ExpiryDate>");
        // From 20 days on (1728000 seconds) the expiry is an absolute date counted from the stamp.
        // Anything shorter is written as an ISO 8601 duration.
        if (vp > 1727999) {
            utctext(&doc, stamp + vp);
            vbuf_append(&doc, "Z");
        } else {
            // Splits the seconds into duration fields: 93784 gives 1 day, 2 hours, 3 minutes and 4
            // seconds, written as P1DT2H3M4S. The longest result, P19DT23H59M59S, is 14
            // characters, so n stays far below the size of text.
            int days = vp / 86400, hours = vp % 86400 / 3600, mins = vp % 3600 / 60, secs = vp % 60;
            char text[64];
            int n = snprintf(text, sizeof(text), "P");
            if (days > 0)
                n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%dD", days);
            // ISO 8601 allows the T only when a time field follows, so exactly one day is P1D
            // while one hour is PT1H.
            if (hours || mins || secs)
                n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "T");
            if (hours > 0)
                n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%dH", hours);
            if (mins > 0)
                n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%dM", mins);
            if (secs > 0) snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%dS", secs);
            vbuf_append(&doc, text);
        }
        vbuf_append(&doc, "</ExpiryDate>\n");
    }
    element(&doc, in, "DeliveryReport", "false");
    element(&doc, in, "ReadReply", "false");
    // Fetched before the priority is read, since this call may be what creates the MMS. Only 0x80
    // and 0x82 give a Priority element; other values leave it out.
    mms_t *mms = mms_of(qe);
    if (mms != nullptr && (mms->priority == 0x80 || mms->priority == 0x82))
        element(&doc, in, "Priority", mms->priority == 0x80 ? "low" : "high");
    if (subject != nullptr) element(&doc, in, "Subject", subject);
    element(&doc, in, "DistributionIndicator", "false");
    // The cid must equal the id given to the MMS container below, "mmsbody"; it is how the
    // receiver finds the content from the envelope.
    vbuf_append(&doc, "   <Content allowAdaptations=\"true\" href=\"cid:mmsbody\"/>\n  </");
    vbuf_append(&doc, op);
    vbuf_append(&doc, ">\n </env:Body>\n</env:Envelope>\n");

    pbuf_t *top_parts = borrowed_list();
    mimepart_t *soap =
        mimepart_create("text/xml", "mm7-submit", nullptr, nullptr, nullptr, &doc, nullptr);
    pbuf_t *mmsparts = mms != nullptr && mms->body != nullptr ? mms->body->parts : nullptr;
    mimepart_t *body = mms_container(mmsparts, "mmsbody", "multipart/mixed", "multipart/related");
    pbuf_append(top_parts, soap);
    pbuf_append(top_parts, body);
    // The start parameter names the envelope by its id, "mm7-submit", in angle brackets. Change
    // both together.
    mimepart_t *top = mimepart_create("multipart/related", nullptr, nullptr, "<mm7-submit>",
                                      "text/xml", nullptr, nullptr);
    top->parts = top_parts;
    vbuf_t boundary;
    vbuf_init0(&boundary);
    // The boundary has to be in place before mime_encodepart runs, because info only points to it.
    mms_set_boundary(cc, &boundary);
    mimeinfo_t info = {0, headers, vbuf, &boundary, cc};
    mime_encodepart(top, &info);
    vbuf_append(headers, MM7_REQUEST_HEADERS);
    // The container goes first and leaves the MMS its parts. With both children gone, the parts
    // pointer of top is cleared so that freeing top cannot reach them again, and the list is freed
    // by itself. The doc buffer is released last, after the part that was created from it.
    free_borrowing(body);
    mimemail_freepart(soap);
    top->parts = nullptr;
    pbuf_free(top_parts);
    mimemail_freepart(top);
    vbuf_freeptr(&boundary);
    vbuf_freeptr(&ns);
    vbuf_freeptr(&doc);
}

// Appends the response to vbuf without clearing it, so the buffer must come in empty for the XML
// declaration to stand first. Message type 0x87 gives DeliverRsp, any other SubmitRsp. A null
// transaction is written as "0", a null version as MM7_RSP_VERSION, and StatusText is derived from
// the status code.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *vbuf, int mtype,
                               const char *transaction, const char *messageid, int status,
                               const char *mm7version) {
    const bool deliver = mtype == 0x87;
    const char *op = deliver ? "DeliverRsp" : "SubmitRsp";
    vbuf_t ns;
    vbuf_init0(&ns);
    connector_append_mm7ns(cc, &ns);
    vbuf_append(vbuf, "<?xml version=\"1.0\"?>\n");
    vbuf_append(vbuf, "<env:Envelope xmlns:env=\"" MM7_NS_ENV "\">\n <env:Header>\n");
    vbuf_append(vbuf, "  <mm7:TransactionID xmlns:mm7=\"");
    vbuf_appendbuf(vbuf, &ns);
    vbuf_append(vbuf, "\" env:mustUnderstand=\"1\">");
    vbuf_appendcdata(vbuf, transaction != nullptr ? transaction : "0");
    vbuf_append(vbuf, "</mm7:TransactionID>\n </env:Header>\n <env:Body>\n  <");
    vbuf_append(vbuf, op);
    vbuf_append(vbuf, " xmlns=\"");
    vbuf_appendbuf(vbuf, &ns);
    vbuf_append(vbuf, "\">\n");
    element(vbuf, "   ", "MM7Version", mm7version != nullptr ? mm7version : MM7_RSP_VERSION);
    vbuf_append(vbuf, "   <Status>\n    <StatusCode>");
    vbuf_appendint(vbuf, status);
    vbuf_append(vbuf, "</StatusCode>\n");
    element(vbuf, "    ", "StatusText", mm7_getstatustext(status));
    vbuf_append(vbuf, "   </Status>\n");
    // The message id is given only in a SubmitRsp, and only when the caller has one.
    if (!deliver && messageid != nullptr) element(vbuf, "   ", "MessageID", messageid);
    vbuf_append(vbuf, "  </");
    vbuf_append(vbuf, op);
    vbuf_append(vbuf, ">\n </env:Body>\n</env:Envelope>\n");
    vbuf_freeptr(&ns);
}

// Fixed at PAP 1.0 for documents that start an exchange; replies write their own prologue with the
// version they are given. It must be the first thing in the buffer, as nothing may precede an XML
// declaration.
void pap_append_versioninfo(vbuf_t *vbuf) {
    vbuf_append(vbuf,
                "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\"\n"
                "\"" PAP_DTD_BASE "1.0.dtd\">\n");
}

// Copies the address and adds a type suffix unless it already has one: "12345" becomes
// "12345/TYPE=PLMN". The IP tests come before the phone number fallback, which would otherwise
// claim every address without an "@". E-mail addresses stay bare, and null appends nothing.
void mms_ensureaddrtype(vbuf_t *out, const char *addr) {
    if (addr == nullptr) return;
    vbuf_append(out, addr);
    if (strstr(addr, "/TYPE") != nullptr) return;
    // Sixteen bytes hold either address family. Only the success of the parse matters; the binary
    // form is discarded.
    unsigned char buf[16];
    if (inet_pton(AF_INET, addr, buf) == 1)
        vbuf_append(out, "/TYPE=IPV4");
    else if (inet_pton(AF_INET6, addr, buf) == 1)
        vbuf_append(out, "/TYPE=IPV6");
    else if (strchr(addr, '@') == nullptr)
        vbuf_append(out, "/TYPE=PLMN");
}

void mms_encodepap_pushmessage(connectorchild_t *cc, vbuf_t *vbuf, QE *qe, const char *sourceaddr,
                               const char *destaddr) {
    mm7_settings_t s = settings_of(cc);
    vbuf_append(vbuf, " <push-message");
    attribute(vbuf, "push-id", qe_id_s(qe));
    int vp = vp_of(cc, qe);
    if (vp >= 0) {
        vbuf_append(vbuf, " deliver-before-timestamp=\"");
        // The deadline counts from the time of encoding, not from the sender's timestamp as the
        // SOAP expiry does.
        utctext(vbuf, xgetsecs2("mms_encodepap_pushmessage") + vp);
        vbuf_append(vbuf, "Z\"");
    }
    int64_t deltime = qe_option_gettime(qe, QSP_KW_DELTIME, -1);
    if (!s.usedeltime && deltime >= 0) {
        vbuf_append(vbuf, " deliver-after-timestamp=\"");
        utctext(vbuf, static_cast<time_t>(deltime));
        vbuf_append(vbuf, "Z\"");
    }
    int dlr = cc != nullptr && mm7_connector_hooks.dlrvalue != nullptr
                  ? mm7_connector_hooks.dlrvalue(cc, qe, sourceaddr, destaddr)
                  : 0;
    // The address in the message takes precedence over the configured default. The attribute is
    // written only when the hook also asks for a report, so without a connector or a dlrvalue hook
    // no notification is requested.
    const char *notify = qe_option_get(qe, QSP_KW_DLRADDRESS);
    if (!set(notify)) notify = s.default_dlraddress;
    if (dlr > 0 && set(notify)) attribute(vbuf, "ppg-notify-requested-to", notify);
    vbuf_append(vbuf, ">\n  <address");
    vbuf_t addr;
    vbuf_init0(&addr);
    mms_ensureaddrtype(&addr, destaddr != nullptr ? destaddr : "");
    attribute(vbuf, "address-value", vbuf_tostring(&addr));
    vbuf_freeptr(&addr);
    vbuf_append(vbuf, "/>\n  <quality-of-service priority=\"");
    int prio = qe_option_getint(qe, QSP_KW_PRIORITY, 0);
    // The option is not ordered by urgency: 0, also the default, is medium, 1 is high and 2 is
    // low. The SOAP writer takes its priority from the MMS instead.
    vbuf_append(vbuf, prio == 0 ? "medium" : prio == 1 ? "high" : prio == 2 ? "low" : "");
    vbuf_append(vbuf, "\" delivery-method=\"unconfirmed\"/>\n </push-message>\n");
}

void mms_encodepap_resultnotification(vbuf_t *vbuf, QE *qe) {
    int status = qe_option_getint(qe, QSP_KW_STATUS, -1);
    // These starting values cover an absent or unlisted status, and cases below may override just
    // one of them: 4 to 7 change only the state and keep code 2001, while 9 changes only the code
    // and stays "undeliverable".
    int code = 2001;
    const char *state = "undeliverable";
    switch (status) {
        case 1:
            code = 1000;
            state = "delivered";
            break;
        case 2:
        case 8:
        case 10:
            code = 1001;
            state = "pending";
            break;
        case 3:
            code = 2000;
            state = "rejected";
            break;
        case 4:
        case 7:
            state = "aborted";
            break;
        case 5:
            state = "expired";
            break;
        case 6:
            state = "rejected";
            break;
        case 9:
            code = 2000;
            break;
        default:
            break;
    }
    pap_append_versioninfo(vbuf);
    vbuf_append(vbuf, "<pap product-name=\"" MM7_PRODUCT "\">\n <resultnotification-message");
    const char *pushid = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    // The incoming message id is preferred as push-id; the entry's own queue id is the fallback.
    attribute(vbuf, "push-id", pushid != nullptr ? pushid : qe_id_s(qe));
    vbuf_append(vbuf, " code=\"");
    vbuf_appendint(vbuf, code);
    vbuf_append(vbuf, "\" message-state=\"");
    vbuf_append(vbuf, state);
    vbuf_append(vbuf, "\">\n  <address");
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    attribute(vbuf, "address-value", dest != nullptr ? dest : "");
    vbuf_append(vbuf,
                "/>\n  <quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\"/>\n"
                " </resultnotification-message>\n</pap>\n");
}

// Reads qe->mms directly and does not create it, so mms_of must have run before, as
// pap_buildmimeparts ensures. A null MMS is tolerated: the class and date are left out and the
// version reads 0.0.
void mms_addrfc822headers(mimepart_t *part, QE *qe, const char *sourceaddr) {
    mms_t *mms = static_cast<mms_t *>(qe->mms);
    rfc822_addfield(&part->headers, "Mime-Version", "1.0");
    rfc822_addfield(&part->headers, "X-MMS-Message-Type", "m-send-req");
    int version = mms != nullptr ? mms->mmsversion : 0;
    char text[64];
    // The major version is in bits 4 to 6 and the minor in the low four; the mask drops the top
    // bit. 0x92 gives 9 & 7 = 1 and 2, hence "1.2".
    snprintf(text, sizeof(text), "%d.%d", (version >> 4) & 7, version & 15);
    rfc822_addfield(&part->headers, "X-MMS-MMS-Version", text);
    rfc822_addfield(&part->headers, "X-MMS-Transaction-ID", qe_id_s(qe));
    static const char *const classes[] = {"personal", "advertisement", "informational", "auto"};
    // The range test keeps the index inside the four-entry table: 0x82 gives index 2,
    // "informational". A value outside it gets no header.
    if (mms != nullptr && mms->messageclass >= 0x80 && mms->messageclass <= 0x83)
        rfc822_addfield(&part->headers, "X-MMS-Message-Class", classes[mms->messageclass - 0x80]);
    const char *subject = qe_option_get(qe, QSP_KW_SUBJECT);
    if (subject != nullptr) rfc822_addfield(&part->headers, "Subject", subject);
    if (set(sourceaddr)) {
        vbuf_t from;
        vbuf_init0(&from);
        mms_ensureaddrtype(&from, sourceaddr);
        rfc822_addfield(&part->headers, "From", vbuf_tostring(&from));
        vbuf_freeptr(&from);
    }
    // A fixed text; the real destination is written only in the push-message element of the PAP
    // control part.
    rfc822_addfield(&part->headers, "To", "Undisclosed-recipients");
    if (mms != nullptr && mms->date > 0) {
        struct tm tm = {};
        gmtime_r(&mms->date, &tm);
        snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        rfc822_addfield(&part->headers, "Date", text);
    }
}

// Returns a container that borrows the MMS's parts, so the caller has to release it with
// free_borrowing. The MM7_PROTOCOL_CMGPAP setting changes only the type used without a SMIL part;
// with one, the type is the same for all protocols.
mimepart_t *pap_buildmimeparts(connectorchild_t *cc, QE *qe, const char *sourceaddr) {
    mm7_settings_t s = settings_of(cc);
    mms_t *mms = mms_of(qe);
    pbuf_t *parts = mms != nullptr && mms->body != nullptr ? mms->body->parts : nullptr;
    const char *mixed = s.protocol == MM7_PROTOCOL_CMGPAP ? "multipart/related"
                                                          : "application/vnd.wap.multipart.mixed";
    mimepart_t *part =
        mms_container(parts, nullptr, mixed, "application/vnd.wap.multipart.related");
    mms_addrfc822headers(part, qe, sourceaddr);
    return part;
}

void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, QE *qe,
                   const char *defaultBoundary, const char *sourceaddr, const char *destaddr) {
    int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, 0);
    // A delivery report is a bare XML document with a single content type line, so it skips the
    // multipart assembly and needs no boundary.
    if (msgtype == QSP_MSGTYPE_DLR) {
        vbuf_append(headers, PAP_CONTENT_TYPE_LINE);
        mms_encodepap_resultnotification(vbuf, qe);
        return;
    }
    vbuf_t doc;
    vbuf_init0(&doc);
    pap_append_versioninfo(&doc);
    vbuf_append(&doc, "<pap product-name=\"" MM7_PRODUCT "\">\n");
    // Only an MMS gets a push-message here and a content part below. Any other type that reaches
    // this point yields an empty pap element as the sole part.
    if (msgtype == QSP_MSGTYPE_MMS) mms_encodepap_pushmessage(cc, &doc, qe, sourceaddr, destaddr);
    vbuf_append(&doc, "</pap>\n");
    pbuf_t *top_parts = borrowed_list();
    mimepart_t *pap =
        mimepart_create("application/xml", nullptr, nullptr, nullptr, nullptr, &doc, nullptr);
    pbuf_append(top_parts, pap);
    mimepart_t *body = nullptr;
    if (msgtype == QSP_MSGTYPE_MMS) {
        body = pap_buildmimeparts(cc, qe, sourceaddr);
        pbuf_append(top_parts, body);
    }
    mimepart_t *top = mimepart_create("multipart/related", nullptr, nullptr, nullptr,
                                      "application/xml", nullptr, nullptr);
    top->parts = top_parts;
    vbuf_t boundary;
    vbuf_init0(&boundary);
    // A boundary given by the caller wins over the configured or random one.
    if (set(defaultBoundary))
        vbuf_append(&boundary, defaultBoundary);
    else
        mms_set_boundary(cc, &boundary);
    mimeinfo_t info = {0, headers, vbuf, &boundary, cc};
    mime_encodepart(top, &info);
    // Same order as in mms_encodesoap: the borrowing container first, then the control part, and
    // top only after its parts pointer is cleared. body is null when the message is not an MMS.
    if (body != nullptr) free_borrowing(body);
    mimemail_freepart(pap);
    top->parts = nullptr;
    pbuf_free(top_parts);
    mimemail_freepart(top);
    vbuf_freeptr(&boundary);
    vbuf_freeptr(&doc);
}

void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *vbuf, int paptype, int status, int papmajor,
                         int papminor, const char *pushid, const char *messageid) {
    mm7_settings_t s = settings_of(cc);
    const char *name =
        cc != nullptr && mime_connector_hooks.name != nullptr ? mime_connector_hooks.name(cc) : "-";
    xlog(XLOG_DEBUG, PAP_LOG_REPLY, "mms_encodepap_reply", name, paptype, status,
         messageid != nullptr ? messageid : "");
    char version[32];
    // The caller's version appears in both the public identifier and the DTD address, so the two
    // cannot disagree.
    snprintf(version, sizeof(version), "%d.%d", papmajor, papminor);
    vbuf_append(vbuf, "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
    vbuf_append(vbuf, version);
    vbuf_append(vbuf, "//EN\"\n\"" PAP_DTD_BASE);
    vbuf_append(vbuf, version);
    vbuf_append(vbuf, ".dtd\">\n<pap product-name=\"" MM7_PRODUCT "\">\n");
    // The default answers an unlisted type with badmessage-response. A non-null inner means that
    // the result sits in a nested element, and withpush decides whether the push id is repeated on
    // the outer one.
    const char *elem = "badmessage-response", *inner = nullptr;
    bool withpush = false;
    switch (paptype) {
        case 0x91:
            elem = "push-response";
            inner = "response-result";
            withpush = true;
            break;
        case 0x93:
            elem = "cancel-response";
            inner = "cancel-result";
            withpush = true;
            break;
        case 0x95:
            elem = "resultnotification-response";
            withpush = true;
            break;
        case 0x97:
            elem = "statusquery-response";
            break;
        case 0x99:
            elem = "ccq-response";
            break;
        default:
            break;
    }
    vbuf_append(vbuf, " <");
    vbuf_append(vbuf, elem);
    if (withpush && pushid != nullptr) attribute(vbuf, "push-id", pushid);
    // Closes the outer start tag and opens the inner element, so the attributes that follow land
    // on the inner one. Type 0x91 with status 1001 puts code="1001" desc="Accepted" on
    // response-result; type 0x95 has no inner element and carries them on
    // resultnotification-response itself.
    if (inner != nullptr) {
        vbuf_append(vbuf, ">\n  <");
        vbuf_append(vbuf, inner);
    }
    // The message id is an addition for this protocol alone and is sent only with a success code,
    // 1000 to 1999.
    if (s.protocol == MM7_PROTOCOL_CMGPAP && status >= 1000 && status <= 1999 &&
        messageid != nullptr)
        attribute(vbuf, "message-id", messageid);
    vbuf_append(vbuf, " code=\"");
    vbuf_appendint(vbuf, status);
    vbuf_append(vbuf, "\"");
    char buf[64];
    const char *desc = pap_getstatustext(status, buf, sizeof(buf));
    if (*desc != '\0') attribute(vbuf, "desc", desc);
    if (inner != nullptr) {
        vbuf_append(vbuf, "/>\n </");
        vbuf_append(vbuf, elem);
        vbuf_append(vbuf, ">\n");
    } else {
        vbuf_append(vbuf, "/>\n");
    }
    vbuf_append(vbuf, "</pap>\n");
}

// Unlike the multipart writers above, this one encodes the MMS container as the top part, so a
// single free_borrowing cleans it up. No connector is involved, so the boundary is the caller's or
// a random one.
void mms_encodemime(vbuf_t *vbuf, QE *qe, const char *defaultBoundary) {
    mms_t *mms = mms_of(qe);
    pbuf_t *parts = mms != nullptr && mms->body != nullptr ? mms->body->parts : nullptr;
    mimepart_t *top = mms_container(parts, nullptr, "multipart/mixed", "multipart/related");
    vbuf_t headers, body, boundary;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&boundary);
    if (set(defaultBoundary))
        vbuf_append(&boundary, defaultBoundary);
    else
        mms_set_boundary(nullptr, &boundary);
    mimeinfo_t info = {0, &headers, &body, &boundary, nullptr};
    mime_encodepart(top, &info);
    vbuf_appendbuf(vbuf, &headers);
    // The empty line ends the MIME header section. Headers and body are collected separately
    // because mime_encodepart fills two buffers, and are joined here in order.
    vbuf_append(vbuf, "\r\n");
    vbuf_appendbuf(vbuf, &body);
    free_borrowing(top);
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&boundary);
}

}  // extern "C"
