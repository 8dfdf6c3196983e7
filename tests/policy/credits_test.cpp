// Credits of user-table users on the private MariaDB server: the credit
// expressions and update statements as the database receives them, the
// race of many clients of one user against its balance (unbatched and
// batched), reservations given back, and the balance query.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../store/sql_fixture.h"
#include "config/settings.h"
#include "conntest.h"
#include "core/user/usersession.h"
#include "foundation/lock.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/access.h"
#include "policy/credits.h"
#include "policy/loginguard.h"
#include "policy/usertable.h"

namespace {

class Credits : public storetest::StoreTest {
protected:
    connector_t *c = nullptr;
    std::vector<connectorchild_t *> ccs;
    // Keys of the "users" profile beyond the connection.
    virtual std::string profile_extra() { return ""; }

    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(root(storetest::slurp(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql")));
        ASSERT_EQ(load(tcp_section("users", 3, profile_extra())), 0);
        static int n = 0;
        c = test_connector("cred" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0);
        connector_set_userdb(c, "users");
        loginguard_reset(nullptr);
        loginguard_set(0, 0, 60, 0);
    }
    void TearDown() override {
        for (auto *x : ccs) {
            connector_logout(x);
            connectorchild_destroy(x);
        }
        user_ops_shutdown();
        if (c != nullptr) {
            accessuserholder_free(c->auh);
            c->auh = nullptr;
        }
        loginguard_configure(nullptr);
        StoreTest::TearDown();
    }
    int add_user(const std::string &name, const std::string &columns, const std::string &values) {
        root("INSERT INTO vornuser (username, password" + columns + ") VALUES ('" + name +
             "', 'p'" + values + ")");
        std::string id = root_value("SELECT MAX(userid) FROM vornuser");
        root("INSERT INTO vornuseraccess (userid, username, connector, ipstr, ipwidth) VALUES (" +
             id + ", '', '*', '127.0.0.0', 8)");
        return atoi(id.c_str());
    }
    connectorchild_t *logged_in(const char *user) {
        connectorchild_t *x = connectorchild_create(c, static_cast<int>(ccs.size()));
        addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        EXPECT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &res), 0);
        memcpy(&x->remoteaddr.addr, res->ai_addr, res->ai_addrlen);
        x->remoteaddr.addrlen = res->ai_addrlen;
        freeaddrinfo(res);
        mutex_lock(x->userlock);
        x->remoteip = strdup("127.0.0.1");
        mutex_unlock(x->userlock);
        ccs.push_back(x);
        EXPECT_EQ(accessuser_login(x, user, "p"), 0);
        return x;
    }
    std::string column(const std::string &col, int id) {
        return root_value("SELECT " + col + " FROM vornuser WHERE userid=" + std::to_string(id));
    }

    // clients instances of user send tries messages each; the number
    // accepted. A poller watches the row meanwhile.
    int race(const char *user, int id, int clients, int tries, const char *col,
             bool *went_negative) {
        std::vector<connectorchild_t *> xs;
        for (int i = 0; i < clients; i++) xs.push_back(logged_in(user));
        std::atomic<int> accepted{0};
        std::atomic<bool> done{false};
        std::atomic<bool> negative{false};
        std::thread poller([&] {
            while (!done.load()) {
                std::string v = column(col, id);
                if (!v.empty() && v[0] == '-') negative = true;
            }
        });
        std::vector<std::thread> ts;
        for (auto *x : xs)
            ts.emplace_back([x, tries, &accepted] {
                for (int i = 0; i < tries; i++)
                    if (access_checkcredit_for_pdus(x, 1, nullptr) == 0) {
                        access_charge(x);
                        accepted++;
                    }
            });
        for (auto &t : ts) t.join();
        user_ops_flush(1);
        done = true;
        poller.join();
        *went_negative = negative.load();
        return accepted.load();
    }
};

TEST_F(Credits, CreditExpressions) {
    struct {
        int flags, npdus;
        const char *col, *charge, *want;
    } cases[] = {
        {ACCESSUSER_FLAG_CREDITS, 2, nullptr, "0.0001", "allowpostpaid or creditssend >= 2"},
        {ACCESSUSER_FLAG_MONEY, 1, nullptr, "0.0001",
         "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
         "charge_balance_postpaid_limit)) or charge_balance >= 0.0001 AS cansend"},
        {ACCESSUSER_FLAG_MONEY, 3, nullptr, "0.05",
         "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
         "charge_balance_postpaid_limit)) or charge_balance >= 3 * 0.05 AS cansend"},
        {ACCESSUSER_FLAG_MONEY, 1, "creditslookup", "0.0001", "creditslookup >= 1"},
        {0, 1, nullptr, "0.0001", ""},
    };
    for (const auto &t : cases)
        EXPECT_EQ(accessuser_build_creditcheck_sql(t.flags, t.npdus, t.col, t.charge), t.want);
    EXPECT_EQ(accessuser_build_adjust_credits_sql(5, 1246913578),
              "UPDATE vornuser SET creditssend = creditssend-1, creditssenddec = "
              "creditssenddec-246913578 WHERE userid=5");
    EXPECT_EQ(accessuser_build_adjust_credits_sql(5, -500000000),
              "UPDATE vornuser SET creditssenddec = creditssenddec+500000000 WHERE userid=5");
    EXPECT_EQ(accessuser_build_adjust_credits_sql(5, 0), "");
}

TEST_F(Credits, AmountsParseAsDecimalsOnly) {
    int64_t v = 0;
    EXPECT_EQ(credit_parse_nanos("0.0001", &v), 0);
    EXPECT_EQ(v, 100000);
    EXPECT_EQ(credit_terms_nanos(" + 0.0001 + 2 * 0.05", &v), 0);
    EXPECT_EQ(v, 100100000);
    for (const char *bad : {"", "1e3", "0x10", "1.0000000001", "1; DROP TABLE vornuser", "."})
        EXPECT_EQ(credit_parse_nanos(bad, &v), -1) << bad;
    dbprofile_t *p = db_findprofile("users");
    EXPECT_EQ(user_add_op(p, 1, "x", COL_CHARGE_BALANCE, nullptr, " + 1; DROP TABLE vornuser"), -1);
    EXPECT_EQ(user_ops_pending_text(p, 1, COL_CHARGE_BALANCE, 1), "");
}

TEST_F(Credits, BatchedMoneyUpdateAsTheDatabaseSeesIt) {
    int id = add_user("m", ", charge_balance", ", 10");
    dbprofile_t *p = db_findprofile("users");
    root("SET GLOBAL log_output='TABLE'");
    root("SET GLOBAL general_log=1");
    ASSERT_EQ(user_add_op(p, id, "m", COL_CHARGE_BALANCE, nullptr, " + 0.0001"), 0);
    ASSERT_EQ(user_add_op(p, id, "m", COL_CHARGE_BALANCE, " + 0.0001", " + 2 * 0.05"), 0);
    user_ops_flush(1);
    root("SET GLOBAL general_log=0");
    std::string want =
        "UPDATE vornuser SET charge_balance = charge_balance + 0.0001 - ( + 0.0001 "
        "+ 2 * 0.05 ) WHERE userid=" +
        std::to_string(id);
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM mysql.general_log WHERE argument = '" + want + "'"),
              "1");
    EXPECT_EQ(column("charge_balance", id), "9.9000");
    root("TRUNCATE mysql.general_log");
}

TEST_F(Credits, EightClientsOfAHundredCreditUserGetExactlyAHundred) {
    int id = add_user("rich", ", creditssend", ", 100");
    bool negative = true;
    EXPECT_EQ(race("rich", id, 8, 50, "creditssend", &negative), 100);
    EXPECT_FALSE(negative);
    EXPECT_EQ(column("creditssend", id), "0");
}

TEST_F(Credits, BatchedClientsOfAMoneyUserStopAtTheBalance) {
    int id = add_user("wallet", ", charge_balance", ", 0.0100");
    connector_setflags(c, 2, connector_getflags(c, 2) | 0x1000);  // BATCH_USER_UPDATES
    bool negative = true;
    EXPECT_EQ(race("wallet", id, 8, 25, "charge_balance", &negative), 100);
    EXPECT_FALSE(negative);
    EXPECT_EQ(column("charge_balance", id), "0.0000");
}

TEST_F(Credits, CachedReadsStopAtTheBalanceToo) {
    int id = add_user("cache", ", creditssend", ", 100");
    connector_setflags(c, 2, connector_getflags(c, 2) | 0x800);  // CACHE_USER_READS
    bool negative = true;
    EXPECT_EQ(race("cache", id, 8, 50, "creditssend", &negative), 100);
    EXPECT_FALSE(negative);
    EXPECT_EQ(column("creditssend", id), "0");
}

// With CACHE_USER_READS, tests of one user within a second read the row
// once while the balance read covers them.
TEST_F(Credits, CachedReadsReadTheRowOncePerSecond) {
    add_user("once", ", creditssend", ", 100");
    connector_setflags(c, 2, connector_getflags(c, 2) | 0x800);
    connectorchild_t *x = logged_in("once");
    root("SET GLOBAL log_output='TABLE'");
    bool same_second = false;
    std::string reads;
    for (int attempt = 0; attempt < 3 && !same_second; attempt++) {
        root("TRUNCATE mysql.general_log");
        root("SET GLOBAL general_log=1");
        time_t t0 = time(nullptr);
        EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 0);
        access_charge(x);
        EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 0);
        access_charge(x);
        same_second = time(nullptr) == t0;
        root("SET GLOBAL general_log=0");
        reads = root_value(
            "SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE 'SELECT allowpostpaid%'");
    }
    ASSERT_TRUE(same_second);
    EXPECT_EQ(reads, "1");
    root("TRUNCATE mysql.general_log");
}

TEST_F(Credits, AReservationNoChargeTookIsGivenBack) {
    int id = add_user("two", ", creditssend", ", 2");
    connectorchild_t *x = logged_in("two");
    connectorchild_t *y = logged_in("two");
    connectorchild_t *z = logged_in("two");
    // x and y pass and hold both credits: z is refused.
    EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(y, 1, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(z, 1, nullptr), 16);
    // x's message was refused after its test: its next test gives the
    // first reservation back before it reserves again.
    EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 0);
    access_charge(x);
    access_charge(y);
    EXPECT_EQ(column("creditssend", id), "0");
    EXPECT_EQ(access_checkcredit_for_pdus(z, 1, nullptr), 16);
    // A logout gives back what the instance held.
    root("UPDATE vornuser SET creditssend=1 WHERE userid=" + std::to_string(id));
    EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(z, 1, nullptr), 16);
    connector_logout(x);
    EXPECT_EQ(access_checkcredit_for_pdus(z, 1, nullptr), 0);
}

TEST_F(Credits, PostpaidAndDisabledCredits) {
    int id = add_user("free", ", creditssend", ", 0");
    connectorchild_t *x = logged_in("free");
    EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 16);
    root("UPDATE vornuser SET allowpostpaid=1 WHERE userid=" + std::to_string(id));
    EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 0);
    disable_credits = 1;
    access_charge(x);
    // Nothing is charged, but the test still refuses a user without credit.
    root("UPDATE vornuser SET allowpostpaid=0 WHERE userid=" + std::to_string(id));
    EXPECT_EQ(access_checkcredit_for_pdus(x, 1, nullptr), 16);
    disable_credits = 0;
    EXPECT_EQ(column("creditssend", id), "0");
}

// A stop or a crash between the charge and its flush: the journal queues
// the charge again at the next start, once.
TEST_F(Credits, QueuedChargesSurviveAStopBeforeTheFlush) {
    char *saved = spooldir;
    spooldir = strdup(dir.c_str());
    int id = add_user("j", ", creditssend", ", 10");
    dbprofile_t *p = db_findprofile("users");
    ASSERT_EQ(user_ops_journal_open("credits"), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(user_add_op(p, id, "j", COL_CREDITSSEND, nullptr, " + 1"), 0);
    user_ops_shutdown();  // the memory goes, unwritten
    EXPECT_EQ(column("creditssend", id), "10");
    std::string log;
    {
        log_lines capture;
        ASSERT_EQ(user_ops_journal_open("credits"), 0);
        log = capture.stop();
    }
    EXPECT_NE(log.find("replaying a charge not written before the stop: user `j'"),
              std::string::npos);
    user_ops_flush(1);
    EXPECT_EQ(column("creditssend", id), "7");
    // Written once: nothing left to replay.
    user_ops_shutdown();
    ASSERT_EQ(user_ops_journal_open("credits"), 0);
    user_ops_flush(1);
    EXPECT_EQ(column("creditssend", id), "7");
    user_ops_journal_close();
    free(spooldir);
    spooldir = saved;
}

// The final result: the reservation replaced by the price.
TEST_F(Credits, FinalResultCorrectsTheCharge) {
    int money = add_user("m3", ", charge_balance, creditslookup", ", 10, 5");
    int credits = add_user("c3", ", creditssend, creditssenddec", ", 10, 0");
    connectorchild_t *x = logged_in("m3");
    auto final_result = [&](const char *user, const char *charge, int pdus, int type) {
        QE *qe = qe_create();
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, type);
        qe_option_replace(qe, QSP_KW_USERNAME, user);
        qe_option_replace(qe, QSP_KW_CONNECTOR, c->name);
        if (charge != nullptr) qe_option_replace(qe, QSP_KW_CHARGE, charge);
        qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, pdus);
        access_chargemore(x, qe);
        qe_free(qe);
    };
    // Money: the reserved DEFAULT_CHARGE comes back, two PDUs at 0.05 go.
    final_result("m3", "0.05", 2, QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(column("charge_balance", money), "9.9001");
    // Credits: 2 PDUs at 1.123456789 cost 1.246913578 more than reserved.
    final_result("c3", "1.123456789", 2, QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(column("creditssend", credits), "9");
    EXPECT_EQ(column("creditssenddec", credits), "-246913578");
    // One PDU at 1: nothing changes; below 1 gives the difference back.
    final_result("c3", "1", 1, QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(column("creditssend", credits), "9");
    final_result("c3", "0.5", 1, QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(column("creditssenddec", credits), "253086422");
    // Reports and queries are never corrected; a price that is no number
    // is refused.
    final_result("m3", "5", 1, QSP_MSGTYPE_DLR);
    final_result("m3", "5", 1, 13);
    final_result("m3", "1; DROP TABLE vornuser", 1, QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(column("charge_balance", money), "9.9001");
    // An HLR lookup takes one lookup credit.
    final_result("m3", nullptr, 0, QSP_MSGTYPE_HLR_LOOKUP);
    EXPECT_EQ(column("creditslookup", money), "4");
}

// Ending a message charges its sender once: the parts of a merged message
// end quietly, and the merged message gives back one reservation per part.
TEST_F(Credits, EndingAMessageChargesItsSenderOnce) {
    int credits = add_user("c5", ", creditssend, creditssenddec", ", 10, 0");
    int money = add_user("m5", ", charge_balance", ", 10");
    connectorchild_t *x = logged_in("c5");
    auto end = [&](const char *user, const char *charge, int pdus, int parts, int flags) {
        QE *qe = qe_create();
        qe_option_replace(qe, QSP_KW_USERNAME, user);
        qe_option_replace(qe, QSP_KW_CONNECTOR, c->name);
        if (charge != nullptr) qe_option_replace(qe, QSP_KW_CHARGE, charge);
        if (pdus > 0) qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, pdus);
        for (int i = 0; i < parts; i++)
            qe_option_add(qe, QSP_KW_PART_ID, ("P" + std::to_string(i)).c_str());
        connector_terminateqe2(x, qe, CONNECTOR_EVENT_SEND, flags, QSP_STATUS_DELIVERED, 0,
                               nullptr);
    };
    // Two PDUs at 1.5 cost 2 more than the credit reserved.
    end("c5", "1.5", 2, 0, 0);
    EXPECT_EQ(column("creditssend", credits), "8");
    // A quiet end (a part of a merged message) charges nothing.
    end("c5", "5", 1, 0, SEND_QUIET);
    EXPECT_EQ(column("creditssend", credits), "8");
    // Three received parts reserved three credits: at 1 each, nothing more.
    end("c5", "1", 0, 3, 0);
    EXPECT_EQ(column("creditssend", credits), "8");
    // Money: three reservations of DEFAULT_CHARGE back, three PDUs at 0.05.
    end("m5", "0.05", 0, 3, 0);
    EXPECT_EQ(column("charge_balance", money), "9.8503");
    // Ended in its queue (deleted, expired) before a part was sent: the
    // credit reserved at its acceptance comes back whole.
    end("c5", nullptr, 0, 0, 0);
    EXPECT_EQ(column("creditssend", credits), "9");
    EXPECT_EQ(column("creditssenddec", credits), "0");
}

// Fractions collect in creditssenddec, a 32-bit column: whole credits move
// into creditssend, so a long run of small prices never overflows it.
TEST_F(Credits, FractionsCarryIntoWholeCredits) {
    int id = add_user("c6", ", creditssend, creditssenddec", ", 10, 0");
    connectorchild_t *x = logged_in("c6");
    for (int i = 0; i < 9; i++) {
        QE *qe = qe_create();
        qe_option_replace(qe, QSP_KW_USERNAME, "c6");
        qe_option_replace(qe, QSP_KW_CONNECTOR, c->name);
        qe_option_replace(qe, QSP_KW_CHARGE, "0.25");
        qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, 1);
        access_chargemore(x, qe);
        qe_free(qe);
    }
    // Each result gives back 0.75 of its reserved credit: 6.75 in all.
    EXPECT_EQ(root_value("SELECT creditssend * 1000000000 + creditssenddec FROM vornuser WHERE "
                         "userid=" +
                         std::to_string(id)),
              "16750000000");
    EXPECT_EQ(column("creditssend", id), "16");
    EXPECT_EQ(column("creditssenddec", id), "750000000");
}

TEST_F(Credits, BalanceQuery) {
    add_user("m2", ", charge_balance", ", 12.5");
    add_user("a''b", ", charge_balance", ", 3");
    connectorchild_t *x = logged_in("m2");
    vbuf_t b;
    vbuf_init0(&b);
    access_get_charge_balance(x, &b, nullptr, nullptr);
    EXPECT_STREQ(vbuf_notnull(&b), "12.5000");
    access_get_charge_balance(x, &b, nullptr, "a'b");
    EXPECT_STREQ(vbuf_notnull(&b), "3.0000");
    access_get_charge_balance(x, &b, nullptr, "nobody");
    EXPECT_STREQ(vbuf_notnull(&b), "");
    vbuf_freeptr(&b);
}

// A profile with a CREDIT_SERVICE: the service (here a stand-in for the
// named services) takes each update; the database only one that never
// reached it, since a service that got the request may have applied it.
class CreditService : public Credits {
protected:
    static inline std::vector<std::string> bodies;
    static inline int answer = CREDIT_SERVICE_DONE;
    static inline int token = 0;

    std::string profile_extra() override { return "CREDIT_SERVICE=credits\n"; }
    static service_t *lookup(const char *name) {
        return strcmp(name, "credits") == 0 ? reinterpret_cast<service_t *>(&token) : nullptr;
    }
    static int post(service_t *service, const char *action, const vbuf_t *body) {
        EXPECT_EQ(service, reinterpret_cast<service_t *>(&token));
        EXPECT_STREQ(action, "/credits/update");
        bodies.push_back(vbuf_notnull(body));
        return answer;
    }
    void SetUp() override {
        bodies.clear();
        answer = CREDIT_SERVICE_DONE;
        db_set_service_lookup(lookup);
        credits_set_service_post(post);
        Credits::SetUp();
    }
    void TearDown() override {
        credits_set_service_post(nullptr);
        db_set_service_lookup(nullptr);
        Credits::TearDown();
    }
};

TEST_F(CreditService, TheServiceTakesUpdatesAndTheDatabaseWhatNeverReachedIt) {
    int id = add_user("s", ", charge_balance", ", 10");
    dbprofile_t *p = db_findprofile("users");
    ASSERT_EQ(user_add_op(p, id, "s", COL_CHARGE_BALANCE, nullptr, " + 0.5"), 0);
    user_ops_flush(0);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "{ \"userid\": " + std::to_string(id) +
                             ", \"column\": \"charge_balance\", \"adds\": \"\", \"subs\": \" + "
                             "0.5\" }");
    EXPECT_EQ(column("charge_balance", id), "10.0000");
    EXPECT_EQ(user_ops_pending_text(p, id, COL_CHARGE_BALANCE, 1), "");

    // Refused after it got there: neither written nor dropped.
    answer = CREDIT_SERVICE_REFUSED;
    ASSERT_EQ(user_add_op(p, id, "s", COL_CHARGE_BALANCE, " + 0.25", " + 1"), 0);
    user_ops_flush(0);
    EXPECT_EQ(column("charge_balance", id), "10.0000");
    EXPECT_EQ(user_ops_pending_text(p, id, COL_CHARGE_BALANCE, 1), " + 1");
    EXPECT_EQ(user_ops_pending_text(p, id, COL_CHARGE_BALANCE, 0), " + 0.25");

    // Unreachable: the database takes it.
    answer = CREDIT_SERVICE_UNREACHED;
    user_ops_flush(0);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[2], bodies[1]);
    EXPECT_EQ(column("charge_balance", id), "9.2500");
    EXPECT_EQ(user_ops_pending_text(p, id, COL_CHARGE_BALANCE, 1), "");
}

// What this node owes moves from three threads at once: corrections of
// final results queued without the account lock, charges of accepted
// messages queued under it, and flushes writing (through the service) and
// lowering the amount. None of the changes may be lost, and the amount a
// credit test reads under the account lock is never torn.
TEST_F(CreditService, OwedAmountSurvivesChargesRacingFlushes) {
    int id = add_user("busy", ", charge_balance", ", 1000");
    dbprofile_t *p = db_findprofile("users");
    user_account_t *acc = user_account_get(p, id, "busy");
    constexpr int kCharges = 2000;
    constexpr int64_t kCent = 10000000;  // 0.01 in billionths
    std::atomic<bool> done{false}, flushing{false};
    std::thread corrections([&] {
        while (!flushing.load()) std::this_thread::yield();
        for (int i = 0; i < kCharges; i++)
            ASSERT_GE(user_add_op_noflush(p, id, "busy", COL_CHARGE_BALANCE, nullptr, " + 0.01"),
                      0);
    });
    std::thread acceptances([&] {
        while (!flushing.load()) std::this_thread::yield();
        for (int i = 0; i < kCharges; i++) {
            user_account_lock(acc);
            int full = user_add_op_noflush(p, id, "busy", COL_CHARGE_BALANCE, nullptr, " + 0.01");
            user_account_unlock(acc);
            ASSERT_GE(full, 0);
        }
    });
    std::thread flusher([&] {
        while (!done.load()) {
            user_ops_flush(0);
            flushing = true;
            user_account_lock(acc);
            const int64_t owed = user_account_owed(acc, COL_CHARGE_BALANCE);
            const int64_t written = user_account_written(acc, COL_CHARGE_BALANCE);
            user_account_unlock(acc);
            // Neither side of the amount is counted twice or not at all.
            EXPECT_LE(owed + written, 2 * kCharges * kCent);
            EXPECT_GE(owed, 0);
        }
    });
    corrections.join();
    acceptances.join();
    done = true;
    flusher.join();
    user_ops_flush(0);
    user_account_lock(acc);
    EXPECT_EQ(user_account_owed(acc, COL_CHARGE_BALANCE), 0);
    EXPECT_EQ(user_account_written(acc, COL_CHARGE_BALANCE), 2 * kCharges * kCent);
    user_account_unlock(acc);
    EXPECT_EQ(user_ops_pending_text(p, id, COL_CHARGE_BALANCE, 1), "");
}

}  // namespace
