// Least form of the coupling the state machine drives until proxy sessions
// land: no session is coupled, so a client that needs partners gets none
// and is closed, and there is nobody to send events to.
#include "sessions/proxyentry.h"

extern "C" int connector_getproxyinstance(connectorchild_t * /*cc*/) {
    return 0;
}

extern "C" void proxy_wakeup_all(connectorchild_t * /*cc*/, int /*event*/) {}
