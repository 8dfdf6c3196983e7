// The state machine's entry points as the core and the drivers see them:
// they reach the machine the session layer registered in csm_ops.
#include "core/connector/csm.h"

extern "C" {

// Thin forwarding layer between callers and the state machine. Each machine call checks the
// matching slot of csm_ops and passes its arguments on, so callers need no link to the session
// layer. The table starts zeroed: until the slots are filled, calls fall back to a neutral result
// (0, null, -1 or nothing). The two name functions do not use the table; they turn state and event
// numbers into constant texts for the logs.
csm_ops_t csm_ops = {};

// The 0 also covers a table with no handler registered, so a caller treats "no machine" and "not
// registered yet" alike. Otherwise the handler's own result is passed on unchanged.
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg) {
    if (csm == nullptr || csm_ops.handle_event == nullptr) return 0;
    return csm_ops.handle_event(csm, event, arg);
}

// A null result may be kept and passed to the other calls here, since each of them checks for it.
csm_t *csm_create(zuvcond_t *cond) {
    return csm_ops.create != nullptr ? csm_ops.create(cond) : nullptr;
}

void csm_free(csm_t *csm) {
    if (csm != nullptr && csm_ops.free != nullptr) csm_ops.free(csm);
}

// -1 cannot be mistaken for a state, as the states start at 0; csm_state_name prints it as
// "unknown".
int csm_getstate(csm_t *csm) {
    if (csm == nullptr || csm_ops.getstate == nullptr) return -1;
    return csm_ops.getstate(csm);
}

// A switch rather than an array, because the state numbers have gaps: 3 is followed by 10, and 42
// by 70. A number in a gap, such as 23, gives "unknown". A new state needs its own case here.
const char *csm_state_name(int state) {
    switch (state) {
        case CSM_STATE_IDLE:
            return "IDLE";
        case CSM_STATE_LISTENING:
            return "LISTENING";
        case CSM_STATE_FAILED:
            return "FAILED";
        case CSM_STATE_ERROR:
            return "ERROR";
        case CSM_STATE_CONNECTING:
            return "CONNECTING";
        case CSM_STATE_CONNECTED_OUT:
            return "CONNECTED_OUT";
        case CSM_STATE_BIND_OUT:
            return "BIND_OUT";
        case CSM_STATE_BIND_SENT:
            return "BIND_SENT";
        case CSM_STATE_SET_BOUND:
            return "SET_BOUND";
        case CSM_STATE_CONNECTED_IN:
            return "CONNECTED_IN";
        case CSM_STATE_BOUND:
            return "BOUND";
        case CSM_STATE_BOUND_SEND_REPLY:
            return "BOUND_SEND_REPLY";
        case CSM_STATE_ACTIVE:
            return "ACTIVE";
        case CSM_STATE_SEND_PDUS:
            return "SEND_PDUS";
        case CSM_STATE_WINDOW_FULL:
            return "WINDOW_FULL";
        case CSM_STATE_CLOSING_OUT:
            return "CLOSING_OUT";
        case CSM_STATE_UNBIND_SENT:
            return "UNBIND_SENT";
        case CSM_STATE_DISCONNECTED:
            return "DISCONNECTED";
        case CSM_STATE_GET_PROXY_IN:
            return "GET_PROXY_IN";
        case CSM_STATE_PROXY_SLAVE_BIND:
            return "PROXY_SLAVE_BIND";
        case CSM_STATE_PROXY_SLAVE_BINDING:
            return "PROXY_SLAVE_BINDING";
        case CSM_STATE_PROXY_BEFORE_BIND:
            return "PROXY_BEFORE_BIND";
        case CSM_STATE_PROXY_BIND_OUT:
            return "PROXY_BIND_OUT";
        case CSM_STATE_PROXY_BIND_SENT:
            return "PROXY_BIND_SENT";
        case CSM_STATE_PROXY_SLAVE_BOUND:
            return "PROXY_SLAVE_BOUND";
        case CSM_STATE_STOP_PROXY:
            return "STOP_PROXY";
        case CSM_STATE_TERMINATED:
            return "TERMINATED";
        default:
            return "unknown";
    }
}

const char *csm_event_name(int event) {
    // Indexed by the event number, so the order must match csm_event_t exactly: entry 7 is
    // "TIMEOUT_ETC" for CSM_EV_TIMEOUT_ETC. An entry inserted or left out would shift the names of
    // those after it.
    static const char *const names[] = {"NONE",
                                        "ENTRY_IN_QUEUE",
                                        "CONNECTED",
                                        "GOT_BIND_REQUEST",
                                        "GOT_BIND_RESPONSE",
                                        "BIND_RESPONSE_SENT",
                                        "GOT_MSG_RESPONSE",
                                        "TIMEOUT_ETC",
                                        "GOT_UNBIND_REQUEST",
                                        "GOT_UNBIND_RESPONSE",
                                        "READ_FATAL",
                                        "GOT_FAILED_RESPONSE",
                                        "BIND",
                                        "UNBIND",
                                        "UNBIND_SENT",
                                        "OK_TO_CONNECT",
                                        "SLAVE_IS_BOUND",
                                        "ALL_PROXIES_GONE",
                                        "DATA_TO_SEND",
                                        "WINDOW_IS_FULL",
                                        "TERMINATE",
                                        "CAN_RECEIVE"};
    // The limit comes from the array itself and grows with it. With 22 names, 21 is the last valid
    // number; 22 and -1 give "unknown".
    if (event < 0 || event >= static_cast<int>(sizeof names / sizeof names[0])) return "unknown";
    return names[event];
}

}  // extern "C"
