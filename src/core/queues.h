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

}  // extern "C"
