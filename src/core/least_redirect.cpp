// Least form of connector_follow_redirect until the routing decision lands: REDIRECT only.
#include "core/connector.h"
#include "core/intake.h"

extern "C" connector_t *connector_follow_redirect(connectorchild_t *, connector_t *out, QE *) {
    if (out == nullptr) return nullptr;
    connector_settings_ref cs(out);
    if (!cs || cs->redirect == nullptr || *cs->redirect == '\0') return out;
    connector_t *r = connector_getbyname(cs->redirect);
    return r != nullptr ? r : out;
}
