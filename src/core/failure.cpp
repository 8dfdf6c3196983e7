// failure: see failure.h.
#include "core/failure.h"

extern "C" int failure_blocked(const char *) {
    return 0;
}
