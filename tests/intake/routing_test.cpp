// The routing decision: which source wins, redirects, removed targets,
// reports, and the loop guard of route connectors.
#include "intake_fixture.h"
#include "core/route/routing.h"

using namespace intaketest;

namespace {

class Routing : public IntakeFixture {};

// A user record as a session holds it; names the fields the routing reads.
struct user {
    accessuser_t au{};
    explicit user(const char *route, const char *routelist_file, const char *routesat = nullptr) {
        au.user = const_cast<char *>("alice");
        au.route = const_cast<char *>(route);
        au.routesat = const_cast<char *>(routesat);
        au.routelist =
            routelist_file != nullptr ? routelist_load(nullptr, routelist_file) : nullptr;
        au.lock = mutex_create();
    }
    ~user() { mutex_destroy(au.lock); }
    void attach(connectorchild_t *cc) {
        mutex_lock(cc->userlock);
        cc->au = &au;
        mutex_unlock(cc->userlock);
    }
    static void detach(connectorchild_t *cc) {
        mutex_lock(cc->userlock);
        cc->au = nullptr;
        mutex_unlock(cc->userlock);
    }
};

std::string target_name(connector_t *c) {
    return c != nullptr ? c->name : "-";
}

}  // namespace

// First found wins: one row per source, each with every later source set
// as well, so a wrong order shows.
TEST_F(Routing, PrecedenceOfTheSources) {
    struct row {
        const char *what;
        int msgtype;
        const char *conn_keys;  // extra keys of the incoming connector
        const char *general;    // general keys
        const char *route;      // entry ROUTE
        const char *routedlr;   // entry ROUTEDLR
        const char *user_route;
        const char *user_list;
        const char *expect;
    } rows[] = {
        {"dlr ROUTE over every ROUTEDLR", 5, "ROUTEDLR=C\nROUTE=D\n", "ROUTEDLR=E\n", "A", "B", "U",
         nullptr, "A"},
        {"dlr connector ROUTEDLR over global", 5, "ROUTEDLR=C\nROUTE=D\n", "ROUTEDLR=E\n", nullptr,
         "B", "U", nullptr, "C"},
        {"dlr global ROUTEDLR over its own", 5, "ROUTE=D\n", "ROUTEDLR=E\n", nullptr, "B", "U",
         nullptr, "E"},
        {"dlr own ROUTEDLR", 5, "ROUTE=D\n", "", nullptr, "B", "U", nullptr, "B"},
        {"dlr without a name: none, not the connector ROUTE", 5, "ROUTE=D\n", "", nullptr, nullptr,
         "U", nullptr, "-"},
        {"message ROUTE over user and connector", 1, "ROUTEDLR=C\nROUTE=D\n", "ROUTEDLR=E\n", "A",
         nullptr, "U", "users.rl", "A"},
        {"user route over its list and the connector", 1, "ROUTE=D\n", "", nullptr, nullptr, "U",
         "users.rl", "U"},
        {"user list (no target yet) over the connector ROUTE", 1, "ROUTE=D\n", "", nullptr, nullptr,
         nullptr, "users.rl", "-"},
        {"connector ROUTE", 1, "ROUTE=D\n", "ROUTEDLR=E\n", nullptr, "B", nullptr, nullptr, "D"},
        {"nothing", 1, "", "ROUTEDLR=E\n", nullptr, "B", nullptr, nullptr, "-"},
        {"unknown name", 1, "ROUTE=D\n", "", "NOSUCH", nullptr, "U", nullptr, "-"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string cfg = std::string(r.general) + in("IN", r.conn_keys);
        for (const char *n : {"A", "B", "C", "D", "E", "U"}) cfg += out(n);
        ASSERT_EQ(load(cfg), 0);
        connectorchild_t *cc = instance("IN");
        user u(r.user_route, r.user_list);
        u.attach(cc);
        QE *qe = message(cc, r.route);
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, r.msgtype);
        if (r.routedlr != nullptr) qe_option_replace(qe, QSP_KW_ROUTEDLR, r.routedlr);
        int err = -1;
        EXPECT_EQ(target_name(connector_xroute2(cc, qe, 1, &err)), r.expect);
        EXPECT_EQ(err, 0);
        if (r.msgtype == 1) {
            EXPECT_EQ(opt(qe, QSP_KW_AUROUTE), r.user_route != nullptr ? r.user_route : "");
            EXPECT_EQ(opt(qe, QSP_KW_AUROUTELIST), r.user_list != nullptr ? r.user_list : "");
        }
        qe_free(qe);
        user::detach(cc);
        TearDown();
        SetUp();
    }
}

// Values a stored entry carries from an earlier routing do not stand for a
// user who has none.
TEST_F(Routing, UserRoutesAreTakenFromTheUserOnly) {
    ASSERT_EQ(load(in("IN", "ROUTE=D\n") + out("D") + out("OLD")), 0);
    connectorchild_t *cc = instance("IN");
    QE *qe = message(cc);
    qe_option_replace(qe, QSP_KW_AUROUTE, "OLD");
    qe_option_replace(qe, QSP_KW_AUROUTELIST, "old.rl");
    qe_option_replace(qe, QSP_KW_ROUTESAT, "OLD");
    EXPECT_EQ(target_name(connector_xroute2(cc, qe, 1, nullptr)), "D");
    EXPECT_EQ(qe_option_get(qe, QSP_KW_AUROUTE), nullptr);
    EXPECT_EQ(qe_option_get(qe, QSP_KW_AUROUTELIST), nullptr);
    EXPECT_EQ(qe_option_get(qe, QSP_KW_ROUTESAT), nullptr);
    user u(nullptr, nullptr, "SATREPLY");
    u.attach(cc);
    cc_set_au_routes(cc, qe);
    EXPECT_EQ(opt(qe, QSP_KW_ROUTESAT), "SATREPLY");
    user::detach(cc);
    // flag 0: the connector's own ROUTE is not used.
    EXPECT_EQ(connector_xroute2(cc, qe, 0, nullptr), nullptr);
    qe_free(qe);
}

TEST_F(Routing, Redirects) {
    write("redirect.rl", "");
    ASSERT_EQ(load(in("IN") + out("A", "REDIRECT=B\n") + out("B") + out("M", "REDIRECT=GONE\n") +
                   out("R", "REDIRECT_ROUTING=redirect.rl\n")),
              0);
    connectorchild_t *cc = instance("IN");
    struct row {
        const char *route;
        const char *expect;
    } rows[] = {{"A", "B"}, {"B", "B"}, {"M", "M"}, {"R", "R"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.route);
        QE *qe = message(cc, r.route);
        EXPECT_EQ(target_name(connector_xroute(cc, qe, 1)), r.expect);
        EXPECT_EQ(connector_routeto(cc, qe, 0, conn(r.route), nullptr), 0);
    }
    EXPECT_EQ(queued("B"), 2);
    EXPECT_EQ(queued("M"), 1);
    EXPECT_EQ(queued("R"), 1);
    EXPECT_EQ(connector_routeto(cc, nullptr, 0, conn("A"), nullptr), 0);
}

// A removed connector is no target of connector_xroute; the decision itself
// still names it.
TEST_F(Routing, RemovedTargetIsNoRoute) {
    ASSERT_EQ(load(in("IN") + out("A")), 0);
    connectorchild_t *cc = instance("IN");
    connector_t *a = conn("A");
    ASSERT_EQ(load(in("IN"), 1), 0);
    ASSERT_NE(connector_getflags(a, 1) & CONNECTOR_F1_REMOVED, 0);
    QE *qe = message(cc, "A");
    EXPECT_EQ(connector_xroute(cc, qe, 1), nullptr);
    qe_free(qe);
}

// A route connector that routes a message back to itself kills it.
TEST_F(Routing, RouteLoopIsKilled) {
    ASSERT_EQ(load(section("LOOP", "PROTOCOL=ROUTE\nTYPE=INCOMING\nROUTE=LOOP\n")), 0);
    connectorchild_t *cc = instance("LOOP");
    QE *qe = message(cc);
    const std::string id = qe_id_s(qe);
    start_capture();
    EXPECT_EQ(connector_handle_received(cc, qe, nullptr, nullptr), 20);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("connector_doroute2: " + std::string(cc->nameno) + " message `" + id +
                       "' routed back to the same connector and is therefore killed to avoid a "
                       "loop\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(queued("LOOP"), 0);
    EXPECT_EQ(orphans_count(), 0);
}

// Without any target the entry joins the orphans, or is refused with 20
// when there are none.
TEST_F(Routing, NoRoute) {
    ASSERT_EQ(load(in("IN") + out("A")), 0);
    connectorchild_t *cc = instance("IN");
    EXPECT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
    EXPECT_EQ(orphans_count(), 1);
    orphans_setmaxsize(-1);
    EXPECT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 20);
    EXPECT_EQ(orphans_count(), 1);
}

// Re-routing on behalf of a connector without a session attaches the user
// the entry names for the one decision.
TEST_F(Routing, RouteOnBehalfOfAConnector) {
    ASSERT_EQ(load(in("IN") + out("U")), 0);
    static user *u = nullptr;
    user rec("U", nullptr);
    u = &rec;
    rec.au.sessions = 1;  // the session the lookup counted
    policy_overrides.getau = [](connectorchild_t *, const char *name) {
        return strcmp(name, "alice") == 0 ? &u->au : nullptr;
    };
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_USERNAME, "alice");
    EXPECT_EQ(target_name(connector_route2(conn("IN"), qe, 1)), "U");
    EXPECT_EQ(rec.au.sessions, 0);  // released again
    EXPECT_EQ(connector_getdummychild(conn("IN"))->au, nullptr);
    qe_option_replace(qe, QSP_KW_USERNAME, "bob");
    EXPECT_EQ(connector_route2(conn("IN"), qe, 1), nullptr);
    qe_free(qe);
}
