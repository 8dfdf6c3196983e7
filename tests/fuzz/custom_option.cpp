// Fuzz target: custom options ("name=value") from clients and plug-ins:
// parsed, printed in every form the printers use, and released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "message/qspoption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int n = size > 4096 ? 4096 : static_cast<int>(size);
    qsp_option_t *o = qsp_option_create_custom_option(data, n);
    if (o == nullptr) return 0;
    vbuf_t vb;
    vbuf_init0(&vb);
    static const int forms[] = {QSP_FLAG_CUSTOM_OPTION,
                                QSP_FLAG_CUSTOM_OPTION | QSP_FLAG_CUSTOM_OPTION_FOR_MIME,
                                QSP_FLAG_HEX, QSP_FLAG_URLENCODED, 0};
    for (int flags : forms) {
        vbuf_truncatehead(&vb, vbuf_length(&vb));
        qsp_option_print(o, &vb, flags);
    }
    vbuf_freeptr(&vb);
    qsp_option_free(o);
    return 0;
}
