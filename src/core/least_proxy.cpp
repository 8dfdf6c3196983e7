// Least form of proxy pairing until proxy sessions land: no session is
// paired, so every message takes the routing decision.
#include "core/proxy.h"

extern "C" {

connector_t *proxy_nextroutingtarget(connectorchild_t *, QE *, int *instance, int) {
    if (instance != nullptr) *instance = -1;
    return nullptr;
}

}  // extern "C"
