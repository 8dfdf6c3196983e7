// urlhandler: URL handlers of incoming HTTP connectors. Every request is
// offered first to the connector's handlers (URLHANDLER entries, in list
// order); the first whose path prefix leads the request URL takes it, and
// the HTTP API serves what none takes.
//
// A C handler is one function of a library; it is called with the request's
// document and parameters, may name credentials, options of a message to
// submit or a delivery report to pass on, and sets the reply. What it asks
// to submit or report is done only when the credentials pass the connector's
// login rules.
//
// A handler library changed on disk is loaded from a private copy named by
// its file's identity and time stamp, so the refresh that notices the change
// runs the new code (the loader would hand back the object already loaded
// from the same path).
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/vbuftype.h"
#include "message/qspoption.h"

struct dll_t;
struct http_request_t;
struct refobj_t;
struct urlhandler_t;

extern "C" {

enum http_pluginoperation_t : int {
    HTTP_OPERATION_HANDLE_DATA = 0,
    HTTP_OPERATION_AFTER_RECEIVE = 1,
};

// The record a C URL handler works on.
struct http_plugindata_t {
    vbuf_t document;  // request path after the prefix
    vbuf_t body;      // the request's parameter text
    char messageid[40];
    http_pluginoperation_t operation;
    int status;  // HTTP status of the reply
    vbuf_t reply;
    int contenttype;               // http_contenttype_t of the reply
    int transferencoding;          // http_encoding_t
    qsp_oh_t *oh;                  // options of a message to submit (owned)
    vbuf_t source, dest, keyword;  // a delivery report's addresses and message id
    time_t submitdate, donedate;
    int dlrstatus;  // status of a delivery report, 0 = none
    vbuf_t reason, message;
    vbuf_t username, password;
};

typedef void (*http_plugin_callback_t)(http_plugindata_t *data);

http_plugindata_t *http_plugindata_create(void);
// document: the URL after prefixlen characters; body: the parameter text.
http_plugindata_t *http_plugindata_createfrom(http_request_t *req, int prefixlen);
void http_plugindata_free(http_plugindata_t *data);

// The first live handler of the request's connector whose prefix leads the
// URL, or null. *ref holds the handler's list (null when there is none):
// the caller releases it with refobj_release once done with the handler.
urlhandler_t *http_plugin_find_handler(http_request_t *req, refobj_t **ref);
// 1 when a URL handler took the request, else 0.
int http_call_plugin(http_request_t *req);
// Runs a C handler on the request and puts its reply into the request.
void http_plugin_call_c(http_request_t *req, urlhandler_t *handler);

// The checked loader of handler libraries (private copy of a changed file):
// the library, or null (logged).
dll_t *urlhandler_open(const char *path);

// Exact log texts.
namespace urlhandler_msg {
constexpr const char *FOUND_HANDLERS = "%s: %s found %d handlers\n";
constexpr const char *LOOK_AMONGST = "%s: %s look amongst %d handles for `%s'\n";
constexpr const char *USING_HANDLER = "%s: %s using handler for prefix %s\n";
constexpr const char *CALL_HANDLE_DATA = "%s: %s call func with 'handle_data'\n";
constexpr const char *GOT_OPTIONS = "%s: %s got %d options\n";
constexpr const char *JOB_RET = "%s: %s got ret %d from job_to_queue\n";
constexpr const char *DISAPPEARED = "%s: file `%s' disappeared!\n";
constexpr const char *WILL_LOAD =
    "%s: will need to %s file %s in pluginfile at %p with timestamp %lx\n";
constexpr const char *NO_COPY = "%s: can't make a private copy of `%s' at `%s': %s\n";
}  // namespace urlhandler_msg

}  // extern "C"
