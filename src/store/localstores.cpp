// localstores: least form of the local stores not built yet.
#include "store/localstores.h"

extern "C" {

void sat_db_setbackend(backend_t) {}
int satpool_createall(dynconf3_t *, int) {
    return 0;
}
int sat_db_loadall(void) {
    return 0;
}
void satpools_expire(void) {}
void satpools_shutdown(void) {}
void satpools_free(void) {}
int sat_export(FILE *) {
    return 0;
}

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
