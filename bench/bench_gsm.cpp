// GSM modem connector: the gateway's own cost per modem exchange, against
// the tests' scripted modem (tests/gsm) answering at once over TCP on
// 127.0.0.1. Real modems manage a few messages a second; these figures are
// what the gateway adds.
//   BM_GsmSend      one SMS-SUBMIT through CMGS, the prompt, the PDU and
//                   its answers (aim: 500 messages/s). The sequence ends
//                   with a wait for a stray line (0.5 s on a real modem),
//                   scaled here to 1%: 5 ms of each message's wall time is
//                   that wait; cpu_time is the gateway's thread.
//   BM_GsmPoll100   a poll of 100 listed messages: initialisation, the
//                   listing, 100 messages decoded and handed to the intake,
//                   100 deletes (aim: under 50 ms plus the modem's time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "core/send/connector_send.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "gsm_support.h"
#include "memstore.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"
#include "store/seqno.h"

namespace {

// An SMS-DELIVER ("Hello GSM" from 491701234567) as node-pdu builds it.
const char *const DELIVER = "00000C9194711032547600006221322213550009C8329BFD061DA74D";

class env_t {
public:
    env_t() {
        qsp_init_options();
        char tmpl[] = "/tmp/vorn-benchgsm-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        spooldir = const_cast<char *>(dir_.c_str());
        qe_seqno_init(nullptr, BACKEND_TC);
        memstore_install();
        orphans_init();
    }

private:
    std::string dir_;
};

void env() {
    static env_t once;
}

void BM_GsmSend(benchmark::State &state) {
    env();
    gsm_link link(gsm_link::TCP, {}, 1);
    if (gsm_init(link.ct()) != 0) {
        state.SkipWithError("modem init failed");
        return;
    }
    long failed = 0;
    for (auto _ : state) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_DESTADDR, "491701234567");
        qe_option_add(qe, QSP_KW_MESSAGE, "Benchmark message over the GSM modem");
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->seqno = 1;
        pdu->charcode = CHARCODE_GSM7;
        vbuf_append(&pdu->destaddr, "491701234567");
        vbuf_append(&pdu->msg, "Benchmark message over the GSM modem");
        if (gsm_send(link.ct(), pdu) != 0) {
            failed++;
            qepdu_free(pdu);
        }
        qe_free2(qe, 0);
    }
    state.counters["failed"] = static_cast<double>(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GsmSend)->Iterations(500)->UseRealTime();

void BM_GsmPoll100(benchmark::State &state) {
    env();
    gsm_link link(gsm_link::TCP, {}, 25);
    long left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 1; i <= 100; i++) link.modem().store({i, 0, DELIVER});
        state.ResumeTiming();
        gsm_poll(link.ct(), nullptr);
        state.PauseTiming();
        left += static_cast<long>(link.modem().stored().size());
        link.modem().clear_received();
        state.ResumeTiming();
    }
    state.counters["left_on_modem"] = static_cast<double>(left);
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_GsmPoll100)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
