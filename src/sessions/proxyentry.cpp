// proxyentry: see proxyentry.h.
#include "sessions/proxyentry.h"

extern "C" {

void proxyentryinfo_free(void *entryinfo) {
    (void)entryinfo;
}

}  // extern "C"
