// http_driver: the protocol driver of HTTP connectors: incoming sessions are
// served by the API server (server.h), outgoing instances deliver through
// the outgoing connector's loop (httpout.h).
#include "core/load/connload.h"
#include "core/connector/connector.h"
#include "http/hlrlookup.h"
#include "http/httpout.h"
#include "http/server.h"

extern "C" {

int http_install(connector_settings_t *draft) {
    if (draft == nullptr) return -1;
    hlr_init();
    draft->hooks.func_update_retries = http_update_retries;
    if (draft->type == CONNECTOR_TYPE_INCOMING) {
        draft->hooks.func_serve = http_server;
        // Under the connection state machine requests are read through the
        // read hook, one per readable turn.
        draft->hooks.func_readoperation = http_read_request_and_process;
    } else if (draft->type == CONNECTOR_TYPE_OUTGOING) {
        draft->hooks.func_serve = http_serve;
        draft->hooks.func_send = http_send_qepdu;
        draft->hooks.func_readoperation = http_read_data;
    }
    return 0;
}

void http_register(void) {
    connector_driver_register(CONNPROTO_HTTP, http_install);
    // Reports of HLR lookups come back to the requests waiting here.
    connector_services.hlrlookup_reply = hlrlookup_reply_hook;
    // Messages waiting for their keyword batch are still queued.
    connector_services.waiting_count = kq_waiting;
    connector_services.waiting_visit = kq_visit;
    connector_services.waiting_take = kq_take;
}

}  // extern "C"
