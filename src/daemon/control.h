// control: the daemon's control segment and the controllers that use it.
//
// A running vornd owns one System V shared-memory segment (SHMKEY, default
// 0x21110395, 1000 bytes, mode 0600). Byte 0 is the status byte that
// controllers (`vornd --stop/--refresh/--reload`) and the SIGTERM handler
// write and the main loop reads once a second. Every access to the status
// byte is a single atomic byte load or store; no lock is involved, because
// the handler and other processes take part.
//
// Bytes 4..19 carry a request/acknowledge handshake for refreshes, so that a
// request arriving during a refresh is not lost and a failed refresh reaches
// its controller as a failure: each controller takes a ticket from the
// request counter of its kind, and the daemon publishes the highest ticket a
// finished refresh has covered together with that refresh's outcome.
// Bytes 24..31 name the daemon that owns the segment. Bytes 32..55 and
// 64..959 carry what a refresh that answered could not take: the connector
// sections it refused, the users files it found errors in and the lines it
// noted of anything else. Bytes 56..63 tell, once the daemon stops, which
// requests it will never serve, so that their controllers need not wait.
//
// A segment that no process but the asking controller is attached to was
// left by a daemon that died: controllers answer as if there were none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int VORND_SHM_DEFAULT_KEY = 0x21110395;
inline constexpr size_t VORND_SHM_SIZE = 1000;

// Status byte values.
enum vornd_status_t : int {
    VORND_STATUS_STARTING = 0,  // segment created, start-up not finished
    VORND_STATUS_RUNNING = 1,
    VORND_STATUS_STOP = 2,     // stop requested / stopping
    VORND_STATUS_REFRESH = 3,  // refresh requested, closing every connector
    VORND_STATUS_RELOAD = 4,   // reload requested, keeping connectors open
};

// Value of the general key SHMKEY (0: unset).
extern int shmkey;
// The daemon's own mapping of the segment; null in every other mode.
extern unsigned char *shmptr;

// Creates (createflag 1) or looks up (0) the segment of `key` (0 means the
// default key) and maps it. With createflag a segment still attached by
// another process is refused, and so is one that another daemon, started at
// the same moment, claimed first, and one that another user created or owns
// or that group or others may write (whoever can write the status byte can
// stop the daemon). Returns the mapping or null.
unsigned char *shm_create(int key, size_t size, int createflag);
// The daemon holding the segment of `key` (0 means the default key), looked
// at without logging: its pid; -1 when some process is attached but no live
// daemon has claimed it (one is starting); 0 when none is attached or the
// segment cannot be looked at. For a start that found the segment taken.
int shm_holder(int key);
// Detaches a mapping; 0.
int shm_detach(void *ptr);
// Removes the daemon's segment, then detaches shmptr; 0 when this process
// never created one, else the result of the removal.
int shm_destroy();

// The status byte at ptr, 0 for a null pointer.
int vornd_status_get(const unsigned char *ptr);
// Stores the status byte; nothing for a null pointer.
void vornd_status_set(unsigned char *ptr, int status);

// The --stop controller. 0 when the daemon stopped or none was running, -1
// when a running daemon did not stop in time or was busy.
int vornd_signal_stop();
// The --refresh (closeall 1) and --reload (closeall 0) controller: 0 when the
// daemon reported a completed refresh, -1 otherwise. A stop arriving
// meanwhile does not end the wait: the controller says whether the daemon
// finished the refresh before stopping, stops without serving it, or is gone.
int vornd_signal_refresh(int closeall);

// SIGTERM handler: requests a stop. Async-signal-safe.
void caught_signal(int sig);
// Installs caught_signal for SIGTERM (empty handler mask, no flags).
void control_install_sigterm();

// Daemon side of the handshake, main thread only.
// Takes over a fresh or stale segment: status byte 0, no pending request.
void control_daemon_attach(unsigned char *ptr);
// After the daemon moved to a child process (detaching from the terminal):
// the claim on the segment names the child, which outlives the parent.
void control_daemon_reclaim(unsigned char *ptr);
// True once a stop was asked for by SIGTERM or a controller; sticky.
bool control_stop_requested(const unsigned char *ptr);
// Enters the running state: the byte becomes 1 unless a stop or a refresh
// was requested meanwhile, which then stays pending.
void control_set_running(unsigned char *ptr);
// A refresh or reload pending? Sets *closeall (1 when any pending request
// asked for a refresh) and remembers which tickets the refresh will cover.
bool control_refresh_pending(unsigned char *ptr, int *closeall);
// The main loop has ended on a stop: every request not served by now stays
// unserved, and its controller is told so at once.
void control_refresh_unserved(unsigned char *ptr);
// Publishes the outcome of the refresh started after control_refresh_pending
// (result 0: success; refused: how many connector sections it refused, each
// kept as it was; notes: connector_createall_notes of the refresh, naming
// those sections, the users files it found errors in and the lines it
// noted of what else it did not take, or for a failed refresh the lines
// saying why) and returns the
// byte to 1 unless a stop or a further request is pending.
void control_refresh_done(unsigned char *ptr, int result, int refused = 0,
                          const std::string &notes = std::string());
