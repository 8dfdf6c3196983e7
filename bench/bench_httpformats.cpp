// Outgoing HTTP request formats: the cost of writing one provider request
// body or query for a 160-character text, per connector variant (target
// < 2 us each). The buffer is reused across iterations as an instance
// reuses its request, so the figure is the writer's, not the allocator's.
//   BM_FormatQsp       QSP keyword list with USERNAME and PASSWORD
//   BM_FormatTemplate  URL template with {DESTADDR} and {MESSAGE/utf8/hex}
//   BM_FormatJson      JSON object with user and password
//   BM_FormatMobileway Mobileway text
//   BM_FormatSwapcom   Swapcom query
//   BM_FormatArcor     one message of an Arcor batch document
//   BM_KeywordQueue    one message filed into the keyword queue that all
//                      instances of a connector share, every 50th taking the
//                      full batch out, by 1 to 16 threads: what a thread
//                      adds over the single one is its wait for kqlock
//                      (run pinned, e.g. taskset -c 0,1, for the 2 cores)
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/connector/connector.h"
#include "foundation/charset.h"
#include "foundation/vbuffmt.h"
#include "foundation/pbuf.h"
#include "http/httpformats.h"
#include "http/httpout.h"
#include "message/message.h"

namespace {

const std::string kText(160, 'x');

struct bench_message {
    message_t *m = message_create();
    bench_message() {
        m->id = strdup("4711-0001");
        vbuf_append(&m->sourceaddr, "4711");
        vbuf_append(&m->destaddr, "491701234567");
        vbuf_append(&m->message, kText.c_str());
        m->msgclass = -1;
        m->deltime = 0;
        m->messagetype = 1;
        m->charcode = CHARCODE_ISO88591;
    }
    ~bench_message() { message_free(m); }
};

struct bench_buf {
    vbuf_t v;
    bench_buf() { vbuf_init3(&v, 1024, 1024); }
    ~bench_buf() { vbuf_freeptr(&v); }
};

void BM_FormatQsp(benchmark::State &state) {
    bench_message bm;
    connectorinfo_t info{};
    vbuf_init0(&info.username);
    vbuf_init0(&info.password);
    vbuf_append(&info.username, "gateway");
    vbuf_append(&info.password, "secret");
    bench_buf out;
    for (auto _ : state) {
        vbuf_truncateat(&out.v, out.v.ptr);
        http_gendata_qsp(&out.v, "&", 1, &info, bm.m);
        benchmark::DoNotOptimize(out.v.ptr);
    }
    vbuf_freeptr(&info.username);
    vbuf_freeptr(&info.password);
}
BENCHMARK(BM_FormatQsp);

void BM_FormatTemplate(benchmark::State &state) {
    bench_message bm;
    const std::string tmpl = "/sms?to={DESTADDR}&from={SOURCEADDR}&text={MESSAGE/utf8/hex}";
    bench_buf out;
    for (auto _ : state) {
        vbuf_truncateat(&out.v, out.v.ptr);
        http_gendata_template(&out.v, tmpl.data(), static_cast<int>(tmpl.size()), bm.m, "(b,0)");
        benchmark::DoNotOptimize(out.v.ptr);
    }
}
BENCHMARK(BM_FormatTemplate);

void BM_FormatJson(benchmark::State &state) {
    bench_message bm;
    bench_buf out;
    for (auto _ : state) {
        vbuf_truncateat(&out.v, out.v.ptr);
        http_gendata_json(&out.v, bm.m, "gateway", "secret");
        benchmark::DoNotOptimize(out.v.ptr);
    }
}
BENCHMARK(BM_FormatJson);

void BM_FormatMobileway(benchmark::State &state) {
    bench_message bm;
    bench_buf out;
    for (auto _ : state) {
        vbuf_truncateat(&out.v, out.v.ptr);
        http_gendata_mobileway(&out.v, bm.m, "491701234567");
        benchmark::DoNotOptimize(out.v.ptr);
    }
}
BENCHMARK(BM_FormatMobileway);

void BM_FormatSwapcom(benchmark::State &state) {
    bench_message bm;
    bench_buf out;
    for (auto _ : state) {
        vbuf_truncateat(&out.v, out.v.ptr);
        http_gendata_swapcom(&out.v, bm.m, "gateway", "secret", "4711", "491701234567");
        benchmark::DoNotOptimize(out.v.ptr);
    }
}
BENCHMARK(BM_FormatSwapcom);

void BM_FormatArcor(benchmark::State &state) {
    bench_message bm;
    const time_t now = 1700000000;
    struct tm tm {};
    localtime_r(&now, &tm);
    bench_buf out;
    for (auto _ : state) {
        vbuf_truncateat(&out.v, out.v.ptr);
        arcor_appendmsg(&out.v, bm.m, &tm, nullptr);
        benchmark::DoNotOptimize(out.v.ptr);
    }
}
BENCHMARK(BM_FormatArcor);

void BM_KeywordQueue(benchmark::State &state) {
    // Queues are told apart by the connector's address only.
    static char connector_tag;
    auto *connector = reinterpret_cast<connector_t *>(&connector_tag);
    constexpr int kBatch = 50;
    pbuf_t list;
    pbuf_init(&list, kBatch, 16, PBUF_NOFREE);
    long batches = 0;
    for (auto _ : state) {
        keywordqueue_t *q = kq_add(connector, message_create(), kBatch, 0);
        if (q == nullptr) continue;
        kq_extractfirst(q, &list, kBatch);
        kq_release(q);
        for (int i = 0; i < pbuf_size(&list); i++)
            message_free(static_cast<message_t *>(pbuf_getat(&list, i)));
        pbuf_clear(&list);
        ++batches;
    }
    state.counters["batches"] = static_cast<double>(batches);
    pbuf_destroy(&list);
}
BENCHMARK(BM_KeywordQueue)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
