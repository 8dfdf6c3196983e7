// SMPP proxy pairings on 127.0.0.1, sessions under the connection state
// machine (CSM=1). A raw client socket binds and submits; a scripted centre
// answers every request at once.
//   BM_ProxyLatency/M     one submit_sm at a time, submit_sm_resp awaited:
//                         M = 0 client straight to the centre (the wire's
//                         own cost), 1 through a PROXY pairing, 2 through a
//                         PROXYRAW pairing. Counters p50_us, p99_us, max_us;
//                         what a pairing adds is its figure less M = 0's
//                         (aim: under 2 ms at p99).
//   ids_shm = 1           message ids from a store on /dev/shm, whose sync
//                         costs nothing: the pairing's own cost without the
//                         id store's sync per message.
//   BM_ProxyWindow/M/W    the same roads with W submits outstanding:
//                         PDUs (submits answered) per second.
//   BM_CsmWake/C          one outgoing session, CSM=C (0 or 1): an entry
//                         queued and the instance told, until its submit_sm
//                         is read at the centre (aim: under 5 ms); counters
//                         as above.
//   BM_SessionCsm/C/W     one outgoing session's own submissions to the
//                         centre, W outstanding, CSM=C: messages per second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connparse.h"
#include "core/connector/csm.h"
#include "core/connector/connutil.h"
#include "core/client/proxy.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocol_env.h"
#include "protocols/smpp/smpp.h"
#include "roundtrip.h"
#include "sessions/csm_machine.h"
#include "smpp_session.h"
#include "smpp_support.h"

namespace {

using namespace smpptest;
using clk = std::chrono::steady_clock;

// Option keys under which Pairing stores account names and passwords in a connector's oh_default.
constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;

// Reads a big-endian number from unaligned bytes: 00 00 01 2C gives 300. Going through unsigned
// char keeps bytes from 0x80 up from being sign-extended, and the cast before the shift keeps the
// top byte out of an int's sign bit.
uint32_t be32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
           (static_cast<uint32_t>(u[2]) << 8) | static_cast<uint32_t>(u[3]);
}

// Without this, Nagle's algorithm could hold a small PDU back until earlier data is acknowledged,
// and that delay would show up in the latencies.
void nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A centre on 127.0.0.1 that answers every request on every connection at
// once: answers to the PDUs of one read go out in one write.
class Centre {
public:
    // The listener fills port_ before the thread starts, so port() is valid as soon as the object
    // exists. The thread is started in the body because accept_loop uses members declared after
    // acceptor_, which must be constructed first.
    Centre() {
        lfd_ = smpp_test_listen(&port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Joining the acceptor first means that conns_ and served_ no longer grow.
    // The shutdown then wakes serving threads blocked in read, and the descriptors are closed only
    // after those threads have ended, so that no number can be reused under a running read.
    ~Centre() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard<std::mutex> g(m_);
            for (int fd : conns_) shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : served_) t.join();
        for (int fd : conns_) close(fd);
        close(lfd_);
    }
    int port() const { return port_; }
    // When the last submit_sm was read, in steady-clock nanoseconds.
    std::atomic<int64_t> submit_seen_ns{0};

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for stop_ to be noticed when no
            // client connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            nodelay(fd);
            std::lock_guard<std::mutex> g(m_);
            // The descriptor stays in the list and open until the destructor, even if its serving
            // thread returns earlier because the peer has gone.
            conns_.push_back(fd);
            served_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Runs on one thread per connection. Input collects in the string until whole PDUs are there,
    // and a partial one at the end stays for the next read. It returns when the peer closes, on an
    // error, or on an impossible length.
    void serve(int fd) {
        std::string in, out;
        std::vector<char> buf(65536);
        long id = 0;
        for (;;) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) return;
            // Taken right after the read and before any parsing, so the centre's own work is not
            // part of the wake-up figure. All submits of one read share this time.
            const int64_t now = clk::now().time_since_epoch().count();
            in.append(buf.data(), static_cast<size_t>(n));
            size_t pos = 0;
            // Sixteen octets are the SMPP header: length, command, status and sequence number,
            // four octets each. The length covers the header too.
            while (in.size() - pos >= 16) {
                const uint32_t len = be32(&in[pos]), cmd = be32(&in[pos + 4]),
                               trn = be32(&in[pos + 12]);
                // A length below the header's own size could not move pos past the header, and 0
                // would loop for ever, so the connection is given up.
                if (len < 16) return;
                if (in.size() - pos < len) break;
                pos += len;
                // Responses are not answered, and SMPP defines no response to alert_notification.
                if ((cmd & SMPP_RESP) != 0 || cmd == SMPP_ALERT_NOTIFICATION) continue;
                std::string body;
                if (cmd == SMPP_SUBMIT_SM) {
                    // Message ids count from 1 on each connection, so they are unique within a
                    // connection but not across the centre.
                    body = cstr(std::to_string(++id));
                    submit_seen_ns = now;
                }
                if (cmd == SMPP_BIND_TRANSCEIVER || cmd == SMPP_BIND_TRANSMITTER ||
                    cmd == SMPP_BIND_RECEIVER)
                    body = cstr("SMSC");
                // The request's sequence number is echoed so that the sender can match the answer.
                // Requests other than submits and binds are answered with an empty body.
                out += pdu(cmd | SMPP_RESP, 0, trn, body);
            }
            // Consumed PDUs are removed once per read instead of one by one, which would move the
            // rest of the buffer each time.
            in.erase(0, pos);
            if (!out.empty() && write(fd, out.data(), out.size()) < 0) return;
            out.clear();
        }
    }
    int lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<int> conns_;
    std::vector<std::thread> served_;
};

// The client's connection: whole PDUs in and out.
class Wire {
public:
    // A failed connect leaves fd_ at -1; the caller has to check ok() before using the connection.
    explicit Wire(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) nodelay(fd_);
    }
    ~Wire() {
        if (fd_ >= 0) close(fd_);
    }
    // Repeats until the whole PDU is written, as the socket may take only part of it. MSG_NOSIGNAL
    // turns a closed peer into a false return instead of a SIGPIPE that would end the process.
    bool send(const std::string &p) {
        size_t done = 0;
        while (done < p.size()) {
            ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The next whole PDU's command_id and status, or false after ms.
    bool read(int ms, uint32_t *cmd, uint32_t *status) {
        for (;;) {
            // The header must be complete before its length can be read; only then can the second
            // test tell whether the PDU is whole.
            if (buf_.size() - pos_ >= 16 && buf_.size() - pos_ >= be32(&buf_[pos_])) {
                *cmd = be32(&buf_[pos_ + 4]);
                *status = be32(&buf_[pos_ + 8]);
                pos_ += be32(&buf_[pos_]);
                // Read PDUs are skipped by moving pos_ and dropped only once more than 65,536
                // octets have gathered, so that a small response does not cost a move of the
                // buffer.
                if (pos_ > 65536) {
                    buf_.erase(0, pos_);
                    pos_ = 0;
                }
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            // The limit applies to each wait for input and starts again when part of a PDU
            // arrives.
            if (poll(&p, 1, ms) <= 0) return false;
            char chunk[16384];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string buf_;
    size_t pos_ = 0;
};

// The static initialiser makes this run once per process, however many benchmarks call it. The
// exit handler is registered after env is constructed, so it runs before env's destructor and can
// still use it.
void environment() {
    static const bool once = [] {
        testsupport_init();
        static vorntest::ProtocolEnvironment env("benchproxy");
        env.SetUp();
        std::atexit([] {
            roundtrip::ids_on_tmpfs(false);
            env.TearDown();
        });
        return true;
    }();
    (void)once;
}

// One counter serves all prefixes: the first pairing may get bpp0 and bpc1, the next bpp2 and
// bpc3. Repeated runs in one process therefore never reuse a connector name.
std::string uniq(const std::string &base) {
    static int n = 0;
    return base + std::to_string(n++);
}

enum Road { DIRECT = 0, PLAIN = 1, RAW = 2 };

// The road from a client connection to the centre: the pairing's two
// connectors (none for DIRECT) and the bound client.
class Pairing {
public:
    // Builds the road from its far end: the centre, then the outgoing partner, then the incoming
    // connector that names it, then the client. The process-wide machine settings are saved first,
    // since the destructor puts them back. Any failure to connect or bind leaves bound() false.
    Pairing(Road road, int window) {
        environment();
        saved_csm_ = smpp_test_csm;
        saved_timing_ = csm_timing;
        smpp_test_csm = true;
        csm_timing.loop_ms = 100;
        csm_timing.poll_ms = 100;
        csm_timing.unbind_wait_s = 1;
        int port = centre_.port();
        if (road != DIRECT) {
            partner_ = smpp_test_outgoing(
                uniq("bpp"), centre_.port(),
                [&](connector_settings_t *d) {
                    if (road == RAW) {
                        qsp_option_add(&d->oh_default, KEY_USERNAME, "gwacct");
                        qsp_option_add(&d->oh_default, KEY_PASSWORD, "gwpw");
                    }
                    // Both connectors get the client's window, so that neither leg holds fewer
                    // operations than the client has outstanding.
                    d->opsmaxoutstanding = window;
                    d->opsmaxpending = window;
                },
                false);
            // Only an idle instance can be reserved for a client.
            test_wait(
                [this] {
                    connectorchild_t *cc = connector_getchild(partner_, 0);
                    return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_IDLE;
                },
                5000);
            // The pairing is made by name: the incoming connector's proxy list holds just the
            // partner, which must therefore exist already.
            const std::string list = partner_->name;
            in_ = smpp_test_incoming(uniq("bpc"), "", [&](connector_settings_t *d) {
                qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
                d->proxies = proxy_parse(list.c_str());
                if (road == RAW) d->proxies->flags |= PROXY_F_RAW;
                d->opsmaxoutstanding = window;
                d->opsmaxpending = window;
            });
            // From here the client connects to the pairing's listener; a DIRECT client keeps the
            // centre's own port.
            port = smpp_test_port(in_);
        }
        client_ = std::make_unique<Wire>(port);
        if (!client_->ok()) return;
        // The bind body in SMPP's order: system id, password, system type, interface version,
        // address TON and NPI, and address range.
        const std::string bind =
            cstr("alice") + cstr("secret") + cstr("") + oct(0x34) + oct(0) + oct(0) + cstr("");
        uint32_t cmd = 0, status = 0;
        // The bind uses sequence number 1, which is why the benchmarks number their submits from
        // 2.
        bound_ = client_->send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1, bind)) &&
                 client_->read(10000, &cmd, &status) &&
                 cmd == (SMPP_RESP | SMPP_BIND_TRANSCEIVER) && status == 0;
    }
    // The client goes first, then the two connectors, and the settings are restored once nothing
    // uses them. The centre is the first member and so is destroyed last, after its peers have
    // stopped.
    ~Pairing() {
        client_.reset();
        if (in_ != nullptr) smpp_test_stop(in_);
        if (partner_ != nullptr) smpp_test_stop(partner_);
        smpp_test_csm = saved_csm_;
        csm_timing = saved_timing_;
    }
    bool bound() const { return bound_; }
    Wire &client() { return *client_; }

private:
    Centre centre_;
    timing_override timing_{0, 5, 300, 100};
    connector_t *partner_ = nullptr;
    connector_t *in_ = nullptr;
    std::unique_ptr<Wire> client_;
    bool bound_ = false;
    bool saved_csm_ = false;
    csm_timing_t saved_timing_{};
};

// The body is built once, so its construction does not count in the latencies.
const std::string &submit() {
    static const std::string b = submit_body("4930111", "4930222", "hello proxy");
    return b;
}

// Checks the answer's type and status but not its sequence number, which is enough only while a
// single submit is outstanding.
bool one_submit(Wire &w, uint32_t trn) {
    uint32_t cmd = 0, status = 0;
    return w.send(pdu(SMPP_SUBMIT_SM, 0, trn, submit())) && w.read(5000, &cmd, &status) &&
           cmd == (SMPP_RESP | SMPP_SUBMIT_SM) && status == 0;
}

void BM_ProxyLatency(benchmark::State &state) {
    environment();
    // The id store is chosen before the pairing is built, so that its connectors start with it.
    roundtrip::ids_on_tmpfs(state.range(1) != 0);
    Pairing p(static_cast<Road>(state.range(0)), 10);
    if (!p.bound()) {
        state.SkipWithError("the client was not bound");
        return;
    }
    uint32_t trn = 2;
    // The first submits after a bind are left out of the figures; an unanswered one ends the run
    // before anything is measured.
    for (int i = 0; i < 200; i++) {
        if (!one_submit(p.client(), trn++)) {
            state.SkipWithError("a warm-up submit went unanswered");
            return;
        }
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = clk::now();
        const bool ok = one_submit(p.client(), trn++);
        const double s = std::chrono::duration<double>(clk::now() - t0).count();
        if (!ok) {
            state.SkipWithError("a submit went unanswered");
            break;
        }
        // With manual time only the round trip counts, not the bookkeeping around it.
        state.SetIterationTime(s);
        us.push_back(s * 1e6);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // Picks from the sorted samples: with 5,000 of them 0.50 gives element 2,500 and 0.99 gives
    // 4,950. The clamp keeps a quantile of 1 inside the vector.
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.back();
}
BENCHMARK(BM_ProxyLatency)
    ->ArgNames({"road", "ids_shm"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ProxyWindow(benchmark::State &state) {
    const int window = static_cast<int>(state.range(1));
    environment();
    roundtrip::ids_on_tmpfs(state.range(2) != 0);
    Pairing p(static_cast<Road>(state.range(0)), window);
    if (!p.bound()) {
        state.SkipWithError("the client was not bound");
        return;
    }
    constexpr int BATCH = 2000;
    uint32_t trn = 2;
    long answered = 0;
    for (auto _ : state) {
        int sent = 0, got = 0;
        uint32_t cmd = 0, status = 0;
        while (got < BATCH) {
            // Fills the window, then reads one answer. With a window of 50, fifty submits go out
            // at first, and after that each answer read lets one more go.
            while (sent < BATCH && sent - got < window) {
                if (!p.client().send(pdu(SMPP_SUBMIT_SM, 0, trn++, submit()))) break;
                sent++;
            }
            if (!p.client().read(5000, &cmd, &status)) break;
            if (cmd != (SMPP_RESP | SMPP_SUBMIT_SM) || status != 0) break;
            got++;
        }
        // Added before the check, so a batch that breaks off still counts the submits that were
        // answered.
        answered += got;
        if (got < BATCH) {
            const std::string why = "only " + std::to_string(got) + " of " + std::to_string(BATCH) +
                                    " submits answered";
            state.SkipWithError(why.c_str());
            break;
        }
    }
    state.SetItemsProcessed(answered);
}
BENCHMARK(BM_ProxyWindow)
    ->ArgNames({"road", "window", "ids_shm"})
    ->ArgsProduct({{0, 1, 2}, {50}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

using roundtrip::count_end;
using roundtrip::ended;
using roundtrip::failed;
using roundtrip::make_qe;

// One outgoing session bound to its own centre, with or without the
// machine.
class Session {
public:
    // Points a new outgoing connector at this object's centre and waits up to 5 seconds for its
    // instance to bind. Callers must check bound() before they use cc or queue.
    Session(bool csm, int window) {
        environment();
        // An earlier proxy run may have left the store on /dev/shm, so the choice is set back
        // here.
        roundtrip::ids_on_tmpfs(false);
        saved_csm_ = smpp_test_csm;
        saved_timing_ = csm_timing;
        smpp_test_csm = csm;
        csm_timing.loop_ms = 100;
        csm_timing.poll_ms = 100;
        csm_timing.unbind_wait_s = 1;
        c_ = smpp_test_outgoing(uniq("bps"), centre.port(), [&](connector_settings_t *d) {
            d->opsmaxoutstanding = window;
            d->opsmaxpending = window;
        });
        // Pairing waits for an idle partner, but this session binds by itself, so the wait is for
        // BOUND. Each poll also refreshes cc, which the benchmarks need for the wake-up.
        bound_ = test_wait(
            [&] {
                cc = connector_getchild(c_, 0);
                return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_BOUND;
            },
            5000);
        queue = connector_getqueue_for(c_, 1, nullptr, nullptr);
    }
    // The connector stops while the centre still answers, because members are destroyed only after
    // this body.
    ~Session() {
        smpp_test_stop(c_);
        smpp_test_csm = saved_csm_;
        csm_timing = saved_timing_;
    }
    bool bound() const { return bound_; }
    Centre centre;
    connectorchild_t *cc = nullptr;
    list_t *queue = nullptr;

private:
    timing_override fast_{0, 0, 100, 20};
    connector_t *c_ = nullptr;
    bool bound_ = false;
    bool saved_csm_ = false;
    csm_timing_t saved_timing_{};
};

// An entry queued and the instance told (CSM_EV_ENTRY_IN_QUEUE under the
// machine) until its submit_sm is read at the centre: the wake-up and the
// write behind it (aim: under 5 ms). Counters p50_us, p99_us, max_us.
void BM_CsmWake(benchmark::State &state) {
    Session s(state.range(0) != 0, 10);
    if (!s.bound()) {
        state.SkipWithError("the session did not bind");
        return;
    }
    static int k = 0;
    std::vector<double> us;
    for (auto _ : state) {
        // The counter is shared with other runs, so the target is set from its present value and
        // not from zero.
        const long target = ended.load() + 1;
        // Remembered before the entry is queued; any other value later means that the centre has
        // read this submit, as only one is under way.
        const int64_t seen = s.centre.submit_seen_ns.load();
        QE *qe = make_qe(k++);
        qe->post_response = count_end;
        const auto t0 = clk::now();
        list_insert(s.queue, qe);
        // The entry has to be in the queue before the wake-up, or the session could look, find
        // nothing and go back to waiting.
        cc_wakeup(s.cc, CSM_EV_ENTRY_IN_QUEUE);
        const auto give_up = t0 + std::chrono::seconds(5);
        while (s.centre.submit_seen_ns.load() == seen && clk::now() < give_up)
            std::this_thread::yield();
        // The end point is the centre's own stamp and not the moment this loop noticed it, so
        // polling adds nothing. A difference of 1,500,000 ns becomes 0.0015 s, recorded as 1,500
        // microseconds.
        const double d =
            static_cast<double>(s.centre.submit_seen_ns.load() - t0.time_since_epoch().count()) /
            1e9;
        // The answer is matched before the next entry goes in.
        while (ended.load() < target && clk::now() < give_up) std::this_thread::yield();
        if (ended.load() < target) {
            state.SkipWithError("a submission went unanswered");
            break;
        }
        state.SetIterationTime(d);
        us.push_back(d * 1e6);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // For the 2,000 iterations set below, the median is element 1,000 and p99 is element 1,980.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}
BENCHMARK(BM_CsmWake)
    ->ArgName("csm")
    ->DenseRange(0, 1)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SessionCsm(benchmark::State &state) {
    Session s(state.range(0) != 0, static_cast<int>(state.range(1)));
    if (!s.bound()) {
        state.SkipWithError("the session did not bind");
        return;
    }
    constexpr int BATCH = 2000;
    static int k = 0;
    for (auto _ : state) {
        const long target = ended.load() + BATCH;
        for (int i = 0; i < BATCH; i++) {
            QE *qe = make_qe(k++);
            qe->post_response = count_end;
            list_insert(s.queue, qe);
        }
        // The whole batch is queued before a single wake-up, so the session has to work through
        // 2,000 entries without being told again.
        cc_wakeup(s.cc, CSM_EV_ENTRY_IN_QUEUE);
        const auto give_up = clk::now() + std::chrono::seconds(10);
        // Sleeping leaves the processor to the session and the centre. The last nap falls inside
        // the measured time, which is small against a batch but would distort a single wake-up.
        while (ended.load() < target && clk::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (ended.load() < target) {
            state.SkipWithError("submissions went unanswered");
            break;
        }
    }
    if (failed.load() != 0) state.SkipWithError("a submission failed");
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_SessionCsm)
    ->ArgNames({"csm", "window"})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
