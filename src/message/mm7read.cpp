// mm7read: MM7, PAP, SI and SL document reader.
#include "message/mm7read.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/rfc822.h"
#include "foundation/timeutil.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/xmldate.h"

namespace {

// Reads one XML document held in memory and spreads its content over the caller's parseinfo_t, a
// message object and the options of a queue entry. The entry point checks size and entities, lets
// libxml build a tree and picks a reader by the root element; the readers walk the children, copy
// what they recognise and skip unknown elements. Failures travel up as -1, with the status for the
// answer left in the parseinfo_t. Address readers write through info->recipients, so the message
// must exist and that pointer must be set before they run. Apart from this, one function applies a
// single text header field to a message, using the same value helpers and its own date parser.
const char *const kFn = "mms_parse_xml";

// The comparison is on the local name, since libxml keeps a declared namespace prefix apart:
// env:Body and Body both match "Body". Case counts. A null node or a text node gives false, so
// callers can pass any child unchecked.
bool named(const xmlNode *n, const char *name) {
    return n != nullptr && n->type == XML_ELEMENT_NODE &&
           strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// The text nodes directly inside n; false when it has none.
bool own_text(const xmlNode *n, std::string *out) {
    // Cleared first because callers reuse one string for many elements; a missing text must not
    // show the previous one. The result is also true for mere indentation, so callers that need a
    // real value trim and test for empty.
    out->clear();
    bool any = false;
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
            c->content != nullptr) {
            out->append(reinterpret_cast<const char *>(c->content));
            any = true;
        }
    }
    return any;
}

// The casts keep isspace defined for bytes above 127, as UTF-8 text has them. For a string of
// blanks only, a reaches b, the second loop stops at once and the result is empty.
std::string trimmed(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a]))) a++;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) b--;
    return s.substr(a, b - a);
}

// xmlGetProp returns an allocated copy, which is freed here once out holds the text. An attribute
// that is present but empty gives true and an empty string; a missing one leaves out as it was, so
// test the result before using it.
bool attr(const xmlNode *n, const char *name, std::string *out) {
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    if (v == nullptr) return false;
    out->assign(reinterpret_cast<const char *>(v));
    xmlFree(v);
    return true;
}

// The old value is freed first, so *dst must be null or come from malloc. When an element or
// attribute occurs twice, the later one wins without a leak.
void setstr(char **dst, const std::string &v) {
    free(*dst);
    *dst = strdup(v.c_str());
}

// A number as the document writes it (base 0: decimal, 0x hex, 0 octal),
// clamped into int.
int number(const std::string &s, int base) {
    // strtol stops at the first character that does not fit and saturates on overflow. Text
    // without a number gives 0, and "99999999999" ends as INT_MAX instead of a wrapped value. With
    // base 10, "0x10" gives 0; with base 0 it gives 16.
    long v = strtol(s.c_str(), nullptr, base);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A zero leaves that protocol's status alone, so a reader reports only for its own protocol. The
// constant -1 lets callers write the failure as one return statement.
int fail(parseinfo_t *info, int mm7, int pap) {
    if (mm7 != 0) info->mm7status = mm7;
    if (pap != 0) info->papstatus = pap;
    return -1;
}

// Creates the message on first use only; a second request in the same document goes on filling the
// same object. It stays in info->mms even when a later step fails, and parseinfo_cleanup does not
// release it, so the caller has to deal with it in both cases.
mms_t *make_mms(parseinfo_t *info) {
    if (info->mms == nullptr) {
        info->mms = mms_create();
        info->mms->qe = info->qe;
    }
    return info->mms;
}

// With plmn set, "+4912345" is stored as "+4912345/TYPE=PLMN"; mail addresses are passed on
// unmarked. Without a current recipient list the address is dropped.
void add_address(parseinfo_t *info, const std::string &text, bool plmn) {
    std::string a = plmn ? text + "/TYPE=PLMN" : text;
    if (info->recipients != nullptr)
        mms_add_name(info->recipients, a.data(), static_cast<int>(a.size()));
}

// Needs info->mms, which read_request creates before its loop.
int read_recipients(const xmlNode *rec, parseinfo_t *info) {
    mms_t *mms = info->mms;
    for (const xmlNode *list = rec->children; list != nullptr; list = list->next) {
        // Selects the list that add_address appends to until the next To, Cc or Bcc. Other
        // children are skipped before the pointer could be used for them.
        if (named(list, "To"))
            info->recipients = &mms->to;
        else if (named(list, "Cc"))
            info->recipients = &mms->cc;
        else if (named(list, "Bcc"))
            info->recipients = &mms->bcc;
        else
            continue;
        for (const xmlNode *a = list->children; a != nullptr; a = a->next) {
            bool number_ = named(a, "Number"), shortcode = named(a, "ShortCode"),
                 mail = named(a, "RFC2822Address");
            if (!number_ && !shortcode && !mail) continue;
            std::string text;
            // One address element without any text refuses the whole request with 2002, rather
            // than sending to the remaining recipients only.
            if (!own_text(a, &text)) return fail(info, 2002, 0);
            add_address(info, text, !mail);
            if (shortcode && info->qe != nullptr)
                qe_option_replaceint(info->qe, QSP_KW_DESTADDRTON, 6);
        }
    }
    return 0;
}

// Unlike recipients, a blank sender address is skipped and is no error. Each filled one replaces
// mms->from, so the last in document order stays. Number sets no type option, while ShortCode and
// RFC2822Address do.
void read_sender_address(const xmlNode *n, parseinfo_t *info) {
    for (const xmlNode *a = n->children; a != nullptr; a = a->next) {
        bool shortcode = named(a, "ShortCode"), mail = named(a, "RFC2822Address");
        if (!named(a, "Number") && !shortcode && !mail) continue;
        std::string text;
        own_text(a, &text);
        text = trimmed(text);
        if (text.empty()) continue;
        setstr(&info->mms->from, text);
        if (info->qe == nullptr) continue;
        if (shortcode) qe_option_replaceint(info->qe, QSP_KW_SOURCEADDRTON, 6);
        if (mail) {
            qe_option_replaceint(info->qe, QSP_KW_SOURCEADDRTON, 5);
            qe_option_replaceint(info->qe, QSP_KW_SOURCEADDRTYPE, 4);
        }
    }
}

// Serves both request kinds; type is 0x80 for SubmitReq and 0x87 for DeliverReq. The children may
// come in any order, which is why the expiry is only collected in the loop and worked out after
// it. Without a queue entry the message is still filled and the options are left out.
int read_request(const xmlNode *req, parseinfo_t *info, int type) {
    mms_t *mms = make_mms(info);
    QE *qe = info->qe;
    if (qe != nullptr) {
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
        qe_option_replaceint(qe, QSP_KW_MSGSUBTYPE, type);
    }
    mms->messagetype = type;
    info->messagetype = type;
    // Ownership of the id moves from info to the message. The pointer in info must become null, or
    // parseinfo_cleanup would free a string the message still uses. This works on the id from the
    // Header, which stands before the Body in an envelope.
    if (info->transactionid != nullptr) {
        free(mms->transactionid);
        mms->transactionid = info->transactionid;
        info->transactionid = nullptr;
    }
    bool have_expiry = false, have_stamp = false;
    int relative = 0;
    struct tm expiry = {}, stamp = {};
    std::string text;
    for (const xmlNode *c = req->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const char *name = reinterpret_cast<const char *>(c->name);
        const bool has = own_text(c, &text);
        if (strcmp(name, "MM7Version") == 0) {
            if (has) setstr(&info->mm7version, text);
        } else if (strcmp(name, "MMSRelayServerID") == 0) {
            if (has && qe != nullptr)
                qe_option_replace(qe, QSP_KW_MMS_RELAY_SERVER_ID, text.c_str());
        } else if (strcmp(name, "Subject") == 0) {
            if (has && qe != nullptr) qe_option_replace(qe, QSP_KW_SUBJECT, text.c_str());
        } else if (strcmp(name, "SenderAddress") == 0) {
            if (has) setstr(&mms->from, text);
        } else if (strcmp(name, "MessageClass") == 0 || strcmp(name, "TimeStamp") == 0 ||
                   strcmp(name, "EarliestDeliveryTime") == 0 || strcmp(name, "ExpiryDate") == 0 ||
                   strcmp(name, "DeliveryReport") == 0 || strcmp(name, "Priority") == 0) {
            // These six elements may be absent, but when present they must carry text; an empty
            // one refuses the request with 2007.
            if (!has) return fail(info, 2007, 0);
            if (strcmp(name, "MessageClass") == 0) {
                mms_setmessageclass_value(mms, text.c_str());
            } else if (strcmp(name, "TimeStamp") == 0) {
                time_t t = xml_parse_time2(text.c_str(), &stamp);
                // An unreadable time stamp is passed over, and the expiry then counts from the
                // current time. Unreadable delivery and expiry dates below do refuse the request.
                if (t > 0) {
                    have_stamp = true;
                    if (qe != nullptr) qe_option_replacetime(qe, QSP_KW_SENDERTS, t);
                }
            } else if (strcmp(name, "EarliestDeliveryTime") == 0) {
                time_t t = xml_parse_time(text.c_str());
                if (t <= 0) return fail(info, 2007, 0);
                xlog(XLOG_GENERAL | XLOG_DEBUG, MM7READ_LOG_DELIVERAFTER "\n", kFn, text.c_str());
                if (qe != nullptr) qe_option_replacetime(qe, QSP_KW_DELTIME, t);
            } else if (strcmp(name, "ExpiryDate") == 0) {
                if (xml_parse_date(text.c_str(), &expiry, &relative) != 0)
                    return fail(info, 2007, 0);
                setstr(&mms->expirydate, text);
                have_expiry = true;
            } else if (strcmp(name, "DeliveryReport") == 0) {
                // Only "true", in any case and with blanks around it, sets the option; any other
                // text leaves it as it was.
                if (strcasecmp(trimmed(text).c_str(), "true") == 0 && qe != nullptr)
                    qe_option_replaceint(qe, QSP_KW_DLR, 1);
            } else {
                mms_parse_priovalue(info, trimmed(text).c_str());
            }
        } else if (strcmp(name, "Recipients") == 0) {
            if (read_recipients(c, info) != 0) return -1;
        } else if (strcmp(name, "Content") == 0) {
            std::string href;
            if (!attr(c, "href", &href)) {
                xlog(XLOG_GENERAL | XLOG_WARNING, MM7READ_LOG_MISSING, kFn);
                return fail(info, 2007, 0);
            }
            // "cid:part1" is a reference to a MIME part by its id, so "part1" goes to contentid.
            // Any other href is kept whole as contentname.
            if (href.compare(0, 4, "cid:") == 0)
                setstr(&info->contentid, href.substr(4));
            else
                setstr(&info->contentname, href);
        } else if (strcmp(name, "SenderIdentification") == 0) {
            for (const xmlNode *s = c->children; s != nullptr; s = s->next) {
                if (!named(s, "SenderAddress")) continue;
                // A compact document has no text between the elements: its
                // address elements count as much as indented ones.
                std::string st;
                own_text(s, &st);
                // The address may stand directly in SenderAddress or in child elements. The test
                // is on trimmed text, because the indentation before child elements is text too.
                if (!trimmed(st).empty())
                    setstr(&mms->from, trimmed(st));
                else
                    read_sender_address(s, info);
            }
        } else if (strcmp(name, "Sender") == 0) {
            read_sender_address(c, info);
        }
    }
    if (have_expiry) {
        // UTC throughout: the result does not depend on the server's zone.
        struct tm base = stamp;
        // The base of a relative expiry is the sender's time stamp when there is one, else the
        // current time. With an expiry of one hour and a stamp 600 seconds old, t is now + 3000,
        // so the validity is 3000 seconds.
        if (!have_stamp) gmtime_r(&info->now, &base);
        struct tm result = expiry;
        if (relative) xml_dateadd(&base, &expiry, &result);
        time_t t = timegm(&result);
        if (t >= 0 && qe != nullptr) {
            // The option holds seconds from now. A date already past becomes 0, not a negative
            // period, and a very distant one is capped so that the cast to int keeps its value.
            long vp = static_cast<long>(t - info->now);
            if (vp < 0) vp = 0;
            if (vp > INT_MAX) vp = INT_MAX;
            qe_option_replaceint(qe, QSP_KW_VP, static_cast<int>(vp));
        }
    }
    return 0;
}

// Walks Header and Body in document order, so that the transaction id is in info by the time
// read_request takes it over.
int read_envelope(const xmlNode *env, parseinfo_t *info) {
    std::string text;
    for (const xmlNode *part = env->children; part != nullptr; part = part->next) {
        if (named(part, "Header")) {
            for (const xmlNode *h = part->children; h != nullptr; h = h->next) {
                if (!named(h, "TransactionID")) continue;
                if (!own_text(h, &text)) return fail(info, 2007, 0);
                setstr(&info->transactionid, trimmed(text));
            }
        } else if (named(part, "Body")) {
            // Stays -1 when the Body holds no element known here, so a type from an earlier use of
            // info cannot pass for this document's.
            info->messagetype = -1;
            bool known = false;
            for (const xmlNode *b = part->children; b != nullptr; b = b->next) {
                if (named(b, "SubmitReq") || named(b, "DeliverReq")) {
                    known = true;
                    if (read_request(b, info, named(b, "SubmitReq") ? 0x80 : 0x87) != 0) return -1;
                } else if (named(b, "SubmitRsp")) {
                    known = true;
                    // SubmitRsp and Fault share type 0x81: the caller handles a fault like any
                    // answer and tells them apart by mm7status.
                    info->messagetype = 0x81;
                    for (const xmlNode *r = b->children; r != nullptr; r = r->next) {
                        if (named(r, "Status")) {
                            for (const xmlNode *s = r->children; s != nullptr; s = s->next) {
                                if (named(s, "StatusCode")) {
                                    if (!own_text(s, &text)) return fail(info, 2007, 0);
                                    info->mm7status = number(trimmed(text), 10);
                                } else if (named(s, "StatusText") && own_text(s, &text)) {
                                    setstr(&info->statustext, text);
                                }
                            }
                        } else if (named(r, "MessageID")) {
                            if (!own_text(r, &text)) return fail(info, 2007, 0);
                            setstr(&info->messageid, trimmed(text));
                        }
                    }
                } else if (named(b, "Fault")) {
                    known = true;
                    info->messagetype = 0x81;
                    for (const xmlNode *f = b->children; f != nullptr; f = f->next) {
                        if (named(f, "faultcode") && own_text(f, &text)) {
                            std::string t = trimmed(text);
                            // The prefix is part of the text here, not of an element name, so
                            // libxml does not split it off and both usual spellings are compared.
                            if (t == "env:Client" || t == "SOAP-ENV:Client") info->mm7status = 2000;
                        } else if (named(f, "faultstring") && own_text(f, &text)) {
                            std::string t = trimmed(text);
                            // A faultstring that starts with a digit is taken as the status and,
                            // coming after faultcode, replaces its 2000: "4004 not found" gives
                            // 4004. Plain words leave the status alone. Base 0 also accepts
                            // hexadecimal.
                            if (!t.empty() && isdigit(static_cast<unsigned char>(t[0])))
                                info->mm7status = number(t, 0);
                        }
                    }
                }
            }
            // The function still returns 0 in this case; 4003 together with type -1 is what tells
            // the caller that nothing usable was in the Body.
            if (!known) info->mm7status = 4003;
        }
    }
    return 0;
}

// Missing attributes leave their fields untouched. The code goes to papstatus, so a peer's result
// and a failure found by this reader end up in the same field.
void result_attributes(const xmlNode *n, parseinfo_t *info) {
    std::string v;
    if (attr(n, "code", &v)) info->papstatus = number(v, 10);
    if (attr(n, "desc", &v)) setstr(&info->statustext, v);
    if (attr(n, "message-id", &v)) setstr(&info->messageid, v);
}

// The caller must have set info->recipients and created info->mms, since addresses and priority
// are both written through info.
int read_pap_addresses(const xmlNode *n, parseinfo_t *info) {
    std::string v;
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (named(c, "address")) {
            if (!attr(c, "address-value", &v)) {
                xlog(XLOG_GENERAL | XLOG_WARNING, MM7READ_LOG_MISSING, kFn);
                return fail(info, 0, 2000);
            }
            // Only a bare number gets the suffix. A value with an '@', or one that already names
            // its type, is complete and must not be given a second "/TYPE=".
            add_address(info, v,
                        v.find('@') == std::string::npos && v.find("/TYPE=") == std::string::npos);
        } else if (named(c, "quality-of-service") && attr(c, "priority", &v)) {
            mms_parse_priovalue(info, v.c_str());
        }
    }
    return 0;
}

int read_push(const xmlNode *n, parseinfo_t *info) {
    std::string v;
    // Both refusals, 3011 for replacing and 3001 for progress notes, come before make_mms, so a
    // refused push leaves neither a message nor changed options behind.
    if (attr(n, "replace-push-id", &v)) return fail(info, 0, 3011);
    if (attr(n, "ppg-notify-requested-to", &v)) {
        setstr(&info->dlrurl, v);
        xlog(XLOG_GENERAL | XLOG_INFO, MM7READ_LOG_NOTIFY, kFn, v.c_str());
    }
    if (attr(n, "progress-notes-requested", &v)) {
        xlog(XLOG_GENERAL | XLOG_INFO, MM7READ_LOG_PROGRESS, kFn, v.c_str());
        if (strcasecmp(v.c_str(), "true") == 0) return fail(info, 0, 3001);
    }
    mms_t *mms = make_mms(info);
    QE *qe = info->qe;
    if (qe != nullptr) {
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
        // The queue entry gets the same subtype as a SubmitReq, while the message and info carry
        // the push's own type 0x90.
        qe_option_replaceint(qe, QSP_KW_MSGSUBTYPE, 0x80);
    }
    mms->messagetype = 0x90;
    info->messagetype = 0x90;
    if (attr(n, "push-id", &v)) setstr(&mms->pushid, v);
    if (attr(n, "deliver-before-timestamp", &v)) {
        time_t t = xml_parse_time(v.c_str());
        if (t <= 0) return fail(info, 0, 2000);
        // The absolute deadline becomes a validity in seconds counted from info->now, with the
        // limits used for an MM7 expiry: a deadline in the past gives 0.
        long vp = static_cast<long>(t - info->now);
        if (vp < 0) vp = 0;
        if (vp > INT_MAX) vp = INT_MAX;
        if (qe != nullptr) qe_option_replaceint(qe, QSP_KW_VP, static_cast<int>(vp));
    }
    if (attr(n, "deliver-after-timestamp", &v)) {
        time_t t = xml_parse_time(v.c_str());
        if (t <= 0) return fail(info, 0, 2000);
        if (qe != nullptr) qe_option_replacetime(qe, QSP_KW_DELTIME, t);
    }
    // Has to be set before read_pap_addresses, which otherwise would find no list and drop the
    // addresses.
    info->recipients = &mms->to;
    return read_pap_addresses(n, info);
}

int read_resultnotification(const xmlNode *n, parseinfo_t *info) {
    mms_t *mms = make_mms(info);
    if (info->qe != nullptr) qe_option_replaceint(info->qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    info->messagetype = 0x94;
    mms->messagetype = 0x94;
    result_attributes(n, info);
    std::string v;
    if (attr(n, "push-id", &v)) setstr(&mms->pushid, v);
    if (attr(n, "sender-address", &v)) setstr(&mms->from, v);
    if (attr(n, "message-state", &v)) {
        static const struct {
            const char *name;
            int status;
        } states[] = {{"rejected", 6}, {"pending", 8}, {"delivered", 1}, {"undeliverable", 9},
                      {"expired", 5},  {"aborted", 7}, {"timeout", 5},   {"cancelled", 7}};
        // The default for a state the table does not list; the loop replaces it on a match,
        // ignoring case. "Expired" and "timeout" both give 5. Without the attribute the status is
        // not touched at all.
        mms->status = 11;
        for (const auto &s : states)
            if (strcasecmp(v.c_str(), s.name) == 0) mms->status = s.status;
    }
    info->recipients = &mms->to;
    return read_pap_addresses(n, info);
}

// Each known child sets the message type, and reading stops at the first one that fails. For
// cancel, status query and ccq messages only the type is recorded. A document with no known child
// is refused with 2000.
int read_pap(const xmlNode *root, parseinfo_t *info) {
    std::string v;
    if (attr(root, "product-name", &v))
        xlog(XLOG_GENERAL | XLOG_DEBUG, MM7READ_LOG_PRODUCT, kFn, v.c_str());
    info->messagetype = -1;
    bool known = false;
    for (const xmlNode *c = root->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        int rc = 0;
        if (named(c, "push-message")) {
            rc = read_push(c, info);
        } else if (named(c, "push-response")) {
            info->messagetype = 0x91;
            if (attr(c, "push-id", &v)) setstr(&info->pushid, v);
            for (const xmlNode *r = c->children; r != nullptr; r = r->next)
                if (named(r, "response-result")) result_attributes(r, info);
        } else if (named(c, "badmessage-response")) {
            info->messagetype = 0x9A;
            result_attributes(c, info);
        } else if (named(c, "cancel-message")) {
            info->messagetype = 0x92;
        } else if (named(c, "resultnotification-message")) {
            rc = read_resultnotification(c, info);
        } else if (named(c, "resultnotification-response")) {
            info->messagetype = 0x95;
            result_attributes(c, info);
        } else if (named(c, "statusquery-message")) {
            info->messagetype = 0x96;
        } else if (named(c, "ccq-message")) {
            info->messagetype = 0x98;
        } else {
            // Skips the line that sets known, so foreign elements alone do not make a document
            // acceptable.
            continue;
        }
        known = true;
        if (rc != 0) return -1;
    }
    if (!known) return fail(info, 0, 2000);
    return 0;
}

// The PAP version of the document type's public identifier, and the
// supported versions a processing instruction in it lists.
void read_doctype(xmlDoc *doc, parseinfo_t *info) {
    xmlDtd *dtd = doc->intSubset;
    if (dtd == nullptr) return;
    const char *pub = reinterpret_cast<const char *>(dtd->ExternalID);
    if (pub != nullptr && strstr(pub, " PAP ") != nullptr) {
        // For "-//X//DTD PAP 2.1//EN" the last blank stands before "2.1//EN": atoi reads 2 there
        // and 1 after the dot. The search cannot return null, as " PAP " itself contains blanks.
        // The remainder keeps either number below 1000 in size.
        const char *last = strrchr(pub, ' ');
        const char *dot = strchr(last, '.');
        info->papmajor = atoi(last + 1) % 1000;
        info->papminor = dot != nullptr ? atoi(dot + 1) % 1000 : 0;
        xlog(XLOG_GENERAL | XLOG_DEBUG, MM7READ_LOG_PAPVERSION, kFn, info->papmajor,
             info->papminor);
    }
    for (const xmlNode *c = dtd->children; c != nullptr; c = c->next) {
        if (c->type != XML_PI_NODE ||
            strcmp(reinterpret_cast<const char *>(c->name), "wap-pap-ver") != 0 ||
            c->content == nullptr)
            continue;
        // Everything after the equals sign is stored as written, quotes included.
        const char *s = strstr(reinterpret_cast<const char *>(c->content), "supported-versions=");
        if (s != nullptr) setstr(&info->supportedversions, s + strlen("supported-versions="));
    }
}

void refuse_log(const char *why) {
    xlog(XLOG_GENERAL | XLOG_WARNING, MM7READ_LOG_REFUSED, kFn, why);
}

}  // namespace

extern "C" {

// Returns 0 or -1. The string fields of info must be null or allocated on entry, because setstr
// frees what they hold. They are filled on failure too, as far as reading got, so
// parseinfo_cleanup is due either way.
int mms_parse_xml(const char *buf, int len, parseinfo_t *info) {
    if (buf == nullptr || len <= 0 || len > MM7READ_MAX_DOCUMENT) {
        refuse_log("size");
        // Both statuses are set because the root element, and with it the protocol, is not known
        // yet.
        return fail(info, 2007, 2000);
    }
    // Entities are refused before the parser sees them: no expansion bombs,
    // no external entities.
    if (memmem(buf, static_cast<size_t>(len), "<!ENTITY", 8) != nullptr) {
        refuse_log("entity declaration");
        return fail(info, 2007, 2000);
    }
    // NONET keeps libxml from fetching anything over the network; the other two options keep its
    // own messages off the error output, as a refusal is logged here. No recovery is asked for, so
    // a malformed document yields null instead of a partial tree.
    xmlDoc *doc = xmlReadMemory(buf, len, nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) {
        if (doc != nullptr) xmlFreeDoc(doc);
        refuse_log("not well formed");
        return fail(info, 2007, 2000);
    }
    read_doctype(doc, info);
    // Taken once, before any reader runs, so that all periods of one document count from the same
    // moment.
    info->now = xgetsecs2(kFn);
    int rc = 0;
    std::string v;
    if (named(root, "Envelope")) {
        rc = read_envelope(root, info);
    } else if (named(root, "pap")) {
        rc = read_pap(root, info);
    } else if (named(root, "si")) {
        for (const xmlNode *c = root->children; c != nullptr; c = c->next) {
            if (!named(c, "indication")) continue;
            if (attr(c, "href", &v)) setstr(&info->href, v);
            std::string text;
            // For a service indication contentname holds the text to show, not the name of a part.
            if (own_text(c, &text)) setstr(&info->contentname, text);
            xlog(XLOG_GENERAL | XLOG_DEBUG, MM7READ_LOG_SI, kFn, info->href ? info->href : "",
                 info->contentname ? info->contentname : "");
        }
    } else if (named(root, "sl")) {
        if (attr(root, "href", &v)) setstr(&info->href, v);
    }
    // The readers copied every value they kept, so nothing points into the tree any more. They
    // return here on failure as well and need no cleanup of their own.
    xmlFreeDoc(doc);
    return rc;
}

// Frees the strings only; the message, the queue entry and the recipient pointer are left to the
// caller. Setting each field to null makes a second call harmless and lets info be used again. A
// new owned string field must be added to this list.
void parseinfo_cleanup(parseinfo_t *info) {
    char **fields[] = {
        &info->contentid, &info->contentname, &info->statustext, &info->transactionid,
        &info->dlrurl,    &info->pushid,      &info->href,       &info->supportedversions,
        &info->messageid, &info->mm7version};
    for (char **f : fields) {
        free(*f);
        *f = nullptr;
    }
}

// Null and unknown names fall back to 0x80, so a message always gets a class.
void mms_setmessageclass_value(mms_t *mms, const char *value) {
    int c = 0x80;
    if (value != nullptr) {
        if (strcasecmp(value, "auto") == 0)
            c = 0x83;
        else if (strcasecmp(value, "advertisement") == 0)
            c = 0x81;
        else if (strcasecmp(value, "informational") == 0)
            c = 0x82;
    }
    mms_setmessageclass(mms, c);
}

// An unknown word is logged and the priority stays as it was. A known one needs info->mms and is
// dropped without it. value must not be null.
void mms_parse_priovalue(parseinfo_t *info, const char *value) {
    int p = -1;
    if (strcasecmp(value, "high") == 0)
        p = 0x82;
    else if (strcasecmp(value, "medium") == 0 || strcasecmp(value, "normal") == 0)
        p = 0x81;
    else if (strcasecmp(value, "low") == 0)
        p = 0x80;
    if (p < 0 || info->mms == nullptr) {
        if (p < 0) xlog(XLOG_GENERAL | XLOG_INFO, MM7READ_LOG_PRIORITY, kFn, value);
        return;
    }
    mms_setpriority(info->mms, p);
}

// Reads a mail style date: "Tue, 01 Mar 2005 12:30:00 +0100" gives 11:30 UTC. Returns 0 for
// failure, so callers must not take 0 as a time. The weekday has to be there but is not checked
// against the date.
time_t mm7_parsedate(const char *value) {
    if (value == nullptr) return 0;
    char wday[11] = "", mon[11] = "", zone[21] = "";
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    // Each width is one less than its array, leaving room for the terminating zero. All eight
    // fields must be found, the zone among them.
    if (sscanf(value, "%10[^,], %d %10s %d %d:%d:%d %20s", wday, &day, mon, &year, &h, &m, &s,
               zone) != 8)
        return 0;
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (strcasecmp(mon, months[i]) == 0) month = i;
    // Two-digit years are split at 50: 05 becomes 2005 and 70 becomes 1970. Longer years pass
    // unchanged.
    if (year >= 0 && year < 50)
        year += 2000;
    else if (year >= 50 && year < 100)
        year += 1900;
    // A coarse bound against negative and huge numbers before the tm arithmetic. It is no calendar
    // check: timegm carries day 32 over into the next month.
    const int fields[] = {day, year, h, m, s};
    for (int f : fields)
        if (f < 0 || f > 1000000) return 0;
    long offset = 0;
    if ((zone[0] == '+' || zone[0] == '-') && strlen(zone) == 5 &&
        isdigit(static_cast<unsigned char>(zone[1]))) {
        int hhmm = atoi(zone + 1);
        // "+0530" is read as 530: 5 * 3600 + 30 * 60 = 19800 seconds. A zone given as a name, such
        // as GMT, leaves the offset at 0.
        offset = (hhmm / 100) * 3600L + (hhmm % 100) * 60L;
        if (zone[0] == '-') offset = -offset;
    }
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    time_t secs = timegm(&t);
    if (secs == static_cast<time_t>(-1)) return 0;
    // timegm took the local clock time as UTC, so a zone ahead of UTC has to be subtracted to get
    // the real moment.
    return secs - offset;
}

// Applies one header field to the message; the untyped arguments let it serve as a callback over a
// header list. Names are compared without case and unknown ones ignored. Values that live in the
// queue entry are skipped when the message has none.
void mms_decodeheader(void *obj, void *arg) {
    auto *f = static_cast<rfc822_headerfield_t *>(obj);
    auto *mms = static_cast<mms_t *>(arg);
    if (f == nullptr || mms == nullptr) return;
    const char *key = vbuf_tostring(&f->key);
    const char *value = vbuf_tostring(&f->value);
    QE *qe = mms->qe;
    if (strcasecmp(key, "From") == 0) {
        free(mms->from);
        mms->from = strdup(value);
    } else if (strcasecmp(key, "Subject") == 0) {
        if (qe != nullptr) qe_option_add(qe, QSP_KW_SUBJECT, value);
    } else if (strcasecmp(key, "X-MMS-Message-Class") == 0) {
        mms_setmessageclass_value(mms, value);
    } else if (strcasecmp(key, "X-MMS-Message-Type") == 0) {
        static const char *const types[] = {"send-req",       "send-conf",     "notification-ind",
                                            "notifyresp-ind", "retrieve-conf", "acknowledge-ind",
                                            "delivery-ind"};
        mms->messagetype = -1;
        if (strncasecmp(value, "m-", 2) == 0) {
            for (int i = 0; i < 7; ++i) {
                // The dotted spelling is accepted beside the dashed one, "m-send.req" like
                // "m-send-req". Each table entry contains a dash, so find always has a position to
                // return.
                std::string dotted(types[i]);
                dotted[dotted.find('-')] = '.';
                if (strcasecmp(value + 2, types[i]) == 0 ||
                    strcasecmp(value + 2, dotted.c_str()) == 0)
                    mms->messagetype = 0x80 + i;
            }
        }
    } else if (strcasecmp(key, "X-MMS-MMS-Version") == 0) {
        int v;
        if (strcmp(value, "1.0") == 0) {
            v = 0x90;
        } else {
            int major = atoi(value), minor = 0;
            const char *dot = strchr(value, '.');
            if (dot != nullptr) minor = atoi(dot + 1);
            // Major version in the upper four bits, minor in the lower, with the top bit set:
            // "1.2" gives 0x80 + 16 + 2 = 0x92. Adding 16 before the second remainder keeps a
            // negative number from the text within 0 to 15.
            v = 0x80 + ((major % 16 + 16) % 16) * 16 + (minor % 16 + 16) % 16;
        }
        mms->mmsversion = v;
        xlog(XLOG_GENERAL | XLOG_DEBUG, MM7READ_LOG_MMSVERSION, "mms_decodeheader", value, v);
    } else if (strcasecmp(key, "X-MMS-Priority") == 0) {
        if (strcasecmp(value, "low") == 0) mms_setpriority(mms, 0x80);
        if (strcasecmp(value, "normal") == 0) mms_setpriority(mms, 0x81);
        if (strcasecmp(value, "high") == 0) mms_setpriority(mms, 0x82);
    } else if (strcasecmp(key, "X-MMS-Read-Reply") == 0) {
        if (strcasecmp(value, "yes") == 0) mms_setreadreply(mms, 0x80);
    } else if (strcasecmp(key, "X-MMS-Transaction-ID") == 0) {
        free(mms->transactionid);
        mms->transactionid = strdup(value);
    } else if (strcasecmp(key, "X-Wap-Application-Id") == 0) {
        if (qe != nullptr) qe_option_replace(qe, QSP_KW_WAPAPPLICATION, value);
    } else if (strcasecmp(key, "X-MMS-Expiry") == 0) {
        if (mms->transporttype != 0x90 && qe != nullptr) {
            time_t t = mm7_parsedate(value);
            // A value that is not a full date, such as a bare number of seconds, parses to 0 and
            // leaves the validity unchanged.
            if (t != 0) {
                long vp = static_cast<long>(t - xgetsecs2("mms_decodeheader"));
                if (vp > INT_MAX) vp = INT_MAX;
                // A date in the past stays negative here, whereas the XML readers turn it into 0;
                // the clamp only keeps the cast within int.
                if (vp < INT_MIN) vp = INT_MIN;
                qe_option_replaceint(qe, QSP_KW_VP, static_cast<int>(vp));
            }
        }
    }
}

}  // extern "C"
