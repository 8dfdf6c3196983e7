// MMS and mail through the daemon end to end: a VASP's MM7 SubmitReq for a
// mail address leaves by the outgoing SMTP connector as a MIME mail with
// every part of the MMS, read by a real SMTP server (python3-aiosmtpd) and
// python's mail parser; and the same MMS through the daemon's own SMTP
// server on an MMS connector, back to an MMS and out as mail again.
#include <string>
#include <vector>

#include "../smtp/mailpeer.h"
#include "mm7_request.h"
#include "relay_fixture.h"

namespace {

const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\r\n.\r\n", 22);

// The MMS content: a text part and a GIF in base64.
std::string mms_content() {
    return "Content-Type: multipart/mixed; boundary=\"CC\"\r\n\r\n"
           "--CC\r\nContent-Type: text/plain\r\n\r\nhello by MMS\r\n"
           "--CC\r\nContent-Type: image/gif; name=\"dot.gif\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n"
           "R0lGODlhAQABAIAAAP///wANCi4NCg==\r\n--CC--\r\n";
}

class MmsMailRelay : public relaytest::RelayFixture {
protected:
    std::unique_ptr<aiosmtpd_peer> mx;

    void SetUp() override {
        RelayFixture::SetUp();
        if (system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-aiosmtpd missing";
        mx = std::make_unique<aiosmtpd_peer>(std::vector<std::string>{});
        ASSERT_GT(mx->port(), 0);
    }

    static std::string smtp_out(const std::string &name, int port) {
        return "CONNECTOR " + name +
               " <\nTYPE=OUTGOING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nDOMAIN=gw.example\nINSTANCES=1\nRETRYTIME=1\n>\n";
    }
    // "in" takes MM7 and routes to route.
    void configure_mm7(const std::string &route, const std::string &more) {
        sb->write_config(
            "LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=MM7\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) + "\nINSTANCES=2\nROUTE=" + route + "\n>\n" + more);
    }
    // The one mail the server got, parsed; fails the test when none came.
    parsed_mail_t the_mail() {
        EXPECT_TRUE(vornd_test::wait_until([&] { return !mx->mails().empty(); }, 20000))
            << "no mail reached the SMTP server";
        const auto mails = mx->mails();
        if (mails.empty()) return {};
        EXPECT_EQ(mails.size(), 1u);
        return parse_mail(mails[0].data);
    }
    void expect_the_mms(const parsed_mail_t &mail) {
        EXPECT_EQ(mail.get("subject"), "hello");
        EXPECT_TRUE(mail.defects.empty());
        ASSERT_EQ(mail.content_types.size(), 2u) << mail.get("content-type");
        EXPECT_EQ(mail.content_types[0], "text/plain");
        EXPECT_EQ(mail.bodies[0].substr(0, 12), "hello by MMS");
        EXPECT_EQ(mail.content_types[1], "image/gif");
        EXPECT_EQ(mail.bodies[1], kGif);
    }
};

// The MMS reaches the mail server as a multipart mail with both parts.
TEST_F(MmsMailRelay, Mm7ToMail) {
    configure_mm7("mailout", smtp_out("mailout", mx->port()));
    start_daemon();
    const std::string reply = relaytest::mm7_post(
        in_port, relaytest::mm7_submit_req({"alice@mail.example"}, mms_content(), "hello"));
    ASSERT_EQ(relaytest::mm7_status_code(reply), "1000") << reply;
    const parsed_mail_t mail = the_mail();
    EXPECT_NE(mail.get("to").find("alice@mail.example"), std::string::npos) << mail.get("to");
    EXPECT_EQ(mail.get("mime-version"), "1.0");
    expect_the_mms(mail);
}

// Mail to the daemon's own SMTP server on an MMS connector: the parts
// become an MMS body again and leave as the same mail.
TEST_F(MmsMailRelay, MmsToMailAndBack) {
    const int mail_port = relaytest::free_port();
    configure_mm7("mailout",
                  smtp_out("mailout", mail_port) + smtp_out("mailout2", mx->port()) +
                      "CONNECTOR mailin <\nTYPE=INCOMING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" +
                      std::to_string(mail_port) +
                      "\nDEFAULT_MSGTYPE=MMS\nLOCALDOMAINS=mail.example\nLOCALIPS=127.0.0."
                      "1\nINSTANCES=2\nROUTE=mailout2\n>\n");
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(mail_port); }, 10000))
        << sb->general_log();
    const std::string reply = relaytest::mm7_post(
        in_port, relaytest::mm7_submit_req({"alice@mail.example"}, mms_content(), "hello"));
    ASSERT_EQ(relaytest::mm7_status_code(reply), "1000") << reply;
    expect_the_mms(the_mail());
}

}  // namespace
