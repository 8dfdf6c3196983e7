// Skein nodes on loopback ports in one process: the mesh states, keyed
// traffic, counters and their confirmation, and hostile frames.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "policy/skein.h"
#include "policy/skeinimpl.h"
#include "support/ports.h"

namespace {

// 100000 microseconds is 100 ms. Fixed waits are written as multiples of it, so 4 * TICK_US is a
// 400 ms wait, and code that wants milliseconds divides it by 1000.
constexpr int64_t TICK_US = 100000;  // one pass; the protocol counts in passes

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
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. With a limit of 0 it is the single check made.
    return cond();
}

// Finds the peer by exact URL match in a fresh status list. The result is -1 when the peer isn't
// listed, so waiting on a state simply goes on until the peer appears.
int state_of(skein_t *sk, const std::string &peer_url) {
    for (auto &s : sk_peer_status(sk))
        if (s.url == peer_url) return s.state;
    return -1;
}

// Same lookup as state_of, with an empty string for a peer that isn't listed. A peer without keys
// reports "-" instead, so the two cases stay distinct.
std::string mode_of(skein_t *sk, const std::string &peer_url) {
    for (auto &s : sk_peer_status(sk))
        if (s.url == peer_url) return s.mode;
    return "";
}

// Owns one running node and stops it on destruction, so a test that returns early on an ASSERT
// leaves no node behind. The port outlives a stop, which lets start bring up a new node at the
// same address.
struct Node {
    int port = 0;
    skein_t *sk = nullptr;
    Node() = default;
    // A failed start leaves sk null and reports nothing here. Tests that depend on the node check
    // sk themselves.
    Node(int p, nodeid_t id, const std::string &rsa = "") : port(p) { start(id, rsa); }
    void start(nodeid_t id, const std::string &rsa = "") {
        std::string cfg = addr(port) + (rsa.empty() ? "" : ",rsa=" + rsa);
        sk = sk_init(cfg.c_str(), id, nullptr);
    }
    // The rsa file is the peer's public key, unlike in start, where it is the node's own private
    // key. ASSERT_EQ leaves just this helper when it fails: the test is marked failed but carries
    // on.
    void contact(int p, const std::string &rsa = "") {
        std::string cfg = addr(p) + (rsa.empty() ? "" : ", rsa=" + rsa);
        ASSERT_EQ(sk_contact(sk, cfg.c_str()), 0);
    }
    // Can run twice for one node, by hand and again from the destructor, because sk_shutdown takes
    // the address of the pointer and accepts one that is null.
    void stop() { sk_shutdown(&sk); }
    ~Node() { stop(); }
};

// The outputs start at -1, a value no test here expects. The 1e-9 tolerance is much finer than the
// 0.00005 within which the protocol treats values as equal, so a stored 11.00004 would not pass
// for 11.
bool counter_is(skein_t *sk, const char *name, nodeid_t id, double p, double n) {
    double gp = -1, gn = -1;
    return sk_get_counter(sk, name, id, &gp, &gn) == 0 && std::fabs(gp - p) < 1e-9 &&
           std::fabs(gn - n) < 1e-9;
}

class SkeinTest : public ::testing::Test {
protected:
    // Runs before a test creates its nodes, hence the null node. Without the shorter pass the
    // waits counted in TICK_US would not match the protocol's own pace.
    void SetUp() override { sk_set_tick_us(nullptr, TICK_US); }
};

// ---- configuration values ---------------------------------------------------

TEST(SkeinConfig, AddressAndKeyFile) {
    // A refused address comes back as an empty string, not as an error. The rows cover a missing,
    // empty, non-numeric and too large port (99999 is above 65535), an empty host and a space
    // within the host. An unknown option such as colour=blue is dropped without losing the
    // address.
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
        // The second argument is the directory for relative key paths: keys/a.pem becomes
        // /etc/vorn/keys/a.pem, while /k.pem is absolute and stays as it is.
        sk_parse_config(c.cfg, "/etc/vorn", &a, &r);
        EXPECT_EQ(a, c.address) << c.cfg;
        EXPECT_EQ(r, c.rsa) << c.cfg;
    }
}

TEST(SkeinConfig, StartNeedsNodeAndAddress) {
    EXPECT_EQ(sk_init(nullptr, 1, nullptr), nullptr);
    // Node id 0 is refused even with a valid address, and in the next call a valid id is refused
    // because the address has no port.
    EXPECT_EQ(sk_init("127.0.0.1:1", 0, nullptr), nullptr);
    EXPECT_EQ(sk_init("127.0.0.1", 1, nullptr), nullptr);
    skein_t *none = nullptr;
    // Null must be accepted throughout: shutdown does nothing, the cluster size is 0 and a contact
    // fails with -1.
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
    // The size counts the node itself, so one active peer makes 2.
    EXPECT_EQ(sk_cluster_size(a.sk), 2);
    EXPECT_EQ(mode_of(a.sk, url(pb)), "-");
    auto st = sk_peer_status(a.sk);
    ASSERT_EQ(st.size(), 1u);
    // A was given just B's address, so the id 2 can have come to it only through B's own frames.
    EXPECT_EQ(st[0].nodeid, 2u);
}

TEST_F(SkeinTest, PeerNotRunningStaysProspectAndIsGreetedWhenItStarts) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1);
    a.contact(pb);
    // Four passes give A several chances to greet a port where nobody listens. The peer must
    // remain a prospect instead of being dropped or given up.
    std::this_thread::sleep_for(std::chrono::microseconds(4 * TICK_US));
    EXPECT_EQ(state_of(a.sk, url(pb)), SK_PEER_STATE_PROSPECT);
    // B knows nothing of A: A's greeting alone brings both to ACTIVE.
    Node b(pb, 2);
    EXPECT_TRUE(eventually([&] {
        return state_of(a.sk, url(pb)) == SK_PEER_STATE_ACTIVE &&
               state_of(b.sk, url(pa)) == SK_PEER_STATE_ACTIVE;
    }));
}

// A and C are never told of each other, so each has to learn the other's address from B and then
// connect directly.
TEST_F(SkeinTest, ThirdNodeKnownOnlyToBIsLearntAndTrustedByA) {
    int pa = vorntest::free_port(), pb = vorntest::free_port(), pc = vorntest::free_port();
    Node a(pa, 1), b(pb, 2), c(pc, 3);
    a.contact(pb);
    b.contact(pa);
    b.contact(pc);
    c.contact(pb);
    EXPECT_TRUE(eventually([&] {
        return state_of(a.sk, url(pc)) == SK_PEER_STATE_ACTIVE &&
               state_of(c.sk, url(pa)) == SK_PEER_STATE_ACTIVE;
    }));
    // C may greet A before B's word for it arrives: A trusts C once B, a
    // peer A trusts, names it.
    EXPECT_TRUE(eventually([&] {
        for (auto &s : sk_peer_status(a.sk))
            if (!(s.flags & SK_FLAG_TRUSTED)) return false;
        return true;
    }));
    // Checked once more peer by peer, so that a failure names the URL that is not trusted.
    for (auto &s : sk_peer_status(a.sk)) EXPECT_TRUE(s.flags & SK_FLAG_TRUSTED) << s.url;
    // A counter of C reaches A directly.
    sk_counter_value_t v{"u/charge_balance", 3, 0, 5, 1};
    sk_set_counter(c.sk, &v);
    EXPECT_TRUE(eventually([&] { return counter_is(a.sk, "u/charge_balance", 3, 5, 1); }));
}

// The messaging library can hang for good in a socket's close while a
// connection is being set up: a stop must end anyway, the socket left
// behind with a warning. A close that never returns stands in for it.
TEST_F(SkeinTest, StopEndsWhenASocketCloseHangs) {
    // Static, because the close hook is a plain function pointer and its lambda can't capture
    // locals.
    static std::mutex hang;
    static std::atomic<int> hung{0};
    // Taken before the hook is installed, so each close made through the hook blocks from the
    // start.
    std::unique_lock<std::mutex> held(hang);
    sk_close_func_t real = sk_set_close_func(
        [](nng_socket s) {
            hung++;
            std::lock_guard<std::mutex> g(hang);  // until the test lets it go
            return nng_close(s);
        },
        200);
    std::atomic<bool> stopped{false};
    // The stop runs in its own thread, so if it hangs, the test fails after 20 seconds instead of
    // hanging with it. The Node lives in that thread too, and its destructor makes a second stop
    // after the flag is set.
    std::thread stopper([&] {
        Node a(vorntest::free_port(), 1);
        a.contact(vorntest::free_port());
        a.stop();
        stopped = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stopped.load());
    // Its own socket and its peer's: each left behind.
    EXPECT_EQ(hung.load(), 2);
    // Must come before the join: if the stop was still stuck in a close, holding the mutex would
    // keep the thread from ending. The hooks then get the mutex one after another and do their
    // real closes.
    held.unlock();  // the left closes end now, before the program does
    stopper.join();
    // The real close function goes back in for the tests that follow, since the hook is not tied
    // to one node.
    sk_set_close_func(real, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(SkeinTest, StoppedPeerGoesDuskwaitThenActiveAndGetsEveryEntryAgain) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1), b(pb, 2);
    a.contact(pb);
    b.contact(pa);
    sk_counter_value_t v{"alice/charge_balance", 1, 0, 10, 2};
    sk_set_counter(a.sk, &v);
    // B has to hold the entry before it stops. Otherwise its later arrival could be a first
    // delivery and would say nothing about sending it again.
    ASSERT_TRUE(eventually([&] { return counter_is(b.sk, "alice/charge_balance", 1, 10, 2); }));
    b.stop();
    EXPECT_TRUE(eventually([&] { return state_of(a.sk, url(pb)) == SK_PEER_STATE_DUSKWAIT; }));
    // B comes back empty: it greets A, and A sends the confirmed entry again.
    b.start(2);
    b.contact(pa);
    EXPECT_TRUE(eventually([&] {
        return state_of(a.sk, url(pb)) == SK_PEER_STATE_ACTIVE &&
               counter_is(b.sk, "alice/charge_balance", 1, 10, 2);
    }));
}

TEST_F(SkeinTest, CountersConvergeAndCallBackOnce) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1), b(pb, 2);
    // The callback is a plain function pointer, so what it records must be static. Static data
    // survives a repeated run of the test in one process, which is why it is cleared first.
    static std::mutex mu;
    static std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> g(mu);
        seen.clear();
    }
    // Installed before the nodes learn of each other, so the first value to arrive can't slip by
    // unrecorded.
    sk_set_counter_cb(b.sk, [](skein_t *, const sk_counter_value_t *v) {
        std::lock_guard<std::mutex> g(mu);
        char buf[128];
        snprintf(buf, sizeof buf, "%s %u %.2f %.2f", v->name, v->nodeid, v->p, v->n);
        seen.push_back(buf);
    });
    a.contact(pb);
    b.contact(pa);
    sk_counter_value_t v{"bob/creditssend", 1, 0, 10, 2};
    // Set at once, before the peers need be active. The value has to wait in A and travel when B
    // can take it.
    sk_set_counter(a.sk, &v);
    ASSERT_TRUE(eventually([&] { return counter_is(b.sk, "bob/creditssend", 1, 10, 2); }));
    // Resent until confirmed, merged by maximum: the value arrives once.
    std::this_thread::sleep_for(std::chrono::microseconds(5 * TICK_US));
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], "bob/creditssend 1 10.00 2.00");
    }
    // Lower or equal values change nothing; higher ones travel.
    sk_counter_value_t lower{"bob/creditssend", 1, 0, 9, 1};
    sk_set_counter(a.sk, &lower);
    EXPECT_TRUE(counter_is(a.sk, "bob/creditssend", 1, 10, 2));
    // Just n rises, from 2 to 3.5, while p stays at 10. A rise in one of the two totals is enough
    // for the record to travel.
    sk_counter_value_t higher{"bob/creditssend", 1, 0, 10, 3.5};
    sk_set_counter(a.sk, &higher);
    EXPECT_TRUE(eventually([&] { return counter_is(b.sk, "bob/creditssend", 1, 10, 3.5); }));
    sk_set_counter_cb(b.sk, nullptr);
}

// ---- keys --------------------------------------------------------------------

struct KeyPair {
    std::string priv, pub;  // file names
};

// Writes the private key and its public half as two PEM files and returns their paths, because the
// nodes take file names rather than keys. The null cipher leaves the private file unencrypted, so
// loading it needs no passphrase.
KeyPair make_key(const std::string &dir, const std::string &name) {
    EVP_PKEY *k = EVP_RSA_gen(2048);
    KeyPair kp{dir + "/" + name + ".key", dir + "/" + name + ".pub"};
    FILE *f = fopen(kp.priv.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(kp.pub.c_str(), "w");
    PEM_write_PUBKEY(f, k);
    fclose(f);
    EVP_PKEY_free(k);
    return kp;
}

// Three key pairs in a fresh directory that is removed with the object. Tests declare it before
// their nodes, so it is destroyed after them and the files exist for as long as a node might read
// them. The pair c belongs to no node and serves as the wrong key.
struct KeyDir {
    std::string dir;
    KeyPair a, b, c;
    KeyDir() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char t[] = "/tmp/skeinkeysXXXXXX";
        dir = mkdtemp(t);
        a = make_key(dir, "a");
        b = make_key(dir, "b");
        c = make_key(dir, "c");
    }
    ~KeyDir() { std::filesystem::remove_all(dir); }
};

// Sits on a node's advertised port, records every frame's op and top-level
// fields, and passes the frame on to the node's real listener.
struct Tap {
    nng_socket in = NNG_SOCKET_INITIALIZER, out = NNG_SOCKET_INITIALIZER;
    std::thread th;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::pair<int, std::vector<int>>> frames;
    Tap(int listen_port, int forward_port) {
        nng_pull0_open(&in);
        nng_push0_open(&out);
        // The short timeout lets the loop look at stop about every 20 ms. A receive without one
        // would block the join in the destructor when no more frames come.
        nng_socket_set_ms(in, NNG_OPT_RECVTIMEO, 20);
        nng_listen(in, url(listen_port).c_str(), nullptr, 0);
        // The node behind the tap starts later, so the first dials find nobody. Quick retries and
        // the non-blocking dial let the constructor return and the link come up as soon as the
        // node listens.
        nng_socket_set_ms(out, NNG_OPT_RECONNMINT, 20);
        nng_dial(out, url(forward_port).c_str(), nullptr, NNG_FLAG_NONBLOCK);
        th = std::thread([this] {
            while (!stop) {
                nng_msg *m = nullptr;
                if (nng_recvmsg(in, &m, 0) != 0) continue;
                auto *d = static_cast<const unsigned char *>(nng_msg_body(m));
                size_t len = nng_msg_len(m);
                std::vector<int> fields;
                // A frame is one op byte, then fields of a 4-byte number, a 4-byte length and the
                // data. With a single 16-byte field the frame is 25 bytes: ix goes from 1 to 25
                // and the loop ends. A length past the end also just ends the loop, as the data is
                // not read.
                for (size_t ix = 1; len > 0 && ix + 8 <= len;) {
                    uint32_t no, fl;
                    // Copied rather than read through a pointer, since fields start at odd offsets
                    // and need not be aligned.
                    memcpy(&no, d + ix, 4);
                    memcpy(&fl, d + ix + 4, 4);
                    fields.push_back(static_cast<int>(no));
                    ix += 8 + fl;
                }
                {
                    std::lock_guard<std::mutex> g(mu);
                    frames.emplace_back(len > 0 ? d[0] : -1, fields);
                }
                // A successful send takes over the message, so it is freed here only on failure. A
                // frame that can't be forwarded at once is dropped, but it has been recorded
                // already.
                if (nng_sendmsg(out, m, NNG_FLAG_NONBLOCK) != 0) nng_msg_free(m);
            }
        });
    }
    std::vector<std::pair<int, std::vector<int>>> seen() {
        std::lock_guard<std::mutex> g(mu);
        return frames;
    }
    ~Tap() {
        stop = true;
        // The thread must be gone before the sockets it uses are closed.
        th.join();
        nng_close(in);
        nng_close(out);
    }
};

TEST_F(SkeinTest, RsaOnBothSidesExchangesKeysThenOnlyEncryptedTraffic) {
    KeyDir keys;
    int pa = vorntest::free_port(), pb = vorntest::free_port(), pb_real = vorntest::free_port();
    // Built before the nodes, so that A's very first frame to B's advertised port passes through
    // it and is recorded.
    Tap tap(pb, pb_real);
    Node a(pa, 1, keys.a.priv);
    Node b;
    b.port = pb;
    std::string cfg = addr(pb) + ",rsa=" + keys.b.priv;
    // B tells others its address is pb, where the tap sits, but listens on pb_real, the third
    // argument. Node::start can't express this, so B is started by hand.
    b.sk = sk_init(cfg.c_str(), 2, addr(pb_real).c_str());
    ASSERT_NE(b.sk, nullptr);
    // Each side seals with the other's public key and opens with its own private key, so both
    // pairs are needed before both can report RSA/AES.
    a.contact(pb, keys.b.pub);
    b.contact(pa, keys.a.pub);
    EXPECT_TRUE(eventually([&] {
        return mode_of(a.sk, url(pb)) == "RSA/AES" && mode_of(b.sk, url(pa)) == "RSA/AES" &&
               state_of(a.sk, url(pb)) == SK_PEER_STATE_ACTIVE &&
               state_of(b.sk, url(pa)) == SK_PEER_STATE_ACTIVE;
    }));
    sk_counter_value_t v{"carol/charge_balance", 1, 0, 7.25, 0.5};
    sk_set_counter(a.sk, &v);
    EXPECT_TRUE(eventually([&] { return counter_is(b.sk, "carol/charge_balance", 1, 7.25, 0.5); }));
    // A's frames to B: the key (op 1, or op 2 when B's key came first and
    // is confirmed in the same frame), confirmations (op 2), then only op 3
    // whose outer fields hide everything but our identity.
    auto frames = tap.seen();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames[0].first == 1 || frames[0].first == 2);
    EXPECT_NE(std::find(frames[0].second.begin(), frames[0].second.end(), SK_FIELD_AES_KEY),
              frames[0].second.end());
    // Nothing of the counters or the peer list ever travels in the clear
    // (a pause's plain ping carries only our identity).
    int encrypted = 0;
    for (auto &f : frames) {
        // The comparison adds 1 for an encrypted frame and 0 otherwise. The count must end above
        // 0, or the checks on the outer fields could pass without any encrypted frame having been
        // sent.
        encrypted += f.first == 3;
        EXPECT_TRUE(f.first >= 0 && f.first <= 3) << f.first;
        for (int no : f.second) {
            EXPECT_NE(no, SK_FIELD_CREDIT);
            EXPECT_NE(no, SK_FIELD_PEER);
        }
    }
    EXPECT_GT(encrypted, 0);
}

TEST_F(SkeinTest, KeyThatDoesNotDecryptTerminatesBothSides) {
    KeyDir keys;
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1, keys.a.priv), b(pb, 2, keys.b.priv);
    a.contact(pb, keys.c.pub);  // not B's key
    // B has the right key for A, so the mismatch is on one side only, yet both sides must end up
    // terminated.
    b.contact(pa, keys.a.pub);
    EXPECT_TRUE(eventually([&] {
        return state_of(a.sk, url(pb)) == SK_PEER_STATE_TERMINATED &&
               state_of(b.sk, url(pa)) == SK_PEER_STATE_TERMINATED;
    }));
    // Set after both sides have terminated, and given four passes to leak through. It must not
    // reach B.
    sk_counter_value_t v{"dave/charge_balance", 1, 0, 3, 0};
    sk_set_counter(a.sk, &v);
    std::this_thread::sleep_for(std::chrono::microseconds(4 * TICK_US));
    // Null outputs are allowed when just the presence of the counter matters.
    EXPECT_NE(sk_get_counter(b.sk, "dave/charge_balance", 1, nullptr, nullptr), 0);
}

// ---- hostile frames -------------------------------------------------------------

const std::string OP0(1, '\0');

// The ME field that introduces a sender. It nests three levels: a no-key field inside the peer
// data, which holds the URL and node id, inside the ME field itself.
std::string me_field(const std::string &u, nodeid_t id) {
    std::string sub;
    char z = 0;
    sk_field_append(&sub, SK_FIELD_I_HAVE_NO_RSA_KEY, &z, 1);
    std::string d = sk_peer_field_data(u, id, sub);
    std::string f;
    sk_field_append(&f, SK_FIELD_ME, d.data(), d.size());
    return f;
}

// The counter's name is written once ahead of the records, so callers leave the name inside the
// records empty.
std::string credit_field(const std::string &name, std::vector<sk_counter_value_t> recs) {
    std::string d = sk_credit_field_data(name, recs), f;
    sk_field_append(&f, SK_FIELD_CREDIT, d.data(), d.size());
    return f;
}

// Writes whatever length it is told, whether or not it fits the data. The length is signed so that
// a test can state -24, which a receiver reading it unsigned would see as a huge number.
std::string raw_field(int32_t no, int32_t len, const std::string &data) {
    std::string f(8, '\0');
    memcpy(f.data(), &no, 4);
    memcpy(f.data() + 4, &len, 4);
    return f + data;
}

TEST_F(SkeinTest, HostileFramesCountNothing) {
    int pa = vorntest::free_port(), pb = vorntest::free_port(), px = vorntest::free_port();
    Node a(pa, 1);
    a.contact(pb);  // trusted, never running: the frames below pose as it
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Node 2 by default, the id the posed peer claims. The case with the unconfigured URL passes 7
    // to match its own ME field.
    auto rec = [](double p, double n, nodeid_t id = 2) {
        return sk_counter_value_t{"", id, 0, p, n};
    };
    const std::string meb = me_field(url(pb), 2);
    // Counter names differ between cases, so a value accepted in one can't hide a refusal in
    // another. The k10 field is 36 bytes long, 8 of header, 4 of name with its zero and 24 of
    // record. Cutting it to 30 leaves its stated length of 28 six bytes short of data. An empty
    // host stands for a source that could not be determined.
    struct Case {
        const char *what;
        const char *name;
        std::string frame;
        const char *host;
        bool counted;
    } cases[] = {
        {"valid", "k1", OP0 + meb + credit_field("k1", {rec(11, 1)}), "127.0.0.1", true},
        {"from another host", "k2", OP0 + meb + credit_field("k2", {rec(11, 1)}), "127.0.0.2",
         false},
        {"from an unknown source", "k3", OP0 + meb + credit_field("k3", {rec(11, 1)}), "", false},
        {"before ME", "k4", OP0 + credit_field("k4", {rec(11, 1)}) + meb, "127.0.0.1", false},
        {"unconfigured url", "k5", OP0 + me_field(url(px), 7) + credit_field("k5", {rec(11, 1, 7)}),
         "127.0.0.1", false},
        {"NaN", "k6", OP0 + meb + credit_field("k6", {rec(nan, 1)}), "127.0.0.1", false},
        {"infinite", "k7", OP0 + meb + credit_field("k7", {rec(1, inf)}), "127.0.0.1", false},
        {"negative", "k8", OP0 + meb + credit_field("k8", {rec(-5, 1)}), "127.0.0.1", false},
        {"op 5", "k9", std::string(1, 5) + meb + credit_field("k9", {rec(11, 1)}), "127.0.0.1",
         false},
        {"truncated field", "k10", OP0 + meb + credit_field("k10", {rec(11, 1)}).substr(0, 30),
         "127.0.0.1", false},
        {"negative length", "k11", OP0 + meb + raw_field(SK_FIELD_CREDIT, -24, "k11"), "127.0.0.1",
         false},
        {"length past the end", "k12", OP0 + meb + raw_field(SK_FIELD_CREDIT, 1000, "k12"),
         "127.0.0.1", false},
        {"name over 255 bytes", "", OP0 + meb + credit_field(std::string(300, 'n'), {rec(11, 1)}),
         "127.0.0.1", false},
        {"field header cut", "k13", OP0 + meb + std::string(5, '\1'), "127.0.0.1", false},
    };
    for (auto &c : cases) {
        // Hands the frame straight to the receiving code, without a socket, so the source host can
        // be chosen freely and the result is there when the call returns.
        sk_receive_frame(a.sk, c.frame.data(), c.frame.size(), c.host);
        double p = 0, n = 0;
        const bool got = sk_get_counter(a.sk, c.name, 2, &p, &n) == 0 && p > 0;
        EXPECT_EQ(got, c.counted) << c.what;
        // Node 7 is looked up too, because the record from the unconfigured URL is for that node
        // and a lookup of node 2 would miss it.
        EXPECT_NE(sk_get_counter(a.sk, c.name, 7, nullptr, nullptr), 0) << c.what;
    }
    // The first, valid value must have survived the refused frames after it. The overlong name is
    // checked separately because its table row has no name to look up.
    EXPECT_TRUE(counter_is(a.sk, "k1", 2, 11, 1));
    EXPECT_NE(sk_get_counter(a.sk, std::string(300, 'n').c_str(), 2, nullptr, nullptr), 0);
    // The untrusted URL became a peer (it may be greeted) but never trusted.
    for (auto &st : sk_peer_status(a.sk))
        if (st.url == url(px)) {
            // Looked for in a loop because the peer need not be listed. If it is, it must not be
            // trusted.
            EXPECT_FALSE(st.flags & SK_FLAG_TRUSTED);
        }
}

TEST_F(SkeinTest, MergeRulesOfReceivedRecords) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1);
    a.contact(pb);
    static std::atomic<int> calls;
    // Reset by hand, since a static keeps its count when the test is repeated in the same process.
    calls = 0;
    sk_set_counter_cb(a.sk, [](skein_t *, const sk_counter_value_t *) { calls++; });
    const std::string meb = me_field(url(pb), 2);
    auto send = [&](const std::string &name, std::vector<sk_counter_value_t> recs, size_t cut = 0) {
        std::string f = OP0 + meb + credit_field(name, recs);
        if (cut > 0) {
            // Shrink the field's stated length with its data: a partial record.
            uint32_t len;
            // The op byte and the ME field come first, then 4 bytes of field number, then the
            // length. For "p" with two records the length is 2 + 48 = 50, and a cut of 10 makes it
            // 40: after the name, 38 bytes remain, which is one whole record of 24 and 14 bytes
            // left over.
            memcpy(&len, f.data() + meb.size() + 1 + 4, 4);
            len -= static_cast<uint32_t>(cut);
            memcpy(f.data() + meb.size() + 1 + 4, &len, 4);
            f.resize(f.size() - cut);
        }
        sk_receive_frame(a.sk, f.data(), f.size(), "127.0.0.1");
    };
    sk_counter_value_t own{"m", 1, 0, 10, 2};
    sk_set_counter(a.sk, &own);
    send("m", {{"", 1, 0, 9, 2}});  // a peer's 9 changes nothing
    EXPECT_TRUE(counter_is(a.sk, "m", 1, 10, 2));
    send("m", {{"", 1, 0, 50, 40}});  // never raises our own node's totals
    EXPECT_TRUE(counter_is(a.sk, "m", 1, 10, 2));
    // Covers the local set as well: storing the node's own total does not call back, and neither
    // do the two refused records.
    EXPECT_EQ(calls, 0);
    send("m", {{"", 2, 0, 11, 0}});  // a peer's own total: taken, called back
    EXPECT_TRUE(counter_is(a.sk, "m", 2, 11, 0));
    EXPECT_EQ(calls, 1);
    send("m", {{"", 2, 0, 11.00004, 0}});  // within 0.00005: equal
    EXPECT_TRUE(counter_is(a.sk, "m", 2, 11, 0));
    EXPECT_EQ(calls, 1);
    send("m", {{"", 2, 0, 11, 0}});  // a replay counts nothing
    EXPECT_EQ(calls, 1);
    send("p", {{"", 2, 0, 4, 1}, {"", 3, 0, 6, 0}}, 10);  // trailing partial record
    EXPECT_TRUE(counter_is(a.sk, "p", 2, 4, 1));
    // The whole record before the cut is kept, and the partial one for node 3 is dropped without
    // spoiling it.
    EXPECT_NE(sk_get_counter(a.sk, "p", 3, nullptr, nullptr), 0);
    sk_set_counter_cb(a.sk, nullptr);
}

TEST_F(SkeinTest, PeerFloodIsCapped) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1);
    a.contact(pb);
    std::string f = OP0 + me_field(url(pb), 2);
    for (int i = 0; i < 200; i++) {
        // 200 different URLs and ids in one frame, ports 1 to 200 and nodes 100 to 299, so that
        // none can be merged as a duplicate.
        std::string d = sk_peer_field_data("tcp://127.0.0.1:" + std::to_string(1 + i), 100 + i, "");
        sk_field_append(&f, SK_FIELD_PEER, d.data(), d.size());
    }
    sk_receive_frame(a.sk, f.data(), f.size(), "127.0.0.1");
    // Equality shows that the list fills up to the limit and stops there. The configured peer
    // takes one of the places.
    EXPECT_EQ(sk_peer_status(a.sk).size(), SK_MAX_PEERS);
}

// ---- a test socket posing as a peer ---------------------------------------------

struct Frame {
    int op = -1;
    std::vector<std::pair<int, std::string>> fields;
};

// Splits a frame into its op and top-level fields, keeping the data. An empty frame gives op -1,
// and a damaged one gives the fields before the damage.
Frame parse_frame(const unsigned char *d, size_t len) {
    Frame f;
    if (len == 0) return f;
    f.op = d[0];
    for (size_t ix = 1; ix + 8 <= len;) {
        uint32_t no, fl;
        memcpy(&no, d + ix, 4);
        memcpy(&fl, d + ix + 4, 4);
        // Compared by subtraction, which can't wrap because the loop condition guarantees ix + 8
        // <= len. Unlike the tap, this parser copies the data, so a length past the end must stop
        // it here.
        if (fl > len - ix - 8) break;
        f.fields.emplace_back(static_cast<int>(no),
                              std::string(reinterpret_cast<const char *>(d + ix + 8), fl));
        ix += 8 + fl;
    }
    return f;
}

// Listens where the node dials it and sends to the node's port.
struct FakePeer {
    int port;
    nng_socket in = NNG_SOCKET_INITIALIZER, out = NNG_SOCKET_INITIALIZER;
    FakePeer(int own, int node_port) : port(own) {
        nng_pull0_open(&in);
        nng_socket_set_ms(in, NNG_OPT_RECVTIMEO, 20);
        nng_listen(in, url(own).c_str(), nullptr, 0);
        nng_push0_open(&out);
        nng_socket_set_ms(out, NNG_OPT_RECONNMINT, 20);
        // Bounds a send to a node that takes nothing. The frame is then lost and the test goes on.
        nng_socket_set_ms(out, NNG_OPT_SENDTIMEO, 1000);
        nng_dial(out, url(node_port).c_str(), nullptr, NNG_FLAG_NONBLOCK);
    }
    ~FakePeer() {
        nng_close(in);
        nng_close(out);
    }
    void send(const std::string &frame) {
        // Without the allocation flag the library copies the buffer, so the cast merely satisfies
        // the signature and the caller's string is left alone.
        nng_send(out, const_cast<char *>(frame.data()), frame.size(), 0);
    }
    // Frames received within ms.
    std::vector<Frame> receive(int ms) {
        std::vector<Frame> out_frames;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Runs for the full time even when frames have come, so a call also paces the test. The
        // last receive may run up to about 20 ms over.
        while (std::chrono::steady_clock::now() < end) {
            nng_msg *m = nullptr;
            if (nng_recvmsg(in, &m, 0) != 0) continue;
            out_frames.push_back(
                parse_frame(static_cast<const unsigned char *>(nng_msg_body(m)), nng_msg_len(m)));
            nng_msg_free(m);
        }
        return out_frames;
    }
};

// Counts the records for one counter across all frames. The compared prefix includes the zero byte
// after the name, so a longer name with the same start doesn't match. For "eve/charge_balance", 18
// characters, data of 43 bytes is 18 + 1 + 24, thus one record.
int credit_records(const std::vector<Frame> &frames, const std::string &name) {
    int n = 0;
    for (auto &f : frames)
        for (auto &[no, data] : f.fields)
            if (no == SK_FIELD_CREDIT &&
                data.compare(0, name.size() + 1, name + std::string(1, '\0')) == 0)
                n += static_cast<int>((data.size() - name.size() - 1) / 24);
    return n;
}

TEST_F(SkeinTest, EntrySentEachPassUntilConfirmedAndNeverToNodeZero) {
    int pa = vorntest::free_port(), pf = vorntest::free_port();
    Node a(pa, 1);
    a.contact(pf);
    FakePeer f(pf, pa);
    sk_counter_value_t v{"eve/charge_balance", 1, 0, 10, 2};
    sk_set_counter(a.sk, &v);
    // As node 0 the peer gets greetings and pings, but no counters.
    std::vector<Frame> got;
    // A ME frame in each round keeps the peer alive in the node's eyes, then one pass of frames is
    // collected.
    for (int i = 0; i < 8; i++) {
        f.send(OP0 + me_field(url(pf), 0));
        auto more = f.receive(static_cast<int>(TICK_US / 1000));
        got.insert(got.end(), more.begin(), more.end());
    }
    // Frames must have come at all, or the zero count below would prove nothing.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(credit_records(got, "eve/charge_balance"), 0);
    // As node 2: the record comes every pass until the peer confirms it.
    got.clear();
    for (int i = 0; i < 8; i++) {
        f.send(OP0 + me_field(url(pf), 2));
        auto more = f.receive(static_cast<int>(TICK_US / 1000));
        got.insert(got.end(), more.begin(), more.end());
    }
    // Eight rounds would allow about eight records. Asking for three leaves room for connection
    // time and a slow machine while still showing that the entry is repeated.
    EXPECT_GE(credit_records(got, "eve/charge_balance"), 3);
    // The confirmation returns the same totals with the third member set to 1. The two passes
    // after it let frames already on their way arrive and be thrown away before counting starts
    // afresh.
    f.send(OP0 + me_field(url(pf), 2) +
           credit_field("eve/charge_balance", {sk_counter_value_t{"", 1, 1, 10, 2}}));
    f.receive(static_cast<int>(2 * TICK_US / 1000));
    got.clear();
    for (int i = 0; i < 6; i++) {
        f.send(OP0 + me_field(url(pf), 2));
        auto more = f.receive(static_cast<int>(TICK_US / 1000));
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(credit_records(got, "eve/charge_balance"), 0);
    EXPECT_EQ(state_of(a.sk, url(pf)), SK_PEER_STATE_ACTIVE);
}

// ---- abuse of the listener -----------------------------------------------------------

int tcp_connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST_F(SkeinTest, MeshStaysActiveUnderIdleConnectionsGarbageLargeFramesAndADeafPeer) {
    int pa = vorntest::free_port(), pb = vorntest::free_port(), pd = vorntest::free_port();
    Node a(pa, 1), b(pb, 2);
    // A peer that accepts and never reads.
    nng_socket deaf;
    ASSERT_EQ(nng_pull0_open(&deaf), 0);
    ASSERT_EQ(nng_listen(deaf, url(pd).c_str(), nullptr, 0), 0);
    a.contact(pb);
    a.contact(pd);
    b.contact(pa);
    // The mesh has to be up before the abuse starts, so that a later failure points to the abuse
    // and not to a slow start.
    ASSERT_TRUE(eventually([&] { return state_of(a.sk, url(pb)) == SK_PEER_STATE_ACTIVE; }));
    std::vector<int> idle;
    for (int i = 0; i < 200; i++) {
        int s = tcp_connect(pa);
        if (s >= 0) idle.push_back(s);
    }
    // A quarter of the connections may fail without spoiling the test. It needs a crowd, not an
    // exact number.
    EXPECT_GE(idle.size(), 150u);
    // Garbage one byte at a time.
    int g = tcp_connect(pa);
    ASSERT_GE(g, 0);
    // Opens like the messaging protocol's own header but with the protocol number of a pull
    // socket, which doesn't fit the pull socket the node listens with. The loop below also sends
    // the literal's closing zero.
    const char junk[] = "\x00\x53\x50\x00\x00\x51\x00\x00garbage";
    for (char c : junk) {
        // The node may close the connection partway, which ends the loop. MSG_NOSIGNAL makes that
        // an error return, where a signal would kill the whole test process.
        if (send(g, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A frame beyond the limit through a real socket: a push peer's greeting,
    // then one length-prefixed message. A raw socket rather than an nng push
    // socket: closing one whose pipe the receiver dropped now and then never
    // returned (nng 1.5).
    int bigfd = tcp_connect(pa);
    ASSERT_GE(bigfd, 0);
    const timeval limit{2, 0};  // the receiver may stop reading
    setsockopt(bigfd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The frame begins with a valid counter, so if it were processed in spite of its size, "big"
    // would show up in A.
    std::string big =
        OP0 + me_field(url(pb), 2) + credit_field("big", {sk_counter_value_t{"", 2, 0, 99, 0}});
    big += raw_field(SK_FIELD_EMPTY, 0, "");
    // The padding alone is as long as the limit, so with the fields before it the frame is over
    // it.
    big.append(SK_MAX_FRAME, '\0');
    // The length is given because the header contains zero bytes, at which a plain literal would
    // be cut off.
    std::string wire("\0SP\0\0\x50\0\0", 8);  // SP header, protocol push0
    // The message length is 8 bytes, highest byte first: a size of 258 ends in the bytes 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8)
        wire += static_cast<char>((static_cast<uint64_t>(big.size()) >> shift) & 0xff);
    wire += big;
    for (size_t off = 0; off < wire.size();) {
        ssize_t n = send(bigfd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
        // A timeout or a closed connection is an accepted outcome, since the receiver may refuse
        // the frame as soon as it has read the length.
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // Meanwhile a counter of A still reaches B, pass after pass.
    sk_counter_value_t v{"frank/charge_balance", 1, 0, 3, 1};
    sk_set_counter(a.sk, &v);
    EXPECT_TRUE(eventually([&] { return counter_is(b.sk, "frank/charge_balance", 1, 3, 1); }));
    std::this_thread::sleep_for(std::chrono::microseconds(8 * TICK_US));
    EXPECT_EQ(state_of(a.sk, url(pb)), SK_PEER_STATE_ACTIVE);
    EXPECT_EQ(state_of(b.sk, url(pa)), SK_PEER_STATE_ACTIVE);
    EXPECT_NE(sk_get_counter(a.sk, "big", 2, nullptr, nullptr), 0);
    // Closed only after the checks, so the idle connections and the deaf peer weigh on the node
    // for the whole test.
    for (int s : idle) close(s);
    close(g);
    close(bigfd);
    nng_close(deaf);
}

// ---- counters published from many threads while replicating ---------------------------

TEST_F(SkeinTest, ConcurrentPublishersCountEveryIncrementExactlyOnce) {
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1), b(pb, 2);
    static std::mutex mu;
    // Adds up the differences between successive values, so calls with 3, 10 and 200 give 3 + 7 +
    // 190 = 200. A map entry starts at 0, which makes the first difference the whole value.
    static std::map<std::string, double> received;  // sum of the raises B saw
    static std::map<std::string, double> last;
    {
        std::lock_guard<std::mutex> l(mu);
        received.clear();
        last.clear();
    }
    sk_set_counter_cb(b.sk, [](skein_t *, const sk_counter_value_t *v) {
        std::lock_guard<std::mutex> l(mu);
        received[v->name] += v->p - last[v->name];
        last[v->name] = v->p;
    });
    a.contact(pb);
    b.contact(pa);
    constexpr int THREADS = 4, STEPS = 200;
    std::atomic<bool> stop{false};
    // Reads the node's state throughout the publishing, so the readers compete with the publishers
    // and the node's own work for its locks.
    std::thread reader([&] {
        while (!stop) {
            sk_cluster_size(a.sk);
            sk_peer_status(a.sk);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++)
        ts.emplace_back([&, t] {
            // One counter per thread, so each has a single writer whose values rise from 1 to 200.
            // The string outlives the calls that are given its pointer.
            std::string name = "user" + std::to_string(t) + "/creditssend";
            for (int i = 1; i <= STEPS; i++) {
                sk_counter_value_t v{name.c_str(), 1, 0, static_cast<double>(i), 0};
                sk_set_counter(a.sk, &v);
                // Republishing an older value never lowers anything.
                sk_counter_value_t old{name.c_str(), 1, 0, static_cast<double>(i / 2), 0};
                sk_set_counter(a.sk, &old);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_TRUE(eventually([&] {
        for (int t = 0; t < THREADS; t++)
            if (!counter_is(b.sk, ("user" + std::to_string(t) + "/creditssend").c_str(), 1, STEPS,
                            0))
                return false;
        return true;
    }));
    // The callbacks of a frame run once its values are in and the state lock
    // is let go: values seen converged may still have theirs to come.
    auto all_called_back = [&] {
        std::lock_guard<std::mutex> l(mu);
        for (int t = 0; t < THREADS; t++)
            if (received["user" + std::to_string(t) + "/creditssend"] < STEPS) return false;
        return true;
    };
    EXPECT_TRUE(eventually(all_called_back));
    // The reader uses A, so it must have ended before the nodes are destroyed at the end of the
    // test.
    stop = true;
    reader.join();
    sk_set_counter_cb(b.sk, nullptr);
    std::lock_guard<std::mutex> l(mu);
    for (int t = 0; t < THREADS; t++)
        EXPECT_DOUBLE_EQ(received["user" + std::to_string(t) + "/creditssend"], STEPS);
}

// ---- crafted keyed frames ----------------------------------------------------------

std::string rsa_oaep(const std::string &pub_file, const unsigned char *in, size_t len) {
    FILE *f = fopen(pub_file.c_str(), "r");
    EVP_PKEY *k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    size_t n = 0;
    // With no output buffer this call just reports the size needed, and the second one encrypts.
    // The padding has to be set before either.
    EVP_PKEY_encrypt(ctx, nullptr, &n, in, len);
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &n, in, len);
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    return out;
}

// ENCRYPTED_DATA of inner fields under key and iv, stating length stated.
std::string aes_block(const unsigned char key[16], const unsigned char iv[16],
                      const std::string &inner, uint32_t stated) {
    std::string block(4, '\0');
    memcpy(block.data(), &stated, 4);
    block += inner;
    // Rounds the 4 length bytes plus inner up to the next multiple of 16, with at least one zero
    // byte added. For an inner of 39 bytes the block is 43 and total is 59 / 16 * 16 = 48. The
    // cipher's own padding then adds another 16, which the output buffer has room for.
    size_t total = (inner.size() + 20) / 16 * 16;
    if (block.size() < total) block.append(total - block.size(), '\0');
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    std::string out(block.size() + 16, '\0');
    int l1 = 0, l2 = 0;
    EVP_CipherInit_ex2(c, EVP_aes_128_cbc(), key, iv, 1, nullptr);
    EVP_CipherUpdate(c, reinterpret_cast<unsigned char *>(out.data()), &l1,
                     reinterpret_cast<const unsigned char *>(block.data()),
                     static_cast<int>(block.size()));
    EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char *>(out.data()) + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
}

TEST_F(SkeinTest, KeyedPeerCountsOnlyInsideItsEncryptedData) {
    KeyDir keys;
    int pa = vorntest::free_port(), pb = vorntest::free_port();
    Node a(pa, 1, keys.a.priv);
    a.contact(pb, keys.b.pub);
    static std::atomic<int> calls;
    calls = 0;
    sk_set_counter_cb(a.sk, [](skein_t *, const sk_counter_value_t *) { calls++; });
    auto rec = [](double p) { return std::vector<sk_counter_value_t>{{"", 2, 0, p, 0}}; };
    const std::string meb = me_field(url(pb), 2);
    auto feed = [&](const std::string &f) {
        sk_receive_frame(a.sk, f.data(), f.size(), "127.0.0.1");
    };
    // In the clear: not counted.
    feed(OP0 + meb + credit_field("plain", rec(5)));
    // A has a key configured for this peer, so even its otherwise valid counter is ignored when it
    // comes unencrypted.
    EXPECT_NE(sk_get_counter(a.sk, "plain", 2, nullptr, nullptr), 0);
    // B's AES key, sealed with A's public key.
    unsigned char key[16], iv[16], digest[32];
    for (int i = 0; i < 16; i++)
        key[i] = static_cast<unsigned char>(i * 7 + 1), iv[i] = static_cast<unsigned char>(i);
    unsigned int dl = 32;
    // Later frames carry this hash to say which key they were encrypted with, so the receiver can
    // tell whether it holds that key.
    EVP_Digest(key, 16, digest, &dl, EVP_sha256(), nullptr);
    std::string sealed = rsa_oaep(keys.a.pub, key, 16);
    std::string f1(1, 1);
    f1 += meb;
    sk_field_append(&f1, SK_FIELD_AES_KEY, sealed.data(), sealed.size());
    feed(f1);
    // Builds an op 3 frame as a keyed peer sends it: identity, key digest and initial vector in
    // the clear, the counters inside the encrypted data. The stated length and the digest are
    // parameters so that either can be made wrong on its own.
    auto encrypted = [&](const std::string &inner, uint32_t stated, const unsigned char *dig) {
        std::string f(1, 3);
        f += me_field(url(pb), 2);
        sk_field_append(&f, SK_FIELD_SENDER_AES_DIGEST, dig, 32);
        sk_field_append(&f, SK_FIELD_AES_INIT_VECTOR, iv, 16);
        std::string e = aes_block(key, iv, inner, stated);
        sk_field_append(&f, SK_FIELD_ENCRYPTED_DATA, e.data(), e.size());
        return f;
    };
    const std::string inner = credit_field("sealed", rec(7));
    std::string good = encrypted(inner, static_cast<uint32_t>(inner.size()), digest);
    feed(good);
    EXPECT_TRUE(counter_is(a.sk, "sealed", 2, 7, 0));
    EXPECT_EQ(calls, 1);
    feed(good);  // a replay counts nothing
    EXPECT_EQ(calls, 1);
    // A stated length beyond the decrypted bytes, and a digest of no key.
    const std::string inner2 = credit_field("long", rec(9));
    // The inner text is 37 bytes and decrypts to a block of 48, yet the stated length is 101. The
    // frame must be refused, not read past the end of the block.
    feed(encrypted(inner2, static_cast<uint32_t>(inner2.size() + 64), digest));
    EXPECT_NE(sk_get_counter(a.sk, "long", 2, nullptr, nullptr), 0);
    // A first byte of 1 and 31 zeros, which is not the hash of the key that was sent. The
    // encryption itself is valid, so the digest alone must cause the refusal.
    unsigned char other[32] = {1};
    const std::string inner3 = credit_field("nodigest", rec(9));
    feed(encrypted(inner3, static_cast<uint32_t>(inner3.size()), other));
    EXPECT_NE(sk_get_counter(a.sk, "nodigest", 2, nullptr, nullptr), 0);
    // A received RSA key never replaces the configured one.
    std::string pem;
    {
        FILE *f = fopen(keys.c.pub.c_str(), "r");
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        pem.assign(buf, n);
    }
    std::string sub;
    // Key c arrives in the clear under the trusted peer's URL, where anyone able to send from that
    // host could have put it.
    sk_field_append(&sub, SK_FIELD_RSA_KEY, pem.data(), pem.size());
    std::string d = sk_peer_field_data(url(pb), 2, sub), f2(1, 0);
    sk_field_append(&f2, SK_FIELD_ME, d.data(), d.size());
    feed(f2);
    EXPECT_EQ(mode_of(a.sk, url(pb)), "RSA/-");
    // The AES key taken earlier must still work after the offered RSA key, so the clear frame has
    // not reset the session.
    const std::string inner4 = credit_field("still", rec(3));
    feed(encrypted(inner4, static_cast<uint32_t>(inner4.size()), digest));
    EXPECT_TRUE(counter_is(a.sk, "still", 2, 3, 0));
    sk_set_counter_cb(a.sk, nullptr);
}

}  // namespace
