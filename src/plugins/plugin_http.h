// plugin_http: HTTP-language plug-ins. A PLUGIN section with a URL makes
// each plug-in call one POST of a JSON document to the endpoint, at the
// path named after the function; the answer is a list of key=value pairs
// that set the call's result, error, route and changes to the message and
// the delivery report. Calls run in the caller's thread on a pooled
// instance of the plug-in (plugins/host.h), each with a libcurl handle of
// its own.
//
// An endpoint is a service outside the gateway, so what it may do is
// bounded: answers set only the message keywords a user may set
// (qsp_is_user_settable), the answer body is capped
// (plugin_http_timing.max_body; more fails the call with 13), the pairs
// are read in one pass without backtracking, and https endpoints are
// verified. The connector password in the document is the endpoint's
// interface and stays; the log shows it as "***".
#pragma once

#include "core/connector/plugintype.h"
#include "foundation/vbuftype.h"
#include "plugins/host.h"

extern "C" {

// The thread-local value of one pooled instance.
struct plugin_http_threadlocal_t {
    void *curl_handle;       // CURL *
    void *headers;           // struct curl_slist *
    vbuf_t respbuf;          // the answer body of the current call
    int overflow;            // the body passed the cap
    pluginthread_t *thread;  // the instance running the current call
    http_pluginconfig_t *config;
};

// Time-outs and the body cap, fixed in the daemon; tests shorten them.
// Read when an instance's handle is made.
struct plugin_http_timing_t {
    long connect_ms;      // 15000
    long total_ms;        // 15000
    long max_body;        // 1 MiB
    const char *ca_file;  // trusted CAs for https; null: the system's store
};
extern plugin_http_timing_t plugin_http_timing;
constexpr long PLUGIN_HTTP_TIMEOUT_MS = 15000;
constexpr long PLUGIN_HTTP_MAX_BODY = 1024L * 1024;

// Makes the record an HTTP plug-in: its pool's hooks, the kind and the
// functions 1 to 8 available again.
void plugin_http_init(http_pluginconfig_t *config);
void *plugin_http_thread_start(void *config, http_pluginconfig_t *pluginconfig);
void plugin_http_thread_stop(void *threadlocal);
// One call on a pooled instance: fills response; 1 (the call counts as
// completed). *timedout is never set: the caller waits in its own thread.
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request,
                          pluginresponse_t *response, int *timedout);
// The JSON document of a call; connectors: the plug-in's CONNECTORS, null
// for every connector.
void plugin_http_append_request(vbuf_t *out, const pluginrequest_t *request,
                                const char *connectors);
// Reads a 2xx answer body into the response, the message and the report.
void plugin_http_parse_response(pluginrequest_t *request, pluginresponse_t *response,
                                const char *body, int len);
// The function is marked absent until the next reload signal.
void plugin_http_got_404(http_pluginconfig_t *config, int function);

}  // extern "C"

// Exact log texts.
namespace plugin_http_msg {
constexpr const char *ENTER = "%s: %s enter for plugin `%s', function `%s'\n";
constexpr const char *POST_DATA = "%s: %s post data:\n%s\n";
constexpr const char *WRITE = "Write %s\n";
constexpr const char *POST_TO = "%s: %s post to `%s'\n";
constexpr const char *RESULTED = "%s: %s url `%s' resulted in curl response code %d: `%s'\n";
constexpr const char *GOT = "%s: %s got curl return code %d and response code %ld: `%s'\n";
constexpr const char *READ = "Read status:%ld data:%s\n";
constexpr const char *CURL_FAILED = "%s: %s got curl return code %d\n";
constexpr const char *GAVE_UP = "%s: %s the caller has given up\n";
constexpr const char *FOUND = "%s: found `%s' = `%s'\n";
constexpr const char *UNKNOWN_KEY = "%s: unknown response key `%s'\n";
constexpr const char *UNKNOWN_ENCODING =
    "%s: unknown encoding '%s' ignored, please fix the plugin\n";
constexpr const char *UNKNOWN_MESSAGE_KEY = "%s: unknown message key `%s'\n";
}  // namespace plugin_http_msg
