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

// Couples a newly accepted client session to partner instances: 1 coupled,
// 0 no partner (the state machine then ends the session).
int connector_getproxyinstance(connectorchild_t *cc);
// Sends a state-machine event (a csm_event_t) to every counterpart.
void proxy_wakeup_all(connectorchild_t *cc, int event);

}  // extern "C"
