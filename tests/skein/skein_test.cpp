// Skein nodes on loopback ports in one process: the mesh states, keyed
// traffic, counters and their confirmation, and hostile frames.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "policy/skein.h"
#include "support/ports.h"

namespace {

constexpr int64_t TICK_US = 50000;  // one pass; the protocol counts in passes

std::string addr(int port) {
    return "127.0.0.1:" + std::to_string(port);
}
std::string url(int port) {
    return "tcp://" + addr(port);
}

// Waits up to limit for cond (polled), so a test never sleeps longer than it must.
bool eventually(const std::function<bool()> &cond, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

int state_of(skein_t *sk, const std::string &peer_url) {
    for (auto &s : sk_peer_status(sk))
        if (s.url == peer_url) return s.state;
    return -1;
}

std::string mode_of(skein_t *sk, const std::string &peer_url) {
    for (auto &s : sk_peer_status(sk))
        if (s.url == peer_url) return s.mode;
    return "";
}

struct Node {
    int port = 0;
    skein_t *sk = nullptr;
    Node() = default;
    Node(int p, nodeid_t id, const std::string &rsa = "") : port(p) { start(id, rsa); }
    void start(nodeid_t id, const std::string &rsa = "") {
        std::string cfg = addr(port) + (rsa.empty() ? "" : ",rsa=" + rsa);
        sk = sk_init(cfg.c_str(), id, nullptr);
    }
    void contact(int p, const std::string &rsa = "") {
        std::string cfg = addr(p) + (rsa.empty() ? "" : ", rsa=" + rsa);
        ASSERT_EQ(sk_contact(sk, cfg.c_str()), 0);
    }
    void stop() { sk_shutdown(&sk); }
    ~Node() { stop(); }
};

bool counter_is(skein_t *sk, const char *name, nodeid_t id, double p, double n) {
    double gp = -1, gn = -1;
    return sk_get_counter(sk, name, id, &gp, &gn) == 0 && std::fabs(gp - p) < 1e-9 &&
           std::fabs(gn - n) < 1e-9;
}

class SkeinTest : public ::testing::Test {
protected:
    void SetUp() override { sk_set_tick_us(nullptr, TICK_US); }
};

// ---- configuration values ---------------------------------------------------

TEST(SkeinConfig, AddressAndKeyFile) {
    struct {
        const char *cfg, *address, *rsa;
    } cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000", ""},
        {" node-a.example:7000 , rsa=keys/a.pem", "node-a.example:7000", "/etc/vorn/keys/a.pem"},
        {"[::1]:7000,rsa=/k.pem", "[::1]:7000", "/k.pem"},
        {"127.0.0.1", "", ""},
        {"127.0.0.1:", "", ""},
        {"127.0.0.1:99999", "", ""},
        {"127.0.0.1:70x", "", ""},
        {":7000", "", ""},
        {"a b:7000", "", ""},
        {"h:1,colour=blue", "h:1", ""},
    };
    for (auto &c : cases) {
        std::string a, r;
        sk_parse_config(c.cfg, "/etc/vorn", &a, &r);
        EXPECT_EQ(a, c.address) << c.cfg;
        EXPECT_EQ(r, c.rsa) << c.cfg;
    }
}

TEST(SkeinConfig, StartNeedsNodeAndAddress) {
    EXPECT_EQ(sk_init(nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(sk_init("127.0.0.1:1", 0, nullptr), nullptr);
    EXPECT_EQ(sk_init("127.0.0.1", 1, nullptr), nullptr);
    skein_t *none = nullptr;
    sk_shutdown(&none);
    EXPECT_EQ(sk_cluster_size(nullptr), 0);
    EXPECT_EQ(sk_contact(nullptr, "127.0.0.1:1"), -1);
}

// ---- mesh --------------------------------------------------------------------

TEST_F(SkeinTest, TwoNodesWithoutKeysBecomeActive) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1), b(pb, 2);
    ASSERT_NE(a.sk, nullptr);
    ASSERT_NE(b.sk, nullptr);
    a.contact(pb);
    b.contact(pa);
    EXPECT_TRUE(eventually([&] {
        return state_of(a.sk, url(pb)) == SK_PEER_STATE_ACTIVE &&
               state_of(b.sk, url(pa)) == SK_PEER_STATE_ACTIVE;
    }));
    EXPECT_EQ(sk_cluster_size(a.sk), 2);
    EXPECT_EQ(mode_of(a.sk, url(pb)), "-");
    auto st = sk_peer_status(a.sk);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].nodeid, 2u);
}

}  // namespace
