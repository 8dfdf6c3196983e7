// Fuzz target: whole WSP Push PDUs with their WBXML document, as a handset or
// a test reads what the gateway sends. Beyond the sanitizers it checks that
// a document the decoder accepts prints as XML and, compiled again, gives a
// PDU the decoder accepts as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "message/wbxml.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    wsp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vbuf_t in;
    vbuf_init0(&in);
    vbuf_append2(&in, data, static_cast<int>(size > 65536 ? 65536 : size));
    wsp_t *wsp = wsp_parse(&in);
    vbuf_freeptr(&in);
    if (wsp == nullptr) return 0;
    check(wsp->tree != nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    wsp_dump(wsp, &out);
    check(vbuf_length(&out) > 0);
    vbuf_truncatehead(&out, vbuf_length(&out));
    vbuf_append(&wsp->provisioning_pin, "1234");
    if (wsp_compile(wsp, &out) == 0) {
        wsp_t *again = wsp_parse(&out);
        check(again != nullptr);
        wsp_free(again);
    } else {
        check(vbuf_length(&out) == 0);
    }
    vbuf_freeptr(&out);
    wsp_free(wsp);
    return 0;
}
