// A driver library with a login and reports: its login takes one exchange
// (body "login"), its send takes one (body "send"), its poll one (body
// "poll"); with "dlr" in the
// configuration the send's reply also brings one delivery report for the
// receipt the reply body names, and with "incoming" one incoming message
// (4912345 to 4711, text "inbound"). Built against the daemon's headers and
// calling back into its exported functions.
#include <cstring>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/message.h"
#include "plugins/dll_connector.h"

namespace {
bool with_dlr = false;
bool with_incoming = false;
}  // namespace

extern "C" {

int driver_setup(const char *config, connector_t *) {
    with_dlr = strstr(config, "dlr") != nullptr;
    with_incoming = strstr(config, "incoming") != nullptr;
    return 0;
}

int driver_encodelogin(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (!arg->first) return DLL_STATUS_DONE;
    vbuf_append(arg->vbuf, "login");
    return DLL_STATUS_MORE;
}

int driver_encodepoll(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (!arg->first) return DLL_STATUS_DONE;
    vbuf_append(arg->vbuf, "poll");
    return DLL_STATUS_MORE;
}

int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *arg) {
    if (arg->first) {
        vbuf_append(arg->vbuf, "send");
        return DLL_STATUS_MORE;
    }
    vbuf_appendbuf(arg->receipt, arg->vbuf);
    if (with_dlr) {
        message_t *m = message_create();
        m->status = QSP_STATUS_DELIVERED;
        m->receipt = strdup(vbuf_tostring(arg->vbuf));
        vbuf_append(&m->sourceaddr, "4912345");
        vbuf_append(&m->destaddr, "4711");
        pbuf_append(arg->dlrs, m);
    }
    if (with_incoming) {
        message_t *m = message_create();
        vbuf_append(&m->sourceaddr, "4912345");
        vbuf_append(&m->destaddr, "4711");
        vbuf_append(&m->message, "inbound");
        pbuf_append(arg->messages, m);
    }
    return DLL_STATUS_DONE;
}

}  // extern "C"
