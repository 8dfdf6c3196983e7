// Least form of the gentle close until pause, gentle close and shutdown land.
#include "core/connector.h"
#include "core/connector_send.h"
#include "core/connectors.h"

extern "C" void connector_gentleclose(connectorchild_t *cc) {
    if (cc == nullptr) return;
    // Abort first: the reader's read returns at once instead of at its
    // deadline, and no new write starts on the dying connection.
    cc_setflags(cc, CC_END_READER);
    cc_closereader(cc);
    cc_flush_outstanding(cc);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    connector_disconnect(ct);
    connectorthread_free(ct);
}
