// routing: least form of routing lists, concatenation routing, failure rules
// and the delivery-report service.
#include "sessions/routing.h"

extern "C" {

int routelist_init(dynconf3_t *, int) {
    return 0;
}
void routelist_refresh(dynconf3_t *) {}
void routelist_shutdown(void) {}
void cmr_expire(void) {}
void cmr_destroy(void) {}
int failure_init(dynconf3_t *) {
    return 0;
}
void dlr_db_setbackend(backend_t) {}
int dlr_init(void) {
    return 0;
}
int dlr_import(int) {
    return 0;
}
void dlr_refresh(dynconf3_t *) {}
void dlr_checkexpire(void) {}
void dlr_db_cleanup(void) {}
void dlr_shutdown(void) {}
int dlr_export(FILE *) {
    return 0;
}

}  // extern "C"
