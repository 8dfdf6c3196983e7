// vornd --verify on connector sections: exit status and the exact lines of
// the check; the same files still start a daemon with --fg.
#include <gtest/gtest.h>

#include "ports.h"
#include "vornd_harness.h"

using namespace vornd_test;

namespace {

// The log lines of an output without time stamp and thread column.
std::vector<std::string> messages(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // "date time |thread| LEVEL text", or without the thread column.
        size_t bar = line.find('|');
        if (bar != std::string::npos) bar = line.find('|', bar + 1);
        if (bar != std::string::npos)
            lines.push_back(line.substr(bar + 2));
        else if (line.size() > 27)
            lines.push_back(line.substr(27));
    }
    return lines;
}

bool has_line(const std::vector<std::string> &lines, const std::string &want) {
    for (const auto &l : lines)
        if (l == want) return true;
    return false;
}

std::string section(const std::string &name, const std::string &body) {
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

// How many times text stands in out.
size_t count(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}

const char *FAILED = "ERROR    Could not create one or more connectors.";

// A check ends with its own words, never with a start's.
void expect_words_of_a_check(const std::string &out, bool failed) {
    const std::vector<std::string> lines = messages(out);
    EXPECT_EQ(has_line(lines, FAILED), failed) << out;
    EXPECT_EQ(verify_verdict(out), failed ? CHECK_FAILED : CHECK_PASSED) << out;
    EXPECT_EQ(out.find("Server not started."), std::string::npos) << out;
    EXPECT_EQ(out.find("Could it be that vornd is already running?"), std::string::npos) << out;
}

struct verify_case {
    const char *what;
    std::string config;
    int status;
    const char *line;  // the check's own line, or null
};

}  // namespace

TEST(VorndVerify, ConnectorSections) {
    const std::string smpp_out = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n";
    const std::string smpp_in = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n";
    const verify_case cases[] = {
        {"HTTP-WS", section("A", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"), 1,
         "ERROR    connector_createone: Connector A uses protocol HTTP-WS, which is no longer "
         "supported. Consider using PROTOCOL=DLL instead."},
        {"no PROTOCOL", section("A", "TYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"), 1,
         "ERROR    connector_createone: PROTOCOL is missing, connectorname A, exiting"},
        {"TYPE=incoming", section("A", "PROTOCOL=SMPP\nTYPE=incoming\nADDRESS=127.0.0.1:1\n"), 1,
         "ERROR    connector_createone: unknown TYPE incoming, connectorname A, exiting"},
        {"QSP outgoing", section("A", "PROTOCOL=QSP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"), 1,
         "ERROR    connector_createone: Protocol QSP cannot be OUTGOING, connectorname A"},
        {"GSM incoming", section("A", "PROTOCOL=GSM\nTYPE=INCOMING\n"), 1,
         "ERROR    connector_createone: Protocol GSM cannot be INCOMING, connectorname A"},
        {"PROXY to incoming", section("A", smpp_in + "PROXY=B\n") + section("B", smpp_in), 1,
         "ERROR    connector_proxy_ok: A PROXY target B must have TYPE=OUTGOING"},
        {"PROXY to unknown", section("A", smpp_in + "PROXY=nowhere\n"), 0, nullptr},
        {"unknown FAILOVER", section("A", smpp_out + "FAILOVER=nowhere\n"), 1,
         "WARNING  connector_check_reference: A FAILOVER target `nowhere' not found"},
        {"unknown REDIRECT", section("A", smpp_out + "REDIRECT=elsewhere\n"), 1,
         "WARNING  connector_check_reference: A REDIRECT target `elsewhere' not found"},
        {"FAILOVER to a connector and REDIRECT to a group",
         section("A", smpp_out + "FAILOVER=B\nREDIRECT=G\n") + section("B", smpp_out) +
             "CONNECTORGROUP G <\nCONNECTOR=B\n>\n",
         0, nullptr},
        {"UCP WINDOWSIZE 150",
         section("A", "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nWINDOWSIZE=150\n"), 1,
         "WARNING  connector_createone: A WINDOWSIZE can be at most 99 for a UCP connector. "
         "Lowering it to 99."},
        {"no LOGDB_EVENTS anywhere", section("A", smpp_out) + section("B", smpp_in), 0, nullptr},
        {"INTERFACEVERSION 3.4", section("A", smpp_out + "INTERFACEVERSION=3.4\n"), 1,
         "ERROR    connector_createone: A INTERFACEVERSION value should be `33', `34' or `50' "
         "(without the quotes)"},
        {"DLR_TEXT_FORMAT 8", section("A", smpp_out + "DLR_TEXT_FORMAT=8\n"), 1,
         "ERROR    connector_createone: Invalid option value for DLR_TEXT_FORMAT on connector A, "
         "only 0..6 allowed"},
        {"wrong direction", section("A", smpp_in + "STATIC=1\n"), 1,
         "ERROR    connector_valid_option: connector `A' has option `STATIC', which can only be "
         "used with outgoing connectors"},
        {"incoming SSL without key file", section("A", smpp_in + "SSL=1\n"), 1,
         "ERROR    connector_createone: A Can't use SSL or TLS on an incoming connector without "
         "SSL_KEYFILE"},
    };
    for (const verify_case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        sb.write_config("LOGLEVEL=INFO\n" + c.config);
        result_t r = sb.run({"--verify"});
        EXPECT_EQ(r.status, c.status) << r.out;
        std::vector<std::string> lines = messages(r.out);
        if (c.line != nullptr) {
            EXPECT_TRUE(has_line(lines, c.line)) << r.out;
        }
        expect_words_of_a_check(r.out, c.status == 1);
        EXPECT_EQ(has_line(lines, "CRITICAL vornd: Not able to create connectors."), c.status == 1);
    }
}

// Every check ends with one line that gives its verdict, whatever failed it
// and whatever the log levels let through: passed with status 0, failed with
// 1 or, for files that do not parse, 3.
TEST(VorndVerify, EndsWithItsVerdict) {
    const std::string in = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n";
    const struct {
        const char *what;
        std::string config;
        std::vector<std::string> env;
        const char *users;  // the file "users", or null
        int status;
    } cases[] = {
        {"clean", section("A", in), {}, nullptr, 0},
        {"clean, only CRITICAL logged", "LOGLEVEL=CRITICAL\n" + section("A", in), {}, nullptr, 0},
        {"advice only", section("A", in + "USERS=users\n"), {}, "first secret\n", 0},
        {"refused section", section("A", "TYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"), {}, nullptr, 1},
        {"refused override",
         section("A", in),
         {"VORN_CONNECTOR_A__ADDRESS=127.0.0.1:99999"},
         nullptr,
         1},
        {"left-out alternative",
         section("A",
                 "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=|http://127.0.0.1:1/a|"
                 "http://[::1]/b|\n"),
         {},
         nullptr,
         1},
        {"users file with a bad line",
         section("A", in + "USERS=users\n"),
         {},
         "first secret\nlonely\n",
         1},
        {"users file missing", section("A", in + "USERS=nosuch\n"), {}, nullptr, 3},
        {"unknown key", "NOSUCHKEY=1\n" + section("A", in), {}, nullptr, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        if (c.users) write_file(sb.dir() + "/users", c.users);
        sb.write_config(c.config.rfind("LOGLEVEL=", 0) == 0 ? c.config
                                                            : "LOGLEVEL=INFO\n" + c.config);
        sb.env = c.env;
        result_t r = sb.run({"--verify"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(verify_verdict(r.out), c.status == 0 ? CHECK_PASSED : CHECK_FAILED) << r.out;
        EXPECT_EQ(r.err.find("Check "), std::string::npos) << r.err;
    }
}

// A listening or connecting ADDRESS with a port no socket can use fails the
// check at its row, as any value of the wrong form does: the daemon would
// have listened on 34463 for 99999. The ends of the range pass.
TEST(VorndVerify, AddressPortOutsideItsRange) {
    const struct {
        const char *port;
        int status;
    } cases[] = {
        {"1", 0}, {"65535", 0}, {"0", 3}, {"65536", 3}, {"99999", 3}, {"-1", 3}, {"2775x", 3},
    };
    for (const char *type : {"INCOMING", "OUTGOING"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(type) + " " + c.port);
            Sandbox sb;
            const std::string address = std::string("127.0.0.1:") + c.port;
            sb.write_config("LOGLEVEL=INFO\n" +
                            section("A", std::string("PROTOCOL=SMPP\nTYPE=") + type +
                                             "\nADDRESS=" + address + "\n"));
            result_t r = sb.run({"--verify"});
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            std::vector<std::string> lines = messages(r.out);
            const bool refused = c.status != 0;
            EXPECT_EQ(has_line(lines,
                               "ERROR    conf_entry_set: option `ADDRESS' has invalid "
                               "address `" +
                                   address + "'"),
                      refused)
                << r.out;
            EXPECT_EQ(r.err.find("config_reader_read: Parse failed on row 5 in file " + sb.dir() +
                                 "/server.cfg: `ADDRESS=" + address + "'") != std::string::npos,
                      refused)
                << r.err;
        }
    }
}

// A list of alternatives keeps the valid ones: one the parser refuses (an
// IPv6 literal without a port, a port above 65535) is left out with a
// warning that names it, and the daemon starts on the others; --verify fails
// on it all the same. A list with none left is refused.
TEST(VorndVerify, AlternativesKeepTheValidOnes) {
    const int port = vorntest::free_port();
    const std::string good = "http://127.0.0.1:" + std::to_string(port) + "/a";
    const struct {
        std::string address;
        int status;
        const char *skipped;  // the warned alternative, or null
        bool starts;          // tried with a start as well
    } cases[] = {
        {"|" + good + "|http://[::1]/b|", 1, "http://[::1]/b", true},
        {"|" + good + "|http://127.0.0.1:99999/c|", 1, "http://127.0.0.1:99999/c", false},
        {"|" + good + "|" + good + "|", 0, nullptr, false},
        {"|http://[::1]/b|http://127.0.0.1:99999/c|", 3, "http://[::1]/b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        Sandbox sb;
        sb.write_config("LOGLEVEL=INFO\n" +
                        section("A", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=" + c.address + "\n"));
        result_t r = sb.run({"--verify"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.skipped) {
            EXPECT_NE(r.out.find("url_create: address `" + c.address +
                                 "' has invalid alternative `" + c.skipped + "', left out"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out.find("has invalid alternative"), std::string::npos) << r.out;
        }
        // Told once by the check, however many parts read the address.
        const std::string warning =
            c.skipped ? std::string("has invalid alternative `") + c.skipped + "', left out"
                      : "has invalid alternative";
        EXPECT_EQ(count(r.out, warning), c.skipped ? 1u : 0u) << r.out;
        if (!c.starts) continue;
        pid_t pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        // Once by the start, and once more by each refresh, which reads the
        // files again.
        EXPECT_EQ(count(sb.general_log(), warning), 1u) << sb.general_log();
        for (size_t reads = 2; reads <= 3; reads++) {
            result_t reload = sb.run({"--reload"});
            EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
            EXPECT_EQ(count(sb.general_log(), warning), reads) << sb.general_log();
        }
        EXPECT_EQ(sb.run({"--stop"}).status, 0);
        EXPECT_EQ(sb.wait_exit(pid), 0);
    }
}

// The environment never stops a start or a refresh: a value its key refuses
// is logged, the variable named at ERROR without its value, and left out,
// the file's value serving; --verify fails on it as on any error a daemon
// runs with. A good override still moves the listener, and one whose value
// holds "__" before an "=" is still its connector's.
TEST(VorndVerify, RefusedEnvironmentValueIsLeftOut) {
    const int file_port = vorntest::free_port(), env_port = vorntest::free_port();
    const std::string at_env = "127.0.0.1:" + std::to_string(env_port);
    const struct {
        std::vector<std::string> entries;
        std::vector<std::string> refused;  // the variables named
        int listens_on;                    // 0: the check alone
    } cases[] = {
        {{"VORN_CONNECTOR_A__ADDRESS=127.0.0.1:99999", "VORN_SHMKEY="},
         {"VORN_CONNECTOR_A__ADDRESS", "VORN_SHMKEY"},
         file_port},
        {{"VORN_CONNECTOR_A__ADDRESS=" + at_env}, {}, env_port},
        {{"VORN_CONNECTOR_B__ADDRESS=http://gw:Envpw7@" + at_env + "/send?x__y=1"}, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entries[0]);
        Sandbox sb;
        sb.write_config(
            "LOGLEVEL=INFO\nSHMKEY=" + sb.key_text() + "\n" +
            section("A", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                             std::to_string(file_port) + "\n") +
            section("B", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n"));
        sb.env.insert(sb.env.end(), c.entries.begin(), c.entries.end());
        const auto named = [](const std::string &variable) {
            return "dc3_load_environment: Parse failed on environment variable `" + variable + "'";
        };
        result_t r = sb.run({"--verify"});
        EXPECT_EQ(r.status, c.refused.empty() ? 0 : 1) << r.out << r.err;
        for (const std::string &v : c.refused)
            EXPECT_TRUE(has_line(messages(r.out), "ERROR    " + named(v))) << r.out;
        if (c.refused.empty()) {
            EXPECT_EQ(r.out.find("Parse failed on environment"), std::string::npos) << r.out;
        }
        // Never a section named after a piece of the value, nor its password.
        EXPECT_EQ((r.out + r.err).find("__ADDRESS="), std::string::npos) << r.out;
        EXPECT_EQ((r.out + r.err).find("Envpw7"), std::string::npos) << r.out;
        if (c.listens_on == 0) continue;

        pid_t pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        int fd = -1;
        EXPECT_TRUE(wait_until([&] { return (fd = connect_to(c.listens_on)) >= 0; }, 10000));
        if (fd >= 0) close(fd);
        if (!c.refused.empty()) {
            result_t reload = sb.run({"--reload"});
            EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
        }
        EXPECT_EQ(sb.run({"--stop"}).status, 0);
        EXPECT_EQ(sb.wait_exit(pid), 0);
        // The start and the refresh each name every refused variable.
        const std::string log = sb.general_log();
        for (const std::string &v : c.refused) {
            size_t n = 0;
            for (size_t at = log.find(named(v)); at != std::string::npos;
                 at = log.find(named(v), at + 1))
                n++;
            EXPECT_EQ(n, 2u) << v << "\n" << log;
        }
        if (c.refused.empty()) {
            EXPECT_EQ(log.find("Parse failed on environment"), std::string::npos) << log;
        }
    }
}

// Blanks around an ADDRESS are dropped before it is read, from server.cfg
// and from the environment alike: the check passes and each connector
// listens on its address's port. Without them an invalid address is still
// refused, the file's failing the check as the start, the environment's
// left out.
TEST(VorndVerify, BlanksAroundAnAddress) {
    const struct {
        const char *name;
        const char *file, *env;  // blanks and the address's place "@"; env null: none
    } cases[] = {
        {"fl", " @", nullptr},
        {"ft", "@ ", nullptr},
        {"el", "127.0.0.1:1", " @"},
        {"et", "127.0.0.1:1", "@ "},
    };
    const auto place = [](std::string text, const std::string &address) {
        const size_t at = text.find('@');
        return at == std::string::npos ? text : text.replace(at, 1, address);
    };
    Sandbox sb;
    std::string config = "LOGLEVEL=INFO\n";
    std::vector<int> ports;
    for (const auto &c : cases) {
        ports.push_back(vorntest::free_port());
        const std::string at = "127.0.0.1:" + std::to_string(ports.back());
        config += section(c.name, "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=" +
                                      place(c.file, at) + "\n");
        if (c.env)
            sb.env.push_back(std::string("VORN_CONNECTOR_") + c.name +
                             "__ADDRESS=" + place(c.env, at));
    }
    sb.write_config(config);
    result_t r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("ERROR "), std::string::npos) << r.out;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    for (size_t i = 0; i < ports.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        int fd = -1;
        EXPECT_TRUE(wait_until([&] { return (fd = connect_to(ports[i])) >= 0; }, 10000));
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    EXPECT_EQ(sb.general_log().find("could not be registered"), std::string::npos)
        << sb.general_log();

    const std::string invalid = " 127.0.0.1:99999 ";
    for (const bool from_env : {false, true}) {
        SCOPED_TRACE(from_env ? "environment" : "server.cfg");
        Sandbox bad;
        bad.write_config("LOGLEVEL=INFO\n" +
                         section("A", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=" +
                                          (from_env ? "127.0.0.1:1" : invalid) + "\n"));
        if (from_env) bad.env.push_back("VORN_CONNECTOR_A__ADDRESS=" + invalid);
        result_t v = bad.run({"--verify"});
        EXPECT_EQ(v.status, from_env ? 1 : 3) << v.out << v.err;
        const std::vector<std::string> lines = messages(v.out);
        EXPECT_TRUE(has_line(lines,
                             "ERROR    conf_entry_set: option `ADDRESS' has invalid "
                             "address `127.0.0.1:99999'"))
            << v.out;
        EXPECT_EQ(has_line(lines,
                           "ERROR    dc3_load_environment: Parse failed on environment "
                           "variable `VORN_CONNECTOR_A__ADDRESS'"),
                  from_env)
            << v.out;
    }
}

// A USERS file with a line in error fails the check (the users read before
// it would be kept by a daemon); the same connector with a good file passes,
// its plain passwords warned of.
TEST(VorndVerify, UsersFileWithAnError) {
    const std::string in = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\nUSERS=users\n";
    for (const bool bad : {true, false}) {
        SCOPED_TRACE(bad ? "bad" : "good");
        Sandbox sb;
        write_file(sb.dir() + "/users", bad ? "first secret\nlonely\n" : "first secret\n");
        sb.write_config("LOGLEVEL=INFO\n" + section("A", in));
        result_t r = sb.run({"--verify"});
        EXPECT_EQ(r.status, bad ? 1 : 0) << r.out;
        // Advice, not a fault: the good file passes with it.
        EXPECT_NE(r.out.find("keeps passwords readable (plain or MD5)"), std::string::npos)
            << r.out;
        std::vector<std::string> lines = messages(r.out);
        EXPECT_EQ(has_line(lines, "ERROR    accessuser_load: Errors when loading the users file " +
                                      sb.dir() + "/users for connector A"),
                  bad)
            << r.out;
        expect_words_of_a_check(r.out, bad);
    }
}

// A configuration that fails --verify only by its warnings still starts.
TEST(VorndVerify, SameFilesStartInTheForeground) {
    for (const char *body :
         {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nFAILOVER=nowhere\n",
          "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"}) {
        SCOPED_TRACE(body);
        Sandbox sb;
        sb.write_config("LOGLEVEL=INFO\n" + section("A", body));
        EXPECT_EQ(sb.run({"--verify"}).status, 1);
        pid_t pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        EXPECT_EQ(sb.run({"--stop"}).status, 0);
        EXPECT_EQ(sb.wait_exit(pid), 0);
    }
}

// A UCP code map file with a line the map reader refuses: --verify names the
// connector, the key, the file and the line and fails; the daemon starts with
// the rows before the line and stops cleanly.
TEST(VorndVerify, UcpMapWithABadLine) {
    Sandbox sb;
    const std::string file = sb.dir() + "/ec.map";
    write_file(file, "# status ec text\n69 22 Centre says no\nbad line\n");
    sb.write_config("LOGLEVEL=INFO\nUCP_MERR_TO_MERS_MAP=" + file + "\n" +
                    section("A",
                            "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"
                            "SMPP_ESME_TO_UCP_EC_MAP=" +
                                file + "\n"));
    result_t r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> lines = messages(r.out);
    EXPECT_TRUE(has_line(lines,
                         "ERROR    connector_createone: connector A can't read "
                         "SMPP_ESME_TO_UCP_EC_MAP file `" +
                             file + "'"))
        << r.out;
    EXPECT_TRUE(has_line(lines, "WARNING  config_reader_read: Parse failed on row 3 in file " +
                                    file + ": `bad line'"))
        << r.out;
    // The general MERR map of the same file is refused at its line as well.
    EXPECT_TRUE(has_line(
        lines, "ERROR    ucp_load_maps: can't read UCP_MERR_TO_MERS_MAP file `" + file + "'"))
        << r.out;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// --verify beside a daemon running on the same directory checks the same
// files without touching the daemon's: no counter file or store is opened
// (no word of another vornd holding them), and its findings go to its own
// standard output only, never into the daemon's log.
TEST(VorndVerify, BesideARunningDaemon) {
    Sandbox sb;
    sb.write_config("LOGLEVEL=INFO\n" +
                    section("A",
                            "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"
                            "FAILOVER=nowhere\n"));
    const std::string warning =
        "WARNING  connector_check_reference: A FAILOVER target `nowhere' not found";
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    const std::string before = sb.general_log();
    ASSERT_NE(before.find("connector_check_reference"), std::string::npos) << before;
    std::set<std::string> files_before;
    for (const auto &e : std::filesystem::directory_iterator(sb.dir() + "/log"))
        files_before.insert(e.path().filename());

    for (int round = 0; round < 2; round++) {
        result_t r = sb.run({"--verify"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has_line(messages(r.out), warning)) << r.out;
        for (const char *alarm : {"locked by another process", "another vornd", "seqno"})
            EXPECT_EQ(r.out.find(alarm), std::string::npos) << alarm << "\n" << r.out;
    }
    std::set<std::string> files_after;
    for (const auto &e : std::filesystem::directory_iterator(sb.dir() + "/log"))
        files_after.insert(e.path().filename());
    EXPECT_EQ(files_after, files_before);

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    // The log only grew by the daemon's own lines: the check's warning is
    // not among them.
    const std::string after = sb.general_log();
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(after.find("connector_check_reference", before.size()), std::string::npos) << after;
}

// Without a daemon as well, the check's findings are on its standard output
// and no log file is written.
TEST(VorndVerify, WritesNoLogFiles) {
    Sandbox sb;
    sb.write_config("LOGLEVEL=DEBUG\n" + section("A", "TYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"));
    result_t r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has_line(messages(r.out),
                         "ERROR    connector_createone: PROTOCOL is missing, connectorname A, "
                         "exiting"))
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(sb.dir() + "/log")) << sb.general_log();
}
