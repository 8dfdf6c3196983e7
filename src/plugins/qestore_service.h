// qestore_service: the queue-entry store held by an external HTTP service
// (a SERVICE section named by BACKEND_QE or BACKEND), the one way for
// several gateways to share their queues.
//
// Entries travel as small JSON documents through service_perform (2xx only
// counts): "/qe/store" keeps an entry under its id (replacing an older copy
// and ending its lease), "/qe/next" leases the next due entry of a
// connector, "/qe/remove" deletes an ended one, "/qe/queuesize" counts a
// connector's entries, "/qe/find" leases the entry a client's reference
// names (a replace or modify of a queued message), answered as
// { "connector": name, "qe": { ... } } or "{}". Members are keyword names (or numbers); every byte
// of a value is one JSON character, and a fetched answer's "\u0000" to
// "\u00FF" escapes come back as the byte they stand for, so binary text
// (UCS-2, headers, NULs) survives the round trip.
//
// Delivery is at least once: a gateway that dies between sending an entry
// and removing it leaves the entry leased, and the service hands it out
// again when the lease lapses. A remove that fails is kept in a
// per-connector list and tried again about once a second (whenever that
// connector asks for its next entry or removes another) until it succeeds
// or the process ends.
//
// Threads: every operation may run on any connector thread at once; the
// pending removes have their own lock, taken alone.
#pragma once

#include "foundation/vbuftype.h"

struct QE;
struct connector_t;
struct conf_section_t;
struct qe_match_t;
struct service_t;

extern "C" {

// Installs the operations into the queue-entry store's dispatch; the daemon
// calls it once at start-up, before the back end is chosen.
void qestore_service_register(void);
// The service of that SERVICE section becomes the store: 0, or -1 with a
// CRITICAL line when no service of its name exists.
int qe_service_use(conf_section_t *section);
// The store in use (tests set it directly); null: every call fails.
void qe_service_set(service_t *service);

// 0, or 14 when the service did not keep the entry (any failure).
int qe_service_save(connector_t *connector, QE *qe, vbuf_t *qebuf);
// The next entry for the match's instance and user, marked QE_FLAG_FETCHED
// with fetched_for; null when there is none or the call failed.
QE *qe_service_next(qe_match_t *match);
// 0; a failed remove is queued for another try (see above).
int qe_service_remove(QE *qe);
// Frees the entry without touching its copy in the service.
void qe_service_release(QE *qe);
// The entry of match->id (the client's reference; with match->source and
// match->dest when set) into match->qe with its connector in match->target,
// taken out of the service (leased) until it is saved again; nothing when
// the service has none, the call failed or the entry's connector is not one
// of this gateway's (it is handed back at once).
void qe_service_find(qe_match_t *match);
// The service's count of the connector's entries; 0 on any failure.
int qe_service_queuesize(connector_t *connector);
// Seconds between tries of a failed remove (1; tests shorten it).
extern int qe_service_remove_retry_secs;
// Removes that are waiting for another try (all connectors).
int qe_service_pending_removes(void);
// Drops the waiting removes (shutdown and tests).
void qe_service_clear_pending(void);

// The request bodies, appended to out, and the entry of a next answer (null
// when the answer gives none). Shared with the tests and the fuzz target.
void qe_service_store_body(vbuf_t *out, QE *qe, const char *connector);
void qe_service_next_body(vbuf_t *out, const char *connector, const char *username);
void qe_service_remove_body(vbuf_t *out, const char *id, const char *connector,
                            const char *username);
void qe_service_find_body(vbuf_t *out, const char *id, const char *source, const char *dest);
QE *qe_service_entry_from_answer(const char *text, int len, const char *connector);

}  // extern "C"

// Exact log texts.
namespace qe_service_msg {
constexpr const char *SAVE = "%s: connector `%s' gets qe with %d bytes of data: %s\n";
constexpr const char *NEXT = "%s: %s enter (user `%s')\n";
constexpr const char *REMOVE = "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n";
constexpr const char *RELEASE = "%s: enter for qe %s with flags %02x\n";
constexpr const char *QUEUESIZE = "%s: %s enter\n";
constexpr const char *FIND = "%s: enter for reference `%s' source `%s'\n";
constexpr const char *UNKNOWN = "%s: attribute `%s' not recognized, ignored\n";
constexpr const char *NO_ID = "%s: the next entry for connector `%s' has no ID, ignored\n";
constexpr const char *REMOVE_FAILED =
    "%s: could not remove qe `%s' of connector `%s' from the service (%d), trying again\n";
constexpr const char *NO_SERVICE = "%s: there is no service `%s' for the queue-entry store\n";
}  // namespace qe_service_msg
