// Least form of the gentle close of one instance until the refresh pause and shutdown land.
#include "core/connector_connect.h"
#include "core/connectors.h"

extern "C" void connector_gentleclose(connectorchild_t *cc) {
    if (cc == nullptr) return;
    if (cc_getreaderstate(cc) != ZUVTHREADSTATE_DEAD) {
        cc_setflags(cc, CC_END_READER);
        cc_closereader(cc);
    }
    connector_disconnect(cc);
}
