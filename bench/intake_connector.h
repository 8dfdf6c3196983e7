// intake_connector: a registered connector as the intake benchmarks need
// it: type, optional ROUTE, published settings and a children list, with no
// instance threads.
#pragma once

#include <string>

#include "core/connector/connector.h"
#include "core/instance/connectors.h"

inline connector_t *intake_connector(const std::string &name, int type, const char *route) {
    connector_t *c = connector_create(name.c_str());
    connector_add(c);
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = type;
    d->force_dlr_in = d->force_dlr_out = -1;
    d->default_vp = CONNECTOR_UNSET;
    if (route != nullptr) d->route = vbuf_createbuf(route);
    connector_settings_publish(c);
    connector_reset_flags(c);
    connector_clearflags(c, 1, CONNECTOR_F1_REMOVED);
    mutex_lock(c->childlock);
    if (c->children == nullptr) c->children = pbuf_create(4, 4, PBUF_NOFREE);
    mutex_unlock(c->childlock);
    return c;
}
