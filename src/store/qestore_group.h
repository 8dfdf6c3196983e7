// qestore_group: group commit of the queue-entry store. A client's message
// is acknowledged only once its entry is on the disk; one sync per message
// would bound the whole gateway by the disk's sync rate, so saves that
// arrive together share one synced write.
//
// The first save that finds no open group opens one and leads it: it waits
// until the group's window ends (qe_group_limits.window_us; none after a
// group of one save) or the group is full (entries or bytes), and until
// every earlier group is written; then it
// writes the group with one synced back-end write and wakes the other savers
// of the group, each with the group's result. Saves arriving while a group
// is written gather in the next one. A full group takes no more entries: the
// next save opens a new group behind it. Groups are written in the order
// they opened, so a removal always lands after the save it follows.
//
// Removals (and saves of entries already on the disk, see
// qe_group_put_nowait) join the open group and return at once: they need no
// sync of their own (a removal lost in a crash only sends its message again). When
// no group is open and nothing is being written, a removal is written at
// once without a sync; otherwise it waits in a group for the writer of the
// group before it, which writes it without a sync unless a save joins. A
// removal that must follow the companions' sync (see qe_group_remove) makes
// its group run them first.
//
// A save that does not wait (qe_group_put_async, for a reader that goes on
// reading) joins the open group like a waiting one and makes it a synced
// write; when no saver leads its group, the group's own thread does. A
// second thread of its own calls each such save's completion once its group
// is written, groups in the order they were written and saves in the order
// they joined, so whatever a completion makes visible becomes visible in
// that order; the thread that writes groups never calls a completion, so a
// blocking saver that holds a lock a completion needs cannot stall it.
//
// A group whose write fails answers each of its saves with -1 and the back
// end's error text; nothing of it is taken as stored (the back end writes a
// group as a whole or not at all). qe_group_close writes every open group
// before it returns (a shutdown keeps every saved entry) and fails every
// later save and removal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// One write of a group: a put (value not null) or a delete.
struct qe_group_op_t {
    const char *key;
    size_t keylen;
    const char *value;  // null: delete
    size_t valuelen;
};

// The back end's write of a whole group: 0, or -1 with its error text in
// err. sync: the write must be on the disk before it returns.
typedef int (*qe_group_write_t)(const qe_group_op_t *ops, size_t count, bool sync, std::string *err,
                                void *arg);

// When a group closes. Process-wide; tests change them.
struct qe_group_limits_t {
    int64_t window_us;  // the longest a group waits for more saves
    size_t max_entries;
    size_t max_bytes;
    // Wait the window only when the group before held more than one save:
    // a client that sends one message at a time has nobody to wait for,
    // and under load the saves arriving during a write group anyway.
    bool adaptive;
};
extern qe_group_limits_t qe_group_limits;
constexpr qe_group_limits_t QE_GROUP_DEFAULT_LIMITS{200, 1024, 4u << 20, true};

// Why a group was written: its window ended, it was full, or a close
// flushed it; REMOVALS: it held nothing that waits for a sync (removals and
// puts that do not wait) and was written unsynced.
enum qe_group_reason_t : int {
    QE_GROUP_WINDOW = 0,
    QE_GROUP_FULL = 1,
    QE_GROUP_CLOSING = 2,
    QE_GROUP_REMOVALS = 3,
};

// What every written group reports to the test observer.
struct qe_group_report_t {
    size_t puts, others;  // puts that wait; removals and puts that do not
    qe_group_reason_t reason;
    bool synced;
    int result;
};
typedef void (*qe_group_observer_t)(const qe_group_report_t *report);
// Null by default; set by tests before any group is written.
extern qe_group_observer_t qe_group_observer;

// Null by default. Runs on a group's completion thread after the
// completions of each written group, so that what they gathered (entries
// to list) is finished together.
extern std::atomic<void (*)(void)> qe_group_after_completions;

struct qe_group_t;

// Other stores' syncs, run before a group is written when it holds saves
// that wait or removals that must follow them (qe_group_remove with
// after_companions): what those stores hold belongs to the messages the
// group acknowledges (receipt records, charges), or is what a removed
// message's receipt still needs (its record keyed by the next hop's id).
// Each returns 0, or -1 once it logged why its sync failed. A failed sync
// fails the group's waiting saves (none of them is written; each hears -1)
// and holds back its removals that were to follow it until a later group's
// sync succeeds; its other removals and saves that do not wait are
// written. Registered once, at the stores' first open.
typedef int (*qe_group_companion_t)(void);
void qe_group_add_companion(qe_group_companion_t sync);
// Runs every companion: 0, or -1 when any of them failed (each was run).
int qe_group_sync_companions(void);

qe_group_t *qe_group_create(qe_group_write_t write, void *arg);
// Writes every open group and returns once all are written and every
// caller has left the group; later puts and removals fail. qe_group_free
// then releases it: no new caller may reach the group by then.
void qe_group_close(qe_group_t *group);
void qe_group_free(qe_group_t *group);
// 0 once the record is on the disk; -1 with the reason in err (the group
// failed, or the store is closed).
int qe_group_put(qe_group_t *group, const char *key, size_t keylen, const char *value,
                 size_t valuelen, std::string *err);
// A put that needs no sync of its own and does not wait: the record is
// copied into the open group. For an entry whose earlier record is already
// on the disk (a save again after a retry, the flush at shutdown): lost in a
// crash, the earlier record still brings the message back. 0 once queued;
// -1 when the store is closed.
int qe_group_put_nowait(qe_group_t *group, const char *key, size_t keylen, const char *value,
                        size_t valuelen);
// What a save that does not wait hears once its group is written: 0, or -1
// with the back end's error text. Called from the group's own thread, never
// under a lock of the group.
typedef void (*qe_group_done_t)(int result, const char *err, void *arg);
// A put that waits for the disk without blocking its caller: the record is
// copied into the open group and done(result, err, arg) is called exactly
// once after the group's write (also at close). 0 once queued; -1 when the
// store is closed (done is not called).
int qe_group_put_async(qe_group_t *group, const char *key, size_t keylen, const char *value,
                       size_t valuelen, qe_group_done_t done, void *arg);
// Many records at once, for a caller that holds them all (the stop): one
// group of their own, closed to other entries and written with one synced
// write once every group opened before it is written (the open one is
// closed and written without waiting out its window); later entries go
// into a group behind it. 0 once all are on the disk; -1 with the reason in
// err (none of them is taken as stored, or the store is closed).
int qe_group_put_many(qe_group_t *group, const qe_group_op_t *ops, size_t count, std::string *err);
// Saves of every group of the process now waiting for their group's write.
int qe_group_waiting(void);
// 0 once the removal is queued (or written); -1 when the store is closed.
// after_companions: written only after a successful sync of the companions
// (the entry's receipt record has writes not yet on the disk). Such a
// removal never waits for that sync in its caller: the group's own thread
// leads its group, and removals that arrive meanwhile share the next sync.
int qe_group_remove(qe_group_t *group, const char *key, size_t keylen,
                    bool after_companions = false);
