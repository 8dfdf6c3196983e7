// Crash safety of the UCP and CIMD2 intake, whose readers read on while
// the messages before are synced: vornd is killed with SIGKILL at a random
// moment while several clients submit with a window of operations, and
// restarted on the same spool, three times, with the SMS centre down. Every
// submit acknowledged must then reach the centre exactly once. The entries
// of all rounds wait in the store together, under their message ids: an id
// given again after a kill would overwrite an acknowledged entry, which
// would then be missing. Within one run of the daemon no time stamp an
// acknowledgement gave (the reference the client keeps) repeats for one
// destination (the stamps are kept in memory only, so only within a run).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cimd2frame.h"
#include "foundation/tcp.h"
#include "relay_fixture.h"
#include "ucp_support.h"

namespace {

using relaytest::jget;

constexpr int kRounds = 3;
constexpr int kClients = 3;
constexpr int kPerClient = 3000;
constexpr int kWindow = 50;
constexpr int kDestinations = 4;

enum class proto_t { UCP, CIMD2 };

struct acked_t {
    std::string text, dest, stamp;
};

// A client of the incoming connector that logs in and submits numbered
// texts with up to kWindow unanswered, until all are answered or the
// connection ends; it keeps the texts acknowledged with their stamps.
class window_client {
public:
    window_client(proto_t p, int port, std::string user, std::string password, std::string prefix)
        : p_(p), prefix_(std::move(prefix)) {
        fd_ = tcp_make_connection("127.0.0.1", std::to_string(port).c_str());
        if (fd_ < 0) return;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (p_ == proto_t::UCP)
            put(ucptest::record(0, 'O', 60,
                                user + "///1/" + ucptest::hex(password) + "//0100//////"));
        else
            put(cimd2_frame("01:001\t010:" + user + "\t011:" + password + "\t"));
        std::string r = next(10000);
        logged_in_ = p_ == proto_t::UCP ? ucptest::parse(r).data.rfind("A/", 0) == 0
                                        : r.rfind(
                                              "\x02"
                                              "51:001\t",
                                              0) == 0;
        if (logged_in_) thread_ = std::thread([this] { drive(); });
    }
    ~window_client() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool logged_in() const { return logged_in_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<acked_t> &acked() const { return acked_; }

private:
    bool put(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next record; "" when the connection ended or nothing came in ms.
    std::string next(int ms) {
        for (;;) {
            size_t s = buf_.find('\x02'), e = buf_.find('\x03', s);
            if (s != std::string::npos && e != std::string::npos) {
                std::string rec = buf_.substr(s, e - s + 1);
                buf_.erase(0, e + 1);
                return rec;
            }
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0) return "";
            char b[8192];
            ssize_t got = read(fd_, b, sizeof b);
            if (got <= 0) return "";
            buf_.append(b, static_cast<size_t>(got));
        }
    }
    void submit(int trn, const std::string &text, const std::string &dest) {
        if (p_ == proto_t::UCP) {
            put(ucptest::record(trn, 'O', 51,
                                dest + "/4611/" + ucptest::empty_fields(16) + "3//" +
                                    ucptest::hex(text) + ucptest::empty_fields(13)));
        } else {
            char head[16];
            snprintf(head, sizeof head, "03:%03d\t", trn);
            put(cimd2_frame(std::string(head) + "021:" + dest + "\t023:4611\t033:" + text + "\t"));
        }
    }
    void drive() {
        // The transaction number of each outstanding submit: its text and
        // destination. UCP numbers are two digits, CIMD2 ones three.
        const int numbers = p_ == proto_t::UCP ? 100 : 1000;
        std::map<int, std::pair<std::string, std::string>> out;
        int n = 0;
        while (n < kPerClient || !out.empty()) {
            while (n < kPerClient && static_cast<int>(out.size()) < kWindow) {
                const int trn = p_ == proto_t::UCP ? n % numbers : 1 + n % (numbers - 1);
                const std::string text = prefix_ + std::to_string(n);
                const std::string dest = "4917" + std::to_string(1000000 + n % kDestinations);
                out[trn] = {text, dest};
                submit(trn, text, dest);
                n++;
            }
            const std::string r = next(20000);
            if (r.empty()) return;  // killed
            int trn = -1;
            bool ack = false;
            std::string stamp;
            if (p_ == proto_t::UCP) {
                const ucptest::parsed_t p = ucptest::parse(r);
                if (!p.ok || p.o_r != 'R' || p.ot != 51) continue;
                trn = p.trn;
                ack = !p.fields.empty() && p.fields[0] == "A";
                if (ack && p.fields.size() >= 3)
                    stamp = p.fields[2].substr(p.fields[2].find(':') + 1);
            } else {
                int op = 0;
                if (sscanf(r.c_str(), "\x02%d:%d", &op, &trn) != 2 || op != 53) continue;
                ack = cimd2_param(r, "900").empty();
                stamp = cimd2_param(r, "060");
            }
            auto it = out.find(trn);
            if (it == out.end()) continue;
            if (ack) acked_.push_back({it->second.first, it->second.second, stamp});
            out.erase(it);
        }
    }

    const proto_t p_;
    const std::string prefix_;
    int fd_ = -1;
    bool logged_in_ = false;
    std::string buf_;
    std::vector<acked_t> acked_;
    std::thread thread_;
};

class IntakeCrash : public relaytest::RelayFixture,
                    public ::testing::WithParamInterface<proto_t> {};

TEST_P(IntakeCrash, AcknowledgedSubmitsSurviveKillsExactlyOnce) {
    REQUIRE_SMPP_PEER();
    const proto_t p = GetParam();
    in_protocol = p == proto_t::UCP ? "UCP" : "CIMD2";
    configure();
    std::mt19937 rng{std::random_device{}()};
    std::vector<acked_t> acked;
    int reused = 0;
    for (int round = 0; round < kRounds; round++) {
        start_daemon();
        std::vector<std::unique_ptr<window_client>> clients;
        for (int c = 0; c < kClients; c++) {
            clients.push_back(std::make_unique<window_client>(
                p, in_port, user, password,
                "r" + std::to_string(round) + "c" + std::to_string(c) + "-"));
            ASSERT_TRUE(clients.back()->logged_in()) << sb->general_log();
        }
        std::uniform_int_distribution<int> when(100, 1000);
        usleep(static_cast<useconds_t>(when(rng)) * 1000);
        kill_daemon();
        std::set<std::pair<std::string, std::string>> stamps;
        for (auto &c : clients) {
            c->join();
            for (const acked_t &a : c->acked()) {
                EXPECT_FALSE(a.stamp.empty()) << a.text;
                if (!stamps.insert({a.dest, a.stamp}).second) reused++;
            }
            acked.insert(acked.end(), c->acked().begin(), c->acked().end());
        }
    }
    ASSERT_FALSE(acked.empty());
    EXPECT_EQ(reused, 0);

    start_sink();
    start_daemon();
    std::map<std::string, int> times;
    auto arrived = [&] {
        times.clear();
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) times[jget(l, "text")]++;
        for (const acked_t &a : acked)
            if (!times.count(a.text)) return false;
        return true;
    };
    vornd_test::wait_until(arrived, 60000);
    int missing = 0, duplicates = 0;
    for (const acked_t &a : acked)
        if (!times.count(a.text)) missing++;
    for (const auto &[text, n] : times) duplicates += n - 1;
    printf("%s intake crash test: %zu acknowledged, %d missing, %d duplicates\n",
           in_protocol.c_str(), acked.size(), missing, duplicates);
    EXPECT_EQ(missing, 0);
    // The centre was down at every kill: nothing was sent twice.
    EXPECT_EQ(duplicates, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, IntakeCrash, ::testing::Values(proto_t::UCP, proto_t::CIMD2),
                         [](const ::testing::TestParamInfo<proto_t> &info) {
                             return info.param == proto_t::UCP ? "Ucp" : "Cimd2";
                         });

}  // namespace
