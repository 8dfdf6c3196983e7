// url: the parsed form of every address the gateway is configured with
// ("http://user:pw@host:port/path", "mysql://...", "host:port", and
// "|alt1|alt2|RR" lists of alternative endpoints).
//
// Only parsing and release live here so far; running operations against the
// alternatives (url_perform and the circuit breaker) joins this module with
// the HTTP layer.
#pragma once

#include <ctime>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

enum url_circuit_state_t { URL_CIRCUIT_CLOSED = 0, URL_CIRCUIT_OPEN = 1 };

constexpr int URL_FLAG_ROUND_ROBIN = 1;

struct url_t {
    url_circuit_state_t circuit_state;
    int ssl;      // 1 for "https://"
    vbuf_t url;   // the address after the scheme, alternatives included
    vbuf_t host;  // without brackets for an IPv6 literal
    vbuf_t port;  // text; scheme default or empty
    vbuf_t path;  // from the first "/" after host and port; "/" when none
    vbuf_t username;
    vbuf_t password;
    int flags;             // URL_FLAG_ROUND_ROBIN
    int next_alternative;  // index tried first
    pbuf_t *alternatives;  // of url_t, owned; null when there are none
    mutex_t *lock;         // guards the breaker fields
    int blocked_for;       // current pause in seconds
    time_t blocked_until;  // end of the current pause (monotonic seconds)
};

// A new url_t for an address, or null for a null address or an invalid one
// (an IPv6 literal not followed by ":" and a port).
url_t *url_create(const char *address);
void url_free(url_t *url);
void url_free_ptr(url_t **purl);
// Release function of the configuration's URL holders (pbuf_func_free_t).
void url_free_void(void *url);

}  // extern "C"
