// connector_connect: opening and closing an instance's connection.
//
// An outgoing instance connects when it has work: it resolves where to go
// (the connector's ADDRESS, a URL the entry carries, or in MX mode the mail
// servers of the entry's domain), connects from its own source address and
// port, starts TLS when the address asks for it, waits for an optional
// greeting, marks itself CONNECTED and logs in through the driver's login
// hook. Every session, incoming or outgoing, ends through connector_disconnect,
// which hands back the current entry, flushes outstanding work, logs the user
// out and closes the handle.
//
// Failures found while connecting go to the failure handling of the retry
// module (core/send/retry.h) from the instance's own thread; a reader thread only
// marks them for that thread (connector_connect_error).
//
// Everything here runs on the instance's own thread (or the thread running
// its state machine).
#pragma once
#include <stdbool.h>

#include "core/connector/connector.h"
#include "foundation/deadline.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct url_t;

extern "C" {

// --- connecting ---------------------------------------------------------------
// 0: connected and logged in, or nothing to connect to; -1: failed (the
// failure was reported). url may be null; qe is the entry that caused the
// connection: the instance's current entry, or null (the login hook sees
// it). A failure hands the current entry back to the queue or the retry
// decision; an entry that is not current stays the caller's.
// url_from_message is 1 when url came from qe.
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message);
// With the connector's ADDRESS and the instance's current entry; a failure
// also releases the instance's destination domain.
int connector_connect_ct(connectorthread_t *ct);
// With the entry's own URL when it has one, else the connector's.
int connector_connectqe(connectorthread_t *ct, QE *qe);
// With url (from a message), or the connector's when url is null.
int connector_connecturl(connectorthread_t *ct, url_t *url);
// connector_connect_ct on a snapshot of its own.
int connector_connect(connectorchild_t *cc);

// The TCP (or serial) connection: descriptor, or -1 (also on a serial line,
// where the modem owns the line). host and portbuf (may be null) receive the
// host and port actually connected to.
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *portbuf,
                       int url_from_message);
// One attempt to one address of a URL (a url_func_t): 0 connected, the
// descriptor in the context (connect_attempt_t), -1 failed.
int ct_make_connection_url(url_t *url, void *context);
// Arms the handle for fd: one reference, not aborted; trn to first_trn,
// unbindreceived 0, the driver's trninfo_init.
void cc_new_connection(connectorchild_t *cc, int fd);
// True when TLS is not needed or was established (ssl_version then holds the
// version and cipher text). On failure the entry went to the failure
// handling, the instance was unregistered and the connection closed.
bool cc_start_ssl(connectorchild_t *cc, url_t *url, const char *thehost, QE *qe,
                  vbuf_t *ssl_version, int url_from_message);

// --- failures -------------------------------------------------------------------
// A failure of event with status. On the reader thread: only marked for the
// instance's own thread. Else the connection-failure handling (level 0)
// with qe, which must be the current entry or one the caller hands over;
// null takes the instance's current entry.
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);
// One failure for a list of message_t (not owned): the retry values are
// loaded once, each entry is given back, the failure handled once.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags,
                                  int status);
// Detaches a LOGIN or RAW current entry (it served only to open the
// session); one the login hook did not take over is freed here.
void connector_clear_connect_qe(connectorchild_t *cc);
// The error code to report to a proxied client; errmess (may be null) is
// emptied first and may receive the error text.
int connector_proxied_error(connectorchild_t *cc, int rc, int defvalue, vbuf_t *errmess);

// --- disconnecting --------------------------------------------------------------
// Ends the instance's session: current entry handed back, outstanding work
// flushed, user logged out, handle released. 0.
int connector_disconnect(connectorchild_t *cc);

// --- reading --------------------------------------------------------------------
// Appends len bytes to vbuf. 0 when all arrived, -2 the connection is gone,
// else the number of bytes still missing when the deadline passed (counted
// from the first byte received) or the instance was told to terminate.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int len, deadline_t *deadline);

// Waits that the tests shorten.
struct connect_timing_t {
    int mx_attempt_secs;   // 15: one mail server in MX mode
    int url_attempt_secs;  // 60: one address of a URL
    int waitfor_tenths;    // 300: the WAITFOR greeting
    int error_sleep_ms;    // 1000: connect asked while the instance rests in ERROR
};
extern connect_timing_t connect_timing;

// Serial lines: the session layer's modem dialling (connector_services
// modem_open); without it dialling fails.

}  // extern "C"

// Log texts, verbatim.
namespace connect_msg {
constexpr const char *ENTER_STATE = "%s: %s enter state 0x%02x\n";
constexpr const char *NO_HOST = "%s: %s no host defined, returning ok anyway\n";
constexpr const char *PAUSING = "%s: %s pausing before connect %d ms\n";
constexpr const char *WAITING_FOR = "%s: %s Waiting for `%s'\n";
constexpr const char *WAITFOR_FAILED = "%s: %s waitfor failed, `%s'\n";
constexpr const char *SETSTATE_CONNECTED =
    "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n";
constexpr const char *DONE = "%s: %s done\n";
constexpr const char *DOMAIN_DEAD = "%s: %s Domain %s is dead, disabling for %d seconds\n";
constexpr const char *CONNECTED_FD = "%s: %s Connected with fd %d to %s:%s\n";
constexpr const char *BEFORE_CONNECT = "%s: %s before connect\n";
constexpr const char *MODEM = "%s: %s modem %d\n";
constexpr const char *CLEAR_QE = "%s: %s clear qe %s with msgtype %d\n";
constexpr const char *OOPS_READER = "%s: %s oops, called from a read thread! Marking it...\n";
constexpr const char *DISCONNECT_STATE =
    "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n";
constexpr const char *CLOSE_FD = "%s: %s close fd %d\n";
constexpr const char *DELAYING =
    "%s: %s delaying new connections %d seconds, waiting for sockets to close\n";
}  // namespace connect_msg
