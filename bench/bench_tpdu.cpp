// GSM TPDU codec and queue-entry utilities: the per-message steps of the GSM
// modem and SMPP/UCP/OIS drivers, of external-program connectors and of the
// shutdown flush.
//   BM_PackSeptets / BM_UnpackSeptets   160 characters, bytes and hex forms
//                                      (target 1 us or less)
//   BM_TpduParse                       a full 7-bit SMS-DELIVER with a
//                                      concatenation header, parse and release
//                                      (target 5 us)
//   BM_QeDuplicate                     a 20-option entry with a header, copy
//                                      and release (target 3 us)
//   BM_QePrint                         the option block of a 20-option entry
//   BM_QueuesFlush                     100,000 queued entries saved to a stub
//                                      store and released (target 1 s)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/gsm.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"
#include "message/udh.h"
#include "store/qestore.h"

namespace {

std::string text160() {
    std::string s;
    // Capital letters have the same codes in ASCII and the GSM default alphabet, so the string can
    // go to the encoder as septets without conversion.
    for (int i = 0; i < 160; i++) s.push_back(static_cast<char>('A' + i % 26));
    return s;
}

void BM_PackSeptets(benchmark::State &state) {
    const std::string text = text160();
    // 160 septets of 7 bits pack into 140 octets, or 280 hex digits in the hex form; the count
    // passed to the codec is in septets.
    uint8_t bytes[GSM_MAX_UD_OCTETS + 2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gsm_encode2(text.data(), bytes, 160, 0));
        // DoNotOptimize keeps only the return value alive; the clobber makes the compiler assume
        // the packed bytes are read, so their stores stay.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PackSeptets);

void BM_PackSeptetsHex(benchmark::State &state) {
    const std::string text = text160();
    char hex[2 * GSM_MAX_UD_OCTETS + 4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gsm_encode(text.data(), hex, 160, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PackSeptetsHex);

void BM_UnpackSeptets(benchmark::State &state) {
    const std::string text = text160();
    uint8_t bytes[GSM_MAX_UD_OCTETS + 2];
    gsm_encode2(text.data(), bytes, 160, 0);
    char out[GSM_MAX_UD_SEPTETS + 1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gsm_decode2(bytes, out, 160, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UnpackSeptets);

void BM_UnpackSeptetsHex(benchmark::State &state) {
    const std::string text = text160();
    char hex[2 * GSM_MAX_UD_OCTETS + 4];
    gsm_encode(text.data(), hex, 160, 0);
    char out[GSM_MAX_UD_SEPTETS + 1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gsm_decode(hex, out, 160, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UnpackSeptetsHex);

void BM_TpduParse(benchmark::State &state) {
    // 153 septets after an 8-bit concatenation header, with the
    // service-centre prefix.
    char packed[2 * GSM_MAX_UD_OCTETS + 4];
    const std::string text = text160().substr(0, 153);
    // The header below is 6 octets, 48 bits. One fill bit, the last argument, brings it to 49, or
    // 7 septets, so the text starts on a septet boundary. Fill bit and text take 1 + 153 * 7 =
    // 1072 bits, 134 octets, and 6 + 134 fills the 140 octets of an SMS.
    gsm_encode(text.data(), packed, 153, 1);
    // In order: service-centre prefix; first octet 44, whose 40 bit announces a user data header;
    // an 11-digit sender; protocol and coding octets 00; a seven-octet time stamp; length A0, or
    // 160 septets, 7 of header and 153 of text; the header for part 1 of 2. A change of text
    // length must also change A0.
    const std::string tpdu = std::string("07911356131313F6") + "440B911346610089F6" + "0000" +
                             "21112111332200" + "A0" + "050003120201" + packed;
    for (auto _ : state) {
        QE *qe = gsm_unpack_tpdu(nullptr, tpdu.data(), static_cast<int>(tpdu.size()));
        if (qe == nullptr) state.SkipWithError("parse failed");
        qe_free(qe);
    }
}
BENCHMARK(BM_TpduParse);

// Builds 15 string and 5 integer options and hands the entry to the caller. The benchmarks are
// described by this count, so keep it at twenty.
QE *twenty_options() {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "123456789");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4915112345678");
    qe_option_add(qe, QSP_KW_DESTADDR, "4917698765432");
    qe_option_addint(qe, QSP_KW_SOURCEADDRTON, 1);
    qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
    qe_option_add(qe, QSP_KW_MESSAGE, "A message of moderate length for the benchmark.");
    qe_option_add(qe, QSP_KW_CONNECTOR, "smpp-out");
    qe_option_add(qe, QSP_KW_USERNAME, "customer");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_addint(qe, QSP_KW_VP, 86400);
    qe_option_addint(qe, QSP_KW_CHARCODE, 1);
    qe_option_add(qe, QSP_KW_ROUTE, "primary");
    qe_option_add(qe, QSP_KW_ORIGIN, "web");
    qe_option_add(qe, QSP_KW_SUBJECT, "subject");
    qe_option_add(qe, QSP_KW_SYSTEMTYPE, "cmt");
    qe_option_add(qe, QSP_KW_REFERENCES, "ref-1");
    qe_option_add(qe, QSP_KW_MESSAGEID, "abc-123");
    qe_option_add(qe, QSP_KW_SOURCEFULLNAME, "Sender");
    qe_option_add(qe, QSP_KW_KEYWORD, "INFO");
    qe_option_add(qe, QSP_KW_SMSCID, "smsc-77");
    udh_t *u = udh_create(0);
    u->concatref = 0x42;
    u->concatmax = 2;
    u->concatseq = 1;
    // The header goes with the entry from here, so callers release only the entry.
    qe->udh = u;
    return qe;
}

void BM_QeDuplicate(benchmark::State &state) {
    qsp_init_options();
    QE *qe = twenty_options();
    for (auto _ : state) {
        QE *copy = qe_duplicate(qe);
        benchmark::DoNotOptimize(copy);
        qe_free2(copy, 0);
    }
    qe_free2(qe, 0);
}
BENCHMARK(BM_QeDuplicate);

void BM_QePrint(benchmark::State &state) {
    qsp_init_options();
    QE *qe = twenty_options();
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        qe_print(nullptr, qe, &out, "4915112345678", "4917698765432");
        benchmark::DoNotOptimize(out.ptr);
    }
    state.counters["bytes"] = out.len;
    vbuf_freeptr(&out);
    qe_free2(qe, 0);
}
BENCHMARK(BM_QePrint);

int stub_save(connector_t *, QE *, vbuf_t *) {
    // Returns 0 without touching the entry, so the flush is timed without the cost of a real
    // store.
    return 0;
}
constexpr qestore_ops_t stub_store{stub_save, nullptr};

void BM_QueuesFlush(benchmark::State &state) {
    connector_init();
    // The library may call a benchmark function more than once; the static makes sure the
    // connector is created and added a single time.
    static connector_t *c = [] {
        connector_t *made = connector_create("bench-flush");
        connector_add(made);
        return made;
    }();
    qe_db_setops(&stub_store);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A flush empties the queue, so it is refilled for each pass, with the clock stopped.
        state.PauseTiming();
        list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr);
        for (int i = 0; i < n; i++) {
            QE *qe = qe_create();
            qe_option_add(qe, QSP_KW_SOURCEADDR, "4915112345678");
            qe_option_add(qe, QSP_KW_MESSAGE, "queued message");
            qe->id_private = i + 1;
            list_insert(l, qe);
        }
        state.ResumeTiming();
        queues_flush(1);
    }
    // Take the stub out again, or later code in this process would keep saving to it.
    qe_db_setops(nullptr);
}
// Three fixed passes: left to itself the library picks a count from timed work alone, which leaves
// out the cost of queueing 100,000 entries each time.
BENCHMARK(BM_QueuesFlush)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
