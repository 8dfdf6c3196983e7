// Fuzz target: stored window records of the named throttles, decoded for a
// ring size taken from the first byte, as a check and the trim read them.
#include <cstddef>
#include <cstdint>

#include "policy/throttling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int limit = data[0] + 1;  // 1..256
    throttling_record_t rec;
    if (throttling_record_decode(data + 1, size - 1, limit, &rec) == 0 && rec.nstamps > limit)
        __builtin_trap();
    return 0;
}
