// QSP administrative and information operations on 127.0.0.1 through the
// client functions: listings, the owner test on queued messages, hold,
// forced close, refresh with its captured lines, SQL arguments, and the
// operations whose services are not there yet.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/instance/connectors.h"
#include "db_profiles.h"
#include "foundation/log.h"
#include "mariadb_fixture.h"
#include "qsp_server_fixture.h"

VORN_MARIADB_ENVIRONMENT();

namespace {

using qsptest::kv;

// Reply texts ("key:value|..."), exact.
const std::string RC_OK = "40:0";
const std::string RC_MISSING = "40:2";
const std::string RC_UNKNOWN = "40:5";
const std::string RC_NOT_SUPPORTED = "40:6";
const std::string RC_UNKNOWN_ID = "40:7";
const std::string RC_NOT_PERMITTED = "40:10";
const std::string HOLD_ON = "40:0|61:1";
const std::string HOLD_OFF = "40:0|61:0";
const char *REFRESH_ERROR = "refresh test: section [broken] has no PROTOCOL";

std::atomic<int> refreshes{0};

int failing_refresh(int, void *) {
    refreshes++;
    xlog(XLOG_ERROR, "%s   \n", REFRESH_ERROR);
    return 1;
}

// As the daemon's refresh when server.cfg no longer loads: the refused line
// is logged and noted, as every path that reloads answers it; a later ERROR
// says more in the log only.
const char *REFRESH_WHY = "config_reader_read: Parse failed on row 2 in file s.cfg: `CONNECTOR <'";
int unloadable_refresh(int, void *) {
    xlog(XLOG_WARNING, "%s\n", REFRESH_WHY);
    connector_refresh_note_line(REFRESH_WHY);
    xlog(XLOG_ERROR, "%s\n", REFRESH_ERROR);
    return 1;
}

// A refresh that took effect without one thing, noted and not logged.
const char *REFRESH_LEFT_OUT = "Server refreshed, but a row was skipped.";
int partial_refresh(int, void *) {
    connector_refresh_note_line(REFRESH_LEFT_OUT);
    return 0;
}

std::string hex_of(const char *text) {
    std::string hex;
    for (const char *p = text; *p != '\0'; p++) {
        char b[3];
        snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(*p));
        hex += b;
    }
    return hex;
}

class QspAdmin : public qsptest::ServerFixture {
protected:
    // Submits a message as the session's user; its id.
    std::string submit(VORNSocket *fb, const char *text) {
        int op = 0;
        std::string r = ask(fb, 2, {{QSP_KW_DESTADDR, "4912345"}, {QSP_KW_MESSAGE, text}}, &op);
        EXPECT_EQ(r.rfind("40:0|1:", 0), 0u) << r;
        return r.size() > 7 ? r.substr(7) : "";
    }
    std::string sink() const { return sink_->name; }
    std::string in() const { return c_->name; }
};

TEST_P(QspAdmin, ConnectorInfo) {
    VORNSocket *fb = logged_in();
    ASSERT_NE(fb, nullptr);
    int op = 0;
    std::string r = ask(fb, 6, {{QSP_KW_CONNECTOR, in()}}, &op);
    EXPECT_EQ(op, 106);
    // No RETCODE on success; this session's instance shows with its user.
    EXPECT_EQ(r.find("40:"), std::string::npos) << r;
    EXPECT_EQ(r.rfind("59:" + in() + "|87:", 0), 0u) << r;
    EXPECT_NE(r.find("|34:127.0.0.1|22:alice|88:"), std::string::npos) << r;
    EXPECT_NE(r.find("|88:0.00|89:0.00|90:0.00"), std::string::npos) << r;
    EXPECT_EQ(ask(fb, 6, {{QSP_KW_CONNECTOR, "nosuchconnector"}}, &op), RC_UNKNOWN);
    // Every active connector, sorted by name.
    r = ask(fb, 6, {}, &op);
    std::vector<std::string> names;
    for (size_t p = r.find("59:"); p != std::string::npos; p = r.find("|59:", p + 1)) {
        size_t start = r[p] == '|' ? p + 4 : p + 3;
        names.push_back(r.substr(start, r.find('|', start) - start));
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), sink()), names.end());
}

TEST_P(QspAdmin, QueueListingAndTheOwnerTest) {
    VORNSocket *alice = logged_in();
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(root, nullptr);
    std::string a1 = submit(alice, "one"), a2 = submit(alice, "two"), a3 = submit(alice, "three");
    std::string r1 = submit(root, "root's");
    int op = 0;
    EXPECT_EQ(ask(alice, 8, {}, &op), RC_MISSING);
    EXPECT_EQ(op, 108);
    std::string r = ask(alice, 8, {{QSP_KW_CONNECTOR, sink()}}, &op);
    EXPECT_EQ(r.rfind("40:0|86:3|", 0), 0u) << r;
    EXPECT_EQ(r.find("root's"), std::string::npos) << "another user's message listed";
    r = ask(alice, 8, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_QUEUESIZE, "2"}}, &op);
    EXPECT_EQ(r.rfind("40:0|86:2|", 0), 0u) << r;
    r = ask(root, 8, {{QSP_KW_CONNECTOR, sink()}}, &op);
    EXPECT_EQ(r.rfind("40:0|86:4|", 0), 0u) << r;

    // QUERYMESSAGE: own message, someone else's, none.
    EXPECT_EQ(ask(alice, 10, {}, &op), RC_UNKNOWN_ID);
    r = ask(alice, 10, {{QSP_KW_ID, a1}}, &op);
    EXPECT_EQ(op, 110);
    EXPECT_EQ(r.rfind("1:" + a1 + "|", 0), 0u) << r;
    EXPECT_EQ(r.substr(r.size() - 5), "|40:0") << r;
    // The queue search applies the owner test itself: someone else's
    // message is not found.
    EXPECT_EQ(ask(alice, 10, {{QSP_KW_ID, r1}}, &op), RC_UNKNOWN_ID);
    EXPECT_EQ(ask(alice, 10, {{QSP_KW_ID, "nosuchid"}}, &op), RC_UNKNOWN_ID);
    // The refused query left the message queued.
    EXPECT_EQ(queued(sink_), 4);

    // DELETEMESSAGE: another user's is not found for alice; own goes.
    EXPECT_EQ(ask(alice, 11, {{QSP_KW_ID, r1}}, &op), RC_UNKNOWN_ID);
    EXPECT_EQ(ask(alice, 11, {{QSP_KW_ID, a1}}, &op), RC_OK);
    EXPECT_EQ(queued(sink_), 3);
    EXPECT_EQ(ask(alice, 11, {{QSP_KW_CONNECTOR, "nosuchconnector"}}, &op), "40:-1");
    EXPECT_EQ(ask(alice, 11, {{QSP_KW_CONNECTOR, sink()}}, &op), RC_OK);
    EXPECT_EQ(queued(sink_), 1) << "alice's delete-all reached root's message";
    EXPECT_EQ(ask(alice, 11, {}, &op), RC_OK);  // own orphans: none

    // RESCHEDULEMESSAGE: only with an id, only one's own.
    EXPECT_EQ(ask(alice, 35, {}, &op), RC_UNKNOWN_ID);
    EXPECT_EQ(ask(alice, 35, {{QSP_KW_ID, r1}}, &op), RC_UNKNOWN_ID);
    EXPECT_EQ(ask(root, 35, {{QSP_KW_ID, r1}, {QSP_KW_DELTIME, "0"}}, &op), RC_OK);
    EXPECT_EQ(queued(sink_), 1);
    (void)a2;
    (void)a3;
}

TEST_P(QspAdmin, MoveMessages) {
    VORNSocket *alice = logged_in();
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(root, nullptr);
    connector_t *other = test_connector("qspother" + std::to_string(qsptest::unique_no()),
                                        CONNECTOR_TYPE_OUTGOING, 0);
    submit(alice, "one");
    submit(alice, "two");
    int op = 0;
    EXPECT_EQ(ask(alice, 33, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_OUTCONNECTOR, other->name}}, &op),
              RC_NOT_PERMITTED);
    EXPECT_EQ(ask(root, 33, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_OUTCONNECTOR, "nosuch"}}, &op),
              RC_UNKNOWN);
    EXPECT_EQ(ask(root, 33, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_OUTCONNECTOR, other->name}}, &op),
              "40:0|86:2");
    EXPECT_EQ(op, 133);
    EXPECT_EQ(queued(sink_), 0);
    EXPECT_EQ(queued(other), 2);
    test_remove(other);
}

TEST_P(QspAdmin, HoldAndForceClose) {
    VORNSocket *alice = logged_in();
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(root, nullptr);
    int op = 0;
    EXPECT_EQ(ask(alice, 27, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_STATUS, "1"}}, &op),
              RC_NOT_PERMITTED);
    EXPECT_EQ(ask(root, 27, {}, &op), RC_MISSING);
    EXPECT_EQ(ask(root, 27, {{QSP_KW_CONNECTOR, "nosuch"}}, &op), RC_UNKNOWN);
    EXPECT_EQ(ask(root, 27, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_STATUS, "1"}}, &op), HOLD_ON);
    EXPECT_EQ(op, 127);
    EXPECT_NE(connector_getflags(sink_, 0) & CONNECTOR_F0_HOLD, 0);
    EXPECT_EQ(ask(root, 27, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_STATUS, "0"}}, &op), HOLD_OFF);
    EXPECT_EQ(connector_getflags(sink_, 0) & CONNECTOR_F0_HOLD, 0);

    EXPECT_EQ(ask(alice, 34, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_MODE, "1"}}, &op),
              RC_NOT_PERMITTED);
    EXPECT_EQ(ask(root, 34, {{QSP_KW_MODE, "1"}}, &op), RC_UNKNOWN);
    EXPECT_EQ(ask(root, 34, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_MODE, "7"}}, &op), RC_UNKNOWN);
    EXPECT_EQ(ask(root, 34,
                  {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_MODE, "2"}, {QSP_KW_INSTANCE, "9"}}, &op),
              RC_UNKNOWN);
    EXPECT_EQ(ask(root, 34, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_MODE, "1"}}, &op), RC_OK);
    EXPECT_NE(connector_getflags(sink_, 1) & CONNECTOR_F1_FORCED_CLOSE, 0);
    EXPECT_EQ(ask(root, 34, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_MODE, "0"}}, &op), RC_OK);
    EXPECT_EQ(connector_getflags(sink_, 1) & CONNECTOR_F1_FORCED_CLOSE, 0);
}

TEST_P(QspAdmin, RefreshReportsItsCapturedLines) {
    VORNSocket *alice = logged_in();
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(root, nullptr);
    connector_services.refresh = failing_refresh;
    refreshes = 0;
    int op = 0;
    EXPECT_EQ(ask(alice, 7, {}, &op), RC_NOT_PERMITTED);
    EXPECT_EQ(refreshes.load(), 0);
    // The refresh's ERROR line comes back as a hex MESSAGE option, its
    // trailing blanks cut (a reply with captured lines once freed them twice).
    std::string hex;
    for (const char *p = REFRESH_ERROR; *p != '\0'; p++) {
        char b[3];
        snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(*p));
        hex += b;
    }
    EXPECT_EQ(ask(root, 7, {}, &op), "40:1|" + std::to_string(QSP_KW_MESSAGE) + ":" + hex);
    EXPECT_EQ(op, 107);
    EXPECT_EQ(ask(root, 32, {}, &op).substr(0, 4), "40:1");
    EXPECT_EQ(op, 132);
    EXPECT_EQ(refreshes.load(), 2);
    connector_services.refresh = nullptr;
    // Without a daemon behind it the refresh fails plainly.
    EXPECT_EQ(ask(root, 7, {}, &op), "40:-1");
}

// The lines every path that reloads answers (those `vornd --reload` prints
// and /admin/info/reload lists) come first, then the log's own lines; a
// line of both comes once.
TEST_P(QspAdmin, ReloadAnswersTheLinesEveryPathGives) {
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(root, nullptr);
    const std::string message = std::to_string(QSP_KW_MESSAGE) + ":";
    int op = 0;
    connector_services.refresh = unloadable_refresh;
    EXPECT_EQ(ask(root, 32, {}, &op),
              "40:1|" + message + hex_of(REFRESH_WHY) + "|" + message + hex_of(REFRESH_ERROR));
    EXPECT_EQ(op, 132);
    connector_services.refresh = partial_refresh;
    EXPECT_EQ(ask(root, 7, {}, &op), "40:1|" + message + hex_of(REFRESH_LEFT_OUT));
    EXPECT_EQ(op, 107);
    connector_services.refresh = nullptr;
}

// A listing larger than the socket buffers goes to a client that has stopped
// reading: other sessions are served meanwhile, and the reply arrives whole
// once the client reads again, however small its reads.
TEST_P(QspAdmin, LargeListingToAStalledReaderLeavesOthersServed) {
    // The fixture's two instances: this session and the stalled reader's.
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(root, nullptr);
    for (int i = 0; i < 100; i++)
        submit(root, ("m" + std::to_string(i) + std::string(2000, 'x')).c_str());
    ASSERT_EQ(queued(sink_), 100);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Reads one frame, 100 bytes at a time.
    auto read_frame = [&]() {
        std::string got;
        char b[100];
        while (got.size() < 2 || got.compare(got.size() - 2, 2, "\n\x03") != 0) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
        }
        return got;
    };
    auto send_all = [&](const std::string &s) {
        return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    ASSERT_TRUE(send_all(qsptest::encode(1, {{22, "root"}, {23, "rootpw"}})));
    ASSERT_EQ(read_frame().rfind("\x02" "101\n040:0\n", 0), 0u);
    ASSERT_TRUE(send_all(qsptest::encode(8, {{QSP_KW_CONNECTOR, sink()}})));

    // While the listing waits on the stalled reader, another session's
    // requests are answered.
    int op = 0;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(ask(root, 8, {{QSP_KW_CONNECTOR, sink()}, {QSP_KW_QUEUESIZE, "1"}}, &op)
                      .rfind("40:0|86:1|", 0),
                  0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string listing = read_frame();
    close(fd);
    EXPECT_EQ(listing.rfind("\x02" "108\n040:0\n086:100\n", 0), 0u) << listing.substr(0, 40);
    for (int i = 0; i < 100; i++) {
        std::string hex;
        for (char c : "m" + std::to_string(i) + "xx") {
            char h[3];
            snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(c));
            hex += h;
        }
        EXPECT_NE(listing.find(hex), std::string::npos) << "entry " << i << " missing";
    }
    EXPECT_EQ(listing.substr(listing.size() - 2), "\n\x03");
}

TEST_P(QspAdmin, DatabaseArgumentsAndServicesWithoutTheirStores) {
    VORNSocket *alice = logged_in();
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(root, nullptr);
    int op = 0;
    struct Case {
        VORNSocket *fb;
        int op;
        std::vector<kv> options;
        std::string reply;
    } cases[] = {
        {alice, 28, {{QSP_KW_DBNAME, "vorn"}, {QSP_KW_DBSQL, "SELECT 1"}}, RC_NOT_PERMITTED},
        {root, 28, {{QSP_KW_DBSQL, "SELECT 1"}}, RC_UNKNOWN},
        {root, 28, {{QSP_KW_DBNAME, "vorn"}, {QSP_KW_DBSQL, ""}}, RC_UNKNOWN},
        {root, 28, {{QSP_KW_DBNAME, "nosuchprofile"}, {QSP_KW_DBSQL, "SELECT 1"}}, RC_UNKNOWN},
        {alice, 31, {{QSP_KW_DBNAME, "nosuchprofile"}}, RC_UNKNOWN},
        {alice, 25, {}, "40:14"},                             // PBLIST without a database
        {alice, 20, {{QSP_KW_NAME, "friends"}}, RC_MISSING},  // PBCREATE names a book by PBNAME
        {alice, 38, {}, RC_OK},                               // GETSKEININFO without skein
        {alice, 14, {}, RC_NOT_SUPPORTED},                    // GETROUTELOG
        {alice, 36, {}, ""},                                  // GETPLUGININFO: no plug-ins
        {alice, 31, {}, ""},                                  // GETDBINFO: no profiles
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ask(c.fb, c.op, c.options, &op), c.reply) << c.op;
        EXPECT_EQ(op, c.op + 100);
    }
}

// The SQL operations against a profile on the private MariaDB server.
class QspAdminDb : public QspAdmin {
protected:
    vorntest::mariadb_server *server = nullptr;
    vorntest::mariadb_account account;
    dynconf3_t *conf = nullptr;

    void SetUp() override {
        QspAdmin::SetUp();
        if (HasFatalFailure()) return;
        server = vorntest::MariadbEnvironment::server();
        ASSERT_NE(server, nullptr) << vorntest::MariadbEnvironment::start_error();
        std::string why;
        ASSERT_TRUE(server->create_database("qspadmin", &account, &why)) << why;
        ASSERT_TRUE(
            server->admin("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a "
                          "VARCHAR(10)); INSERT INTO t (a) VALUES ('one'), ('two')",
                          &why, account.database))
            << why;
        setenv("VORNDIR", dir_.c_str(), 1);
        ASSERT_EQ(vorntest::db_profiles_init(), 0);
        ASSERT_EQ(vorntest::db_profiles_load(
                      dir_, vorntest::db_section(*server, account, "main", 2), &conf),
                  0);
    }
    void TearDown() override {
        vorntest::db_profiles_shutdown(&conf);
        unsetenv("VORNDIR");
        if (server != nullptr && !account.database.empty()) server->drop_database(account);
        QspAdmin::TearDown();
    }
    static std::string key(int k) { return std::to_string(k) + ":"; }
};

TEST_P(QspAdminDb, RequestsRunWithTheProfileAndAnswerInHex) {
    VORNSocket *root = logged_in("root", "rootpw");
    ASSERT_NE(root, nullptr);
    int op = 0;
    // A row with a NULL: one DBNAME per column, the NULL left out.
    EXPECT_EQ(
        ask(root, 28,
            {{QSP_KW_DBNAME, "main"}, {QSP_KW_DBSQL, "SELECT a, NULL AS n, id FROM t WHERE id=2"}},
            &op),
        key(QSP_KW_ID) + "0|" + key(QSP_KW_DBNAME) + "a|" + key(QSP_KW_DBNAME) + "n|" +
            key(QSP_KW_DBNAME) + "id|" + key(QSP_KW_DBDATA) + "74776F|" + key(QSP_KW_DBDATA) +
            "32|" + RC_OK);
    EXPECT_EQ(op, 128);
    // A change answers the id it made.
    EXPECT_EQ(ask(root, 28,
                  {{QSP_KW_DBNAME, "main"}, {QSP_KW_DBSQL, "INSERT INTO t (a) VALUES ('x')"}}, &op),
              key(QSP_KW_ID) + "3|" + RC_OK);
    // A syntax error answers the server's code and the session goes on.
    const std::string bad =
        ask(root, 28, {{QSP_KW_DBNAME, "main"}, {QSP_KW_DBSQL, "SELEC nothing"}}, &op);
    EXPECT_NE(bad.find("40:1064"), std::string::npos) << bad;
    EXPECT_EQ(server->admin_value("SELECT COUNT(*) FROM t", account.database), "3");
    // The profile as GETDBINFO lists it.
    const std::string info = ask(root, 31, {{QSP_KW_DBNAME, "main"}}, &op);
    EXPECT_EQ(
        info.rfind(key(QSP_KW_NAME) + "main|" + key(QSP_KW_TYPE) + "MYSQL|" + key(QSP_KW_DBNAME) +
                       account.database + "|" + key(QSP_KW_INSTANCES) + "2",
                   0),
        0u)
        << info;
}

INSTANTIATE_TEST_SUITE_P(Plain, QspAdminDb, ::testing::Values(false));

INSTANTIATE_TEST_SUITE_P(Plain, QspAdmin, ::testing::Values(false));

}  // namespace
