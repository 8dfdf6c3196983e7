// dlr: the delivery-report records the sending road updates.
//
// Least form: each call records one line in the service journal; the
// report records, their store, matching and the gateway's own reports join
// this module later.
#pragma once

#include "core/qe.h"

extern "C" {

struct connectorchild_t;

// Records the submission in the entry's report record (created when absent).
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const char *sourceaddr,
                              const char *destaddr);
// Keys the entry's report record by keyword (the network's message id).
void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword);
// The gateway's own report for the entry's final status.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf);
// 1 when a new report record may be created (DLRSSIZE_REJECT not reached).
int dlr_allow_new(void);

}  // extern "C"
