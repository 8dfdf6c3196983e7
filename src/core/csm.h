// csm: the connection state machine of an instance (a thread of its own that
// drives connecting, logging in, keep-alives and closing from events). The
// protocol drivers, the queue and the response matcher report what happened
// with csm_handle_event. So far only the event interface: no instance runs
// a machine yet (least_csm.cpp), and callers wake the instance themselves.
#pragma once

extern "C" {

struct csm_t;

enum csm_event_t : int {
    CSM_EV_GOT_BIND_REQUEST = 3,
    CSM_EV_GOT_BIND_RESPONSE = 4,  // arg: the int status of the answer
    CSM_EV_BIND_RESPONSE_SENT = 5,
    CSM_EV_GOT_UNBIND_REQUEST = 8,
    CSM_EV_GOT_UNBIND_RESPONSE = 14,
};

// 0 for a null machine (the caller then wakes the instance itself), else 1.
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);

}  // extern "C"
