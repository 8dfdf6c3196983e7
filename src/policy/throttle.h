// throttle: the throughput limiter of a connector or a user. It caps the
// messages per second that pass one point, separately for receiving and for
// sending, by making the calling thread wait until the next message may go,
// and reports sustained throttling in the general log.
//
// A direction keeps a ring of the moments its last `max` messages leave;
// a message may leave `period` seconds after the one `max` messages before
// it. Times come from the monotonic clock, so a step of the wall clock never
// stalls or floods a sender. A message claims its slot (its leaving time)
// under the limiter's lock and sleeps after releasing every lock: the ring
// already holds the leaving time, so the rate holds while other threads
// claim the next slots instead of queueing behind a sleeper.
#pragma once

#include <sys/time.h>

#include <ctime>
#include <string>

struct mutex_t;

extern "C" {

enum throttle_type_t { THROTTLETYPE_SEND = 0, THROTTLETYPE_RECEIVE = 1 };

// Sustained-throttling bookkeeping.
enum throttle_state_t { THROTTLE_NOT = 0, THROTTLE_ACTIVE = 1, THROTTLE_LOGGED = 2 };

// One direction.
struct throttle1_t {
    int max;                // messages per period; the ring's size
    int next;               // ring index of the next message
    int period;             // seconds: 1, or 2 for a speed of 0
    struct timeval *times;  // monotonic leaving times; tv_sec 0: empty slot
};

struct throttle_t {
    mutex_t *lock;  // guards everything below; never held while sleeping
    int throttle_count;
    throttle_state_t throttle_state;
    time_t throttle_start;  // monotonic second throttling became active
    time_t throttle_last;   // monotonic second of the last delayed message
    throttle1_t *throttle_in;
    throttle1_t *throttle_out;
    std::string typebuf;  // "connector:NAME" or "user:NAME", set at the first delay
};

// Speeds: -1 none; 0 one message per 2 s; 1..1999 that many per second;
// 2000 and above or other negatives none.
throttle1_t *throttle1_create(int mps);
void throttle1_free(throttle1_t *t1);
// Milliseconds the message at monotonic time now must wait (0 for null),
// recording its leaving time in the ring.
int throttle1_pause_required(throttle1_t *t1, const struct timeval *now);

// Null when both speeds are -1.
throttle_t *throttle_create(int speed_in, int speed_out);
// Creates the limiter when null; replaces the direction of type.
throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed);
// Replaces a direction only when its speed changed (an unchanged one keeps
// its ring); null behaves as throttle_create.
throttle_t *throttle_update(throttle_t *obj, int speed_in, int speed_out);
// -1 for null or an absent direction, else the direction's max.
int throttle_getspeed(const throttle_t *throttle, int type);
void throttle_destroy(throttle_t *throttle);

// Waits as the limiter requires for one message of that direction, naming
// the connector (or, with a null connector name, the user) in log lines.
void throttle_check(throttle_t *throttle, int type, const char *connectorname,
                    const char *username);
void throttle_control(throttle_t *throttle, int type, const char *connectorname);
// The same; the wait ends early once stop(arg) answers non-zero (checked at
// least every 50 ms). Returns 1 when it ended early, else 0.
int throttle_check2(throttle_t *throttle, int type, const char *connectorname, const char *username,
                    int (*stop)(void *), void *arg);

// THROTTLE_WARNING_LIMIT in seconds (default 10); set at start and refresh.
void throttle_set_warning_limit(int seconds);

// Test-only stand-ins for the monotonic clock and the sleep; null entries
// keep the real ones. The daemon never sets them.
struct throttle_test_hooks_t {
    void (*now)(struct timeval *tv);
    void (*sleep)(int ms);
};
extern throttle_test_hooks_t throttle_test_hooks;

}  // extern "C"

namespace throttle_msg {
constexpr const char *PAUSE =
    "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld period "
    "%d => delay %d\n";
constexpr const char *RESET =
    "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n";
constexpr const char *SLEEPS = "%s: throttle %p type %d sleeps %d ms\n";
constexpr const char *ACTIVATED = "%s: throttle %p activated at %ld\n";
constexpr const char *SUSTAINED = "%s: sustained (>%d secs) throttling active (type=%s)\n";
}  // namespace throttle_msg
