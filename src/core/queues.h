// queues: putting an entry into its connector's queue.
//
// Least form: an imported entry goes to the shared list of the connector its
// CONNECTOR option names, or to the orphan queue when there is none. Routing
// the entry again, per-user lists, saving, size limits and waking the
// connector's instances join this module later.
#pragma once

#include "core/qe.h"

extern "C" {

// Queues an entry read from an export or a legacy file. 1 queued, 0
// orphaned (both take the entry over), -1 neither: the entry stays with the
// caller.
int queues_insert(QE *qe);

struct connectorchild_t;
struct connectorthread_t;

// Clears the instance's current entry when it is qe (any, for a null qe).
// Least form: no retry of a cleared entry.
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
// Schedules another try: least form requeues the entry on its connector's
// shared list (tries counted), or the orphan queue.
void connector_retryqe(connectorchild_t *cc, QE *qe);
// The entry leaves its queue and merge bookkeeping (the stored copy goes
// with qe_free). Least form: nothing to unmerge yet.
void connector_queue_delete(connectorchild_t *cc, QE *qe);

}  // extern "C"
