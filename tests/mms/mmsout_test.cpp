// The outgoing MMS connectors against scripted MMS centres and push proxy
// gateways on 127.0.0.1: every sub-protocol's request on the wire (read
// back by tshark and xmllint), every reply row, report URLs, the PDU log
// and peers that misbehave.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/load/connload.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/support/conntest.h"
#include "core/connector/svcjournal.h"
#include "foundation/charset.h"
#include "foundation/io.h"
#include "foundation/url.h"
#include "http/httpmock.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "mms/mmsout.h"
#include "sessions/sessions.h"
#include "support/wapdecode.h"

namespace {

class MmsOut : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        mms_register();
        svcjournal_take();
        saved_sessions_ = sessions_timing;
        sessions_timing = {200, 50, 50, 20, 1000, 30000};
        saved_mms_ = mms_timing;
        mms_timing = {3000, 0};
    }
    void TearDown() override {
        sessions_timing = saved_sessions_;
        mms_timing = saved_mms_;
    }
    timing_override fast_{0, 0, 100, 20};
    sessions_timing_t saved_sessions_{};
    mms_timing_t saved_mms_{};
};

std::string unique(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(++n);
}

void set_address(connector_settings_t *d, const std::string &addr) {
    url_t *u = url_create(addr.c_str());
    free(d->address);
    d->address = xstrdup(addr.c_str());
    free(d->url);
    d->url = xstrdup(vbuf_notnull(&u->path));
    free(d->urlhost);
    d->urlhost = xstrdup(vbuf_notnull(&u->host));
    url_free(u);
}

connector_t *mmsc(const std::string &name, int protocol, int sub, int port,
                  const settings_fill_t &fill = {}, int instances = 1) {
    std::string addr = "http://127.0.0.1:" + std::to_string(port) + "/mms";
    connector_t *c =
        test_connector(name, CONNECTOR_TYPE_OUTGOING, instances, [&](connector_settings_t *d) {
            d->protocol = protocol;
            d->subprotocol = sub;
            d->hooks = connector_hooks_t{};
            d->supported_output_encodings = QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8;
            d->default_charcode_text_out = CHARCODE_ISO88591;
            d->maxmessagelength = 4 << 20;
            d->idletimeout = 2;
            d->retrytime = 0;
            d->qemaxtries = 1;
            d->maxfailedconnects = 100;
            d->maxfailedsleep = 0;
            set_address(d, addr);
            if (protocol == CONNPROTO_MM7) d->interfaceversion_str = xstrdup("REL-5-MM7-1-2");
            mms_install(d);
            if (fill) fill(d);
        });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

void with_login(connector_settings_t *d) {
    d->xauth = xstrdup("BASIC");
    d->authusername = xstrdup("vasp");
    d->authpassword = xstrdup("s3cretpw");
}

QE *text_message(const char *id, const char *text = "hello mms") {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "491701234");
    qe_option_add(qe, QSP_KW_MESSAGE, text);
    qe_option_addint(qe, QSP_KW_MSGTYPE, 1);
    qe_option_addint(qe, QSP_KW_CHARCODE, CHARCODE_ISO88591);
    return qe;
}

QE *report(const char *id, const char *dlraddress) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "491701234");
    qe_option_addint(qe, QSP_KW_MSGTYPE, 5);
    qe_option_add(qe, QSP_KW_MESSAGE, "id:1 stat:DELIVRD");
    if (dlraddress != nullptr) qe_option_add(qe, QSP_KW_DLRADDRESS, dlraddress);
    return qe;
}

void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

int ended(connector_t *c, const std::string &id) {
    std::string prefix = std::string("end (") + c->name + ",";
    for (auto &l : svcjournal_find(prefix)) {
        size_t at = l.find(") " + id + " ");
        if (at != std::string::npos) return atoi(l.c_str() + at + id.size() + 3);
    }
    return -1;
}

bool wait_end(connector_t *c, const std::string &id, int ms = 8000) {
    return test_wait([&] { return ended(c, id) >= 0; }, ms);
}

mock_action_t answer(int status, const std::string &body = "", const std::string &extra = "") {
    return {mock_action_t::ANSWER, mock_reply(status, body, extra)};
}

std::string head_of(const std::string &raw) {
    return raw.substr(0, raw.find("\r\n\r\n") + 4);
}

std::string body_of(const std::string &raw) {
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 4);
}

// The line the report records log when a message gets its remote id.
std::string keyword_line(const std::string &id, const std::string &keyword) {
    return "qe " + id + " keyword `" + keyword + "'";
}

// An m-send-conf: status, and an id and a text when given.
std::string send_conf(int status, const std::string &id, const std::string &text = "") {
    std::string b = std::string("\x8C\x81\x98T1", 5) + '\0' + "\x8D\x90";
    b += static_cast<char>(0x92);
    b += static_cast<char>(status);
    if (!text.empty()) b += "\x93" + text + '\0';
    if (!id.empty()) b += "\x8B" + id + '\0';
    return b;
}

const std::string kMmsType = "Content-Type: application/vnd.wap.mms-message\r\n";

// --- MM1 and EAIF ------------------------------------------------------------------------

struct mm1_row {
    const char *name;
    mock_action_t reply;
    int final_status;
    const char *keyword;  // the remote id, or null when none is kept
    const char *status_line;
};

TEST_F(MmsOut, Mm1RepliesReadRight) {
    const std::string nokia = "X-Nokia-Mmsc-message-id: nk-77\r\n";
    std::vector<mm1_row> rows = {
        {"send-conf ok", answer(200, send_conf(0x80, "mid-1")), QSP_STATUS_DELIVERED, "mid-1",
         "status ok, statuscode=-128"},
        {"send-conf error with text", answer(200, send_conf(0x82, "", "no such user")),
         QSP_STATUS_FAILED, nullptr, "status failed, statuscode=-130"},
        {"undecodable", answer(200, std::string("\x01\x02\x03", 3)), QSP_STATUS_FAILED, nullptr,
         "status failed, statuscode=-131"},
        {"empty with nokia id", answer(200, "", nokia), QSP_STATUS_DELIVERED, "nk-77",
         "status ok, statuscode=-128"},
        {"empty without id", answer(200), QSP_STATUS_DELIVERED, nullptr,
         "status ok, statuscode=200"},
        {"http 503", answer(503, "busy"), QSP_STATUS_FAILED, nullptr,
         "status failed, statuscode=503"},
        // A refusal is not read as an accepted EAIF reply.
        {"empty 500 with nokia id", answer(500, "", nokia), QSP_STATUS_FAILED, "nk-77",
         "status failed, statuscode=500"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        httpmock_t mock;
        mock.script(row.reply);
        connector_t *c = mmsc(unique("m1"), CONNPROTO_MM1, 0, mock.port());
        log_lines log;
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, text_message("M1"));
        ASSERT_TRUE(wait_end(c, "M1"));
        EXPECT_TRUE(test_stop_threads(c, 8000));
        std::string text = log.stop();
        EXPECT_EQ(ended(c, "M1"), row.final_status);
        EXPECT_NE(text.find(std::string("mms_serve: (") + c->name + ",0) " + row.status_line),
                  std::string::npos)
            << text;
        if (row.keyword != nullptr)
            EXPECT_NE(text.find(keyword_line("M1", row.keyword)), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("qe M1 keyword"), std::string::npos) << text;
        auto reqs = mock.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].raw.rfind("POST /mms HTTP/1.1\r\n", 0), 0u) << reqs[0].raw;
        EXPECT_NE(head_of(reqs[0].raw).find(kMmsType), std::string::npos);
    }
}

TEST_F(MmsOut, Mm1ErrorTextIsLogged) {
    httpmock_t mock;
    mock.script(answer(200, send_conf(0x82, "", "no such user")));
    connector_t *c = mmsc(unique("m1t"), CONNPROTO_MM1, 0, mock.port());
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, text_message("T1"));
    ASSERT_TRUE(wait_end(c, "T1"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string text = log.stop();
    EXPECT_NE(text.find(std::string("mms_dosend: (") + c->name + ",0) MMS Response: no such user"),
              std::string::npos)
        << text;
}

TEST_F(MmsOut, Mm1SwitchesToEaifUntilRebuilt) {
    httpmock_t mock;
    mock.script(answer(200, "", "X-Nokia-Mmsc-message-id: first\r\n"));
    connector_t *c = mmsc(unique("sw"), CONNPROTO_MM1, 0, mock.port());
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, text_message("S1"));
    ASSERT_TRUE(wait_end(c, "S1"));
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(mms_is_eaif(cc), 1);
    // As EAIF, a 200 with a body is accepted as it stands.
    queue(c, text_message("S2"));
    ASSERT_TRUE(wait_end(c, "S2"));
    EXPECT_EQ(ended(c, "S2"), QSP_STATUS_DELIVERED);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string text = log.stop();
    EXPECT_NE(text.find(std::string("mms_dosend: (") + c->name +
                        ",0) Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF."),
              std::string::npos)
        << text;
    test_rebuild(c, 1, [](connector_settings_t *d) { mms_install(d); });
    EXPECT_EQ(mms_is_eaif(connector_getdummychild(c)), 0);
}

// One MM1 connector with three instances: the switch happens while every
// instance sends (TSan watches the flag).
TEST_F(MmsOut, EaifSwitchWithThreeInstances) {
    httpmock_t mock;
    mock.set_default(answer(200, "", "X-Nokia-Mmsc-message-id: many\r\n"));
    connector_t *c = mmsc(unique("three"), CONNPROTO_MM1, 0, mock.port(), {}, 3);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    const int n = 30;
    for (int i = 0; i < n; i++) queue(c, text_message(("E" + std::to_string(i)).c_str()));
    for (int i = 0; i < n; i++) {
        std::string id = "E" + std::to_string(i);
        ASSERT_TRUE(wait_end(c, id)) << id;
        EXPECT_EQ(ended(c, id), QSP_STATUS_DELIVERED) << id;
    }
    EXPECT_EQ(mms_is_eaif(connector_getdummychild(c)), 1);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

// Our m-send-req as tshark's MMS dissector reads it.
TEST_F(MmsOut, Mm1RequestDecodesInTshark) {
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap"))
        GTEST_SKIP() << "tshark and text2pcap come with scripts/packages.txt";
    httpmock_t mock;
    mock.script(answer(200, send_conf(0x80, "x")));
    connector_t *c = mmsc(unique("ts"), CONNPROTO_MM1, 0, mock.port());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("TS1", "tshark reads this");
    qe_option_add(qe, QSP_KW_SUBJECT, "Greeting");
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "TS1"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    char tmpl[] = "/tmp/vorn-mmstshark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        std::ofstream f(dir + "/r.txt");
        const std::string &bytes = reqs[0].raw;
        f << "I\n";
        for (size_t off = 0; off < bytes.size(); off += 16) {
            char line[32];
            snprintf(line, sizeof line, "%06zx", off);
            f << line;
            for (size_t i = off; i < off + 16 && i < bytes.size(); i++) {
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(bytes[i]));
                f << line;
            }
            f << "\n";
        }
    }
    std::string cmd = "text2pcap -q -D -T 40080,80 '" + dir + "/r.txt' '" + dir + "/r.pcap'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string tree = wapdecode::run("tshark -n -r '" + dir + "/r.pcap' -V -O http,mmse 2>&1");
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    EXPECT_NE(tree.find("m-send-req"), std::string::npos) << tree;
    EXPECT_NE(tree.find("TS1"), std::string::npos) << tree;
    EXPECT_NE(tree.find("491701234"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Greeting"), std::string::npos) << tree;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// --- MM7 ---------------------------------------------------------------------------------

std::string submit_rsp(int code, const std::string &id) {
    return "<?xml version=\"1.0\"?><env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header><mm7:"
           "TransactionID xmlns:mm7=\"x\">M</mm7:TransactionID></env:Header><env:Body>"
           "<SubmitRsp><MM7Version>5.3.0</MM7Version><Status><StatusCode>" +
           std::to_string(code) + "</StatusCode><StatusText>t</StatusText></Status><MessageID>" +
           id + "</MessageID></SubmitRsp></env:Body></env:Envelope>";
}

std::string soap_fault(const std::string &faultstring) {
    return "<?xml version=\"1.0\"?><env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><env:Fault>"
           "<faultcode>env:Server</faultcode><faultstring>" +
           faultstring + "</faultstring></env:Fault></env:Body></env:Envelope>";
}

struct mm7_row {
    const char *name;
    std::vector<mock_action_t> script;
    int tries;
    int final_status;
    const char *keyword;
    const char *status_line;
};

TEST_F(MmsOut, Mm7RepliesReadRight) {
    std::vector<mm7_row> rows = {
        {"1000",
         {answer(200, submit_rsp(1000, "mm7-id"))},
         1,
         QSP_STATUS_DELIVERED,
         "mm7-id",
         "status ok, statuscode=1000"},
        // The id of a refused message is kept too: it finds no report.
        {"2002",
         {answer(200, submit_rsp(2002, "nope"))},
         1,
         QSP_STATUS_FAILED,
         "nope",
         "status failed, statuscode=2002"},
        {"500 fault",
         {answer(500, soap_fault("4004 Unsupported operation"))},
         1,
         QSP_STATUS_FAILED,
         nullptr,
         "status failed, statuscode=4004"},
        {"silent then 1000",
         {{mock_action_t::SILENT, ""}, answer(200, submit_rsp(1000, "late"))},
         2,
         QSP_STATUS_DELIVERED,
         "late",
         "status failed, statuscode=-1"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        mms_timing.reply_ms = 400;
        httpmock_t mock;
        for (auto &a : row.script) mock.script(a);
        // Retried by the connector's retry rules: a reply that never came.
        connector_t *c =
            mmsc(unique("m7"), CONNPROTO_MM7, 0, mock.port(), [&](connector_settings_t *d) {
                if (row.tries > 1) {
                    d->qemaxtries = row.tries;
                    EXPECT_EQ(connector_retryscheme_load_line(&d->retryscheme, "M* * 0 0 0 0.0 1"),
                              0);
                }
            });
        log_lines log;
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, text_message("S7"));
        ASSERT_TRUE(wait_end(c, "S7"));
        EXPECT_TRUE(test_stop_threads(c, 8000));
        std::string text = log.stop();
        EXPECT_EQ(ended(c, "S7"), row.final_status);
        EXPECT_NE(text.find(std::string("mms_serve: (") + c->name + ",0) " + row.status_line),
                  std::string::npos)
            << text;
        if (row.keyword != nullptr)
            EXPECT_NE(text.find(keyword_line("S7", row.keyword)), std::string::npos);
        else
            EXPECT_EQ(text.find("qe S7 keyword"), std::string::npos);
        EXPECT_EQ(mock.requests().size(), static_cast<size_t>(row.tries));
    }
}

TEST_F(MmsOut, Mm7IsHttp10ClosedAfterEachAndWellFormed) {
    httpmock_t mock;
    mock.set_default(answer(200, submit_rsp(1000, "ok")));
    connector_t *c = mmsc(unique("m7w"), CONNPROTO_MM7, 0, mock.port(), with_login);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, text_message("W1"));
    ASSERT_TRUE(wait_end(c, "W1"));
    queue(c, text_message("W2"));
    ASSERT_TRUE(wait_end(c, "W2"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
    EXPECT_TRUE(test_wait([&] { return mock.open_connections() == 0; }, 3000));
    const std::string &raw = reqs[0].raw;
    EXPECT_EQ(raw.rfind("POST /mms HTTP/1.0\r\n", 0), 0u) << raw;
    EXPECT_NE(head_of(raw).find("SOAPAction: \"\"\r\n"), std::string::npos) << raw;
    EXPECT_NE(head_of(raw).find("Authorization: Basic dmFzcDpzM2NyZXRwdw==\r\n"),
              std::string::npos);
    size_t from = raw.find("<?xml"), to = raw.find("</env:Envelope>");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string xml = raw.substr(from, to + 15 - from);
    EXPECT_NE(xml.find("<SubmitReq"), std::string::npos);
    char path[] = "/tmp/vorn-mm7-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
    close(fd);
    if (wapdecode::have_program("xmllint")) {
        std::string out = wapdecode::run(std::string("xmllint --noout '") + path + "' 2>&1");
        EXPECT_EQ(out, "") << xml;
    }
    unlink(path);
}

// --- PAP and CMGPAP --------------------------------------------------------------------------

std::string push_response(int code, const char *pushid, const char *messageid = nullptr) {
    std::string s =
        "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\"><pap><push-response";
    if (pushid != nullptr) s += std::string(" push-id=\"") + pushid + "\"";
    s += "><response-result code=\"" + std::to_string(code) + "\" desc=\"d\"";
    if (messageid != nullptr) s += std::string(" message-id=\"") + messageid + "\"";
    return s + "/></push-response></pap>";
}

struct pap_row {
    const char *name;
    int protocol;
    std::string reply;
    int final_status;
    const char *keyword;
};

TEST_F(MmsOut, PapRepliesReadRight) {
    std::vector<pap_row> rows = {
        {"pap 1001", CONNPROTO_PAP, push_response(1001, "pid-9"), QSP_STATUS_DELIVERED, "pid-9"},
        {"pap message-id", CONNPROTO_PAP, push_response(1000, nullptr, "res-5"),
         QSP_STATUS_DELIVERED, "res-5"},
        {"pap 2001", CONNPROTO_PAP, push_response(2001, "pid-x"), QSP_STATUS_FAILED, nullptr},
        {"cmgpap 1001", CONNPROTO_CMGPAP, push_response(1001, "cm-1"), QSP_STATUS_DELIVERED,
         "cm-1"},
        {"cmgpap 2001", CONNPROTO_CMGPAP, push_response(2001, "cm-2"), QSP_STATUS_FAILED, nullptr},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        httpmock_t mock;
        mock.set_default(answer(200, row.reply, "Content-Type: application/xml\r\n"));
        connector_t *c = mmsc(unique("pap"), row.protocol, 0, mock.port(), with_login);
        log_lines log;
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, text_message("P1"));
        ASSERT_TRUE(wait_end(c, "P1"));
        queue(c, text_message("P2"));
        ASSERT_TRUE(wait_end(c, "P2"));
        EXPECT_TRUE(test_stop_threads(c, 8000));
        std::string text = log.stop();
        EXPECT_EQ(ended(c, "P1"), row.final_status);
        if (row.keyword != nullptr)
            EXPECT_NE(text.find(keyword_line("P1", row.keyword)), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("qe P1 keyword"), std::string::npos) << text;
        auto reqs = mock.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_NE(body_of(reqs[0].raw).find("<push-message"), std::string::npos) << reqs[0].raw;
        if (row.protocol == CONNPROTO_CMGPAP) {
            EXPECT_EQ(reqs[0].raw.rfind("POST /mms HTTP/1.0\r\n", 0), 0u);
            EXPECT_NE(reqs[0].connection, reqs[1].connection);
        } else {
            EXPECT_EQ(reqs[0].raw.rfind("POST /mms HTTP/1.1\r\n", 0), 0u);
            EXPECT_EQ(reqs[0].connection, reqs[1].connection);
        }
    }
}

TEST_F(MmsOut, PapDestinationFromMmsDestAddr) {
    httpmock_t mock;
    mock.set_default(answer(200, push_response(1001, "pd")));
    connector_t *c = mmsc(unique("papd"), CONNPROTO_PAP, 0, mock.port());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("D1");
    qe_option_add(qe, QSP_KW_MMSDESTADDR, "3338887777");
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "D1"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string body = body_of(reqs[0].raw);
    EXPECT_NE(body.find("3338887777"), std::string::npos) << body;
    EXPECT_EQ(body.find("address-value=\"WAPPUSH=491701234"), std::string::npos) << body;
}

// --- conversions -------------------------------------------------------------------------------

TEST_F(MmsOut, TextBecomesOnePart) {
    QE *qe = text_message("C1", "plain words");
    mms_convertfrom_normal(qe);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), 7);
    vbuf_t body;
    vbuf_init0(&body);
    qe_option_to_vbuf(qe, QSP_KW_MESSAGE, &body);
    std::string b(vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0], 1);  // one part
    EXPECT_NE(b.find("text.txt"), std::string::npos);
    EXPECT_NE(b.find("plain words"), std::string::npos);
    qe_free0(qe);
}

const char *kAlternativeMail =
    "From: a@example.com\r\nTo: 491701234\r\nSubject: hi\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
    "--OUT\r\nContent-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
    "--ALT\r\nContent-Type: text/plain\r\n\r\nfirst alternative\r\n"
    "--ALT\r\nContent-Type: text/html\r\n\r\n<b>second alternative</b>\r\n"
    "--ALT--\r\n"
    "--OUT\r\nContent-Type: application/octet-stream\r\n\r\nBINARYDATA\r\n"
    "--OUT--\r\n";

TEST_F(MmsOut, EmailKeepsTheFirstAlternative) {
    httpmock_t mock;
    mock.set_default(answer(200, send_conf(0x80, "e")));
    connector_t *c = mmsc(unique("mail"), CONNPROTO_MM1, 0, mock.port());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("EM1", kAlternativeMail);
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, 6);
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "EM1"));
    EXPECT_EQ(ended(c, "EM1"), QSP_STATUS_DELIVERED);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string body = body_of(reqs[0].raw);
    EXPECT_NE(body.find("first alternative"), std::string::npos);
    EXPECT_EQ(body.find("second alternative"), std::string::npos);
    EXPECT_NE(body.find("BINARYDATA"), std::string::npos);
    EXPECT_NE(body.find(".octet-stream"), std::string::npos);
}

TEST_F(MmsOut, EmailThatDoesNotParseFailsWithZero) {
    std::string deep = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < 12; i++)
        deep += "Content-Type: multipart/mixed; boundary=\"B" + std::to_string(i) +
                "\"\r\n\r\n--B" + std::to_string(i) + "\r\n";
    deep += "Content-Type: text/plain\r\n\r\nx\r\n";
    httpmock_t mock;
    connector_t *c = mmsc(unique("bad"), CONNPROTO_MM1, 0, mock.port());
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("EB", deep.c_str());
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, 6);
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "EB"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string text = log.stop();
    EXPECT_EQ(ended(c, "EB"), QSP_STATUS_FAILED);
    EXPECT_NE(text.find(std::string("mms_serve: (") + c->name + ",0) status failed, statuscode=0"),
              std::string::npos)
        << text;
    EXPECT_EQ(mock.requests().size(), 0u);
}

TEST_F(MmsOut, EmailOverPapIsAPushMessage) {
    httpmock_t mock;
    mock.set_default(answer(200, push_response(1001, "em")));
    connector_t *c = mmsc(unique("papm"), CONNPROTO_PAP, 0, mock.port());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("EP", kAlternativeMail);
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, 6);
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "EP"));
    EXPECT_EQ(ended(c, "EP"), QSP_STATUS_DELIVERED);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(body_of(reqs[0].raw).find("<push-message"), std::string::npos) << reqs[0].raw;
}

// --- the round trip ------------------------------------------------------------------------

// Our PAP connector pushes to our own incoming PAP connector, which plays the
// push proxy gateway and answers push-response 1001 with the push-id. The
// outgoing connector takes 1001 as delivered and ends the report record at
// once with one DELIVERED report; the gateway's later result notification
// for that push-id finds no record left (resultnotification-response 2001)
// and brings no second report.
TEST_F(MmsOut, PapRoundTripEndsTheRecordOnce) {
    timing_override fast(0, 5, 300, 100);
    const std::string tag = unique("rt");
    connector_t *origin = test_connector("origin" + tag, CONNECTOR_TYPE_OUTGOING, 0);
    connector_t *ppgsink = test_connector("ppgsink" + tag, CONNECTOR_TYPE_OUTGOING, 0);
    connector_t *ppg =
        test_connector("ppg" + tag, CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_PAP;
            mms_install(d);
            d->route = vbuf_createbuf(ppgsink->name);
        });
    ppg->instances.store(2);
    ASSERT_EQ(connector_register_incoming(ppg), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(ppg->fd.fds[0], reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    connector_t *c = mmsc("pi" + tag, CONNPROTO_PAP, 0, port);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    const std::string id = "RT" + tag;
    QE *qe = text_message(id.c_str());
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_add(qe, QSP_KW_CONNECTOR, origin->name);
    dlr_add(connector_getdummychild(origin), qe, DLRV_FINAL);
    ASSERT_TRUE(test_dlr_has(id));
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, id));
    EXPECT_EQ(ended(c, id), QSP_STATUS_DELIVERED);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    // One report, delivered, back towards where the push came from.
    auto reports = [&] {
        int delivered = 0, other = 0;
        list_t *back = connector_getqueue_for(origin, 0, nullptr, nullptr);
        while (QE *r = static_cast<QE *>(list_extractfirst(back))) {
            if (qe_option_getint(r, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_DLR &&
                qe_option_getint(r, QSP_KW_STATUS, 0) == QSP_STATUS_DELIVERED)
                ++delivered;
            else
                ++other;
            qe_free2(r, 0);
        }
        return std::make_pair(delivered, other);
    };
    ASSERT_TRUE(test_wait([&] { return connector_queuesize(origin, 0, 0) > 0; }, 3000));
    EXPECT_EQ(reports(), std::make_pair(1, 0));
    EXPECT_FALSE(test_dlr_has(id));

    // What the gateway took: one push, whose push-id the notification names.
    list_t *took = connector_getqueue_for(ppgsink, 0, nullptr, nullptr);
    QE *pushed = static_cast<QE *>(list_extractfirst(took));
    ASSERT_NE(pushed, nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    qe_option_to_vbuf(pushed, QSP_KW_MESSAGEIDIN, &v);
    const std::string pushid(vbuf_notnull(&v), vbuf_length(&v));
    vbuf_freeptr(&v);
    qe_free2(pushed, 0);
    ASSERT_FALSE(pushid.empty());

    const std::string doc =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\r\n<pap><resultnotification-message "
        "push-id=\"" +
        pushid +
        "\" message-state=\"delivered\" code=\"1000\"><address "
        "address-value=\"WAPPUSH=491701234/TYPE=PLMN@ppg\"/></resultnotification-message></pap>";
    const std::string req =
        "POST /ppg HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/xml\r\nContent-Length: " +
        std::to_string(doc.size()) + "\r\n\r\n" + doc;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(reply.substr(8, 4), " 202") << reply;
    const std::string rbody = body_of(reply);
    EXPECT_NE(rbody.find("resultnotification-response"), std::string::npos) << rbody;
    // No record is left to end: the notification is refused.
    EXPECT_NE(rbody.find("code=\"2001\""), std::string::npos) << reply;
    EXPECT_NE(rbody.find("push-id=\"" + pushid + "\""), std::string::npos) << rbody;
    EXPECT_EQ(reports(), std::make_pair(0, 0));
    test_remove(ppg);
    test_stop_threads(ppg, 5000);
    fdinfo_clear(&ppg->fd);
}

// --- reports -------------------------------------------------------------------------------

TEST_F(MmsOut, ReportsGoToTheirUrlWithoutOurLogin) {
    httpmock_t own, theirs;
    own.set_default(answer(200, push_response(1001, "o")));
    theirs.set_default(answer(200, push_response(1001, "t")));
    connector_t *c = mmsc(unique("dlr"), CONNPROTO_PAP, 0, own.port(), with_login);
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(theirs.port()) + "/report/in";
    queue(c, report("R1", url.c_str()));
    ASSERT_TRUE(wait_end(c, "R1"));
    queue(c, report("R2", nullptr));
    ASSERT_TRUE(wait_end(c, "R2"));
    queue(c, report("R3", "mailto:someone@example.com"));
    ASSERT_TRUE(wait_end(c, "R3"));
    // A report URL with a login of its own sends that one.
    std::string withlogin =
        "http://rcv:pw2@127.0.0.1:" + std::to_string(theirs.port()) + "/report/login";
    queue(c, report("R4", withlogin.c_str()));
    ASSERT_TRUE(wait_end(c, "R4"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string text = log.stop();
    auto t = theirs.requests();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].raw.rfind("POST /report/login HTTP/1.1\r\n", 0), 0u) << t[1].raw;
    EXPECT_NE(t[1].raw.find("Authorization: Basic cmN2OnB3Mg==\r\n"), std::string::npos);
    EXPECT_NE(t[0].connection, t[1].connection);
    EXPECT_EQ(t[0].raw.rfind("POST /report/in HTTP/1.1\r\n", 0), 0u) << t[0].raw;
    EXPECT_EQ(t[0].raw.find("Authorization"), std::string::npos) << t[0].raw;
    EXPECT_NE(body_of(t[0].raw).find("resultnotification-message"), std::string::npos);
    EXPECT_TRUE(test_wait([&] { return theirs.open_connections() == 0; }, 3000));
    auto o = own.requests();
    ASSERT_EQ(o.size(), 2u);
    for (auto &r : o) EXPECT_NE(r.raw.find("Authorization: Basic "), std::string::npos);
    EXPECT_NE(text.find(std::string("mms_serve: (") + c->name + ",0) QE R1 has DLRADDRESS " + url),
              std::string::npos);
    EXPECT_NE(text.find("DLRADDRESS `mailto:someone@example.com' is not an HTTP URL"),
              std::string::npos);
    // The report URL's own password stays out of the lines that name it.
    EXPECT_EQ(text.find("rcv:pw2"), std::string::npos) << text;
    EXPECT_NE(text.find("QE R4 has DLRADDRESS http://rcv:***@127.0.0.1:"), std::string::npos);
}

// A kept-alive connection the centre closes while the instance waits is
// not written on: the next message goes out on a new connection and is
// accepted at its one try (the fixture allows no retry), over each
// protocol that keeps its connection.
TEST_F(MmsOut, ConnectionTheCentreClosedIsNotReused) {
    struct row {
        const char *name;
        int protocol;
        mock_action_t reply;
    };
    const std::vector<row> rows = {
        {"EAIF", CONNPROTO_EAIF, answer(200, "", "X-Nokia-Mmsc-message-id: k1\r\n")},
        {"MM1", CONNPROTO_MM1, answer(200)},
        {"PAP", CONNPROTO_PAP, answer(200, push_response(1001, "pid-k"))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        httpmock_t mock;
        mock.set_default(r.reply);
        connector_t *c = mmsc(unique("kept"), r.protocol, 0, mock.port());
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, text_message("K1"));
        ASSERT_TRUE(wait_end(c, "K1"));
        EXPECT_EQ(mock.open_connections(), 1);
        mock.close_all();
        // The close has reached the instance's end of the connection.
        connectorchild_t *cc = connector_getchild(c, 0);
        ASSERT_TRUE(test_wait([&] { return cc_socket_closed(cc); }, 3000));
        queue(c, text_message("K2"));
        ASSERT_TRUE(wait_end(c, "K2"));
        EXPECT_EQ(ended(c, "K1"), QSP_STATUS_DELIVERED);
        EXPECT_EQ(ended(c, "K2"), QSP_STATUS_DELIVERED);
        auto reqs = mock.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].connection, 2);
        EXPECT_TRUE(test_stop_threads(c, 8000));
    }
}

TEST_F(MmsOut, WapPushIsNotForMms) {
    httpmock_t mock;
    connector_t *c = mmsc(unique("wp"), CONNPROTO_MM1, 0, mock.port());
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("WP");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, 9);
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "WP"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string text = log.stop();
    EXPECT_EQ(ended(c, "WP"), QSP_STATUS_FAILED);
    EXPECT_EQ(mock.requests().size(), 0u);
    EXPECT_NE(text.find("Invalid message type for outgoing MMS"), std::string::npos) << text;
}

// --- logs ------------------------------------------------------------------------------------

TEST_F(MmsOut, PduLogShowsNoCredentials) {
    httpmock_t mock;
    mock.set_default(answer(200, send_conf(0x80, "p")));
    connector_t *c = mmsc(unique("pdu"), CONNPROTO_MM1, 0, mock.port(), with_login);
    connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
    log_lines log;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    QE *qe = text_message("L1");
    qe_option_add(qe, QSP_KW_HTTP_HEADERS, "Authorization: Basic aGlkZGVuOnNlY3JldA==");
    qe_option_add(qe, QSP_KW_HTTP_HEADERS, "X-Trace: 42");
    // A header line with a line break inside never reaches the request.
    qe_option_add(qe, QSP_KW_HTTP_HEADERS, "X-Evil: a\r\nX-Injected: 1");
    queue(c, qe);
    ASSERT_TRUE(wait_end(c, "L1"));
    EXPECT_TRUE(test_stop_threads(c, 8000));
    std::string pdufile;
    if (!log.dir().empty()) {
        std::ifstream f(log.dir() + "/pdu." + c->name);
        pdufile.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::string text = log.stop();
    std::string all = text + pdufile;
    EXPECT_NE(all.find(std::string(c->name) + ",0) Write SOURCEADDR:4711 DESTADDR:491701234 "),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("s3cretpw"), std::string::npos);
    EXPECT_EQ(all.find("dmFzcDpzM2NyZXRwdw"), std::string::npos);
    EXPECT_EQ(all.find("aGlkZGVuOnNlY3JldA"), std::string::npos);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].raw.find("X-Trace: 42\r\n"), std::string::npos);
    EXPECT_EQ(reqs[0].raw.find("X-Injected"), std::string::npos);
}

// --- hostile peers ------------------------------------------------------------------------------

struct hostile_row {
    const char *name;
    mock_action_t action;
    int final_status;
};

TEST_F(MmsOut, HostileCentres) {
    mms_timing.reply_ms = 300;
    std::vector<hostile_row> rows = {
        {"never replies", {mock_action_t::SILENT, ""}, QSP_STATUS_FAILED},
        {"one byte at a time",
         {mock_action_t::TRICKLE, mock_reply(200, send_conf(0x80, "slow"))},
         QSP_STATUS_DELIVERED},
        {"closes mid-reply",
         {mock_action_t::ANSWER, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n\x8C\x81"},
         QSP_STATUS_FAILED},
        {"resets", {mock_action_t::RESET, ""}, QSP_STATUS_FAILED},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.action.kind == mock_action_t::TRICKLE) mms_timing.reply_ms = 8000;
        httpmock_t mock;
        mock.script(row.action);
        connector_t *c = mmsc(unique("hx"), CONNPROTO_MM1, 0, mock.port());
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, text_message("H1"));
        ASSERT_TRUE(wait_end(c, "H1", 15000));
        EXPECT_EQ(ended(c, "H1"), row.final_status);
        EXPECT_TRUE(test_stop_threads(c, 8000));
        mms_timing.reply_ms = 300;
    }
}

// A centre that accepts and never reads: the 1 MiB request's write gives
// up at the write time-out and the message fails.
TEST_F(MmsOut, CentreThatStopsReading) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    int rcv = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    const int saved = io_timing.write_timeout.load();
    io_timing.write_timeout = 5;
    connector_t *c = mmsc(unique("stall"), CONNPROTO_MM1, 0, ntohs(a.sin_port));
    ASSERT_EQ(connector_register_outgoing(c), 0);
    std::string big(1 << 20, 'z');
    queue(c, text_message("BIG", big.c_str()));
    EXPECT_TRUE(wait_end(c, "BIG", 15000));
    EXPECT_EQ(ended(c, "BIG"), QSP_STATUS_FAILED);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    io_timing.write_timeout = saved;
    close(lfd);
}

}  // namespace
