// A real vornd whose incoming SMPP connector takes its users from the user
// table of the private MariaDB server (the test fixture's), with
// CACHE_USER_READS and BATCH_USER_UPDATES and the queue persisted (the
// default); the users are charged in money (charge_balance):
//   BM_ReconnectStorm/clients:N   N clients of N table users drop their
//                                 sessions and bind again all at once; the
//                                 time until every one is bound (aim for
//                                 500: under 5 s)
//   BM_RelayTableUser/cpus:C      bench/smpp-relay/relay.js against the
//                                 daemon pinned to C CPUs: msg/s, p50 and
//                                 p99 at full load, p99 at half that rate,
//                                 vornd CPU per message
//   BM_SqlPerUserColumn           relay.js at 1,000 msg/s: UPDATE and
//                                 SELECT statements per second the user's
//                                 traffic costs the database (aim: 2/s of
//                                 updates for its one column)
// Needs node with the npm smpp package (scripts/peers.sh). VORN_RELAY_COUNT
// sets the messages of a full-load run (default 50000). Skips with a message
// when the server or the peer cannot be had.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_daemon.h"
#include "mariadb_server.h"

namespace {

// Rows u0 to u499 in the user table. The storm takes client i as user i % kUsers, so more clients
// than this would share users between sessions.
constexpr int kUsers = 500;

// The database shared by the benchmarks here. An empty error is what ready() takes as a finished
// setup, so each setup step is handed error to fill.
struct env_t {
    std::unique_ptr<vorntest::mariadb_server> server;
    vorntest::mariadb_account account;
    std::string error;
};

// Sets the server up on the first call and returns the same object afterwards. The pointer is
// stored before the steps run, so a failed setup is kept too: later benchmarks skip with the same
// message instead of trying again.
env_t *env() {
    static std::unique_ptr<env_t> e;
    if (e) return e.get();
    e = std::make_unique<env_t>();
    e->server = std::make_unique<vorntest::mariadb_server>();
    if (!e->server->start(&e->error) ||
        !e->server->create_database("relaybench", &e->account, &e->error))
        return e.get();
    // The whole schema file goes to the server in one call, before the inserts below that need its
    // tables.
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/sql/vorn-tables.sql");
    std::string tables((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!e->server->admin(tables, &e->error, e->account.database)) return e.get();
    std::string rows;
    for (int i = 0; i < kUsers; i++)
        rows += std::string(i ? "," : "") + "('u" + std::to_string(i) + "','p',100000000)";
    // Money users: every update of theirs is batched (the final-result
    // correction of a credits user is written at once, two statements a
    // message).
    if (!e->server->admin("INSERT INTO vornuser (username, password, charge_balance) VALUES " +
                              rows,
                          &e->error, e->account.database) ||
        !e->server->admin("INSERT INTO vornuseraccess (userid, username, connector, ipstr, "
                          "ipwidth) SELECT userid, '', '*', '127.0.0.0', 8 FROM vornuser",
                          &e->error, e->account.database))
        return e.get();
    return e.get();
}

// On false the benchmark is already marked as skipped, and the caller must return without starting
// a daemon.
bool ready(benchmark::State &state, env_t *e) {
    if (e->error.empty() && e->server) return true;
    state.SkipWithError(("no private MariaDB server: " + e->error).c_str());
    return false;
}

// Builds server.cfg with smppin routed to smppout, which connects to sink_port. instances limits
// smppin and must cover the sessions open at once: the storm asks for clients + 10, the relay runs
// for 12 with relay.js opening 8 binds.
std::string config(env_t *e, int port, int sink_port, int instances) {
    return "LOGLEVEL=WARNING\nIDWINDOW=1000\nDB users <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
           std::to_string(e->server->port()) + "\nDBNAME=" + e->account.database +
           "\nUSERNAME=" + e->account.user + "\nPASSWORD=" + e->account.password +
           "\nINSTANCES=8\n>\nCONNECTOR smppin <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
           "ADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERDB=users\nCACHE_USER_READS=1\nBATCH_USER_UPDATES=1\n" +
           "INSTANCES=" + std::to_string(instances) +
           "\nROUTE=smppout\n>\nCONNECTOR smppout <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
           "ADDRESS=127.0.0.1:" +
           std::to_string(sink_port) +
           "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=4\nWINDOWSIZE=100\nRETRYTIME=1\n>\n";
}

// ---- the reconnect storm: raw SMPP binds ----

void put32(std::string *s, uint32_t v) {
    // Highest byte first, the order SMPP uses for its integers: 26 becomes 00 00 00 1a.
    for (int i = 3; i >= 0; i--) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length field counts its own 16-byte header. A bind of user u0 with password p has a 10-byte
// body, so the length is 26. The third field is the status, zero in a request.
std::string pdu(uint32_t command, uint32_t seq, const std::string &body) {
    std::string p;
    put32(&p, static_cast<uint32_t>(16 + body.size()));
    put32(&p, command);
    put32(&p, 0);
    put32(&p, seq);
    return p + body;
}

// The terminators are added as single characters because appending the literal "\0" would add
// nothing. After user and password come an empty system type, the interface version 0x34 (SMPP
// 3.4), two zero address bytes and an empty address range.
std::string bind_body(const std::string &user, const std::string &password) {
    std::string b = user + '\0' + password + '\0' + '\0';
    b += static_cast<char>(0x34);
    b += '\0';
    b += '\0';
    b += '\0';
    return b;
}

// TCP may deliver a PDU in pieces, so it reads until n bytes are there. A timeout, an error or a
// closed connection gives false. ms limits each wait for more data, not the whole read.
bool read_full(int fd, char *buf, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The command_status of the answer to command on fd, -1 for none.
long answer_status(int fd, uint32_t command) {
    // PDUs other than the wanted answer, such as requests the daemon sends by itself, are read and
    // dropped. The match is by command id alone, so a connection should have just one request of
    // that kind open.
    for (;;) {
        unsigned char h[16];
        if (!read_full(fd, reinterpret_cast<char *>(h), 16, 10000)) return -1;
        // Bytes are widened to unsigned before the shift: an answer's id starts with 0x80, which
        // would not fit a signed int once shifted by 24.
        auto at = [&](int i) {
            return (uint32_t{h[i]} << 24) | (uint32_t{h[i + 1]} << 16) | (uint32_t{h[i + 2]} << 8) |
                   h[i + 3];
        };
        uint32_t len = at(0), id = at(4), status = at(8);
        // Below 16 the subtraction on the next line would wrap around to a huge size; the upper
        // bound limits what a garbled length can allocate.
        if (len < 16 || len > 4096) return -1;
        // The body is not used but has to be consumed, or the next header would be read from the
        // middle of this PDU.
        std::string rest(len - 16, '\0');
        if (len > 16 && !read_full(fd, rest.data(), rest.size(), 10000)) return -1;
        // An SMPP answer carries the request's id with the top bit set: 0x80000009 for a bind sent
        // as 9.
        if (id == (command | 0x80000000u)) return status;
    }
}

// Returns a blocking socket the caller must close, or -1. TCP_NODELAY lets the small PDUs leave at
// once instead of waiting to be merged.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The daemon is started once for all rounds, so rounds after the first meet one that has already
// served these users. The sink port is just a free number, since the storm sends no messages.
void BM_ReconnectStorm(benchmark::State &state) {
    env_t *e = env();
    if (!ready(state, e)) return;
    const int clients = static_cast<int>(state.range(0));
    const int port = loaddaemon::free_port();
    loaddaemon::daemon_t d =
        loaddaemon::start(VORND_PATH, "", config(e, port, loaddaemon::free_port(), clients + 10),
                          "", port, "reconnect");
    if (d.pid <= 0) {
        state.SkipWithError("vornd did not start");
        return;
    }
    constexpr int kThreads = 10;
    std::atomic<long> refused{0};
    for (auto _ : state) {
        // Each slot is written by one thread only and the vector is never resized while they run,
        // so it needs no lock; refused is shared and therefore atomic.
        std::vector<int> fds(static_cast<size_t>(clients), -1);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++)
            ts.emplace_back([&, t] {
                // Every client of the thread connects and asks first, then
                // the answers are read: the binds overlap as in a storm.
                for (int i = t; i < clients; i += kThreads) {
                    // Thread t takes clients t, t + 10, t + 20 and so on: with 500 clients, thread
                    // 3 has 50 of them, from 3 to 493. Command 9 binds as a transceiver.
                    int fd = connect_to(port);
                    fds[static_cast<size_t>(i)] = fd;
                    std::string b = pdu(9, 1, bind_body("u" + std::to_string(i % kUsers), "p"));
                    if (fd < 0 || write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
                        refused++;
                }
                for (int i = t; i < clients; i += kThreads)
                    if (fds[static_cast<size_t>(i)] >= 0 &&
                        answer_status(fds[static_cast<size_t>(i)], 9) != 0)
                        refused++;
            });
        // The clock may be read only after the join, when every answer has arrived or been given
        // up.
        for (auto &t : ts) t.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Every session ends with an unbind, so the next round finds the
        // instances free again.
        const std::string u = pdu(6, 2, "");
        // Command 6 is unbind. Its answer is awaited before the socket is closed, so the daemon
        // has handled the end of the session by then.
        for (int fd : fds)
            if (fd >= 0 && write(fd, u.data(), u.size()) == static_cast<ssize_t>(u.size()))
                answer_status(fd, 6);
        for (int fd : fds)
            if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // refused adds up over all rounds, while clients is the number for one.
    state.counters["clients"] = clients;
    state.counters["refused"] = static_cast<double>(refused.load());
    loaddaemon::stop(d, "reconnect");
}
// Manual time keeps the unbinds, closes and the half-second pause out of the result; only the
// value given to SetIterationTime counts.
BENCHMARK(BM_ReconnectStorm)->ArgName("clients")->Arg(500)->UseManualTime()->Iterations(3);

// ---- relay figures through relay.js ----

struct relay_result_t {
    // Set only when all four figures were parsed and relay.js exited with 0. msgs is per second,
    // p50 and p99 are milliseconds, cpu is the seconds used over the whole run.
    bool ok = false;
    double msgs = 0, p50 = 0, p99 = 0, cpu = 0;
    long arrived = 0;
    std::string out;
};

// Runs relay.js to its end and parses what it prints. A rate of 0 leaves --rate out, which is the
// full-load run. Error output is merged into out so that a failed run can be shown in the skip
// message.
relay_result_t relay(int port, int sink_port, pid_t pid, long count, double rate) {
    std::string cmd = "node '" + std::string(VORN_SOURCE_DIR) +
                      "/bench/smpp-relay/relay.js' --port " + std::to_string(port) +
                      " --sink-port " + std::to_string(sink_port) + " --vornd-pid " +
                      std::to_string(pid) + " --user u0 --password p --count " +
                      std::to_string(count) + " --binds 8 --window 100 --timeout 300" +
                      (rate > 0 ? " --rate " + std::to_string(static_cast<long>(rate)) : "") +
                      " 2>&1";
    relay_result_t r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
    // pclose waits for the process and gives its exit status, which can overrule figures that
    // parsed well.
    const int status = pclose(p);
    // The 8 skips the length of "arrived ". If the word is missing, arrived stays 0 and the CPU
    // figure per message is reported as 0.
    size_t at = r.out.find("arrived ");
    if (at != std::string::npos) r.arrived = atol(r.out.c_str() + at + 8);
    at = r.out.find("msg/s ");
    if (at != std::string::npos)
        r.ok = sscanf(r.out.c_str() + at, "msg/s %lf p50 %lf ms p99 %lf ms vornd cpu %lf s", &r.msgs,
                      &r.p50, &r.p99, &r.cpu) == 4 &&
               status == 0;
    return r;
}

// Unset, non-numeric, zero and negative values all fall back to 50000.
long env_count() {
    const char *c = getenv("VORN_RELAY_COUNT");
    return c != nullptr && atol(c) > 0 ? atol(c) : 50000;
}

void BM_RelayTableUser(benchmark::State &state) {
    env_t *e = env();
    if (!ready(state, e)) return;
    const int cpus = static_cast<int>(state.range(0));
    // hardware_concurrency may return 0 when the number is unknown; the benchmark is then skipped
    // as well.
    if (std::thread::hardware_concurrency() < static_cast<unsigned>(cpus)) {
        state.SkipWithError("not enough CPUs");
        return;
    }
    const int port = loaddaemon::free_port(), sink_port = loaddaemon::free_port();
    // The second argument is the CPU list: cpus 2 gives "0-1", cpus 8 gives "0-7".
    loaddaemon::daemon_t d =
        loaddaemon::start(VORND_PATH, "0-" + std::to_string(cpus - 1),
                          config(e, port, sink_port, 12), "", port, "relaytable");
    if (d.pid <= 0) {
        state.SkipWithError("vornd did not start");
        return;
    }
    const long count = env_count();
    relay_result_t full, half;
    for (auto _ : state) {
        full = relay(port, sink_port, d.pid, count, 0);
        // Half the messages at half the rate last about as long as the full run: 50000 at 10000/s
        // and 25000 at 5000/s both take 5 s. If the full run failed there is no rate to halve, and
        // half.ok stays false.
        if (full.ok) half = relay(port, sink_port, d.pid, count / 2, full.msgs / 2);
    }
    // Stopped before the results are checked, so the early return leaves no daemon running.
    loaddaemon::stop(d, "relaytable");
    if (!full.ok || !half.ok) {
        state.SkipWithError(("relay.js failed: " + full.out + half.out).c_str());
        return;
    }
    // CPU seconds become microseconds per arrived message: 2.5 s over 50000 messages is 50.
    state.counters["msg_per_s"] = full.msgs;
    state.counters["p50_ms"] = full.p50;
    state.counters["p99_ms"] = full.p99;
    state.counters["p99_half_load_ms"] = half.p99;
    state.counters["cpu_us_per_msg"] =
        full.arrived > 0 ? full.cpu * 1e6 / static_cast<double>(full.arrived) : 0;
}
BENCHMARK(BM_RelayTableUser)->ArgName("cpus")->Arg(2)->Arg(8)->Iterations(1)->UseRealTime();

// The value is a running total for the whole server, so callers take the difference of two
// readings. An empty answer reads as 0.
long status_counter(env_t *e, const char *name) {
    return atol(e->server
                    ->admin_value(std::string("SELECT VARIABLE_VALUE FROM "
                                              "information_schema.GLOBAL_STATUS WHERE "
                                              "VARIABLE_NAME='") +
                                  name + "'")
                    .c_str());
}

void BM_SqlPerUserColumn(benchmark::State &state) {
    env_t *e = env();
    if (!ready(state, e)) return;
    const int port = loaddaemon::free_port(), sink_port = loaddaemon::free_port();
    loaddaemon::daemon_t d =
        loaddaemon::start(VORND_PATH, "", config(e, port, sink_port, 12), "", port, "relaysql");
    if (d.pid <= 0) {
        state.SkipWithError("vornd did not start");
        return;
    }
    relay_result_t r;
    long updates = 0, selects = 0;
    double secs = 0;
    for (auto _ : state) {
        // These readings are SELECT statements themselves, so a few of the benchmark's own are
        // included in selects.
        const long u0 = status_counter(e, "COM_UPDATE"), s0 = status_counter(e, "COM_SELECT");
        auto t0 = std::chrono::steady_clock::now();
        // 10000 messages at 1000/s give about 10 s of traffic, all as user u0, so the charges fall
        // on one row; 2 updates per second would show as about 20. secs also includes the start
        // and end of the node process.
        r = relay(port, sink_port, d.pid, 10000, 1000);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        updates = status_counter(e, "COM_UPDATE") - u0;
        selects = status_counter(e, "COM_SELECT") - s0;
    }
    loaddaemon::stop(d, "relaysql");
    if (!r.ok) {
        state.SkipWithError(("relay.js failed: " + r.out).c_str());
        return;
    }
    state.counters["msg_per_s"] = r.msgs;
    state.counters["updates_per_s"] = static_cast<double>(updates) / secs;
    state.counters["selects_per_s"] = static_cast<double>(selects) / secs;
}
// One iteration, because each pass overwrites the figures and only the last would be reported.
BENCHMARK(BM_SqlPerUserColumn)->Iterations(1)->UseRealTime();

}  // namespace
