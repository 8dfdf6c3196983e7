// Outgoing HTTP connectors inside vornd against real providers: our own
// "/bin/send" (a second incoming HTTP connector of the same daemon) takes
// the default variant's keyword query and form, and Kannel's smsbox takes
// the template variant's sendsms request; both hand the message on to an
// npm smpp SMS centre, which shows that the request was understood.
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>

#include "httpmock.h"
#include "relay_fixture.h"

namespace {

using relaytest::end_box;
using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;
using relaytest::port_open;
using relaytest::run_box;

constexpr const char *BEARERBOX = "/usr/sbin/bearerbox";
constexpr const char *SMSBOX = "/usr/sbin/smsbox";

std::string run(const std::string &cmd) {
    return vornd_test::output_of(cmd);
}

class HttpOutEndToEnd : public relaytest::RelayFixture {
protected:
    pid_t bearerbox = -1, smsbox = -1;
    void TearDown() override {
        end_box(smsbox);
        end_box(bearerbox);
        RelayFixture::TearDown();
    }
    // The API connector "in" routing to out_section, which follows it.
    void configure_out(const std::string &out_sections) {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        sb->write_config(
            "LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(in_port) + "\nUSERS=users\nINSTANCES=2\nROUTE=hop\n>\n" + out_sections);
    }
    std::string submit(const std::string &query) {
        return run("curl -s -S -m 10 'http://127.0.0.1:" + std::to_string(in_port) +
                   "/bin/send?USERNAME=" + user + "&PASSWORD=" + password + "&" + query + "'");
    }
    std::string sink_lines() {
        std::string all;
        for (const std::string &l : sink->lines()) all += l + "\n";
        return all;
    }
    std::multiset<std::string> received() {
        std::multiset<std::string> got;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                got.insert(jget(l, "destination_addr") + " " + jget(l, "text"));
        return got;
    }
};

// The default variant into our own API: the API accepts the keyword list as
// its own parameters. Both by GET: a message's SMSCOP travels on with it, and
// the SMPP connector behind the API would read a form POST's 3 as an
// operation of its own, so the form POST is checked against the scripted
// provider.
TEST_F(HttpOutEndToEnd, DefaultVariantIntoOurOwnApi) {
    REQUIRE_SMPP_PEER();
    const int api_port = free_port();
    const std::string sink_section =
        "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(sink_port) +
        "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n";
    // The hop logs in to the API as a user of its own.
    vornd_test::write_file(sb->dir() + "/hopusers", "hop hoppw\n");
    configure_out(
        "CONNECTOR hop <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=http://hop:hoppw@127.0.0.1:" +
        std::to_string(api_port) +
        "/bin/send\nINSTANCES=1\nRETRYTIME=1\n>\n"
        "CONNECTOR api <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
        std::to_string(api_port) + "\nUSERS=hopusers\nINSTANCES=2\nROUTE=out\n>\n" + sink_section);
    start_sink();
    start_daemon();
    std::string a = submit("SOURCEADDR=4915100000001&DESTADDR=4917200000002&MESSAGE=by%20get");
    ASSERT_NE(a.find("\n0\nOK"), std::string::npos) << a;
    std::string b =
        submit("SOURCEADDR=4915100000001&DESTADDR=4917200000003&MESSAGE=by%20get%20%26%20more");
    ASSERT_NE(b.find("\n0\nOK"), std::string::npos) << b;
    ASSERT_TRUE(vornd_test::wait_until([&] { return received().size() == 2; }, 20000))
        << sb->general_log();
    EXPECT_EQ(received(),
              (std::multiset<std::string>{"4917200000002 by get", "4917200000003 by get & more"}));
}

// The template variant into Kannel's sendsms, whose SMPP link goes to the
// npm SMS centre.
TEST_F(HttpOutEndToEnd, TemplateVariantIntoKannelSendsms) {
    REQUIRE_SMPP_PEER();
    if (access(BEARERBOX, X_OK) != 0 || access(SMSBOX, X_OK) != 0) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    const int admin = free_port(), boxport = free_port(), sendsms = free_port();
    const std::string d = sb->dir();
    vornd_test::write_file(
        d + "/kannel.conf",
        "group = core\nadmin-port = " + std::to_string(admin) +
            "\nadmin-password = adminpw\nadmin-interface = 127.0.0.1\nsmsbox-port = " +
            std::to_string(boxport) +
            "\nsmsbox-interface = 127.0.0.1\nbox-allow-ip = 127.0.0.1\nlog-file = \"" + d +
            "/bearerbox.log\"\nlog-level = 1\ndlr-storage = internal\n\n"
            "group = smsc\nsmsc = smpp\nsmsc-id = centre\nhost = 127.0.0.1\nport = " +
            std::to_string(sink_port) +
            "\ntransceiver-mode = true\nsmsc-username = kannel\nsmsc-password = kpw\n"
            "system-type = \"\"\ninterface-version = 34\nreconnect-delay = 1\n"
            "enquire-link-interval = 30\n\ngroup = smsbox\nbearerbox-host = 127.0.0.1\n"
            "bearerbox-port = " +
            std::to_string(boxport) + "\nsendsms-port = " + std::to_string(sendsms) +
            "\nsendsms-interface = 127.0.0.1\nlog-file = \"" + d +
            "/smsbox.log\"\nlog-level = 1\n\ngroup = sendsms-user\nusername = tester\n"
            "password = testpw\n");
    start_sink();
    bearerbox = run_box(BEARERBOX, d + "/kannel.conf", d + "/bearerbox.out");
    ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(boxport); }, 15000));
    smsbox = run_box(SMSBOX, d + "/kannel.conf", d + "/smsbox.out");
    ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(sendsms); }, 15000));
    ASSERT_FALSE(sink->wait_for("\"ev\":\"bind\"", 20000).empty())
        << vornd_test::read_file(d + "/bearerbox.log");
    configure_out(
        "CONNECTOR hop <\nTYPE=OUTGOING\nPROTOCOL=HTTP-DYNAMIC\nADDRESS=http://127.0.0.1:" +
        std::to_string(sendsms) +
        "/cgi-bin/sendsms?username=tester&password=testpw&from={SOURCEADDR}&to={"
        "DESTADDR}&text={MESSAGE/"
        "utf8}&charset=UTF-8\nDEFAULT_SMSCOP=1\nINSTANCES=1\nRETRYTIME=1\n>\n");
    start_daemon();
    std::string a =
        submit("SOURCEADDR=4915100000001&DESTADDR=4917200000002&MESSAGE=hello%20kannel");
    ASSERT_NE(a.find("\n0\nOK"), std::string::npos) << a;
    ASSERT_TRUE(vornd_test::wait_until([&] { return received().size() == 1; }, 20000))
        << vornd_test::read_file(d + "/smsbox.log") << sb->general_log();
    EXPECT_EQ(received(), (std::multiset<std::string>{"4917200000002 hello kannel"}));
    // Kannel's "Accepted for delivery" ended the message as delivered to it.
    EXPECT_NE(vornd_test::read_file(d + "/smsbox.log").find("sendsms"), std::string::npos);
}

// A Syniverse HLR connector behind an SMPP client's submission, with our own
// "/bin/send" beside it for injected reports (as the same user, who may end
// only his own messages).
class SyniverseEndToEnd : public HttpOutEndToEnd {
protected:
    httpmock_t mock;
    int api_port = free_port();
    std::unique_ptr<node_peer> cl;
    void up(const std::string &provider_body) {
        mock.set_default({mock_action_t::ANSWER, mock_reply(200, provider_body)});
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        sb->write_config(
            "LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=hlr\n>\n"
            "CONNECTOR api <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(api_port) +
            "\nUSERS=users\nINSTANCES=2\nALLOW_INJECT_DLR=1\nROUTE=hlr\n>\n"
            "CONNECTOR hlr <\nTYPE=OUTGOING\nPROTOCOL=HTTP-SYNIVERSEHLR\nADDRESS=http://"
            "127.0.0.1:" +
            std::to_string(mock.port()) + "/hlr?n={DESTADDR}\nINSTANCES=1\nRETRYTIME=1\n>\n");
        start_daemon();
        cl = client();
    }
    // Submits with a report asked for; the answer's message id.
    std::string submit_smpp(const std::string &dest) {
        cl->send(
            "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
            "\"destination_addr\":\"" +
            dest + "\",\"short_message_hex\":\"6869\",\"registered_delivery\":1}}");
        std::string answer = cl->wait_for("\"ref\":1,", 10000);
        EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
        return jget(answer, "message_id");
    }
};

// The provider's HLR answer becomes a delivery report for the message, which
// reaches the SMPP client that submitted it.
TEST_F(SyniverseEndToEnd, HlrReplyReachesTheSmppClient) {
    REQUIRE_SMPP_PEER();
    up("0|OK|syn42|491701234|49||msc1|240|01");
    const size_t mark = 0;
    const std::string id = submit_smpp("491701234");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(mock.wait_requests(1, 10000)) << sb->general_log();
    EXPECT_EQ(mock.requests()[0].raw.rfind("GET /hlr?n=491701234 HTTP/1.1\r\n", 0), 0u)
        << mock.requests()[0].raw;
    std::string dlr = cl->wait_for_after(mark, "\"ev\":\"deliver_sm\"", 15000);
    ASSERT_FALSE(dlr.empty()) << sb->general_log();
    EXPECT_EQ(jint(dlr, "esm_class"), 0x04) << dlr;
    EXPECT_EQ(jint(dlr, "message_state"), 2) << dlr;
    EXPECT_EQ(jget(dlr, "receipted_message_id"), id) << dlr;
    EXPECT_NE(jget(dlr, "text").find("stat:DELIVRD"), std::string::npos) << dlr;
    EXPECT_EQ(jget(dlr, "source_addr"), "491701234") << dlr;
    EXPECT_EQ(jget(dlr, "destination_addr"), "4915100000001") << dlr;
}

// The id of the provider's answer is kept as the message's SCTS: a report
// injected later through "/bin/send" with that id ends the message, and the
// SMPP client hears of it. The HLR status here is none the answer can
// judge, so the message is still open when the report comes.
TEST_F(SyniverseEndToEnd, SctsMatchesAReportInjectedThroughBinSend) {
    REQUIRE_SMPP_PEER();
    up("77|Pending|syn77|491701235|49||msc1|240|01");
    const std::string id = submit_smpp("491701235");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(mock.wait_requests(1, 10000)) << sb->general_log();
    const size_t mark = cl->lines().size();
    // An id nobody was given matches nothing: were it to end the message,
    // the right id below would find nothing left to end.
    std::string miss =
        run("curl -s -S -m 10 -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(api_port) +
            "/bin/send?USERNAME=" + user + "&PASSWORD=" + password +
            "&MSGTYPE=5&SOURCEADDR=491701235&DESTADDR=4915100000001"
            "&DLRID=syn00&MESSAGESTATE=UNDELIVERABLE'");
    std::string hit =
        run("curl -s -S -m 10 -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(api_port) +
            "/bin/send?USERNAME=" + user + "&PASSWORD=" + password +
            "&MSGTYPE=5&SOURCEADDR=491701235&DESTADDR=4915100000001"
            "&DLRID=syn77&MESSAGESTATE=DELIVERED'");
    EXPECT_EQ(hit.substr(hit.size() - 3), "200") << hit << sb->general_log();
    std::string dlr;
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            for (size_t i = mark; i < cl->lines().size(); ++i) {
                const std::string l = cl->lines()[i];
                if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos &&
                    jint(l, "message_state") == 2)
                    dlr = l;
            }
            return !dlr.empty();
        },
        15000))
        << miss << "\n"
        << sb->general_log();
    EXPECT_EQ(jget(dlr, "receipted_message_id"), id) << dlr;
    EXPECT_NE(jget(dlr, "text").find("stat:DELIVRD"), std::string::npos) << dlr;
    // The id nobody was given ended nothing (the API answers it as any
    // other report).
    for (size_t i = mark; i < cl->lines().size(); ++i)
        EXPECT_NE(jint(cl->lines()[i], "message_state"), 5) << cl->lines()[i];
}

}  // namespace
