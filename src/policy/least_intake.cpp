// Least form of flood protection, charging, receive throttles and user
// lookup by name until the policy rules land (the session release is the
// users module's): nothing floods, nothing is
// charged or waited for, and no user is found (a test may stand in through
// policy_overrides).
#include "policy/accesstype.h"

extern "C" {

int flood_isok(connectorchild_t *cc, QE *qe, time_t now) {
    return policy_overrides.flood != nullptr ? policy_overrides.flood(cc, qe, now) : 0;
}

void access_charge(connectorchild_t *cc) {
    if (policy_overrides.charge != nullptr) policy_overrides.charge(cc);
}

void throttle_control_cc(connectorchild_t *) {}

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name) {
    return policy_overrides.getau != nullptr ? policy_overrides.getau(cc, name) : nullptr;
}

}  // extern "C"
