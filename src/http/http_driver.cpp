// http_driver: the protocol driver of HTTP connectors: incoming sessions are
// served by the API server (server.h).
#include "core/connload.h"
#include "core/connector.h"
#include "http/server.h"

extern "C" {

int http_install(connector_settings_t *draft) {
    if (draft == nullptr) return -1;
    // Outgoing HTTP connectors have a loop of their own to come; the
    // server loop would find no accepted connection and return at once.
    if (draft->type == CONNECTOR_TYPE_INCOMING) draft->hooks.func_serve = http_server;
    return 0;
}

void http_register(void) {
    connector_driver_register(CONNPROTO_HTTP, http_install);
}

}  // extern "C"
