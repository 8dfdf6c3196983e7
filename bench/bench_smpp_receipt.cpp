// Delivery receipts on the SMPP road: every receipt an SMS centre sends is
// read with the receipt pattern (target 200,000 per second on one core), and
// every report a client receives is written as a receipt text.
#include <benchmark/benchmark.h>

#include <cstring>

#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

const char kStandard[] =
    "id:1000000000012345 sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 "
    "stat:DELIVRD err:000 text:hello world";
const char kShort[] = "id:7 done date:2101011201 stat:ACCEPTD";
const char kFixed[] = "000000012300100121010112002101011201DELIVRD000";

void BM_ReceiptParse(benchmark::State &state) {
    const char *texts[] = {kStandard, kShort, kFixed};
    const char *text = texts[state.range(0)];
    const int len = static_cast<int>(strlen(text));
    smpp_initialize_regexps();
    for (auto _ : state) {
        smpp_receipt_t r;
        smpp_receipt_init(&r);
        benchmark::DoNotOptimize(smpp_receipt_parse(nullptr, text, len, &r));
        benchmark::DoNotOptimize(r.status);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptParse)->Arg(0)->Arg(1)->Arg(2)->ThreadRange(1, 4)->UseRealTime();

void BM_ReceiptWrite(benchmark::State &state) {
    qsp_init_options();
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "1000000000012345");
    qe_option_addint(qe, QSP_KW_STATUS, 1);
    qe_option_addtime(qe, QSP_KW_SUBMITTS, 1609502400);
    qe_option_addtime(qe, QSP_KW_DONETS, 1609502460);
    qe_option_add(qe, QSP_KW_SMPP_DLR_TEXT, "hello world");
    const smpp_dlr_layout_t layout{static_cast<int>(state.range(0)), 0, 0};
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        out.len = 0;
        benchmark::DoNotOptimize(smpp_dlr_text(&layout, qe, &out));
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&out);
    qe_free(qe);
    qsp_options_shutdown();
}
BENCHMARK(BM_ReceiptWrite)->Arg(0)->Arg(7);

}  // namespace
