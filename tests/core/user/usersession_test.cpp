// Per-user sessions: the login binding of an instance and the per-connector
// counts of a user's sessions by remote address that let the queue offer a
// message to the user's session from another address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/user/usersession.h"
#include "foundation/lock.h"
#include "policy/accesstype.h"
#include "core/support/conntest.h"

namespace {

constexpr int IN = CONNECTOR_TYPE_INCOMING;
constexpr int OUT = CONNECTOR_TYPE_OUTGOING;

int unique_no = 0;
std::string unique(const char *base) {
    return std::string(base) + "_" + std::to_string(++unique_no);
}

// A user record as the access layer hands it over.
struct User {
    accessuser_t au{};
    explicit User(const char *name, int sessions = 1) {
        au.user = xstrdup(name);
        au.sessions = sessions;
        au.lock = mutex_create();
    }
    ~User() {
        free(au.user);
        mutex_destroy(au.lock);
    }
    int sessions() {
        mutex_lock(au.lock);
        int n = au.sessions;
        mutex_unlock(au.lock);
        return n;
    }
};

// An instance from ip (null: unknown) with user logged in.
connectorchild_t *login(connector_t *c, User &u, const char *ip) {
    connectorchild_t *cc = connector_createchild(c);
    mutex_lock(cc->userlock);
    cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
    mutex_unlock(cc->userlock);
    connector_set_au(cc, &u.au);
    return cc;
}

std::vector<std::string> others(connectorchild_t *cc) {
    pbuf_t *list = pbuf_create(2, 0, free);
    cc_get_other_ips(cc, list);
    std::vector<std::string> r;
    for (int i = 0; i < pbuf_size(list); i++)
        r.emplace_back(static_cast<char *>(pbuf_getat(list, i)));
    pbuf_free(list);
    std::sort(r.begin(), r.end());
    return r;
}

using ips = std::vector<std::string>;

TEST(UserSessions, OtherAddressesOfferedWhileTheyHaveSessions) {
    connector_t *c = test_connector(unique("us_other"), IN, 0);
    User u("U");
    connectorchild_t *a1 = login(c, u, "10.0.0.1");
    connectorchild_t *a2 = login(c, u, "10.0.0.1");
    connectorchild_t *b = login(c, u, "10.0.0.2");
    connectorchild_t *d = login(c, u, "10.0.0.3");
    for (auto *cc : {a1, a2, b}) cc_add_session(cc);
    EXPECT_EQ(others(a1), (ips{"10.0.0.2"}));
    EXPECT_EQ(others(b), (ips{"10.0.0.1"}));
    // d's address was never counted: it has no session to offer.
    EXPECT_EQ(others(d), (ips{"10.0.0.1", "10.0.0.2"}));
    cc_remove_session(b);
    EXPECT_EQ(others(a1), ips{});
    cc_remove_session(a1);
    EXPECT_EQ(others(b), (ips{"10.0.0.1"}));  // a2 is still there
    cc_remove_session(a2);
    EXPECT_EQ(others(b), ips{});
}

// The list an instance keeps between takes follows its own address too: a
// new connection of the instance from another address sees that one as its
// own, though no session was counted or ended meanwhile.
TEST(UserSessions, OtherAddressesFollowTheInstancesOwnAddress) {
    connector_t *c = test_connector(unique("us_moved"), IN, 0);
    User u("U", 2);
    connectorchild_t *a = login(c, u, "10.0.0.1");
    connectorchild_t *b = login(c, u, "10.0.0.2");
    cc_add_session(a);
    cc_add_session(b);
    EXPECT_EQ(others(a), (ips{"10.0.0.2"}));
    EXPECT_EQ(others(a), (ips{"10.0.0.2"}));  // the kept list, as it was
    mutex_lock(a->userlock);
    free(a->remoteip);
    a->remoteip = xstrdup("10.0.0.2");
    mutex_unlock(a->userlock);
    EXPECT_EQ(others(a), (ips{"10.0.0.1"}));
}

TEST(UserSessions, AnotherUsersSessionsAreNeverOffered) {
    connector_t *c = test_connector(unique("us_users"), IN, 0);
    User u("U"), v("V");
    connectorchild_t *mine = login(c, u, "10.0.0.1");
    connectorchild_t *theirs = login(c, v, "10.0.0.2");
    cc_add_session(mine);
    cc_add_session(theirs);
    EXPECT_EQ(others(mine), ips{});
    EXPECT_EQ(others(theirs), ips{});
}

// A session is counted down under the key it was counted with, once: a
// second count-down, or one of a session never counted, must not take away
// another live session of the same user and address.
TEST(UserSessions, CountDownOnlyWhatWasCounted) {
    connector_t *c = test_connector(unique("us_twice"), IN, 0);
    User u("U");
    connectorchild_t *a1 = login(c, u, "10.0.0.1");
    connectorchild_t *a2 = login(c, u, "10.0.0.1");
    connectorchild_t *never = login(c, u, "10.0.0.1");
    connectorchild_t *b = login(c, u, "10.0.0.2");
    cc_add_session(a1);
    cc_add_session(a2);
    cc_add_session(a2);  // counted once
    cc_add_session(b);
    cc_remove_session(never);
    cc_remove_session(a1);
    cc_remove_session(a1);
    EXPECT_EQ(others(b), (ips{"10.0.0.1"}));
    cc_remove_session(a2);
    EXPECT_EQ(others(b), ips{});
    mutex_lock(c->sessions_lock);
    vornuser_sessions_t *s = vornuser_sessions_lookup(b);
    vornuser_ips_t *e = vornuser_ips_lookup(s, "10.0.0.1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 0);  // never below 0
    EXPECT_EQ(vornuser_ips_lookup(s, nullptr), nullptr);
    mutex_unlock(c->sessions_lock);
}

// The session layer may log the user out before it counts the session
// down; the count must still fall, or the address is offered forever.
TEST(UserSessions, LogoutBeforeCountDownStillCountsDown) {
    connector_t *c = test_connector(unique("us_logout"), IN, 0);
    User u("U", 2);
    connectorchild_t *a = login(c, u, "10.0.0.1");
    connectorchild_t *b = login(c, u, "10.0.0.2");
    cc_add_session(a);
    cc_add_session(b);
    connector_logout(a);
    cc_remove_session(a);
    EXPECT_EQ(others(b), ips{});
}

TEST(UserSessions, SessionWithoutAddressIsNotCounted) {
    connector_t *c = test_connector(unique("us_noip"), IN, 0);
    User u("U");
    connectorchild_t *noip = login(c, u, nullptr);
    connectorchild_t *b = login(c, u, "10.0.0.2");
    cc_add_session(noip);
    cc_add_session(b);
    EXPECT_EQ(others(noip), ips{});  // nothing without an own address
    EXPECT_EQ(others(b), ips{});
    mutex_lock(c->sessions_lock);
    EXPECT_EQ(vornuser_ips_lookup_or_create(noip, 1), nullptr);
    mutex_unlock(c->sessions_lock);
}

TEST(UserSessions, NobodyLoggedInCountsNothing) {
    connector_t *c = test_connector(unique("us_nobody"), IN, 0);
    connectorchild_t *cc = connector_createchild(c);
    mutex_lock(cc->userlock);
    cc->remoteip = xstrdup("10.0.0.1");
    mutex_unlock(cc->userlock);
    cc_add_session(cc);
    mutex_lock(cc->userlock);
    EXPECT_EQ(cc->counted_user, nullptr);
    mutex_unlock(cc->userlock);
}

TEST(UserSessions, LoginBindsAndLogoutReleases) {
    connector_t *c = test_connector(unique("us_bind"), IN, 0);
    User u("alice", 1);
    log_lines log;
    connectorchild_t *cc = login(c, u, "10.0.0.1");
    vbuf_t name;
    vbuf_init0(&name);
    connector_get_username(cc, &name);
    EXPECT_STREQ(vbuf_tostring(&name), "alice");
    connector_logout(cc);
    EXPECT_EQ(u.sessions(), 0);
    connector_get_username(cc, &name);
    EXPECT_EQ(vbuf_length(&name), 0);
    connector_logout(cc);  // nobody bound: nothing released
    EXPECT_EQ(u.sessions(), 0);
    vbuf_freeptr(&name);
    std::string text = log.stop();
    EXPECT_NE(text.find("connector_set_au: " + std::string(cc->nameno) + " done"),
              std::string::npos)
        << text;
}

TEST(UserSessions, UserNameOnlyOnIncomingConnectors) {
    connector_t *c = test_connector(unique("us_out"), OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    connector_set_username(cc, "bob");
    vbuf_t name;
    vbuf_init0(&name);
    vbuf_append(&name, "stale");
    connector_get_username(cc, &name);
    EXPECT_EQ(vbuf_length(&name), 0);
    vbuf_freeptr(&name);
    connector_set_username(cc, nullptr);
    mutex_lock(cc->userlock);
    EXPECT_EQ(cc->username, nullptr);
    mutex_unlock(cc->userlock);
}

TEST(UserSessions, XauthBasic) {
    struct {
        const char *xauth;
        int want;
    } cases[] = {{nullptr, 0}, {"", 1},         {"basic", 1}, {"BASIC", 1},
                 {"Basic", 1}, {"CRAM-MD5", 0}, {"basicx", 0}};
    for (const auto &k : cases) {
        connector_t *c = test_connector(unique("us_xauth"), IN, 0, [&k](connector_settings_t *d) {
            if (k.xauth != nullptr) d->xauth = xstrdup(k.xauth);
        });
        EXPECT_EQ(connector_uses_xauth(c), k.want) << (k.xauth ? k.xauth : "(absent)");
    }
    EXPECT_EQ(connector_uses_xauth(nullptr), 0);
}

// Sessions come and go on many instances while the queue asks for other
// addresses: the counts end at 0 and no address is offered.
TEST(UserSessions, ConcurrentSessionsSettleAtZero) {
    connector_t *c = test_connector(unique("us_threads"), IN, 0);
    User u("U", 1000);
    std::vector<connectorchild_t *> ccs;
    for (int i = 0; i < 8; i++) {
        std::string ip = "10.0.0." + std::to_string(i % 3);
        ccs.push_back(login(c, u, ip.c_str()));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto *cc : ccs) {
        threads.emplace_back([cc, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < 500; n++) {
                cc_add_session(cc);
                pbuf_t *list = pbuf_create(2, 0, free);
                cc_get_other_ips(cc, list);
                pbuf_free(list);
                cc_remove_session(cc);
            }
        });
    }
    go = true;
    for (auto &t : threads) t.join();
    for (auto *cc : ccs) EXPECT_EQ(others(cc), ips{});
}

}  // namespace
