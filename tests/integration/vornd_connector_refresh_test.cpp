// A running daemon's connectors across refreshes: a section that goes away
// removes its connector, its return revives it, and a section rejected on
// refresh leaves its connector in service; the sample's outgoing SMPP
// sessions across a reload and a refresh that change nothing of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include "node_peer.h"
#include "relay_fixture.h"
#include "vornd_harness.h"

using namespace vornd_test;

namespace {

std::string section(const std::string &name, const std::string &body) {
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

size_t count_in(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

const std::string A = section("A", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n");
const std::string B = section("B", "PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2\n");
const char *REMOVED_A = "connector_reroute_if_gone: A connector removed from config";

}  // namespace

TEST(VorndConnectorRefresh, RemovalRevivalAndRejection) {
    Sandbox sb;
    sb.write_config("LOGLEVEL=INFO\n" + A + B);
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    // A goes away: removed and its queue rerouted.
    sb.write_config("LOGLEVEL=INFO\n" + B);
    EXPECT_EQ(sb.run({"--refresh"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return count_in(sb.general_log(), REMOVED_A) == 1; }, 5000))
        << sb.general_log();

    // A comes back: the same connector is in service again, not removed.
    sb.write_config("LOGLEVEL=INFO\n" + A + B);
    EXPECT_EQ(sb.run({"--refresh"}).status, 0);
    // A typo in A's section: the daemon keeps A as it was.
    sb.write_config("LOGLEVEL=INFO\n" +
                    section("A", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nMODE=RW\n") +
                    B);
    // The controller reports the refusal: the refresh has not fully taken.
    result_t r = sb.run({"--refresh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Server refreshed, but 1 connector section(s) were refused and kept "
                         "their previous settings."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(wait_until(
        [&] {
            return sb.general_log().find("Unrecognized MODE setting `RW' on connector A") !=
                   std::string::npos;
        },
        5000));

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    std::string log = sb.general_log();
    EXPECT_EQ(count_in(log, REMOVED_A), 1u) << log;
    EXPECT_EQ(count_in(log, "B connector removed from config"), 0u);
    EXPECT_EQ(count_in(log, "removing incorrect connector `A'"), 0u);
}

// A reload that finds errors in a users file leaves the connector with the
// users it had and says so: the controller names the connector and the
// file and exits 1. The file mended, the next reload takes it.
TEST(VorndConnectorRefresh, UsersFileWithErrorsKeepsTheUsersAndFailsTheReload) {
    Sandbox sb;
    const int port = relaytest::free_port();
    write_file(sb.dir() + "/users", "first firstpw\nlater laterpw\nops opspw ADMIN\n");
    sb.write_config("LOGLEVEL=INFO\n" +
                    section("qspin", "TYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
                                         std::to_string(port) + "\nUSERS=users\nINSTANCES=1\n"));
    auto logs_on = [&](const std::string &user, const std::string &password) {
        int fd = -1;
        if (!wait_until([&] { return (fd = connect_to(port)) >= 0; }, 10000)) return false;
        const std::string stx("\x02");
        const std::string reply =
            qsp_round_trip(fd, stx + "001\n022:" + user + "\n023:" + password + "\n\x03");
        close(fd);
        return reply.rfind(stx + "101\n040:0\n", 0) == 0;
    };
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    write_file(sb.dir() + "/users", "first firstpw\nbad badpw NOSUCHKW=1\nlater newpw\n");
    result_t r = sb.run({"--reload"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Server refreshed, but connector qspin found errors in its users file " +
                         sb.dir() + "/users."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(logs_on("later", "laterpw"));
    EXPECT_FALSE(logs_on("later", "newpw"));
    // A RELOAD asked over QSP answers as the controller exits.
    const std::string stx("\x02");
    std::string reply = qsp_reload(port);
    EXPECT_EQ(reply.rfind(stx + "132\n040:1\n", 0), 0u) << reply;

    write_file(sb.dir() + "/users", "later newpw\nops opspw ADMIN\n");
    reply = qsp_reload(port);
    EXPECT_EQ(reply.rfind(stx + "132\n040:0\n", 0), 0u) << reply;
    r = sb.run({"--reload"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Server refreshed."), std::string::npos) << r.out;
    EXPECT_TRUE(logs_on("later", "newpw"));
    EXPECT_FALSE(logs_on("first", "firstpw"));

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

namespace {

// An SMPP bind_transceiver on 127.0.0.1:port: the answer's command_status,
// or -1 without an answer.
long smpp_bind(int port, const std::string &user, const std::string &password) {
    int fd = connect_to(port, 5);
    if (fd < 0) return -1;
    std::string body = user + '\0' + password + '\0' + '\0' + '\x34' + '\0' + '\0' + '\0';
    const uint32_t head[4] = {htonl(static_cast<uint32_t>(16 + body.size())), htonl(9), 0,
                              htonl(1)};
    std::string pdu(reinterpret_cast<const char *>(head), sizeof head);
    pdu += body;
    long status = -1;
    unsigned char got[16];
    if (send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pdu.size()) &&
        recv(fd, got, sizeof got, MSG_WAITALL) == static_cast<ssize_t>(sizeof got))
        status = (long{got[8]} << 24) | (got[9] << 16) | (got[10] << 8) | got[11];
    close(fd);
    return status;
}

// A reload over HTTP by an administrator: the answer's body.
std::string http_reload(int port) {
    return output_of("curl -s -S -m 30 -u ops:opspw http://127.0.0.1:" + std::to_string(port) +
                     "/admin/info/reload 2>&1");
}

}  // namespace

// What a start would refuse, a refresh refuses, and so it does a change of
// PROTOCOL or TYPE, which only a start takes (each such key is a case of
// Loader.RefreshRefusesWhatOnlyAStartTakes); a users file with errors is
// taken by neither. Each leaves the running connector as it was, and
// `vornd --reload` and /admin/info/reload both answer 1 and name it. The
// file mended, both answer 0 again.
TEST(VorndConnectorRefresh, ReloadPathsAnswerWhatTheReloadLeftOut) {
    Sandbox sb;
    const int in_port = relaytest::free_port(), admin_port = relaytest::free_port();
    const std::string in_rest =
        "ADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=users\nINSTANCES=2\n";
    const std::string admin = section(
        "admin", "TYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" + std::to_string(admin_port) +
                     "\nUSERS=adminusers\nXAUTH=BASIC\nINSTANCES=2\n");
    const std::string good =
        "LOGLEVEL=INFO\n" + section("in", "TYPE=INCOMING\nPROTOCOL=SMPP\n" + in_rest) + admin;
    write_file(sb.dir() + "/users", "first firstpw\n");
    write_file(sb.dir() + "/adminusers", "ops opspw ADMIN\n");
    sb.write_config(good);
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_TRUE(wait_until([&] { return smpp_bind(in_port, "first", "firstpw") == 0; }, 10000));

    const std::string refused = "Connector section in was refused.";
    const std::string users_failed =
        "Server refreshed, but connector in found errors in its users file " + sb.dir() + "/users.";
    const struct {
        const char *what;
        std::string in_section;
        const char *users;  // the users file, or null to keep it
        std::string named;  // the controller's line
        const char *logged;
    } cases[] = {
        {"PROTOCOL missing", "TYPE=INCOMING\n" + in_rest, nullptr, refused,
         "connector_createone: PROTOCOL is missing, connectorname in, exiting"},
        {"TYPE changed", "TYPE=OUTGOING\nPROTOCOL=SMPP\n" + in_rest, nullptr, refused,
         "connector_createone: TYPE of connector in changed to `OUTGOING', which only a restart "
         "takes: section refused"},
        {"users file with errors", "TYPE=INCOMING\nPROTOCOL=SMPP\n" + in_rest,
         "first newpw\nbad badpw NOSUCHKW=1\n", users_failed, "Errors when loading the users file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sb.write_config("LOGLEVEL=INFO\n" + section("in", c.in_section) + admin);
        if (c.users != nullptr) write_file(sb.dir() + "/users", c.users);
        const size_t logged_before = count_in(sb.general_log(), c.logged);
        result_t r = sb.run({"--reload"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("\n" + c.named + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Server refreshed.\n"), std::string::npos) << r.out;
        const std::string body = http_reload(admin_port);
        EXPECT_EQ(body.rfind("{ \"status\": 1, \"errors\": [ ", 0), 0u) << body;
        EXPECT_NE(body.find("\"" + c.named + "\""), std::string::npos) << body;
        EXPECT_TRUE(wait_until(
            [&] { return count_in(sb.general_log(), c.logged) >= logged_before + 2; }, 5000))
            << sb.general_log();
        // The running connector, its protocol and its users as they were.
        EXPECT_EQ(smpp_bind(in_port, "first", "firstpw"), 0);
        if (c.users != nullptr) {
            EXPECT_NE(smpp_bind(in_port, "first", "newpw"), 0);
        }
        write_file(sb.dir() + "/users", "first firstpw\n");
    }

    sb.write_config(good);
    result_t r = sb.run({"--reload"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(http_reload(admin_port), "{ \"status\": 0 }");
    EXPECT_EQ(smpp_bind(in_port, "first", "firstpw"), 0);

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// /admin/info/reload names a users file with the bytes `vornd --reload`
// prints: a UTF-8 name as it is, and a name that is no UTF-8 with that
// byte escaped, so the answer stays JSON.
TEST(VorndConnectorRefresh, ReloadAnswersNameAFileAsTheControllerPrintsIt) {
    Sandbox sb;
    const int in_port = relaytest::free_port(), admin_port = relaytest::free_port();
    write_file(sb.dir() + "/adminusers", "ops opspw ADMIN\n");
    auto config = [&](const std::string &users) {
        return "LOGLEVEL=INFO\n" +
               section("in", "TYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                                 std::to_string(in_port) + "\nUSERS=" + users + "\n") +
               section("admin", "TYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                                    std::to_string(admin_port) +
                                    "\nUSERS=adminusers\nXAUTH=BASIC\nINSTANCES=2\n");
    };
    write_file(sb.dir() + "/users", "first firstpw\n");
    sb.write_config(config("users"));
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    const struct {
        const char *what, *name, *in_json;
    } cases[] = {
        {"UTF-8", "us\xC3\xA9r", "us\xC3\xA9r"},
        {"no UTF-8", "us\xE9r", "us\\u00E9r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(sb.dir() + "/" + c.name, "first firstpw\nbad badpw NOSUCHKW=1\n");
        sb.write_config(config(c.name));
        const std::string line =
            "Server refreshed, but connector in found errors in its users file " + sb.dir() + "/";
        EXPECT_EQ(http_reload(admin_port),
                  "{ \"status\": 1, \"errors\": [ \"" + line + c.in_json + ".\" ] }");
        const result_t r = sb.run({"--reload"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\n" + line + c.name + ".\n"), std::string::npos) << r.out;
    }

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

namespace {

bool accepts(int port) {
    const int fd = connect_to(port, 1);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// A text as a QSP answer carries it: its bytes in upper-case hex.
std::string qsp_hex(const std::string &text) {
    std::string out;
    char two[3];
    for (unsigned char ch : text) {
        snprintf(two, sizeof two, "%02X", ch);
        out += two;
    }
    return out;
}

struct reload_path_t {
    const char *path;
    std::function<std::pair<int, std::string>()> reload;
};

// Each way to reload a running daemon, as it answers: its status and its
// whole text. The administrator `ops` (password `opspw`) asks over HTTP on
// admin_port and over QSP on qsp_port.
std::vector<reload_path_t> reload_paths(Sandbox &sb, int admin_port, int qsp_port) {
    return {
        {"vornd --reload",
         [&sb] {
             result_t r = sb.run({"--reload"});
             return std::make_pair(r.status, r.out);
         }},
        {"vornd --refresh",
         [&sb] {
             result_t r = sb.run({"--refresh"});
             return std::make_pair(r.status, r.out);
         }},
        {"/admin/info/reload",
         [admin_port] {
             const std::string body = http_reload(admin_port);
             const int status = body.rfind("{ \"status\": 1", 0) == 0   ? 1
                                : body.rfind("{ \"status\": 0", 0) == 0 ? 0
                                                                        : -1;
             return std::make_pair(status, body);
         }},
        {"QSP RELOAD",
         [qsp_port] {
             const std::string reply = qsp_reload(qsp_port);
             const std::string stx("\x02");
             const int status = reply.rfind(stx + "132\n040:1\n", 0) == 0   ? 1
                                : reply.rfind(stx + "132\n040:0\n", 0) == 0 ? 0
                                                                            : -1;
             return std::make_pair(status, reply);
         }},
    };
}

}  // namespace

// A server.cfg that does not load (a line that does not parse, a section
// without a name, a section that lacks a mandatory key) answers the same
// lines on every path that reloads: `vornd --reload` prints them (and,
// reading the file itself, exits 3 without asking the daemon), the QSP
// RELOAD carries them as its MESSAGE and /admin/info/reload lists them in
// "errors", escaped as JSON. So does a connector section the reload refuses
// (one left open without its PROTOCOL). The file mended, every path answers
// a reload that took everything.
TEST(VorndConnectorRefresh, ReloadPathsAnswerWhyTheFileDoesNotLoad) {
    Sandbox sb;
    const int qsp_port = relaytest::free_port(), admin_port = relaytest::free_port();
    write_file(sb.dir() + "/adminusers", "ops opspw ADMIN\n");
    const std::string good =
        "LOGLEVEL=INFO\n" +
        section("qsp", "TYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
                           std::to_string(qsp_port) + "\nUSERS=adminusers\nINSTANCES=2\n") +
        section("admin",
                "TYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" + std::to_string(admin_port) +
                    "\nUSERS=adminusers\nXAUTH=BASIC\nINSTANCES=2\n");
    sb.write_config(good);
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_TRUE(wait_until([&] { return accepts(qsp_port) && accepts(admin_port); }, 10000));

    const std::string file = sb.dir() + "/server.cfg";
    const struct {
        const char *what;
        std::string cfg;
        int controller;                  // its exit status
        std::vector<std::string> lines;  // every path's
        std::string in_json;             // the HTTP answer's errors, when not the lines as they are
    } cases[] = {
        {"a line that does not parse",
         "LOGLEVEL=INFO\n%% this is \"not\" a\tline\n" + good,
         3,
         {"config_reader_read: Parse failed on row 2 in file " + file +
          ": `%% this is \"not\" a\tline'"},
         "\"config_reader_read: Parse failed on row 2 in file " + file +
             ": `%% this is \\\"not\\\" a\\tline'\""},
        {"a section without a name",
         good + "CONNECTOR <\n>\n",
         3,
         {"config_reader_read: Parse failed on row 17 in file " + file + ": `CONNECTOR <'"},
         ""},
        {"a mandatory key missing",
         good + "DB d\xC3\xA9 <\n>\n",
         3,
         {"dynconf3_verify_mandatory_options: section `d\xC3\xA9' is missing the mandatory "
          "option `TYPE'"},
         ""},
        {"a section left open without its PROTOCOL",
         good + "CONNECTOR late <\nTYPE=INCOMING\n",
         1,
         {"Server refreshed, but 1 connector section(s) were refused and kept their previous "
          "settings.",
          "Connector section late was refused."},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sb.write_config(c.cfg);
        const result_t r = sb.run({"--reload"});
        EXPECT_EQ(r.status, c.controller) << r.out << r.err;
        const std::string qsp = qsp_reload(qsp_port);
        EXPECT_EQ(qsp.rfind(std::string("\x02") + "132\n040:1\n", 0), 0u) << qsp;
        std::string errors;
        for (const std::string &line : c.lines) {
            // The controller prints what it found itself on standard error,
            // what the daemon answered on standard output: once.
            EXPECT_EQ(count_in(c.controller == 3 ? r.err : r.out, line + "\n"), 1u)
                << r.out << r.err;
            EXPECT_EQ(count_in(qsp, "\n016:" + qsp_hex(line) + "\n"), 1u) << qsp;
            errors += std::string(errors.empty() ? "" : ", ") + "\"" + line + "\"";
        }
        if (!c.in_json.empty()) errors = c.in_json;
        EXPECT_EQ(http_reload(admin_port), "{ \"status\": 1, \"errors\": [ " + errors + " ] }");
    }

    sb.write_config(good);
    const result_t r = sb.run({"--reload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
    // (Its MESSAGE lines are the log's warnings: the users file keeps
    // passwords readable.)
    const std::string qsp = qsp_reload(qsp_port);
    EXPECT_EQ(qsp.rfind(std::string("\x02") + "132\n040:0\n", 0), 0u) << qsp;
    EXPECT_EQ(http_reload(admin_port), "{ \"status\": 0 }");

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// A reload or refresh of an incoming connector's section, against a start.
// Its ADDRESS moved: the listener stays on the old port until the next
// start, the rest of the section is taken, a WARNING names both addresses,
// and every reload path answers 1 with the line that says so; the address
// it listens on again answers 0. An HTTP ADDRESS without a port is refused
// as a start refuses it; no TYPE with INSTANCES=0 is taken as a start takes
// it (the connector out of service), with instances it is refused.
TEST(VorndConnectorRefresh, IncomingSectionTakenOnReloadAsOnStart) {
    Sandbox sb;
    const int in_port = relaytest::free_port(), moved_port = relaytest::free_port(),
              admin_port = relaytest::free_port(), qsp_port = relaytest::free_port();
    const auto address = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    const auto in = [&](const std::string &lines) {
        return section("in", "PROTOCOL=SMPP\n" + lines + "INSTANCES=2\n");
    };
    const auto admin = [&](const std::string &addr) {
        return section("admin", "TYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=" + addr +
                                    "\nUSERS=adminusers\nXAUTH=BASIC\nINSTANCES=2\n");
    };
    const std::string rest =
        "LOGLEVEL=INFO\n" +
        section("qspin", "TYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=" + address(qsp_port) +
                             "\nUSERS=adminusers\nINSTANCES=1\n");
    const auto config = [&](const std::string &in_lines, const std::string &admin_address) {
        return rest + in(in_lines) + admin(admin_address);
    };
    write_file(sb.dir() + "/users", "first firstpw\n");
    write_file(sb.dir() + "/users2", "second secondpw\n");
    write_file(sb.dir() + "/adminusers", "ops opspw ADMIN\n");
    const std::string in_at_start =
        "TYPE=INCOMING\nADDRESS=" + address(in_port) + "\nUSERS=users\n";
    sb.write_config(config(in_at_start, address(admin_port)));
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_TRUE(wait_until([&] { return smpp_bind(in_port, "first", "firstpw") == 0; }, 10000));

    const std::vector<reload_path_t> paths = reload_paths(sb, admin_port, qsp_port);

    // ADDRESS moved, and USERS with it: the users are taken, the port not.
    const std::string kept = "connector in still listens on " + address(in_port) +
                             ": its ADDRESS " + address(moved_port) + " is taken at the next start";
    sb.write_config(config("TYPE=INCOMING\nADDRESS=" + address(moved_port) + "\nUSERS=users2\n",
                           address(admin_port)));
    for (const auto &p : paths) {
        SCOPED_TRACE(p.path);
        const std::string warning = "WARNING  connector_createone: " + kept;
        const size_t told = count_in(sb.general_log(), warning);
        const auto [status, text] = p.reload();
        EXPECT_EQ(status, 1) << text;
        // The controllers and /admin/info/reload give the line; QSP the
        // refresh's log lines, the WARNING among them.
        EXPECT_NE(
            text.find(p.path[0] == 'Q' ? qsp_hex(kept) : "Server refreshed, but " + kept + "."),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find("Server refreshed.\n"), std::string::npos) << text;
        // A check takes the section: no error to look for.
        EXPECT_EQ(text.find("vornd --verify"), std::string::npos) << text;
        EXPECT_TRUE(
            wait_until([&] { return count_in(sb.general_log(), warning) == told + 1; }, 5000))
            << sb.general_log();
        EXPECT_TRUE(
            wait_until([&] { return smpp_bind(in_port, "second", "secondpw") == 0; }, 10000));
        EXPECT_NE(smpp_bind(in_port, "first", "firstpw"), 0);
        EXPECT_FALSE(accepts(moved_port));
    }
    // The address it listens on: nothing left out.
    sb.write_config(config(in_at_start, address(admin_port)));
    for (const auto &p : paths) {
        SCOPED_TRACE(p.path);
        const auto [status, text] = p.reload();
        EXPECT_EQ(status, 0) << text;
        EXPECT_EQ(text.find(p.path[0] == 'Q' ? qsp_hex(kept) : kept), std::string::npos) << text;
        EXPECT_TRUE(wait_until([&] { return smpp_bind(in_port, "first", "firstpw") == 0; }, 10000));
    }

    // What a check says of each section, a reload answers: an HTTP ADDRESS
    // without a port is refused (the running admin connector answers
    // still), the same address with a scheme that gives its port is taken;
    // `in` with no TYPE and INSTANCES=0 is taken and goes out of service,
    // with instances it is refused.
    const struct {
        const char *what;
        std::string config;
        int status;
        std::string named;  // the line of the controller and /admin/info/reload
        bool in_serves;
    } rows[] = {
        {"HTTP ADDRESS without a port", config(in_at_start, "127.0.0.1"), 1,
         "Connector section admin was refused.", true},
        {"HTTP ADDRESS with its scheme's port",
         config(in_at_start, "http://127.0.0.1:" + std::to_string(admin_port)), 0,
         "Server refreshed.", true},
        {"no TYPE with instances",
         config("ADDRESS=" + address(in_port) + "\nUSERS=users\n", address(admin_port)), 1,
         "Connector section in was refused.", true},
        {"no TYPE and INSTANCES=0",
         rest +
             section("in", "PROTOCOL=SMPP\nADDRESS=" + address(in_port) +
                               "\nUSERS=users\nINSTANCES=0\n") +
             admin(address(admin_port)),
         0, "Server refreshed.", false},
        {"back in service", config(in_at_start, address(admin_port)), 0, "Server refreshed.", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sb.write_config(r.config);
        EXPECT_EQ(sb.run({"--verify"}).status, r.status);
        result_t out = sb.run({"--reload"});
        EXPECT_EQ(out.status, r.status) << out.out;
        EXPECT_NE(out.out.find("\n" + r.named + "\n"), std::string::npos) << out.out;
        EXPECT_EQ(out.out.find("vornd --verify") != std::string::npos, r.status != 0) << out.out;
        if (r.in_serves) {
            EXPECT_TRUE(
                wait_until([&] { return smpp_bind(in_port, "first", "firstpw") == 0; }, 10000));
        } else {
            EXPECT_TRUE(wait_until([&] { return !accepts(in_port); }, 10000));
        }
        const std::string body = http_reload(admin_port);
        if (r.status == 0) {
            EXPECT_EQ(body, "{ \"status\": 0 }");
        } else {
            EXPECT_EQ(body.rfind("{ \"status\": 1, \"errors\": [ ", 0), 0u) << body;
            EXPECT_NE(body.find("\"" + r.named + "\""), std::string::npos) << body;
        }
    }

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// A reload or refresh that cannot open the listener of an incoming connector
// it adds (another program holds the port) answers as for a moved ADDRESS:
// every path answers 1 with the line that names the connector and its
// address, and nothing sends the operator to look for an error. Once the
// port is free, the next reload listens and answers 0.
TEST(VorndConnectorRefresh, ReloadThatCannotListenSaysSo) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string held = std::to_string(ntohs(a.sin_port));

    Sandbox sb;
    const int admin_port = relaytest::free_port(), qsp_port = relaytest::free_port();
    write_file(sb.dir() + "/users", "first firstpw\n");
    write_file(sb.dir() + "/adminusers", "ops opspw ADMIN\n");
    const std::string base =
        "LOGLEVEL=INFO\n" +
        section("qspin", "TYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
                             std::to_string(qsp_port) + "\nUSERS=adminusers\nINSTANCES=1\n") +
        section("admin",
                "TYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" + std::to_string(admin_port) +
                    "\nUSERS=adminusers\nXAUTH=BASIC\nINSTANCES=2\n");
    sb.write_config(base);
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    sb.write_config(base + section("in2", "TYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                                              held + "\nUSERS=users\nINSTANCES=2\n"));
    const std::string told =
        "Server refreshed, but connector in2 can't listen on 127.0.0.1:" + held +
        ": Address already in use.";
    // QSP answers with the refresh's log lines, the ERROR among them.
    const std::string logged =
        "in2 can't listen on address `127.0.0.1' port `" + held + "': Address already in use";
    for (const auto &p : reload_paths(sb, admin_port, qsp_port)) {
        SCOPED_TRACE(p.path);
        const auto [status, text] = p.reload();
        EXPECT_EQ(status, 1) << text;
        EXPECT_NE(text.find(p.path[0] == 'Q' ? qsp_hex(logged) : told), std::string::npos) << text;
        EXPECT_EQ(text.find("Server refreshed.\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("vornd --verify"), std::string::npos) << text;
    }

    close(holder);
    const result_t r = sb.run({"--reload"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(
        wait_until([&] { return smpp_bind(std::stoi(held), "first", "firstpw") == 0; }, 10000));
    EXPECT_EQ(http_reload(admin_port), "{ \"status\": 0 }");

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// The sample's outgoing connector keeps two sessions bound to its centre. A
// reload keeps every connection: the sessions stay as they are. A refresh
// closes every connection first: each session unbinds once and binds once
// again, and then stays bound (no second unbind right after the login).
TEST(VorndConnectorRefresh, UnchangedSampleSessionsAcrossReloadAndRefresh) {
    if (!node_peer::available("smpp")) GTEST_SKIP() << "node or npm smpp missing";
    signal(SIGPIPE, SIG_IGN);
    Sandbox sb;
    const std::string examples = std::string(VORN_SOURCE_DIR) + "/examples";
    write_file(sb.dir() + "/server.cfg", read_file(examples + "/server.cfg"));
    write_file(sb.dir() + "/users", read_file(examples + "/users"));
    const int centre_port = relaytest::free_port();
    sb.env = {"VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:" + std::to_string(relaytest::free_port()),
              "VORN_CONNECTOR_smppout__ADDRESS=127.0.0.1:" + std::to_string(centre_port),
              "VORN_CONNECTOR_qsp__ADDRESS=127.0.0.1:" + std::to_string(relaytest::free_port()),
              "VORN_CONNECTOR_http__ADDRESS=127.0.0.1:" + std::to_string(relaytest::free_port())};
    node_peer centre("smpp/relay.cjs", {"sink", "--port", std::to_string(centre_port)});
    ASSERT_FALSE(centre.wait_for("listening", 10000).empty());
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    ASSERT_TRUE(wait_until([&] { return centre.count("\"ev\":\"bind\"") == 2; }, 10000));
    // A stale close shows within a moment of the refresh: the sessions are
    // watched for a while after each.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };

    EXPECT_EQ(sb.run({"--reload"}).status, 0);
    settle();
    EXPECT_EQ(centre.count("\"ev\":\"unbind\""), 0u);
    EXPECT_EQ(centre.count("\"ev\":\"closed\""), 0u);
    EXPECT_EQ(centre.count("\"ev\":\"bind\""), 2u);

    EXPECT_EQ(sb.run({"--refresh"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return centre.count("\"ev\":\"bind\"") >= 4; }, 15000));
    settle();
    EXPECT_EQ(centre.count("\"ev\":\"unbind\""), 2u);
    EXPECT_EQ(centre.count("\"ev\":\"bind\""), 4u);

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    centre.stop();
}
