// flood: the flood filter of a connector (FLOOD "<interval>[unit]:<count>").
// Per destination address it keeps the times of the last count + 1
// messages; the current message floods when the one count messages before
// it is younger than the interval. Destinations quiet for longer than the
// interval are forgotten, least recently used first, at most once a second.
//
// The refusal's consequences (notifications, unbinding the session, locking
// the user) belong to the instance's entry point, flood_isok (core).
#pragma once

#include <ctime>
#include <string>
#include <unordered_map>

struct mutex_t;
struct accessuser_t;

struct flood_entry_t {
    int next_ix = 0;
    time_t *times = nullptr;  // count slots of monotonic seconds, 0 empty
    flood_entry_t *prev = nullptr, *next = nullptr;
    std::string key;  // the destination address
};

struct flood_t {
    int count = 0;     // ring size: the configured count plus 1
    int interval = 0;  // seconds
    time_t last_trim = 0;
    mutex_t *lock = nullptr;  // guards everything below
    std::unordered_map<std::string, flood_entry_t *> map;
    // Head of the list of all entries, least recently used first: its next
    // is the first entry, its prev the last.
    flood_entry_t head;
};

extern "C" {

// Null (logged) when the value does not give an interval and a count.
flood_t *flood_from_string(const char *str);
void flood_free(flood_t *flood);
// Records a message to destaddr at monotonic second now: 1 when it floods
// the destination, else 0. Trims quiet destinations.
int flood_check(flood_t *flood, const char *destaddr, time_t now);
// Diagnostics: entries in the map and reached walking the list forwards
// and backwards.
void flood_get_count(flood_t *flood, long *mapcount, int *nextcount, int *prevcount);

// Locks a user of a user table out for seconds (a flooding submitter);
// users of a USERS file are not locked (policy/usertable.cpp).
void access_lock_user(accessuser_t *au, int seconds);

}  // extern "C"

namespace flood_msg {
constexpr const char *PARSE = "%s: parse `%s'\n";
constexpr const char *ALLOW = "%s: will allow max %ld messages per %d seconds\n";
constexpr const char *EXAMINING = "%s: examing flood filter with %ld entries\n";
constexpr const char *FORWARD = "%s: forward: key `%s'\n";
constexpr const char *BACKWARD = "%s: backward: key `%s'\n";
constexpr const char *SELF_FORWARD = "%s: pointing forward to myself!\n";
constexpr const char *SELF_BACK = "%s: pointing back to myself!\n";
constexpr const char *COUNTS = "%s: %ld in map, %d counting forward, %d counting backwards\n";
}  // namespace flood_msg
