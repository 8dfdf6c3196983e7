// User tables (USERDB) on the private MariaDB server: logins by the three
// password forms, wrong passwords, expiry, the charging mode of a row, names
// with quotes and backslashes, the address rows, the session limit, the
// lock-out after three failed checks written back to the row, temporary
// records living for their sessions, and the lookups by name.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../store/sql_fixture.h"
#include "conntest.h"
#include "core/user/usersession.h"
#include "foundation/lock.h"
#include "foundation/md5.h"
#include "policy/access.h"
#include "policy/ipaccess.h"
#include "policy/loginguard.h"
#include "policy/usertable.h"
#include "policy/throttle.h"
#include "core/connector/connaddr.h"
#include "store/sat.h"

namespace {

std::atomic<time_t> fake_now{0};
time_t fake_clock() {
    return fake_now.load();
}

std::string crypted(const char *password, const char *prefix) {
    struct crypt_data data {};
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
    const char *out = crypt_r(password, salt, &data);
    return out != nullptr && out[0] != '*' ? out : "";
}

class UserTable : public storetest::StoreTest {
protected:
    connector_t *c = nullptr;
    std::vector<connectorchild_t *> ccs;

    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(root(storetest::slurp(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql")));
        ASSERT_EQ(load(tcp_section("users", 2)), 0);
        ASSERT_NE(db_findprofile("users"), nullptr);
        static int n = 0;
        c = test_connector("utab" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0);
        connector_set_userdb(c, "users");
        loginguard_reset(nullptr);
        loginguard_set(0, 0, 60, 0);
        ipaccess_set_general(nullptr, nullptr, 0);
        fake_now = time(nullptr);
        usertable_set_clock(fake_clock);
    }
    void TearDown() override {
        for (auto *x : ccs) {
            connector_logout(x);
            connectorchild_destroy(x);
        }
        if (c != nullptr) {
            accessuserholder_free(c->auh);
            c->auh = nullptr;
        }
        usertable_set_clock(nullptr);
        loginguard_configure(nullptr);
        StoreTest::TearDown();
    }
    // A user row with address rows for every connector from 127/8.
    int add_user(const std::string &name, const std::string &columns = "",
                 const std::string &values = "") {
        std::string sql =
            "INSERT INTO vornuser (username" + columns + ") VALUES ('" + name + "'" + values + ")";
        root(sql);
        std::string id = root_value("SELECT MAX(userid) FROM vornuser");
        root("INSERT INTO vornuseraccess (userid, username, connector, ipstr, ipwidth) VALUES (" +
             id + ", '', '*', '127.0.0.0', 8)");
        return atoi(id.c_str());
    }
    connectorchild_t *instance(const char *ip = "127.0.0.1") {
        connectorchild_t *x = connectorchild_create(c, static_cast<int>(ccs.size()));
        addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        EXPECT_EQ(getaddrinfo(ip, nullptr, &hints, &res), 0);
        if (res != nullptr) {
            memcpy(&x->remoteaddr.addr, res->ai_addr, res->ai_addrlen);
            x->remoteaddr.addrlen = res->ai_addrlen;
            freeaddrinfo(res);
        }
        mutex_lock(x->userlock);
        x->remoteip = strdup(ip);
        x->remoteport = strdup("4000");
        mutex_unlock(x->userlock);
        ccs.push_back(x);
        return x;
    }
    int login(const char *user, const char *password, const char *ip = "127.0.0.1") {
        return accessuser_login(instance(ip), user, password);
    }
};

TEST_F(UserTable, PasswordForms) {
    add_user("plain", ", password", ", 'secret'");
    add_user("md5", ", md5password", ", UPPER(MD5('secret'))");
    std::string sha = crypted("secret", "$6$");
    std::string yes = crypted("secret", "$y$");
    ASSERT_FALSE(sha.empty());
    add_user("sha", ", password, crypt_password", ", 'other', '" + sha + "'");
    if (!yes.empty()) add_user("yes", ", crypt_password", ", '" + yes + "'");
    add_user("badcrypt", ", password, crypt_password", ", 'secret', 'nodollars'");
    struct {
        const char *user, *password;
        int want;
    } cases[] = {
        {"plain", "secret", 0}, {"plain", "Secret", 10},    {"plain", "", 10},
        {"md5", "secret", 0},   {"md5", "secreT", 10},      {"sha", "secret", 0},
        {"sha", "other", 10},   {"badcrypt", "secret", 10}, {"nobody", "secret", 10},
    };
    for (const auto &t : cases) EXPECT_EQ(login(t.user, t.password), t.want) << t.user;
    if (!yes.empty()) {
        EXPECT_EQ(login("yes", "secret"), 0);
    }
    // Logged in again while held: the record's own forms decide.
    EXPECT_EQ(login("sha", "secret"), 0);
    EXPECT_EQ(login("md5", "secret"), 0);
    EXPECT_EQ(login("md5", "wrong"), 10);
}

// Every way a protocol logs a user in (a password, a password cut to the
// wire's length, a CRAM-MD5 challenge answer) goes through the same checks:
// the address rows, the session limit and the lock-out of the row refuse
// the right secret alike; a challenge answer never fits a password kept
// only as a hash.
TEST_F(UserTable, EveryLoginMethodPassesTheChecks) {
    const std::string sha = crypted("secret", "$6$");
    ASSERT_FALSE(sha.empty());
    add_user("ok", ", password", ", 'secret'");
    add_user("busy", ", password, maxsessions", ", 'secret', 1");
    add_user("locked", ", password, lockeduntil", ", 'secret', NOW() + INTERVAL 1 HOUR");
    add_user("hashed", ", password, crypt_password", ", 'x', '" + sha + "'");
    add_user("md5", ", md5password", ", MD5('secret')");
    root("INSERT INTO vornuser (username, password) VALUES ('near', 'secret')");
    root(
        "INSERT INTO vornuseraccess (userid, username, connector, ipstr, ipwidth) "
        "SELECT userid, username, '*', '127.0.0.5', 32 FROM vornuser WHERE username='near'");
    const char *challenge = "<12345.678@gw.example>";
    auto digest = [&](const char *secret) {
        unsigned char mac[16];
        hmac_md5(challenge, static_cast<int>(strlen(challenge)), secret,
                 static_cast<int>(strlen(secret)), mac);
        std::string hex;
        for (unsigned char b : mac) {
            char two[3];
            snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        return hex;
    };
    struct method {
        const char *name;
        std::function<int(connectorchild_t *, const char *, const char *)> login;
    } methods[] = {
        {"password", [](connectorchild_t *x, const char *u,
                        const char *p) { return accessuser_login(x, u, p); }},
        {"wire", [](connectorchild_t *x, const char *u,
                    const char *p) { return accessuser_login_wire(x, u, p, 8); }},
        {"challenge",
         [&](connectorchild_t *x, const char *u, const char *p) {
             return accessuser_login_challenge(x, u, challenge, digest(p).c_str());
         }},
    };
    connectorchild_t *holder = instance();
    ASSERT_EQ(accessuser_login(holder, "busy", "secret"), 0);
    for (const method &m : methods) {
        SCOPED_TRACE(m.name);
        struct row {
            const char *user, *secret, *ip;
            int want;
        } rows[] = {
            {"ok", "secret", "127.0.0.1", 0},    {"ok", "wrong", "127.0.0.1", 10},
            {"near", "secret", "127.0.0.5", 0},  {"near", "secret", "127.0.0.6", 10},
            {"busy", "secret", "127.0.0.1", 10}, {"locked", "secret", "127.0.0.1", 10},
            {"hashed", "x", "127.0.0.1", 10},
        };
        for (const row &r : rows) {
            connectorchild_t *x = instance(r.ip);
            EXPECT_EQ(m.login(x, r.user, r.secret), r.want) << r.user << " " << r.ip;
            connector_logout(x);
        }
        const bool hashed_ok = strcmp(m.name, "challenge") != 0;
        EXPECT_EQ(m.login(instance(), "hashed", "secret"), hashed_ok ? 0 : 10);
        EXPECT_EQ(m.login(instance(), "md5", "secret"), hashed_ok ? 0 : 10);
    }
}

TEST_F(UserTable, RowDecidesExpiryChargingGroupAndSettings) {
    add_user("old", ", password, expires_at", ", 'p', NOW() - INTERVAL 1 DAY");
    add_user("new", ", password, expires_at, usergroup, route, clientconfig, maxsessions",
             ", 'p', NOW() + INTERVAL 1 DAY, 'admin', 'smsc1', 'cfg', 2");
    add_user("credits", ", password, creditssend, creditssenddec", ", 'p', 7, 5");
    add_user("money", ", password, charge_balance", ", 'p', 0");
    EXPECT_EQ(login("old", "p"), 10);
    ASSERT_EQ(login("new", "p"), 0);
    auto *au = cc_get_au(ccs.back());
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->perms, 0xbffff);
    EXPECT_STREQ(au->route, "smsc1");
    EXPECT_STREQ(au->clientconfig, "cfg");
    EXPECT_EQ(au->maxsessions, 2);
    EXPECT_NE(au->flags & ACCESSUSER_FLAG_TEMPORARY, 0);
    ASSERT_EQ(login("credits", "p"), 0);
    au = cc_get_au(ccs.back());
    EXPECT_EQ(au->flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_MONEY),
              ACCESSUSER_FLAG_CREDITS);
    EXPECT_EQ(au->creditssend, 7);
    EXPECT_EQ(au->creditssenddec, 5);
    ASSERT_EQ(login("money", "p"), 0);
    au = cc_get_au(ccs.back());
    EXPECT_EQ(au->flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_MONEY), ACCESSUSER_FLAG_MONEY);
    // The success is written back.
    EXPECT_NE(root_value("SELECT lastlogin IS NOT NULL FROM vornuser WHERE username='money'"), "0");
    EXPECT_EQ(root_value("SELECT lastipstr FROM vornuser WHERE username='money'"), "127.0.0.1");
}

// The row's SAT pool and routing list become the objects (a pool the
// configuration does not know: none), the list read at once.
TEST_F(UserTable, RowsPoolAndRoutingList) {
    std::ofstream(dir + "/server.cfg", std::ios::app) << "SATPOOL P <\nADDRESSRANGE=1201\n>\n";
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(satpool_createall(dc, 0), 0);
    static std::vector<std::pair<std::string, int>> asked;
    static int list = 0;
    asked.clear();
    accessuser_routelist_lookup = [](const char *file, int parse_now) -> void * {
        asked.emplace_back(file, parse_now);
        return &list;
    };
    add_user("pooled", ", password, satpoolcreate, routing", ", 'p', 'P', 'r.txt'");
    add_user("unknown", ", password, satpoolcreate", ", 'p', 'Q'");
    ASSERT_EQ(login("pooled", "p"), 0);
    accessuser_t *au = cc_get_au(ccs.back());
    EXPECT_EQ(au->satpool_create, satpool_find("P"));
    EXPECT_NE(au->satpool_create, nullptr);
    EXPECT_EQ(au->routelist, &list);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("r.txt"), 1));
    ASSERT_EQ(login("unknown", "p"), 0);
    au = cc_get_au(ccs.back());
    EXPECT_STREQ(au->satpool_name, "Q");
    EXPECT_EQ(au->satpool_create, nullptr);
    EXPECT_EQ(au->routelist, nullptr);
    accessuser_routelist_lookup = nullptr;
    for (auto *x : ccs) connector_logout(x);
    satpools_free();
    dynconf3_discard(dc);
}

TEST_F(UserTable, NamesWithQuotesAndBackslashesReachSqlEscaped) {
    add_user("a''b", ", password", ", 'q'");
    add_user("a\\\\b", ", password", ", 'bs'");
    add_user("ab", ", password", ", 'plain'");
    EXPECT_EQ(login("a'b", "q"), 0);
    EXPECT_EQ(login("a\\b", "bs"), 0);
    // A name that tries to leave its quotes finds nobody.
    EXPECT_EQ(login("x' OR '1'='1", "q"), 10);
    EXPECT_EQ(login("a\\", "bs"), 10);
    // Names compare byte for byte.
    EXPECT_EQ(login("AB", "plain"), 10);
}

TEST_F(UserTable, AddressRowsDecide) {
    root("DELETE FROM vornuseraccess");
    root("INSERT INTO vornuser (username, password) VALUES ('far', 'p'), ('near', 'p')");
    root(
        "INSERT INTO vornuseraccess (userid, username, connector, ipstr, ipwidth) "
        "SELECT userid, username, '" +
        std::string(c->name) + "', '127.0.0.5', 32 FROM vornuser WHERE username='near'");
    root(
        "INSERT INTO vornuseraccess (userid, username, connector, ipaddress, ipwidth) "
        "SELECT userid, username, 'elsewhere', INET_ATON('127.0.0.1'), 32 FROM vornuser "
        "WHERE username='far'");
    EXPECT_EQ(login("near", "p", "127.0.0.5"), 0);
    EXPECT_EQ(login("near", "p", "127.0.0.6"), 10);
    EXPECT_EQ(login("far", "p", "127.0.0.1"), 10);
    // PERMIT_LOCALHOST drops the check for a loopback peer.
    ipaccess_set_general(nullptr, nullptr, 1);
    EXPECT_EQ(login("far", "p", "127.0.0.1"), 0);
    ipaccess_set_general(nullptr, nullptr, 0);
}

// A row without a width covers every address of its family (as in the
// connector's list of the same table); a row with one still restricts.
TEST_F(UserTable, AddressRowWithoutWidthCoversItsFamily) {
    root("DELETE FROM vornuseraccess");
    root("INSERT INTO vornuser (username, password) VALUES ('any', 'p'), ('one', 'p')");
    root(
        "INSERT INTO vornuseraccess (userid, username, connector, ipstr, ipwidth) "
        "SELECT userid, username, '*', '10.9.9.9', NULL FROM vornuser WHERE username='any' "
        "UNION ALL SELECT userid, username, '*', '127.0.0.5', 32 FROM vornuser "
        "WHERE username='one'");
    struct {
        const char *user, *ip;
        int result;
    } rows[] = {
        {"any", "127.0.0.6", 0}, {"any", "127.1.2.3", 0},  {"any", "::1", 10},
        {"one", "127.0.0.5", 0}, {"one", "127.0.0.6", 10},
    };
    for (const auto &row : rows)
        EXPECT_EQ(login(row.user, "p", row.ip), row.result) << row.user << " " << row.ip;
    // So too for a user whose record a session keeps.
    connectorchild_t *held = instance("127.0.0.7");
    ASSERT_EQ(accessuser_login(held, "any", "p"), 0);
    EXPECT_EQ(login("any", "p", "127.0.0.8"), 0);
    EXPECT_EQ(login("any", "p", "::1"), 10);
}

// The password of a user-table login is checked against the row as the
// table holds it now: a replaced one is refused at once, though sessions
// opened with it go on and their record serves the lookups by name. After
// the section is built again, a new login reads the row (its group too),
// while its sessions on the retired record still count against the limit.
TEST_F(UserTable, RowPasswordDecidesWhileSessionsKeepTheirRecord) {
    add_user("alice", ", password, usergroup, maxsessions", ", 'oldpw', 'ADMIN', 4");
    connectorchild_t *held = instance();
    ASSERT_EQ(accessuser_login(held, "alice", "oldpw"), 0);
    accessuser_t *kept = cc_get_au(held);
    root("UPDATE vornuser SET password='newpw' WHERE username='alice'");
    EXPECT_EQ(login("alice", "oldpw"), ACCESS_LOGIN_DENIED);
    connectorchild_t *second = instance();
    ASSERT_EQ(accessuser_login(second, "alice", "newpw"), 0);
    EXPECT_EQ(cc_get_au(second), kept);
    EXPECT_EQ(kept->sessions, 2);
    // A kept-alive HTTP request that brings a password is checked so too.
    EXPECT_EQ(accessuser_recheck(held, "oldpw"), ACCESS_LOGIN_INVALID);
    EXPECT_EQ(accessuser_recheck(held, "newpw"), ACCESS_LOGIN_OK);
    connectorchild_t *lookup = instance();
    accessuser_t *looked = accessuser_getau(lookup, "alice");
    EXPECT_EQ(looked, kept);
    accessuser_release(lookup, looked);
    // The same with the MD5 column set: it decides over the plain one.
    root("UPDATE vornuser SET md5password=MD5('md5pw') WHERE username='alice'");
    EXPECT_EQ(login("alice", "newpw"), ACCESS_LOGIN_DENIED);
    EXPECT_EQ(login("alice", "md5pw"), 0);
    for (auto *x : ccs)
        if (x != held && x != second) connector_logout(x);
    root(
        "UPDATE vornuser SET md5password=NULL, usergroup='GUEST', maxsessions=3 "
        "WHERE username='alice'");
    connector_set_userdb(c, "users");  // the section built again
    EXPECT_EQ(cc_get_au(held), kept);
    EXPECT_EQ(login("alice", "oldpw"), ACCESS_LOGIN_DENIED);
    connectorchild_t *third = instance();
    ASSERT_EQ(accessuser_login(third, "alice", "newpw"), 0);
    accessuser_t *fresh = cc_get_au(third);
    EXPECT_NE(fresh, kept);
    EXPECT_EQ(fresh->perms, ACCESSUSER_PERMS_GUEST);
    EXPECT_EQ(kept->perms, ACCESSUSER_PERMS_ADMIN);
    // Two sessions on the retired record and one on the new make three.
    EXPECT_EQ(login("alice", "newpw"), ACCESS_LOGIN_DENIED);
    connector_logout(held);
    EXPECT_EQ(login("alice", "newpw"), 0);
    EXPECT_EQ(fresh->sessions, 2);
    EXPECT_EQ(kept->sessions, 1);
}

TEST_F(UserTable, SessionLimitAndTemporaryRecords) {
    add_user("one", ", password, maxsessions", ", 'p', 1");
    connectorchild_t *first = instance();
    ASSERT_EQ(accessuser_login(first, "one", "p"), 0);
    accessuser_t *au = cc_get_au(first);
    EXPECT_EQ(au->sessions, 1);
    std::string log;
    {
        log_lines capture;
        EXPECT_EQ(login("one", "p"), 10);
        log = capture.stop();
    }
    EXPECT_NE(log.find("Already have 1 sessions for user one"), std::string::npos);
    EXPECT_EQ(au->sessions, 1);
    // The last session frees the temporary record; the next login reads
    // the row again.
    connector_logout(first);
    mutex_lock(c->auh->lock);
    EXPECT_EQ(accessuserholder_find_locked(c->auh, "one", 1), nullptr);
    mutex_unlock(c->auh->lock);
    EXPECT_EQ(login("one", "p"), 0);
}

// After the section is built again a new login reads a record of its own
// while the sessions opened before stay on the retired one; the limit
// counts both. A login over the limit is refused with its line (the record
// read is gone by then), one under it is taken.
TEST_F(UserTable, SessionLimitAfterAReloadCountsTheRetiredSessions) {
    add_user("bob", ", password, maxsessions", ", 'p', 1");
    add_user("carol", ", password, maxsessions", ", 'p', 2");
    connectorchild_t *bob = instance();
    ASSERT_EQ(accessuser_login(bob, "bob", "p"), 0);
    ASSERT_EQ(login("carol", "p"), 0);
    connector_set_userdb(c, "users");
    std::string log;
    {
        log_lines capture;
        EXPECT_EQ(login("bob", "p"), ACCESS_LOGIN_DENIED);
        log = capture.stop();
    }
    EXPECT_NE(log.find("Already have 1 sessions for user bob"), std::string::npos) << log;
    EXPECT_EQ(login("carol", "p"), 0);
    EXPECT_EQ(login("carol", "p"), ACCESS_LOGIN_DENIED);
    connector_logout(bob);
    EXPECT_EQ(login("bob", "p"), 0);
}

// A login an HTTP connection carries for requests without a password lasts
// while its record is the current one; once a reload retired the record,
// the row decides: the same user with the same password keeps it, a row
// gone, expired or given another password ends it, with one line that
// says which.
TEST_F(UserTable, CarriedLoginAfterAReloadLastsWhileTheRowHoldsItsPassword) {
    struct {
        const char *user, *change;
        const char *why;  // null: the login stands
    } rows[] = {
        {"same", "UPDATE vornuser SET usergroup='GUEST' WHERE username='same'", nullptr},
        {"gone", "DELETE FROM vornuser WHERE username='gone'", "row deleted"},
        {"newpw", "UPDATE vornuser SET password='other' WHERE username='newpw'", "new password"},
        {"md5", "UPDATE vornuser SET md5password=MD5('p') WHERE username='md5'", "new password"},
        {"expired",
         "UPDATE vornuser SET expires_at=NOW() - INTERVAL 1 DAY WHERE username='expired'",
         "expired"},
    };
    const auto line = [this](const char *user, const char *why) {
        return std::string("INFO     accessuser_login_stands: carried login of user `") + user +
               "' on connector " + c->name + " ended by a reload: " + why + "\n";
    };
    std::vector<connectorchild_t *> carried;
    for (const auto &r : rows) {
        add_user(r.user, ", password", ", 'p'");
        carried.push_back(instance());
        ASSERT_EQ(accessuser_login(carried.back(), r.user, "p"), 0);
        root(r.change);
        EXPECT_EQ(accessuser_login_stands(carried.back()), 1) << r.user;  // no reload yet
    }
    connector_set_userdb(c, "users");
    for (size_t i = 0; i < carried.size(); i++) {
        log_lines log;
        EXPECT_EQ(accessuser_login_stands(carried[i]), rows[i].why == nullptr ? 1 : 0)
            << rows[i].user;
        const std::string text = log.stop();
        if (rows[i].why == nullptr)
            EXPECT_EQ(text.find("carried login"), std::string::npos) << text;
        else
            EXPECT_NE(text.find(line(rows[i].user, rows[i].why)), std::string::npos) << text;
    }
    // A login after the reload carries the record read then.
    connectorchild_t *fresh = instance();
    ASSERT_EQ(accessuser_login(fresh, "newpw", "other"), 0);
    EXPECT_EQ(accessuser_login_stands(fresh), 1);
    // A table that cannot be read holds no retired record's login.
    root("RENAME TABLE vornuser TO vornuser_away");
    {
        log_lines log;
        EXPECT_EQ(accessuser_login_stands(carried[0]), 0);
        EXPECT_NE(log.stop().find(line("same", "user table not read")), std::string::npos);
    }
    root("RENAME TABLE vornuser_away TO vornuser");
}

TEST_F(UserTable, ConcurrentFirstLoginsShareOneRecordAndTheLimit) {
    add_user("busy", ", password, maxsessions", ", 'p', 3");
    std::vector<connectorchild_t *> xs;
    // Five logins race for three places (three refusals would lock the
    // user out, so no more than two are refused).
    for (int i = 0; i < 5; i++) xs.push_back(instance());
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (auto *x : xs)
        ts.emplace_back([x, &ok] { ok += accessuser_login(x, "busy", "p") == 0 ? 1 : 0; });
    for (auto &t : ts) t.join();
    EXPECT_EQ(ok.load(), 3);
    mutex_lock(c->auh->lock);
    accessuser_t *au = accessuserholder_find_locked(c->auh, "busy", 1);
    mutex_unlock(c->auh->lock);
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->sessions, 3);
}

TEST_F(UserTable, ThirdFailedCheckLocksTheUserForAMinute) {
    int id = add_user("lock", ", password, maxsessions", ", 'p', 1");
    connectorchild_t *holder = instance();
    ASSERT_EQ(accessuser_login(holder, "lock", "p"), 0);
    // The right password, but no room: failures 1 to 3; the third locks.
    for (int i = 0; i < 3; i++) EXPECT_EQ(login("lock", "p"), 10) << i;
    EXPECT_EQ(root_value("SELECT failedlogins FROM vornuser WHERE userid=" + std::to_string(id)),
              "3");
    EXPECT_NE(root_value("SELECT lockeduntil IS NOT NULL FROM vornuser WHERE userid=" +
                         std::to_string(id)),
              "0");
    connector_logout(holder);
    // Room again, but locked (not counted again) until the minute passes.
    EXPECT_EQ(login("lock", "p"), 10);
    EXPECT_EQ(root_value("SELECT failedlogins FROM vornuser WHERE userid=" + std::to_string(id)),
              "3");
    fake_now += 61;
    EXPECT_EQ(login("lock", "p"), 0);
    EXPECT_EQ(root_value("SELECT failedlogins FROM vornuser WHERE userid=" + std::to_string(id)),
              "0");
}

// Two sessions of one table user: one re-reads the row at each credit
// test, which replaces the user's texts, while the other forces its source
// address from them and the verify pass reads the routes. No reader may
// see a freed text (run under ThreadSanitizer and AddressSanitizer).
TEST_F(UserTable, TextsStayReadableWhileAnotherSessionReReadsTheRow) {
    add_user("twice", ", password, creditssend, forcesourceaddr, route, routedlr",
             ", 'p', 1000000, 'ACMEBANK', '" + std::string(c->name) + "', '" + c->name + "'");
    connectorchild_t *a = instance(), *b = instance();
    ASSERT_EQ(accessuser_login(a, "twice", "p"), 0);
    ASSERT_EQ(accessuser_login(b, "twice", "p"), 0);
    ASSERT_EQ(cc_get_au(a), cc_get_au(b));
    std::atomic<bool> done{false};
    std::thread tests([&] {
        for (int i = 0; i < 150; i++) EXPECT_EQ(access_checkcredit_for_pdus(a, 1, nullptr), 0);
        done = true;
    });
    int formatted = 0;
    do {
        vbuf_t source;
        vbuf_init0(&source);
        vbuf_append(&source, "4670");
        int forced = 0;
        EXPECT_EQ(connector_formatsource(b, &source, 1, &forced), 0);
        EXPECT_STREQ(vbuf_notnull(&source), "ACMEBANK");
        EXPECT_EQ(forced, 1);
        vbuf_freeptr(&source);
        accessuser_verify(c->auh);
        formatted++;
    } while (!done.load());
    tests.join();
    EXPECT_GT(formatted, 1);
}

// The row's throughput becomes the user's limiter in both directions; a
// re-read with another value updates that limiter in place, and an empty
// column leaves it.
TEST_F(UserTable, RowThroughputIsTheUsersLimiter) {
    int id = add_user("paced", ", password, throughput", ", 'p', 2");
    connectorchild_t *x = instance();
    ASSERT_EQ(accessuser_login(x, "paced", "p"), 0);
    accessuser_t *au = cc_get_au(x);
    ASSERT_NE(au->throttle, nullptr);
    throttle_t *limiter = au->throttle;
    EXPECT_EQ(throttle_getspeed(limiter, THROTTLETYPE_RECEIVE), 2);
    EXPECT_EQ(throttle_getspeed(limiter, THROTTLETYPE_SEND), 2);
    root("UPDATE vornuser SET throughput=5 WHERE userid=" + std::to_string(id));
    EXPECT_EQ(accessuser_reload(x, au, nullptr), 0);
    EXPECT_EQ(au->throttle, limiter);
    EXPECT_EQ(throttle_getspeed(limiter, THROTTLETYPE_RECEIVE), 5);
    root("UPDATE vornuser SET throughput=NULL WHERE userid=" + std::to_string(id));
    EXPECT_EQ(accessuser_reload(x, au, nullptr), 0);
    EXPECT_EQ(throttle_getspeed(au->throttle, THROTTLETYPE_SEND), 5);
    // A row without a throughput gives no limiter.
    add_user("free", ", password", ", 'p'");
    connectorchild_t *y = instance();
    ASSERT_EQ(accessuser_login(y, "free", "p"), 0);
    EXPECT_EQ(cc_get_au(y)->throttle, nullptr);
}

TEST_F(UserTable, LookupsByName) {
    add_user("mailer", ", password, charges", ", 'p', 'charges.txt'");
    // The SMTP sender's lookup reads the row (no password) and keeps it for
    // its session.
    connectorchild_t *x = instance();
    accessuser_t *au = accessuser_getau(x, "mailer");
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->sessions, 1);
    EXPECT_EQ(accessuser_getau(x, "nobody"), nullptr);
    accessuser_info_t info{};
    ASSERT_EQ(accessuser_getau_info(x, "mailer", &info), 0);
    EXPECT_STREQ(info.user, "mailer");
    EXPECT_STREQ(info.charges, "charges.txt");
    EXPECT_GT(info.userid, 0);
    accessuser_info_destroy(&info);
    EXPECT_EQ(accessuser_getau_info(x, "nobody", &info), -1);
    accessuser_release(x, au);
    // With its last session the record went; the table still answers.
    ASSERT_EQ(accessuser_getau_info(x, "mailer", &info), 0);
    accessuser_info_destroy(&info);
    // A reload with a credit expression.
    accessuser_t *fresh = accessuser_getau_db(x, "mailer", nullptr, 0, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(accessuser_reload(x, fresh, "1 >= 1"), 0);
    EXPECT_EQ(accessuser_reload(x, fresh, "0"), 16);
    root("UPDATE vornuser SET expires_at = NOW() - INTERVAL 1 SECOND WHERE username='mailer'");
    EXPECT_EQ(accessuser_reload(x, fresh, nullptr), 10);
    accessuser_free(fresh);
}

TEST_F(UserTable, FilesARowNamesStayUnderVorndir) {
    add_user("f1", ", password, charges, routing", ", 'p', '../../etc/passwd', '/etc/routing'");
    add_user("f2", ", password, charges, routing", ", 'p', 'lists/charges', 'r.txt'");
    connectorchild_t *x = instance();
    accessuser_t *a = accessuser_getau_db(x, "f1", nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->charges, nullptr);
    EXPECT_EQ(a->routing, nullptr);
    accessuser_free(a);
    a = accessuser_getau_db(x, "f2", nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->charges, "lists/charges");
    EXPECT_STREQ(a->routing, "r.txt");
    accessuser_free(a);
}

TEST_F(UserTable, ImpersonationOnBothPaths) {
    add_user("boss", ", password, usergroup, creditssend", ", 'p', 'INTERNAL', 5");
    add_user("clerk", ", password, usergroup, creditssend", ", 'p', 'USER', 5");
    add_user("worker", ", password, creditssend", ", 'secret', 5");
    struct {
        bool held_first;
        const char *who, *as, *want;
    } cases[] = {
        {false, "boss", "worker", "worker"},  // read from the table
        {true, "boss", "worker", "worker"},   // held already
        {false, "clerk", "worker", "clerk"},  // no right: its own session
        {false, "boss", "nobody", nullptr},   // unknown user to act as
    };
    for (const auto &t : cases) {
        connectorchild_t *first = nullptr;
        if (t.held_first) {
            first = instance();
            ASSERT_EQ(accessuser_login(first, t.who, "p"), 0);
        }
        connectorchild_t *x = instance();
        int rc = accessuser_login2(x, t.who, "p", t.as, 0, nullptr);
        if (t.want == nullptr) {
            EXPECT_EQ(rc, 10) << t.who << " as " << t.as;
        } else {
            ASSERT_EQ(rc, 0) << t.who << " as " << t.as;
            ASSERT_NE(cc_get_au(x), nullptr);
            EXPECT_STREQ(cc_get_au(x)->user, t.want);
        }
        connector_logout(x);
        if (first != nullptr) connector_logout(first);
    }
}

TEST_F(UserTable, MissingProfileRefuses) {
    connector_set_userdb(c, "nosuchprofile");
    add_user("u", ", password", ", 'p'");
    EXPECT_EQ(login("u", "p"), 10);
    EXPECT_NE(all_logs().find("Can't find dbqueue `nosuchprofile'"), std::string::npos);
}

}  // namespace
