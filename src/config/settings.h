// settings: the process-wide settings that start-up and every refresh set
// and that every area reads (directories, persistence, queue limits, the
// general keys a refresh re-applies).
//
// Written at start-up before any other thread exists, and by a refresh
// (on the main thread, or on the thread of the admin session that asked for
// it) while the connectors are paused. The main loop is not paused: what it
// reads during a refresh is read and written atomically.
#pragma once

#include <cstdint>

extern int64_t seqno_start;  // first message id after --seqno, -1 when not given
extern char *vorndir;        // configuration directory (owned)
extern char *spooldir;       // spool directory (owned)
extern int persistfiles;     // PERSISTFILES (default 1)
extern int persistdlrs;      // PERSISTDLRS (default: persistfiles)

// General settings every refresh re-applies (key, default).
extern int default_charcode_text;       // DEFAULT_CHARCODE_TEXT, 0
extern int connector_log_names;         // CONNECTORLOG_NAMES > 0
extern char *servername;                // SERVERNAME, "VORN" when empty
extern int64_t maxtotalqueuesize;       // MAXTOTALQUEUESIZE, -1: no limit
extern int64_t maxtotalqueuesize_soft;  // MAXTOTALQUEUESIZE_SOFT, -1: no limit
extern int disable_credits;             // DISABLE_CREDITS, 0
extern char *default_charge;            // DEFAULT_CHARGE, "0.0001" when empty
extern int no_expire;                   // NOEXPIRE, 0 (std::atomic_ref: the main loop's
                                        // expiry pass reads it during a refresh)
extern int refresh_sleep;               // REFRESH_SLEEP, 0 (seconds)
extern double profiling_threshold;      // PROFILING_THRESHOLD (seconds)
extern int profiling_enabled;           // threshold >= 0
extern int use_vornuser_credits;        // USE_VORNUSER_CREDIT
