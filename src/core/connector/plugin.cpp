// plugin: the plug-in call interface (see plugintype.h).
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "foundation/log.h"
#include "foundation/lock.h"
#include "core/connector/plugintype.h"
#include "message/qspoption.h"

namespace {

// The attached host. Attached before the first connector is built and
// detached after the last call; the pointer itself is atomic so a reader
// never sees half a table.
std::atomic<const plugin_host_t *> plugin_host{nullptr};
// Holds the attached table by value, so the caller's plugin_host_t may go away after
// plugin_set_host; what its obj points to is still only borrowed.
plugin_host_t plugin_host_copy;

constexpr const char *PLUGIN_MSG_SHOULD_REMOVE = "%s: %s flags 0x%x remove %d\n";

// Independent of the host table: attaching or detaching one leaves the other as it was.
std::atomic<plugin_lister_t> plugin_lister{nullptr};

char *dup_or_null(const char *s) {
    return s != nullptr ? xstrdup(s) : nullptr;
}

}  // namespace

extern "C" {

void plugin_set_host(const plugin_host_t *host) {
    if (host == nullptr) {
        plugin_host.store(nullptr);
        return;
    }
    // The copy is filled before its address is published, so a reader that loads a non-null
    // pointer finds the new table complete. A second attach overwrites the same storage in place,
    // which is why no call may be running then.
    plugin_host_copy = *host;
    plugin_host.store(&plugin_host_copy);
}

void plugin_set_lister(plugin_lister_t lister) {
    plugin_lister.store(lister);
}

void plugin_foreach(plugin_queueinfo_func_t func, void *arg) {
    // Loaded once, so the null test and the call use the same pointer even if the lister is
    // detached in between.
    plugin_lister_t lister = plugin_lister.load();
    if (lister != nullptr && func != nullptr) lister(func, arg);
}

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response) {
    // Cleared before anything can fail, so the caller finds null after an early return instead of
    // a stale pointer.
    if (response != nullptr) *response = nullptr;
    const plugin_host_t *host = plugin_host.load();
    if (config == nullptr || host == nullptr || host->call == nullptr) {
        // The request belongs to this call on every path, so it is freed even when no host takes
        // it; callers must not touch it afterwards.
        pluginrequest_free(request);
        return PLUGIN_RESULT_NO_LANGUAGE;
    }
    // Stands in when the caller wants no answer: the host still has somewhere to store one, and it
    // is freed below. When response is given, local stays null and that free does nothing.
    pluginresponse_t *local = nullptr;
    int ret = host->call(host->obj, config, request, response != nullptr ? response : &local);
    pluginresponse_free(local);
    return ret;
}

int pluginconfig_have(const http_pluginconfig_t *config, int function) {
    // Numbers outside 1 to 25 are answered without asking the host: 25 is passed on, while
    // PLUGIN_FUNC_URLHANDLER (39) gives 0.
    if (config == nullptr || function < 1 || function > PLUGIN_FUNC_MAX_OFFERED) return 0;
    const plugin_host_t *host = plugin_host.load();
    if (host == nullptr || host->have == nullptr) return 0;
    return host->have(host->obj, config, function) != 0 ? 1 : 0;
}

http_pluginconfig_t *plugin_find_config(const char *name) {
    if (name == nullptr) return nullptr;
    const plugin_host_t *host = plugin_host.load();
    if (host == nullptr || host->find == nullptr) return nullptr;
    return host->find(host->obj, name);
}

// Overwrites the fields without releasing anything, so it is meant for raw or already destroyed
// memory; on a live request it would leak the owned texts.
void pluginrequest_init(pluginrequest_t *request) {
    *request = pluginrequest_t{};
    vbuf_init(&request->route);
    vbuf_init(&request->route_data);
}

// Releases what the request owns but not the struct itself, which suits a request the caller holds
// by value; pluginrequest_free also frees the struct and so needs one from malloc.
void pluginrequest_destroy(pluginrequest_t *request) {
    if (request == nullptr) return;
    vbuf_destroy_ptr(&request->vbuf);
    for (char *&text : request->strings) {
        free(text);
        text = nullptr;
    }
    qsp_option_free(request->option);
    request->option = nullptr;
    vbuf_freeptr(&request->route);
    vbuf_freeptr(&request->route_data);
}

// The text and both route buffers are duplicated, while cc, qe, ccarg and dlrinfo are shared
// pointers that must outlive the copy. The database fields and threadlocal keep their initial
// empty values. A null request gives an empty request, not null.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
    auto *copy = static_cast<pluginrequest_t *>(malloc(sizeof(pluginrequest_t)));
    if (copy == nullptr) abort();
    pluginrequest_init(copy);
    if (request == nullptr) return copy;
    copy->function = request->function;
    copy->cc = request->cc;
    copy->qe = request->qe;
    copy->result = request->result;
    copy->vbuf = request->vbuf != nullptr ? vbuf_dup(request->vbuf) : nullptr;
    copy->ccarg = request->ccarg;
    vbuf_appendbuf(&copy->route, &request->route);
    vbuf_appendbuf(&copy->route_data, &request->route_data);
    copy->dlrinfo = request->dlrinfo;
    return copy;
}

void pluginrequest_free(pluginrequest_t *request) {
    if (request == nullptr) return;
    pluginrequest_destroy(request);
    free(request);
}

// Zeroed memory makes every owned pointer null, so an answer that was only partly filled in can
// still be freed.
pluginresponse_t *pluginresponse_create(void) {
    auto *r = static_cast<pluginresponse_t *>(calloc(1, sizeof(pluginresponse_t)));
    if (r == nullptr) abort();
    return r;
}

void pluginresponse_free(pluginresponse_t *response) {
    if (response == nullptr) return;
    vbuf_destroy_ptr(&response->errormessage);
    vbuf_destroy_ptr(&response->route);
    vbuf_destroy_ptr(&response->route_data);
    vbuf_destroy_ptr(&response->vbuf);
    pbuf_free(response->data);
    pbuf_free(response->data2);
    free(response);
}

// Nulls the caller's pointer too, so a repeated call is harmless.
void pluginresponse_free_ptr(pluginresponse_t **response) {
    if (response == nullptr) return;
    pluginresponse_free(*response);
    *response = nullptr;
}

// Copies the three texts, any of which may be null. The rest starts at zero, so lang says "no
// plug-in language" until the caller sets it.
http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix) {
    auto *c = static_cast<http_pluginconfig_t *>(calloc(1, sizeof(http_pluginconfig_t)));
    if (c == nullptr) abort();
    c->filename = dup_or_null(filename);
    c->funcname = dup_or_null(funcname);
    c->prefix = dup_or_null(prefix);
    return c;
}

void http_pluginconfig_free(http_pluginconfig_t *config) {
    if (config == nullptr) return;
    // Only a configuration that opened a library has a handle to close. The queue is left alone
    // because the configuration does not own it.
    if (config->dllhandle != nullptr) dll_close(static_cast<dll_t *>(config->dllhandle));
    free(config->filename);
    free(config->funcname);
    free(config->prefix);
    free(config);
}

void http_pluginconfig_free_void(void *config) {
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(config));
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config) {
    if (config == nullptr || config->filename == nullptr) return;
    struct stat st {};
    // When stat fails, for example while the file is being replaced, the last known time stamp is
    // kept.
    if (stat(config->filename, &st) == 0) config->mtime = st.st_mtime;
}

int http_pluginconfig_should_remove(const http_pluginconfig_t *config) {
    if (config == nullptr) return 0;
    // Only the remove bit counts: flags 0x3 give 1, flags 0x1 (failed to open) give 0.
    int remove = (config->flags & PLUGINCONFIG_FLAG_REMOVE) != 0 ? 1 : 0;
    xlog(XLOG_PLUGIN | XLOG_DEBUG2, PLUGIN_MSG_SHOULD_REMOVE, "http_pluginconfig_should_remove",
         config->filename != nullptr ? config->filename : "", config->flags, remove);
    return remove;
}

}  // extern "C"
