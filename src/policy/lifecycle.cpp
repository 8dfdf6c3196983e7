// lifecycle: least form of what start-up, refresh and shutdown ask of users
// and access lists.
#include "policy/access.h"

extern "C" {

void user_ops_init(dynconf3_t *) {}
void user_ops_reload(void) {}
void user_ops_flush(int) {}
void user_ops_shutdown(void) {}
acl_t *acl_load(const char *, int) {
    return nullptr;
}
void acl_destroy(acl_t *) {}
void filterlists_refresh(void) {}

}  // extern "C"
