// csm: the connection state machine of an instance (a thread of its own that
// drives connecting, logging in, keep-alives and closing from events). The
// protocol drivers, the queue and the response matcher report what happened
// with csm_handle_event. The machine itself lives in the session layer,
// which registers its operations here at start (csm_ops); until then, and
// for instances without a machine, callers wake the instance themselves.
#pragma once

struct zuvcond_t;

extern "C" {

struct csm_t;

// States of a machine; the names are printed by csm_state_name.
enum csm_state_t : int {
    CSM_STATE_IDLE = 0,
    CSM_STATE_LISTENING = 1,
    CSM_STATE_FAILED = 2,
    CSM_STATE_ERROR = 3,
    CSM_STATE_CONNECTING = 10,
    CSM_STATE_CONNECTED_OUT = 11,
    CSM_STATE_BIND_OUT = 12,
    CSM_STATE_BIND_SENT = 13,
    CSM_STATE_SET_BOUND = 14,
    CSM_STATE_CONNECTED_IN = 20,
    CSM_STATE_BOUND = 21,
    CSM_STATE_BOUND_SEND_REPLY = 22,
    CSM_STATE_ACTIVE = 30,
    CSM_STATE_SEND_PDUS = 31,
    CSM_STATE_WINDOW_FULL = 32,
    CSM_STATE_CLOSING_OUT = 40,
    CSM_STATE_UNBIND_SENT = 41,
    CSM_STATE_DISCONNECTED = 42,
    CSM_STATE_GET_PROXY_IN = 70,
    CSM_STATE_PROXY_SLAVE_BIND = 71,
    CSM_STATE_PROXY_SLAVE_BINDING = 72,
    CSM_STATE_PROXY_BEFORE_BIND = 73,
    CSM_STATE_PROXY_BIND_OUT = 74,
    CSM_STATE_PROXY_BIND_SENT = 75,
    CSM_STATE_PROXY_SLAVE_BOUND = 76,
    CSM_STATE_STOP_PROXY = 77,
    CSM_STATE_TERMINATED = 99,
};

// Flag bits of a machine.
constexpr int CSM_F_TERMINATE = 0x1;
constexpr int CSM_F_PROXY = 0x2;
constexpr int CSM_F_PROXY_CAN_BIND = 0x4;
constexpr int CSM_F_BIND_RESPONSE_SENT = 0x8;
constexpr int CSM_F_ALL_PROXIES_GONE = 0x10;
constexpr int CSM_F_RUN_EVENT_LOOP = 0x20;
constexpr int CSM_F_UNBIND = 0x40;
constexpr int CSM_F_ADD_SESSION = 0x80;
constexpr int CSM_F_SESSION_OK = 0x100;

// The events and their numbers, shared by every part that raises them.
enum csm_event_t : int {
    CSM_EV_NONE = 0,
    CSM_EV_ENTRY_IN_QUEUE = 1,
    CSM_EV_CONNECTED = 2,
    CSM_EV_GOT_BIND_REQUEST = 3,
    CSM_EV_GOT_BIND_RESPONSE = 4,  // arg: the int status of the answer
    CSM_EV_BIND_RESPONSE_SENT = 5,
    CSM_EV_GOT_MSG_RESPONSE = 6,
    CSM_EV_TIMEOUT_ETC = 7,
    CSM_EV_GOT_UNBIND_REQUEST = 8,
    CSM_EV_GOT_UNBIND_RESPONSE = 9,
    CSM_EV_READ_FATAL = 10,
    CSM_EV_GOT_FAILED_RESPONSE = 11,
    CSM_EV_BIND = 12,
    CSM_EV_UNBIND = 13,
    CSM_EV_UNBIND_SENT = 14,
    CSM_EV_OK_TO_CONNECT = 15,
    CSM_EV_SLAVE_IS_BOUND = 16,
    CSM_EV_ALL_PROXIES_GONE = 17,
    CSM_EV_DATA_TO_SEND = 18,
    CSM_EV_WINDOW_IS_FULL = 19,
    CSM_EV_TERMINATE = 20,
    CSM_EV_CAN_RECEIVE = 21,  // the client's bind lets it receive
};

// 0 for a null machine (the caller then wakes the instance itself), else 1.
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);

// A machine bound to an instance's condition, or null (no machine
// registered, or no descriptor left: the instance then runs the classic
// loop). csm_free accepts null.
csm_t *csm_create(zuvcond_t *cond);
void csm_free(csm_t *csm);

// Names as printed in the logs; "unknown" for any other value.
const char *csm_state_name(int state);
const char *csm_event_name(int event);
// Current state of a machine (-1 for null), for diagnostics and tests.
int csm_getstate(csm_t *csm);

// The operations of the machine, registered by the session layer.
struct csm_ops_t {
    csm_t *(*create)(zuvcond_t *cond);
    void (*free)(csm_t *csm);
    int (*handle_event)(csm_t *csm, csm_event_t event, void *arg);
    int (*getstate)(csm_t *csm);
};
extern csm_ops_t csm_ops;

}  // extern "C"
