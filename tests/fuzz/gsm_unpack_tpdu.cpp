// Fuzz target: received TPDUs as hex text (GSM modems, plug-ins). Beyond the
// sanitizers: an entry the parser gives encodes again as an SMS-SUBMIT that
// parses back, with the same text when there is no header to regenerate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/send/gsm.h"
#include "core/queue/qeutil.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string message(QE *qe) {
    int len = 0;
    const char *p = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
    return p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int n = size > 4096 ? 4096 : static_cast<int>(size);
    QE *qe = gsm_unpack_tpdu(nullptr, reinterpret_cast<const char *>(data), n);
    if (qe == nullptr) return 0;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "00");  // no service-centre address
    gsm_encode_qe(&out, nullptr, qe);
    QE *again = gsm_unpack_tpdu(nullptr, out.ptr, static_cast<int>(out.len));
    check(again != nullptr);
    if (qe->udh == nullptr) check(message(again) == message(qe));
    qe_free(again);
    vbuf_freeptr(&out);
    qe_free(qe);
    return 0;
}
