// The MM7, PAP, SI and SL reader: fixtures for each document kind, the
// writers' documents read back, RFC 822 dates and MMS header lines, and
// hostile input (entities, a DTD on a listener of ours, deep nesting, size).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/rfc822.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "message/mimemail.h"
#include "message/mm7read.h"
#include "message/mm7write.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"

namespace {

// Runs one document through mms_parse_xml and keeps what came out: the return code, the
// parseinfo_t and, when wanted, a queue entry. The tests here build a document as text, or take
// one from the writers, hand it to this type, and compare fields of info with options of the
// entry. Both are freed when the object goes out of scope, so a test that stops at a failed ASSERT
// still releases them. The document kind shows in info.messagetype, and a refused document has rc
// -1 with a status code in info.
struct Parsed {
    parseinfo_t info = {};
    QE *qe = nullptr;
    int rc = 0;
    // Without an entry, info.qe is null and the result is to be found in info alone. The reply,
    // fault, SI and SL tests read that way, and they must not call opt().
    Parsed(const std::string &doc, bool with_entry = true) {
        if (with_entry) qe = qe_create();
        info.qe = qe;
        rc = mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info);
    }
    // info.mms is read after parseinfo_cleanup, so this relies on the cleanup leaving the message
    // to the caller. The entry goes last, after the message that was read along with it.
    ~Parsed() {
        parseinfo_cleanup(&info);
        if (info.mms != nullptr) mms_destroy(info.mms);
        if (qe != nullptr) qe_free0(qe);
    }
    // A copy would hold the same mms and entry pointers, and the two destructors would free them
    // twice.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    // Gives "" when no message was made or the list is shorter than i + 1, so a missing recipient
    // shows up as a failed comparison and not as a bad read.
    std::string to(int i) const {
        return info.mms != nullptr && pbuf_size(info.mms->to) > i
                   ? static_cast<const char *>(pbuf_getat(info.mms->to, i))
                   : "";
    }
    // The default -99 keeps an absent option apart from a stored 0 or -1. The expired date below
    // must read as 0, which a missing option could not satisfy.
    int opt(int key) const { return qe_option_getint(qe, key, -99); }
};

// body and header go in as they are, so a caller escapes its own markup. The prefix env is
// declared on the root, which lets a body use env:Fault without declaring it again.
std::string envelope(const std::string &body, const std::string &header = "") {
    return "<?xml version=\"1.0\"?>\n<env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<env:Header>" +
           header + "</env:Header><env:Body>" + body + "</env:Body></env:Envelope>";
}

// The transaction id is padded with blanks on purpose: the reader has to trim it to "tx1". It sits
// in the SOAP header, apart from the request that carries the other fields.
std::string submitreq(const std::string &inner) {
    return envelope("<SubmitReq xmlns=\"x\">" + inner + "</SubmitReq>",
                    "<mm7:TransactionID xmlns:mm7=\"x\"> tx1 </mm7:TransactionID>");
}

// One request with many fields at once. Some land in the message (from, to, priority), some in the
// entry's options (subject, times, report wish) and some in info (version, content id).
TEST(Mm7Read, SubmitReqOptions) {
    Parsed p(submitreq(
        "<MM7Version>5.3.0</MM7Version>"
        "<MMSRelayServerID>relay</MMSRelayServerID>"
        "<SenderIdentification><SenderAddress><ShortCode> 777 </ShortCode></SenderAddress>"
        "</SenderIdentification>"
        "<Recipients><To><Number>4917</Number><ShortCode>12345</ShortCode></To>"
        "<Cc><RFC2822Address>a@b</RFC2822Address></Cc></Recipients>"
        "<TimeStamp>2026-01-01T00:00:00Z</TimeStamp>"
        "<EarliestDeliveryTime>2026-01-01T01:00:00+01:00</EarliestDeliveryTime>"
        "<DeliveryReport>True</DeliveryReport><Priority>High</Priority>"
        "<Subject>Hi</Subject><MessageClass>Informational</MessageClass>"
        "<Content href=\"cid:body1\"/>"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, 0x80);
    EXPECT_STREQ(p.info.mm7version, "5.3.0");
    ASSERT_NE(p.info.mms, nullptr);
    EXPECT_STREQ(p.info.mms->transactionid, "tx1");
    EXPECT_STREQ(p.info.mms->from, "777");
    // A ShortCode gives address type 6, for the sender here and for the recipients below. The To
    // list holds a Number and then a ShortCode, and the one destination option ends up at 6.
    EXPECT_EQ(p.opt(QSP_KW_SOURCEADDRTON), 6);
    // Number and ShortCode both get the /TYPE=PLMN suffix, while the RFC2822Address in Cc stays as
    // written.
    EXPECT_EQ(p.to(0), "4917/TYPE=PLMN");
    EXPECT_EQ(p.to(1), "12345/TYPE=PLMN");
    EXPECT_EQ(p.opt(QSP_KW_DESTADDRTON), 6);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(p.info.mms->cc, 0)), "a@b");
    EXPECT_EQ(qe_option_gettime(p.qe, QSP_KW_SENDERTS, 0), 1767225600);
    // 01:00:00+01:00 less its one hour offset is 00:00:00Z, so the delivery time equals the time
    // stamp above, 1767225600.
    EXPECT_EQ(qe_option_gettime(p.qe, QSP_KW_DELTIME, 0), 1767225600);
    EXPECT_EQ(p.opt(QSP_KW_DLR), 1);
    EXPECT_EQ(p.info.mms->priority, 0x82);
    EXPECT_EQ(p.info.mms->messageclass, 0x82);
    EXPECT_STREQ(qe_option_get(p.qe, QSP_KW_SUBJECT), "Hi");
    EXPECT_STREQ(qe_option_get(p.qe, QSP_KW_MMS_RELAY_SERVER_ID), "relay");
    // The reader drops the "cid:" scheme, which leaves the bare id of the MIME part that holds the
    // content.
    EXPECT_STREQ(p.info.contentid, "body1");
    EXPECT_EQ(p.opt(QSP_KW_MSGTYPE), QSP_MSGTYPE_MMS);
}

// The reader turns an expiry into seconds from now, whether it is a duration or a date. The zones
// cover none, one with summer time, one off by half an hour and one 14 hours ahead; a date read as
// local time would miss by hours in some of them.
TEST(Mm7Read, ExpiryGivesValidityPeriod) {
    time_t now = xgetsecs2("test");
    char stamp[64];
    struct tm tm = {};
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const char *const zones[] = {"UTC", "Europe/Berlin", "America/St_Johns", "Pacific/Kiritimati"};
    for (const char *zone : zones) {
        // setenv changes just the environment; tzset makes the C library take up the new zone.
        setenv("TZ", zone, 1);
        tzset();
        Parsed p(submitreq(std::string("<TimeStamp>") + stamp +
                           "</TimeStamp><ExpiryDate>P2D</ExpiryDate>"
                           "<Recipients/><Content href=\"x\"/>"));
        ASSERT_EQ(p.rc, 0) << zone;
        // P2D is 2 * 86400 = 172800 seconds. The two seconds of slack allow for the clock moving
        // on between the stamp and the parse.
        EXPECT_NEAR(p.opt(QSP_KW_VP), 2 * 86400, 2) << zone;
        // With no TimeStamp in the request, PT1H still gives 3600.
        Parsed q(submitreq("<ExpiryDate>PT1H</ExpiryDate><Content href=\"x\"/>"));
        EXPECT_NEAR(q.opt(QSP_KW_VP), 3600, 2) << zone;
        Parsed r(submitreq("<ExpiryDate>2000-01-01T00:00:00Z</ExpiryDate><Content href=\"x\"/>"));
        // An expiry in the past gives 0 and not a negative period, and the option is stored: a
        // missing one would read as -99.
        EXPECT_EQ(r.opt(QSP_KW_VP), 0) << zone;
    }
    // The zone belongs to the whole process, so it is taken away again before other tests run.
    unsetenv("TZ");
    tzset();
}

TEST(Mm7Read, NoTextRows) {
    // An empty recipient Number is an address error, 2002; the other rows are format errors, 2007.
    // P1D2M fails because in an ISO 8601 duration months come before days, and minutes would need
    // a T in front.
    struct Case {
        const char *inner;
        int mm7status;
    } cases[] = {
        {"<MessageClass/>", 2007},
        {"<TimeStamp/>", 2007},
        {"<EarliestDeliveryTime/>", 2007},
        {"<ExpiryDate/>", 2007},
        {"<DeliveryReport/>", 2007},
        {"<Priority/>", 2007},
        {"<Recipients><To><Number/></To></Recipients>", 2002},
        {"<Content/>", 2007},
        {"<ExpiryDate>P1D2M</ExpiryDate>", 2007},
        {"<EarliestDeliveryTime>junk</EarliestDeliveryTime>", 2007},
    };
    for (const auto &c : cases) {
        Parsed p(submitreq(c.inner));
        EXPECT_EQ(p.rc, -1) << c.inner;
        EXPECT_EQ(p.info.mm7status, c.mm7status) << c.inner;
    }
    // Skipped when empty.
    Parsed p(submitreq("<MM7Version/><Subject/><SenderAddress/><Content href=\"x\"/>"));
    // Content has no text here either, but its href is enough; without one it is a 2007 row above.
    EXPECT_EQ(p.rc, 0);
    Parsed t(envelope("<SubmitRsp/>", "<TransactionID/>"));
    // The empty TransactionID in the SOAP header is enough to refuse the document, although the
    // body element would be a known one.
    EXPECT_EQ(t.rc, -1);
    EXPECT_EQ(t.info.mm7status, 2007);
}

// Replies have no queue entry to fill, so status, text and message id are read from info.
TEST(Mm7Read, RepliesAndFaults) {
    Parsed ok(
        envelope("<SubmitRsp><Status><StatusCode>1000</StatusCode><StatusText>Success</StatusText>"
                 "</Status><MessageID> m1 </MessageID></SubmitRsp>"),
        false);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.info.messagetype, 0x81);
    EXPECT_EQ(ok.info.mm7status, 1000);
    EXPECT_STREQ(ok.info.statustext, "Success");
    EXPECT_STREQ(ok.info.messageid, "m1");
    // A leading number in faultstring wins over the 2000 that a Client faultcode gives, hence 4004
    // in the second row. The number may be hexadecimal (0x10 is 16), and one too large for an int
    // stops at 2147483647.
    struct Case {
        const char *fault;
        int status;
    } cases[] = {
        {"<faultcode>env:Client</faultcode>", 2000},
        {"<faultcode>SOAP-ENV:Client</faultcode><faultstring>4004 Validation</faultstring>", 4004},
        {"<faultstring>0x10</faultstring>", 16},
        {"<faultstring>99999999999999999999</faultstring>", 2147483647},
    };
    for (const auto &c : cases) {
        Parsed f(envelope(std::string("<env:Fault>") + c.fault + "</env:Fault>"), false);
        // A fault is a document read successfully: rc is 0 and the error is carried in mm7status.
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.info.mm7status, c.status) << c.fault;
    }
    Parsed unknown(envelope("<DeliveryReportReq/>"), false);
    EXPECT_EQ(unknown.rc, 0);
    // A well-formed request of an unsupported kind is not a parse error. rc stays 0, and type -1
    // with status 4003 tells the caller what to answer.
    EXPECT_EQ(unknown.info.messagetype, -1);
    EXPECT_EQ(unknown.info.mm7status, 4003);
}

// The internal subset carries a wap-pap-ver instruction with the versions the peer supports, next
// to the version 2.0 of the DOCTYPE itself. The reader reports the two separately.
const char *const kPap20 =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_2.0.dtd\" [<?wap-pap-ver "
    "supported-versions=\"2.0,1.*\"?>]>\n";

TEST(PapRead, PushMessages) {
    Parsed p(
        std::string(kPap20) +
        "<pap product-name=\"x\"><push-message push-id=\"p1\" ppg-notify-requested-to=\"http://n\" "
        "deliver-after-timestamp=\"2026-01-01T00:00:00Z\" source-reference=\"s\">"
        "<address address-value=\"4917\"/><address address-value=\"a@b\"/>"
        "<address address-value=\"1.2.3.4/TYPE=IPV4\"/>"
        "<quality-of-service priority=\"low\"/></push-message></pap>");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.papmajor, 2);
    EXPECT_EQ(p.info.papminor, 0);
    // The value is kept as it stands in the instruction, quotes included.
    EXPECT_STREQ(p.info.supportedversions, "\"2.0,1.*\"");
    EXPECT_EQ(p.info.messagetype, 0x90);
    EXPECT_STREQ(p.info.mms->pushid, "p1");
    EXPECT_STREQ(p.info.dlrurl, "http://n");
    // A bare number gets /TYPE=PLMN; the mail address and the address that already has a type pass
    // through unchanged.
    EXPECT_EQ(p.to(0), "4917/TYPE=PLMN");
    EXPECT_EQ(p.to(1), "a@b");
    EXPECT_EQ(p.to(2), "1.2.3.4/TYPE=IPV4");
    EXPECT_EQ(p.info.mms->priority, 0x80);
    EXPECT_EQ(qe_option_gettime(p.qe, QSP_KW_DELTIME, 0), 1767225600);

    Parsed nodtd(
        "<pap><push-message push-id=\"p\"><address address-value=\"1\"/></push-message></pap>");
    EXPECT_EQ(nodtd.rc, 0);
    // Without a DOCTYPE there is no version to read, and 0.0 tells the caller so.
    EXPECT_EQ(nodtd.info.papmajor, 0);
    EXPECT_EQ(nodtd.info.papminor, 0);

    // mms_made tells how far the reader got. Replacement and progress notes are refused before a
    // message exists, while a bad timestamp or an address without a value is found after it was
    // made, and Parsed then has a message to free.
    struct Case {
        const char *push;
        int papstatus;
        bool mms_made;
    } cases[] = {
        {"<push-message replace-push-id=\"r\"/>", 3011, false},
        {"<push-message progress-notes-requested=\"TRUE\"/>", 3001, false},
        {"<push-message deliver-before-timestamp=\"junk\"/>", 2000, true},
        {"<push-message><address/></push-message>", 2000, true},
        {"<unknown/>", 2000, false},
    };
    for (const auto &c : cases) {
        Parsed f(std::string("<pap>") + c.push + "</pap>");
        EXPECT_EQ(f.rc, -1) << c.push;
        EXPECT_EQ(f.info.papstatus, c.papstatus) << c.push;
        EXPECT_EQ(f.info.mms != nullptr, c.mms_made) << c.push;
    }
    // Asking for no progress notes is accepted; the refusal above is for the value true, in any
    // case.
    Parsed progress("<pap><push-message progress-notes-requested=\"false\"/></pap>");
    EXPECT_EQ(progress.rc, 0);
}

// The code is 1000 in each row, so the different results can come from message-state alone.
// "Pending" and "TIMEOUT" show that case does not matter. Several states share a number: expired
// and timeout give 5, aborted and cancelled give 7, and an unknown state gives 11.
TEST(PapRead, ResultNotificationStatesAndReplies) {
    struct Case {
        const char *state;
        int status;
    } cases[] = {{"rejected", 6},      {"Pending", 8},   {"delivered", 1},
                 {"undeliverable", 9}, {"expired", 5},   {"aborted", 7},
                 {"TIMEOUT", 5},       {"cancelled", 7}, {"other", 11}};
    for (const auto &c : cases) {
        Parsed p(
            std::string(
                "<pap><resultnotification-message push-id=\"p\" code=\"1000\" message-state=\"") +
            c.state +
            "\" sender-address=\"s\"><address address-value=\"49\"/>"
            "</resultnotification-message></pap>");
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.info.messagetype, 0x94);
        EXPECT_EQ(p.info.mms->status, c.status) << c.state;
        // A result notification marks the entry as a delivery report, where a SubmitReq marks it
        // as an MMS.
        EXPECT_EQ(p.opt(QSP_KW_MSGTYPE), QSP_MSGTYPE_DLR);
    }
    Parsed r(
        "<pap><push-response push-id=\"p9\"><response-result code=\"1001\" desc=\"Accepted\" "
        "message-id=\"m9\"/></push-response></pap>",
        false);
    EXPECT_EQ(r.info.messagetype, 0x91);
    // The code comes from the inner response-result and the push id from the element around it;
    // both end up in info.
    EXPECT_EQ(r.info.papstatus, 1001);
    EXPECT_STREQ(r.info.pushid, "p9");
    EXPECT_STREQ(r.info.messageid, "m9");
    Parsed b("<pap><badmessage-response code=\"2000\"/></pap>", false);
    EXPECT_EQ(b.info.messagetype, 0x9A);
    EXPECT_EQ(b.info.papstatus, 2000);
}

TEST(SiSlRead, Href) {
    Parsed si("<si><indication href=\"http://a/&amp;b\">text</indication></si>", false);
    EXPECT_EQ(si.rc, 0);
    EXPECT_STREQ(si.info.href, "http://a/&b");
    EXPECT_STREQ(si.info.contentname, "text");
    Parsed sl("<sl href=\"http://s\"/>", false);
    EXPECT_STREQ(sl.info.href, "http://s");
    Parsed other("<other/>", false);
    EXPECT_EQ(other.rc, 0);
    // An unknown root element is no error and leaves the type at 0, unlike an unknown request in a
    // SOAP body, which gives -1.
    EXPECT_EQ(other.info.messagetype, 0);
}

// The writers' documents come back as they were written.
mm7_settings_t rt_settings;
// Points the global hook tables at fixed answers while a test runs. The lambdas capture nothing
// and take their settings from rt_settings when they are called, so a test can switch the protocol
// between two documents.
struct RoundTripHooks {
    // Member initialisers run before the constructor body, so these copies hold the hooks as they
    // were; the destructor puts them back.
    mm7_connector_hooks_t saved = mm7_connector_hooks;
    mime_connector_hooks_t saved_mime = mime_connector_hooks;
    RoundTripHooks() {
        mm7_connector_hooks.settings = [](connectorchild_t *, mm7_settings_t *o) {
            *o = rt_settings;
        };
        mm7_connector_hooks.get_vp = [](connectorchild_t *, QE *) { return 7200; };
        mm7_connector_hooks.getaddrton = [](connectorchild_t *, QE *, int, int, const char *) {
            return 1;
        };
        // A wanted report makes the PAP writer put the notify address into push-message, which the
        // round trip reads back as dlrurl.
        mm7_connector_hooks.dlrvalue = [](connectorchild_t *, QE *, const char *, const char *) {
            return 1;
        };
        mime_connector_hooks.name = [](connectorchild_t *) { return "rt"; };
        mime_connector_hooks.protocol = [](connectorchild_t *) { return rt_settings.protocol; };
        mime_connector_hooks.subprotocol = [](connectorchild_t *) { return 0; };
        mime_connector_hooks.charcode = [](connectorchild_t *) { return 0; };
        mime_connector_hooks.flags = [](connectorchild_t *) { return 0; };
        mime_connector_hooks.dlrvalue = [](connectorchild_t *, QE *, const char *, const char *) {
            return 1;
        };
    }
    ~RoundTripHooks() {
        mm7_connector_hooks = saved;
        mime_connector_hooks = saved_mime;
    }
};
// Nothing but the address is used: it is passed as the connector pointer, and the hooks above
// ignore it. The alignment keeps the cast pointer aligned to 8.
alignas(8) char rt_cc[64];

// Subject and report address hold characters that XML must escape, so an error in writing or
// reading them shows as a changed value. The caller frees the result with qe_free0.
QE *mms_entry() {
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_ID, "777");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
    qe_option_replace(qe, QSP_KW_SUBJECT, "S <&>");
    qe_option_replace(qe, QSP_KW_DLRADDRESS, "http://n/?a&b");
    mms_t *mms = mms_create();
    // Entry and message point at each other, so a writer that is given the entry can reach the
    // message parts.
    mms->qe = qe;
    qe->mms = mms;
    mms->body->parts = pbuf_create(4, 4, mimemail_freepart_void);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "hello");
    pbuf_append(mms->body->parts,
                mimepart_create("text/plain", "t", "t.txt", nullptr, nullptr, &v, nullptr));
    vbuf_freeptr(&v);
    return qe;
}

// Cuts from the XML declaration to the first end, both included, which lifts the SOAP document out
// of the multipart body. The result is "" when either mark is absent.
std::string first_xml(const std::string &s, const char *end) {
    size_t a = s.find("<?xml"), b = s.find(end);
    return a == std::string::npos || b == std::string::npos ? "" : s.substr(a, b + strlen(end) - a);
}

// Writes a SubmitReq, a PAP push and a PAP result notification and reads each one back. The same
// two buffers serve all three, and rt_settings.protocol must be switched before the PAP ones.
TEST(Mm7Read, RoundTrip) {
    RoundTripHooks hooks;
    auto *cc = reinterpret_cast<connectorchild_t *>(rt_cc);
    rt_settings = {};
    rt_settings.protocol = MM7_PROTOCOL_MM7;
    rt_settings.vaspid = "v";
    QE *qe = mms_entry();
    qe_option_replacetime(qe, QSP_KW_SENDERTS, xgetsecs2("test"));
    // Low priority, because the MM7 writer leaves normal priority out and its return could not be
    // seen.
    static_cast<mms_t *>(qe->mms)->priority = 0x80;
    vbuf_t h, b;
    vbuf_init0(&h);
    vbuf_init0(&b);
    mms_encodesoap(cc, &h, &b, qe, "S <&>", "4917", "x@y");
    Parsed p(first_xml(std::string(vbuf_tostring(&b), vbuf_length(&b)), "</env:Envelope>"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.info.messagetype, 0x80);
    EXPECT_STREQ(p.info.mms->transactionid, "777");
    EXPECT_STREQ(p.info.mms->from, "4917");
    EXPECT_EQ(p.to(0), "x@y");
    EXPECT_STREQ(qe_option_get(p.qe, QSP_KW_SUBJECT), "S <&>");
    EXPECT_NEAR(p.opt(QSP_KW_VP), 7200, 2);
    EXPECT_EQ(p.info.mms->priority, 0x80);
    // The SOAP part names the MMS part by this id, written as cid:mmsbody.
    EXPECT_STREQ(p.info.contentid, "mmsbody");

    rt_settings.protocol = MM7_PROTOCOL_PAP;
    rt_settings.subprotocol = 0;
    // Cutting off the whole length empties the buffers; otherwise the PAP document would follow
    // the SOAP one.
    vbuf_truncatehead(&h, vbuf_length(&h));
    vbuf_truncatehead(&b, vbuf_length(&b));
    mms_encodepap(cc, &h, &b, qe, "B", "4917", "4917012345");
    // The writer returns header lines and body apart. The empty line joins them into one entity
    // that mime_parse can take.
    std::string whole = std::string(vbuf_tostring(&h), vbuf_length(&h)) + "\r\n" +
                        std::string(vbuf_tostring(&b), vbuf_length(&b));
    mimemail_t *mail = mime_parse(whole.data(), static_cast<int>(whole.size()), 0, 0, nullptr);
    ASSERT_NE(mail, nullptr);
    // The PAP document is the first leaf of the tree, so the walk takes the first child until a
    // part has no children.
    auto *part = static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0));
    while (pbuf_size(part->parts) > 0) part = static_cast<mimepart_t *>(pbuf_getat(part->parts, 0));
    Parsed push(std::string(vbuf_tostring(&part->body), vbuf_length(&part->body)));
    // The part body has been copied into a string and parsed by now, so the tree can go.
    mimemail_free(mail);
    ASSERT_EQ(push.rc, 0);
    EXPECT_EQ(push.info.messagetype, 0x90);
    EXPECT_EQ(push.info.papmajor, 1);
    EXPECT_STREQ(push.info.mms->pushid, "777");
    EXPECT_STREQ(push.info.dlrurl, "http://n/?a&b");
    EXPECT_EQ(push.to(0), "4917012345/TYPE=PLMN");
    EXPECT_NEAR(push.opt(QSP_KW_VP), 7200, 2);

    QE *dlr = qe_create();
    qe_option_replace(dlr, QSP_KW_ID, "5");
    qe_option_replaceint(dlr, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_replaceint(dlr, QSP_KW_STATUS, 5);
    qe_option_replace(dlr, QSP_KW_DESTADDR, "49");
    vbuf_truncatehead(&h, vbuf_length(&h));
    vbuf_truncatehead(&b, vbuf_length(&b));
    // The type in the entry selects the result notification. Its body is bare XML without MIME
    // parts, so it is read without mime_parse.
    mms_encodepap(cc, &h, &b, dlr, nullptr, nullptr, nullptr);
    Parsed rn(std::string(vbuf_tostring(&b), vbuf_length(&b)));
    EXPECT_EQ(rn.rc, 0);
    EXPECT_EQ(rn.info.messagetype, 0x94);
    // Status 5 is written as state "expired" with code 2001, and the state is read back as 5.
    EXPECT_EQ(rn.info.papstatus, 2001);
    EXPECT_EQ(rn.info.mms->status, 5);
    EXPECT_STREQ(rn.info.mms->pushid, "5");
    EXPECT_EQ(rn.to(0), "49/TYPE=PLMN");
    qe_free0(dlr);
    qe_free0(qe);
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
}

TEST(Mm7Read, Rfc822Dates) {
    // 10:00 +0100, 09:00 GMT and 04:00 -0500 are the same moment, 1772528400. Two-digit years 26
    // and 99 mean 2026 and 1999. The weekday is not checked: 1 January 1999 was a Friday. A date
    // without seconds and zone gives 0, as does text that is no date.
    struct Case {
        const char *text;
        time_t want;
    } cases[] = {
        {"Tue, 3 Mar 2026 10:00:00 +0100", 1772528400},
        {"Tue, 3 Mar 2026 09:00:00 GMT", 1772528400},
        {"Tue, 3 mar 26 09:00:00 Z", 1772528400},
        {"Wed, 1 Jan 99 00:00:00 UT", 915148800},
        {"Tue, 3 Mar 2026 04:00:00 -0500", 1772528400},
        {"Tue, 3 Mar 2026 10:00", 0},
        {"garbage", 0},
        {"", 0},
    };
    const char *const zones[] = {"UTC", "Europe/Berlin", "America/St_Johns", "Pacific/Kiritimati"};
    for (const char *zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto &c : cases)
            EXPECT_EQ(mm7_parsedate(c.text), c.want) << c.text << " " << zone;
    }
    unsetenv("TZ");
    tzset();
}

TEST(Mm7Read, MimeHeaderLines) {
    QE *qe = qe_create();
    mms_t *mms = mms_create();
    mms->qe = qe;
    struct Field {
        const char *key, *value;
    } fields[] = {{"from", "a@b"},
                  {"Subject", "S"},
                  {"X-MMS-Message-Class", "auto"},
                  {"X-MMS-Message-Type", "m-notification.ind"},
                  {"X-MMS-MMS-Version", "1.2"},
                  {"X-MMS-Priority", "HIGH"},
                  {"X-MMS-Transaction-ID", "t"},
                  {"X-Wap-Application-Id", "x-wap-application:mms.ua"}};
    pbuf_t *list = nullptr;
    for (const auto &f : fields) rfc822_addfield(&list, f.key, f.value);
    // Each header line goes to the message or to its entry, which is why mms->qe is set before the
    // loop.
    for (int i = 0; i < pbuf_size(list); ++i) mms_decodeheader(pbuf_getat(list, i), mms);
    EXPECT_STREQ(mms->from, "a@b");
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_SUBJECT), "S");
    EXPECT_EQ(mms->messageclass, 0x83);
    EXPECT_EQ(mms->messagetype, 0x82);
    // The major number is in the upper digit and the minor in the lower, with the top bit set:
    // 0x80 + 1 * 16 + 2 = 0x92 for 1.2, and 0x90 for 1.0.
    EXPECT_EQ(mms->mmsversion, 0x92);
    EXPECT_EQ(mms->priority, 0x82);
    EXPECT_STREQ(mms->transactionid, "t");
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_WAPAPPLICATION), "x-wap-application:mms.ua");
    pbuf_free(list);
    // rfc822_addfield is given the address of the list and starts from null, so the freed pointer
    // must be cleared before new fields are added.
    list = nullptr;
    rfc822_addfield(&list, "X-MMS-Message-Type", "m-bogus");
    rfc822_addfield(&list, "X-MMS-MMS-Version", "1.0");
    for (int i = 0; i < pbuf_size(list); ++i) mms_decodeheader(pbuf_getat(list, i), mms);
    // An unknown type overwrites the 0x82 from the first list and does not leave the old value
    // standing.
    EXPECT_EQ(mms->messagetype, -1);
    EXPECT_EQ(mms->mmsversion, 0x90);
    pbuf_free(list);
    // qe->mms was not set here, unlike in mms_entry, so message and entry are freed one by one.
    mms_destroy(mms);
    qe_free0(qe);
}

TEST(Mm7Read, HostileDocuments) {
    // A listener that must see no connection: a DTD pointing at it is never
    // fetched.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    // The port was left 0, so bind picked a free one; this reads it back for the DTD address.
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
    ASSERT_EQ(listen(ls, 4), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/pap.dtd";
    std::string deep;
    // 300 open and 300 close tags make a well-formed document. An unknown root alone is accepted,
    // as with <other/> above, so it is the depth that gets this one refused.
    for (int i = 0; i < 300; ++i) deep += "<a>";
    for (int i = 0; i < 300; ++i) deep += "</a>";
    std::string big = "<pap><!--" + std::string(2 * 1024 * 1024, 'x') + "--></pap>";
    const std::string cases[] = {
        "<pap><push-message></pap>",
        "not xml at all",
        "<?xml version=\"1.0\"?><!DOCTYPE pap [<!ENTITY a \"aaaa\"><!ENTITY b "
        "\"&a;&a;&a;\">]><pap>&b;</pap>",
        "<?xml version=\"1.0\"?><!DOCTYPE pap [<!ENTITY x SYSTEM "
        "\"file:///etc/passwd\">]><pap>&x;</pap>",
        "<?xml version=\"1.0\"?><!DOCTYPE pap SYSTEM \"" + url + "\"><pap><ccq-message/></pap>",
        deep,
        big,
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Parsed p(cases[i]);
        // Index 4 is the document with the external DTD, the one case that must be read. The check
        // depends on the order of the array.
        if (i == 4) {
            EXPECT_EQ(p.rc, 0);  // read, the DTD left alone
            EXPECT_EQ(p.info.messagetype, 0x98);
            continue;
        }
        EXPECT_EQ(p.rc, -1) << i;
        // One failure sets both codes, so the caller can answer in MM7 or PAP even when the kind
        // of document was never found out.
        EXPECT_EQ(p.info.mm7status, 2007) << i;
        EXPECT_EQ(p.info.papstatus, 2000) << i;
    }
    // The kernel completes connections to a listening socket without an accept, so an attempt made
    // during the parse would be waiting by now. A zero timeout is enough to see it.
    pollfd pf = {ls, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "the reader connected to the DTD's address";
    close(ls);
}

}  // namespace
