// IP address lists, the admission rule of the listeners and the pre-login
// user-table check against a private MariaDB server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../store/sql_fixture.h"
#include "conntest.h"
#include "policy/ipaccess.h"

namespace {

vorn_ipaddr_t ip(const char *text) {
    vorn_ipaddr_t a;
    memset(&a, 0, sizeof a);
    if (strchr(text, ':') != nullptr) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a.addr);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &s6->sin6_addr);
        a.addrlen = sizeof(sockaddr_in6);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a.addr);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &s4->sin_addr);
        a.addrlen = sizeof(sockaddr_in);
    }
    return a;
}

// Owns the parsed list for the length of a scope. bad keeps the parser's return value, the number
// of items it left out, while size counts those it kept.
struct List {
    pbuf_t *l = nullptr;
    int bad = 0;
    explicit List(const char *text) { bad = ipaccess_parse_text(text, &l); }
    ~List() { pbuf_free(l); }
    int size() const { return pbuf_size(l); }
    bool covers(const char *addr) const {
        vorn_ipaddr_t a = ip(addr);
        // One matching item is enough; the order of the items does not affect the answer.
        for (int i = 0; i < pbuf_size(l); i++)
            if (ipaccess_findaccess(static_cast<ipaccess_t *>(pbuf_getat(l, i)), &a)) return true;
        return false;
    }
};

TEST(IpLists, Items) {
    // A blank ends the first item; the rest has no blank, so its commas
    // separate: three items, the unresolvable one left out.
    List blank("127.0.0.1 no-such-host.invalid,127.0.0.2");
    EXPECT_EQ(blank.size(), 2);
    EXPECT_EQ(blank.bad, 1);
    EXPECT_TRUE(blank.covers("127.0.0.2"));
    // The comma opens a second, empty item, which is counted as bad and does not spoil the first.
    List trailing("127.0.0.1,");
    EXPECT_EQ(trailing.size(), 1);
    EXPECT_EQ(trailing.bad, 1);
}

TEST(IpLists, Coverage) {
    struct {
        const char *list, *addr;
        bool want;
    } rows[] = {
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::ffff:10.0.0.1/128", "10.0.0.1", false},
        {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1", true},
        {"10.0.0.1/33", "10.0.0.1", true},  // beyond the address: the whole address
        {"10.0.0.1/33", "10.0.0.2", false},
        {"2001:db8::1/129", "2001:db8::1", true},
        {"2001:db8::1/129", "2001:db8::2", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"192.168.5.7", "192.168.5.7", true},
        {"192.168.5.7", "192.168.5.8", false},
        {"127.0.0.0/24", "127.0.1.5", false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.list) + " " + r.addr);
        List l(r.list);
        EXPECT_EQ(l.covers(r.addr), r.want);
    }
}

class Admission : public ::testing::Test {
protected:
    // The general lists and the localhost switch are shared by the whole process, so they are
    // cleared here, or they would decide the next test's answers.
    void TearDown() override { ipaccess_set_general(nullptr, nullptr, 0); }
    static int admit(const pbuf_t *access, const char *addr, int *level = nullptr,
                     int (*table)(void *) = nullptr) {
        vorn_ipaddr_t a = ip(addr);
        // "(A,0)" is the prefix expected in log lines. table stands in for the user-table check
        // and receives the nullptr that follows it; without one that step is left out.
        return ipaccess_admit2("(A,0)", access, &a, table, nullptr, 0, level);
    }
};

TEST_F(Admission, Rules) {
    List access("127.0.0.0/24");
    ipaccess_set_general("127.0.0.2", nullptr, 0);
    int level = 0;
    EXPECT_EQ(admit(access.l, "127.0.0.2", &level), 0);
    EXPECT_EQ(level, XLOG_DEBUG);
    EXPECT_EQ(admit(access.l, "127.0.0.3", &level), 1);
    EXPECT_EQ(admit(access.l, "127.0.1.5", &level), 0);
    EXPECT_EQ(level, XLOG_WARNING);
    // No ACCESS list at all admits, unlike a list that does not cover the address.
    EXPECT_EQ(admit(nullptr, "127.0.1.5"), 1);
    // PERMIT_LOCALHOST admits the loopback address past the ACCESS list.
    List other("10.0.0.0/8");
    EXPECT_EQ(admit(other.l, "127.0.0.1"), 0);
    ipaccess_set_general(nullptr, nullptr, 1);
    EXPECT_EQ(admit(other.l, "127.0.0.1"), 1);
    EXPECT_EQ(admit(other.l, "::1"), 1);
    EXPECT_EQ(admit(other.l, "127.0.0.4"), 0);
}

TEST_F(Admission, AllowListRefusesOthersWithInfo) {
    List access("127.0.0.0/8");
    ipaccess_set_general(nullptr, "127.0.0.7", 0);
    EXPECT_EQ(admit(access.l, "127.0.0.7"), 1);
    log_lines log;
    EXPECT_EQ(admit(access.l, "127.0.0.8"), 0);
    EXPECT_NE(log.stop().find("(A,0) IP_ALLOWED is set, but remote address 127.0.0.8 is not "
                              "covered"),
              std::string::npos);
    // IP_ALLOW admits before the ACCESS list and the table check.
    List none("10.0.0.0/8");
    EXPECT_EQ(admit(none.l, "127.0.0.7", nullptr, [](void *) { return 0; }), 1);
    ipaccess_set_general(nullptr, nullptr, 0);
    EXPECT_EQ(admit(access.l, "127.0.0.8", nullptr, [](void *) { return 0; }), 0);
    EXPECT_EQ(admit(access.l, "127.0.0.8", nullptr, [](void *) { return 1; }), 1);
}

// --- the user-table cache ------------------------------------------------------

std::atomic<time_t> fake_now{1000};
// Given to ipaccess_set_clock, so cached rows age only when a test moves fake_now. The value is
// atomic because ConcurrentChecks reads and advances it from several threads.
time_t fake_clock() {
    return fake_now.load();
}

class TableCheck : public storetest::StoreTest {
protected:
    dbprofile_t *profile = nullptr;
    void SetUp() override {
        StoreTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
        // be tested here before the server is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(root(storetest::slurp(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql")));
        ASSERT_EQ(load(tcp_section("users", 2)), 0);
        profile = db_findprofile("users");
        ASSERT_NE(profile, nullptr);
        ipaccess_shutdown();  // a fresh cache
        ipaccess_set_clock(fake_clock);
        // Earlier tests have advanced the clock, which outlives them, so each test starts from
        // 1000 again.
        fake_now = 1000;
        ipaccess_set_timeout(60);
    }
    // The check is switched off and its cache dropped before the base class takes down the
    // database it reads from.
    void TearDown() override {
        ipaccess_set_timeout(0);
        ipaccess_set_clock(nullptr);
        ipaccess_shutdown();
        StoreTest::TearDown();
    }
    // The first call after SetUp loads the table and later ones use the cached rows until 60
    // seconds have passed, so a test must insert its rows before the first call or move the clock.
    int ok(const char *addr, const char *connector = "smppin") {
        vorn_ipaddr_t a = ip(addr);
        return ipaccess_ok_for_anybody(profile, &a, connector);
    }
};

TEST_F(TableCheck, RowsOfTheConnectorAndOfStar) {
    root(
        "INSERT INTO vornuseraccess (username, connector, ipstr, ipwidth) VALUES "
        "('a', 'smppin', '127.0.0.0', 24), ('b', '*', '10.9.9.9', 32), "
        "('d', 'smppin', '2001:db8::', 32)");
    // This row gives its address as a number in ipaddress instead of text in ipstr; INET_ATON does
    // the conversion. Both forms must be honoured.
    root(
        "INSERT INTO vornuseraccess (username, connector, ipaddress, ipwidth) VALUES "
        "('c', 'smppin', INET_ATON('192.168.1.1'), 32)");
    EXPECT_EQ(ok("127.0.0.9"), 1);
    EXPECT_EQ(ok("192.168.1.1"), 1);
    EXPECT_EQ(ok("192.168.1.2"), 0);
    EXPECT_EQ(ok("2001:db8:5::1"), 1);
    EXPECT_EQ(ok("10.9.9.9"), 1);
    EXPECT_EQ(ok("10.9.9.9", "other"), 1);
    EXPECT_EQ(ok("192.168.1.1", "other"), 0);
}

TEST_F(TableCheck, NullWidthCoversTheFamily) {
    root(
        "INSERT INTO vornuseraccess (username, connector, ipstr, ipwidth) VALUES "
        "('b', 'smppin', '10.9.9.9', NULL)");
    EXPECT_EQ(ok("203.0.113.1"), 1);
    EXPECT_EQ(ok("2001:db8::1"), 0);
}

TEST_F(TableCheck, NoRowRefusesWithInfo) {
    EXPECT_EQ(ok("127.0.0.9", "X"), 0);
    EXPECT_NE(all_logs().find(
                  "cannot find any user who is allowed to connect to connector X from 127.0.0.9"),
              std::string::npos);
    // A connector name that tries to leave its quotes finds nothing.
    EXPECT_EQ(ok("127.0.0.9", "X' OR '1'='1"), 0);
    root("INSERT INTO vornuseraccess (username, connector, ipstr) VALUES ('a', 'X', '')");
    // This uses up the 60 second time-out, so the next check reads the table again, now with a row
    // for X. The quoted name must still count as a different connector.
    fake_now += 60;
    EXPECT_EQ(ok("127.0.0.9", "X' OR '1'='1"), 0);
}

TEST_F(TableCheck, NewRowAdmitsWithinTheTimeOut) {
    // Finding no rows is a result that is cached too, which is why the row inserted next goes
    // unseen at 59 seconds and is read at exactly 60.
    EXPECT_EQ(ok("127.0.0.9"), 0);
    root(
        "INSERT INTO vornuseraccess (username, connector, ipstr, ipwidth) VALUES "
        "('a', 'smppin', '127.0.0.9', 32)");
    fake_now += 59;
    EXPECT_EQ(ok("127.0.0.9"), 0);  // still the cached rows
    fake_now += 1;
    EXPECT_EQ(ok("127.0.0.9"), 1);
}

TEST_F(TableCheck, StarRowAdmits) {
    root(
        "INSERT INTO vornuseraccess (username, connector, ipstr, ipwidth) VALUES "
        "('a', '*', '127.0.0.0', 8)");
    EXPECT_EQ(ok("127.0.0.9", "anything"), 1);
}

TEST_F(TableCheck, OffWithoutTimeOut) {
    ipaccess_set_timeout(0);
    // The table is empty and would refuse everybody, so a 1 shows that time-out 0 skips the check.
    EXPECT_EQ(ok("127.0.0.9"), 1);
}

TEST_F(TableCheck, FailedLoadKeepsTheRowsAndRetriesSoon) {
    root(
        "INSERT INTO vornuseraccess (username, connector, ipstr, ipwidth) VALUES "
        "('a', 'smppin', '127.0.0.9', 32)");
    EXPECT_EQ(ok("127.0.0.9"), 1);
    // Renaming the table away makes the next load fail, which is different from a load that finds
    // no rows: that one would refuse.
    root("RENAME TABLE vornuseraccess TO vornuseraccess_away");
    fake_now += 60;
    EXPECT_EQ(ok("127.0.0.9"), 1);  // the load failed: the rows read before stay
    root("RENAME TABLE vornuseraccess_away TO vornuseraccess");
    root("DELETE FROM vornuseraccess");
    // The reload failed at 1060. At 1064 the deleted row still admits, and at 1065 the retry reads
    // the now empty table and refuses.
    fake_now += 4;
    EXPECT_EQ(ok("127.0.0.9"), 1);
    fake_now += 1;  // 5 s after the failure, not a whole time-out
    EXPECT_EQ(ok("127.0.0.9"), 0);
}

// Many accepting threads at the first use and across reloads: one loads,
// the others wait for the first list or use the one they have
// (ThreadSanitizer too).
TEST_F(TableCheck, ConcurrentChecks) {
    root(
        "INSERT INTO vornuseraccess (username, connector, ipstr, ipwidth) VALUES "
        "('a', 'smppin', '127.0.0.9', 32)");
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                // The row never changes, so any refusal means that a thread saw an empty or
                // half-loaded list during another's load.
                if (ok("127.0.0.9") != 1) refused++;
                // Each thread moves the clock at i = 0, 5, 10 and 15. Four threads add 16 times
                // 30, or 480 seconds, so the 60 second time-out passes repeatedly while the others
                // are checking.
                if (i % 5 == 0) fake_now += 30;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
}

}  // namespace
