// Script servers in a real vornd, configured from server.cfg and played by
// the stand-in server of the WVI tests: a plug-in in the message path of an
// SMPP connector, a URL handler asked with curl, and a ".pl" driver of a DLL
// connector sending a message. No log of the daemon may show a password.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "relay_fixture.h"

// Each test writes its scripts, starts a daemon with up(), sends traffic from outside and then
// looks at several places: the reply to the sender, what the sink playing the SMS centre received,
// the trace the stub left beside its script, and the daemon's logs. Scripts have to exist before
// up(), since a server reads its script once, when it starts. The answers in a script are used in
// order, so they must match the order of the calls. The log checks come last, because
// expect_no_password_logged() stops the daemon.
#define WVI_STUB_PATH VORN_WVI_STUB
#include "wvi/wvi_env.h"

namespace {

using relaytest::jget;
using relaytest::jint;
using wvitest::answer_line;
using wvitest::read_text;
using wvitest::received;
using wvitest::trace_lines;

// Passwords the daemon handles in these tests: the SMPP client's (also
// given back by the URL handler's script), the SMS centre's, the driver
// connector's and a wrong one another script gives back.
const std::vector<std::string> PASSWORDS = {"secret", "sinkpw", "drv-pw-77", "wrong-pw-5"};

// Adds an SMPP client, a port for an HTTP connector and helpers for scripts and logs to the relay
// fixture, whose connectors up() replaces with its own text.
class WviVornd : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    // Numbers the submits of a test, so that each reply can be matched to its request.
    int ref = 0;
    // Chosen when the fixture is built, because the configuration must name the port before the
    // daemon listens on it.
    int web_port = relaytest::free_port();

    // The client ends before the base fixture is torn down. It is null in a test that sent nothing
    // through submit().
    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }

    // Scripts lie in the sandbox directory, where the configuration names them without a path, and
    // the stub puts its traces there too.
    std::string path(const std::string &name) const { return sb->dir() + "/" + name; }
    void script(const std::string &name, const std::string &lines) {
        vornd_test::write_file(path(name), lines);
    }

    // The connectors of the relay fixture written out here: "in" routes to
    // route and carries in_keys; extra sections follow.
    void up(const std::string &route, const std::string &in_keys, const std::string &extra) {
        // One line with name and password. The SMPP connector checks its clients against it, and
        // so does the HTTP connector when it is configured with the same USERS key.
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        // PERL_SERVER makes the daemon start the stub for a ".pl" library. in_keys is followed
        // directly by the closing ">", so it must be empty or end with a newline; extra has to
        // hold complete sections.
        sb->write_config("LOGLEVEL=DEBUG2\nPERL_SERVER=" + std::string(VORN_WVI_STUB) +
                         "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                         std::to_string(in_port) + "\nUSERS=users\nINSTANCES=2\nROUTE=" + route +
                         "\n" + in_keys +
                         ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                         std::to_string(sink_port) +
                         "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n" + extra);
        // The sink runs first, so that connector "out" finds it on its first attempt and need not
        // wait for a retry.
        start_sink();
        start_daemon();
    }

    // Sends one message and returns the client's line with the response. dest and text go into the
    // JSON as they are, so they must not contain quotes or backslashes.
    std::string submit(const std::string &dest, const std::string &text) {
        // Connects on first use, when the daemon is already up; a test that uses only HTTP opens
        // no SMPP session.
        if (!cl) cl = client();
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":\"" + dest +
                 "\",\"short_message\":\"" + text + "\"}}");
        // The comma belongs to the pattern: without it, reference 1 would also match the reply to
        // reference 10.
        return cl->wait_for("\"ref\":" + std::to_string(r) + ",", 15000);
    }

    std::string log(const std::string &name) const { return read_text(sb->dir() + "/log/" + name); }

    // Meant for failure messages. The text streamed into an assertion is built only when it fails,
    // so a passing test does not read the files for it.
    std::string all_logs() const {
        std::string logs;
        for (const auto &f : std::filesystem::directory_iterator(sb->dir() + "/log"))
            logs += "--- " + f.path().filename().string() + "\n" + read_text(f.path().string());
        return logs;
    }

    // After the daemon stopped (its logs flushed): no file shows a password.
    void expect_no_password_logged() {
        // No traffic is possible after this, so callers finish their requests first.
        stop_daemon();
        size_t files = 0;
        for (const auto &f : std::filesystem::directory_iterator(sb->dir() + "/log")) {
            files++;
            const std::string text = read_text(f.path().string());
            // A plain substring search: a message text or name containing one of these words would
            // fail the test too.
            for (const auto &pw : PASSWORDS)
                EXPECT_EQ(text.find(pw), std::string::npos) << pw << " in " << f.path();
        }
        // Without this an empty log directory would pass, as the loop would have nothing to check.
        EXPECT_GT(files, 0u);
    }
};

// Result 0 lets the message through and another value refuses it. An empty qe changes nothing:
// "web one" reaches the sink as it was.
std::string call_answer(int result, const std::vector<std::pair<std::string, std::string>> &qe) {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_RESP));
    a->result = result;
    // The length is passed explicitly, taken from the string itself.
    for (const auto &kv : qe)
        wvi_append_string(&a->qe_server, kv.first, kv.second.c_str(),
                          static_cast<int>(kv.second.size()));
    return answer_line(a.get());
}

// before_receive (bit 1) and create_config (bit 9)
const std::string PLUGIN_MASK = "mask " + std::to_string((1u << 1) | (1u << 9)) + "\n";

// The first message is accepted with a new text, the second refused. The stub answers
// create_config by itself without using up an answer, so the first answer in the script meets the
// first message.
TEST_F(WviVornd, PluginChangesThenRefusesMessages) {
    REQUIRE_SMPP_PEER();
    // A script's "qe" is the entry's new option set: it names the addresses
    // it keeps.
    script("p.pl", PLUGIN_MASK +
                       call_answer(0, {{"SOURCEADDR", "4915100000001"},
                                       {"DESTADDR", "4917200000002"},
                                       {"MESSAGE", "changed by script"}}) +
                       call_answer(1, {}));
    up("out", "PLUGIN=p\n", "PLUGIN p <\nLIBRARY=p.pl\nINSTANCES=1\nCONFIG=cfg-p\n>\n");
    // Taken before the submit, so that the wait below considers only lines the sink writes from
    // here on.
    const size_t mark = sink->lines().size();
    const std::string ok = submit("4917200000002", "original");
    EXPECT_EQ(jint(ok, "command_status"), 0) << ok;
    const std::string at = sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    EXPECT_EQ(jget(at, "text"), "changed by script") << at;

    // A different destination from the first message, so the sink's lines can be searched for this
    // one alone.
    const std::string refused = submit("4917200000003", "second");
    EXPECT_NE(jint(refused, "command_status"), 0) << refused;
    EXPECT_EQ(sink->count("\"destination_addr\":\"4917200000003\""), 0u);

    const auto got = received(path("p.pl"));
    // One create_config and two before_receive calls. More entries are allowed, since other
    // commands to the server are traced as well.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0]->cmd, WVI_CMD_CALL_CREATE_CONFIG);
    EXPECT_EQ(got[0]->plugin_arg, "cfg-p");
    EXPECT_EQ(got[1]->function_name, "before_receive");
    const auto *msg = wvi_named_value_find(got[1]->qe_server, "MESSAGE");
    ASSERT_NE(msg, nullptr);
    // The script was given the text as submitted; its own version appears only in the answer.
    EXPECT_EQ(msg->strvalue, "original");
    expect_no_password_logged();
    // The calls went to the client's log, read once the daemon has ended.
    EXPECT_NE(log("wvi.p").find("Sending: { \"cmd\": 4"), std::string::npos) << log("wvi.p");
}

// The credentials are those of the users file. Both messages go to the same number, so the checks
// tell them apart by their text.
std::string handler_first_answer() {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_URL_HANDLER_RESP));
    wvi_append_string(&a->args, "username", "client", -1);
    wvi_append_string(&a->args, "password", "secret", -1);
    auto list = wvi_named_value_create_array("messages", -1);
    for (const char *text : {"web one", "web two"}) {
        auto one = wvi_named_value_create_map("", 0);
        wvi_append_string(&one->values, "message", text, -1);
        wvi_append_string(&one->values, "destaddr", "4917200000009", -1);
        list->values.push_back(std::move(*one));
    }
    wvi_append_list(&a->args, std::move(list));
    return answer_line(a.get());
}

// Carries text only. The one given after the last report becomes the body of the HTTP reply.
std::string handler_reply(const char *text) {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_URL_HANDLER_RESP));
    wvi_append_string(&a->args, "data", text, -1);
    return answer_line(a.get());
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. pclose() waits for the command to end; its exit status is not looked at.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Two scripts work together here: h.pl turns the request into two messages, p.pl judges each of
// them, and h.pl is told both outcomes. The plug-in is set on connector "web" and not on "in".
TEST_F(WviVornd, UrlHandlerTakesMessagesInAndReportsThem) {
    REQUIRE_SMPP_PEER();
    // The second message meets a before_receive plug-in that refuses it.
    script("p.pl", PLUGIN_MASK + call_answer(0, {}) + call_answer(1, {}));
    script("h.pl", handler_first_answer() + handler_reply("first reported") +
                       handler_reply("all reported"));
    // The lambda is called on the spot. It gives back a wrong password that is also in PASSWORDS,
    // so the log check covers refused credentials as well.
    script("bad.pl", [] {
        std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_URL_HANDLER_RESP));
        wvi_append_string(&a->args, "username", "client", -1);
        wvi_append_string(&a->args, "password", "wrong-pw-5", -1);
        auto list = wvi_named_value_create_array("messages", -1);
        auto one = wvi_named_value_create_map("", 0);
        wvi_append_string(&one->values, "message", "never", -1);
        wvi_append_string(&one->values, "destaddr", "4917200000009", -1);
        list->values.push_back(std::move(*one));
        wvi_append_list(&a->args, std::move(list));
        return answer_line(a.get());
    }());
    up("out", "",
       "PLUGIN p <\nLIBRARY=p.pl\nINSTANCES=1\n>\n"
       "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
           std::to_string(web_port) +
           "\nUSERS=users\nINSTANCES=2\nROUTE=out\nPLUGIN=p\nURLHANDLER=/w:h.pl:handle\n"
           "URLHANDLER=/bad:bad.pl:handle\n>\n");
    // The port is polled, as the listener may open some time after the daemon was started.
    ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(web_port); }, 10000));
    const size_t mark = sink->lines().size();
    const std::string r =
        run("curl -s -S -m 30 -w '\\n%{http_code}' --data-binary 'q=1' "
            "'http://127.0.0.1:" +
            std::to_string(web_port) + "/w/in'");
    // The body is the answer to the second report, so both messages were dealt with before curl
    // returned.
    EXPECT_EQ(r, "all reported\n200") << all_logs();
    const std::string at = sink->wait_for_after(mark, "\"ev\":\"submit_sm\"", 15000);
    EXPECT_EQ(jget(at, "text"), "web one") << at;

    const auto got = received(path("h.pl"));
    // The request and two reports: the refused message is reported like the accepted one.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->cmd, WVI_CMD_CALL_URL_HANDLER);
    EXPECT_EQ(got[0]->function_name, "handle");
    EXPECT_EQ(wvi_named_value_find(got[0]->args, "data")->strvalue, "q=1");
    // -99 stands for a missing message or status. The refusal is therefore checked twice below:
    // not 0, and not just absent.
    const auto status = [&](int i) {
        const auto *m = wvi_named_value_find(got[i]->args, "message");
        return m == nullptr
                   ? -99
                   : wvi_named_value_get_int(wvi_named_value_find(m->values, "status"), -99);
    };
    EXPECT_EQ(status(1), 0);
    const auto *first = wvi_named_value_find(got[1]->args, "message");
    ASSERT_NE(first, nullptr);
    const auto *id = wvi_named_value_find(first->values, "id");
    ASSERT_NE(id, nullptr);
    EXPECT_FALSE(id->strvalue.empty());
    EXPECT_NE(status(2), 0);  // the refusal
    EXPECT_NE(status(2), -99);

    // Only the first reached the SMS centre.
    EXPECT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") >= 1; }, 5000));
    // The refusal was settled before the HTTP reply came, so no waiting is needed to see that the
    // text is missing.
    EXPECT_EQ(sink->count("web two"), 0u);

    // A script's wrong credentials are a 401 and nothing goes in.
    const std::string bad =
        run("curl -s -S -m 30 -w '\\n%{http_code}' --data-binary 'q=2' "
            "'http://127.0.0.1:" +
            std::to_string(web_port) + "/bad'");
    // run() can return fewer than three characters; then size() - 3 would wrap around and substr()
    // would throw.
    EXPECT_EQ(bad.substr(bad.size() >= 3 ? bad.size() - 3 : 0), "401") << bad;
    EXPECT_EQ(sink->count("never"), 0u);
    expect_no_password_logged();
    // The scripts' credentials were logged, masked.
    EXPECT_NE(log("wvi.web--w").find("\"password\": \"***\""), std::string::npos)
        << log("wvi.web--w");
    // The log is named after the connector and the prefix: "web" and "/bad" give wvi.web--bad.
    EXPECT_NE(log("wvi.web--bad").find("\"password\": \"***\""), std::string::npos);
}

// driver_init (26) and encodemessage (28)
const std::string DRIVER_MASK = "mask " + std::to_string((1ull << 26) | (1ull << 28)) + "\n";

// The message enters by SMPP and is routed to "drv", whose driver is the script. The test follows
// it through the driver's calls in the trace and then through the connector's event log.
TEST_F(WviVornd, ScriptDriverSendsAMessage) {
    REQUIRE_SMPP_PEER();
    // The connector's address: a listener that only accepts.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The kernel completes connections into the backlog, so connecting works although accept() is
    // never called.
    ASSERT_EQ(listen(ls, 16), 0);
    // Reads back the chosen port, which is in network byte order and is converted below.
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen);
    const int drv_port = ntohs(a.sin_port);

    std::unique_ptr<wvi_data_t> done(wvi_data_create(WVI_CMD_CALL_DLL_FUNC_RESP));
    done->result = 0;
    // Ends in CR LF so that the event log can show that the line end is stripped.
    wvi_append_string(&done->args, "receipt", "drv-receipt-1\r\n", -1);
    // The stub answers driver_init with status 0 by itself, so this answer goes to
    // driver_encodemessage.
    script("drv.pl", DRIVER_MASK + answer_line(done.get()));
    up("drv", "",
       "CONNECTOR drv <\nTYPE=OUTGOING\nPROTOCOL=DLL\nLIBRARY=drv.pl\nLIBRARY_CONFIG=drvcfg=1\n"
       "ADDRESS=http://127.0.0.1:" +
           std::to_string(drv_port) +
           "/send\nUSERNAME=drvuser\nPASSWORD=drv-pw-77\nINSTANCES=1\nRETRYTIME=1\nLOGLEVEL="
           "DEBUG2\n>\n");
    const std::string ok = submit("4917200000004", "via script");
    EXPECT_EQ(jint(ok, "command_status"), 0) << ok;

    // The probe at opening, then the instance's server with driver_init and
    // the message.
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            // The trace is read anew on each poll while the stub may still be writing it; the null
            // check passes over a line that did not decode.
            for (const auto &m : received(path("drv.pl")))
                if (m != nullptr && m->function_name == "driver_encodemessage") return true;
            return false;
        },
        15000))
        << all_logs();
    // Each server start adds a pid line, so the probe and the instance's server make at least two.
    EXPECT_GE(trace_lines(path("drv.pl"), "pid").size(), 2u);
    // The checks in the loop run only for calls that are found, so this flag proves that
    // driver_init was among them.
    bool init = false;
    for (const auto &m : received(path("drv.pl"))) {
        if (m == nullptr) continue;
        if (m->cmd == WVI_CMD_CALL_DRIVER_INIT) {
            init = true;
            EXPECT_EQ(m->plugin_arg, "drvcfg=1");
            // The call carries the connector's settings as a map, by which the script can tell
            // which connector it serves.
            EXPECT_EQ(wvi_named_value_find(m->connector, "name")->strvalue, "drv");
        }
        if (m->function_name == "driver_encodemessage") {
            const auto *msg = wvi_named_value_find(m->args, "message");
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(wvi_named_value_find(msg->values, "destaddr")->strvalue, "4917200000004");
            EXPECT_EQ(wvi_named_value_find(msg->values, "message")->strvalue, "via script");
        }
    }
    EXPECT_TRUE(init);
    // Stops the daemon, so the logs read below are complete.
    expect_no_password_logged();
    // Sent, with the receipt the script gave, its line end stripped.
    const std::string events = log("connector.drv");
    EXPECT_NE(events.find("SEND OK"), std::string::npos) << events;
    EXPECT_NE(events.find(" 021:drv-receipt-1\n"), std::string::npos) << events;
    // Looks for a CR anywhere in the log, not just after the receipt.
    EXPECT_EQ(events.find('\r'), std::string::npos) << events;
    // The connector map of every call went to the log with its password masked.
    EXPECT_NE(log("wvi.drv").find("\"password\": \"***\""), std::string::npos) << log("wvi.drv");
    // Kept open until the daemon has stopped, so that the connector's address accepts connections
    // throughout the test.
    close(ls);
}

}  // namespace
