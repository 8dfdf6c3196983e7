// Routing files end to end: an npm smpp client submits to vornd, whose
// routing file spreads the traffic over three npm smpp sinks A, B and C;
// the parts of a long message stay together; an edited file takes effect
// after --refresh.
#include <thread>

#include "relay_fixture.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;

class RoutingRelay : public relaytest::RelayFixture {
protected:
    std::vector<std::unique_ptr<node_peer>> sinks;
    std::vector<int> ports;
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    void TearDown() override {
        if (cl) cl->stop();
        stop_daemon();
        for (auto &s : sinks) s->stop();
        RelayFixture::TearDown();
    }

    std::string out_section(const std::string &name, int port) {
        return "CONNECTOR " + name +
               " <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n";
    }

    // user_keys: items of the client's USERS line; general: general keys
    // and sections.
    void up(const std::string &routes, const std::string &user_keys = "",
            const std::string &general = "") {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + user_keys + "\n");
        vornd_test::write_file(sb->dir() + "/routes", routes);
        std::string cfg = "LOGLEVEL=INFO\n" + general +
                          "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                          "ADDRESS=127.0.0.1:" +
                          std::to_string(in_port) +
                          "\nUSERS=users\nINSTANCES=2\nCMR=1\nROUTING=routes\n>\n";
        for (const char *n : {"A", "B", "C"}) {
            ports.push_back(free_port());
            sinks.push_back(std::make_unique<node_peer>(
                "smpp/relay.cjs",
                std::vector<std::string>{"sink", "--port", std::to_string(ports.back())}));
            ASSERT_FALSE(sinks.back()->wait_for("listening", 10000).empty());
            cfg += out_section(n, ports.back());
        }
        sb->write_config(cfg);
        start_daemon();
        cl = client();
    }

    // Submits one PDU and names the sink that received it ("-" none).
    std::string submit(const std::string &pdu) {
        std::vector<size_t> marks;
        for (auto &s : sinks) marks.push_back(s->count("\"ev\":\"submit_sm\""));
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) + ",\"pdu\":" + pdu + "}");
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        for (int waited = 0; waited < 15000; waited += 10) {
            for (size_t i = 0; i < sinks.size(); i++)
                if (sinks[i]->count("\"ev\":\"submit_sm\"") > marks[i])
                    return std::string(1, static_cast<char>('A' + i));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "-";
    }
    std::string text_to(const std::string &dest) {
        return submit("{\"destination_addr\":\"" + dest + "\",\"short_message\":\"hi\"}");
    }
};

TEST_F(RoutingRelay, LoadBalancingMemoryAndRefresh) {
    REQUIRE_SMPP_PEER();
    up("% 46 A,B,C LB\n% 47 C\n");
    if (HasFatalFailure()) return;
    // Round robin over the three sinks.
    std::string got;
    for (int i = 0; i < 4; i++) got += text_to("4670000000" + std::to_string(i));
    EXPECT_EQ(got, "ABCA");
    EXPECT_EQ(text_to("4712345"), "C");
    // The three parts of one long message reach one sink.
    got.clear();
    for (int part = 1; part <= 3; part++)
        got += submit(
            "{\"destination_addr\":\"4671111111\",\"esm_class\":64,\"short_message_hex\":"
            "\"0500032a030" +
            std::to_string(part) + "616263\"}");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got, std::string(3, got[0])) << got;
    // An edited file is used after a refresh.
    vornd_test::write_file(sb->dir() + "/routes", "% 46 B\n");
    EXPECT_EQ(sb->run({"--refresh"}).status, 0);
    // A refresh may close client sessions: bind afresh.
    cl->stop();
    cl = client();
    EXPECT_EQ(text_to("4670000009"), "B");
    EXPECT_EQ(text_to("4670000010"), "B");
}

// A user's ROUTING list decides before the connector's, and its
// SATPOOL_CREATE gives the sources of what it sends.
TEST_F(RoutingRelay, AUsersRoutingListAndSourcePool) {
    REQUIRE_SMPP_PEER();
    vornd_test::write_file(sb->dir() + "/userroutes", "% 46 B\n% 47 C\n");
    up("% 46 A\n% 47 A\n", " ROUTING=userroutes SATPOOL_CREATE=P",
       "SATPOOL P <\nADDRESSRANGE=1201-1202\n>\n");
    if (HasFatalFailure()) return;
    auto to = [&](const std::string &from, const std::string &dest) {
        return submit("{\"source_addr\":\"" + from + "\",\"destination_addr\":\"" + dest +
                      "\",\"short_message\":\"hi\"}");
    };
    EXPECT_EQ(to("4915100000001", "4670000001"), "B");
    EXPECT_EQ(to("4915100000002", "4712345"), "C");
    std::string at = sinks[1]->wait_for("\"ev\":\"submit_sm\"", 5000);
    EXPECT_EQ(jget(at, "source_addr"), "1201") << at;
    // Another destination: the pool's first address again.
    at = sinks[2]->wait_for("\"ev\":\"submit_sm\"", 5000);
    EXPECT_EQ(jget(at, "source_addr"), "1201") << at;
}

}  // namespace
