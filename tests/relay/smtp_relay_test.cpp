// Mail through the daemon end to end: an incoming SMTP connector whose
// messages go to the npm smpp sink, many clients at once against its
// instances next to the SMPP relay; and delivery status notifications a
// private Postfix writes about mails the outgoing SMTP connector handed to
// it, turned into receipts for the SMPP client that sent the messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../smtp/mailpeer.h"
#include "postfix_peer.h"
#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// One blocking SMTP dialogue: the final reply to the mail, or what went
// wrong ("connect", "closed", "timeout").
std::string send_mail(int port, const std::string &to, const std::string &text,
                      const std::string &from = "load@far.example",
                      const std::string &mail_params = "", const std::string &rcpt_params = "") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "connect";
    }
    std::string buf;
    // The last line of the next reply.
    auto reply = [&]() -> std::string {
        for (;;) {
            size_t eol;
            while ((eol = buf.find("\r\n")) != std::string::npos) {
                std::string line = buf.substr(0, eol);
                buf.erase(0, eol + 2);
                if (line.size() < 4 || line[3] != '-') return line;
            }
            char b[1024];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n == 0) return "closed";
            if (n < 0) return "timeout";
            buf.append(b, static_cast<size_t>(n));
        }
    };
    auto cmd = [&](const std::string &line) {
        const std::string l = line + "\r\n";
        if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size()))
            return std::string("closed");
        return reply();
    };
    std::string r = reply();
    // Every step but the last must be accepted; a refusal is the answer.
    for (const std::string &step :
         {std::string("EHLO load.example"), "MAIL FROM:<" + from + ">" + mail_params,
          "RCPT TO:<" + to + ">" + rcpt_params, std::string("DATA")}) {
        if (r.empty() || (r[0] != '2' && r[0] != '3')) break;
        r = cmd(step);
    }
    if (r.rfind("354", 0) == 0) {
        r = cmd("Subject: load\r\n\r\n" + text + "\r\n.");
        cmd("QUIT");
    }
    close(fd);
    return r;
}

class SmtpRelay : public relaytest::RelayFixture {
protected:
    int mail_port = relaytest::free_port();
    std::unique_ptr<node_peer> cl;

    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }

    // The incoming SMTP connector "mailin" beside the fixture's two SMPP
    // connectors; trusted for reports from 127.0.0.1.
    std::string mailin(const std::string &keys) {
        return "CONNECTOR mailin <\nTYPE=INCOMING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" +
               std::to_string(mail_port) +
               "\nLOCALDOMAINS=gw.example\nLOCALIPS=127.0.0.1\nROUTE=out\n" + keys + ">\n";
    }
};

// 500 clients at once against 16 instances: each mail is accepted with an
// id or refused with a reply, every accepted one reaches the sink exactly
// once, none that was refused does; an SMPP client relays meanwhile.
TEST_F(SmtpRelay, FiveHundredConnectionsAgainstSixteenInstances) {
    REQUIRE_SMPP_PEER();
    configure("", "", mailin("INSTANCES=16\n"));
    start_sink();
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(mail_port); }, 10000));
    cl = client();
    constexpr int N = 500;
    std::vector<std::string> replies(N);
    std::vector<std::thread> clients;
    std::atomic<bool> go{false};
    for (int i = 0; i < N; i++) {
        clients.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            replies[static_cast<size_t>(i)] =
                send_mail(mail_port, "49172" + std::to_string(1000000 + i) + "@gw.example",
                          "mail " + std::to_string(i));
        });
    }
    go = true;
    // The SMPP relay while the mail clients wait for instances.
    constexpr int SMPP_N = 20;
    for (int r = 1; r <= SMPP_N; r++)
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"destination_addr\":\"4917300000002\",\"short_message_hex\":\"" +
                 "736d7070" + "\"}}");
    for (int r = 1; r <= SMPP_N; r++) {
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 60000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
    }
    for (auto &t : clients) t.join();
    std::set<std::string> accepted;
    int refused = 0;
    for (int i = 0; i < N; i++) {
        const std::string &r = replies[static_cast<size_t>(i)];
        if (r.rfind("250 Message accepted (id=", 0) == 0) {
            accepted.insert("mail " + std::to_string(i));
        } else {
            // A refusal is a reply of its own, never a dropped connection.
            EXPECT_TRUE(r.size() > 4 && (r[0] == '4' || r[0] == '5') && r[3] == ' ')
                << i << ": " << r;
            refused++;
        }
    }
    EXPECT_GT(accepted.size(), 0u);
    const size_t want = accepted.size() + SMPP_N;
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") >= want; }, 120000))
        << sink->count("\"ev\":\"submit_sm\"") << " of " << want;
    std::map<std::string, int> seen;
    int smpp = 0;
    for (const std::string &line : sink->lines()) {
        if (line.find("\"ev\":\"submit_sm\"") == std::string::npos) continue;
        const std::string text = unhex(jget(line, "short_message_hex"));
        if (text == "smpp")
            smpp++;
        else
            seen[text]++;
    }
    EXPECT_EQ(smpp, SMPP_N);
    EXPECT_EQ(seen.size(), accepted.size()) << refused << " refused";
    for (const auto &[text, n] : seen) {
        EXPECT_EQ(n, 1) << text;
        EXPECT_EQ(accepted.count(text), 1u) << text;
    }
}

// Postfix reports on what the outgoing SMTP connector handed to it: a
// failure DSN naming our envelope id ends the SMPP client's message as
// failed, a success DSN as delivered; each receipt comes once.
TEST_F(SmtpRelay, PostfixDsnBecomesTheSmppClientsReceipt) {
    REQUIRE_SMPP_PEER();
    REQUIRE_POSTFIX();
    const int mta_port = relaytest::free_port();
    vorntest::postfix_peer mta;
    {
        // The recipient chooses the outcome: a bounce, or a final delivery
        // that reports success. Everything else Postfix sends (its DSNs)
        // goes to the gateway's incoming SMTP connector.
        const std::string transport = sb->dir() + "/postfix-transport";
        std::ofstream(transport) << "/^4917200000002@/ error:5.1.1 no such user\n"
                                    "/^4917200000003@/ discard:delivered\n";
        ASSERT_TRUE(mta.start(mta_port, mail_port, "transport_maps = regexp:" + transport))
            << mta.error();
    }
    configure("", "",
              mailin("INSTANCES=2\n") +
                  "CONNECTOR mailout <\nTYPE=OUTGOING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" +
                  std::to_string(mta_port) + "\nDSN=1\nDOMAIN=gw.example\nINSTANCES=1\n>\n");
    // The client's messages go out as mail.
    {
        std::ifstream f(sb->dir() + "/server.cfg");
        std::string cfg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::string from = "USERS=users\nINSTANCES=4\nROUTE=out\n";
        const size_t at = cfg.find(from);
        ASSERT_NE(at, std::string::npos);
        cfg.replace(at, from.size(), "USERS=users\nINSTANCES=4\nROUTE=mailout\n");
        sb->write_config(cfg);
    }
    start_sink();
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(mail_port); }, 10000));
    cl = client();
    struct row {
        const char *dest, *stat;
    } rows[] = {{"4917200000002", "stat:UNDELIV"}, {"4917200000003", "stat:DELIVRD"}};
    int ref = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.dest);
        const size_t mark = cl->lines().size();
        ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(ref) +
                 ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":\"" + r.dest +
                 "\",\"short_message_hex\":\"6869\",\"registered_delivery\":1}}");
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(ref) + ",", 10000);
        ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
        const std::string id = jget(answer, "message_id");
        std::string receipt = cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 30000);
        ASSERT_FALSE(receipt.empty()) << mta.log();
        const std::string text = unhex(jget(receipt, "short_message_hex"));
        EXPECT_NE(text.find("id:" + id), std::string::npos) << text;
        EXPECT_NE(text.find(r.stat), std::string::npos) << text << "\n" << mta.log();
    }
    // Nothing more: no second receipt for either message.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cl->count("\"ev\":\"deliver_sm\""), 2u);
}

// The other way: a mail that asks for notification (NOTIFY, ENVID, ORCPT)
// goes out to the SMS centre, whose receipt becomes a success DSN naming
// the mail's envelope id and original recipient, sent by the outgoing SMTP
// connector (reports routed there with ROUTEDLR) to a real SMTP server.
TEST_F(SmtpRelay, SmsCentreReceiptBecomesTheSendersDsn) {
    REQUIRE_SMPP_PEER();
    if (system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aiosmtpd missing";
    aiosmtpd_peer mx({});
    ASSERT_GT(mx.port(), 0);
    configure("", "",
              "ROUTEDLR=mailout\n" + mailin("INSTANCES=2\n") +
                  "CONNECTOR mailout <\nTYPE=OUTGOING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" +
                  std::to_string(mx.port()) + "\nDSN=1\nDOMAIN=gw.example\nINSTANCES=1\n>\n");
    start_sink({"--receipts"});
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(mail_port); }, 10000));
    const std::string r = send_mail(mail_port, "4917200000002@gw.example", "notify me",
                                    "sender@far.example", " ENVID=env-7 RET=HDRS",
                                    " NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;orig@client.example");
    ASSERT_EQ(r.rfind("250 Message accepted (id=", 0), 0u) << r;
    const std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 15000);
    EXPECT_EQ(jint(at, "registered_delivery") & 1, 1) << at;
    ASSERT_TRUE(vornd_test::wait_until([&] { return !mx.mails().empty(); }, 30000))
        << "no DSN reached the mail server";
    const auto mails = mx.mails();
    ASSERT_EQ(mails.size(), 1u);
    const parsed_mail_t dsn = parse_mail(mails[0].data);
    EXPECT_EQ(dsn.get("subject"), "Delivery notification (success)");
    EXPECT_NE(dsn.get("content-type").find("multipart/report"), std::string::npos);
    EXPECT_NE(mails[0].data.find("Original-Envelope-ID: env-7"), std::string::npos)
        << mails[0].data;
    EXPECT_NE(mails[0].data.find("Original-Recipient: rfc822;orig@client.example"),
              std::string::npos)
        << mails[0].data;
    EXPECT_NE(mails[0].data.find("Action: delivered"), std::string::npos) << mails[0].data;
}

}  // namespace
