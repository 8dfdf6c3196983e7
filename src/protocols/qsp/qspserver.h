// qspserver: the server side of QSP on an incoming connector. Every accepted
// connection is one session served by its instance thread (no reader
// thread): it reads one frame at a time, keeps the login state, checks the
// rights an operation needs and answers every request with one reply
// frame. A receiving client fetches the messages queued for it and
// confirms each one (GETFIRSTMESSAGE / CONFIRMMESSAGE), or has them pushed
// (REQUESTMESSAGE).
//
// Gates: every served operation but LOGON and LOGOFF needs a logged-in
// user (RETCODE 10); operations no handler serves answer RETCODE 6.
//
// The session reads in slices of a second so that it sees a stop, a
// refresh and its idle time-out; a frame that spans several slices keeps
// the part already read (the reader in the session), and has 30 s from its
// STX to complete.
//
// The current message (the instance's qe, under its queuelock) belongs to
// the session from GETFIRSTMESSAGE until CONFIRMMESSAGE; a session that ends
// holding it gives it back for retry (connector_disconnect).
//
// The session thread is the only reader of its connection; it writes under
// the connection's write lock (qsp_send_operation).
#pragma once

#include <atomic>

#include "core/connector/connector.h"
#include "store/db.h"
#include "foundation/logsummary.h"
#include "protocols/qsp/qspcodec.h"

extern "C" {

// --- the driver ------------------------------------------------------------------
// Installs the session loop into a QSP connector's settings: 0.
int qsp_install(connector_settings_t *draft);
// Registers qsp_install for protocol QSP (start-up, before any section is
// built).
void qsp_register(void);

// The waits tests shorten, in tenths of a second.
struct qspserver_timing_t {
    // QSP_FRAME_TIMEOUT: a frame's time from its STX, the longest silence
    // inside a batch and the wait for a pushed message's answer.
    std::atomic<int> frame_timeout;
};
extern qspserver_timing_t qspserver_timing;

// --- the session ---------------------------------------------------------------------
// One session's state, on the instance thread.
struct readahead_outbox_t;
struct oppending_t;

struct qsp_session_t {
    connectorthread_t *ct;
    // Answers of messages read ahead, written once nothing more is to be
    // read at once; null outside the session loop.
    readahead_outbox_t *outbox;
    qsp_oh_t request;  // the request being served
    vbuf_t username;   // the request's USERNAME
    vbuf_t proftext;   // profiling text of the operation
    profiling_t profdata;
    qsp_reader_t reader;  // the frame being read, across read slices
};

// The session loop; returns when the session ends.
void qsp_server(connectorthread_t *ct);
// One read slice of a second on a reference to the instance's connection:
// the operation of a complete frame, -1 when none completed yet, -2 when the
// session must end.
int qsp_read_operation2(connectorchild_t *cc, qsp_reader_t *reader, qsp_oh_t *options);
// Writes one frame after its PDU-log entries: a null list sends RETCODE =
// ret alone; a given list goes unchanged. 13 when the connection is gone,
// else the result of qsp_send_operation.
int qsp_post_operation(connectorchild_t *cc, int operation, const qsp_oh_t *options, int ret);

// Handlers of one request each. Those answering int return 1 when the
// session must end after them.
int qsp_handle_login(connectorchild_t *cc, const char *username, vbuf_t *proftext,
                     qsp_oh_t *request);
void qsp_handle_send_message(connectorthread_t *ct, vbuf_t *proftext, qsp_oh_t *request);
// The messages between BEGINBATCH and ENDBATCH; 1 (the session ends,
// unanswered) when the stream broke a limit or a stop ended the batch, which
// it does between messages or when no byte comes for a slice.
int qsp_process_batch(connectorchild_t *cc);
// The same for the session loop: the batch's messages are read on while
// they are synced, and ENDBATCH is answered once all are stored.
int qsp_process_batch2(qsp_session_t *session);
// A reply frame as a record for the session's held answers, after its
// PDU-log entries.
oppending_t *qsp_reply_record(connectorchild_t *cc, int operation, const qsp_oh_t *options);
void qsp_handle_get_first_message(connectorthread_t *ct);
void qsp_handle_confirm_message(connectorthread_t *ct, vbuf_t *proftext, qsp_oh_t *request);
void qsp_handle_request_message(connectorthread_t *ct, qsp_oh_t *request);

// The administrative and information operations, after their gate: answers
// the request (qspadmin.cpp); 1 when the session must end. Information
// replies carry no RETCODE on success; a refusal is RETCODE alone.
int qsp_admin_operation(qsp_session_t *session, int operation);
// Generators of the information replies.
void qsp_genconnectorinfo(connector_t *connector, qsp_oh_t *list, time_t now);
void qsp_getinstances(connectorchild_t *cc, qsp_oh_t *list);
// QSTATS1, QSTATS5 and QSTATS15 of a meter, read on the meters' clock.
void qsp_add_qstats(qsp_oh_t *list, qstats_t *meter);
// 5 when the named profile is unknown, else 0; null name: every profile.
int qsp_gendbinfo(const char *name, qsp_oh_t *list);
void qsp_gendbinfo_one(dbprofile_t *profile, qsp_oh_t *list);
void qsp_getdbinstances(dbprofile_t *profile, qsp_oh_t *list);
int qsp_genplugininfo(connectorthread_t *ct, qsp_oh_t *list);
// Runs sql on the profile: ID, DBNAME per column, DBDATA (hex) per non-NULL
// field; the statement's error code, 5 unknown profile, 14 no result.
int do_dbrequest(const char *profilename, const char *sql, qsp_oh_t *list);
// The message's options (ID first) when the caller may see it: 0, 7 not
// found, 10 someone else's.
int connector_query_message(connectorchild_t *cc, const char *id, qsp_oh_t *list,
                            const vbuf_t *user, int isadmin);
// Moves the request's ID messages (none: all) from one connector to the
// other; the number moved.
int qspserver_movemessage(connectorchild_t *cc, connector_t *from, connector_t *to,
                          const qsp_oh_t *request);
// REFRESH (closeall 1) or RELOAD: the daemon's refresh with its warnings and
// errors captured, answered as replyop.
void qsp_do_reload(connectorthread_t *ct, int closeall, int replyop);

// --- messages for a receiving client ---------------------------------------------------------
// Pushes the message as SENDMESSAGE and confirms it with the client's
// answer (2 when none comes within 30 s or it has no RETCODE).
void qspserver_sendmessage(connectorchild_t *cc, QE *qe);
// A new list: RETCODE 0, then the message as qspserver_appendqe_to adds it.
qsp_oh_t *qspserver_appendqe(connectorchild_t *cc, QE *qe);
// Every live option of the message but MESSAGE, in its order, then MESSAGE
// converted for the client (left out when empty).
void qspserver_appendqe_to(connectorchild_t *cc, QE *qe, qsp_oh_t *list);
// Finishes a fetched message with the client's RETCODE (answer may be
// null: 2): 0 delivered, anything else to the retry rules.
void qspserver_confirmqe(connectorchild_t *cc, const qsp_oh_t *answer, QE *qe);
// Appends CREDITS with the logged-in user's balance when there is one.
void qspserver_add_current_credit(connectorchild_t *cc, qsp_oh_t *list);

}  // extern "C"

// Exact log texts of the server.
namespace qspserver_msg {
constexpr const char *OPERATION = "%s: %s operation %d (%s)\n";
constexpr const char *EXIT = "%s: %s exit\n";
constexpr const char *UNKNOWN_COMMAND = "%s: %s Unknown command %d\n";
constexpr const char *POST = "%s: %s post operation %d (%s) returned %d\n";
constexpr const char *CREDITS = "%s: %s sends credits %s\n";
constexpr const char *GOT_QE = "%s: %s Got qe.id=%s, qsp.rc=%d\n";
constexpr const char *BATCH_LINE_TOO_LONG =
    "%s: %s batch line longer than %d bytes, connection closed\n";
constexpr const char *BATCH_FRAME_TOO_LONG =
    "%s: %s batch frame longer than %d bytes, connection closed\n";
constexpr const char *BATCH_TOO_MANY_LINES =
    "%s: %s batch frame with more than %d lines, connection closed\n";
// Profiling texts.
constexpr const char *PROF_OPERATION = "operation ";
constexpr const char *PROF_ON = " on ";
constexpr const char *PROF_USER = " for user ";
constexpr const char *PROF_MESSAGE = " with message ";
constexpr const char *PROF_FOR_MESSAGE = " for message ";
// LOGON reply.
constexpr const char *SYSTEMTYPE = "VORN%s.%s";
constexpr const char *CHARCODE = "UTF-8";
constexpr const char *SERVERNAME_DEFAULT = "VORN";
}  // namespace qspserver_msg
