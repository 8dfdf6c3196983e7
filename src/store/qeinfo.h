// qeinfo: message status records, the latest status, start time and user of
// each message id, kept when the route log is not in SQL. So far only the
// record type and its life cycle; the stores join later.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"

extern "C" {

struct qeinfo_t {
    int status;        // qsp_status_t; 0 = not set
    time_t startsecs;  // seconds; 0 = unknown
    vbuf_t *username;  // owned or null
};

qeinfo_t *qeinfo_create(void);
void qeinfo_free(qeinfo_t *qeinfo);

}  // extern "C"
