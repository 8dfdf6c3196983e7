// scts: unique service-centre time stamps per destination.
//
// Towards UCP clients the gateway returns a time stamp for every submitted
// message; no two messages to one destination may share one. A stamp that
// would not be later than the last one given to that destination is moved one
// second past it. The last stamps are kept in memory only, for 2 seconds past
// the stamp, judged on the same clock the stamps come from: the offset wall
// clock (xgetsecs2). Both back-end values select this same generator.
#pragma once

#include <ctime>

#include "store/backend.h"

constexpr time_t SCTS_KEEP_SECS = 2;

#define SCTS_MSG_UNSUPPORTED \
    "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n"
#define SCTS_MSG_MOVING "%s: moving to scts %ld for %s\n"
#define SCTS_MSG_GETS "%s: destaddr %s gets scts %ld\n"
#define SCTS_MSG_TRIMMING "%s: trimming UCP scts list, size %d, now is %ld\n"
#define SCTS_MSG_SHUTDOWN "%s: enter scts_map at %p\n"

extern "C" {

void scts_db_setbackend(backend_t backend);
// Creates the map, the list and the lock unless they exist; 0.
int scts_db_init(void);
// The stamp for a message to destaddr submitted at now (offset wall clock).
time_t scts_db_for(const char *destaddr, time_t now);
// Forgets stamps more than 2 seconds old (each main-loop tick).
void scts_db_trim(void);
void scts_db_shutdown(void);

// The operations scts_db_setbackend installs.
int scts_tc_init(void);
time_t scts_tc_for(const char *destaddr, time_t now);
void scts_tc_trim(void);
// The trim at a given instant of the offset wall clock.
void scts_tc_trim_at(time_t now);
void scts_tc_shutdown(void);

}  // extern "C"
