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
#include "foundation/listtype.h"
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
// Shutdown, after the instances ended: the keyword queues and the HLR-lookup
// registry go.
void http_cleanup(void);

void http_serve(connectorthread_t *ct);
void http_update_retries(connectorchild_t *cc, int level, int command, int status);

struct qepdu_t;
// Hooks under the connection state machine: the send hook writes the
// request of the unit's message (the unit is freed; 0 or the refusal code),
// the read hook reads its reply and reports the outcome.
int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu);
int http_read_data(connectorthread_t *ct, deadline_t *deadline);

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

// With profiling on, the time since prof started as "outgoing request",
// " to " and the message's own URL (passwords masked), " for message " and
// its id, " on " and the instance's name; qe may be null (a batch).
struct profiling_t;
void http_profiling_complete(profiling_t *prof, connectorchild_t *cc, QE *qe);

// The HLR answer of a Syniverse reply as a delivery report for the record
// keyed by the reply's id.
void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *res);

// Waits the tests shorten.
struct httpout_timing_t {
    int batch_age_ms;  // 3000: a keyword queue older than this goes out unfilled
};
extern httpout_timing_t httpout_timing;

// Keyword batches: messages of one connector with one keyword wait in a
// queue of their own until MESSAGES_PER_REQUEST of them are there or the
// oldest has waited batch_age_ms; then one instance sends them as one
// request. A queue is served by one instance at a time.
struct message_t;
struct keywordqueue_t;
// Files the message (taken); the queue when it is now full and free (then
// marked in progress), else null.
keywordqueue_t *kq_add(connector_t *connector, message_t *message, int maxsize, long now_ms);
// A free queue of the connector that waited long enough or holds maxsize
// messages (then marked in progress), else null.
keywordqueue_t *kq_extractold(connector_t *connector, int maxsize, long now_ms);
// Moves up to n messages from the front of the queue to list (message_t*).
void kq_extractfirst(keywordqueue_t *q, pbuf_t *list, int n);
// The request for the queue is judged: an emptied queue goes, else it is
// free again.
void kq_release(keywordqueue_t *q);
// Every message of the connector's free queues back to the connector queue
// (the queues go); how many.
int kq_return_all(connectorchild_t *cc);
// Messages waiting in keyword queues (all connectors).
int kq_count(void);
// The connector's messages waiting in keyword queues, as the core's queue
// size, listings and clear see them (connector_services.waiting_*): how
// many; their entries given to fn under the queues' lock; those pred
// selects taken out into out (QE*).
int kq_waiting(connector_t *connector);
void kq_visit(connector_t *connector, void (*fn)(QE *const *qes, int n, void *arg), void *arg);
void kq_take(connector_t *connector, list_compare_func_t pred, const void *arg, pbuf_t *out);
// Batch request id: "-" seconds "-" milliseconds "-" instance "-" counter.
void http_batch_requestid(vbuf_t *out, int instance);

}  // extern "C"

namespace httpout_msg {
constexpr const char *BOUNCING = "%s: %s bouncing\n";
constexpr const char *PROF_REQUEST = "outgoing request";
constexpr const char *PROF_TO = " to ";
constexpr const char *PROF_FOR = " for message ";
constexpr const char *PROF_ON = " on ";
constexpr const char *BAD_DLRADDRESS = "%s: %s DLRADDRESS `%s' of %s is not an HTTP URL\n";
}  // namespace httpout_msg
