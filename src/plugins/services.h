// services: named HTTP services (SERVICE sections). Each service has a URL,
// possibly with alternatives behind circuit breakers, and a pool of HTTP
// client handles, so that several threads call it at once. Callers are the
// credit service of a database profile and the service-backed queue store.
//
// A call succeeds only on a 2xx answer: a redirect is not followed and is
// reported like any other failing status, since a stored entry or a credit
// update counted as done on a 3xx would be lost. "https://" addresses are
// requested over TLS with the peer's chain and host name verified. Answer
// bodies are capped (service_timing.max_body): more ends the transfer with
// libcurl's write error.
//
// Every request and its outcome go to the service's own log
// ("service.<name>"), with passwords masked.
//
// Lock order: services_lock alone; a service's lock alone (the pool and the
// URL reference have their own locks, taken on their own).
#pragma once

#include "foundation/lock.h"
#include "foundation/pool.h"
#include "foundation/threadtype.h"
#include "foundation/vbuftype.h"

struct dynconf3_t;
struct connectorchild_t;

extern "C" {

constexpr int SERVICE_STATE_STOPPED = 0x40;

struct service_t {
    mutex_t *lock;         // guards state
    thread_state_t state;  // SERVICE_STATE_STOPPED once stopped
    refcounter_t *url;     // url_t; a call holds a reference throughout
    vbuf_t name;           // the section name
    pool_t *instances;     // of service_instance_t, up to INSTANCES
};

// One HTTP client handle; used by one call at a time.
struct service_instance_t {
    service_t *service;
    void *handle;          // CURL *
    void *headers;         // struct curl_slist *: "Content-Type: application/json"
    vbuf_t respbuf;        // the body when the caller gave no buffer
    vbuf_t *target;        // where the body of the current call goes
    int overflow;          // the current body passed the cap
    connectorchild_t *cc;  // the instance the current call is for, or null
};

// Time-outs and limits, fixed in the daemon; tests shorten them. Read when a
// handle is made.
struct service_timing_t {
    long connect_ms;      // 3000
    long total_ms;        // 10000
    long max_body;        // 16 MiB
    const char *ca_file;  // trusted CAs for https; null: the system's store
};
extern service_timing_t service_timing;

constexpr long SERVICE_CONNECT_TIMEOUT_MS = 3000;
constexpr long SERVICE_TOTAL_TIMEOUT_MS = 10000;
constexpr long SERVICE_MAX_BODY = 16L * 1024 * 1024;

// Creates the empty service list and lets database profiles find their
// credit service.
void services_init(void);
// Every SERVICE section: a new service, or a known one takes the new URL
// and pool size. 0.
int services_create_all(dynconf3_t *dc3);
// The service of that name, or null.
service_t *service_find(const char *name);
// One call: 0 for a 2xx answer, a positive libcurl code (7 could not
// connect, 28 timed out or no address tried, 42 aborted, 23 body over the
// cap), or the negated HTTP status for any other status. action starts with
// "/"; url_args (may be null) follows it unchanged; postdata (may be null)
// makes it a POST with that body, else a GET; respbuf (may be null)
// receives the body, cleared first. cc (may be null): the call is aborted
// when that instance is told to terminate or its connector is removed.
int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *url_args, const vbuf_t *postdata, vbuf_t *respbuf);
// As service_perform; *reached (may be null) becomes 1 when a request went
// out to an address of the service, whatever followed, else 0.
int service_perform2(service_t *service, connectorchild_t *cc, const char *action,
                     const char *url_args, const vbuf_t *postdata, vbuf_t *respbuf, int *reached);
// Shutdown: every pool to 0, idle handles destroyed; calls after this get 28.
void services_stop_all(void);
// Frees every service.
void services_cleanup(void);

}  // extern "C"

// Exact log texts.
namespace service_msg {
constexpr const char *REGISTER = "%s: register service `%s' for url `%s' with %d instance%s\n";
constexpr const char *BAD_URL = "%s: service `%s' has an URL that can not be parsed: `%s'\n";
constexpr const char *ROUNDTRIP =
    "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n";
constexpr const char *STOP = "%s: stop service `%s'\n";
constexpr const char *ALL_STOPPED = "%s: all services are now stopped\n";
}  // namespace service_msg
