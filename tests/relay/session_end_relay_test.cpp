// How sessions end, under both session loops. A bound SMPP client the
// gateway ends itself (its idle time-out, a stop) reads an unbind (and
// answers it) before the connection closes, and the log says why; a client
// that was logged in is never reported as one that did not log in, nor
// bound again by a message it sends while being unbound. Every way a
// session towards the centre ends (a stop, a bounce, a forced close, a
// refresh, a surplus instance, a removed connector, the idle time-out, a
// closed link, an expiry) loses nothing, sends nothing twice and unbinds
// only once what the session wrote is answered; a client's session at a
// bounce or a forced close, or at its idle time-out, likewise unbinds only
// once its deliver_sm are answered. At a stop the session binds no more,
// at a refresh once more, once the refresh is done.
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include "relay_fixture.h"

using relaytest::admin_connector;
using relaytest::admin_users;
using relaytest::RelayFixture;
using relaytest::submit_taken;

namespace {

// Every log file of the sandbox, one after the other.
std::string all_logs(const std::string &dir) {
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/log", ec))
        if (e.is_regular_file()) text += vornd_test::read_file(e.path());
    return text;
}

// The client read an unbind before its connection closed.
void expect_unbind_then_close(node_peer &c) {
    ASSERT_FALSE(c.wait_for("\"ev\":\"closed\"", 15000).empty());
    bool unbound = false;
    for (const std::string &l : c.lines()) {
        if (l.find("\"ev\":\"unbind\"") != std::string::npos) unbound = true;
        if (l.find("\"ev\":\"closed\"") != std::string::npos) break;
    }
    EXPECT_TRUE(unbound) << "closed without an unbind";
}

// The connector event logs of the sandbox (log/connector*).
std::string connector_logs(const std::string &dir) {
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/log", ec))
        if (e.is_regular_file() && e.path().filename().string().rfind("connector", 0) == 0)
            text += vornd_test::read_file(e.path());
    return text;
}

// How often the centre got each text.
std::map<std::string, int> texts_at(node_peer &centre) {
    std::map<std::string, int> seen;
    for (const std::string &l : centre.lines())
        if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) seen[relaytest::jget(l, "text")]++;
    return seen;
}

// /admin/connector/<name>/<op> (bounce, forceclose, release): the answer.
std::string admin_op(int port, const std::string &name, const std::string &op) {
    return vornd_test::output_of(
        "curl -s -S -m 20 -u ops:opspw 'http://127.0.0.1:" + std::to_string(port) +
        "/admin/connector/" + name + "/" + op + "'");
}

// Submits a message asking for a receipt (the sink sends it at once) and
// returns the gateway's id of it.
std::string submit_for_receipt(node_peer &c, int ref) {
    c.send(R"({"cmd":"submit","ref":)" + std::to_string(ref) +
           R"(,"pdu":{"source_addr":"4915100000001","destination_addr":"4917200000002",)"
           R"("short_message":"r)" +
           std::to_string(ref) + R"(","registered_delivery":1}})");
    const std::string answer = c.wait_for("\"ref\":" + std::to_string(ref) + ",", 10000);
    EXPECT_EQ(relaytest::jint(answer, "command_status"), 0) << answer;
    return relaytest::jget(answer, "message_id");
}

// Counts client c's deliver_sm by the message they report on, and checks
// how its session ended: unbound only with every deliver_sm it got
// answered, and none written after the unbind. True when the client read
// an unbind.
bool count_deliveries(node_peer &c, std::map<std::string, int> &receipts) {
    std::set<std::string> unanswered;  // by sequence number
    bool unbound = false;
    for (const std::string &l : c.lines()) {
        if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos) {
            EXPECT_FALSE(unbound) << "a deliver_sm after the unbind: " << l;
            unanswered.insert(relaytest::jget(l, "sequence_number"));
            receipts[relaytest::jget(l, "receipted_message_id")]++;
        }
        if (l.find("\"ev\":\"deliver_sm_answered\"") != std::string::npos)
            unanswered.erase(relaytest::jget(l, "sequence_number"));
        if (l.find("\"ev\":\"unbind\"") != std::string::npos) {
            unbound = true;
            EXPECT_TRUE(unanswered.empty())
                << "unbound with " << unanswered.size() << " deliver_sm unanswered";
        }
    }
    return unbound;
}

// Whether the reports counted so far and those client c got since cover
// every id.
bool all_reported(const std::map<std::string, int> &receipts, node_peer &c,
                  const std::set<std::string> &ids) {
    std::set<std::string> seen;
    for (const auto &[id, times] : receipts) seen.insert(id);
    for (const std::string &l : c.lines())
        if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos)
            seen.insert(relaytest::jget(l, "receipted_message_id"));
    return seen == ids;
}

class SessionEnd : public RelayFixture {};

// The same under the classic session loop (false) and the connection state
// machine (true).
class SessionEndLoops : public RelayFixture, public ::testing::WithParamInterface<bool> {
protected:
    void configure_idle() {
        configure(std::string("IDLETIMEOUT=2\n") + (GetParam() ? "CSM=1\n" : ""));
    }
};

}  // namespace

TEST_P(SessionEndLoops, IdleClientIsUnboundWithTheReason) {
    REQUIRE_SMPP_PEER();
    configure_idle();
    start_sink();
    start_daemon();
    auto c = client();
    expect_unbind_then_close(*c);
    stop_daemon();  // the log is complete once the daemon ended
    const std::string logs = all_logs(sb->dir());
    EXPECT_NE(logs.find("unbinding the client: idle time-out after "), std::string::npos) << logs;
    EXPECT_EQ(logs.find("not logged in"), std::string::npos) << logs;
}

// A client being unbound is no longer bound: a message it submits before it
// answers the unbind is refused as such (0x04), and nothing of it is taken
// in or sent on.
TEST_P(SessionEndLoops, SubmitAfterTheIdleUnbindIsRefused) {
    REQUIRE_SMPP_PEER();
    configure_idle();
    start_sink();
    start_daemon();
    auto c = client(0x34, 10000, {"--hold-unbind"});
    ASSERT_FALSE(c->wait_for("\"ev\":\"unbind\"", 15000).empty());
    c->send(
        R"({"cmd":"submit","ref":1,"pdu":{"destination_addr":"4917200000001","short_message":"late"}})");
    const std::string answer = c->wait_for("\"ref\":1,", 10000);
    EXPECT_EQ(relaytest::jint(answer, "command_status"), 4) << answer;
    c->send(R"({"cmd":"answer_unbind"})");
    EXPECT_FALSE(c->wait_for("\"ev\":\"closed\"", 15000).empty());
    stop_daemon();
    for (const std::string &l : sink->lines())
        EXPECT_EQ(l.find("\"ev\":\"submit_sm\""), std::string::npos) << l;
    const std::string events = connector_logs(sb->dir());
    EXPECT_EQ(events.find(" RECEIVE "), std::string::npos) << events;
    EXPECT_NE(all_logs(sb->dir()).find("unbinding the client: idle time-out after "),
              std::string::npos);
}

// A reload that lowers the outgoing connector's INSTANCES from 2 to 1 while
// both sessions are bound and idle (longer than the 5 s after which an idle
// surplus instance is let go): the surplus session is unbound, not cut, and
// the other stays bound and sends what comes.
TEST_P(SessionEndLoops, IdleSurplusInstanceIsUnboundAndTheOtherStays) {
    REQUIRE_SMPP_PEER();
    configure("", std::string("STATIC=1\nIDLETIMEOUT=0\n") + (GetParam() ? "CSM=1\n" : ""));
    set_out_instances(2);
    start_sink();
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return sink->count("\"ev\":\"bind\"") == 2; }, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    set_out_instances(1);
    EXPECT_EQ(sb->run({"--reload"}, 60000).status, 0);
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"closed\"") == 1; }, 15000));
    auto c = client();
    c->send(
        R"({"cmd":"submit","ref":1,"pdu":{"destination_addr":"4917200000001","short_message":"after"}})");
    EXPECT_FALSE(sink->wait_for("\"ev\":\"submit_sm\"", 10000).empty());
    const std::vector<std::string> seen = sink->lines();
    stop_daemon();
    // The one session that ended before the stop read an unbind first, and
    // no session was bound after it: the message went out on the other.
    std::string unbound, closed;
    for (const std::string &l : seen) {
        const std::string session = relaytest::jget(l, "session");
        if (l.find("\"ev\":\"bind\"") != std::string::npos) {
            EXPECT_TRUE(closed.empty()) << "bound again after the surplus session ended";
        }
        if (l.find("\"ev\":\"unbind\"") != std::string::npos && closed.empty()) unbound = session;
        if (l.find("\"ev\":\"closed\"") != std::string::npos && closed.empty()) closed = session;
    }
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(unbound, closed) << "the surplus session was closed without an unbind";
}

// A client that answers its receipts later than its session's idle
// time-out: under both session loops a session with deliver_sm out to its
// client is not idle, so it is not ended before they are answered; once
// nothing is out and nothing more comes, the idle time-out unbinds it.
// What it did not get yet goes to the client's next session, and no
// receipt reaches the client twice.
TEST_P(SessionEndLoops, ClientIdleOnlyOnceItsDeliveriesAreAnswered) {
    REQUIRE_SMPP_PEER();
    configure(std::string("IDLETIMEOUT=3\n") + (GetParam() ? "CSM=1\n" : ""), "STATIC=1\n");
    start_sink({"--receipts"});
    start_daemon();
    std::set<std::string> ids;  // the gateway's ids of the messages sent
    auto submit = [&](node_peer &c, int ref) { ids.insert(submit_for_receipt(c, ref)); };
    auto c = client(0x34, 10000, {"--answer-delay", "5000"});
    const int N = 2;
    for (int i = 0; i < N; i++) submit(*c, i);
    ASSERT_FALSE(c->wait_for("\"ev\":\"closed\"", 30000).empty());
    std::map<std::string, int> receipts;
    EXPECT_TRUE(count_deliveries(*c, receipts)) << "closed without an unbind";
    EXPECT_FALSE(receipts.empty());
    c->stop();
    // It answers at once, and says so: its unbind at the stop is checked too.
    auto next = client(0x34, 10000, {"--answer-delay", "1"});
    submit(*next, N);
    EXPECT_TRUE(vornd_test::wait_until([&] { return all_reported(receipts, *next, ids); }, 15000));
    stop_daemon();
    count_deliveries(*next, receipts);
    EXPECT_EQ(receipts.size(), ids.size());
    for (const auto &[id, times] : receipts) EXPECT_EQ(times, 1) << id;
}

INSTANTIATE_TEST_SUITE_P(Loops, SessionEndLoops, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Machine" : "Classic";
                         });

TEST_F(SessionEnd, StopUnbindsABoundClientWithTheReason) {
    REQUIRE_SMPP_PEER();
    configure();
    start_sink();
    start_daemon();
    auto c = client();
    stop_daemon();
    expect_unbind_then_close(*c);
    const std::string logs = all_logs(sb->dir());
    EXPECT_NE(logs.find("unbinding the client: stop"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("not logged in"), std::string::npos) << logs;
}

// A stop while the centre still answers a window and more waits in the
// queue, under both session loops: the outgoing session takes nothing
// more, unbinds only once its window is answered (within the stop's wait
// for outstanding operations) and does not bind again before the daemon
// ends. A message taken for the window but not written goes back to the
// queue untried: with a centre that answers nothing before the stop began,
// nothing but the window reaches it. A window still unanswered when that
// wait ends is put back and goes out once after the next start, like what
// stayed queued; nothing the centre answered reaches it again.
namespace {

struct stop_case_t {
    const char *name;
    bool machine;      // CSM=1
    int answer_ms;     // the slow centre's delay
    bool answered;     // within the stop's wait
    bool window_only;  // no answer before the stop began: nothing made room
};

void PrintTo(const stop_case_t &c, std::ostream *os) {
    *os << c.name;
}

class StopWindow : public RelayFixture, public ::testing::WithParamInterface<stop_case_t> {};

}  // namespace

TEST_P(StopWindow, AnsweredBeforeTheUnbindAndNeverSentTwice) {
    REQUIRE_SMPP_PEER();
    const stop_case_t &p = GetParam();
    configure("", std::string("WINDOWSIZE=2\n") + (p.machine ? "CSM=1\n" : ""));
    start_sink({"--answer-delay", std::to_string(p.answer_ms)});
    start_daemon();
    auto c = client();
    constexpr int N = 6;
    ASSERT_NO_FATAL_FAILURE(submit_taken(*c, "m", 0, N));
    // The first window is at the centre, unanswered; the rest is queued.
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") == 2; }, 10000));
    const size_t at_stop = sink->lines().size();
    stop_daemon();
    c->stop();

    // What the slow centre saw up to the session's end (its unbind, or the
    // close once the stop's wait ran out): the window's texts, split by
    // whether their answers were written before it.
    const std::vector<std::string> first = sink->lines();
    std::set<std::string> answered_ids, answered, unanswered;
    std::map<std::string, std::string> text_of;
    size_t unbind = first.size();
    for (size_t i = 0; i < first.size(); i++) {
        const std::string &l = first[i];
        if (l.find("\"ev\":\"unbind\"") != std::string::npos ||
            l.find("\"ev\":\"closed\"") != std::string::npos) {
            unbind = i;
            break;
        }
        if (l.find("\"ev\":\"answered\"") != std::string::npos)
            answered_ids.insert(relaytest::jget(l, "answered_id"));
        if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
            text_of[relaytest::jget(l, "answered_id")] = relaytest::jget(l, "text");
    }
    ASSERT_LT(unbind, first.size());
    if (p.answered) {
        EXPECT_NE(first[unbind].find("\"ev\":\"unbind\""), std::string::npos)
            << "the centre's session was closed without an unbind";
    }
    for (size_t i = unbind; i < first.size(); i++) {
        EXPECT_EQ(first[i].find("\"ev\":\"bind\""), std::string::npos) << first[i];
        EXPECT_EQ(first[i].find("\"ev\":\"submit_sm\""), std::string::npos) << first[i];
    }
    for (const auto &[id, text] : text_of)
        (answered_ids.count(id) != 0 ? answered : unanswered).insert(text);
    // The window, and what was taken before the stop to follow it; the
    // rest stayed queued.
    EXPECT_GE(text_of.size(), 2u);
    EXPECT_LT(text_of.size(), static_cast<size_t>(N));
    if (p.window_only) {
        EXPECT_EQ(text_of.size(), 2u) << "written after the stop began";
        for (size_t i = at_stop; i < first.size(); i++)
            EXPECT_EQ(first[i].find("\"ev\":\"submit_sm\""), std::string::npos) << first[i];
    }
    if (p.answered) {
        EXPECT_TRUE(unanswered.empty()) << "unbound with the window unanswered";
    } else {
        EXPECT_TRUE(answered.empty());
    }

    // The next start, at a centre that answers at once.
    sink->stop();
    start_sink();
    start_daemon();
    const size_t again = N - answered.size();
    EXPECT_TRUE(vornd_test::wait_until([&] { return texts_at(*sink).size() == again; }, 20000));
    // Ended cleanly: whatever was still to go out has gone.
    stop_daemon();
    const std::map<std::string, int> seen = texts_at(*sink);
    EXPECT_EQ(seen.size(), again);
    for (const auto &[text, times] : seen) {
        EXPECT_EQ(times, 1) << text;
        EXPECT_EQ(answered.count(text), 0u) << text << " was answered before the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, StopWindow,
    ::testing::Values(stop_case_t{"ClassicAnswered", false, 1000, true, false},
                      stop_case_t{"MachineAnswered", true, 1000, true, false},
                      // Answered within the wait, but only after the stop
                      // began: the answers make room the session must not
                      // fill.
                      stop_case_t{"ClassicAnsweredLate", false, 3000, true, true},
                      stop_case_t{"MachineAnsweredLate", true, 3000, true, true},
                      // Never within the wait: the sink is replaced before
                      // any answer would be due.
                      stop_case_t{"ClassicUnanswered", false, 60000, false, true},
                      stop_case_t{"MachineUnanswered", true, 60000, false, true}),
    [](const ::testing::TestParamInfo<stop_case_t> &i) { return i.param.name; });

// A refresh while the outgoing session sends steadily (a window at the
// centre, more queued behind it), under both session loops. The session
// takes nothing more, unbinds once its window is answered and binds once
// more, after the refresh rebuilt the connectors: bound again while the
// refresh still ran, it would be ended a second time. STATIC makes that
// show as a second bind: it binds after a refresh whether anything is
// queued or not. A centre that never answers the window does not hold the
// refresh: the session stays bound, awaiting its answers. Nothing reaches
// the centre twice.
namespace {

struct send_case_t {
    const char *name;
    bool machine;  // CSM=1
    bool answers;  // within the refresh's wait for outstanding operations, else never
};

void PrintTo(const send_case_t &c, std::ostream *os) {
    *os << c.name;
}

class RefreshUnderSend : public RelayFixture, public ::testing::WithParamInterface<send_case_t> {};

size_t count_after(const std::vector<std::string> &lines, size_t from, const std::string &what) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(what) != std::string::npos) n++;
    return n;
}

}  // namespace

TEST_P(RefreshUnderSend, BindsOnceAfterTheRefreshAndSendsNothingTwice) {
    REQUIRE_SMPP_PEER();
    const send_case_t &p = GetParam();
    configure("", std::string("WINDOWSIZE=5\nSTATIC=1\n") + (p.machine ? "CSM=1\n" : ""));
    start_sink({"--answer-delay", p.answers ? "1000" : "600000"});
    start_daemon();
    auto c = client();
    constexpr int N = 20;
    ASSERT_NO_FATAL_FAILURE(submit_taken(*c, "r", 0, N));
    c->stop();
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") >= 5; }, 10000));
    const size_t mark = sink->lines().size();

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(sb->run({"--refresh"}, 60000).status, 0);
    // Generous: the refresh waits for answers no longer than a stop does
    // (5 seconds), then pauses and rebuilds within a second or two.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

    if (p.answers) {
        EXPECT_TRUE(vornd_test::wait_until([&] { return texts_at(*sink).size() == N; }, 20000));
    }
    const std::vector<std::string> lines = sink->lines();
    if (p.answers) {
        EXPECT_EQ(count_after(lines, mark, "\"ev\":\"unbind\""), 1u);
        EXPECT_EQ(count_after(lines, mark, "\"ev\":\"bind\""), 1u);
    } else {
        // Left bound to its window: neither cut nor bound again.
        EXPECT_EQ(count_after(lines, mark, "\"ev\":\"unbind\""), 0u);
        EXPECT_EQ(count_after(lines, mark, "\"ev\":\"closed\""), 0u);
        EXPECT_EQ(count_after(lines, mark, "\"ev\":\"bind\""), 0u);
    }
    const std::map<std::string, int> seen = texts_at(*sink);
    EXPECT_EQ(seen.size(), p.answers ? static_cast<size_t>(N) : 5u);
    for (const auto &[text, times] : seen) EXPECT_EQ(times, 1) << text;
    // A window that is never answered: the stop's wait would only cut it.
    if (!p.answers) kill_daemon();
}

INSTANTIATE_TEST_SUITE_P(Loops, RefreshUnderSend,
                         ::testing::Values(send_case_t{"ClassicAnswered", false, true},
                                           send_case_t{"MachineAnswered", true, true},
                                           send_case_t{"ClassicNeverAnswered", false, false},
                                           send_case_t{"MachineNeverAnswered", true, false}),
                         [](const ::testing::TestParamInfo<send_case_t> &i) {
                             return i.param.name;
                         });

// A bounce or a forced close of the client's connector while deliver_sm to
// the client are unanswered (one, or a full window with more queued behind
// it), under both session loops: the session sends nothing more and
// unbinds the client only once every deliver_sm it got was answered, with
// the reason in the log. What the client did not get goes to its next
// session; nothing reaches it twice.
namespace {

struct client_case_t {
    const char *name;
    bool machine;      // CSM=1
    bool forced;       // forceclose (then release), else bounce
    bool window_full;  // WINDOWSIZE deliveries out and more queued, else one
};

void PrintTo(const client_case_t &c, std::ostream *os) {
    *os << c.name;
}

class ClientDeliveriesOut : public RelayFixture,
                            public ::testing::WithParamInterface<client_case_t> {};

}  // namespace

TEST_P(ClientDeliveriesOut, UnboundOnceAnsweredAndNothingTwice) {
    REQUIRE_SMPP_PEER();
    const client_case_t &p = GetParam();
    const int admin_port = relaytest::free_port();
    configure(std::string("WINDOWSIZE=2\n") + (p.machine ? "CSM=1\n" : ""), "",
              admin_connector(admin_port));
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n" + admin_users);
    start_sink({"--receipts"});
    start_daemon();
    auto c = client(0x34, 10000, {"--answer-delay", "1500"});
    const int n = p.window_full ? 4 : 1;
    std::set<std::string> ids;  // the gateway's ids of the messages sent
    for (int i = 0; i < n; i++) ids.insert(submit_for_receipt(*c, i));
    const size_t out = p.window_full ? 2 : 1;
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return c->count("\"ev\":\"deliver_sm\"") == out; }, 15000));
    EXPECT_EQ(admin_op(admin_port, "in", p.forced ? "forceclose" : "bounce"), "{}");
    ASSERT_FALSE(c->wait_for("\"ev\":\"closed\"", 20000).empty());

    // Every deliver_sm the client got was answered before the unbind, and
    // the session wrote nothing more.
    std::map<std::string, int> receipts;
    EXPECT_TRUE(count_deliveries(*c, receipts)) << "closed without an unbind";
    EXPECT_EQ(receipts.size(), out);
    c->stop();

    // The next session gets the rest.
    if (p.forced) {
        EXPECT_EQ(admin_op(admin_port, "in", "release"), "{}");
    }
    // It answers at once, and says so: its unbind at the stop is checked too.
    auto next = client(0x34, 10000, {"--answer-delay", "1"});
    EXPECT_TRUE(vornd_test::wait_until([&] { return all_reported(receipts, *next, ids); }, 15000));
    stop_daemon();
    count_deliveries(*next, receipts);
    EXPECT_EQ(receipts.size(), ids.size());
    for (const auto &[id, times] : receipts) EXPECT_EQ(times, 1) << id;
    const std::string logs = all_logs(sb->dir());
    EXPECT_NE(
        logs.find(std::string("unbinding the client: ") + (p.forced ? "forced close" : "bounce")),
        std::string::npos);
    // The release brings the instances back to listening: none connects to
    // the gateway's own listener (and fails a login there).
    EXPECT_EQ(logs.find("login failed"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Invalid bind response"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ClientDeliveriesOut,
    ::testing::Values(client_case_t{"ClassicBounceOne", false, false, false},
                      client_case_t{"MachineBounceOne", true, false, false},
                      client_case_t{"ClassicBounceWindow", false, false, true},
                      client_case_t{"MachineBounceWindow", true, false, true},
                      client_case_t{"ClassicForcedCloseOne", false, true, false},
                      client_case_t{"MachineForcedCloseOne", true, true, false},
                      client_case_t{"ClassicForcedCloseWindow", false, true, true},
                      client_case_t{"MachineForcedCloseWindow", true, true, true}),
    [](const ::testing::TestParamInfo<client_case_t> &i) { return i.param.name; });

// Every way a session towards the centre ends, under both session loops,
// while the centre still has a window of it to answer and more comes: a
// stop, a bounce, a forced close, a refresh (the centre answering after the
// refresh's wait for outstanding operations), an instance left surplus by a
// reload that lowers INSTANCES from 2 to 1, a reload that removes the
// connector (its route now names another one to the same centre), the idle
// time-out, the centre closing the link (a closed reader: nothing can be
// written, no unbind is possible) and an expiry (a centre that never
// answers). Whatever the way, nothing is lost, nothing the centre answered
// reaches it again, and a session is unbound only once everything it wrote
// is answered; an expiry closes it without an unbind, and what expired or
// was cut goes out again, once. A bounced or forced-closed session binds
// again (once released) and sends the rest; a surplus one leaves the rest
// to the instance that stays, a removed one to the connector that replaced
// it.
namespace {

enum class end_how_t {
    stop,
    bounce,
    forced_close,
    refresh,
    surplus,
    removed,
    idle,
    closed_reader,
    expiry
};

struct end_case_t {
    const char *name;
    end_how_t how;
    bool machine;   // CSM=1
    int answer_ms;  // the first centre's delay
};

void PrintTo(const end_case_t &c, std::ostream *os) {
    *os << c.name;
}

class SessionEndReasons : public RelayFixture, public ::testing::WithParamInterface<end_case_t> {
protected:
    // Every centre of the run, one after the other.
    std::vector<std::unique_ptr<node_peer>> centres;

    // A fresh centre on the same port that answers at once (and says so).
    void next_centre() {
        sink->stop();
        centres.push_back(std::move(sink));
        start_sink({"--answer-delay", "1"});
    }
    std::vector<std::vector<std::string>> all_lines() {
        std::vector<std::vector<std::string>> lines;
        for (auto &centre : centres) lines.push_back(centre->lines());
        lines.push_back(sink->lines());
        return lines;
    }
    // How often each text was answered, over every centre.
    std::map<std::string, int> answered() {
        std::map<std::string, int> times;
        for (const auto &lines : all_lines()) {
            std::map<std::string, std::string> text_of;  // by message id
            for (const std::string &l : lines) {
                if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                    text_of[relaytest::jget(l, "answered_id")] = relaytest::jget(l, "text");
                if (l.find("\"ev\":\"answered\"") != std::string::npos)
                    times[text_of[relaytest::jget(l, "answered_id")]]++;
            }
        }
        return times;
    }
};

}  // namespace

TEST_P(SessionEndReasons, NothingLostNothingTwiceUnboundOnlyWhenAnswered) {
    REQUIRE_SMPP_PEER();
    const end_case_t &p = GetParam();
    const bool surplus = p.how == end_how_t::surplus;
    const int admin_port = relaytest::free_port();
    std::string out_keys = std::string("WINDOWSIZE=3\n") + (p.machine ? "CSM=1\n" : "");
    if (p.how == end_how_t::idle) out_keys += "IDLETIMEOUT=1\n";
    if (p.how == end_how_t::expiry) out_keys += "OPSENTEXPIRES=2\n";
    std::string general = admin_connector(admin_port);
    // The connector that takes over the removed one's route: the same
    // centre, the same loop.
    if (p.how == end_how_t::removed) general += out2_section(out_keys);
    configure("", out_keys, general);
    if (surplus) set_out_instances(2);
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n" + admin_users);
    start_sink({"--answer-delay", std::to_string(p.answer_ms)});
    start_daemon();
    auto c = client();
    // Two at the centre, unanswered, with room left in the window; with two
    // instances six, which one window cannot hold: both sessions have
    // theirs out.
    const int first = surplus ? 6 : 2;
    const int N = first + 2;
    auto sessions_with = [&](const std::string &ev) {
        std::set<std::string> found;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"" + ev + "\"") != std::string::npos)
                found.insert(relaytest::jget(l, "session"));
        return found;
    };
    ASSERT_NO_FATAL_FAILURE(submit_taken(*c, "e", 0, first));
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            return surplus ? sessions_with("submit_sm").size() == 2
                           : sink->count("\"ev\":\"submit_sm\"") == 2;
        },
        10000));

    switch (p.how) {
        case end_how_t::stop:
            stop_daemon();
            c->stop();
            next_centre();
            start_daemon();
            c = client();
            break;
        case end_how_t::bounce:
            EXPECT_EQ(admin_op(admin_port, "out", "bounce"), "{}");
            break;
        case end_how_t::forced_close:
            EXPECT_EQ(admin_op(admin_port, "out", "forceclose"), "{}");
            break;
        case end_how_t::refresh:
            EXPECT_EQ(sb->run({"--refresh"}, 60000).status, 0);
            // It closed the client's session too.
            c->stop();
            c = client();
            break;
        case end_how_t::surplus:
            set_out_instances(1);
            EXPECT_EQ(sb->run({"--reload"}, 60000).status, 0);
            break;
        case end_how_t::removed: {
            ASSERT_NO_FATAL_FAILURE(remove_out_for_out2());
            EXPECT_EQ(sb->run({"--reload"}, 60000).status, 0);
            // The client's connector changed: a new session.
            c->stop();
            c = client();
            break;
        }
        case end_how_t::idle:
            // Unbound at its idle time-out once the window is answered:
            // the rest goes on a new session.
            EXPECT_FALSE(sink->wait_for("\"ev\":\"unbind\"", 15000).empty());
            break;
        case end_how_t::closed_reader:
            next_centre();
            break;
        case end_how_t::expiry:
            // The first session is closed once its window expired; the
            // centre that never answers is then replaced.
            EXPECT_FALSE(sink->wait_for("\"ev\":\"closed\"", 15000).empty());
            next_centre();
            break;
    }
    if (p.how == end_how_t::forced_close) {
        // Closed once its window is answered, and connects no more while
        // the connector is closed.
        EXPECT_FALSE(sink->wait_for("\"ev\":\"closed\"", 15000).empty());
        EXPECT_EQ(admin_op(admin_port, "out", "release"), "{}");
    }
    // More to send while (or after) the session ends.
    ASSERT_NO_FATAL_FAILURE(submit_taken(*c, "e", first, N));
    EXPECT_TRUE(
        vornd_test::wait_until([&] { return answered().size() == static_cast<size_t>(N); }, 30000));
    // The surplus session ends once its window is answered, the other stays.
    if (surplus) {
        EXPECT_TRUE(
            vornd_test::wait_until([&] { return sessions_with("unbind").size() == 1; }, 15000));
    }
    const std::vector<std::string> before_stop = sink->lines();
    stop_daemon();
    c->stop();

    // Over every centre, in order: nothing written again once answered, no
    // unbind with anything unanswered, every message answered once.
    const std::vector<std::vector<std::string>> lines = all_lines();
    std::set<std::string> answered_texts;
    std::map<std::string, int> written;
    std::set<std::string> unbound;
    for (size_t k = 0; k < lines.size(); k++) {
        std::map<std::string, std::set<std::string>> out;  // unanswered ids, by session
        std::map<std::string, std::string> text_of;
        for (const std::string &l : lines[k]) {
            const std::string session = std::to_string(k) + ":" + relaytest::jget(l, "session");
            const std::string id = relaytest::jget(l, "answered_id");
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) {
                const std::string text = relaytest::jget(l, "text");
                EXPECT_EQ(answered_texts.count(text), 0u) << text << " written again: " << l;
                written[text]++;
                text_of[id] = text;
                out[session].insert(id);
            }
            if (l.find("\"ev\":\"answered\"") != std::string::npos) {
                out[session].erase(id);
                answered_texts.insert(text_of[id]);
            }
            if (l.find("\"ev\":\"unbind\"") != std::string::npos) {
                unbound.insert(session);
                EXPECT_TRUE(out[session].empty()) << "session " << session << " unbound with "
                                                  << out[session].size() << " unanswered";
            }
        }
    }
    const std::map<std::string, int> times = answered();
    EXPECT_EQ(times.size(), static_cast<size_t>(N));
    for (const auto &[text, n] : times) EXPECT_EQ(n, 1) << text;
    // Only what the centre never answered goes out again.
    const bool cut = p.how == end_how_t::closed_reader || p.how == end_how_t::expiry;
    for (const auto &[text, n] : written) EXPECT_EQ(n, cut ? n : 1) << text;
    if (cut) {
        // The first session ended without an unbind, its window unanswered.
        EXPECT_EQ(unbound.count("0:1"), 0u);
        EXPECT_GE(written["e0"], 2);
    }
    if (surplus) {
        // The surplus session unbound (the other was bound to the end), and
        // took nothing sent after the reload.
        std::set<std::string> ended;
        std::string gone;
        for (const std::string &l : before_stop) {
            if (l.find("\"ev\":\"unbind\"") != std::string::npos ||
                l.find("\"ev\":\"closed\"") != std::string::npos)
                ended.insert(relaytest::jget(l, "session"));
            if (l.find("\"ev\":\"unbind\"") != std::string::npos)
                gone = relaytest::jget(l, "session");
        }
        EXPECT_EQ(ended.size(), 1u);
        for (const std::string &l : before_stop) {
            if (l.find("\"ev\":\"submit_sm\"") == std::string::npos ||
                relaytest::jget(l, "session") != gone)
                continue;
            for (int i = first; i < N; i++)
                EXPECT_NE(relaytest::jget(l, "text"), "e" + std::to_string(i)) << l;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, SessionEndReasons,
    ::testing::Values(end_case_t{"ClassicStop", end_how_t::stop, false, 1000},
                      end_case_t{"MachineStop", end_how_t::stop, true, 1000},
                      end_case_t{"ClassicBounce", end_how_t::bounce, false, 1000},
                      end_case_t{"MachineBounce", end_how_t::bounce, true, 1000},
                      end_case_t{"ClassicForcedClose", end_how_t::forced_close, false, 1000},
                      end_case_t{"MachineForcedClose", end_how_t::forced_close, true, 1000},
                      // Answered after the refresh's wait for outstanding operations
                      // (about 5 seconds), however late the refresh began.
                      end_case_t{"ClassicRefresh", end_how_t::refresh, false, 9000},
                      end_case_t{"MachineRefresh", end_how_t::refresh, true, 9000},
                      // Still unanswered when the reload has lowered INSTANCES.
                      end_case_t{"ClassicSurplus", end_how_t::surplus, false, 3000},
                      end_case_t{"MachineSurplus", end_how_t::surplus, true, 3000},
                      end_case_t{"ClassicRemoved", end_how_t::removed, false, 3000},
                      end_case_t{"MachineRemoved", end_how_t::removed, true, 3000},
                      // Answered two seconds after the idle time-out.
                      end_case_t{"ClassicIdle", end_how_t::idle, false, 3000},
                      end_case_t{"MachineIdle", end_how_t::idle, true, 3000},
                      // Unanswered when the centre goes.
                      end_case_t{"ClassicClosedReader", end_how_t::closed_reader, false, 600000},
                      end_case_t{"MachineClosedReader", end_how_t::closed_reader, true, 600000},
                      end_case_t{"ClassicExpiry", end_how_t::expiry, false, 600000},
                      end_case_t{"MachineExpiry", end_how_t::expiry, true, 600000}),
    [](const ::testing::TestParamInfo<end_case_t> &i) { return i.param.name; });
