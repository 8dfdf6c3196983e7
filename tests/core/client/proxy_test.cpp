// Proxy coupling: partner choice (single, LB, MULTI), login answers, the
// routing of a client's messages and the end of a coupling, on instances
// made without threads.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/connector/connparse.h"
#include "core/client/proxy.h"
#include "core/queue/qeutil.h"
#include "core/queue/queuesvc.h"
#include "message/qe.h"

namespace {

// One counter serves every base, so a name such as pa0 is followed by pb1 and no two calls in the
// process return the same name. Tests can thus make connectors without meeting a name used by an
// earlier test.
std::string uniq(const std::string &base) {
    static int n = 0;
    return base + std::to_string(n++);
}

struct Answer {
    connectorchild_t *cc;
    int trn;
    bool with_qe;
};
std::vector<Answer> answers;

// Answer callback passed to proxy_login and proxy_logout. It takes over the answer and frees it,
// which is why Answer keeps only whether there was one and not the pointer. qe may be null, as in
// the logout test.
void record(connectorchild_t *cc, QE *qe, int trn) {
    answers.push_back({cc, trn, qe != nullptr});
    qe_free(qe);
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        // The list is global to the process, so answers left by an earlier test would otherwise be
        // counted in this one.
        answers.clear();
    }
    // An outgoing connector with n idle instances (no threads).
    connector_t *partner(const std::string &name, int n) {
        connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 0);
        // With n = 0 the connector exists but has no instance to offer, which the MULTI test uses
        // for an entry without room.
        for (int i = 0; i < n; i++) connector_createchild(c);
        return c;
    }
    // Makes a new incoming connector for the given partner list and returns its first instance.
    // Tests that need more clients on the same list call connector_createchild on c1->connector,
    // so that those clients share one configuration.
    connectorchild_t *client(const std::string &list) {
        connector_t *c = test_connector(
            uniq("cl"), CONNECTOR_TYPE_INCOMING, 0,
            [&](connector_settings_t *d) {
                d->proxies = proxy_parse(list.c_str());
                connector_settings_own(d, d->proxies, proxyconfig_free);
            });
        return connector_createchild(c);
    }
    // Looks at the first entry only, which is enough for single and LB couplings. MULTI tests go
    // through proxy_entries themselves.
    static connector_t *partner_of(connectorchild_t *cc) {
        auto v = proxy_entries(cc);
        return v.empty() ? nullptr : v[0].connector;
    }
    // Ends a client's coupling as its session end does.
    static void end(connectorchild_t *cc) { proxy_logout_reply(cc); }
};

TEST_F(Proxy, LoadBalancingTakesTheEntriesInTurn) {
    const std::string a = uniq("pa"), b = uniq("pb");
    connector_t *ca = partner(a, 3), *cb = partner(b, 3);
    connectorchild_t *c1 = client(a + "," + b + "/LB");
    ASSERT_EQ(connector_getproxyinstance(c1), 1);
    EXPECT_EQ(partner_of(c1), ca);
    connectorchild_t *c2 = connector_createchild(c1->connector);
    ASSERT_EQ(connector_getproxyinstance(c2), 1);
    EXPECT_EQ(partner_of(c2), cb);
    // The list has two entries, so the third client wraps round: the order is A, B, A.
    connectorchild_t *c3 = connector_createchild(c1->connector);
    ASSERT_EQ(connector_getproxyinstance(c3), 1);
    EXPECT_EQ(partner_of(c3), ca);
    EXPECT_EQ(cc_getproxystate(c1), PROXY_CONNECTED);
    // Two clients on A took two different instances.
    EXPECT_NE(proxy_entries(c1)[0].instance, proxy_entries(c3)[0].instance);
}

TEST_F(Proxy, WithoutLoadBalancingTheFirstServesAll) {
    const std::string a = uniq("pa"), b = uniq("pb");
    connector_t *ca = partner(a, 3);
    partner(b, 3);
    // The first name belongs to no connector and has to be passed over. The next entry then serves
    // all three clients, since it has exactly three instances.
    connectorchild_t *c1 = client("missing" + uniq("x") + "," + a + "," + b);
    for (int i = 0; i < 3; i++) {
        connectorchild_t *cc = i == 0 ? c1 : connector_createchild(c1->connector);
        ASSERT_EQ(connector_getproxyinstance(cc), 1);
        EXPECT_EQ(partner_of(cc), ca);
    }
}

TEST_F(Proxy, AllPartnersBusyGivesNoCoupling) {
    const std::string a = uniq("pa");
    partner(a, 1);
    connectorchild_t *c1 = client(a);
    ASSERT_EQ(connector_getproxyinstance(c1), 1);
    connectorchild_t *c2 = connector_createchild(c1->connector);
    EXPECT_EQ(connector_getproxyinstance(c2), 0);
    // A failed attempt must leave the client free, because the same instance tries again at the
    // end of this test.
    EXPECT_EQ(cc_getproxystate(c2), PROXY_FREE);
    // Once the first client ends, its partner closes too and is free again.
    auto e = proxy_entries(c1)[0];
    // The partner instance is looked up while c1 is still coupled, from a copy of its entry, so
    // that it can be followed after c1 has ended.
    connectorchild_t *p = connector_getchild(e.connector, e.instance);
    end(c1);
    EXPECT_NE(cc_getproxyflags(p) & PROXYI_F_LEAVING, 0);
    // Ending the client only marks the partner as leaving. The partner's own logout reply brings
    // it back to PROXY_FREE, and c2 is tried again only after that.
    end(p);
    EXPECT_EQ(cc_getproxystate(p), PROXY_FREE);
    EXPECT_EQ(connector_getproxyinstance(c2), 1);
}

TEST_F(Proxy, MultiCouplesEveryEntryWithRoomAndAnswersOnce) {
    const std::string a = uniq("pa"), b = uniq("pb"), full = uniq("pf");
    partner(a, 1);
    partner(b, 1);
    partner(full, 0);
    connectorchild_t *cc = client(a + "," + full + "," + b + "/MULTI");
    ASSERT_EQ(connector_getproxyinstance(cc), 1);
    auto partners = proxy_entries(cc);
    // Three entries are listed but one has no instance, so two partners remain and the coupling
    // still succeeds.
    ASSERT_EQ(partners.size(), 2u);
    QE *login = qe_create();
    qe_option_add(login, 22, "alice");
    EXPECT_EQ(proxy_login(cc, login, 7, record), 0);
    for (const auto &e : partners) {
        connectorchild_t *p = connector_getchild(e.connector, e.instance);
        // Result 0 accepts the login. Each partner becomes a slave on its own reply, yet the
        // client gets a single answer, carrying the 7 given to proxy_login.
        proxy_login_reply(p, qe_create(), 0);
        EXPECT_EQ(cc_getproxystate(p), PROXY_SLAVE);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].cc, cc);
    EXPECT_EQ(answers[0].trn, 7);
}

TEST_F(Proxy, RefusedLoginReachesTheClientAndMarksItLeaving) {
    const std::string a = uniq("pa");
    partner(a, 1);
    connectorchild_t *cc = client(a);
    ASSERT_EQ(connector_getproxyinstance(cc), 1);
    EXPECT_EQ(proxy_login(cc, qe_create(), 3, record), 0);
    auto e = proxy_entries(cc)[0];
    connectorchild_t *p = connector_getchild(e.connector, e.instance);
    // The last argument is now 1, a refusal. The reply's entry is passed on to the client, so
    // with_qe is true.
    proxy_login_reply(p, qe_create(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].with_qe);
    EXPECT_NE(cc_getproxyflags(cc) & PROXYI_F_LEAVING, 0);
    EXPECT_NE(cc_getproxystate(p), PROXY_SLAVE);
}

TEST_F(Proxy, MoreMessagesKeepThePartner) {
    const std::string a = uniq("pa"), b = uniq("pb");
    partner(a, 1);
    partner(b, 1);
    connectorchild_t *cc = client(a + "," + b + "/MULTI");
    ASSERT_EQ(connector_getproxyinstance(cc), 1);
    // Accepting replies bring both partners past their login before routing is tried. No
    // proxy_login is needed for this, and the reply may be null.
    for (const auto &e : proxy_entries(cc))
        proxy_login_reply(connector_getchild(e.connector, e.instance), nullptr, 0);
    int inst = -1;
    QE *first = qe_create();
    qe_option_addint(first, 197, 1);
    connector_t *t1 = proxy_nextroutingtarget(cc, first, &inst, nullptr);
    ASSERT_NE(t1, nullptr);
    QE *second = qe_create();
    qe_option_addint(second, 197, 1);
    // The routed message's own option decides: the second carries option 197 and stays on t1,
    // while the third lacks it and moves on, although the message before it had it.
    EXPECT_EQ(proxy_nextroutingtarget(cc, second, &inst, nullptr), t1);
    // Without MMS the next message goes round to the other partner.
    QE *third = qe_create();
    connector_t *t3 = proxy_nextroutingtarget(cc, third, &inst, nullptr);
    EXPECT_NE(t3, nullptr);
    EXPECT_NE(t3, t1);
    qe_free(first);
    qe_free(second);
    qe_free(third);
}

TEST_F(Proxy, TwoPartnerLogoutAnsweredAfterTheLastDetaches) {
    const std::string a = uniq("pa"), b = uniq("pb");
    partner(a, 1);
    partner(b, 1);
    connectorchild_t *cc = client(a + "," + b + "/MULTI");
    ASSERT_EQ(connector_getproxyinstance(cc), 1);
    auto partners = proxy_entries(cc);
    ASSERT_EQ(partners.size(), 2u);
    for (const auto &e : partners)
        proxy_login_reply(connector_getchild(e.connector, e.instance), nullptr, 0);
    EXPECT_EQ(proxy_logout(cc, nullptr, 9, record), 0);
    // The partners come from the copy taken before the logout, so they can be found whatever the
    // client's entries hold by now.
    connectorchild_t *p0 = connector_getchild(partners[0].connector, partners[0].instance);
    connectorchild_t *p1 = connector_getchild(partners[1].connector, partners[1].instance);
    proxy_logout_reply(p0);
    // One of two partners is still attached here, so an answer at this point would be too early.
    EXPECT_TRUE(answers.empty());
    proxy_logout_reply(p1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].trn, 9);
    EXPECT_FALSE(answers[0].with_qe);
    EXPECT_EQ(cc_getproxystate(p0), PROXY_FREE);
    EXPECT_EQ(cc_getproxystate(p1), PROXY_FREE);
}

TEST_F(Proxy, MessageIdPrefixPicksThePartner) {
    const std::string a = uniq("pa"), b = uniq("pb");
    connector_t *ca = test_connector(a, CONNECTOR_TYPE_OUTGOING, 0, [](connector_settings_t *d) {
        d->messageid_prefix = strdup("A");
    });
    connector_createchild(ca);
    connector_t *cb = test_connector(b, CONNECTOR_TYPE_OUTGOING, 0, [](connector_settings_t *d) {
        d->messageid_prefix = strdup("B");
    });
    connector_createchild(cb);
    connectorchild_t *cc = client(a + "," + b + "/MULTI");
    ASSERT_EQ(connector_getproxyinstance(cc), 1);
    // B is the second entry of the list, so this result cannot come from simply taking the first.
    // An id that matches neither prefix gives null and does not fall back to an entry.
    EXPECT_EQ(proxy_get_for_messageid(cc, "B123"), cb);
    EXPECT_EQ(proxy_get_for_messageid(cc, "A9"), ca);
    EXPECT_EQ(proxy_get_for_messageid(cc, "C1"), nullptr);
}

}  // namespace
