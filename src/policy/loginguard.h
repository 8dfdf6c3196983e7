// loginguard: counts failed logins per user name (of a connector) and per
// peer address, and locks either out for a while once it has too many, so a
// client cannot try passwords faster than the failure delay allows nor go
// on after its limit. Shared by every protocol's login and by the accept
// path (an address over its limit is refused before it may speak).
//
// Failures count within a window of the lock time: a name or address
// without a failure for that long starts again at 0. Both tables are
// bounded; when full, the entries that lock nobody go first.
#pragma once

#include <ctime>

extern "C" {

struct dynconf3_t;

// Defaults of the LOGIN_* keys.
constexpr int LOGINGUARD_USER_FAILURES = 5;
constexpr int LOGINGUARD_ADDRESS_FAILURES = 20;
constexpr int LOGINGUARD_LOCK_SECONDS = 60;
constexpr double LOGINGUARD_FAILURE_DELAY = 1.0;
// Most names and addresses remembered in each table.
constexpr int LOGINGUARD_MAX_ENTRIES = 20000;

// Takes LOGIN_USER_FAILURES, LOGIN_ADDRESS_FAILURES, LOGIN_LOCK_SECONDS and
// LOGIN_FAILURE_DELAY (seconds) from the configuration; a null one sets the
// defaults. A limit of 0 turns that count off.
void loginguard_configure(dynconf3_t *dc3);
// The same with the values given (tests, tools).
void loginguard_set(int user_failures, int address_failures, int lock_seconds, double delay);
// 1 when logins of user on connector connname or from address are locked
// now (a null or empty name or address is never locked).
int loginguard_locked(const char *connname, const char *user, const char *address);
// 1 when the address has reached its failure limit (refused at accept).
int loginguard_address_locked(const char *address);
// Counts one failed login of the name and of the address; a count that
// reaches its limit locks it for the lock time.
void loginguard_failed(const char *connname, const char *user, const char *address);
// A successful login: the name's failures are forgotten.
void loginguard_succeeded(const char *connname, const char *user);
// Waits the failure delay; the caller holds no lock.
void loginguard_delay(void);
// Forgets every count (tests); clock, when not null, replaces the monotonic
// clock in seconds.
void loginguard_reset(time_t (*clock)(void));

}  // extern "C"
