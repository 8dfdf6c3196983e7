/*
 * Looks up a message's protocol identifier and delivery-report request in the options, keeping no
 * state of its own.
 */
#include "core/send.h"

#include "core/connector.h"

extern "C" {

int connector_getprotocolid(connector_t *connector, QE *qe, int defvalue) {
    return connector_fqeoption_getint(connector, qe, QSP_KW_PROTOCOLID, defvalue);
}

int connector_dlrvalue(connectorchild_t *, QE *qe, const char *, const char *) {
    return qe_option_getint(qe, QSP_KW_DLR, 0);
}

}  // extern "C"
