// backend: which back end a local store uses (BACKEND_QE, BACKEND_DLR, ...
// falling back to BACKEND, then to the store's default).
#pragma once

#include "config/dynconf.h"

// Kind of a local store's back end.
enum backend_t : int {
    BACKEND_NONE = 0,  // selection failed
    BACKEND_MYSQL = 1,
    BACKEND_FILE = 2,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5,
};

// The back end a store's key (else BACKEND, else the default) selects. A DB
// profile name is refused when dbprofilep is given; a SERVICE section is
// accepted (and stored in *servicep) when servicep is given. Failures are
// reported with pipelog and give BACKEND_NONE.
backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           conf_section_t **dbprofilep, conf_section_t **servicep);
// Selects a store's back end and applies it: set_backend(kind), or
// use_service(section) for a SERVICE; 0, or -1 (reported) when nothing fits.
int vorn_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                     int (*use_service)(conf_section_t *service),
                     void (*set_backend)(backend_t kind));
