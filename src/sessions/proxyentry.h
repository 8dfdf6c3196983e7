// proxyentry: what a proxy session keeps with each queue entry it routed.
//
// A queue entry releases its `entryinfo` (a proxyentryinfo_t of the
// coupling, core/client/proxy.h) through proxyentryinfo_free.
#pragma once

#include "core/client/proxy.h"

extern "C" {

// Releases a proxy's per-entry information; a missing one is ignored.
void proxyentryinfo_free(void *entryinfo);

}  // extern "C"
