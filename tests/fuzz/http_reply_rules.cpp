// Fuzz target: a provider's reply as the outgoing HTTP connector reads it,
// then judged by the rule of every variant, single and batch. The syniverse
// fields never outgrow the body, and a rule answers only 0 or -1.
#include <cstdlib>

#include "http/http.h"
#include "http/httpformats.h"
#include "http_fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HTTP_FUZZ_MAX) return 0;
    http_fuzz_feed feed(data, size);
    deadline_t dl;
    deadline_init(10, &dl);
    http_response_t *r = http_read_reqresponse(nullptr, feed.fd(), &dl, nullptr);
    if (!r) abort();
    if (r->status < 0) {
        http_response_destroy(r);
        return 0;
    }
    const int variants[] = {SUBPROTOCOL_DEFAULT, SUBPROTOCOL_MOBILEWAY,     SUBPROTOCOL_SWAPCOM,
                            SUBPROTOCOL_DYNAMIC, SUBPROTOCOL_SYNIVERSE_HLR, SUBPROTOCOL_TYNTEC_HLR,
                            SUBPROTOCOL_JSON};
    const int status = r->status;
    for (int batch = 0; batch < 2; batch++)
        for (int v : variants) {
            r->status = status;
            const int rc = http_apply_reply_rule(v, batch, "(fuzz,0)", r);
            if (rc != 0 && rc != -1) abort();
            const int len = vbuf_length(&r->data);
            for (const vbuf_t *f : {&r->id, &r->hlrstatus, &r->msc, &r->mcc, &r->mnc})
                if (vbuf_length(f) > len) abort();
        }
    http_response_destroy(r);
    return 0;
}
