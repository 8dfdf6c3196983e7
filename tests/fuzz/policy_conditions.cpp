// Fuzz target: condition lines (routing entries, CHARGES rows): parsed, then
// matched against one fixed message, and released.
#include <cstddef>
#include <cstdint>
#include <string>

#include "message/qe.h"
#include "message/qsp.h"
#include "policy/conditions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static QE *qe = [] {
        qsp_init_options();
        QE *m = qe_create();
        qe_option_add(m, QSP_KW_DESTADDR, "46701234");
        qe_option_add(m, QSP_KW_SOURCEADDR, "4611");
        qe_option_addint(m, QSP_KW_MSGTYPE, 1);
        qe_option_add(m, QSP_KW_SMPPOPTION, "0x1400:abc");
        qe_option_add_custom(m, "campaign", 8, "x", 1);
        return m;
    }();
    std::string line(reinterpret_cast<const char *>(data), size > 4096 ? 4096 : size);
    pbuf_t *c = conditions_parse(line.c_str());
    if (c != nullptr) conditions_match(c, qe);
    conditions_free(c);
    return 0;
}
