// Our side of an SMTP session and the mail it carries, read by tshark's
// SMTP and IMF dissectors: every command is recognised, the mail is one
// IMF message with our fields, and nothing is flagged malformed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/queue/qeutil.h"
#include "smtp_fixture.h"
#include "smtp_script.h"
#include "wapdecode.h"

namespace {

// One TCP payload in text2pcap's hex dump form; out is the client's side.
void dump(std::ofstream &f, const std::string &bytes, bool out) {
    // With -T client,server text2pcap sends "I" packets from the first port.
    f << (out ? "I\n" : "O\n");
    for (size_t off = 0; off < bytes.size(); off += 16) {
        char line[32];
        snprintf(line, sizeof line, "%06zx", off);
        f << line;
        for (size_t i = off; i < off + 16 && i < bytes.size(); i++) {
            snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[i]));
            f << line;
        }
        f << "\n";
    }
}

TEST(SmtpTshark, SessionAndMailDissectCleanly) {
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap"))
        GTEST_SKIP() << "tshark and text2pcap come with scripts/packages.txt";
    scripted_t srv;
    smtp_conn_t s(smtp_name("tshark"));
    ASSERT_TRUE(s.connect(srv.peer.port()));
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    QE *qe = smtp_qe("491701234", "bob@bücher.example", "Grüße aus Köln\r\n.\r\nzweite Zeile");
    qe_option_add(qe, QSP_KW_SUBJECT, "Hallo € Welt");
    qe_option_addint(qe, QSP_KW_PRIORITY, 1);
    vbuf_t t;
    vbuf_init0(&t);
    ASSERT_EQ(smtp_send(s.cc, qe, &err, &t), 0);
    vbuf_freeptr(&t);
    qe_free(qe);
    // The session as the server saw it, its replies in between (the
    // scripted peer gives lines without CR: the wire had CR LF).
    std::vector<std::string> cmds = srv.script.commands();
    std::string data = srv.script.data();
    std::string mail;
    for (char c : data) mail += c == '\n' ? std::string("\r\n") : std::string(1, c);
    char tmpl[] = "/tmp/vorn-smtptshark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        std::ofstream f(dir + "/s.txt");
        dump(f, "220 scripted ESMTP\r\n", false);
        for (const auto &c : cmds) {
            dump(f, c + "\r\n", true);
            std::string word = c.substr(0, 4);
            if (word == "EHLO")
                dump(f, srv.script.ehlo_reply(), false);
            else if (word == "DATA") {
                dump(f, "354 go ahead\r\n", false);
                dump(f, mail + ".\r\n", true);
                dump(f, "250 OK\r\n", false);
            } else
                dump(f, "250 OK\r\n", false);
        }
    }
    std::string cmd = "text2pcap -q -D -T 40025,25 '" + dir + "/s.txt' '" + dir + "/s.pcap'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string tree = wapdecode::run("tshark -n -r '" + dir + "/s.pcap' -V -O smtp,imf 2>&1");
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Expert Info (Error"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Command Line: MAIL FROM:<491701234@gw.example>"), std::string::npos)
        << tree;
    EXPECT_NE(tree.find("Command Line: RCPT TO:<bob@xn--bcher-kva.example>"), std::string::npos);
    EXPECT_NE(tree.find("Internet Message Format"), std::string::npos) << tree;
    EXPECT_NE(tree.find("X-VORN-Option-PRIORITY: 1"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Subject: =?UTF-8?Q?Hallo_=E2=82=AC_Welt?="), std::string::npos) << tree;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
