// Fuzz target: MMS PDUs as handsets and relays post them: decoded into a
// queue entry, the body read into parts, the model rebuilt from the entry
// and the entry written back as a PDU, which must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qspoption.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qsp_init_options();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QE *qe = qe_create();
    int status = 0;
    vbuf_t text;
    vbuf_init0(&text);
    mms_t *mms =
        mms_decode(qe, data, static_cast<int>(size > 65536 ? 65536 : size), &status, &text);
    if (mms != nullptr) {
        mms_parse_binarybody(mms);
        mms_destroy(mms);
        mms_createfromqe(qe);
        vbuf_t out, src, dst;
        vbuf_init0(&out);
        vbuf_init0(&src);
        vbuf_init0(&dst);
        vbuf_append(&src, "+491");
        vbuf_append(&dst, "+492");
        mms_encode(&out, nullptr, qe, nullptr, &src, &dst);
        mms_t *again = mms_decode(nullptr, vbuf_tostring(&out), vbuf_length(&out), &status, &text);
        mms_destroy(again);
        vbuf_freeptr(&out);
        vbuf_freeptr(&src);
        vbuf_freeptr(&dst);
    }
    vbuf_freeptr(&text);
    qe_free0(qe);
    return 0;
}
