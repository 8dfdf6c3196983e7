// The sample configuration of examples/ with the tools and the HTTP API an
// operator tries first: vornd started on it (its ports moved through the
// environment), vornstat and vornsend on its QSP connector with nothing but
// a command line, and every curl command of the "HTTP API" section of
// docs/operating.md run as written against its HTTP connectors.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "clients_support.h"
#include "doc_examples.h"

namespace {

using clienttest::conn;
using clienttest::operator+;
using clienttest::port_open;
using vornd_test::read_file;
using vornd_test::write_file;

// The sample's own addresses, as the documents name them.
constexpr const char *DOC_HTTP = "127.0.0.1:2778";
constexpr const char *DOC_ADMIN = "127.0.0.1:2779";

class Sample : public ::testing::Test {
protected:
    vornd_test::Sandbox sb;
    int qsp = clienttest::free_port();
    int http = clienttest::free_port();
    int admin = clienttest::free_port();
    pid_t daemon = -1;

    void SetUp() override {
        const std::string examples = std::string(VORN_SOURCE_DIR) + "/examples";
        write_file(sb.dir() + "/server.cfg", read_file(examples + "/server.cfg"));
        write_file(sb.dir() + "/users", read_file(examples + "/users"));
        // The outgoing connector's centre is not there: messages wait in its
        // queue, which is all the answers here need.
        sb.env = {
            "VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:" + std::to_string(clienttest::free_port()),
            "VORN_CONNECTOR_smppout__ADDRESS=127.0.0.1:" + std::to_string(clienttest::free_port()),
            "VORN_CONNECTOR_qsp__ADDRESS=127.0.0.1:" + std::to_string(qsp),
            "VORN_CONNECTOR_http__ADDRESS=127.0.0.1:" + std::to_string(http),
            "VORN_CONNECTOR_admin__ADDRESS=127.0.0.1:" + std::to_string(admin)};
        daemon = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running(20000));
        ASSERT_TRUE(vornd_test::wait_until(
            [&] { return port_open(qsp) && port_open(http) && port_open(admin); }, 10000))
            << sb.general_log();
    }
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            if (sb.wait_exit(daemon, 20000) == -1) kill(daemon, SIGKILL);
        }
    }
    vornd_test::result_t tool(const char *path, const std::vector<std::string> &args) {
        return clienttest::run(path, args, {"VORNDIR=" + sb.dir()});
    }
};

TEST_F(Sample, StartsWithoutWarnings) {
    const std::string log = sb.general_log();
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(log.find("from the database"), std::string::npos) << log;
}

// A receipt record kept across a restart is loaded from the spool's store,
// and the log says so: the sample has no database.
TEST_F(Sample, RestartLoadsReceiptRecordsFromTheStore) {
    auto r = clienttest::run("/bin/sh",
                             {"-c", "curl -s 'http://127.0.0.1:" + std::to_string(http) +
                                        "/bin/send?USERNAME=demo&PASSWORD=demo-secret&"
                                        "DESTADDR=4912345&MESSAGE=hello&DLR=1'"},
                             {});
    ASSERT_NE(r.out.find("\n0\nOK\r\n"), std::string::npos) << r.out << r.err;
    auto stop = sb.run({"--stop"}, 30000);
    ASSERT_EQ(stop.status, 0) << stop.out;
    ASSERT_EQ(sb.wait_exit(daemon, 20000), 0);
    daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            return sb.general_log().find("loading DLRs from the DLR store") != std::string::npos;
        },
        10000))
        << sb.general_log();
    std::istringstream log(sb.general_log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("database") != std::string::npos) {
            EXPECT_NE(line.find("registered 0 database profiles"), std::string::npos) << line;
        }
    }
}

// The tools reach the sample with the command line alone (the sample's
// directory has no client.cfg) and leave the daemon's log alone.
TEST_F(Sample, ToolsWithoutClientCfg) {
    const std::string before = sb.general_log();
    auto r =
        tool(VORNSTAT_PATH, std::vector<std::string>{"--wide"} + conn(qsp, "demo", "demo-secret"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nqsp "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nhttp "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    r = tool(VORNSEND_PATH,
             conn(qsp, "ops", "ops-secret") + std::vector<std::string>{"4912345", "hello"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    r = tool(VORNSEND_PATH, conn(qsp, "demo", "wrong") + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Authentication failed.\n");
    const std::string after = sb.general_log();
    EXPECT_EQ(after.find("client_config_read"), std::string::npos) << after;
    EXPECT_EQ(after.find("do_send"), std::string::npos) << after;
}

TEST_F(Sample, HttpApiExamplesOfTheDocument) {
    const std::vector<docexamples::doc_example> examples = docexamples::examples_of("## HTTP API");
    ASSERT_GE(examples.size(), 5u) << "the HTTP API section lost its examples";
    for (const docexamples::doc_example &e : examples) {
        // On "http", or on "admin" (Basic login).
        std::string command =
            docexamples::replace_all(e.command, DOC_HTTP, "127.0.0.1:" + std::to_string(http));
        command =
            docexamples::replace_all(command, DOC_ADMIN, "127.0.0.1:" + std::to_string(admin));
        ASSERT_NE(command, e.command) << "names neither connector: " << e.command;
        auto r = clienttest::run("/bin/sh", {"-c", command}, {}, 20000);
        EXPECT_EQ(r.status, 0) << e.command << "\n" << r.err;
        std::string got;
        for (char c : r.out)
            if (c != '\r') got += c;
        if (got.empty() || got.back() != '\n') got += '\n';
        EXPECT_TRUE(docexamples::answer_matches(e.answer, got)) << e.command << "\ndocumented:\n"
                                                                << e.answer << "got:\n"
                                                                << got;
    }
}

}  // namespace
