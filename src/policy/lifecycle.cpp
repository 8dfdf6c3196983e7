// lifecycle: least form of what start-up, refresh and shutdown ask of users.
#include "policy/access.h"
#include "policy/loginguard.h"

extern "C" {

void user_ops_init(dynconf3_t *dc3) {
    loginguard_configure(dc3);
}
void user_ops_reload(void) {}
void user_ops_flush(int) {}
void user_ops_shutdown(void) {}

}  // extern "C"
