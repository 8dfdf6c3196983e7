// pdulog: where the protocol data units of a connector instance are logged,
// the rows of the SQL table `pdulog`, and the connection lines (connected,
// accepted, rejected, disconnected) that frame the PDUs of a session.
//
// The protocol drivers format their own PDU lines for the connector's PDU
// log file "pdu.<name>"; connector_logpdu tells them whether to write those
// (bit 1) and whether to insert rows (bit 2). Every value of a row goes in as
// an escaped literal, the PDU bytes as a hex literal; whatever the calling
// thread masks in its log lines (log_mask_push) is masked in the row too.
//
// Called from reader, writer and accept threads; each row uses its own
// pooled handle of the default database profile; file writes are serialised
// by the log service.
#pragma once

#include <sys/socket.h>

#include "core/connector/connlog.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connectorchild_t;

// Bits of the log-type mask.
constexpr int CONNECTOR_LOGPDU_FILE = 0x1;
constexpr int CONNECTOR_LOGPDU_DB = 0x2;

// The log-type mask of the instance's connector: the file when LOGLEVEL is
// above INFO or PDULOG is set, the table when PDULOGDB is set and a default
// profile exists. PDULOGDB without a default profile is warned about once
// and cleared on the connector.
int connector_logpdu(connectorchild_t *cc);

// Inserts one row: incoming selects "R" (else "W"); a negative trn or
// status leaves its column out; cmdbuf is the operation text.
void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const vbuf_t *cmdbuf, const void *pdubuf, int pdulen);
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const vbuf_t *cmdbuf, const vbuf_t *pdubuf);

// A connection line for CONNECT or DISCONNECT (other events: nothing).
// error: 0 success, a negative errno, or a positive result code; addr, when
// given, is the socket address actually used; ssl_version may be empty.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remoteip, const struct sockaddr *addr,
                                 const char *remoteport, const vbuf_t *ssl_version);

}  // extern "C"

// Texts, verbatim.
namespace pdulog_msg {
constexpr const char *NO_PROFILE = "%s: %s LOGPDUDB requires a default DB profile\n";
constexpr const char *FILE_LINE = "%s %s\n";
constexpr const char *TABLE = "pdulog";
constexpr const char *INSERT_COLUMNS = " (created, msecs, rw, connector, instance, operation";
constexpr const char *READ = "R";
constexpr const char *WRITE = "W";
constexpr const char *INCOMING = "Incoming connection";
constexpr const char *CONNECTION = "Connection";
constexpr const char *CONNECTED = "Connected";
constexpr const char *DISCONNECTED = "Disconnected";
constexpr const char *FROM = " from ";
constexpr const char *TO = " to ";
constexpr const char *AT = " at ";
constexpr const char *REJECTED = " rejected with ";
constexpr const char *FAILED = " failed with ";
constexpr const char *ERRNO = "errno ";
constexpr const char *QSP_ERROR = "QSP error ";
constexpr const char *ACCEPTED = " accepted";
constexpr const char *SSL = ", using SSL protocol `";
constexpr const char *SSL_END = "'";
constexpr const char *THREAD = ", handled by thread ";
}  // namespace pdulog_msg
