// Minimal sink until the log service lands: every line to standard error.
#include "foundation/log.h"

#include <cstdio>

extern "C" void xlogv(int flags, const char *fmt, va_list ap) {
    (void)flags;
    vfprintf(stderr, fmt, ap);
}

extern "C" void xlog(int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    xlogv(flags, fmt, ap);
    va_end(ap);
}
