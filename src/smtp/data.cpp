// data: the DATA command of the SMTP server. The mail is read (dots
// unstuffed, within MAXMESSAGELENGTH and one overall deadline), parsed by
// the MIME parser and either taken as a delivery status notification or
// turned into one message per recipient for the intake.
#include "smtp/data.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/status.h"
#include "core/connector/connector.h"
#include "core/connector/connaddr.h"
#include "core/connector/connlog.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/connector/plugintype.h"
#include "core/queue/qeutil.h"
#include "core/route/routing.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "message/dlrtype.h"
#include "message/mimemail.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "policy/ipaccess.h"
#include "smtp/client.h"
#include "smtp/compose.h"
#include "smtp/received.h"
#include "smtp/server.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

// Gives the log formats a printable connector name; a null instance or name becomes an empty
// string, because passing null to "%s" is undefined.
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Tested against word 0 of the connector flags in smtp_handle_data, where it refuses a mail whose
// bodysize is 0. A body of one empty line after the separator already counts two octets and
// passes.
constexpr int SMTP_F0_REJECT_EMPTY = 0x8000000;

// Linear search without regard to case; the first field of that name wins when a header repeats.
// The returned text belongs to the header list, so it must not be used after the mail is freed.
// Null means the field is absent, while a field with no value gives an empty string.
const char *header_value(const pbuf_t *headers, const char *name) {
    if (headers == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(headers); i++) {
        auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(headers, i));
        if (h != nullptr && strcasecmp(vbuf_notnull(&h->key), name) == 0)
            return vbuf_notnull(&h->value);
    }
    return nullptr;
}

// The value after "Name:" in a delivery-status block, up to white space.
bool field(const std::string &text, const char *name, std::string *value) {
    // The name is compared as a plain prefix of each line, so callers must pass it with its colon.
    // The scan runs over the whole block, and the first matching line wins, whichever group of
    // fields it stands in.
    size_t n = strlen(name);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        // The length test keeps the comparison inside the current line, so a short last line
        // cannot match by running into what follows.
        if (eol - pos >= n && strncasecmp(text.c_str() + pos, name, n) == 0) {
            size_t v = pos + n;
            while (v < eol && (text[v] == ' ' || text[v] == '\t')) v++;
            // The value ends at the first blank, tab or CR. For the line "Action: failed (x)" and
            // the name "Action:", n is 7, v moves to 8 and e stops at 14, which yields "failed".
            size_t e = v;
            while (e < eol && text[e] != ' ' && text[e] != '\t' && text[e] != '\r') e++;
            *value = text.substr(v, e - v);
            // Finding the name is enough: a field with nothing after the colon also returns true,
            // with an empty value.
            return true;
        }
        pos = eol + 1;
    }
    return false;
}

// The report status of a DSN's Action field: delivered, relayed and
// expanded mean delivered, failed means failed; delayed (or anything else)
// says nothing final.
int action_status(const std::string &text) {
    std::string action;
    if (!field(text, "Action:", &action)) return QSP_STATUS_DELIVERED;
    if (strcasecmp(action.c_str(), "delivered") == 0 ||
        strcasecmp(action.c_str(), "relayed") == 0 || strcasecmp(action.c_str(), "expanded") == 0)
        return QSP_STATUS_DELIVERED;
    // The comparisons ignore case but need the whole word. "delayed" falls through to
    // QSP_STATUS_NOT_SET, and smtp_dsn_findstatus then sends no report for that part.
    if (strcasecmp(action.c_str(), "failed") == 0) return QSP_STATUS_FAILED;
    return QSP_STATUS_NOT_SET;
}

}  // namespace

// The buffer must be valid from the start, since the destructor frees it on every way out of
// smtp_handle_data, also when reading fails before a line arrives.
smtp_mailtext_t::smtp_mailtext_t() {
    vbuf_init0(&text);
}
smtp_mailtext_t::~smtp_mailtext_t() {
    vbuf_freeptr(&text);
}

int smtp_read_mail(smtpsession_t *session, int maxlen, int keepdots, smtp_mailtext_t *mail) {
    deadline_t d;
    // The deadline is set once, before the first line, so a client sending slowly cannot extend it
    // line by line. The milliseconds are split for the call: 1500 becomes 1 second and 500000
    // microseconds.
    deadline_init_usecs(smtp_server_timing.wait_ms / 1000,
                        (smtp_server_timing.wait_ms % 1000) * 1000, &d);
    bool first = true;
    // The client's SIZE is a promise, not bytes: it reserves only so much
    // before the mail arrives.
    if (session->approx_size > 0 && maxlen > 0 &&
        session->approx_size <= static_cast<size_t>(maxlen))
        vbuf_ensure(&mail->text,
                    static_cast<unsigned>(std::min(session->approx_size, SMTP_SIZE_RESERVE_MAX)));
    // A line longer than the whole mail may be is skipped, and makes the
    // mail too long. The limit counts the CRLF and a stuffed dot; near the
    // top of int it stays at INT_MAX.
    const int linemax = maxlen > 0 && maxlen <= INT_MAX - 3 ? maxlen + 3 : INT_MAX;
    for (;;) {
        std::string line;
        int rc = smtp_server_readline(session, &line, &d, linemax);
        // Zero means no line was delivered this time. Reading goes on while the deadline has time
        // left; after that the mail is given up like a failed connection.
        if (rc == 0) {
            if (deadline_remains(&d, nullptr) > 0) continue;
            return -1;
        }
        // An overlong line marks the mail but does not stop the loop. The rest must still be
        // consumed up to the final ".", or the remaining mail text would be read as SMTP commands.
        if (rc == -3) {
            mail->toolong = true;
            continue;
        }
        if (rc < 0) return -1;
        // This test has to come before the dot is removed: a stuffed line ".." becomes "." below
        // and is then text, not the end of the mail.
        if (line == ".") return 0;
        if (!keepdots && !line.empty() && line[0] == '.') line.erase(0, 1);
        // The CRLF is counted with the line it precedes, so the first line has none. The lines "A:
        // b", "" and "hi" add 4, 2 and 4 octets, giving a text of 10 octets without a trailing
        // CRLF.
        size_t add = line.size() + (first ? 0 : 2);
        // With maxlen 10 and 6 octets stored, the line "abc" needs 5 more and would make 11, so it
        // is dropped. From then on each further line is dropped too, even one that would fit, so
        // the text has no gaps. A maxlen of 0 or less sets no limit here.
        if (mail->toolong || (maxlen > 0 && mail->text.len + add > static_cast<size_t>(maxlen))) {
            mail->toolong = true;
            continue;
        }
        if (!first) vbuf_append2(&mail->text, "\r\n", 2);
        vbuf_append2(&mail->text, line.data(), static_cast<int>(line.size()));
        // The first empty line ends the header and is not counted itself; later empty lines belong
        // to the body and count two octets each for their CRLF. In the example above bodysize ends
        // at 4: "hi" and the CRLF before it.
        if (mail->inbody) {
            mail->bodysize += add;
        } else if (line.empty()) {
            mail->inbody = true;
            mail->bodysize = 0;
        }
        first = false;
    }
}

int smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *session) {
    if (part == nullptr) return 0;
    int n = 0;
    // A part with sub-parts is only a container: its children are searched recursively and their
    // counts added, and its own body is not read.
    if (part->parts != nullptr) {
        for (int i = 0; i < pbuf_size(part->parts); i++)
            n +=
                smtp_dsn_findstatus(static_cast<mimepart_t *>(pbuf_getat(part->parts, i)), session);
        return n;
    }
    // The 23 characters are the length of the type name, so parameters after it, such as a
    // charset, do not prevent a match.
    if (part->content_type == nullptr ||
        strncasecmp(part->content_type, "message/delivery-status", 23) != 0)
        return 0;
    std::string text(part->body.ptr != nullptr ? part->body.ptr : "", part->body.len);
    connectorchild_t *cc = session->cc;
    std::string id, rcpt;
    // The envelope id names the original message, and ids not starting with "QE" are taken as
    // foreign. Such a report is logged and skipped, since there is no record to look up.
    if (!field(text, "Original-Envelope-ID:", &id) || strncmp(id.c_str(), "QE", 2) != 0) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_INFO, smtp_data_msg::DSN_NO_ID, "smtp_dsn_findstatus",
                         nameno(cc));
        return 0;
    }
    if (!field(text, "Original-Recipient:", &rcpt)) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_INFO, smtp_data_msg::DSN_NO_RCPT, "smtp_dsn_findstatus",
                         nameno(cc), id.c_str());
        return 0;
    }
    // Original-Recipient carries an address type before the address. The seven characters of
    // "rfc822;" are removed, so that the bare address is passed on; a value with another type
    // stays whole.
    if (strncasecmp(rcpt.c_str(), "rfc822;", 7) == 0) rcpt.erase(0, 7);
    int status = action_status(text);
    // A delay is not a final state, so it ends here, before any list or report information is
    // allocated.
    if (status == QSP_STATUS_NOT_SET) return 0;
    // The report arrives on this incoming connector but speaks of a mail an
    // outgoing SMTP connector sent: only records sent on one of those.
    pbuf_t *senders = pbuf_create(4, 0, free);
    smtp_outgoing_names(senders);
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.status = static_cast<qsp_status_t>(status);
    info.only_sentconnectors = senders;
    // The record is looked up by two values: the envelope id goes in as the keyword, and the
    // recipient is passed separately to dlr_extract_and_send.
    vbuf_append(&info.keyword, id.c_str());
    dlr_extract_and_send(cc, nullptr, rcpt.c_str(), &info, nullptr);
    dlrinfo_destroy(&info);
    // info.only_sentconnectors points to this list, so it is freed after the report has been
    // handled and info destroyed.
    pbuf_free(senders);
    // Counts the part as handled. The outcome of dlr_extract_and_send is not looked at, so the
    // count says how many reports were passed on, not how many found a message.
    return 1;
}

namespace {

// DSNs change the state of messages: they count only from a client that
// authenticated or comes from LOCALIPS.
bool dsn_trusted(smtpsession_t *s) {
    const connector_settings_t *cs = s->ct->cs;
    // Authentication is sufficient by itself. Without it the peer address must match LOCALIPS, and
    // a connector with no such list accepts no notifications from unauthenticated clients.
    if (s->seenauth != 0) return true;
    return cs->localips != nullptr && ipaccess_isok(cs->localips, &s->cc->remoteaddr) == 1;
}

// Copies by length, so zero octets inside a mail survive; a buffer without storage gives an empty
// string.
std::string text_of(const vbuf_t &v) {
    return std::string(v.ptr != nullptr ? v.ptr : "", v.len);
}

std::string client_ip(connectorchild_t *cc) {
    // Sized for the longest IPv6 text, which also holds IPv4. For another address family the array
    // stays empty, and the Received field then shows no address.
    char ip[INET6_ADDRSTRLEN] = "";
    const auto *sa = reinterpret_cast<const sockaddr *>(&cc->remoteaddr.addr);
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, ip, sizeof ip);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, ip, sizeof ip);
    return ip;
}

// The Received field of an EMAIL entry for one recipient.
std::string received_field(smtpsession_t *s, QE *qe, const std::string &recipient) {
    // The connector's own DOMAIN default names the receiving host, with "localhost" when it is
    // unset or empty. A missing message id likewise becomes an empty text, because building a
    // string from null is undefined.
    const char *domain = qsp_oh_get(&s->ct->cs->oh_default, QSP_KW_DOMAIN);
    const char *id = qe_option_get(qe, QSP_KW_ID);
    time_t now = time(nullptr);
    struct tm tm;
    // Local time is used together with its numeric offset from %z, so the date stays unambiguous;
    // localtime_r fills a local struct, not one shared between threads.
    localtime_r(&now, &tm);
    char date[64];
    strftime(date, sizeof date, "%d %b %Y %H:%M:%S %z", &tm);
    std::string r = "Received: from " + client_ip(s->cc) + " by " +
                    (domain != nullptr && domain[0] != '\0' ? domain : "localhost") + " (VORN " +
                    VORN_VERSION + ") id " + (id != nullptr ? id : "") + "\r\n\tfor " + recipient +
                    "; " + date;
    // The zone name follows as a parenthesised comment, the header syntax for text a parser may
    // ignore.
    if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') r += std::string(" (") + tm.tm_zone + ")";
    return r + "\r\n";
}

// The text of an EMAIL entry: Received field, the mail's header fields
// (From naming the formatted sender), the empty line and the body.
void email_text(smtpsession_t *s, QE *qe, const mimemail_t *mail, const std::string &recipient,
                vbuf_t *out) {
    if ((s->ct->connector_flags[0] & SMTP_F0_SUPPRESS_VORNHEADERS) == 0)
        vbuf_append(out, received_field(s, qe, recipient).c_str());
    // These options are read from the entry, so submit_one calls this function after
    // connector_setformattedaddresses has put the addresses on it.
    const char *source = qe_option_get(qe, QSP_KW_SOURCEADDR);
    const char *fullname = qe_option_get(qe, QSP_KW_SOURCEFULLNAME);
    for (int i = 0; mail->headers != nullptr && i < pbuf_size(mail->headers); i++) {
        auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(mail->headers, i));
        if (h == nullptr) continue;
        vbuf_appendbuf(out, &h->key);
        vbuf_append(out, ": ");
        // The client's From value gives way to the entry's source address, with the full name in
        // front and the address in angle brackets if there is one. An entry without a source
        // address keeps the value the mail came with.
        if (strcasecmp(vbuf_notnull(&h->key), "From") == 0 && source != nullptr) {
            if (fullname != nullptr && fullname[0] != '\0') {
                vbuf_append(out, fullname);
                vbuf_append(out, " <");
                vbuf_append(out, source);
                vbuf_append(out, ">");
            } else {
                vbuf_append(out, source);
            }
        } else {
            vbuf_appendbuf(out, &h->value);
        }
        vbuf_append(out, "\r\n");
    }
    // Without the empty line the body would read as more header fields.
    vbuf_append(out, "\r\n");
    vbuf_appendbuf(out, &mail->body);
}

// One copy of the message for one recipient: its ids (one per entry when
// PRE_SPLIT splits it), or "-" and the code of the failure that ended it.
void submit_one(smtpsession_t *s, QE *qe, address_t *to, const mimemail_t *mail,
                std::vector<std::string> &ids) {
    // From here on qe belongs to this function: each path either frees it or hands it on, and
    // smtp_handle_data does not touch the copy again.
    connectorchild_t *cc = s->cc;
    if (mail->subject.len > 0)
        qe_option_replace2(qe, QSP_KW_SUBJECT, mail->subject.ptr,
                           static_cast<int>(mail->subject.len));
    // A negative value means the recipient asked for nothing about reports, so whatever the mail's
    // own options set stays. Zero is an explicit request and replaces it.
    if (to->dlr >= 0) qe_option_replaceint(qe, QSP_KW_DLR, to->dlr);
    if (to->orig.len > 0)
        qe_option_replace2(qe, QSP_KW_DLRADDRESS, to->orig.ptr, static_cast<int>(to->orig.len));
    throttle_control_cc(cc);
    // An MMS has its own path, which takes over qe in success and failure alike, so nothing is
    // freed here afterwards.
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 1) == QSP_MSGTYPE_MMS) {
        std::string id;
        const int r = smtp_handle_mms(s, qe, to, mail, &id);
        // Refusals become "-" and a positive code. An internal failure has a negative result and
        // is reported as 5: -1 gives "-5", while 13 gives "-13".
        ids.push_back(r == 0 ? id : "-" + std::to_string(r < 0 ? 5 : r));
        return;
    }
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&source, &s->from->formatted);
    vbuf_appendbuf(&dest, &to->formatted);
    int rc = connector_setformattedaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        qe_free(qe);
        ids.push_back("-" + std::to_string(rc < 0 ? 5 : rc));
        return;
    }
    // The text names the formatted sender and this one recipient, so it is built per copy, and
    // before the split so that the parts are made from the finished message.
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 1) == QSP_MSGTYPE_EMAIL) {
        vbuf_t text;
        vbuf_init0(&text);
        email_text(s, qe, mail, vbuf_notnull(&to->formatted), &text);
        qe_option_replace_vbuf(qe, QSP_KW_MESSAGE, &text);
        vbuf_freeptr(&text);
    }
    // The list does not own its entries. They leave it one by one for the intake, so this function
    // must free exactly those that were not handed on.
    pbuf_t *qes = pbuf_create(4, 4, PBUF_NOFREE);
    int event = 0;
    rc = connector_pre_split(cc, qe, &source, &dest, qes, &event);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    int taken = 0;
    if (rc == 0) {
        while (taken < pbuf_size(qes)) {
            // taken moves past the entry before its fate is known. Whatever happens to it below,
            // the clean-up loop then starts behind it and cannot free it a second time.
            QE *part = static_cast<QE *>(pbuf_getat(qes, taken++));
            pluginresponse_t *response = nullptr;
            rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, part, &response);
            pluginresponse_free(response);
            // A plugin's refusal leaves the entry here, so it is freed at once. The remaining
            // parts are not offered to the plugin and are freed below.
            if (rc != 0) {
                qe_free(part);
                break;
            }
            qeid_t id{};
            rc = connector_handle_received(cc, part, &id, nullptr);
            // After this call the entry is no longer freed here, even when the call fails; only
            // parts not yet taken are left for the clean-up.
            if (rc != 0) break;
            ids.push_back(id.s);
        }
    } else if (pbuf_size(qes) == 0) {
        // A split that fails without producing entries leaves the original message to be freed. If
        // it did produce some, taken is still 0 and the loop below frees them.
        qe_free(qe);
    }
    for (int i = taken; i < pbuf_size(qes); i++) qe_free(static_cast<QE *>(pbuf_getat(qes, i)));
    pbuf_free(qes);
    // Ids of parts already queued stay in the list. If the second of two parts is refused with 13,
    // the recipient contributes an id and "-13", and smtp_data_end still accepts the mail.
    if (rc != 0) ids.push_back("-" + std::to_string(rc < 0 ? 5 : rc));
}

constexpr int UDH_WORK_MAX = 2048;  // octets of a decoded UDH option
// Keys from this value up are copied by copy_options only if the connector allows custom options
// on the way in.
constexpr int CUSTOM_KEY_MIN = 230;

// A hex UDH option installed as the message's header: false when it is too
// long or unusable. A header whose first octet is not the count of those
// after it gets that count put in front.
bool install_udh(QE *qe, const char *hex, int len) {
    // Two hex digits make one octet, so this bounds the decoded size to 2047 octets before any
    // decoding is done.
    if (len <= 0 || len / 2 > UDH_WORK_MAX - 1) return false;
    vbuf_t bytes, udh;
    vbuf_init0(&bytes);
    vbuf_init0(&udh);
    bool ok = vbuf_init_from_hex(&bytes, hex, len) >= 0 && bytes.len > 0;
    if (ok) {
        const auto first = static_cast<unsigned char>(bytes.ptr[0]);
        // The six octets 05 00 03 2A 02 01 start with 5, the count of those after it, and are
        // kept. The five octets 00 03 2A 02 01 start with 0 instead of 4, so 05 is put in front.
        if (first != bytes.len - 1) {
            // The added count is a single octet, so a longer header cannot be described by it and
            // is refused.
            ok = bytes.len <= 255;
            vbuf_appendbyte(&udh, static_cast<int>(bytes.len));
        }
        vbuf_appendbuf(&udh, &bytes);
    }
    if (ok) {
        int consumed = 0;
        qe_update_udh(qe, udh.ptr, &consumed, static_cast<int>(udh.len), 0);
        // The header counts as installed only if it was consumed to its last octet; leftover
        // octets mean its elements do not add up to the stated length.
        ok = qe->udh != nullptr && consumed == static_cast<int>(udh.len);
    }
    vbuf_freeptr(&bytes);
    vbuf_freeptr(&udh);
    return ok;
}

// The mail's options (from "X-VORN-Option-" headers) onto the message:
// false when the UDH cannot be installed.
bool copy_options(smtpsession_t *s, QE *qe, const mimemail_t *mail) {
    const int flags0 = s->ct->connector_flags[0];
    const int flags1 = s->ct->connector_flags[1];
    const bool custom = (flags1 & CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN) != 0;
    // The validity is held back and applied after the loop, so connector_checkvp runs exactly once
    // for the message, also when the mail names no validity.
    int vp = CONNECTOR_VP_NONE;
    for (int i = 0; i < pbuf_size(&mail->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&mail->oh.options, i));
        if (o == nullptr || (o->flags & QSP_OPTION_DELETED) != 0) continue;
        const int key = o->key;
        switch (key) {
            // Addresses come from the envelope, and smtp_handle_data has already settled character
            // code and message type. A header must not override them, so these keys are skipped.
            case QSP_KW_SOURCEADDR:
            case QSP_KW_SOURCEADDRTON:
            case QSP_KW_SOURCEADDRNPI:
            case QSP_KW_DESTADDR:
            case QSP_KW_DESTADDRTON:
            case QSP_KW_DESTADDRNPI:
            case QSP_KW_CHARCODE:
            case QSP_KW_MSGTYPE:
                continue;
            case QSP_KW_UDH:
                // Failure ends the copy with the message half filled; the caller frees it and
                // answers with a syntax error.
                if (!install_udh(qe, o->vbuf.ptr, static_cast<int>(o->vbuf.len))) return false;
                continue;
            case QSP_KW_VP:
                vp = vbuf_atoi(&o->vbuf, CONNECTOR_VP_NONE);
                continue;
            case QSP_KW_ROUTE:
                // Choosing a route is a right of the connector, so without its flag the option is
                // dropped silently and the mail is still taken.
                if ((flags0 & CONNECTOR_F0_ALLOWROUTE) != 0)
                    qe_option_replace_vbuf(qe, key, &o->vbuf);
                continue;
            case QSP_KW_SMPPOPTION:
                if (custom) qe_option_replace_vbuf(qe, key, &o->vbuf);
                continue;
            default:
                break;
        }
        // Reached only by keys the switch did not settle, so the special cases above keep their
        // own rules whatever their number.
        if (key >= CUSTOM_KEY_MIN) {
            if (custom) qe_option_replace_vbuf(qe, key, &o->vbuf);
            continue;
        }
        const qsp_kwh_t *kwh = qsp_getkwhfromkey(key);
        // Options the keyword table marks as system ones are not accepted from a mail header.
        if (kwh != nullptr && qsp_issystemkwh(kwh)) continue;
        qe_option_replace_vbuf(qe, key, &o->vbuf);
    }
    connector_checkvp(s->cc, qe, vp);
    return true;
}

}  // namespace

int smtp_checkdlr(smtpsession_t *session, mimemail_t *mail) {
    const char *ct = header_value(mail->headers, "Content-Type");
    // Compares the 16 characters of the type name, so the boundary and report-type parameters may
    // follow. A return of 0 sends the mail on to normal handling with no reply made yet.
    if (ct == nullptr || strncasecmp(ct, "multipart/report", 16) != 0) return 0;
    if (!dsn_trusted(session)) {
        cc_xlog_repeated(session->cc, 0, LOGC | XLOG_WARNING, smtp_data_msg::DSN_UNTRUSTED,
                         "smtp_checkdlr", nameno(session->cc));
    } else if (mail->parts != nullptr) {
        for (int i = 0; i < pbuf_size(mail->parts); i++)
            smtp_dsn_findstatus(static_cast<mimepart_t *>(pbuf_getat(mail->parts, i)), session);
    }
    // An untrusted or unusable notification gets the same positive reply as a good one. It has
    // been consumed either way, and no message is created from it.
    smtp_reply(session, smtp_reply_text::OK);
    return 1;
}

void smtp_data_end(smtpsession_t *session, const std::vector<std::string> &ids) {
    bool any = false;
    // Starts true and is cleared by the first entry other than codes 13, 14 and 17. An empty list
    // leaves it true, which is why it is tested together with ids.empty() below.
    bool busy = true;
    std::string list;
    for (const std::string &id : ids) {
        if (!id.empty() && id[0] != '-') any = true;
        if (id != "-13" && id != "-14" && id != "-17") busy = false;
        if (!list.empty()) list += ',';
        list += id;
    }
    // One accepted entry is enough for 250, and the list shows refusals beside ids. "-13" with
    // "-17" gives SERVERBUSY, while "-13" with "-5" gives NO_RECIPIENTS, since one refusal there
    // is final.
    if (any) {
        std::string r = "250 Message accepted (id=" + list + ")";
        smtp_reply(session, r.c_str());
    } else if (busy && !ids.empty()) {
        // Only temporary refusals: the client is to try again, not bounce.
        smtp_reply(session, smtp_reply_text::SERVERBUSY);
    } else {
        smtp_reply(session, smtp_reply_text::NO_RECIPIENTS);
    }
}

int smtp_handle_data(smtpsession_t *session) {
    connectorchild_t *cc = session->cc;
    const connector_settings_t *cs = session->ct->cs;
    if (session->from == nullptr) return smtp_reply(session, smtp_reply_text::NEED_MAIL);
    if (session->recipients.empty()) return smtp_reply(session, smtp_reply_text::NEED_RCPT);
    // The client sends the mail only after this reply; if it cannot be delivered there is nothing
    // to read, and the connection is given up.
    if (smtp_reply(session, smtp_reply_text::DATA_BEGIN) != 0) return -1;
    const int msgtype = cs->default_msgtype;
    const int maxlen =
        cs->maxmessagelength > 0 ? cs->maxmessagelength : SMTP_SERVER_MAXMESSAGELENGTH;
    smtp_mailtext_t text;
    // Dots are unstuffed on every connector: a stored text must not depend
    // on the transfer that brought it, and the client stuffs them again.
    if (smtp_read_mail(session, maxlen, 0, &text) != 0) return -1;
    {
        std::string logged = text_of(text.text) + "\r\n.";
        smtp_pdudumpraw(cc, logged.data(), static_cast<int>(logged.size()), 1);
    }
    const int flags0 = session->ct->connector_flags[0];
    // Answered only now, after the mail was read to its final ".", so the reply and the next
    // command stay in step.
    if (text.toolong) return smtp_reply(session, smtp_reply_text::SIZE);
    if ((flags0 & SMTP_F0_REJECT_EMPTY) != 0 && text.bodysize == 0) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_INFO, smtp_data_msg::REJECT_EMPTY, "smtp_handle_data",
                         nameno(cc), vbuf_notnull(&session->from->formatted));
        return smtp_reply(session, smtp_reply_text::SIZE);
    }
    // Without an empty line the text has no end of header; the inserted CRLF supplies the
    // separator before the mail is parsed.
    if (!text.inbody) vbuf_insert2(&text.text, "\r\n", 2);
    mimemail_t *mail = mime_parse2(&text.text, maxlen, msgtype, (flags0 & SMTP_F0_USESUBJECT) != 0,
                                   (flags0 & SMTP_F0_USESENDER) != 0, cs->separator,
                                   cs->force_charcode > 0 ? cs->force_charcode : 0);
    if (mail == nullptr) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_ERROR, smtp_data_msg::MIME_FAILED, "smtp_handle_data",
                         nameno(cc));
        return smtp_reply(session, smtp_reply_text::SYNTAX);
    }
    // Notifications are sorted out before an entry is created. The reply has already been sent
    // there, so only the parsed mail is left to free.
    if (smtp_checkdlr(session, mail) != 0) {
        mimemail_free(mail);
        return 0;
    }
    QE *qe = connector_createqe(cc);
    // A type option in the mail wins over the connector's default. Type 1 is not stored, because
    // submit_one reads a missing option as 1.
    int type = qsp_oh_getint(&mail->oh, QSP_KW_MSGTYPE, msgtype);
    if (type != 1) qe_option_replaceint(qe, QSP_KW_MSGTYPE, type);
    // The mail's declared charset comes first, then its character code option, then the
    // connector's forced code. Without any of them the result may be zero or negative, and no code
    // is stored here.
    int charcode = mail->charset != 0
                       ? mail->charset
                       : qsp_oh_getint(&mail->oh, QSP_KW_CHARCODE, cs->force_charcode);
    if (charcode > 0) {
        qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
        // smtp_received_text later replaces QSP_KW_CHARCODE with the code of the stored text; this
        // second option keeps the code the mail arrived in.
        qe_option_replaceint(qe, QSP_KW_ORIGINAL_CHARCODE, charcode);
    }
    if ((flags0 & SMTP_F0_USEPRIORITY) != 0 && mail->priority != 0) {
        qe_option_replaceint(qe, QSP_KW_PRIORITY, mail->priority);
        qe_option_replaceint(qe, QSP_KW_QPRIORITY, 2);
    }
    if (!copy_options(session, qe, mail)) {
        qe_free(qe);
        mimemail_free(mail);
        return smtp_reply(session, smtp_reply_text::SYNTAX);
    }
    smtp_received_text(session, qe, mail, type, charcode);
    if (!session->ret.empty()) qe_option_replace(qe, QSP_KW_SMTP_RET, session->ret.c_str());
    if (!session->envid.empty()) qe_option_replace(qe, QSP_KW_MESSAGEIDIN, session->envid.c_str());
    std::vector<std::string> ids;
    // The recipients' admissions count their entries until each is queued.
    const intake_admission_scope admission(std::exchange(session->admitted, 0));
    const size_t n = session->recipients.size();
    // Every copy is made before any recipient-specific change.
    std::vector<QE *> copies;
    // The last recipient gets the original, so three recipients need two duplicates. n is at least
    // 1, because an empty recipient list was refused at the start.
    for (size_t i = 0; i + 1 < n; i++) copies.push_back(qe_duplicate(qe));
    copies.push_back(qe);
    for (size_t i = 0; i < n; i++) {
        // A copy that could not be made fails its own recipient with code 5; the others are still
        // submitted.
        if (copies[i] == nullptr) {
            ids.push_back("-5");
            continue;
        }
        submit_one(session, copies[i], session->recipients[i], mail, ids);
    }
    // submit_one reads the subject, headers, parts and body for each recipient, so the mail must
    // live until the loop is over.
    mimemail_free(mail);
    smtp_data_end(session, ids);
    return 0;
}
