// What script servers serve: plug-in functions of PLUGIN sections with a
// SERVER or a ".pl" file (one server per pooled instance), URL handlers
// whose library is a ".pl" file (a pool of servers per handler) and the
// driver of a DLL connector whose library is a ".pl" file (one server per
// connected instance). Each turns its call into WVI commands and takes the
// answer back.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/connector/plugintype.h"
#include "plugins/wvi/cbor.h"
#include "plugins/wvi/client.h"

struct pluginthread_t;
struct pluginq_t;
struct connector_t;
struct connectorchild_t;
struct protodriver_t;
struct QE;

// One pooled plug-in instance or one DLL connector instance.
struct plugin_wvi_threadlocal_t {
    wvi_client_t *client = nullptr;
    time_t now = 0;  // monotonic second of the current call
    wvi_list_t connectors;
    time_t connectors_sent_at = -1;
    wvi_list_t groups;
    time_t groups_sent_at = -1;
};

// One pooled URL-handler client.
struct plugin_wvi_info_t {
    wvi_client_t *client = nullptr;
};

// Makes the plug-in a WVI plug-in run by server: kind, pool hooks and
// functions 1 to 39 available until a server tells otherwise.
void plugin_wvi_init(http_pluginconfig_t *config, const char *server);
void *plugin_wvi_thread_start(void *config, http_pluginconfig_t *pluginconfig);
void plugin_wvi_thread_stop(void *threadlocal);
// 0, or -1 when the instance has no server (the response keeps result 0).
int plugin_make_call_wvi(pluginthread_t *thread, pluginrequest_t *request,
                         pluginresponse_t *response);
// Availability byte n (1..39) = bit n of mask.
void plugin_wvi_set_function_mask(pluginq_t *q, uint64_t mask);

// Options of an answer's "qe" map into the message: the message's
// non-system options go first, then every entry named by a keyword users
// may set is stored (arrays as one option per element).
void wvi_qe_take_answer(QE *qe, const wvi_list_t &answer);

// Script drivers of DLL connectors. The record kept with a connector's
// settings: what each instance's server is started with.
struct perlinfo_t {
    std::string server, file, config;
    unsigned char functions[40] = {};
};
// Installs dll_wvi_open and the record's release as the core's hooks.
void dll_wvi_register();
int dll_wvi_open(connector_t *connector, const char *server, const char *file, const char *config,
                 protodriver_t *driver, perlinfo_t **info);
int dll_wvi_init(connectorchild_t *cc);
void dll_wvi_free(connectorchild_t *cc);
// The script's result, -1 without answer, 2 without a server.
int dll_wvi_call(connectorchild_t *cc, int funcno, void *arg);

// URL handlers with a ".pl" library: each handler has a pool of clients,
// at most the connector's instance count, started on first use.
struct http_request_t;
struct urlhandler_t;
void http_plugin_call_wvi(http_request_t *req, urlhandler_t *handler);
// Ends every URL handler's idle servers (shutdown).
void plugin_wvi_urlhandlers_shutdown();
// Ends the servers of handlers that no connector's current handler list
// names any more (a refresh changed their script or prefix); busy ones end
// when their requests return them. Run by a refresh, which alone changes
// the lists.
void plugin_wvi_urlhandlers_sweep();

// The value maps sent with calls.
void wvi_connector_map(connectorchild_t *cc, wvi_list_t *out);
wvi_node_ptr wvi_dbprofile_map(const char *profile_name);

namespace plugin_wvi_msg {
constexpr const char *ENTER_FILE = "%s: enter with filename `%s'\n";
constexpr const char *CANT_START = "%s: Plugin file %s could not be started.\n";
constexpr const char *CANT_START_CLIENT = "Plugin file %s could not be started.\n";
constexpr const char *ENTER_CALL = "%s: %s enter for plugin `%s', function `%s'\n";
constexpr const char *CMD_RETURNED = "%s: wvi_cmd returned %d and result %d\n";
constexpr const char *GETS_INT = "%s: qe `%s' gets back option %d/%s with int value %ld\n";
constexpr const char *GETS_STRING =
    "%s: qe `%s' gets back option %d/%s with string value `%s' (length %d)\n";
constexpr const char *HAS_FUNCTION = "%s: it has function %d: `%s'\n";
}  // namespace plugin_wvi_msg
