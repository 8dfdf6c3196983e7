// ixo: the IXO connector, which delivers each message by running an
// external program, and the fork helper that runs those programs.
//
// Programs are never forked from the daemon's threads: at start the daemon
// forks one helper process that listens on an abstract AF_UNIX address; each
// connector instance connects, the helper forks a worker for it, and the
// worker forks and executes the program once per message. The helper only
// serves the daemon: a connection whose peer credentials are not the
// daemon's process and user is closed before a byte is read.
//
// Wire (all integers 4-byte signed, host order; commands single bytes):
//   new connection: 1 FORK → worker pid; 0 STOP HELPER → none
//   worker: 2 path (int n, n bytes) → worker pid; 3 run (int n, n bytes of
//   input) → program pid (-1: not started), wait status, int m, m bytes of
//   output; 0 → the worker ends.
#pragma once

#include <sys/types.h>

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;
struct vbuf_t;

namespace ixo_msg {
constexpr const char *TITLE_HELPER = "vornd - fork helper";
constexpr const char *TITLE_WORKER = "vornd - fork worker";
constexpr const char *FORKED_HELPER = "%s: forked helper %d\n";
constexpr const char *CANT_CREATE_SOCKET = "%s: can't create socket: %s\n";
constexpr const char *CANT_CONNECT = "%s: can't connect to IXO helper: %s\n";
constexpr const char *CONNECTED = "%s: connected to the helper with fd %d\n";
constexpr const char *SHUTTING_DOWN = "%s: shutting down the fork manager, s=%d\n";
constexpr const char *WROTE_EXIT = "%s: wrote exit command to fd %d, rc %d\n";
constexpr const char *WAIT_HELPER = "%s: pid %d wait for the ixohelper (pid %d) to exit\n";
constexpr const char *WAIT_RETURNED = "%s: wait for %d returned %d errno %d\n";
constexpr const char *HELPER_DEAD =
    "%s: ixohelper %d should now be dead, rc %d errno %d status %d\n";
constexpr const char *WROTE_FORK = "%s: %s wrote cmd FORK, got pid %d\n";
constexpr const char *SWITCH_CMD = "%s: %s switch cmd to %s\n";
constexpr const char *PATH_HANDLED = "%s: %s path %s handled by pid %d\n";
constexpr const char *WROTE_RUN_FAILED = "%s: %s wrote RUN to fd=%d, got rc=%d errno=%d\n";
constexpr const char *WROTE_RUN = "%s: %s wrote cmd RUN, rc=%d\n";
constexpr const char *WROTE_RUN_DATA_FAILED =
    "%s: %s wrote RUN data to fd=%d, got rc=%d errno=%d\n";
constexpr const char *WAITING_CHILDPID = "%s: %s waiting for childpid on fd=%d\n";
constexpr const char *WAIT_PROCESS = "%s: %s wait for process %d\n";
constexpr const char *KILL_HELPER = "%s: %s kill helper process %d, got rc=%d errno=%d\n";
constexpr const char *RESPONSE_BYTES = "%s: %s response buf has %d bytes\n";
constexpr const char *RETURNED_BUF = "%s: %s returned buf `%.*s'\n";
constexpr const char *CHILD_STATUS = "%s: %s child %ld, status=%d, ifexited=%d, exitstatus=%d\n";
constexpr const char *PDU_WRITE = "%s Write op:%s%s\n";
constexpr const char *RETRY_LEVEL = "%s: %s level %d command %d status %d\n";
constexpr const char *SENDING_MESSAGE = "sending message ";
}  // namespace ixo_msg

// Command bytes.
enum ixo_cmd_t { IXO_CMD_STOP = 0, IXO_CMD_FORK = 1, IXO_CMD_PATH = 2, IXO_CMD_RUN = 3 };

// Waits of the helper, the worker and the instance, in milliseconds; tests
// shorten them. Written before the helper is forked.
struct ixo_timing_t {
    int read_ms = 5000;         // one byte or integer
    int read_bytes_ms = 10000;  // the bytes after a length (worker side)
    int status_ms = 30000;      // the program's wait status
    int status_after_kill_ms = 15000;
    int output_ms = 20000;      // output length and bytes, together
    int output_tail_ms = 1000;  // output read after the program has ended
    int shutdown_tries = 15;    // one a second before the helper is killed
    int shutdown_step_ms = 1000;
    int reconnect_hold_s = 5;  // hold before a new connection attempt
};
extern ixo_timing_t ixo_timing;

// Output kept from one run; the rest is read and dropped.
constexpr int IXO_OUTPUT_MAX = 1 << 20;
// Longest program path.
constexpr int IXO_PATH_MAX = 4095;

extern "C" {

// Sets the process title of the helper and its workers; the daemon installs
// its own before ixohelper_init (null: titles stay unchanged).
extern void (*ixohelper_set_title)(const char *title);

// Runs first in the forked helper: lets go of what the helper must not keep
// of the daemon (the control segment stays attached only to the daemon).
extern void (*ixohelper_child_init)(void);

// Makes the helper address, forks the helper; 0, or -1 when it could not be
// forked. Call while the process has one thread.
int ixohelper_init(void);
// Stops the helper (the stop byte, up to about 15 s, then SIGKILL).
void ixohelper_shutdown(void);
// The helper's process id (-1 when none).
pid_t ixohelper_getpid(void);

// A connected descriptor to the helper, or -1.
int ixohelper_connect(void);
// Sends the stop byte to the helper on a fresh connection.
void ixohelper_stop(void);
// Sends the stop byte on an instance's worker connection (when fd >= 0).
void ixohelper_stop_one(int fd);
// Kills the worker (pid > 0, then cleared) and closes the connection.
void ixo_killhelper(int *fd, pid_t *pid);

// Wire helpers: 0 written, -1 failed.
int ixohelper_writebyte(int fd, int byte);
int ixohelper_writeint(int fd, int value);
int ixohelper_writebuf(int fd, const void *bytes, int n);
int ixohelper_write(int fd, vbuf_t *buffer);
// One byte or integer within ms milliseconds (the timing's read_ms when
// ms < 0); a negative value on failure (a short integer is -1).
int ixohelper_readbyte(int fd, int ms);
int ixohelper_readint(int fd, int ms);
// Exactly n bytes before the monotonic deadline (ms from now): 0 or -1.
int ixohelper_readn(int fd, void *bytes, int n, int ms);

// The connector's side.
int ixo_func_setup(connector_t *connector);
// Installs the instance loop and the retry hook on a draft.
int ixo_install(connector_settings_t *draft);
void ixo_serve(connectorthread_t *ct);
void ixo_update_retries(connectorchild_t *cc, int level, int command, int status);
void ixo_pdudump(connectorchild_t *cc, vbuf_t *request);
// Registers the driver and the instance loop (start-up).
void ixo_register(void);

}  // extern "C"
