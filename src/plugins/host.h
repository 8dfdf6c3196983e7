// host: the plug-in host. One plug-in per PLUGIN section, kept in a global
// list for the daemon's life; C plug-ins are shared libraries whose entry
// points run on the plug-in's own worker threads, fed through a job list.
//
// A caller waits at most PLUGIN_TIMEOUT seconds. A C call works on copies
// its job owns (the entry, the report, the argument), so a caller that gives
// up leaves nothing the worker could still write into; changes to the entry
// are taken back only after a timely answer. Whichever side finishes last
// (caller or worker) releases the job.
//
// Lock order: the global list lock, then a queue's lock, then a worker's
// lock. A job's own lock is taken alone.
#pragma once

#include "core/connector/plugintype.h"
#include "foundation/listtype.h"
#include "foundation/pool.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/threadtype.h"

struct dynconf3_t;
struct conf_section_t;
struct qstats_t;
struct connector_t;

extern "C" {

// Kinds of a plug-in (http_pluginconfig_t.lang).
constexpr int HTTP_PLUGIN_LANG_INVALID = 0;
constexpr int HTTP_PLUGIN_LANG_C = 1;
constexpr int HTTP_PLUGIN_LANG_HTTP = 2;
constexpr int HTTP_PLUGIN_LANG_WVI = 3;

constexpr int PLUGIN_FUNCTIONS = 40;  // availability table size

// pluginthread_t.flags
constexpr int PLUGINTHREAD_F_RELOAD = 0x1;

// Entry points of a C plug-in library.
typedef int (*plugin_func_t)(void *config, const pluginrequest_t *request,
                             pluginresponse_t *response);
typedef void *(*plugin_createconfigfunc_t)(const char *name, const char *configstr);
typedef void *(*plugin_createthreadconfigfunc_t)(void *config, http_pluginconfig_t *pluginconfig);
typedef void (*plugin_destroyconfigfunc_t)(void *value);

struct pluginq_t;

// One C worker thread.
struct pluginthread_t {
    thread_state_t state;  // 2 created, 4 ended; ZUVTHREAD_STOP: told to stop
    int instance;          // worker number from 0
    int flags;             // PLUGINTHREAD_F_*
    mutex_t *lock;         // guards state, flags and cc
    http_pluginconfig_t *config;
    pluginq_t *q;
    connectorchild_t *cc;  // the instance served now, null when idle
    void *threadlocal;     // value of the thread_start hook
};

// The run-time state of one plug-in. base is the core's view of it
// (http_pluginconfig_t.queue points at it) and must stay the first member.
struct pluginq_t {
    pluginqueue_t base;  // name and instances
    int offset;          // OFFSET: added to positive results, twice to error codes
    int flags;           // bit 0: GENERATE_TPDU
    int lang;            // HTTP_PLUGIN_LANG_*, guarded by lock
    int loglevel;
    list_t *queue;    // job list (LISTTYPE_LL, first in first out)
    pbuf_t *threads;  // of pluginthread_t, owned; guarded by lock
    mutex_t *lock;    // guards the fields below, threads and the settings
    void *config;     // create_config's value
    char *dbprofile;
    char *configstr;                            // CONFIG
    char *connectors;                           // CONNECTORS
    qstats_t *qstats;                           // calls made
    unsigned char functions[PLUGIN_FUNCTIONS];  // availability by function number
    int stuck;  // a worker did not end at shutdown: nothing of this plug-in is freed
    plugin_func_t before_receive, before_route, before_send, after_send, before_dlr, after_dlr,
        route, after_reload, db_init, db_close, db_exec, db_appendquoted, db_appendsql, db_appendid;
    plugin_createconfigfunc_t create_config;
    plugin_destroyconfigfunc_t destroy_config;
    plugin_createthreadconfigfunc_t thread_start;
    plugin_destroyconfigfunc_t thread_stop;
    int (*testit)(void);
    // HTTP plug-ins: pooled instances (pluginthread_t) made on demand up to
    // INSTANCES, and the endpoint (url_t), replaced by a refresh while calls
    // hold the old one.
    pool_t *thread_pool;
    refcounter_t *url;
    // Script plug-ins: the server program (SERVER, or PERL_SERVER for ".pl"
    // files); instances come from thread_pool as for HTTP plug-ins.
    char *wvi_server;
};

// Timing of the host; the tests shorten it.
struct plugin_host_timing_t {
    int slice_ms;        // a caller's wait slice and a worker's job wait: 1000
    int renew_secs;      // thread-local renewal of a busy worker: 300
    int reload_poll_ms;  // look for workers done with their reload: 100
};
extern plugin_host_timing_t plugin_host_timing;

// Start-up and refresh: 0, or -1 when loading must stop (a ".pl" plug-in
// without PERL_SERVER). Attaches the host to the core.
int plugin_createall(dynconf3_t *dc3);
// Starts the missing C workers and signals every plug-in to reload: 0 or -1.
int plugins_start(dynconf3_t *dc3);
// Shutdown, in this order, after the connectors are closed.
void plugin_stop_all(void);
void plugin_shutdown(void);

// The plug-in of section name, or null.
http_pluginconfig_t *plugin_find(const char *name);
// The run-time state behind a plug-in, or null.
pluginq_t *plugin_queue(const http_pluginconfig_t *config);

// "unknown" for numbers without a name.
const char *plugin_function_name(int function);
// The function number whose name begins with the first len characters of
// name (len < 0: all of it), in the fixed candidate order; -1 when none.
int plugin_function_no(const char *name, int len);

// Applies func to every plug-in (the list is not changed meanwhile).
void plugin_foreach_ro(void (*func)(http_pluginconfig_t *config, void *arg), void *arg);
// Calls func with each plug-in's name and number of worker threads.
void plugin_foreach_threads(void (*func)(const char *name, int threads, void *arg), void *arg);

// Stops the workers of one plug-in and destroys its config value.
void plugin_stopqueue(http_pluginconfig_t *config);

// Serves (1) or stops serving (0) database profiles named by PLUGIN keys.
void plugin_attach_db_driver(int attach);

// Calls func for each connector named in names (comma or blank separated;
// unknown names skipped), or with null names for every connector not
// removed by a refresh.
void plugin_foreach_connector(const char *names, void (*func)(connector_t *c, void *arg),
                              void *arg);

// The configured PLUGIN_TIMEOUT in seconds.
int plugin_get_timeout(void);

// Exact log texts.
namespace plugin_msg {
constexpr const char *NO_INSTANCES = "%s: %s calls plugin `%s which has no instances\n";
constexpr const char *TERMINATING = "%s: %s we're terminating\n";
constexpr const char *CALLING =
    "%s: %s Plugin %s calling function %d (`%s') on queue at %p with request at %p\n";
constexpr const char *SEND_TO_WORKER =
    "%s: %s send request at %p to the worker for queue at %p, waiting %d seconds on %p\n";
constexpr const char *GOT_RESPONSE =
    "%s: %s got response at %p to the worker for queue at %p on attempt %d of %d\n";
constexpr const char *RETURNED = "%s: %s Filter %s function %d returned %d\n";
constexpr const char *NOT_RETURNED = "%s: %s Filter %s function %d didn't return properly!\n";
constexpr const char *CALLER_TIMEDOUT =
    "%s: caller timedout, destroying the request and response objects\n";
constexpr const char *RUNNING = "%s: Running for queue `%s', instance %d\n";
constexpr const char *ONLY_WANTS = "%s: Plugin %s only wants %d instances, so instance %d exits\n";
constexpr const char *RELOADS = "%s: Plugin %s instance %d reloads\n";
constexpr const char *SHUTTING_DOWN_WORKER = "%s: Shutting down for queue `%s', instance %d\n";
constexpr const char *HAS_THREADS_SHUTTING =
    "%s: Plugin %s has %d threads, shutting down %d ones.\n";
constexpr const char *HAS_THREADS_CREATING = "%s: Plugin %s has %d threads, creating %d %sones.\n";
constexpr const char *GOT_CALL =
    "%s: %s Got plugin call on queue %s/%d, function %d in lang %d, cc state %d flags 0x%02x\n";
constexpr const char *UNSUPPORTED = "%s: %s Unsupported function %d\n";
constexpr const char *CALLING_C = "%s: %s calling plugin %s/%d function %d (%s)\n";
constexpr const char *COMPLETED =
    "%s: %s Completed plugin call on queue %s/%d, function %d (%s), result %d\n";
constexpr const char *RELOAD_ENTER = "%s: enter for queue %s with %d threads\n";
constexpr const char *RELOAD_WAITING = "%s: queue %s waiting for completion\n";
constexpr const char *RELOAD_DONE = "%s: queue %s done\n";
constexpr const char *RELOAD_GAVE_UP = "%s: queue %s gave up waiting after %d seconds\n";
constexpr const char *STOP_THREADS = "%s: Shutting down %d threads for plugin %s\n";
constexpr const char *STOP_WAITS = "%s: Plugin %s now waits for all threads to die\n";
constexpr const char *STOP_WAITING_MORE = "%s: Waiting for %d more threads for plugin %s\n";
constexpr const char *STOP_STUCK =
    "%s: Plugin %s keeps %d threads that did not end; its state is left in place\n";
constexpr const char *REMOVED = "%s: %s removed\n";
constexpr const char *QUEUE_STOPPED = "%s: Plugin queue %s stopped\n";
constexpr const char *CANT_PARSE_URL = "%s: can not parse URL `%s'\n";
constexpr const char *HANDLED_BY_SERVER = "%s: plugin `%s' is handled by server `%s'\n";
constexpr const char *FILE_EXTENSION = "%s: plugin `%s' has file extension `%s'\n";
constexpr const char *PERL_NEEDS_SERVER =
    "%s: file %s is in perl which requires PERL_SERVER to be set\n";
constexpr const char *NO_KIND =
    "%s: plugin `%s' has no kind that this gateway can run yet; calls answer 1\n";
constexpr const char *DISCARDED = "%s: plugin `%s' discarded: library `%s' can't be loaded\n";
constexpr const char *DBPROFILE = "%s: plugin `%s' uses DB profile `%s'\n";
constexpr const char *USES_POOL = "%s: plugin `%s' uses pool at %p and pluginthread at %p\n";
constexpr const char *POOL_SIZE_0 = "%s: Setting thread pool size to 0 for plugin %s\n";
}  // namespace plugin_msg

}  // extern "C"
