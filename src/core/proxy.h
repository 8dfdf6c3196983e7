// proxy: pairing of proxied incoming sessions with outgoing partners, as the
// routing decision asks for it.
#pragma once

struct connector_t;
struct connectorchild_t;
struct QE;

extern "C" {

// The outgoing connector paired with a proxied incoming session (and in
// *instance its instance), or null.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance, int wanted);

}  // extern "C"
