// Administration of a relaying daemon over QSP: a refresh asked for while
// eight npm smpp clients submit completes, and every message the gateway
// acknowledged reaches the SMS centre exactly as often as it was sent.
#include <map>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class AdminRelay : public relaytest::RelayFixture {
protected:
    int admin_port = relaytest::free_port();
    std::vector<std::unique_ptr<node_peer>> clients;

    void TearDown() override {
        for (auto &c : clients) c->stop();
        RelayFixture::TearDown();
    }

    // The QSP reply to one operation of an administrator's session.
    std::string admin(const std::string &op, const std::string &options = "") {
        int fd = -1;
        // A refresh may take a while: the gentle close lets an outgoing
        // session send what is queued (up to 20 s), the pause waits up to 45 s.
        if (!vornd_test::wait_until(
                [&] { return (fd = vornd_test::connect_to(admin_port, 70)) >= 0; }, 10000))
            return "no connection";
        std::string logon =
            vornd_test::qsp_round_trip(fd, std::string("\x02") + "001\n022:root\n023:rootpw\n\x03");
        std::string r = vornd_test::qsp_round_trip(fd, "\x02" + op + "\n" + options + "\x03");
        close(fd);
        return logon.rfind(std::string("\x02") + "101\n040:0\n", 0) == 0 ? r : "logon: " + logon;
    }
};

TEST_F(AdminRelay, RefreshWhileEightSessionsRelayLosesNothing) {
    REQUIRE_SMPP_PEER();
    const int kClients = 8, kEach = 150;
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\nroot rootpw ADMIN\n");
    sb->write_config(
        "LOGLEVEL=INFO\nCONNECTOR admin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(admin_port) +
        "\nUSERS=users\nINSTANCES=2\n>\n"
        "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) +
        "\nUSERS=users\nINSTANCES=" + std::to_string(kClients) +
        "\nROUTE=out\n>\n"
        "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(sink_port) + "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
    start_sink();
    start_daemon();
    for (int i = 0; i < kClients; i++) clients.push_back(client());
    for (int i = 0; i < kClients; i++)
        clients[i]->send("{\"cmd\":\"load\",\"prefix\":\"c" + std::to_string(i) +
                         "m\",\"count\":" + std::to_string(kEach) + ",\"window\":10}");
    // Refresh once traffic flows through every session.
    ASSERT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 15000).empty());
    // The answer reaches the asking session, with the lines the refresh
    // logged (here: the users file's readable passwords) as MESSAGE options.
    const std::string answer = admin("007");
    EXPECT_EQ(answer.rfind(std::string("\x02") + "107\n040:0\n016:", 0), 0u) << answer;

    // A refresh closes and re-creates every connection but the asking one:
    // the clients' unanswered submits stay unacknowledged, for them to send
    // again.
    std::map<std::string, int> acked;
    for (auto &c : clients) {
        EXPECT_TRUE(vornd_test::wait_until(
            [&] { return c->count("\"ev\":\"load_done\"") + c->count("\"ev\":\"closed\"") > 0; },
            15000));
        for (const std::string &l : c->lines())
            if (l.find("\"ev\":\"acked\"") != std::string::npos) acked[jget(l, "text")]++;
    }
    ASSERT_FALSE(acked.empty());
    // Every acknowledged text arrives once.
    std::map<std::string, int> arrived;
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            arrived.clear();
            for (const std::string &l : sink->lines())
                if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) {
                    std::string hex = jget(l, "short_message_hex"), text;
                    for (size_t i = 0; i + 1 < hex.size(); i += 2)
                        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                    arrived[text]++;
                }
            for (const auto &[text, n] : acked)
                if (arrived[text] < n) return false;
            return true;
        },
        30000));
    for (const auto &[text, n] : acked) EXPECT_EQ(arrived[text], 1) << text;
    // The daemon still relays after the refresh.
    auto late = client();
    late->send("{\"cmd\":\"load\",\"prefix\":\"late\",\"count\":5,\"window\":5}");
    EXPECT_FALSE(late->wait_for("\"ev\":\"load_done\"", 15000).empty());
    EXPECT_EQ(late->count("\"ev\":\"acked\""), 5u);
    late->stop();
}

}  // namespace
