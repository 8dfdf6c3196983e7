// proxyentry: what a proxy session keeps with each queue entry it routed.
//
// Only the release entry exists so far: a queue entry releases its
// `entryinfo` through proxyentryinfo_free. The proxy sessions fill in the
// record.
#pragma once

extern "C" {

// Releases a proxy's per-entry information; a missing one is ignored.
// Releases nothing yet: no proxy creates one so far.
void proxyentryinfo_free(void *entryinfo);

}  // extern "C"
