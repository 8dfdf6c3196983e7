// SMTP out: messages queued on an outgoing SMTP connector with 8 instances,
// each delivered as one mail to a mail sink on 127.0.0.1 (a thread of this
// program that answers every command at once and reads DATA to its end).
// Reports mails per second and the CPU time of the whole process per mail.
// The messages are queued directly (no SMPP intake) and not persisted:
// the figure is the mail side's share of a relay.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/load/connload.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "foundation/url.h"
#include "message/qsp.h"
#include "smtp/client.h"
#include "smtp/compose.h"

namespace {

// Measures how fast an outgoing SMTP connector empties its queue into a mail sink run by the same
// process. Each round queues a batch, wakes the connector and polls the shared counter ended,
// which the entries' callback raises, until the batch is through. The sink must be listening
// before the connector is set up, as the port the kernel gave it goes into the connector's
// address. At the end the connector's threads are stopped, and only then does the sink go out of
// scope.
std::atomic<long> ended{0};
// Ignores its arguments, so an entry counts as ended whatever the call reports.
void count_end(connectorchild_t *, QE *, int) {
    ended++;
}

// The sink: one thread per connection.
class mail_sink {
public:
    mail_sink() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 64);
        // The address was bound with port 0, so the kernel picked a free port; getsockname writes
        // it back into a, in network byte order.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~mail_sink() {
        stop_ = true;
        // Makes the blocked accept fail, which is what ends accept_loop; close alone need not wake
        // a thread already waiting in it.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        // The acceptor goes first because it is the one that appends to conns_; after this join
        // the vector can no longer change under the loop below. Each join in that loop waits until
        // its client has sent QUIT or closed.
        acceptor_.join();
        for (auto &t : conns_) t.join();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            conns_.emplace_back([c] { serve(c); });
        }
    }
    static void say(int c, const char *s) { (void)!write(c, s, strlen(s)); }
    static void serve(int c) {
        say(c, "220 sink ESMTP\r\n");
        std::string buf;
        bool data = false;
        long n = 0;
        char tmp[65536];
        for (;;) {
            ssize_t r = read(c, tmp, sizeof tmp);
            if (r <= 0) break;
            buf.append(tmp, static_cast<size_t>(r));
            // One read can bring half a command or several, so this loop takes every complete
            // piece out of buf and goes back to read only when the rest is unfinished.
            for (;;) {
                if (data) {
                    size_t end = buf.find("\r\n.\r\n");
                    if (end == std::string::npos) break;
                    buf.erase(0, end + 5);
                    data = false;
                    std::string reply = "250 2.0.0 Ok: queued as S" + std::to_string(++n) + "\r\n";
                    say(c, reply.c_str());
                    continue;
                }
                size_t nl = buf.find("\r\n");
                if (nl == std::string::npos) break;
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 2);
                if (line.rfind("EHLO", 0) == 0) {
                    say(c, "250-sink\r\n250 ENHANCEDSTATUSCODES\r\n");
                } else if (line.rfind("DATA", 0) == 0) {
                    say(c, "354 go\r\n");
                    data = true;
                    // An empty mail, sent as just a dot line, matches the end mark only because of
                    // this.
                    buf.insert(0, "\r\n");  // the mail's first line starts a line
                } else if (line.rfind("QUIT", 0) == 0) {
                    say(c, "221 bye\r\n");
                    close(c);
                    return;
                } else {
                    say(c, "250 OK\r\n");
                }
            }
        }
        close(c);
    }
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> conns_;
};

// User plus system time of all threads, so the sink's share is in it: 1 s and 250000 us give 1.25.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_SmtpOut8Instances(benchmark::State &state) {
    qsp_init_options();
    testsupport_init();
    timing_override fast(0, 0, 100, 20);
    mail_sink sink;
    std::string addr = "127.0.0.1:" + std::to_string(sink.port());
    connector_t *c =
        test_connector("bench_smtp_out", CONNECTOR_TYPE_OUTGOING, 8, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_SMTP;
            d->hooks = connector_hooks_t{};
            d->supported_output_encodings = 0x28;
            d->default_charcode_text_out = 3;
            d->idletimeout = 0;
            free(d->address);
            d->address = xstrdup(addr.c_str());
            qsp_option_replace(&d->oh_default, QSP_KW_DOMAIN, "gw.example");
            smtp_install(d);
        });
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    connector_register_outgoing(c);
    list_t *queue = connector_getqueue_for(c, 1, nullptr, nullptr);
    constexpr int BATCH = 4000;
    const std::string text(160, 'a');
    long n = 0;
    double cpu = 0, wall = 0;
    long mails = 0;
    for (auto _ : state) {
        // ended is never reset, so the target is relative: 4000 for the first round, 8000 for the
        // second.
        long target = ended.load() + BATCH;
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; i++) {
            QE *qe = qe_create();
            char id[32];
            snprintf(id, sizeof id, "M%ld", static_cast<long>(++n));
            qe_option_add(qe, QSP_KW_ID, id);
            qe_option_add(qe, QSP_KW_SOURCEADDR, "491701234567");
            qe_option_add(qe, QSP_KW_DESTADDR, "bob@example.com");
            qe_option_add2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
            // Set before list_insert, since an instance may take the entry once it is on the
            // queue, and an entry without the callback would leave the wait below short of its
            // target.
            qe->dlr_post_response = count_end;
            list_insert(queue, qe);
        }
        connector_wakeup(c, 0);
        while (ended.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpu_seconds() - c0;
        mails += BATCH;
        state.PauseTiming();
        svcjournal_take();
        state.ResumeTiming();
    }
    state.counters["mails_per_s"] = static_cast<double>(mails) / wall;
    state.counters["cpu_us_per_mail"] = cpu * 1e6 / static_cast<double>(mails);
    // Has to come before the sink's destructor, which waits for every connection to end.
    test_stop_threads(c, 10000);
}
BENCHMARK(BM_SmtpOut8Instances)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
