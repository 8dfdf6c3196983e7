// queues: the per-connector queue of entries waiting to be sent, from
// enqueueing through selection by an instance, merging of message parts
// before sending, to search and administration.
//
// Layout: each connector keeps a trie `queues` from a key to an ordered
// list (queuecompare). The key is the receiving user's name for an entry
// that waits on an incoming connector and names no instance, else " " (the
// shared list). Lists are created on first use and live as long as the
// connector.
//
// One place per entry: an entry is in exactly one list, an instance's
// current entry, a merge record or the orphan queue. Every step that takes
// an entry out of a list (selection, search, move, merge, reroute) does so by
// identity under the connector's queuelock and the list's own lock, so an
// entry is taken by one thread only and never confused with another entry
// that compares equal.
//
// Clocks: hold-until times (selection, throttle delays, reschedule) and the
// merge table use the system wall clock without TIME_OFFSET; DELTIME and
// expiry use the offset clock. A selection context keeps one `now` per
// clock.
//
// A failed store save never acknowledges a message that is not kept: a new
// message (save mode QUEUE_SAVE_NEW, the intake) is not queued but handed
// back to its caller, which refuses it with a temporary error the client
// retries. An entry that was stored before (a re-queue, a reroute) still
// has its earlier record: it stays queued in memory (WARNING line naming
// it) and queueing answers success.
//
// Lock order, outermost first: an instance's condition lock; the instance's
// userlock, then the connector's sessions_lock; the connector's queuelock,
// then a list's own lock, then the mail-domain table, then one domain entry.
// mergelock, expire_at_lock, retry_offset_lock and queuesizelock are leaves.
#pragma once

#include <sys/time.h>

#include <ctime>

// Declared in upcalls.h, for the folders below this one:
// connector_queue_extractid_anywhere.
#include "core/connector/upcalls.h"
#include "core/connector/connector.h"
#include "message/qe.h"
#include "core/queue/queueload.h"
#include "foundation/listtype.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

// --- selection flags (connector_getqeorwait, qe_match_t.flags) -------------
constexpr int QM_WAIT = 0x1;               // wait on the instance condition when nothing was taken
constexpr int QM_IGNORE_HOLD = 0x2;        // take held entries; ignore the connector's HOLD
constexpr int QM_REPLACE_NEEDS_REF = 0x4;  // find: an entry needs MESSAGEIDIN
constexpr int QM_REPLACE_NEEDS_SOURCE = 0x8;  // find: an entry needs SOURCEADDR
constexpr int QM_NO_STORE = 0x10;             // do not ask the storage service
constexpr int QM_USEDELTIME = 0x20;           // skip entries whose DELTIME lies ahead
constexpr int QM_PINNED_ONLY = 0x40;          // take only entries pinned to this instance
constexpr int QM_WAIT_ONLY = 0x80;            // take nothing, only wait
constexpr int QM_LOCKED = 0x100;              // caller holds the instance condition lock

// Save modes of connector_add_to_list and connector_add_to_user: 0 do not
// store; 1 store, an entry whose save fails stays queued in memory; a new
// message whose save fails is handed back (QUEUE_NOT_SAVED).
constexpr int QUEUE_SAVE = 1;
constexpr int QUEUE_SAVE_NEW = 2;
// Result: the save failed, the entry was neither queued nor freed.
constexpr int QUEUE_NOT_SAVED = -3;

// Flags of connector_addqe_and_log.
constexpr int ADDQE_ORPHAN = 0x2;      // no target: the entry is orphaned
constexpr int ADDQE_NO_EVENT = 0x100;  // no receive event, route log or copy
constexpr int ADDQE_NO_ROUTELOG = 0x400;

// Connector flag bits the queue reads.
constexpr int CONNECTOR_F0_USEDELTIME = 0x8000;
constexpr int CONNECTOR_F1_MERGE = 0x100;
constexpr int CONNECTOR_F1_SAVE_SMSCIDS_IN = 0x800;
constexpr int CONNECTOR_F1_SAVE_SMSCIDS_OUT = 0x100000;
constexpr int CONNECTOR_F2_ENABLE_MESSAGEOPTION = 0x10;
constexpr int CONNECTOR_F2_ENABLE_MESSAGEBODY = 0x4000;

// Administrator masks (every bit must be held).
constexpr int QUEUE_ADMIN_ALL = 0xbffff;  // move and clear any user's messages
constexpr int QUEUE_ADMIN_LIST = 64;      // list another user's messages

// State-machine event of a queued entry.
constexpr int CSM_EVENT_ENTRY_IN_QUEUE = 1;

// Protocol number of SMTP connectors (mail domain from the address).
constexpr int CONNECTOR_PROTOCOL_SMTP = 3;

// The shared list's key.
#define QUEUE_SHARED_KEY " "

typedef void (*foreach_qe_t)(QE *qe, void *arg);

struct qe_match_out_t {
    QE *anotherdomain;         // entry reserved for another domain
    domaininfo_t *domaininfo;  // its domain
};

// Selection and search context. `now` is the system wall clock (hold-until
// times); `deltime` is the offset clock's second (DELTIME), 0 when unused.
struct qe_match_t {
    int aclen;
    int flags;
    int isadmin;
    int maxsize;
    int nbusy;
    int size;
    time_t deltime;
    struct timeval newest, now, oldest;
    connectorchild_t *cc;
    connector_t *target;
    const char *ac, *dest, *id, *source;
    const vbuf_t *requser;
    list_t *list;
    qsp_oh_t *oh;
    QE *qe;
    vbuf_t username;
    qe_match_out_t *result;
    struct timeval *next;
    char *my_ip;
    pbuf_t *other_ips;
    foreach_qe_t foreach_func;
    void *foreach_arg;
};

// Id-and-owner test.
struct isnode_t {
    const char *id;          // none matches any id
    const vbuf_t *username;  // requesting user
    int isadmin;             // bit 0: may act on any user's messages
    int qspstatus;
    QE *qe;
    connector_t *target;
};

// Merge record: slot i holds part i + 1 (not owned).
struct qe_mergeinfo_t {
    time_t expires;  // system wall clock
    int nparts;
    profiling_t profdata;
    pbuf_t *parts;
};

struct qe_merge_expired_t {
    time_t now;
    connectorchild_t *cc;
    QE *qe;
};

struct connector_move_arg_t {
    connectorchild_t *cc;
    connector_t *fromconn, *toconn;
    tree_t *idmap;  // ids still to move; none: all
    int n;
    int isadmin;
    vbuf_t *username;
    pbuf_t *extracted;  // not owned
};

// --- layout and enqueueing --------------------------------------------------
// Always takes the entry over. QSP result: 0 queued or orphaned, 1 queueing
// failed (also when the store could not keep it: nothing of it stays, its
// report record is dropped, and the client's retry is a new message), 7 no
// id, 11 proxy partner unusable, 20 no route and no orphans.
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id);
// 0 queued, -1 not (the entry is freed), QUEUE_NOT_SAVED (save mode
// QUEUE_SAVE_NEW only: the entry is the caller's again). An entry for a
// connector that a refresh removed goes where a reroute of its queue would
// send it (failover target, a new route, else the orphan queue).
int connector_add_to_user(connector_t *connector, QE *qe, int save);
// connector_add_to_user with PERSISTFILES; no entry gives 0.
int connector_addqe(connector_t *connector, QE *qe);
// Has the queue store's group completions list the entries each group
// saved without blocking; idempotent. Runs before the first such save, and
// before anyone chains a hook of its own after that listing.
void connector_listen_saved_groups(void);
// Inserts into the instance's list for the entry (creating it), storing it
// first with save (a mode above). 0 queued; -1 no list (the entry is freed);
// QUEUE_NOT_SAVED: mode QUEUE_SAVE_NEW, an entry never stored before and a
// failed save: not queued, not freed. Any other failed save keeps the entry
// queued in memory with a WARNING line.
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int save);
// The list of user (" " for none or empty), created on demand. Without
// create on an incoming connector, for a real user: the shared list through
// *shared when the user list exists, else as the result.
list_t *connector_getqueue_for(connector_t *connector, int create, const char *user,
                               list_t **shared);
// The list an entry (or, without one, the instance's session) belongs to;
// *key (may be null) receives the key.
list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int create, list_t **shared, vbuf_t *key);
void connector_submit_copy(connectorchild_t *cc, QE *qe);
int64_t connector_get_retry_offset(connector_t *connector);
// Entries in the connector's lists and those waiting for their batch
// (connector_services.waiting_count); with add_store also the storage
// service's count (asked at most once per second, now in seconds).
int connector_queuesize(connector_t *connector, time_t now, int add_store);
int connectorchild_queuesize(connectorchild_t *cc);
// The entries of every connector's queues as they come and go: those
// listed, the new ones whose save is under way and those given to a storage
// service since connectors_storedsize. Reading it costs next to nothing.
int connectors_queuedsize(void);
// What the storage service holds for every connector (each asked at most
// once per second, now in seconds); the entries given to it before are
// counted here from now on, no longer by connectors_queuedsize.
int connectors_storedsize(time_t now);
// Start-up loader callback connector_load_one (core/queue/queueload.h): arg, when
// given, points to the save flag (an int).
// Imports (XML, legacy file): 1 queued, 0 orphaned (both take the entry
// over), -1 neither (the orphan queue is closed; the entry stays with the
// caller).
int queues_insert(QE *qe);

// --- selection --------------------------------------------------------------
// now: system wall clock; snapshot (three flag words) or null; next (may be
// null) is lowered to the earliest hold-until seen. Entries the selection
// moves to another connector or ends (throttling) are dealt with after the
// instance condition is released; with QM_LOCKED the caller's lock is let go
// for that and taken again (such a call does not wait).
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int *snapshot, struct timeval *next);
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain);
// The queue step of a serving loop: consumes the instance's wake-up flag
// under its condition lock before taking an entry or waiting. A loop that
// waits without consuming it leaves it set, every later enqueue skips its
// signal, and an idle instance sleeps out each whole wait.
QE *ct_takeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain);
int connectorchild_can_send(connectorchild_t *cc);
// 1 when the connector can send now, as a preferred route an entry is moved
// back to must: CONNECTED, IDLE or BOUND, not held, not closed by force, not
// removed by a refresh. A down or held one would keep waiting an entry that
// the connector it was given to can send.
int connector_isok(connector_t *connector);
// Reserves room for one entry moved back to the connector, a preferred route:
// 1 when connector_isok and connector_room_reserve (without the soft pause)
// takes. With qe the entry carries the reservation; without one the mover
// queues the entry, then calls connector_moveback_done.
int connector_moveback_reserve(connector_t *connector, time_t *now, QE *qe = nullptr);
void connector_moveback_done(connector_t *connector);
// Gives back one reservation of the connector's room (connector_room_reserve).
void connector_room_release(connector_t *connector);
void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next);
// 0 send it now, 1 consumed (requeued, rerouted, held or finished).
int cc_throttle_out(connectorchild_t *cc, QE *qe, time_t now);
void connectorchild_found(connectorchild_t *cc, QE *qe);
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
QE *cc_swap_qe(connectorchild_t *cc, QE *qe);
void connector_failcurrent(connectorchild_t *cc);
QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next);
// MX mode: the first entry of the list for the instance's current domain,
// else one reserved for another domain (its domain through *domain); with a
// storage service (unless QM_NO_STORE) then the service's entries in turn,
// those it cannot take going back through connector_retryqe before it
// returns. Called without the instance's condition lock.
QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domain,
                        const struct timeval *now, int flags, struct timeval *next);
int qe_oktosend(QE *qe, qe_match_t *match);
int connector_domainok(qe_match_t *match, QE *qe);
void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags);
void qe_match_clear(qe_match_t *match);

// --- merging of parts ---------------------------------------------------------
// MERGE_EXPIRES in seconds (default 10), set by the configuration.
void connector_set_merge_expires(int seconds);
int connector_shouldmerge(connectorchild_t *cc, QE *qe);
// now: system wall clock. The entry to send now, or none (held for merging).
QE *connector_merge(connectorchild_t *cc, QE *qe, const struct timeval *now);
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
void connector_unmerge(connectorchild_t *cc, QE *qe);
// An entry taken but never tried goes back to its connector's queue.
void connector_giveback(connectorchild_t *cc, QE *qe);
void connector_queue_delete(connectorchild_t *cc, QE *qe);
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now);
void qe_mergeinfo_free(void *info);

// --- expiry, retry timing, rerouting and failover ---------------------------
// Connector flag bits of failover and rerouting (word 1).
constexpr int CONNECTOR_F1_FAILOVER_ALL_TO_SELF = 0x10000;
constexpr int CONNECTOR_F1_REROUTE_ON_FAIL = 0x10000000;
// Queue reroutes of one connector are this many seconds apart at least
// (monotonic); a removed or force-closed connector resets the mark.
constexpr int QUEUE_REROUTE_GAP_SECS = 4;

struct expire_info_t {
    time_t now;      // offset wall clock
    time_t next;     // earliest future expiry seen
    pbuf_t *result;  // expired entries, not owned
    connector_t *connector;
};

struct reroute_arg_t {
    int orphan_unknown;  // handed to the storage service
    connector_t *origConnector, *failoverConnector;
    pbuf_t *to_reroute;  // not owned
};

struct cc_delete_pending_t {
    connectorchild_t *cc;
    pbuf_t *busyones;  // back into the queue unchanged; not owned
    pbuf_t *failed;    // to connector_retryqe; not owned
};

// The expiry pass over every connector not removed (main loop): entries
// whose expiry (offset clock) lies before now end EXPIRED.
void connector_checkexpire(void);
// Another try of an entry whose attempt failed, after the instance's
// holddelay: every record of it is withdrawn first; a merged entry is
// dissolved into its parts; MAXTRIES, SINGLESHOT, login and proxy-bound
// entries end FAILED ("maxtries reached"); else it is queued again on its
// connector, its FAILOVER (after REDIRECT) or, with REROUTE_ON_FAIL, where
// routing sends it.
void connector_retryqe(connectorchild_t *cc, QE *qe);
// connector_retryqe after delay, the hold delay of the decision that retries
// it (null: the instance's current one).
void connector_retryqe_delay(connectorchild_t *cc, QE *qe, const struct timeval *delay);
// FAILOVER_ALL_TO_SELF: the connector; else FAILOVER_ALL after its
// REDIRECT; none when unset or unknown.
connector_t *connector_failover_target(connector_t *connector);
// Moves every listed entry of the connector to its failover target, or
// routes each again; what finds no route becomes an orphan.
void connector_reroute_queue(connector_t *connector, int orphan_unknown);
// 1 queued elsewhere, 0 not routable (the entry stays with the caller).
int connector_reroute_qe(QE *qe, reroute_arg_t *arg);
// After a disconnect: every pending and sent record of the instance is
// dropped; entries with a refused or unanswered unit are retried, the
// others go back unchanged, each once.
void connector_ccops_flush(connectorchild_t *cc);
// Frees every entry the instance can select, with its stored copy, without
// status, report or event.
void connector_clear_queue(connectorchild_t *cc);

// --- search and administration -----------------------------------------------
// Files the entries of a connector's list by id and by MESSAGEIDIN beside
// the list (queues_index.cpp); set when the list is made.
void queue_index_attach(list_t *l);
// The entries of every list with an index (every connector's queues and
// the orphan queue), with those held out of a list (QE::held_out).
int queue_index_entries(void);
// Marks the calling thread's next removals from an indexed list (on: 1) as
// entries held out but still counted, until off (0): taken to be sent, or
// to be routed again.
void queue_index_taking(int on);
// Counts an entry that is in no list yet (a new one whose save is under
// way) as held out, until a list files it or it is freed.
void queue_index_hold(QE *qe);
// A held entry leaves the count without being listed or freed: kept by the
// caller after all.
void queue_index_release(QE *qe);
// The entry carries the connector's reserved room from now on (null: none),
// until a list files it or it is freed; a room it carried before is given
// back.
void queue_index_room(QE *qe, connector_t *connector);
// An entry taken to be sent is being written to its peer, where only its
// answer is awaited: no queue holds it, so it leaves the count (a merged
// entry's parts with it). Listed again after a failed write or an answer
// that never comes, it counts once more.
void queue_index_written(QE *qe);
// Takes every entry out of the list's index at once and hands what the
// index held for them to the caller, who frees it (queue_index_tables_free)
// when it suits: for a caller that holds the list's lock and empties it (the
// stop), whose removals then cost no search of the index each. Null for a
// list without an index.
struct queue_index_tables_t;
queue_index_tables_t *queue_index_forget(list_t *l);
void queue_index_tables_free(queue_index_tables_t *tables);
// The first entry of the list in queue order whose id (by_ref 0) or
// MESSAGEIDIN (by_ref 1) is the text and that pred(entry, arg) selects,
// taken out of the list; null when none. Without an index: null.
QE *queue_index_extract(list_t *l, const char *text, int by_ref, list_compare_func_t pred,
                        const void *arg);
int connector_isnodeid(QE *qe, isnode_t *isnode);
// A search by id (not null) reaches the entries waiting for their batch
// first (connector_services.waiting_take), then the lists.
QE *connector_queue_extractid(connector_t *connector, const char *id, const vbuf_t *user,
                              int isadmin, int *status);
// The connector's entry of that id waiting for its batch, taken out; null
// when none waits.
QE *connector_waiting_takeid(connector_t *connector, const char *id);
QE *connector_extract(connector_t *connector, const char *id, const vbuf_t *user, int isadmin,
                      int *err, int *status, connector_t **where, const char *connectorname);
int connector_query(connectorchild_t *cc, const char *id, qsp_oh_t *reply, const vbuf_t *user,
                    int isadmin);
int connector_delete_message(connectorchild_t *cc, const char *id, const vbuf_t *user, int isadmin);
int connector_deletemessages(connector_t *connector, const vbuf_t *user, int isadmin);
QE *connector_getqefromid(connectorchild_t *cc, const char *id);
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connectorname);
int connector_movemessages(connectorchild_t *cc, connector_t *from, connector_t *to, pbuf_t *ids);
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const vbuf_t *user,
                           int maximum, foreach_qe_t func, void *arg);
int qe_matchuser_forced(QE *qe, qe_match_t *match);
int queue_match(QE *qe, qe_match_t *match);
void connector_find_qe(qe_match_t *match);

// --- log texts ------------------------------------------------------------------
namespace queues_msg {
constexpr const char *NEW_LIST = "%s: %s creating new queue list at %p for user `%s'\n";
constexpr const char *PROXY_FREE_TARGET = "%s: %s target %s has state %d proxy state FREE\n";
constexpr const char *NO_ROUTE_1 = "message received on connector `";
constexpr const char *NO_ROUTE_2 = "' by user `";
constexpr const char *NO_ROUTE_3 = "' with source '";
constexpr const char *NO_ROUTE_4 = "' has no valid route and is therefore rejected";
constexpr const char *NO_ROUTE =
    "%s: %s message with source `%s' destination `%s' by username `%s' rejected, no valid "
    "route found\n";
constexpr const char *COPIED = "%s: %s copied message %s into message %s, routed to %s\n";
constexpr const char *NO_CONNECTOR = "%s: %s cannot find connector %s\n";
constexpr const char *ADDING = "%s: %s adding qe %s at %p to list with %d entries\n";
constexpr const char *SAVE_FAILED = "%s: %s saving qe %s failed, kept queued in memory only\n";
constexpr const char *SERVICE_SAVE_FAILED =
    "%s: %s the storage service did not take qe %s, kept queued in memory\n";
constexpr const char *NOT_SAVED =
    "%s: %s qe %s could not be stored and is refused with a temporary error\n";
// The reason of the receive event of such a message.
constexpr const char *REFUSED_NOT_STORED = "could not be stored, refused with a temporary error";
constexpr const char *EXPIRE_CHANGED = "%s: %s next expire changed from %ld to %ld\n";
constexpr const char *FOUND_SIZES =
    "%s: %s found %d entries in the internal queues and %d in the database\n";
constexpr const char *LOGIN_NOT_RESTORED =
    "%s: qe %s has message type login, which should not be restored\n";
constexpr const char *ORPHANED_NAMED = "%s: qe %s is orphaned, can't find connector `%s'\n";
constexpr const char *ORPHANED = "%s: qe %s is orphaned\n";
constexpr const char *ORPHANED_ID = "%s: orphaned id=%s\n";
// selection
constexpr const char *ONE_SENT = "%s: %s one message sent, clearing the ONE flag\n";
constexpr const char *ALL_SENT = "%s: %s all messages sent, clearing the ALL flag\n";
constexpr const char *READ_JOB = "%s: %s read job %s with qe at %p\n";
constexpr const char *QUEUE_TIME_1 = "queue time for message ";
constexpr const char *QUEUE_TIME_2 = " on ";
constexpr const char *FORCED_CLOSE = "%s: %s FORCED_CLOSE is set, not sending anything\n";
constexpr const char *HOLD = "%s: %s HOLD is set, not sending anything\n";
constexpr const char *RX_USER = "%s: %s user %s is RX, send prohibited\n";
constexpr const char *ON_HOLD = "%s: %s connector on hold, returning NULL\n";
constexpr const char *PREFERRED = "%s: %s QE %s has %d preferred routes\n";
constexpr const char *MOVED_BACK = "%s: %s QE %s moved back to %s\n";
constexpr const char *MY_DLR = "%s: %s yes, qe `%s' is my dlr!\n";
constexpr const char *OTHER_CONNECTION = "%s: %s no, qe `%s' is for another connection\n";
constexpr const char *MAIL_ID = "%s: %s id=%s\n";
constexpr const char *MAIL_OK = "%s: Mail to %s ok\n";
constexpr const char *MAIL_TOO_MANY = "%s: %s No, too many emails to %s for now\n";
constexpr const char *CLEAR_CURRENT = "%s: %s clear current qe `%s' at %p\n";
constexpr const char *FAIL_CURRENT = "%s: %s fail current qe `%s' at %p\n";
constexpr const char *DOMAIN_MISSING = "Domain Missing";
constexpr const char *THROTTLED = "throttled";
// merging
constexpr const char *MERGE_KEY = "%s: %s qe %s gets key `%s'\n";
constexpr const char *NO_UDH = "%s: %s qe %s has no udh, leaving\n";
constexpr const char *NOT_MULTIPART = "%s: %s qe %s doesn't have multiple parts, leaving\n";
constexpr const char *BAD_CONCAT = "%s: %s qe %s has invalid concat info, leaving\n";
constexpr const char *ENTER_QE = "%s: %s enter qe %s\n";
constexpr const char *NEW_PART_LIST = "%s: %s creating new part list for qe %s\n";
constexpr const char *PART_SEEN = "%s: %s part %d has already been seen, sending qe %s as is\n";
constexpr const char *MISSING_PART = "%s: %s still hasn't got part %d\n";
constexpr const char *ALL_PARTS = "%s: %s Found all %d parts for qe %s, total length %d\n";
constexpr const char *MERGED =
    "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n";
constexpr const char *EXPIRES_IN = "%s: %s entry at %p expires in %ld seconds\n";
constexpr const char *RELEASES = "%s: %s entry at %p releases qe `%s'\n";
constexpr const char *FOUND_QE = "%s: %s found qe `%s'\n";
// administration
constexpr const char *ISNODE = "%s: id=%s isadmin=%d qe->id=%s\n";
constexpr const char *EXTRACT = "%s: %s id %s username %s isadmin %d, connectorhint `%s'\n";
constexpr const char *FOUND_ORPHAN = "%s: id %s found as orphan with status %d\n";
constexpr const char *FOUND_ON = "%s: %s id %s found with status %d on connector `%s'\n";
constexpr const char *QUERY_FOUND = "%s: %s qe %s with status %d found\n";
constexpr const char *QUERY_NOT_FOUND = "%s: %s qe not found\n";
constexpr const char *RESCHEDULE = "%s: %s enter id `%s' delay %d connector `%s'\n";
constexpr const char *MOVE_ID = "%s: %s id_s=%s\n";
constexpr const char *MOVE_SIZES = "%s: %s pbuf size=%d idmap size=%lld\n";
constexpr const char *MOVE_QUEUESIZE = "%s: %s queuesize=%d\n";
constexpr const char *MOVED = "%s: %s messages moved %d by user %s\n";
constexpr const char *COLLECT = "%s: %s enter connector %s user %s\n";
constexpr const char *ENCODING = "%s: encoding %d qe's\n";
constexpr const char *FIND_LEAVE = "%s: leave with qe `%s'\n";
constexpr const char *CHECK_QE = "%s: check qe %s\n";
constexpr const char *QE_MATCHES = "%s: qe %s matches\n";
// expiry, retry, reroute, flush
constexpr const char *EXPIRE_ENTER = "%s: enter\n";
constexpr const char *EXPIRED_FOUND = "%s: %s found %d expired messages\n";
constexpr const char *EXPIRED_ID = "%s: %s id %s\n";
constexpr const char *EXPIRING = "expiring ";
constexpr const char *RETRY =
    "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n";
constexpr const char *MAXTRIES_REACHED = "maxtries reached";
constexpr const char *MOVING_FAILED_TO = "%s: %s moving failed message to %s\n";
constexpr const char *INVALID_FAILOVER_ALL =
    "%s: connector %s has invalid failover_all connector `%s'\n";
constexpr const char *REROUTE_ENTER = "%s: %s enter\n";
constexpr const char *REROUTE_EARLY = "%s: %s leave early, we've recently rerouted\n";
constexpr const char *REROUTE_LIST = "%s: enter list at %p, size %d\n";
constexpr const char *REROUTE_UNLOCK =
    "%s: unlock queue at %p, extracting messages to reroute at %p (size %d)\n";
constexpr const char *REROUTE_QE = "%s: reroute qe %s at %p with failover connector `%s'\n";
constexpr const char *REROUTE_MOVING = "%s: moving message on failed connector %s to %s\n";
constexpr const char *REROUTE_LEAVE = "%s: %s leave\n";
constexpr const char *REMOVED_REROUTE = "%s: %s was removed, rerouting qe %s\n";
constexpr const char *FLUSH_ENTER = "%s: %s enter proxy state %d\n";
constexpr const char *FLUSH_KILL_PENDING =
    "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n";
constexpr const char *FLUSH_RESTORE = "%s: %s restore qe %s npdus %d acked %d nacked %d\n";
constexpr const char *FLUSH_WAIT_OPSSENT = "%s: %s waiting for the opssent_lock at %p\n";
constexpr const char *FLUSH_RETRY = "%s: %s retry qe %s at %p\n";
constexpr const char *FLUSH_NOT_BUSY = "%s: %s mark qe %s at %p as not busy\n";
constexpr const char *FLUSH_DONE = "%s: %s done\n";
constexpr const char *CLEAR_ENTER = "%s: %s enter queue size %d\n";
constexpr const char *CLEAR_KILL = "%s: %s kill qe %s at %p\n";
}  // namespace queues_msg

// Saves every entry of every connector's queues, skipping connectors removed
// by a refresh; the last nonzero save result, else 0.
int qe_db_save_all(void);

}  // extern "C"
