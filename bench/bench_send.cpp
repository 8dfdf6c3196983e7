// Sending: the per-message cost of the road out.
//   BM_Split160Gsm        connector_split of a 160-character GSM text into its
//                         one unit, units freed (target >= 500,000/s per core).
//   BM_WindowRoundTrip    entries queued on one instance, written by its
//                         writer with WINDOWSIZE 10 to the scripted peer on
//                         127.0.0.1, answered and ended by its reader
//                         (target >= 20,000 messages/s per instance).
//   BM_ReaderLatency      a 10-unit entry written with MSGDELAY 100 ms: the
//                         time from the peer receiving a unit to the reader
//                         having handled its answer (target well under 10 ms);
//                         the writer sleeps between units without the entry
//                         lock, so answers are not held up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/send/connector_send.h"
#include "core/queue/qeutil.h"
#include "foundation/charset.h"
#include "scriptpeer.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Measures outgoing sending at three depths: the split of a text alone, a windowed round trip, and
// the delay until an answer is handled. The two session benchmarks take entries from make_qe,
// queue them on the connector, wake the instance and wait on the shared counter ended, which
// count_end raises through each entry's dlr_post_response. A Session has to be up before entries
// are queued, and its destructor stops the threads while the peer still exists.
QE *make_qe(int n, const std::string &text) {
    QE *qe = qe_create();
    std::string id = "B";
    id += std::to_string(n);
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_replaceint(qe, QSP_KW_CHARCODE, 1);
    return qe;
}

void BM_Split160Gsm(benchmark::State &state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static keeps one connector for all calls instead of making the same name again.
    static connector_t *c =
        test_connector("bench_split", CONNECTOR_TYPE_OUTGOING, 1, [](connector_settings_t *d) {
            d->longmessage = 10;
            d->supported_output_encodings = QSP_ENCODING_GSM_DEFAULT;
        });
    connectorchild_t *cc = connector_getdummychild(c);
    QE *qe = make_qe(1, std::string(160, 'a'));
    pbuf_t units;
    pbuf_init(&units, 4, 0, PBUF_NOFREE);
    for (auto _ : state) {
        int rc = connector_split(cc, &units, qe, nullptr);
        benchmark::DoNotOptimize(rc);
        // The array was set up with PBUF_NOFREE, so the units are freed here one by one before
        // pbuf_clear forgets them.
        for (int i = 0; i < pbuf_size(&units); i++)
            qepdu_free(static_cast<qepdu_t *>(pbuf_getat(&units, i)));
        pbuf_clear(&units);
    }
    pbuf_destroy(&units);
    qe_free2(qe, 0);
    svcjournal_take();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Split160Gsm);

std::atomic<long> ended{0};
// Runs on the session's side while the benchmark thread polls, hence the atomic counter. The
// arguments are ignored: an entry counts whatever values it ended with.
void count_end(connectorchild_t *, QE *, int) {
    ended++;
}

// The peer is constructed before the constructor body asks for its port, and as a member it is
// destroyed after the destructor body has stopped the threads.
struct Session {
    scriptpeer_t peer;
    connector_t *c;
    connectorchild_t *cc;
    explicit Session(const std::string &name, const settings_fill_t &fill) {
        c = test_connector(name, CONNECTOR_TYPE_OUTGOING, 1, fill);
        connector_register_outgoing(c);
        cc = connector_getchild(c, 0);
        test_connect(cc, peer.port());
        // Answers are handled by the reader, so wait for it here; otherwise connection setup would
        // fall into the first timed batch.
        test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 3000);
    }
    ~Session() { test_stop_threads(c, 5000); }
};

void BM_WindowRoundTrip(benchmark::State &state) {
    testsupport_init();
    timing_override fast(0, 0, 100, 20);
    Session s("bench_window", [](connector_settings_t *d) { d->opsmaxoutstanding = 10; });
    constexpr int BATCH = 2000;
    list_t *queue = connector_getqueue_for(s.c, 1, nullptr, nullptr);
    int n = 0;
    for (auto _ : state) {
        // Entries can end while the loop below is still queuing, so the target is fixed before the
        // first insert: with ended at 4000 it is 6000.
        long target = ended.load() + BATCH;
        for (int i = 0; i < BATCH; i++) {
            QE *qe = make_qe(n++, "hello world");
            qe->dlr_post_response = count_end;
            list_insert(queue, qe);
        }
        cc_wakeup(s.cc, 0);
        while (ended.load() < target) std::this_thread::yield();
        // The journal is taken after every batch so that it does not grow over the run, and the
        // pause keeps that work out of the measured time.
        state.PauseTiming();
        svcjournal_take();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_WindowRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

std::mutex handled_m;
std::vector<clock_type::time_point> handled;
// Stands in for the driver's read hook and passes its result through unchanged. A time is noted
// only if the driver's reads counter moved during the call, so calls that read nothing leave no
// entry. The lock is needed because the benchmark thread clears and reads the vector.
int timed_read(connectorthread_t *ct, deadline_t *dl) {
    int before = testdriver_control.reads.load();
    int rc = testdriver_readoperation(ct, dl);
    if (testdriver_control.reads.load() != before) {
        std::lock_guard<std::mutex> g(handled_m);
        handled.push_back(clock_type::now());
    }
    return rc;
}

void BM_ReaderLatency(benchmark::State &state) {
    testsupport_init();
    timing_override fast(0, 0, 100, 20);
    Session s("bench_latency", [](connector_settings_t *d) {
        d->msgdelay = 100;
        d->longmessage = 10;
        d->hooks.func_readoperation = timed_read;
    });
    double worst = 0, sum = 0;
    int count = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(handled_m);
            handled.clear();
        }
        // The peer keeps its lines from earlier iterations while handled is cleared, so base marks
        // where this iteration's lines begin.
        size_t base = s.peer.lines().size();
        long target = ended.load() + 1;
        // Nine full units take 1377 characters, the tenth the remaining 123.
        QE *qe = make_qe(1, std::string(1500, 'a'));  // 10 units of 153
        qe->dlr_post_response = count_end;
        list_insert(connector_getqueue_for(s.c, 1, nullptr, nullptr), qe);
        cc_wakeup(s.cc, 0);
        while (ended.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto lines = s.peer.lines();
        std::lock_guard<std::mutex> g(handled_m);
        // Pairs the i-th handled answer with the i-th new line by position alone, which relies on
        // one line per unit and answers in sending order. The shorter of the two lists ends the
        // loop.
        for (size_t i = 0; i < handled.size() && base + i < lines.size(); i++) {
            double ms =
                std::chrono::duration<double, std::milli>(handled[i] - lines[base + i].at).count();
            worst = std::max(worst, ms);
            sum += ms;
            count++;
        }
        svcjournal_take();
    }
    state.counters["latency_ms_avg"] = count > 0 ? sum / count : 0;
    state.counters["latency_ms_max"] = worst;
}
// Nine gaps of 100 ms make an iteration last about 0.9 s, so the count is fixed rather than
// searched for by the library.
BENCHMARK(BM_ReaderLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
