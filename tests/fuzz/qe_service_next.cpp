// Fuzz target: bytes as the answer of a storage service's "/qe/next", read
// into a fetched entry. Whatever the answer, an entry comes back only with
// an id and marked as fetched for the connector asked for.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/qestore_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::once_flag once;
    std::call_once(once, [] { qsp_init_options(); });
    if (size > (1 << 20)) return 0;
    QE *qe = qe_service_entry_from_answer(reinterpret_cast<const char *>(data),
                                          static_cast<int>(size), "out");
    if (qe == nullptr) return 0;
    if (qe_id_s(qe)[0] == '\0' || (qe->flags & QE_FLAG_FETCHED) == 0 ||
        qe->fetched_for == nullptr || strcmp(qe->fetched_for, "out") != 0)
        abort();
    qe_free0(qe);
    return 0;
}
