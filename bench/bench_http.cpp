// HTTP wire layer: the per-exchange cost of the server reader and writer,
// of parsing a provider URL and of a provider's cookies.
//   BM_HttpRequestHead    a 400-byte GET head with 8 header fields read by
//                         the server side (request line, then the header
//                         block) from an incoming instance's socket pair,
//                         refilled outside the timing (target < 2 us, no heap
//                         use beyond the request: "allocs" counts every
//                         allocation of the read, "request_allocs" those of
//                         an empty request object alone).
//   BM_HttpRequestObject  an empty request created and freed, for comparison.
//   BM_HttpChunkedReply   a chunked 200 text reply built and written to the
//                         socket pair, drained outside the timing (target
//                         < 1 us, one write: "writes" per reply).
//   BM_HttpBareSend       one send of the reply's bytes alone: the floor the
//                         reply's write cannot go below.
//   BM_UrlCreate          url_create and url_free of a provider URL with
//                         user, password, port, path and query (< 1 us).
//   BM_SetCookie3         three Set-Cookie values parsed into an empty jar
//                         (< 1 us for the three).
//   BM_HttpMaskCutJson    the PDU log's mask of a /bin/send JSON body of
//                         2.56 MB cut short (160,000 members naming a
//                         password after the login), masked member by member
//                         by the rules of texts that are no JSON value
//                         (about 36 ms, 70 MB/s; 14.7 s while each masked
//                         member moved the rest of the body).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "alloc_count.h"
#include "conntest.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "foundation/url.h"
#include "http/cookie.h"
#include "http/http.h"

namespace {
thread_local bool counting_sends = false;
thread_local long sends = 0;
}  // namespace

// Counts the socket writes of the calling thread; the I/O layer writes
// sockets through send.
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags) {
    if (counting_sends) sends++;
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

namespace {

using bench_clock = std::chrono::steady_clock;

double seconds_since(bench_clock::time_point t0) {
    return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

// A GET as an application submits it: 8 header fields, 400 bytes in all.
std::string request_head() {
    std::string fields =
        "Host: gw.example.net:13013\r\n"
        "User-Agent: provider-client/4.2 (linux)\r\n"
        "Accept: text/plain, */*;q=0.8\r\n"
        "Accept-Encoding: identity\r\n"
        "Authorization: Basic YXBwdXNlcjpzM2NyM3Q=\r\n"
        "X-Forwarded-For: 192.0.2.17\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n"
        "\r\n";
    std::string line = "GET /bin/send?USERNAME=app&TO=46701234567&TEXT=Hello+world";
    const std::string tail = " HTTP/1.1\r\n";
    line += "&REF=";
    while (line.size() + tail.size() + fields.size() < 400) line += 'x';
    return line + tail + fields;
}

// One incoming HTTP instance reading from one end of a socket pair.
struct http_pair {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    int peer = -1;
    explicit http_pair(const char *name) {
        testsupport_init();
        c = test_connector(name, CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
            d->idletimeout = 30;
            d->protocol = CONNPROTO_HTTP;
        });
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        cc = connectorchild_create(c, 0);
        connector_arm_connection(cc, sv[0]);
        peer = sv[1];
    }
    ~http_pair() {
        connectorchild_destroy(cc);
        close(peer);
    }
    void drain() const {
        char buf[8192];
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
};

void BM_HttpRequestObject(benchmark::State &state) {
    long allocs = 0;
    for (auto _ : state) {
        counting = true;
        const long before = allocations;
        http_request_t *req = http_request_create();
        allocs += allocations - before;
        counting = false;
        benchmark::DoNotOptimize(req);
        http_request_free(req);
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HttpRequestObject);

void BM_HttpRequestHead(benchmark::State &state) {
    http_pair p("benchhttphead");
    const std::string head = request_head();
    long allocs = 0;
    int failed = 0;
    for (auto _ : state) {
        if (send(p.peer, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
            failed++;
        counting = true;
        const long before = allocations;
        const auto t0 = bench_clock::now();
        int timeout = 0;
        http_request_t *req = http_read_requestline(p.cc, &timeout);
        deadline_t dl;
        deadline_init(100, &dl);
        const int rc = http_read_headers(req, &dl);
        state.SetIterationTime(seconds_since(t0));
        allocs += allocations - before;
        counting = false;
        if (!req || rc != 0 || pbuf_size(req->headers) != 8) failed++;
        http_request_free(req);
    }
    if (failed) state.SkipWithError("request head not read");
    state.counters["bytes"] = static_cast<double>(head.size());
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HttpRequestHead)->UseManualTime();

void fill_reply(http_request_t *req, connectorchild_t *cc) {
    req->cc = cc;
    req->protocol = 11;
    req->nmethod = HTTP_METHOD_GET;
    req->status = HTTP_STATUS_202_ACCEPTED;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    vbuf_append(&req->host, "gw.example.net:13013");
    vbuf_append(&req->statustext,
                "0: Accepted for delivery: 4a1c9e07-2b7d-4c55-9f4e-0d3a8e61b2c4\n");
}

void BM_HttpChunkedReply(benchmark::State &state) {
    http_pair p("benchhttpreply");
    long writes = 0, allocs = 0;
    int failed = 0;
    for (auto _ : state) {
        http_request_t *req = http_request_create();
        fill_reply(req, p.cc);
        counting = true;
        counting_sends = true;
        const long before = allocations, sends_before = sends;
        const auto t0 = bench_clock::now();
        const int rc = http_send_response(req);
        state.SetIterationTime(seconds_since(t0));
        writes += sends - sends_before;
        allocs += allocations - before;
        counting_sends = false;
        counting = false;
        if (rc != 0 || req->transferencoding != HTTP_ENCODING_CHUNKED) failed++;
        http_request_free(req);
        p.drain();
    }
    if (failed) state.SkipWithError("reply not chunked or not written");
    state.counters["writes"] =
        benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HttpChunkedReply)->UseManualTime();

void BM_HttpBareSend(benchmark::State &state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // About the size of the chunked reply above (header and one chunk).
    const std::string bytes(260, 'x');
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        const ssize_t n = send(sv[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        state.SetIterationTime(seconds_since(t0));
        benchmark::DoNotOptimize(n);
        char buf[1024];
        while (recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_HttpBareSend)->UseManualTime();

const char *provider_url =
    "https://gwuser:s3cr3t@sms.provider.example.com:8443/api/v2/messages/send?"
    "account=acme&sender=VORN&dlr=1&format=json";

void BM_UrlCreate(benchmark::State &state) {
    long allocs = 0;
    for (auto _ : state) {
        counting = true;
        const long before = allocations;
        url_t *u = url_create(provider_url);
        allocs += allocations - before;
        counting = false;
        benchmark::DoNotOptimize(u);
        url_free(u);
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UrlCreate);

void BM_SetCookie3(benchmark::State &state) {
    static const char *values[3] = {
        "SESSIONID=8f14e45fceea167a5a36dedd4bea2543; Secure; Path=/api",
        "lb=node-3; Path=/; Max-Age=3600",
        "pref=\"lang=en;tz=UTC\"; Path=/api/v2",
    };
    long allocs = 0;
    int failed = 0;
    for (auto _ : state) {
        cookiejar_t *jar = cookiejar_create();
        counting = true;
        const long before = allocations;
        const auto t0 = bench_clock::now();
        for (const char *v : values)
            cookieparse(jar, v, "sms.provider.example.com", "/api/v2/messages/send");
        state.SetIterationTime(seconds_since(t0));
        allocs += allocations - before;
        counting = false;
        if (cookiejar_size(jar) != 3) failed++;
        cookiejar_free(jar);
    }
    if (failed) state.SkipWithError("cookies not in the jar");
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SetCookie3)->UseManualTime();

void BM_HttpMaskCutJson(benchmark::State &state) {
    std::string body =
        R"({"username":"client","password":"secret","destaddr":"4912","message":"m",)";
    for (int i = 0; i < 160000; i++) body += R"("token":{"x":1},)";
    vbuf_t text;
    vbuf_init0(&text);
    int masked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vbuf_init(&text);
        vbuf_append2(&text, body.data(), static_cast<int>(body.size()));
        state.ResumeTiming();
        masked += http_mask_secrets(&text);
    }
    if (masked == 0) state.SkipWithError("nothing masked");
    vbuf_freeptr(&text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_HttpMaskCutJson)->Unit(benchmark::kMillisecond);

}  // namespace
