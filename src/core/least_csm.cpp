// Least form of the connection state machine's event entry: no instance
// runs a machine yet, so every event is left to the caller's wake-up.
#include "core/csm.h"

extern "C" int csm_handle_event(csm_t *csm, csm_event_t, void *) {
    return csm == nullptr ? 0 : 1;
}
