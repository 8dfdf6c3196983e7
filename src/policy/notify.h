// notify: the notifiers of a connector (NOTIFY values). A notifier names an
// event (an instance's state change, the queue growing beyond a size, a
// flood refusal, a throttle verdict), a minimum interval between two
// alerts, the connector that carries the alert, its destination address
// and extra message options.
//
// Firing checks each notifier's interval under its own lock; the alert
// itself is made by the caller with no notifier lock held and routed by one
// alert thread, so no caller's lock is held while an alert is routed. The
// instance entry points (notify_state_change and the others) are the
// core's: it finds an instance's notifiers and makes the alert message.
#pragma once

#include <sys/time.h>

#include <string>
#include <utility>
#include <vector>

struct mutex_t;
struct pbuf_t;
struct QE;

extern "C" {

enum notifier_type_t {
    NOTIFIER_STATE_CHANGE = 0,
    NOTIFIER_QUEUE_SIZE_OVER = 1,
    NOTIFIER_FLOOD = 2,
    NOTIFIER_THROTTLE = 3,
};
constexpr int NOTIFIER_TYPES = 4;

enum notifier_parse_state_t {
    STATE_TYPE = 0,
    STATE_TYPE_VALUE = 1,
    STATE_INTERVAL = 2,
    STATE_INTERVAL_WAIT_FOR_SEPARATOR = 3,
    STATE_CONNECTOR = 4,
    STATE_DESTADDR = 5,
    STATE_OPTION_NAME = 6,
    STATE_OPTION_VALUE = 7,
};

struct notifier_t {
    int type;
    int interval;   // seconds between two alerts
    int value;      // QUEUESIZE: the size
    mutex_t *lock;  // guards not_before
    struct timeval not_before;
    std::string connector;  // carries the alert
    std::string destaddr;
    std::vector<std::pair<int, std::string>> options;  // extra options, in order
};

// One NOTIFY value; null (ERROR line) when invalid.
notifier_t *notifier_parse_from_str(const char *str);
void notifier_free(notifier_t *n);
// The notifier lists of a connector from its NOTIFY values (vbuf_t*): a
// pbuf of NOTIFIER_TYPES slots, each null or a pbuf of that type's
// notifiers in configuration order. Null when there are no values or any
// is invalid (then the connector has no notifiers at all).
pbuf_t *notifier_create_from_list(pbuf_t *values);
// The notifiers of one type (null for none).
pbuf_t *notifier_list(const pbuf_t *notifiers, int type);
int notifier_count(const pbuf_t *notifiers, int type);

// For each notifier of the type whose interval has passed (and, for
// QUEUESIZE, whose size is below size), moves its next alert time on and
// calls alert(notifier, arg) with no notifier lock held.
void notify_fire(const pbuf_t *notifiers, int type, long size,
                 void (*alert)(const notifier_t *n, void *arg), void *arg);

// Hands an alert message to the alert thread, which routes it through the
// router the core registered (origin names the connector it concerns).
// The router takes the message over; drop frees one that is never routed
// (no router, or the thread ends).
void notify_post(QE *qe, const char *origin);
void notify_set_router(void (*route)(QE *qe, const char *origin), void (*drop)(QE *qe));
// Waits until every alert posted so far is routed (tests, shutdown).
void notify_drain(void);

}  // extern "C"

namespace notify_msg {
constexpr const char *PARSE = "%s: parse `%s'\n";
constexpr const char *UNKNOWN_TYPE = "%s: unknown notifier type `%.*s'\n";
constexpr const char *BAD_SEPARATOR = "%s: invalid separator `%c' after interval in `%s'\n";
constexpr const char *UNKNOWN_UNIT = "%s: unknown time unit %c in `%s'\n";
constexpr const char *BAD_OPTION = "%s: invalid option name `%s'\n";
constexpr const char *BAD_OPTION_CHAR = "%s: invalid character `%c' in option name in `%s'\n";
constexpr const char *MISSING_FIELDS = "%s: notifier config `%s' missing one or more fields\n";
constexpr const char *VALID =
    "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n";
constexpr const char *CREATING = "%s: creating %d notifier%s\n";
}  // namespace notify_msg
