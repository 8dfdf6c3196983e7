// Every "$ command" of README.md, docs/operating.md and docs/vornlfa.md is
// accounted for: run word for word by a test here or by the tests of the
// sample's sections (sample_test.cpp, sample_docs_test.cpp), or named with
// the reason it cannot run on a test machine. A test here runs the commands
// accounted to it in the order of their document, through /bin/sh, against
// the sample of examples/: only what a test machine must keep to itself is
// moved (the sample's ports, the build directory, /etc paths, the private
// MariaDB server, logrotate's state file), and the PATH is the one the
// README's `export PATH=...` line gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clients_support.h"
#include "doc_examples.h"
#include "mariadb_fixture.h"
#include "node_peer.h"

VORN_MARIADB_ENVIRONMENT();

namespace {

using docexamples::doc_example;
using docexamples::replace_all;
using vornd_test::read_file;
using vornd_test::wait_until;
using vornd_test::write_file;

const char *const DOCUMENTS[] = {"README.md", "docs/operating.md", "docs/vornlfa.md"};

// Where a command of the documents runs: the test named, or nowhere (why).
struct account {
    const char *document;
    const char *section;  // null: any
    const char *prefix;   // the command starts with it
    const char *test;     // "Suite.Test" that runs it, or null
    const char *why;      // for a command no test runs
};

const char *const ADMIN_TESTS =
    "SampleDocs.AdministratorExamples runs every command of \"Administrators\"";

const account ACCOUNTS[] = {
    {"README.md", nullptr, "bash scripts/run.sh", nullptr,
     "installs packages, builds and runs vornd until it is stopped: run_script_test.sh runs it "
     "with those steps stubbed, and the tests here start vornd --fg as it does"},
    {"README.md", nullptr, "bash scripts/test.sh", nullptr, "it runs this test suite"},
    {"README.md", nullptr, "export PATH=", "DocsCommands.ReadmeFirstMessageAndStop", nullptr},
    {"README.md", nullptr, "node tests/peers/smpp/relay.cjs sink",
     "DocsCommands.ReadmeFirstMessageAndStop", nullptr},
    {"README.md", nullptr, "node tests/peers/smpp/relay.cjs client",
     "DocsCommands.ReadmeFirstMessageAndStop", nullptr},
    {"README.md", nullptr, "VORNDIR=$PWD/examples build/release/src/daemon/vornd --stop",
     "DocsCommands.ReadmeFirstMessageAndStop", nullptr},
    {"README.md", nullptr, "for f in sql/*.sql", "DocsCommands.MariadbAndSeveralGateways", nullptr},
    {"docs/operating.md", "## Log rotation", "", "DocsCommands.LogRotation", nullptr},
    {"docs/operating.md", "## Running as a service", "cat > /etc/systemd/system/vorn.service",
     "DocsCommands.ServiceUnit", nullptr},
    {"docs/operating.md", "## Running as a service", "systemctl ", nullptr,
     "a test machine runs no systemd: DocsCommands.ServiceUnit checks the unit with "
     "systemd-analyze and runs its commands as systemd would"},
    {"docs/operating.md", "## MariaDB and several gateways", "",
     "DocsCommands.MariadbAndSeveralGateways", nullptr},
    {"docs/operating.md", "## HTTP API", "curl ", "Sample.HttpApiExamplesOfTheDocument", nullptr},
    {"docs/operating.md", "## Receipts for HTTP clients", "",
     "SampleDocs.ReceiptIsPostedToTheApplication", nullptr},
    {"docs/operating.md", "## Administrators", "", "SampleDocs.AdministratorExamples", nullptr},
    {"docs/operating.md", "## The client tools", "", "DocsCommands.ClientTools", nullptr},
    {"docs/operating.md", "## Stopping, refreshing and reloading", "vornsend ",
     "DocsCommands.CutBatch", nullptr},
    {"docs/operating.md", "## Stopping, refreshing and reloading", "grep -c ",
     "DocsCommands.CutBatch", nullptr},
    {"docs/operating.md", "## Stopping, refreshing and reloading", "tail -n ",
     "DocsCommands.CutBatch", nullptr},
    {"docs/operating.md", "## Stopping, refreshing and reloading", "vornd --reload",
     "DocsCommands.FailedReloads", nullptr},
    {"docs/vornlfa.md", "## Plots", "VORN_CONNECTOR_smppout__PDULOG=1 bash scripts/run.sh", nullptr,
     "installs packages, builds and runs vornd until it is stopped: "
     "DocsCommands.VornlfaPlots starts vornd --fg with the same variable"},
    {"docs/vornlfa.md", "## Plots", "", "DocsCommands.VornlfaPlots", nullptr},
};

// Commands whose documents give an exit status other than 0.
const std::pair<const char *, int> DOCUMENTED_STATUS[] = {
    {"vornd --initdbconfig", 1},
    {"vornsend --host 127.0.0.1 --port 2777 --username alice --password wrong 4912345 \"hello\"",
     5},
};

int documented_status(const doc_example &e) {
    for (const auto &[command, status] : DOCUMENTED_STATUS)
        if (e.command == command) return status;
    return 0;
}

// The account of a command; the first that fits.
const account *account_of(const doc_example &e) {
    for (const account &a : ACCOUNTS) {
        if (e.document != a.document) continue;
        if (a.section != nullptr && e.section != a.section) continue;
        if (e.command.rfind(a.prefix, 0) == 0) return &a;
    }
    return nullptr;
}

std::vector<doc_example> every_command() {
    std::vector<doc_example> all;
    for (const char *d : DOCUMENTS)
        for (doc_example &e : docexamples::commands_of(d)) all.push_back(std::move(e));
    return all;
}

// The commands a test runs, in the order of their documents.
std::vector<doc_example> commands_for(const std::string &test) {
    std::vector<doc_example> out;
    for (doc_example &e : every_command()) {
        const account *a = account_of(e);
        if (a != nullptr && a->test != nullptr && test == a->test) out.push_back(std::move(e));
    }
    return out;
}

std::string where(const doc_example &e) {
    return e.document + ":" + std::to_string(e.line) + ": " + e.command;
}

// Programs a document might run, to find commands written outside "$" lines.
bool looks_like_a_command(const std::string &line) {
    static const char *const programs[] = {
        "$ ",         "vornd ",     "vornsend ", "vornstat ", "vornlfa ", "hopfind ",
        "curl ",      "node ",      "awk ",      "gnuplot ",  "bash ",    "mariadb ",
        "systemctl ", "logrotate ", "cat ",      "for ",      "VORNDIR=", "VORN_"};
    // A synopsis ("vornlfa [-c connector]...") is no command.
    if (line.find(" [") != std::string::npos) return false;
    for (const char *p : programs)
        if (line.rfind(p, 0) == 0) return true;
    return false;
}

// Digits, with a decimal point or not. (No std::regex: it draws false
// warnings of GCC 12.)
bool is_number(const std::string &w) {
    return !w.empty() && w.find_first_not_of("0123456789.") == std::string::npos &&
           isdigit(static_cast<unsigned char>(w[0]));
}

// Whether text has the shape of pattern, where '9' stands for a digit.
bool shaped(const std::string &text, const std::string &pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); i++)
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i])
            return false;
    return true;
}

TEST(DocsAccounts, EveryCommandIsAccountedFor) {
    const auto all = every_command();
    EXPECT_GE(all.size(), 40u) << "the documents lost their commands";
    std::map<const account *, int> used;
    for (const doc_example &e : all) {
        const account *a = account_of(e);
        EXPECT_NE(a, nullptr) << "no test runs, and nothing says why not: " << where(e);
        if (a != nullptr) used[a]++;
    }
    for (const account &a : ACCOUNTS)
        EXPECT_GT(used[&a], 0) << "accounts for no command: " << a.document << " " << a.prefix;
    // A command shown in an indented block would escape the accounting.
    for (const char *d : DOCUMENTS) {
        std::istringstream in(read_file(std::string(VORN_SOURCE_DIR) + "/" + d));
        int lineno = 0;
        bool block = false;
        for (std::string line; std::getline(in, line);) {
            lineno++;
            if (line.rfind("```", 0) == 0) block = !block;
            if (block || line.rfind("    ", 0) != 0) continue;
            const std::string text = line.substr(line.find_first_not_of(' '));
            EXPECT_FALSE(looks_like_a_command(text))
                << d << ":" << lineno << ": a command outside a \"$\" line: " << text;
        }
    }
}

// The sample of examples/ in a sandbox, its ports moved, and what the
// documents' commands need around it.
class DocsCommands : public ::testing::Test {
protected:
    vornd_test::Sandbox sb;
    std::string scratch;
    // The sample's ports (as the documents name them) and the test's.
    std::map<int, int> ports;
    std::string path;  // what the README's `export PATH=...` line gives
    std::unique_ptr<node_peer> centre;
    std::vector<pid_t> background;
    pid_t daemon = -1;
    // (from, to) replacements applied to every command, in order.
    std::vector<std::pair<std::string, std::string>> moved;
    // Environment of the commands beyond PATH ("NAME=value").
    std::vector<std::string> env;
    std::string cwd = VORN_SOURCE_DIR;

    void SetUp() override {
        char tmpl[] = "/tmp/vorn-docs-XXXXXX";
        scratch = mkdtemp(tmpl);
        const std::string examples = std::string(VORN_SOURCE_DIR) + "/examples";
        write_file(sb.dir() + "/server.cfg", read_file(examples + "/server.cfg"));
        write_file(sb.dir() + "/users", read_file(examples + "/users"));
        for (int p = 2775; p <= 2780; p++) ports[p] = clienttest::free_port();
        sb.env = {"VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:" + port(2775),
                  "VORN_CONNECTOR_smppout__ADDRESS=127.0.0.1:" + port(2776),
                  "VORN_CONNECTOR_qsp__ADDRESS=127.0.0.1:" + port(2777),
                  "VORN_CONNECTOR_http__ADDRESS=127.0.0.1:" + port(2778),
                  "VORN_CONNECTOR_admin__ADDRESS=127.0.0.1:" + port(2779),
                  "VORN_CONNECTOR_dlrpush__ADDRESS=http://127.0.0.1:" + port(2780) + "/receipt",
                  // Receipts go out as soon as they are matched.
                  "VORN_DLR_DELAY=0"};
        moved = {{"$PWD/build/release", VORN_BINARY_DIR},
                 {"build/release", VORN_BINARY_DIR},
                 {"$PWD/examples", sb.dir()},
                 {"/etc/vorn/", sb.dir() + "/"},
                 {"/usr/local/sbin/vornd", std::string(VORN_BINARY_DIR) + "/src/daemon/vornd"}};
        for (const auto &[doc, test] : ports) {
            moved.emplace_back("127.0.0.1:" + std::to_string(doc),
                               "127.0.0.1:" + std::to_string(test));
            moved.emplace_back("--port " + std::to_string(doc), "--port " + std::to_string(test));
        }
        // The test's control key: a controller never reaches a daemon of the
        // machine's own.
        env = {"VORNDIR=" + sb.dir(), "VORN_SHMKEY=" + sb.key_text(), "HOME=" + scratch};
        path = readme_path();
    }
    void TearDown() override {
        for (pid_t p : background) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        stop_daemon();
        if (centre) centre->stop();
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }

    std::string port(int doc) { return std::to_string(ports.at(doc)); }

    // PATH as the README's line makes it, with the test's build directory.
    std::string readme_path() {
        for (const doc_example &e : docexamples::commands_of("README.md"))
            if (e.command.rfind("export PATH=", 0) == 0) {
                auto r =
                    clienttest::run("/bin/sh", {"-c", local(e.command) + "; printf %s \"$PATH\""},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 10000);
                return r.out;
            }
        ADD_FAILURE() << "the README lost its PATH line";
        return "/usr/bin:/bin";
    }

    std::string local(std::string command) const {
        for (const auto &[from, to] : moved) command = replace_all(command, from, to);
        return command;
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> e = env;
        e.push_back("PATH=" + path);
        return e;
    }

    // Runs a command of a document; its output without CRs, ending in a line
    // feed when it printed anything.
    vornd_test::result_t shell(const std::string &command, int timeout_ms = 60000) {
        auto r = clienttest::run("/bin/sh", {"-c", "cd '" + cwd + "' && " + local(command)},
                                 environment(), timeout_ms);
        r.out = replace_all(r.out, "\r", "");
        if (!r.out.empty() && r.out.back() != '\n') r.out += '\n';
        return r;
    }

    // Runs it and checks its status (0 unless the document says otherwise)
    // and its documented answer, if any.
    std::string run_documented(const doc_example &e) {
        auto r = shell(e.command);
        EXPECT_EQ(r.status, documented_status(e)) << where(e) << "\n" << r.out << r.err;
        if (!e.answer.empty()) {
            EXPECT_TRUE(docexamples::answer_matches(e.answer, r.out))
                << where(e) << "\ndocumented:\n"
                << e.answer << "got:\n"
                << r.out << r.err;
        }
        return r.out;
    }

    // Starts a command that runs until it is stopped, its input /dev/null and
    // its output into a file of the scratch directory: standard error too,
    // unless it is to be told apart (then into "<name>.err").
    std::string start_background(const std::string &command, const std::string &name,
                                 bool error_apart = false) {
        const std::string out = scratch + "/" + name + ".out";
        const std::string err = error_apart ? scratch + "/" + name + ".err" : std::string("&1");
        const std::string line =
            "cd '" + cwd + "' && exec " + local(command) + " > " + out + " 2>" + err;
        std::vector<std::string> e = environment();
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> envp;
            for (auto &x : e) envp.push_back(x.data());
            envp.push_back(nullptr);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            execle("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr), envp.data());
            _exit(127);
        }
        background.push_back(pid);
        return out;
    }

    void start_daemon() {
        daemon = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running(20000));
        ASSERT_TRUE(wait_until(
            [&] {
                return clienttest::port_open(ports[2775]) && clienttest::port_open(ports[2777]) &&
                       clienttest::port_open(ports[2778]) && clienttest::port_open(ports[2779]);
            },
            10000))
            << sb.general_log();
    }
    void stop_daemon() {
        if (daemon <= 0) return;
        kill(daemon, SIGTERM);
        if (sb.wait_exit(daemon, 20000) == -1) kill(daemon, SIGKILL);
        daemon = -1;
    }

    // The README's test SMS centre (receipts 0.5 s after each message), then
    // the daemon, whose outgoing sessions bind to it at start.
    void start_sample_with_centre() {
        if (!node_peer::available("smpp")) return;
        centre = std::make_unique<node_peer>(
            "smpp/relay.cjs", std::vector<std::string>{"sink", "--port", port(2776), "--receipts",
                                                       "--receipt-delay", "500"});
        ASSERT_FALSE(centre->wait_for("listening", 10000).empty());
        start_daemon();
        ASSERT_TRUE(wait_until([&] { return centre->count("\"ev\":\"bind\"") == 2; }, 10000));
    }
};

// The README's first message: the centre from its command (its input
// /dev/null, so it runs until a signal), the client's message and receipt,
// and the stop from the top directory.
TEST_F(DocsCommands, ReadmeFirstMessageAndStop) {
    REQUIRE_PEER();
    start_daemon();
    const auto commands = commands_for("DocsCommands.ReadmeFirstMessageAndStop");
    ASSERT_EQ(commands.size(), 4u);
    std::string centre_out;
    for (const doc_example &e : commands) {
        if (e.command.rfind("export PATH=", 0) == 0) {
            // Taken by every test (readme_path): the tools must be there.
            for (const char *tool : {"vornd", "vornsend", "vornstat", "vornlfa", "hopfind"}) {
                auto r = shell(std::string("command -v ") + tool);
                EXPECT_EQ(r.status, 0) << tool << " is not on the README's PATH: " << path;
            }
        } else if (e.command.find(" sink ") != std::string::npos) {
            centre_out = start_background(e.command, "centre");
            EXPECT_TRUE(wait_until(
                [&] {
                    const std::string o = read_file(centre_out);
                    return o.find("\"ev\":\"bind\"") != o.rfind("\"ev\":\"bind\"");
                },
                15000))
                << "the sample's two sessions did not bind within 15 s: " << read_file(centre_out);
        } else if (e.command.find(" client ") != std::string::npos) {
            auto r = shell(e.command, 70000);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("\"ev\":\"submit_sm_resp\""), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("stat:DELIVRD"), std::string::npos) << r.out;
        } else {
            auto r = shell(e.command);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Server stopped."), std::string::npos) << r.out;
            EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
            daemon = -1;
        }
    }
    // A centre whose input is /dev/null runs on until a signal.
    ASSERT_FALSE(background.empty());
    EXPECT_EQ(waitpid(background[0], nullptr, WNOHANG), 0) << read_file(centre_out);
}

// The processes whose environment holds VORNDIR=dir: a detached daemon of
// that directory.
std::vector<pid_t> daemons_of(const std::string &dir) {
    std::vector<pid_t> out;
    const std::string entry = "VORNDIR=" + dir;
    std::error_code ec;
    for (const auto &p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = p.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environ = read_file(p.path() / "environ");
        size_t at = 0;
        for (size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1)
            if (environ.compare(at, end - at, entry) == 0) out.push_back(std::stoi(name));
    }
    return out;
}

// The words of a vornstat table line.
std::vector<std::string> words(const std::string &line) {
    return vornd_test::words(line);
}

// A connectors report as the document shows it: every line and word the
// same, but the columns that count traffic (USED and the three averages),
// which only need to be numbers.
void expect_report_like(const std::string &doc, const std::string &got) {
    std::istringstream d(doc), g(got);
    std::string dl, gl;
    int lineno = 0;
    while (std::getline(d, dl)) {
        lineno++;
        ASSERT_TRUE(static_cast<bool>(std::getline(g, gl))) << "ends before:\n"
                                                            << dl << "\n"
                                                            << got;
        if (lineno <= 2) {
            EXPECT_EQ(gl, dl);
            continue;
        }
        auto dw = words(dl), gw = words(gl);
        ASSERT_EQ(gw.size(), dw.size()) << gl;
        for (size_t i = 0; i < dw.size(); i++) {
            if (i == 5 || i >= 8) {
                EXPECT_TRUE(is_number(gw[i])) << gl;
            } else {
                EXPECT_EQ(gw[i], dw[i]) << "column " << i << " of\n" << gl;
            }
        }
    }
    EXPECT_FALSE(static_cast<bool>(std::getline(g, gl))) << "more lines than shown:\n" << got;
}

// The client tools on a sample that has sent nothing but the README's first
// message, whose receipt came back: the query names that message's id.
TEST_F(DocsCommands, ClientTools) {
    REQUIRE_PEER();
    start_sample_with_centre();
    bool first = false;
    for (const doc_example &e : docexamples::commands_of("README.md"))
        if (e.command.rfind("node tests/peers/smpp/relay.cjs client ", 0) == 0) {
            auto r = shell(e.command, 70000);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            ASSERT_NE(r.out.find("\"message_id\":\"1\""), std::string::npos) << r.out;
            ASSERT_NE(r.out.find("stat:DELIVRD"), std::string::npos) << r.out;
            first = true;
        }
    ASSERT_TRUE(first) << "the README lost its first message";
    cwd = scratch;
    const auto commands = commands_for("DocsCommands.ClientTools");
    ASSERT_GE(commands.size(), 6u);
    for (const doc_example &e : commands) {
        if (e.command.rfind("vornstat ", 0) == 0) {
            // The states shown are those of a sample at rest: the session
            // of the SMPP example may still be ending on the gateway's side.
            EXPECT_TRUE(wait_until(
                [&] {
                    const std::string o = shell(e.command).out;
                    const size_t at = o.find("\nsmppin ");
                    return at != std::string::npos &&
                           o.substr(at, o.find('\n', at + 1) - at).find(" IDLE ") !=
                               std::string::npos;
                },
                10000));
            auto r = shell(e.command);
            EXPECT_EQ(r.status, 0) << r.err;
            expect_report_like(e.answer, r.out);
            continue;
        }
        // The route log takes the receipt's state just after the receipt
        // went on to its client, so the query may come a moment early.
        if (e.command.find(" --query ") != std::string::npos) {
            EXPECT_TRUE(wait_until(
                [&] { return docexamples::answer_matches(e.answer, shell(e.command).out); }, 10000))
                << where(e);
        }
        const std::string got = run_documented(e);
        // A batch prints no ids, a message over SMPP without --waitdlr none.
        if (e.answer.empty()) {
            EXPECT_EQ(got, "") << where(e);
        }
    }
    // The README's message, the first example's, the batch's two lines and
    // the SMPP message reached the centre.
    EXPECT_TRUE(wait_until([&] { return centre->count("\"ev\":\"submit_sm\"") == 5; }, 10000));
}

// The connector group of "Connector groups" as the document writes it,
// beside the sample's smppout and an smppback of the test's own, each bound
// to a centre: the messages of qsp routed to the group go to the members by
// their weights in the order the document gives, and `vornstat --groups`
// prints the lines it shows.
TEST_F(DocsCommands, ConnectorGroupExample) {
    REQUIRE_PEER();
    const auto lines = docexamples::indented_lines_of("## Connector groups");
    // The section, then the report.
    std::string section, report;
    size_t at = 0;
    for (; at < lines.size() && section.find("\n>\n") == std::string::npos; at++)
        section += lines[at] + "\n";
    for (; at < lines.size(); at++) report += lines[at] + "\n";
    ASSERT_EQ(section.rfind("CONNECTORGROUP centres <\n", 0), 0u) << section;
    ASSERT_EQ(report.rfind("NAME ", 0), 0u) << report;
    const int back_port = clienttest::free_port();
    write_file(sb.dir() + "/server.cfg",
               read_file(sb.dir() + "/server.cfg") +
                   "CONNECTOR smppback <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                   std::to_string(back_port) +
                   "\nUSERNAME=gateway\nPASSWORD=centre-secret\nINSTANCES=1\nSTATIC=1\n"
                   "IDLETIMEOUT=0\n>\n" +
                   section);
    sb.env.push_back("VORN_CONNECTOR_qsp__ROUTE=centres");
    node_peer back("smpp/relay.cjs", {"sink", "--port", std::to_string(back_port)});
    ASSERT_FALSE(back.wait_for("listening", 10000).empty());
    start_sample_with_centre();
    ASSERT_TRUE(wait_until([&] { return back.count("\"ev\":\"bind\"") == 1; }, 10000));

    auto r = shell(
        "vornstat --host 127.0.0.1 --port 2777 --username ops --password ops-secret "
        "--groups");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report);

    const std::vector<std::string> order = {"smppout", "smppout", "smppback",
                                            "smppout", "smppout", "smppback"};
    for (size_t i = 0; i < order.size(); i++) {
        auto sent = clienttest::run(VORNSEND_PATH,
                                    {"--host", "127.0.0.1", "--port", port(2777), "--username",
                                     "demo", "--password", "demo-secret", "4912345", "group"},
                                    {});
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    }
    // One line a message in the group's log, once the daemon flushed it.
    const std::string log = sb.dir() + "/log/group.centres";
    std::vector<std::string> got;
    EXPECT_TRUE(wait_until(
        [&] {
            got.clear();
            std::istringstream in(read_file(log));
            for (std::string l; std::getline(in, l);)
                if (const size_t to = l.find(" to ");
                    l.find("Routing message ") != std::string::npos && to != std::string::npos)
                    got.push_back(l.substr(to + 4));
            return got.size() >= order.size();
        },
        10000))
        << read_file(log);
    EXPECT_EQ(got, order) << read_file(log);
    EXPECT_TRUE(wait_until(
        [&] {
            return centre->count("\"ev\":\"submit_sm\"") == 4 &&
                   back.count("\"ev\":\"submit_sm\"") == 2;
        },
        10000));
}

// The plots of docs/vornlfa.md from the PDU log of the sample's "smppout",
// and its awk on the report line the document shows.
TEST_F(DocsCommands, VornlfaPlots) {
    REQUIRE_PEER();
    sb.env.push_back("VORN_CONNECTOR_smppout__PDULOG=1");
    start_sample_with_centre();
    for (int i = 0; i < 3; i++) {
        auto r = clienttest::run(VORNSEND_PATH,
                                 {"--host", "127.0.0.1", "--port", port(2777), "--username", "demo",
                                  "--password", "demo-secret", "4912345", "plot me"},
                                 {});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ASSERT_TRUE(wait_until([&] { return centre->count("\"ev\":\"submit_sm\"") == 3; }, 10000));
    // The answers are in the PDU log once it was flushed (every second).
    const std::string pdulog = sb.dir() + "/log/pdu.smppout";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string t = read_file(pdulog);
            size_t n = 0;
            for (size_t at = t.find("(SUBMIT_SM_RESP)"); at != std::string::npos;
                 at = t.find("(SUBMIT_SM_RESP)", at + 1))
                n++;
            return n == 3;
        },
        10000))
        << read_file(pdulog);
    auto gnuplot = shell("command -v gnuplot");
    if (gnuplot.status != 0) GTEST_SKIP() << "gnuplot is not installed (scripts/packages.txt)";
    cwd = scratch;
    // No window here: gnuplot draws on the terminal, as the document says.
    env.push_back("GNUTERM=dumb");
    const auto commands = commands_for("DocsCommands.VornlfaPlots");
    ASSERT_EQ(commands.size(), 5u);
    std::string rt_awk;
    for (const doc_example &e : commands) {
        const std::string got = run_documented(e);
        if (e.command.rfind("gnuplot", 0) == 0) {
            EXPECT_EQ(got.find("no valid points"), std::string::npos) << got;
            EXPECT_NE(got.find("+"), std::string::npos) << "no plot:\n" << got;
        }
        if (e.command.find("session_update_pdu") != std::string::npos) rt_awk = e.command;
    }
    // Date, time, transaction number and round trip of every round trip.
    const std::string rt = read_file(scratch + "/rt.dat");
    std::istringstream in(rt);
    int rows = 0;
    for (std::string line; std::getline(in, line); rows++) {
        const auto w = words(line);
        EXPECT_TRUE(w.size() == 4 && shaped(w[0], "9999-99-99") && shaped(w[1], "99:99:99") &&
                    w[2].find_first_not_of("0123456789") == std::string::npos &&
                    w[3].find_first_not_of("0123456789") == std::string::npos)
            << line;
    }
    EXPECT_GE(rows, 3) << read_file(scratch + "/report.txt");
    EXPECT_FALSE(read_file(scratch + "/cdf.dat").empty()) << read_file(scratch + "/report.txt");

    // The line the document shows becomes the row it says.
    std::string shown;
    std::istringstream doc(read_file(std::string(VORN_SOURCE_DIR) + "/docs/vornlfa.md"));
    for (std::string line; std::getline(doc, line);)
        if (line.rfind("    session_update_pdu: at ", 0) == 0) shown = line.substr(4);
    ASSERT_FALSE(shown.empty());
    write_file(scratch + "/report.txt", shown + "\n");
    ASSERT_EQ(shell(rt_awk).status, 0);
    const std::string row_of_shown = read_file(scratch + "/rt.dat");
    EXPECT_EQ(row_of_shown, "2024-03-05 12:00:00 7 100\n");
    EXPECT_NE(read_file(std::string(VORN_SOURCE_DIR) + "/docs/vornlfa.md")
                  .find("becomes `" + row_of_shown.substr(0, row_of_shown.size() - 1) + "`"),
              std::string::npos);
}

// A QSP batch cut by a stop, counted and cut as the document says. The
// batch reaches vornsend through a pipe that holds back its last line until
// vornsend has ended, so the stop always comes before the batch's end,
// whatever the speed of the machine: mid-stream, or while the client pauses
// at the held line. Once vornsend has ended, batch.txt is the file of every
// line, as the operator has it.
TEST_F(DocsCommands, CutBatch) {
    start_daemon();
    cwd = scratch;
    moved.emplace_back("examples/log/", sb.dir() + "/log/");
    const auto commands = commands_for("DocsCommands.CutBatch");
    ASSERT_EQ(commands.size(), 3u);
    constexpr int LINES = 2000;
    std::vector<std::string> lines;
    std::string batch;
    for (int i = 1; i <= LINES; i++) {
        lines.push_back("49" + std::to_string(1000000 + i) + " line " + std::to_string(i));
        batch += lines.back() + "\n";
    }
    const std::string file = scratch + "/batch.txt";
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    // With vornsend gone, a write into the pipe fails with EPIPE, no signal.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    struct restore_t {
        struct sigaction *before;
        int fd = -1;
        ~restore_t() {
            if (fd >= 0) close(fd);
            sigaction(SIGPIPE, before, nullptr);
        }
    } feed{&before};
    const std::string head = batch.substr(0, batch.size() - lines.back().size() - 1);
    const std::string log = sb.dir() + "/log/connector.qsp";
    std::string sent_out, expected_rest;
    pid_t sender = -1;
    for (const doc_example &e : commands) {
        if (e.command.rfind("vornsend ", 0) == 0) {
            sent_out = start_background(e.command, "vornsend", true);
            sender = background.back();
            // The write end opens once vornsend has opened the read end.
            ASSERT_TRUE(wait_until(
                [&] { return (feed.fd = open(file.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000))
                << read_file(sent_out);
            size_t fed = 0;
            ASSERT_TRUE(wait_until(
                [&] {
                    const ssize_t n = write(feed.fd, head.data() + fed, head.size() - fed);
                    if (n > 0) fed += static_cast<size_t>(n);
                    return fed == head.size() || (n < 0 && errno != EAGAIN);
                },
                20000))
                << read_file(sent_out);
            // Taken lines are on the disk once the daemon flushed its log.
            ASSERT_TRUE(wait_until(
                [&] { return read_file(log).find(" 097:run-0917") != std::string::npos; }, 10000))
                << read_file(sent_out) << read_file(log);
            auto stop = shell("vornd --stop", 70000);
            EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
            EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
            daemon = -1;
            // The pipe's end: vornsend ends the batch, which no one answers.
            close(feed.fd);
            feed.fd = -1;
            int ws = 0;
            ASSERT_TRUE(wait_until([&] { return waitpid(sender, &ws, WNOHANG) == sender; }, 20000))
                << read_file(sent_out);
            std::erase(background, sender);
            EXPECT_EQ(vornd_test::decode_status(ws), 101) << read_file(sent_out);
            // The verdict, after the frame the stop cut short when the cut
            // came mid-stream, all on standard output.
            const std::string said = read_file(sent_out);
            EXPECT_EQ(read_file(scratch + "/vornsend.err"), "");
            EXPECT_NE(("\n" + said).find("\n" + e.answer), std::string::npos) << where(e) << "\n"
                                                                              << said;
            auto cut_line = [](const std::string &l) {
                const auto w = words(l);
                return w.size() == 12 && is_number(w[3]) && is_number(w[8].substr(1)) &&
                       l == "qsp_send_operation: frame of " + w[3] + " bytes not written whole " +
                                w[8] + " written), connection closed";
            };
            std::istringstream said_lines(said);
            for (std::string l; std::getline(said_lines, l);)
                EXPECT_TRUE(e.answer == l + "\n" || cut_line(l)) << said;
            ASSERT_EQ(unlink(file.c_str()), 0);
            write_file(file, batch);
        } else if (e.command.rfind("grep -c ", 0) == 0) {
            auto r = shell(e.command);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const int taken = std::stoi(r.out);
            EXPECT_GT(taken, 0);
            EXPECT_LT(taken, LINES);
            // The taken lines are the batch's first, in order.
            std::istringstream in(read_file(log));
            int at = 0;
            for (std::string l; std::getline(in, l);) {
                if (l.find(" 097:run-0917") == std::string::npos) continue;
                ASSERT_LT(at, LINES) << l;
                const std::string recipient = lines[at].substr(0, lines[at].find(' '));
                EXPECT_NE(l.find(" 008:" + recipient + " "), std::string::npos)
                    << "line " << at + 1 << ": " << l;
                at++;
            }
            EXPECT_EQ(at, taken);
            std::string rest;
            for (int i = taken; i < LINES; i++) rest += lines[i] + "\n";
            expected_rest = rest;
        } else {
            auto r = shell(e.command);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(read_file(scratch + "/rest.txt"), expected_rest);
        }
    }
}

// The failed reloads the document shows, each against the sample's running
// daemon after its edit of server.cfg: the `smppin` section changed to
// TYPE=OUTGOING, which the daemon refuses (exit 1, its lines on standard
// output), and a CONNECTORGROUP section without its CONNECTOR lines, which
// the controller refuses itself without asking the daemon (exit 3, its
// lines on standard error, where the document writes the configuration
// directory as <dir>). The daemon then takes the sample as it was.
TEST_F(DocsCommands, FailedReloads) {
    start_daemon();
    const auto commands = commands_for("DocsCommands.FailedReloads");
    const std::string cfg = sb.dir() + "/server.cfg";
    const std::string sample = read_file(cfg);
    std::string outgoing = sample;
    const std::string smppin = "CONNECTOR smppin <\nTYPE=INCOMING\n";
    const size_t at = outgoing.find(smppin);
    ASSERT_NE(at, std::string::npos);
    outgoing.replace(at, smppin.size(), "CONNECTOR smppin <\nTYPE=OUTGOING\n");
    const struct {
        std::string cfg;
        int status;
        bool on_stderr;  // the controller's own refusal
    } cases[] = {
        {outgoing, 1, false},
        {sample + "CONNECTORGROUP centres <\nTYPE=LB\n>\n", 3, true},
    };
    ASSERT_EQ(commands.size(), std::size(cases));
    for (size_t i = 0; i < commands.size(); i++) {
        const doc_example &e = commands[i];
        write_file(cfg, cases[i].cfg);
        auto r = shell(e.command);
        EXPECT_EQ(r.status, cases[i].status) << where(e) << "\n" << r.out << r.err;
        std::string got = cases[i].on_stderr ? r.err : r.out;
        if (cases[i].on_stderr) {
            EXPECT_EQ(r.out, "") << where(e);
        } else {
            EXPECT_EQ(r.err, "") << where(e);
            // The controller's dot for each second it waited, which the
            // document leaves out.
            const std::string waiting = "Waiting for refresh to complete...";
            const size_t dots = got.find(waiting);
            ASSERT_NE(dots, std::string::npos) << got;
            got.erase(dots + waiting.size(),
                      got.find_first_not_of('.', dots + waiting.size()) - dots - waiting.size());
        }
        got = replace_all(got, sb.dir(), "<dir>");
        EXPECT_TRUE(docexamples::answer_matches(e.answer, got)) << where(e) << "\ndocumented:\n"
                                                                << e.answer << "got:\n"
                                                                << got;
    }
    write_file(cfg, sample);
    auto r = shell("vornd --reload");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
}

// The RECEIVE lines of a connector's event log files.
int receive_lines(const std::string &text) {
    int n = 0;
    for (size_t at = text.find(" RECEIVE OK "); at != std::string::npos;
         at = text.find(" RECEIVE OK ", at + 1))
        n++;
    return n;
}

// logrotate as the document configures it moves the files of a running
// daemon, which takes no signal for it, and no line is lost: those written
// just after the move are in the moved file, the later ones in a new file.
TEST_F(DocsCommands, LogRotation) {
    if (shell("command -v logrotate").status != 0)
        GTEST_SKIP() << "logrotate is not installed (scripts/packages.txt)";
    sb.env.push_back("VORN_ROTATELOGS=0");
    moved.emplace_back("/etc/logrotate.d", scratch + "/logrotate.d");
    // The system's state file is not the test's to write.
    moved.emplace_back("logrotate --force", "logrotate --state " + scratch + "/state --force");
    start_daemon();
    auto send = [&](int n) {
        for (int i = 0; i < n; i++) {
            auto r = clienttest::run(VORNSEND_PATH,
                                     {"--host", "127.0.0.1", "--port", port(2777), "--username",
                                      "demo", "--password", "demo-secret", "4912345", "rotate"},
                                     {});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    };
    const std::string log = sb.dir() + "/log/";
    send(3);
    // On the disk once the daemon flushed it (every second).
    ASSERT_TRUE(
        wait_until([&] { return receive_lines(read_file(log + "connector.qsp")) == 3; }, 5000));
    const auto commands = commands_for("DocsCommands.LogRotation");
    ASSERT_EQ(commands.size(), 3u);
    for (const doc_example &e : commands) run_documented(e);
    ASSERT_FALSE(std::filesystem::exists(log + "connector.qsp")) << "not moved";
    send(3);  // into the moved file, still open
    kill(daemon, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    send(3);  // into a new file
    ASSERT_TRUE(
        wait_until([&] { return receive_lines(read_file(log + "connector.qsp")) == 3; }, 5000))
        << read_file(log + "connector.qsp");
    std::string moved_text;
    for (const auto &f : std::filesystem::directory_iterator(log + "old"))
        if (f.path().filename().string().rfind("connector.qsp-", 0) == 0)
            moved_text += read_file(f.path());
    EXPECT_EQ(receive_lines(moved_text), 6) << moved_text;
    // The general log too: a reload writes into a new one.
    auto reload = sb.run({"--reload"}, 60000);
    EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
    EXPECT_TRUE(wait_until(
        [&] { return read_file(log + "general").find("reload") != std::string::npos; }, 5000));
    EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0) << "SIGHUP ended the daemon";
}

// The unit of the document: systemd-analyze finds nothing wrong with it,
// and its commands do what systemd expects of them: the check passes the
// sample, the daemon stays the started process and stops with status 0 on
// the SIGTERM of KillMode=mixed, the reload works, and a server.cfg that
// does not parse ends a start with the status the unit does not restart on.
TEST_F(DocsCommands, ServiceUnit) {
    moved.emplace_back("/etc/systemd/system", scratch);
    moved.emplace_back("/etc/vorn", sb.dir());
    const auto commands = commands_for("DocsCommands.ServiceUnit");
    ASSERT_EQ(commands.size(), 1u);
    run_documented(commands[0]);
    const std::string unit = read_file(scratch + "/vorn.service");
    ASSERT_FALSE(unit.empty());
    if (shell("command -v systemd-analyze").status == 0) {
        auto r = shell("systemd-analyze verify " + scratch + "/vorn.service");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << "systemd-analyze finds fault with the unit";
    }
    std::map<std::string, std::string> keys;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(keys["Type"], "simple");
    EXPECT_EQ(keys["KillMode"], "mixed");
    EXPECT_EQ(keys["RestartPreventExitStatus"], "3");
    EXPECT_GT(std::stoi(keys["TimeoutStopSec"]), 60);
    ASSERT_EQ(keys["Environment"], "VORNDIR=" + sb.dir());
    // The unit's environment, and the test's ports.
    for (const std::string &x : sb.env) env.push_back(x);
    auto pre = shell(keys["ExecStartPre"]);
    EXPECT_EQ(pre.status, 0) << pre.out << pre.err;
    const std::string out = start_background(keys["ExecStart"], "service");
    const pid_t main = background.back();
    ASSERT_TRUE(sb.wait_running(20000)) << read_file(out);
    auto reload = shell(keys["ExecReload"]);
    EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
    EXPECT_NE(reload.out.find("Server refreshed."), std::string::npos) << reload.out;
    // The fork helper is the daemon's child, which it stops itself.
    auto helper = shell("pgrep -P " + std::to_string(main));
    kill(main, SIGTERM);
    int ws = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(main, &ws, WNOHANG) == main; }, 60000));
    background.pop_back();
    EXPECT_EQ(vornd_test::decode_status(ws), 0) << read_file(out);
    ASSERT_EQ(helper.status, 0) << "no fork helper";
    const pid_t helper_pid = std::stoi(helper.out);
    EXPECT_TRUE(wait_until([&] { return kill(helper_pid, 0) == -1; }, 5000))
        << "the fork helper outlived the daemon";

    write_file(sb.dir() + "/server.cfg", "THIS IS NO KEY\n");
    auto broken = shell(keys["ExecStart"]);
    EXPECT_EQ(broken.status, 3) << broken.out << broken.err;
}

// docs/operating.md's MariaDB set-up on the test's private server (its
// `mariadb` is a wrapper that reaches that server as root): the tables of
// sql/, the sample with a DB section, a user of the table, the
// configuration copied into the database and exported by --verify, and a
// second gateway that takes its connectors from there and moves its
// listeners through the environment.
TEST_F(DocsCommands, MariadbAndSeveralGateways) {
    auto *server = vorntest::MariadbEnvironment::server();
    ASSERT_NE(server, nullptr) << vorntest::MariadbEnvironment::start_error();
    vornd_test::Sandbox second;
    const std::string bin = scratch + "/bin";
    std::filesystem::create_directories(bin);
    write_file(bin + "/mariadb", "#!/bin/sh\nexec " + vorntest::mariadb_find_binary("mariadb") +
                                     " --no-defaults -S '" + server->socket() +
                                     "' -u root \"$@\"\n");
    std::filesystem::permissions(bin + "/mariadb", std::filesystem::perms::owner_all);
    path = bin + ":" + path;
    // The second gateway's key is that of its server.cfg.
    std::erase(env, "VORN_SHMKEY=" + sb.key_text());
    // HOST=localhost: the server's socket.
    env.push_back("VORN_DB_vorn__SOCKET=" + server->socket());
    sb.env.push_back("VORN_DB_vorn__SOCKET=" + server->socket());
    // The sample's qsp with USERDB=vorn in place of USERS=users.
    sb.env.push_back("VORN_CONNECTOR_qsp__USERDB_FORCE=vorn");
    // The second gateway's own control key and listeners; its outgoing
    // connectors connect to nothing.
    moved.insert(moved.begin(), {"/etc/vorn2", second.dir()});
    moved.emplace_back("SHMKEY=0x21110396", "SHMKEY=" + second.key_text());
    std::map<int, int> second_ports;
    for (int p : {3775, 3777, 3778, 3779}) {
        second_ports[p] = clienttest::free_port();
        moved.emplace_back("127.0.0.1:" + std::to_string(p),
                           "127.0.0.1:" + std::to_string(second_ports[p]));
    }
    env.push_back("VORN_CONNECTOR_smppout__ADDRESS=127.0.0.1:" +
                  std::to_string(clienttest::free_port()));
    env.push_back("VORN_CONNECTOR_dlrpush__ADDRESS=http://127.0.0.1:" +
                  std::to_string(clienttest::free_port()) + "/receipt");
    struct cleanup_t {
        vorntest::mariadb_server *s;
        ~cleanup_t() {
            s->admin("DROP DATABASE IF EXISTS vorn; DROP USER IF EXISTS vorn@localhost");
        }
    } cleanup{server};

    // The operator's document first: the README's loop only loads the
    // tables again, which changes nothing.
    auto commands = commands_for("DocsCommands.MariadbAndSeveralGateways");
    std::stable_partition(commands.begin(), commands.end(),
                          [](const doc_example &e) { return e.document != "README.md"; });
    ASSERT_GE(commands.size(), 12u);
    for (const doc_example &e : commands) {
        // The user of the table logs in on the running sample.
        if (e.command.rfind("vornsend ", 0) == 0 && daemon <= 0) start_daemon();
        run_documented(e);
        if (e.command.rfind("VORNDIR=/etc/vorn2 VORN_CONNECTOR_", 0) == 0) {
            // Its listeners, from the database, where the environment moved them.
            EXPECT_TRUE(clienttest::port_open(second_ports[3777]));
            EXPECT_TRUE(clienttest::port_open(second_ports[3775]));
            EXPECT_EQ(
                server->admin_value(
                    "SELECT COUNT(*) FROM vornsystem WHERE keyname = 'dbconfig_lastok_2'", "vorn"),
                "1");
        }
    }
    // --verify exported the configuration, with the row added to the
    // table, and recorded it.
    EXPECT_TRUE(std::filesystem::is_symlink(sb.dir() + "/dbconfig/lastok"));
    EXPECT_NE(read_file(sb.dir() + "/dbconfig/lastok/connectors.cfg").find("MAXQUEUESIZE=5000\n>"),
              std::string::npos);
    EXPECT_EQ(server->admin_value(
                  "SELECT COUNT(*) FROM vornsystem WHERE keyname = 'dbconfig_lastok'", "vorn"),
              "1");
    EXPECT_EQ(
        server->admin_value("SELECT creditssend FROM vornuser WHERE username = 'alice'", "vorn"),
        "99");
    // The second gateway stopped: its process ends soon after.
    EXPECT_TRUE(wait_until([&] { return daemons_of(second.dir()).empty(); }, 15000));
}

}  // namespace
