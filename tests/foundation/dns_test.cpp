/*
 * Checks the DNS cache against two real dnsmasq processes on the loopback address, then its
 * time-out against a mute server, then the delivery limits with no server at all. The suite starts
 * the upstream server before the front one, because the front one's zone data contains the
 * upstream port. Tests fetch a domain entry by name and walk its candidates with domain_get_first
 * and domain_get_next, or count mails and sessions on it. Resolver address, configuration and
 * domain table are shared by the whole process, so settings must be made before dns_init_values
 * and undone at the end of a test.
 */
#include "foundation/dns.h"
#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/timeutil.h"

namespace {

const char *const DNSMASQ = "/usr/sbin/dnsmasq";

// Free for both TCP and UDP: the DNS server answers on both.
int free_port() {
    return vorntest::free_port(true);
}

// Readiness probe for start(): a loopback port without a listener refuses the connection at once,
// so a failed try costs next to nothing and can be repeated in a loop.
bool accepts_tcp(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    close(s);
    return ok;
}

// One dnsmasq on 127.0.0.1, serving the zone data of its own config file.
struct dnsmasq_t {
    // -1 means there is no child to end. stop() depends on this, since kill() with 0 or -1 would
    // signal a whole process group or every process it may reach.
    pid_t pid = -1;
    int port = -1;

    // Returns true once the server accepts TCP connections, polling up to 250 times with 20 ms
    // between tries, about 5 s in all. If that time runs out, pid stays set so that stop() can
    // still end the child.
    bool start(const std::string &dir, const std::string &tag, const std::string &zone) {
        port = free_port();
        if (port < 0) return false;
        std::string conf = dir + "/" + tag + ".conf";
        std::ofstream f(conf);
        f << "port=" << port << "\nlisten-address=127.0.0.1\nbind-interfaces\n"
          << "no-resolv\nno-hosts\n"
          << zone;
        // Closing flushes the text to disk before the fork; otherwise the server could read a
        // config file that is cut short.
        f.close();
        // Made before the fork: the child must not allocate.
        const std::string confarg = "--conf-file=" + conf;
        pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // With -k dnsmasq stays in the foreground, so the pid from fork() is the server itself
            // and stop() can signal and reap it.
            execl(DNSMASQ, "dnsmasq", "-k", confarg.c_str(),
                  "--pid-file=", "--log-facility=/dev/null", static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit leaves the parent's copied stdio buffers and
            // exit handlers alone, and the parent notices the ended child through waitpid.
            _exit(127);
        }
        for (int i = 0; i < 250; i++) {
            if (accepts_tcp(port)) return true;
            int status;
            // A match means the child has ended, for example on a config error, and has been
            // reaped here. Its number may be reused by the system, so pid is reset and never
            // signalled later.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }

    // Waits until the child is gone, so its port is free again afterwards. Resetting pid makes a
    // second call do nothing.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};

// Zone data. dnsmasq answers "*.test" itself; every other name goes to the
// upstream server, whose unsigned answers fail DNSSEC validation here: a
// SERVFAIL for any name the front server does not know itself.
std::string front_zone(int upstream_port) {
    std::string z =
        "local=/test/\n"
        "mx-host=two.test,mx10.two.test,10\n"
        "mx-host=two.test,mx20.two.test,20\n"
        "host-record=mx10.two.test,192.0.2.10,2001:db8::10\n"
        "host-record=mx20.two.test,192.0.2.20,2001:db8::20\n"
        "mx-host=equal.test,a.equal.test,10\n"
        "mx-host=equal.test,b.equal.test,10\n"
        "mx-host=equal.test,c.equal.test,20\n"
        "host-record=a.equal.test,192.0.2.11\n"
        "host-record=b.equal.test,192.0.2.12\n"
        "host-record=c.equal.test,192.0.2.13\n"
        "host-record=nomx.test,192.0.2.30,2001:db8::30\n"
        "mx-host=chain.test,alias1.test,10\n"
        "cname=alias1.test,alias2.test\n"
        "cname=alias2.test,real.test\n"
        "host-record=real.test,192.0.2.40\n"
        "mx-host=nullmx.test,.,0\n"
        "host-record=nullmx.test,192.0.2.60\n"
        "host-record=tempfail.example,192.0.2.50\n"
        "dnssec\n"
        "trust-anchor=.,20326,8,2,"
        "E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n"
        "dnssec-check-unsigned\n";
    // Names outside .test are forwarded to this port, so the upstream server must have chosen it
    // already.
    z += "server=127.0.0.1#" + std::to_string(upstream_port) + "\n";
    // An MX answer far beyond 512 bytes.
    for (int i = 1; i <= 30; i++) {
        char line[160];
        // The priority equals the host number, so exchanger 01 is the most preferred and the n-th
        // exchanger in sorted order has priority n. LargeMxAnswerIsReadWhole relies on this.
        snprintf(line, sizeof(line),
                 "mx-host=big.test,exchanger-number-%02d.with-a-long-name.big.test,%d\n", i, i);
        z += line;
    }
    z += "host-record=exchanger-number-01.with-a-long-name.big.test,192.0.2.70\n";
    // A name with more addresses than are followed.
    for (int i = 1; i <= DNS_MAX_ADDRESSES + 8; i++)
        z += "host-record=many.test,192.0.2." + std::to_string(100 + i) + "\n";
    // The last octets for many.test run from 101 to 108 + DNS_MAX_ADDRESSES, so that limit can be
    // 147 at most before the addresses stop being valid.
    return z;
}

// A copy of one result by value. The tests reuse a single vorn_ipaddr_t for a whole walk, so each
// result has to be saved before the next call overwrites it.
struct candidate_t {
    std::string name;
    int prio;
    int family;
    std::string ip;
    socklen_t addrlen;
};

candidate_t candidate_of(const vorn_ipaddr_t &a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr, text,
                  sizeof(text));
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr, text,
                  sizeof(text));
    return {vbuf_tostring(&a.name), a.prio, a.addr.ss_family, text, a.addrlen};
}

class DnsCache : public ::testing::Test {
protected:
    // Each failure just returns, since an early return leaves front.pid at -1 and SetUp then
    // reports it for each test.
    static void SetUpTestSuite() {
        if (access(DNSMASQ, X_OK) != 0) return;
        char tmpl[] = "/tmp/vorn-dns-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        if (!upstream.start(dir, "upstream", "local=/example/\n")) return;
        front.start(dir, "front", front_zone(upstream.port));
    }
    // Works after a partial setup too: stop() ignores a server that never ran, and dir is filled
    // only once mkdtemp has made the directory.
    static void TearDownTestSuite() {
        front.stop();
        upstream.stop();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) perror("rm");
        }
    }
    void SetUp() override {
        ASSERT_GT(front.pid, 0) << "dnsmasq (package dnsmasq-base) could not be started";
        // The resolver is set and old configuration dropped before dns_init_values builds the
        // table for this test.
        dns_set_resolver("127.0.0.1", front.port);
        dns_config_clear();
        dns_init_values();
        memset(&addr, 0, sizeof(addr));
        vbuf_init0(&addr.name);
    }
    void TearDown() override {
        vbuf_freeptr(&addr.name);
        dns_cleanup_thread();
        dns_destroy();
        dns_set_resolver(nullptr, 0);
    }

    // Gives the lock back before returning, because the callers pass the entry to functions such
    // as dns_throttleok that take it themselves. The pointer may be used until dns_destroy.
    domaininfo_t *domain(const char *name) {
        domaininfo_t *d = dns_getlockeddomain(name, nullptr);
        dns_domainunlock(d);
        return d;
    }

    // Every candidate in the order the connect path would try them.
    std::vector<candidate_t> all_candidates(domaininfo_t *d) {
        // Walks with the fixture's own addr, so whatever a test had in addr is overwritten. The
        // bound of 100 ends a walk that would otherwise go round for ever.
        std::vector<candidate_t> out;
        if (!domain_get_first(d, &addr)) return out;
        do {
            out.push_back(candidate_of(addr));
        } while (domain_get_next(d, &addr) && out.size() < 100);
        return out;
    }

    static std::string dir;
    static dnsmasq_t upstream, front;
    vorn_ipaddr_t addr;
};

std::string DnsCache::dir;
dnsmasq_t DnsCache::upstream;
dnsmasq_t DnsCache::front;

TEST_F(DnsCache, MxByPriorityEachHostAaaaBeforeA) {
    auto c = all_candidates(domain("two.test"));
    ASSERT_EQ(c.size(), 4u);
    const struct {
        const char *name;
        int prio;
        int family;
        const char *ip;
    } want[] = {
        {"mx10.two.test", 10, AF_INET6, "2001:db8::10"},
        {"mx10.two.test", 10, AF_INET, "192.0.2.10"},
        {"mx20.two.test", 20, AF_INET6, "2001:db8::20"},
        {"mx20.two.test", 20, AF_INET, "192.0.2.20"},
    };
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i].name, want[i].name);
        EXPECT_EQ(c[i].prio, want[i].prio);
        EXPECT_EQ(c[i].family, want[i].family);
        EXPECT_EQ(c[i].ip, want[i].ip);
        // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6 on Linux; connect() needs the
        // length that fits the family.
        EXPECT_EQ(c[i].addrlen, want[i].family == AF_INET ? 16u : 28u);
    }
}

TEST_F(DnsCache, EqualPrioritiesComeInRandomOrderBeforeHigherOnes) {
    domaininfo_t *d = domain("equal.test");
    // Collects who came first in each round. With an even draw, the chance that one of the two
    // hosts never leads in 40 rounds is 2 * (1/2)^40, about 2 in a million million, so the final
    // comparison does not fail by bad luck.
    std::set<std::string> firsts;
    for (int i = 0; i < 40; i++) {
        // dnsmasq gives its records TTL 0, so every first call looks up again
        // and draws new random numbers.
        auto c = all_candidates(d);
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0].prio, 10);
        EXPECT_EQ(c[1].prio, 10);
        EXPECT_NE(c[0].name, c[1].name);
        EXPECT_EQ(c[2].name, "c.equal.test");
        firsts.insert(c[0].name);
    }
    EXPECT_EQ(firsts, (std::set<std::string>{"a.equal.test", "b.equal.test"}));
}

TEST_F(DnsCache, DomainWithoutMxIsItsOwnExchangerForAnHour) {
    domaininfo_t *d = domain("nomx.test");
    time_t before = time(nullptr);
    ASSERT_EQ(domain_get_first(d, &addr), 1);
    EXPECT_STREQ(vbuf_tostring(&addr.name), "nomx.test");
    EXPECT_EQ(addr.prio, 0);
    auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, 0));
    ASSERT_NE(rec, nullptr);
    // The lookup happens between two clock readings, so the expiry is checked against both. If
    // before is 1000 and the lookup falls in second 1001, valid_until is 4601, which is above 4600
    // and not beyond the later reading plus 3600.
    EXPECT_GE(rec->valid_until, before + 3600);
    EXPECT_LE(rec->valid_until, time(nullptr) + 3600);
    auto c = all_candidates(d);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].ip, "2001:db8::30");
    EXPECT_EQ(c[1].ip, "192.0.2.30");
}

// Unlike nomx.test, this name has no address either, so falling back to the domain itself yields
// nothing and no record is kept.
TEST_F(DnsCache, NonexistentDomainHasNoCandidate) {
    domaininfo_t *d = domain("nosuchdomain.test");
    EXPECT_EQ(domain_get_first(d, &addr), 0);
    EXPECT_EQ(pbuf_size(d->records), 0);
}

TEST_F(DnsCache, ServerFailureIsNotTakenForMissingMx) {
    // The domain's own address resolves, but its MX query fails: delivering
    // to the domain itself could hand the mail to the wrong host.
    domaininfo_t *d = domain("tempfail.example");
    EXPECT_EQ(domain_get_first(d, &addr), 0);
    EXPECT_EQ(pbuf_size(d->records), 0);
}

TEST_F(DnsCache, NullMxMeansNoMail) {
    EXPECT_EQ(domain_get_first(domain("nullmx.test"), &addr), 0);
}

TEST_F(DnsCache, CnameChainOfAnExchangerIsFollowed) {
    domaininfo_t *d = domain("chain.test");
    ASSERT_EQ(domain_get_first(d, &addr), 1);
    auto c = candidate_of(addr);
    // The candidate keeps the name from the MX record, while its address comes from real.test at
    // the end of alias1, alias2, real. The record stores that final name in cname_value.
    EXPECT_EQ(c.name, "alias1.test");
    EXPECT_EQ(c.prio, 10);
    EXPECT_EQ(c.ip, "192.0.2.40");
    auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, 0));
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->cname_value, nullptr);
    EXPECT_STREQ(rec->cname_value, "real.test");
}

// The answer (30 exchangers) is read whole; the most preferred ones up to
// the limit are followed.
TEST_F(DnsCache, LargeMxAnswerIsReadWhole) {
    domaininfo_t *d = domain("big.test");
    ASSERT_EQ(domain_get_first(d, &addr), 1);
    EXPECT_STREQ(vbuf_tostring(&addr.name), "exchanger-number-01.with-a-long-name.big.test");
    EXPECT_EQ(pbuf_size(d->records), DNS_MAX_MX);
    auto *last = static_cast<mx_record_t *>(pbuf_getat(d->records, DNS_MAX_MX - 1));
    ASSERT_NE(last, nullptr);
    // Priorities run from 1 to 30, so the last kept record has priority DNS_MAX_MX only if the
    // answer is sorted before it is cut.
    EXPECT_EQ(last->prio, DNS_MAX_MX);
}

TEST_F(DnsCache, AddressesPerExchangerAreCapped) {
    // many.test has no MX and is its own exchanger, with 8 addresses more than the limit. The walk
    // in all_candidates stops at 100, so the check can hold only while DNS_MAX_ADDRESSES is no
    // greater than that.
    auto c = all_candidates(domain("many.test"));
    EXPECT_EQ(c.size(), (size_t)DNS_MAX_ADDRESSES);
}

TEST_F(DnsCache, NumericAddressNeedsNoQuery) {
    dns_set_resolver("127.0.0.1", free_port());  // nobody answers there
    const struct {
        const char *name;
        int family;
    } cases[] = {{"192.0.2.1", AF_INET}, {"2001:db8::1", AF_INET6}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        domaininfo_t *d = domain(tc.name);
        for (int round = 0; round < 2; round++) {  // read again at every first call
            ASSERT_EQ(domain_get_first(d, &addr), 1);
            auto c = candidate_of(addr);
            EXPECT_EQ(c.name, tc.name);
            EXPECT_EQ(c.ip, tc.name);
            EXPECT_EQ(c.prio, 0);
            EXPECT_EQ(c.family, tc.family);
            auto *rec = static_cast<mx_record_t *>(pbuf_getat(d->records, 0));
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->valid_until, -1);
        }
        EXPECT_EQ(domain_get_next(d, &addr), 0);
    }
}

TEST_F(DnsCache, RemovedAddressIsNotOfferedAgain) {
    domaininfo_t *d = domain("two.test");
    ASSERT_EQ(domain_get_first(d, &addr), 1);  // mx10 over IPv6
    // A separate object with its own name buffer, because addr holds the state of the walk while
    // its copy is handed to the removal. It needs its own vbuf_freeptr at the end.
    vorn_ipaddr_t second;
    memset(&second, 0, sizeof(second));
    vbuf_init0(&second.name);
    ASSERT_EQ(domain_get_next(d, &addr), 1);  // mx10 over IPv4
    ipaddr_copy(&second, &addr);
    domain_remove_result(d, &second);  // mx10 has no address left and goes
    ASSERT_EQ(pbuf_size(d->records), 1);
    EXPECT_STREQ(static_cast<mx_record_t *>(pbuf_getat(d->records, 0))->name, "mx20.two.test");
    vbuf_freeptr(&second.name);
}

// domain() passes no port, which stands for the default, 25 here since SetUp cleared the
// configuration. Letter case does not make a new entry, but another port does.
TEST_F(DnsCache, EntriesAreFoundByNameAndPort) {
    domaininfo_t *a = domain("Example.TEST");
    EXPECT_EQ(domain("example.test"), a);
    EXPECT_STREQ(vbuf_tostring(&a->port), "25");
    domaininfo_t *b = dns_getlockeddomain("example.test", "2525");
    dns_domainunlock(b);
    EXPECT_NE(b, a);
    EXPECT_STREQ(vbuf_tostring(&b->port), "2525");
    domaininfo_t *c = dns_getlockeddomain("example.test", "2525");
    dns_domainunlock(c);
    EXPECT_EQ(c, b);
}

// Limits need no name server.
// A name server that accepts TCP connections and never answers.
struct SilentServer {
    int listener = -1;
    int port = 0;
    // Accepted connections stay open here so that the client sees neither an answer nor a hang-up.
    // Only the acceptor thread touches the list until it has been joined, so it needs no lock.
    std::vector<int> held;
    std::thread acceptor;
    std::atomic<bool> stop{false};
    SilentServer() {
        // Non-blocking, so the acceptor looks at stop about every 5 ms. A blocking accept() would
        // leave stop_all() waiting in join().
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        // The port in sin is 0, so bind() lets the system pick one and getsockname() reads it
        // back. On failure port stays 0 and no thread starts, which the test checks first.
        if (bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
            listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            return;
        port = ntohs(sin.sin_port);
        acceptor = std::thread([this] {
            while (!stop.load()) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd >= 0)
                    held.push_back(fd);
                else
                    usleep(5000);
            }
        });
    }
    // Hangs up on every connection: the end of a wait that nothing else ends.
    void stop_all() {
        // The thread must have ended before held is read and the listener closed. A second call
        // finds nothing left to do, which matters because both the watchdog and the destructor
        // call this.
        stop = true;
        if (acceptor.joinable()) acceptor.join();
        for (int fd : held) close(fd);
        held.clear();
        if (listener >= 0) close(listener);
        listener = -1;
    }
    ~SilentServer() { stop_all(); }
};

// A name server that accepts and never answers costs the query time-out,
// and the domain's lock stays free meanwhile.
TEST(DnsTimeout, SilentNameServerTimesOutWithoutHoldingTheDomainLock) {
    SilentServer server;
    ASSERT_GT(server.port, 0);
    dns_config_clear();
    dns_set_resolver("127.0.0.1", server.port);
    dns_set_query_timeout(300);
    dns_init_values();
    domaininfo_t *d = dns_getlockeddomain("silent.test", nullptr);
    dns_domainunlock(d);
    std::atomic<bool> done{false};
    int rc = -1;
    vorn_ipaddr_t out;
    memset(&out, 0, sizeof(out));
    vbuf_init0(&out.name);
    auto start = std::chrono::steady_clock::now();
    std::thread lookup([&] {
        // rc is a plain int: it is written only here and read only after lookup.join(), which
        // orders the two accesses.
        rc = domain_get_first(d, &out);
        done = true;
    });
    // Without a time-out only the server's hang-up ends the lookup.
    std::thread watchdog([&] {
        // Waits at most 500 * 10 ms = 5 s, which is longer than the 3 s allowed below. A lookup
        // without a time-out therefore fails the test instead of hanging it.
        for (int i = 0; i < 500 && !done.load(); i++) usleep(10 * 1000);
        server.stop_all();
    });
    // Gives the lookup time to send its query, so that the lock is tried while the answer is still
    // awaited.
    usleep(100 * 1000);
    auto lock_start = std::chrono::steady_clock::now();
    EXPECT_EQ(dns_throttleok(d, 1), 1);  // takes the entry lock
    auto lock_wait = std::chrono::steady_clock::now() - lock_start;
    lookup.join();
    // Taken before the watchdog is joined, because its last sleep and the closing of the server
    // are not part of the lookup.
    auto elapsed = std::chrono::steady_clock::now() - start;
    watchdog.join();
    EXPECT_EQ(rc, 0) << "a time-out gives no candidate";
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_LT(lock_wait, std::chrono::milliseconds(200));
    vbuf_freeptr(&out.name);
    dns_cleanup_thread();
    dns_destroy();
    dns_set_query_timeout(0);
    dns_set_resolver(nullptr, 0);
}

class DnsLimits : public ::testing::Test {
protected:
    // Leaves dns_init_values to the tests, since limits must be configured before it, and
    // MissingObjectsAreNeutral needs a state without a table.
    void SetUp() override { dns_config_clear(); }
    void TearDown() override {
        dns_destroy();
        dns_config_clear();
    }
    domaininfo_t *domain(const char *name) {
        domaininfo_t *d = dns_getlockeddomain(name, nullptr);
        dns_domainunlock(d);
        return d;
    }
};

TEST_F(DnsLimits, BuiltInDefaults) {
    dns_init_values();
    domaininfo_t *d = domain("plain.test");
    EXPECT_EQ(d->maxsessions, 1);
    EXPECT_EQ(d->mailspersession, 0);
    EXPECT_EQ(d->mailsperminute, 0);
    EXPECT_EQ(d->retrytime, 300);
    EXPECT_STREQ(vbuf_tostring(&d->port), "25");
    EXPECT_EQ(d->flags & DOMAININFO_CONFIGURED, 0);
    // A rate of 0 means no limit, so no filter is created and sending is allowed.
    EXPECT_EQ(d->minute_filter, nullptr);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
}

TEST_F(DnsLimits, StarSectionSetsDefaultsAndNamedSectionsOverride) {
    // The numbers are sessions, mails per session, mails per minute, retry time and port; -1
    // leaves a value unset. slow.test sets only the first two, 2 and 5, and takes 600 and 587 from
    // "*".
    dns_config_domain("*", -1, -1, -1, 600, 587);
    dns_config_domain("slow.test", 2, 5, -1, -1, -1);
    dns_init_values();
    domaininfo_t *d = domain("other.test");
    EXPECT_STREQ(vbuf_tostring(&d->port), "587");
    EXPECT_EQ(d->retrytime, 600);
    // Read before dns_pause, so the lower bound still holds if the clock moves on in between.
    time_t now = get_timing_secs(nullptr);
    dns_pause(d);
    EXPECT_GE(d->holduntil, now + 600);
    EXPECT_EQ(dns_throttleok(d, 1), 0);

    domaininfo_t *s = domain("slow.test");
    EXPECT_NE(s->flags & DOMAININFO_CONFIGURED, 0);
    EXPECT_EQ(s->maxsessions, 2);
    EXPECT_EQ(s->mailspersession, 5);
    EXPECT_EQ(s->retrytime, 600);
    EXPECT_STREQ(vbuf_tostring(&s->port), "587");
}

TEST_F(DnsLimits, MailsPerMinute) {
    dns_config_domain("rate.test", -1, -1, 2, -1, -1);
    dns_init_values();
    domaininfo_t *d = domain("rate.test");
    time_t now = get_timing_secs(nullptr);
    dns_mailsent(d, now - 30);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    dns_mailsent(d, now - 1);
    EXPECT_EQ(dns_throttleok(d, 1), 0);  // two within the last minute
    // Drops the entry with its counted mails. The old pointer is dead after this, so d is fetched
    // again from the new table.
    dns_destroy();

    dns_init_values();
    d = domain("rate.test");
    dns_mailsent(d, now - 61);  // the first one is a minute old
    dns_mailsent(d, now - 1);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
}

TEST_F(DnsLimits, MailsPerSessionResetWhenTheLastSessionEnds) {
    dns_config_domain("session.test", 2, 2, -1, -1, -1);
    dns_init_values();
    domaininfo_t *d = domain("session.test");
    // Set by hand, as no connection is opened here. Both sessions share one allowance of 2 mails,
    // so the second mail uses it up for the domain.
    d->sessions = 2;
    time_t now = get_timing_secs(nullptr);
    dns_mailsent(d, now);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    dns_mailsent(d, now);
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    dns_domainrelease(d);
    EXPECT_EQ(d->mailsthissession, 2);  // one session still open
    dns_domainrelease(d);
    EXPECT_EQ(d->sessions, 0);
    EXPECT_EQ(d->mailsthissession, 0);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    // A release too many must leave the count at 0 and not push it below.
    dns_domainrelease(d);
    EXPECT_EQ(d->sessions, 0);
}

TEST_F(DnsLimits, QueueEntryCount) {
    dns_init_values();
    domaininfo_t *d = dns_getlockeddomain("count.test", nullptr);
    // dns_usedomain is called with the entry locked, dns_releasedomain below without the lock.
    // Three releases follow two uses, to show that the count stops at 0.
    dns_usedomain(d);
    dns_usedomain(d);
    dns_domainunlock(d);
    EXPECT_EQ(d->entries, 2);
    dns_releasedomain(d);
    dns_releasedomain(d);
    dns_releasedomain(d);
    EXPECT_EQ(d->entries, 0);
}

// The session count changes under the entry's own lock while other threads
// sort the table under the table lock: the table must not be ordered by it
// (a data race under ThreadSanitizer, and entries out of order).
TEST_F(DnsLimits, SessionCountsChangeWhileTheTableIsSorted) {
    dns_init_values();
    const char *names[] = {"s1.test", "s2.test", "s3.test", "s4.test"};
    std::vector<domaininfo_t *> ds;
    for (const char *n : names) ds.push_back(domain(n));
    std::atomic<bool> stop{false};
    std::thread sessions([&] {
        while (!stop.load()) {
            for (domaininfo_t *d : ds) {
                // The increment needs the entry's lock here, while dns_domainrelease is called
                // after unlocking. ds itself is filled before the thread starts and not changed
                // afterwards, so both threads may read it freely.
                dns_domainlock(d);
                d->sessions++;
                dns_domainunlock(d);
                dns_domainrelease(d);
            }
        }
    });
    for (int round = 0; round < 2000; round++) {
        domaininfo_t *d = dns_getlockeddomain(names[round % 4], nullptr);
        // A lookup that missed its name in a badly ordered table could not return the same entry,
        // so comparing pointers reveals it.
        EXPECT_EQ(d, ds[round % 4]);
        dns_domainunlock(d);
    }
    stop = true;
    sessions.join();
}

TEST_F(DnsLimits, MissingObjectsAreNeutral) {
    // Runs before any dns_init_values. The result is null, so there is no lock to give back.
    EXPECT_EQ(dns_getlockeddomain("x.test", nullptr), nullptr);  // no table yet
    dns_domainlock(nullptr);
    dns_domainunlock(nullptr);
    dns_usedomain(nullptr);
    dns_releasedomain(nullptr);
    dns_domainrelease(nullptr);
    dns_mailsent(nullptr, 0);
    dns_pause(nullptr);
    EXPECT_EQ(dns_throttleok(nullptr, 1), 0);
    EXPECT_EQ(domain_get_first(nullptr, nullptr), 0);
    EXPECT_EQ(domain_get_next(nullptr, nullptr), 0);
    domain_remove_result(nullptr, nullptr);
}

}  // namespace
