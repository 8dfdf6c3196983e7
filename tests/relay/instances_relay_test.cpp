// INSTANCES of the outgoing connector lowered and raised again while its
// sessions have windows out at a slow SMS centre, under both session
// loops: once the sessions left beyond INSTANCES have ended, the centre
// has exactly INSTANCES sessions bound (counted as binds and closes at the
// centre), also when INSTANCES was raised while one of them still waited
// for its window, and every message reached it once.
#include <map>
#include <set>
#include <string>

#include "relay_fixture.h"

using relaytest::RelayFixture;

namespace {

// The same under the classic session loop (false) and the connection state
// machine (true).
class Instances : public RelayFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Five at most out per session; the sessions stay bound when idle.
    void configure_out() {
        configure(
            "",
            std::string("WINDOWSIZE=5\nSTATIC=1\nIDLETIMEOUT=0\n") + (GetParam() ? "CSM=1\n" : ""),
            "CONNECTOR admin <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(admin_port) + "\nUSERS=users\nXAUTH=BASIC\nINSTANCES=1\n>\n");
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\nops opspw ADMIN\n");
    }

    // INSTANCES of "out" to n by vornd --reload.
    void reload(int n) {
        set_out_instances(n);
        EXPECT_EQ(sb->run({"--reload"}, 60000).status, 0);
    }

    // The same by the administration's reload.
    void admin_reload(int n) {
        set_out_instances(n);
        EXPECT_EQ(vornd_test::output_of("curl -s -S -m 60 -u ops:opspw 'http://127.0.0.1:" +
                                        std::to_string(admin_port) + "/admin/info/reload'"),
                  "{ \"status\": 0 }");
    }

    size_t events(const std::string &ev) { return sink->count("\"ev\":\"" + ev + "\""); }

    // Sessions bound at the centre now.
    long bound() { return static_cast<long>(events("bind")) - static_cast<long>(events("closed")); }

    // The centre's sessions (numbered from 1 in the order they connected)
    // that had the event.
    std::set<std::string> sessions_with(const std::string &ev) {
        std::set<std::string> found;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"" + ev + "\"") != std::string::npos)
                found.insert(relaytest::jget(l, "session"));
        return found;
    }

    // Submits the texts <prefix><from> .. <prefix><to - 1> and waits until
    // the centre got each of them and, when answered, answered each.
    void relay(node_peer &c, const char *prefix, int from, int to, bool answered = true) {
        ASSERT_NO_FATAL_FAILURE(relaytest::submit_taken(c, prefix, from, to));
        ASSERT_TRUE(vornd_test::wait_until(
            [&] {
                std::set<std::string> ids, done;  // the ids the centre gave them
                for (const std::string &l : sink->lines()) {
                    if (l.find("\"ev\":\"submit_sm\"") != std::string::npos &&
                        relaytest::jget(l, "text").rfind(prefix, 0) == 0)
                        ids.insert(relaytest::jget(l, "answered_id"));
                    if (l.find("\"ev\":\"answered\"") != std::string::npos)
                        done.insert(relaytest::jget(l, "answered_id"));
                }
                if (ids.size() != static_cast<size_t>(to - from)) return false;
                for (const std::string &id : ids)
                    if (answered && done.count(id) == 0) return false;
                return true;
            },
            30000));
    }

    // Every text the centre got, each once, and n of them.
    void expect_each_once(size_t n) {
        std::map<std::string, int> seen;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                seen[relaytest::jget(l, "text")]++;
        EXPECT_EQ(seen.size(), n);
        for (const auto &[text, times] : seen) EXPECT_EQ(times, 1) << text;
    }

    const int admin_port = relaytest::free_port();
};

}  // namespace

// INSTANCES 3 lowered to 1 while each session has its window out: the two
// sessions beyond it unbind once their windows are answered, the centre's
// third session (instance 2) much later than the second (instance 1). Raised
// to 2 between the two: instance 1's slot is free while instance 2, beyond
// the new INSTANCES too, still waits. Once instance 2 has ended, two
// sessions serve: one more was bound, no other.
TEST_P(Instances, RaisedWhileASurplusSessionWaits) {
    REQUIRE_SMPP_PEER();
    configure_out();
    // By bind order: instances 0 and 1 answered after 2 s, instance 2 after
    // 10 s, which outlasts both reloads.
    start_sink({"--delays", "2000,2000,10000,2000"});
    start_daemon();
    // One instance after the other, so that the centre's sessions are
    // numbered as the instances.
    for (int n = 1; n <= 3; n++) {
        if (n > 1) reload(n);
        ASSERT_TRUE(vornd_test::wait_until([&] { return events("bind") == static_cast<size_t>(n); },
                                           15000));
    }
    auto c = client();
    // Three windows of five: every session has its window out.
    ASSERT_NO_FATAL_FAILURE(relay(*c, "w", 0, 15, false));
    ASSERT_EQ(sessions_with("submit_sm").count("3"), 1u);

    reload(1);
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sessions_with("closed").count("2") == 1; }, 15000));
    // The case: instance 2 still waits for its window.
    ASSERT_EQ(sessions_with("closed").count("3"), 0u);
    reload(2);
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sessions_with("closed").count("3") == 1; }, 20000));
    EXPECT_TRUE(vornd_test::wait_until([&] { return bound() == 2; }, 10000));
    // More is sent on the sessions that serve, and none is bound beside them.
    ASSERT_NO_FATAL_FAILURE(relay(*c, "x", 0, 10));
    EXPECT_EQ(bound(), 2);
    EXPECT_EQ(events("bind"), 4u);
    // Each session beyond INSTANCES unbound, not cut.
    EXPECT_EQ(sessions_with("unbind"), (std::set<std::string>{"2", "3"}));
    expect_each_once(25);
}

// INSTANCES 3 lowered to 1 while the windows are out: once both sessions
// beyond it have ended, exactly one session serves, and keeps serving.
// Raised to 2 (by the administration's reload) with none beyond it left:
// exactly one session more is bound.
TEST_P(Instances, LoweredLeavesOneAndRaisedStartsTheMissing) {
    REQUIRE_SMPP_PEER();
    configure_out();
    set_out_instances(3);
    start_sink({"--answer-delay", "1000"});
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return events("bind") == 3; }, 15000));
    auto c = client();
    ASSERT_NO_FATAL_FAILURE(relay(*c, "w", 0, 15, false));

    reload(1);
    ASSERT_TRUE(vornd_test::wait_until([&] { return events("closed") == 2; }, 15000));
    ASSERT_NO_FATAL_FAILURE(relay(*c, "x", 0, 5));
    EXPECT_EQ(bound(), 1);
    EXPECT_EQ(events("bind"), 3u);

    admin_reload(2);
    ASSERT_TRUE(vornd_test::wait_until([&] { return events("bind") == 4; }, 15000));
    ASSERT_NO_FATAL_FAILURE(relay(*c, "y", 0, 10));
    // Neither after the lowering nor after the raise was any other bound.
    EXPECT_EQ(bound(), 2);
    EXPECT_EQ(events("bind"), 4u);
    expect_each_once(30);
}

INSTANTIATE_TEST_SUITE_P(Loops, Instances, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Machine" : "Classic";
                         });
