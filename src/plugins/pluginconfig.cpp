// pluginconfig: C plug-in libraries and the availability table (see
// pluginconfig.h).
#include "plugins/pluginconfig.h"

#include "foundation/dll.h"
#include "foundation/log.h"
#include "plugins/host.h"

namespace {

// Loads a C plug-in's shared library, looks up its entry points by name and records for each
// function number whether the plug-in serves it. Opening writes the pointers, the table, the kind
// and the library handle under the queue's lock, and the query functions take the same lock, so a
// reader sees either the state before the load or the complete state after it. A record without a
// queue keeps just its kind and its handle. The template casts a symbol to the type of the field
// that receives it.
template <typename T>
T sym(dll_t *dll, const char *name) {
    return reinterpret_cast<T>(dll_sym(dll, name));
}

}  // namespace

extern "C" {

// The library is opened before the queue's lock is taken, so a slow load does not hold up threads
// that query the table. When it cannot be opened, the record and the queue stay as they were.
int http_pluginconfig_open(http_pluginconfig_t *config) {
    if (config == nullptr || config->filename == nullptr) return 0;
    dll_t *dll = dll_open(config->filename);
    if (dll == nullptr) {
        xlog(XLOG_PLUGIN | XLOG_ERROR, pluginconfig_msg::CANT_OPEN, "dll_open2", dll_error());
        return 0;
    }
    pluginq_t *q = plugin_queue(config);
    if (q != nullptr) {
        mutex_lock(q->lock);
        q->create_config = sym<plugin_createconfigfunc_t>(dll, "create_config");
        q->destroy_config = sym<plugin_destroyconfigfunc_t>(dll, "destroy_config");
        q->before_receive = sym<plugin_func_t>(dll, "before_receive");
        q->before_route = sym<plugin_func_t>(dll, "before_route");
        q->before_send = sym<plugin_func_t>(dll, "before_send");
        q->after_send = sym<plugin_func_t>(dll, "after_send");
        q->before_dlr = sym<plugin_func_t>(dll, "before_dlr");
        q->after_dlr = sym<plugin_func_t>(dll, "after_dlr");
        q->route = sym<plugin_func_t>(dll, "route");
        q->after_reload = sym<plugin_func_t>(dll, "after_reload");
        q->thread_start = sym<plugin_createthreadconfigfunc_t>(dll, "plugin_thread_start");
        q->thread_stop = sym<plugin_destroyconfigfunc_t>(dll, "plugin_thread_stop");
        q->db_init = sym<plugin_func_t>(dll, "db_init");
        q->db_close = sym<plugin_func_t>(dll, "db_close");
        q->db_exec = sym<plugin_func_t>(dll, "db_exec");
        q->db_appendquoted = sym<plugin_func_t>(dll, "db_appendquoted");
        q->db_appendsql = sym<plugin_func_t>(dll, "db_appendsql");
        q->db_appendid = sym<plugin_func_t>(dll, "db_appendid");
        q->testit = sym<int (*)(void)>(dll, "testit");
        // Starts all null, so a function number without an assignment below counts as not served.
        // A library that exports only route gets a 1 at PLUGIN_FUNC_ROUTE and a 0 everywhere else.
        const void *slots[PLUGIN_FUNCTIONS] = {};
        slots[PLUGIN_FUNC_BEFORE_RECEIVE] = reinterpret_cast<void *>(q->before_receive);
        slots[PLUGIN_FUNC_BEFORE_SEND] = reinterpret_cast<void *>(q->before_send);
        slots[PLUGIN_FUNC_AFTER_SEND] = reinterpret_cast<void *>(q->after_send);
        slots[PLUGIN_FUNC_AFTER_DLR] = reinterpret_cast<void *>(q->after_dlr);
        slots[PLUGIN_FUNC_ROUTE] = reinterpret_cast<void *>(q->route);
        slots[PLUGIN_FUNC_BEFORE_ROUTE] = reinterpret_cast<void *>(q->before_route);
        slots[PLUGIN_FUNC_AFTER_RELOAD] = reinterpret_cast<void *>(q->after_reload);
        slots[PLUGIN_FUNC_BEFORE_DLR] = reinterpret_cast<void *>(q->before_dlr);
        slots[PLUGIN_FUNC_CREATE_CONFIG] = reinterpret_cast<void *>(q->create_config);
        slots[PLUGIN_FUNC_DESTROY_CONFIG] = reinterpret_cast<void *>(q->destroy_config);
        slots[20] = reinterpret_cast<void *>(q->db_init);
        slots[21] = reinterpret_cast<void *>(q->db_close);
        slots[22] = reinterpret_cast<void *>(q->db_exec);
        slots[23] = reinterpret_cast<void *>(q->db_appendquoted);
        slots[24] = reinterpret_cast<void *>(q->db_appendsql);
        slots[25] = reinterpret_cast<void *>(q->db_appendid);
        for (int i = 0; i < PLUGIN_FUNCTIONS; i++) q->functions[i] = slots[i] != nullptr ? 1 : 0;
        q->lang = HTTP_PLUGIN_LANG_C;
        config->lang = HTTP_PLUGIN_LANG_C;
        config->dllhandle = dll;
        mutex_unlock(q->lock);
    } else {
        // Without a queue there is no table to fill, so pluginconfig_have_function answers 0 for
        // this record even though the load returns 1.
        config->lang = HTTP_PLUGIN_LANG_C;
        config->dllhandle = dll;
    }
    xlog(XLOG_PLUGIN | XLOG_DEBUG, pluginconfig_msg::LOADED, "http_pluginconfig_open",
         config->filename);
    return 1;
}

// The queue's kind wins over the record's own; config->lang counts only while there is no queue.
int http_pluginconfig_lang(const http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr) return config != nullptr ? config->lang : HTTP_PLUGIN_LANG_INVALID;
    mutex_lock(q->lock);
    int lang = q->lang;
    mutex_unlock(q->lock);
    return lang;
}

// The range test must come before the table is indexed. Within the range, kind C without a handle
// answers 1 without looking at the table, an invalid kind answers 0, and other kinds go by their
// table entry.
int pluginconfig_have_function(const http_pluginconfig_t *config, int function) {
    if (config == nullptr || function < 0 || function > PLUGIN_FUNC_MAX_OFFERED) return 0;
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr) return 0;
    mutex_lock(q->lock);
    int have = 0;
    if (q->lang == HTTP_PLUGIN_LANG_C)
        have = config->dllhandle == nullptr ? 1 : q->functions[function] != 0;
    else if (q->lang != HTTP_PLUGIN_LANG_INVALID)
        have = q->functions[function] != 0;
    mutex_unlock(q->lock);
    return have;
}

}  // extern "C"
