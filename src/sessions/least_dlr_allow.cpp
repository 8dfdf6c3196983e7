// Least form of the report store's admission until the report records land:
// a new record is always allowed.
#include "sessions/dlr.h"

extern "C" int dlr_allow_new(void) {
    return 1;
}
