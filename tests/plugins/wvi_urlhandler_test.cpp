// URL handlers run by a script server (the stand-in of tests/plugins/
// wvi-stub), asked with curl on 127.0.0.1: messages the script names go in
// after the login check and are reported back to it; a bad TPDU is a 400.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/instance/connectors.h"
#include "core/connector/connparse.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "http/server.h"
#include "plugins/urlhandler.h"
#include "plugins/wvi/adapters.h"

namespace apitest {
namespace {

std::string hex(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

// Hex keeps the binary message on a single line, as the stub reads its script line by line.
std::string answer_line(wvi_data_t *a) {
    std::string out;
    wvi_serialize(a, &out, 6);
    return "answer " + hex(out) + "\n";
}

// The messages the stub received, decoded.
std::vector<std::unique_ptr<wvi_data_t>> received(const std::string &script) {
    // A missing trace gives an empty list, the same as a server that got nothing.
    std::vector<std::unique_ptr<wvi_data_t>> v;
    std::ifstream f(script + ".trace");
    std::string line;
    while (std::getline(f, line)) {
        // The trace also holds pid, argv, env and sent lines; these are skipped.
        if (line.compare(0, 4, "got ") != 0) continue;
        std::string b;
        // The digits start at index 4, after "got ". A line "got a0" yields the one byte a0, and a
        // lone last digit is left out.
        for (size_t i = 4; i + 1 < line.size(); i += 2)
            b += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        v.emplace_back(wvi_deserialize(b.data(), b.size()));
    }
    return v;
}

class WviUrlHandler : public ApiFixture {
protected:
    std::string vorndir_;

    void SetUp() override {
        // mkdtemp() writes the final name into this buffer, so it must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/vorn-wviurl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        vorndir_ = tmpl;
        setenv("VORNDIR", vorndir_.c_str(), 1);
        mkdir((vorndir_ + "/log").c_str(), 0700);
        setenv("VORNLOGDIR", (vorndir_ + "/log").c_str(), 1);
        logserver_alloc();
        qsp_init_options();
        // Set before start(), so that the connector does not take a request without it.
        http_urlhandler_hook = http_call_plugin;
        // These timeouts outlive the fixture, so TearDown() sets longer ones again for the tests
        // that follow.
        wvi_client_set_timeouts(3000, 1000, 0);
        wvi_client_set_alive_timeout(10000);
        start();
    }
    void TearDown() override {
        // The base fixture goes first: a request still running could need the script servers, the
        // hook and the directory removed below.
        ApiFixture::TearDown();
        plugin_wvi_urlhandlers_shutdown();
        wvi_client_set_timeouts(20000, 5000, 1000);
        wvi_client_set_alive_timeout(20000);
        http_urlhandler_hook = nullptr;
        logserver_free();
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
        std::filesystem::remove_all(vorndir_);
    }

    // One script handler at prefix whose server answers with answers.
    std::string handler(const std::string &prefix, const std::string &script_name,
                        const std::string &answers) {
        const std::string script = vorndir_ + "/" + script_name;
        // The unnamed stream closes at the end of this statement, so the script is complete on
        // disk before a server can read it.
        std::ofstream(script) << answers;
        pbuf_t *in = pbuf_create(4, 4, [](void *b) { vbuf_destroy(static_cast<vbuf_t *>(b)); });
        // For "/w" and "h.pl" the value is "/w:h.pl:handle": prefix, script and function.
        pbuf_append(in, vbuf_createbuf((prefix + ":" + script_name + ":handle").c_str()));
        pbuf_t *parsed = connector_parse_urlhandlers(in, vorndir_.c_str(), VORN_WVI_STUB);
        pbuf_free(in);
        pbuf_t *children = nullptr;
        EXPECT_EQ(connector_lockall(nullptr, &children), 1);
        // Replaces the whole list, so an earlier handler of the same test no longer matches. The
        // instances are locked around the swap, and parsed is handed over, not freed here.
        connector_urlhandlers_set(c_, parsed);
        connector_unlockall(nullptr, children);
        return script;
    }

    std::string curl(const std::string &target, const std::string &body) {
        // The body is sent unchanged as a POST. It stands between single quotes in a shell
        // command, so it must not contain one.
        return run_command("curl -s -S -m 10 -w '\\n%{http_code}' --data-binary '" + body +
                           "' 'http://127.0.0.1:" + std::to_string(port_) + target + "'");
    }
};

// The script's first answer: credentials and the messages of the request.
std::string first_answer(const char *user, const char *pass,
                         const std::vector<std::pair<std::string, std::string>> &messages) {
    // Each pair becomes one message map with a destaddr added: {"message", "one"} gives message
    // "one" to 4711. With no pairs the answer still carries an empty messages list.
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_URL_HANDLER_RESP));
    wvi_append_string(&a->args, "username", user, -1);
    wvi_append_string(&a->args, "password", pass, -1);
    auto list = wvi_named_value_create_array("messages", -1);
    for (const auto &m : messages) {
        auto one = wvi_named_value_create_map("", 0);
        wvi_append_string(&one->values, m.first.c_str(), m.second.c_str(), -1);
        wvi_append_string(&one->values, "destaddr", "4711", -1);
        list->values.push_back(std::move(*one));
    }
    wvi_append_list(&a->args, std::move(list));
    return answer_line(a.get());
}

// Answers a report: it names no further messages, and the text of the last such answer becomes the
// HTTP body.
std::string reply_answer(const char *text) {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_URL_HANDLER_RESP));
    wvi_append_string(&a->args, "data", text, -1);
    return answer_line(a.get());
}

// Three calls reach the script: the request, then one report for each message. The stub hands out
// its three answers in that order, so "first done" is replaced by "all done".
TEST_F(WviUrlHandler, MessagesGoInAndAreReportedBack) {
    const std::string script =
        handler("/w", "h.pl",
                first_answer("alice", "secret", {{"message", "one"}, {"message", "two"}}) +
                    reply_answer("first done") + reply_answer("all done"));
    const int before = queued(sink_);
    const std::string r = curl("/w/in", "payload=1");
    EXPECT_EQ(r, "all done\n200");
    ASSERT_EQ(queued(sink_), before + 2);
    const auto all = entries(sink_);
    EXPECT_EQ(opt(all[all.size() - 2], QSP_KW_MESSAGE), "one");
    EXPECT_EQ(opt(all.back(), QSP_KW_MESSAGE), "two");

    const auto got = received(script);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->cmd, WVI_CMD_CALL_URL_HANDLER);
    EXPECT_EQ(got[0]->function_name, "handle");
    EXPECT_EQ(wvi_named_value_find(got[0]->args, "data")->strvalue, "payload=1");
    // Operation 0 marks the request itself, 1 the report of a submitted message. The -1 default
    // makes a missing field fail the check.
    EXPECT_EQ(wvi_named_value_get_int(wvi_named_value_find(got[0]->args, "operation"), -1), 0);
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(wvi_named_value_get_int(wvi_named_value_find(got[i]->args, "operation"), -1), 1);
        EXPECT_EQ(wvi_named_value_find(got[i]->args, "data"), nullptr);
        const auto *m = wvi_named_value_find(got[i]->args, "message");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(wvi_named_value_get_int(wvi_named_value_find(m->values, "status"), -1), 0);
        // The two new entries are last in the queue: i = 1 picks size - 2, message "one", and i =
        // 2 picks size - 1, message "two".
        EXPECT_EQ(wvi_named_value_find(m->values, "id")->strvalue,
                  qe_id_s(all[all.size() - 3 + i]));
    }
}

TEST_F(WviUrlHandler, WrongCredentialsAndBadTpdu) {
    handler("/bad", "creds.pl", first_answer("alice", "wrong", {{"message", "x"}}));
    const int before = queued(sink_);
    const std::string r = curl("/bad", "x");
    EXPECT_EQ(r.substr(r.size() - 3), "401") << r;
    EXPECT_EQ(queued(sink_), before);

    // The login is valid this time, so the 400 comes from "zz", which is not hex.
    handler("/tpdu", "tpdu.pl", first_answer("alice", "secret", {{"tpdu", "zz"}}));
    const std::string t = curl("/tpdu", "x");
    EXPECT_EQ(t.substr(t.size() - 3), "400") << t;
    EXPECT_EQ(queued(sink_), before);
}

// The process ids of the servers started for script.
std::vector<pid_t> server_pids(const std::string &script) {
    // Each start of the stub appends one pid line, so the size of the result is the number of
    // servers started for the script.
    std::vector<pid_t> pids;
    std::ifstream f(script + ".trace");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, 4, "pid ") == 0) pids.push_back(std::stoi(line.substr(4)));
    return pids;
}

// Signal 0 is not delivered, it only tests whether the process exists. A child that ended but was
// not yet waited for still counts as running, so false also means it was reaped.
bool running(pid_t pid) {
    return kill(pid, 0) == 0;
}

// A refresh that gives a handler another script ends the old script's
// servers: the connector's next request ends them, and a refresh's own
// sweep ends those of a handler that no request came through since.
TEST_F(WviUrlHandler, ChangedHandlerEndsTheOldScriptsServers) {
    std::vector<pid_t> servers;
    for (int round = 0; round < 3; round++) {
        const std::string script =
            handler("/w", "h" + std::to_string(round) + ".pl", first_answer("alice", "secret", {}));
        const std::string r = curl("/w/x", "q=1");
        const std::vector<pid_t> pids = server_pids(script);
        // One request must start exactly one server; pids[0] below relies on it.
        ASSERT_EQ(pids.size(), 1u) << r;
        servers.push_back(pids[0]);
        // Leaves out the newest server. Round 0 checks nothing here, round 2 checks the servers of
        // h0 and h1.
        for (size_t i = 0; i + 1 < servers.size(); i++)
            EXPECT_FALSE(running(servers[i])) << "round " << round << ", server of h" << i;
        EXPECT_TRUE(running(servers.back()));
    }
    // No request follows this change, so the sweep has to end the last server.
    handler("/v", "other.pl", "");
    plugin_wvi_urlhandlers_sweep();
    EXPECT_FALSE(running(servers.back()));
}

}  // namespace
}  // namespace apitest
