// Least form of cc_interruptable_read until connecting and disconnecting land.
#include "core/connector.h"
#include "foundation/io.h"

extern "C" int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int len,
                                     deadline_t *deadline) {
    if (cc == nullptr || vbuf == nullptr || len < 0) return -2;
    int missing = len;
    while (missing > 0) {
        vbuf_ensure(vbuf, static_cast<unsigned>(missing));
        int n = xbreadt(cc->FD, vbuf->ptr + vbuf->len, missing, deadline);
        if (n == -1) {
            if ((cc_getflags(cc) & CC_TERMINATE) != 0) return missing;
            if (deadline == nullptr || deadline_remains(deadline, nullptr) < 0) return missing;
            continue;
        }
        if (n <= 0) return -2;
        vbuf->len += static_cast<uint32_t>(n);
        vbuf->ptr[vbuf->len] = '\0';
        missing -= n;
        // A short read means the deadline passed or the peer is gone.
        if (missing > 0 && (deadline == nullptr || deadline_remains(deadline, nullptr) < 0))
            return missing;
    }
    return 0;
}
