// Connection handle throughput on loopback TCP (length-delimited and line
// reads through the 4 KB buffer) and the cost of a TLS handshake.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/io.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/vbuftype.h"

namespace {

// One accepted loopback connection: `client` is written by a feeder thread,
// `server` is armed in a handle.
struct LoopbackPair {
    fdinfo_t set = {0, nullptr};
    int client = -1;
    VORNSocket *FD = fd_create();

    // Both ends are set up on one thread. The kernel completes the connection from the listener's
    // backlog, so the connect returns before fd_accept takes it, but the listener must exist
    // first.
    LoopbackPair() {
        signal(SIGPIPE, SIG_IGN);
        if (tcp_make_listener("127.0.0.1", "0", &set) != 0) abort();
        // Port "0" lets the kernel pick a free port; getsockname reads it back for the client.
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        getsockname(set.fds[0], (sockaddr *)&ss, &len);
        std::string port = std::to_string(ntohs(((sockaddr_in *)&ss)->sin_port));
        client = tcp_make_connection("127.0.0.1", port.c_str());
        int fd = fd_accept(set.fds[0], nullptr, 0, nullptr, nullptr, 0);
        if (client < 0 || fd < 0) abort();
        fd_fb_create(FD, fd);
    }
    ~LoopbackPair() {
        fd_fb_release(FD);
        fd_free(FD);
        // The feeder only shuts this socket down. It is declared after the pair, so it is
        // destroyed first and its thread has ended before the descriptor is closed.
        if (client >= 0) close(client);
        fdinfo_clear(&set);
    }
};

// Writes the same block again and again until told to stop.
class Feeder {
public:
    Feeder(int fd, std::string block) : fd_(fd), block_(std::move(block)) {
        // Started in the body, when block_ and stop_ are already initialised, since the thread
        // reads both straight away.
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                if (send(fd_, block_.data(), block_.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
    }
    ~Feeder() {
        // The order matters: once nobody reads, the thread may be blocked in send on a full socket
        // buffer, where it cannot see the flag. The shutdown makes that send fail, so join can
        // return.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }

private:
    int fd_;
    std::string block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ReadLengthMode(benchmark::State &state) {
    const int msgsize = (int)state.range(0);
    LoopbackPair pair;
    // Filled with whole messages up to at least 64 KB: a size of 1400 gives 47 copies, 65800
    // bytes.
    std::string block;
    while ((int)block.size() < 64 * 1024) block += std::string((size_t)msgsize, 'm');
    block.resize((block.size() / (size_t)msgsize) * (size_t)msgsize);
    Feeder feeder(pair.client, block);
    vbuf_t vb;
    vbuf_init0(&vb);
    for (auto _ : state) {
        deadline_t d;
        deadline_init(50, &d);
        if (fd_read_until(pair.FD, &vb, -1, msgsize, &d) != msgsize) {
            state.SkipWithError("short read");
            // Leaves by break, not return, so that the buffer is still freed below.
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * msgsize);
    vbuf_freeptr(&vb);
}
BENCHMARK(BM_ReadLengthMode)->Arg(16)->Arg(160)->Arg(1400)->Arg(16384);

void BM_ReadLineMode(benchmark::State &state) {
    const int linelen = (int)state.range(0);
    LoopbackPair pair;
    std::string line = std::string((size_t)linelen, 'l') + "\r\n";
    // Holds whole lines only, so the end of one block joins the start of the next without a broken
    // line.
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    Feeder feeder(pair.client, block);
    vbuf_t vb;
    vbuf_init0(&vb);
    for (auto _ : state) {
        deadline_t d;
        deadline_init(50, &d);
        // The result counts the line without its CR LF, while the byte rate below adds them back:
        // 22 bytes for a line of 20.
        if (fd_read_vbuf(pair.FD, &vb, &d) != linelen) {
            state.SkipWithError("short line");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (linelen + 2));
    vbuf_freeptr(&vb);
}
BENCHMARK(BM_ReadLineMode)->Arg(20)->Arg(200)->Arg(2000);

// A self-signed certificate for localhost in a new directory.
std::string make_certificate() {
    char tmpl[] = "/tmp/vorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string dir = tmpl;
    // The server needs certificate and key in one file, hence server.pem. The certificate is
    // self-signed, so c.pem alone can serve the client as its trust anchor.
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -keyout k.pem -out c.pem -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -days 2 >/dev/null 2>&1 "
                      "&& cat c.pem k.pem > server.pem";
    if (system(cmd.c_str()) != 0) abort();
    return dir;
}

void BM_TlsHandshake(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);  // the peer may be gone when the library writes
    const std::string dir = make_certificate();
    sslinfo_t *server = ssl_init((dir + "/server.pem").c_str(), nullptr, nullptr, 0);
    sslinfo_t *client = ssl_init(nullptr, nullptr, (dir + "/c.pem").c_str(), 0);
    // The contexts hold what they need; the files can go.
    if (system(("rm -rf " + dir).c_str()) != 0) state.SkipWithError("cleanup failed");
    if (!server || !client) {
        state.SkipWithError("no TLS context");
        return;
    }
    fdinfo_t set = {0, nullptr};
    if (tcp_make_listener("127.0.0.1", "0", &set) != 0) abort();
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(set.fds[0], (sockaddr *)&ss, &len);
    std::string port = std::to_string(ntohs(((sockaddr_in *)&ss)->sin_port));
    std::atomic<bool> stop{false};
    // A handshake needs both sides to act at the same time, so the server side has its own thread.
    // It borrows set, server and stop by reference and must be joined before they go.
    std::thread acceptor([&] {
        while (!stop.load()) {
            int fd = fd_accept(set.fds[0], nullptr, 0, nullptr, nullptr, 0);
            if (fd < 0) break;
            SSL *s = ssl_new(server, fd, 0, nullptr, nullptr, nullptr, nullptr);
            ssl_destroy(s);
            close(fd);
        }
    });
    // Each round times the TCP connect, the handshake and the teardown together.
    for (auto _ : state) {
        int fd = tcp_make_connection("127.0.0.1", port.c_str());
        SSL *s = ssl_new(client, fd, 1, "localhost", nullptr, nullptr, nullptr);
        if (!s) state.SkipWithError("handshake failed");
        ssl_destroy(s);
        close(fd);
        if (!s) break;
    }
    // The acceptor may be waiting in fd_accept, where it cannot see the flag. The extra connection
    // wakes it; with stop already set, the loop ends after that one.
    stop = true;
    close(tcp_make_connection("127.0.0.1", port.c_str()));
    acceptor.join();
    fdinfo_clear(&set);
    sslinfo_free(server);
    sslinfo_free(client);
}
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
