// routing: least form of routing lists, concatenation routing and failure
// rules.
#include "core/routing.h"

extern "C" {

int routelist_init(dynconf3_t *, int) {
    return 0;
}
void routelist_refresh(dynconf3_t *) {}
void routelist_shutdown(void) {}
void cmr_expire(void) {}
void cmr_destroy(void) {}

}  // extern "C"
