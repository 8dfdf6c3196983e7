// Connector event log: the cost of a line and of an event nobody wants.
//   BM_LogdataPrintOn   formatting one event line of an entry with about 25
//                       options (target >= 300,000 lines/s per core).
//   BM_EventBelowLevel  connector_log_qe of an event below the connector's
//                       LOGLEVEL, record creation included (target: tens of
//                       ns, no allocation: allocs_per_op must be 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "message/qe.h"
#include "message/qsp.h"

#include "alloc_count.h"

namespace {

// Both benchmarks get their connector here and differ in the log level they pass. Settings are
// written to a draft and take effect for the connector with connector_settings_publish, so every
// field has to be set before that call.
connector_t *make_connector(const std::string &name, int loglevel) {
    // The initialiser of a static local runs once, however often the library calls the benchmarks,
    // so the option table and the connector module are set up a single time, in this order.
    static bool once = [] {
        qsp_init_options();
        connector_init();
        return true;
    }();
    (void)once;
    connector_t *c = connector_create(name.c_str());
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = CONNECTOR_TYPE_OUTGOING;
    d->loglevel = loglevel;
    d->logmessage = 20;
    connector_settings_publish(c);
    return c;
}

// An outgoing SMS as the send path logs it: about 25 options.
QE *make_entry() {
    // The caller owns the entry and releases it with qe_free_ptr.
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "4000000000123456");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4917012345678");
    qe_option_addint(qe, QSP_KW_SOURCEADDRTON, 1);
    qe_option_addint(qe, QSP_KW_SOURCEADDRNPI, 1);
    qe_option_add(qe, QSP_KW_DESTADDR, "4915112345678");
    qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
    qe_option_addint(qe, QSP_KW_DESTADDRNPI, 1);
    qe_option_add(qe, QSP_KW_MESSAGE, "Your code is 123456. It expires in 10 minutes.");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_add(qe, QSP_KW_USERNAME, "customer");
    qe_option_addint(qe, QSP_KW_MSGTYPE, 1);
    qe_option_addint(qe, QSP_KW_CHARCODE, 1);
    qe_option_add(qe, QSP_KW_CONNECTOR, "smsc-out");
    qe_option_addint(qe, QSP_KW_STATUS, 2);
    qe_option_add(qe, QSP_KW_SMSCID, "0A1B2C3D");
    qe_option_addint(qe, QSP_KW_STARTSECS, 1796000000);
    qe_option_addint(qe, QSP_KW_STARTMSECS, 123);
    qe_option_addint(qe, QSP_KW_QPRIORITY, 3);
    qe_option_addint(qe, QSP_KW_PDUSEQMAX, 1);
    qe_option_addint(qe, QSP_KW_PROTOCOLID, 0);
    qe_option_add(qe, QSP_KW_SERVICETYPE, "CMT");
    qe_option_add(qe, QSP_KW_KEYWORD, "CODE");
    qe_option_addint(qe, QSP_KW_SENDERTS, 1796000001);
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "in-42");
    qe_option_add(qe, QSP_KW_REMOTEIP, "192.0.2.10");
    return qe;
}

void BM_LogdataPrintOn(benchmark::State &state) {
    connector_t *c = make_connector("bench-print", XLOG_INFO);
    connectorchild_t *cc = connectorchild_create(c, 0);
    QE *qe = make_entry();
    char store[LOGDATA_LINE_SIZE];
    vbuf_t line;
    vbuf_initbuf(&line, store, sizeof store);
    // The time is passed as ready-made text, so neither a clock read nor its formatting is part of
    // the figure.
    const char *curtime = "2026-12-13 12:00:00.123456";
    int64_t bytes = 0;
    for (auto _ : state) {
        // Each line starts again at the front of the same buffer. Without the reset the lines
        // would pile up and line_bytes would count the earlier ones again.
        line.len = 0;
        logdata_t *ld = logdata_create2(LOGDATA_OK, 0, "sent");
        // The entry is only lent to the record: the same one is attached in each pass and released
        // after the loop, so the loop depends on logdata_free leaving it alone.
        ld->qe = qe;
        logdata_printon(cc, ld, CONNECTOR_EVENT_SEND, curtime, &line);
        logdata_free(ld);
        bytes += line.len;
        benchmark::DoNotOptimize(line.ptr);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["line_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    vbuf_freeptr(&line);
    qe_free_ptr(&qe);
    connectorchild_destroy(cc);
}
BENCHMARK(BM_LogdataPrintOn);

void BM_EventBelowLevel(benchmark::State &state) {
    // The connector logs from XLOG_WARNING up, so the successful send event used here falls below
    // its level and no line is wanted.
    connector_t *c = make_connector("bench-quiet", XLOG_WARNING);
    connectorchild_t *cc = connectorchild_create(c, 0);
    QE *qe = make_entry();
    // Warm the thread's spare record.
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
    // The counter belongs to the thread and keeps its value between calls of this function, so it
    // starts from zero for each run.
    allocations = 0;
    // The flag is set once around the whole loop rather than in each pass, because writing it
    // every time would show in a figure of tens of nanoseconds.
    counting = true;
    // Creating the record is part of the measured step. It is handed over to connector_log_qe, and
    // unlike in BM_LogdataPrintOn nothing is freed here.
    for (auto _ : state)
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
    counting = false;
    // The average is not rounded, so even rare allocations show: 3 in 1,000 passes give 0.003, not
    // 0.
    state.counters["allocs_per_op"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    qe_free_ptr(&qe);
    connectorchild_destroy(cc);
}
BENCHMARK(BM_EventBelowLevel);

}  // namespace
