// The MM7 and PAP document writers: every document is checked by xmllint
// (well-formed, values read back by local name with XPath), the MIME body
// shape, escaping of peer and configuration values, and the tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/mimemail.h"
#include "message/mm7write.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "mail_peer.h"

namespace {

// Copies a buffer by its length, so the zero byte inside the image part does not cut the text
// short. The tests here build an entry with MmsEntry, run a writer into such buffers, and cut the
// XML out of the result. xmllint then checks it and reads values back through XPath, while the
// MIME parser and outside programs judge the bodies around it. Where a writer needs connector
// settings, the test creates Hooks first and sets the globals afterwards, because the constructor
// resets them.
std::string str(const vbuf_t *v) {
    return std::string(vbuf_tostring(v), vbuf_length(v));
}

// Runs xmllint over doc with args; its standard output, *rc its exit code.
std::string xmllint(const std::string &doc, const std::string &args, int *rc) {
    // mkstemp replaces the X characters in place, so path holds the real file name from here on.
    char path[] = "/tmp/vorn-mm7doc-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    close(fd);
    // The option --nonet keeps xmllint from fetching the DTD that PAP documents name. Errors join
    // the output, so a failed check can print them.
    std::string cmd = "xmllint --nonet " + args + " '" + path + "' 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not an exit code. *rc gets the code after a normal exit and -1
    // otherwise.
    int status = p != nullptr ? pclose(p) : -1;
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    unlink(path);
    // xmllint ends its answer with a newline, which would spoil an exact comparison of values.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// --noout parses without printing the document, so any output is a complaint; it goes into the
// failure message together with the document.
void expect_wellformed(const std::string &doc) {
    int rc = -1;
    std::string out = xmllint(doc, "--noout", &rc);
    EXPECT_EQ(rc, 0) << out << "\n" << doc;
}

// local-name() matches whatever the prefix or namespace is. string() takes the first match in
// document order with its escapes resolved, so "Hi &amp; x" comes back as "Hi & x". A missing
// element and an empty one both give "".
std::string xpath(const std::string &doc, const std::string &name) {
    int rc = -1;
    return xmllint(doc, "--xpath \"string(//*[local-name()='" + name + "'])\"", &rc);
}

std::string xpath_attr(const std::string &doc, const std::string &elem, const std::string &attr) {
    int rc = -1;
    return xmllint(doc, "--xpath \"string(//*[local-name()='" + elem + "']/@" + attr + ")\"", &rc);
}

// Tells an absent element from an empty one, which xpath() cannot.
int xpath_count(const std::string &doc, const std::string &name) {
    int rc = -1;
    return atoi(xmllint(doc, "--xpath \"count(//*[local-name()='" + name + "'])\"", &rc).c_str());
}

// Both marks are part of the result. The end mark is searched from the start mark on, so an
// earlier occurrence does not count; "" when either is missing.
std::string between(const std::string &s, const std::string &from, const std::string &to) {
    size_t a = s.find(from);
    if (a == std::string::npos) return "";
    size_t b = s.find(to, a);
    if (b == std::string::npos) return "";
    return s.substr(a, b + to.size() - a);
}

// A sending instance as the hooks see it.
mm7_settings_t g_settings;
// With g_vp at -1 no expiry is written. g_ton 1 makes a plain sender a Number and 6 a ShortCode,
// and g_dlr says whether a delivery report is wanted.
int g_vp = -1, g_ton = 1, g_dlr = 0;

struct Hooks {
    // Saved by the member initialisers, before the constructor body replaces the hooks. The tables
    // are global, so the destructor must restore them for the tests that follow.
    mm7_connector_hooks_t saved = mm7_connector_hooks;
    mime_connector_hooks_t saved_mime = mime_connector_hooks;
    Hooks() {
        mime_connector_hooks.name = [](connectorchild_t *) { return "mm7test"; };
        mime_connector_hooks.protocol = [](connectorchild_t *) { return g_settings.protocol; };
        mime_connector_hooks.subprotocol = [](connectorchild_t *) {
            return g_settings.subprotocol;
        };
        mime_connector_hooks.charcode = [](connectorchild_t *) { return 0; };
        mime_connector_hooks.flags = [](connectorchild_t *) { return 0; };
        mime_connector_hooks.dlrvalue = [](connectorchild_t *, QE *, const char *, const char *) {
            return g_dlr;
        };
        // Values left by an earlier test are cleared here. A test must therefore set its own after
        // creating Hooks.
        g_settings = {};
        g_vp = -1;
        g_ton = 1;
        g_dlr = 0;
        mm7_connector_hooks.settings = [](connectorchild_t *, mm7_settings_t *out) {
            *out = g_settings;
        };
        // The hook reads g_vp at each call, so a test can change it between two documents without
        // setting the hooks again.
        mm7_connector_hooks.get_vp = [](connectorchild_t *, QE *) { return g_vp; };
        mm7_connector_hooks.getaddrton = [](connectorchild_t *, QE *, int, int, const char *) {
            return g_ton;
        };
        mm7_connector_hooks.dlrvalue = [](connectorchild_t *, QE *, const char *, const char *) {
            return g_dlr;
        };
    }
    ~Hooks() {
        mm7_connector_hooks = saved;
        mime_connector_hooks = saved_mime;
    }
};

alignas(8) char cc_token[64];
// The writers get this address as their connector; the hooks above take the pointer without
// looking at it.
connectorchild_t *const kCC = reinterpret_cast<connectorchild_t *>(cc_token);

// An MMS entry with a SMIL, a text and an image part.
struct MmsEntry {
    QE *qe = qe_create();
    // The SMIL part comes first when present and decides the body's form: the PAP writer makes it
    // multipart.related with SMIL and multipart.mixed without.
    MmsEntry(bool smil = true) {
        qe_option_replace(qe, QSP_KW_ID, "4711");
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
        mms_t *mms = mms_create();
        qe->mms = mms;
        mms->qe = qe;
        mms->body->parts = pbuf_create(4, 4, mimemail_freepart_void);
        vbuf_t v;
        vbuf_init0(&v);
        if (smil) {
            vbuf_append(&v, "<smil><body><par><text src=\"t.txt\"/></par></body></smil>");
            pbuf_append(mms->body->parts, mimepart_create("application/smil", "s1", "s.smil",
                                                          nullptr, nullptr, &v, nullptr));
            // The one buffer serves all parts, so it is emptied before the next content goes in.
            vbuf_truncatehead(&v, vbuf_length(&v));
        }
        vbuf_append(&v, "hello <&> world");
        pbuf_append(mms->body->parts,
                    mimepart_create("text/plain", "t1", "t.txt", nullptr, nullptr, &v, nullptr));
        vbuf_truncatehead(&v, vbuf_length(&v));
        // The length is given because the data holds a zero byte: 6 characters of "GIF89a" and 4
        // bytes after it make 10.
        vbuf_append2(&v, "GIF89a\0\1\2\3", 10);
        pbuf_append(mms->body->parts,
                    mimepart_create("image/gif", "i1", "i.gif", nullptr, nullptr, &v, nullptr));
        vbuf_freeptr(&v);
    }
    // The message hangs on qe->mms, and the entry is all that is released here.
    ~MmsEntry() { qe_free0(qe); }
    MmsEntry(const MmsEntry &) = delete;
    MmsEntry &operator=(const MmsEntry &) = delete;
};

struct Written {
    std::string headers, body;
};

// The request header lines and the MIME body arrive in separate buffers and stay separate, since
// the tests look for different things in them.
Written soap(QE *qe, const char *subject, const char *src, const char *dst) {
    vbuf_t h, b;
    vbuf_init0(&h);
    vbuf_init0(&b);
    mms_encodesoap(kCC, &h, &b, qe, subject, src, dst);
    Written w{str(&h), str(&b)};
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
    return w;
}

// The SOAP envelope is the first XML document in the body, so the cut leaves out the boundary
// lines and the MMS parts after it.
std::string soapdoc(const Written &w) {
    return between(w.body, "<?xml", "</env:Envelope>");
}

// VASP id, relay id and subject hold quotes, ampersands and angle brackets. They must come back
// unchanged through XPath, which shows that the writer escapes them.
TEST(Mm7Write, SubmitReqDocumentAndBody) {
    Hooks hooks;
    g_settings.protocol = MM7_PROTOCOL_MM7;
    g_settings.vaspid = "vasp&1";
    g_settings.mimeboundary = "BOUND";
    MmsEntry e;
    qe_option_replace(e.qe, QSP_KW_MMS_RELAY_SERVER_ID, "relay\"<x>");
    qe_option_replacetime(e.qe, QSP_KW_SENDERTS, 1767225600);  // 2026-01-01T00:00:00Z
    static_cast<mms_t *>(e.qe->mms)->priority = 0x82;
    Written w = soap(e.qe, "Hi & <bye>", "12345", "4917012345");
    std::string doc = soapdoc(w);
    expect_wellformed(doc);
    EXPECT_EQ(xpath(doc, "TransactionID"), "4711");
    EXPECT_EQ(xpath_count(doc, "SubmitReq"), 1);
    EXPECT_EQ(xpath(doc, "MM7Version"), "5.3.0");
    EXPECT_EQ(xpath(doc, "MMSRelayServerID"), "relay\"<x>");
    EXPECT_EQ(xpath(doc, "VASPID"), "vasp&1");
    EXPECT_EQ(xpath(doc, "Subject"), "Hi & <bye>");
    EXPECT_EQ(xpath(doc, "Priority"), "high");
    EXPECT_EQ(xpath(doc, "TimeStamp"), "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(xpath(doc, "DeliveryReport"), "false");
    EXPECT_EQ(xpath_count(doc, "Cc"), 1);
    // No expiry is written while g_vp is -1.
    EXPECT_EQ(xpath_count(doc, "ExpiryDate"), 0);
    // The link from the SOAP document to the MMS: the body part carries the same id, mmsbody.
    EXPECT_EQ(xpath_attr(doc, "Content", "href"), "cid:mmsbody");
    EXPECT_NE(doc.find("xsi:type=\"xsd:string\""), std::string::npos);
    EXPECT_NE(doc.find(MM7_NS_BASE MM7_IFVERSION_MM7), std::string::npos);
    // Headers: the top Content-Type, then the request lines in order.
    EXPECT_NE(w.headers.find("multipart/related"), std::string::npos) << w.headers;
    EXPECT_NE(w.headers.find("start=\"<mm7-submit>\""), std::string::npos) << w.headers;
    EXPECT_NE(w.headers.find("type=\"text/xml\""), std::string::npos) << w.headers;
    EXPECT_NE(w.headers.find(MM7_REQUEST_HEADERS), std::string::npos) << w.headers;
    // The XML part must come before the MMS part, and the start parameter in the headers names it
    // as the root.
    EXPECT_LT(w.body.find("mm7-submit"), w.body.find("mmsbody")) << w.body;
    EXPECT_NE(w.body.find("type=\"application/smil\""), std::string::npos) << w.body;
    // The inner multipart has a start of its own, which names the SMIL part.
    EXPECT_NE(w.body.find("start=\"s.smil\""), std::string::npos) << w.body;
}

TEST(Mm7Write, DeliverReqTmobileAndSenders) {
    Hooks hooks;
    g_settings.protocol = MM7_PROTOCOL_MM7;
    g_settings.default_smscop = 2;
    g_settings.tmobile = 1;
    MmsEntry e;
    // A configured sender address is judged by its form, even with address type 1: five digits
    // make a ShortCode, seven a Number, and an @ a mail address, with the /TYPE suffix removed.
    // Without one, src is used and the address type decides, so 777 with type 6 is a ShortCode.
    struct Case {
        const char *senderaddress;
        int ton;
        const char *src, *kind, *text;
    } cases[] = {
        {"12345/TYPE=PLMN", 1, nullptr, "ShortCode", "12345"},
        {"1234567/TYPE=PLMN", 1, nullptr, "Number", "1234567"},
        {"a&b@example.com", 1, nullptr, "RFC2822Address", "a&b@example.com"},
        {nullptr, 6, "777", "ShortCode", "777"},
        {nullptr, 1, "4917<1>", "Number", "4917<1>"},
    };
    for (const auto &c : cases) {
        g_settings.senderaddress = c.senderaddress;
        g_ton = c.ton;
        std::string doc = soapdoc(soap(e.qe, nullptr, c.src, "x@example.com"));
        expect_wellformed(doc);
        EXPECT_EQ(xpath_count(doc, "DeliverReq"), 1);
        EXPECT_EQ(xpath(doc, c.kind), c.text) << doc;
        // The recipient is a mail address too, and xpath() returns the first match. When the
        // sender is also one, the sender is found first, so the second condition covers that row.
        EXPECT_EQ(xpath(doc, "RFC2822Address").find("x@example.com") != std::string::npos ||
                      std::string(c.kind) == "RFC2822Address",
                  true);
        EXPECT_EQ(xpath_count(doc, "Cc"), 0);
        // This form differs from the SubmitReq above in its envelope: no xsi:type, no Cc, and a
        // TransactionID without a prefix.
        EXPECT_EQ(doc.find("xsi:type"), std::string::npos);
        EXPECT_NE(doc.find("<TransactionID env:mustUnderstand=\"1\""), std::string::npos);
        EXPECT_NE(doc.find(MM7_IFVERSION_TMOBILE), std::string::npos);
        EXPECT_EQ(xpath_count(doc, "Priority"), 0);  // normal priority is not written
    }
}

TEST(Mm7Write, ExpiryAndEarliestDelivery) {
    Hooks hooks;
    g_settings.protocol = MM7_PROTOCOL_MM7;
    MmsEntry e;
    // A fixed submission time makes the absolute expiry date in the last row predictable.
    qe_option_replacetime(e.qe, QSP_KW_SENDERTS, 1767225600);
    // 90061 seconds are one day, hour, minute and second. Zero parts are left out, and the T goes
    // with them, as in P2D. The duration form ends below 20 days: 1727999 is one second short and
    // still a duration, while 1728000 gives the date, 2026-01-01 plus 20 days.
    struct Case {
        int vp;
        const char *want;
    } cases[] = {
        {86400 + 3600 + 60 + 1, "P1DT1H1M1S"},
        {3600, "PT1H"},
        {2 * 86400, "P2D"},
        {1727999, "P19DT23H59M59S"},
        {20 * 86400, "2026-01-21T00:00:00Z"},
    };
    for (const auto &c : cases) {
        g_vp = c.vp;
        std::string doc = soapdoc(soap(e.qe, nullptr, nullptr, "1"));
        EXPECT_EQ(xpath(doc, "ExpiryDate"), c.want);
    }
    // 1767229200 is 3600 seconds after the submission time, hence 01:00:00Z.
    qe_option_replacetime(e.qe, QSP_KW_DELTIME, 1767229200);
    EXPECT_EQ(xpath(soapdoc(soap(e.qe, nullptr, nullptr, "1")), "EarliestDeliveryTime"),
              "2026-01-01T01:00:00Z");
    // With usedeltime set, the entry still has its delivery time but the element is left out.
    g_settings.usedeltime = 1;
    EXPECT_EQ(xpath_count(soapdoc(soap(e.qe, nullptr, nullptr, "1")), "EarliestDeliveryTime"), 0);
}

TEST(Mm7Write, Replies) {
    // Type 0x80 is answered with SubmitRsp and 0x87 with DeliverRsp, which carries no MessageID
    // even when one is passed. A null transaction id becomes "0" and a null version "5.6.0".
    struct Case {
        int mtype;
        const char *transaction, *messageid, *version;
        int status;
        const char *op, *wantid, *wantversion, *wantmsgid;
    } cases[] = {
        {0x80, "t<1>", "m&1", nullptr, 1000, "SubmitRsp", "t<1>", "5.6.0", "m&1"},
        {0x87, nullptr, "m1", "5.3.0", 4004, "DeliverRsp", "0", "5.3.0", ""},
        {0x80, "t", nullptr, "6.8.0", 9999, "SubmitRsp", "t", "6.8.0", ""},
    };
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        mms_encodesoap_submitresp(nullptr, &v, c.mtype, c.transaction, c.messageid, c.status,
                                  c.version);
        std::string doc = str(&v);
        vbuf_freeptr(&v);
        expect_wellformed(doc);
        EXPECT_EQ(xpath_count(doc, c.op), 1) << doc;
        EXPECT_EQ(xpath(doc, "TransactionID"), c.wantid);
        EXPECT_EQ(xpath(doc, "MM7Version"), c.wantversion);
        EXPECT_EQ(xpath(doc, "MessageID"), c.wantmsgid);
        // This compares the writer with the status table, whatever the text is; the two fixed
        // strings at the end pin the table itself.
        EXPECT_EQ(xpath(doc, "StatusText"), mm7_getstatustext(c.status));
    }
    EXPECT_STREQ(mm7_getstatustext(2007), "Message Format Corrupt");
    EXPECT_STREQ(mm7_getstatustext(12), "Unknown");
}

// The first leaf of a written MIME entity, decoded by the MIME parser.
std::string first_leaf(const std::string &headers, const std::string &body) {
    std::string whole = headers + "\r\n" + body;
    mimemail_t *mail = mime_parse(whole.data(), static_cast<int>(whole.size()), 0, 0, nullptr);
    std::string out;
    const pbuf_t *parts = mail != nullptr ? mail->parts : nullptr;
    // Goes down through the first child until a part has no children. A failed parse or an empty
    // list ends the walk with "".
    while (parts != nullptr && pbuf_size(parts) > 0) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, 0));
        if (pbuf_size(p->parts) == 0) {
            // Copied out here because the tree is freed before the return.
            out = str(&p->body);
            break;
        }
        parts = p->parts;
    }
    mimemail_free(mail);
    return out;
}

// A result notification is bare XML and returned as it is. A push message comes back twice: its
// PAP part decoded, then the raw body after a divider. between() finds the decoded document first,
// and searches for MIME headers still reach the raw text.
std::string pap(QE *qe, std::string *headers, const char *src, const char *dst) {
    vbuf_t h, b;
    vbuf_init0(&h);
    vbuf_init0(&b);
    mms_encodepap(kCC, &h, &b, qe, "PAPB", src, dst);
    std::string out = qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_DLR
                          ? str(&b)
                          : first_leaf(str(&h), str(&b)) + "\n--body--\n" + str(&b);
    if (headers) *headers = str(&h);
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
    return out;
}

TEST(PapWrite, PushMessage) {
    Hooks hooks;
    g_settings.protocol = MM7_PROTOCOL_PAP;
    MmsEntry e;
    qe_option_replacetime(e.qe, QSP_KW_DELTIME, 1767229200);
    // Quotes matter here because the address is written into an attribute, where a bare one would
    // end the value.
    qe_option_replace(e.qe, QSP_KW_DLRADDRESS, "http://n/?a=1&b=\"2\"");
    g_vp = 3600;
    std::string headers;
    std::string body = pap(e.qe, &headers, "4917", "4917012345");
    std::string doc = between(body, "<?xml", "</pap>");
    expect_wellformed(doc);
    EXPECT_NE(doc.find("-//WAPFORUM//DTD PAP 1.0//EN"), std::string::npos);
    EXPECT_EQ(xpath_attr(doc, "push-message", "push-id"), "4711");
    EXPECT_EQ(xpath_attr(doc, "push-message", "deliver-after-timestamp"), "2026-01-01T01:00:00Z");
    // Checks the form and not the value: a stamp such as 2026-01-01T02:00:00Z has 20 characters.
    EXPECT_EQ(xpath_attr(doc, "push-message", "deliver-before-timestamp").size(), 20u);
    EXPECT_EQ(xpath_count(doc, "push-message[@ppg-notify-requested-to]"), 0);  // no report wanted
    EXPECT_EQ(xpath_attr(doc, "address", "address-value"), "4917012345/TYPE=PLMN");
    // PAP names the priority even when the test sets none, where the MM7 writer leaves a normal
    // one out.
    EXPECT_EQ(xpath_attr(doc, "quality-of-service", "priority"), "medium");
    EXPECT_NE(headers.find("type=\"application/xml\""), std::string::npos) << headers;
    EXPECT_NE(body.find("application/vnd.wap.multipart.related"), std::string::npos) << body;
    EXPECT_NE(body.find("X-MMS-Message-Type: m-send-req"), std::string::npos) << body;
    EXPECT_NE(body.find("X-MMS-MMS-Version: 1.0"), std::string::npos) << body;
    EXPECT_NE(body.find("X-MMS-Transaction-ID: 4711"), std::string::npos) << body;
    EXPECT_NE(body.find("From: 4917/TYPE=PLMN"), std::string::npos) << body;
    // The MMS headers do not name the recipient; the number is in the PAP address element.
    EXPECT_NE(body.find("To: Undisclosed-recipients"), std::string::npos) << body;

    // With a report wanted, the notify address appears and must come back with its ampersand and
    // quotes intact.
    g_dlr = 1;
    doc = between(pap(e.qe, nullptr, "4917", "4917012345"), "<?xml", "</pap>");
    expect_wellformed(doc);
    EXPECT_EQ(xpath_attr(doc, "push-message", "ppg-notify-requested-to"), "http://n/?a=1&b=\"2\"");
}

TEST(PapWrite, AddressSuffixesAndMixedBody) {
    Hooks hooks;
    g_settings.protocol = MM7_PROTOCOL_PAP;
    MmsEntry e(false);
    // The suffix follows the form of the address: digits are PLMN, dotted and colon forms are IPV4
    // and IPV6, and a mail address gets none. A suffix already there is not added again.
    struct Case {
        const char *dst, *want;
    } cases[] = {
        {"4917012345", "4917012345/TYPE=PLMN"},
        {"10.0.0.1", "10.0.0.1/TYPE=IPV4"},
        {"10.0.0.1/TYPE=IPV4", "10.0.0.1/TYPE=IPV4"},
        {"::1", "::1/TYPE=IPV6"},
        {"a@b.example", "a@b.example"},
    };
    for (const auto &c : cases) {
        std::string body = pap(e.qe, nullptr, nullptr, c.dst);
        std::string doc = between(body, "<?xml", "</pap>");
        EXPECT_EQ(xpath_attr(doc, "address", "address-value"), c.want);
        EXPECT_NE(body.find("application/vnd.wap.multipart.mixed"), std::string::npos);
    }
    // The CMGPAP protocol uses multipart/related even for this entry without SMIL.
    g_settings.protocol = MM7_PROTOCOL_CMGPAP;
    EXPECT_NE(pap(e.qe, nullptr, nullptr, "1").find("multipart/related"), std::string::npos);
}

TEST(PapWrite, ResultNotification) {
    // State and code vary independently: 3 and 6 are both rejected, with 2000 and 2001, and 9
    // shares undeliverable with 11 but not its code. The row with -1 stands for an entry without a
    // status, which is written like 11.
    struct Case {
        int status;
        const char *code, *state;
    } cases[] = {
        {1, "1000", "delivered"},     {2, "1001", "pending"},        {3, "2000", "rejected"},
        {4, "2001", "aborted"},       {5, "2001", "expired"},        {6, "2001", "rejected"},
        {9, "2000", "undeliverable"}, {-1, "2001", "undeliverable"}, {11, "2001", "undeliverable"},
    };
    for (const auto &c : cases) {
        QE *qe = qe_create();
        qe_option_replace(qe, QSP_KW_ID, "99");
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
        qe_option_replace(qe, QSP_KW_DESTADDR, "49<1>");
        if (c.status >= 0)
            qe_option_replaceint(qe, QSP_KW_STATUS, c.status);
        else
            qe_option_delete(qe, QSP_KW_STATUS);
        // The incoming message id, when the entry has one, is the push id of the notification;
        // otherwise the entry's own id 99 is used.
        if (c.status == 1) qe_option_replace(qe, QSP_KW_MESSAGEIDIN, "in\"1");
        std::string headers;
        std::string doc = pap(qe, &headers, nullptr, nullptr);
        qe_free0(qe);
        // A notification has no multipart around it, so the content type line is all there is in
        // the headers.
        EXPECT_EQ(headers, PAP_CONTENT_TYPE_LINE);
        expect_wellformed(doc);
        EXPECT_EQ(xpath_attr(doc, "resultnotification-message", "code"), c.code);
        EXPECT_EQ(xpath_attr(doc, "resultnotification-message", "message-state"), c.state);
        EXPECT_EQ(xpath_attr(doc, "resultnotification-message", "push-id"),
                  c.status == 1 ? "in\"1" : "99");
        EXPECT_EQ(xpath_attr(doc, "address", "address-value"), "49<1>");
    }
}

TEST(PapWrite, Replies) {
    Hooks hooks;
    // The CMGPAP form of push-response adds a message id that the plain PAP form leaves out. An
    // unknown type such as 0x42 is answered with badmessage-response.
    struct Case {
        int type, protocol;
        const char *elem, *inner;
        bool pushid, msgid;
    } cases[] = {
        {0x91, MM7_PROTOCOL_PAP, "push-response", "response-result", true, false},
        {0x91, MM7_PROTOCOL_CMGPAP, "push-response", "response-result", true, true},
        {0x93, MM7_PROTOCOL_PAP, "cancel-response", "cancel-result", true, false},
        {0x95, MM7_PROTOCOL_PAP, "resultnotification-response", nullptr, true, false},
        {0x97, MM7_PROTOCOL_PAP, "statusquery-response", nullptr, false, false},
        {0x99, MM7_PROTOCOL_PAP, "ccq-response", nullptr, false, false},
        {0x42, MM7_PROTOCOL_PAP, "badmessage-response", nullptr, false, false},
    };
    for (const auto &c : cases) {
        g_settings.protocol = c.protocol;
        vbuf_t v;
        vbuf_init0(&v);
        // The 2 and 0 are the PAP version, which selects the 2.0 DOCTYPE checked below.
        mms_encodepap_reply(kCC, &v, c.type, 1000, 2, 0, "p<\"1", "m&1");
        std::string doc = str(&v);
        vbuf_freeptr(&v);
        expect_wellformed(doc);
        EXPECT_NE(doc.find("-//WAPFORUM//DTD PAP 2.0//EN"), std::string::npos);
        EXPECT_NE(doc.find("pap_2.0.dtd"), std::string::npos);
        EXPECT_EQ(xpath_count(doc, c.elem), 1) << doc;
        EXPECT_EQ(xpath_attr(doc, c.elem, "push-id"), c.pushid ? "p<\"1" : "") << doc;
        // Push and cancel answers carry code and text in an inner result element; the others have
        // them on the answer element itself.
        const char *carrier = c.inner != nullptr ? c.inner : c.elem;
        EXPECT_EQ(xpath_attr(doc, carrier, "code"), "1000");
        EXPECT_EQ(xpath_attr(doc, carrier, "desc"), "Ok");
        EXPECT_EQ(xpath_attr(doc, carrier, "message-id"), c.msgid ? "m&1" : "");
    }
    char buf[64];
    // A known code gives its fixed text. An unknown one gives a text with the number in it, for
    // which the caller supplies the buffer.
    EXPECT_STREQ(pap_getstatustext(3011, buf, sizeof buf), "Replacement Not Supported");
    EXPECT_STREQ(pap_getstatustext(1234, buf, sizeof buf), "Error 1234, something");
}

TEST(MimeWrite, MmsAsMail) {
    MmsEntry e;
    vbuf_t v;
    vbuf_init0(&v);
    mms_encodemime(&v, e.qe, "MAILB");
    std::string out = str(&v);
    vbuf_freeptr(&v);
    // mms_encodemime writes headers and body into one buffer, so the first empty line shows where
    // the headers end; the content type must stand before it.
    size_t blank = out.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << out;
    EXPECT_NE(out.substr(0, blank).find("multipart/related"), std::string::npos) << out;
    EXPECT_NE(out.find("start=\"s.smil\""), std::string::npos) << out;
    EXPECT_NE(out.find("hello <&> world"), std::string::npos) << out;
}

TEST(Mm7Write, BoundaryPerDocument) {
    Hooks hooks;
    vbuf_t a, b;
    vbuf_init0(&a);
    vbuf_init0(&b);
    mms_set_boundary(kCC, &a);
    mms_set_boundary(kCC, &b);
    // rfind with position 0 looks at the start alone, so this is a prefix check on the process id.
    // What follows the prefix has to differ from call to call.
    EXPECT_EQ(str(&a).rfind("Mark." + std::to_string(getpid()) + "_", 0), 0u) << str(&a);
    EXPECT_NE(str(&a), str(&b));
    g_settings.mimeboundary = "FIXED";
    // The buffer still holds the first boundary, and the result is "FIXED" alone: the call
    // replaces the content and does not append.
    mms_set_boundary(kCC, &a);
    EXPECT_EQ(str(&a), "FIXED");
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
}

}  // namespace

namespace {

// The push proxy gateway peer's PAP compiler: true when it compiled doc.
bool test_pap_compiles(const std::string &doc, bool *ran) {
    const char *exe = "/usr/lib/kannel/test/test_pap";
    *ran = access(exe, X_OK) == 0;
    // *ran keeps a program that is not installed apart from a document it refused, so the caller
    // can skip and not fail.
    if (!*ran) return false;
    char path[] = "/tmp/vorn-papdoc-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    std::string out;
    if (FILE *p = popen((std::string(exe) + " '" + path + "' 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    // The verdict comes from the output and not the exit code. The closing line of the dump is
    // required as well, so a run that printed nothing or stopped halfway does not count as
    // compiled.
    return out.find("Unable to compile") == std::string::npos &&
           out.find("WAPEvent dump ends") != std::string::npos;
}

TEST(PapWrite, PeerCompilesOurDocuments) {
    Hooks hooks;
    g_settings.protocol = MM7_PROTOCOL_PAP;
    g_vp = 3600;
    MmsEntry e;
    qe_option_replacetime(e.qe, QSP_KW_DELTIME, 1767229200);
    // The peer wants its own gateway form of the address; the rest of the
    // document is ours as written.
    std::string doc = between(
        pap(e.qe, nullptr, "4917", "WAPPUSH=+4917012345/TYPE=PLMN@ppg.example"), "<?xml", "</pap>");
    bool ran = false;
    bool ok = test_pap_compiles(doc, &ran);
    // Skips before the result is looked at, since ok is false when the program is absent.
    if (!ran) GTEST_SKIP() << "test_pap (kannel-extras) is not installed";
    EXPECT_TRUE(ok) << doc;
    // Of the replies the peer compiles push-response and badmessage-response;
    // it has no compiler for the cancel and result-notification answers.
    for (int type : {0x91, 0x42}) {
        vbuf_t v;
        vbuf_init0(&v);
        // Version 1.0 this time, and no message id.
        mms_encodepap_reply(kCC, &v, type, 1000, 1, 0, "p1", nullptr);
        std::string reply = str(&v);
        vbuf_freeptr(&v);
        EXPECT_TRUE(test_pap_compiles(reply, &ran)) << reply;
    }
}

}  // namespace

namespace {

// mailparser reads the MM7 and PAP request bodies: the SOAP or PAP part
// first, the MMS parts with their content ids and bytes.
TEST(Mm7Write, BodiesReadByMailparser) {
    Hooks hooks;
    MmsEntry e;
    struct Case {
        int protocol;
        bool pap;
    } cases[] = {{MM7_PROTOCOL_MM7, false}, {MM7_PROTOCOL_PAP, true}};
    for (const auto &c : cases) {
        g_settings.protocol = c.protocol;
        vbuf_t h, b;
        vbuf_init0(&h);
        vbuf_init0(&b);
        if (c.pap)
            mms_encodepap(kCC, &h, &b, e.qe, "PB", "4917", "4917012345");
        else
            mms_encodesoap(kCC, &h, &b, e.qe, "s", "4917", "4917012345");
        // The writer's header lines are those of an HTTP request. With MIME-Version in front and
        // an empty line before the body they form a complete mail.
        std::string mail = "MIME-Version: 1.0\r\n" + str(&h) + "\r\n" + str(&b);
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
        bool ok = false;
        std::string read = mail_peer("parse.cjs", mail, &ok);
        // The macro leaves the test from here, by a skip, or by a failure when VORN_REQUIRE_PEERS
        // is set. The buffers are already freed at this point.
        REQUIRE_MAIL_PEERS(ok);
        EXPECT_EQ(read.find("\"error\""), std::string::npos) << read;
        // "GIF89a" and the four bytes after it, as hex.
        EXPECT_NE(read.find("\"hex\":\"47494638396100010203\""), std::string::npos) << read << mail;
        // The content id of the image part, reported without angle brackets.
        EXPECT_NE(read.find("\"cid\":\"i1\""), std::string::npos) << read;
        size_t first = read.find(c.pap ? "application/xml" : "text/xml");
        EXPECT_NE(first, std::string::npos) << read;
        // The request document must come ahead of the MMS parts, so its type is found before the
        // image's.
        EXPECT_LT(first, read.find("image/gif")) << read;
    }
}

}  // namespace
