// server: the HTTP API of incoming HTTP connectors: the session loop of an
// instance, the dispatch by path and message submission on "/bin/send".
//
// Each connection is served by the thread of its connector instance, one
// request after the other. A request to "/bin/send" becomes one queue entry
// per destination, taken in by the connector core's intake; an "OK" answer
// is given only after the intake has accepted (and so kept) the entry. The
// saves of a connection's requests wait without blocking the intake
// (core/queue/answerhold.h): the destinations of a request, and the requests of
// the other connections arriving meanwhile, share one synced write, and the
// reply is written once every save of its request ended. The
// reply is plain text (one block per result, written as each is known),
// JSON or XML (built from the recorded results at the end), chosen by the
// path's extension.
//
// A request refused as a whole (no parameters, failed login, refused source,
// no destination, bad header or text) ends the connection after its reply;
// a refusal of single destinations keeps it.
#pragma once

#include "foundation/deadline.h"
#include "foundation/vbuftype.h"
#include "http/http.h"

struct QE;
struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;

extern "C" {

// Deadlines of a request after its request line (tenths of a second); the
// tests shorten them.
struct http_server_timing_t {
    int header_tenths;  // 300
    int body_tenths;    // 50
};
extern http_server_timing_t http_server_timing;

// The URL handlers of the connector (the plug-in host fills it at start-up):
// 1 when a handler took the request and set its reply, 0 to serve it here.
// Null: no handler ever takes a request.
extern int (*http_urlhandler_hook)(http_request_t *req);

// The MMS server (the MMS connectors fill it at start-up): 1 when the
// request's connector is an MMS one and its reply is set, 0 to serve the
// request here. Null: every request is served here.
extern int (*http_mms_hook)(http_request_t *req);

// The session loop of one instance; returns when the session ends.
void http_server(connectorthread_t *ct);
// Reads one request and answers it: 0 go on, -1 answered and the connection
// is to close, -2 the connection is gone or no request line came.
int http_read_request_and_process(connectorthread_t *ct, deadline_t *dl);
// Dispatches, builds and writes the reply.
void http_action(http_request_t *req);
// The dispatch of a request of an HTTP connector by path.
void http_process_request(http_request_t *req);
// "/bin/send": 0, or -1 when the request was refused as a whole.
int http_exec_send(http_request_t *req);
// Hands the entry for one destination to the intake (a copy when dupit is
// set, else the entry itself), after the receive throttles' wait (the
// caller's, before the copy's admission): 0 or a result code.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int event);
// Runs the before_receive plug-ins on one entry and takes it in (or injects
// it as a delivery report); takes the entry over. 0 or a result code.
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req);
// Records one result: the text is message, message2 and message3 one after
// the other (message2 and message3 may be null); id may be null.
void http_request_set_response(http_request_t *req, const char *id, int status, const char *message,
                               const vbuf_t *message2, const char *message3);
// Builds the JSON or XML body from the recorded results (only when the body
// is still empty).
void http_request_build_response(http_request_t *req);

// The protocol driver of HTTP connectors: serves incoming sessions.
int http_install(connector_settings_t *draft);
void http_register(void);

}  // extern "C"

// Texts of the HTTP API: replies and log lines, checked verbatim.
namespace http_api_text {
constexpr const char *OK = "OK";
constexpr const char *SERVER_BUSY = "Server busy";
constexpr const char *MISSING_PARAMETERS = "Mandatory parameters are missing";
constexpr const char *LOGIN_FAILED = "Login failed";
constexpr const char *OUT_OF_CREDITS = "Out of credits";
constexpr const char *SENDER_HEAD = "Sender (SOURCEADDR) ";
constexpr const char *RECEIVER_HEAD = "Receiver (DESTADDR) ";
constexpr const char *NOT_ALLOWED_TAIL = " not allowed, rejected";
constexpr const char *RECIPIENT_MISSING = "Recipient (DESTADDR) is missing";
constexpr const char *UDH_TOO_LARGE = "UDH too large";
constexpr const char *UDH_INCONSISTENT_HEAD = "Inconsistent UDH values:";
constexpr const char *UDH_INCONSISTENT = "Inconsistent UDH values.";
constexpr const char *EMPTY_BODY = "Empty message body not allowed.";
constexpr const char *INVALID_DATA = "Invalid message data.";
constexpr const char *TEXT_TOO_LONG = "Message too long.";
constexpr const char *TOO_MANY_COPIES = "Too many recipients for a message of this size.";
constexpr const char *PLUGIN_FAILED = "Plugin failed";
constexpr const char *PLUGIN_FAILED_HEAD = "Plugin failed: ";
constexpr const char *MESSAGE_REJECTED = "Message rejected";
constexpr const char *INJECT_NOT_ALLOWED = "Injecting delivery report not allowed";

// Reply body pieces.
constexpr const char *JSON_OPEN = "{\n\t\"results\": [";
constexpr const char *JSON_STATUS = "\n\t{\n\t\t\"status\": \"";
constexpr const char *JSON_MSGID = ",\n\t\t\"msgid\": \"";
constexpr const char *JSON_TEXT = ",\n\t\t\"statustext\": \"";
constexpr const char *JSON_RESULT_END = "\n\t},";
constexpr const char *JSON_CLOSE = "\n\t]";
constexpr const char *JSON_BALANCE = ",\n\t\"balance\": \"";
constexpr const char *JSON_END = "\n}\r\n";
constexpr const char *XML_OPEN = "<response>\n  <results>\n";
constexpr const char *XML_RESULT = "    <result>\n";
constexpr const char *XML_STATUS = "      <status>";
constexpr const char *XML_STATUS_END = "</status>\n";
constexpr const char *XML_MSGID = "      <msgid>";
constexpr const char *XML_MSGID_END = "</msgid>\n";
constexpr const char *XML_TEXT = "      <statustext>";
constexpr const char *XML_TEXT_END = "</statustext>\n";
constexpr const char *XML_RESULT_END = "    </result>\n";
constexpr const char *XML_RESULTS_END = "  </results>\n";
constexpr const char *XML_BALANCE = "  <balance>";
constexpr const char *XML_BALANCE_END = "</balance>\n";
constexpr const char *XML_END = "</response>\r\n";

// Log lines.
constexpr const char *MSG_CLOSED = "%s: %s closed\n";
constexpr const char *MSG_RESPONSE =
    "build response with content type %d for message id `%s', status %d and message `%s'\n";
constexpr const char *MSG_BALANCE = "current charge_balance `%s'\n";
constexpr const char *MSG_INVALID_DATA = "rejecting invalid message data on the way in\n";
constexpr const char *MSG_INJECT_NOT_ALLOWED =
    "injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n";
constexpr const char *MSG_CUSTOM_OPTION = "save custom option %s\n";
constexpr const char *MSG_INVALID_KEY = "invalid key %s\n";
constexpr const char *MSG_INVALID_CREDITS = "Invalid credits for %s, IP %s.\n";
constexpr const char *MSG_BAD_HEADERS = "dropped HTTP_HEADERS with CR, LF or NUL: %s\n";
constexpr const char *MSG_TEXT_TOO_LONG = "rejecting a message of %d bytes, longer than %ld\n";
constexpr const char *PROF_REQUEST = "incoming request to ";
constexpr const char *PROF_RETURNING = " returning ";
constexpr const char *PROF_ON = " on ";
}  // namespace http_api_text
