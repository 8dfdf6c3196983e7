// dll_connector: outgoing connectors whose protocol is a driver library.
//
// The core keeps queueing, routing, retries and reports; the driver turns
// operations into bytes and bytes back into results, and a transport (the
// library's own, or the default HTTP transport of plugins/httptransport.h)
// moves the bytes. Driver libraries include this header: the records below
// are standard-layout C structs and every field order is fixed.
#pragma once

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;
struct message_t;
struct pbuf_t;
struct vbuf_t;
struct QE;

// Function numbers, continuing the plug-in function numbers.
enum dll_funcno_t {
    DLL_FUNCNO_DRIVER_INIT = 26,
    DLL_FUNCNO_ENCODE_LOGIN = 27,
    DLL_FUNCNO_ENCODE_MESSAGE = 28,
    DLL_FUNCNO_ENCODE_POLL = 29,
    DLL_FUNCNO_ENCODE_LOGOUT = 30,
    DLL_FUNCNO_SET_MESSAGE_STATUS = 31,
    DLL_FUNCNO_SET_MESSAGE_STATUS2 = 32,
    DLL_FUNCNO_TRANSPORT_INIT = 33,
    DLL_FUNCNO_TRANSPORT_FREE = 34,
    DLL_FUNCNO_TRANSPORT_WRITE = 35,
    DLL_FUNCNO_TRANSPORT_WRITE2 = 36,
    DLL_FUNCNO_TRANSPORT_READ = 37,
    DLL_FUNCNO_TRANSPORT_READ2 = 38,
    DLL_FUNCNO_URLHANDLER = 39,
    DLL_FUNCNO_LAST = 40
};

// Driver flags (the value driver_setup returns).
constexpr int DLL_DRIVER_OWN_TRANSPORT = 0x1;
constexpr int DLL_DRIVER_COMPLETES_SENDS = 0x2;
constexpr int DLL_DRIVER_NO_EVENT_LOG = 0x4;
constexpr int DLL_DRIVER_QE_ONLY = 0x8;

// Dialog and transport results.
constexpr int DLL_STATUS_DONE = 0;
constexpr int DLL_STATUS_MORE = 1;
constexpr int DLL_STATUS_CLOSE = 2;

// Bits of dll_encoder_arg_t.flags. In: the connector is on hold, the
// transport status is to be ignored; out: end the dialog when the instance
// is terminating, put the connector on hold.
constexpr int DLL_ARG_IN_HOLD = 0x2;
constexpr int DLL_ARG_IN_IGNORE_TRANSPORT_STATUS = 0x4;
constexpr int DLL_ARG_OUT_END_ON_TERMINATE = 0x1;
constexpr int DLL_ARG_OUT_HOLD = 0x2;

extern "C" {

// The HTTP request a driver describes for the default transport.
struct dll_http_request_t {
    int protocol;     // 10, 11, or 0 for HTTP/1.1
    int contenttype;  // content-type code, -1 unset (not used by the transport)
    vbuf_t *urldata;  // appended to the URL's path
    vbuf_t *headers;  // extra header lines
};

// The one record passed to every driver and transport call of an instance.
struct dll_encoder_arg_t {
    int first;  // 1 on the first call of a dialog
    int smscop;
    vbuf_t *vbuf;        // bytes to write, or bytes read
    message_t *message;  // the message being sent; during a status call the incoming one
    QE *qe;
    connectorthread_t *ct;
    int flags;
    char *username, *password;
    int error;
    int forceclose;
    int timeout;  // seconds, 0 for the default
    vbuf_t *receipt;
    pbuf_t *dlrs;      // message_t, owned
    pbuf_t *wvi_dlrs;  // dlrinfo_t, owned
    pbuf_t *messages;  // message_t, owned
    pbuf_t *qes;       // QE, not owned
    vbuf_t *errortext;
    dll_http_request_t *httpdata;
    vbuf_t *outbuf;
};

dll_encoder_arg_t *dll_encoder_arg_create(void);
void dll_encoder_arg_free(dll_encoder_arg_t *arg);

// Installs the connector hooks of a DLL connector.
int dll_func_setup(connector_t *connector);
// Installs the instance loop and the hooks on a draft.
int dll_install(connector_settings_t *draft);
// The session loop of one instance thread.
void dll_serve(connectorthread_t *ct);
// One dialog of function funcno; its status (DLL_STATUS_*).
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose,
               int *error);
int dll_poll(connectorthread_t *ct, void *arg);
int dll_logout(connectorthread_t *ct);
// Takes over what a driver left in arg.
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg);
// One incoming message to the core: 0 accepted, 2 refused (status holds why).
int dll_dohandle_message(message_t *message, connectorchild_t *cc);
// Registers the driver and the instance loop (start-up).
void dll_register(void);

}  // extern "C"

// Waits of the loop, in milliseconds or seconds; tests shorten them.
struct dll_timing_t {
    int restart_secs = 300;  // driver restart, plus the instance number
};
extern dll_timing_t dll_timing;

namespace dll_msg {
constexpr const char *NO_FUNCTION = "%s: %s function %d (%s) does not exist\n";
constexpr const char *CONNECTING = "%s: %s Connecting...\n";
constexpr const char *CONNECTED = "%s: %s Connected!\n";
constexpr const char *READ_RETURNED = "%s: %s transport.read returned %d, error=%d flags=0x%02x\n";
constexpr const char *GOT_STATUS = "%s: %s got status %d, %d dlrs, %d messages, flags 0x%02x\n";
constexpr const char *RETURN_FOR = "%s: %s return for funcno=%d status=%d\n";
constexpr const char *DLR_UPDATING = "%s: %s DLR updating qe %s with smscid `%s'\n";
constexpr const char *DLR_ADDRS = "%s: %s sourceaddr=%s, destaddr=%s, keyword=%s\n";
constexpr const char *WVI_DLRS = "%s: enter with %d received dlrs\n";
constexpr const char *CHECKING_CONNECT =
    "%s: %s checking if we should connect, qe is `%s' at %p, state is 0x%02x\n";
constexpr const char *CANT_UNPACK = "%s: %s could not unpack message id=%s status=%d\n";
constexpr const char *LOGIN_STATUS = "%s: %s login %s status %d\n";
constexpr const char *JOB_DONE = "%s: %s job done, status %d error %d\n";
constexpr const char *POLLING = "%s: %s polling\n";
constexpr const char *EXIT = "%s: %s exit, state=%d\n";
constexpr const char *LOGGING_OUT = "%s: %s logging out\n";
}  // namespace dll_msg
