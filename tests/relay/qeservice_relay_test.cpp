// Queues held by an HTTP storage service (tests/support/qeservice): real
// vornd gateways on 127.0.0.1 between npm smpp clients and one npm smpp
// centre. One gateway delivers every message once and leaves the service
// empty; binary text arrives byte for byte; while the service refuses, new
// messages are refused with the temporary error and a kill loses none that
// was acknowledged; a client replaces the text of a message only the service
// holds; two gateways share one queue, and one of them killed under load
// loses no acknowledged message.
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "relay_fixture.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;
using relaytest::port_open;

// A gateway of its own: spool, control segment and incoming port.
struct gateway_t {
    std::unique_ptr<vornd_test::Sandbox> sb = std::make_unique<vornd_test::Sandbox>();
    int in_port = free_port();
    pid_t pid = -1;
};

class QeServiceRelay : public ::testing::Test {
protected:
    std::unique_ptr<node_peer> service, sink;
    int service_port = 0;
    int sink_port = free_port();
    std::vector<std::unique_ptr<gateway_t>> gateways;
    std::vector<std::unique_ptr<node_peer>> clients;

    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        for (auto &c : clients) c->stop();
        for (auto &g : gateways) stop(*g);
        if (sink) sink->stop();
        if (service) service->stop();
    }

    void start_service(int lease_secs) {
        service = std::make_unique<node_peer>(
            "../support/qeservice/qeservice.js",
            std::vector<std::string>{"--lease", std::to_string(lease_secs)});
        const std::string line = service->wait_for("port ", 10000);
        ASSERT_FALSE(line.empty());
        service_port = atoi(line.c_str() + 5);
    }
    void start_sink(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"sink", "--port", std::to_string(sink_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        sink = std::make_unique<node_peer>("smpp/relay.cjs", args);
        ASSERT_FALSE(sink->wait_for("listening", 10000).empty());
    }

    // Gateway number n (NODEID n + 1: ids must differ between gateways
    // that share a service).
    gateway_t &add_gateway(const std::string &out_keys = "", const std::string &in_keys = "") {
        gateways.push_back(std::make_unique<gateway_t>());
        gateway_t &g = *gateways.back();
        const int node = static_cast<int>(gateways.size());
        // Under ThreadSanitizer a race in a gateway ends it (and the test).
        if (const char *tsan = getenv("TSAN_OPTIONS"))
            g.sb->env.push_back(std::string("TSAN_OPTIONS=") + tsan);
        vornd_test::write_file(g.sb->dir() + "/users", "client secret\n");
        g.sb->write_config(
            "LOGLEVEL=INFO\nNODEID=" + std::to_string(node) +
            "\nBACKEND_QE=qs\nSERVICE qs <\nURL=http://127.0.0.1:" + std::to_string(service_port) +
            "\nINSTANCES=4\n>\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(g.in_port) +
            "\nUSERS=users\nINSTANCES=4\nROUTE=out\n" + in_keys +
            ">\nCONNECTOR out <\nTYPE=OUTGOING\n"
            "PROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n" + out_keys + ">\n");
        return g;
    }
    void start(gateway_t &g) {
        g.pid = g.sb->start_foreground();
        ASSERT_TRUE(g.sb->wait_running(20000)) << g.sb->general_log();
        ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(g.in_port); }, 10000));
    }
    void stop(gateway_t &g) {
        if (g.pid <= 0) return;
        kill(g.pid, SIGTERM);
        if (g.sb->wait_exit(g.pid, 20000) == -1) {
            kill(g.pid, SIGKILL);
            g.sb->wait_exit(g.pid, 5000);
        }
        g.pid = -1;
    }
    void kill9(gateway_t &g) {
        if (g.pid <= 0) return;
        kill(g.pid, SIGKILL);
        g.sb->wait_exit(g.pid, 10000);
        g.pid = -1;
    }
    node_peer &client(gateway_t &g) {
        clients.push_back(std::make_unique<node_peer>(
            "smpp/relay.cjs",
            std::vector<std::string>{"client", "--port", std::to_string(g.in_port), "--user",
                                     "client", "--password", "secret"}));
        std::string bound = clients.back()->wait_for("\"ev\":\"bound\"", 10000);
        EXPECT_EQ(jint(bound, "command_status"), 0) << bound;
        return *clients.back();
    }
    static void load(node_peer &c, const std::string &prefix, int count) {
        c.send("{\"cmd\":\"load\",\"count\":" + std::to_string(count) +
               ",\"window\":10,\"registered_delivery\":0,\"prefix\":\"" + prefix + "\"}");
    }
    // Texts acknowledged to the clients so far.
    std::set<std::string> acked() {
        std::set<std::string> out;
        for (auto &c : clients)
            for (const std::string &l : c->lines())
                if (l.find("\"ev\":\"acked\"") != std::string::npos) out.insert(jget(l, "text"));
        return out;
    }
    std::map<std::string, int> arrived() {
        std::map<std::string, int> times;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) times[jget(l, "text")]++;
        return times;
    }
    // The service's state line (entries and request counts).
    std::string state() {
        node_peer get("../support/qeservice/state.js",
                      std::vector<std::string>{std::to_string(service_port)});
        return get.wait_for("{", 5000);
    }
    bool service_empty() {
        const std::string s = state();
        return s.find("\"entries\":[]") != std::string::npos;
    }
    void set_mode(const std::string &mode) {
        node_peer set("../support/qeservice/state.js",
                      std::vector<std::string>{std::to_string(service_port), mode});
        set.wait_for("{", 5000);
    }
};

TEST_F(QeServiceRelay, OneGatewayDeliversEveryMessageOnce) {
    REQUIRE_SMPP_PEER();
    start_service(5);
    start_sink();
    gateway_t &g = add_gateway();
    start(g);
    node_peer &c = client(g);
    load(c, "one-", 300);
    ASSERT_FALSE(c.wait_for("load_done", 60000).empty());
    std::set<std::string> texts = acked();
    EXPECT_EQ(texts.size(), 300u);
    ASSERT_TRUE(vornd_test::wait_until([&] { return arrived().size() >= texts.size(); }, 60000));
    ASSERT_TRUE(vornd_test::wait_until([&] { return service_empty(); }, 20000)) << state();
    for (const auto &[text, n] : arrived()) EXPECT_EQ(n, 1) << text;
    // Every message went through the service: stored, fetched, removed.
    const std::string s = state();
    EXPECT_GE(jint(s, "store"), 300) << s;
    EXPECT_GE(jint(s, "remove"), 300) << s;
}

TEST_F(QeServiceRelay, BinaryTextArrivesByteForByte) {
    REQUIRE_SMPP_PEER();
    start_service(5);
    start_sink();
    gateway_t &g = add_gateway();
    start(g);
    node_peer &c = client(g);
    // A user data header, UCS-2 text with an e-acute and a NUL byte.
    const std::string hex =
        "0500030a0201"
        "00e9"
        "0000"
        "0441"
        "005c"
        "0022";
    c.send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"1\",\"destination_addr\":\"2\","
        "\"esm_class\":64,\"data_coding\":8,\"short_message_hex\":\"" +
        hex + "\"}}");
    const std::string resp = c.wait_for("submit_sm_resp", 10000);
    ASSERT_EQ(jint(resp, "command_status"), 0) << resp;
    const std::string got = sink->wait_for("\"ev\":\"submit_sm\"", 30000);
    EXPECT_EQ(jget(got, "short_message_hex"), hex) << got;
    ASSERT_TRUE(vornd_test::wait_until([&] { return service_empty(); }, 20000)) << state();
}

// A service that refuses (500) holds none of the messages sent meanwhile,
// and neither does the gateway: each is refused with the temporary error
// (the client sends it again), also while the service's address is paused
// after the failure. Nothing acknowledged is lost to a kill -9.
TEST_F(QeServiceRelay, RefusingServiceRefusesNewMessagesTemporarily) {
    REQUIRE_SMPP_PEER();
    start_service(30);
    // The centre refuses binds: every acknowledged message waits in the
    // service.
    start_sink({"--refuse-binds"});
    gateway_t &g = add_gateway("STATIC=1\n");
    start(g);
    node_peer &c = client(g);
    int ref = 0;
    auto submit = [&](const std::string &text) {
        const int r = ++ref;
        c.send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
               ",\"pdu\":{\"source_addr\":\"1\",\"destination_addr\":\"2\",\"short_message\":\"" +
               text + "\"}}");
        const std::string resp = c.wait_for("\"ref\":" + std::to_string(r) + ",", 20000);
        EXPECT_FALSE(resp.empty()) << text;
        return jint(resp, "command_status");
    };
    for (int i = 0; i < 3; i++) EXPECT_EQ(submit("up-" + std::to_string(i)), 0);
    set_mode("fail500");
    EXPECT_EQ(submit("failing"), 0x14);
    set_mode("ok");
    // The service answers again, but its address stays paused for a while.
    for (int i = 0; i < 3; i++) EXPECT_EQ(submit("paused-" + std::to_string(i)), 0x14);
    kill9(g);
    const std::string s = state();
    for (int i = 0; i < 3; i++)
        EXPECT_NE(s.find("\"MESSAGE\":\"up-" + std::to_string(i) + "\""), std::string::npos) << s;
    EXPECT_EQ(s.find("failing"), std::string::npos) << s;
    EXPECT_EQ(s.find("paused-"), std::string::npos) << s;
    EXPECT_EQ(g.sb->general_log().find("kept queued in memory"), std::string::npos);
}

// replace_sm for a message that only the service holds (a service store
// releases what it was given): the gateway finds it there, changes its
// text and hands it back; the centre gets the new text once.
TEST_F(QeServiceRelay, ReplaceFindsAMessageHeldOnlyByTheService) {
    REQUIRE_SMPP_PEER();
    start_service(30);
    start_sink({"--refuse-binds"});
    // The client's reference of a message is its gateway id.
    gateway_t &g = add_gateway("STATIC=1\n", "SAVE_SMSCIDS_IN=1\n");
    start(g);
    node_peer &c = client(g);
    c.send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
        "\"destination_addr\":\"4917200000002\",\"short_message_hex\":\"6f6c64\"}}");
    std::string resp = c.wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(resp, "command_status"), 0) << resp;
    const std::string id = jget(resp, "message_id");
    ASSERT_TRUE(vornd_test::wait_until(
        [&] { return state().find("\"MESSAGE\":\"old\"") != std::string::npos; }, 10000))
        << state();
    c.send("{\"cmd\":\"send\",\"op\":\"replace_sm\",\"ref\":2,\"pdu\":{\"message_id\":\"" + id +
           "\",\"source_addr\":\"4915100000001\",\"short_message_hex\":\"6e6577\"}}");
    resp = c.wait_for("\"ref\":2,", 10000);
    EXPECT_EQ(jint(resp, "command_status"), 0) << resp;
    // A reference nobody has stays not found.
    c.send("{\"cmd\":\"send\",\"op\":\"replace_sm\",\"ref\":3,\"pdu\":{\"message_id\":\"" + id +
           "9\",\"source_addr\":\"4915100000001\",\"short_message_hex\":\"6e6577\"}}");
    resp = c.wait_for("\"ref\":3,", 10000);
    EXPECT_EQ(jint(resp, "command_status"), 0x0C) << resp;
    const std::string s = state();
    EXPECT_NE(s.find("\"MESSAGE\":\"new\""), std::string::npos) << s;
    EXPECT_EQ(s.find("\"MESSAGE\":\"old\""), std::string::npos) << s;
    sink->send("{\"cmd\":\"accept_binds\"}");
    const std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty()) << g.sb->general_log();
    EXPECT_EQ(jget(at, "short_message_hex"), "6e6577") << at;
    ASSERT_TRUE(vornd_test::wait_until([&] { return service_empty(); }, 20000)) << state();
    EXPECT_EQ(sink->count("\"ev\":\"submit_sm\""), 1u);
}

// Two gateways, one service, one centre; one gateway is killed under load
// three times and restarted. Every acknowledged message reaches the centre;
// a duplicate can only be one the killed gateway had leased.
TEST_F(QeServiceRelay, TwoGatewaysSurviveKills) {
    REQUIRE_SMPP_PEER();
    const char *env = getenv("VORN_QESERVICE_MESSAGES");
    const int per_round = env != nullptr ? atoi(env) / 6 : 300;
    start_service(3);
    start_sink();
    gateway_t &a = add_gateway();
    gateway_t &b = add_gateway();
    start(a);
    start(b);
    std::mt19937 rng{std::random_device{}()};
    for (int round = 0; round < 3; round++) {
        node_peer &ca = client(a);
        node_peer &cb = client(b);
        load(ca, "a" + std::to_string(round) + "-", per_round);
        load(cb, "b" + std::to_string(round) + "-", per_round);
        std::uniform_int_distribution<int> when(100, 800);
        usleep(static_cast<useconds_t>(when(rng)) * 1000);
        kill9(b);
        ca.wait_for("load_done", 60000);
        cb.wait_for("\"ev\":\"closed\"", 10000);
        start(b);
    }
    const std::set<std::string> texts = acked();
    ASSERT_FALSE(texts.empty());
    auto all_in = [&] {
        auto times = arrived();
        for (const auto &t : texts)
            if (!times.count(t)) return false;
        return true;
    };
    vornd_test::wait_until(all_in, 120000);
    auto times = arrived();
    int missing = 0, duplicates = 0;
    for (const auto &t : texts)
        if (!times.count(t)) {
            missing++;
            if (missing < 10) printf("  missing %s\n", t.c_str());
        }
    for (const auto &[text, n] : times) duplicates += n - 1;
    printf("two gateways: %zu acknowledged, %d missing, %d duplicates\n", texts.size(), missing,
           duplicates);
    RecordProperty("duplicates", duplicates);
    EXPECT_EQ(missing, 0);
    ASSERT_TRUE(vornd_test::wait_until([&] { return service_empty(); }, 30000)) << state();
}

}  // namespace
