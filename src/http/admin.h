// admin: the administration paths under "/admin/" of an incoming HTTP
// connector: the daemon's version and a reload, the configuration listing,
// connectors with their instances, a connector's queue, source-address
// pools, and the operations on a connector (hold, release, close, bounce,
// clear, move).
//
// Every command runs in the instance thread of the requesting connection
// and needs an authorised user; everything beyond the information and the
// lists needs the user's permission bit for it. Answers are small JSON
// documents (the configuration also as plain text) built whole before the
// reply is written. Texts taken from the configuration, connectors and
// entries go through the JSON escaper, and secret values never leave masked.
#pragma once

#include "http/http.h"

extern "C" {

// Permission bits of the administration commands.
constexpr int ADMIN_PERM_RELOAD = 0x80;
constexpr int ADMIN_PERM_CONFIG = 0x8000;
constexpr int ADMIN_PERM_ENVIRONMENT = 0x40000;
constexpr int ADMIN_PERM_HOLD = 0x100;
constexpr int ADMIN_PERM_CLOSE = 0x1000;
constexpr int ADMIN_PERM_CLEAR = 0x20000;
constexpr int ADMIN_PERM_MOVE = 0x2000;
constexpr int ADMIN_PERM_LIST_ALL = 0x40;

// What the daemon gives the administration paths: its version string
// ("release.build/date" into buf of at least 128 bytes). Set at start-up;
// null: an empty version.
struct http_admin_hooks_t {
    char *(*version_get)(char *buf, const char *relno);
};
extern http_admin_hooks_t http_admin_hooks;

// The state of one configuration listing.
struct http_exec_admin_config_t {
    int perms;
    http_request_t *req;
    int prev_type;  // conf_section_no_t of the previous section, -1 at the start
    http_contenttype_t wanted_response_type;
};

// Authorises and dispatches one request; rest is the path from its second
// "/" on ("/info/reload"), cut at the first "." and without the query.
void http_exec_admin(http_request_t *req, const char *rest,
                     http_contenttype_t wanted_response_type);

void http_exec_admin_info(http_request_t *req, const char *rest);
void http_exec_admin_config(http_request_t *req, http_contenttype_t wanted_response_type);
void http_exec_admin_connectors(http_request_t *req);
void http_exec_admin_queue(http_request_t *req, const char *rest);
// The HTTP status of the operation.
int http_exec_admin_connector(http_request_t *req, const char *rest);
void http_exec_admin_satpools(http_request_t *req);

}  // extern "C"

// Texts of the administration answers, checked verbatim.
namespace http_admin_text {
constexpr const char *INFO_OPEN = "{ \"info\": {";
constexpr const char *INFO_VERSION = " \"version\": \"";
constexpr const char *INFO_ACTIVATED = ", \"activated_at\": \"";
constexpr const char *INFO_CLOSE = " } }";
constexpr const char *RELOAD_OPEN = "{ \"status\": ";
constexpr const char *RELOAD_ERRORS = ", \"errors\": [ ";
constexpr const char *RELOAD_ERRORS_END = " ]";
constexpr const char *RELOAD_CLOSE = " }";
constexpr const char *ENV_HIDDEN = " set from the environment, value is hidden.";
constexpr const char *CONFIG_JSON_OPEN = "{ \"config\": {";
constexpr const char *CONFIG_JSON_END = "\n} }\n";
constexpr const char *LIST_OPEN = "{ \"list\": [";
constexpr const char *LIST_CLOSE = " ] }";
constexpr const char *OK = "{}";
constexpr const char *UNKNOWN_OP = "{ \"error\": \"Unknown operation ";
constexpr const char *UNKNOWN_OP_END = "\" }";
constexpr const char *MSG_COMMAND = "%s: %s admin command `%s' tail `%s' by `%s'\n";
constexpr const char *MSG_OPERATION = "%s: %s connector %s operation %s by `%s': %d\n";
}  // namespace http_admin_text
