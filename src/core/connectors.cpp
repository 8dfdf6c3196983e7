// connectors: least form of the connector core's whole-set operations.
#include "core/connectors.h"

extern "C" {

void connector_gentlecloseall(int, void *) {}
// Reports success with nothing paused; *children is set to null so that the caller has a defined
// value to hand on to connector_unlockall.
int connector_lockall(void *, pbuf_t **children) {
    if (children) *children = nullptr;
    return 0;
}
void connector_unlockall(void *, pbuf_t *children) {
    pbuf_free(children);
}
void connector_shutdown(void) {}
void connectors_clear(void) {}
void connector_checkexpire(void) {}
int connector_verifyall(void) {
    return 0;
}
void connector_foreach_threadinfo(void (*)(const connector_threadinfo_t *, void *), void *) {}

// The result is a string literal, so the caller must neither free nor modify it.
const char *connector_instance_name(void *) {
    return "";
}

int connectorstate_init(backend_t) {
    return 0;
}
void connectorstate_shutdown(void) {}



}  // extern "C"
