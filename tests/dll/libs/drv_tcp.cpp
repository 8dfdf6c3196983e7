// A driver library with a transport of its own: one line per message,
// "SUBMIT 1 <destination>", to the line peer of the connector tests, whose
// answer "RESP 1 <status> [<id>]" decides the send: status 0 delivers with
// the id as receipt, any other fails it with that status as the error and
// closes the connection. Built against the daemon's headers and calling
// back into its exported functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/vbuftype.h"
#include "message/message.h"
#include "plugins/dll_connector.h"

extern "C" {

int driver_setup(const char *, connector_t *) {
    return DLL_DRIVER_OWN_TRANSPORT;
}

int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first) {
        vbuf_append(arg->vbuf, "SUBMIT 1 ");
        if (arg->message != nullptr) vbuf_appendbuf(arg->vbuf, &arg->message->destaddr);
        return DLL_STATUS_MORE;
    }
    char id[64] = "";
    int trn = 0, status = -1;
    if (sscanf(vbuf_tostring(arg->vbuf), "RESP %d %d %63s", &trn, &status, id) < 2) status = -1;
    if (status != 0) {
        arg->error = status;
        arg->forceclose = 1;
        return DLL_STATUS_CLOSE;
    }
    vbuf_append(arg->receipt, id);
    return DLL_STATUS_DONE;
}

int transport_init(connectorchild_t *) {
    return 0;
}

void transport_free(connectorchild_t *) {}

int transport_write2(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    vbuf_append(arg->vbuf, "\n");
    return fd_write_vbuf(cc->FD, arg->vbuf) == 0 ? DLL_STATUS_DONE : DLL_STATUS_CLOSE;
}

int transport_read2(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    deadline_t dl;
    deadline_init_usecs(5, 0, &dl);
    if (fd_read_until(cc->FD, arg->vbuf, '\n', -1, &dl) < 0) {
        arg->error = -1;
        arg->forceclose = 1;
        return DLL_STATUS_CLOSE;
    }
    return DLL_STATUS_DONE;
}

}  // extern "C"
