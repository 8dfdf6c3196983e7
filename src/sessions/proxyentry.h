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

struct connectorchild_t;
// A failed proxy session answers its client's pending logout instead of
// closing; 0 outside a proxy pairing. Least form: 0 (no proxy sessions yet).
int proxy_disconnect_me(connectorchild_t *cc);

}  // extern "C"
