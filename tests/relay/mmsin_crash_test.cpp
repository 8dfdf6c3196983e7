// Crash safety of the incoming MMS connector: VASPs post MM7 SubmitReqs with
// several recipients each over HTTP while vornd is killed with SIGKILL,
// restarted on the same spool, a few times. The SMS centre behind the
// outgoing SMPP connector stays down until the last start, so every
// recipient of every request answered with StatusCode 1000 must have been
// stored before the answer: each one reaches the centre in the end.
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"

namespace {

using relaytest::jget;

constexpr int kRounds = 3;
constexpr int kPosters = 3;
constexpr int kRecipients = 3;

std::string submit_req(const std::vector<std::string> &to) {
    std::string r =
        "<?xml version=\"1.0\"?>\r\n"
        "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<env:Header><mm7:TransactionID "
        "xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
        "REL-6-MM7-1-4\" env:mustUnderstand=\"1\">tx-1</mm7:TransactionID></env:Header>"
        "<env:Body><SubmitReq "
        "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
        "REL-6-MM7-1-4\"><MM7Version>6.8.0</MM7Version>"
        "<SenderIdentification><VASPID>v</VASPID><SenderAddress><Number>4711</"
        "Number></SenderAddress></SenderIdentification><Recipients><To>";
    for (const auto &t : to) r += "<Number>" + t + "</Number>";
    r += "</To></Recipients><Subject>hi</Subject><Content href=\"cid:mms1\"/></SubmitReq>"
         "</env:Body></env:Envelope>";
    return "--BB\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <soap1>\r\n\r\n" + r +
           "\r\n--BB\r\nContent-Type: multipart/mixed; boundary=\"CC\"\r\nContent-ID: "
           "<mms1>\r\n\r\n--CC\r\nContent-Type: text/plain\r\n\r\nhello\r\n--CC--\r\n--BB--\r\n";
}

// One HTTP/1.0 exchange on 127.0.0.1:port: the whole reply, "" when the
// connection failed or was cut before a reply.
std::string post(int port, const std::string &body) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string req =
            "POST /mm7 HTTP/1.0\r\nHost: 127.0.0.1\r\nSOAPAction: \"\"\r\nContent-Type: "
            "multipart/related; boundary=\"BB\"; type=\"text/xml\"; start=\"<soap1>\"\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < req.size()) {
            ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (sent == req.size() && poll(&p, 1, 5000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

std::string status_code(const std::string &reply) {
    size_t a = reply.find("StatusCode>");
    if (a == std::string::npos) return "";
    a += 11;
    return reply.substr(a, reply.find('<', a) - a);
}

class MmsInCrash : public relaytest::RelayFixture {
protected:
    std::mutex lock_;
    std::set<std::string> accepted_;  // recipients of requests answered 1000
    int refused_ = 0;

    // Posts requests until stop; recipient numbers are unique over the test.
    void poster(int id, int round, std::atomic<bool> &stop) {
        for (int n = 0; !stop.load(); n++) {
            std::vector<std::string> to;
            for (int k = 0; k < kRecipients; k++)
                to.push_back("49" + std::to_string(round) + std::to_string(id) +
                             std::to_string(10000 + n) + std::to_string(k));
            const std::string reply = post(in_port, submit_req(to));
            std::lock_guard<std::mutex> g(lock_);
            if (status_code(reply) == "1000")
                accepted_.insert(to.begin(), to.end());
            else if (!reply.empty())
                refused_++;
        }
    }
};

TEST_F(MmsInCrash, KillNineLosesNoRecipient) {
    REQUIRE_SMPP_PEER();
    in_protocol = "MM7";
    configure();
    std::mt19937 rng{std::random_device{}()};
    for (int round = 0; round < kRounds; round++) {
        start_daemon();
        std::atomic<bool> stop{false};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; p++)
            posters.emplace_back([this, p, round, &stop] { poster(p, round, stop); });
        std::uniform_int_distribution<int> when(300, 1000);
        usleep(static_cast<useconds_t>(when(rng)) * 1000);
        kill_daemon();
        stop = true;
        for (auto &t : posters) t.join();
    }
    start_sink();
    start_daemon();
    ASSERT_FALSE(accepted_.empty());
    std::set<std::string> arrived;
    auto all_in = [&] {
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                arrived.insert(jget(l, "destination_addr"));
        for (const std::string &to : accepted_)
            if (!arrived.count(to)) return false;
        return true;
    };
    vornd_test::wait_until(all_in, 60000);
    int missing = 0;
    for (const std::string &to : accepted_)
        if (!arrived.count(to)) {
            if (missing < 20) printf("  lost recipient %s\n", to.c_str());
            missing++;
        }
    printf("mms crash test: %zu accepted recipients, %d lost, %d requests refused\n",
           accepted_.size(), missing, refused_);
    EXPECT_EQ(missing, 0);
}

}  // namespace
