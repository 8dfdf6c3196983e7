// failure: see failure.h.
#include "sessions/failure.h"

extern "C" int failure_blocked(const char *) {
    return 0;
}
