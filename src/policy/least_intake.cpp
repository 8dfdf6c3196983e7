// Least form of charging and user lookup by name until the policy rules
// land: nothing is charged and no user is found (a test may stand in
// through policy_overrides).
#include "policy/accesstype.h"

extern "C" {

void access_charge(connectorchild_t *cc) {
    if (policy_overrides.charge != nullptr) policy_overrides.charge(cc);
}

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name) {
    return policy_overrides.getau != nullptr ? policy_overrides.getau(cc, name) : nullptr;
}

}  // extern "C"
