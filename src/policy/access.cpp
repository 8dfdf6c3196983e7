// access: least forms of the policy calls (see accesstype.h).
#include "policy/accesstype.h"

extern "C" {

policy_overrides_t policy_overrides = {};

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    if (policy_overrides.checkcredit != nullptr)
        return policy_overrides.checkcredit(cc, npdus, column);
    return 0;
}

int security_docheck(connectorchild_t *cc, const char *address, int usertype) {
    if (policy_overrides.docheck != nullptr) return policy_overrides.docheck(cc, address, usertype);
    return 1;
}

int au_validate_source(accessuser_t *au, vbuf_t *sourceaddr) {
    if (policy_overrides.validate_source != nullptr)
        return policy_overrides.validate_source(au, sourceaddr);
    return 0;
}

int sublist_exec(const sublist_t *list, const char *text, vbuf_t *out) {
    if (list == nullptr) return 0;
    if (policy_overrides.sublist != nullptr) return policy_overrides.sublist(list, text, out);
    return 0;
}

int mapping_apply(const mapping_t *mapping, int direction, const vbuf_t *in, vbuf_t *out) {
    if (mapping == nullptr) return -1;
    if (policy_overrides.mapping != nullptr)
        return policy_overrides.mapping(mapping, direction, in, out);
    return -1;
}

// No transform exists yet: an error keeps every address as it is.
constexpr int MASQ_NOT_AVAILABLE = 1;

int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
    if (policy_overrides.masq != nullptr) return policy_overrides.masq(key, in, inlen, out, outlen);
    return MASQ_NOT_AVAILABLE;
}

int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
    if (policy_overrides.demasq != nullptr)
        return policy_overrides.demasq(key, in, inlen, out, outlen);
    return MASQ_NOT_AVAILABLE;
}

}  // extern "C"
