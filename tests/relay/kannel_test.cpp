// Kannel as an SMPP and as a CIMD2 client of an incoming connector: its
// bearerbox logs in with the users-file credentials, messages sent through
// smsbox's sendsms reach the SMS centre, and their receipts come back to
// Kannel, which calls the dlr-url (a small HTTP listener of the test).
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"

namespace {

using relaytest::free_port;
using relaytest::jget;

constexpr const char *BEARERBOX = "/usr/sbin/bearerbox";
constexpr const char *SMSBOX = "/usr/sbin/smsbox";

// Records the request line of every HTTP request on 127.0.0.1:port.
class HttpListener {
public:
    explicit HttpListener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        th_ = std::thread([this] { serve(); });
    }
    ~HttpListener() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        th_.join();
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[2048];
            ssize_t n;
            while (in.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
                in.append(buf, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(in.substr(0, in.find("\r\n")));
            }
            const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (write(c, reply, sizeof reply - 1) < 0) {
            }
            close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex m_;
    std::vector<std::string> requests_;
};

// A plain HTTP GET on 127.0.0.1; the whole answer, or "".
std::string http_get(int port, const std::string &path) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return "";
    }
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s, req.data(), req.size()) < 0) {
    }
    std::string out;
    char buf[2048];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(s);
    return out;
}

using relaytest::end_box;
using relaytest::run_box;

class Kannel : public relaytest::RelayFixture {
protected:
    pid_t bearerbox = -1, smsbox = -1;
    int admin = free_port(), boxport = free_port(), sendsms = free_port(), dlrport = free_port();
    void TearDown() override {
        end_box(smsbox);
        end_box(bearerbox);
        RelayFixture::TearDown();
    }
    bool have_kannel() const { return access(BEARERBOX, X_OK) == 0 && access(SMSBOX, X_OK) == 0; }
    // Starts bearerbox with the smsc group given and smsbox, and waits until
    // the link to the gateway is online.
    // Kannel's SMPP link to the gateway's incoming connector.
    std::string smpp_link() const {
        return "group = smsc\nsmsc = smpp\nsmsc-id = vorn\nhost = 127.0.0.1\nport = " +
               std::to_string(in_port) + "\ntransceiver-mode = true\nsmsc-username = " + user +
               "\nsmsc-password = " + password +
               "\nsystem-type = \"\"\ninterface-version = 34\nmsg-id-type = 0x00\n" +
               "reconnect-delay = 1\nenquire-link-interval = 30\n";
    }
    void start_kannel(const std::string &smsc_group) {
        const std::string d = sb->dir();
        vornd_test::write_file(
            d + "/kannel.conf",
            "group = core\nadmin-port = " + std::to_string(admin) +
                "\nadmin-password = adminpw\nadmin-interface = 127.0.0.1\nsmsbox-port = " +
                std::to_string(boxport) +
                "\nsmsbox-interface = 127.0.0.1\nbox-allow-ip = 127.0.0.1\n" + "log-file = \"" + d +
                "/bearerbox.log\"\nlog-level = 1\ndlr-storage = internal\n\n" + smsc_group +
                "\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " +
                std::to_string(boxport) + "\nsendsms-port = " + std::to_string(sendsms) +
                "\nsendsms-interface = 127.0.0.1\nlog-file = \"" + d +
                "/smsbox.log\"\nlog-level = 1\n\n" +
                "group = sendsms-user\nusername = tester\npassword = testpw\n");
        bearerbox = run_box(BEARERBOX, d + "/kannel.conf", d + "/bearerbox.out");
        ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(boxport); }, 15000));
        smsbox = run_box(SMSBOX, d + "/kannel.conf", d + "/smsbox.out");
        ASSERT_TRUE(vornd_test::wait_until([&] { return relaytest::port_open(sendsms); }, 15000));
        // Kannel logs in to the gateway (its SMSC link comes up on its own).
        ASSERT_TRUE(vornd_test::wait_until(
            [&] {
                return http_get(admin, "/cgi-bin/status.txt?password=adminpw").find("online") !=
                       std::string::npos;
            },
            20000))
            << http_get(admin, "/cgi-bin/status.txt?password=adminpw")
            << vornd_test::read_file(d + "/bearerbox.log");
    }
    // Sends one text through smsbox with a report wanted; the answer.
    std::string send(const std::string &text) {
        const std::string dlr_url = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(dlrport) +
                                    "%2Fdlr%3Fwhat%3Ddelivered%26type%3D%25d";
        return http_get(sendsms,
                        "/cgi-bin/sendsms?username=tester&password=testpw&from="
                        "4915100000001&to=4917200000002&text=" +
                            text + "&dlr-mask=1&dlr-url=" + dlr_url);
    }
    // True once Kannel has called the dlr-url as delivered (type 1).
    static bool delivered(HttpListener &dlr) {
        return vornd_test::wait_until(
            [&] {
                for (const auto &r : dlr.requests())
                    if (r.find("/dlr?what=delivered&type=1") != std::string::npos) return true;
                return false;
            },
            20000);
    }
};

TEST_F(Kannel, SendsThroughTheGatewayAndGetsItsReceipts) {
    REQUIRE_SMPP_PEER();
    if (!have_kannel()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    configure();
    start_sink({"--receipts"});
    start_daemon();
    HttpListener dlr(dlrport);
    ASSERT_TRUE(dlr.ok());
    start_kannel(smpp_link());
    std::string answer = send("hello+kannel");
    ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(jget(at, "text"), "hello kannel");
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
    // The receipt reaches Kannel, which reports it as delivered (type 1).
    EXPECT_TRUE(delivered(dlr)) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
}

// Kannel as the client of a raw proxy (PROXYRAW, connection state machine):
// the centre sees the gateway's own account, Kannel's message reaches it as
// written, and the centre's message id and receipt come back unchanged, so
// Kannel matches the receipt itself.
TEST_F(Kannel, ThroughTheRawProxyGetsItsReceipts) {
    REQUIRE_SMPP_PEER();
    if (!have_kannel()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    configure("PROXYRAW=out\nCSM=1\n", "CSM=1\n");
    start_sink({"--receipts", "--first-id", "4711"});
    start_daemon();
    HttpListener dlr(dlrport);
    ASSERT_TRUE(dlr.ok());
    start_kannel(smpp_link());
    std::string bind = sink->wait_for("\"ev\":\"bind\"", 10000);
    EXPECT_EQ(jget(bind, "system_id"), "vorn") << bind;
    std::string answer = send("hello+raw");
    ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty()) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    EXPECT_EQ(jget(at, "text"), "hello raw");
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
    EXPECT_EQ(jget(at, "answered_id"), "4711");
    EXPECT_TRUE(delivered(dlr)) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    // Kannel's receipt answer went back to the centre.
    EXPECT_FALSE(sink->wait_for("\"ev\":\"deliver_sm_resp\"", 10000).empty());
}

// The same over CIMD2: Kannel logs in to an incoming CIMD2 connector.
TEST_F(Kannel, SendsOverCimd2AndGetsItsReceipts) {
    REQUIRE_SMPP_PEER();
    if (!have_kannel()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    in_protocol = "CIMD2";
    // Messages from the SMS centre go to the CIMD2 client.
    configure("", "ROUTE=in\n");
    start_sink({"--receipts"});
    start_daemon();
    HttpListener dlr(dlrport);
    ASSERT_TRUE(dlr.ok());
    start_kannel("group = smsc\nsmsc = cimd2\nsmsc-id = vorn\nhost = 127.0.0.1\nport = " +
                 std::to_string(in_port) + "\nsmsc-username = " + user +
                 "\nsmsc-password = " + password + "\nkeepalive = 30\nreconnect-delay = 1\n" +
                 // Kannel hands every message it receives to this URL.
                 "\ngroup = sms-service\nkeyword = default\ncatch-all = true\n" +
                 "get-url = \"http://127.0.0.1:" + std::to_string(dlrport) +
                 "/mo?from=%p&to=%P&text=%a\"\nmax-messages = 0\n");
    std::string answer = send("hello+cimd");
    ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty()) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    EXPECT_EQ(jget(at, "text"), "hello cimd");
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
    EXPECT_TRUE(delivered(dlr)) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    // A message from the network reaches Kannel as DELIVER_MESSAGE.
    sink->send(
        "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\","
        "\"destination_addr\":\"4915100000001\",\"short_message\":\"mo cimd\"}}");
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            for (const auto &r : dlr.requests())
                if (r.find("/mo?from=4917200000002&to=4915100000001&text=mo+cimd") !=
                    std::string::npos)
                    return true;
            return false;
        },
        20000))
        << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    // Kannel found nothing to complain about in our packets.
    const std::string log = vornd_test::read_file(sb->dir() + "/bearerbox.log");
    EXPECT_EQ(log.find("WARNING: CIMD2"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: CIMD2"), std::string::npos) << log;
}

// The same over UCP/EMI: Kannel's EMI client logs in with operation 60,
// submits with 51 and gets its reports as operation 53, which it must
// decode and match to call the dlr-url. Its log shows whether it accepted
// every record we wrote.
TEST_F(Kannel, SendsOverUcpAndGetsItsReceipts) {
    REQUIRE_SMPP_PEER();
    if (!have_kannel()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    in_protocol = "UCP";
    // Messages from the SMS centre go to the UCP client.
    configure("", "ROUTE=in\n");
    start_sink({"--receipts"});
    start_daemon();
    HttpListener dlr(dlrport);
    ASSERT_TRUE(dlr.ok());
    start_kannel("group = smsc\nsmsc = emi\nsmsc-id = vorn\nhost = 127.0.0.1\nport = " +
                 std::to_string(in_port) + "\nsmsc-username = " + user +
                 "\nsmsc-password = " + password + "\nkeepalive = 30\nreconnect-delay = 1\n" +
                 // Kannel hands every message it receives (op 52) to this URL.
                 "\ngroup = sms-service\nkeyword = default\ncatch-all = true\n" +
                 "get-url = \"http://127.0.0.1:" + std::to_string(dlrport) +
                 "/mo?from=%p&to=%P&text=%a\"\nmax-messages = 0\n");
    std::string answer = send("hello+emi");
    ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
    std::string at = sink->wait_for("\"ev\":\"submit_sm\"", 20000);
    ASSERT_FALSE(at.empty()) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    EXPECT_EQ(jget(at, "text"), "hello emi");
    EXPECT_EQ(jget(at, "destination_addr"), "4917200000002");
    EXPECT_TRUE(delivered(dlr)) << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    // A message from the network reaches Kannel as operation 52.
    sink->send(
        "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\","
        "\"destination_addr\":\"4915100000001\",\"short_message\":\"mo text\"}}");
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            for (const auto &r : dlr.requests())
                if (r.find("/mo?from=4917200000002&to=4915100000001&text=mo+text") !=
                    std::string::npos)
                    return true;
            return false;
        },
        20000))
        << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    const std::string log = vornd_test::read_file(sb->dir() + "/bearerbox.log");
    EXPECT_EQ(log.find("ERROR: EMI2"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING: EMI2"), std::string::npos) << log;
}

}  // namespace

namespace {

// Kannel's oisd client against an incoming OIS connector. Its OIS 5.8
// dialect departs from the protocol the gateway serves in two ways, and the
// gateway's side of the exchange is what this test holds:
// - it never sends LOGIN: the gateway answers its SUBMITSM RESULT 1 (every
//   request but LOGIN needs a logged-in session) with its transaction
//   number, and nothing is relayed; for the same reason no DELIVERSM can be
//   routed to it, so it receives no MO from us;
// - its destination address has no TON/NPI octets (the length byte counts
//   the digits alone), so the gateway reads the first two digits as TON and
//   NPI; its originator address carries them and reads as sent.
TEST_F(Kannel, OisdClientIsAnsweredButNotServedWithoutLogin) {
    REQUIRE_SMPP_PEER();
    if (!have_kannel()) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr)
            FAIL() << "kannel missing: scripts/install-deps.sh";
        GTEST_SKIP() << "kannel missing: scripts/install-deps.sh";
    }
    in_protocol = "OIS";
    configure("LOGPDU=1\n", "ROUTE=in\n");
    start_sink();
    start_daemon();
    start_kannel("group = smsc\nsmsc = oisd\nsmsc-id = vorn\nhost = 127.0.0.1\nport = " +
                 std::to_string(in_port) + "\nreceive-port = " + std::to_string(free_port()) +
                 "\nmy-number = 4915100000001\nvalidityperiod = 30\nkeepalive = 30\n" +
                 "reconnect-delay = 1\n");
    std::string answer = send("hello+ois");
    ASSERT_NE(answer.find("Accepted"), std::string::npos) << answer;
    const std::string pdulog = sb->dir() + "/log/pdu.in";
    std::string log;
    EXPECT_TRUE(vornd_test::wait_until(
        [&] {
            log = vornd_test::read_file(pdulog);
            return log.find("Write op:100 (SUBMITSM_RESP) trn:1 ") != std::string::npos;
        },
        20000))
        << log << vornd_test::read_file(sb->dir() + "/bearerbox.log");
    const size_t read = log.find("Read op:0 (SUBMITSM) trn:1 ");
    ASSERT_NE(read, std::string::npos) << log;
    const std::string line = log.substr(read, log.find('\n', read) - read);
    EXPECT_NE(line.find("ORIGADDR:4915100000001"), std::string::npos) << line;
    EXPECT_NE(line.find("MSISDN:17200000002"), std::string::npos) << line;
    EXPECT_NE(log.find("Write op:100 (SUBMITSM_RESP) trn:1 datalen:1 RESULT:1"), std::string::npos)
        << log;
    // Nothing went on, and the gateway still serves.
    EXPECT_TRUE(sink->wait_for("\"ev\":\"submit_sm\"", 1000).empty());
    EXPECT_TRUE(relaytest::port_open(in_port));
}

}  // namespace
