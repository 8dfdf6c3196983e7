// orphans: one gateway-wide list of entries for which routing found no
// connector, or whose connector is gone. They are routed again after every
// refresh, expire, can be listed and deleted by clients, and are finished
// ORPHANED when the list grows beyond ORPHANSSIZE. Stored like queued
// entries (with no connector), so they survive a restart.
//
// The list is first in, first out: new orphans are appended and the oldest
// goes first. Its own lock guards every operation; callers that walk or
// extract through orphans_list take that lock themselves.
#pragma once

#include "message/qe.h"
#include "foundation/listtype.h"

struct dynconf3_t;
struct connector_t;
struct connectorchild_t;

namespace orphans_msg {
constexpr const char *ADD = "%s: id %s, current list size %d\n";
constexpr const char *EXIT = "%s: exit\n";
constexpr const char *NO_QUEUE = "%s: no orphan queue, qe %s ends orphaned\n";
constexpr const char *SAVE_FAILED = "%s: saving orphan qe %s failed, kept in memory only\n";
constexpr const char *EXPIRE = "%s: looking for expired orphans, current count is %d\n";
constexpr const char *SIZE = "%s: orphans size=%d\n";
constexpr const char *SUBSTITUTE_INSTANCE = "orphans,-1";
constexpr const char *SUBSTITUTE_NONE = "none";
}  // namespace orphans_msg

// Default and start-up value of ORPHANSSIZE.
constexpr int ORPHANS_DEFAULT_SIZE = 10000;
// The expiry works on the first call and then on every this many calls.
constexpr int ORPHANS_EXPIRE_EVERY = 11;

typedef void (*orphans_foreach_t)(QE *qe, void *arg);
typedef int (*orphans_test_t)(QE *qe, void *arg);

extern "C" {

// Opens the orphan queue (a second call does nothing) with the start-up
// limit.
void orphans_init(void);
// Reads ORPHANSSIZE (negative, -1 by convention: no orphan queue, messages
// without a route are refused).
void orphans_refresh(dynconf3_t *dc3);
// Destroys the list; entries still in it are released from memory only.
void orphans_cleanup(void);

// Takes the entry over: stores it first with save (a failed save keeps it
// in memory with an ERROR line), appends it, then ends the oldest orphans
// ORPHANED while the list is over its limit. 0, or -1 when the queue is
// closed or there is none (ORPHANSSIZE -1): the entry stays with the caller.
int orphan_add(QE *qe, int save);
// orphan_add for an entry that has no other place: without an orphan queue
// it is ended ORPHANED at once, as an orphan over the limit is. -1 only while
// the queue is closed (the entry stays with the caller).
int orphan_add_or_end(QE *qe, int save);
int orphans_add2(QE *qe, int save);
int orphans_add(QE *qe);
int orphans_count(void);
// Ends EXPIRED every orphan whose validity ended (offset clock); works on
// the first call and every ORPHANS_EXPIRE_EVERY-th after it.
void orphans_expire(void);
// Routes every orphan again (flag 0x100: no receive event, route log or
// copy) unless its hold-until (system clock) lies ahead; what finds no
// route comes back.
void orphans_reroute(void);
// The client's delete of all its orphans: an administrator ends every one,
// any other user those whose USERNAME or XUSERNAME is the user's name, a
// user without a name none. Ended ORPHANED on the requesting instance. 0.
int orphans_clear(connectorchild_t *cc);
// Empties and closes the queue, storing each entry first when save is set
// (queue_clear keeps an entry whose save fails in the legacy queue file).
void orphans_flush(int save);
// Applies func to every orphan in order with the list locked; unlock 0
// leaves it locked for the caller, who ends with orphans_unlock.
void orphans_foreach(orphans_foreach_t func, void *arg, int unlock);
void orphans_unlock(void);
// Removes and returns the first orphan test accepts, or none.
QE *orphans_extract(orphans_test_t test, void *arg);
// The orphan list, or null while closed.
list_t *orphans_list(void);
void orphans_setmaxsize(int size);
int orphans_getmaxsize(void);

// Substitutes for an orphan's vanished connector: all fields zero, the
// instance with session id -1 and the name "orphans,-1"; a connector's name
// (may be null) is copied. orphan_cc_clear releases what the init gave.
void orphan_init_cc(connectorchild_t *cc, connector_t *connector);
void orphan_init_connector(connector_t *connector, const char *name);
void orphan_cc_clear(connectorchild_t *cc);

}  // extern "C"
