// mms_priv: what the MM7 and PAP writers learn of a sending instance from
// the connector's validity and address rules (mms_hooks.cpp), kept apart
// from the module that reads the section constants.
#pragma once

struct QE;
struct connectorchild_t;

// The entry's validity period capped by the connector, -1 none.
int mms_hook_get_vp(connectorchild_t *cc, QE *qe);
int mms_hook_getaddrton(connectorchild_t *cc, QE *qe, int dest, int out, const char *addr);
// The validity period of a received MMS: its VP option, else none given.
void mms_hook_checkvp(connectorchild_t *cc, QE *qe);
