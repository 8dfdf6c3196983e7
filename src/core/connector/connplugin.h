// connplugin: the plug-in hooks of the message core. A connector names
// plug-ins (its settings' plugins list); each hook runs one plug-in function
// over that list in order, carries the route a plug-in names to the next
// one, stops at the first non-zero result and turns the answer into an
// accept, refuse, reroute or change decision for its caller. Also keeps a
// connector's URL-handler configurations current across refreshes.
//
// A connector without plug-ins costs one atomic load per hook: no settings
// reference, no allocation.
#pragma once

#include "message/qe.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "core/connector/plugintype.h"

extern "C" {

struct connector_t;
struct connectorchild_t;

// One entry of a connector's plug-in list.
struct pluginusage_t {
    http_pluginconfig_t *pluginconfig;  // the plug-in's; not owned
    vbuf_t arg;                         // passed to every call as ccarg
};

// The state of one call across the list; local to the call.
struct pluginarg_t {
    int ret;  // result of the last plug-in called; non-zero stops the chain
    pluginrequest_t request;
    pluginresponse_t **responsep;  // slot of the last answer
    vbuf_t route;                  // carried from one plug-in to the next
    vbuf_t route_data;
};

pluginusage_t *pluginusage_create(http_pluginconfig_t *config, const char *arg);
// Free function of a plug-in list (pbuf item release).
void pluginusage_free(void *usage);

void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc);
void pluginarg_destroy(pluginarg_t *arg);

// Runs function over the plug-ins of the instance's connector: 0 at once
// without plug-ins or connector. With responsep the last answer goes to the
// caller (who frees it), else it is freed here.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep);
// The same for one plug-in (routing-list lines naming a plug-in).
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **responsep);
// One step of the chain (pbuf walk function).
void connector_plugincall(void *usage, void *arg);

// The route a routing plug-in names (owned by the caller) or null.
// *errorcode: the plug-in's error code when it refused, else 0.
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);
// before_send: the result (the plug-in's error code when it gave one);
// errormessage is emptied and receives the plug-in's error text.
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);
// The same; a non-zero result hands the entry to the retry decision
// (operation BEFORESEND, event PLUGIN), which takes it over.
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);
// Tells the plug-ins an outcome (status, text or null); informational.
void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text);
// before_dlr with a delivery report's details; informational.
void connector_plugin_dlr(connectorchild_t *cc, int function, dlrinfo_t *dlrinfo);

// Installs newly parsed URL-handler configurations into *list (a
// connector's urlhandlers): 0, or -1 when a new handler's plug-in has no
// instances (the connector must not be created). Takes newconfigs (an array
// of http_pluginconfig_t*) and every configuration in it in every case.
// Runs while the connector's instances are paused.
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newconfigs);

// Exact log texts.
extern const char CONNPLUGIN_MSG_ROUTE_DATA_IN[];
extern const char CONNPLUGIN_MSG_ROUTE_DATA_OUT[];
extern const char CONNPLUGIN_MSG_ROUTE[];
extern const char CONNPLUGIN_MSG_BEFORE_SEND[];
extern const char CONNPLUGIN_MSG_RESULT[];
extern const char CONNPLUGIN_MSG_NEW_HANDLERS[];
extern const char CONNPLUGIN_MSG_NO_INSTANCES[];
extern const char CONNPLUGIN_MSG_REUSE[];
extern const char CONNPLUGIN_MSG_APPEND[];

}  // extern "C"
