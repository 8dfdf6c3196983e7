// satpool: source-address translation of messages (see sat.h). Least form:
// no pool exists yet.
#include "store/sat.h"

extern "C" int sat_restore(connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *) {
    return 0;
}

extern "C" int sat_create(connectorchild_t *, QE *, int, vbuf_t *, vbuf_t *) {
    return 0;
}
