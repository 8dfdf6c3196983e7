// Client submission and the per-user session table.
//   BM_JobToQueue        a client's option list (addresses, text, DLR, VP,
//                        a custom option) through job_to_queue into the
//                        connector's queue, taken out again by id and freed;
//                        message ids from the counter file (synced once per
//                        100000), no store (target 20 us or less).
//   BM_SessionTable      cc_add_session, cc_get_other_ips and
//                        cc_remove_session of one user's sessions from three
//                        addresses, one instance per thread (8 threads).
//   BM_AutoWap160        the WAP push conversion of a 160-character text
//                        holding a URL.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/client/submit.h"
#include "core/route/textparse.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/user/usersession.h"
#include "config/dynconf.h"
#include "daemon/vornd.h"
#include "foundation/lock.h"
#include "foundation/regexp.h"
#include "policy/accesstype.h"
#include "store/seqno.h"

namespace {

struct Spool {
    Spool() {
        testsupport_init();
        char tmpl[] = "/tmp/vorn_bench_submit_XXXXXX";
        dir = mkdtemp(tmpl);
        spooldir = const_cast<char *>(dir.c_str());
        persistfiles = 0;  // the store is measured by its own benchmarks
        // Ids made durable once per 100000: the counter file's sync is the
        // store's cost, measured with the sequence.
        setenv("VORNDIR", dir.c_str(), 1);
        std::ofstream(dir + "/server.cfg") << "IDWINDOW=100000\n";
        dynconf3_init();
        dynconf3_t *dc3 = dynconf3_new();
        qe_seqno_init(dc3, BACKEND_TC);
        dynconf3_discard(dc3);
    }
    ~Spool() {
        qe_seqno_shutdown();
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) return;
    }
    std::string dir;
};

void spool() {
    static Spool once;
}

void BM_JobToQueue(benchmark::State &state) {
    spool();
    // Messages stay on the receiving connector (its ROUTE names itself).
    static connector_t *c =
        test_connector("bench_submit", CONNECTOR_TYPE_INCOMING, 0,
                       [](connector_settings_t *d) { d->route = vbuf_createbuf("bench_submit"); });
    connectorchild_t *cc = connector_createchild(c);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 16);
    qsp_option_add(&oh, QSP_KW_SOURCEADDR, "4711");
    qsp_option_add(&oh, QSP_KW_DESTADDR, "4917612345678");
    qsp_option_add(&oh, QSP_KW_MESSAGE, "Your verification code is 123456. It expires in 5 min.");
    qsp_option_add(&oh, QSP_KW_DLR, "1");
    qsp_option_add(&oh, QSP_KW_VP, "3600");
    qsp_option_add(&oh, QSP_KW_SUBJECT, "code");
    vbuf_t reason;
    vbuf_init0(&reason);
    qeid_t id;
    for (auto _ : state) {
        int rc = job_to_queue(cc, &oh, &id, 0, &reason);
        if (rc != 0) {
            state.SkipWithError("job_to_queue refused the message");
            break;
        }
        int status = 0;
        QE *qe = connector_queue_extractid(c, id.s, nullptr, 1, &status);
        qe_free2(qe, 0);
    }
    vbuf_freeptr(&reason);
    qsp_oh_destroy(&oh);
    svcjournal_take();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobToQueue);

struct Sessions {
    connector_t *c;
    accessuser_t au{};
    std::vector<connectorchild_t *> ccs;
    Sessions() {
        testsupport_init();
        c = test_connector("bench_sessions", CONNECTOR_TYPE_INCOMING, 0);
        au.user = xstrdup("U");
        au.lock = mutex_create();
        for (int i = 0; i < 8; i++) {
            connectorchild_t *cc = connector_createchild(c);
            cc->remoteip = xstrdup(("10.0.0." + std::to_string(i % 3)).c_str());
            connector_set_au(cc, &au);
            ccs.push_back(cc);
        }
    }
};

void BM_SessionTable(benchmark::State &state) {
    static Sessions s;
    connectorchild_t *cc = s.ccs[static_cast<size_t>(state.thread_index()) % s.ccs.size()];
    pbuf_t *list = pbuf_create(4, 0, free);
    for (auto _ : state) {
        cc_add_session(cc);
        cc_get_other_ips(cc, list);
        cc_remove_session(cc);
        pbuf_clear(list);
    }
    pbuf_free(list);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionTable)->Threads(8)->UseRealTime();

void BM_AutoWap160(benchmark::State &state) {
    static connector_t *c =
        test_connector("bench_autowap", CONNECTOR_TYPE_INCOMING, 0, [](connector_settings_t *d) {
            const char *re = "(\\s|^)(https?://[\\S]+)";
            int err = 0;
            PCRE2_SIZE off = 0;
            d->wap_regexp_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re),
                                             PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
            d->wap_regexp_in_utf8 =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                              &err, &off, nullptr);
        });
    connectorchild_t *cc = connector_getdummychild(c);
    std::string text =
        "Your parcel is on its way. Follow it at https://track.example.com/p/"
        "A1B2C3D4E5 or reply STOP to end these messages from us. ";
    text.resize(160, 'x');
    for (auto _ : state) {
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, "1234");
        qe_option_add2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, QSP_KW_CHARCODE, 3);
        connector_autowap(cc, qe);
        benchmark::DoNotOptimize(qe);
        qe_free2(qe, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoWap160);

}  // namespace
