// connector_connect: opening and closing an instance's connection.
//
// Least form so far: arming the handle for a connection another module
// opened, and the disconnect the instance loops call after a session. The
// retry schemes, connecting with back-off and the logout handshake join this
// module later.
#include "core/connector.h"
#include "foundation/io.h"
#include "core/svcjournal.h"
#include "foundation/log.h"

extern "C" void connector_arm_connection(connectorchild_t *cc, int fd) {
    if (cc == nullptr) return;
    cc_clearflags(cc, CC_END_READER);
    fd_fb_create(cc->FD, fd);
    cc->connection_armed = true;
}

extern "C" int connector_disconnect(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    cc_clearflags(cc, CC_END_READER | CC_UNBIND);
    // The session's user and bind leave with the session.
    connector_logout(cc);
    cc_setbindtype(cc, BINDTYPE_INVALID);
    cc->bind_op_sent = -1;
    if (cc->connection_armed) {
        // Abort first so no new I/O starts, then drop the base reference:
        // whoever holds the last one closes the descriptor.
        fd_abort(cc->FD);
        fd_fb_release(cc->FD);
        cc->connection_armed = false;
    }
    cc_unregister_instance(cc);
    if (connector_isconnected(cc)) cc_setidle(cc);
    return 0;
}

extern "C" int connector_retry_or_terminate(connectorchild_t *cc, QE * /*qe*/, int operation,
                                            int event, int event_flags, int status,
                                            const char *errbuf) {
    svcjournal_add("connector_retry_or_terminate %s op=%d event=%d flags=%d status=%d error=%s",
                   cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-", operation, event,
                   event_flags, status, errbuf != nullptr ? errbuf : "");
    return 0;
}
