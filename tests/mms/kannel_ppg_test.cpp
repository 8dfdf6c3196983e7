// A real push proxy gateway: Kannel's wapbox in PPG mode behind its
// bearerbox, on 127.0.0.1. Whatever code its push-response carries, the
// PAP connector reads that code, as the reply's body (in the PDU log) says.
#include <gtest/gtest.h>

#include <string>

#include "core/load/connload.h"
#include "foundation/charset.h"
#include "core/support/conntest.h"
#include "core/connector/svcjournal.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "mms/mmsout.h"
#include "relay/relay_fixture.h"

namespace {

constexpr const char *BEARERBOX = "/usr/sbin/bearerbox";
constexpr const char *WAPBOX = "/usr/sbin/wapbox";

// SetUp starts both boxes from one generated configuration and TearDown ends them in reverse
// order. The test body needs just ppg_port for the address and dir for the logs.
class KannelPpg : public ::testing::Test {
protected:
    std::string dir;
    // TearDown also runs after a skip or a failed ASSERT in SetUp, so it can meet these start
    // values.
    pid_t bearerbox = -1, wapbox = -1;
    int ppg_port = 0;

    void SetUp() override {
        if (access(BEARERBOX, X_OK) != 0 || access(WAPBOX, X_OK) != 0)
            GTEST_SKIP() << "Kannel comes with scripts/packages.txt";
        testsupport_init();
        mms_register();
        // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/vorn-ppg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const int admin = relaytest::free_port(), boxes = relaytest::free_port();
        ppg_port = relaytest::free_port();
        // The boxes' ports take connections from this host only.
        vornd_test::write_file(
            dir + "/kannel.conf",
            "group = core\nadmin-port = " + std::to_string(admin) +
                "\nadmin-interface = 127.0.0.1\nadmin-password = adminpw\nwapbox-port = " +
                std::to_string(boxes) +
                "\nbox-allow-ip = 127.0.0.1\nbox-deny-ip = \"*.*.*.*\"\nlog-file = \"" + dir +
                "/bearerbox.log\"\nlog-level = 1\n\ngroup = wapbox\nbearerbox-host = "
                "127.0.0.1\nlog-file = \"" +
                dir +
                "/wapbox.log\"\nlog-level = 0\n\ngroup = ppg\nppg-url = /wappush\nppg-port = " +
                std::to_string(ppg_port) +
                "\nconcurrent-pushes = 10\nusers = 10\ntrusted-pi = true\nppg-allow-ip = "
                "127.0.0.1\nppg-deny-ip = \"*.*.*.*\"\n");
        bearerbox = relaytest::run_box(BEARERBOX, dir + "/kannel.conf", dir + "/bearerbox.out");
        // wapbox connects to this port of the bearerbox, so it has to be open before wapbox is
        // started.
        ASSERT_TRUE(test_wait([&] { return relaytest::port_open(boxes); }, 10000));
        wapbox = relaytest::run_box(WAPBOX, dir + "/kannel.conf", dir + "/wapbox.out");
        ASSERT_TRUE(test_wait([&] { return relaytest::port_open(ppg_port); }, 10000))
            << vornd_test::read_file(dir + "/wapbox.out");
    }
    void TearDown() override {
        relaytest::end_box(wapbox);
        relaytest::end_box(bearerbox);
        // dir is still empty when SetUp skipped, and then there is nothing to remove.
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
};

TEST_F(KannelPpg, PushResponseCodeIsReadRight) {
    timing_override fast(0, 0, 100, 20);
    std::string addr = "http://127.0.0.1:" + std::to_string(ppg_port) + "/wappush";
    connector_t *c =
        test_connector("kppg", CONNECTOR_TYPE_OUTGOING, 1, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_PAP;
            d->hooks = connector_hooks_t{};
            d->supported_output_encodings = QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8;
            d->maxmessagelength = 1 << 20;
            d->idletimeout = 2;
            // A single try, so that a refused push comes to its end in the journal instead of
            // being sent again.
            d->qemaxtries = 1;
            // Needed just to split the address: path and host are copied out before u is freed,
            // and the old settings strings are freed before they are replaced.
            url_t *u = url_create(addr.c_str());
            free(d->address);
            d->address = xstrdup(addr.c_str());
            free(d->url);
            d->url = xstrdup(vbuf_notnull(&u->path));
            free(d->urlhost);
            d->urlhost = xstrdup(vbuf_notnull(&u->host));
            url_free(u);
            mms_install(d);
        });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    // The reply's body is searched for in the PDU log below, so the test cannot do without this
    // flag.
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    // Set up before the connector is registered, so that its first lines are not missed.
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "KP1");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "491701234");
    qe_option_add(qe, QSP_KW_MESSAGE, "to a real PPG");
    qe_option_addint(qe, QSP_KW_MSGTYPE, 1);
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
    // The end line for KP1 tells that the message is finished, whether the gateway took it or not.
    ASSERT_TRUE(test_wait([&] { return !svcjournal_find("end (kppg,0) KP1 ").empty(); }, 15000))
        << vornd_test::read_file(dir + "/wapbox.log");
    // The threads are stopped before the logs are read, so that lines written late are in the
    // text.
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string text;
    if (!log.dir().empty()) text = vornd_test::read_file(log.dir() + "/pdu.kppg");
    text += log.stop();
    // The code of the answer the PPG wrote (a push-response, or a
    // badmessage-response when it did not take our document), and the
    // status we read.
    const std::string body_mark = "response body ";
    size_t at = text.find(body_mark);
    ASSERT_NE(at, std::string::npos) << text;
    // push-response and badmessage-response share this ending, so one search finds either. If
    // neither has its code there, the code comes from response-result.
    at = text.find("-response code=\"", at);
    if (at == std::string::npos) at = text.find("response-result code=\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The four characters behind the opening quote: code="1001" gives 1001.
    const std::string code = text.substr(text.find('"', at) + 1, 4);
    const std::string mark = "(kppg,0) status ";
    size_t st = text.find(mark);
    ASSERT_NE(st, std::string::npos) << text;
    const std::string line = text.substr(st, text.find('\n', st) - st);
    const int n = std::stoi(code);
    // 1000 and 1001 count as success: 1001 must give "status ok, statuscode=1001" and an end line
    // with 1. Any other code needs "failed" and 3.
    const bool ok = n == 1000 || n == 1001;
    EXPECT_EQ(line, mark + (ok ? "ok" : "failed") + ", statuscode=" + code) << text;
    const std::string end = svcjournal_find("end (kppg,0) KP1 ")[0];
    // rfind from position 0 can match at the start of the line alone, so what follows the status
    // digit is not compared.
    EXPECT_EQ(end.rfind(std::string("end (kppg,0) KP1 ") + (ok ? "1" : "3"), 0), 0u) << end;
}

}  // namespace
