// Least form the disconnect and the failure handling call until proxy
// sessions land.
#include "sessions/proxyentry.h"

extern "C" int proxy_disconnect_me(connectorchild_t * /*cc*/) {
    return 0;
}
