// qestore: the queue-entry store, where every queued message outlives a
// restart.
//
// Least form: the calls start-up, the main loop and shutdown make; no entry
// is stored yet. Each does nothing and reports success, except that naming a
// SERVICE section as the queue store is refused.
#pragma once

#include "daemon/vornd.h"

struct conf_section_t;

extern "C" {

void qe_db_setbackend(backend_t kind);
// Remembers the queue service; none exists in this build: logged, -1.
int qe_db_use_service(conf_section_t *service);
int qe_db_init(void);
void qe_db_shutdown(void);
int qe_db_loadall(void);
// The store's own clean-up (main loop's expiry pass).
void qe_db_cleanup(void);
int qe_export(FILE *fp);

}  // extern "C"
