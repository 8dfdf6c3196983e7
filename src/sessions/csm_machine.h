// The connection state machine's session side: csm_run and its start-up.
#pragma once

struct csm_t;
struct connectorthread_t;

extern "C" {

// One step of an instance's machine; 0 once it is terminated.
int csm_run(csm_t *csm, connectorthread_t *ct);
// Registers the machine with the core (csm_ops, connector_services.csm_run).
void csm_init(void);
// Releases the event library's global state; at the very end of the
// process, when no machine exists any more.
void csm_library_shutdown(void);

// Puts a machine into a state with flags, as a step would (tests).
void csm_test_setstate(csm_t *csm, int state, int flags);
// The machine's flags (tests).
int csm_test_getflags(csm_t *csm);
// 1 while the machine watches its session's socket for reading (tests).
int csm_test_watching(csm_t *csm);

// Waits of the machine; tests shorten them.
struct csm_timing_t {
    int unbind_wait_s;  // an unanswered log-out is closed after this
    int loop_ms;        // longest run of the event loop
    int poll_ms;        // longest listening turn
    int proxy_bind_ms;  // a proxied client not logged in by then is closed
};
extern csm_timing_t csm_timing;

}  // extern "C"
