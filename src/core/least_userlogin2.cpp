// Least form of the API login until impersonation and the login flags
// exist: the plain login plus the credit check (see usersession.h).
#include "core/usersession.h"
#include "policy/accesstype.h"

extern "C" int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                                 const char *impersonated, int, const char *credits_column) {
    if (impersonated != nullptr && *impersonated != '\0') return ACCESS_LOGIN_DENIED;
    int rc = accessuser_login(cc, user, password);
    if (rc == ACCESS_LOGIN_OK) rc = access_checkcredit_for_pdus(cc, 1, credits_column);
    return rc;
}
