// UCP driver: the per-record cost of the codec and of a session.
//   BM_UcpDecodeSubmit   a 160-character operation 51 with extra services
//                        decoded from its data into a stack record (target
//                        >= 1,000,000/s per core, no heap allocation within
//                        the 4096-octet buffer: "allocs" per record).
//   BM_UcpEncodeSubmit   the same record encoded, STX to ETX.
//   BM_UcpNotification/A operation 53 encoded from a report message, with
//                        the plain text (A = 0) or the failed template and
//                        its error text (A = 1) (target >= 500,000/s per
//                        core).
//   BM_UcpRoundTrip/W    entries queued on one outgoing instance, written as
//                        operation 51 by the writer with WINDOWSIZE W to an
//                        in-process SMS centre on 127.0.0.1 that acknowledges
//                        each at once, results read and ended by the reader
//                        (target >= 5,000 messages/s with W = 10).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "alloc_count.h"
#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ucp/ucp.h"

namespace {

std::string hex(const std::string &s) {
    std::string out;
    char b[3];
    // Unsigned, because a negative char would widen E9 to FFFFFFE9 and snprintf would keep its
    // first two digits, FF.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// The data part of a submit: addresses, report request, validity, 160
// characters of text and extra services (UDH, DCS).
std::string submit_data() {
    // Fields are known by position, so empty ones keep their slashes. The extra services near the
    // end are type, length, data: 01 06 with six header octets (part 1 of 2), then 02 01 with the
    // coding octet F5.
    return "46701234567/46709876543//1//1/0539/1///1/0102030405/0203040506/0127/////3//" +
           hex(std::string(160, 'x')) + "////////5039//01060500030A02010201F5///";
}

void BM_UcpDecodeSubmit(benchmark::State &state) {
    const std::string data = submit_data();
    long allocs = 0;
    for (auto _ : state) {
        char buf[UCP_READ_BUFFER];
        ucp_op_t op;
        // Counting is on just around the codec calls, so allocations made by the benchmark library
        // stay out of the figure.
        counting = true;
        long before = allocations;
        ucp_op_init(&op, buf, sizeof buf);
        op.header = {1, static_cast<uint16_t>(data.size()), 'O', 51};
        vbuf_append2(&op.data, data.data(), static_cast<int>(data.size()));
        int rc = ucp_parse_data(nullptr, &op, vbuf_notnull(&op.data), vbuf_length(&op.data));
        benchmark::DoNotOptimize(rc);
        ucp_op_clear(&op);
        allocs += allocations - before;
        counting = false;
    }
    // The total is divided by the number of iterations: two allocations per record show as 2, none
    // as 0.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UcpDecodeSubmit);

void BM_UcpEncodeSubmit(benchmark::State &state) {
    const std::string data = submit_data();
    char dbuf[UCP_READ_BUFFER];
    ucp_op_t src;
    ucp_op_init(&src, dbuf, sizeof dbuf);
    src.header = {1, 0, 'O', 51};
    ucp_parse_data(nullptr, &src, data.data(), static_cast<int>(data.size()));
    long allocs = 0;
    for (auto _ : state) {
        char obuf[UCP_READ_BUFFER];
        vbuf_t out;
        counting = true;
        long before = allocations;
        vbuf_initbuf(&out, obuf, sizeof obuf);
        int rc = ucp_op_encode(&src, &out, 0);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.len);
        vbuf_freeptr(&out);
        allocs += allocations - before;
        counting = false;
    }
    ucp_op_clear(&src);
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UcpEncodeSubmit);

void BM_UcpNotification(benchmark::State &state) {
    testsupport_init();
    // The library calls this function at least once per Arg, and possibly again to settle the
    // iteration count. The connector is not removed at the end, so each call takes a new name.
    static int n = 0;
    const bool acision = state.range(0) != 0;
    connector_t *c = test_connector("bench_ucpdlr" + std::to_string(n++), CONNECTOR_TYPE_INCOMING,
                                    1, [](connector_settings_t *d) {
                                        d->protocol = CONNECTOR_PROTOCOL_UCP;
                                        ucp_install(d);
                                    });
    if (acision) connector_setflags(c, 1, 0x1000);
    connectorchild_t *cc = connectorchild_create(c, 0);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "1000");
    qe_option_addint(qe, QSP_KW_MSGTYPE, 5);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "46701234567");
    qe_option_add(qe, QSP_KW_DESTADDR, "46709876543");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "010203040506");
    qe_option_addint(qe, QSP_KW_STATUS, 3);
    qe_option_addint(qe, QSP_KW_MESSAGE_ERROR, 20);
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        char buf[UCP_READ_BUFFER];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        op.header = {1, 0, 'O', 53};
        ucp_op_delivery_notification(ct, pdu, &op);
        // The encoder appends, so go back to the start of the buffer; otherwise each pass would
        // add its record to those before it.
        vbuf_truncateat(&out, out.ptr);
        ucp_op_encode(&op, &out, 0);
        benchmark::DoNotOptimize(vbuf_length(&out));
        ucp_op_clear(&op);
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&out);
    // Detach the entry first: it is released by its own call below, and a pdu still holding it
    // could release it as well.
    pdu->qe = nullptr;
    qepdu_free(pdu);
    qe_free2(qe, 0);
    connectorthread_free(ct);
    connectorchild_destroy(cc);
}
BENCHMARK(BM_UcpNotification)->Arg(0)->Arg(1);

// An SMS centre on 127.0.0.1 that acknowledges every operation at once;
// the results to the records of one read go out in one write.
class Centre {
public:
    Centre() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        // The address was bound with port 0, so the kernel chose a free port; read it back for
        // port().
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        // Started last, because serve goes straight to accept and needs the socket to be
        // listening.
        thread_ = std::thread([this] { serve(); });
    }
    ~Centre() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        // A shutdown makes a blocked read return 0, which ends serve. The close waits until after
        // the join, so that the descriptor number is not reused while the thread may still read
        // from it.
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        thread_.join();
        if (conn_ >= 0) close(conn_);
    }
    int port() const { return port_; }

private:
    static std::string record(const std::string &trn, const std::string &ot,
                              const std::string &data) {
        char len[8];
        // The length covers everything between STX and ETX: the data, 14 characters for number,
        // length, R, operation and their slashes, and 2 for the checksum. For A// it is 3 + 16,
        // sent as 00019. The data must bring its own final slash.
        snprintf(len, sizeof len, "%05zu", data.size() + 16);
        std::string body = trn + "/" + len + "/R/" + ot + "/" + data;
        unsigned sum = 0;
        // The checksum is the sum of the bytes up to and including the last slash, modulo 256, as
        // two hex digits.
        for (unsigned char c : body) sum += c;
        char cs[3];
        snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
        return "\x02" + body + cs + "\x03";
    }
    void serve() {
        conn_ = accept(fd_, nullptr, nullptr);
        if (conn_ < 0) return;
        int one = 1;
        // Without this, small replies could be held back to be joined with later ones, and the
        // round trip would include that wait.
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in, out;
        char buf[65536];
        long id = 0;
        for (;;) {
            ssize_t n = read(conn_, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            size_t pos = 0, end;
            // TCP may split or join records, so handle each one that has its ETX and leave a
            // partial tail for the next read.
            while ((end = in.find('\x03', pos)) != std::string::npos) {
                size_t stx = in.find('\x02', pos);
                // Offsets from STX: number at 1, length at 4, O or R at 10, operation at 12, slash
                // at 14. Comparing stx + 15 with end makes sure these lie inside the record;
                // results, marked R, get no reply.
                if (stx != std::string::npos && stx + 15 <= end && in[stx + 10] == 'O') {
                    std::string trn = in.substr(stx + 1, 2), ot = in.substr(stx + 12, 2);
                    char scts[24];
                    snprintf(scts, sizeof scts, "%012ld", ++id);
                    out += ot == "51" ? record(trn, ot, "A//0612345678:" + std::string(scts) + "/")
                                      : record(trn, ot, "A//");
                }
                pos = end + 1;
            }
            in.erase(0, pos);
            if (!out.empty() && write(conn_, out.data(), out.size()) < 0) return;
            out.clear();
        }
    }
    int fd_ = -1, conn_ = -1, port_ = 0;
    std::thread thread_;
};

// Raised on the connector's side and polled by the benchmark, hence atomic. It is never reset, so
// waits are set relative to its current value.
std::atomic<long> ended{0};
void count_end(connectorchild_t *, QE *, int) {
    ended++;
}

QE *make_qe(int n) {
    QE *qe = qe_create();
    std::string id = "U";
    id += std::to_string(n);
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello world");
    qe_option_replaceint(qe, QSP_KW_CHARCODE, 1);
    return qe;
}

void BM_UcpRoundTrip(benchmark::State &state) {
    testsupport_init();
    timing_override fast(0, 0, 100, 20);
    const int window = static_cast<int>(state.range(0));
    Centre centre;
    static int n = 0;
    connector_t *c = test_connector("bench_ucp" + std::to_string(n++), CONNECTOR_TYPE_OUTGOING, 1,
                                    [window](connector_settings_t *d) {
                                        d->protocol = CONNECTOR_PROTOCOL_UCP;
                                        d->opsmaxoutstanding = window;
                                        d->opsmaxpending = window;
                                        ucp_install(d);
                                    });
    connector_register_outgoing(c);
    connectorchild_t *cc = connector_getchild(c, 0);
    test_connect(cc, centre.port());
    // Wait for the session before the loop, so that connecting is not timed.
    test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 3000);
    constexpr int BATCH = 2000;
    list_t *queue = connector_getqueue_for(c, 1, nullptr, nullptr);
    int k = 0;
    for (auto _ : state) {
        // If 4000 have ended already, the target is 6000. A pass finishes only when all its
        // entries have ended, so none spill into the next count.
        long target = ended.load() + BATCH;
        for (int i = 0; i < BATCH; i++) {
            QE *qe = make_qe(k++);
            // Set before the insert, since the writer may take the entry as soon as it is queued.
            qe->dlr_post_response = count_end;
            list_insert(queue, qe);
        }
        cc_wakeup(cc, 0);
        while (ended.load() < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    test_stop_threads(c, 5000);
}
// Window 1 pays a full round trip per message, while 10 and 99 overlap them; 99 still fits
// two-digit record numbers. Wall-clock time is used because other threads than the one running the
// loop do the work.
BENCHMARK(BM_UcpRoundTrip)->Arg(1)->Arg(10)->Arg(99)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
