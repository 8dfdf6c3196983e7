// Plug-in functions served by a script server, through the plug-in host:
// instance start with create_config, calls and what their answers change,
// refresh, and what the logs show.
#include <gtest/gtest.h>
#include <signal.h>

#include <time.h>

#include <filesystem>
#include <string>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/connector/plugintype.h"
#include "core/queue/qeutil.h"
#include "daemon/conf_fixture.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/host.h"
#include "plugins/wvi/client.h"
#include "wvi_env.h"

using namespace wvitest;

namespace {

// Takes a plug-in from configuration text to answered calls: load builds the configuration and
// starts the plug-in named p, call passes it one message, and the tests then check the return
// code, the QE and the trace left by the server process. dc3 holds the configuration in use, and
// load replaces it, so a second load acts as a refresh. TearDown stops the plug-ins before it
// discards dc3, and sets the client timeouts again because they are global and would carry over
// into later tests.
class WviPlugin : public conftest::ConfFixture {
protected:
    dynconf3_t *dc3 = nullptr;

    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        qsp_init_options();
        wvi_client_set_timeouts(3000, 1000, 0);
        wvi_client_set_alive_timeout(10000);
    }
    void TearDown() override {
        plugin_stop_all();
        plugin_shutdown();
        dynconf3_discard(dc3);
        wvi_client_set_timeouts(20000, 5000, 1000);
        wvi_client_set_alive_timeout(20000);
        ConfFixture::TearDown();
    }
    // Returns -9 when the text does not build, otherwise the code of plugin_createall. A failed
    // start is recorded as a test failure but still returns 0, so a caller cannot tell it from the
    // result.
    int load(const std::string &cfg) {
        dynconf3_discard(dc3);
        dc3 = build(cfg);
        if (dc3 == nullptr) return -9;
        const int rc = plugin_createall(dc3);
        if (rc == 0) {
            EXPECT_EQ(plugins_start(dc3), 0);
        }
        return rc;
    }
    // extra lands just before the closing bracket, so it must be empty or end in a newline;
    // otherwise the bracket would join the last setting's line.
    std::string config(const std::string &script, const std::string &extra = "") {
        return "PERL_SERVER=" + std::string(stub_path()) + "\nPLUGIN p <\nLIBRARY=" + script +
               "\nINSTANCES=1\nCONFIG=the config\n" + extra + ">\n";
    }
    // Looks p up anew each time, so a call after a refresh reaches the reloaded plug-in. The
    // response is dropped: a test sees the return value and the changes made to qe, which remains
    // the caller's to free.
    int call(QE *qe, int function = PLUGIN_FUNC_BEFORE_RECEIVE) {
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = function;
        r->qe = qe;
        pluginresponse_t *resp = nullptr;
        const int ret = plugin_call(plugin_find("p"), r, &resp);
        pluginresponse_free(resp);
        return ret;
    }
};

// An empty list leaves qe_server empty, which counts as no change and not as a message stripped of
// its options.
std::string answer(int result, const std::vector<std::pair<std::string, std::string>> &qe) {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_RESP));
    a->result = result;
    for (const auto &kv : qe)
        wvi_append_string(&a->qe_server, kv.first, kv.second.c_str(),
                          static_cast<int>(kv.second.size()));
    return answer_line(a.get());
}

// The marker tells a missing option from an empty one and keeps a null pointer from reaching
// std::string.
std::string option(QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "<none>";
}

TEST_F(WviPlugin, CallsTakeResultAndOptionsBack) {
    // before_receive (1) and create_config (9)
    const std::string script = dir + "/p.pl";
    // 514 is 2 + 512, bits 1 and 9. The before_receive calls use up the answers in order and
    // create_config takes none, so the calls return 3, 4 and 5.
    write("p.pl", "mask 514\n" + answer(3, {{"MESSAGE", "new text"}}) + answer(4, {}) +
                      answer(5, {{"ID", "999"}, {"message", "lower"}, {"NOT_A_KEYWORD", "x"}}));
    ASSERT_EQ(load(config(script, "LOGLEVEL=DEBUG2\n")), 0);
    http_pluginconfig_t *p = plugin_find("p");
    ASSERT_NE(p, nullptr);

    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "old text");
    qe_option_add(qe, QSP_KW_PASSWORD, "s3cret-pw");
    const std::string id = qe_id_s(qe);
    // The answer's options replace the message's own and are not merged into them: this one names
    // MESSAGE alone, so DESTADDR is gone afterwards.
    EXPECT_EQ(call(qe), 3);
    EXPECT_EQ(option(qe, QSP_KW_MESSAGE), "new text");
    EXPECT_EQ(option(qe, QSP_KW_DESTADDR), "<none>");  // not a system option
    EXPECT_EQ(qe_id_s(qe), id);

    // Put back so that the next answer, which carries no options, has something it could wrongly
    // remove.
    qe_option_replace(qe, QSP_KW_DESTADDR, "4912345");
    EXPECT_EQ(call(qe), 4);  // no "qe": unchanged
    EXPECT_EQ(option(qe, QSP_KW_DESTADDR), "4912345");
    EXPECT_EQ(option(qe, QSP_KW_MESSAGE), "new text");

    EXPECT_EQ(call(qe), 5);  // ID is the system's; lower-case keys are keywords too
    EXPECT_EQ(qe_id_s(qe), id);
    EXPECT_EQ(option(qe, QSP_KW_MESSAGE), "lower");

    // This call never reaches the server, so the trace below holds four messages: create_config
    // and the three calls before.
    EXPECT_EQ(call(qe, PLUGIN_FUNC_BEFORE_SEND), PLUGIN_RESULT_NO_FUNCTION);  // not in the mask

    const auto got = received(script);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]->cmd, WVI_CMD_CALL_CREATE_CONFIG);
    EXPECT_EQ(got[0]->plugin_arg, "the config");
    EXPECT_EQ(got[1]->cmd, WVI_CMD_CALL);
    EXPECT_EQ(got[1]->function_name, "before_receive");
    const auto *pw = wvi_named_value_find(got[1]->qe_server, "PASSWORD");
    ASSERT_NE(pw, nullptr);  // the script gets what it needs...
    EXPECT_EQ(pw->strvalue, "s3cret-pw");
    qe_free(qe);
    // Stopping and flushing come before the files are read, so that log lines still under way are
    // not missed.
    plugin_stop_all();
    logserver_flush();
    // ...the logs never show it
    for (const auto &f : std::filesystem::directory_iterator(dir + "/log"))
        EXPECT_EQ(read_text(f.path()).find("s3cret-pw"), std::string::npos) << f.path();
    const std::string client_log = read_text(dir + "/log/wvi.p");
    EXPECT_NE(client_log.find("Sending: { \"cmd\": 4"), std::string::npos) << client_log;
    // Shows that the request was logged with its password masked. Without this, the search above
    // would pass just as well if nothing had been logged.
    EXPECT_NE(client_log.find("\"PASSWORD\": \"***\""), std::string::npos) << client_log;
    EXPECT_NE(client_log.find("Got back: { \"status\": 0"), std::string::npos) << client_log;
}

TEST_F(WviPlugin, SilentServerLeavesTheMessageAlone) {
    // Shorter than the fixture's 3000, because both calls below have to wait until the client
    // gives up.
    wvi_client_set_timeouts(300, -1, -1);
    const std::string script = dir + "/p.pl";
    write("p.pl", "mask 2\nmode hang\n");
    ASSERT_EQ(load(config(script)), 0);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_MESSAGE, "kept");
    EXPECT_EQ(call(qe), 0);
    EXPECT_EQ(option(qe, QSP_KW_MESSAGE), "kept");
    EXPECT_EQ(call(qe), 0);  // a new server, silent again
    // Two calls and two pids: a server that let a call time out is not used again.
    EXPECT_EQ(trace_lines(script, "pid").size(), 2u);
    qe_free(qe);
}

TEST_F(WviPlugin, UnstartableServerPassesCalls) {
    const std::string script = dir + "/p.pl";
    write("p.pl", "mode alive5\n");
    // A server that cannot start does not fail the configuration: load still returns 0, and the
    // call gives 0 with the message untouched. A driver in the same state is refused when it is
    // opened.
    ASSERT_EQ(load(config(script)), 0);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_MESSAGE, "kept");
    EXPECT_EQ(call(qe), 0);
    EXPECT_EQ(option(qe, QSP_KW_MESSAGE), "kept");
    qe_free(qe);
}

TEST_F(WviPlugin, RefreshRestartsServersWithCreateConfig) {
    const std::string script = dir + "/p.pl";
    // One answer serves both calls, because each server process begins the script afresh.
    write("p.pl", "mask 514\n" + answer(1, {}));
    ASSERT_EQ(load(config(script)), 0);
    QE *qe = qe_create();
    EXPECT_EQ(call(qe), 1);
    ASSERT_EQ(load(config(script)), 0);  // refresh: every instance reloads
    EXPECT_EQ(call(qe), 1);
    const auto pids = trace_lines(script, "pid");
    ASSERT_EQ(pids.size(), 2u);
    // Signal 0 delivers nothing and only tests whether the process exists. One that had ended but
    // was not yet waited for would still count as existing, so this also shows it was reaped.
    EXPECT_NE(kill(std::stoi(pids[0]), 0), 0);  // the first one ended
    int create_config = 0;
    for (const auto &m : received(script))
        if (m != nullptr && m->cmd == WVI_CMD_CALL_CREATE_CONFIG) create_config++;
    EXPECT_EQ(create_config, 2);
    qe_free(qe);
}

// Whole seconds with the fraction cut off: 12.98 and 13.01 lie close together and yet give 12 and
// 13.
time_t mono_second() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

TEST_F(WviPlugin, ConnectorFactsGoOncePerSecond) {
    connector_t *c = test_connector("wvifacts", CONNECTOR_TYPE_OUTGOING, 0);
    const std::string script = dir + "/p.pl";
    write("p.pl", "mask 2\n");
    ASSERT_EQ(load(config(script)), 0);
    QE *qe = qe_create();
    // Both calls within one second, or the check does not apply: the clock
    // is not the test's to hold.
    time_t before = 0, after = 1;
    // The starting values differ so that the loop is entered. It ends once three calls share a
    // second, or after five tries.
    for (int tries = 0; tries < 5 && before != after; tries++) {
        before = mono_second();
        ASSERT_EQ(call(qe), 0);
        ASSERT_EQ(call(qe), 0);
        ASSERT_EQ(call(qe), 0);
        after = mono_second();
    }
    ASSERT_EQ(before, after);
    const auto got = received(script);
    ASSERT_GE(got.size(), 3u);
    // In the final round the facts had gone with its first call at the latest, so the last two
    // messages must be without them.
    const size_t n = got.size();
    EXPECT_EQ(got[n - 2]->connectors.size(), 0u);
    EXPECT_EQ(got[n - 1]->connectors.size(), 0u);
    bool any = false;
    // The whole trace is searched because an earlier round may have carried the facts: if one runs
    // from second 12 into 13, its later calls can take them, and the next round, still in 13, has
    // none.
    for (const auto &m : got)
        any = any || wvi_named_value_find(m->connectors, "wvifacts") != nullptr;
    EXPECT_TRUE(any);
    qe_free(qe);
    test_remove(c);
}

}  // namespace
