// Least form of the receive throttle until throttles are built: nothing is
// throttled.
#include "policy/accesstype.h"

extern "C" void throttle_control_cc(connectorchild_t *) {}
