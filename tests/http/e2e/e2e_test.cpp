// The HTTP API inside vornd: messages submitted to "/bin/send" by curl, by
// keep-alive clients while the daemon is killed, and by Kannel's generic
// HTTP link reach an SMPP SMS centre.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"
#include "tmpfs.h"

namespace {

using relaytest::free_port;
using relaytest::jget;
using relaytest::port_open;

std::string run(const std::string &cmd) {
    return vornd_test::output_of(cmd);
}

// One keep-alive connection: a request out, its whole reply back.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // A server that never answers fails the request instead of the run.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The de-chunked body of a 200 reply to a GET, or "" on any failure.
    std::string get(const std::string &target) {
        int status = 0;
        std::string body = exchange(target, &status);
        return status == 200 ? body : "";
    }
    // The de-chunked body of a chunked reply to a GET, and its status (0
    // when none came).
    std::string exchange(const std::string &target, int *status) {
        *status = 0;
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
        std::string in;
        char buf[4096];
        while (in.find("\r\n0\r\n\r\n") == std::string::npos) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return "";
            in.append(buf, static_cast<size_t>(n));
        }
        if (in.compare(0, 9, "HTTP/1.1 ") != 0) return "";
        *status = atoi(in.c_str() + 9);
        size_t at = in.find("\r\n\r\n");
        std::string body = in.substr(at + 4), out;
        size_t p = 0;
        for (;;) {
            size_t eol = body.find("\r\n", p);
            size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
            if (n == 0) return out;
            out += body.substr(eol + 2, n);
            p = eol + 2 + n + 2;
        }
    }

private:
    int fd_ = -1;
};

class HttpEndToEnd : public relaytest::RelayFixture {
protected:
    void configure_http(const std::string &in_keys = "", const std::string &general = "") {
        vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
        sb->write_config("LOGLEVEL=INFO\n" + general +
                         "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=HTTP\n"
                         "ADDRESS=127.0.0.1:" +
                         std::to_string(in_port) + "\nUSERS=users\nINSTANCES=8\nROUTE=out\n" +
                         in_keys + ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n" +
                         "ADDRESS=127.0.0.1:" + std::to_string(sink_port) +
                         "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
    }
    std::string auth() const { return "USERNAME=" + user + "&PASSWORD=" + password; }

    // The destinations the centre received, with their texts.
    std::multiset<std::string> received() {
        std::multiset<std::string> got;
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                got.insert(jget(l, "destination_addr") + " " + jget(l, "text"));
        return got;
    }
};

TEST_F(HttpEndToEnd, CurlToTheCentre) {
    REQUIRE_SMPP_PEER();
    configure_http();
    start_sink();
    start_daemon();
    std::string out = run("curl -s -S -m 10 'http://127.0.0.1:" + std::to_string(in_port) +
                          "/bin/send?" + auth() +
                          "&SOURCEADDR=4915100000001&DESTADDR=4917200000002&DESTADDR="
                          "4917200000003&MESSAGE=hello%20centre'");
    // Two blocks "<id>\n0\nOK\r\n".
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
    EXPECT_NE(out.find("\n0\nOK\r\n"), std::string::npos) << out;
    ASSERT_TRUE(vornd_test::wait_until([&] { return received().size() == 2; }, 15000));
    EXPECT_EQ(received(), (std::multiset<std::string>{"4917200000002 hello centre",
                                                      "4917200000003 hello centre"}));
}

// Under the connection state machine the instances read their requests
// through the connector's read hook: keep-alive requests are answered one
// after the other and their messages reach the centre.
TEST_F(HttpEndToEnd, StateMachineSessionsReadRequests) {
    REQUIRE_SMPP_PEER();
    configure_http("CSM=1\n");
    start_sink();
    start_daemon();
    Client c(in_port);
    ASSERT_TRUE(c.ok());
    for (const char *dest : {"4917200000011", "4917200000012"}) {
        const std::string body =
            c.get("/bin/send?" + auth() + "&DESTADDR=" + dest + "&MESSAGE=state%20machine");
        EXPECT_NE(body.find("\n0\nOK\r\n"), std::string::npos) << body;
    }
    ASSERT_TRUE(vornd_test::wait_until([&] { return received().size() == 2; }, 15000));
    EXPECT_EQ(received(), (std::multiset<std::string>{"4917200000011 state machine",
                                                      "4917200000012 state machine"}));
}

// Credentials a client sends in forms the parsers still understand reach no
// log file: a Basic value without a colon (an API key sent as Basic) and a
// password parameter whose name is URL-encoded, with the PDU log on.
TEST_F(HttpEndToEnd, EncodedCredentialsReachNoLogFile) {
    REQUIRE_SMPP_PEER();
    configure_http("PDULOG=1\n");
    vornd_test::write_file(sb->dir() + "/users", "bob Bob-Secret-88\n");
    start_sink();
    start_daemon();
    const std::string port = std::to_string(in_port);
    // base64 of "tok-Secret-4242"
    std::string out =
        run("curl -s -S -m 10 -H 'Authorization: Basic dG9rLVNlY3JldC00MjQy' "
            "-H 'Cookie: sid=cookie-Secret-1' 'http://127.0.0.1:" +
            port + "/bin/send?DESTADDR=1&MESSAGE=x'");
    out = run("curl -s -S -m 10 'http://127.0.0.1:" + port +
              "/bin/send?USERNAME=bob&PASS%57ORD=Bob-Secret-88&DESTADDR=4917200000021&MESSAGE=x'");
    EXPECT_NE(out.find("\n0\nOK\r\n"), std::string::npos) << out;  // the name was understood
    ASSERT_TRUE(vornd_test::wait_until([&] { return received().size() == 1; }, 15000));
    stop_daemon();
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(sb->dir() + "/log"))
        all += vornd_test::read_file(e.path().string());
    EXPECT_NE(all.find("PASS%57ORD=***"), std::string::npos) << all;
    for (const char *secret :
         {"tok-Secret-4242", "dG9rLVNlY3JldC00MjQy", "Bob-Secret-88", "cookie-Secret-1"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Every message answered OK reaches the centre after a kill -9 and a
// restart on the same spool.
TEST_F(HttpEndToEnd, AnsweredMessagesSurviveKill) {
    REQUIRE_SMPP_PEER();
    configure_http();
    start_daemon();  // the centre is down: everything waits in the spool
    std::mutex m;
    std::set<std::string> acked;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++)
        clients.emplace_back([&, t] {
            Client c(in_port);
            if (!c.ok()) return;
            for (int i = 0; !stop; i++) {
                std::string dest = "49" + std::to_string(t) + std::to_string(100000 + i);
                std::string body =
                    c.get("/bin/send?" + auth() + "&DESTADDR=" + dest + "&MESSAGE=k");
                if (body.empty()) return;
                if (body.find("\n0\nOK\r\n") != std::string::npos) {
                    std::lock_guard<std::mutex> g(m);
                    acked.insert(dest + " k");
                }
            }
        });
    std::mt19937 rng{std::random_device{}()};
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(300, 800)(rng)) * 1000);
    kill_daemon();
    stop = true;
    for (auto &th : clients) th.join();
    ASSERT_FALSE(acked.empty());
    start_sink();
    start_daemon();
    auto all_there = [&] {
        std::multiset<std::string> got = received();
        for (const auto &a : acked)
            if (got.count(a) == 0) return false;
        return true;
    };
    vornd_test::wait_until(all_there, 60000);
    std::multiset<std::string> got = received();
    int missing = 0;
    for (const auto &a : acked) missing += got.count(a) == 0;
    printf("http kill test: %zu acknowledged, %d missing\n", acked.size(), missing);
    EXPECT_EQ(missing, 0);
}

// The answer's blocks "<id>\n<status>\n<text>\r\n", one per destination.
struct Answered {
    std::string id, status, text;
};
std::vector<Answered> answer_blocks(const std::string &body) {
    std::vector<Answered> out;
    size_t p = 0;
    for (size_t end; (end = body.find("\r\n", p)) != std::string::npos; p = end + 2) {
        const std::string block = body.substr(p, end - p);
        const size_t a = block.find('\n'), b = block.find('\n', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        out.push_back({block.substr(0, a), block.substr(a + 1, b - a - 1), block.substr(b + 1)});
    }
    return out;
}

// A full disk under HTTP intake (the spool on a small tmpfs of the test's
// own, the centre down): a destination whose entry could not be stored is
// answered with a refusal and HTTP 500, in the plain and the JSON form, and
// never delivered; every one answered OK, before, during and after the full
// disk, reaches the centre after a restart.
TEST_F(HttpEndToEnd, FullDiskRefusesTheDestinationsItCouldNotStore) {
    REQUIRE_SMPP_PEER();
    testsupport::SmallTmpfs fs(8 * 1024 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    configure_http("", "SPOOLDIR=" + fs.dir() + "\nBACKEND_KWSTORE=LEVELDB\n");
    start_daemon();
    Client c(in_port);
    ASSERT_TRUE(c.ok());
    std::set<std::string> acked, refused;
    // n requests of two destinations each; the refused destinations seen.
    auto submit = [&](const std::string &prefix, int n) {
        size_t refusals = 0;
        for (int i = 0; i < n; i++) {
            const std::string to[2] = {"491" + std::to_string(acked.size() + refused.size()),
                                       "492" + std::to_string(acked.size() + refused.size())};
            const std::string text = prefix + std::to_string(i);
            int status = 0;
            const std::string body = c.exchange("/bin/send?" + auth() + "&MESSAGE=" + text +
                                                    "&DESTADDR=" + to[0] + "&DESTADDR=" + to[1],
                                                &status);
            const std::vector<Answered> got = answer_blocks(body);
            EXPECT_EQ(got.size(), 2u) << body;
            bool any_refused = false;
            for (size_t d = 0; d < got.size() && d < 2; d++) {
                if (got[d].status == "0" && got[d].text == "OK") {
                    acked.insert(to[d] + " " + text);
                } else {
                    EXPECT_NE(got[d].status, "0") << body;
                    EXPECT_EQ(got[d].id, "-1") << body;
                    refused.insert(to[d] + " " + text);
                    any_refused = true;
                    refusals++;
                }
            }
            EXPECT_EQ(status, any_refused ? 500 : 200) << body;
        }
        return refusals;
    };
    EXPECT_EQ(submit("before", 10), 0u);
    ASSERT_TRUE(fs.fill());
    EXPECT_GE(submit("full", 30), 40u);
    int status = 0;
    const std::string json =
        c.exchange("/bin/send.json?" + auth() + "&MESSAGE=json&DESTADDR=4930", &status);
    EXPECT_EQ(status, 500) << json;
    EXPECT_EQ(json.find("msgid"), std::string::npos) << json;
    EXPECT_NE(json.find("\"statustext\": \"Message rejected\""), std::string::npos) << json;
    fs.unfill();
    EXPECT_EQ(submit("after", 10), 0u);

    stop_daemon();
    start_sink();
    start_daemon();
    auto all_there = [&] {
        std::multiset<std::string> got = received();
        for (const std::string &a : acked)
            if (got.count(a) == 0) return false;
        return true;
    };
    vornd_test::wait_until(all_there, 30000);
    std::multiset<std::string> got = received();
    size_t lost = 0;
    for (const std::string &a : acked) lost += got.count(a) == 0;
    EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged";
    for (const std::string &r : refused) EXPECT_EQ(got.count(r), 0u) << r;
}

// Kill -9 under load, again and again, on the same spool: keep-alive
// clients send one and two destinations a request as fast as the answers
// come while the daemon is killed at a random moment, three times. Every
// destination answered OK reaches the centre (exactly once when the centre
// was down at every kill), and no id answered is ever given out again.
class HttpCrash : public HttpEndToEnd {
protected:
    struct Sent {
        std::string key;  // "<destination> <text>"
        std::string id;
    };
    void run_kills(bool sink_up_at_kills) {
        configure_http();
        if (sink_up_at_kills) start_sink();
        std::mt19937 rng{std::random_device{}()};
        std::mutex m;
        std::vector<Sent> acked;
        for (int round = 0; round < 3; round++) {
            start_daemon();
            std::atomic<bool> stop{false};
            std::vector<std::thread> clients;
            for (int t = 0; t < 8; t++)
                clients.emplace_back([&, t, round] {
                    Client c(in_port);
                    if (!c.ok()) return;
                    const int dests = 1 + t % 2;
                    const std::string text = "r" + std::to_string(round) + "c" + std::to_string(t);
                    for (int i = 0; !stop; i++) {
                        std::string q = "/bin/send?" + auth() + "&MESSAGE=" + text;
                        std::vector<std::string> to;
                        for (int d = 0; d < dests; d++) {
                            to.push_back("49" + std::to_string(round * 10 + t) +
                                         std::to_string(1000000 + i * 2 + d));
                            q += "&DESTADDR=" + to.back();
                        }
                        const std::vector<Answered> got = answer_blocks(c.get(q));
                        if (got.empty()) return;
                        std::lock_guard<std::mutex> g(m);
                        for (size_t d = 0; d < got.size() && d < to.size(); d++)
                            if (got[d].status == "0" && got[d].text == "OK")
                                acked.push_back({to[d] + " " + text, got[d].id});
                    }
                });
            usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(200, 700)(rng)) *
                   1000);
            kill_daemon();
            stop = true;
            for (auto &th : clients) th.join();
        }
        ASSERT_FALSE(acked.empty());
        std::set<std::string> ids;
        int reused = 0;
        for (const Sent &s : acked) reused += ids.insert(s.id).second ? 0 : 1;
        if (!sink_up_at_kills) start_sink();
        start_daemon();
        auto all_there = [&] {
            std::multiset<std::string> got = received();
            for (const Sent &s : acked)
                if (got.count(s.key) == 0) return false;
            return true;
        };
        vornd_test::wait_until(all_there, 60000);
        std::multiset<std::string> got = received();
        int missing = 0, duplicates = 0;
        for (const Sent &s : acked) missing += got.count(s.key) == 0;
        for (auto it = got.begin(); it != got.end(); it = got.upper_bound(*it))
            duplicates += static_cast<int>(got.count(*it)) - 1;
        printf(
            "http crash test (centre %s at the kills): %zu acknowledged, %d missing, "
            "%d duplicates, %d ids reused\n",
            sink_up_at_kills ? "up" : "down", acked.size(), missing, duplicates, reused);
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(reused, 0);
        if (!sink_up_at_kills)
            EXPECT_EQ(duplicates, 0);
        else
            // Only what was sent while its removal was not yet written comes
            // again.
            EXPECT_LT(static_cast<size_t>(duplicates), acked.size() / 10);
    }
};

TEST_F(HttpCrash, KillsUnderLoadWithTheCentreDown) {
    REQUIRE_SMPP_PEER();
    run_kills(false);
}

TEST_F(HttpCrash, KillsUnderLoadWithTheCentreUp) {
    REQUIRE_SMPP_PEER();
    run_kills(true);
}

// A delivery report injected over HTTP for a message an SMPP client sent
// reaches that client as its receipt.
TEST_F(HttpEndToEnd, InjectedReportReachesTheSmppClient) {
    REQUIRE_SMPP_PEER();
    const int smpp_port = free_port();
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
    sb->write_config(
        "LOGLEVEL=INFO\nCONNECTOR smppin <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
        "ADDRESS=127.0.0.1:" +
        std::to_string(smpp_port) +
        "\nUSERS=users\nINSTANCES=2\nROUTE=out\n>\n"
        "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) +
        "\nUSERS=users\nINSTANCES=2\nALLOW_INJECT_DLR=1\n>\n"
        "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(sink_port) +
        "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=1\nRETRYTIME=1\n>\n");
    start_sink();
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(smpp_port); }, 10000));
    auto c = std::make_unique<node_peer>(
        "smpp/relay.cjs", std::vector<std::string>{"client", "--port", std::to_string(smpp_port),
                                                   "--user", user, "--password", password});
    ASSERT_FALSE(c->wait_for("\"ev\":\"bound\"", 10000).empty());
    c->send(R"({"cmd":"submit","ref":1,"pdu":{"source_addr":"4915100000001",)"
            R"("destination_addr":"4917200000002","registered_delivery":1,)"
            R"("short_message_hex":"6869"}})");
    const std::string resp = c->wait_for("\"ev\":\"submit_sm_resp\"", 10000);
    const std::string gateway_id = jget(resp, "message_id");
    ASSERT_FALSE(gateway_id.empty()) << resp;
    const std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 15000);
    const std::string centre_id = jget(at, "answered_id");
    ASSERT_FALSE(centre_id.empty()) << at;
    // The report as a centre would give it: from the recipient. Another
    // user's report for the message matches nothing.
    const std::string report = "&MSGTYPE=5&DLRID=" + centre_id +
                               "&SOURCEADDR=4917200000002&DESTADDR=4915100000001"
                               "&MESSAGESTATE=DELIVERED";
    run("curl -s -m 10 'http://127.0.0.1:" + std::to_string(in_port) +
        "/bin/send?USERNAME=mallory&PASSWORD=mallorypw" + report + "'");
    EXPECT_TRUE(c->wait_for("\"ev\":\"deliver_sm\"", 1500).empty());
    std::string out = run("curl -s -m 10 'http://127.0.0.1:" + std::to_string(in_port) +
                          "/bin/send?" + auth() + report + "'");
    EXPECT_EQ(out, "") << out;
    const std::string receipt = c->wait_for("\"ev\":\"deliver_sm\"", 15000);
    ASSERT_FALSE(receipt.empty()) << vornd_test::read_file(sb->dir() + "/log/general");
    EXPECT_EQ(jget(receipt, "receipted_message_id"), gateway_id) << receipt;
}

using relaytest::end_box;
using relaytest::run_box;

constexpr const char *BEARERBOX = "/usr/sbin/bearerbox";
constexpr const char *SMSBOX = "/usr/sbin/smsbox";

class Kannel : public HttpEndToEnd {
protected:
    pid_t bearerbox = -1, smsbox = -1;
    void TearDown() override {
        end_box(smsbox);
        end_box(bearerbox);
        HttpEndToEnd::TearDown();
    }
};

// Kannel's generic HTTP link submits what its smsbox is given to
// "/bin/send"; the messages reach the centre.
TEST_F(Kannel, GenericHttpLinkSubmits) {
    REQUIRE_SMPP_PEER();
    if (access(BEARERBOX, X_OK) != 0 || access(SMSBOX, X_OK) != 0) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    configure_http();
    start_sink();
    start_daemon();
    const int admin = free_port(), boxport = free_port(), sendsms = free_port(),
              moport = free_port();
    const std::string d = sb->dir();
    vornd_test::write_file(
        d + "/kannel.conf",
        "group = core\nadmin-port = " + std::to_string(admin) +
            "\nadmin-password = adminpw\nadmin-interface = 127.0.0.1\nsmsbox-port = " +
            std::to_string(boxport) + "\nsmsbox-interface = 127.0.0.1\nbox-allow-ip = 127.0.0.1\n" +
            "log-file = \"" + d + "/bearerbox.log\"\nlog-level = 0\n\n" +
            "group = smsc\nsmsc = http\nsmsc-id = vornhttp\nsystem-type = generic\nport = " +
            std::to_string(moport) +
            "\nconnect-allow-ip = 127.0.0.1\nsend-url = \"http://127.0.0.1:" +
            std::to_string(in_port) + "/bin/send?" + auth() +
            "&SOURCEADDR=%P&DESTADDR=%p&MESSAGE=%b\"\n" +
            "status-success-regex = \"\\n0\\nOK\"\n\n" +
            "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " +
            std::to_string(boxport) + "\nsendsms-port = " + std::to_string(sendsms) +
            "\nsendsms-interface = 127.0.0.1\nlog-file = \"" + d +
            "/smsbox.log\"\nlog-level = 1\n\n" +
            "group = sendsms-user\nusername = tester\npassword = testpw\n");
    bearerbox = run_box(BEARERBOX, d + "/kannel.conf", d + "/bearerbox.out");
    ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(boxport); }, 15000));
    smsbox = run_box(SMSBOX, d + "/kannel.conf", d + "/smsbox.out");
    ASSERT_TRUE(vornd_test::wait_until([&] { return port_open(sendsms); }, 15000));
    for (const char *to : {"4917200000002", "4917200000003"}) {
        std::string answer = run("curl -s -m 10 'http://127.0.0.1:" + std::to_string(sendsms) +
                                 "/cgi-bin/sendsms?username=tester&password=testpw&from="
                                 "4915100000001&to=" +
                                 to + "&text=hello+kannel'");
        ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
    }
    ASSERT_TRUE(vornd_test::wait_until([&] { return received().size() == 2; }, 20000))
        << vornd_test::read_file(d + "/bearerbox.log");
    EXPECT_EQ(received(), (std::multiset<std::string>{"4917200000002 hello kannel",
                                                      "4917200000003 hello kannel"}));
    const std::string sent = vornd_test::read_file(d + "/bearerbox.log");
    // Kannel took the answers for success: nothing was failed or retried.
    EXPECT_EQ(sent.find("FAILED"), std::string::npos) << sent;
}

}  // namespace
