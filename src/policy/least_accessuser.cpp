// Least form of the user release and the receive throttle until the user
// tables and throttles are built: a logout only counts the session down and
// nothing is throttled.
#include "foundation/lock.h"
#include "policy/accesstype.h"

extern "C" void accessuser_release(connectorchild_t *, accessuser_t *au) {
    if (au == nullptr) return;
    mutex_lock(au->lock);
    if (au->sessions > 0) au->sessions--;
    mutex_unlock(au->lock);
}

extern "C" void throttle_control_cc(connectorchild_t *) {}
