// qsp: vocabulary of the gateway's own client protocol shared by every
// module: message statuses and their names.
//
// So far only the status vocabulary lives here (the configuration reads
// status keys with it); the keyword registry joins this module with the
// message core.
#pragma once

extern "C" {

enum qsp_status_t {
    QSP_STATUS_NOTSET = 0,
    QSP_STATUS_DELIVERED = 1,
    QSP_STATUS_INPROCESS = 2,
    QSP_STATUS_FAILED = 3,
    QSP_STATUS_DELETED = 4,
    QSP_STATUS_EXPIRED = 5,
    QSP_STATUS_REJECTED = 6,
    QSP_STATUS_CANCELED = 7,
    QSP_STATUS_QUEUED = 8,
    QSP_STATUS_ORPHANED = 9,
    QSP_STATUS_RELAYED = 10,
    QSP_STATUS_UNKNOWN = 11,
};

// Name of a status; "UNKNOWN" for values below 1 or above 11.
const char *qsp_getstatusstr(int status);
// A null text gives 11; a text that is wholly a decimal integer (leading
// white space and a sign allowed) that number, unchecked; a status name in
// any case its number; anything else (the empty text too) 0.
int qsp_getstatus(const char *text);

}  // extern "C"
