// throttling: the named throttles (THROTTLE sections). A section counts
// messages in a sliding window per key, the key being the values of chosen
// message options, and gives its MODE's verdict to a message that would
// exceed LIMIT messages within TIMESPAN. Windows live in memory once used
// and in a LevelDB store per section ("throttle-<name>"), so they survive a
// restart.
//
// A window keeps at most 256 stamps: above LIMIT 256 one stamp stands for a
// group of messages (the resolution). Each section's windows are spread
// over lock stripes by key digest, so checks of different keys never wait
// for each other; the store handle is safe from any thread.
//
// The section list and the general lists are replaced only by
// throttling_init, which start-up and refresh run while the instance
// threads are paused.
#pragma once

#include <cstdint>
#include <ctime>

struct dynconf3_t;
struct pbuf_t;
struct QE;

extern "C" {

enum throttling_mode_t {
    TM_DEALERS_CHOICE = 0,  // REJECT for received messages, DELAY for sent ones
    TM_REJECT = 1,
    TM_DELAY = 2,
    TM_LOG = 3,
    TM_DROP = 4,
    TM_REROUTE = 5,
};

// Verdicts.
constexpr int THROTTLING_PASS = 0;
constexpr int THROTTLING_REJECT = 1;
constexpr int THROTTLING_DROP = 2;
constexpr int THROTTLING_REROUTE = 3;

// Filled by the checks, owned by the caller.
struct throttling_result_t {
    int delay;          // seconds: the longest DELAY asked for by this check
    char text[128];     // status text of a verdict that is not PASS; empty: none
    char reroute[128];  // target connector of REROUTE
};

void throttling_result_init(throttling_result_t *result);
void throttling_result_cleanup(throttling_result_t *result);

const char *throttling_mode_name(int mode);
const char *throttling_verdict_name(int verdict);

// Creates or reconfigures every THROTTLE section of the configuration
// (an invalid one is removed), takes the general THROTTLE_IN and
// THROTTLE_OUT lists and THROTTLE_WARNING_LIMIT. Start and every refresh;
// 0.
int throttling_init(dynconf3_t *dc3);
// Frees every section (closing its store) and both lists.
void throttling_cleanup(void);

// The verdict of one section for the message at wall-clock second now; a
// null name applies the general THROTTLE_IN (incoming) or THROTTLE_OUT list,
// a name without a section passes. result must have been initialised.
int throttling_check(const char *config_name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result);
// Each name (char*) of the list in order; the first verdict that is not
// PASS. A null or empty list passes.
int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result);
// One trim step of every section (the main loop, once per tick);
// throttling_trim2 takes the wall-clock second (tests).
void throttling_trim(void);
void throttling_trim2(time_t now);

// Whether a connector of that name exists (REROUTE targets are checked when
// a section is configured); the core registers it at start-up. Without it
// every target is taken as existing.
void throttling_set_connector_lookup(int (*exists)(const char *name));

// Test-only: a stand-in verdict for every check (null: the sections
// decide). The result is cleared before it is called. The daemon never
// sets it.
typedef int (*throttling_test_t)(const char *section, QE *qe, throttling_result_t *result);
void throttling_set_test_verdict(throttling_test_t func);

// Test and benchmark view of a section: its effective window, or -1 when
// there is no such section.
int throttling_section_limits(const char *name, int *limit, int *limit2, int *timespan);

// The window record codec, exposed for the fuzz target and the tests: the
// stamps (oldest first) and the entry's counter and resolution. decode
// returns 0 for a map (unknown keys ignored), -1 for a value that is no CBOR
// map, -2 for a map whose known keys hold the wrong types.
struct throttling_record_t {
    int nstamps;
    uint64_t stamps[256];  // the newest stamps, at most limit of them
    int has_counter, has_limit2;
    uint64_t counter, limit2;
};
int throttling_record_decode(const unsigned char *bytes, size_t len, int limit,
                             throttling_record_t *out);

}  // extern "C"

namespace throttling_msg {
constexpr const char *NONEXISTENT = "%s: ignoring non-existent throttle `%s'\n";
constexpr const char *REROUTE_SYNTAX =
    "%s: throttle section `%s' uses REROUTE, but the syntax is MODE=REROUTE:targetConnector\n";
constexpr const char *REROUTE_EMPTY =
    "%s: throttle section `%s' uses REROUTE without any target after ':'.\n";
constexpr const char *REROUTE_MISSING =
    "%s: throttle section `%s' uses REROUTE with target `%s', but that connector does not "
    "exist.\n";
constexpr const char *UNKNOWN_MODE = "%s: unknown MODE `%s' in throttle section `%s'\n";
constexpr const char *USES_MODE = "%s: throttle section `%s' will use mode `%s'\n";
constexpr const char *UNKNOWN_KEY = "%s: throttle `%s' configured with unknown key `%s'\n";
constexpr const char *USES_KEY = "%s: throttle `%s' will use key `%s'\n";
constexpr const char *TOO_MANY_KEYS = "%s: too many keys given for throttle section `%s'\n";
constexpr const char *NO_KEYS = "%s: no keys given for throttle section `%s'\n";
constexpr const char *BAD_TIMESPAN = "%s: invalid TIMESPAN value `%s' for throttle section `%s'\n";
constexpr const char *TIMESPAN_LOWERED =
    "%s: invalid TIMESPAN value `%s' for throttle section `%s', lowered to 1 week\n";
constexpr const char *USES_TIMESPAN = "%s: throttle section `%s' uses timespan %d seconds\n";
constexpr const char *LIMIT_LOWERED =
    "%s: throttle section `%s' has invalid LIMIT value %ld, lowered to 65536\n";
constexpr const char *USES_LIMIT = "%s: throttle section `%s' uses limit %d\n";
constexpr const char *RESOLUTION =
    "%s: will use resolution %d in %d steps for a combined limit of %d\n";
constexpr const char *USING =
    "Using mode `%s'%s allowing %d message%s over %s, using %d message "
    "option%s: %s\n";
constexpr const char *REMOVING = "%s: removing invalid throttle `%s'\n";
constexpr const char *ENTER = "%s: enter for throttle `%s'\n";
constexpr const char *OK_AT = "%s: it would be ok at %s, delay %s\n";
constexpr const char *REJECTING = "Rejecting %s, will accept messages again after %s.\n";
constexpr const char *DELAYING = "Delaying %s for %s, until %s.\n";
constexpr const char *TRIGGERED = "Triggered by %s, %s too early.\n";
constexpr const char *DROPPING = "Dropping %s, will accept messages again after %s.\n";
constexpr const char *REROUTING = "Rerouting %s to connector `%s', %s too early.\n";
constexpr const char *RESTORED_COUNTER = "%s: restored counter %d\n";
constexpr const char *RESTORED_LIMIT2 = "%s: restored limit2 %d\n";
constexpr const char *READING =
    "%s: reading record from db at %p with key %02x%02x... (size %d) returned %d bytes\n";
constexpr const char *BAD_RECORD =
    "%s: throttle `%s': stored window with key %02x%02x... has values of the wrong type; "
    "it counts as empty\n";
constexpr const char *TRIMMED = "%s: throttle `%s' trimmed %d record%s\n";
}  // namespace throttling_msg
