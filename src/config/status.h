// status: the message states (STATUS values) and their names. The
// configuration engine parses status-valued keys with them and the message
// model carries them in its options, so they live in the lower of the two.
#pragma once

#include <cstdint>

enum qsp_status_t : int32_t {
    QSP_STATUS_NOT_SET = 0,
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
    QSP_STATUS_FIRST = 1,
    QSP_STATUS_LAST = 11,
};

extern "C" {

// Status names indexed 0 to 11.
extern const char *const qspstatusstrings[12];

// Name of a status; "UNKNOWN" for values below 1 or above 11.
const char *qsp_getstatusstr(int status);
// A null text gives 11; a text that is wholly a decimal integer (leading
// white space and a sign allowed) that number, unchecked; a status name in
// any case its number; anything else (the empty text too) 0.
int qsp_getstatus(const char *text);

}  // extern "C"
