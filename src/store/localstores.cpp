// localstores: least form of the local stores not built yet.
#include "store/localstores.h"

extern "C" {

void kwsession_db_setbackend(backend_t) {}
int kwsessions_load(void) {
    return 0;
}
void kwsessions_expire(void) {}
void kwsession_db_cleanup(void) {}
void kwsessions_shutdown(void) {}
int kwsession_export(FILE *) {
    return 0;
}

void kwstore_db_setbackend(backend_t) {}
int kwstore_init(void) {
    return 0;
}
void kwstore_db_expire(void) {}
void kwstore_refresh(dynconf3_t *) {}
void kwstore_shutdown(void) {}

int persist_load(void) {
    return 0;
}
void persist_cleanup(void) {}
int persist_importxml(void) {
    return 0;
}

int dirinfo_init(void) {
    return 0;
}
void dirinfo_clear(void) {}

}  // extern "C"
