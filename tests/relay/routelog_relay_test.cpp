// The route log in SQL under a real relay: an npm smpp client submits with a
// receipt requested, the npm smpp centre accepts and reports delivery, and
// the routelog row on the private MariaDB server follows every step.
#include <string>

#include "mariadb_fixture.h"
#include "relay_fixture.h"

VORN_MARIADB_ENVIRONMENT();

namespace {

using relaytest::jget;
using relaytest::jint;

// Each test works on a database of its own, created in SetUp() before the daemon starts and
// dropped in TearDown() after it has ended.
class RoutelogRelay : public relaytest::RelayFixture {
protected:
    // Borrowed from the environment: TearDown() drops the test's database but leaves the server
    // running.
    vorntest::mariadb_server *server = nullptr;
    vorntest::mariadb_account account;
    std::unique_ptr<node_peer> cl;

    void SetUp() override {
        RelayFixture::SetUp();
        server = vorntest::MariadbEnvironment::server();
        ASSERT_NE(server, nullptr) << vorntest::MariadbEnvironment::start_error();
        std::string why;
        ASSERT_TRUE(server->create_database("routelogrelay", &account, &why)) << why;
        // The tables come from the source tree's own SQL file, so the test runs against that
        // schema and not a copy of it.
        ASSERT_TRUE(server->admin(
            vornd_test::read_file(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql"), &why,
            account.database))
            << why;
    }
    // GoogleTest also calls this after a failed SetUp(), hence the checks for a null server and an
    // empty database name. The base class stops the daemon before its database is dropped.
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
        if (server && !account.database.empty()) server->drop_database(account);
    }
    // For configure()'s general part. The text must end with a newline, as the section of "in" is
    // appended directly to it.
    std::string db_keys() const {
        return "DBPROFILE=main\nROUTELOGDB=1\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
               std::to_string(server->port()) + "\nDBNAME=" + account.database +
               "\nUSERNAME=" + account.user + "\nPASSWORD=" + account.password + "\n>\n";
    }
    std::string value(const std::string &sql) { return server->admin_value(sql, account.database); }
};

// The row is checked at two points: status 10 with the centre's id once the centre has accepted
// the message, then status 1 once its receipt has come back.
TEST_F(RoutelogRelay, TheMessagesRowFollowsItToDeliveredAndTheReportHasItsOwn) {
    REQUIRE_SMPP_PEER();
    configure("", "ENABLE_MESSAGEBODY=1\nENABLE_MESSAGEOPTION=1\n", db_keys());
    start_sink({"--first-id", "777", "--id-width", "6"});
    start_daemon();
    cl = client();
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
        "\"destination_addr\":\"4917200000002\",\"short_message_hex\":\"6869\","
        "\"registered_delivery\":1}}");
    const std::string resp = cl->wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(resp, "command_status"), 0) << resp;
    const std::string id = jget(resp, "message_id");
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 15000).empty());
    // Accepted by the centre: relayed, with the centre's id and both connectors.
    const std::string where = " FROM routelog WHERE msgid=" + id;
    // The row can lag behind the sink's event, so it is polled. The first id 777 at width 6 makes
    // 000777.
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return value("SELECT smscid" + where) == "000777"; }, 10000))
        << value("SELECT GROUP_CONCAT(CONCAT_WS('|', msgid, status, smscid)) FROM routelog") << " "
        << id << "\n"
        << sb->general_log();
    // Read once, without waiting, so the status and connectors must be in the row by the time
    // smscid is.
    EXPECT_EQ(value("SELECT CONCAT_WS('|', status, inconnector, outconnector, sourceaddr, "
                    "destaddr, username)" +
                    where),
              "10|in|out|4915100000001|4917200000002|client");
    // The body is kept as hex digits: 6869 is the text "hi".
    EXPECT_EQ(value("SELECT data FROM messagebody WHERE id=" + id), "6869");

    const size_t mark = cl->lines().size();
    sink->send(
        "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\",\"destination_addr\":"
        "\"4915100000001\",\"esm_class\":4,\"short_message\":\"id:000777 sub:001 dlvrd:001 "
        "submit date:2101011200 done date:2101011201 stat:DELIVRD err:000 text:\"}}");
    ASSERT_FALSE(cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 15000).empty());
    // The client having its receipt does not mean the row is updated yet, so this is polled too.
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return value("SELECT status" + where) == "1"; }, 10000))
        << value("SELECT status" + where);
    // COALESCE turns NULL into 0, so a time that was never set fails the check just as a zero
    // does.
    EXPECT_NE(value("SELECT COALESCE(lastdlrsecs, 0)" + where), "0");
    // The report that went back to the client has a row of its own.
    EXPECT_EQ(value("SELECT CONCAT_WS('|', msgtype, inconnector, outconnector) FROM routelog "
                    "WHERE msgid<>" +
                    id),
              "5|out|in");
    // Options without a column of their own, each once.
    EXPECT_EQ(
        value("SELECT COUNT(*) - COUNT(DISTINCT optionkey) FROM messageoption WHERE id=" + id),
        "0");
}

}  // namespace
