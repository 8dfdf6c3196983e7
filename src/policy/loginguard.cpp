// loginguard: see loginguard.h.
#include "policy/loginguard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"

namespace loginguard_msg {
// The arguments are the function name, user, connector, seconds and failure count, in the order
// loginguard_failed passes them.
constexpr const char *USER_LOCKED =
    "%s: logins of user `%s' on connector %s locked for %d seconds after %d failures\n";
constexpr const char *ADDRESS_LOCKED =
    "%s: logins from IP %s locked for %d seconds after %d failures\n";
}  // namespace loginguard_msg

namespace {

// One name's or address's record. locked_until is 0 without a lock, otherwise the first second at
// which the lock no longer holds.
struct entry_t {
    int failures = 0;
    time_t last_failure = 0;
    time_t locked_until = 0;
};

using table_t = std::unordered_map<std::string, entry_t>;

struct guard_t {
    std::mutex lock;  // guards everything below
    table_t users;    // connector name, NUL, user name
    table_t addresses;
    int user_failures = LOGINGUARD_USER_FAILURES;
    int address_failures = LOGINGUARD_ADDRESS_FAILURES;
    int lock_seconds = LOGINGUARD_LOCK_SECONDS;
    time_t (*clock)(void) = nullptr;
};

// Created on first use, so it is ready even for a call made during static initialization; C++
// makes that creation thread-safe.
guard_t &guard() {
    static guard_t g;
    return g;
}

// Microseconds, read without the lock by loginguard_delay.
std::atomic<long> delay_us{static_cast<long>(LOGINGUARD_FAILURE_DELAY * 1e6)};

// The caller holds g.lock, since loginguard_reset may change the clock.
time_t now_secs(const guard_t &g) {
    return g.clock != nullptr ? g.clock() : get_timing_secs(nullptr);
}

// The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" with "c" and
// "a" with "bc". user must not be null; callers test it with usable first.
std::string user_key(const char *connname, const char *user) {
    std::string k = connname != nullptr ? connname : "";
    k.push_back('\0');
    k += user;
    return k;
}

bool is_locked(const entry_t &e, time_t now) {
    return e.locked_until > now;
}

// Old failures and passed locks are forgotten.
void age(entry_t &e, time_t now, int lock_seconds) {
    if (e.locked_until != 0 && e.locked_until <= now) {
        e.failures = 0;
        e.locked_until = 0;
    } else if (e.locked_until == 0 && now - e.last_failure >= lock_seconds) {
        e.failures = 0;
    }
}

// Looking up a key never adds an entry, but it does age the one it finds. The caller holds g.lock.
bool table_locked(guard_t &g, table_t &t, const std::string &key, time_t now) {
    auto it = t.find(key);
    if (it == t.end()) return false;
    age(it->second, now, g.lock_seconds);
    return is_locked(it->second, now);
}

// Makes room for one more entry: entries that no longer count go first,
// then the unlocked one failed longest ago; a table full of locks gives up
// its oldest lock.
void make_room(guard_t &g, table_t &t, time_t now) {
    // Below the bound this costs nothing; at the bound the whole table is scanned, up to twice,
    // with the lock held.
    if (static_cast<int>(t.size()) < LOGINGUARD_MAX_ENTRIES) return;
    for (auto it = t.begin(); it != t.end();) {
        age(it->second, now, g.lock_seconds);
        if (it->second.failures == 0 && !is_locked(it->second, now))
            it = t.erase(it);
        else
            ++it;
    }
    if (static_cast<int>(t.size()) < LOGINGUARD_MAX_ENTRIES) return;
    auto victim = t.end();
    for (auto it = t.begin(); it != t.end(); ++it) {
        if (victim == t.end()) {
            victim = it;
            continue;
        }
        bool a = is_locked(it->second, now), b = is_locked(victim->second, now);
        // An unlocked entry is given up before a locked one; between two of the same state the one
        // with the older last failure goes.
        if ((!a && b) || (a == b && it->second.last_failure < victim->second.last_failure))
            victim = it;
    }
    if (victim != t.end()) t.erase(victim);
}

// Counts a failure; the number of failures when this one locked the entry,
// else 0.
int count_failure(guard_t &g, table_t &t, const std::string &key, int limit, time_t now) {
    auto it = t.find(key);
    if (it == t.end()) {
        // Runs before the insertion, so the new entry cannot be picked as the victim and the table
        // stays within its bound.
        make_room(g, t, now);
        it = t.emplace(key, entry_t{}).first;
    }
    entry_t &e = it->second;
    age(e, now, g.lock_seconds);
    e.failures++;
    e.last_failure = now;
    // A limit of 0 still counts but never locks. Failures during a lock raise the count without
    // extending the lock, and return 0, so one lock is reported once. With limit 5 the fifth
    // failure returns 5.
    if (limit > 0 && e.failures >= limit && !is_locked(e, now)) {
        e.locked_until = now + g.lock_seconds;
        return e.failures;
    }
    return 0;
}

bool usable(const char *s) {
    return s != nullptr && *s != '\0';
}

}  // namespace

extern "C" {

// Negative values become 0. Counts and running locks are kept: a lock keeps the end it was given,
// while the new lock time applies to later locks and to the window.
void loginguard_set(int user_failures, int address_failures, int lock_seconds, double delay) {
    guard_t &g = guard();
    {
        std::lock_guard<std::mutex> l(g.lock);
        g.user_failures = std::max(0, user_failures);
        g.address_failures = std::max(0, address_failures);
        g.lock_seconds = std::max(0, lock_seconds);
    }
    // Stored in whole microseconds: 1.5 seconds becomes 1500000.
    delay_us.store(delay > 0 ? static_cast<long>(delay * 1e6) : 0);
}

void loginguard_configure(dynconf3_t *dc3) {
    if (dc3 == nullptr) {
        loginguard_set(LOGINGUARD_USER_FAILURES, LOGINGUARD_ADDRESS_FAILURES,
                       LOGINGUARD_LOCK_SECONDS, LOGINGUARD_FAILURE_DELAY);
        return;
    }
    loginguard_set(
        static_cast<int>(
            dynconf3_get_long_value(dc3, CONF_LOGIN_USER_FAILURES, LOGINGUARD_USER_FAILURES)),
        static_cast<int>(
            dynconf3_get_long_value(dc3, CONF_LOGIN_ADDRESS_FAILURES, LOGINGUARD_ADDRESS_FAILURES)),
        static_cast<int>(
            dynconf3_get_long_value(dc3, CONF_LOGIN_LOCK_SECONDS, LOGINGUARD_LOCK_SECONDS)),
        dynconf3_get_float_value(dc3, CONF_LOGIN_FAILURE_DELAY, LOGINGUARD_FAILURE_DELAY));
}

// Either lock is enough. The name is looked up under its connector, so a lock on one connector
// does not affect the same name on another; addresses are shared by all connectors.
int loginguard_locked(const char *connname, const char *user, const char *address) {
    guard_t &g = guard();
    std::lock_guard<std::mutex> l(g.lock);
    time_t now = now_secs(g);
    if (usable(user) && table_locked(g, g.users, user_key(connname, user), now)) return 1;
    if (usable(address) && table_locked(g, g.addresses, address, now)) return 1;
    return 0;
}

int loginguard_address_locked(const char *address) {
    if (!usable(address)) return 0;
    guard_t &g = guard();
    std::lock_guard<std::mutex> l(g.lock);
    return table_locked(g, g.addresses, address, now_secs(g)) ? 1 : 0;
}

// Counts the name and the address independently, so one failure can lock both. The results and the
// lock time are copied out so that logging happens after the mutex is released.
void loginguard_failed(const char *connname, const char *user, const char *address) {
    guard_t &g = guard();
    int user_locked = 0, address_locked = 0, seconds = 0;
    {
        std::lock_guard<std::mutex> l(g.lock);
        time_t now = now_secs(g);
        seconds = g.lock_seconds;
        if (usable(user))
            user_locked = count_failure(g, g.users, user_key(connname, user), g.user_failures, now);
        if (usable(address))
            address_locked = count_failure(g, g.addresses, address, g.address_failures, now);
    }
    if (user_locked > 0)
        xlog(XLOG_WARNING, loginguard_msg::USER_LOCKED, "loginguard_failed", user,
             connname != nullptr ? connname : "", seconds, user_locked);
    if (address_locked > 0)
        xlog(XLOG_WARNING, loginguard_msg::ADDRESS_LOCKED, "loginguard_failed", address, seconds,
             address_locked);
}

// Only the name's entry goes, along with any lock on it. The address keeps its count, so one
// working login does not wipe out the failures the same peer had with other names.
void loginguard_succeeded(const char *connname, const char *user) {
    if (!usable(user)) return;
    guard_t &g = guard();
    std::lock_guard<std::mutex> l(g.lock);
    g.users.erase(user_key(connname, user));
}

// Blocks the calling thread. The delay is atomic so that no sleeper needs the guard's mutex.
void loginguard_delay(void) {
    long us = delay_us.load();
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Limits, lock time and delay stay as they were set. Counts are cleared together with the clock
// change because times from two clocks cannot be compared.
void loginguard_reset(time_t (*clock)(void)) {
    guard_t &g = guard();
    std::lock_guard<std::mutex> l(g.lock);
    g.users.clear();
    g.addresses.clear();
    g.clock = clock;
}

}  // extern "C"
