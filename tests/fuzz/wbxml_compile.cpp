// Fuzz target: push XML as a PAP client sends it, read and compiled to a WSP
// Push PDU. Beyond the sanitizers it checks that every PDU the compiler
// writes decodes again with its transaction id, and that a refusal writes
// nothing.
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
    vbuf_append2(&in, data, static_cast<int>(size > 70000 ? 70000 : size));
    wsp_t *wsp = wsp_parsexml(&in);
    vbuf_freeptr(&in);
    if (wsp == nullptr) return 0;
    vbuf_append(&wsp->provisioning_pin, "1234");
    wsp->transactionid = 0x5A;
    vbuf_t out;
    vbuf_init0(&out);
    if (wsp_compile(wsp, &out) == 0) {
        wsp_t *back = wsp_parse(&out);
        check(back != nullptr);
        check(back->transactionid == 0x5A);
        wsp_free(back);
    } else {
        check(vbuf_length(&out) == 0);
    }
    vbuf_freeptr(&out);
    wsp_free(wsp);
    return 0;
}
