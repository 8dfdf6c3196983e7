// The daemon's side of one script server: the process it forks, the nng
// pair socket it listens on for that process alone, and the exchange of one
// WVI command and its answer with a bounded wait.
#pragma once

#include <nng/nng.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "plugins/wvi/cbor.h"

// One script server. A client belongs to one pooled instance or connector
// instance at a time, so it needs no lock of its own; only peer_pid is read
// by nng's pipe callback.
struct wvi_client_t {
    int loglevel = 4;
    std::string server;
    std::string name;  // "/" replaced by "-": also the log file "wvi.<name>"
    std::string url;   // "abstract://<63-bit random number>"
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    pid_t pid = 0;
    uint64_t function_mask = 0;
    nng_aio *read_aio = nullptr;
    nng_msg *read_msg = nullptr;
    std::string filename;
    // The process allowed on the socket: a pipe from any other is closed
    // before it joins.
    std::atomic<pid_t> peer_pid{0};
    int64_t started_ms = 0;  // monotonic, of the last fork; 0 never
};

wvi_client_t *wvi_client_create(const char *server, const char *name, const char *file);
// Does not end the server: send EXIT first.
void wvi_client_free(wvi_client_t *client);
// 0 when a server runs (started now or before), else non-zero.
int wvi_start(wvi_client_t *client);
// Sends one command; for call commands waits for the answer, which goes to
// *answer (the caller frees it) or is dropped. The answer's "status", 1
// without answer, the start's result when no server could be started, 0
// for commands that expect none.
int wvi_cmd(wvi_client_t *client, wvi_data_t *data, wvi_data_t **answer);
// Encodes and sends one record; errors are printed, not returned.
void wvi_send(nng_socket socket, wvi_data_t *data, int loglevel);

// Test-only: the 20 s answer wait, the 5 s EXIT grace and the 1 s between
// two starts of one client, in milliseconds (negative: keep).
void wvi_client_set_timeouts(int recv_ms, int exit_ms, int restart_ms);
// Test-only: the 20 s wait for a new server's ALIVE, apart from the answer
// wait, so a test can bound a silent answer tightly while a server started on
// a busy machine still gets time to greet.
void wvi_client_set_alive_timeout(int alive_ms);

namespace wvi_msg {
constexpr const char *FORKING = "%s: forking a new client for cmd %d\n";
constexpr const char *STARTED = "Started a server for `%s' on file %s with pid %d\n";
constexpr const char *WAITING = "%s: waiting for response from child %d\n";
constexpr const char *SENDING = "Sending: %s\n";
constexpr const char *GOT_BACK = "Got back: %s\n";
constexpr const char *CHECK_EXITED = "%s: check if server %d has exited, wait forever? %s\n";
constexpr const char *EXITED_STATUS = "%s: server with pid %d exited with status %d\n";
constexpr const char *EXITED_CLIENT =
    "The server for `%s' on file %s with pid %d exited with status %d\n";
constexpr const char *KILLED = "%s: server with pid %d was killed with signal %d\n";
constexpr const char *KILLED_CLIENT =
    "The server for `%s' on file %s with pid %d was killed with signal %d\n";
constexpr const char *IMPOSTOR = "%s: refused a peer with pid %d on `%s' (server pid %d)\n";
constexpr const char *EXIT_IGNORED = "%s: server %d did not end %d ms after EXIT, killed\n";
constexpr const char *TOO_SOON = "%s: server for `%s' restarted less than %d ms ago, not started\n";
}  // namespace wvi_msg
