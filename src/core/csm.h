// csm: the connection state machine of an instance (a thread of its own that
// drives connecting, logging in, keep-alives and closing from events). The
// protocol drivers, the queue and the response matcher report what happened
// with csm_handle_event. So far only the event interface: no instance runs
// a machine yet (least_csm.cpp), and callers wake the instance themselves.
#pragma once

extern "C" {

struct csm_t;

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

}  // extern "C"
