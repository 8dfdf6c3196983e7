// plugintype: the plug-in call interface of the message core: plug-in
// configurations (one per PLUGIN use or URLHANDLER entry), requests and
// answers, and the call itself.
//
// The plug-in host (queues, worker threads, libraries, HTTP and script
// plug-ins) attaches through plugin_set_host. Until one is attached no
// plug-in language exists: plugin_call answers 1 and pluginconfig_have 0,
// which every hook of the core reads as "no plug-in here". Tests attach a
// scripted host the same way.
#pragma once

#include "foundation/dll.h"

#include <atomic>
#include <ctime>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connectorchild_t;
struct QE;
struct dlrinfo_t;

// Function numbers.
constexpr int PLUGIN_FUNC_BEFORE_RECEIVE = 1;
constexpr int PLUGIN_FUNC_BEFORE_SEND = 2;
constexpr int PLUGIN_FUNC_AFTER_SEND = 3;
constexpr int PLUGIN_FUNC_AFTER_DLR = 4;
constexpr int PLUGIN_FUNC_ROUTE = 5;
constexpr int PLUGIN_FUNC_BEFORE_ROUTE = 6;
constexpr int PLUGIN_FUNC_AFTER_RELOAD = 7;
constexpr int PLUGIN_FUNC_BEFORE_DLR = 8;
constexpr int PLUGIN_FUNC_CREATE_CONFIG = 9;
constexpr int PLUGIN_FUNC_DESTROY_CONFIG = 10;
constexpr int PLUGIN_FUNC_URLHANDLER = 39;
constexpr int PLUGIN_FUNC_MAX_OFFERED = 25;  // pluginconfig_have answers 0 above

// Results of plugin_call besides the plug-in's own.
constexpr int PLUGIN_RESULT_NO_FUNCTION = 0;
constexpr int PLUGIN_RESULT_NO_LANGUAGE = 1;
constexpr int PLUGIN_RESULT_UNAVAILABLE = 17;  // no instances, or terminating

// http_pluginconfig_t.flags
constexpr int PLUGINCONFIG_FLAG_FAILED = 0x1;  // could not be opened
constexpr int PLUGINCONFIG_FLAG_REMOVE = 0x2;  // to be removed
constexpr int PLUGINCONFIG_FLAG_MASK = 0x7;

// The worker queue of one plug-in.
struct pluginqueue_t {
    char *name;
    std::atomic<int> instances;
};

struct http_pluginconfig_t {
    int lang;  // 0: no plug-in language
    int flags;
    char *filename;
    char *funcname;
    char *prefix;
    void *dllhandle;
    pluginqueue_t *queue;  // not owned
    void *wvi_pool;
    time_t mtime;  // library time stamp last seen
};

struct pluginrequest_t {
    int function;
    connectorchild_t *cc;
    QE *qe;
    int result;           // a status given to result hooks
    vbuf_t *vbuf;         // a text given to result hooks; owned
    const vbuf_t *ccarg;  // the connector's argument; not owned
    vbuf_t route;
    vbuf_t route_data;
    dlrinfo_t *dlrinfo;  // not owned
    void *threadlocal;   // the serving worker's thread-local value (C plug-ins)
    // Database functions (20..25). The request owns its texts and option, so
    // a worker that answers after its caller gave up reads nothing freed.
    void *handle;                 // the plug-in's connection handle
    char *strings[5];             // host, database, user, password, table; owned
    struct qsp_option_t *option;  // db_appendquoted: the value; owned
    int value1, value2;           // port, value type or SQL word
};

struct pluginresponse_t {
    int result;
    int errorcode;
    vbuf_t *errormessage;  // owned, or null
    vbuf_t *route;         // owned, or null
    vbuf_t *route_data;    // owned, or null
    // Database functions.
    int value1, value2, value3;  // character code / rows, columns, insert id
    void *handle;                // a new connection handle, or null
    pbuf_t *data;                // db_exec: rows (db_row_t), owned
    pbuf_t *data2;               // db_exec: column names (char *), owned
    vbuf_t *vbuf;                // what an append function wrote; owned, or null
};

// What the plug-in host brings. call owns the request and stores its
// answer (or null) in *response.
struct plugin_host_t {
    int (*call)(void *obj, http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response);
    int (*have)(void *obj, const http_pluginconfig_t *config, int function);
    void *obj;
    // The plug-in of a PLUGIN section by name, or null (may be null).
    http_pluginconfig_t *(*find)(void *obj, const char *name);
};

// Attaches (or with null detaches) the host; while no call runs.
void plugin_set_host(const plugin_host_t *host);

// What the status client sees of one named plug-in queue.
struct plugin_workerinfo_t {
    int instance;
    int state;
    const char *connectorname;  // the instance it works for, or null
};
struct plugin_queueinfo_t {
    const char *name;
    int workers;
    int queued;
    double qstats1, qstats5, qstats15;
    int nworkers;  // entries of worker
    const plugin_workerinfo_t *worker;
};
typedef void (*plugin_queueinfo_func_t)(const plugin_queueinfo_t *info, void *arg);
typedef void (*plugin_lister_t)(plugin_queueinfo_func_t func, void *arg);
// The host's lister of its named queues (null detaches it).
void plugin_set_lister(plugin_lister_t lister);
// Calls func for every plug-in whose queue has a name; without a lister
// nothing is listed.
void plugin_foreach(plugin_queueinfo_func_t func, void *arg);

// The plug-in's result for request (owned by the call from here on):
// 1 without a plug-in language, 0 when the function is missing, 17 when the
// plug-in has no instances or the caller is terminating.
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
// 1 when the plug-in offers function (1..25).
int pluginconfig_have(const http_pluginconfig_t *config, int function);
// The plug-in of the PLUGIN section name, or null (always null without a
// host).
http_pluginconfig_t *plugin_find_config(const char *name);

void pluginrequest_init(pluginrequest_t *request);
void pluginrequest_destroy(pluginrequest_t *request);
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);

pluginresponse_t *pluginresponse_create(void);
void pluginresponse_free(pluginresponse_t *response);
void pluginresponse_free_ptr(pluginresponse_t **response);

http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix);
void http_pluginconfig_free(http_pluginconfig_t *config);
void http_pluginconfig_free_void(void *config);
// Re-reads the library file's time stamp, so a changed library is loaded
// again on its next use.
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
// 1 when the configuration is marked to be removed.
int http_pluginconfig_should_remove(const http_pluginconfig_t *config);

}  // extern "C"
