// Least form of attaching and detaching a logged-in user until the per-user
// sessions land: the user and its name on the instance, nothing counted per
// address.
#include <cstdlib>
#include <cstring>

#include "core/connector.h"
#include "policy/accesstype.h"

extern "C" {

void connector_set_username_locked(connectorchild_t *cc, const char *name) {
    if (cc == nullptr) return;
    free(cc->username);
    cc->username = name != nullptr ? strdup(name) : nullptr;
}

void connector_set_au(connectorchild_t *cc, void *p) {
    auto *au = static_cast<accessuser_t *>(p);
    if (cc == nullptr) return;
    mutex_lock(cc->userlock);
    cc->au = au;
    connector_set_username_locked(cc, au != nullptr ? au->user : nullptr);
    mutex_unlock(cc->userlock);
}

void connector_logout(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->userlock);
    auto *au = static_cast<accessuser_t *>(cc->au);
    cc->au = nullptr;
    connector_set_username_locked(cc, nullptr);
    mutex_unlock(cc->userlock);
    // Released outside userlock: the holder's lock comes after it.
    accessuser_release(cc, au);
}

}  // extern "C"
