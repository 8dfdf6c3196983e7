// Per-node credit rows on the private MariaDB server with this process as
// node 1 (the credits module and its skein) and a bare skein node 2 beside
// it: this node's totals in its own row, a base row that keeps the balance
// found, summing back into the user row (money and whole credits with
// their fraction), peer totals kept by maximum, the table check.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "../store/sql_fixture.h"
#include "config/settings.h"
#include "message/qspoption.h"
#include "policy/access.h"
#include "policy/credits.h"
#include "policy/skein.h"
#include "support/ports.h"

namespace {

bool eventually(const std::function<bool()> &cond, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class CreditNodes : public storetest::StoreTest {
protected:
    int p1 = 0, p2 = 0;
    skein_t *node2 = nullptr;

    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(root(storetest::slurp(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql")));
        sk_set_tick_us(nullptr, 50000);
        p1 = vorntest::free_port();
        p2 = vorntest::free_port();
    }
    void TearDown() override {
        user_ops_shutdown();
        sk_shutdown(&node2);
        use_vornuser_credits = 0;
        StoreTest::TearDown();
    }
    // Node 1 with the given general keys; node 2 trusting it.
    void start(const std::string &keys = "USE_VORNUSER_CREDIT=1\n") {
        ASSERT_EQ(load("NODEID=1\nDBPROFILE=users\nSKEIN_ME=127.0.0.1:" + std::to_string(p1) +
                       "\nSKEIN_PEER=127.0.0.1:" + std::to_string(p2) + "\n" + keys +
                       tcp_section("users", 3)),
                  0);
        globalprofile = db_findprofile("users");
        ASSERT_NE(globalprofile, nullptr);
        use_vornuser_credits = keys.find("USE_VORNUSER_CREDIT=1") != std::string::npos;
        user_ops_init(conf);
        node2 = sk_init(("127.0.0.1:" + std::to_string(p2)).c_str(), 2, nullptr);
        ASSERT_NE(node2, nullptr);
        ASSERT_EQ(sk_contact(node2, ("127.0.0.1:" + std::to_string(p1)).c_str()), 0);
    }
    int add_user(const std::string &name, const std::string &columns, const std::string &values) {
        root("INSERT INTO vornuser (username, password" + columns + ") VALUES ('" + name +
             "', 'p'" + values + ")");
        return atoi(
            root_value("SELECT userid FROM vornuser WHERE username='" + name + "'").c_str());
    }
    std::string value(const std::string &sql) { return root_value(sql); }
};

TEST_F(CreditNodes, MoneyChargesGoToThisNodesRowAndAreSummedAndPublished) {
    start();
    ASSERT_NE(credit_nodes_skein(), nullptr);
    int id = add_user("money", ", charge_balance", ", 10.00");
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(user_add_op(globalprofile, id, "money", COL_CHARGE_BALANCE, nullptr, " + 0.01"),
                  0);
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='money'"), "7.0000");
    EXPECT_EQ(value("SELECT CONCAT(p, ' ', n) FROM vornuser_credits WHERE nodeid=0"),
              "10.000000000 0.000000000");
    EXPECT_EQ(value("SELECT CONCAT(p, ' ', n) FROM vornuser_credits WHERE nodeid=1"),
              "0.000000000 3.000000000");
    // Node 2 learns node 1's totals through skein.
    EXPECT_TRUE(eventually([&] {
        double p = -1, n = -1;
        return sk_get_counter(node2, "money/charge_balance", 1, &p, &n) == 0 &&
               std::fabs(n - 3) < 1e-9 && p == 0;
    }));
    // Node 2's own charges arrive and are summed in; a replay counts nothing.
    sk_counter_value_t v{"money/charge_balance", 2, 0, 0, 1.5};
    sk_set_counter(node2, &v);
    EXPECT_TRUE(eventually(
        [&] { return value("SELECT n FROM vornuser_credits WHERE nodeid=2") == "1.500000000"; }));
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='money'"), "5.5000");
    sk_set_counter(node2, &v);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='money'"), "5.5000");
    EXPECT_EQ(value("SELECT COUNT(*) FROM vornuser_credits"), "3");
}

// Totals a peer raised are marked for summing before they reach the table,
// so the first flush after they show there sums them; run over several
// raises, since the callback and the flush race for each.
TEST_F(CreditNodes, PeerTotalsFoundInTheTableAreSummedByTheNextFlush) {
    start();
    add_user("peer", ", charge_balance", ", 10.00");
    for (int k = 1; k <= 10; k++) {
        sk_counter_value_t v{"peer/charge_balance", 2, 0, 0, 0.25 * k};
        sk_set_counter(node2, &v);
        char want[32];
        snprintf(want, sizeof want, "%.9f", 0.25 * k);
        ASSERT_TRUE(eventually([&] {
            return value("SELECT n FROM vornuser_credits WHERE username='peer' AND nodeid=2") ==
                   want;
        })) << k;
        user_ops_flush(1);
        snprintf(want, sizeof want, "%.4f", 10 - 0.25 * k);
        ASSERT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='peer'"), want) << k;
    }
}

TEST_F(CreditNodes, PeerCannotWriteOurRowOrTheBaseRow) {
    start();
    int id = add_user("guard", ", charge_balance", ", 4.00");
    ASSERT_EQ(user_add_op(globalprofile, id, "guard", COL_CHARGE_BALANCE, nullptr, " + 1"), 0);
    user_ops_flush(1);
    ASSERT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='guard'"), "3.0000");
    ASSERT_TRUE(eventually(
        [&] { return sk_get_counter(node2, "guard/charge_balance", 1, nullptr, nullptr) == 0; }));
    // Node 2 claims higher totals for node 1 and for node 0: neither counts.
    sk_counter_value_t own{"guard/charge_balance", 1, 0, 100, 0};
    sk_set_counter(node2, &own);
    sk_counter_value_t base{"guard/charge_balance", 0, 0, 100, 0};
    sk_set_counter(node2, &base);
    sk_counter_value_t odd{"guard/password", 2, 0, 100, 0};
    sk_set_counter(node2, &odd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='guard'"), "3.0000");
    EXPECT_EQ(value("SELECT COUNT(*) FROM vornuser_credits WHERE colname <> 'charge_balance'"),
              "0");
}

TEST_F(CreditNodes, CreditsUserCorrectionsAreSummedWithCarry) {
    start();
    int id = add_user("cred", ", creditssend, creditssenddec", ", 100, 500000000");
    // Reserved 1, then a correction of 1.246913578 more, then a refund of 0.5.
    ASSERT_EQ(user_add_op(globalprofile, id, "cred", COL_CREDITSSEND, nullptr, " + 1"), 0);
    ASSERT_GE(credit_nodes_queue_adjust(globalprofile, id, "cred", 1246913578), 0);
    ASSERT_GE(credit_nodes_queue_adjust(globalprofile, id, "cred", -500000000), 0);
    user_ops_flush(1);
    // 100.5 - 1 - 1.246913578 + 0.5 = 98.753086422
    EXPECT_EQ(value("SELECT CONCAT(creditssend, ' ', creditssenddec) FROM vornuser WHERE "
                    "username='cred'"),
              "98 753086422");
    EXPECT_EQ(credit_nodes_queue_adjust(nullptr, id, "cred", 5), -1);
}

TEST_F(CreditNodes, MissingTableSwitchesOff) {
    root("DROP TABLE vornuser_credits");
    start();
    EXPECT_EQ(use_vornuser_credits, 0);
    EXPECT_EQ(credit_nodes_skein(), nullptr);
    EXPECT_NE(all_logs().find("the vornuser_credits table cannot be found"), std::string::npos);
}

TEST_F(CreditNodes, TableWithoutAColumnSwitchesOff) {
    root("ALTER TABLE vornuser_credits DROP COLUMN p");
    start();
    EXPECT_EQ(use_vornuser_credits, 0);
    EXPECT_NE(all_logs().find("the vornuser_credits table is missing the p column"),
              std::string::npos);
}

TEST_F(CreditNodes, SkeinWithoutRowsReportsItsPeers) {
    start("");
    ASSERT_NE(credit_nodes_skein(), nullptr);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    EXPECT_EQ(qsp_genskeininfo(&oh), 0);
    EXPECT_EQ(std::string(qsp_oh_get(&oh, 224)), "tcp://127.0.0.1:" + std::to_string(p1));
    EXPECT_EQ(qsp_oh_getint(&oh, 85, -1), 1);
    qsp_oh_destroy(&oh);
    // A user row is written as before.
    int id = add_user("plain", ", charge_balance", ", 2.00");
    ASSERT_EQ(user_add_op(globalprofile, id, "plain", COL_CHARGE_BALANCE, nullptr, " + 0.5"), 0);
    user_ops_flush(1);
    EXPECT_EQ(value("SELECT charge_balance FROM vornuser WHERE username='plain'"), "1.5000");
    EXPECT_EQ(value("SELECT COUNT(*) FROM vornuser_credits"), "0");
}

}  // namespace
