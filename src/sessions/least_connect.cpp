// Least forms the disconnect and the failure handling call until delivery
// reports and proxy sessions land.
#include "sessions/dlr.h"
#include "sessions/proxyentry.h"

extern "C" void dlr_clear_unmatched(connectorchild_t * /*cc*/) {}

extern "C" int proxy_disconnect_me(connectorchild_t * /*cc*/) {
    return 0;
}
