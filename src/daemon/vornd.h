// vornd: the daemon's command line, run modes, start-up, main loop, refresh
// and shutdown.
//
// main (vornd_main) turns the command line into a run mode, builds the
// configuration, and then prints help or the banner, acts as a controller of
// a running daemon, runs a one-shot tool mode, or becomes the daemon: creates
// the control segment, detaches (reporting the start-up outcome to the
// waiting parent through the status pipe) and runs the once-a-second main
// loop until a stop is requested.
//
// The globals below are written only by the main thread before any other
// thread exists; the status byte lives in the control segment (control.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon/control.h"
#include "config/dynconf.h"
#include "daemon/proctitle.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/pipelog.h"
#include "config/settings.h"
#include "store/backend.h"
#include "store/db.h"
#include "core/connector/connector.h"

struct dbprofile_t;
struct connector_threadinfo_t;

// Run modes (vorndrunmode).
enum vornd_runmode_t : int {
    VORND_MODE_DAEMON = 0,
    VORND_MODE_STOP = 1,
    VORND_MODE_REFRESH = 2,
    VORND_MODE_RELOAD = 3,
    VORND_MODE_UPGRADEDB = 4,
    VORND_MODE_UPGRADESQL = 5,
    VORND_MODE_VERIFY = 6,
    VORND_MODE_VERSION = 7,
    VORND_MODE_IMPORTXML = 8,
    VORND_MODE_EXPORTXML = 10,
    VORND_MODE_INITDBCONFIG = 12,
};

extern int vorndrunmode;
extern int keeptty;          // 1: do not detach from the terminal
extern int loglevelfromcmd;  // 1: --debug fixed the log levels
extern int yes_entered;      // 1: --yes answered the schema-upgrade question
// Whether a start-up gave up (the flag lives with the connector core).
int vornd_startup_abandoned();
// Length of one main-loop tick in milliseconds (1000; tests shorten it) and
// the number of expiry passes run so far.
extern int vornd_tick_ms;
extern int expire_passes;

// Exact texts of the command line and the start-up report.
inline constexpr const char *VORND_TXT_INVALID_OPTION = "Invalid option %s\n";
inline constexpr const char *VORND_TXT_HELP_HINT =
    "Run \"%s --help\" for more information on options.\n";
inline constexpr const char *VORND_TXT_NOT_STARTED = "Server not started.\n";
inline constexpr const char *VORND_TXT_SEQNO_RESTART = "Seqno will restart at %ld\n";
inline constexpr const char *VORND_TXT_SEQNO_MISSING = "Missing value for --seqno\n";
inline constexpr const char *VORND_TXT_SEQNO_INVALID = "Invalid value for --seqno: %s\n";
inline constexpr const char *VORND_TXT_BAD_SPOOLDIR =
    "Invalid spool directory: (missing, bad permissions, etc)\n";
inline constexpr const char *VORND_TXT_SHM_IN_USE1 =
    "Server could not be started. Is it already running?\n";
inline constexpr const char *VORND_TXT_SHM_IN_USE2 =
    "Permission denied to shared memory segment with key=0x%08x.\n";
inline constexpr const char *VORND_TXT_SHM_IN_USE3 =
    "Display existing segments with \"ipcs -m\".\n";
// On standard error after the three lines above when the segment is held by
// a running daemon (its pid, or none while it is still starting).
inline constexpr const char *VORND_TXT_ALREADY_RUNNING =
    "vornd: a server already runs with this control key (pid %d); it was left as it is.\n";
inline constexpr const char *VORND_TXT_ALREADY_STARTING =
    "vornd: a server is already starting with this control key; it was left as it is.\n";
// A start on a spool directory another process holds (another vornd, led to
// by another control key): on the starting one's terminal only.
inline constexpr const char *VORND_TXT_SPOOL_HELD =
    "vornd: another vornd runs on this spool directory (%s, pid %d); it was left as it is.\n";
inline constexpr const char *VORND_TXT_SPOOL_HELD_NO_PID =
    "vornd: another vornd runs on this spool directory (%s); it was left as it is.\n";
inline constexpr const char *VORND_TXT_CONFIG_BROKEN =
    "vornd: %s has errors (\"vornd --verify\" lists them).\n";
inline constexpr const char *VORND_TXT_CONTROLLER_NOT_SENT =
    "The running server was NOT %s: fix the file first. A running server can "
    "still be stopped with \"vornd --stop\".\n";
inline constexpr const char *VORND_TXT_STOPPED = "vornd stopped (exit status %d)\n";
// The last line of every --verify, on standard output whatever the log
// levels: its verdict, with the exit status (0, else 1 or 3).
inline constexpr const char *VORND_TXT_CHECK_PASSED =
    "Check passed: the configuration has no errors.\n";
inline constexpr const char *VORND_TXT_CHECK_FAILED =
    "Check failed: the configuration has errors (see the lines above).\n";
inline constexpr const char *VORND_TXT_NO_DETACH = "Could not disconnect from tty, terminating.";
inline constexpr const char *VORND_TXT_NO_STATUS =
    "Server start failed: the daemon ended without reporting its status.\n";
inline constexpr const char *VORND_TXT_THREADCOUNT = "%s: Successfully created %d threads.\n";

// The program: everything main does. Returns the exit status.
int vornd_main(int argc, char **argv, char **envp);

// Applies the options in order; returns the index of the first argument not
// beginning with "-" (or argc). --help, --threadcount, --seqno errors and
// invalid options exit from inside.
int get_options(int argc, char **argv);
void print_program_help();
void print_program_info();

// Detaches from the terminal with the status pipe; the parent never returns.
void disconnect_tty();
// The --threadcount probe: creates threads until the system refuses.
void vorn_countthreads();

// Start-up sequence, tool modes and main loop; 0 or 1. Takes the
// configuration over.
int run(dynconf3_t *configuration);
// One tick of the main loop: 0 to go on, -1 when a stop was requested.
int do_things();
// The expiry pass of the main loop over every store.
void vornd_expire_pass();
// Rebuilds the configuration and applies it; 0 on success. Refreshes are
// serialised: a second request waits for the first to end. initiator is the
// instance whose session asked (its name text for the profiling line), or
// null.
int vornd_refresh(int closeall, void *initiator);
// Applies a configuration; first 1 is the start-up call (no pause, no
// connector re-creation). The configuration may be replaced by one built
// afresh (the database-stored configuration's fallback); a failed refresh
// reloads no database profile and restores the log levels.
int server_refresh(dynconf3_t **dc3p, int first, int closeall, void *initiator);
int server_refresh2(dynconf3_t **dc3p, int first, int closeall, void *initiator,
                    pbuf_t **childrenp);
// Plug-ins, SAT pools and connectors, from the files or, with DBCONFIG, also
// from the database-stored configuration; 0 or the failing step's result.
int update_connectors(dynconf3_t **dc3p, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t *dc3, int update, int testonly, int init_db);
// The thread-count lines; returns the number of threads (without readers).
int count_threads();
void count_cc(const connector_threadinfo_t *info, void *counters);
void count_plugin(const char *name, int threads, void *counter);
// Loads the SAT entries, then the keyword sessions; 0 or non-zero.
int load_sat_and_kwsession();
// --exportxml: writes "vorn.xml" in the working directory (never over an
// existing file).
void export_spool();
// The --exportxml and --importxml runs once the stores are open: exit status.
int export_mode();
int import_mode();
// Blocks every signal but SIGTERM, SIGKILL and SIGSTOP and installs the
// SIGTERM handler.
void setup_signals();
// Shutdown order after run; cleanup2 (called by cleanup) holds the final
// releases.
void cleanup();
void cleanup2();
