// Address rules of the connectors end to end: black lists, substitutions
// and masquerading between npm smpp peers, and the admission of peers by
// their address (a socket bound to another loopback address).
#include <arpa/inet.h>
#include <poll.h>

#include <filesystem>
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class PolicyRelay : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void up(const std::string &in_keys, const std::string &out_keys = "",
            const std::string &general = "") {
        configure(in_keys, out_keys, general);
        start_sink();
        start_daemon();
        cl = client();
    }
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    // Submits one message; the response line.
    std::string submit(const std::string &src, const std::string &dst) {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"" + src + "\",\"destination_addr\":\"" + dst +
                 "\",\"short_message\":\"hi\"}}");
        return cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
    }
    // Submits one message that must pass; the sink's event for it.
    std::string relay(const std::string &src, const std::string &dst) {
        const size_t mark = sink->lines().size();
        std::string answer = submit(src, dst);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        return sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    }

    // Connects from a loopback address to the incoming connector; true when
    // the daemon closes the connection before anything is sent.
    bool closed_from(const char *from) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << from;
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_port = htons(static_cast<uint16_t>(in_port));
        d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool closed = false;
        if (connect(s, reinterpret_cast<sockaddr *>(&d), sizeof d) == 0) {
            pollfd p{s, POLLIN, 0};
            // A refused peer is closed at once; an admitted one waits for
            // its bind (the daemon sends nothing first).
            if (poll(&p, 1, 2000) == 1) {
                char c;
                closed = recv(s, &c, 1, 0) <= 0;
            }
        } else {
            closed = true;
        }
        close(s);
        return closed;
    }
};

TEST_F(PolicyRelay, BlackListRefusesSendersAndPassesLoggedReceivers) {
    REQUIRE_SMPP_PEER();
    vornd_test::write_file(sb->dir() + "/black", "46*\tREJECT\n467\tLOG destaddr\n");
    up("BLACKLIST=black\n");
    std::string refused = submit("4670001", "4911");
    EXPECT_EQ(jint(refused, "command_status"), 0x0A) << refused;
    std::string at = relay("4411", "467");
    EXPECT_EQ(jget(at, "destination_addr"), "467") << at;
}

TEST_F(PolicyRelay, WhiteListOfSendersOnlyPassesEveryReceiver) {
    REQUIRE_SMPP_PEER();
    vornd_test::write_file(sb->dir() + "/white", "4411\n");
    up("WHITELIST=white\n");
    EXPECT_EQ(jint(submit("4412", "4911"), "command_status"), 0x0A);
    EXPECT_EQ(jget(relay("4411", "123456"), "destination_addr"), "123456");
}

TEST_F(PolicyRelay, SubstitutionsOnReceivedDestinations) {
    REQUIRE_SMPP_PEER();
    up("REGEXP_DESTADDR_IN=s/^00//\nREGEXP_DESTADDR_IN=s/^\\+//\nREGEXP_DESTADDR_IN=s/^0/46/\n");
    EXPECT_EQ(jget(relay("4411", "0701234567"), "destination_addr"), "46701234567");
    EXPECT_EQ(jget(relay("4411", "0046701234567"), "destination_addr"), "46701234567");
    EXPECT_EQ(jget(relay("4411", "+46701234567"), "destination_addr"), "46701234567");
}

// The outgoing connector masks the sender; a reply to the masked address
// received on the incoming connector reaches the real one.
TEST_F(PolicyRelay, MasqueradeOutAndBack) {
    REQUIRE_SMPP_PEER();
    up("MASQUERADE=Akz3e:2\n", "MASQUERADE=Akz3e:2\n");
    std::string out = relay("46701234567", "4911");
    std::string masked = jget(out, "source_addr");
    EXPECT_EQ(masked.substr(0, 2), "46") << out;
    EXPECT_EQ(masked.size(), 2u + 11u) << out;  // 9 digits: length digit and 10
    EXPECT_NE(masked, "46701234567");
    std::string back = relay("4911", masked);
    EXPECT_EQ(jget(back, "destination_addr"), "46701234567") << back;
    // What is not a masked form is kept as it came.
    EXPECT_EQ(jget(relay("4911", "46abc"), "destination_addr"), "46abc");
}

TEST_F(PolicyRelay, DeniedPeerIsClosedBeforeAnyByte) {
    REQUIRE_SMPP_PEER();
    up("", "", "IP_DENY=127.0.0.2\n");
    EXPECT_TRUE(closed_from("127.0.0.2"));
    EXPECT_FALSE(closed_from("127.0.0.3"));
}

TEST_F(PolicyRelay, AccessListAndAllowList) {
    REQUIRE_SMPP_PEER();
    up("ACCESS=127.0.0.0/24\n", "", "IP_ALLOW=127.0.0.1\n");
    // Only 127.0.0.1 is in IP_ALLOW: 127.0.0.5 is refused although ACCESS
    // covers it; 127.0.1.5 is outside both.
    EXPECT_TRUE(closed_from("127.0.1.5"));
    EXPECT_TRUE(closed_from("127.0.0.5"));
    EXPECT_FALSE(closed_from("127.0.0.1"));
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            std::string all;
            for (auto &e : std::filesystem::directory_iterator(sb->dir() + "/log"))
                all += vornd_test::read_file(e.path().string());
            return all.find("IP_ALLOWED is set, but remote address 127.0.0.5 is not covered") !=
                   std::string::npos;
        },
        10000));
}

}  // namespace
