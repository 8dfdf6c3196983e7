// Named HTTP services against scripted endpoints on 127.0.0.1: results by
// status and transport failure, alternatives behind their breakers, the
// handle pool, aborts for terminating instances, the service log, TLS, and
// hostile answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/connector/connector.h"
#include "daemon/conf_fixture.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "httpecho.h"
#include "httpmock.h"
#include "plugins/plugins.h"
#include "plugins/services.h"
#include "policy/credits.h"
#include "store/db.h"
#include "support/ports.h"
#include "support/tlspki.h"

namespace {

std::atomic<time_t> fake_now{1000};
time_t fake_clock() {
    return fake_now.load();
}

class Services : public conftest::ConfFixture {
protected:
    dynconf3_t *dc3 = nullptr;
    service_timing_t saved_timing = service_timing;
    url_breaker_timing_t saved_breaker = url_breaker_timing;

    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        service_timing.connect_ms = 1000;
        service_timing.total_ms = 1500;
        url_breaker_timing.clock = fake_clock;
        services_init();
    }
    void TearDown() override {
        services_stop_all();
        services_cleanup();
        dynconf3_discard(dc3);
        service_timing = saved_timing;
        url_breaker_timing = saved_breaker;
        ConfFixture::TearDown();
    }

    service_t *make(const std::string &name, const std::string &url, int instances = 1) {
        dynconf3_discard(dc3);
        dc3 = build("SERVICE " + name + " <\nURL=" + url +
                    "\nINSTANCES=" + std::to_string(instances) + "\n>\n");
        EXPECT_NE(dc3, nullptr);
        EXPECT_EQ(services_create_all(dc3), 0);
        return service_find(name.c_str());
    }

    static std::string local(int port, const std::string &path = "") {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    std::string service_log(const std::string &name) {
        logserver_flush();
        return conftest::slurp(dir + "/log/service." + name);
    }

    static int post(service_t *s, const std::string &action, const std::string &body,
                    std::string *answer = nullptr, connectorchild_t *cc = nullptr) {
        vbuf_t *b = vbuf_createbuf(body.c_str());
        vbuf_t *r = vbuf_create(0, 0);
        const int rc = service_perform(s, cc, action.c_str(), nullptr, b, r);
        if (answer != nullptr) *answer = vbuf_notnull(r);
        vbuf_destroy(b);
        vbuf_destroy(r);
        return rc;
    }
};

TEST_F(Services, ResultsByStatus) {
    httpmock_t mock;
    service_t *s = make("st", local(mock.port()));
    ASSERT_NE(s, nullptr);
    struct row {
        std::string reply;
        int rc;
        std::string body;
    } rows[] = {
        {mock_reply(200, ""), 0, ""},
        {mock_reply(204, ""), 0, ""},
        {mock_reply(200, "{\"a\":1}"), 0, "{\"a\":1}"},
        {mock_reply(404, "nf"), -404, "nf"},
        {mock_reply(500, "boom"), -500, "boom"},
        // A redirect is no success: the entry it carried would be lost.
        {mock_reply(302, "", "Location: http://127.0.0.1:1/\r\n"), -302, ""},
    };
    for (const auto &r : rows) {
        fake_now += 1000;  // every row starts with a closed breaker
        mock.script({mock_action_t::ANSWER, r.reply});
        std::string answer = "stale";
        EXPECT_EQ(post(s, "/x", "{}", &answer), r.rc) << r.reply;
        EXPECT_EQ(answer, r.body) << r.reply;
    }
    // A GET carries the arguments unchanged and the JSON content type.
    fake_now += 1000;
    mock.script({mock_action_t::ANSWER, mock_reply(200, "17")});
    vbuf_t *r = vbuf_create(0, 0);
    EXPECT_EQ(service_perform(s, nullptr, "/qe/queuesize", "?connector=a%20b", nullptr, r), 0);
    EXPECT_STREQ(vbuf_notnull(r), "17");
    vbuf_destroy(r);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(reqs[6].raw.rfind("GET /qe/queuesize?connector=a%20b HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(reqs[6].raw.find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST_F(Services, OneSlashBeforeTheAction) {
    httpmock_t mock;
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    service_t *s = make("slash", local(mock.port(), "/base/"));
    EXPECT_EQ(post(s, "/qe/next", "{ \"connector\": \"out\" }"), 0);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw.rfind("POST /base/qe/next HTTP/1.1\r\n", 0), 0u) << reqs[0].raw;
    const std::string body = "{ \"connector\": \"out\" }";
    EXPECT_EQ(reqs[0].raw.substr(reqs[0].raw.size() - body.size()), body);
}

TEST_F(Services, TransportFailures) {
    httpmock_t mock;
    const int refused = vorntest::free_port();
    struct row {
        const char *what;
        mock_action_t action;
        int rc;
    } rows[] = {
        {"silent", {mock_action_t::SILENT, ""}, 28},
        {"closed before the reply", {mock_action_t::CLOSE, ""}, 52},
        {"reply shorter than its length",
         {mock_action_t::ANSWER, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"},
         28},
    };
    service_timing.total_ms = 400;
    service_t *s = make("fail", local(mock.port()));
    for (const auto &r : rows) {
        fake_now += 1000;
        mock.script(r.action);
        EXPECT_EQ(post(s, "/x", "{}"), r.rc) << r.what;
    }
    fake_now += 1000;
    service_t *dead = make("dead", local(refused));
    EXPECT_EQ(post(dead, "/x", "{}"), 7);
}

// Whether a request went out: a credit update that may have been applied
// must not be written elsewhere as well.
TEST_F(Services, WhetherTheRequestReachedTheService) {
    httpmock_t mock;
    service_timing.total_ms = 400;
    service_t *s = make("reach", local(mock.port()));
    struct row {
        const char *what;
        mock_action_t action;
        int rc, reached;
    } rows[] = {
        {"answered", {mock_action_t::ANSWER, mock_reply(200, "")}, 0, 1},
        {"refused", {mock_action_t::ANSWER, mock_reply(500, "")}, -500, 1},
        {"no answer", {mock_action_t::SILENT, ""}, 28, 1},
    };
    vbuf_t *b = vbuf_createbuf("{}");
    for (const auto &r : rows) {
        fake_now += 1000;
        mock.script(r.action);
        int reached = -1;
        EXPECT_EQ(service_perform2(s, nullptr, "/credits/update", nullptr, b, nullptr, &reached),
                  r.rc)
            << r.what;
        EXPECT_EQ(reached, r.reached) << r.what;
    }
    fake_now += 1000;
    service_t *dead = make("unreached", local(vorntest::free_port()));
    int reached = -1;
    EXPECT_EQ(service_perform2(dead, nullptr, "/credits/update", nullptr, b, nullptr, &reached), 7);
    EXPECT_EQ(reached, 0);
    vbuf_destroy(b);
}

// A database profile's CREDIT_SERVICE gets the credit updates the flush
// writes; one it refused stays pending for the next flush. (Nothing here
// reaches a database: the profile has none.)
TEST_F(Services, CreditUpdatesGoToTheProfilesService) {
    httpmock_t mock;
    ASSERT_NE(make("credits", local(mock.port())), nullptr);
    // Static: the accounting keeps an entry per profile until it ends.
    static dbprofile_t profile{};
    profile.name = const_cast<char *>("svcprofile");
    profile.credit_service_name = const_cast<char *>("credits");
    const int id = 424242;
    mock.script({mock_action_t::ANSWER, mock_reply(500, "")});
    mock.script({mock_action_t::ANSWER, mock_reply(204, "")});
    ASSERT_EQ(user_add_op_noflush(&profile, id, "svc", COL_CHARGE_BALANCE, " + 1", " + 0.5"), 0);
    user_ops_flush(0);
    EXPECT_EQ(user_ops_pending_text(&profile, id, COL_CHARGE_BALANCE, 1), " + 0.5");
    fake_now += 1000;  // past the pause the refusal started
    user_ops_flush(0);
    EXPECT_EQ(user_ops_pending_text(&profile, id, COL_CHARGE_BALANCE, 1), "");
    auto requests = mock.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &r : requests) {
        EXPECT_EQ(r.raw.rfind("POST /credits/update HTTP/1.1\r\n", 0), 0u) << r.raw;
        const std::string body = r.raw.substr(r.raw.find("\r\n\r\n") + 4);
        EXPECT_EQ(body,
                  "{ \"userid\": 424242, \"column\": \"charge_balance\", \"adds\": \" + "
                  "1\", \"subs\": \" + 0.5\" }");
    }
}

TEST_F(Services, AlternativeDownIsSkippedWhilePaused) {
    httpmock_t b;
    b.set_default({mock_action_t::ANSWER, mock_reply(200, "from B")});
    const int a = vorntest::free_port();
    service_t *s = make("alt", "|" + local(a, "/a") + "|" + local(b.port(), "/b"));
    std::string answer;
    EXPECT_EQ(post(s, "/x", "1", &answer), 0);
    EXPECT_EQ(answer, "from B");
    EXPECT_EQ(post(s, "/x", "2", &answer), 0);
    const std::string log = service_log("alt");
    const std::string a_line = "POST " + local(a, "/a/x");
    // A tried once (CURL_CODE:7), then skipped while paused.
    size_t n = 0;
    for (size_t p = log.find(a_line); p != std::string::npos; p = log.find(a_line, p + 1)) n++;
    EXPECT_EQ(n, 1u) << log;
    EXPECT_NE(log.find("CURL_CODE:7"), std::string::npos);
    EXPECT_EQ(b.requests().size(), 2u);
    // After the pause A is worth a try again.
    fake_now += 21;
    EXPECT_EQ(post(s, "/x", "3", &answer), 0);
    const std::string later = service_log("alt");
    n = 0;
    for (size_t p = later.find(a_line); p != std::string::npos; p = later.find(a_line, p + 1)) n++;
    EXPECT_EQ(n, 2u);
}

TEST_F(Services, BreakerOpensAndCloses) {
    httpmock_t mock;
    service_t *s = make("brk", local(mock.port()));
    mock.script({mock_action_t::ANSWER, mock_reply(500, "")});
    EXPECT_EQ(post(s, "/x", "{}"), -500);
    // Paused: nothing is sent, and the call reports that no address was tried.
    EXPECT_EQ(post(s, "/x", "{}"), 28);
    EXPECT_EQ(mock.requests().size(), 1u);
    fake_now += 21;
    mock.script({mock_action_t::ANSWER, mock_reply(200, "ok")});
    EXPECT_EQ(post(s, "/x", "{}"), 0);
    EXPECT_EQ(post(s, "/x", "{}"), 0);  // closed again: no pause
    EXPECT_EQ(mock.requests().size(), 3u);
}

TEST_F(Services, OneInstanceServesCallersInTurn) {
    httpmock_t mock;
    // Each answer takes a while to arrive, so the two calls overlap unless
    // the pool serialises them.
    mock.set_default({mock_action_t::TRICKLE, mock_reply(200, "ok")});
    service_t *s = make("one", local(mock.port()), 1);
    int r1 = -1, r2 = -1;
    std::thread t1([&] { r1 = post(s, "/x", "1"); });
    std::thread t2([&] { r2 = post(s, "/x", "2"); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(mock.requests().size(), 2u);
    // One handle, kept alive: one connection carried both.
    EXPECT_EQ(mock.connections(), 1);
}

TEST_F(Services, TerminatingInstanceAborts) {
    httpmock_t mock;
    mock.set_default({mock_action_t::SILENT, ""});
    service_timing.total_ms = 20000;
    service_t *s = make("term", local(mock.port()));
    connector_t *c = test_connector("svc_term", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    ASSERT_NE(cc, nullptr);
    int rc = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] { rc = post(s, "/qe/next", "{}", nullptr, cc); });
    ASSERT_TRUE(mock.wait_requests(1, 5000));
    cc_setflags(cc, CC_TERMINATE);
    t.join();
    cc_clearflags(cc, CC_TERMINATE);
    EXPECT_EQ(rc, 42);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Services, LogLinesMaskPasswords) {
    httpmock_t mock;
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "{\"password\": \"back\"}")});
    service_t *s =
        make("logged", "http://user:topsecret@127.0.0.1:" + std::to_string(mock.port()) + "/s");
    EXPECT_EQ(post(s, "/qe/store", "{ \"qe\": { \"PASSWORD\": \"pw123\", \"DESTADDR\": \"42\" } }"),
              0);
    const std::string log = service_log("logged");
    const std::string url =
        "http://user:***@127.0.0.1:" + std::to_string(mock.port()) + "/s/qe/store";
    EXPECT_NE(log.find("POST " + url +
                       " POSTDATA:{ \"qe\": { \"PASSWORD\": \"***\", \"DESTADDR\": \"42\" } }\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HTTP_STATUS:200 RESPONSE:{\"password\": \"***\"}\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("topsecret"), std::string::npos);
    EXPECT_EQ(log.find("pw123"), std::string::npos);
    EXPECT_EQ(log.find("back"), std::string::npos);
    // The endpoint still gets the credentials and the body as they are.
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].raw.find("Authorization: Basic dXNlcjp0b3BzZWNyZXQ="), std::string::npos);
    EXPECT_NE(reqs[0].raw.find("\"pw123\""), std::string::npos);
}

TEST_F(Services, HostileAnswers) {
    httpmock_t mock;
    service_timing.max_body = 4096;
    service_t *s = make("hostile", local(mock.port()));
    // Over the cap: the transfer stops with the write error.
    mock.script({mock_action_t::ANSWER, mock_reply(200, std::string(100000, 'x'))});
    std::string answer;
    EXPECT_EQ(post(s, "/x", "{}", &answer), 23);
    EXPECT_LE(answer.size(), 4096u);
    // A body trickled slower than the total time-out allows.
    fake_now += 1000;
    service_timing.total_ms = 500;
    service_t *slow = make("slow", local(mock.port()));
    mock.script({mock_action_t::TRICKLE, mock_reply(200, std::string(2000, 'y'))});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post(slow, "/x", "{}"), 28);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Services, StoppedServiceAndLookups) {
    httpmock_t mock;
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    service_t *s = make("credits", local(mock.port()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(service_find("nope"), nullptr);
    EXPECT_EQ(service_find(nullptr), nullptr);
    // A database profile finds its credit service by name.
    dbprofile_t profile{};
    profile.credit_service_name = const_cast<char *>("credits");
    EXPECT_EQ(db_get_credit_service(&profile), s);
    profile.credit_service_name = const_cast<char *>("other");
    EXPECT_EQ(db_get_credit_service(&profile), nullptr);
    // A second section load keeps the service and takes the new URL.
    httpmock_t mock2;
    mock2.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    EXPECT_EQ(make("credits", local(mock2.port())), s);
    EXPECT_EQ(post(s, "/credits/update", "{}"), 0);
    EXPECT_EQ(mock2.requests().size(), 1u);
    services_stop_all();
    EXPECT_EQ(post(s, "/credits/update", "{}"), 28);
    EXPECT_EQ(mock2.requests().size(), 1u);
}

TEST_F(Services, HttpsIsVerified) {
    tls_pki_t *pki = tls_pki_create();
    ASSERT_NE(pki, nullptr);
    const std::string ca = pki->path("ca.pem");
    service_timing.ca_file = ca.c_str();
    struct row {
        const char *cert;
        int rc;
    } rows[] = {{"server", 0}, {"wrong", 60}};
    for (const auto &r : rows) {
        fake_now += 1000;
        std::unique_ptr<openssl_child> server(tls_start_server(*pki, r.cert, {"-www"}));
        const std::string port = server->accept_port();
        ASSERT_FALSE(port.empty());
        service_t *s = make(std::string("tls_") + r.cert, "https://localhost:" + port + "/");
        vbuf_t *out = vbuf_create(0, 0);
        EXPECT_EQ(service_perform(s, nullptr, "/", nullptr, nullptr, out), r.rc) << r.cert;
        if (r.rc == 0) {
            EXPECT_NE(std::string(vbuf_notnull(out)).find("s_server"), std::string::npos);
        }
        vbuf_destroy(out);
    }
    service_timing.ca_file = nullptr;
    tls_pki_free(pki);
}

}  // namespace

// A service's requests as the node endpoint (tests/peers/httpecho) and
// tshark see them: the action after one slash, URL arguments kept, the JSON
// body byte for byte on one kept-alive connection, nothing malformed.
TEST_F(Services, NodeEndpointAndTshark) {
    REQUIRE_HTTPECHO();
    httpecho::endpoint_t ep;
    ASSERT_GT(ep.port(), 0);
    ASSERT_TRUE(
        ep.rule("{\"path\":\"/svc/qe/next\",\"status\":200,\"body\":\"{ \\\"qe\\\": 1 }\"}"));
    ASSERT_TRUE(ep.rule("{\"path\":\"/svc/credit\",\"status\":404,\"body\":\"no\"}"));
    service_t *s = make("node", ep.url("/svc/"));
    ASSERT_NE(s, nullptr);
    const std::string first = "{ \"connector\": \"out\", \"text\": \"\\u00e9\" }";
    std::string answer;
    EXPECT_EQ(post(s, "/qe/next", first, &answer), 0);
    EXPECT_EQ(answer, "{ \"qe\": 1 }");
    EXPECT_EQ(post(s, "/credit", "{}", &answer), -404);
    auto reqs = ep.wait_requests(2, 5000);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].url, "/svc/qe/next");
    EXPECT_EQ(reqs[0].body, first);
    EXPECT_EQ(reqs[1].url, "/svc/credit");
    EXPECT_EQ(reqs[1].body, "{}");

    if (!httpecho::have_tshark()) GTEST_SKIP() << "tshark and text2pcap are missing";
    const std::string tree = httpecho::dissect(reqs);
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("[Expert Info (Error"), std::string::npos) << tree;
    const std::string host = "|127.0.0.1:" + std::to_string(ep.port()) + "\n";
    EXPECT_NE(tree.find("fields:POST|/svc/qe/next|application/json|" +
                        std::to_string(first.size()) + host),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("fields:POST|/svc/credit|application/json|2" + host), std::string::npos)
        << tree;
    EXPECT_NE(tree.find("Member: connector"), std::string::npos) << tree;
}
