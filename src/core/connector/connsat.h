// connsat: a connector's source-address translation pools (store/sat.h).
#pragma once

#include "foundation/pbuf.h"

#define CONNSAT_MSG_NO_POOL "%s: %s can't find SAT pool %s\n"

extern "C" {

// The pools named by the vbuf_t texts of names, in order, as an array that
// does not own them; an unknown name is logged and leaves a null item in its
// place. Null for no names.
pbuf_t *connector_findsatpools(const char *connector_name, pbuf_t *names);

}  // extern "C"
