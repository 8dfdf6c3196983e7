// access: the overrides table and the least forms of the policy calls still
// to come (credits, valid sources; see accesstype.h).
#include "policy/accesstype.h"

extern "C" {

policy_overrides_t policy_overrides = {};

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    if (policy_overrides.checkcredit != nullptr)
        return policy_overrides.checkcredit(cc, npdus, column);
    return 0;
}

int au_validate_source(accessuser_t *au, vbuf_t *sourceaddr) {
    if (policy_overrides.validate_source != nullptr)
        return policy_overrides.validate_source(au, sourceaddr);
    return 0;
}

}  // extern "C"
