// "/bin/send": the three reply forms, every outcome with its status, code,
// text and connection, the parameters that change an entry, and logins on
// keep-alive connections; raw sockets and curl on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/send/connector_send.h"
#include "core/receipt/dlr.h"
#include "http/httpout.h"
#include "foundation/vbuffmt.h"
#include "config/settings.h"
#include "message/udh.h"
#include "store/qestore_group.h"
#include "policy/loginguard.h"
#include "policy/throttle.h"

namespace apitest {
namespace {

const std::string kAuth = "USERNAME=alice&PASSWORD=secret";

std::string ids_block(const std::vector<QE *> &qes) {
    std::string s;
    for (QE *qe : qes) s += std::string(qe_id_s(qe)) + "\n0\nOK\r\n";
    return s;
}

// One /bin/send request with the query q on a connection, and its reply
// ("" when it cannot be sent).
std::string send_on(int fd, const std::string &q) {
    if (!raw_send(fd, "GET /bin/send?" + q +
                          "&DESTADDR=1&MESSAGE=m HTTP/1.1\r\n"
                          "Host: a\r\n\r\n"))
        return std::string();
    return raw_read_reply(fd);
}

class Send : public ApiFixture {};

TEST_F(Send, TwoDestinationsPlainText) {
    std::string r = get("/bin/send?" + kAuth + "&DESTADDR=111&DESTADDR=222&MESSAGE=hi");
    EXPECT_EQ(status_of(r), 200) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 2u);
    // One block per destination, in request order, after the intake kept
    // the entry.
    EXPECT_EQ(body_of(r), ids_block(qes));
    EXPECT_EQ(opt(qes[0], QSP_KW_DESTADDR), "111");
    EXPECT_EQ(opt(qes[1], QSP_KW_DESTADDR), "222");
    EXPECT_NE(std::string(qe_id_s(qes[0])), qe_id_s(qes[1]));
    for (QE *qe : qes) {
        EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), "hi");
        EXPECT_EQ(opt(qe, QSP_KW_USERNAME), "alice");
    }
    // Any extension but json and xml answers in plain text.
    r = get("/bin/send.txt?" + kAuth + "&DESTADDR=333&MESSAGE=hi");
    EXPECT_EQ(body_of(r), ids_block({entries(sink_)[2]}));
}

TEST_F(Send, JsonAndXmlBodies) {
    std::string r = get("/bin/send.json?" + kAuth + "&DESTADDR=111&DESTADDR=222&MESSAGE=hi");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 2u);
    EXPECT_EQ(body_of(r), std::string("{\n\t\"results\": [") + "\n\t{\n\t\t\"status\": \"0\"" +
                              ",\n\t\t\"msgid\": \"" + qe_id_s(qes[0]) + "\"" +
                              ",\n\t\t\"statustext\": \"OK\"\n\t}," +
                              "\n\t{\n\t\t\"status\": \"0\"" + ",\n\t\t\"msgid\": \"" +
                              qe_id_s(qes[1]) + "\"" + ",\n\t\t\"statustext\": \"OK\"\n\t}" +
                              "\n\t]\n}\r\n");
    r = get("/bin/send.xml?" + kAuth + "&DESTADDR=333&MESSAGE=hi");
    qes = entries(sink_);
    ASSERT_EQ(qes.size(), 3u);
    EXPECT_EQ(body_of(r), std::string("<response>\n  <results>\n    <result>\n") +
                              "      <status>0</status>\n      <msgid>" + qe_id_s(qes[2]) +
                              "</msgid>\n      <statustext>OK</statustext>\n" +
                              "    </result>\n  </results>\n</response>\r\n");
    // A refusal text with a control character and markup, escaped in each
    // form.
    policy_overrides.docheck = [](connectorchild_t *, const char *a, int usertype) {
        return usertype == 1 && strchr(a, '<') != nullptr ? 0 : 1;
    };
    r = get("/bin/send.json?" + kAuth + "&DESTADDR=%3C%22%01&MESSAGE=hi");
    EXPECT_EQ(body_of(r),
              "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"8\",\n\t\t\"statustext\": "
              "\"Receiver (DESTADDR) <\\\"\\u0001 not allowed, rejected\"\n\t}\n\t]\n}\r\n");
    r = get("/bin/send.xml?" + kAuth + "&DESTADDR=%3C%22%01&MESSAGE=hi");
    EXPECT_EQ(body_of(r),
              "<response>\n  <results>\n    <result>\n      <status>8</status>\n"
              "      <statustext>Receiver (DESTADDR) &lt;&quot;&#x1; not allowed, "
              "rejected</statustext>\n    </result>\n  </results>\n</response>\r\n");
}

// One outcome row: the request, the status, the plain-text body and whether
// the connection was kept.
struct Outcome {
    const char *name;
    std::string query;
    int status;
    std::string body;
    bool kept;
};

int refuse_666(connectorchild_t *, const char *a, int) {
    return strstr(a, "666") != nullptr ? 0 : 1;
}
int flood_222(connectorchild_t *, QE *qe, time_t) {
    const char *d = qe_option_get(qe, QSP_KW_DESTADDR);
    return d != nullptr && strcmp(d, "222") == 0 ? 8 : 0;
}

TEST_F(Send, OutcomeTable) {
    policy_overrides.docheck = refuse_666;
    policy_overrides.flood = flood_222;
    connector_setflags(c_, 0, CONNECTOR_F0_REJECT_EMPTY);
    const std::string hex513(513, 'A');
    const std::vector<Outcome> rows = {
        {"no parameters", "", 200, "-1\n2\nMandatory parameters are missing\r\n", false},
        {"wrong password", "?USERNAME=alice&PASSWORD=x&DESTADDR=1&MESSAGE=m", 401,
         "-1\n3\nLogin failed\r\n", false},
        {"unknown user", "?USERNAME=eve&PASSWORD=x&DESTADDR=1&MESSAGE=m", 401,
         "-1\n3\nLogin failed\r\n", false},
        {"no credentials", "?DESTADDR=1&MESSAGE=m", 401, "-1\n3\nLogin failed\r\n", false},
        {"impersonation", "?" + kAuth + "&IMPERSONATED=bob&DESTADDR=1&MESSAGE=m", 401,
         "-1\n10\nLogin failed\r\n", false},
        {"source refused", "?" + kAuth + "&SOURCEADDR=666&DESTADDR=1&MESSAGE=m", 200,
         "-1\n9\nSender (SOURCEADDR) 666 not allowed, rejected\r\n", false},
        {"no destination", "?" + kAuth + "&MESSAGE=m", 200,
         "-1\n8\nRecipient (DESTADDR) is missing\r\n", false},
        {"every destination refused", "?" + kAuth + "&DESTADDR=1666&DESTADDR=2666&MESSAGE=m", 200,
         "-1\n8\nReceiver (DESTADDR) 1666 not allowed, rejected\r\n"
         "-1\n8\nReceiver (DESTADDR) 2666 not allowed, rejected\r\n",
         false},
        {"UDH too large", "?" + kAuth + "&DESTADDR=1&MESSAGE=m&UDH=" + hex513, 200,
         "-1\n15\nUDH too large\r\n", false},
        {"UDH odd", "?" + kAuth + "&DESTADDR=1&MESSAGE=m&UDH=050", 200,
         "-1\n15\nInconsistent UDH values:050\r\n", false},
        {"empty text", "?" + kAuth + "&DESTADDR=1", 200,
         "-1\n11\nEmpty message body not allowed.\r\n", false},
        {"odd hex in 8BIT", "?" + kAuth + "&DESTADDR=1&CHARCODE=8BIT&MESSAGE=ABC", 200,
         "-1\n11\nInvalid message data.\r\n", false},
        {"bad hex in UCS2", "?" + kAuth + "&DESTADDR=1&CHARCODE=4&MESSAGE=00ZZ", 200,
         "-1\n11\nInvalid message data.\r\n", false},
        {"UDHI without a header", "?" + kAuth + "&DESTADDR=1&UDHI=1&CHARCODE=2&MESSAGE=09", 200,
         "-1\n15\nInconsistent UDH values.\r\n", false},
        {"report without ALLOW_INJECT_DLR", "?" + kAuth + "&DESTADDR=1&MSGTYPE=5&MESSAGE=m", 200,
         "-1\n10\nInjecting delivery report not allowed\r\n", true},
        {"one destination refused", "?" + kAuth + "&DESTADDR=1666&DESTADDR=5&MESSAGE=m", 500,
         "-1\n8\nReceiver (DESTADDR) 1666 not allowed, rejected\r\n@\n0\nOK\r\n", true},
    };
    for (const auto &row : rows) {
        int before = queued(sink_);
        int fd = raw_connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_send(fd, "GET /bin/send" + row.query + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        std::string r = raw_read_reply(fd);
        EXPECT_EQ(status_of(r), row.status) << row.name << "\n" << r;
        std::string want = row.body;
        if (size_t at = want.find('@'); at != std::string::npos) {
            auto qes = entries(sink_);
            ASSERT_FALSE(qes.empty()) << row.name;
            want.replace(at, 1, qe_id_s(qes.back()));
        }
        EXPECT_EQ(body_of(r), want) << row.name;
        EXPECT_EQ(r.find("Connection: close") == std::string::npos, row.kept) << row.name;
        if (row.kept) {
            // The connection serves the next request.
            ASSERT_TRUE(raw_send(fd, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"));
            EXPECT_EQ(status_of(raw_read_reply(fd)), 404) << row.name;
        }
        close(fd);
        if (row.status != 500) {
            EXPECT_EQ(queued(sink_), before) << row.name;
        }
    }
    // The second of three refused by the intake: the others are kept and
    // answered, the status is 500 and the connection stays.
    int fd = raw_connect(port_);
    ASSERT_TRUE(raw_send(fd, "GET /bin/send?" + kAuth +
                                 "&DESTADDR=111&DESTADDR=222&DESTADDR=333&MESSAGE=m HTTP/1.1\r\n"
                                 "Host: a\r\n\r\n"));
    std::string r = raw_read_reply(fd);
    close(fd);
    auto qes = entries(sink_);
    ASSERT_GE(qes.size(), 2u);
    EXPECT_EQ(status_of(r), 500);
    EXPECT_EQ(body_of(r), std::string(qe_id_s(qes[qes.size() - 2])) + "\n0\nOK\r\n" +
                              "-1\n8\nReceiver (DESTADDR) 222 not allowed, rejected\r\n" +
                              qe_id_s(qes.back()) + "\n0\nOK\r\n");
    EXPECT_EQ(opt(qes.back(), QSP_KW_DESTADDR), "333");
}

TEST_F(Send, CreditsAndQueueLimits) {
    policy_overrides.checkcredit = [](connectorchild_t *, int, const char *) { return 16; };
    std::string r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m");
    EXPECT_EQ(status_of(r), 402);
    EXPECT_EQ(body_of(r), "-1\n16\nOut of credits\r\n");
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    policy_overrides.checkcredit = nullptr;

    // A destination without credit (split before intake): its own result,
    // 402, and the connection stays.
    stop();
    start(0, 0x2000);
    static int credit_calls;
    credit_calls = 0;
    policy_overrides.checkcredit = [](connectorchild_t *, int, const char *) {
        return ++credit_calls == 1 ? 0 : 16;
    };
    int fd = raw_connect(port_);
    ASSERT_TRUE(raw_send(fd, "GET /bin/send?" + kAuth +
                                 "&DESTADDR=1&MESSAGE=m HTTP/1.1\r\n"
                                 "Host: a\r\n\r\n"));
    r = raw_read_reply(fd);
    close(fd);
    policy_overrides.checkcredit = nullptr;
    EXPECT_EQ(status_of(r), 402);
    EXPECT_EQ(body_of(r), "-1\n16\nOut of credits\r\n");
    EXPECT_EQ(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(queued(sink_), 0);

    // An intake refusal for another reason: the report store is full.
    intake_hooks.dlr_allow_new = [] { return 0; };
    r = get("/bin/send.json?" + kAuth + "&DESTADDR=1&MESSAGE=m&DLR=1");
    intake_hooks.dlr_allow_new = nullptr;
    EXPECT_EQ(status_of(r), 500);
    EXPECT_EQ(body_of(r),
              "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"17\",\n\t\t\"statustext\": "
              "\"Message rejected\"\n\t}\n\t]\n}\r\n");

    // Above the total queue size: two entries wait, the limit is one.
    stop();
    start();
    get("/bin/send?" + kAuth + "&DESTADDR=1&DESTADDR=2&MESSAGE=m");
    ASSERT_EQ(queued(sink_), 2);
    const int64_t saved = maxtotalqueuesize;
    maxtotalqueuesize = 1;
    // A fresh second, so the total is counted afresh.
    static time_t tick = 1000;
    intake_hooks.mono_secs = [] { return ++tick; };
    r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m");
    maxtotalqueuesize = saved;
    intake_hooks.mono_secs = nullptr;
    EXPECT_EQ(status_of(r), 503);
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(body_of(r), "-1\n17\nServer busy\r\n");
}

TEST_F(Send, PreSplitQueuesOneEntryPerPduAndCountsThemForCredit) {
    stop();
    start(0, 0x2000, 0, [](connector_settings_t *d) { d->longmessage = 5; });
    static int credit_pdus;
    credit_pdus = 0;
    policy_overrides.checkcredit = [](connectorchild_t *, int pdus, const char *) {
        credit_pdus = pdus;
        return 0;
    };
    const std::string text(400, 'a');  // three GSM parts of 153 characters at most
    std::string r = get("/bin/send?" + kAuth + "&DESTADDR=111&MESSAGE=" + text);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(credit_pdus, 3);
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 3u);
    EXPECT_EQ(body_of(r), ids_block(qes));
    std::string joined;
    for (size_t i = 0; i < qes.size(); i++) {
        joined += opt(qes[i], QSP_KW_MESSAGE);
        EXPECT_EQ(opt(qes[i], QSP_KW_DESTADDR), "111");
        ASSERT_NE(qes[i]->udh, nullptr);
        for (size_t j = 0; j < i; j++) EXPECT_STRNE(qe_id_s(qes[i]), qe_id_s(qes[j]));
    }
    EXPECT_EQ(joined, text);

    // Not enough credit for all three: nothing is queued.
    policy_overrides.checkcredit = [](connectorchild_t *, int pdus, const char *) {
        return pdus > 1 ? 16 : 0;
    };
    r = get("/bin/send?" + kAuth + "&DESTADDR=111&MESSAGE=" + text);
    policy_overrides.checkcredit = nullptr;
    EXPECT_EQ(status_of(r), 402) << r;
    EXPECT_EQ(queued(sink_), 3);
}

// A refused HTTP_HEADERS value is shown in hex, and its credential lines
// masked before: a client's key for the provider reaches no log.
TEST_F(Send, RefusedHeadersShowNoCredential) {
    std::string text;
    {
        log_lines lines;
        std::string r =
            get("/bin/send?" + kAuth +
                "&DESTADDR=1&MESSAGE=m&HTTP_HEADERS=X-Api-Key:%20k3y-s3cr3t%0D%0AX-B:%202");
        ASSERT_EQ(status_of(r), 200) << r;
        text = lines.stop();
    }
    // Hex as the log line writes it.
    auto hex = [](const std::string &s) {
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_appendhex2(&b, s.data(), static_cast<int>(s.size()));
        std::string out = vbuf_notnull(&b);
        vbuf_freeptr(&b);
        return out;
    };
    EXPECT_NE(text.find("dropped HTTP_HEADERS"), std::string::npos) << text;
    EXPECT_EQ(text.find(hex("k3y-s3cr3t")), std::string::npos) << text;
    EXPECT_NE(text.find(hex("X-B: 2")), std::string::npos) << text;
}

TEST_F(Send, OptionsReachTheEntry) {
    struct Row {
        std::string query;
        int key;
        std::string want;  // "" absent
    };
    const std::vector<Row> rows = {
        {"DLRADDRESS=http://x/", QSP_KW_DLRADDRESS, "http://x/"},
        {"ROUTE=elsewhere", QSP_KW_ROUTE, ""},
        {"XUSERNAME=mallory", QSP_KW_XUSERNAME, ""},
        {"REMOTEIP=10.9.9.9", QSP_KW_REMOTEIP, "127.0.0.1"},
        {"THROTTLING_ROUTE=x", QSP_KW_THROTTLING_ROUTE, ""},
        {"HTTP_HEADERS=X-A:%201%0D%0AX-B:%202", QSP_KW_HTTP_HEADERS, ""},
        {"HTTP_HEADERS=X-A:%201", QSP_KW_HTTP_HEADERS, "X-A: 1"},
        {"XSER_EXTRA=0102", QSP_KW_XSER_EXTRA, "\x01\x02"},
        {"XSER_EXTRA=012", QSP_KW_XSER_EXTRA, ""},
        {"STATUS=2", QSP_KW_STATUS, ""},
        {"MESSAGE=%C3%A9&CHARCODE=UTF-8", QSP_KW_MESSAGE, "\xC3\xA9"},
        {"CHARCODE=UCS2&MESSAGE=00410042", QSP_KW_MESSAGE, std::string("\0A\0B", 4)},
    };
    for (const auto &row : rows) {
        std::string r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m&" + row.query);
        ASSERT_EQ(status_of(r), 200) << row.query << r;
        auto qes = entries(sink_);
        ASSERT_FALSE(qes.empty());
        EXPECT_EQ(opt(qes.back(), row.key), row.want) << row.query;
    }
    // DLRADDRESS asks for a report unless DLR says otherwise (0: none, so
    // the intake drops the option).
    for (const auto &[query, want] :
         std::vector<std::pair<std::string, int>>{{"DLRADDRESS=http://x/", 1},
                                                  {"DLR=0&DLRADDRESS=http://x/", -99},
                                                  {"DLRADDRESS=http://x/&DLR=0", -99},
                                                  {"DLR=3", 3}}) {
        get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m&" + query);
        EXPECT_EQ(qe_option_getint(entries(sink_).back(), QSP_KW_DLR, -99), want) << query;
    }
    // X-Forwarded-For is recorded as the remote address.
    get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m",
        "X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-SourcePort: 4444\r\n");
    QE *last = entries(sink_).back();
    EXPECT_EQ(opt(last, QSP_KW_REMOTEIP), "192.0.2.7");
    EXPECT_EQ(opt(last, QSP_KW_REMOTEPORT), "4444");

    // A header without its length byte gets one; one with it is kept.
    for (const char *udh : {"0003A70201", "050003A70201"}) {
        std::string r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m&UDH=" + udh);
        ASSERT_EQ(status_of(r), 200) << r;
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(entries(sink_).back()->udh, &hex);
        EXPECT_EQ(std::string(vbuf_notnull(&hex)), "050003A70201") << udh;
        vbuf_freeptr(&hex);
    }
    // Queue priority only with the connector's switch or the user's right.
    get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m&QPRIORITY=0");
    EXPECT_EQ(qe_option_getint(entries(sink_).back(), QSP_KW_QPRIORITY, 3), 3);
    // Custom options only where the connector takes them.
    get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m&FOO=bar");
    EXPECT_EQ(opt(entries(sink_).back(), QSP_KW_CUSTOM_OPTION), "");
}

TEST_F(Send, RightsAndConnectorSwitches) {
    stop();
    start(CONNECTOR_F0_ALLOWROUTE, CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN, 0x40);
    std::string r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m&ROUTE=" + sink_name_ +
                        "&XUSERNAME=carol&QPRIORITY=0&FOO=bar");
    ASSERT_EQ(status_of(r), 200) << r;
    QE *qe = entries(sink_).back();
    EXPECT_EQ(opt(qe, QSP_KW_ROUTE), sink_name_);
    EXPECT_EQ(opt(qe, QSP_KW_XUSERNAME), "carol");
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_QPRIORITY, 3), 0);
    EXPECT_NE(opt(qe, QSP_KW_CUSTOM_OPTION).find("bar"), std::string::npos);
}

struct Injected {
    std::string source, dest, keyword, user;
    int status = -1, inject = -1;
};
Injected g_injected;
int capture_report(connectorchild_t *, const char *s, const char *d, dlrinfo_t *info, qeid_t *) {
    g_injected.source = s ? s : "";
    g_injected.dest = d ? d : "";
    g_injected.keyword = vbuf_notnull(&info->keyword);
    g_injected.user = vbuf_notnull(&info->inject_user);
    g_injected.status = info->status;
    g_injected.inject = info->inject;
    return 1;
}

TEST_F(Send, InjectedReports) {
    stop();
    start(0, CONNECTOR_F1_ALLOW_INJECT_DLR);
    submit_overrides.extract_and_send = capture_report;
    g_injected = {};
    std::string r = get("/bin/send?" + kAuth +
                        "&MSGTYPE=5&SOURCEADDR=100&DESTADDR=200&DLRID=abc&MESSAGESTATE=DELIVERED");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(body_of(r), "");
    EXPECT_EQ(queued(sink_), 0);
    EXPECT_EQ(g_injected.keyword, "abc");
    EXPECT_EQ(g_injected.dest, "200");
    EXPECT_EQ(g_injected.source, "100");
    EXPECT_EQ(g_injected.user, "alice");
    // An ordinary user matches only the reports of his own messages.
    EXPECT_EQ(g_injected.inject, DLRINFO_INJECT_USER);
    EXPECT_EQ(g_injected.status, qsp_getstatus("DELIVERED"));
}

TEST_F(Send, LoginsOnOneConnection) {
    // A wrong password is answered after the failure delay: none here.
    loginguard_reset(nullptr);
    loginguard_set(5, 20, 60, 0);
    int fd = raw_connect(port_);
    auto ask = [&](const std::string &q) {
        EXPECT_TRUE(raw_send(fd, "GET /bin/send?" + q +
                                     "&DESTADDR=1&MESSAGE=m HTTP/1.1\r\n"
                                     "Host: a\r\n\r\n"));
        return raw_read_reply(fd);
    };
    auto last_user = [&] {
        auto qes = entries(sink_);
        return qes.empty() ? std::string() : opt(qes.back(), QSP_KW_USERNAME);
    };
    EXPECT_EQ(status_of(ask(kAuth)), 200);
    // The login rides the connection: no credentials, or the name alone.
    EXPECT_EQ(status_of(ask("X=1")), 200);
    EXPECT_EQ(status_of(ask("USERNAME=alice")), 200);
    EXPECT_EQ(last_user(), "alice");
    // Another user logs in afresh.
    EXPECT_EQ(status_of(ask("USERNAME=bob&PASSWORD=bobpw")), 200);
    EXPECT_EQ(last_user(), "bob");
    // A wrong password for the cached user is refused and ends the
    // connection.
    std::string r = ask("USERNAME=bob&PASSWORD=wrong");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(body_of(r), "-1\n3\nLogin failed\r\n");
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    close(fd);
    loginguard_configure(nullptr);
}

// A wrong password on a connection already logged in counts in the login
// guard like any login: the address runs out of tries, and then even the
// right password is refused.
TEST_F(Send, CachedLoginCountsInTheLoginGuard) {
    loginguard_reset(nullptr);
    loginguard_set(5, 3, 60, 0);
    const auto ask = send_on;
    for (int i = 0; i < 3; i++) {
        int fd = raw_connect(port_);
        EXPECT_EQ(status_of(ask(fd, "USERNAME=bob&PASSWORD=bobpw")), 200) << i;
        EXPECT_EQ(status_of(ask(fd, "USERNAME=bob&PASSWORD=wrong")), 401) << i;
        close(fd);
    }
    int fd = raw_connect(port_);
    EXPECT_NE(status_of(ask(fd, "USERNAME=bob&PASSWORD=bobpw")), 200);
    close(fd);
    loginguard_reset(nullptr);
    loginguard_configure(nullptr);
}

// A reload that removes the user of a kept-alive connection's login, or
// gives it a new password, ends that login: the next request must log in
// with the password the file holds now. One that keeps the password keeps
// the login.
TEST_F(Send, ReloadEndsTheKeptAliveLoginOfARemovedOrRepassworded) {
    loginguard_reset(nullptr);
    loginguard_set(50, 50, 60, 0);
    const std::string before = "alice secret\nbob bobpw\n";
    const std::string removed = "alice secret\n";
    const std::string repassworded = "alice secret\nbob bobNEW\n";
    const std::string kept = "alice secret\nbob bobpw ADMIN\n";
    struct {
        const std::string &after;
        const char *query;
        int status;
    } rows[] = {
        {removed, "X=1", 401},
        {removed, "USERNAME=bob", 401},
        {removed, "USERNAME=bob&PASSWORD=bobpw", 401},
        {repassworded, "X=1", 401},
        {repassworded, "USERNAME=bob", 401},
        {repassworded, "USERNAME=bob&PASSWORD=bobpw", 401},
        {repassworded, "USERNAME=bob&PASSWORD=bobNEW", 200},
        {kept, "X=1", 200},
        {kept, "USERNAME=bob", 200},
    };
    const auto ask = send_on;
    const std::string users = dir_ + "/users";
    for (const auto &row : rows) {
        std::ofstream(users) << before;
        ASSERT_EQ(accessuser_load(c_, users.c_str()), 0);
        int fd = raw_connect(port_);
        ASSERT_EQ(status_of(ask(fd, "USERNAME=bob&PASSWORD=bobpw")), 200);
        std::ofstream(users) << row.after;
        ASSERT_EQ(accessuser_load(c_, users.c_str()), 0);
        EXPECT_EQ(status_of(ask(fd, row.query)), row.status) << row.after << row.query;
        if (row.status == 200) {
            EXPECT_EQ(opt(entries(sink_).back(), QSP_KW_USERNAME), "bob");
            // The login then rides the connection again.
            EXPECT_EQ(status_of(ask(fd, "X=1")), 200) << row.after << row.query;
        }
        close(fd);
    }
    loginguard_reset(nullptr);
    loginguard_configure(nullptr);
}

TEST_F(Send, BasicAuthorisationOnXauth) {
    stop();
    start(0, 0, 0, [](connector_settings_t *d) { d->xauth = xstrdup(""); });
    std::string r = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_NE(r.find("WWW-Authenticate: Basic realm=\""), std::string::npos) << r;
    // The header counts; USERNAME and PASSWORD are ignored.
    r = get("/bin/send?USERNAME=eve&PASSWORD=x&DESTADDR=1&MESSAGE=m",
            "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(opt(entries(sink_).back(), QSP_KW_USERNAME), "alice");
}

// On a connector with XAUTH a request that brings no credentials (a
// browser's first) is asked for them and counts as no failed login of its
// address; an Authorization header that carries anything, readable or not,
// is a login attempt and counts.
TEST_F(Send, XauthAsksForMissingCredentialsWithoutCountingAFailure) {
    stop();
    start(0, 0, 0, [](connector_settings_t *d) { d->xauth = xstrdup(""); });
    struct row_t {
        const char *name;
        const char *header;
        int status;
        bool counted;
    } rows[] = {
        {"no header", "", 401, false},
        {"empty header", "Authorization:\r\n", 401, false},
        {"blank header", "Authorization:   \r\n", 401, false},
        {"Basic alone", "Authorization: Basic\r\n", 401, false},
        {"basic and blanks", "Authorization: basic   \r\n", 401, false},
        {"not base64", "Authorization: Basic !!!\r\n", 401, true},
        {"no colon", "Authorization: Basic YWxpY2U=\r\n", 401, true},
        {"empty name and password", "Authorization: Basic Og==\r\n", 401, true},
        {"other scheme", "Authorization: Bearer abc\r\n", 401, true},
        {"wrong password", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", 401, true},
        {"right password", "Authorization: Basic YWxpY2U6c2VjcmV0\r\n", 200, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One counted failure locks the address.
        loginguard_reset(nullptr);
        loginguard_set(5, 1, 60, 0);
        const std::string r = get("/bin/send?DESTADDR=1&MESSAGE=m", row.header);
        EXPECT_EQ(status_of(r), row.status) << r;
        if (row.status == 401) {
            EXPECT_NE(r.find("WWW-Authenticate: Basic realm=\""), std::string::npos) << r;
        }
        EXPECT_EQ(loginguard_address_locked("127.0.0.1") != 0, row.counted);
    }
    // Asked again and again, on the API and the administration paths, the
    // address keeps its tries for the login that follows.
    loginguard_reset(nullptr);
    loginguard_set(5, 1, 60, 0);
    for (const char *path : {"/bin/send?DESTADDR=1&MESSAGE=m", "/admin/info", "/admin/info"})
        EXPECT_EQ(status_of(get(path)), 401) << path;
    EXPECT_EQ(status_of(get("/bin/send?DESTADDR=1&MESSAGE=m",
                            "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")),
              200);
    loginguard_reset(nullptr);
    loginguard_configure(nullptr);
}

// Without XAUTH a request that names no user and gives no password (a
// health check) tries no login: refused as before, but its address keeps
// its tries; a name or a password alone, or a wrong one, is a login.
TEST_F(Send, PlainConnectorCountsNoLoginForRequestsWithoutCredentials) {
    struct row_t {
        const char *name;
        const char *query;
        int status;
        bool counted;
    } rows[] = {
        {"nothing", "", 401, false},
        {"empty name and password", "USERNAME=&PASSWORD=&", 401, false},
        {"name alone", "USERNAME=alice&", 401, true},
        {"password alone", "PASSWORD=secret&", 401, true},
        {"wrong password", "USERNAME=alice&PASSWORD=wrong&", 401, true},
        {"right password", "USERNAME=alice&PASSWORD=secret&", 200, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One counted failure locks the address.
        loginguard_reset(nullptr);
        loginguard_set(5, 1, 60, 0);
        const std::string r = get(std::string("/bin/send?") + row.query + "DESTADDR=1&MESSAGE=m");
        EXPECT_EQ(status_of(r), row.status) << r;
        // Answered as a wrong password is.
        if (row.status == 401) {
            EXPECT_EQ(body_of(r), "-1\n3\nLogin failed\r\n");
        }
        EXPECT_EQ(loginguard_address_locked("127.0.0.1") != 0, row.counted);
    }
    // Health checks of the API and the administration paths, again and
    // again, leave the address its tries for the login that follows.
    loginguard_reset(nullptr);
    loginguard_set(5, 1, 60, 0);
    for (int i = 0; i < 3; i++)
        for (const char *path : {"/bin/send?DESTADDR=1&MESSAGE=m", "/admin/info"})
            EXPECT_EQ(status_of(get(path)), 401) << path;
    EXPECT_EQ(loginguard_address_locked("127.0.0.1"), 0);
    EXPECT_EQ(status_of(get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m")), 200);
    loginguard_reset(nullptr);
    loginguard_configure(nullptr);
}

TEST_F(Send, IncomingConnectorsGetTheServerLoopOutgoingTheSender) {
    connector_t *out = test_connector("httpout" + std::to_string(unique_no()),
                                      CONNECTOR_TYPE_OUTGOING, 0, [](connector_settings_t *d) {
                                          d->protocol = CONNPROTO_HTTP;
                                          http_install(d);
                                      });
    connector_settings_ref cs(out);
    EXPECT_EQ(cs->hooks.func_serve, http_serve);
    EXPECT_EQ(cs->hooks.func_update_retries, http_update_retries);
    connector_settings_ref in(c_);
    EXPECT_EQ(in->hooks.func_serve, http_server);
}

TEST_F(Send, PathsAndMethods) {
    std::string r = get("/foo");
    EXPECT_EQ(status_of(r), 404);
    EXPECT_EQ(body_of(r), "");
    for (const char *p : {"/admin", "/hlrlookupx", "/bin/send.?x", "/bin/sendx"})
        EXPECT_EQ(status_of(get(p)), 404) << p;
    // The administration paths want a login; "/hlrlookup" answers in XML.
    EXPECT_EQ(status_of(get("/admin/info")), 401);
    EXPECT_NE(get("/hlrlookup").find("<errorcode>1</errorcode>"), std::string::npos);
    r = raw_exchange(port_, "HEAD /bin/send HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(status_of(r), 501);
    // A POST form and a POST JSON body.
    std::string form = kAuth + "&DESTADDR=7&MESSAGE=posted";
    r = raw_exchange(port_,
                     "POST /bin/send HTTP/1.0\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(opt(entries(sink_).back(), QSP_KW_MESSAGE), "posted");
    std::string json = R"({"username":"alice","password":"secret","destaddr":["x"],)"
                       R"("destaddr":"8","message":"h\u00e9"})";
    r = raw_exchange(port_,
                     "POST /bin/send.json HTTP/1.0\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                         std::to_string(json.size()) + "\r\n\r\n" + json);
    EXPECT_EQ(status_of(r), 200) << r;
    QE *qe = entries(sink_).back();
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "8");
    // The text keeps its character code.
    EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), "h\xC3\xA9");
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_CHARCODE, 0), 32);
    r = raw_exchange(port_,
                     "POST /bin/send HTTP/1.0\r\nContent-Type: application/json\r\n"
                     "Content-Length: 5\r\n\r\n[1,2]");
    EXPECT_EQ(body_of(r), "-1\n2\nMandatory parameters are missing\r\n");
}

// The store's groups as the test saw them written: synced ones, and the
// most saves one held.
std::atomic<int> g_synced_groups{0}, g_most_puts{0};
void note_group(const qe_group_report_t *r) {
    if (!r->synced || r->puts == 0) return;
    g_synced_groups++;
    int seen = g_most_puts.load();
    while (static_cast<int>(r->puts) > seen &&
           !g_most_puts.compare_exchange_weak(seen, static_cast<int>(r->puts))) {
    }
}

// The destinations of a request and the request of another connection
// arriving meanwhile share one synced write, and no answer leaves before
// the write that holds its entry (a long group window keeps the group open
// while the second request comes). Every entry is listed by the time its
// answer is read.
TEST_F(Send, SavesOfRequestsShareOneSyncAndAnswersWaitForIt) {
    ASSERT_EQ(persistfiles, 1);
    g_synced_groups = 0;
    g_most_puts = 0;
    qe_group_observer = note_group;
    qe_group_limits = qe_group_limits_t{500000, 1024, 4u << 20, false};
    const int a = raw_connect(port_), b = raw_connect(port_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(raw_send(
        a, "GET /bin/send?" + kAuth + "&DESTADDR=111&DESTADDR=222&MESSAGE=hi HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(
        raw_send(b, "GET /bin/send.json?" + kAuth + "&DESTADDR=333&MESSAGE=hi HTTP/1.0\r\n\r\n"));
    const std::string ra = raw_read_all(a, 5000);
    const int groups_at_answer = g_synced_groups.load();
    const std::string rb = raw_read_all(b, 5000);
    close(a);
    close(b);
    qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
    qe_group_observer = nullptr;
    EXPECT_EQ(status_of(ra), 200) << ra;
    EXPECT_EQ(status_of(rb), 200) << rb;
    EXPECT_GE(groups_at_answer, 1);
    EXPECT_EQ(g_most_puts.load(), 3);
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 3u);
    std::string want_a;
    for (QE *qe : qes)
        if (opt(qe, QSP_KW_DESTADDR) != "333") want_a += std::string(qe_id_s(qe)) + "\n0\nOK\r\n";
    EXPECT_EQ(body_of(ra), want_a);
    EXPECT_NE(body_of(rb).find("\"status\": \"0\""), std::string::npos) << rb;
}

// Keep-alive clients, more than the connector has instances, with requests
// of one and two destinations: every answer names the destinations' ids in
// their order, and every destination answered OK is listed once.
TEST_F(Send, KeepAliveClientsAnsweredInOrderOfTheirDestinations) {
    constexpr int kClients = 4, kRequests = 25;
    std::vector<std::string> bodies[kClients];
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; t++)
        clients.emplace_back([&, t] {
            const int fd = raw_connect(port_);
            if (fd < 0) return;
            std::string in;
            char buf[4096];
            for (int i = 0; i < kRequests; i++) {
                std::string q = "GET /bin/send?" + kAuth +
                                "&MESSAGE=k&DESTADDR=" + std::to_string(t * 1000 + i * 2);
                if (t % 2 == 1) q += "&DESTADDR=" + std::to_string(t * 1000 + i * 2 + 1);
                if (!raw_send(fd, q + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
                size_t end;
                while ((end = in.find("\r\n0\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                }
                if (end == std::string::npos) break;
                bodies[t].push_back(body_of(in.substr(0, end + 7)));
                in.erase(0, end + 7);
            }
            close(fd);
        });
    for (auto &th : clients) th.join();
    std::map<std::string, std::string> listed;  // destination -> id
    for (QE *qe : entries(sink_)) listed[opt(qe, QSP_KW_DESTADDR)] = qe_id_s(qe);
    size_t answered = 0;
    for (int t = 0; t < kClients; t++) {
        ASSERT_EQ(bodies[t].size(), static_cast<size_t>(kRequests)) << t;
        for (int i = 0; i < kRequests; i++) {
            std::string want;
            for (int d = 0; d < 1 + t % 2; d++)
                want += listed[std::to_string(t * 1000 + i * 2 + d)] + "\n0\nOK\r\n";
            EXPECT_EQ(bodies[t][i], want) << t << " " << i;
            answered += 1 + t % 2;
        }
    }
    EXPECT_EQ(listed.size(), answered);
}

TEST_F(Send, CurlClient) {
    std::string cmd =
        "curl -s -S -m 10 -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port_) +
        "/bin/send.json?" + kAuth + "&DESTADDR=1&DESTADDR=2&MESSAGE=hello%20there' | head -c 4000";
    std::string out = run_command(cmd);
    ASSERT_GE(out.size(), 4u) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "200") << out;
    std::string body = out.substr(0, out.size() - 4);
    // jq reads the reply as JSON.
    std::string ids = run_command("printf '%s' '" + body + "' | jq -r '.results[].msgid'");
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 2u);
    EXPECT_EQ(ids, std::string(qe_id_s(qes[0])) + "\n" + qe_id_s(qes[1]) + "\n");
    // A POST form through curl, keep-alive for two requests.
    cmd = "curl -s -S -m 10 --data-urlencode 'MESSAGE=a&b' -d '" + kAuth +
          "&DESTADDR=3' http://127.0.0.1:" + std::to_string(port_) + "/bin/send -: -s -d '" +
          kAuth + "&DESTADDR=4&MESSAGE=x' http://127.0.0.1:" + std::to_string(port_) + "/bin/send";
    out = run_command(cmd);
    qes = entries(sink_);
    ASSERT_EQ(qes.size(), 4u) << out;
    EXPECT_EQ(out, ids_block({qes[2], qes[3]}));
    EXPECT_EQ(opt(qes[2], QSP_KW_MESSAGE), "a&b");
    // xmllint reads the XML form.
    out = run_command("curl -s -m 10 'http://127.0.0.1:" + std::to_string(port_) +
                      "/bin/send.xml?" + kAuth +
                      "&DESTADDR=5&MESSAGE=m' | xmllint --xpath "
                      "'string(/response/results/result/statustext)' -");
    EXPECT_EQ(out, "OK\n");
}

// A form POST on a fresh HTTP/1.0 connection: the whole reply.
std::string post(int port, const std::string &body) {
    return raw_exchange(port,
                        "POST /bin/send HTTP/1.0\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        10000);
}

std::string destinations(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "&DESTADDR=46" + std::to_string(10000000 + i);
    return s;
}

// No connector sends more than 255 parts of MESSAGELENGTH characters, each
// taking at most two bytes as given: a longer MESSAGE is refused as a whole
// before any copy of it is made, one of that length is taken.
TEST_F(Send, TextLongerThanAnyConnectorSendsIsRefused) {
    struct row {
        int messagelength;  // 0: the connector's own (160)
        size_t bytes;
        int status;
        std::string body;  // "@" stands for the id of the entry queued
    };
    const std::string too_long = "-1\n18\nMessage too long.\r\n";
    // The review's request: a 1,000,000-byte text to 200 destinations.
    std::string reply =
        post(port_, kAuth + "&MESSAGE=" + std::string(1000000, 'A') + destinations(200));
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(body_of(reply), too_long);
    EXPECT_EQ(queued(sink_), 0);
    const std::vector<row> rows = {
        {0, 2 * 255 * 160, 200, "@\n0\nOK\r\n"},
        {0, 2 * 255 * 160 + 1, 200, too_long},
        {10, 2 * 255 * 10, 200, "@\n0\nOK\r\n"},
        {10, 2 * 255 * 10 + 1, 200, too_long},
    };
    int messagelength = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.messagelength) + "/" + std::to_string(r.bytes));
        if (r.messagelength != messagelength) {
            messagelength = r.messagelength;
            stop();
            start(0, 0, 0, [&](connector_settings_t *d) { d->messagelength = messagelength; });
        }
        drain(sink_);
        reply = post(port_, kAuth + "&DESTADDR=111&MESSAGE=" + std::string(r.bytes, 'a'));
        EXPECT_EQ(status_of(reply), r.status) << reply.substr(0, 300);
        std::string want = r.body;
        auto qes = entries(sink_);
        if (size_t at = want.find('@'); at != std::string::npos) {
            ASSERT_EQ(qes.size(), 1u);
            want.replace(at, 1, qe_id_s(qes[0]));
            EXPECT_EQ(opt(qes[0], QSP_KW_MESSAGE).size(), r.bytes);
        } else {
            EXPECT_EQ(qes.size(), 0u);
            EXPECT_NE(reply.find("Connection: close"), std::string::npos);
        }
        EXPECT_EQ(body_of(reply), want);
    }
}

// Every destination gets a whole copy of the entry: a request whose copies
// together would pass the bound is refused as a whole before anything is
// queued, while a few destinations of the same text are taken.
TEST_F(Send, CopiesOfOneRequestAreBounded) {
    // A text near the longest any connector sends keeps the request short:
    // a few hundred destinations pass the bound.
    const std::string text(80000, 'b');
    const int over =
        static_cast<int>(INTAKE_COPIES_MAX_BYTES / static_cast<long>(text.size())) + 1;
    std::string reply = post(port_, kAuth + "&MESSAGE=" + text + destinations(over));
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(body_of(reply), "-1\n18\nToo many recipients for a message of this size.\r\n");
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_EQ(queued(sink_), 0);
    reply = post(port_, kAuth + "&MESSAGE=" + text + destinations(3));
    EXPECT_EQ(status_of(reply), 200);
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 3u);
    EXPECT_EQ(body_of(reply), ids_block(qes));
    // The bound lies where the entries the request made would pass it.
    EXPECT_GT(intake_entry_bytes(qes[0]) * over, INTAKE_COPIES_MAX_BYTES);
}

// The queues filling up while a request's destinations are taken in: those
// taken keep their "OK", no copy is made for any after, each of which is
// answered "Server busy" with status 503.
TEST_F(Send, QueuesFullMidRequestRefuseTheRemainingDestinations) {
    policy_overrides.docheck = refuse_666;
    get("/bin/send?" + kAuth + "&DESTADDR=1&DESTADDR=2&MESSAGE=m");
    ASSERT_EQ(queued(sink_), 2);
    const int64_t saved = maxtotalqueuesize;
    maxtotalqueuesize = 1000;
    // Every look at the total counts it afresh.
    static time_t tick = 5000;
    intake_hooks.mono_secs = [] { return ++tick; };
    // The first destination's intake is when the limit drops below what
    // waits: the request itself was admitted.
    policy_overrides.flood = [](connectorchild_t *, QE *, time_t) {
        maxtotalqueuesize = 1;
        return 0;
    };
    int fd = raw_connect(port_);
    ASSERT_TRUE(raw_send(fd, "GET /bin/send?" + kAuth +
                                 "&DESTADDR=11&DESTADDR=1666&DESTADDR=12&DESTADDR=13&MESSAGE=m "
                                 "HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string r = raw_read_reply(fd);
    close(fd);
    maxtotalqueuesize = saved;
    intake_hooks.mono_secs = nullptr;
    EXPECT_EQ(status_of(r), 503) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 3u);
    EXPECT_EQ(opt(qes.back(), QSP_KW_DESTADDR), "11");
    EXPECT_EQ(body_of(r), std::string(qe_id_s(qes.back())) +
                              "\n0\nOK\r\n"
                              "-1\n8\nReceiver (DESTADDR) 1666 not allowed, rejected\r\n"
                              "-1\n17\nServer busy\r\n-1\n17\nServer busy\r\n");
}

// The total queue size counted while a request's copies wait for their
// save (a long group window keeps them from the lists): those copies count,
// and the request stops one past the limit.
TEST_F(Send, CopiesWhoseSaveIsUnderWayCountTowardsTheTotal) {
    ASSERT_EQ(persistfiles, 1);
    ASSERT_EQ(queued(sink_), 0);
    qe_group_limits = qe_group_limits_t{500000, 1024, 4u << 20, false};
    maxtotalqueuesize = 5;
    // Every look at the total counts it afresh.
    static time_t tick = 9000;
    intake_hooks.mono_secs = [] { return ++tick; };
    const std::string r = get("/bin/send?" + kAuth + destinations(10) + "&MESSAGE=m");
    maxtotalqueuesize = -1;
    intake_hooks = {};
    qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
    EXPECT_EQ(status_of(r), 503) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 6u);
    std::string want = ids_block(qes);
    for (int i = 0; i < 4; i++) want += "-1\n17\nServer busy\r\n";
    EXPECT_EQ(body_of(r), want);
}

// Requests refused after the total-queue check that let them in (no
// destination, a failed login) leave nothing counted: with a limit of one
// and an empty queue, two messages are still taken after any number of them.
TEST_F(Send, RequestsRefusedAfterTheirCheckLeaveNothingCounted) {
    // A wrong password is answered after the failure delay: none here.
    loginguard_reset(nullptr);
    loginguard_set(5, 20, 60, 0);
    maxtotalqueuesize = 1;
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(get("/bin/send?" + kAuth + "&MESSAGE=m").find("Recipient (DESTADDR) is missing"),
                  std::string::npos);
        EXPECT_NE(get("/bin/send?USERNAME=alice&PASSWORD=wrong&DESTADDR=1&MESSAGE=m")
                      .find("Login failed"),
                  std::string::npos);
    }
    const std::string one = get("/bin/send?" + kAuth + "&DESTADDR=1&MESSAGE=m");
    const std::string two = get("/bin/send?" + kAuth + "&DESTADDR=2&MESSAGE=m");  // 1 of 1
    const std::string three = get("/bin/send?" + kAuth + "&DESTADDR=3&MESSAGE=m");
    maxtotalqueuesize = -1;
    loginguard_configure(nullptr);
    EXPECT_EQ(status_of(one), 200) << one;
    EXPECT_EQ(status_of(two), 200) << two;
    EXPECT_EQ(body_of(three), "-1\n17\nServer busy\r\n");
    EXPECT_EQ(queued(sink_), 2);
}

// With PRE_SPLIT every part of a copy is an entry the next copy's check
// sees: a text of three parts to ten destinations, with a limit of ten,
// queues four copies (12 entries). A copy's own check counts it as one
// entry before it is split, so the last copy's other parts may pass the
// limit.
TEST_F(Send, PreSplitPartsCountBeforeTheNextCopy) {
    stop();
    start(0, 0x2000, 0, [](connector_settings_t *d) { d->longmessage = 5; });
    maxtotalqueuesize = 10;
    const std::string r =
        get("/bin/send?" + kAuth + destinations(10) + "&MESSAGE=" + std::string(400, 'a'));
    maxtotalqueuesize = -1;
    EXPECT_EQ(status_of(r), 503) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 12u);
    std::string want = ids_block(qes);
    for (int i = 0; i < 6; i++) want += "-1\n17\nServer busy\r\n";
    EXPECT_EQ(body_of(r), want);
}

// The instances of the connector told to stop, as a stop of the gateway
// tells them.
void stop_instances(connector_t *c) {
    pbuf_t *all = connector_get_children(c);
    for (int i = 0; i < pbuf_size(all); i++) cc_signalone(pbuf_getat(all, i), nullptr);
    pbuf_free(all);
}

bool any_client_gone(connector_t *c) {
    pbuf_t *all = connector_get_children(c);
    bool gone = false;
    for (int i = 0; i < pbuf_size(all) && !gone; i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        gone = cc->FD != nullptr && cc_socket_closed(cc);
    }
    pbuf_free(all);
    return gone;
}

// Above the soft total limit every destination waits before its copy. A
// stop while a request waits there ends it: the copies made keep their
// "OK", every destination after is answered "Server busy".
TEST_F(Send, StopEndsARequestHeldAtTheSoftLimit) {
    get("/bin/send?" + kAuth + "&DESTADDR=1&DESTADDR=2&MESSAGE=m");
    ASSERT_EQ(queued(sink_), 2);
    maxtotalqueuesize_soft = 1;
    static time_t tick = 7000;
    intake_hooks.mono_secs = [] { return ++tick; };
    // The request's own wait, before its first destination, is when the
    // stop comes.
    static connector_t *in;
    in = c_;
    intake_hooks.pause_ms = [](int) { stop_instances(in); };
    const std::string r =
        get("/bin/send?" + kAuth + "&DESTADDR=11&DESTADDR=12&DESTADDR=13&MESSAGE=m");
    maxtotalqueuesize_soft = -1;
    intake_hooks = {};
    EXPECT_EQ(status_of(r), 503) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 3u);
    EXPECT_EQ(opt(qes.back(), QSP_KW_DESTADDR), "11");
    EXPECT_EQ(body_of(r), std::string(qe_id_s(qes.back())) +
                              "\n0\nOK\r\n-1\n17\nServer busy\r\n-1\n17\nServer busy\r\n");
}

// At one message a second every destination after the first waits for the
// connector's receive throttle. A stop during that wait ends it and refuses
// the waiting copy with the rest, as at the soft limit: only the copy made
// before is taken, and it alone is answered "OK".
TEST_F(Send, StopEndsARequestHeldByTheReceiveThrottle) {
    stop();
    // Lives as long as the test connector (the program).
    static throttle_t *limiter = throttle_create(1, -1);
    start(0, 0, 0, [](connector_settings_t *d) { d->throttle = limiter; });
    static connector_t *in;
    in = c_;
    // The throttle's clock stands still; its first sleep is when the stop
    // comes.
    throttle_test_hooks.now = [](struct timeval *tv) { *tv = {5000, 0}; };
    throttle_test_hooks.sleep = [](int) { stop_instances(in); };
    const std::string r =
        get("/bin/send?" + kAuth + "&DESTADDR=11&DESTADDR=12&DESTADDR=13&MESSAGE=m");
    throttle_test_hooks = {nullptr, nullptr};
    EXPECT_EQ(status_of(r), 503) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 1u);
    EXPECT_EQ(opt(qes.back(), QSP_KW_DESTADDR), "11");
    EXPECT_EQ(body_of(r), std::string(qe_id_s(qes.back())) +
                              "\n0\nOK\r\n-1\n17\nServer busy\r\n-1\n17\nServer busy\r\n");
}

// A client that gives up on a request waiting at the soft total limit gets
// no copy after: none would ever be answered with its id.
TEST_F(Send, ClientGoneAtTheSoftLimitGetsNoMoreCopies) {
    // One instance: a request on a second connection is served once the
    // first connection has ended.
    stop();
    start(0, 0, 0, {}, 1);
    get("/bin/send?" + kAuth + "&DESTADDR=1&DESTADDR=2&MESSAGE=m");
    ASSERT_EQ(queued(sink_), 2);
    static time_t tick = 8000;
    intake_hooks.mono_secs = [] { return ++tick; };
    static connector_t *in;
    static std::atomic<int> client;
    in = c_;
    client = raw_connect(port_);
    ASSERT_GE(client.load(), 0);
    // The client leaves during the request's own wait, which lasts until
    // its instance can tell.
    intake_hooks.pause_ms = [](int) {
        if (client.load() < 0) return;
        close(client.exchange(-1));
        test_wait([] { return any_client_gone(in); }, 3000);
    };
    maxtotalqueuesize_soft = 1;
    EXPECT_TRUE(raw_send(client, "GET /bin/send?" + kAuth + destinations(5) +
                                     "&MESSAGE=m HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string r = get("/bin/send?" + kAuth + "&DESTADDR=21&MESSAGE=m");
    maxtotalqueuesize_soft = -1;
    intake_hooks = {};
    EXPECT_EQ(client.load(), -1);
    EXPECT_EQ(status_of(r), 200) << r;
    auto qes = entries(sink_);
    ASSERT_EQ(qes.size(), 4u);
    EXPECT_EQ(opt(qes[2], QSP_KW_DESTADDR), "4610000000");
    EXPECT_EQ(opt(qes[3], QSP_KW_DESTADDR), "21");
}

TEST_F(Send, OneByteAtATime) {
    int fd = raw_connect(port_);
    std::string req = "GET /bin/send?" + kAuth + "&DESTADDR=9&MESSAGE=slow HTTP/1.0\r\n\r\n";
    for (char ch : req) {
        ASSERT_TRUE(raw_send(fd, std::string(1, ch)));
        usleep(2000);
    }
    std::string r = raw_read_all(fd, 3000);
    close(fd);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(body_of(r), ids_block({entries(sink_).back()}));
}

}  // namespace
}  // namespace apitest
