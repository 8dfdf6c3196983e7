// lifecycle: least form of what start-up, refresh and shutdown ask of users
// and throttles.
#include "policy/access.h"

extern "C" {

void user_ops_init(dynconf3_t *) {}
void user_ops_reload(void) {}
void user_ops_flush(int) {}
void user_ops_shutdown(void) {}
int throttling_init(dynconf3_t *) {
    return 0;
}
void throttling_trim(void) {}

}  // extern "C"
