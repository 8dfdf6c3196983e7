// MM7 and PAP documents.
//   BM_Mm7SubmitReq30K  a SubmitReq of a three-part 30 KB MMS written with
//                       its MIME body, base64 included (target < 200 µs).
//   BM_Mm7Read2K        a 2 KB SubmitReq read into an entry (target < 50 µs).
//   BM_XmlParseDate     one XML Schema dateTime read (target < 1 µs).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/mimemail.h"
#include "message/mm7read.h"
#include "message/mm7write.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/xmldate.h"

namespace {

// Times writing a SubmitReq with its attachments, reading one back into an entry, and parsing a
// single date. The writer asks a connector for its settings through two global hook tables;
// hooks() fills them with lambdas giving fixed answers, so it has to run before mms_encodesoap and
// no real connector is set up. The reader and the date parser are called without these hooks being
// installed for them.
mm7_settings_t settings;
// Only the address is of use: it is passed as the connectorchild_t pointer, and none of the
// lambdas in hooks reads through it.
alignas(8) char cc_token[64];

void hooks() {
    settings.protocol = MM7_PROTOCOL_MM7;
    settings.vaspid = "vasp";
    // settings has static storage, so the lambda needs no capture. It copies the whole struct at
    // each call, so later changes to settings would be seen.
    mm7_connector_hooks.settings = [](connectorchild_t *, mm7_settings_t *o) { *o = settings; };
    mm7_connector_hooks.get_vp = [](connectorchild_t *, QE *) { return 86400; };
    mm7_connector_hooks.getaddrton = [](connectorchild_t *, QE *, int, int, const char *) {
        return 1;
    };
    mime_connector_hooks.name = [](connectorchild_t *) { return "bench"; };
    mime_connector_hooks.protocol = [](connectorchild_t *) { return MM7_PROTOCOL_MM7; };
    mime_connector_hooks.subprotocol = [](connectorchild_t *) { return 0; };
    mime_connector_hooks.charcode = [](connectorchild_t *) { return 0; };
    mime_connector_hooks.flags = [](connectorchild_t *) { return 0; };
}

void BM_Mm7SubmitReq30K(benchmark::State &state) {
    qsp_init_options();
    hooks();
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_ID, "12345");
    mms_t *mms = mms_create();
    mms->qe = qe;
    // mms_encodesoap is handed the entry alone, so this link is its way to the parts.
    qe->mms = mms;
    mms->body->parts = pbuf_create(4, 4, mimemail_freepart_void);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v,
                "<smil><body><par><img src=\"a.jpg\"/><text src=\"t.txt\"/></par></body></smil>");
    pbuf_append(mms->body->parts,
                mimepart_create("application/smil", "s", "s.smil", nullptr, nullptr, &v, nullptr));
    // Cutting the full length off the head empties v for the next part; otherwise the text part
    // would start with the SMIL.
    vbuf_truncatehead(&v, vbuf_length(&v));
    vbuf_append(&v, std::string(2000, 't').c_str());
    pbuf_append(mms->body->parts,
                mimepart_create("text/plain", "t", "t.txt", nullptr, nullptr, &v, nullptr));
    vbuf_truncatehead(&v, vbuf_length(&v));
    // 28000 image bytes, 2000 of text and the short SMIL make up the 30 KB, counted before base64,
    // which turns the image into 37336 characters.
    std::string img(28000, '\0');
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>(i * 131);
    // Appended with a length because the pattern holds zero bytes, one at every multiple of 256,
    // starting with the first.
    vbuf_append2(&v, img.data(), static_cast<int>(img.size()));
    pbuf_append(mms->body->parts,
                mimepart_create("image/jpeg", "a", "a.jpg", nullptr, nullptr, &v, nullptr));
    vbuf_freeptr(&v);
    auto *cc = reinterpret_cast<connectorchild_t *>(cc_token);
    for (auto _ : state) {
        vbuf_t h, b;
        vbuf_init0(&h);
        vbuf_init0(&b);
        mms_encodesoap(cc, &h, &b, qe, "subject", "4917", "4917012345");
        benchmark::DoNotOptimize(vbuf_length(&b));
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
    }
    qe_free0(qe);
}
BENCHMARK(BM_Mm7SubmitReq30K);

void BM_Mm7Read2K(benchmark::State &state) {
    qsp_init_options();
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope "
        "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\n <env:Header>\n  "
        "<mm7:TransactionID "
        "xmlns:mm7=\"x\" env:mustUnderstand=\"1\">4711</mm7:TransactionID>\n </env:Header>\n "
        "<env:Body>\n"
        "  <SubmitReq xmlns=\"x\">\n   <MM7Version>5.3.0</MM7Version>\n   <SenderIdentification>\n"
        "    <VASPID>vasp</VASPID>\n    <SenderAddress>\n     <Number>4917</Number>\n    "
        "</SenderAddress>\n"
        "   </SenderIdentification>\n   <Recipients>\n    <To>\n";
    // Thirty recipients, 491701234000 to 491701234029, add 35 bytes each, 1050 in all, and make
    // the reader go through a repeated element.
    for (int i = 0; i < 30; ++i)
        doc += "     <Number>49170123" + std::to_string(4000 + i) + "</Number>\n";
    doc +=
        "    </To>\n   </Recipients>\n   <TimeStamp>2026-01-01T00:00:00Z</TimeStamp>\n"
        "   <ExpiryDate>P1DT1H</ExpiryDate>\n   <DeliveryReport>false</DeliveryReport>\n"
        "   <Priority>high</Priority>\n   <Subject>a subject line of some length</Subject>\n"
        "   <Content href=\"cid:mmsbody\"/>\n  </SubmitReq>\n </env:Body>\n</env:Envelope>\n";
    state.counters["bytes"] = static_cast<double>(doc.size());
    for (auto _ : state) {
        // Zeroed for each round, so nothing found in one document is carried into the next. The
        // caller supplies the entry to be filled.
        parseinfo_t info = {};
        info.qe = qe_create();
        mms_parse_xml(doc.data(), static_cast<int>(doc.size()), &info);
        // info.mms and info.qe are still read after this call, so the cleanup must leave both
        // pointers in place for the two releases that follow.
        parseinfo_cleanup(&info);
        mms_destroy(info.mms);
        qe_free0(info.qe);
    }
}
BENCHMARK(BM_Mm7Read2K);

void BM_XmlParseDate(benchmark::State &state) {
    for (auto _ : state) {
        // Cleared each time so that every parse starts from the same state. The input has a zone
        // offset, so that branch of the format is included: 10:00 at +01:00 is 09:00 UTC.
        struct tm tm = {};
        int relative = 0;
        benchmark::DoNotOptimize(xml_parse_date("2026-03-03T10:00:00+01:00", &tm, &relative));
    }
}
BENCHMARK(BM_XmlParseDate);

}  // namespace
