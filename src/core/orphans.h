// orphans: entries whose connector is gone wait here until a refresh brings
// it back or they expire.
//
// Least form: the orphan queue is a list opened at start-up and emptied at
// shutdown; expiry, rerouting and restoring from the store join this module
// later.
#pragma once

#include "core/qe.h"
#include "foundation/listtype.h"

extern "C" {

// Opens the orphan queue (a second call does nothing).
void orphans_init(void);
// Takes the entry over: 0, or -1 when the queue is not open (the entry
// stays with the caller).
int orphans_add(QE *qe);
int orphans_count(void);
// orphans_add, saving the entry first when save is set (a failed save keeps
// it orphaned in memory).
int orphans_add2(QE *qe, int save);
// The orphan list (ordered by queuecompare), or null while closed; callers
// extract from it under its own lock.
list_t *orphans_list(void);
// ORPHANSSIZE: -1 means there is no orphan queue (unroutable messages are
// refused). Default 10000.
void orphans_setmaxsize(int size);
int orphans_getmaxsize(void);
// Empties and closes the queue, saving each entry first when save is set
// (queue_clear keeps an entry whose save fails in the legacy queue file).
void orphans_flush(int save);
// Main-loop expiry, refresh, reroute and shutdown clean-up of the orphans:
// nothing yet.
void orphans_expire(void);
void orphans_refresh(struct dynconf3_t *dc3);
void orphans_reroute(void);
void orphans_cleanup(void);

}  // extern "C"
