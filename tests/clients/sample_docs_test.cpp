// The sections "Receipts for HTTP clients" and "Administrators" of
// docs/operating.md run as written against the sample of examples/ (its
// ports moved through the environment) with the README's test SMS centre:
// the application the document starts receives the receipt of a message
// submitted over HTTP, and every "$" command of the administrators' section
// (the administration paths as ops and demo, vornstat as both) answers what
// the document shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "clients_support.h"
#include "doc_examples.h"
#include "node_peer.h"

namespace {

using docexamples::replace_all;
using vornd_test::read_file;
using vornd_test::wait_until;
using vornd_test::write_file;

const char *const RECEIPTS = "## Receipts for HTTP clients";
const char *const ADMINISTRATORS = "## Administrators";

class SampleDocs : public ::testing::Test {
protected:
    vornd_test::Sandbox sb;
    int centre_port = clienttest::free_port();
    int qsp = clienttest::free_port();
    int http = clienttest::free_port();
    int admin = clienttest::free_port();
    int application = clienttest::free_port();
    std::unique_ptr<node_peer> centre;
    pid_t daemon = -1;
    pid_t receiver = -1;

    // The centre first (it answers and sends each receipt 0.5 s later), then
    // the daemon, whose outgoing sessions bind to it at start.
    void SetUp() override {
        if (!node_peer::available("smpp")) return;
        const std::string examples = std::string(VORN_SOURCE_DIR) + "/examples";
        write_file(sb.dir() + "/server.cfg", read_file(examples + "/server.cfg"));
        write_file(sb.dir() + "/users", read_file(examples + "/users"));
        sb.env = {
            "VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:" + std::to_string(clienttest::free_port()),
            "VORN_CONNECTOR_smppout__ADDRESS=127.0.0.1:" + std::to_string(centre_port),
            "VORN_CONNECTOR_qsp__ADDRESS=127.0.0.1:" + std::to_string(qsp),
            "VORN_CONNECTOR_http__ADDRESS=127.0.0.1:" + std::to_string(http),
            "VORN_CONNECTOR_admin__ADDRESS=127.0.0.1:" + std::to_string(admin),
            "VORN_CONNECTOR_dlrpush__ADDRESS=http://127.0.0.1:" + std::to_string(application) +
                "/receipt",
            // Receipts go out as soon as they are matched: a shorter test.
            "VORN_DLR_DELAY=0"};
        centre = std::make_unique<node_peer>(
            "smpp/relay.cjs",
            std::vector<std::string>{"sink", "--port", std::to_string(centre_port), "--receipts",
                                     "--receipt-delay", "500"});
        ASSERT_FALSE(centre->wait_for("listening", 10000).empty());
        daemon = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running(20000));
        ASSERT_TRUE(wait_until(
            [&] {
                return clienttest::port_open(qsp) && clienttest::port_open(http) &&
                       clienttest::port_open(admin);
            },
            10000))
            << sb.general_log();
        ASSERT_TRUE(wait_until([&] { return centre->count("\"ev\":\"bind\"") == 2; }, 10000));
    }
    void TearDown() override {
        if (receiver > 0) {
            kill(receiver, SIGTERM);
            waitpid(receiver, nullptr, 0);
        }
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            if (sb.wait_exit(daemon, 20000) == -1) kill(daemon, SIGKILL);
        }
        if (centre) centre->stop();
    }

    // A command of the document with the sample's addresses moved to the
    // test's and the tools named by their built paths.
    std::string local(std::string command) const {
        command = replace_all(command, "127.0.0.1:2777", "127.0.0.1:" + std::to_string(qsp));
        command = replace_all(command, "--port 2777", "--port " + std::to_string(qsp));
        command = replace_all(command, "127.0.0.1:2778", "127.0.0.1:" + std::to_string(http));
        command = replace_all(command, "127.0.0.1:2779", "127.0.0.1:" + std::to_string(admin));
        command =
            replace_all(command, "127.0.0.1:2780", "127.0.0.1:" + std::to_string(application));
        command =
            replace_all(command, "listen(2780,", "listen(" + std::to_string(application) + ",");
        if (command.rfind("vornstat ", 0) == 0) command = VORNSTAT_PATH + command.substr(8);
        return command;
    }

    // Runs a command of the document; its output without CRs, ending in a
    // line feed.
    std::string shell(const std::string &command, int *status) {
        auto r = clienttest::run("/bin/sh", {"-c", local(command)}, {}, 20000);
        *status = r.status;
        std::string got;
        for (char c : r.out)
            if (c != '\r') got += c;
        if (got.empty() || got.back() != '\n') got += '\n';
        return got;
    }

    // Starts the document's application in the background, its output into
    // a file of the sandbox.
    std::string start_application(const std::string &command) {
        const std::string out = sb.dir() + "/application.out";
        const std::string line = "exec " + local(command) + " > " + out + " 2>&1";
        receiver = fork();
        if (receiver == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        EXPECT_TRUE(wait_until([&] { return clienttest::port_open(application); }, 10000))
            << read_file(out);
        return out;
    }
};

TEST_F(SampleDocs, ReceiptIsPostedToTheApplication) {
    REQUIRE_PEER();
    std::string shown;
    for (const std::string &l : docexamples::indented_lines_of(RECEIPTS))
        if (l.rfind("POST /receipt ", 0) == 0) shown = l;
    ASSERT_FALSE(shown.empty()) << "the section lost the receipt it shows";
    // The application first, then the message.
    const auto examples = docexamples::examples_of(RECEIPTS);
    ASSERT_EQ(examples.size(), 2u);
    ASSERT_EQ(examples[0].command.rfind("node -e ", 0), 0u) << "the section lost its application";
    const std::string out = start_application(examples[0].command);

    int status = -1;
    std::string got = shell(examples[1].command, &status);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(docexamples::answer_matches(examples[1].answer, got)) << got;
    const std::string id = got.substr(0, got.find('\n'));

    // The receipt of that message, as the document shows it.
    const std::string origid = "&ORIGID=" + id + "&";
    ASSERT_TRUE(wait_until([&] { return read_file(out).find(origid) != std::string::npos; }, 15000))
        << read_file(out) << read_file(sb.dir() + "/log/connector.dlrpush");
    const std::string posted = read_file(out);
    EXPECT_EQ(posted.rfind("POST /receipt ID=", 0), 0u) << posted;
    for (const char *field : {"&DESTADDR=4912345&", "&MSGTYPE=5&", "&STATUS=1&", "stat%3ADELIVRD"})
        EXPECT_NE(posted.find(field), std::string::npos) << field << "\n" << posted;

    // A message that names its own URL gets its receipt there.
    got = shell(
        "curl -s 'http://127.0.0.1:2778/bin/send?USERNAME=demo&PASSWORD=demo-secret&"
        "DESTADDR=4912345&MESSAGE=hello&DLRADDRESS=http://127.0.0.1:2780/mine'",
        &status);
    const std::string id2 = got.substr(0, got.find('\n'));
    ASSERT_NE(got.find("\n0\nOK\n"), std::string::npos) << got;
    ASSERT_TRUE(wait_until(
        [&] { return read_file(out).find("&ORIGID=" + id2 + "&") != std::string::npos; }, 15000))
        << read_file(out);
    const std::string mine = read_file(out).substr(posted.size());
    EXPECT_EQ(mine.rfind("POST /mine ", 0), 0u) << mine;
    EXPECT_NE(mine.find("&DLRADDRESS=http%3A%2F%2F127%2E0%2E0%2E1%3A"), std::string::npos) << mine;
    // Nothing waits in the HTTP connector's queue.
    got = shell("curl -s -u ops:ops-secret http://127.0.0.1:2779/admin/queue/http", &status);
    EXPECT_NE(got.find("\"queuesize\": 0 }"), std::string::npos) << got;
}

TEST_F(SampleDocs, AdministratorExamples) {
    REQUIRE_PEER();
    const auto examples = docexamples::examples_of(ADMINISTRATORS);
    ASSERT_GE(examples.size(), 6u) << "the section lost its examples";
    bool ops_vornstat = false;
    for (const auto &e : examples) {
        int status = -1;
        const std::string got = shell(e.command, &status);
        EXPECT_EQ(status, 0) << e.command;
        EXPECT_TRUE(docexamples::answer_matches(e.answer, got)) << e.command << "\ndocumented:\n"
                                                                << e.answer << "got:\n"
                                                                << got;
        if (e.command.find("vornstat") == 0 && e.command.find("ops") != std::string::npos) {
            ops_vornstat = true;
            // The connector list follows the line.
            EXPECT_NE(got.find("\nsmppout "), std::string::npos) << got;
        }
    }
    EXPECT_TRUE(ops_vornstat);
}

}  // namespace
