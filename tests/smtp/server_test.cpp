// The client against a real SMTP server on 127.0.0.1 (python3-aiosmtpd):
// plain and STARTTLS sessions, the three AUTH methods, and mails read back
// by python's email package with every text and option unchanged.
#include <gtest/gtest.h>

#include <string>

#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "foundation/ssl.h"
#include "mailpeer.h"
#include "smtp_fixture.h"
#include "tlspki.h"

namespace {

class SmtpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }
    static tls_pki_t *pki_;
};
tls_pki_t *SmtpServer::pki_ = nullptr;

int send_one(smtp_conn_t &s, QE *qe) {
    int err = 0;
    vbuf_t t;
    vbuf_init0(&t);
    int rc = smtp_send(s.cc, qe, &err, &t);
    vbuf_freeptr(&t);
    return rc == 0 ? 0 : err;
}

TEST_F(SmtpServer, MailReadBackUnchanged) {
    aiosmtpd_peer peer({});
    ASSERT_GT(peer.port(), 0);
    smtp_conn_t s(smtp_name("aio"));
    ASSERT_TRUE(s.connect(peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0) << err;
    const std::string text = "Hällo Wörld\r\n.\r\n..two dots\r\nFrom the start\r\nend ";
    QE *qe = smtp_qe("491701234", "bob@bücher.example", text);
    qe_option_add(qe, QSP_KW_SUBJECT, "Grüße \r\nBcc: x@y");
    qe_option_addint(qe, QSP_KW_PRIORITY, 1);
    qe_option_add(qe, QSP_KW_BILLINGID, "B-1 ü");
    qe_option_add(qe, QSP_KW_DLRPID, "3");
    EXPECT_EQ(send_one(s, qe), 0);
    auto mails = peer.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mail_from, "491701234@gw.example");
    EXPECT_EQ(mails[0].rcpt_tos, "[\"bob@xn--bcher-kva.example\"]");
    parsed_mail_t m = parse_mail(mails[0].data);
    EXPECT_TRUE(m.defects.empty());
    EXPECT_EQ(m.get("subject"), "Grüße \r\nBcc: x@y");
    EXPECT_EQ(m.count("bcc"), 0);
    EXPECT_EQ(m.get("x-vorn-option-billingid"), "B-1 ü");
    EXPECT_EQ(m.get("x-vorn-option-dlrpid"), "3");
    EXPECT_EQ(m.get("x-vorn-option-priority"), "1");
    ASSERT_EQ(m.bodies.size(), 1u);
    // The body comes back as it was, line ends and all.
    EXPECT_EQ(m.bodies[0], text);
    qe_free(qe);
}

TEST_F(SmtpServer, StartTlsWhenOfferedOrRequired) {
    aiosmtpd_peer peer({"--tls", pki_->path("server.crt"), pki_->path("server.key")});
    ASSERT_GT(peer.port(), 0);
    for (int tls : {1, 2}) {
        sslinfo_t *si = ssl_init(nullptr, nullptr, pki_->path("ca.pem").c_str(), 0);
        ASSERT_NE(si, nullptr);
        {
            smtp_conn_t s(smtp_name("aiotls"), [&](connector_settings_t *d) {
                d->tls = tls;
                d->sslinfo = si;
            });
            ASSERT_TRUE(s.connect(peer.port()));
            int err = 0;
            ASSERT_EQ(smtp_login(s.cc, &err), 0) << err;
            EXPECT_NE(s.cc->FD->ssl, nullptr);
            QE *qe = smtp_qe("a@b.example", "c@d.example", "secret text");
            EXPECT_EQ(send_one(s, qe), 0);
            qe_free(qe);
            smtp_conn_t wrong(smtp_name("aiotlsname"), [&](connector_settings_t *d) {
                d->tls = tls;
                d->sslinfo = si;
            });
            // The certificate does not name the host we think we reached.
            ASSERT_TRUE(wrong.connect(peer.port(), "wrong.example"));
            EXPECT_EQ(smtp_login(wrong.cc, &err), -1);
            EXPECT_EQ(err, 454);
        }
        sslinfo_free(si);
    }
    auto mails = peer.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_TRUE(mails[1].tls);
}

TEST_F(SmtpServer, AuthMethods) {
    aiosmtpd_peer peer(
        {"--tls", pki_->path("server.crt"), pki_->path("server.key"), "--auth", "bob", "s3cret"});
    ASSERT_GT(peer.port(), 0);
    sslinfo_t *si = ssl_init(nullptr, nullptr, pki_->path("ca.pem").c_str(), 0);
    ASSERT_NE(si, nullptr);
    struct auth_case_t {
        const char *xauth;
        int tls;
        const char *password;
        bool ok;
    } cases[] = {
        {"PLAIN", 1, "s3cret", true}, {"LOGIN", 1, "s3cret", true}, {"CRAM-MD5", 0, "s3cret", true},
        {"", 0, "s3cret", true},      {"LOGIN", 1, "wrong", false}, {"CRAM-MD5", 0, "wrong", false},
    };
    int sent = 0;
    // The server leaves a refused LOGIN unanswered for a while.
    const smtp_timing_t saved = smtp_timing;
    smtp_timing.reply_ms = 2000;
    for (const auto &k : cases) {
        smtp_conn_t s(smtp_name("aioauth"), [&](connector_settings_t *d) {
            d->tls = k.tls;
            d->sslinfo = si;
            d->xauth = xstrdup(k.xauth);
            d->authusername = xstrdup("bob");
            d->authpassword = xstrdup(k.password);
        });
        ASSERT_TRUE(s.connect(peer.port()));
        int err = 0;
        EXPECT_EQ(smtp_login(s.cc, &err), k.ok ? 0 : -1) << k.xauth << " " << err;
        if (!k.ok) continue;
        QE *qe = smtp_qe("a@b.example", "c@d.example", "hi");
        EXPECT_EQ(send_one(s, qe), 0) << k.xauth;
        sent++;
        qe_free(qe);
    }
    smtp_timing = saved;
    auto mails = peer.mails();
    ASSERT_EQ(static_cast<int>(mails.size()), sent);
    for (const auto &m : mails) EXPECT_TRUE(m.auth);
    sslinfo_free(si);
}

TEST_F(SmtpServer, EmailTextIsOneMail) {
    aiosmtpd_peer peer({});
    ASSERT_GT(peer.port(), 0);
    smtp_conn_t s(smtp_name("aioemail"));
    ASSERT_TRUE(s.connect(peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    QE *qe = smtp_qe("a@b.example", "c@d.example",
                     "Subject: one\r\n\r\nbody\r\n.\r\nMAIL FROM:<evil@x.example>\r\nRCPT "
                     "TO:<v@x.example>\r\nDATA\r\nSubject: two\r\n\r\nx\n.\n");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_EMAIL);
    EXPECT_EQ(send_one(s, qe), 0);
    EXPECT_EQ(smtp_rset(s.cc), 0);
    auto mails = peer.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt_tos.find("v@x.example"), std::string::npos);
    EXPECT_NE(mails[0].data.find("\r\n.\r\nMAIL FROM:<evil@x.example>"), std::string::npos);
    qe_free(qe);
}

}  // namespace
