// Fuzz target: NOTIFY values of a connector, parsed into a notifier.
#include <cstddef>
#include <cstdint>
#include <string>

#include "message/qsp.h"
#include "policy/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int ready = qsp_init_options();
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size > 4096 ? 4096 : size);
    notifier_free(notifier_parse_from_str(text.c_str()));
    return 0;
}
