// mergein: reassembly of incoming concatenated parts.
//
// On a connector with MERGE_IN the SMPP driver offers every received part to
// merge_in_add. A part taken over is written to the "merge" store (with a
// sync) and answered with an id of its own; it waits in its connector's
// entry, found by merge key (source, destination, reference, part count and
// the submitting user, so one client cannot add parts to another's message),
// until all parts are there. The joined message is then routed and queued
// like a received one; parts still incomplete after MERGE_EXPIRES seconds go
// on one by one with their headers unchanged. Reports of a merged message go
// to each part under the id its client received.
//
// A part's "merge" record is deleted once what it became is queued (or when
// it is replaced or refused), so a restart neither loses an answered part
// nor sends one twice. Parts still waiting at shutdown stay stored and wait
// MERGE_EXPIRES again after the next start.
//
// Locks: a connector's merge_in_lock guards its entries; the delivery-report
// busy_lock is taken inside it (report records of parts); routing, queueing
// and rejection reports run after it is dropped. state_lock guards the
// worker's state word.
#pragma once

#include <ctime>
#include <vector>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct QE;

// One held part.
struct merge_in_qe_and_id_t {
    QE *qe;       // owned; null once handed on
    char id[41];  // the part's gateway id: the key of its "merge" record
};

// One pending message.
struct merge_in_info_t {
    time_t expires;                             // when the entry gives up waiting
    int concatmax;                              // parts expected
    vbuf_t key;                                 // the merge key
    std::vector<merge_in_qe_and_id_t *> parts;  // by sequence number - 1
};

extern "C" {

merge_in_info_t *merge_in_info_create(int n, time_t expires);
// Frees the entry and its parts, deleting their "merge" records.
void merge_in_info_free(void *info);
// Frees the entry and its parts but keeps their records (connector freed at
// shutdown or by a refresh: the parts are loaded again at the next start).
void merge_in_info_drop(void *info);
merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe);
// Deletes the "merge" record, frees the part when still held.
void merge_in_qe_and_id_free(merge_in_qe_and_id_t *item);

// 1 when the part was taken over (idbuf, at least 37 bytes, holds the id to
// answer with), 0 when the caller handles the message as usual.
int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf);
// Puts a part into its entry and routes the entry once complete. 0, or -1
// when the part has no usable concatenation header (it stays the caller's).
int merge_add_part(connectorchild_t *cc, QE *qe, time_t now);
// Checks every entry of the connector; routes what is complete or expired.
void merge_connector(connector_t *connector, time_t now);
// 1 when the entry is finished: its merged message, or its parts after
// expiry, are appended to out (QE items).
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *entry, time_t now, pbuf_t *out);
// Joins the parts' texts into target: 8-bit when any part is 8-bit, else
// their common code, else UCS-2. The joined length.
int merge_bodies(connectorchild_t *cc, QE *target, pbuf_t *parts);
// The merge key of a part into key (appended).
void merge_in_build_key(connectorchild_t *cc, QE *qe, vbuf_t *key);

// Opens "merge", loads the held parts, starts the worker. 0 or -1.
int merge_in_init(void);
void merge_in_shutdown(void);
void merge_in_cleanup(void);

// Test override of the worker's wait between passes (ms, 0: 1000).
extern int merge_in_wait_ms;

// Log texts.
namespace merge_in_msg {
constexpr const char *GETS_IDIN = "%s: %s qe `%s' gets idin `%s'\n";
constexpr const char *STORE = "%s: %s store message `%s' idin `%s' smscid `%s'\n";
constexpr const char *NEW_ENTRY = "%s: %s create new entry for key `%s'\n";
constexpr const char *INSERTED =
    "%s: %s inserted merged message at %p which got rc %d and id `%s'\n";
constexpr const char *GETS_PART = "%s: %s qe `%s' gets qe `%s' as part %d\n";
constexpr const char *TARGET_CHARCODE = "%s: %s target charcode %d (%s)\n";
constexpr const char *NO_CONNECTOR = "%s: connector `%s' of stored part `%s' is gone\n";
constexpr const char *ALREADY_QUEUED = "%s: stored part `%s' is already queued: record dropped\n";
constexpr const char *STORE_FAILED = "%s: %s could not store part `%s': handled as a message\n";
}  // namespace merge_in_msg

}  // extern "C"
