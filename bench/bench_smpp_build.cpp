// Building the submit_sm of one unit of a queue entry, as the writer of an
// outgoing SMPP instance does for every message it sends: fields from the
// entry and the connector, then the encoded body.
#include <benchmark/benchmark.h>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "message/qe.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"

namespace {

// Times smpp_build_submit on settings, instance and thread records filled by hand, so no
// connection or running thread takes part. One unit serves all iterations; each sets up the
// operation over arg's own buffer, builds the PDU into it and clears it again.
void BM_BuildSubmit(benchmark::State &state) {
    qsp_init_options();
    connector_settings_t cs{};
    cs.protocol = CONNECTOR_PROTOCOL_SMPP;
    cs.type = CONNECTOR_TYPE_OUTGOING;
    cs.force_dcs = -1;
    cs.smpp_ussd_service_op = -1;
    cs.replace_if_present = -1;
    connectorchild_t cc{};
    cc.interfaceversion = 34;
    cc.nameno = "(bench,0)";
    connectorthread_t ct{};
    ct.cc = &cc;
    ct.cs = &cs;
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "1000000000000042");
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->charcode = QEPDU_CHARCODE_GSM;
    pdu->dlr = 1;
    vbuf_append(&pdu->sourceaddr, "4915100000001");
    vbuf_append(&pdu->destaddr, "4917200000002");
    const std::string text(state.range(0), 'x');
    vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
    // The second argument selects a unit that is part 1 of 2 of a concatenated message with
    // reference 7.
    if (state.range(1)) {
        pdu->udh = udh_create(0);
        pdu->udh->concatref = 7;
        pdu->udh->concatmax = 2;
        pdu->udh->concatseq = 1;
    }
    // Allocated once before the loop, so its cost stays out of the timing.
    auto *arg = new smpp_build_arg_t;
    for (auto _ : state) {
        arg->command_id = static_cast<int>(SMPP_SUBMIT_SM);
        arg->qepdu = pdu;
        smpp_op_init(&arg->op, arg->databuf, sizeof arg->databuf);
        benchmark::DoNotOptimize(smpp_build_submit(&ct, arg));
        benchmark::DoNotOptimize(arg->op.data.len);
        smpp_op_clear(&arg->op);
    }
    state.SetItemsProcessed(state.iterations());
    delete arg;
    // The unit holds a pointer to the entry, so it is freed first.
    qepdu_free(pdu);
    qe_free(qe);
    qsp_options_shutdown();
}
// A plain text of 160 characters, and one of 153: a 6-octet concatenation header leaves 134 of 140
// octets, room for 153 seven-bit characters.
BENCHMARK(BM_BuildSubmit)->Args({160, 0})->Args({153, 1});

}  // namespace
