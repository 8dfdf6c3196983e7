// Credits of a user-table user across a stop and a SIGKILL under load:
// npm smpp clients of one prepaid user submit through a real vornd with
// batched user updates, the daemon is stopped (then killed) mid-load and
// started again on the same spool. Every submit answered with status 0 was
// charged, so the user's row on the private MariaDB server must show at
// least that many credits gone once the restarted daemon has replayed what
// it had not written; never more than were submitted.
#include <cstdio>
#include <string>

#include "mariadb_fixture.h"
#include "relay_fixture.h"

// The executable registers the MariaDB environment once (routelog test).

namespace {

using relaytest::jint;

constexpr int kStart = 100000;
constexpr int kBinds = 3;
constexpr int kPerBind = 300;

class CreditsRelay : public relaytest::RelayFixture {
protected:
    vorntest::mariadb_server *server = nullptr;
    vorntest::mariadb_account account;
    std::vector<std::unique_ptr<node_peer>> clients;
    int acked = 0, submitted = 0;
    void idle_table_user(bool machine);

    void SetUp() override {
        RelayFixture::SetUp();
        server = vorntest::MariadbEnvironment::server();
        ASSERT_NE(server, nullptr) << vorntest::MariadbEnvironment::start_error();
        std::string why;
        ASSERT_TRUE(server->create_database("creditsrelay", &account, &why)) << why;
        ASSERT_TRUE(server->admin(
            vornd_test::read_file(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql"), &why,
            account.database))
            << why;
        ASSERT_TRUE(
            server->admin("INSERT INTO vornuser (username, password, creditssend, "
                          "creditssenddec) VALUES ('" +
                              user + "', '" + password + "', " + std::to_string(kStart) + ", 0)",
                          &why, account.database))
            << why;
        ASSERT_TRUE(
            server->admin("INSERT INTO vornuseraccess (userid, username, connector, "
                          "ipstr, ipwidth) SELECT userid, '', '*', '127.0.0.0', 8 FROM "
                          "vornuser",
                          &why, account.database))
            << why;
    }
    void TearDown() override {
        for (auto &c : clients) c->stop();
        RelayFixture::TearDown();
        if (server && !account.database.empty()) server->drop_database(account);
    }
    void configure_table_user(const std::string &loglevel = "INFO",
                              const std::string &in_keys = "") {
        sb->write_config("LOGLEVEL=" + loglevel +
                         "\nDEFAULT_CHARGE=1\nDBPROFILE=main\nDB main <\nTYPE=MYSQL\n"
                         "HOST=127.0.0.1\nPORT=" +
                         std::to_string(server->port()) + "\nDBNAME=" + account.database +
                         "\nUSERNAME=" + account.user + "\nPASSWORD=" + account.password +
                         "\n>\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                         std::to_string(in_port) +
                         "\nUSERDB=main\nBATCH_USER_UPDATES=1\nINSTANCES=4\nROUTE=out\n" + in_keys +
                         ">\n"
                         "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                         std::to_string(sink_port) +
                         "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
    }
    int charged() {
        std::string v = server->admin_value(
            "SELECT creditssend * 1000000000 + creditssenddec "
            "FROM vornuser WHERE username='" +
                user + "'",
            account.database);
        return kStart - static_cast<int>(strtoll(v.c_str(), nullptr, 10) / 1000000000);
    }
    // Clients load until at least some are acknowledged, then the daemon
    // ends by end(); the acknowledged submits are counted.
    template <typename End>
    void round(const std::string &name, End end) {
        start_daemon();
        const size_t first = clients.size();
        for (int b = 0; b < kBinds; b++) {
            clients.push_back(client());
            clients.back()->send("{\"cmd\":\"load\",\"count\":" + std::to_string(kPerBind) +
                                 ",\"window\":10,\"prefix\":\"" + name + std::to_string(b) +
                                 "-\"}");
        }
        submitted += kBinds * kPerBind;
        ASSERT_TRUE(vornd_test::wait_until(
            [&] {
                int n = 0;
                for (size_t i = first; i < clients.size(); i++)
                    for (const std::string &l : clients[i]->lines())
                        n += l.find("\"ev\":\"acked\"") != std::string::npos;
                return n >= 100;
            },
            20000));
        end();
        for (size_t i = first; i < clients.size(); i++) {
            clients[i]->wait_for("\"ev\":\"closed\"", 10000);
            for (const std::string &l : clients[i]->lines())
                acked += l.find("\"ev\":\"acked\"") != std::string::npos;
        }
    }
    // After a restart the journal is replayed: the row catches up with every
    // acknowledged submit.
    void expect_all_charged(const std::string &when) {
        start_daemon();
        bool caught_up = vornd_test::wait_until([&] { return charged() >= acked; }, 15000);
        const int n = charged();
        printf("credits after %s: %d acknowledged, %d charged, %d submitted\n", when.c_str(), acked,
               n, submitted);
        EXPECT_TRUE(caught_up) << when << ": " << acked - n << " acknowledged charges missing\n"
                               << sb->general_log();
        EXPECT_LE(n, submitted) << when;
        stop_daemon();
    }
};

TEST_F(CreditsRelay, AcknowledgedChargesSurviveAStopAndAKill) {
    REQUIRE_SMPP_PEER();
    configure_table_user();
    start_sink();
    round("s", [&] {
        EXPECT_EQ(sb->run({"--stop"}).status, 0);
        EXPECT_NE(sb->wait_exit(daemon, 20000), -1);
        daemon = -1;
    });
    if (HasFatalFailure()) return;
    expect_all_charged("vornd --stop");
    round("k", [&] { kill_daemon(); });
    if (HasFatalFailure()) return;
    expect_all_charged("kill -9");
}

// A table user locked while bound (here by the row, as an administrator or
// a flood lock of another node would) gets the next submit refused and its
// session closed; a new bind is refused while the lock holds.
TEST_F(CreditsRelay, ALockedUserLosesItsBoundSession) {
    REQUIRE_SMPP_PEER();
    configure_table_user();
    start_sink();
    start_daemon();
    auto c = client();
    auto submit = [&](int ref) {
        c->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(ref) +
                ",\"pdu\":{\"destination_addr\":\"4917200000002\",\"short_message\":\"hi\"}}");
        return c->wait_for("\"ref\":" + std::to_string(ref) + ",", 10000);
    };
    std::string answer = submit(1);
    EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
    std::string why;
    ASSERT_TRUE(server->admin("UPDATE vornuser SET lockeduntil = NOW() + INTERVAL 60 SECOND", &why,
                              account.database))
        << why;
    answer = submit(2);
    EXPECT_NE(jint(answer, "command_status"), 0) << answer;
    EXPECT_FALSE(c->wait_for("\"ev\":\"closed\"", 10000).empty()) << sb->general_log();
    node_peer again("smpp/relay.cjs", {"client", "--port", std::to_string(in_port), "--user", user,
                                       "--password", password, "--version", "52"});
    std::string bound = again.wait_for("\"ev\":\"bound\"", 10000);
    EXPECT_NE(jint(bound, "command_status"), 0) << bound;
    again.stop();
    // Once the lock is lifted the user binds and sends again (the freed
    // instance does not keep the unbind).
    ASSERT_TRUE(server->admin("UPDATE vornuser SET lockeduntil = NULL", &why, account.database))
        << why;
    c->stop();
    c = client();
    answer = submit(3);
    EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
}

// The row's throughput is the user's own limiter: a client that submits
// as fast as it is answered gets no more than two messages a second taken.
// The answers are stamped by the client as they arrive (the sink's stamps
// would add the outgoing side's own waits).
TEST_F(CreditsRelay, TableUserThroughputHoldsTheClientToItsRate) {
    REQUIRE_SMPP_PEER();
    std::string why;
    ASSERT_TRUE(server->admin("UPDATE vornuser SET throughput = 2", &why, account.database)) << why;
    configure_table_user();
    start_sink();
    start_daemon();
    auto c = client();
    constexpr int N = 6;
    std::vector<long> answered;
    for (int i = 0; i < N; i++) {
        c->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(i) +
                ",\"pdu\":{\"destination_addr\":\"491720000000" + std::to_string(i) +
                "\",\"short_message\":\"hi\"}}");
        const std::string answer = c->wait_for("\"ref\":" + std::to_string(i) + ",", 10000);
        ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
        answered.push_back(jint(answer, "at_ms"));
    }
    for (int i = 0; i + 2 < N; i++) EXPECT_GE(answered[i + 2] - answered[i], 850) << i;
}

// The row's idle time-out closes a logged-in session that long idle, well
// before the connector's own one: the client reads an unbind first and the
// log says why, under either session loop.
void CreditsRelay::idle_table_user(bool machine) {
    REQUIRE_SMPP_PEER();
    std::string why;
    ASSERT_TRUE(server->admin("UPDATE vornuser SET idletimeout = 1", &why, account.database))
        << why;
    configure_table_user("DEBUG", machine ? "CSM=1\n" : "");
    start_sink();
    start_daemon();
    auto c = client();
    EXPECT_FALSE(c->wait_for("\"ev\":\"closed\"", 15000).empty());
    bool unbound = false;
    for (const std::string &l : c->lines()) {
        if (l.find("\"ev\":\"unbind\"") != std::string::npos) unbound = true;
        if (l.find("\"ev\":\"closed\"") != std::string::npos) break;
    }
    EXPECT_TRUE(unbound) << "closed without an unbind";
    const std::string debug = sb->dir() + "/log/debug";
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            const std::string text = vornd_test::read_file(debug);
            return text.find("user `client' timed out") != std::string::npos &&
                   text.find("unbinding the client: idle time-out after ") != std::string::npos;
        },
        5000))
        << vornd_test::read_file(debug);
}

TEST_F(CreditsRelay, IdleTableUserIsClosed) {
    idle_table_user(false);
}

TEST_F(CreditsRelay, IdleTableUserIsClosedUnderTheMachine) {
    idle_table_user(true);
}

}  // namespace
