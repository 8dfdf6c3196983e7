// HTTP-language plug-ins through the plug-in host against a scripted
// endpoint on 127.0.0.1: the posted document byte for byte, the answer
// pairs, failures with the breaker, aborts and hostile answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "daemon/conf_fixture.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "httpecho.h"
#include "httpmock.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/host.h"
#include "plugins/plugin_http.h"
#include "support/ports.h"
#include "support/tlspki.h"

namespace {

// Time as the breaker sees it, in seconds. It stands still until a test or SetUp adds to it, so a
// pause after a failure can't run out by itself between two calls, however slow the machine is.
// SetUp adds 1000 first, so the first test runs at 6000. It is atomic because some tests make
// their calls from threads of their own.
std::atomic<time_t> fake_now{5000};
time_t fake_clock() {
    return fake_now.load();
}

// The body of a recorded request.
std::string body_of(const mock_request_t &r) {
    // The first blank line ends the headers, and adding 4 skips its two line ends. A request
    // without that blank line gives the same empty string as one without a body.
    const size_t p = r.raw.find("\r\n\r\n");
    return p == std::string::npos ? "" : r.raw.substr(p + 4);
}

// Fixture for one plug-in entry at a time. A test points load() at an endpoint, makes requests
// with call(), then compares what the endpoint recorded with what came back. The two timing
// structures are globals of the process, so each test gets shortened values and puts the old ones
// back.
class HttpPlugin : public conftest::ConfFixture {
protected:
    dynconf3_t *dc3 = nullptr;
    // Both copies are taken when gtest constructs the fixture, before SetUp changes the globals,
    // so they hold the values TearDown has to restore.
    plugin_http_timing_t saved_timing = plugin_http_timing;
    url_breaker_timing_t saved_breaker = url_breaker_timing;

    // The base fixture comes first, and TearDown runs it last. The short limits let a dead
    // endpoint fail within 1.5 seconds; tests that need another total set it themselves.
    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        qsp_init_options();
        plugin_http_timing.connect_ms = 1000;
        plugin_http_timing.total_ms = 1500;
        url_breaker_timing.clock = fake_clock;
        // Moves past any breaker pause a former test has caused. AllAlternativesDown needs a step
        // of just 25 seconds for that, so 1000 leaves ample room.
        fake_now += 1000;
    }
    // The plug-ins are stopped before the configuration they were started from is discarded, and
    // the timing goes back after that. Tests that feed the parser directly never call load(), so
    // dc3 may still be null here.
    void TearDown() override {
        plugin_stop_all();
        plugin_shutdown();
        dynconf3_discard(dc3);
        plugin_http_timing = saved_timing;
        url_breaker_timing = saved_breaker;
        ConfFixture::TearDown();
    }

    // Builds a configuration holding this one entry, starts it and looks it up by name. The
    // closing ">" directly follows extra, so extra has to end its last line itself, as
    // "INSTANCES=1\n" does. A second load() discards the configuration of the first, so go on with
    // the newest pointer. The EXPECTs don't end the test; a caller that must not go on with null
    // asserts it.
    http_pluginconfig_t *load(const std::string &name, const std::string &url,
                              const std::string &extra = "") {
        dynconf3_discard(dc3);
        dc3 = build("PLUGIN " + name + " <\nURL=" + url + "\n" + extra + ">\n");
        EXPECT_NE(dc3, nullptr);
        EXPECT_EQ(plugin_createall(dc3), 0);
        EXPECT_EQ(plugins_start(dc3), 0);
        return plugin_find(name.c_str());
    }

    // The path is appended as it stands, so a caller gives its leading slash. Without a path the
    // URL ends after the port.
    static std::string local(int port, const std::string &path = "") {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // One call; the response's fields of interest.
    struct outcome {
        int ret = -1;
        int errorcode = 0;
        std::string route;
    };
    // Makes one request of the given function and copies the response into plain values, so tests
    // have nothing to release. Whatever the caller leaves out stays null in the request. Without a
    // response, errorcode remains 0 and route empty; a response without a route also gives an
    // empty string.
    static outcome call(http_pluginconfig_t *p, int function, QE *qe = nullptr,
                        connectorchild_t *cc = nullptr, dlrinfo_t *dlr = nullptr) {
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = function;
        r->qe = qe;
        r->cc = cc;
        r->dlrinfo = dlr;
        pluginresponse_t *resp = nullptr;
        outcome o;
        o.ret = plugin_call(p, r, &resp);
        if (resp != nullptr) {
            o.errorcode = resp->errorcode;
            if (resp->route != nullptr) o.route = vbuf_notnull(resp->route);
            // The text was copied above, so the buffer can go. The pointer is cleared before
            // pluginresponse_free sees the response, so no reference to the destroyed buffer is
            // left in it.
            vbuf_destroy(resp->route);
            resp->route = nullptr;
        }
        pluginresponse_free(resp);
        return o;
    }
};

TEST_F(HttpPlugin, DocumentOfAnEntryWithoutOptions) {
    httpmock_t mock;
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    // The base path ends in a slash and the request line below has just one before the function
    // name: "/base/" gives "/base/before_send". The sole connector named doesn't exist, and the
    // expected document has no connectors part at all.
    http_pluginconfig_t *p = load("bare", local(mock.port(), "/base/"), "CONNECTORS=nosuch\n");
    ASSERT_NE(p, nullptr);
    // A new entry carries its defaults (a type at least); cleared, it has
    // no option.
    QE *qe = qe_create();
    qe_clear(qe);
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_SEND, qe).ret, 0);
    qe_free0(qe);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // rfind with position 0 can match at the start alone, so this is a prefix test that doesn't
    // search the rest of the request.
    EXPECT_EQ(reqs[0].raw.rfind("POST /base/before_send HTTP/1.1\r\n", 0), 0u) << reqs[0].raw;
    EXPECT_NE(reqs[0].raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reqs[0]), "{\n\"qe\": {  },\n\"result\":\"0\"\n}");
}

// Fills every part of the request once and compares the whole body as one string, so a change in
// order, spacing or escaping of the document shows up here. The same call also proves that the
// password is masked in both logs while the endpoint still gets it.
TEST_F(HttpPlugin, GoldenDocument) {
    httpmock_t mock;
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    connector_t *c =
        test_connector("hp_out", CONNECTOR_TYPE_OUTGOING, 2, [](connector_settings_t *d) {
            d->note = strdup("night \"shift\"");
            d->maxqueuesize = -1;
            d->maxqueuesize_soft = 50;
            qsp_option_add(&d->oh_default, 22, "gwuser");
            qsp_option_add(&d->oh_default, 23, "gwpass");
        });
    // The group comes back locked, as the unlock below shows, so the member is added before the
    // lock is released. The 3 reappears as "weight" in the document.
    connectorgroup_t *g = connectorgroup_get_new("hp_group");
    connectorgroup_add(g, c, 3);
    mutex_unlock(g->lock);
    http_pluginconfig_t *p = load("golden", local(mock.port()), "CONNECTORS=hp_out, nosuch\n");
    ASSERT_NE(p, nullptr);

    QE *qe = qe_create();
    qe_option_add(qe, qsp_getkey("DESTADDR"), "4712");
    const char text[] = {'a', '"', '/', '\n', static_cast<char>(0x80), 'z'};
    qe_option_add2(qe, qsp_getkey("MESSAGE"), text, sizeof text);
    qe_option_add(qe, qsp_getkey("ROUTE"), "");  // empty: left out
    dlrinfo_t *dlr = dlrinfo_create();
    vbuf_append(&dlr->sourceaddr, "111");
    vbuf_append(&dlr->destaddr, "222");
    connectorchild_t *cc = connector_getdummychild(c);

    pluginrequest_t *r = pluginrequest_dup(nullptr);
    r->function = PLUGIN_FUNC_AFTER_DLR;
    r->qe = qe;
    r->cc = cc;
    r->dlrinfo = dlr;
    r->result = 0;
    vbuf_t arg;
    vbuf_init0(&arg);
    vbuf_append(&arg, "x=1");
    r->ccarg = &arg;
    vbuf_append(&r->route, "r1");
    start_capture(XLOG_DEBUG2);
    EXPECT_EQ(plugin_call(p, r, nullptr), 0);
    const std::string log = stop_capture();
    vbuf_freeptr(&arg);

    // Log level and connector state are read from the running objects and inserted into the
    // expected text, so the comparison doesn't depend on their current values.
    connectorinfo_t *ci = connectorinfo_create(cc);
    const int cclevel = ci->loglevel;
    connectorinfo_free(ci);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw.rfind("POST /after_dlr HTTP/1.1\r\n", 0), 0u);
    // MSGTYPE, STATUS and QPRIORITY were not set above: they are the defaults of a new entry. The
    // empty ROUTE and the unknown connector "nosuch" don't appear. "instances" is the 2 given to
    // test_connector, and instance -1 belongs to the dummy child. Username and password come from
    // the connector's default options 22 and 23.
    const std::string expected =
        "{\n"
        "\"qe\": { \"DESTADDR\":\"4712\",\"MESSAGE\":\"a\\\"\\/\\n\\u0080z\","
        "\"MSGTYPE\":\"1\",\"STATUS\":\"8\",\"QPRIORITY\":\"3\" },\n"
        "\"ccarg\":\"x=1\",\n"
        "\"result\":\"0\",\n"
        "\"dlrinfo\": {\n\"sourceaddr\":\"111\",\"destaddr\":\"222\" },\n"
        "\"route\":\"r1\",\n"
        "\"connector\": { \"name\":\"hp_out\",\"instance\":\"-1\",\"loglevel\":\"" +
        std::to_string(cclevel) +
        "\",\"username\":\"gwuser\",\"password\":\"gwpass\","
        "\"note\":\"night \\\"shift\\\"\" },\n"
        "\"connectors\": {\n"
        " \"hp_out\": { \"protocol\":\"0\",\"instances\":\"2\",\"inuse\":\"0\","
        "\"maxinuse\":\"0\",\"state\":\"" +
        std::to_string(connector_getstate(c)) +
        "\",\"queuesize\":\"0\",\"maxqueuesize_soft\":\"50\","
        "\"qstat1\":\"0.000000\",\"qstat5\":\"0.000000\",\"qstat15\":\"0.000000\","
        "\"note\":\"night \\\"shift\\\"\" }\n"
        "},\n"
        "\"groups\": {\n"
        " \"hp_group\": { \"hp_out\": { \"weight\":\"3\" } }\n"
        "}\n"
        "}";
    EXPECT_EQ(body_of(reqs[0]), expected);
    // The password stays in the document but not in the log.
    EXPECT_EQ(log.find("gwpass"), std::string::npos) << log;
    EXPECT_NE(log.find("\"password\":\"***\""), std::string::npos);
    // The lines have to be written out before the file is read back, or the checks below could
    // look at an incomplete log.
    logserver_flush();
    const std::string httplog = conftest::slurp(dir + "/log/http.golden");
    // Control characters are escaped in log lines.
    EXPECT_NE(httplog.find("Write {\\n\"qe\": { \"DESTADDR\""), std::string::npos) << httplog;
    EXPECT_EQ(httplog.find("gwpass"), std::string::npos);
    qe_free0(qe);
    dlrinfo_free(dlr);
    connectorgroup_t *gg = connectorgroup_get_new("hp_group");  // emptied again
    mutex_unlock(gg->lock);
}

// One answer body and the state expected after parsing it. Where the body doesn't set a value, the
// row holds 0 for the numbers and "" for the route.
struct answer_row {
    const char *body;
    int result;
    int errorcode;
    const char *route;
    const char *message;  // MESSAGE afterwards; null: unchanged "orig"
    int charcode;         // CHARCODE afterwards, -1: absent
};

TEST_F(HttpPlugin, AnswerPairs) {
    // Hex values are decoded by pairs: 48 65 6c 6c 6f is "Hello", and 414 gives 41, "A", with the
    // 4 dropped. In "qe.MESSAGE=a=b" the last "=" splits, so the key is "qe.MESSAGE=a", which
    // names nothing, and the text stays "orig". Message keys match in any case. An unknown
    // encoding such as /base64 leaves the value as sent, "QUJD".
    const answer_row rows[] = {
        {"result=3\nerrorcode=14 qe.MESSAGE/hex=48656c6c6f route=out2", 3, 14, "out2", "Hello", -1},
        {"qe.message=abc", 0, 0, "", "abc", -1},
        {"qe.CHARCODE=UCS2", 0, 0, "", nullptr, 4},
        {"qe.CHARCODE=7", 0, 0, "", nullptr, 7},
        {"qe.MESSAGE=a=b", 0, 0, "", nullptr, -1},
        {"result=1\nword\nresult=2", 1, 0, "", nullptr, -1},
        {"  result = 5  ", 5, 0, "", nullptr, -1},
        {"qe.MESSAGE/hex=414", 0, 0, "", "A", -1},  // odd last digit ignored
        {"qe.MESSAGE/base64=QUJD", 0, 0, "", "QUJD", -1},
        // Keys a user may not set stay as they are.
        {"qe.ID=999 qe.STATUS=1 qe.USERNAME=root result=2", 2, 0, "", nullptr, -1},
        {"", 0, 0, "", nullptr, -1},
    };
    for (const auto &row : rows) {
        // Each row gets a new entry, request and response, so nothing set by one row can carry
        // over into the next. The parser is called directly, without an endpoint.
        QE *qe = qe_create();
        qe_option_add(qe, qsp_getkey("MESSAGE"), "orig");
        qe_option_add(qe, qsp_getkey("USERNAME"), "alice");
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->qe = qe;
        pluginresponse_t *resp = pluginresponse_create();
        plugin_http_parse_response(r, resp, row.body, static_cast<int>(strlen(row.body)));
        EXPECT_EQ(resp->result, row.result) << row.body;
        EXPECT_EQ(resp->errorcode, row.errorcode) << row.body;
        EXPECT_EQ(std::string(resp->route != nullptr ? vbuf_notnull(resp->route) : ""), row.route)
            << row.body;
        int len = 0;
        const char *msg = qe_option_get2(qe, qsp_getkey("MESSAGE"), &len);
        EXPECT_EQ(std::string(msg != nullptr ? msg : "", len),
                  row.message != nullptr ? row.message : "orig")
            << row.body;
        EXPECT_EQ(qe_option_getint(qe, qsp_getkey("CHARCODE"), -1), row.charcode) << row.body;
        // Checked after every row, though one of them tries to set the name to "root": an answer
        // must not change who the message belongs to.
        EXPECT_STREQ(qe_option_get(qe, qsp_getkey("USERNAME")), "alice") << row.body;
        vbuf_destroy(resp->route);
        resp->route = nullptr;
        pluginresponse_free(resp);
        pluginrequest_free(r);
        qe_free0(qe);
    }
}

// Report fields are reached through the request's dlrinfo. Unlike message keys they are matched by
// exact case: "dlrinfo.MCC=9" comes after "dlrinfo.mcc=262" and the value remains 262. The unknown
// encoding has to leave a warning in the log.
TEST_F(HttpPlugin, AnswerSetsReportAndWarnsOfEncodings) {
    dlrinfo_t *dlr = dlrinfo_create();
    pluginrequest_t *r = pluginrequest_dup(nullptr);
    QE *qe = qe_create();
    r->qe = qe;
    r->dlrinfo = dlr;
    pluginresponse_t *resp = pluginresponse_create();
    const std::string body =
        "dlrinfo.mcc=262 dlrinfo.imsi=26201 dlrinfo.MCC=9 dlrinfo.other=1 qe.MESSAGE/base64=x";
    start_capture(XLOG_DEBUG);
    plugin_http_parse_response(r, resp, body.data(), static_cast<int>(body.size()));
    const std::string log = stop_capture();
    EXPECT_STREQ(vbuf_notnull(&dlr->mcc), "262");
    EXPECT_STREQ(vbuf_notnull(&dlr->imsi), "26201");
    EXPECT_NE(log.find("unknown encoding '/base64' ignored, please fix the plugin"),
              std::string::npos)
        << log;
    pluginresponse_free(resp);
    pluginrequest_free(r);
    qe_free0(qe);
    dlrinfo_free(dlr);
}

TEST_F(HttpPlugin, HundredThousandPairs) {
    std::string body;
    // The keys name nothing the parser knows, and they add up to about 890 kB. The result stands
    // at the very end, so a 7 below proves that the parser went through all pairs without giving
    // up.
    for (int i = 0; i < 100000; i++) body += "k" + std::to_string(i) + "=v ";
    body += "result=7";
    pluginrequest_t *r = pluginrequest_dup(nullptr);
    pluginresponse_t *resp = pluginresponse_create();
    const auto start = std::chrono::steady_clock::now();
    plugin_http_parse_response(r, resp, body.data(), static_cast<int>(body.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(resp->result, 7);
    // One long token without blanks: one pass, the last "=" splits it.
    std::string token(200000, 'a');
    token += "=b";
    // The response is used a second time and still holds the 7 from above. It is reset so that the
    // next check shows that the long token sets no result.
    resp->result = 0;
    plugin_http_parse_response(r, resp, token.data(), static_cast<int>(token.size()));
    EXPECT_EQ(resp->result, 0);
    pluginresponse_free(resp);
    pluginrequest_free(r);
}

// The first row of AnswerPairs again, this time through a real request: the parsed result becomes
// the return value of plugin_call, and the changed text lands in the caller's entry. The second
// answer carries pairs as well, but its status keeps them from being applied.
TEST_F(HttpPlugin, AnswersThroughTheEndpoint) {
    httpmock_t mock;
    http_pluginconfig_t *p = load("ans", local(mock.port()));
    QE *qe = qe_create();
    qe_option_add(qe, qsp_getkey("MESSAGE"), "orig");
    mock.script({mock_action_t::ANSWER,
                 mock_reply(200, "result=3\nerrorcode=14 qe.MESSAGE/hex=48656c6c6f route=out2")});
    outcome o = call(p, PLUGIN_FUNC_ROUTE, qe);
    EXPECT_EQ(o.ret, 3);
    EXPECT_EQ(o.errorcode, 14);
    EXPECT_EQ(o.route, "out2");
    EXPECT_STREQ(qe_option_get(qe, qsp_getkey("MESSAGE")), "Hello");
    // 500: result 0 and the entry unchanged.
    mock.script({mock_action_t::ANSWER, mock_reply(500, "result=9 qe.MESSAGE=bad")});
    o = call(p, PLUGIN_FUNC_ROUTE, qe);
    EXPECT_EQ(o.ret, 0);
    EXPECT_STREQ(qe_option_get(qe, qsp_getkey("MESSAGE")), "Hello");
    qe_free0(qe);
}

TEST_F(HttpPlugin, NotFoundUntilRefresh) {
    httpmock_t mock;
    mock.set_default({mock_action_t::ANSWER, mock_reply(404, "")});
    http_pluginconfig_t *p = load("nf", local(mock.port()));
    EXPECT_EQ(call(p, PLUGIN_FUNC_AFTER_SEND).ret, 0);
    // Answered with 0 without asking the endpoint, which is why one request is recorded for two
    // calls. The 404 switches off this one function; the entry's other functions stay available.
    EXPECT_EQ(call(p, PLUGIN_FUNC_AFTER_SEND).ret, 0);
    EXPECT_EQ(mock.requests().size(), 1u);
    EXPECT_EQ(pluginconfig_have(p, PLUGIN_FUNC_AFTER_SEND), 0);
    EXPECT_EQ(pluginconfig_have(p, PLUGIN_FUNC_BEFORE_SEND), 1);
    // A refresh makes it available again.
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "result=4")});
    // Starting the same configuration again is the refresh: it clears the mark left by the 404.
    // The mock's answer is changed first, so the next request finds the function present.
    EXPECT_EQ(plugins_start(dc3), 0);
    EXPECT_EQ(call(p, PLUGIN_FUNC_AFTER_SEND).ret, 4);
    EXPECT_EQ(mock.requests().size(), 2u);
}

TEST_F(HttpPlugin, AllAlternativesDown) {
    httpmock_t mock;
    mock.set_default({mock_action_t::CLOSE, ""});
    // Nothing listens on this port, so the first alternative fails with curl code 7, connection
    // refused. The second accepts and closes without an answer, code 52. Just the second one
    // reaches the mock, hence one recorded request.
    const int refused = vorntest::free_port();
    // The leading "|" declares the separator of the list that follows, so this is one URL setting
    // with two alternatives, tried in order.
    http_pluginconfig_t *p =
        load("down", "|" + local(refused, "/a") + "|" + local(mock.port(), "/b"));
    start_capture(XLOG_WARNING);
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_RECEIVE).ret, 13);
    const size_t tried = mock.requests().size();
    EXPECT_EQ(tried, 1u);
    // Within the pause: nothing is sent, 13 at once.
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_RECEIVE).ret, 13);
    const std::string log = stop_capture();
    EXPECT_EQ(mock.requests().size(), tried);
    // One warning, with the code of the last alternative tried.
    EXPECT_EQ(log.find("got curl return code 7"), std::string::npos) << log;
    EXPECT_NE(log.find("got curl return code 52"), std::string::npos) << log;
    // After the pause the endpoint is tried again.
    fake_now += 25;
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "result=2")});
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_RECEIVE).ret, 2);
}

// A time-out returns 13 like any other failure but, unlike the closed connection in
// AllAlternativesDown, leaves no warning with a curl code.
TEST_F(HttpPlugin, SilentEndpointTimesOutQuietly) {
    httpmock_t mock;
    mock.set_default({mock_action_t::SILENT, ""});
    plugin_http_timing.total_ms = 300;
    http_pluginconfig_t *p = load("silent", local(mock.port()));
    start_capture(XLOG_WARNING);
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_RECEIVE).ret, 13);
    const std::string log = stop_capture();
    EXPECT_EQ(log.find("got curl return code"), std::string::npos) << log;
}

TEST_F(HttpPlugin, ConnectorStoppedMidCallAborts) {
    httpmock_t mock;
    mock.set_default({mock_action_t::SILENT, ""});
    // Far above the 5 seconds allowed below, so a call that returns in time was ended by the
    // connector's flag and not by its own time-out.
    plugin_http_timing.total_ms = 20000;
    http_pluginconfig_t *p = load("abort", local(mock.port()));
    connector_t *c = test_connector("hp_abort", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    int ret = -1;
    start_capture(XLOG_WARNING);
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] { ret = call(p, PLUGIN_FUNC_BEFORE_SEND, nullptr, cc).ret; });
    // The flag is set once the request has arrived, so the call is surely waiting for its answer
    // by then. A flag set earlier would test a call that never began.
    ASSERT_TRUE(mock.wait_requests(1, 5000));
    cc_setflags(cc, CC_TERMINATE);
    t.join();
    // Cleared after the join, since clearing it sooner could let the waiting call miss it. The
    // join also makes ret, written in the thread, ready to read.
    cc_clearflags(cc, CC_TERMINATE);
    const std::string log = stop_capture();
    EXPECT_EQ(ret, 13);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(log.find("got curl return code"), std::string::npos) << log;
}

TEST_F(HttpPlugin, HostileBodies) {
    httpmock_t mock;
    http_pluginconfig_t *p = load("hostile", local(mock.port()));
    // More than the cap: the transfer stops and the call fails.
    mock.script({mock_action_t::ANSWER, mock_reply(200, std::string(3 * 1024 * 1024, 'r'))});
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_SEND).ret, 13);
    // A body trickled past the total time-out.
    fake_now += 1000;
    plugin_http_timing.total_ms = 400;
    http_pluginconfig_t *slow = load("trickle", local(mock.port()));
    // The useful pair comes first and 3000 blanks follow, so "result=1" can arrive well before the
    // 400 ms are over while the body can't be completed. The 13 shows that a partial answer is
    // thrown away, not parsed.
    mock.script({mock_action_t::TRICKLE, mock_reply(200, "result=1" + std::string(3000, ' '))});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(slow, PLUGIN_FUNC_BEFORE_SEND).ret, 13);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HttpPlugin, OneInstanceServesCallersInTurn) {
    httpmock_t mock;
    // The slow answer keeps the first call busy while the second arrives. With a single instance
    // the second has to wait, and the one connection counted below shows that it then used the
    // same one.
    mock.set_default({mock_action_t::TRICKLE, mock_reply(200, "result=6")});
    http_pluginconfig_t *p = load("turns", local(mock.port()), "INSTANCES=1\n");
    int a = -1, b = -1;
    std::thread t1([&] { a = call(p, PLUGIN_FUNC_BEFORE_SEND).ret; });
    std::thread t2([&] { b = call(p, PLUGIN_FUNC_BEFORE_SEND).ret; });
    t1.join();
    t2.join();
    EXPECT_EQ(a, 6);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(mock.connections(), 1);
}

TEST_F(HttpPlugin, HttpsEndpointWithTheWrongNameIsRefused) {
    tls_pki_t *pki = tls_pki_create();
    ASSERT_NE(pki, nullptr);
    const std::string ca = pki->path("ca.pem");
    // Stores a pointer into ca, so the string has to outlive its use. With this CA set, the
    // certificate's name is what is left to refuse.
    plugin_http_timing.ca_file = ca.c_str();
    std::unique_ptr<openssl_child> server(tls_start_server(*pki, "wrong", {"-www"}));
    const std::string port = server->accept_port();
    ASSERT_FALSE(port.empty());
    http_pluginconfig_t *p = load("tlswrong", "https://localhost:" + port + "/");
    start_capture(XLOG_WARNING);
    EXPECT_EQ(call(p, PLUGIN_FUNC_BEFORE_SEND).ret, 13);
    const std::string log = stop_capture();
    // 60: the peer's certificate does not name the host.
    EXPECT_NE(log.find("got curl return code 60"), std::string::npos) << log;
    // The order matters: plug-ins stop first, then the pointer is cleared. TearDown would restore
    // it too, but by then ca is gone.
    plugin_stop_all();
    plugin_http_timing.ca_file = nullptr;
    tls_pki_free(pki);
}

}  // namespace

// The node endpoint (tests/peers/httpecho) gets the document byte for byte
// and its answer steers the call; tshark reads the request as well-formed
// HTTP with a JSON body.
TEST_F(HttpPlugin, NodeEndpointAndTshark) {
    // Leaves the test through a return inside the macro, so it has to stand in the test body
    // itself, and before the endpoint starts its node process.
    REQUIRE_HTTPECHO();
    httpecho::endpoint_t ep;
    // The port stays 0 if no listening line with a port came within the 10 seconds the constructor
    // waits.
    ASSERT_GT(ep.port(), 0);
    // rule() returns once the endpoint has confirmed it, so the request below can't arrive too
    // early. The doubled backslash leaves \n as a JSON escape, which becomes the line break
    // between the first two pairs.
    ASSERT_TRUE(
        ep.rule("{\"path\":\"/base/route\",\"status\":200,\"body\":\"result=3\\n"
                "errorcode=14 qe.MESSAGE/hex=48656c6c6f route=out2 qe.USERNAME=mallory\"}"));
    http_pluginconfig_t *p = load("node", ep.url("/base/"), "CONNECTORS=nosuch\n");
    ASSERT_NE(p, nullptr);
    QE *qe = qe_create();
    qe_clear(qe);
    qe_option_add(qe, qsp_getkey("DESTADDR"), "4712");
    qe_option_add(qe, qsp_getkey("USERNAME"), "alice");
    const char text[] = {'a', '"', static_cast<char>(0x80), 'z'};
    qe_option_add2(qe, qsp_getkey("MESSAGE"), text, sizeof text);
    start_capture(XLOG_DEBUG2);
    outcome o = call(p, PLUGIN_FUNC_ROUTE, qe);
    const std::string log = stop_capture();
    EXPECT_EQ(o.ret, 3);
    EXPECT_EQ(o.errorcode, 14);
    EXPECT_EQ(o.route, "out2");
    EXPECT_STREQ(qe_option_get(qe, qsp_getkey("MESSAGE")), "Hello");
    // A user may not set USERNAME: it stays and the key is named in the log.
    EXPECT_STREQ(qe_option_get(qe, qsp_getkey("USERNAME")), "alice");
    EXPECT_NE(log.find("unknown message key `USERNAME'"), std::string::npos) << log;
    qe_free0(qe);

    // The answer can reach the plug-in before the endpoint's output line about the request has
    // been read, so this waits for the record instead of expecting it at once.
    auto reqs = ep.wait_requests(1, 5000);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].url, "/base/route");
    // What follows the result (groups other tests of this program leave
    // behind) is the golden document's business.
    const std::string head =
        "{\n\"qe\": { \"DESTADDR\":\"4712\",\"MESSAGE\":\"a\\\"\\u0080z\","
        "\"USERNAME\":\"alice\" },\n\"result\":\"0\"";
    const std::string body = reqs[0].body;
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_EQ(body.back(), '}');
    EXPECT_NE(reqs[0].raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
        << reqs[0].raw;

    // Placed after the checks that need no tshark, so these have run even where the tools are
    // missing.
    if (!httpecho::have_tshark()) GTEST_SKIP() << "tshark and text2pcap are missing";
    const std::string tree = httpecho::dissect(reqs);
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    // The parenthesis is left open on purpose of the match: it finds errors of every group,
    // whatever follows the word.
    EXPECT_EQ(tree.find("[Expert Info (Error"), std::string::npos) << tree;
    // The length in the header has to equal the size of the recorded body. The host shows the
    // endpoint's real port, although dissect() writes the capture as traffic to port 80.
    EXPECT_NE(tree.find("fields:POST|/base/route|application/json|" + std::to_string(body.size()) +
                        "|127.0.0.1:" + std::to_string(ep.port()) + "\n"),
              std::string::npos)
        << tree;
    // The JSON dissector reads the document: the entry's members by name.
    EXPECT_NE(tree.find("Member: qe"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Member: DESTADDR"), std::string::npos) << tree;
}
