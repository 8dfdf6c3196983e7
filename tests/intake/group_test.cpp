// Connector groups: weighted round robin sequences, fail-over with the
// preferred list, fallback, weights out of range, stale groups across
// refreshes, TYPE checking, the group log and many routing threads.
#include <thread>

#include "intake_fixture.h"

using namespace intaketest;

namespace {

class Groups : public IntakeFixture {
protected:
    // Loads the members (each with a live instance) and the groups.
    void setup(const std::string &members_and_groups, const std::vector<const char *> &live) {
        ASSERT_EQ(load(in("IN") + members_and_groups), 0);
        for (const char *n : live) ASSERT_NE(instance(n), nullptr);
    }
    // The next n targets of a group, as names.
    static std::string sequence(const char *name, int n) {
        std::string s;
        for (int i = 0; i < n; i++) {
            int err = -1;
            connector_t *c = connector_get_routing_target(name, nullptr, &err);
            s += c != nullptr ? c->name : "-";
        }
        return s;
    }
    static std::vector<std::string> preferred(const QE *qe) {
        std::vector<std::string> v;
        for (int i = 0; i < pbuf_size(qe->preferredroute); i++)
            v.push_back(static_cast<connector_t *>(pbuf_getat(qe->preferredroute, i))->name);
        return v;
    }
};

}  // namespace

TEST_F(Groups, WeightedRoundRobin) {
    struct row {
        const char *members;
        const char *expect;
    } rows[] = {
        {"CONNECTOR=A:2\nCONNECTOR=B:1\n", "AABAABAAB"},
        {"CONNECTOR=A:3\nCONNECTOR=B:6\n", "BABBABBAB"},
        {"CONNECTOR=A\nCONNECTOR=B\nCONNECTOR=C\n", "ABCABC"},
        {"CONNECTOR=A:1\nCONNECTOR=B:0\nCONNECTOR=C:5000\n", "CCCCCC"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.members);
        setup(out("A") + out("B") + out("C") + group("G", std::string("TYPE=LB\n") + r.members),
              {"A", "B", "C"});
        EXPECT_EQ(sequence("G", static_cast<int>(strlen(r.expect))), r.expect);
        TearDown();
        SetUp();
    }
}

TEST_F(Groups, WeightsOutOfRange) {
    start_capture();
    setup(out("A") + out("B") + out("C") +
              group("G",
                    "TYPE=LB\nCONNECTOR=A:0\nCONNECTOR=B:5000\nCONNECTOR=NOPE:2\n"
                    "CONNECTOR=C:7\n"),
          {"A", "B", "C"});
    const std::string log = stop_capture();
    EXPECT_NE(log.find("connectorgroup_add: group `G' ignores connector A as weight < 1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("connectorgroup_add: connector `B' in group `G' given weight 5000, lowered "
                       "to 999\n"),
              std::string::npos);
    EXPECT_NE(log.find("connectorgroup_create_one: group `G' uses connector `NOPE' which does not "
                       "exist\n"),
              std::string::npos);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    EXPECT_EQ(qsp_gengroupinfo(&oh), 0);
    std::vector<std::string> got;
    for (int i = 0; i < qsp_oh_noptions(&oh); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&oh.options, i));
        got.push_back(std::to_string(o->key) + "=" + qsp_option_get(o));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"100=G", "87=0", "91=0", "82=B", "32=999", "91=1",
                                             "82=C", "32=7"}));
    qsp_oh_destroy(&oh);
    connectorgroup_t *g = connectorgroup_get("G");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gcd, 1);
    EXPECT_EQ(g->max_weight, 999);
    EXPECT_EQ(g->total_weight, 1006);
}

// Fail-over: the first member that can take the message; the better ones
// passed over become the entry's preferred routes.
TEST_F(Groups, FailoverPassesFullMembers) {
    setup(out("A", "MAXQUEUESIZE=0\n") + out("B") + out("C") +
              group("G", "CONNECTOR=A\nCONNECTOR=B\nCONNECTOR=C\nTYPE=FAILOVER\n"),
          {"A", "B", "C"});
    connectorchild_t *cc = instance("IN");
    QE *qe = message(cc);
    int err = -1;
    EXPECT_EQ(connector_get_routing_target("G", qe, &err), conn("B"));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(preferred(qe), (std::vector<std::string>{"A"}));
    EXPECT_EQ(opt(qe, QSP_KW_GROUP), "G");
    // Routed again to a plain connector: no group, no preferred routes.
    EXPECT_EQ(connector_get_routing_target("C", qe, &err), conn("C"));
    EXPECT_EQ(qe_option_get(qe, QSP_KW_GROUP), nullptr);
    EXPECT_TRUE(preferred(qe).empty());
    // Fail-over always starts at the top.
    EXPECT_EQ(sequence("G", 3), "BBB");
    qe_free(qe);

    // Through the intake: queued on B.
    EXPECT_EQ(connector_handle_received(cc, message(cc, "G"), nullptr, nullptr), 0);
    EXPECT_EQ(queued("B"), 1);
    EXPECT_EQ(opt(entries("B")[0], QSP_KW_GROUP), "G");
    // A route naming the full member itself is not held to its limit.
    EXPECT_EQ(connector_handle_received(cc, message(cc, "A"), nullptr, nullptr), 0);
    EXPECT_EQ(queued("A"), 1);
}

// A lone member that cannot take the message is still chosen as the
// fallback; one removed by a refresh is not.
TEST_F(Groups, LoneMember) {
    struct row {
        const char *keys;
        bool force_close;
        bool live;
        const char *expect;
    } rows[] = {
        {"", false, true, "A"},
        {"MAXQUEUESIZE=0\n", false, true, "A"},
        {"", true, true, "A"},
        {"", false, false, "A"},  // no instance: DEAD
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.keys) + (r.force_close ? "forced" : "") +
                     (r.live ? "" : "dead"));
        std::vector<const char *> live;
        if (r.live) live.push_back("A");
        setup(out("A", r.keys) + group("G", "CONNECTOR=A\n"), live);
        if (r.force_close) connector_setflags(conn("A"), 1, CONNECTOR_F1_FORCED_CLOSE);
        int err = -1;
        QE *qe = qe_create();
        EXPECT_EQ(connector_get_routing_target("G", qe, &err), conn("A"));
        EXPECT_EQ(err, 0);
        EXPECT_EQ(opt(qe, QSP_KW_GROUP), "G");
        qe_free(qe);
        TearDown();
        SetUp();
    }
    // Removed by a refresh whose group section still names it.
    setup(out("A") + group("G", "CONNECTOR=A\n"), {"A"});
    connectorgroup_t *g = connectorgroup_get("G");
    connector_setflags(conn("A"), 1, CONNECTOR_F1_REMOVED);
    int err = -1;
    EXPECT_EQ(connectorgroup_get_next_target(g, nullptr, &err), nullptr);
}

// A soft queue limit pauses the router and still takes the member.
TEST_F(Groups, SoftQueueLimitPauses) {
    setup(out("A", "MAXQUEUESIZE_SOFT=0\n") + out("B") + group("G", "CONNECTOR=A\nCONNECTOR=B\n"),
          {"A", "B"});
    static std::atomic<int> slept;
    slept = 0;
    connectorgroup_pause_ms = [](int ms) { slept += ms; };
    time_t now = 0;
    EXPECT_EQ(connector_maxqueuesize_reached(conn("A"), &now), 0);
    EXPECT_NE(now, 0);
    EXPECT_EQ(sequence("G", 1), "A");
    EXPECT_EQ(slept.load(), 200);
    EXPECT_EQ(connector_maxqueuesize_reached(conn("B"), nullptr), 0);
    EXPECT_EQ(connector_maxqueuesize_reached(nullptr, nullptr), 0);
}

// Refreshes rebuild groups in place; a vanished section makes the group
// stale and a returning one revives the same object.
TEST_F(Groups, RefreshKeepsGroupsInPlace) {
    const std::string members = out("A") + out("B");
    setup(members + group("G", "TYPE=LB\nCONNECTOR=A\nCONNECTOR=B\n"), {"A", "B"});
    connectorgroup_t *g = connectorgroup_get("G");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(sequence("G", 1), "A");
    ASSERT_EQ(load(in("IN") + members, 1), 0);
    EXPECT_EQ(connectorgroup_get("G"), nullptr);
    EXPECT_EQ(connector_get_routing_target("G", nullptr, nullptr), nullptr);
    ASSERT_EQ(load(in("IN") + members + group("G", "TYPE=LB\nCONNECTOR=B\nCONNECTOR=A\n"), 1), 0);
    EXPECT_EQ(connectorgroup_get("G"), g);
    // The position starts again; members in the new order.
    EXPECT_EQ(sequence("G", 3), "BAB");
}

// TYPE is exact: anything else is FAILOVER, and fails a --verify.
TEST_F(Groups, UnknownTypeFailsOnlyVerify) {
    const std::string cfg =
        in("IN") + out("A") + out("B") + group("G", "TYPE=lb\nCONNECTOR=A\nCONNECTOR=B\n");
    start_capture();
    ASSERT_EQ(load(cfg), 0);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("connectorgroup_create_one: connector group `G' has unknown type `lb', "
                       "default to FAILOVER\n"),
              std::string::npos)
        << log;
    ASSERT_NE(connectorgroup_get("G"), nullptr);
    EXPECT_EQ(connectorgroup_get("G")->type, CONNECTORGROUP_TYPE_FAILOVER);
    EXPECT_EQ(connectorgroup_create_all(confs.back(), 1), -1);
    EXPECT_EQ(connectorgroup_create_all(confs.back(), 0), 0);
    EXPECT_EQ(load(cfg, 0, 1), 1);
    // Without TYPE a group is fail-over and passes --verify.
    ASSERT_EQ(load(in("IN") + out("A") + group("G", "CONNECTOR=A\n"), 1, 1), 0);
    EXPECT_EQ(connectorgroup_get("G")->type, CONNECTORGROUP_TYPE_FAILOVER);
}

// Each selection is written to the group's own log file.
TEST_F(Groups, GroupLog) {
    setup(out("A", "MAXQUEUESIZE=0\n") + group("G", "CONNECTOR=A\n") +
              group("EMPTY", "CONNECTOR=X\n"),
          {"A"});
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "4711");
    EXPECT_EQ(connector_get_routing_target("G", qe, nullptr), conn("A"));
    EXPECT_EQ(connector_get_routing_target("EMPTY", qe, nullptr), nullptr);
    qe_free(qe);
    const std::string g = logfile("group.G");
    EXPECT_NE(g.find("Routing message 4711 to A\n"), std::string::npos) << g;
    const std::string e = logfile("group.EMPTY");
    EXPECT_NE(e.find("Found no valid route for message 4711\n"), std::string::npos) << e;
}

// Eight threads route through one load-balancing group at once: the shares
// are exact and every entry is queued once.
TEST_F(Groups, ManyThreadsShareOneGroup) {
    setup(out("A") + out("B") + group("G", "TYPE=LB\nCONNECTOR=A:2\nCONNECTOR=B:1\n"), {"A", "B"});
    constexpr int threads = 8;
    constexpr int each = 300;
    std::vector<connectorchild_t *> ccs;
    for (int t = 0; t < threads; t++) ccs.push_back(instance("IN"));
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; i++)
                if (connector_handle_received(ccs[t], message(ccs[t], "G"), nullptr, nullptr) != 0)
                    failures++;
        });
    for (auto &th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(queued("A"), threads * each * 2 / 3);
    EXPECT_EQ(queued("B"), threads * each / 3);
    EXPECT_EQ(orphans_count(), 0);
}
