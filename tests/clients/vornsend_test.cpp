// vornsend and the client start-up: exact texts and exit statuses against
// vornd in a temporary configuration directory and against a raw QSP server
// for the answers vornd does not give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "clients_support.h"

namespace {

using clienttest::ClientDir;
using clienttest::conn;
using clienttest::frame;
using clienttest::RawServer;
using clienttest::operator+;

// Runs vornsend and vornstat as separate processes and compares exit status and text with what is
// expected. The VorndClients tests start a real vornd for each test and follow messages into the
// queue of the connector they route to. The ClientStart tests need no server, as they end at the
// help, the command line, the settings or a failed connection. The ClientRaw tests script a server
// whose handler picks its answer by the operation code that opens a frame, then also check the
// frames it received. Texts are mostly matched whole, so a changed word in a message has to be
// changed here too.
const char *const HELP =
    "Syntax:\n"
    "vornsend [options] recipient \"message\"\n"
    "\n"
    "Options:\n"
    "--help                    Display this help information\n"
    "--host <host>             Server hostname/IP\n"
    "--port <port>             Server port\n"
    "--username <username>     Username for authentication\n"
    "--password <password>     Password for authentication\n"
    "--hex                     Message is hex encoded\n"
    "--quiet | -q              Do not output message id\n"
    "--batch | -b <filename>   Batch send\n"
    "--option | -o <key=value> Message option\n"
    "--protocol <protocol>     Use a different protocol than QSP\n"
    "--file <filename>         Read the message body from a file\n"
    "--url <url>               URL to use for the HTTP based protocols\n"
    "--debug                   Print debug info\n";

// vornd with an incoming QSP connector whose messages route to a second,
// unconnected one, where they wait in its queue.
class VorndClients : public ::testing::Test {
protected:
    // The users file and the configuration have to be in place before vornd starts. A failed
    // ASSERT here keeps the test body from running, so the tests may rely on a daemon that accepts
    // connections at port_.
    void SetUp() override {
        port_ = clienttest::free_port();
        vornd_test::write_file(sb_.dir() + "/users", "client secret\n");
        // The sink connector listens on a port of its own that the tests never use, so what is
        // routed to it stays queued and can be counted with vornstat.
        sb_.write_config(
            "LOGLEVEL=INFO\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(port_) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=sink\n>\n"
            "CONNECTOR sink <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
            std::to_string(clienttest::free_port()) + "\nUSERS=users\nINSTANCES=1\n>\n");
        // An empty file rather than none: the settings then have to come from the command line,
        // until a test writes its own client.cfg over it.
        vornd_test::write_file(sb_.dir() + "/client.cfg", "");
        sb_.start_foreground();
        ASSERT_TRUE(sb_.wait_running(20000));
        // Besides the daemon running, its connector has to accept connections. This check connects
        // itself and so takes one of the two instances of qspin for a moment.
        ASSERT_TRUE(vornd_test::wait_until([&] { return clienttest::port_open(port_); }, 10000));
    }
    // VORNDIR points the tool at the sandbox, so it reads the client.cfg written there.
    vornd_test::result_t send(const std::vector<std::string> &args) {
        return clienttest::run(VORNSEND_PATH, args, {"VORNDIR=" + sb_.dir()});
    }
    vornd_test::result_t stat(const std::vector<std::string> &args) {
        return clienttest::run(VORNSTAT_PATH, args, {"VORNDIR=" + sb_.dir()});
    }
    vornd_test::Sandbox sb_;
    int port_ = 0;
};

// True for exactly one line that is not empty: the first newline has to be the last character.
// "abc\n" passes, while "\n" fails on its size and "a\nb\n" because its first newline is at 1 and
// not at 3. The id itself is vornd's choice, so its text is not compared.
bool is_id_line(const std::string &out) {
    return out.size() > 1 && out.back() == '\n' && out.find('\n') == out.size() - 1;
}

TEST_F(VorndClients, SubmitsWithEverySettingOnTheCommandLine) {
    auto r = send(conn(port_) + std::vector<std::string>{"4912345", "hello"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(is_id_line(r.out)) << r.out;
    // --quiet hides the id only.
    r = send(conn(port_) + std::vector<std::string>{"-q", "4912345", "hello"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The same from client.cfg alone.
    vornd_test::write_file(sb_.dir() + "/client.cfg",
                           "# gateway\nHOST=127.0.0.1\nPORT=" + std::to_string(port_) +
                               "\nUSERNAME=client\nPASSWORD=secret\n");
    // No connection options this time, so host, port, user and password can come from the file
    // alone. Its first line also shows that a line starting with # is accepted.
    r = send({"4912345", "hello"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(is_id_line(r.out)) << r.out;
}

TEST_F(VorndClients, WrongPasswordExits5QuietOrNot) {
    auto r = send(conn(port_, "client", "wrong") + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Authentication failed.\n");
    // The long form of the option is used here. The text goes away, but a script can still tell
    // the failure by the status.
    r = send(conn(port_, "client", "wrong") + std::vector<std::string>{"--quiet", "4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
}

TEST_F(VorndClients, OptionsGivenWithDashO) {
    // Recipient and message come as options, so no positional argument is needed.
    auto r = send(conn(port_) + std::vector<std::string>{"-o", "DESTADDR=4912345", "-o",
                                                         "MESSAGE=hello", "-o", "DLR=0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(is_id_line(r.out)) << r.out;
    // A misspelt option refuses the command line: nothing is sent.
    r = send(conn(port_) + std::vector<std::string>{"-o", "DESTADDR=4912345", "-o", "MESSAGE=hello",
                                                    "-o", "FOO=1"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(r.out, "Invalid message option FOO.\nWrong arguments\n");
    // Only the first message waits in the queue of its route.
    r = stat(conn(port_) + std::vector<std::string>{"-e", "sink"});
    // The 1 after IDLE is the queue size. It would be 2 if the run with the misspelt option had
    // submitted its message before failing.
    EXPECT_NE(r.out.find(" IN   QSP      1    0 IDLE        1    0.00"), std::string::npos)
        << r.out;
    // A lone recipient is refused even though the options already hold both a recipient and a
    // message.
    r = send(conn(port_) +
             std::vector<std::string>{"-o", "DESTADDR=4912345", "-o", "MESSAGE=hello", "4912345"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Wrong arguments\n");
}

TEST_F(VorndClients, BatchOfThreeIsQueuedAndCounted) {
    // The blank second line is passed over: it is neither an error nor a message, so the queue
    // holds three and not four.
    vornd_test::write_file(sb_.dir() + "/batch", "4911 first line\n\n4912 second\n4913 third\n");
    auto r = send(conn(port_) + std::vector<std::string>{"--batch", sb_.dir() + "/batch"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A batch over QSP prints no ids, with or without --quiet.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The three messages wait in the queue of the connector they route to.
    std::string row;
    // Asked for repeatedly, because messages may still be on their way to the queue of sink when
    // vornsend has ended. The last output is kept in row for the failure text.
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            auto s = stat(conn(port_) + std::vector<std::string>{"--entry", "sink"});
            row = s.out;
            // The newline before the name and the blank after it tie the match to the start of a
            // row and to the full name. The row is then cut out between two newlines: in "x\nsink
            // 1\n" the match is at 1 and the next newline at 8, so 8 - 1 - 1 = 6 characters, "sink
            // 1", are taken. Word 7, counted from 0, is QSIZE.
            auto at = s.out.find("\nsink ");
            return at != std::string::npos &&
                   vornd_test::words(s.out.substr(at + 1, s.out.find('\n', at + 1) - at - 1))
                           .at(7) == "3";
        },
        10000))
        << row;
}

TEST_F(VorndClients, StatusReportPipedSizesTheNameColumnToTheLongestName) {
    // "qspin" is the longest name: a column of 6. The set-up's probe
    // connection holds an instance until its session has seen the close, so
    // the report is asked for until only this report's own session is in use.
    const std::string head =
        "Administrator: NO\n"
        "NAME   INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
        "qspin      0 IN   QSP      2    1 BOUND       0    0.00    0.00    0.00\n"
        "Instance: ";
    vornd_test::result_t r;
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            r = stat(conn(port_) + std::vector<std::string>{"-x"});
            // The header and the whole qspin row have to match, with USED at 1. While the probe
            // connection is still counted, that column differs and the report is asked for again.
            return r.out.find(head) != std::string::npos;
        },
        10000))
        << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // The address in the instance line varies, so the text is checked in two pieces around it.
    // This one begins at the user name and runs on through the row of sink, which nobody is
    // connected to.
    EXPECT_NE(r.out.find(", username: client, mps: 0.00 0.00 0.00\n"
                         "sink       1 IN   QSP      1    0 IDLE        0    0.00    0.00    0.00\n"
                         "No instances\n"),
              std::string::npos)
        << r.out;
}

// A connector that holds a queued message and has no traffic: the list and
// --entry show the same row, INDEX included; --nz leaves it out, as it has
// no average above 0.00.
TEST_F(VorndClients, QueueWithoutTrafficShowsTheSameRowEverywhere) {
    auto r = send(conn(port_) + std::vector<std::string>{"-o", "DLR=0", "4912345", "hello"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Returns the row split into words, or an empty vector when the report has no such row. Its
    // own checks run on each call, so one failing report fails the test even if a later attempt in
    // the wait succeeds.
    auto sink_row = [&](const std::vector<std::string> &args) {
        auto s = stat(conn(port_) + args);
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        // The header has to be there even when the row is not. An empty result then means a row
        // that was left out, not a report that failed.
        EXPECT_NE(s.out.find("\nNAME "), std::string::npos) << s.out;
        auto at = s.out.find("\nsink ");
        return at == std::string::npos
                   ? std::vector<std::string>{}
                   : vornd_test::words(s.out.substr(at + 1, s.out.find('\n', at + 1) - at - 1));
    };
    std::vector<std::string> listed;
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            listed = sink_row({});
            // The size is checked before word 7, the queue size, is read, since the row may be
            // missing. The message may reach the queue a little after vornsend ends, hence the
            // wait.
            return listed.size() == 11 && listed[7] == "1";
        },
        10000))
        << testing::PrintToString(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"sink", "1", "IN", "QSP", "1", "0", "IDLE", "1",
                                                "0.00", "0.00", "0.00"}));
    // The row of the full list is the reference. Naming the connector, or adding -x with its
    // instance details, must not change a single column.
    const std::vector<std::string> cases[] = {{"--entry", "sink"}, {"-e", "sink", "-x"}};
    for (const auto &args : cases) EXPECT_EQ(sink_row(args), listed) << args.at(0);
    // Naming the connector with --entry does not bring back a row that --nz filters out.
    const std::vector<std::string> inactive[] = {{"--nz"}, {"--nz", "--entry", "sink"}};
    for (const auto &args : inactive) EXPECT_TRUE(sink_row(args).empty()) << args.back();
}

// -x counts instances from 1: vornstat's own session, which the connector
// log numbers k, is "Instance: k+1".
TEST_F(VorndClients, DetailedInstanceNumbersCountFromOne) {
    auto r = stat(conn(port_) + std::vector<std::string>{"-x", "-e", "qspin"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The user name marks the session that is logged in, vornstat's own. Searching backwards from
    // it finds the nearest "Instance: " before it, so another instance listed earlier is not taken
    // by mistake.
    const auto own = r.out.find(", username: client");
    ASSERT_NE(own, std::string::npos) << r.out;
    const auto at = r.out.rfind("Instance: ", own);
    ASSERT_NE(at, std::string::npos) << r.out;
    // 10 is the length of "Instance: ", so atoi starts at the number.
    const int shown = atoi(r.out.c_str() + at + 10);
    std::string log;
    // A report that shows instance 1 needs "(0) LOGIN OK" in the log. The log is read repeatedly,
    // as the line may reach the file after vornstat has printed its report.
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            log = vornd_test::read_file(sb_.dir() + "/log/connector.qspin");
            return log.find("(" + std::to_string(shown - 1) + ") LOGIN OK") != std::string::npos;
        },
        10000))
        << r.out << log;
}

// --- start-up and command line without a server ---------------------------------

// Without client.cfg: the help needs no file, a complete command line
// needs none either, and an incomplete one says on standard error which
// file is missing, never in a log file of the directory.
TEST(ClientStart, WithoutClientCfg) {
    ClientDir d(nullptr);
    // Nothing listens on this port, so a complete command line gets as far as the connection and
    // fails there with status 3.
    const std::string port = std::to_string(clienttest::free_port());
    auto r = d.send({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(HELP), std::string::npos) << r.out;
    r = d.stat({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("vornstat [options]\n"), std::string::npos) << r.out;
    // Both tools share the start-up, so both go through the same two runs. They differ in the
    // arguments after the options: vornsend needs a recipient and a message, vornstat gets none.
    for (const std::string &tool : {std::string(VORNSEND_PATH), std::string(VORNSTAT_PATH)}) {
        const std::vector<std::string> message = tool == VORNSEND_PATH
                                                     ? std::vector<std::string>{"4912345", "x"}
                                                     : std::vector<std::string>{};
        // Complete: the connection is tried (and refused).
        r = clienttest::run(tool, conn(std::stoi(port), "u", "p") + message, d.env());
        EXPECT_EQ(r.status, 3) << tool << r.out << r.err;
        // Standard error stays empty: a missing file is not worth a word when the command line
        // gives the four settings.
        EXPECT_EQ(r.err, "") << tool;
        // Incomplete: no password.
        r = clienttest::run(
            tool,
            std::vector<std::string>{"--host", "127.0.0.1", "--port", port, "--username", "u"} +
                message,
            d.env());
        EXPECT_EQ(r.status, 4) << tool;
        // The explanation goes to standard error alone, so a script that reads the tool's output
        // gets nothing it could take for a result.
        EXPECT_EQ(r.out, "") << tool;
        EXPECT_NE(
            r.err.find("client_config_read: could not open file `" + d.dir() + "/client.cfg'\n"),
            std::string::npos)
            << tool << r.err;
        EXPECT_NE(r.err.find("Give HOST, PORT, USERNAME and PASSWORD in that file, or --host, "
                             "--port, --username and --password on the command line.\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/log")) << "a tool wrote a log file";
}

TEST(ClientStart, HelpPrintsBannerAndText) {
    ClientDir d;
    auto r = d.send({"--help"});
    EXPECT_EQ(r.status, 0);
    // The first line ends here. It has to consist of dashes, and the same line is then looked for
    // again further on, which skips the product line without fixing its text.
    auto rule = r.out.find('\n');
    ASSERT_NE(rule, std::string::npos);
    // Banner: a rule, the product line, the rule again.
    std::string line1 = r.out.substr(0, rule);
    EXPECT_EQ(line1.find_first_not_of('-'), std::string::npos);
    auto second = r.out.find(line1 + "\n", rule + 1);
    ASSERT_NE(second, std::string::npos);
    // Skips the second rule and its newline. What is left has to equal HELP to the last character,
    // so nothing may follow the option list.
    EXPECT_EQ(r.out.substr(second + line1.size() + 1), HELP);
}

// One run of vornsend: the content of client.cfg, the arguments, and the expected status and
// standard output. A null out stands for a text that is not fixed in full, and the loop then
// checks its beginning and its number of lines.
struct StartCase {
    const char *cfg;
    std::vector<std::string> args;
    int status;
    const char *out;
};

TEST(ClientStart, SettingsAndCommandLineRefusals) {
    // The port is free and nothing listens on it, so connecting gives errno 111, which is
    // ECONNREFUSED on Linux.
    const int closed = clienttest::free_port();
    const std::string port = std::to_string(closed);
    // Status 1 is for missing credentials or an option at the end without its argument, 2 for a
    // missing host or port, 3 for a failed connection and 4 for a refused command line. The
    // settings are checked in the order host, port, credentials. The rows with an empty file and
    // wrong arguments expect 4 and not 2, so the command line is judged before the settings. An -o
    // after recipient and message gets the general refusal, while a lone -o gets the one that
    // names it. In the hex rows, "4G" has a bad digit and "414" an odd number of digits.
    const StartCase cases[] = {
        // Blanks around "=" make an unknown keyword: the host stays unset.
        {"HOST = gw\n", {"4912345", "x"}, 2, "Server host missing.\n"},
        {"HOST=gw\n", {"4912345", "x"}, 2, "Server port missing.\n"},
        {"HOST=gw\nPORT=1\nUSERNAME=u\n",
         {"4912345", "x"},
         1,
         "Username and password must be specified.\n"},
        {"",
         {"--host", "127.0.0.1", "--port", port, "--username", "u", "--password", "p", "4912345",
          "x"},
         3,
         "Could not connect to server, errno=111.\n"
         "Is it running and does it have a connector for me?\n"},
        {"",
         {"--host", "no-such-host.invalid", "--port", port, "--username", "u", "--password", "p",
          "4912345", "x"},
         3,
         nullptr},
        // --quiet silences every message of the start-up, not its status.
        {"HOST = gw\n", {"-q", "4912345", "x"}, 2, ""},
        {"HOST=gw\nPORT=1\n", {"-q", "4912345", "x"}, 1, ""},
        {"",
         {"-q", "--host", "127.0.0.1", "--port", port, "--username", "u", "--password", "p",
          "4912345", "x"},
         3,
         ""},
        {"", {}, 4, "Wrong arguments\n"},
        {"",
         {"--bogus"},
         4,
         "Invalid option --bogus\nRun \"vornsend --help\" for more information on options.\n"
         "Wrong arguments\n"},
        {"", {"4912345", "x", "-o"}, 4, "Wrong arguments\n"},
        {"", {"-o"}, 1, "Option -o requires an argument.\n"},
        {"", {"--host"}, 1, "Option --host requires an argument.\n"},
        {"", {"-o", "DESTADDR"}, 4, "Missing '=' in -o parameter\nWrong arguments\n"},
        {"", {"--hex", "4912345", "4G"}, 4, "Not a valid hex message.\nWrong arguments\n"},
        {"", {"--hex", "4912345", "414"}, 4, "Not a valid hex message.\nWrong arguments\n"},
        {"", {"--protocol", "XYZ", "4912345", "x"}, 4, "Invalid protocol.\nWrong arguments\n"},
        {"", {"4912345"}, 4, "Wrong arguments\n"},
        {"", {std::string(256, '4'), "x"}, 4, "Wrong arguments\n"},
        {"", {"--batch", "f", "4912345"}, 4, "Wrong arguments\n"},
    };
    for (const auto &c : cases) {
        // A fresh directory for each case keeps one case's client.cfg out of the next.
        ClientDir d(c.cfg);
        auto r = d.send(c.args);
        std::string what = std::string(c.cfg) + " | " + (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        if (c.out != nullptr) {
            EXPECT_EQ(r.out, c.out) << what;
        } else {
            // A host that does not resolve: the first line only.
            EXPECT_EQ(r.out.rfind("Could not connect to server, errno=", 0), 0u) << r.out;
            // One newline means that the hint "Is it running..." is absent: it would make no sense
            // for a host that has no address.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        }
    }
}

TEST(ClientStart, UnknownKeywordGoesToStandardError) {
    // The first line is well formed except for the blank, which counts as part of the keyword and
    // so shows up as "HOST " in the message. The second has no "=" at all.
    ClientDir d("HOST = gw\nPORT\n");
    auto r = d.send({"4912345", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Server host missing.\n");
    EXPECT_FALSE(std::filesystem::exists(d.dir() + "/log")) << "a tool wrote a log file";
    const std::string &log = r.err;
    EXPECT_NE(log.find("Unknown keyword in file " + d.dir() + "/client.cfg line 1: HOST \n"),
              std::string::npos)
        << log;
    // Both lines are reported, so reading goes on after a bad one.
    EXPECT_NE(log.find("missing '=' in file `" + d.dir() + "/client.cfg' line 2\n"),
              std::string::npos)
        << log;
}

// --- answers from a raw server ----------------------------------------------------------

std::string logon_ok(const std::string &f, int) {
    if (f.rfind("001\n", 0) == 0) return frame(101, "040:0\n");
    if (f.rfind("003\n", 0) == 0) return frame(103, "040:0\n");
    return "";
}

TEST(ClientRaw, LogonAnswerWithoutRetcodeIsUnknownError) {
    // The answer has the right operation, 101, but no 040 option. A missing return code must not
    // be read as 0, which would be success.
    RawServer srv([](const std::string &, int) { return frame(101, "105:1\n"); });
    ClientDir d;
    auto r = d.send(conn(srv.port()) + std::vector<std::string>{"4912345", "x"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Unknown error.\n");
}

TEST(ClientRaw, LogonRefusals) {
    // The return code picks the text, while the status is 5 throughout. Code 99 stands for codes
    // without a text of their own. The null entry makes the server hang up without an answer,
    // which gets a different text from an answer that is not understood.
    const std::pair<const char *, const char *> cases[] = {
        {"040:3\n", "Authentication failed.\n"}, {"040:10\n", "No access to server.\n"},
        {"040:16\n", "Not enough credits.\n"},   {"040:99\n", "Unknown error.\n"},
        {nullptr, "No response from server.\n"},
    };
    for (const auto &c : cases) {
        RawServer srv([&](const std::string &, int) {
            return c.first != nullptr ? frame(101, c.first) : std::string("close");
        });
        ClientDir d;
        auto r = d.send(conn(srv.port()) + std::vector<std::string>{"4912345", "x"});
        EXPECT_EQ(r.status, 5) << c.second;
        EXPECT_EQ(r.out, c.second);
    }
}

TEST(ClientRaw, SubmissionResults) {
    // One submission: the server's answer to it, options to add to the command line, and the
    // status and output they should lead to.
    struct Case {
        std::string answer;  // options of the SENDMESSAGE answer; "close": none
        std::vector<std::string> extra;
        int status;
        std::string out;
    };
    // A positive return code becomes the exit status as it is. An internal result of -1 exits as
    // 101, both when the answer has no return code and when there is no answer. --quiet hides the
    // id but not an error text, as the two 040:8 rows show. In the row with 001:x the id is
    // printed although the run fails, since id and return code are looked at separately.
    const Case cases[] = {
        {"040:0\n001:abc123\n", {}, 0, "abc123\n"},
        {"040:0\n001:abc123\n", {"-q"}, 0, ""},
        {"040:8\n", {}, 8, "Invalid destination address\n"},
        {"040:8\n", {"--quiet"}, 8, "Invalid destination address\n"},
        {"040:9\n", {}, 9, "Invalid source address\n"},
        {"040:11\n", {}, 11, "Invalid message\n"},
        {"040:15\n", {}, 15, "Failed, invalid UDH.\n"},
        {"040:16\n", {}, 16, "Insufficient credits\n"},
        {"040:17\n", {}, 17, "High load on server, come back later.\n"},
        {"040:20\n", {}, 20, "No valid route\n"},
        {"040:42\n", {}, 42, "Unknown error, 42.\n"},
        // The server's own reason wins over the fixed text.
        {"040:8\n170:Number barred\n", {}, 8, "Number barred\n"},
        {"001:x\n", {}, 101, "x\nUnknown error, -1.\n"},
        {"close", {}, 101, "Unknown error, -1.\n"},
    };
    for (const auto &c : cases) {
        // Only the submission (002) gets the case's answer. The logon has to succeed first, or the
        // run would end with status 5 before it sends a message.
        RawServer srv([&](const std::string &f, int i) {
            if (f.rfind("002\n", 0) == 0)
                return c.answer == "close" ? std::string("close") : frame(102, c.answer);
            return logon_ok(f, i);
        });
        ClientDir d;
        auto r = d.send(conn(srv.port()) + c.extra + std::vector<std::string>{"4912345", "hello"});
        EXPECT_EQ(r.status, c.status) << c.answer;
        EXPECT_EQ(r.out, c.out) << c.answer;
    }
}

TEST(ClientRaw, MessageOptionsOnTheWire) {
    RawServer srv([](const std::string &f, int i) {
        if (f.rfind("002\n", 0) == 0) return frame(102, "040:0\n001:1\n");
        return logon_ok(f, i);
    });
    ClientDir d;
    auto r =
        d.send(conn(srv.port()) + std::vector<std::string>{"--hex", "-o", "SOURCEADDR=me", "-o",
                                                           "0x0e=0500", "4912345", "48690a"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto f = srv.frames();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0], "001\n022:client\n023:secret\n");
    // The -o options come first in the order given, then the recipient (008) and the message
    // (016). The hex digits are sent in capitals, so 48690a arrives as 48690A.
    EXPECT_EQ(f[1], "002\n002:me\n014:0500\n008:4912345\n016:48690A\n");
    EXPECT_EQ(f[2], "003\n");
}

TEST(ClientRaw, BatchStreamsLinesAndStopsAtAParseError) {
    ClientDir d;
    vornd_test::write_file(d.dir() + "/batch", "4911 one two\n4912 second\nlonely\n4914 never\n");
    // 004 opens the batch and 005 ends it. The lines in between (002) get no answer from this
    // server, and the test passes only if vornsend does not wait for one.
    RawServer srv([](const std::string &f, int i) {
        if (f.rfind("004\n", 0) == 0) return frame(104, "040:0\n");
        if (f.rfind("005\n", 0) == 0) return frame(105, "040:0\n");
        return logon_ok(f, i);
    });
    auto r = d.send(conn(srv.port()) + std::vector<std::string>{"-b", d.dir() + "/batch"});
    // The lines before the error stay sent, but the run does not end as a
    // success.
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Unknown error, -1.\n");
    EXPECT_EQ(r.err, "vornsend: parse error on line 3 in file `" + d.dir() + "/batch'\n");
    auto f = srv.frames();
    // Logon, begin, two messages, end and the closing 003 make six. A seventh would mean that a
    // line after the error was sent.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "004\n");
    // Only the first blank separates recipient from message: 6F6E65 20 74776F is "one two", with
    // its own blank kept.
    EXPECT_EQ(f[2], "002\n008:4911\n016:6F6E652074776F\n");
    EXPECT_EQ(f[3], "002\n008:4912\n016:7365636F6E64\n");
    // The batch is ended properly even after the parse error, so the server can tell it from a cut
    // connection.
    EXPECT_EQ(f[4], "005\n");
}

TEST(ClientRaw, BatchResultIsTheEndAnswers) {
    ClientDir d;
    vornd_test::write_file(d.dir() + "/batch", "4911 one\n");
    RawServer srv([](const std::string &f, int i) {
        if (f.rfind("004\n", 0) == 0) return frame(104, "040:0\n");
        // The lines go unanswered, so the 16 given at the end is the one result the client gets;
        // it becomes both the exit status and the text.
        if (f.rfind("005\n", 0) == 0) return frame(105, "040:16\n");
        return logon_ok(f, i);
    });
    auto r = d.send(conn(srv.port()) + std::vector<std::string>{"-b", d.dir() + "/batch"});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.out, "Insufficient credits\n");
}

// A server that goes away while a batch streams: the frame vornsend could
// not write is reported on standard output beside the run's verdict, in the
// daemon's words, quiet or not, and nothing reaches standard error. The
// server leaves at BEGINBATCH, so the first line's write finds the
// connection closed and the next ones find it reset.
TEST(ClientRaw, BatchCutByTheServerIsAFailureOnStandardOutput) {
    ClientDir d;
    std::string batch;
    // The lines are equal so that the frames are equally long: whichever of them fails to go out,
    // the byte count in the message is the same.
    for (int i = 0; i < 50; i++) batch += "4911 same length\n";
    vornd_test::write_file(d.dir() + "/batch", batch);
    // Built with the same framing as on the wire, to compute the size in the expected text instead
    // of writing it down as a number.
    const std::string line_frame = frame(2, "008:4911\n016:73616D65206C656E677468\n");
    const std::string cut = "qsp_send_operation: frame of " + std::to_string(line_frame.size()) +
                            " bytes not written whole (0 written), connection closed\n";
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
        RawServer srv([](const std::string &f, int i) {
            if (f.rfind("004\n", 0) == 0) return std::string("close");
            return logon_ok(f, i);
        });
        auto r =
            d.send(conn(srv.port()) + extra + std::vector<std::string>{"-b", d.dir() + "/batch"});
        EXPECT_EQ(r.status, 101) << r.out << r.err;
        // The line about the unwritten frame is expected once, not once for each of the remaining
        // lines, so the batch has to stop at the first failed write.
        EXPECT_EQ(r.out, cut + "Unknown error, -1.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(ClientRaw, MissingBatchFileAndOis) {
    RawServer srv(logon_ok);
    ClientDir d;
    auto r = d.send(conn(srv.port()) + std::vector<std::string>{"-b", d.dir() + "/none"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Could not open batch file " + d.dir() + "/none.\nUnknown error, -1.\n");
    r = d.send(conn(srv.port()) +
               std::vector<std::string>{"--protocol", "OIS", "4912345", "hello"});
    // OIS is a name vornsend knows, so the command line is accepted and the run fails with 101. An
    // unknown name such as XYZ is refused earlier, with status 4.
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Protocol not supported.\nUnknown error, -1.\n");
}

TEST(ClientRaw, QueryOverQspIsNotSupported) {
    RawServer srv(logon_ok);
    ClientDir d;
    // The same arguments work over SMPP; here the query ends as a plain failure, without a state
    // line.
    auto r = d.send(conn(srv.port()) + std::vector<std::string>{"--query", "M1", "-"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Unknown error, -1.\n");
}

TEST(ClientRaw, BatchProgressOnlyOnATerminal) {
    ClientDir d;
    vornd_test::write_file(d.dir() + "/batch", "4911 one\n4912 two\n4913 three\n");
    RawServer srv([](const std::string &f, int i) {
        if (f.rfind("004\n", 0) == 0) return frame(104, "040:0\n");
        if (f.rfind("005\n", 0) == 0) return frame(105, "040:0\n");
        return logon_ok(f, i);
    });
    std::string cmd = std::string(VORNSEND_PATH) + " --host 127.0.0.1 --port " +
                      std::to_string(srv.port()) + " --username client --password secret -b " +
                      d.dir() + "/batch";
    // script runs the command on a pseudo-terminal, so vornsend believes it writes to a screen.
    // Its -e option passes on the exit status of the command; without it the check below would say
    // nothing about vornsend.
    auto r = clienttest::run("/usr/bin/script", {"-qec", cmd, "/dev/null"}, d.env());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\rline 1 of 3"), std::string::npos) << r.out;
    // The carriage return in front lets each count overwrite the one before. The last one ends
    // with a newline, which the terminal turns into "\r\n".
    EXPECT_NE(r.out.find("\rline 3 of 3\r\n"), std::string::npos) << r.out;
    // Standard error redirected: nothing but the results.
    r = d.send(conn(srv.port()) + std::vector<std::string>{"-b", d.dir() + "/batch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(ClientRaw, PasswordLeavesTheArgumentVector) {
    // Holds back the LOGON answer so that vornsend is still alive while its arguments are read.
    // The shared future is what the server's handler waits on, and the handler gives up after 20
    // seconds so that a failing test still ends.
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    RawServer srv([&](const std::string &f, int i) {
        if (f.rfind("001\n", 0) == 0) go.wait_for(std::chrono::seconds(20));
        if (f.rfind("002\n", 0) == 0) return frame(102, "040:0\n001:1\n");
        return logon_ok(f, i);
    });
    ClientDir d;
    // The send blocks until vornsend ends, so it runs on another thread while this one looks
    // through /proc.
    auto run = std::async(std::launch::async, [&] {
        return d.send(conn(srv.port(), "client", "Sekrit-pw") +
                      std::vector<std::string>{"4912345", "x"});
    });
    // The tool waits for its LOGON answer: read its argument vector.
    std::string cmdline;
    // The port tells this run from any other vornsend on the machine, such as one started by a
    // test running in parallel.
    const std::string port = std::to_string(srv.port());
    vornd_test::wait_until(
        [&] {
            for (const auto &e : std::filesystem::directory_iterator("/proc")) {
                std::string c = vornd_test::read_file(e.path() / "cmdline");
                // The kernel separates arguments with NUL bytes. Matching them too makes sure that
                // the path is the whole first argument and that the port is a whole argument, not
                // part of a longer one.
                if (c.find(std::string(VORNSEND_PATH) + '\0') == 0 &&
                    c.find('\0' + port + '\0') != std::string::npos && srv.frames().size() == 1) {
                    cmdline = c;
                    return true;
                }
            }
            return false;
        },
        10000);
    // Has to come before the get below: vornsend cannot finish until its logon is answered, so the
    // other order would sit out the handler's 20 seconds.
    release.set_value();
    auto r = run.get();
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find("Sekrit-pw"), std::string::npos);
    // Nine letters x, as many as "Sekrit-pw" has: the password is overwritten in place.
    EXPECT_NE(cmdline.find("xxxxxxxxx"), std::string::npos);
    // The logon still carries the real password, so it was copied before the argument was
    // overwritten.
    EXPECT_EQ(srv.frames().at(0), "001\n022:client\n023:Sekrit-pw\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ClientRaw, BodyFromAFile) {
    ClientDir d;
    // The length is given because the body holds a NUL, where a plain C string would end.
    vornd_test::write_file(d.dir() + "/body", std::string("a\0b", 3));
    RawServer srv([](const std::string &f, int i) {
        if (f.rfind("002\n", 0) == 0) return frame(102, "040:0\n001:7\n");
        return logon_ok(f, i);
    });
    auto r =
        d.send(conn(srv.port()) + std::vector<std::string>{"--file", d.dir() + "/body", "4912345"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "7\n");
    // 61 00 62: the NUL and what follows it are sent, so the body is handled by length. Only the
    // recipient stands on the command line, as the file takes the place of the message.
    EXPECT_EQ(srv.frames().at(1), "002\n008:4912345\n016:610062\n");
    r = d.send(conn(srv.port()) + std::vector<std::string>{"--file", d.dir() + "/nofile", "4"});
    // An unreadable file counts as a failed run, 101, and not as a wrong command line, which would
    // be 4.
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Couldn't open `" + d.dir() +
                         "/nofile': No such file or directory\n"
                         "Unknown error, -1.\n");
}

}  // namespace
