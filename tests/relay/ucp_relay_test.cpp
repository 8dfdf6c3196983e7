// Our UCP client against our UCP server inside one vornd: an npm smpp client
// submits to "in", which routes to "ucpout"; ucpout submits with operation
// 51 to "ucpin" on 127.0.0.1; ucpin routes to "out", whose SMS centre (the
// npm sink) sends a receipt. The report travels back: out to ucpin, as
// operation 53 to ucpout, which matches it by the SCTS of its ACK and
// routes it to "in" and the npm client. And against a scripted UCP or
// CIMD2 centre: a receipt that overtakes the answer bringing its id, and a
// stop while a window's answers are still out.
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "scripted_centre.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::jint;

class UcpRelay : public relaytest::RelayFixture {
protected:
    int ucp_port = free_port();
    void configure_chain() {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        vornd_test::write_file(sb->dir() + "/ucpusers", "vorn ucppw\n");
        const std::string ucp = "127.0.0.1:" + std::to_string(ucp_port);
        sb->write_config(
            "LOGLEVEL=INFO\n"
            "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=ucpout\n>\n"
            "CONNECTOR ucpout <\nTYPE=OUTGOING\nPROTOCOL=UCP\nADDRESS=" +
            ucp +
            "\nUSERNAME=vorn\nPASSWORD=ucppw\nINSTANCES=1\nRETRYTIME=1\n>\n"
            "CONNECTOR ucpin <\nTYPE=INCOMING\nPROTOCOL=UCP\nADDRESS=" +
            ucp +
            "\nUSERS=ucpusers\nINSTANCES=2\nROUTE=out\n>\n"
            "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
    }
};

TEST_F(UcpRelay, MessageAndItsReportCrossBothUcpSides) {
    REQUIRE_SMPP_PEER();
    configure_chain();
    start_sink({"--receipts"});
    start_daemon();
    auto cl = client();
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
        "\"destination_addr\":\"4917200000002\",\"short_message\":\"over ucp\","
        "\"registered_delivery\":1}}");
    std::string answer = cl->wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
    const std::string gateway_id = jget(answer, "message_id");
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty()) << sb->general_log();
    EXPECT_EQ(jget(at, "text"), "over ucp");
    EXPECT_EQ(jget(at, "source_addr"), "4915100000001");
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
    // The UCP hop asked for a report, so "out" asked the sink for one.
    EXPECT_NE(jint(at, "registered_delivery") & 1, 0) << at;
    std::string dlr = cl->wait_for("\"ev\":\"deliver_sm\"", 20000);
    ASSERT_FALSE(dlr.empty()) << sb->general_log();
    EXPECT_EQ(jint(dlr, "esm_class"), 0x04) << dlr;
    EXPECT_EQ(jget(dlr, "receipted_message_id"), gateway_id) << dlr;
    EXPECT_NE(jget(dlr, "text").find("stat:DELIVRD"), std::string::npos) << dlr;
}

// A centre whose receipt overtakes its answer to the submit (the answer
// brings the id the receipt is matched by): over UCP and CIMD2, whose
// drivers answer a receipt at once, the receipt is refused with the error
// that makes the centre send it again while its message waits for that
// id, and matched when sent again after the answer.
struct centre_case_t {
    relaytest::scripted_centre::protocol_t protocol;
    long refusal;
};
void PrintTo(const centre_case_t &c, std::ostream *os) {
    *os << relaytest::scripted_centre::name(c.protocol);
}

class CentreRelay : public relaytest::RelayFixture,
                    public ::testing::WithParamInterface<centre_case_t> {};

TEST_P(CentreRelay, ReceiptBeforeTheSubmitAnswerIsRefusedAndMatchedWhenSentAgain) {
    REQUIRE_SMPP_PEER();
    relaytest::scripted_centre centre(GetParam().protocol);
    const long refusal = GetParam().refusal;
    out_protocol = centre.protocol();
    sink_port = centre.port();
    configure("", "STATIC=1\n", "DLR_DELAY=0\n");
    start_daemon();
    auto cl = client();
    centre.hold_answers(true);
    cl->send(
        "{\"cmd\":\"submit\",\"ref\":1,\"pdu\":{\"source_addr\":\"4915100000001\","
        "\"destination_addr\":\"4917200000002\",\"short_message\":\"early\","
        "\"registered_delivery\":1}}");
    const std::string answer = cl->wait_for("\"ref\":1,", 10000);
    ASSERT_EQ(jint(answer, "command_status"), 0) << answer;
    const std::vector<std::string> ids = centre.wait_ids(1, 15000);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(centre.report(ids[0], "4915100000001", "4917200000002"), refusal);
    centre.answer_held();
    // Sent again until taken, as a centre does: refused only while the
    // answer is still on its way.
    long result = -1;
    vornd_test::wait_until(
        [&] {
            result = centre.report(ids[0], "4915100000001", "4917200000002");
            EXPECT_TRUE(result == 0 || result == refusal) << result;
            return result != refusal;
        },
        10000);
    EXPECT_EQ(result, 0);
    const std::string dlr = cl->wait_for("\"ev\":\"deliver_sm\"", 15000);
    ASSERT_FALSE(dlr.empty()) << sb->general_log();
    EXPECT_EQ(jget(dlr, "receipted_message_id"), jget(answer, "message_id")) << dlr;
    cl->stop();
}

// A stop while the centre's answers to a window are still out, under the
// state machine: the session takes nothing more, writes nothing more (the
// message it had taken for the window without room goes back to the queue
// untried) and logs out only once the answers came, within the stop's
// wait; after the next start the centre receives what stayed queued or
// went back, once, and nothing of the window again.
TEST_P(CentreRelay, StopUnderTheStateMachineAwaitsTheWindowsAnswers) {
    REQUIRE_SMPP_PEER();
    relaytest::scripted_centre centre(GetParam().protocol);
    out_protocol = centre.protocol();
    sink_port = centre.port();
    configure("", "CSM=1\nWINDOWSIZE=2\n");
    start_daemon();
    auto cl = client();
    centre.hold_answers(true);
    constexpr size_t N = 5;
    for (size_t i = 0; i < N; i++)
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(i) +
                 ",\"pdu\":{\"destination_addr\":\"4917200000002\",\"short_message\":\"w" +
                 std::to_string(i) + "\"}}");
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return cl->count("\"ev\":\"submit_sm_resp\"") == N; }, 10000));
    ASSERT_EQ(centre.wait_ids(2, 15000).size(), 2u);
    kill(daemon, SIGTERM);
    // The client's unbind: the stop has begun, and reaches the outgoing
    // session in the same pass.
    ASSERT_FALSE(cl->wait_for("\"ev\":\"unbind\"", 10000).empty());
    usleep(100 * 1000);
    // Within the stop's wait: the answers make room, which nothing fills.
    centre.hold_answers(false);
    centre.answer_held();
    EXPECT_GE(sb->wait_exit(daemon, 20000), 0);
    daemon = -1;
    EXPECT_EQ(centre.ids().size(), 2u) << "written after the stop began";
    start_daemon();
    EXPECT_TRUE(vornd_test::wait_until([&] { return centre.ids().size() >= N; }, 20000));
    stop_daemon();
    EXPECT_EQ(centre.ids().size(), N) << "the answered window went out again";
    cl->stop();
}

// A bounce of the outgoing connector while the centre's answers to a window
// are still out, under the state machine: the session writes nothing more
// and logs out only once they came; it then binds again and sends the
// rest, and nothing of the window goes out twice.
TEST_P(CentreRelay, BounceUnderTheStateMachineAwaitsTheWindowsAnswers) {
    REQUIRE_SMPP_PEER();
    relaytest::scripted_centre centre(GetParam().protocol);
    out_protocol = centre.protocol();
    sink_port = centre.port();
    const int admin_port = free_port();
    configure("", "CSM=1\nWINDOWSIZE=3\n",
              "CONNECTOR admin <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                  std::to_string(admin_port) + "\nUSERS=users\nXAUTH=BASIC\nINSTANCES=2\n>\n");
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\nops opspw ADMIN\n");
    start_daemon();
    auto cl = client();
    centre.hold_answers(true);
    constexpr size_t N = 4;
    auto submit = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(i) +
                     ",\"pdu\":{\"destination_addr\":\"4917200000002\",\"short_message\":\"b" +
                     std::to_string(i) + "\"}}");
        ASSERT_TRUE(vornd_test::wait_until(
            [&] { return cl->count("\"ev\":\"submit_sm_resp\"") == to; }, 10000));
    };
    // Two at the centre, unanswered, with room left in the window.
    submit(0, 2);
    ASSERT_EQ(centre.wait_ids(2, 15000).size(), 2u);
    EXPECT_EQ(vornd_test::output_of("curl -s -S -m 20 -u ops:opspw 'http://127.0.0.1:" +
                                    std::to_string(admin_port) + "/admin/connector/out/bounce'"),
              "{}");
    submit(2, N);
    // Cut with its window unanswered, the session would bind again and
    // write the window anew; bounced, it takes nothing more.
    EXPECT_FALSE(vornd_test::wait_until([&] { return centre.ids().size() > 2; }, 1500))
        << "written while the window was unanswered";
    centre.hold_answers(false);
    centre.answer_held();
    EXPECT_TRUE(vornd_test::wait_until([&] { return centre.ids().size() >= N; }, 20000));
    stop_daemon();
    EXPECT_EQ(centre.ids().size(), N) << "the window went out again";
    cl->stop();
}

INSTANTIATE_TEST_SUITE_P(Protocols, CentreRelay,
                         ::testing::Values(centre_case_t{relaytest::scripted_centre::UCP, 104},
                                           centre_case_t{relaytest::scripted_centre::CIMD2, 9}),
                         [](const auto &info) {
                             return std::string(
                                 relaytest::scripted_centre::name(info.param.protocol));
                         });

}  // namespace
