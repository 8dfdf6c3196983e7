// Failed-destination tracking on the private MariaDB server: the table
// check at start-up, counting, pausing with a doubling pause, clearing on
// delivery, and the refusal of a paused destination when a message to it
// is formatted for sending.
#include <gtest/gtest.h>

#include <string>

#include "conntest.h"
#include "core/connector/connaddr.h"
#include "core/connector/failure.h"
#include "store/sql_fixture.h"

VORN_MARIADB_ENVIRONMENT();

namespace {

// Drives the failure module through its configuration and checks its effect in the table. init
// loads the database profiles and creates the table, and has to come first; refresh then runs
// failure_init again with other settings on the same database. row and pause_is read the table
// directly, so they don't depend on the module's own answers.
class Failure : public storetest::StoreTest {
protected:
    void TearDown() override {
        dynconf3_t *off = build_conf("");
        failure_init(off);  // tracking off again for the other suites
        dynconf3_discard(off);
        storetest::StoreTest::TearDown();
    }

    // Overwrites server.cfg on each call. The stream is a temporary, so the file is flushed and
    // closed before dynconf3_new runs. The caller must discard the result.
    dynconf3_t *build_conf(const std::string &general) {
        std::ofstream(dir + "/server.cfg") << general;
        return dynconf3_new();
    }

    // Profiles from the configuration, then failure_init's result.
    int init(const std::string &general, bool table = true) {
        // A load error gives -99, which can't be confused with the -1 of failure_init. The table
        // is created before failure_init because that call checks it; table = false leaves it out
        // to test the refusal.
        const std::string cfg = tcp_section("main") + "DBPROFILE=main\n" + general;
        if (load(cfg) != 0) return -99;
        if (table) root(storetest::slurp(std::string(VORN_SOURCE_DIR) + "/sql/failed_addresses.sql"));
        return failure_init(conf);
    }
    int refresh(const std::string &general) {
        dynconf3_t *c = build_conf(tcp_section("main") + "DBPROFILE=main\n" + general);
        int rc = failure_init(c);
        // The configuration is gone before the tests use the new settings, so failure_init must
        // not keep pointers into it.
        dynconf3_discard(c);
        return rc;
    }

    // Counts over the whole log so far, which keeps growing, so compare the number before and
    // after a step. Moving on by one after each match stops the search from finding the same place
    // again.
    int complaints() {
        const std::string log = all_logs();
        int n = 0;
        for (size_t at = 0;
             (at = log.find("FAIL_DESTADDR_MAX_PAUSE value should be", at)) != std::string::npos;
             at++)
            n++;
        return n;
    }

    // failure_count|next_delay, or "" without a row.
    std::string row(const std::string &dest) {
        return root_value(
            "SELECT CONCAT(failure_count, '|', next_delay) FROM failed_addresses "
            "WHERE destaddr = '" +
            dest + "'");
    }
    // Whether retry_after lies secs from now (a second may pass meanwhile).
    bool pause_is(const std::string &dest, int secs) {
        std::string v = root_value(
            "SELECT TIMESTAMPDIFF(SECOND, NOW(), retry_after) FROM failed_addresses "
            "WHERE destaddr = '" +
            dest + "'");
        return v == std::to_string(secs) || v == std::to_string(secs - 1);
    }
};

TEST_F(Failure, ThirdFailurePausesAndEachFurtherOneDoubles) {
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=3\n"), 0);
    const char *d = "4917011111";
    // The second argument is 0 for a failure and 1 for a delivery. The first failure creates the
    // row with count 1, a next delay of 900 and no pause yet.
    failure_update(d, 0);
    EXPECT_EQ(row(d), "1|900");
    EXPECT_TRUE(pause_is(d, 0));
    EXPECT_EQ(failure_blocked(d), 0);
    failure_update(d, 0);
    EXPECT_EQ(row(d), "2|900");
    EXPECT_TRUE(pause_is(d, 0));
    EXPECT_EQ(failure_blocked(d), 0);
    // The third failure reaches the maximum: the pause takes the stored delay of 900 seconds, and
    // the delay for next time doubles to 1800. The fourth then pauses for 1800 and stores 3600.
    failure_update(d, 0);
    EXPECT_EQ(row(d), "3|1800");
    EXPECT_TRUE(pause_is(d, 900));
    EXPECT_EQ(failure_blocked(d), 1);
    EXPECT_EQ(failure_blocked("4917022222"), 0);
    failure_update(d, 0);  // a message already underway
    EXPECT_EQ(row(d), "4|3600");
    EXPECT_TRUE(pause_is(d, 1800));
    // A delivery removes the whole row, count and delay included, and with it the pause.
    failure_update(d, 1);
    EXPECT_EQ(row(d), "");
    EXPECT_EQ(failure_blocked(d), 0);
}

TEST_F(Failure, PausedDestinationIsRefusedWhenFormattedForSending) {
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=1\n"), 0);
    testsupport_init();
    connector_t *c = test_connector("failure_out", CONNECTOR_TYPE_OUTGOING, 0);
    connectorchild_t *cc = connector_createchild(c);
    const char *d = "4917033333";
    // Each call uses a new entry, so the results differ by the state of the destination alone.
    auto formatted = [&]() {
        QE *qe = qe_create();
        int rc = connector_setaddresses(cc, qe, "4711", d, nullptr);
        qe_free0(qe);
        return rc;
    };
    EXPECT_EQ(formatted(), 0);
    failure_update(d, 0);
    EXPECT_EQ(formatted(), 0);  // the first failure only counts
    // Even with a maximum of 1 it takes two failures to pause, since the one that creates the row
    // sets no pause.
    failure_update(d, 0);
    EXPECT_EQ(formatted(), CONNADDR_DEST_REFUSED);
    failure_update(d, 1);
    EXPECT_EQ(formatted(), 0);
}

TEST_F(Failure, MaximumPause) {
    // A null value leaves the option out, which gives one day without a complaint. A plain number
    // is seconds, and units come in either case: 2d is 2 * 86400 = 172800, 2W is 14 * 86400 =
    // 1209600. A value that can't be read also gives one day, but is complained about.
    struct {
        const char *value;
        int64_t pause;
        bool complaint;
    } table[] = {
        {nullptr, 86400, false}, {"1h", 3600, false},  {"2d", 172800, false}, {"90", 90, false},
        {"2W", 1209600, false},  {"1:2", 86400, true}, {"5x", 86400, true},
    };
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=2\n"), 0);
    for (const auto &t : table) {
        std::string general = "FAIL_DESTADDR_MAX=2\n";
        if (t.value != nullptr) general += std::string("FAIL_DESTADDR_MAX_PAUSE=") + t.value + "\n";
        const int before = complaints();
        // A bad maximum pause isn't fatal: failure_init still returns 0 and carries on with the
        // default.
        EXPECT_EQ(refresh(general), 0) << t.value;
        EXPECT_EQ(failure_get_settings().max_failure_pause, t.pause) << t.value;
        EXPECT_EQ(complaints() > before, t.complaint) << t.value;
    }
    // With 1h the pause doubles up to the hour and stays there.
    ASSERT_EQ(refresh("FAIL_DESTADDR_MAX=1\nFAIL_DESTADDR_MAX_PAUSE=1h\n"), 0);
    const char *d = "4917044444";
    // From 3600 the next doubling would be 7200, which the one-hour maximum cuts back to 3600.
    const char *delays[] = {"900", "1800", "3600", "3600", "3600"};
    for (const char *want : delays) {
        failure_update(d, 0);
        std::string r = row(d);
        EXPECT_EQ(r.substr(r.find('|') + 1), want) << r;
    }
}

TEST_F(Failure, CountCapFollowsTheColumnType) {
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=3\n"), 0);
    EXPECT_EQ(failure_get_settings().max_failure_count, 255);
    // The cap is the largest value the column type holds, signed or unsigned. BIGINT is the
    // exception: it gets 127, the limit of a signed TINYINT, not its own.
    struct {
        const char *type;
        int64_t cap;
    } table[] = {
        {"INT(11)", 2147483647}, {"INT UNSIGNED", 4294967295LL},
        {"SMALLINT", 32767},     {"MEDIUMINT UNSIGNED", 16777215},
        {"BIGINT", 127},
    };
    for (const auto &t : table) {
        root(std::string("ALTER TABLE failed_addresses MODIFY failure_count ") + t.type +
             " NOT NULL DEFAULT 1");
        // The cap is worked out in failure_init, so a changed column counts only after a refresh.
        EXPECT_EQ(refresh("FAIL_DESTADDR_MAX=3\n"), 0) << t.type;
        EXPECT_EQ(failure_get_settings().max_failure_count, t.cap) << t.type;
    }
    // An int(11) count grows past what a TINYINT could hold.
    root("ALTER TABLE failed_addresses MODIFY failure_count INT(11) NOT NULL DEFAULT 1");
    root(
        "INSERT INTO failed_addresses (destaddr, failure_count, retry_after) "
        "VALUES ('4917055555', 300, NOW())");
    ASSERT_EQ(refresh("FAIL_DESTADDR_MAX=3\n"), 0);
    failure_update("4917055555", 0);
    // Comparing with the separator included makes sure the count is exactly 301 and not a longer
    // number.
    EXPECT_EQ(row("4917055555").substr(0, 4), "301|");
}

TEST_F(Failure, StartUpStopsWithoutAUsableTable) {
    // The table is left out and a prefix set, so the messages must name the prefixed table, also
    // inside the key name of the suggested statement.
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=3\nTABLE_PREFIX=gw_\n", false), -1);
    std::string log = all_logs();
    EXPECT_NE(log.find("The option FAIL_DESTADDR_MAX is set, but the database table "
                       "gw_failed_addresses is missing."),
              std::string::npos)
        << log;
    // The log writes the line ends of a message as \n.
    EXPECT_NE(log.find("below.\\nCREATE TABLE gw_failed_addresses (\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("UNIQUE unique_gw_failed_addresses_destaddr (destaddr)"), std::string::npos);
    // A failed start leaves the maximum at 0, which is what turns tracking off for the two calls
    // below.
    EXPECT_EQ(failure_get_settings().fail_destaddr_max, 0);
    failure_update("4917", 0);  // tracking off: nothing to do, no statement
    EXPECT_EQ(failure_blocked("4917"), 0);

    // This table has the right name but lacks retry_after and next_delay, so existing isn't enough
    // to pass.
    root("CREATE TABLE gw_failed_addresses (destaddr VARCHAR(255), failure_count INT)");
    EXPECT_EQ(refresh("FAIL_DESTADDR_MAX=3\nTABLE_PREFIX=gw_\n"), -1);
    EXPECT_NE(all_logs().find("gw_failed_addresses used by the FAIL_DESTADDR_MAX option "
                              "exists, but does not have all the necessary columns."),
              std::string::npos);

    // Built directly, since refresh would add the DBPROFILE line that has to be absent here.
    dynconf3_t *noprofile = build_conf("FAIL_DESTADDR_MAX=3\n");
    EXPECT_EQ(failure_init(noprofile), -1);
    dynconf3_discard(noprofile);
    EXPECT_NE(all_logs().find("The FAIL_DESTADDR_MAX option requires DBPROFILE to be set."),
              std::string::npos);
    // A maximum of 0 switches tracking off, so having no usable table is no error.
    EXPECT_EQ(refresh("FAIL_DESTADDR_MAX=0\n"), 0);
}

TEST_F(Failure, AddressIsLookedUpAsItIsStoredTrimmed) {
    ASSERT_EQ(init("FAIL_DESTADDR_MAX=1\n"), 0);
    failure_update(" 4917066666", 0);
    // The second failure is the one that pauses with a maximum of 1. Both find the same row,
    // because the leading space is dropped on writing as well as on looking up.
    failure_update(" 4917066666", 0);
    EXPECT_EQ(row("4917066666").substr(0, 2), "2|");
    EXPECT_EQ(failure_blocked(" 4917066666"), 1);
    EXPECT_EQ(failure_blocked("4917066666"), 1);
    // A quote in an address is data, not SQL.
    failure_update("49'17", 0);
    failure_update("49'17", 0);
    EXPECT_EQ(failure_blocked("49'17"), 1);
    // Four updates leave two rows, one for each address, so neither the space nor the quote
    // created an extra one.
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM failed_addresses"), "2");
}

}  // namespace
