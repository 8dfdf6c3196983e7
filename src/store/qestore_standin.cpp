// qestore: least form of the queue-entry store.
#include <cstdio>

#include "foundation/log.h"
#include "store/qestore.h"

extern "C" {

// Backs the store's entry points with no storage: init, load and export simply return 0, while
// choosing a service section logs a critical message and returns -1.
void qe_db_setbackend(backend_t) {}
int qe_db_use_service(conf_section_t *) {
    xlog(XLOG_CRITICAL, "%s: a SERVICE section as queue store is not available in this build\n",
         __func__);
    return -1;
}
int qe_db_init(void) {
    return 0;
}
void qe_db_shutdown(void) {}
int qe_db_loadall(void) {
    return 0;
}
void qe_db_cleanup(void) {}
int qe_export(FILE *) {
    return 0;
}

}  // extern "C"
