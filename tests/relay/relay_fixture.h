// Fixture of the relay tests: a sandboxed vornd with an incoming SMPP
// connector (users file, ROUTE to the outgoing one) and an outgoing SMPP
// connector whose SMS centre is an npm smpp sink; clients are npm smpp
// sessions. Peers speak JSON lines (tests/peers/smpp/relay.cjs).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "node_peer.h"
#include "ports.h"
#include "vornd_harness.h"

namespace relaytest {

// The value of "key" in a flat JSON line: the text of a string (escapes
// other than \" and \\ kept as written) or of a number; "" when absent.
inline std::string jget(const std::string &line, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (at < line.size() && line[at] == '"') {
        std::string v;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) i++;
            v += line[i];
        }
        return v;
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
inline long jint(const std::string &line, const std::string &key) {
    std::string v = jget(line, key);
    return v.empty() ? -1 : strtol(v.c_str(), nullptr, 10);
}

// A loopback port reserved for this process (tests/support/ports.h).
inline int free_port() {
    return vorntest::free_port();
}

// Starts a program (Kannel's boxes) with one argument, its output to log.
inline pid_t run_box(const char *program, const std::string &conf, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(program, program, conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// Ends it: TERM, then KILL after 5 s.
inline void end_box(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The sink's arrival stamps (ms on its monotonic clock) of the next n
// submit_sm after its line mark, in order; fewer when one does not come
// within timeout_ms. Spacing measured on them leaves out how late the test
// reads the lines.
inline std::vector<long> sink_arrivals(node_peer &sink, size_t mark, int n,
                                       int timeout_ms = 15000) {
    std::vector<long> seen;
    size_t from = mark;
    for (int i = 0; i < n; i++) {
        std::string line = sink.wait_for_after(from, "\"ev\":\"submit_sm\"", timeout_ms);
        if (line.empty()) break;
        seen.push_back(jint(line, "at_ms"));
        // The next search starts behind this event.
        std::vector<std::string> all = sink.lines();
        for (size_t k = from; k < all.size(); k++)
            if (all[k] == line) {
                from = k + 1;
                break;
            }
    }
    return seen;
}

// Submits the texts <prefix><from> .. <prefix><to - 1> on the client c and
// waits until the gateway took each of them.
inline void submit_taken(node_peer &c, const char *prefix, int from, int to) {
    const size_t before = c.count("\"ev\":\"submit_sm_resp\"");
    for (int i = from; i < to; i++)
        c.send(R"({"cmd":"submit","ref":)" + std::to_string(i) +
               R"(,"pdu":{"destination_addr":"4917200000001","short_message":")" + prefix +
               std::to_string(i) + R"("}})");
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            return c.count("\"ev\":\"submit_sm_resp\"") == before + static_cast<size_t>(to - from);
        },
        10000));
    for (const std::string &l : c.lines()) {
        if (l.find("\"ev\":\"submit_sm_resp\"") != std::string::npos) {
            ASSERT_EQ(jint(l, "command_status"), 0) << l;
        }
    }
}

// server.cfg section of an HTTP connector "admin" for the administrator
// "ops" (the users file needs the line of admin_users).
inline std::string admin_connector(int port) {
    return "CONNECTOR admin <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERS=users\nXAUTH=BASIC\nINSTANCES=2\n>\n";
}
inline const char *const admin_users = "ops opspw ADMIN\n";

#define REQUIRE_SMPP_PEER()                                                   \
    do {                                                                      \
        if (!node_peer::available("smpp")) {                                  \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                      \
                FAIL() << "node or npm smpp missing: run scripts/peers.sh";   \
            GTEST_SKIP() << "node or npm smpp missing: run scripts/peers.sh"; \
        }                                                                     \
    } while (0)

class RelayFixture : public ::testing::Test {
protected:
    std::unique_ptr<vornd_test::Sandbox> sb = std::make_unique<vornd_test::Sandbox>();
    int in_port = free_port();
    int sink_port = free_port();
    std::unique_ptr<node_peer> sink;
    pid_t daemon = -1;
    const std::string user = "client", password = "secret";
    std::string in_protocol = "SMPP";   // of the incoming connector "in"
    std::string out_protocol = "SMPP";  // of the outgoing connector "out", at sink_port

    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        stop_daemon();
        if (sink) sink->stop();
    }

    // server.cfg: the two connectors with extra keys each, and general keys.
    // A test's centre may refuse binds for a while, or come up only after
    // the gateway: "out" never takes the 60 s sleep after three failed
    // connects, which would outlast every test's wait.
    void configure(const std::string &in_keys = "", const std::string &out_keys = "",
                   const std::string &general = "") {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        sb->write_config(
            "LOGLEVEL=INFO\n" + general + "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=" + in_protocol +
            "\nADDRESS=127.0.0.1:" + std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=4\nROUTE=out\n" + in_keys +
            ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=" + out_protocol + "\n" +
            "ADDRESS=127.0.0.1:" + std::to_string(sink_port) +
            "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n" +
            out_keys + ">\n");
    }

    void start_sink(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"sink", "--port", std::to_string(sink_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        sink = std::make_unique<node_peer>("smpp/relay.cjs", args);
        ASSERT_FALSE(sink->wait_for("listening", 10000).empty());
    }

    void start_daemon() {
        daemon = sb->start_foreground();
        ASSERT_TRUE(sb->wait_running(20000));
        ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(in_port); }, 10000));
    }
    void stop_daemon() {
        if (daemon <= 0) return;
        kill(daemon, SIGTERM);
        if (sb->wait_exit(daemon, 20000) == -1) {
            kill(daemon, SIGKILL);
            sb->wait_exit(daemon, 5000);
        }
        daemon = -1;
    }
    void kill_daemon() {
        if (daemon <= 0) return;
        kill(daemon, SIGKILL);
        sb->wait_exit(daemon, 10000);
        daemon = -1;
    }

    // Rewrites server.cfg with INSTANCES of the outgoing connector "out"
    // set to n; a reload takes it.
    void set_out_instances(int n) {
        std::string cfg = vornd_test::read_file(sb->dir() + "/server.cfg");
        const size_t out = cfg.find("CONNECTOR out <");
        const size_t at = cfg.find("\nINSTANCES=", out);
        ASSERT_NE(at, std::string::npos) << cfg;
        const size_t end = cfg.find('\n', at + 1);
        cfg.replace(at + 1, end - at - 1, "INSTANCES=" + std::to_string(n));
        sb->write_config(cfg);
    }

    // A second outgoing connector "out2" to the centre of "out", with extra
    // keys: a section for configure()'s general part.
    std::string out2_section(const std::string &keys) const {
        return "CONNECTOR out2 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
               std::to_string(sink_port) +
               "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n"
               "MAXFAILEDCONNECTS=0\n" +
               keys + ">\n";
    }

    // Rewrites server.cfg without the outgoing connector "out", the
    // incoming one routing to "out2" instead; a reload takes it.
    void remove_out_for_out2() {
        std::string cfg = vornd_test::read_file(sb->dir() + "/server.cfg");
        const size_t from = cfg.find("CONNECTOR out <");
        const size_t to = cfg.find(">\n", from);
        ASSERT_NE(to, std::string::npos) << cfg;
        cfg.erase(from, to + 2 - from);
        const size_t route = cfg.find("ROUTE=out\n");
        ASSERT_NE(route, std::string::npos) << cfg;
        cfg.replace(route, 10, "ROUTE=out2\n");
        sb->write_config(cfg);
    }

    std::unique_ptr<node_peer> client(int version = 0x34, int bind_ms = 10000,
                                      const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"client", "--port",    std::to_string(in_port),
                                         "--user", user,        "--password",
                                         password, "--version", std::to_string(version)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto c = std::make_unique<node_peer>("smpp/relay.cjs", args);
        std::string bound = c->wait_for("\"ev\":\"bound\"", bind_ms);
        EXPECT_EQ(jint(bound, "command_status"), 0) << bound;
        return c;
    }
};

}  // namespace relaytest
