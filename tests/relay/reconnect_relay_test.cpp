// Reconnecting to an SMS centre that restarts: the outgoing connector's
// attempts follow RETRYTIME and MAXFAILEDSLEEP, it is bound again soon after
// the centre listens, and each CONNECT ERR line of its event log stands for
// a connection attempt that really went out (counted as SYN segments on the
// loopback interface where the test may open a packet socket); the general
// log claims no pause of the address.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "relay_fixture.h"

using relaytest::RelayFixture;

namespace {

// Counts the SYN segments (without ACK) that reach a TCP port of 127.0.0.1:
// one per connect(2) of a client, refused or accepted.
class syn_counter {
public:
    explicit syn_counter(int port) {
        fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd_ < 0) return;  // needs CAP_NET_RAW
        // The IP packet from its first octet: TCP, not a fragment, this
        // destination port, SYN set and ACK clear.
        sock_filter code[] = {
            {BPF_LD | BPF_B | BPF_ABS, 0, 0, 9},
            {BPF_JMP | BPF_JEQ | BPF_K, 0, 9, IPPROTO_TCP},
            {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},
            {BPF_JMP | BPF_JSET | BPF_K, 7, 0, 0x1fff},
            {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},
            {BPF_LD | BPF_H | BPF_IND, 0, 0, 2},
            {BPF_JMP | BPF_JEQ | BPF_K, 0, 4, static_cast<uint32_t>(port)},
            {BPF_LD | BPF_B | BPF_IND, 0, 0, 13},
            {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x12},
            {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x02},
            {BPF_RET | BPF_K, 0, 0, 0xffff},
            {BPF_RET | BPF_K, 0, 0, 0},
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] { read(); });
    }
    ~syn_counter() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int count() const { return count_.load(); }

private:
    void read() {
        char buf[128];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            if (recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0)
                continue;
            // Loopback shows each segment leaving and arriving: count it once.
            if (from.sll_pkttype == PACKET_HOST) count_++;
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread reader_;
};

size_t count_text(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The times (seconds, by the event log's stamps) of the connect attempts in
// the log, and whether each succeeded.
std::vector<std::pair<double, bool>> attempt_times(const std::string &events) {
    std::vector<std::pair<double, bool>> out;
    std::istringstream in(events);
    std::string line;
    while (std::getline(in, line)) {
        const bool ok = line.find(") CONNECT OK") != std::string::npos;
        if (!ok && line.find(") CONNECT ERR") == std::string::npos) continue;
        std::tm tm{};
        std::istringstream stamp(line.substr(0, 19));
        stamp >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        if (stamp.fail() || line.size() < 26 || line[19] != '.') continue;
        out.emplace_back(static_cast<double>(timegm(&tm)) + std::stod(line.substr(19, 7)), ok);
    }
    return out;
}

class Reconnect : public RelayFixture {};

}  // namespace

// The sample's pacing scaled down (RETRYTIME and MAXFAILEDSLEEP 10 there):
// while the centre is down some instance tries at least every RETRYTIME
// (+ 1 s), so the connector binds that soon after the centre listens
// again, whether it was still counting failed connects or already in the
// longer sleep.
TEST_F(Reconnect, CentreBackIsBoundWithinRetryTimeAndEveryErrorIsAnAttempt) {
    REQUIRE_SMPP_PEER();
    constexpr int RETRY = 1;
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
    sb->write_config(
        "LOGLEVEL=INFO\nCONNECTOR_LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\n"
        "PROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) +
        "\nUSERS=users\nINSTANCES=1\nROUTE=out\n>\nCONNECTOR out <\nTYPE=OUTGOING\n"
        "PROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(sink_port) +
        "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=2\nSTATIC=1\nIDLETIMEOUT=0\n"
        "RETRYTIME=" +
        std::to_string(RETRY) + "\nMAXFAILEDSLEEP=" + std::to_string(RETRY) + "\n>\n");
    syn_counter syns(sink_port);
    start_sink();
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return sink->count("\"ev\":\"bind\"") == 2; }, 20000));

    for (int outage_ms : {2000, 3000, 5000}) {
        sink->stop();
        sink.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(outage_ms));
        start_sink();
        ASSERT_FALSE(sink->wait_for("\"ev\":\"bind\"", 20000).empty());
        ASSERT_TRUE(
            vornd_test::wait_until([&] { return sink->count("\"ev\":\"bind\"") == 2; }, 20000));
    }
    stop_daemon();

    const std::string events = vornd_test::read_file(sb->dir() + "/log/connector.out");
    // The address is tried at every attempt: no line of the general log
    // claims it is paused.
    const std::string general = vornd_test::read_file(sb->dir() + "/log/general");
    EXPECT_EQ(general.find("is not working correctly"), std::string::npos) << general;
    // Every failed attempt names the address it tried; none is reported
    // without one.
    const size_t failed = count_text(events, ") CONNECT ERR");
    EXPECT_GT(failed, 0u) << events;
    EXPECT_EQ(count_text(events, ") CONNECT ERR (info=\"111 127.0.0.1\")"), failed) << events;
    const size_t connected = count_text(events, ") CONNECT OK");
    EXPECT_EQ(connected, 8u) << events;
    // While the centre is down some instance tries at least every RETRYTIME
    // (+ 1 s of slack), so it is bound that soon after it listens again.
    // Timed by the daemon's own clock: the sink's start is not measured.
    const auto attempts = attempt_times(events);
    for (size_t i = 1; i < attempts.size(); i++) {
        if (attempts[i - 1].second) continue;  // the centre was up after an OK
        EXPECT_LE(attempts[i].first - attempts[i - 1].first, RETRY + 1.0)
            << "attempt " << i << "\n"
            << events;
    }
    if (syns.ok()) {
        // The segments may still be on their way to the counter.
        vornd_test::wait_until([&] { return syns.count() >= static_cast<int>(failed + connected); },
                               2000);
        // At least one segment per line: other programs of a parallel test
        // run may reach the port while the sink is down, never fewer.
        EXPECT_GE(syns.count(), static_cast<int>(failed + connected)) << events;
    }
}
