// Reloads do not hold off the expiry of what a session has out. Under both
// session loops, a message written to a centre that never answers (or a
// deliver_sm to a client that never answers) expires OPSENTEXPIRES after it
// was written, and a message is sent again, while reloads keep coming: on
// a session whose connector did not change, on a client's session, on the
// session of a connector the first reload removed and on an instance the
// first reload left surplus. The reloads take turns at every path that
// asks for one (`vornd --reload`, /admin/info/reload, the QSP RELOAD).
// Without reloads the expiry is the same; neither comes before its time.
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "relay_fixture.h"

using relaytest::RelayFixture;
using relaytest::submit_taken;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr int EXPIRES_S = 2;  // OPSENTEXPIRES of the sessions under test
// Room for the once-a-second expiry check and the session's close, which
// the reloads' pauses hold up a second each; a reload that gave what was
// out a new answer time would need at least twelve seconds after the write.
constexpr int LATE_S = 8;

enum class held_t {
    kept,     // an outgoing session whose connector the reloads leave as it is
    client,   // an application's session with a deliver_sm out
    removed,  // an outgoing session of a connector the first reload removes
    surplus,  // an outgoing instance the first reload leaves beyond INSTANCES
};

struct expiry_case_t {
    const char *name;
    held_t held;
    bool machine;  // CSM=1
    bool reloads;
};

void PrintTo(const expiry_case_t &c, std::ostream *os) {
    *os << c.name;
}

// A peer's lines, each with the moment the test first saw it.
struct seen_lines {
    std::vector<std::pair<steady_clock::time_point, std::string>> lines;
    void poll(node_peer &peer) {
        const std::vector<std::string> all = peer.lines();
        const auto now = steady_clock::now();
        for (size_t i = lines.size(); i < all.size(); i++) lines.emplace_back(now, all[i]);
    }
    // When the first line with ev (of session, when not empty) was seen.
    std::optional<steady_clock::time_point> first(const std::string &ev,
                                                  const std::string &session = "") const {
        for (const auto &[at, l] : lines)
            if (l.find("\"ev\":\"" + ev + "\"") != std::string::npos &&
                (session.empty() || relaytest::jget(l, "session") == session))
                return at;
        return std::nullopt;
    }
};

class ReloadExpiry : public RelayFixture, public ::testing::WithParamInterface<expiry_case_t> {
protected:
    int admin_port = relaytest::free_port();
    int qsp_port = relaytest::free_port();
    std::atomic<bool> stop_reloads{false};
    std::vector<std::string> failed_reloads;  // the reloader's own, read once it ended

    // One reload by path k of three; true when it answered success.
    bool reload(int k) {
        switch (k % 3) {
            case 0:
                return sb->run({"--reload"}, 60000).status == 0;
            case 1:
                return vornd_test::output_of("curl -s -S -m 30 -u ops:opspw http://127.0.0.1:" +
                                             std::to_string(admin_port) + "/admin/info/reload 2>&1")
                           .rfind("{ \"status\": 0", 0) == 0;
            default:
                return vornd_test::qsp_reload(qsp_port).rfind(
                           "\x02"
                           "132\n040:0\n",
                           0) == 0;
        }
    }
    void reload_until_stopped() {
        for (int k = 0; !stop_reloads.load(); k++)
            if (!reload(k)) failed_reloads.push_back("path " + std::to_string(k % 3));
    }
};

}  // namespace

TEST_P(ReloadExpiry, ExpiresAnswerTimeAfterTheWriteWhateverReloadsComeBetween) {
    REQUIRE_SMPP_PEER();
    const expiry_case_t &p = GetParam();
    const std::string loop = p.machine ? "CSM=1\n" : "";
    const std::string expires = "OPSENTEXPIRES=" + std::to_string(EXPIRES_S) + "\n";
    const bool client_held = p.held == held_t::client;
    std::string general = relaytest::admin_connector(admin_port) +
                          "CONNECTOR qsp <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
                          std::to_string(qsp_port) + "\nUSERS=users\nINSTANCES=2\n>\n";
    const std::string out_keys = client_held ? "" : "WINDOWSIZE=3\n" + expires + loop;
    // The removed connector's successor: the same centre, the same loop.
    if (p.held == held_t::removed) general += out2_section(out_keys);
    configure(client_held ? expires + loop : "", out_keys, general);
    vornd_test::write_file(sb->dir() + "/users",
                           user + " " + password + "\n" + relaytest::admin_users);
    if (p.held == held_t::surplus) set_out_instances(2);
    if (client_held)
        start_sink({"--receipts"});
    else
        start_sink({"--answer-delay", "600000"});
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(qsp_port); }, 10000));
    auto c = client(0x34, 10000, {"--answer-delay", "600000"});

    // What is out, and on which sessions (of the centre; the client's one).
    seen_lines at_centre, at_client;
    std::vector<std::string> sessions;
    size_t submitted = 0;
    if (client_held) {
        c->send(R"({"cmd":"submit","ref":1,"pdu":{"destination_addr":"4917200000002",)"
                R"("short_message":"r1","registered_delivery":1}})");
        ASSERT_TRUE(vornd_test::wait_until(
            [&] {
                at_client.poll(*c);
                return at_client.first("deliver_sm").has_value();
            },
            15000));
        sessions.push_back("");
    } else {
        // With two instances six, which one window cannot hold: both have
        // theirs out.
        submitted = p.held == held_t::surplus ? 6 : 1;
        ASSERT_NO_FATAL_FAILURE(submit_taken(*c, "x", 0, static_cast<int>(submitted)));
        ASSERT_TRUE(vornd_test::wait_until(
            [&] {
                at_centre.poll(*sink);
                std::set<std::string> with;
                for (const auto &[at, l] : at_centre.lines)
                    if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                        with.insert(relaytest::jget(l, "session"));
                sessions.assign(with.begin(), with.end());
                return sessions.size() == (p.held == held_t::surplus ? 2u : 1u);
            },
            10000));
    }
    if (p.held == held_t::removed) {
        ASSERT_NO_FATAL_FAILURE(remove_out_for_out2());
    }
    if (p.held == held_t::surplus) set_out_instances(1);

    std::thread reloader;
    if (p.reloads) reloader = std::thread([this] { reload_until_stopped(); });
    auto closed_all = [&] {
        seen_lines &seen = client_held ? at_client : at_centre;
        seen.poll(client_held ? *c : *sink);
        for (const std::string &s : sessions)
            if (!seen.first("closed", s)) return false;
        return true;
    };
    vornd_test::wait_until(closed_all, (EXPIRES_S + LATE_S + 2) * 1000);
    // Sent again once it expired, reloads or not: the centre gets more
    // than was submitted.
    const bool sent_again =
        client_held || vornd_test::wait_until(
                           [&] { return sink->count("\"ev\":\"submit_sm\"") > submitted; }, 10000);
    stop_reloads = true;
    if (reloader.joinable()) reloader.join();
    kill_daemon();

    const seen_lines &seen = client_held ? at_client : at_centre;
    const std::string written_ev = client_held ? "deliver_sm" : "submit_sm";
    for (const std::string &s : sessions) {
        SCOPED_TRACE("session " + s);
        const auto written = seen.first(written_ev, s);
        const auto closed = seen.first("closed", s);
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(closed.has_value())
            << "not expired within " << EXPIRES_S + LATE_S + 2 << " s of the write";
        const auto took = std::chrono::duration_cast<milliseconds>(*closed - *written).count();
        EXPECT_GE(took, EXPIRES_S * 1000 - 500) << "expired before its answer time";
        EXPECT_LE(took, (EXPIRES_S + LATE_S) * 1000) << "expiry held off";
    }
    EXPECT_TRUE(sent_again) << "the expired message was not sent again";
    EXPECT_EQ(failed_reloads, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ReloadExpiry,
    ::testing::Values(expiry_case_t{"ClassicKept", held_t::kept, false, true},
                      expiry_case_t{"MachineKept", held_t::kept, true, true},
                      expiry_case_t{"ClassicClient", held_t::client, false, true},
                      expiry_case_t{"MachineClient", held_t::client, true, true},
                      expiry_case_t{"ClassicRemoved", held_t::removed, false, true},
                      expiry_case_t{"MachineRemoved", held_t::removed, true, true},
                      expiry_case_t{"ClassicSurplus", held_t::surplus, false, true},
                      expiry_case_t{"MachineSurplus", held_t::surplus, true, true},
                      // Without reloads: the same expiry.
                      expiry_case_t{"ClassicNoReload", held_t::kept, false, false},
                      expiry_case_t{"MachineNoReload", held_t::kept, true, false}),
    [](const ::testing::TestParamInfo<expiry_case_t> &i) { return i.param.name; });
