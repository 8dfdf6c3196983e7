// The SMTP client's dialogue against a scripted server on 127.0.0.1: login
// branches, DSN and SMTPUTF8 parameters, size limit, queue ids, the quoted
// subject, hostile servers and the retry rule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/send/retry.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "scriptpeer.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "smtp_fixture.h"
#include "smtp_script.h"

namespace {

// Short waits for the hostile-server cases.
struct short_waits {
    // Initialised before the constructor body runs, so it holds the waits as they were before they
    // are shortened.
    smtp_timing_t saved = smtp_timing;
    short_waits() {
        smtp_timing.reply_ms = 1500;
        smtp_timing.data_reply_ms = 1500;
    }
    // smtp_timing is global. Restoring it in the destructor also covers a test that an ASSERT
    // leaves early.
    ~short_waits() { smtp_timing = saved; }
};

// Folds the result of smtp_send into one number: 0 for a mail that was accepted, otherwise the
// error code. That code may be the server's, one the client chose itself such as 552 for a mail
// too large, or -1 when no reply came. errtext receives the step or reason that smtp_send names.
int send_one(smtp_conn_t &s, QE *qe, std::string *errtext = nullptr) {
    int err = 0;
    vbuf_t t;
    vbuf_init0(&t);
    int rc = smtp_send(s.cc, qe, &err, &t);
    if (errtext != nullptr) *errtext = vbuf_tostring(&t);
    vbuf_freeptr(&t);
    return rc == 0 ? 0 : err;
}

TEST(SmtpClient, EhloRefusedFallsBackToHeloOnlyWithoutTls) {
    for (int tls : {0, 1}) {
        scripted_t srv;
        srv.script.answer("EHLO", "502 no ehlo\r\n");
        smtp_conn_t s(smtp_name("helo"), [tls](connector_settings_t *d) { d->tls = tls; });
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        // HELO has no way to announce STARTTLS. With tls 1 a fallback would therefore give up
        // encryption unnoticed, so the login fails and passes on the server's 502; with tls 0
        // nothing is lost and HELO is tried.
        EXPECT_EQ(smtp_login(s.cc, &err), tls == 0 ? 0 : -1) << tls;
        EXPECT_EQ(srv.script.saw("HELO gw.example"), tls == 0) << tls;
        if (tls == 1) {
            EXPECT_EQ(err, 502);
        }
    }
}

TEST(SmtpClient, RequiredTlsWithoutOffer) {
    scripted_t srv;
    smtp_conn_t s(smtp_name("tls2"), [](connector_settings_t *d) { d->tls = 2; });
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    EXPECT_EQ(smtp_login(s.cc, &err), -1);
    // The 454 is the client's own code: STARTTLS was not sent, so the server had no occasion to
    // refuse it.
    EXPECT_EQ(err, 454);
    EXPECT_FALSE(srv.script.saw("STARTTLS"));
}

TEST(SmtpClient, StartTlsRefusedOrInjected) {
    {
        scripted_t srv;
        srv.script.set_ehlo("250-localhost\r\n250 STARTTLS\r\n");
        srv.script.answer("STARTTLS", "454 not now\r\n");
        smtp_conn_t s(smtp_name("stls"), [](connector_settings_t *d) { d->tls = 1; });
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        EXPECT_EQ(smtp_login(s.cc, &err), -1);
        // With tls 1 a server may lack STARTTLS, but one that offers it and then refuses ends the
        // login; the client does not carry on in plain text.
        EXPECT_EQ(err, 454);
    }
    {
        // A reply followed at once by plain-text lines an attacker put in
        // front of the handshake: no handshake on that connection.
        scripted_t srv;
        srv.script.set_ehlo("250-localhost\r\n250 STARTTLS\r\n");
        // Both lines come in one answer, so there is input waiting behind the 220 before the
        // handshake has begun. The server's reply itself was positive; the 454 expected below is
        // set by the client.
        srv.script.answer("STARTTLS", "220 go\r\n250 injected\r\n");
        smtp_conn_t s(smtp_name("stlsinj"), [](connector_settings_t *d) { d->tls = 1; });
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        EXPECT_EQ(smtp_login(s.cc, &err), -1);
        EXPECT_EQ(err, 454);
    }
}

TEST(SmtpClient, StrippedStartTlsKeepsPasswordsBack) {
    // TLS 1, no STARTTLS offered: PLAIN and LOGIN are refused here, only
    // CRAM-MD5 may go.
    for (const char *method : {"PLAIN", "LOGIN", ""}) {
        scripted_t srv;
        srv.script.set_ehlo("250-localhost\r\n250 AUTH PLAIN LOGIN\r\n");
        smtp_conn_t s(smtp_name("strip"), [method](connector_settings_t *d) {
            d->tls = 1;
            d->xauth = xstrdup(method);
            d->authusername = xstrdup("bob");
            d->authpassword = xstrdup("s3cret");
        });
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        EXPECT_EQ(smtp_login(s.cc, &err), -1) << method;
        // Looks for the AUTH command itself, so the test also fails if only the user name or the
        // first step of LOGIN were sent.
        EXPECT_FALSE(srv.script.saw("AUTH")) << method;
    }
}

TEST(SmtpClient, MultiLineRepliesAndShortLine) {
    scripted_t srv;
    srv.script.set_ehlo(
        "250-localhost greets you\r\n250-SIZE 0x400\r\n250-SMTPUTF8\r\n250-ENHANCEDSTATUSCODES\r\n"
        "250-AUTH=CRAM-MD5 PLAIN\r\n250 8BITMIME\r\n");
    smtp_conn_t s(smtp_name("multi"));
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    // The SIZE value may be written with a 0x prefix: 0x400 is 4 * 256 = 1024.
    EXPECT_EQ(s.cc->max_message_size, 1024u);
    // Compared for equality, so the greeting text and 8BITMIME must not set a bit. It also shows
    // that the form "AUTH=" with an equals sign is read like "AUTH ".
    EXPECT_EQ(s.cc->authprotocols, SMTP_CAP_SMTPUTF8 | SMTP_CAP_ENHANCEDSTATUSCODES |
                                       SMTP_CAP_AUTH_CRAM | SMTP_CAP_AUTH_PLAIN);
    // A line under four characters ends the reply.
    srv.script.answer("NOOP", "25\r\n");
    ASSERT_EQ(smtp_write(s.cc, "NOOP\r\n", 6), 0);
    int code = 0;
    vbuf_t text;
    vbuf_init0(&text);
    smtp_readcmd(s.cc, &code, &text);
    // "25" is too short for a three-digit code and its separator, so no code is taken from it and
    // 0 remains. Without the rule that such a line ends the reply, the read would go on waiting
    // for another line.
    EXPECT_EQ(code, 0);
    vbuf_freeptr(&text);
}

TEST(SmtpClient, SizeLimitRefusedBeforeMail) {
    scripted_t srv;
    srv.script.set_ehlo("250-localhost\r\n250 SIZE 1000\r\n");
    smtp_conn_t s(smtp_name("size"));
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    // 2000 characters of text against the 1000 the server allows, so the mail is too large before
    // its header is even counted.
    QE *qe = smtp_qe("a@b.example", "c@d.example", std::string(2000, 'x'));
    std::string step;
    // Both the 552 and the step "SIZE" come from the client, which compares the size with the
    // limit from the EHLO reply. No envelope has been opened, so the connection can be used again
    // for the small mail below.
    EXPECT_EQ(send_one(s, qe, &step), 552);
    EXPECT_EQ(step, "SIZE");
    EXPECT_FALSE(srv.script.saw("MAIL"));
    qe_free(qe);
    // Under the limit: MAIL names the size.
    qe = smtp_qe("a@b.example", "c@d.example", "hi");
    EXPECT_EQ(send_one(s, qe), 0);
    EXPECT_NE(srv.script.first("MAIL").find(" SIZE="), std::string::npos);
    qe_free(qe);
}

TEST(SmtpClient, Smtputf8LocalPart) {
    for (bool offered : {false, true}) {
        scripted_t srv;
        if (offered) srv.script.set_ehlo("250-localhost\r\n250 SMTPUTF8\r\n");
        smtp_conn_t s(smtp_name("utf8"));
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        // Both halves of the address have a letter outside ASCII, but only the domain has an ASCII
        // form that could replace it. The local part has none, so without SMTPUTF8 the address
        // cannot be sent at all.
        QE *qe = smtp_qe("a@b.example", "jörg@bücher.example", "hi");
        std::string step;
        int rc = send_one(s, qe, &step);
        if (offered) {
            EXPECT_EQ(rc, 0);
            // The extension has to be requested on MAIL, although it is the recipient that needs
            // it. The address then goes out in RCPT as it stands, in UTF-8.
            EXPECT_EQ(srv.script.first("MAIL"), "MAIL FROM:<a@b.example> SMTPUTF8");
            EXPECT_EQ(srv.script.first("RCPT"), "RCPT TO:<jörg@bücher.example>");
        } else {
            EXPECT_EQ(rc, 553);
            EXPECT_EQ(step, "The server cannot accept this destination address");
            EXPECT_FALSE(srv.script.saw("MAIL"));
        }
        qe_free(qe);
    }
}

TEST(SmtpClient, DsnOnlyWhenBothSidesHaveIt) {
    // The parameters are expected only if the connector's flag is set, the server offers DSN and
    // the message is not itself a report; the rows switch these conditions one by one.
    struct dsn_case_t {
        bool connector, server, report;
        bool expect;
    } cases[] = {
        {true, true, false, true},
        {false, true, false, false},
        {true, false, false, false},
        {true, true, true, false},
    };
    for (const auto &k : cases) {
        scripted_t srv;
        if (k.server) srv.script.set_ehlo("250-localhost\r\n250 DSN\r\n");
        smtp_conn_t s(smtp_name("dsn"), {}, k.connector ? SMTP_F0_DSN : 0);
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        QE *qe = smtp_qe("a@b.example", "c+x=y@d.example", "hi", "815");
        // The value contains a line break, which must not reach the MAIL line. The command
        // expected below has RET=HDRS and nothing of this text.
        qe_option_add(qe, QSP_KW_SMTP_RET, "FULL\r\nRSET");
        if (k.report) {
            qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
            qe_option_add(qe, QSP_KW_MESSAGEIDIN, "9");
        }
        EXPECT_EQ(send_one(s, qe), 0);
        std::string mail = srv.script.first("MAIL"), rcpt = srv.script.first("RCPT");
        if (k.expect) {
            EXPECT_EQ(mail, "MAIL FROM:<a@b.example> RET=HDRS ENVID=" + smtp_envid(qe));
            // The envelope id is made of "QE", the message id 815, a dot and a tag of fixed
            // length, so its length is 6 + SMTP_ENVID_TAG_LEN.
            EXPECT_EQ(smtp_envid(qe).size(), strlen("QE815.") + SMTP_ENVID_TAG_LEN);
            // ORCPT uses the xtext encoding, in which "+" and "=" have meanings of their own and
            // are written as a plus and their hexadecimal code: c+x=y becomes c+2Bx+3Dy. The
            // address between the angle brackets is not encoded.
            EXPECT_EQ(rcpt,
                      "RCPT TO:<c+x=y@d.example> NOTIFY=NEVER ORCPT=rfc822;c+2Bx+3Dy@d.example");
        } else {
            EXPECT_EQ(mail, "MAIL FROM:<a@b.example>");
            EXPECT_EQ(rcpt, "RCPT TO:<c+x=y@d.example>");
        }
        qe_free(qe);
    }
}

TEST(SmtpClient, QueueIdFromReply) {
    // The id is the word after "queued as", without angle brackets, or else the first word after
    // OK: "OK  1712 extra" gives 1712 despite the two blanks. The last row has the same reply as
    // the first but no ENHANCEDSTATUSCODES in the EHLO reply, and then no id is taken.
    struct id_case_t {
        const char *ehlo, *reply, *id;
    } cases[] = {
        {"250 ENHANCEDSTATUSCODES\r\n", "250 2.0.0 Ok: queued as 4F2A1\r\n", "4F2A1"},
        {"250 ENHANCEDSTATUSCODES\r\n", "250 2.6.0 Message queued as <abc@x>\r\n", "abc@x"},
        {"250 ENHANCEDSTATUSCODES\r\n", "250 2.0.0 OK  1712 extra\r\n", "1712"},
        {"250 ENHANCEDSTATUSCODES\r\n", "250 2.0.0 fine\r\n", ""},
        {"250 HELP\r\n", "250 2.0.0 Ok: queued as 4F2A1\r\n", ""},
    };
    for (const auto &k : cases) {
        scripted_t srv;
        srv.script.set_ehlo(std::string("250-localhost\r\n") + k.ehlo);
        srv.script.set_final(k.reply);
        smtp_conn_t s(smtp_name("qid"));
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        QE *qe = smtp_qe("a@b.example", "c@d.example", "hi");
        EXPECT_EQ(send_one(s, qe), 0);
        const char *got = qe_option_get(qe, QSP_KW_SMSCID);
        // A missing option and an empty one are treated alike, so the rows without an id accept
        // either.
        EXPECT_STREQ(got != nullptr ? got : "", k.id) << k.reply;
        qe_free(qe);
    }
}

TEST(SmtpClient, QuotedSubjectSubaddressSimulate) {
    scripted_t srv;
    smtp_conn_t s(smtp_name("qs"), [](connector_settings_t *d) {
        // The two characters mark the beginning and the end of a subject inside the text:
        // "[Hi]there" is sent with the subject "Hi" and the body "there".
        d->quotedsubject = xstrdup("[]");
        d->subaddress = xstrdup("archive@e.example");
    });
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    QE *qe = smtp_qe("a@b.example", "c@d.example", "[Hi]there");
    EXPECT_EQ(send_one(s, qe), 0);
    std::string data = srv.script.data();
    EXPECT_NE(data.find("Subject: Hi\n"), std::string::npos) << data;
    // The "=" at the end of the line is a soft line break of quoted-printable: the text has no
    // line end of its own, and the receiver does not see one added.
    EXPECT_NE(data.find("\n\nthere=\n"), std::string::npos) << data;
    EXPECT_EQ(srv.script.first("RCPT"), "RCPT TO:<archive@e.example>");
    qe_free(qe);

    scripted_t srv2;
    smtp_conn_t s2(smtp_name("sim"), [](connector_settings_t *d) { d->simulate = 1; });
    ASSERT_TRUE(s2.connect(srv2.peer.port()));
    ASSERT_EQ(smtp_login(s2.cc, &err), 0);
    qe = smtp_qe("a@b.example", "c@d.example", "hi");
    EXPECT_EQ(send_one(s2, qe), 0);
    // A simulated sending reports success, but the transaction is given up with RSET in place of
    // DATA, so the server accepts no mail.
    EXPECT_TRUE(srv2.script.saw("RSET"));
    EXPECT_FALSE(srv2.script.saw("DATA"));
    qe_free(qe);
}

TEST(SmtpClient, RefusedBeforeTheEnvelope) {
    scripted_t srv;
    smtp_conn_t s(smtp_name("refused"), {}, CONNECTOR_F0_REJECT_EMPTY);
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    // An MMS cannot be written as mail yet.
    QE *qe = smtp_qe("a@b.example", "c@d.example", "\x8c\x80");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
    std::string step;
    // The three refusals have different codes, all chosen by the client: 554 for a type it cannot
    // write, 552 for an empty text and 591 for the sender.
    EXPECT_EQ(send_one(s, qe, &step), 554);
    EXPECT_EQ(step, "MMS");
    qe_free(qe);
    // An empty text with REJECT_EMPTY.
    qe = smtp_qe("a@b.example", "c@d.example", "");
    EXPECT_EQ(send_one(s, qe), 552);
    qe_free(qe);
    // A sender the server cannot take.
    qe = smtp_qe("a\r\nRSET@b.example", "c@d.example", "x");
    EXPECT_EQ(send_one(s, qe, &step), 591) << step;
    qe_free(qe);
    // One check is enough for all three messages because they use the same connection, and the
    // script keeps the commands it has seen.
    EXPECT_FALSE(srv.script.saw("MAIL"));
}

TEST(SmtpClient, TextCannotEndTheMail) {
    scripted_t srv;
    smtp_conn_t s(smtp_name("inject"));
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    QE *qe = smtp_qe("a@b.example", "c@d.example",
                     "From: x@y\r\n\r\nbody\r\n.\r\nMAIL FROM:<evil@x>\r\nRCPT TO:<v@x>\r\n");
    // As an e-mail the text brings its own header, so everything after the first empty line is
    // body, including the line with a single dot that would end the DATA phase.
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_EMAIL);
    EXPECT_EQ(send_one(s, qe), 0);
    auto cmds = srv.script.commands();
    int mails = 0;
    for (const auto &c : cmds) mails += c.rfind("MAIL", 0) == 0 ? 1 : 0;
    // Counts commands, not text: a second MAIL here would mean the server had taken the body's
    // "MAIL FROM" line as part of the dialogue.
    EXPECT_EQ(mails, 1);
    // A line that begins with a dot is sent with one more, so "." arrives as "..". The script
    // stores what came over the wire, without taking the added dot away.
    EXPECT_NE(srv.script.data().find("\n..\nMAIL FROM:<evil@x>\n"), std::string::npos);
    qe_free(qe);
}

TEST(SmtpClient, HostileServers) {
    // Without it the cases below would wait for the normal reply times, as the silent server sends
    // nothing that could end the wait sooner.
    short_waits w;
    {
        // Closes the connection after 354.
        scripted_t srv;
        srv.peer.script("DATA", {peer_action_t::CLOSE, 0, "", 0});
        smtp_conn_t s(smtp_name("close354"));
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        QE *qe = smtp_qe("a@b.example", "c@d.example", "hi");
        std::string step;
        // The server gave no final reply, so the result must not look like a 4xx or 5xx answer
        // from it. The step tells where the dialogue broke off.
        EXPECT_LT(send_one(s, qe, &step), 400);
        EXPECT_EQ(step, "DATA");
        // RSET must fail as well, which tells the caller that this connection cannot carry another
        // mail.
        EXPECT_NE(smtp_rset(s.cc), 0);
        qe_free(qe);
    }
    {
        // Never answers the end of the mail.
        scripted_t srv;
        srv.script.set_final("");
        smtp_conn_t s(smtp_name("silent"));
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        QE *qe = smtp_qe("a@b.example", "c@d.example", "hi");
        // -1 stands for no reply within data_reply_ms, here 1500 ms, as opposed to a code sent by
        // the server.
        EXPECT_EQ(send_one(s, qe), -1);
        qe_free(qe);
    }
    {
        // Stops reading while the mail is written: the write gives up.
        scripted_t srv;
        smtp_conn_t s(smtp_name("noread"));
        ASSERT_TRUE(s.connect(srv.peer.port()));
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        io_timing.write_timeout = 10;
        srv.script.answer("DATA", "354 go\r\n");
        // 8 << 20 is 8388608 octets. The size is needed so that the mail is not simply taken up by
        // the socket buffers before the peer stops reading.
        QE *qe = smtp_qe("a@b.example", "c@d.example", std::string(8 << 20, 'x'));
        srv.peer.script("DATA", {peer_action_t::ANSWER, 0, "", 0});
        std::thread stop([&] {
            // The fourth line of this dialogue is DATA, after EHLO, MAIL and RCPT. Stopping any
            // earlier would hold up a command and test a reply timeout, not a blocked write.
            srv.peer.wait_lines(4, 5000);
            srv.peer.set_reading(false);
        });
        EXPECT_EQ(send_one(s, qe), -1);
        stop.join();
        // short_waits saves smtp_timing only, so the write timeout has to be put back by hand, and
        // after the join, when the case is over.
        io_timing.write_timeout = IO_WRITE_TIMEOUT;
        qe_free(qe);
    }
}

// A server that answers the first bytes of the handshake with garbage.
TEST(SmtpClient, TlsGarbageAfterStartTls) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so bind picks a free one; getsockname below reads it
    // back for the client to connect to.
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::thread server([lfd] {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        auto say = [c](const char *t) { (void)!write(c, t, strlen(t)); };
        // Reads one octet at a time so that nothing after the line end is consumed. The first
        // octets of the handshake have to be left for the read into hello.
        auto line = [c] {
            std::string l;
            char ch;
            while (read(c, &ch, 1) == 1 && ch != '\n') l += ch;
            return l;
        };
        say("220 hostile\r\n");
        line();
        say("250-hostile\r\n250 STARTTLS\r\n");
        line();
        say("220 go ahead\r\n");
        char hello[16];
        // The answer waits for the first handshake octets. Sent earlier, it would be input
        // following the 220, which is the case StartTlsRefusedOrInjected covers.
        if (read(c, hello, sizeof hello) > 0) say("\x16\x03\x01garbage that is no handshake\r\n");
        char rest[4096];
        // Reads on until the client closes, so that the server's side does not end the connection
        // first and the client has to judge the answer it got.
        while (read(c, rest, sizeof rest) > 0) {
        }
        close(c);
    });
    sslinfo_t *si = ssl_init(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(si, nullptr);
    {
        // The inner block ends the connection before ssl_init's result is freed below, since the
        // connector's settings point to it.
        smtp_conn_t s(smtp_name("tlsjunk"), [&](connector_settings_t *d) {
            d->tls = 2;
            d->sslinfo = si;
        });
        ASSERT_TRUE(s.connect(ntohs(a.sin_port)));
        int err = 0;
        EXPECT_EQ(smtp_login(s.cc, &err), -1);
        EXPECT_EQ(err, 454);
        // Closing here makes the server's last read return, which lets its thread finish; the join
        // below would otherwise keep waiting.
        connector_disconnect(s.cc);
    }
    server.join();
    close(lfd);
    sslinfo_free(si);
}

TEST(SmtpClient, ReplyOneByteAtATime) {
    scriptpeer_t peer;
    smtp_conn_t s(smtp_name("bytes"));
    ASSERT_TRUE(s.connect(peer.port()));
    // send_raw needs a connection to write to, and the client's connect can return before the peer
    // has accepted.
    ASSERT_TRUE(test_wait([&] { return peer.open_connections() == 1; }, 5000));
    peer.send_raw("220-first\r\n220 ready\r\n", 2);
    int code = 0;
    vbuf_t text;
    vbuf_init0(&text);
    EXPECT_EQ(smtp_readcmd(s.cc, &code, &text), 0);
    EXPECT_EQ(code, 220);
    // "220-" announces another line and "220 " ends the reply, so two lines form one reply, and
    // the text handed back is that of the last line.
    EXPECT_STREQ(vbuf_tostring(&text), "ready");
    vbuf_freeptr(&text);
}

TEST(SmtpClient, RetryRule) {
    smtp_conn_t s(smtp_name("retry"));
    // status is the code a sending ended with, mx whether the connector has a domaininfo, flags
    // what must be left of RETRY and CONNECTION, and held whether the hold delay is changed. A 4xx
    // keeps RETRY and a 5xx loses it. Where 454 or 500 would keep CONNECTION, a connector with a
    // domaininfo gets PAUSE_DOMAIN, but not for every code: 552 leaves no flag at all.
    struct retry_case_t {
        int status;
        bool mx;
        int flags;
        bool held;
    } cases[] = {
        {451, false, RETRY_FLAG_RETRY, true},
        {451, true, RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN, true},
        {454, false, RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION, true},
        {454, true, RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN, true},
        {500, false, RETRY_FLAG_CONNECTION, false},
        {501, true, RETRY_FLAG_PAUSE_DOMAIN, false},
        {550, false, 0, false},
        {552, true, 0, false},
        {-1, false, RETRY_FLAG_RETRY, false},
        {0, false, RETRY_FLAG_RETRY, false},
        {250, false, RETRY_FLAG_RETRY, false},
        {600, false, 0, false},
    };
    // Only a pointer that is not null is needed here. It does not point to a real domaininfo_t, so
    // the function under test must not read through it.
    domaininfo_t *fake = reinterpret_cast<domaininfo_t *>(&s);
    for (const auto &k : cases) {
        s.cc->retryflags = RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION;
        // 7 is a marker: it is still there if the function leaves the delay alone, while a held
        // status replaces it with 300 seconds.
        s.cc->holddelay = {7, 0};
        s.cc->domaininfo = k.mx ? fake : nullptr;
        smtp_update_retries(s.cc, 1, 1, k.status);
        EXPECT_EQ(s.cc->retryflags, k.flags) << k.status << " mx " << k.mx;
        EXPECT_EQ(s.cc->holddelay.tv_sec, k.held ? 300 : 7) << k.status;
    }
    // Taken out again before s is destroyed, so that its clean-up does not meet the pointer that
    // is no domaininfo_t.
    s.cc->domaininfo = nullptr;
}

}  // namespace
