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
// Discards the reports received on the instance's session that were never
// matched (disconnect). Least form: nothing to discard yet.
void dlr_clear_unmatched(connectorchild_t *cc);
// The gateway's own report for the entry's final status.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf);
// 1 when a new report record may be created (DLRSSIZE_REJECT not reached).
int dlr_allow_new(void);

// A delivery report's details as the matcher takes them.
struct dlrinfo_t {
    int status;          // message status (qsp_status_t)
    int bufferedstatus;  // -1 none
    int network_error;   // -1 none
    vbuf_t err;          // error text
    vbuf_t keyword;      // id of the message the report is about
    // A report a client injects: the injecting user, who may match only the
    // records of messages he submitted unless isadmin is set. Empty for a
    // report from a network.
    vbuf_t username;
    int isadmin;
};
void dlrinfo_init(dlrinfo_t *dlrinfo);
void dlrinfo_destroy(dlrinfo_t *dlrinfo);
// Matches the report against the stored records and sends the report for
// each match: the number sent, 0 when nothing matched.
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *dlrinfo, qeid_t *id);

}  // extern "C"
