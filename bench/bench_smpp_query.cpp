// SMPP query and replace answered to a client.
//   BM_SmppReplaceSearch/C/E  smpp_handle_replace for an entry queued last on
//                             the last of C connectors holding E entries each
//                             (found, changed and queued again), and for an
//                             id nobody has (every entry looked at); aim
//                             under 5 ms a search with C = 100, E = 10,000.
//   BM_SmppQueryRoundTrip/W   query_sm from a client on one loopback session
//                             to an incoming connector, W outstanding, each
//                             answered from the route log (no status records
//                             open: every id unknown); aim >= 20,000/s with
//                             W = 10.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "protocols/smpp/smpp.h"

namespace {

// Measures the answering of two client requests. For replace, many queues are filled with entries
// from queued, and smpp_handle_replace is called directly, without a socket, on a thread record
// bearing the entries' user name. For query, the benchmark plays a raw client: it connects to the
// incoming connector's port, binds, and keeps a window of query_sm PDUs under way. Answers are
// counted by their length fields alone; status and content are not looked at.
std::string be(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// The length field counts the 16-octet header too, so an empty body gives 16. The third field, the
// status, is 0.
std::string pdu(uint32_t cmd, uint32_t trn, const std::string &body) {
    return be(static_cast<uint32_t>(16 + body.size()), 4) + be(cmd, 4) + be(0, 4) + be(trn, 4) +
           body;
}

// The replace request names an entry by ref, stored as MESSAGEIDIN, and not by the id made here.
// Its source address 4611 and the user alice are the same values the request and its instance
// carry.
QE *queued(int n, const std::string &ref) {
    QE *qe = qe_create();
    std::string id = std::to_string(100000 + n);
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "text");
    qe_option_add(qe, QSP_KW_USERNAME, "alice");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, ref.c_str());
    return qe;
}

void BM_SmppReplaceSearch(benchmark::State &state) {
    testsupport_init();
    const int nconn = static_cast<int>(state.range(0));
    const int nentries = static_cast<int>(state.range(1));
    const bool hit = state.range(2) != 0;
    // Numbers the calls of this function, so connectors made by a repeated call do not share names
    // with earlier ones.
    static int round = 0;
    const std::string tag = std::to_string(round++);
    connector_t *in = test_connector("bq_in" + tag, CONNECTOR_TYPE_INCOMING, 0,
                                     [](connector_settings_t *d) { smpp_install(d); });
    std::vector<connector_t *> outs;
    int n = 0;
    for (int c = 0; c < nconn; c++) {
        connector_t *out =
            test_connector("bq_out" + tag + "_" + std::to_string(c), CONNECTOR_TYPE_OUTGOING, 0);
        list_t *l = connector_getqueue_for(out, 1, nullptr, nullptr);
        // n runs on across the connectors, so references are unique: 100 connectors of 10,000
        // entries give R0 to R999999, and the last one is the entry searched for in the hit case.
        for (int e = 0; e < nentries; e++, n++) list_insert(l, queued(n, "R" + std::to_string(n)));
        outs.push_back(out);
    }
    connectorchild_t *cc = connector_createchild(in);
    mutex_lock(cc->userlock);
    cc->username = strdup("alice");
    mutex_unlock(cc->userlock);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    // The last entry of the last connector; it goes back to the end of its
    // queue, so every search walks the same way.
    const std::string want = hit ? "R" + std::to_string(n - 1) : "nobody";
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_REPLACE_SM;
    smpp_op_setfield_str(&op, &op.messageid, want.c_str());
    smpp_op_setfield_str(&op, &op.sourceaddr, "4611");
    smpp_op_setfield_str(&op, &op.shortmessage, "new");
    for (auto _ : state) {
        int status = smpp_handle_replace(ct, &op);
        // Status 0 has to come back exactly when the entry exists. Without this check, a search
        // that gave up early would pass as a fast one.
        if ((status == 0) != hit) state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(status);
    }
    smpp_op_clear(&op);
    connectorthread_free(ct);
    for (connector_t *out : outs) {
        // Takes out and frees what is still queued before the connector is removed, including the
        // entry the search kept putting back.
        list_t *l = connector_getqueue_for(out, 0, nullptr, nullptr);
        while (QE *qe = static_cast<QE *>(list_extractfirst(l))) qe_free(qe);
        test_remove(out);
    }
    test_remove(in);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmppReplaceSearch)
    ->Args({100, 10000, 1})
    ->Args({100, 10000, 0})
    ->Unit(benchmark::kMillisecond);

// A client of one session: bind, then query_sm with W outstanding.
void BM_SmppQueryRoundTrip(benchmark::State &state) {
    testsupport_init();
    const int window = static_cast<int>(state.range(0));
    static int round = 0;
    connector_t *c = test_connector("bq_query" + std::to_string(round++), CONNECTOR_TYPE_INCOMING,
                                    0, [](connector_settings_t *d) {
                                        d->protocol = CONNECTOR_PROTOCOL_SMPP;
                                        d->interfaceversion = 34;
                                        smpp_install(d);
                                    });
    c->instances.store(1);
    connector_register_incoming(c);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The port is read from the listening socket. The address is then replaced by loopback,
    // because a listener may be bound to all addresses, which is no target to connect to.
    getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&a), &len);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        state.SkipWithError("connect");
        return;
    }
    int one = 1;
    // The client writes small PDUs; without this they could wait in the TCP stack for earlier data
    // to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The explicit length 5 keeps the embedded NULs: system id "c", password "p" and an empty
    // system type. Then come version 0x34, two zero octets for the address type and plan, and an
    // empty address range.
    std::string bind =
        pdu(SMPP_BIND_TRANSCEIVER, 1, std::string("c\0p\0\0", 5) + '\x34' + '\0' + '\0' + '\0');
    if (write(fd, bind.data(), bind.size()) < 0) return;
    char buf[65536];
    std::string in;
    // Answers counted as they arrive; returns the number of whole PDUs.
    auto read_answers = [&]() {
        // One read may bring several PDUs or only part of one. A result of 0 is therefore normal
        // and means read again, while -1 means the connection has closed or failed.
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return -1;
        in.append(buf, static_cast<size_t>(r));
        int got = 0;
        size_t pos = 0;
        while (in.size() - pos >= 16) {
            uint32_t l = (static_cast<uint32_t>(static_cast<uint8_t>(in[pos])) << 24) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(in[pos + 1])) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(in[pos + 2])) << 8) |
                         static_cast<uint8_t>(in[pos + 3]);
            // An incomplete PDU stays in the string and is completed by a later read.
            if (in.size() - pos < l) break;
            pos += l;
            got++;
        }
        in.erase(0, pos);
        return got;
    };
    // The answer to the bind has to be in before the first query, so that it is not counted as one
    // of the query answers.
    if (read_answers() != 1) {
        state.SkipWithError("bind");
        return;
    }
    // Length 5 takes the literal's closing NUL along. Message id, type, plan and source address
    // make 12 octets, so each query is 28 octets long.
    const std::string body = std::string("4711", 5) + '\1' + '\1' + std::string("4611", 5);
    constexpr int BATCH = 2000;
    uint32_t trn = 2;
    for (auto _ : state) {
        int sent = 0, answered = 0;
        // Sends until the window is full, then reads. With W = 10, ten queries go out first; if a
        // read brings three answers, the next three leave in a single write. sent stops at BATCH,
        // so a completed iteration leaves nothing outstanding for the next.
        while (answered < BATCH) {
            std::string out;
            while (sent < BATCH && sent - answered < window) {
                out += pdu(SMPP_QUERY_SM, trn++, body);
                sent++;
            }
            // Nothing new is due when the last read completed no PDU; then the loop goes straight
            // back to reading.
            if (!out.empty() && write(fd, out.data(), out.size()) < 0) break;
            int got = read_answers();
            if (got < 0) break;
            answered += got;
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    // Closing the client's end first gives the session an end of stream before its threads are
    // stopped.
    close(fd);
    test_remove(c);
    test_stop_threads(c, 5000);
    fdinfo_clear(&c->fd);
}
BENCHMARK(BM_SmppQueryRoundTrip)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
