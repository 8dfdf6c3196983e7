// HTTP submission load driver: keep-alive clients send "/bin/send" requests
// to an incoming HTTP connector as fast as the answers come back, each with
// fresh destinations, and count the answers that are not "OK".
//
// Prints requests and messages per second, the answer latency p50 and p99,
// and the number of messages not answered "OK". Exit status 0 when every
// message was answered "OK".
//
//   http_submit --port 8080 [--host 127.0.0.1] [--conns 32] [--count 100000]
//               [--dests 1] [--text-len 160] [--user u --password p]
//               [--rate 0]   (requests per second over all connections; 0 as
//                             fast as possible)
//               [--kannel 1] (Kannel's smsbox instead: "/cgi-bin/sendsms",
//                             one destination, answered "Accepted")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Loads an HTTP server with one blocking thread per connection, each sending its next request only
// after the previous reply is in. The threads draw request numbers from a shared atomic counter,
// and those numbers determine both the destinations and, with a rate set, the send time. Replies
// are cut out of a buffer kept per connection. Each thread stores latencies in its own vector, and
// the vectors are merged for the percentiles once the threads have been joined.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0, conns = 32, dests = 1, text_len = 160;
    long count = 100000;
    double rate = 0;
    bool kannel = false;
    std::string user = "relay", password = "relaypw";
};

using Clock = std::chrono::steady_clock;

// Returns a connected socket that the caller closes, or -1. The host must be a dotted IPv4
// address, since inet_pton resolves no names.
int connect_to(const Options &o) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back small writes and distort the latency.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one reply (chunked, or by length) into body; false when the
// connection ended.
bool read_reply(int fd, std::string &in, std::string &body) {
    // Only body is reset: in belongs to the connection and may already hold bytes read past the
    // previous reply.
    body.clear();
    char buf[16384];
    for (;;) {
        size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            // find gives npos, the largest size_t, when there is no match, so the comparison is
            // true only for a match inside the header block.
            const bool chunked = in.find("Transfer-Encoding: chunked") < head;
            size_t p = head + 4;
            if (chunked) {
                // Decoding waits until the closing zero chunk has arrived, so the loop below can
                // rely on complete chunks. The search starts at head because, with an empty body,
                // the CRLF of the blank line is the one before the zero.
                size_t end = in.find("\r\n0\r\n\r\n", head);
                if (end == std::string::npos && in.compare(p, 5, "0\r\n\r\n") != 0) goto more;
                // Sizes are hexadecimal. For "5", CRLF, "hello", CRLF with p at 0, eol is 1, the
                // data starts at 3 and p moves to 10, the next size line. At size zero, eol + 4
                // also drops the final blank line.
                for (;;) {
                    size_t eol = in.find("\r\n", p);
                    size_t n = std::stoul(in.substr(p, eol - p), nullptr, 16);
                    if (n == 0) {
                        in.erase(0, eol + 4);
                        return true;
                    }
                    body.append(in, eol + 2, n);
                    p = eol + 2 + n + 2;
                }
            }
            // With no length in the headers the body counts as empty. The 16 skips
            // "Content-Length: ", and stoul stops at the CR.
            size_t cl = in.find("Content-Length: ");
            size_t len = cl < head ? std::stoul(in.substr(cl + 16)) : 0;
            if (in.size() >= p + len) {
                body = in.substr(p, len);
                in.erase(0, p + len);
                return true;
            }
        }
    // Reached whenever the reply is incomplete. Parsing then starts again from the front of in,
    // which is left untouched until a whole reply is there.
    more:
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--conns")
            o.conns = atoi(v.c_str());
        else if (k == "--count")
            o.count = atol(v.c_str());
        else if (k == "--dests")
            o.dests = atoi(v.c_str());
        else if (k == "--text-len")
            o.text_len = atoi(v.c_str());
        else if (k == "--user")
            o.user = v;
        else if (k == "--password")
            o.password = v;
        else if (k == "--rate")
            o.rate = atof(v.c_str());
        else if (k == "--kannel")
            o.kannel = v == "1";
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // The Kannel request carries a single "to", so the counts per request must be based on one
    // destination.
    if (o.kannel) o.dests = 1;
    if (o.port <= 0 || o.conns <= 0 || o.dests <= 0) {
        fprintf(stderr, "usage: http_submit --port N [--conns N --count N --dests N]\n");
        return 2;
    }
    // Plain x characters need no URL escaping, so the text length is also its length in the
    // request.
    const std::string text(static_cast<size_t>(o.text_len), 'x');
    std::atomic<long> next{0}, not_ok{0}, messages{0};
    // One vector per connection, sized before the threads start, lets each thread append without a
    // lock.
    std::vector<std::vector<double>> lat(static_cast<size_t>(o.conns));
    // Rounds up to whole requests: a count of 10 with 3 destinations gives 4 requests, or 12
    // messages.
    const long requests = (o.count + o.dests - 1) / o.dests;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < o.conns; c++)
        threads.emplace_back([&, c] {
            int fd = connect_to(o);
            if (fd < 0) return;
            std::string in, body;
            for (;;) {
                // The atomic increment hands each number to exactly one thread.
                long r = next++;
                if (r >= requests) break;
                if (o.rate > 0) {
                    // Due times count from the common start, not from the previous request, so
                    // delays do not add up. At a rate of 200, request 50 is due after 250 ms; a
                    // thread that is late sends at once.
                    auto due = start + std::chrono::duration<double>(r / o.rate);
                    std::this_thread::sleep_until(due);
                }
                std::string q;
                if (o.kannel) {
                    q = "GET /cgi-bin/sendsms?username=" + o.user + "&password=" + o.password +
                        "&from=4915100000001&text=" + text + "&to=49" +
                        std::to_string(100000000L + r);
                } else {
                    q = "GET /bin/send?USERNAME=" + o.user + "&PASSWORD=" + o.password +
                        "&MESSAGE=" + text;
                    // Each request owns a block of numbers: with 3 destinations, request 2 uses
                    // 100000006 to 100000008 after the 49, so none repeats within a run.
                    for (int d = 0; d < o.dests; d++)
                        q += "&DESTADDR=49" + std::to_string(100000000L + r * o.dests + d);
                }
                q += " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
                // Taken after the pacing sleep and the building of the request, so neither counts
                // as latency.
                auto t0 = Clock::now();
                if (write(fd, q.data(), q.size()) != static_cast<ssize_t>(q.size()) ||
                    !read_reply(fd, in, body)) {
                    // A failed exchange counts all its destinations as not OK, records no latency
                    // and ends this thread's work.
                    not_ok += o.dests;
                    break;
                }
                lat[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                int ok = 0;
                // The mark is counted once per accepted destination, so a reply that accepts only
                // some of them adds to both totals.
                const char *mark = o.kannel ? "Accepted" : "\n0\nOK\r\n";
                for (size_t p = body.find(mark); p != std::string::npos; p = body.find(mark, p + 1))
                    ok++;
                messages += ok;
                not_ok += o.dests - ok;
            }
            close(fd);
        });
    // After the joins no thread writes to lat any more, so it can be read without a lock.
    for (auto &t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        // Picks by rank from the sorted values: with 150 of them, 0.99 gives 148.5, cut to index
        // 148, the second largest. The min keeps the index in range.
        return all.empty() ? 0.0
                           : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    printf(
        "requests %zu, messages OK %ld, not OK %ld, %.1f s, %.0f msg/s, p50 %.3f ms, p99 %.3f ms\n",
        all.size(), messages.load(), not_ok.load(), secs, messages.load() / secs, pct(0.5),
        pct(0.99));
    return not_ok.load() == 0 ? 0 : 1;
}
