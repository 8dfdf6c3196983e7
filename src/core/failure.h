// failure: destinations blocked after repeated delivery failures.
//
// Least form until failed-destination tracking lands: FAIL_DESTADDR_MAX is
// never set, so no destination is blocked.
#pragma once

extern "C" {

// 1 while destaddr is blocked after repeated delivery failures, else 0.
int failure_blocked(const char *destaddr);
// Counts a final delivery outcome for destaddr (success 1 or 0).
void failure_update(const char *destaddr, int success);

}  // extern "C"
