// trafficcc: the instance entry points of the traffic policy: the
// throughput limiters (throttle_control_cc is declared with the policy's
// types in policy/accesstype.h, flood_isok likewise), the notifications
// and the router of alert messages.
#pragma once

// Declared in upcalls.h, for the folders below this one:
// cc_throttle_control_send.
#include "core/connector/upcalls.h"

struct connectorchild_t;
struct throttle_t;

namespace traffic_msg {
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *FLOOD_CHECK = "%s: %s ok to send qe `%s' to `%s'?\n";
constexpr const char *STATE_CHANGED = "%s: %s new state 0x%02x, checking %d notifiers\n";
constexpr const char *QUEUE_CHANGED = "%s: %s queue size changed, checking %d notifiers\n";
constexpr const char *FLOODING = "%s: %s flooding by `%s' to `%s'\n";
constexpr const char *THROTTLE_ACTIVATED = "%s: %s throttle `%s' activated\n";
constexpr const char *NO_CARRIER = "%s: %s alert dropped: no connector `%s'\n";
}  // namespace traffic_msg

extern "C" {

// Alerts of the connector's notifiers (NOTIFY) for an instance whose state
// changed, a flood refusal and a throttle verdict; the queue-size alert is
// declared with the queue's services (core/queue/queuesvc.h).
void notify_state_change(connectorchild_t *cc, int new_state);
void notify_flood(connectorchild_t *cc, const char *destaddr);
void notify_throttle(connectorchild_t *cc, const char *text);

}  // extern "C"
