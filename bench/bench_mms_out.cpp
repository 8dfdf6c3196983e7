// MMS out: 30 KB MMS entries queued on an outgoing MMS connector, each
// posted to an MMS centre on 127.0.0.1 (a thread of this program per
// connection that reads each request to the end of its body and answers at
// once): MM1 over keep-alive connections with 1 and 8 instances, MM7 with a
// connection per message. Reports messages per second and the CPU time of
// the whole process per message. The entries are queued directly and not
// persisted: the figure is the MMS side's share of a relay.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/load/connload.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "foundation/url.h"
#include "message/qsp.h"
#include "message/wbxmltables.h"
#include "mms/mmsout.h"

namespace {

// Drives an outgoing MMS connector against a small HTTP server in the same process. run starts the
// server, points a new connector at its port and queues entries in batches; the connector posts
// them, the server answers each with a fixed reply, and count_end raises this counter. run watches
// the counter to learn when a batch is done. As both ends share the process, the CPU figure
// includes the server's threads and the building of the entries.
std::atomic<long> ended{0};
// Set on each entry as its completion callback. It ignores the result it is given, so it counts
// entries that ended, not ones that were accepted.
void count_end(connectorchild_t *, QE *, int) {
    ended++;
}

// The centre: one thread per connection.
class mmsc_sink {
public:
    mmsc_sink(std::string reply, bool close_after) : reply_(std::move(reply)), close_(close_after) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in a is still 0, so the kernel picks a free one, and getsockname below reads it
        // back.
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 256);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last: the socket is already listening by then, so a client that learns the port
        // can connect even before the first accept.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~mmsc_sink() {
        // Wakes the acceptor out of its blocking accept, which on Linux close alone would not do.
        // accept then fails and the loop returns.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        acceptor_.join();
        // With the acceptor joined first, no thread can be added any more. Each serve thread ends
        // when its peer closes or a write fails, so the connector must have let go of its
        // connections by now.
        std::lock_guard<std::mutex> g(m_);
        for (auto &t : conns_) t.join();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::lock_guard<std::mutex> g(m_);
            conns_.emplace_back([this, c] { serve(c); });
        }
    }
    // Cuts requests out of the byte stream by their Content-Length and answers each with the same
    // reply without looking at the content.
    void serve(int c) {
        std::string buf;
        char tmp[65536];
        for (;;) {
            size_t head = buf.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t at = buf.find("Content-Length: ");
                size_t clen =
                    at != std::string::npos && at < head ? atol(buf.c_str() + at + 16) : 0;
                // A request counts once its whole body has arrived. The erase leaves the start of
                // a following request in the buffer, and the loop checks that before it reads
                // again.
                if (buf.size() >= head + 4 + clen) {
                    buf.erase(0, head + 4 + clen);
                    if (write(c, reply_.data(), reply_.size()) < 0) break;
                    // Closing after one reply makes the client open a new connection for each
                    // message, which is what the MM7 case measures.
                    if (close_) break;
                    continue;
                }
            }
            ssize_t r = read(c, tmp, sizeof tmp);
            if (r <= 0) break;
            buf.append(tmp, static_cast<size_t>(r));
        }
        close(c);
    }
    std::string reply_;
    bool close_;
    int fd_ = -1, port_ = 0;
    std::mutex m_;
    std::thread acceptor_;
    std::vector<std::thread> conns_;
};

double cpu_seconds() {
    rusage u{};
    // RUSAGE_SELF adds up all threads of the process, finished ones included.
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// HTTP/1.0 goes with a connection that closes after the reply, as 1.1 would announce one that
// stays open. The flag must therefore equal the one given to mmsc_sink.
std::string http_reply(const std::string &body, bool close_after) {
    return std::string("HTTP/1.") + (close_after ? "0" : "1") +
           " 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string send_conf() {
    // The length is needed because of the zero bytes inside: without it the string would end after
    // "T", at 4 bytes instead of 13.
    return std::string("\x8C\x81\x98T\0\x8D\x90\x92\x80\x8Bid\0", 13);
}

std::string submit_rsp() {
    return "<?xml version=\"1.0\"?><env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><SubmitRsp>"
           "<Status><StatusCode>1000</StatusCode></Status><MessageID>m</MessageID></SubmitRsp>"
           "</env:Body></env:Envelope>";
}

void run(benchmark::State &state, int protocol, int instances) {
    // run is called for several cases in one process; the static makes this setup happen only at
    // the first call.
    static bool once = [] {
        qsp_init_options();
        wsp_init();
        testsupport_init();
        mms_register();
        return true;
    }();
    (void)once;
    timing_override fast(0, 0, 100, 20);
    mms_timing.msgdelay_ms = 0;
    const bool mm7 = protocol == CONNPROTO_MM7;
    // Created before the connector, whose address needs the port. It is also destroyed after the
    // threads are stopped at the end of run.
    mmsc_sink sink(http_reply(mm7 ? submit_rsp() : send_conf(), mm7), mm7);
    std::string addr = "http://127.0.0.1:" + std::to_string(sink.port()) + "/mms";
    // Gives each call a connector name of its own, as earlier connectors are not removed here.
    static int serial = 0;
    std::string name = "bench_mms_" + std::to_string(++serial);
    connector_t *c =
        test_connector(name, CONNECTOR_TYPE_OUTGOING, instances, [&](connector_settings_t *d) {
            d->protocol = protocol;
            d->hooks = connector_hooks_t{};
            d->supported_output_encodings = 0x30;
            d->maxmessagelength = 1 << 20;
            d->idletimeout = 0;
            url_t *u = url_create(addr.c_str());
            // The settings hold heap strings, so the old one is freed and a fresh copy put in its
            // place. Path and host are copied too, because u is freed before the lambda ends.
            free(d->address);
            d->address = xstrdup(addr.c_str());
            free(d->url);
            d->url = xstrdup(vbuf_notnull(&u->path));
            free(d->urlhost);
            d->urlhost = xstrdup(vbuf_notnull(&u->host));
            url_free(u);
            if (mm7) d->interfaceversion_str = xstrdup("REL-5-MM7-1-2");
            mms_install(d);
        });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    connector_register_outgoing(c);
    list_t *queue = connector_getqueue_for(c, 1, nullptr, nullptr);
    const int batch = mm7 ? 1000 : 4000;
    // A 30 KB one-part MMS body: part count, header length, data length,
    // content type (image/jpeg), data.
    std::string body;
    body += '\x01';
    body += '\x01';
    // 30000 is 1 * 16384 + 106 * 128 + 48, giving 0x81, 0xEA and 0x30, with the high bit set on
    // all but the last. It must follow the size of the data below.
    body += "\x81\xEA\x30";  // 30000 as a uintvar
    body += '\x9E';
    body += std::string(30000, 'j');
    long n = 0;
    double cpu = 0, wall = 0;
    long messages = 0;
    for (auto _ : state) {
        // ended is never reset, so the goal is set relative to its present value.
        long target = ended.load() + batch;
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; i++) {
            QE *qe = qe_create();
            char id[32];
            // n runs on through the iterations, so ids do not repeat within a call.
            snprintf(id, sizeof id, "B%ld", static_cast<long>(++n));
            qe_option_add(qe, QSP_KW_ID, id);
            qe_option_add(qe, QSP_KW_SOURCEADDR, "491701234567");
            qe_option_add(qe, QSP_KW_DESTADDR, "491709876543");
            qe_option_addint(qe, QSP_KW_MSGTYPE, 7);
            qe_option_add2(qe, QSP_KW_HEADER, "\x84\xA3", 2);
            qe_option_add2(qe, QSP_KW_MESSAGE, body.data(), static_cast<int>(body.size()));
            // Has to be set before the insert: once queued, the entry may be taken by a connector
            // thread, and this loop does not touch it again.
            qe->dlr_post_response = count_end;
            list_insert(queue, qe);
        }
        connector_wakeup(c, 0);
        while (ended.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Time and CPU are summed by hand up to the moment the batch has ended. The wait polls
        // every 200 µs, which is little against a batch of thousands.
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpu_seconds() - c0;
        messages += batch;
        state.PauseTiming();
        // Done with the timer paused and after both sums were taken, so it affects neither the
        // counters nor the reported time.
        svcjournal_take();
        state.ResumeTiming();
    }
    state.counters["msg_per_s"] = static_cast<double>(messages) / wall;
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);
    // The connector's threads must stop before sink goes out of scope, since its destructor waits
    // for the connections to end.
    test_stop_threads(c, 10000);
}

void BM_Mm1KeepAlive1Instance(benchmark::State &state) {
    run(state, CONNPROTO_MM1, 1);
}
void BM_Mm1KeepAlive8Instances(benchmark::State &state) {
    run(state, CONNPROTO_MM1, 8);
}
void BM_Mm7ConnectionPerMessage(benchmark::State &state) {
    run(state, CONNPROTO_MM7, 1);
}
// The work happens in other threads while this one mostly sleeps, so real time is used. Three
// iterations of 4000 messages make 12000 per run.
BENCHMARK(BM_Mm1KeepAlive1Instance)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Mm1KeepAlive8Instances)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Mm7ConnectionPerMessage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
