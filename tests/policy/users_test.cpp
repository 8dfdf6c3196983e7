// USERS files and logins: what a line sets, where reading stops, retired
// users across reloads, and the login results with their session counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/user/usersession.h"
#include "foundation/tree.h"
#include "foundation/lock.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/loginguard.h"
#include "policy/throttle.h"
#include <crypt.h>

namespace {

class Users : public ::testing::Test {
protected:
    void SetUp() override {
        static int n = 0;
        // The tables here try many wrong passwords: no delay, no lock.
        loginguard_reset(nullptr);
        loginguard_set(0, 0, 60, 0);
        c_ = test_connector("users" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0);
        char tmpl[] = "/tmp/vorn-users-XXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/users";
        cc_ = connectorchild_create(c_, 0);
    }
    void TearDown() override {
        connector_logout(cc_);
        connectorchild_destroy(cc_);
        accessuserholder_free(c_->auh);
        c_->auh = nullptr;
        loginguard_configure(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    int load(const std::string &content) {
        std::ofstream(file_) << content;
        return accessuser_load(c_, file_.c_str());
    }
    accessuser_t *user(const char *name) {
        vbuf_t k;
        vbuf_init0(&k);
        vbuf_append(&k, name);
        auto *au = static_cast<accessuser_t *>(tree_getvalue(c_->auh->accessusers, &k));
        vbuf_freeptr(&k);
        return au;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::string dir_, file_;
};

TEST_F(Users, LineSettings) {
    ASSERT_EQ(load("# comment\n"
                   "alice secret USER,MAXSESSIONS=2 ROUTE=smsc1\n"
                   "\n"
                   "bob pw ADMIN ROUTEDLR=back DLR_DELAY=1.5\n"
                   "carol pw GUEST\n"),
              0);
    ASSERT_NE(user("alice"), nullptr);
    EXPECT_EQ(user("alice")->perms, 0x27);
    EXPECT_EQ(user("alice")->dlr_delay.tv_sec, -1);
    EXPECT_EQ(user("bob")->perms, 0xbffff);
    EXPECT_STREQ(user("bob")->routedlr, "back");
    EXPECT_EQ(user("bob")->dlr_delay.tv_sec, 1);
    EXPECT_EQ(user("bob")->dlr_delay.tv_usec, 500000);
    EXPECT_EQ(user("carol")->perms, 0x3);
    EXPECT_STREQ(user("alice")->route, "smsc1");
    EXPECT_EQ(user("alice")->maxsessions, 2);
}

TEST_F(Users, EveryKeywordSetsItsField) {
    ASSERT_EQ(load("dora pw MODE=RX ROUTESAT=satback FORCE_SOURCEADDR_IN=4711 ROUTING=r.txt "
                   "MIN_VP=10 MAX_VP=99x THROUGHPUT=5 THROUGHPUT_OUT=7 SATPOOL_CREATE=pool "
                   "CERT_FINGERPRINT=00112233445566778899aabbccddeeff00112233 "
                   "THROTTLE=slow CLIENTCONFIG=a=b INTERNAL\n"),
              0);
    accessuser_t *au = user("dora");
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->flags & ACCESSUSER_FLAG_RX, ACCESSUSER_FLAG_RX);
    EXPECT_STREQ(au->routesat, "satback");
    EXPECT_STREQ(au->forcesourceaddr, "4711");
    EXPECT_STREQ(au->routing, "r.txt");
    EXPECT_EQ(au->min_vp, 10);
    EXPECT_EQ(au->max_vp, 99);
    EXPECT_EQ(throttle_getspeed(au->throttle, THROTTLETYPE_RECEIVE), 5);
    EXPECT_EQ(throttle_getspeed(au->throttle, THROTTLETYPE_SEND), 7);
    EXPECT_STREQ(au->satpool_name, "pool");
    // No such pool, and no routing lists in this program: names only.
    EXPECT_EQ(au->satpool_create, nullptr);
    EXPECT_EQ(au->routelist, nullptr);
    EXPECT_STREQ(au->cert_fp, "00112233445566778899AABBCCDDEEFF00112233");
    EXPECT_STREQ(au->throttle_name, "slow");
    EXPECT_STREQ(au->clientconfig, "a=b");
    EXPECT_EQ(au->perms, 0xfffff);
    // Values that do not parse fail the line.
    for (const char *bad :
         {"MODE=TX", "CERT_FINGERPRINT=0011", "VALID_SOURCES=a|", "VALID_SOURCES=|a"}) {
        EXPECT_EQ(load(std::string("eve pw ") + bad + "\nfred pw\n"), -1) << bad;
        EXPECT_EQ(user("fred"), nullptr) << bad;
    }
}

TEST_F(Users, VerifyWarnsOfRoutesToNoConnector) {
    ASSERT_EQ(load("kay pw ROUTE=nosuch1 ROUTEDLR=nosuch2 ROUTESAT=nosuch3\n"
                   "lou pw ROUTE=" +
                   std::string(c_->name) + "\n"),
              0);
    std::string text;
    {
        log_lines capture;
        accessuser_verify(c_->auh);
        text = capture.stop();
    }
    EXPECT_NE(text.find("Route to undefined connector nosuch1 for user kay"), std::string::npos);
    EXPECT_NE(text.find("Route DLR to undefined connector nosuch2 for user kay"),
              std::string::npos);
    EXPECT_NE(text.find("Route SAT replies to undefined connector nosuch3 for user kay"),
              std::string::npos);
    EXPECT_EQ(text.find("for user lou"), std::string::npos);
}

// CERT_FINGERPRINT binds a user to its client certificate where the
// connection has one; a connection without TLS is not asked for it.
TEST_F(Users, CertificateFingerprint) {
    ASSERT_EQ(load("max pw CERT_FINGERPRINT=00112233445566778899AABBCCDDEEFF00112233\n"), 0);
    EXPECT_EQ(accessuser_cert_ok(user("max"), nullptr), 1);
    EXPECT_EQ(accessuser_cert_ok(user("max"), "00112233445566778899AABBCCDDEEFF00112233"), 1);
    EXPECT_EQ(accessuser_cert_ok(user("max"), "00112233445566778899AABBCCDDEEFF00112234"), 0);
}

TEST_F(Users, ValidSourcesKeepAListedSourceAndReplaceAnOther) {
    ASSERT_EQ(load("gus pw VALID_SOURCES=A|B\nhal pw\n"), 0);
    struct {
        const char *user, *given, *after;
    } cases[] = {{"gus", "B", "B"}, {"gus", "A", "A"}, {"gus", "C", "A"}, {"hal", "C", "C"}};
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, c.given);
        au_validate_source(user(c.user), &v);
        EXPECT_STREQ(vbuf_notnull(&v), c.after) << c.user << " " << c.given;
        vbuf_freeptr(&v);
    }
}

TEST_F(Users, CryptPasswordsAndTheReadablePasswordWarning) {
    // crypt("secret") with a SHA-512 salt.
    struct crypt_data data {};
    std::string hash = crypt_r("secret", "$6$saltsalt$", &data);
    std::string text;
    {
        log_lines capture;
        ASSERT_EQ(load("ida x CRYPT_PASSWORD=" + hash + "\n"), 0);
        text = capture.stop();
    }
    EXPECT_EQ(text.find("CRYPT_PASSWORD is stronger"), std::string::npos);
    EXPECT_EQ(accessuser_valid_password(user("ida"), "secret"), 1);
    // The crypt form is the only one used once set.
    EXPECT_EQ(accessuser_valid_password(user("ida"), "x"), 0);
    {
        log_lines capture;
        ASSERT_EQ(load("jan plain\nkim md5:5f4dcc3b5aa765d61d8327deb882cf99\n"), 0);
        text = capture.stop();
    }
    size_t first = text.find("CRYPT_PASSWORD is stronger");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("CRYPT_PASSWORD is stronger", first + 1), std::string::npos);
}

TEST_F(Users, ReadingStopsAtTheFirstBadLine) {
    struct Case {
        const char *what, *line;
    } cases[] = {
        {"one word", "lonely\n"},
        {"unknown keyword", "dave pw FOO=1\n"},
        {"missing value", "dave pw ROUTEDLR\n"},
        {"empty value", "dave pw ROUTEDLR=\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load(std::string("alice secret\n") + c.line + "erin pw\n"), -1) << c.what;
        EXPECT_NE(user("alice"), nullptr) << c.what;
        EXPECT_EQ(user("erin"), nullptr) << c.what;
    }
    EXPECT_EQ(accessuser_load(c_, (dir_ + "/missing").c_str()), -1);
}

// A running connector's file that fails (on a line, or not read at all)
// leaves the users it had, whoever they were; a file that reads is taken.
// A connector that checked nobody takes the users before the line, as a
// start does: keeping it would let anyone in.
TEST_F(Users, ARefreshKeepsTheUsersItHadWhenTheFileFails) {
    auto reload = [&](const std::string &content) {
        std::ofstream(file_) << content;
        return accessuser_reload_users(c_, file_.c_str());
    };
    auto logs_in = [&](const char *name, const char *password) {
        const bool ok = accessuser_login(cc_, name, password) == 0 && cc_get_au(cc_) != nullptr;
        connector_logout(cc_);
        return ok;
    };
    ASSERT_EQ(reload("first pw1\nbad pw FOO=1\nlater pw2\n"), -1);
    EXPECT_TRUE(logs_in("first", "pw1"));
    EXPECT_FALSE(logs_in("later", "pw2"));
    ASSERT_EQ(reload("first pw1\nlater pw2\n"), 0);
    EXPECT_TRUE(logs_in("later", "pw2"));
    struct {
        const char *what, *content;
    } failing[] = {
        {"unknown keyword", "first pw1\nbad pw FOO=1\nnew pw3\n"},
        {"one word", "first other\nlonely\n"},
        {"no file", nullptr},
    };
    for (const auto &f : failing) {
        SCOPED_TRACE(f.what);
        if (f.content != nullptr)
            EXPECT_EQ(reload(f.content), -1);
        else
            EXPECT_EQ(accessuser_reload_users(c_, (dir_ + "/missing").c_str()), -1);
        EXPECT_TRUE(logs_in("first", "pw1"));
        EXPECT_TRUE(logs_in("later", "pw2"));
        EXPECT_FALSE(logs_in("new", "pw3"));
        EXPECT_FALSE(logs_in("first", "other"));
    }
    // A start reads the users above the line.
    EXPECT_EQ(load("first pw1\nbad pw FOO=1\nlater pw2\n"), -1);
    EXPECT_TRUE(logs_in("first", "pw1"));
    EXPECT_FALSE(logs_in("later", "pw2"));
}

// A NUL in a name or password would cut it short of what the line says: the
// line is refused and nothing of it stays loaded (it leaked before).
TEST_F(Users, ANulInANameOrPasswordRefusesTheLine) {
    for (const std::string &bad :
         {std::string("\0\0ce secret\n", 12), std::string("bob pa\0ss\n", 10)}) {
        EXPECT_EQ(load("alice secret\n" + bad + "erin pw\n"), -1);
        EXPECT_NE(user("alice"), nullptr);
        EXPECT_EQ(user("erin"), nullptr);
        EXPECT_EQ(user(""), nullptr);
    }
}

TEST_F(Users, Md5Passwords) {
    // md5("password") in both cases, the prefix in any case.
    ASSERT_EQ(load("lower md5:5f4dcc3b5aa765d61d8327deb882cf99\n"
                   "upper MD5:5F4DCC3B5AA765D61D8327DEB882CF99\n"),
              0);
    EXPECT_EQ(user("lower")->flags & ACCESSUSER_FLAG_MD5, ACCESSUSER_FLAG_MD5);
    EXPECT_EQ(accessuser_valid_password(user("lower"), "password"), 1);
    EXPECT_EQ(accessuser_valid_password(user("upper"), "password"), 1);
    EXPECT_EQ(accessuser_valid_password(user("upper"), "5F4DCC3B5AA765D61D8327DEB882CF99"), 0);
}

// A protocol whose login field holds six characters: the stored password
// matches as far as a client can send it, and only that far.
TEST_F(Users, LoginOverAWireThatCutsThePassword) {
    ASSERT_EQ(load("long secret99\nshort abc\nhashed md5:5f4dcc3b5aa765d61d8327deb882cf99\n"), 0);
    struct Case {
        const char *user, *given;
        int result;
    } cases[] = {
        {"long", "secret", 0},  {"long", "secret99", 3}, {"long", "secre", 3},
        {"long", "secreT", 3},  {"short", "abc", 0},     {"short", "ab", 3},
        {"short", "abc   ", 3}, {"hashed", "passwo", 3}, {"hashed", "password", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(accessuser_login_wire(cc_, c.user, c.given, 6), c.result)
            << c.user << " " << c.given;
        connector_logout(cc_);
    }
    // Without the limit the whole password is wanted.
    EXPECT_EQ(accessuser_login(cc_, "long", "secret"), 3);
}

TEST_F(Users, LoginResultsAndSessions) {
    ASSERT_EQ(load("alice secret\n"), 0);
    EXPECT_EQ(accessuser_login(cc_, "alice", "wrong"), 3);
    EXPECT_EQ(cc_get_au(cc_), nullptr);
    EXPECT_EQ(accessuser_login(cc_, "nobody", "secret"), 3);
    EXPECT_EQ(accessuser_login(cc_, "Alice", "secret"), 3);  // names are case-sensitive
    EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
    accessuser_t *au = cc_get_au(cc_);
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->sessions, 1);
    EXPECT_STREQ(cc_->username, "alice");
    EXPECT_EQ(cc_getstate(cc_), ZUVTHREADSTATE_BOUND);
    // A second login on the instance logs the first user out.
    EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
    EXPECT_EQ(au->sessions, 1);
    connector_logout(cc_);
    EXPECT_EQ(au->sessions, 0);
    EXPECT_EQ(cc_->username, nullptr);
}

TEST_F(Users, MaxSessionsRefusesTheSessionOverTheLimit) {
    ASSERT_EQ(load("alice secret USER,MAXSESSIONS=2 ROUTE=smsc1\n"), 0);
    EXPECT_EQ(user("alice")->maxsessions, 2);
    EXPECT_EQ(user("alice")->perms, ACCESSUSER_PERMS_USER);
    connectorchild_t *b = connectorchild_create(c_, 1);
    connectorchild_t *c = connectorchild_create(c_, 2);
    ASSERT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
    ASSERT_EQ(accessuser_login(b, "alice", "secret"), 0);
    std::string text;
    {
        log_lines capture;
        EXPECT_EQ(accessuser_login(c, "alice", "secret"), 10);
        text = capture.stop();
    }
    EXPECT_NE(text.find("Already have 2 sessions for user alice"), std::string::npos) << text;
    EXPECT_EQ(cc_get_au(c), nullptr);
    EXPECT_EQ(user("alice")->sessions, 2);
    connector_logout(b);
    EXPECT_EQ(accessuser_login(c, "alice", "secret"), 0);
    for (auto *x : {b, c}) {
        connector_logout(x);
        connectorchild_destroy(x);
    }
    for (const char *bad :
         {"MAXSESSIONS=x", "MAXSESSIONS=2x", "MAXSESSIONS=-1", "MAXSESSIONS=99999999999"})
        EXPECT_EQ(load(std::string("bob pw ") + bad + "\n"), -1) << bad;
}

// Two logins racing for the last place: exactly one gets it.
TEST_F(Users, MaxSessionsHoldsUnderConcurrentLogins) {
    ASSERT_EQ(load("alice secret MAXSESSIONS=1\n"), 0);
    std::vector<connectorchild_t *> ccs;
    for (int i = 1; i <= 8; i++) ccs.push_back(connectorchild_create(c_, i));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (auto *x : ccs)
        threads.emplace_back([x, &ok] {
            if (accessuser_login(x, "alice", "secret") == 0) ok++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(user("alice")->sessions, 1);
    for (auto *x : ccs) {
        connector_logout(x);
        connectorchild_destroy(x);
    }
}

// AUTHIP logs a connection in by its address: an entry with a port only
// from that port, one without from any; a key two users claim from nobody.
TEST_F(Users, AuthipLogsInByAddressAndPort) {
    ASSERT_EQ(load("alice a AUTHIP=10.0.0.5:2775;10.0.0.6\n"
                   "bob b AUTHIP=[::1]:40000;fe80::1\n"),
              0);
    struct {
        const char *ip, *port, *user;
    } cases[] = {
        {"10.0.0.5", "2775", "alice"},  {"10.0.0.5", "2776", nullptr}, {"10.0.0.6", "1", "alice"},
        {"10.0.0.6", "65535", "alice"}, {"10.0.0.7", "2775", nullptr}, {"::1", "40000", "bob"},
        {"::1", "40001", nullptr},      {"fe80::1", "9", "bob"},
    };
    for (const auto &c : cases) {
        connectorchild_t *x = connectorchild_create(c_, 1);
        mutex_lock(x->userlock);
        x->remoteip = strdup(c.ip);
        x->remoteport = strdup(c.port);
        mutex_unlock(x->userlock);
        access_autologin(x);
        accessuser_t *au = cc_get_au(x);
        if (c.user == nullptr) {
            EXPECT_EQ(au, nullptr) << c.ip << " " << c.port;
        } else {
            ASSERT_NE(au, nullptr) << c.ip << " " << c.port;
            EXPECT_STREQ(au->user, c.user);
            EXPECT_EQ(cc_getstate(x), ZUVTHREADSTATE_BOUND);
        }
        connector_logout(x);
        connectorchild_destroy(x);
    }
    EXPECT_EQ(user("alice")->sessions, 0);
    // A key claimed twice fails the second line and logs in nobody.
    std::string text;
    {
        log_lines capture;
        EXPECT_EQ(load("alice a AUTHIP=10.0.0.5\nbob b AUTHIP=10.0.0.5\n"), -1);
        text = capture.stop();
    }
    EXPECT_NE(text.find("duplicate AUTHIP value 10.0.0.5 for user bob"), std::string::npos);
    EXPECT_NE(text.find("the first user with IP:port 10.0.0.5 is alice"), std::string::npos);
    EXPECT_EQ(accessuserholder_autologin(c_->auh, "10.0.0.5", 0), nullptr);
    // Items that do not parse are skipped with a warning; the user stays.
    EXPECT_EQ(load("carol c AUTHIP=10.0.0.9:x;[::2;10.0.0.8:70000;10.0.0.10\n"), 0);
    EXPECT_EQ(accessuserholder_autologin(c_->auh, "10.0.0.9", 0), nullptr);
    accessuser_t *carol = accessuserholder_autologin(c_->auh, "10.0.0.10", 5);
    ASSERT_NE(carol, nullptr);
    accessuserholder_release(c_->auh, carol, "t");
}

// A name given twice: the later line replaces the record, and the address
// the earlier one claimed no longer leads to it (it was freed).
TEST_F(Users, RepeatedNameDropsTheAddressesOfTheReplacedRecord) {
    ASSERT_EQ(load("alice a AUTHIP=10.0.0.5\nalice b\ncarol c AUTHIP=10.0.0.6\n"), 0);
    EXPECT_EQ(accessuserholder_autologin(c_->auh, "10.0.0.5", 0), nullptr);
    // Claiming the address again finds no earlier owner to name.
    EXPECT_EQ(load("alice a AUTHIP=10.0.0.5\nalice b\ncarol c AUTHIP=10.0.0.5\n"), 0);
    accessuser_t *carol = accessuserholder_autologin(c_->auh, "10.0.0.5", 0);
    ASSERT_NE(carol, nullptr);
    EXPECT_STREQ(carol->user, "carol");
    accessuserholder_release(c_->auh, carol, "t");
}

TEST_F(Users, ConnectorWithoutUsersChecksNobody) {
    EXPECT_EQ(accessuser_login(cc_, "anyone", "x"), 0);
    EXPECT_EQ(cc_get_au(cc_), nullptr);
    ASSERT_EQ(load("alice secret\n"), 0);
    ASSERT_EQ(accessuser_load(c_, nullptr), 0);  // the section no longer names a file
    EXPECT_EQ(accessuser_login(cc_, "alice", "wrong"), 0);
    EXPECT_EQ(cc_get_au(cc_), nullptr);
    // A file given to it later that fails on a line checks the users above.
    std::ofstream(file_) << "alice secret\nbad pw FOO=1\n";
    EXPECT_EQ(accessuser_reload_users(c_, file_.c_str()), -1);
    EXPECT_EQ(accessuser_login(cc_, "alice", "wrong"), ACCESS_LOGIN_INVALID);
    EXPECT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
}

TEST_F(Users, RetiredUserLivesForItsSessions) {
    ASSERT_EQ(load("alice secret ADMIN\n"), 0);
    ASSERT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
    accessuser_t *old = cc_get_au(cc_);
    // Reloaded with her rights taken away while alice has a session: her
    // record is retired and keeps that session as it was; a new login gets
    // the record read last, with its rights.
    ASSERT_EQ(load("alice secret\n"), 0);
    EXPECT_NE(user("alice"), old);
    connectorchild_t *other = connectorchild_create(c_, 1);
    ASSERT_EQ(accessuser_login(other, "alice", "secret"), 0);
    EXPECT_EQ(cc_get_au(other), user("alice"));
    EXPECT_EQ(cc_get_au(other)->perms, ACCESSUSER_PERMS_USER);
    EXPECT_EQ(cc_get_au(cc_), old);
    EXPECT_EQ(old->perms, ACCESSUSER_PERMS_ADMIN);
    EXPECT_EQ(old->sessions, 1);
    EXPECT_EQ(user("alice")->sessions, 1);
    connector_logout(other);
    connectorchild_destroy(other);
    EXPECT_EQ(user("alice")->sessions, 0);
    EXPECT_EQ(pbuf_size(c_->auh->deadusers), 1);
    connector_logout(cc_);  // the last session frees the retired record
    EXPECT_EQ(pbuf_size(c_->auh->deadusers), 0);
}

// MAXSESSIONS of the record read last bounds the sessions of the name on
// every record: those opened before reloads count with the new ones, and a
// place freed on a retired record is taken by a new login.
TEST_F(Users, SessionLimitCountsRetiredSessions) {
    ASSERT_EQ(load("alice secret MAXSESSIONS=3\n"), 0);
    std::vector<connectorchild_t *> xs;
    for (int i = 1; i <= 4; i++) xs.push_back(connectorchild_create(c_, i));
    ASSERT_EQ(accessuser_login(xs[0], "alice", "secret"), 0);
    ASSERT_EQ(load("alice secret MAXSESSIONS=3\n"), 0);
    ASSERT_EQ(accessuser_login(xs[1], "alice", "secret"), 0);
    ASSERT_EQ(load("alice secret MAXSESSIONS=3\n"), 0);  // two retired records now
    ASSERT_EQ(pbuf_size(c_->auh->deadusers), 2);
    EXPECT_EQ(accessuser_login(xs[2], "alice", "secret"), ACCESS_LOGIN_OK);
    EXPECT_EQ(cc_get_au(xs[2]), user("alice"));
    EXPECT_EQ(accessuser_login(xs[3], "alice", "secret"), ACCESS_LOGIN_DENIED);
    // Through the address a user's AUTHIP names as well.
    ASSERT_EQ(load("alice secret MAXSESSIONS=3 AUTHIP=10.0.0.5\n"), 0);
    EXPECT_EQ(accessuserholder_autologin(c_->auh, "10.0.0.5", 0), nullptr);
    connector_logout(xs[0]);  // a retired session ends: its place is free
    EXPECT_EQ(accessuser_login(xs[3], "alice", "secret"), ACCESS_LOGIN_OK);
    EXPECT_EQ(cc_get_au(xs[3]), user("alice"));
    EXPECT_EQ(accessuser_login(xs[0], "alice", "secret"), ACCESS_LOGIN_DENIED);
    // A lower limit read last holds the name under it until enough end.
    ASSERT_EQ(load("alice secret MAXSESSIONS=1 AUTHIP=10.0.0.5\n"), 0);
    connector_logout(xs[1]);
    connector_logout(xs[2]);
    EXPECT_EQ(accessuser_login(xs[0], "alice", "secret"), ACCESS_LOGIN_DENIED);
    connector_logout(xs[3]);
    EXPECT_EQ(accessuser_login(xs[0], "alice", "secret"), ACCESS_LOGIN_OK);
    accessuser_t *au = accessuserholder_autologin(c_->auh, "10.0.0.5", 0);
    EXPECT_EQ(au, nullptr);
    if (au != nullptr) accessuserholder_release(c_->auh, au, "t");
    for (auto *x : xs) {
        connector_logout(x);
        connectorchild_destroy(x);
    }
    EXPECT_EQ(pbuf_size(c_->auh->deadusers), 0);
}

// A login carried by an instance for later requests without a password
// (the HTTP API's) stands across reloads that keep its user's password, and
// ends with a reload that removes the user or changes the password, with
// one line that says which.
TEST_F(Users, CarriedLoginEndsWithRemovalOrNewPassword) {
    struct {
        const char *after;
        const char *why;  // null: the login stands
    } rows[] = {
        {"alice secret\n", nullptr},
        {"alice secret ADMIN ROUTE=x\n", nullptr},
        {"bob secret\n", "user removed"},
        {"alice other\n", "new password"},
        {"alice md5:5ebe2294ecd0e0f08eab7690d2a6ee69\n", "new password"},  // md5 of "secret"
    };
    for (const auto &row : rows) {
        ASSERT_EQ(load("alice secret\n"), 0);
        ASSERT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
        EXPECT_EQ(accessuser_login_stands(cc_), 1);
        ASSERT_EQ(load(row.after), 0);
        log_lines log;
        EXPECT_EQ(accessuser_login_stands(cc_), row.why == nullptr ? 1 : 0) << row.after;
        const std::string text = log.stop();
        if (row.why == nullptr)
            EXPECT_EQ(text.find("carried login"), std::string::npos) << text;
        else
            EXPECT_NE(
                text.find(std::string("INFO     accessuser_login_stands: carried login of user "
                                      "`alice' on connector ") +
                          c_->name + " ended by a reload: " + row.why + "\n"),
                std::string::npos)
                << text;
        connector_logout(cc_);
    }
    EXPECT_EQ(accessuser_login_stands(cc_), 1);  // nobody logged in: nothing to end
}

// After a reload only the users read last let anyone in: a removed user is
// refused and a changed password takes over at once, while the sessions
// open before go on. A login that passes gets the record read last.
TEST_F(Users, ReloadedUsersAloneDecideNewLogins) {
    ASSERT_EQ(load("alice secret\nbob bobpw\n"), 0);
    connectorchild_t *b = connectorchild_create(c_, 1);
    connectorchild_t *n = connectorchild_create(c_, 2);
    ASSERT_EQ(accessuser_login(cc_, "alice", "secret"), 0);
    ASSERT_EQ(accessuser_login(b, "bob", "bobpw"), 0);
    accessuser_t *old_alice = cc_get_au(cc_);
    accessuser_t *old_bob = cc_get_au(b);
    ASSERT_EQ(load("bob newpw\n"), 0);  // alice removed, bob's password changed
    struct {
        const char *user, *password;
        int result;
    } rows[] = {
        {"alice", "secret", ACCESS_LOGIN_INVALID},
        {"bob", "bobpw", ACCESS_LOGIN_INVALID},
        {"bob", "newpw", ACCESS_LOGIN_OK},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(accessuser_login(n, row.user, row.password), row.result)
            << row.user << " " << row.password;
        if (row.result == ACCESS_LOGIN_OK) {
            EXPECT_EQ(cc_get_au(n), user("bob"));
        }
        connector_logout(n);
    }
    // The live sessions are as they were; the cached password of one is
    // checked against the file read last, as a new login would be.
    EXPECT_EQ(cc_get_au(cc_), old_alice);
    EXPECT_EQ(old_alice->sessions, 1);
    EXPECT_EQ(old_bob->sessions, 1);
    EXPECT_EQ(accessuser_recheck(b, "bobpw"), ACCESS_LOGIN_INVALID);
    EXPECT_EQ(accessuser_recheck(b, "newpw"), ACCESS_LOGIN_OK);
    EXPECT_EQ(accessuser_recheck(cc_, "secret"), ACCESS_LOGIN_INVALID);
    // alice comes back with a new password while her old session lives:
    // only the new one logs in, on the record read last.
    ASSERT_EQ(load("alice fresh\nbob newpw\n"), 0);
    EXPECT_EQ(accessuser_login(n, "alice", "secret"), ACCESS_LOGIN_INVALID);
    ASSERT_EQ(accessuser_login(n, "alice", "fresh"), ACCESS_LOGIN_OK);
    EXPECT_EQ(cc_get_au(n), user("alice"));
    EXPECT_EQ(old_alice->sessions, 1);
    EXPECT_EQ(accessuser_recheck(n, "fresh"), ACCESS_LOGIN_OK);
    // Once the retired records' sessions end, they are freed.
    for (auto *x : {cc_, b, n}) connector_logout(x);
    EXPECT_EQ(pbuf_size(c_->auh->deadusers), 0);
    ASSERT_EQ(accessuser_login(n, "bob", "newpw"), ACCESS_LOGIN_OK);
    EXPECT_EQ(cc_get_au(n), user("bob"));
    EXPECT_EQ(user("bob")->sessions, 1);
    for (auto *x : {b, n}) {
        connector_logout(x);
        connectorchild_destroy(x);
    }
}

// Logins beside reloads that retire the record they count on, and whose
// last session ends meanwhile: the right password always passes, a removed
// user never does, and every session is released from the record it was
// counted on (all retired records go with the last session).
TEST_F(Users, LoginsJoinAndLeaveRetiredRecordsBesideReloads) {
    ASSERT_EQ(load("alice secret\nbob bobpw\n"), 0);
    connectorchild_t *kept = connectorchild_create(c_, 1);
    ASSERT_EQ(accessuser_login(kept, "bob", "bobpw"), 0);
    ASSERT_EQ(load("alice secret\n"), 0);  // bob removed, his session lives on
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        connectorchild_t *r = connectorchild_create(c_, 2);
        for (int i = 0; i < 300; i++) {
            accessuser_login(r, "alice", "secret");
            accessuser_load(c_, file_.c_str());
            connector_logout(r);  // may end a retired record's last session
        }
        connectorchild_destroy(r);
        done = true;
    });
    connectorchild_t *x = connectorchild_create(c_, 3);
    int tries = 0, refused = 0, removed_in = 0;
    while (!done.load()) {
        tries++;
        if (accessuser_login(cc_, "alice", "secret") != ACCESS_LOGIN_OK) refused++;
        if (accessuser_login(x, "bob", "bobpw") == ACCESS_LOGIN_OK) removed_in++;
        connector_logout(x);
        connector_logout(cc_);
    }
    reloader.join();
    EXPECT_GT(tries, 0);
    EXPECT_EQ(refused, 0) << "of " << tries;
    EXPECT_EQ(removed_in, 0) << "of " << tries;
    connector_logout(kept);
    connectorchild_destroy(kept);
    connectorchild_destroy(x);
    EXPECT_EQ(pbuf_size(c_->auh->deadusers), 0);
    EXPECT_EQ(user("alice")->sessions, 0);
}

// A reload puts the new users in place in one step: logins beside it meet
// the old users or the new ones, never an empty table (the right password
// refused) nor one not yet marked as checked (any password taken).
TEST_F(Users, LoginsBesideAReloadMeetOneTableOrTheOther) {
    ASSERT_EQ(load("alice secret\nbob other\n"), 0);
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; i < 500; i++) accessuser_load(c_, file_.c_str());
        done = true;
    });
    connectorchild_t *other = connectorchild_create(c_, 1);
    int tries = 0, refused = 0, taken = 0;
    while (!done.load()) {
        tries++;
        if (accessuser_login(cc_, "alice", "secret") != ACCESS_LOGIN_OK) refused++;
        connector_logout(cc_);
        if (accessuser_login(other, "alice", "wrong") == ACCESS_LOGIN_OK) taken++;
        connector_logout(other);
    }
    reloader.join();
    connectorchild_destroy(other);
    EXPECT_GT(tries, 0);
    EXPECT_EQ(refused, 0) << "of " << tries;
    EXPECT_EQ(taken, 0) << "of " << tries;
}

TEST_F(Users, PasswordsStayOutOfTheLog) {
    std::string text;
    {
        log_lines capture;
        ASSERT_EQ(load("alice T0p$ecret\n"), 0);
        accessuser_login(cc_, "alice", "T0p$ecret");
        accessuser_login(cc_, "alice", "Wr0ngPass");
        EXPECT_EQ(load("bob B0bSecret9 NOSUCH=1\n"), -1);
        text = capture.stop();
    }
    EXPECT_EQ(text.find("T0p$ecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("Wr0ngPass"), std::string::npos) << text;
    EXPECT_EQ(text.find("B0bSecret9"), std::string::npos) << text;
    EXPECT_NE(text.find("bob *** NOSUCH=1"), std::string::npos) << text;
    EXPECT_NE(text.find("LOGIN"), std::string::npos) << text;
}

// A password as short as one letter hides only itself: the name, the
// function and the peer on the same line stay as they are.
TEST_F(Users, AShortPasswordIsMaskedWhereItStands) {
    std::string text;
    {
        log_lines capture;
        ASSERT_EQ(load("alice l\n"), 0);
        EXPECT_EQ(accessuser_login(cc_, "alice", "l"), ACCESS_LOGIN_OK);
        connector_logout(cc_);
        text = capture.stop();
    }
    EXPECT_NE(text.find("accessuser_load"), std::string::npos) << text;
    EXPECT_NE(text.find("user=alice, password=***,"), std::string::npos) << text;
    EXPECT_NE(text.find("accessuser_login2"), std::string::npos) << text;
    EXPECT_NE(text.find("username `alice' password `***'"), std::string::npos) << text;
    EXPECT_EQ(text.find("a***ice"), std::string::npos) << text;
}

// A CRYPT_PASSWORD hash serves a guess made elsewhere as well as the
// password: a refused row quotes it as "***" in the log and on standard
// error, as it quotes the password field, and so does the line read at DEBUG.
TEST_F(Users, HashesOfARefusedRowStayOutOfTheLog) {
    const std::string hash = "$6$saltsalt$HashValue4713";
    const struct {
        std::string row, shown;
    } cases[] = {
        {"carol - CRYPT_PASSWORD=" + hash + " NOPE", "carol *** CRYPT_PASSWORD=*** NOPE"},
        {"carol - NOPE,CRYPT_PASSWORD=" + hash, "carol *** NOPE,CRYPT_PASSWORD=***"},
        {"carol - ADMIN crypt_password=" + hash, "carol *** ADMIN crypt_password=***"},
    };
    for (const auto &c : cases) {
        std::string text, err;
        {
            log_lines capture;
            testing::internal::CaptureStderr();
            EXPECT_EQ(load("alice secret\n" + c.row + "\n"), -1) << c.row;
            err = testing::internal::GetCapturedStderr();
            text = capture.stop();
        }
        for (const std::string *t : {&text, &err}) {
            EXPECT_EQ(t->find("HashValue4713"), std::string::npos) << *t;
            EXPECT_NE(t->find("Parse failed on row 2"), std::string::npos) << *t;
            EXPECT_NE(t->find("`" + c.shown + "'"), std::string::npos) << *t;
        }
        EXPECT_NE(text.find("extra=" + c.shown.substr(10)), std::string::npos) << text;
    }
}

}  // namespace
