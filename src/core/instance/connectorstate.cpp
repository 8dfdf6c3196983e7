// connectorstate: a connector's state kept across restarts (so far its
// FORCED_CLOSE bit), saved and read through the connector-state store.
#include "core/connector/connector.h"
#include "core/instance/connectors.h"
#include "store/connstate.h"

extern "C" {

void connectorstate_from_connector(connectorstate_t *state, connector_t *connector) {
    if (state == nullptr) return;
    // Cleared first because connectorstate_save passes in a struct it has not initialised, so the
    // one bit set below is the whole record.
    state->flags = 0;
    if ((connector_getflags(connector, 1) & CONNECTOR_F1_FORCED_CLOSE) != 0)
        state->flags |= CONNSTATE_FORCED_CLOSE;
}

void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state) {
    if (connector == nullptr || state == nullptr) return;
    // A record without the bit leaves the connector as it is, so loading can close a connector but
    // not reopen one.
    if ((state->flags & CONNSTATE_FORCED_CLOSE) != 0)
        connector_setflags(connector, 1, CONNECTOR_F1_FORCED_CLOSE);
}

int connectorstate_save(connector_t *connector) {
    if (connector == nullptr) return 0;
    connectorstate_t state;
    connectorstate_from_connector(&state, connector);
    return connectorstate_save_state(connector->name, &state);
}

void connectorstate_load(connector_t *connector) {
    if (connector == nullptr) return;
    connectorstate_t state;
    // On a result other than 1 the local state is not read, as nothing has initialised it here,
    // and the connector keeps its flags.
    if (connectorstate_load_state(connector->name, &state) == 1)
        connectorstate_modify_connector(connector, &state);
}

}  // extern "C"
