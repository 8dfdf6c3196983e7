// qsp: status vocabulary. See qsp.h.
#include "core/qsp.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr const char *qspstatusstrings[] = {
    "UNKNOWN",  "DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED",
    "REJECTED", "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN",
};

}  // namespace

extern "C" {

const char *qsp_getstatusstr(int status) {
    if (status < 1 || status > 11) return "UNKNOWN";
    return qspstatusstrings[status];
}

int qsp_getstatus(const char *text) {
    if (!text) return QSP_STATUS_UNKNOWN;
    if (*text) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(text, &end, 10);
        if (end != text && *end == '\0' && isdigit(static_cast<unsigned char>(end[-1]))) {
            // Wider numbers than an int cannot be a status; keep them out of range.
            if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return v < 0 ? INT_MIN : INT_MAX;
            return static_cast<int>(v);
        }
    }
    for (int s = 1; s <= 11; s++)
        if (strcasecmp(text, qspstatusstrings[s]) == 0) return s;
    return QSP_STATUS_NOTSET;
}

}  // extern "C"
