// proxyentry: see proxyentry.h.
#include "sessions/proxyentry.h"

#include <cstdlib>

extern "C" {

void proxyentryinfo_free(void *entryinfo) {
    free(entryinfo);
}

}  // extern "C"
