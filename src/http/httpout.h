// httpout: the outgoing HTTP connector. Each queued message becomes one
// HTTP request to a provider (or another gateway's HTTP API) in the format
// of the connector's variant (httpformats.h); the provider's reply decides
// between success, a retry and final failure, and a provider's message id
// becomes the message's SMSC id for report matching.
//
// Every instance runs its own loop with its own connection and cookie jar;
// nothing here is shared between instances.
#pragma once

#include "foundation/deadline.h"
#include "http/http.h"

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;
struct QE;
struct cookiejar_t;

// Connector flag bits read here.
constexpr int HTTPOUT_F0_FORCECLOSE = 0x40000;
constexpr int HTTPOUT_F1_USE_RESPONSE = 0x1;

// Installs the hooks of HTTP connectors in a settings draft: the API server
// on incoming ones, the instance loop and the retry rule on outgoing ones.
int http_func_setup(connector_t *connector);
void http_cleanup(void);

void http_serve(connectorthread_t *ct);
void http_update_retries(connectorchild_t *cc, int level, int command, int status);

// Builds and writes the request of one message: 0 written, the refusal code
// of the message, or 13 when the write failed.
int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar);
// Reads one reply into *resp (owned by the caller afterwards) and applies
// the variant's reply rule: its result, or -1 when no reply was read.
// *forceclose is raised when the reply asks to close.
int http_read_response(connectorchild_t *cc, deadline_t *deadline, int *forceclose,
                       http_response_t **resp, cookiejar_t *jar, int batch);
// SCTS, IMSI, MSC, MCC and MNC of the message from the reply's fields.
void http_save_response_fields(QE *qe, const http_response_t *res);

}  // extern "C"

namespace httpout_msg {
constexpr const char *BOUNCING = "%s: %s bouncing\n";
constexpr const char *BAD_DLRADDRESS = "%s: %s DLRADDRESS `%s' of %s is not an HTTP URL\n";
}  // namespace httpout_msg
