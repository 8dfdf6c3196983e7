// Least form of the logout of a session's user until the per-user sessions land.
#include <cstdlib>

#include "core/connector.h"

extern "C" void connector_logout(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->userlock);
    cc->au = nullptr;
    free(cc->username);
    cc->username = nullptr;
    mutex_unlock(cc->userlock);
}
