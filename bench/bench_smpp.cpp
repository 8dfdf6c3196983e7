// SMPP driver: the per-PDU cost of the codec and of a session.
//   BM_SmppDecodeSubmit   a 160-octet submit_sm with 3 TLVs decoded from its
//                         body into a stack record (target >= 1,000,000/s
//                         per core, no heap allocation: "allocs" per PDU).
//   BM_SmppEncodeSubmit   the same PDU encoded, header and body.
//   BM_SmppRoundTrip/W    entries queued on one outgoing instance, written
//                         as submit_sm by the writer with WINDOWSIZE W to an
//                         in-process SMSC on 127.0.0.1 that answers each at
//                         once, answers read and ended by the reader
//                         (target >= 5,000 messages/s with W = 10).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "alloc_count.h"
#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "foundation/tcp.h"
#include "protocols/smpp/smpp.h"

namespace {

// Measures submit_sm in the codec alone and over a socket. The decode benchmark parses the body
// from submit_body again and again; the encode benchmark parses it once and then encodes that
// record repeatedly, and both read the shared allocation counter. The round trip connects an
// outgoing instance to Smsc, whose own thread answers on one connection; entries go from the queue
// through the writer to Smsc, and the answers come back to the reader, with ended as the sign that
// a batch is through.
std::string be(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string submit_body() {
    std::string b;
    // The NUL is added as a character because a string built from the literal alone stops before
    // its terminator, and the field needs it on the wire.
    b += std::string("CMT") + '\0';
    b += '\1';
    b += '\1';
    b += std::string("46701234567") + '\0';
    b += '\1';
    b += '\1';
    b += std::string("46709876543") + '\0';
    b += '\0';
    b += '\0';
    b += '\0';
    b += '\0';
    b += std::string("000001000000000R") + '\0';
    b += '\1';
    b += '\0';
    b += '\0';
    b += '\0';
    // The length octet in front of the text; it has to agree with the 160 characters appended
    // next, or the decoder would look for the TLVs in the wrong place.
    b += static_cast<char>(160);
    b += std::string(160, 'x');
    // Each TLV is a two-octet tag, a two-octet length and the value, high octet first: this one
    // becomes 02 0C 00 02 12 34.
    b += be(0x020C, 2) + be(2, 2) + be(0x1234, 2);
    b += be(0x020E, 2) + be(1, 2) + '\2';
    b += be(0x020F, 2) + be(1, 2) + '\1';
    return b;
}

void BM_SmppDecodeSubmit(benchmark::State &state) {
    const std::string body = submit_body();
    long allocs = 0;
    for (auto _ : state) {
        char buf[SMPP_READ_BUFFER + 2];
        smpp_op_t op;
        // Counting is on only around the codec calls, so allocations by the benchmark library or
        // the setup do not show up in the result.
        counting = true;
        long before = allocations;
        smpp_op_init(&op, buf, sizeof buf);
        // No header is read from a wire here, so it is filled in by hand. The length is that of
        // the body alone, 234 octets, without the 16 of the header.
        op.header = {static_cast<int32_t>(body.size()), SMPP_SUBMIT_SM, 0, 1};
        vbuf_append2(&op.data, body.data(), static_cast<int>(body.size()));
        int rc = smpp_decode_body(&op, 34);
        benchmark::DoNotOptimize(rc);
        smpp_op_clear(&op);
        allocs += allocations - before;
        counting = false;
    }
    // kAvgIterations divides the total by the iterations, so the figure shown is allocations per
    // PDU.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmppDecodeSubmit);

void BM_SmppEncodeSubmit(benchmark::State &state) {
    const std::string body = submit_body();
    char dbuf[SMPP_READ_BUFFER + 2];
    smpp_op_t src;
    smpp_op_init(&src, dbuf, sizeof dbuf);
    src.header = {static_cast<int32_t>(body.size()), SMPP_SUBMIT_SM, 0, 1};
    vbuf_append2(&src.data, body.data(), static_cast<int>(body.size()));
    // Decoded once outside the loop, so only encoding is timed. The record and dbuf have to stay
    // alive until the last iteration, which is why src is cleared after the loop.
    smpp_decode_body(&src, 34);
    long allocs = 0;
    for (auto _ : state) {
        char obuf[SMPP_BUILD_BUFFER + 32];
        vbuf_t out;
        counting = true;
        long before = allocations;
        vbuf_initbuf(&out, obuf, sizeof obuf);
        int rc = smpp_op_encode(&src, &out, 34);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.len);
        // Released inside the counted and timed stretch, so the cost of giving up the output
        // buffer belongs to each encode.
        vbuf_freeptr(&out);
        allocs += allocations - before;
        counting = false;
    }
    smpp_op_clear(&src);
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmppEncodeSubmit);

// An SMSC on 127.0.0.1 that answers every submit_sm at once; answers to the
// PDUs of one read go out in one write.
class Smsc {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // tells which. The socket listens before the thread starts, so a client may connect as soon as
    // the constructor returns, even if accept has not been reached yet.
    Smsc() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~Smsc() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        // Shutting the connection down makes a blocked read in serve return, which ends the
        // thread. The descriptor is closed after the join, so its number cannot be reused while
        // serve may still be reading from it.
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        thread_.join();
        if (conn_ >= 0) close(conn_);
    }
    int port() const { return port_; }

private:
    // Serves a single connection until it closes or fails. Input is gathered in one string because
    // a read can end in the middle of a PDU.
    void serve() {
        conn_ = accept(fd_, nullptr, nullptr);
        if (conn_ < 0) return;
        int one = 1;
        // Without this, small answers could be held back by the TCP stack and the benchmark would
        // measure that delay.
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in, out;
        char buf[65536];
        long id = 0;
        for (;;) {
            ssize_t n = read(conn_, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            size_t pos = 0;
            // Takes whole PDUs only. With 100 octets in hand and PDUs of 60, the first is answered
            // and the remaining 40 wait for the next read.
            while (in.size() - pos >= 16) {
                // Reads a big-endian 32-bit value. The cast through uint8_t keeps octets from 0x80
                // up from being sign-extended into the higher bits.
                auto u = [&](size_t at) {
                    return (static_cast<uint32_t>(static_cast<uint8_t>(in[at])) << 24) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1])) << 16) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 2])) << 8) |
                           static_cast<uint8_t>(in[at + 3]);
                };
                uint32_t len = u(pos), cmd = u(pos + 4), trn = u(pos + 12);
                if (in.size() - pos < len) break;
                std::string body;
                // A submit_sm answer carries a message id ended by NUL; the first is "1" plus NUL,
                // giving a PDU of 18 octets. Other requests get a bare header.
                if (cmd == SMPP_SUBMIT_SM) body = std::to_string(++id) + '\0';
                // Responses have the SMPP_RESP bit set and must not be answered themselves, and
                // alert_notification has no response in the protocol. The sequence number is
                // echoed so the sender can match the answer.
                if (cmd != SMPP_ALERT_NOTIFICATION && (cmd & SMPP_RESP) == 0)
                    out += be(static_cast<uint32_t>(16 + body.size()), 4) + be(cmd | SMPP_RESP, 4) +
                           be(0, 4) + be(trn, 4) + body;
                pos += len;
            }
            in.erase(0, pos);
            if (!out.empty() && write(conn_, out.data(), out.size()) < 0) return;
            out.clear();
        }
    }
    int fd_ = -1, conn_ = -1, port_ = 0;
    std::thread thread_;
};

std::atomic<long> ended{0};
void count_end(connectorchild_t *, QE *, int) {
    ended++;
}

QE *make_qe(int n) {
    QE *qe = qe_create();
    // Appended piecewise: GCC 12 warns falsely on "text" + std::string.
    std::string id = "S";
    id += std::to_string(n);
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello world");
    qe_option_replaceint(qe, QSP_KW_CHARCODE, 1);
    return qe;
}

// The function runs once or more for each window size, and the static n gives every connector a
// name of its own. Smsc is declared first and leaves last, after test_stop_threads has ended the
// threads that talk to it.
void BM_SmppRoundTrip(benchmark::State &state) {
    testsupport_init();
    timing_override fast(0, 0, 100, 20);
    const int window = static_cast<int>(state.range(0));
    Smsc smsc;
    static int n = 0;
    connector_t *c = test_connector("bench_smpp" + std::to_string(n++), CONNECTOR_TYPE_OUTGOING, 1,
                                    [window](connector_settings_t *d) {
                                        d->protocol = CONNECTOR_PROTOCOL_SMPP;
                                        d->interfaceversion = 34;
                                        d->opsmaxoutstanding = window;
                                        d->opsmaxpending = window;
                                        smpp_install(d);
                                    });
    connector_register_outgoing(c);
    connectorchild_t *cc = connector_getchild(c, 0);
    cc->interfaceversion = 34;
    test_connect(cc, smsc.port());
    test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 3000);
    constexpr int BATCH = 2000;
    list_t *queue = connector_getqueue_for(c, 1, nullptr, nullptr);
    int k = 0;
    for (auto _ : state) {
        // Taken before queuing, since the first entries can be answered and ended before the last
        // is inserted.
        long target = ended.load() + BATCH;
        for (int i = 0; i < BATCH; i++) {
            QE *qe = make_qe(k++);
            qe->dlr_post_response = count_end;
            list_insert(queue, qe);
        }
        cc_wakeup(cc, 0);
        while (ended.load() < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    test_stop_threads(c, 5000);
}
// Real time is used because the work is done by the writer, the reader and the Smsc thread, not by
// the thread running the loop.
BENCHMARK(BM_SmppRoundTrip)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
