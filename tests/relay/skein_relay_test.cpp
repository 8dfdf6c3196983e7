// Two vornd nodes, each with its own database on the private MariaDB server,
// replicating a money user's credits through skein (USE_VORNUSER_CREDIT):
// npm smpp clients submit through node 1 (and node 2) into one sink; both
// user rows converge on the starting balance less every acknowledged
// charge of both nodes, also after node 1 is killed with SIGKILL under load
// and started again.
#include <cmath>
#include <cstdio>
#include <string>

#include "mariadb_fixture.h"
#include "relay_fixture.h"

namespace {

// Both constants repeat literals in SetUp: kStart the 10.00 inserted as charge_balance, kPrice the
// DEFAULT_CHARGE=0.01 in the node config. Change each pair together, or the expected balances no
// longer match.
constexpr double kStart = 10.00;
constexpr double kPrice = 0.01;

// The ports are picked when the fixture is constructed, before either config is written, so that
// each config can name the other node's skein_port.
struct Node {
    std::unique_ptr<vornd_test::Sandbox> sb = std::make_unique<vornd_test::Sandbox>();
    int in_port = relaytest::free_port();
    int skein_port = relaytest::free_port();
    vorntest::mariadb_account account;
    // -1 means no process to stop; stop_node does nothing for such a node.
    pid_t daemon = -1;
};

class SkeinRelay : public relaytest::RelayFixture {
protected:
    vorntest::mariadb_server *server = nullptr;
    Node nodes[2];
    std::vector<std::unique_ptr<node_peer>> clients;

    void SetUp() override {
        RelayFixture::SetUp();
        server = vorntest::MariadbEnvironment::server();
        ASSERT_NE(server, nullptr) << vorntest::MariadbEnvironment::start_error();
        for (int i = 0; i < 2; i++) {
            std::string why;
            Node &n = nodes[i];
            ASSERT_TRUE(
                server->create_database("skeinrelay" + std::to_string(i + 1), &n.account, &why))
                << why;
            ASSERT_TRUE(server->admin(
                vornd_test::read_file(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql"), &why,
                n.account.database))
                << why;
            ASSERT_TRUE(
                server->admin("INSERT INTO vornuser (username, password, charge_balance) "
                              "VALUES ('" +
                                  user + "', '" + password + "', 10.00)",
                              &why, n.account.database))
                << why;
            ASSERT_TRUE(
                server->admin("INSERT INTO vornuseraccess (userid, username, connector, "
                              "ipstr, ipwidth) SELECT userid, '', '*', '127.0.0.0', 8 "
                              "FROM vornuser",
                              &why, n.account.database))
                << why;
        }
        for (int i = 0; i < 2; i++) {
            // 1 - i is the other index, so node 0 gets node 1 as its peer and the reverse. NODEID
            // is i + 1, which makes nodes[0] "node 1" in logs and messages.
            Node &n = nodes[i], &peer = nodes[1 - i];
            n.sb->write_config(
                "LOGLEVEL=INFO\nDEFAULT_CHARGE=0.01\nDBPROFILE=main\nNODEID=" +
                std::to_string(i + 1) +
                "\nUSE_VORNUSER_CREDIT=1\nSKEIN_ME=127.0.0.1:" + std::to_string(n.skein_port) +
                "\nSKEIN_PEER=127.0.0.1:" + std::to_string(peer.skein_port) +
                "\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port()) +
                "\nDBNAME=" + n.account.database + "\nUSERNAME=" + n.account.user +
                "\nPASSWORD=" + n.account.password +
                "\n>\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                std::to_string(n.in_port) +
                "\nUSERDB=main\nBATCH_USER_UPDATES=1\nINSTANCES=4\nROUTE=out\n>\n"
                "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                std::to_string(sink_port) +
                "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
        }
    }
    // Daemons stop before their databases are dropped. This also runs when SetUp failed half way,
    // hence the checks for a missing server and for an account whose database was never created.
    void TearDown() override {
        for (auto &c : clients) c->stop();
        for (auto &n : nodes) stop_node(n);
        RelayFixture::TearDown();
        if (server != nullptr)
            for (auto &n : nodes)
                if (!n.account.database.empty()) server->drop_database(n.account);
    }
    // The pid is stored before the waits, so TearDown can still stop a daemon that never became
    // ready. A failed ASSERT here leaves only this helper; the calling test goes on.
    void start_node(Node &n) {
        n.daemon = n.sb->start_foreground();
        ASSERT_TRUE(n.sb->wait_running(20000));
        ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(n.in_port); }, 10000));
    }
    // Asks with SIGTERM first and forces the exit with SIGKILL if the daemon is still there after
    // 20 seconds.
    void stop_node(Node &n) {
        if (n.daemon <= 0) return;
        kill(n.daemon, SIGTERM);
        if (n.sb->wait_exit(n.daemon, 20000) == -1) {
            kill(n.daemon, SIGKILL);
            n.sb->wait_exit(n.daemon, 5000);
        }
        n.daemon = -1;
    }
    // atof yields 0 for text that is not a number, so an empty result reads as a zero balance.
    double balance(Node &n) {
        return atof(
            server
                ->admin_value("SELECT charge_balance FROM vornuser WHERE username='" + user + "'",
                              n.account.database)
                .c_str());
    }
    // Flattens the user's credit rows into one string for comparison: rows (1, p 3, n 0) and (2, p
    // 1, n 0) become "1:3/0,2:1/0". The ORDER BY matters, since the same rows in another order
    // would compare as different.
    std::string rows(Node &n) {
        return server->admin_value(
            "SELECT GROUP_CONCAT(CONCAT(nodeid, ':', p + 0, '/', n + 0) ORDER BY nodeid) FROM "
            "vornuser_credits WHERE username='" +
                user + "'",
            n.account.database);
    }
    // Returns as soon as the load command is sent, with messages still in flight; callers poll
    // acked() for progress. The bind check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<node_peer> load(Node &n, int count, const std::string &prefix) {
        auto c = std::make_unique<node_peer>(
            "smpp/relay.cjs",
            std::vector<std::string>{"client", "--port", std::to_string(n.in_port), "--user", user,
                                     "--password", password});
        std::string bound = c->wait_for("\"ev\":\"bound\"", 10000);
        EXPECT_EQ(relaytest::jint(bound, "command_status"), 0) << bound;
        c->send("{\"cmd\":\"load\",\"count\":" + std::to_string(count) +
                ",\"window\":10,\"prefix\":\"" + prefix + "\"}");
        return c;
    }
    static int acked(node_peer &c) {
        int n = 0;
        for (const std::string &l : c.lines()) n += l.find("\"ev\":\"acked\"") != std::string::npos;
        return n;
    }
    // The tolerance is far below one charge of 0.01, so a single missing or doubled charge fails.
    // The values come from separate queries and may differ while updates are under way, so poll
    // this rather than calling it once.
    bool converged(double expect) {
        return std::fabs(balance(nodes[0]) - expect) < 0.00005 &&
               std::fabs(balance(nodes[1]) - expect) < 0.00005 && rows(nodes[0]) == rows(nodes[1]);
    }
};

TEST_F(SkeinRelay, ChargesThroughOneNodeReachBothRows) {
    REQUIRE_SMPP_PEER();
    start_sink();
    start_node(nodes[0]);
    start_node(nodes[1]);
    auto c = load(nodes[0], 300, "a-");
    ASSERT_TRUE(vornd_test::wait_until([&] { return acked(*c) >= 300; }, 60000));
    // 10.00 - 300 * 0.01 = 7.00 on both nodes.
    const double expect = kStart - 300 * kPrice;
    bool ok = vornd_test::wait_until([&] { return converged(expect); }, 20000);
    EXPECT_TRUE(ok) << "node 1 " << balance(nodes[0]) << " [" << rows(nodes[0]) << "], node 2 "
                    << balance(nodes[1]) << " [" << rows(nodes[1]) << "]";
    printf("two nodes: %.4f and %.4f, rows %s\n", balance(nodes[0]), balance(nodes[1]),
           rows(nodes[0]).c_str());
    const std::string log1 = vornd_test::read_file(nodes[0].sb->dir() + "/log/skein");
    const std::string log2 = vornd_test::read_file(nodes[1].sb->dir() + "/log/skein");
    // The logs show that the credits travelled from node 1 to node 2 over skein.
    EXPECT_NE(log1.find("Send credits to node 2: "), std::string::npos) << log1.substr(0, 2000);
    EXPECT_NE(log2.find("Merge credits from node 1: "), std::string::npos) << log2.substr(0, 2000);
}

TEST_F(SkeinRelay, KilledNodeConvergesWithEveryAcknowledgedCharge) {
    REQUIRE_SMPP_PEER();
    start_sink();
    start_node(nodes[0]);
    start_node(nodes[1]);
    auto c1 = load(nodes[0], 300, "k1-");
    auto c2 = load(nodes[1], 100, "k2-");
    // Half of the 300 messages is enough to go on, so the kill is meant to land while node 1 is
    // still under load.
    ASSERT_TRUE(vornd_test::wait_until([&] { return acked(*c1) >= 150; }, 60000));
    // SIGKILL cannot be caught, so the daemon gets no chance to write out pending work.
    kill(nodes[0].daemon, SIGKILL);
    nodes[0].sb->wait_exit(nodes[0].daemon, 10000);
    // The process is gone; clearing the pid keeps stop_node from signalling a stale one.
    nodes[0].daemon = -1;
    // Acknowledgements can still arrive until the connection closes, so wait for that before
    // counting them below.
    c1->wait_for("\"ev\":\"closed\"", 10000);
    ASSERT_TRUE(vornd_test::wait_until([&] { return acked(*c2) >= 100; }, 60000));
    // With at least 150 and 100 acknowledged, this lies between 250 and 400.
    const int charged = acked(*c1) + acked(*c2);
    // The same sandbox, config, ports and database are used again, so the node resumes from what
    // it had stored.
    start_node(nodes[0]);
    // At least every acknowledged charge; a replayed journal statement may
    // count one batch once more, never more than was submitted.
    bool ok = vornd_test::wait_until(
        [&] {
            // Only an upper limit on the balance: with 250 acknowledged it must be at most 7.50.
            // It may be lower, as a message can be charged without its acknowledgement reaching
            // the client.
            double b0 = balance(nodes[0]), b1 = balance(nodes[1]);
            return b0 <= kStart - charged * kPrice + 0.00005 && std::fabs(b0 - b1) < 0.00005 &&
                   rows(nodes[0]) == rows(nodes[1]);
        },
        30000);
    EXPECT_TRUE(ok) << charged << " acknowledged; node 1 " << balance(nodes[0]) << " ["
                    << rows(nodes[0]) << "], node 2 " << balance(nodes[1]) << " [" << rows(nodes[1])
                    << "]";
    // The lower limit: all 300 + 100 submitted messages charged once leave 10.00 - 4.00 = 6.00.
    EXPECT_GE(balance(nodes[0]), kStart - 400 * kPrice - 0.00005);
    printf("kill -9: %d acknowledged, balances %.4f and %.4f\n", charged, balance(nodes[0]),
           balance(nodes[1]));
}

}  // namespace
