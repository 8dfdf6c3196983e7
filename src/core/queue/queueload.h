// queueload: puts an entry read back from the queue-entry store into the
// queue of the connector that held it, or into the orphan queue when that
// connector is gone. Built by the queue module (queues.cpp).
#pragma once

#include "message/qe.h"

extern "C" {

// Load callback of the queue-entry store: takes the entry over and returns 0
// (queued on connectorname's queue like any queued entry, saved again only
// when arg points to a non-zero save flag, or orphaned with a WARNING);
// LOGIN entries are dropped (freed, 0). Nonzero leaves the entry with the
// caller: the orphan queue is not open.
int connector_load_one(QE *qe, const char *connectorname, void *arg);

// Log texts of this module.
#define QUEUELOAD_MSG_ORPHANED "%s: qe %s is orphaned, can't find connector `%s'\n"
#define QUEUELOAD_MSG_LOGIN "%s: qe %s has message type login, which should not be restored\n"

}  // extern "C"
