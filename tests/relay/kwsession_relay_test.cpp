// Keyword sessions and the keyword store end to end: an npm smpp client
// submits to vornd, whose routing file opens a keyword session on the
// keyword JOIN; the subscriber's later texts without it reach the same npm
// smpp sink, also after a stop and a start (both session back ends). With
// SAVE_SMSCIDS_IN/OUT the keyword store's Tokyo Cabinet file holds the
// gateway's id and then the SMS centre's (read with tchmgr).
#include <thread>

#include "relay_fixture.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;

// Drives a daemon with one incoming connector and two outgoing ones, A and B, each ending in its
// own sink process, so the sink that records a submit shows which route was chosen. up() writes
// the files and starts sinks, daemon and client in that order; text() then submits one message and
// turns the sink that got it into a letter. The tests compare those letters before and after
// restart(), or take the two message ids from text() and look for them in the stopped daemon's
// store.
class KwSessionRelay : public relaytest::RelayFixture {
protected:
    // Runs parallel to ports: index 0 is connector A and index 1 is B, which text() relies on to
    // name the sink.
    std::vector<std::unique_ptr<node_peer>> sinks;
    std::vector<int> ports;
    std::unique_ptr<node_peer> cl;
    int ref = 0;

    // The client is null when up() gave up before its last step, hence the check.
    void TearDown() override {
        if (cl) cl->stop();
        stop_daemon();
        for (auto &s : sinks) s->stop();
        RelayFixture::TearDown();
    }

    std::string out_section(const std::string &name, int port, const std::string &extra) {
        return "CONNECTOR " + name +
               " <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n" + extra + ">\n";
    }

    // Appends to sinks and ports, so both must be empty on entry. A failed ASSERT here returns
    // from this function only, so callers check HasFatalFailure() before going on.
    void up(const std::string &general, const std::string &in_extra = "",
            const std::string &out_extra = "") {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        // With these routes "JOIN quiz" goes to A and opens the session, while "hello" from a
        // number without one falls to the second line and B.
        vornd_test::write_file(sb->dir() + "/routes",
                               "% 46 A KEYWORD=*:JOIN,KEYWORDSESSION=300\n% 46 B KEYWORD=*:*\n");
        std::string cfg = "LOGLEVEL=INFO\n" + general +
                          "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                          std::to_string(in_port) +
                          "\nUSERS=users\nINSTANCES=2\nROUTING=routes\nPARSEMESSAGE=KEYWORD "
                          "MESSAGE\n" +
                          in_extra + ">\n";
        for (const char *n : {"A", "B"}) {
            ports.push_back(free_port());
            sinks.push_back(std::make_unique<node_peer>(
                "smpp/relay.cjs",
                std::vector<std::string>{"sink", "--port", std::to_string(ports.back())}));
            ASSERT_FALSE(sinks.back()->wait_for("listening", 10000).empty());
            cfg += out_section(n, ports.back(), out_extra);
        }
        sb->write_config(cfg);
        start_daemon();
        cl = client();
    }
    // The sinks, their ports and the sandbox stay as they are, so the new daemon finds the same
    // configuration and stored sessions, and the sinks' counts run on.
    void restart() {
        cl->stop();
        stop_daemon();
        start_daemon();
        cl = client();
    }

    // Submits a text and names the sink that received it ("-" none); the
    // gateway's id and the sink's into *ids when given.
    std::string text(const std::string &source, const std::string &message,
                     std::pair<std::string, std::string> *ids = nullptr) {
        // Counts taken before the submit, so that messages from earlier calls are not mistaken for
        // this one.
        std::vector<size_t> marks;
        for (auto &s : sinks) marks.push_back(s->count("\"ev\":\"submit_sm\""));
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"" + source +
                 "\",\"destination_addr\":\"4622\",\"short_message\":\"" + message + "\"}}");
        // The trailing comma keeps ref 1 from matching the answer to ref 12.
        std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        for (int waited = 0; waited < 15000; waited += 10) {
            for (size_t i = 0; i < sinks.size(); i++)
                if (sinks[i]->count("\"ev\":\"submit_sm\"") > marks[i]) {
                    if (ids != nullptr) {
                        ids->first = jget(answer, "message_id");
                        // The sink's lines include earlier submits; each match overwrites the
                        // last, so the newest one's id remains.
                        for (const std::string &l : sinks[i]->lines())
                            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                                ids->second = jget(l, "answered_id");
                    }
                    return std::string(1, static_cast<char>('A' + i));
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "-";
    }
};

TEST_F(KwSessionRelay, SessionKeepsRepliesOnTheServiceAcrossRestarts) {
    REQUIRE_SMPP_PEER();
    for (const char *backend : {"TC", "LEVELDB"}) {
        SCOPED_TRACE(backend);
        up(std::string("BACKEND_KWSESSION=") + backend + "\n");
        if (HasFatalFailure()) return;
        EXPECT_EQ(text("4611", "hello"), "B");  // no session yet
        EXPECT_EQ(text("4611", "JOIN quiz"), "A");
        EXPECT_EQ(text("4611", "answer 1"), "A");
        EXPECT_EQ(text("4633", "answer 1"), "B");  // another subscriber
        restart();
        if (HasFatalFailure()) return;
        EXPECT_EQ(text("4611", "answer 2"), "A");
        cl->stop();
        cl.reset();
        stop_daemon();
        for (auto &s : sinks) s->stop();
        // Without clearing both, the next up() would append at index 2 and text() would answer "C"
        // instead of "A".
        sinks.clear();
        ports.clear();
        // A new sandbox gives the second back end an empty store, so its first "hello" goes to B
        // again and not into the session left by the first.
        sb = std::make_unique<vornd_test::Sandbox>();
        in_port = free_port();
    }
}

TEST_F(KwSessionRelay, StoreHoldsGatewayIdThenSmscId) {
    REQUIRE_SMPP_PEER();
    if (system("command -v tchmgr >/dev/null 2>&1") != 0) GTEST_SKIP() << "tchmgr missing";
    up("", "SAVE_SMSCIDS_IN=1\n", "SAVE_SMSCIDS_OUT=1\n");
    if (HasFatalFailure()) return;
    std::pair<std::string, std::string> ids;
    EXPECT_EQ(text("4611", "hello"), "B");
    EXPECT_EQ(text("4611", "hello again", &ids), "B");
    ASSERT_FALSE(ids.first.empty());
    ASSERT_FALSE(ids.second.empty());
    cl->stop();
    // The daemon has to be down before tchmgr opens the database file it was writing.
    stop_daemon();
    const std::string out = sb->dir() + "/tchmgr.out";
    // Errors go to the same file as the listing, so a failed run shows them in the assertion
    // message.
    const std::string cmd =
        "tchmgr list -pv " + sb->dir() + "/spool/kwstore-1.hdb > " + out + " 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << vornd_test::read_file(out);
    const std::string listed = vornd_test::read_file(out);
    EXPECT_NE(listed.find("4611-4622"), std::string::npos) << listed;
    EXPECT_NE(listed.find(ids.first), std::string::npos) << listed;
    EXPECT_NE(listed.find(ids.second), std::string::npos) << listed;
    EXPECT_NE(listed.find("client"), std::string::npos) << listed;  // the submitting user
}

}  // namespace
