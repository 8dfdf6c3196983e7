// MIME and MMS content codecs.
//   BM_MimeParse300K   a 300 KB mail with three base64 parts (100 KB each)
//                      parsed into its parts (target < 3 ms).
//   BM_MmsDecode1K     an m-send-req of about 1 KB (text and image parts)
//                      decoded into an entry (target < 20 µs).
//   BM_MmsEncode1K     the same entry written as a PDU (target < 20 µs).
#include <benchmark/benchmark.h>

#include <string>

#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qspoption.h"
#include "message/wsp.h"

namespace {

// Measures three codecs on inputs built in memory: parsing a multipart mail, writing an MMS entry
// as a PDU and reading such a PDU back. The mail is put together by base64 and mail_300k; send_req
// builds the entry that encode turns into bytes, so the decode benchmark runs on the encoder's own
// output. Inputs are made before the timed loops, while whatever an iteration allocates is also
// released in it and counts towards the figure.
std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Three bytes are packed into 24 bits and cut into four 6-bit indexes. Bytes past the end
        // count as 0 and their characters become '='. With 102400 bytes, one is left over after
        // 34133 full groups, so the text ends in "==".
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
        out += t[v >> 18 & 63];
        out += t[v >> 12 & 63];
        out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
        // 76 characters are 19 groups or 57 input bytes, the longest encoded line MIME allows.
        if ((col += 4) >= 76) {
            out += "\r\n";
            col = 0;
        }
    }
    return out + "\r\n";
}

std::string mail_300k() {
    std::string doc =
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: three parts\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    for (int p = 0; p < 3; p++) {
        std::string bytes(100 * 1024, '\0');
        // p shifts the pattern so that the three parts differ. As 131 is odd, the low byte takes
        // all 256 values before it repeats.
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>((i * 131 + p) & 0xFF);
        // The blank line ends the part's headers, and the CRLF that base64 puts last makes the
        // next "--b1" start on a line of its own.
        doc += "--b1\r\nContent-Type: image/jpeg; name=\"p" + std::to_string(p) +
               ".jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(bytes);
    }
    return doc + "--b1--\r\n";
}

void BM_MimeParse300K(benchmark::State &state) {
    const std::string doc = mail_300k();
    int leaves = 0;
    for (auto _ : state) {
        mimemail_t *m =
            mime_parse(doc.data(), static_cast<int>(doc.size()), 0, MIMEFLAG_NONE, nullptr);
        if (m == nullptr) {
            state.SkipWithError("the mail did not parse");
            return;
        }
        // Counted before the free below, since the parts are reached through m.
        leaves = mime_countnamedleafs(m->parts);
        mimemail_free(m);
    }
    state.counters["named_parts"] = leaves;  // 3 when every part was found
    // Counts encoded bytes: each part is 136536 base64 characters plus 1797 line ends, so a round
    // is about 420 KB rather than 300.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MimeParse300K)->Unit(benchmark::kMicrosecond);

QE *send_req() {
    QE *qe = qe_create();
    qe_option_replaceint(qe, QSP_KW_MSGSUBTYPE, 0x80);
    qe_option_replace(qe, QSP_KW_SUBJECT, "holiday pictures");
    qe_option_replaceint(qe, QSP_KW_PRIORITY, 1);
    qe_option_replaceint(qe, QSP_KW_VP, 3600);
    vbuf_t body;
    vbuf_init0(&body);
    // The body opens with its number of parts, which must match the mms_append_part calls below.
    wap_encode_uintvar_integer(&body, 2);
    const std::string text(200, 't');
    const std::string image(700, 'i');
    mms_append_part(&body, text.data(), static_cast<int>(text.size()), "a.txt", "text/plain");
    mms_append_part(&body, image.data(), static_cast<int>(image.size()), "b.jpg", "image/jpeg");
    qe_option_replace_vbuf(qe, QSP_KW_MESSAGE, &body);
    vbuf_freeptr(&body);
    return qe;
}

std::string encode(QE *qe) {
    vbuf_t out, s, d;
    vbuf_init0(&out);
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, "+4915100000001");
    vbuf_append(&d, "+4917200000002");
    // The addresses travel beside the entry, as send_req stores none in it.
    mms_encode(&out, nullptr, qe, nullptr, &s, &d);
    // The length is passed along because a PDU is binary and may hold zero bytes, at which a plain
    // C string would end.
    std::string r(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    return r;
}

void BM_MmsEncode1K(benchmark::State &state) {
    QE *qe = send_req();
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string pdu = encode(qe);
        bytes = pdu.size();
        benchmark::DoNotOptimize(pdu.data());
    }
    state.counters["pdu_bytes"] = static_cast<double>(bytes);
    qe_free0(qe);
}
BENCHMARK(BM_MmsEncode1K);

void BM_MmsDecode1K(benchmark::State &state) {
    QE *qe = send_req();
    const std::string pdu = encode(qe);
    // The PDU is a string of its own, so the entry is no longer needed once encoded.
    qe_free0(qe);
    for (auto _ : state) {
        // A fresh entry each round keeps options from piling up, at the price of timing its
        // creation and release too.
        QE *into = qe_create();
        int status = 0;
        vbuf_t text;
        vbuf_init0(&text);
        mms_t *m = mms_decode(into, pdu.data(), static_cast<int>(pdu.size()), &status, &text);
        if (m == nullptr) {
            state.SkipWithError("the PDU did not decode");
            vbuf_freeptr(&text);
            qe_free0(into);
            return;
        }
        mms_destroy(m);
        vbuf_freeptr(&text);
        qe_free0(into);
    }
    state.counters["pdu_bytes"] = static_cast<double>(pdu.size());
}
BENCHMARK(BM_MmsDecode1K);

}  // namespace
