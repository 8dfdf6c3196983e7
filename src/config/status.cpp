// status: see status.h.
#include "config/status.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

// Translates between status numbers and names through one table indexed by the number, so its
// order must match the QSP_STATUS_ values.
extern "C" const char *const qspstatusstrings[12] = {
    "UNKNOWN",  "DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED",
    "REJECTED", "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN",
};

extern "C" {

const char *qsp_getstatusstr(int status) {
    if (status < QSP_STATUS_FIRST || status > QSP_STATUS_LAST) return "UNKNOWN";
    return qspstatusstrings[status];
}

// Null gives QSP_STATUS_UNKNOWN, but an empty text matches no name and gives QSP_STATUS_NOT_SET.
int qsp_getstatus(const char *text) {
    if (!text) return QSP_STATUS_UNKNOWN;
    if (*text) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(text, &end, 10);
        if (end != text && *end == '\0' && isdigit(static_cast<unsigned char>(end[-1]))) {
            // Wider numbers than an int cannot be a status; keep them out of range.
            if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return v < 0 ? INT_MIN : INT_MAX;
            // Not checked against the table: "42" returns 42, while "42x" goes on to the name
            // search.
            return static_cast<int>(v);
        }
    }
    // Ignores case, and the lowest number wins where a name occurs twice.
    for (int s = QSP_STATUS_FIRST; s <= QSP_STATUS_LAST; s++)
        if (strcasecmp(text, qspstatusstrings[s]) == 0) return s;
    return QSP_STATUS_NOT_SET;
}

}  // extern "C"
