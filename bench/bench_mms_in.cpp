// bench_mms_in: the intake path of the incoming MMS connectors through a
// real vornd (incoming MM1, MM7 and PAP connectors, LevelDB message queue
// with IDWINDOW 1000, a route to an outgoing connector that never connects,
// so every message is persisted and stays queued). Keep-alive HTTP/1.1
// clients post a 10 KB MMS with one recipient (MM1 m-send-req, MM7 SubmitReq
// in multipart/related) or a PAP push-message with an SI document, one
// request at a time per connection. Counters: messages/s, the p99 of the
// request time with the load paced at a given rate, vornd's CPU per message.
//
//   VORN_BENCH_VORND=build/bench/src/daemon/vornd VORN_BENCH_CPUS=0-1
//       build/bench/bench/bench_mms_in
// Aims: MM1 2,000/s on 2 CPUs and 6,000 on 8; MM7 1,000 and 3,500; PAP SI
// 2,500 on 2 CPUs; p99 under 20 ms at half load.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_daemon.h"

namespace {

// Loads a running vornd over loopback HTTP and reports throughput, latency and the daemon's CPU
// time for three intake interfaces. daemon_once starts the process on first use, with one
// listening connector per interface, and keeps it for all cases. BM_MmsIntake opens the
// connections, gives each to a thread running drive and merges the results after joining the
// threads. A thread writes only to its own client and run_result, so these need no lock; message
// numbers come from one shared atomic counter.
constexpr int CLIENTS_MAX = 8;
// The values index kNames, kProtocols and ports_t::p and are also the first benchmark argument, so
// the order must be the same in all of them.
enum kind_t { MM1 = 0, MM7 = 1, PAP = 2 };
const char *const kNames[] = {"mm1in", "mm7in", "papin"};
const char *const kProtocols[] = {"MM1", "MM7", "PAP"};

struct ports_t {
    int p[3] = {-1, -1, -1};
};

std::string config(const ports_t &ports) {
    std::string c =
        "LOGLEVEL=WARNING\nSERVERNAME=VORN-MMS-INTAKE-BENCH\nBACKEND_QE=LEVELDB\nIDWINDOW=1000\n";
    // Ten instances per connector, two more than the eight connections a case opens at most. The
    // port and name come from the same index k, which ties each interface to its listener.
    for (int k = 0; k < 3; ++k)
        c += std::string("CONNECTOR ") + kNames[k] +
             " <\nTYPE=INCOMING\nPROTOCOL=" + kProtocols[k] +
             "\nADDRESS=127.0.0.1:" + std::to_string(ports.p[k]) +
             "\nUSERS=users\nXAUTH=basic\nINSTANCES=" + std::to_string(CLIENTS_MAX + 2) +
             "\nROUTE=nowhere\n>\n";
    // Nothing in this program listens on the port picked here, so messages routed to this
    // connector find no peer and stay queued.
    c += "CONNECTOR nowhere <\nTYPE=OUTGOING\nPROTOCOL=UCP\nADDRESS=127.0.0.1:" +
         std::to_string(loaddaemon::free_port()) +
         "\nUSERNAME=vorn\nPASSWORD=x\nINSTANCES=1\nRETRYTIME=3600\n>\n";
    return c;
}

// One vornd for the whole program.
struct daemon_holder {
    loaddaemon::daemon_t d;
    ports_t ports;
    // Set before the start is attempted, so a failed start is not repeated: later cases find no
    // valid pid and skip themselves.
    bool tried = false;
    // Runs at program exit, because daemon_once holds the object as a function static.
    ~daemon_holder() { loaddaemon::stop(d, "bench_mms_in"); }
};

daemon_holder &daemon_once() {
    static daemon_holder h;
    if (!h.tried) {
        h.tried = true;
        const char *vornd = getenv("VORN_BENCH_VORND");
        std::string path =
            vornd != nullptr ? vornd : std::string(VORN_SOURCE_DIR) + "/build/bench/src/daemon/vornd";
        const char *cpus = getenv("VORN_BENCH_CPUS");
        // The ports have to be chosen first, as config writes them into the text the daemon is
        // started with.
        for (int &p : h.ports.p) p = loaddaemon::free_port();
        h.d = loaddaemon::start(path, cpus != nullptr ? cpus : "", config(h.ports),
                                "bench benchpw\n", h.ports.p[PAP], "mmsin");
    }
    return h;
}

// Shared by the MM1 and MM7 bodies. Its size decides how many length bytes mm1_body has to write.
const std::string kText(10 * 1024, 'm');

// An m-send-req from +4711 to one recipient with one 10 KB text part.
std::string mm1_body(long n) {
    std::string b("\x8C\x80\x98", 3);
    // Text values end in a zero byte, added as a one-character string because appending a literal
    // stops at its first zero.
    b += "T" + std::to_string(n) + std::string(1, '\0');
    b += "\x8D\x90";
    const std::string from = "+4711/TYPE=PLMN";
    b += "\x89";
    // The length covers the 0x80 byte, the address and its closing zero: 15 characters give 17. It
    // is written as a single byte, so the address must stay short.
    b += static_cast<char>(from.size() + 2);
    b += static_cast<char>(0x80);
    b += from + std::string(1, '\0');
    // Adding 1000000 keeps the tail at seven digits: n = 5 gives +49171000005. Recipients repeat
    // after a million messages.
    b += "\x97+4917" + std::to_string(1000000 + n % 1000000) + "/TYPE=PLMN" + std::string(1, '\0');
    b += "\x84\xA3\x01\x01";
    // Data length as a uintvar, then the headers (text/plain) and the text.
    const size_t len = kText.size();
    // Seven bits per byte, with the high bit set on all but the last. 10240 becomes 0xD0 0x00,
    // since 10240 >> 7 is 80 and the rest is 0. Two bytes reach up to 16383, so a longer kText
    // would need a third.
    b += static_cast<char>(0x80 | (len >> 7));
    b += static_cast<char>(len & 0x7F);
    // The header byte before the text is not included in the data length written above.
    b += "\x83" + kText;
    return b;
}

// The boundary and the start value must match what mm7_body writes: "--BB" lines and the
// Content-ID <soap1>.
const char *const kMm7Type =
    "multipart/related; boundary=\"BB\"; type=\"text/xml\"; start=\"<soap1>\"";

// Two parts: the SOAP envelope, then a nested multipart with its own boundary "CC" that holds the
// text. The envelope's href "cid:mms1" refers to the Content-ID of that second part, so the two
// names have to change together.
std::string mm7_body(long n) {
    const std::string soap =
        "<?xml version=\"1.0\"?>\r\n<env:Envelope "
        "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header><mm7:TransactionID "
        "xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\" "
        "env:mustUnderstand=\"1\">tx-" +
        std::to_string(n) +
        "</mm7:TransactionID></env:Header><env:Body><SubmitReq "
        "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\">"
        "<MM7Version>6.8.0</MM7Version><SenderIdentification><VASPID>v</VASPID><SenderAddress>"
        "<Number>4711</Number></SenderAddress></SenderIdentification><Recipients><To><Number>4917" +
        std::to_string(1000000 + n % 1000000) +
        "</Number></To></Recipients><Subject>bench</Subject><Content href=\"cid:mms1\"/>"
        "</SubmitReq></env:Body></env:Envelope>";
    return "--BB\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <soap1>\r\n\r\n" + soap +
           "\r\n--BB\r\nContent-Type: multipart/mixed; boundary=\"CC\"\r\nContent-ID: "
           "<mms1>\r\n\r\n--CC\r\nContent-Type: text/plain\r\n\r\n" +
           kText + "\r\n--CC--\r\n--BB--\r\n";
}

const char *const kPapType = "multipart/related; boundary=PP; type=\"application/xml\"";

// The control document comes first and the SI it delivers second, split by the boundary named in
// kPapType. The push-id is built from n, so each message has a different one, while the SI stays
// the same.
std::string pap_body(long n) {
    const std::string control =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\r\n<pap><push-message push-id=\"b-" +
        std::to_string(n) + "\"><address address-value=\"WAPPUSH=+4917" +
        std::to_string(1000000 + n % 1000000) + "/TYPE=PLMN@ppg\"/></push-message></pap>";
    const std::string si =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
        "\"http://www.wapforum.org/DTD/si.dtd\">\r\n<si><indication "
        "href=\"http://example.com/a\" si-id=\"1\">New mail</indication></si>";
    return "--PP\r\nContent-Type: application/xml\r\n\r\n" + control +
           "\r\n--PP\r\nContent-Type: text/vnd.wap.si\r\n\r\n" + si + "\r\n--PP--\r\n";
}

// Runs on across threads and cases, so no two messages of a run share a transaction or push id.
std::atomic<long> serial{0};

// A keep-alive client: one request at a time, the reply read to the end of
// its body.
class client {
public:
    client(int port, kind_t kind) : kind_(kind) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Without this the last small segment of a request could wait for an acknowledgement, and
        // that delay would show up as latency.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // If socket failed, fd_ is -1 and connect fails as well, so ok_ covers both.
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~client() { close(fd_); }
    bool ok() const { return ok_; }

    // The status of the reply, 0 when the connection failed.
    int request(long n) {
        std::string body, ct;
        switch (kind_) {
            case MM1:
                body = mm1_body(n);
                ct = "application/vnd.wap.mms-message";
                break;
            case MM7:
                body = mm7_body(n);
                ct = kMm7Type;
                break;
            case PAP:
                body = pap_body(n);
                ct = kPapType;
                break;
        }
        std::string req =
            "POST /mms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
            "YmVuY2g6YmVuY2hwdw==\r\nContent-Type: " +  // bench:benchpw
            ct +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        // SOAP 1.1 over HTTP calls for this header, even when its value is empty.
        if (kind_ == MM7) req += "SOAPAction: \"\"\r\n";
        req += "\r\n" + body;
        // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; otherwise
        // SIGPIPE would end the whole benchmark. A short count is treated as a failed connection
        // too.
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return 0;
        return reply();
    }

private:
    // Looks at the buffer before reading, since it may already hold the reply, and returns once
    // the headers and the full body are there.
    int reply() {
        for (;;) {
            const size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t len = 0;
                const size_t cl = buf_.find("Content-Length: ");
                // The match must lie before the end of the headers, so the same words in a body
                // are not taken. Without the header the body counts as empty. 16 is the length of
                // "Content-Length: ".
                if (cl != std::string::npos && cl < end)
                    len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
                if (buf_.size() >= end + 4 + len) {
                    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK"
                    // gives 200.
                    const int status = buf_.size() > 12 ? std::atoi(buf_.c_str() + 9) : 0;
                    // Removes exactly one reply; bytes beyond it stay for the next call.
                    buf_.erase(0, end + 4 + len);
                    return status;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            // Ten seconds without data count as a failure, like an error. The limit applies to
            // each wait, not to the reply as a whole.
            if (poll(&p, 1, 10000) <= 0) return 0;
            char b[16384];
            const ssize_t got = read(fd_, b, sizeof b);
            if (got <= 0) return 0;
            buf_.append(b, static_cast<size_t>(got));
        }
    }
    kind_t kind_;
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// Filled by one thread; there is one latency per answered request, so their number equals accepted
// plus refused.
struct run_result {
    long accepted = 0, refused = 0;
    std::vector<int64_t> latency_us;
};

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void drive(client *c, long count, int64_t interval_us, run_result *out) {
    const int64_t t0 = now_us();
    for (long i = 0; i < count; ++i) {
        if (interval_us > 0) {
            // Due times are reckoned from t0, not from the previous request, so one slow reply
            // does not shift the schedule. At an interval of 8000 µs, request 10 is due 80 ms
            // after the start; a late thread sends without waiting until it has caught up.
            const int64_t due = t0 + i * interval_us;
            while (now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const int64_t start = now_us();
        const int status = c->request(serial.fetch_add(1));
        // The connection is unusable now, so the thread stops; its remaining messages are neither
        // sent nor counted.
        if (status == 0) return;
        if (status == 200 || status == 202)
            out->accepted++;
        else
            out->refused++;
        out->latency_us.push_back(now_us() - start);
    }
}

// Arg 0: interface; Arg 1: clients; Arg 2: messages per second over all
// clients (0: as fast as they go).
void BM_MmsIntake(benchmark::State &state) {
    daemon_holder &h = daemon_once();
    if (h.d.pid <= 0) {
        state.SkipWithError("no vornd (set VORN_BENCH_VORND)");
        return;
    }
    const auto kind = static_cast<kind_t>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const long rate = state.range(2);
    state.SetLabel(kProtocols[kind]);
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < clients; i++) {
        // Connections are opened before the timed loop and kept for all iterations, so connecting
        // is not part of the figures.
        cs.push_back(std::make_unique<client>(h.ports.p[kind], kind));
        if (!cs.back()->ok()) {
            state.SkipWithError("no connection");
            return;
        }
    }
    // A paced client sends at least 200 messages: 1000/s over 8 clients would be 125 each and is
    // raised to 200, about 1.6 s of load.
    const long per_client = rate > 0 ? std::max(200L, rate / clients) : 1000;
    // The gap per client, not overall: at 1000/s with 8 clients each sends every 8000 µs, and
    // together they reach the rate. 0 means no pacing.
    const int64_t interval_us = rate > 0 ? 1000000LL * clients / rate : 0;
    long accepted = 0, refused = 0;
    std::vector<int64_t> latency;
    double cpu = 0;
    for (auto _ : state) {
        // Sized before the threads start, as each gets a pointer to its element and growing the
        // vector would move them.
        std::vector<run_result> results(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        // Read for the daemon's pid, so the CPU spent by the clients here stays out.
        const double c0 = loaddaemon::cpu_seconds(h.d.pid);
        for (int i = 0; i < clients; i++)
            threads.emplace_back(drive, cs[static_cast<size_t>(i)].get(), per_client, interval_us,
                                 &results[static_cast<size_t>(i)]);
        for (auto &t : threads) t.join();
        cpu += loaddaemon::cpu_seconds(h.d.pid) - c0;
        for (auto &r : results) {
            accepted += r.accepted;
            refused += r.refused;
            latency.insert(latency.end(), r.latency_us.begin(), r.latency_us.end());
        }
    }
    state.SetItemsProcessed(accepted);
    state.counters["msg/s"] =
        benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
    state.counters["refused"] = static_cast<double>(refused);
    if (accepted > 0) state.counters["cpu_us/msg"] = cpu * 1e6 / static_cast<double>(accepted);
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        // 24000 samples give index 23760; the min keeps the index inside the vector.
        state.counters["p99_ms"] =
            static_cast<double>(latency[std::min(latency.size() - 1, latency.size() * 99 / 100)]) /
            1000.0;
    }
}
// Full speed from one and eight clients per interface; then paced at half
// of the 2-CPU aims for the p99.
BENCHMARK(BM_MmsIntake)
    ->Args({MM1, 1, 0})
    ->Args({MM1, 8, 0})
    ->Args({MM7, 1, 0})
    ->Args({MM7, 8, 0})
    ->Args({PAP, 1, 0})
    ->Args({PAP, 8, 0})
    ->Args({MM1, 8, 1000})
    ->Args({MM7, 8, 500})
    ->Args({PAP, 8, 1250})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
