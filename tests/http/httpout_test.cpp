// The outgoing HTTP connector's loop against a scripted provider on
// 127.0.0.1: the default request format on the wire, the reply rules and
// the retry classes, message URLs, FORCECLOSE and cookies.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/load/connload.h"
#include "core/connector/connlog.h"
#include "core/connector/connector.h"
#include "core/connector/csm.h"
#include "core/queue/queues.h"
#include "core/route/intake.h"
#include "core/send/retry.h"
#include "core/support/conntest.h"
#include "core/connector/svcjournal.h"
#include "foundation/charset.h"
#include "foundation/logsummary.h"
#include "foundation/url.h"
#include "http/httpformats.h"
#include "http/httpout.h"
#include "http/server.h"
#include "httpmock.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "mms/mmsout.h"
#include "sessions/csm_machine.h"
#include "sessions/sessions.h"

namespace {

class HttpOut : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        // Options go on the wire by their keyword names, as in the daemon.
        qsp_init_options();
        svcjournal_take();
        saved_sessions_ = sessions_timing;
        sessions_timing = {200, 50, 50, 20, 1000, 30000};
    }
    void TearDown() override { sessions_timing = saved_sessions_; }
    timing_override fast_{0, 0, 100, 20};
    sessions_timing_t saved_sessions_{};
};

std::string unique(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(++n);
}

connector_t *outgoing(const std::string &name, int port, const char *path,
                      const settings_fill_t &fill = {}, int flags0 = 0) {
    std::string addr = "http://127.0.0.1:" + std::to_string(port) + path;
    connector_t *c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 1, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_HTTP;
        d->hooks = connector_hooks_t{};
        d->supported_output_encodings = QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8;
        d->default_charcode_text_out = CHARCODE_ISO88591;
        d->maxmessagelength = 30000;
        d->idletimeout = 2;
        d->retrytime = 0;
        d->smscop = 1;
        d->maxfailedconnects = 100;
        d->maxfailedsleep = 0;
        url_t *u = url_create(addr.c_str());
        free(d->address);
        d->address = xstrdup(addr.c_str());
        free(d->url);
        d->url = xstrdup(vbuf_notnull(&u->path));
        free(d->urlhost);
        d->urlhost = xstrdup(vbuf_notnull(&u->host));
        url_free(u);
        http_install(d);
        if (fill) fill(d);
    });
    if (flags0 != 0) connector_setflags(c, 0, flags0);
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

QE *message(const char *id, const char *text = "hello world") {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "491701234");
    qe_option_add(qe, QSP_KW_MESSAGE, text);
    qe_option_addint(qe, QSP_KW_CHARCODE, CHARCODE_ISO88591);
    return qe;
}

void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

int ended(connector_t *c, const std::string &id) {
    std::string prefix = std::string("end (") + c->name + ",0) " + id + " ";
    auto lines = svcjournal_find(prefix);
    if (lines.empty()) return -1;
    return atoi(lines[0].c_str() + prefix.size());
}

int ends(connector_t *c, const std::string &id) {
    std::string prefix = std::string("end (") + c->name + ",0) " + id + " ";
    return static_cast<int>(svcjournal_find(prefix).size());
}

bool wait_end(connector_t *c, const std::string &id, int ms = 8000) {
    return test_wait([&] { return ended(c, id) >= 0; }, ms);
}

std::string request_line(const std::string &raw) {
    return raw.substr(0, raw.find("\r\n"));
}

TEST_F(HttpOut, DefaultFormatOnTheWire) {
    httpmock_t mock;
    connector_t *c = outgoing(unique("hq"), mock.port(), "/send", [](connector_settings_t *d) {
        qsp_option_replace(&d->oh_default, QSP_KW_USERNAME, "gw");
    });
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, message("Q1", "hello & bye"));
    ASSERT_TRUE(wait_end(c, "Q1"));
    EXPECT_EQ(ended(c, "Q1"), QSP_STATUS_DELIVERED);
    QE *post = message("Q2");
    qe_option_addint(post, QSP_KW_SMSCOP, 3);
    queue(c, post);
    ASSERT_TRUE(wait_end(c, "Q2"));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The mock's port is not HTTP's default, so the Host line names it.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(mock.port()) + "\r\n";
    EXPECT_EQ(reqs[0].raw,
              "GET /send?USERNAME=gw&ID=Q1&SOURCEADDR=4711&DESTADDR=491701234&CHARCODE=3&"
              "MESSAGE=hello+%26+bye HTTP/1.1\r\n" +
                  host + "\r\n");
    // The operation is one of the message's options, and goes with them.
    const std::string form =
        "USERNAME=gw&ID=Q2&SOURCEADDR=4711&DESTADDR=491701234&SMSCOP=3&CHARCODE=3&"
        "MESSAGE=hello+world";
    EXPECT_EQ(reqs[1].raw,
              "POST /send HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(form.size()) +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + form);
    // One keep-alive connection for both.
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

struct reply_row {
    const char *name;
    std::vector<mock_action_t> script;
    int final_status;  // QSP status at the end
    size_t requests;   // requests the provider saw
};

mock_action_t answer(int status, const std::string &body = "", const std::string &extra = "") {
    return {mock_action_t::ANSWER, mock_reply(status, body, extra)};
}

TEST_F(HttpOut, RepliesAndRetryClasses) {
    const mock_action_t reset{mock_action_t::RESET, ""};
    const mock_action_t close_{mock_action_t::CLOSE, ""};
    std::vector<reply_row> rows = {
        {"continue",
         {{mock_action_t::ANSWER, "HTTP/1.1 100 Continue\r\n\r\n" + mock_reply(200)}},
         QSP_STATUS_DELIVERED,
         1},
        {"202", {answer(202)}, QSP_STATUS_DELIVERED, 1},
        {"204", {answer(204)}, QSP_STATUS_DELIVERED, 1},
        {"201 retried", {answer(201), answer(200)}, QSP_STATUS_DELIVERED, 2},
        {"minus one final", {answer(200, "-1 no credit")}, QSP_STATUS_FAILED, 1},
        {"404 final", {answer(404)}, QSP_STATUS_FAILED, 1},
        {"503 retried", {answer(503), answer(200)}, QSP_STATUS_DELIVERED, 2},
        {"reset retried", {reset, answer(200)}, QSP_STATUS_DELIVERED, 2},
        {"close retried", {close_, answer(200)}, QSP_STATUS_DELIVERED, 2},
        {"bad status line",
         {{mock_action_t::ANSWER, "HTTP/1.1 abc\r\n\r\n"}},
         QSP_STATUS_FAILED,
         1},
        {"chunked cut short",
         {{mock_action_t::ANSWER,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nab"},
          answer(200)},
         QSP_STATUS_DELIVERED,
         2},
        // Over the body bound: no reply was read, 400, final.
        {"5 MiB body", {answer(200, std::string(5 << 20, 'a'))}, QSP_STATUS_FAILED, 1},
        {"one byte at a time",
         {{mock_action_t::TRICKLE, mock_reply(200, "fine")}},
         QSP_STATUS_DELIVERED,
         1},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        httpmock_t mock;
        for (auto &a : row.script) mock.script(a);
        connector_t *c = outgoing(unique("hr"), mock.port(), "/r");
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, message("R1"));
        ASSERT_TRUE(wait_end(c, "R1"));
        EXPECT_EQ(ended(c, "R1"), row.final_status);
        EXPECT_EQ(ends(c, "R1"), 1);
        EXPECT_EQ(mock.requests().size(), row.requests);
        EXPECT_TRUE(test_stop_threads(c, 8000));
    }
}

TEST_F(HttpOut, SilentProviderTimesOutAsFinal) {
    httpmock_t mock;
    mock.script({mock_action_t::SILENT, ""});
    connector_t *c = outgoing(unique("hs"), mock.port(), "/s");
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, message("T1"));
    ASSERT_TRUE(wait_end(c, "T1", 10000));
    // No reply within the idle time-out: 400, not retried.
    EXPECT_EQ(ended(c, "T1"), QSP_STATUS_FAILED);
    EXPECT_EQ(mock.requests().size(), 1u);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

// The total queue limit counts what the lists hold: a request written to
// the provider and awaiting its answer is in none, so one more fits, over
// plain HTTP and each MMS protocol, which send the same way. Cut before its
// answer, an HTTP request's entry is listed again for its retry and counts
// once more, and what the lists hold beyond the limit is refused again; an
// MMS one ends failed and counts no more.
TEST_F(HttpOut, RequestAwaitingItsAnswerLeavesTheTotalQueueSize) {
    mms_register();
    struct row {
        const char *name;
        int protocol;
        bool retried;
    };
    const std::vector<row> rows = {
        {"HTTP", CONNPROTO_HTTP, true},  {"MM7", CONNPROTO_MM7, false},
        {"EAIF", CONNPROTO_EAIF, false}, {"MM1", CONNPROTO_MM1, false},
        {"PAP", CONNPROTO_PAP, false},   {"CMG PAP", CONNPROTO_CMGPAP, false}};
    const int64_t saved = maxtotalqueuesize;
    for (const auto &[name, protocol, retried] : rows) {
        SCOPED_TRACE(name);
        httpmock_t mock;
        mock.set_default({mock_action_t::SILENT, ""});
        const int p = protocol;
        connector_t *c = outgoing(unique("hq"), mock.port(), "/q", [p](connector_settings_t *d) {
            d->idletimeout = 30;
            if (p == CONNPROTO_HTTP) return;
            d->protocol = p;
            d->hooks = connector_hooks_t{};
            if (p == CONNPROTO_MM7) d->interfaceversion_str = xstrdup("REL-5-MM7-1-2");
            mms_install(d);
        });
        connector_setflags(c, 0, CONNECTOR_F0_HOLD);
        ASSERT_EQ(connector_register_outgoing(c), 0);
        const int before = connectors_queuedsize();
        for (const char *id : {"Q1", "Q2"}) {
            QE *qe = message(id);
            qe_option_addint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
            queue(c, qe);
        }
        maxtotalqueuesize = before + 1;
        auto counted = [&](int n) {
            return test_wait([&] { return connectors_queuedsize() - before == n; }, 5000);
        };
        EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 1);
        connector_clearflags(c, 0, CONNECTOR_F0_HOLD);
        connector_wakeup(c, 0);
        ASSERT_TRUE(mock.wait_requests(1, 5000));
        // Q1 awaits its answer; Q2 stays listed behind the one instance.
        EXPECT_TRUE(counted(1));
        EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 0);
        connector_setflags(c, 0, CONNECTOR_F0_HOLD);  // the retried one stays listed
        mock.close_all();
        if (retried) {
            EXPECT_TRUE(counted(2));
            EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 1);
        } else {
            EXPECT_TRUE(test_wait([&] { return ends(c, "Q1") == 1; }, 5000));
        }
        maxtotalqueuesize = saved;
        EXPECT_TRUE(test_stop_threads(c, 8000));
        EXPECT_EQ(connectors_queuedsize() - before, retried ? 2 : 1);
        EXPECT_EQ(ends(c, "Q1"), retried ? 0 : 1);
        EXPECT_EQ(mock.requests().size(), 1u);
    }
}

TEST_F(HttpOut, ForceCloseAndMessageUrls) {
    httpmock_t mock, other;
    connector_t *c = outgoing(unique("hf"), mock.port(), "/f", {}, HTTPOUT_F0_FORCECLOSE);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, message("F1"));
    ASSERT_TRUE(wait_end(c, "F1"));
    queue(c, message("F2"));
    ASSERT_TRUE(wait_end(c, "F2"));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].raw.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(mock.connections(), 2);
    EXPECT_TRUE(test_stop_threads(c, 8000));

    // A report address that is a URL gets its own connection, closed after,
    // without the connector's login; one that is not a URL is ignored.
    connector_t *d = outgoing(unique("hd"), mock.port(), "/d", [](connector_settings_t *s) {
        qsp_option_replace(&s->oh_default, QSP_KW_USERNAME, "gw");
        qsp_option_replace(&s->oh_default, QSP_KW_PASSWORD, "secret");
    });
    ASSERT_EQ(connector_register_outgoing(d), 0);
    QE *u = message("U1");
    std::string dlrurl = "http://127.0.0.1:" + std::to_string(other.port()) + "/hook";
    qe_option_add(u, QSP_KW_DLRADDRESS, dlrurl.c_str());
    queue(d, u);
    ASSERT_TRUE(wait_end(d, "U1"));
    EXPECT_EQ(ended(d, "U1"), QSP_STATUS_DELIVERED);
    auto oreqs = other.requests();
    ASSERT_EQ(oreqs.size(), 1u);
    EXPECT_EQ(request_line(oreqs[0].raw).rfind("GET /hook?ID=U1&", 0), 0u) << oreqs[0].raw;
    EXPECT_EQ(oreqs[0].raw.find("secret"), std::string::npos);
    EXPECT_EQ(oreqs[0].raw.find("Authorization"), std::string::npos);
    EXPECT_TRUE(test_wait([&] { return other.open_connections() == 0; }, 3000));
    QE *m = message("U2");
    qe_option_add(m, QSP_KW_DLRADDRESS, "mailto:x@y.example");
    queue(d, m);
    ASSERT_TRUE(wait_end(d, "U2"));
    auto dreqs = mock.requests();
    ASSERT_EQ(dreqs.size(), 3u);
    EXPECT_EQ(request_line(dreqs[2].raw).rfind("GET /d?USERNAME=gw&PASSWORD=secret&ID=U2&", 0), 0u);
    EXPECT_TRUE(test_stop_threads(d, 8000));
}

// Under the connection state machine the instance reads its socket only
// when it is readable, through the read hook; counted here for the
// instance being watched.
std::atomic<connectorchild_t *> counted_cc{nullptr};
std::atomic<int> reads{0};

int counted_read(connectorthread_t *ct, deadline_t *deadline) {
    if (ct->cc == counted_cc.load()) reads++;
    return http_read_data(ct, deadline);
}

// An outgoing connector on the machine (machine) or the classic loop,
// its instance counted. Its idle time-out lies beyond every wait of the
// tests: a connection it closes ends by what the provider or the connector
// asked for.
connector_t *outgoing_on(bool machine, int port, int flags0 = 0) {
    connector_t *c = outgoing(
        unique(machine ? "hm" : "hl"), port, "/m",
        [](connector_settings_t *d) {
            d->idletimeout = 30;
            d->hooks.func_readoperation = counted_read;
        },
        flags0);
    if (machine) connector_setflags(c, 2, CONNECTOR_F2_CSM);
    reads = 0;
    EXPECT_EQ(connector_register_outgoing(c), 0);
    counted_cc = connector_getchild(c, 0);
    return c;
}

// The instance rests: its machine idle (not backing off as after a failed
// attempt), no socket watched, so nothing can wake it but the next message.
bool machine_rests(connector_t *c) {
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr && cc->csm != nullptr && csm_getstate(cc->csm) == CSM_STATE_IDLE &&
           csm_test_watching(cc->csm) == 0 && cc_getstate(cc) == ZUVTHREADSTATE_IDLE;
}

size_t requests_for(httpmock_t &mock, const std::string &id) {
    size_t n = 0;
    for (const auto &r : mock.requests())
        if (r.raw.find("ID=" + id + "&") != std::string::npos) n++;
    return n;
}

// A connection that ends with the answer (the provider asks to close it,
// FORCECLOSE) or that the provider closes unanswered ends its read: under
// the machine the instance reads each answer once, never the close that
// follows it, and rests with no socket to watch; the next message goes out
// on a new connection. The classic loop is the control: the same messages,
// requests and connections.
TEST_F(HttpOut, ClosedConnectionEndsItsRead) {
    struct row {
        const char *name;
        bool machine;
        int flags0;
        std::vector<mock_action_t> script;  // before the default
        mock_action_t reply;                // the default
        size_t requests_first;              // of the first message
        int connections;                    // after both
    };
    const mock_action_t closes = answer(200, "ok", "Connection: close\r\n");
    const mock_action_t keeps = answer(200, "ok");
    const mock_action_t unanswered{mock_action_t::CLOSE, ""};
    const std::vector<row> rows = {
        {"answer closes", true, 0, {}, closes, 1, 2},
        {"answer closes, classic", false, 0, {}, closes, 1, 2},
        {"FORCECLOSE", true, HTTPOUT_F0_FORCECLOSE, {}, keeps, 1, 2},
        {"FORCECLOSE, classic", false, HTTPOUT_F0_FORCECLOSE, {}, keeps, 1, 2},
        // Retried on a new connection, which the answer closes again.
        {"closed unanswered", true, 0, {unanswered}, closes, 2, 3},
        {"closed unanswered, classic", false, 0, {unanswered}, closes, 2, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        httpmock_t mock;
        for (const auto &a : r.script) mock.script(a);
        mock.set_default(r.reply);
        connector_t *c = outgoing_on(r.machine, mock.port(), r.flags0);
        int answers = 0;
        for (const char *id : {"K1", "K2"}) {
            queue(c, message(id));
            ASSERT_TRUE(wait_end(c, id));
            EXPECT_EQ(ended(c, id), QSP_STATUS_DELIVERED);
            EXPECT_EQ(ends(c, id), 1);
            EXPECT_TRUE(test_wait([&] { return mock.open_connections() == 0; }, 5000));
            answers += static_cast<int>(requests_for(mock, id));
            if (!r.machine) continue;
            ASSERT_TRUE(test_wait([&] { return machine_rests(c); }, 5000));
            // One read per request: the answer, or the close of an
            // unanswered one; none for the close after an answer.
            EXPECT_EQ(reads.load(), answers);
        }
        EXPECT_EQ(requests_for(mock, "K1"), r.requests_first);
        EXPECT_EQ(requests_for(mock, "K2"), 1u);
        EXPECT_EQ(mock.connections(), r.connections);
        // A connection that ended with its answer is no failed attempt.
        if (r.requests_first == 1) {
            EXPECT_EQ(connector_getchild(c, 0)->failedconnects, 0);
        }
        EXPECT_TRUE(test_stop_threads(c, 8000));
        counted_cc = nullptr;
    }
}

// A kept-alive connection serves the next message too; once the provider
// closes it while the instance waits, the next message goes out on a new
// connection at its first try: the machine reads the close once and rests
// with no socket to watch, the classic loop finds the close before it
// writes.
TEST_F(HttpOut, KeptAliveConnectionServesUntilTheProviderClosesIt) {
    for (const bool machine : {true, false}) {
        SCOPED_TRACE(machine ? "machine" : "classic");
        httpmock_t mock;
        connector_t *c = outgoing_on(machine, mock.port());
        for (const char *id : {"A1", "A2"}) {
            queue(c, message(id));
            ASSERT_TRUE(wait_end(c, id));
            EXPECT_EQ(ended(c, id), QSP_STATUS_DELIVERED);
        }
        auto reqs = mock.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].connection, 1);
        EXPECT_EQ(mock.open_connections(), 1);
        connectorchild_t *cc = connector_getchild(c, 0);
        if (machine) {
            EXPECT_EQ(reads.load(), 2);
            EXPECT_EQ(csm_test_watching(cc->csm), 1);
        }
        mock.close_all();
        ASSERT_TRUE(test_wait([&] { return mock.open_connections() == 0; }, 5000));
        if (machine) {
            ASSERT_TRUE(test_wait([&] { return machine_rests(c); }, 5000));
            EXPECT_EQ(reads.load(), 3);
        } else {
            // The close has reached the instance's end of the connection.
            ASSERT_TRUE(test_wait([&] { return cc_socket_closed(cc); }, 5000));
        }
        svcjournal_take();
        queue(c, message("A3"));
        ASSERT_TRUE(wait_end(c, "A3"));
        EXPECT_EQ(ended(c, "A3"), QSP_STATUS_DELIVERED);
        EXPECT_EQ(ends(c, "A3"), 1);
        EXPECT_EQ(requests_for(mock, "A3"), 1u);
        EXPECT_EQ(mock.connections(), 2);
        // No failed try before it: not given back for a retry, and every
        // event of the message is a success.
        EXPECT_TRUE(svcjournal_find(std::string("retryqe (") + c->name + ",0) A3").empty());
        for (const std::string &l : svcjournal_find(std::string("event (") + c->name + ",0) ")) {
            const size_t at = l.find(" A3 0x");
            if (at != std::string::npos) {
                EXPECT_NE(strtol(l.c_str() + at + 6, nullptr, 16) & LOGDATA_OK, 0) << l;
            }
        }
        if (machine) {
            EXPECT_EQ(reads.load(), 4);
        }
        EXPECT_TRUE(test_stop_threads(c, 8000));
        counted_cc = nullptr;
    }
}

TEST_F(HttpOut, CookiesGoBackToTheProvider) {
    httpmock_t mock;
    mock.script(answer(200, "ok", "Set-Cookie: SESSION=abc; Path=/api; Max-Age=60\r\n"));
    connector_t *c = outgoing(unique("hc"), mock.port(), "/api/send");
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, message("C1"));
    ASSERT_TRUE(wait_end(c, "C1"));
    queue(c, message("C2"));
    ASSERT_TRUE(wait_end(c, "C2"));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw.find("Cookie:"), std::string::npos);
    EXPECT_NE(reqs[1].raw.find("Cookie: SESSION=\"abc\""), std::string::npos) << reqs[1].raw;
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

TEST_F(HttpOut, SuccessReplacesReplyFields) {
    QE *qe = message("H1");
    for (int key : {QSP_KW_SCTS, QSP_KW_IMSI, QSP_KW_MSC, QSP_KW_MCC, QSP_KW_MNC})
        qe_option_add(qe, key, "old");
    http_response_t *res = http_response_create();
    http_save_response_fields(qe, res);
    for (int key : {QSP_KW_SCTS, QSP_KW_IMSI, QSP_KW_MSC, QSP_KW_MCC, QSP_KW_MNC})
        EXPECT_EQ(qe_option_get(qe, key), nullptr) << key;
    vbuf_append(&res->id, "abc");
    vbuf_append(&res->mcc, "240");
    http_save_response_fields(qe, res);
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_SCTS), "abc");
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_MCC), "240");
    EXPECT_EQ(qe_option_get(qe, QSP_KW_MNC), nullptr);
    http_response_destroy(res);
    qe_free0(qe);
}

TEST(HttpOutRetries, Classes) {
    // retry: of a single message; a batch is never sent again.
    struct {
        int status;
        bool retry, connfail;
    } rows[] = {{13, true, false},  {1, false, false},  {100, false, false}, {101, true, false},
                {201, true, false}, {399, true, false}, {400, false, true},  {499, false, true},
                {500, true, true},  {503, true, true},  {0, false, true},    {-2, false, false}};
    for (int mpr : {1, 2, 5}) {
        connector_t *c =
            test_connector(unique("hy"), CONNECTOR_TYPE_OUTGOING, 0,
                           [mpr](connector_settings_t *d) { d->messages_per_request = mpr; });
        connectorchild_t *cc = connectorchild_create(c, 0);
        for (auto &r : rows) {
            cc->retryflags = RETRY_FLAG_PAUSE_DOMAIN;
            http_update_retries(cc, 1, 0, r.status);
            EXPECT_EQ((cc->retryflags & RETRY_FLAG_RETRY) != 0, r.retry && mpr == 1)
                << mpr << " " << r.status;
            EXPECT_EQ((cc->retryflags & RETRY_FLAG_CONNECTION) != 0, r.connfail)
                << mpr << " " << r.status;
            EXPECT_NE(cc->retryflags & RETRY_FLAG_PAUSE_DOMAIN, 0) << r.status;
        }
        connectorchild_destroy(cc);
    }
}

}  // namespace

namespace {

struct variant_row {
    int subprotocol;
    const char *path;
    mock_action_t reply;
    std::string head;  // request line and the header lines after Host
    std::string body;
};

TEST_F(HttpOut, EveryVariantOnTheWire) {
    const std::string auth = "Authorization: Basic Z3c6cHc=\r\n";
    std::vector<variant_row> rows = {
        {SUBPROTOCOL_DEFAULT, "/d", answer(200),
         "GET /d?USERNAME=gw&PASSWORD=pw&ID=V1&SOURCEADDR=4711&DESTADDR=491701234&CHARCODE=3&"
         "MESSAGE=hello+world HTTP/1.1\r\n|",
         ""},
        {SUBPROTOCOL_MOBILEWAY, "/mw", answer(200, "x\n<body>\n0\n"),
         "POST /mw HTTP/1.1\r\n|" + auth + "Content-Length: 77\r\n",
         "Version=2.0\nSubject=V1\n\n[MSISDN]\nList=491701234\n\n[MESSAGE]\nText=hello world\n\n"},
        {SUBPROTOCOL_SWAPCOM, "/sw", answer(200, "Status=0\n"),
         "GET /sw?UserName=gw&Password=pw&DA=491701234&SOA=4711&Flags=0&Content=hello+world "
         "HTTP/1.1\r\n|",
         ""},
        {SUBPROTOCOL_DYNAMIC, "/dyn?to={DESTADDR}&t={MESSAGE/utf8/hex}", answer(200),
         "GET /dyn?to=491701234&t=68656C6C6F20776F726C64 HTTP/1.1\r\n|", ""},
        {SUBPROTOCOL_SYNIVERSE_HLR, "/hlr?n={DESTADDR}",
         answer(200, "0|OK|abc|491701234|49||msc1|240|01"), "GET /hlr?n=491701234 HTTP/1.1\r\n|",
         ""},
        {SUBPROTOCOL_TYNTEC_HLR, "/ty/{DESTADDR}", answer(200, "{}"),
         "GET /ty/491701234 HTTP/1.1\r\n|Accept: application/json\r\n", ""},
        {SUBPROTOCOL_JSON, "/js", answer(202),
         "POST /js HTTP/1.1\r\n|Content-Length: 123\r\nContent-Type: application/json; "
         "charset=UTF-8\r\n",
         "{ \"id\": \"V1\", \"message\": \"hello world\", \"sourceaddr\": \"4711\", \"destaddr\": "
         "\"491701234\", \"username\": \"gw\", \"password\": \"pw\" }"},
    };
    std::vector<mock_request_t> wire;
    for (auto &row : rows) {
        SCOPED_TRACE(row.subprotocol);
        httpmock_t mock;
        mock.script(row.reply);
        std::string path = row.path;
        connector_t *c = outgoing(unique("hv"), mock.port(), "/x", [&](connector_settings_t *d) {
            d->subprotocol = row.subprotocol;
            free(d->url);
            d->url = xstrdup(path.c_str());
            qsp_option_replace(&d->oh_default, QSP_KW_USERNAME, "gw");
            qsp_option_replace(&d->oh_default, QSP_KW_PASSWORD, "pw");
        });
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, message("V1"));
        ASSERT_TRUE(wait_end(c, "V1"));
        EXPECT_EQ(ended(c, "V1"), QSP_STATUS_DELIVERED);
        auto reqs = mock.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const std::string want_head = row.head.substr(0, row.head.find('|'));
        const std::string want_rest = row.head.substr(row.head.find('|') + 1);
        std::string want = want_head + "Host: 127.0.0.1:" + std::to_string(mock.port()) + "\r\n" +
                           want_rest + "\r\n" + row.body;
        EXPECT_EQ(reqs[0].raw, want);
        wire.push_back(reqs[0]);
        EXPECT_TRUE(test_stop_threads(c, 8000));
    }
    // Every variant's request is plain HTTP to a dissector that is not ours.
    const std::string tree = mock_tshark_http(wire);
    if (tree.empty()) GTEST_SKIP() << "tshark and text2pcap come with scripts/packages.txt";
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    size_t methods = 0;
    for (size_t at = tree.find("Request Method: "); at != std::string::npos;
         at = tree.find("Request Method: ", at + 1))
        methods++;
    EXPECT_EQ(methods, rows.size()) << tree;
}

}  // namespace

namespace {

// The hooks the connection state machine will drive, called as it would:
// one request written, then its reply read.
TEST_F(HttpOut, WindowedHooksSendAndJudgeOneRequest) {
    httpmock_t mock;
    mock.script(answer(200, "ok"));
    mock.script(answer(404));
    connector_t *c = outgoing(unique("hw"), mock.port(), "/w");
    {
        connector_settings_ref cs(c);
        EXPECT_EQ(cs->hooks.func_send, http_send_qepdu);
        EXPECT_EQ(cs->hooks.func_readoperation, http_read_data);
    }
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_EQ(test_connect(cc, mock.port()), 0);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    // Nothing pending and no deadline: nothing to read.
    EXPECT_EQ(http_read_data(ct, nullptr), -1);
    const char *ids[] = {"W1", "W2"};
    for (const char *id : ids) {
        qepdu_t *pdu = qepdu_create();
        pdu->qe = message(id);
        EXPECT_EQ(http_send_qepdu(ct, pdu), 0);
        deadline_t dl;
        deadline_init(2, &dl);
        EXPECT_EQ(http_read_data(ct, &dl), 0);
    }
    EXPECT_EQ(ended(c, "W1"), QSP_STATUS_DELIVERED);
    EXPECT_EQ(ended(c, "W2"), QSP_STATUS_FAILED);
    EXPECT_EQ(mock.requests().size(), 2u);
    connectorthread_free(ct);
    connector_disconnect(cc);
    connectorchild_destroy(cc);
}

// With profiling on, every request that got its reply writes its time to
// the "profiling" file: the instance loop's and the windowed hooks', a
// message's own URL named with its password masked.
TEST_F(HttpOut, ProfilingTimesEveryRequest) {
    log_lines logs;
    profiling_setvalues(1, 0.0);
    httpmock_t mock, other;
    connector_t *c = outgoing(unique("hp"), mock.port(), "/p");
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, message("P1"));
    ASSERT_TRUE(wait_end(c, "P1"));
    QE *u = message("P2");
    const std::string hook = "127.0.0.1:" + std::to_string(other.port()) + "/hook";
    qe_option_add(u, QSP_KW_DLRADDRESS, ("http://gw:urlpw@" + hook).c_str());
    queue(c, u);
    ASSERT_TRUE(wait_end(c, "P2"));
    EXPECT_TRUE(test_stop_threads(c, 8000));

    connector_t *w = outgoing(unique("hpw"), mock.port(), "/w");
    connectorchild_t *cc = connectorchild_create(w, 0);
    ASSERT_EQ(test_connect(cc, mock.port()), 0);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = message("P3");
    EXPECT_EQ(http_send_qepdu(ct, pdu), 0);
    deadline_t dl;
    deadline_init(2, &dl);
    EXPECT_EQ(http_read_data(ct, &dl), 0);
    connectorthread_free(ct);
    connector_disconnect(cc);
    connectorchild_destroy(cc);
    profiling_setvalues(0, 0.0);

    const std::string prof = logs.stop();
    const std::string loop = std::string(" on (") + c->name + ",0)\n";
    EXPECT_NE(prof.find("s on: outgoing request for message P1" + loop), std::string::npos) << prof;
    EXPECT_NE(
        prof.find("s on: outgoing request to http://gw:***@" + hook + " for message P2" + loop),
        std::string::npos)
        << prof;
    EXPECT_NE(
        prof.find(std::string("s on: outgoing request for message P3 on (") + w->name + ",0)\n"),
        std::string::npos)
        << prof;
    for (size_t at = prof.find("s on: "); at != std::string::npos; at = prof.find("s on: ", at + 1))
        EXPECT_EQ(prof.substr(at, prof.find('\n', at) - at).find("urlpw"), std::string::npos);
}

}  // namespace
