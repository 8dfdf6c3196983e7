// The administration paths and HLR lookups inside vornd: curl as the
// operator and the client, an npm smpp SMS centre behind the outgoing
// connector, the scripted HTTP provider of the outgoing-connector tests as
// the HLR provider.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "httpmock.h"
#include "relay_fixture.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::port_open;

std::string run(const std::string &cmd) {
    return vornd_test::output_of(cmd);
}

class AdminEndToEnd : public relaytest::RelayFixture {
protected:
    int smpp_port = free_port();
    // "in": HTTP with XAUTH and an administrator; "out": the SMS centre;
    // "smppin", where npm smpp clients bind.
    void configure_admin(const std::string &more = "") {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password +
                                                         "\nroot rootpw ADMIN\n"
                                                         "plain plainpw USER\n");
        sb->write_config(
            "LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nXAUTH=BASIC\nINSTANCES=8\nROUTE=out\n>\n"
            "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n"
            "CONNECTOR smppin <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(smpp_port) + "\nUSERS=users\nINSTANCES=2\nROUTE=out\n>\n" + more);
    }
    std::string curl(const std::string &cred, const std::string &path) {
        return run("curl -s -S -m 40 -u '" + cred +
                   "' 'http://127.0.0.1:" + std::to_string(in_port) + path + "'");
    }
    std::string send(int n, const std::string &tag) {
        std::string dests;
        for (int i = 0; i < n; i++) dests += "&DESTADDR=49170" + tag + std::to_string(i);
        return curl(user + ":" + password, "/bin/send?MESSAGE=" + tag + dests);
    }
    int received(const std::string &text) {
        int n = 0;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos && jget(l, "text") == text) n++;
        return n;
    }
};

TEST_F(AdminEndToEnd, HoldThenUnhold) {
    REQUIRE_SMPP_PEER();
    configure_admin();
    start_sink();
    start_daemon();
    EXPECT_EQ(curl("root:rootpw", "/admin/connector/out/hold"), "{}");
    const std::string sent = send(3, "h");
    EXPECT_NE(sent.find("\n0\nOK\r\n"), std::string::npos) << sent;
    // Held: the centre sees nothing while the entries wait.
    EXPECT_FALSE(vornd_test::wait_until([&] { return received("h") > 0; }, 1500));
    std::string q = curl("root:rootpw", "/admin/queue/out.json");
    EXPECT_EQ(run("printf '%s' '" + q + "' | jq -r .queuesize"), "3\n") << q;
    EXPECT_EQ(curl("root:rootpw", "/admin/connector/out/unhold"), "{}");
    EXPECT_TRUE(vornd_test::wait_until([&] { return received("h") == 3; }, 15000));
    // A USER may not hold.
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u plain:plainpw 'http://127.0.0.1:" +
                  std::to_string(in_port) + "/admin/connector/out/hold'"),
              "401");
    // forceclose ends the centre's session, release lets it bind again.
    EXPECT_EQ(curl("root:rootpw", "/admin/connector/out/forceclose"), "{}");
    EXPECT_FALSE(sink->wait_for("\"ev\":\"closed\"", 10000).empty());
    send(1, "f");
    EXPECT_FALSE(vornd_test::wait_until([&] { return received("f") > 0; }, 1500));
    EXPECT_EQ(curl("root:rootpw", "/admin/connector/out/release"), "{}");
    EXPECT_TRUE(vornd_test::wait_until([&] { return received("f") == 1; }, 15000));
    // bounce: an SMPP client's session on the incoming side is closed.
    ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(smpp_port); }, 10000))
        << vornd_test::read_file(sb->dir() + "/log/general");
    auto c = std::make_unique<node_peer>(
        "smpp/relay.cjs", std::vector<std::string>{"client", "--port", std::to_string(smpp_port),
                                                   "--user", user, "--password", password});
    ASSERT_FALSE(c->wait_for("\"ev\":\"bound\"", 10000).empty());
    EXPECT_EQ(curl("root:rootpw", "/admin/connector/smppin/bounce"), "{}");
    EXPECT_FALSE(c->wait_for("\"ev\":\"closed\"", 10000).empty());
    // The connector list names both, with the centre's session.
    std::string list = curl("root:rootpw", "/admin/connectors");
    EXPECT_EQ(run("printf '%s' '" + list + "' | jq -r '[.list[].name] | join(\",\")'"),
              "in,out,smppin\n")
        << list;
}

// Reloads while messages relay: each answers status 0, two at once from
// two connections too, and every message answered OK reaches the centre.
TEST_F(AdminEndToEnd, ReloadWhileRelaying) {
    REQUIRE_SMPP_PEER();
    configure_admin();
    start_sink();
    start_daemon();
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u plain:plainpw 'http://127.0.0.1:" +
                  std::to_string(in_port) + "/admin/info/reload'"),
              "401");
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; t++)
        clients.emplace_back([&] {
            while (!stop) {
                std::string out = send(1, "r");
                if (out.find("\n0\nOK\r\n") != std::string::npos) acked++;
            }
        });
    std::string a, b;
    std::thread r1([&] { a = curl("root:rootpw", "/admin/info/reload"); });
    std::thread r2([&] { b = curl("root:rootpw", "/admin/info/reload.json"); });
    r1.join();
    r2.join();
    EXPECT_EQ(a, "{ \"status\": 0 }");
    EXPECT_EQ(b, "{ \"status\": 0 }");
    EXPECT_EQ(curl("root:rootpw", "/admin/info/reload"), "{ \"status\": 0 }");
    stop = true;
    for (auto &t : clients) t.join();
    ASSERT_GT(acked.load(), 0);
    EXPECT_TRUE(vornd_test::wait_until([&] { return received("r") >= acked.load(); }, 20000))
        << acked.load() << " acknowledged, " << received("r") << " received";
    std::string info = curl("root:rootpw", "/admin/info.json");
    EXPECT_EQ(run("printf '%s' '" + info + "' | jq -r '.info.activated_at | length'"), "19\n")
        << info;
}

// A lookup routed to an HTTP-SYNIVERSEHLR connector: the provider's line
// comes back through the report matcher to the waiting request.
TEST_F(AdminEndToEnd, HlrLookupThroughTheProvider) {
    httpmock_t mock;
    mock.set_default(
        {mock_action_t::ANSWER, mock_reply(200, "0|OK|abc|491701234|49||msc1|240|01")});
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
    sb->write_config(
        "LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
        "ADDRESS=127.0.0.1:" +
        std::to_string(in_port) +
        "\nUSERS=users\nINSTANCES=4\nROUTE=hlr\n>\n"
        "CONNECTOR hlr <\nTYPE=OUTGOING\nPROTOCOL=HTTP-SYNIVERSEHLR\n"
        "ADDRESS=http://127.0.0.1:" +
        std::to_string(mock.port()) + "/hlr?n={DESTADDR}\nINSTANCES=1\nRETRYTIME=1\n>\n");
    start_daemon();
    const std::string base = "http://127.0.0.1:" + std::to_string(in_port);
    std::string xml = run("curl -s -m 40 '" + base + "/hlrlookup?USERNAME=" + user +
                          "&PASSWORD=" + password + "&MSISDN=491701234'");
    EXPECT_EQ(xml,
              "<lookupResponse>\n <subscriber>\n  <msisdn>491701234</msisdn>\n"
              " </subscriber>\n <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n"
              " <location>\n  <msc>msc1</msc>\n </location>\n</lookupResponse>\n")
        << vornd_test::read_file(sb->dir() + "/log/general");
    ASSERT_TRUE(mock.wait_requests(1, 5000));
    EXPECT_EQ(mock.requests()[0].raw.rfind("GET /hlr?n=491701234 HTTP/1.1\r\n", 0), 0u)
        << mock.requests()[0].raw;
    std::string json = run("curl -s -m 40 '" + base + "/hlrlookup.json?USERNAME=" + user +
                           "&PASSWORD=" + password + "&MSISDN=491701234' | jq -c .");
    EXPECT_EQ(json,
              "{\"lookupResponse\":{\"subscriber\":{\"msisdn\":\"491701234\"},\"hlr\":{"
              "\"mcc\":\"240\",\"mnc\":\"01\"},\"location\":{\"msc\":\"msc1\"}}}\n");
    // The provider says "absent": code 5.
    mock.set_default(
        {mock_action_t::ANSWER, mock_reply(200, "9|ABSENT|abd|491701235|49||m|240|01")});
    xml =
        run("curl -s -m 40 '" + base + "/hlrlookup.xml?USERNAME=" + user + "&PASSWORD=" + password +
            "&MSISDN=491701235' | xmllint --xpath "
            "'string(/lookupResponse/error/errorcode)' -");
    EXPECT_EQ(xml, "5\n");
}

}  // namespace
