// least_mmstomime: the mail form of an MMS waits for the MIME writer of
// MMS bodies; until it exists an MMS cannot be sent as mail.
#include "smtp/compose.h"

extern "C" {

int smtp_mmstomime(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from, const char *to,
                   const char *subject, int dlr) {
    (void)buffer;
    (void)cc;
    (void)qe;
    (void)from;
    (void)to;
    (void)subject;
    (void)dlr;
    return -1;
}

}  // extern "C"
