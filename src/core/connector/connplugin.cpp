// connplugin: plug-in hooks of the message core (see connplugin.h).
#include "core/connector/connplugin.h"
#include "core/connector/upcalls.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "foundation/lock.h"
#include "foundation/log.h"

extern "C" {
const char CONNPLUGIN_MSG_ROUTE_DATA_IN[] = "%s: %s passing route data `%s'\n";
const char CONNPLUGIN_MSG_ROUTE_DATA_OUT[] = "%s: %s plugin returned route data `%s'\n";
const char CONNPLUGIN_MSG_ROUTE[] = "%s: %s result %d route `%s'\n";
const char CONNPLUGIN_MSG_BEFORE_SEND[] = "%s: %s return %d, response at %p, error code %d\n";
const char CONNPLUGIN_MSG_RESULT[] = "%s: %s enter function %d qe %s status %d\n";
const char CONNPLUGIN_MSG_NEW_HANDLERS[] = "%s: %s %d new handlers, old list at %p\n";
const char CONNPLUGIN_MSG_NO_INSTANCES[] =
    "%s: plugin `%s' is used, despite having no instances.\n";
const char CONNPLUGIN_MSG_REUSE[] = "%s: %s reusing handler file `%s' function `%s' prefix `%s'\n";
const char CONNPLUGIN_MSG_APPEND[] = "%s: %s handler file `%s' function `%s' flags 0x%x\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *textof(const char *s) {
    return s != nullptr ? s : "";
}

// A cheap test that spares connectors without plug-ins the whole chain. Relaxed order is enough,
// because run_chain reads the list itself through a settings reference.
bool has_plugins(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr &&
           cc->connector->plugin_count.load(std::memory_order_relaxed) > 0;
}

// Prefers the queue's name over the file name. The result can point into config, so it is valid
// only as long as config is.
const char *plugin_name(const http_pluginconfig_t *config) {
    if (config == nullptr) return "";
    if (config->queue != nullptr && config->queue->name != nullptr) return config->queue->name;
    return textof(config->filename);
}

void set_text(vbuf_t *dst, const vbuf_t *src) {
    vbuf_init(dst);
    vbuf_appendbuf(dst, src);
}

// Runs the chain (or one usage) with arg prepared by the caller; consumes arg.
int run_chain(connectorchild_t *cc, pluginarg_t *arg, pluginresponse_t **responsep,
              pluginusage_t *single) {
    pluginresponse_t *local = nullptr;
    if (responsep != nullptr) *responsep = nullptr;
    // connector_plugincall dereferences responsep without a test, so there must be a slot even
    // when the caller wants no answer; such an answer lands in local and is freed below.
    arg->responsep = responsep != nullptr ? responsep : &local;
    if (single != nullptr) {
        connector_plugincall(single, arg);
    } else {
        // The list lives in the settings version this reference holds, so a
        // refresh during a blocking plug-in call cannot free it.
        connector_settings_ref cs(cc->connector);
        if (cs) {
            const int n = pbuf_size(cs->plugins);
            // A refusal does not leave this loop; it sets arg->ret, and connector_plugincall then
            // returns at once for the remaining usages.
            for (int i = 0; i < n; i++) {
                void *usage = pbuf_getat(cs->plugins, i);
                if (usage != nullptr) connector_plugincall(usage, arg);
            }
        }
    }
    pluginresponse_free(local);
    const int ret = arg->ret;
    pluginarg_destroy(arg);
    return ret;
}

}  // namespace

extern "C" {

pluginusage_t *pluginusage_create(http_pluginconfig_t *config, const char *arg) {
    auto *u = static_cast<pluginusage_t *>(malloc(sizeof(pluginusage_t)));
    if (u == nullptr) abort();
    // The usage borrows config, which pluginusage_free leaves alone, but keeps its own copy of the
    // text arg.
    u->pluginconfig = config;
    vbuf_init0(&u->arg);
    if (arg != nullptr) vbuf_append(&u->arg, arg);
    return u;
}

void pluginusage_free(void *p) {
    auto *u = static_cast<pluginusage_t *>(p);
    if (u == nullptr) return;
    vbuf_freeptr(&u->arg);
    free(u);
}

// responsep stays null until run_chain points it at a slot, so an argument must go through
// run_chain before connector_plugincall sees it.
void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc) {
    arg->ret = 0;
    arg->responsep = nullptr;
    pluginrequest_init(&arg->request);
    arg->request.function = function;
    arg->request.cc = cc;
    vbuf_init0(&arg->route);
    vbuf_init0(&arg->route_data);
}

void pluginarg_destroy(pluginarg_t *arg) {
    if (arg == nullptr) return;
    vbuf_freeptr(&arg->route);
    vbuf_freeptr(&arg->route_data);
    pluginrequest_destroy(&arg->request);
}

// One link of the chain. arg carries what the links share: ret, the current answer, and the route
// and route data collected so far. Each plug-in gets a private request built from these, and its
// answer is merged back for the next one.
void connector_plugincall(void *usage_p, void *arg_p) {
    auto *usage = static_cast<pluginusage_t *>(usage_p);
    auto *arg = static_cast<pluginarg_t *>(arg_p);
    if (usage == nullptr || arg == nullptr) return;
    if (arg->ret != 0) return;  // an earlier plug-in refused
    http_pluginconfig_t *config = usage->pluginconfig;
    if (pluginconfig_have(config, arg->request.function) == 0) return;
    connectorchild_t *cc = arg->request.cc;

    vbuf_t *oldroute = nullptr;
    // The previous answer has to go before plugin_call fills the slot again. Its route is detached
    // first, otherwise it would be freed along with the answer.
    if (*arg->responsep != nullptr) {
        oldroute = (*arg->responsep)->route;
        (*arg->responsep)->route = nullptr;
        pluginresponse_free_ptr(arg->responsep);
    }

    // The copy keeps this usage's ccarg out of the shared request, so the next plug-in does not
    // inherit it. ccarg points into usage, which must therefore outlive the call.
    pluginrequest_t *copy = pluginrequest_dup(&arg->request);
    if (vbuf_length(&usage->arg) > 0) copy->ccarg = &usage->arg;
    if (vbuf_length(&arg->route) > 0) vbuf_appendbuf(&copy->route, &arg->route);
    if (vbuf_length(&arg->route_data) > 0) {
        vbuf_appendbuf(&copy->route_data, &arg->route_data);
        xlog(LOGC | XLOG_DEBUG2, CONNPLUGIN_MSG_ROUTE_DATA_IN, "connector_plugincall", nameno(cc),
             vbuf_tostring(&arg->route_data));
    }

    arg->ret = plugin_call(config, copy, arg->responsep);
    pluginresponse_t *answer = *arg->responsep;

    // If an earlier plug-in named x and this one answers without a route, x moves into the new
    // answer. If it answers with y, or gives no answer, x is freed.
    if (oldroute != nullptr) {
        // A plug-in that names no route keeps the one an earlier plug-in
        // named.
        if (answer != nullptr && answer->route == nullptr)
            answer->route = oldroute;
        else
            vbuf_destroy(oldroute);
    }
    if (answer != nullptr) {
        // An empty route counts as an answer: it wipes the collected one, so the next plug-in sees
        // none. Empty route data is ignored and the earlier data stays.
        if (answer->route != nullptr) set_text(&arg->route, answer->route);
        if (answer->route_data != nullptr && vbuf_length(answer->route_data) > 0) {
            set_text(&arg->route_data, answer->route_data);
            xlog(LOGC | XLOG_DEBUG2, CONNPLUGIN_MSG_ROUTE_DATA_OUT, "connector_plugincall",
                 nameno(cc), vbuf_tostring(&arg->route_data));
        }
    }
    // Flags 0 lack LOGDATA_OK, so the refusal is logged as an error with ret as its code. Logging
    // can take the instance's userlock, so the hooks must not be entered holding it.
    if (cc != nullptr && arg->ret != 0) {
        // The plug-in's name is the event's reason; it outlives the call.
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, arg->request.qe,
                         logdata_create2(0, arg->ret, plugin_name(config)));
    }
}

// Returns 0 when no plug-in refused, else the ret of the first that did. *responsep is set on
// every path, to null if there is no answer, and the caller frees it.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep) {
    if (!has_plugins(cc)) {
        if (responsep != nullptr) *responsep = nullptr;
        return 0;
    }
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.qe = qe;
    return run_chain(cc, &arg, responsep, nullptr);
}

// Bypasses the connector's list and therefore the has_plugins test: only usage decides whether
// anything runs.
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **responsep) {
    if (usage == nullptr) {
        if (responsep != nullptr) *responsep = nullptr;
        return 0;
    }
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.qe = qe;
    return run_chain(cc, &arg, responsep, usage);
}

// Three outcomes: a route the caller must free; null with an error code for a refusal; null with
// code 0 for no opinion. ret 5 with errorcode 8 gives null and 8; ret 5 with errorcode 0 gives
// null and 0, and a route in that answer is ignored.
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode) {
    if (errorcode != nullptr) *errorcode = 0;
    pluginresponse_t *answer = nullptr;
    const int ret = connector_plugin(cc, PLUGIN_FUNC_ROUTE, qe, &answer);
    char *route = nullptr;
    if (answer != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, CONNPLUGIN_MSG_ROUTE, "connector_plugin_route", nameno(cc), ret,
             answer->route != nullptr ? vbuf_tostring(answer->route) : "");
        if (ret != 0 && answer->errorcode != 0 && errorcode != nullptr)
            *errorcode = answer->errorcode;
        // A refusal without an error code is no opinion: the decision goes on.
        if (ret == 0 && answer->route != nullptr && vbuf_length(answer->route) > 0)
            route = xstrdup(vbuf_tostring(answer->route));
    }
    pluginresponse_free(answer);
    return route;
}

// The plug-in's own error code wins over the raw result: ret 1 with errorcode 88 returns 88 and
// copies the message. With errorcode 0 the return stays 1 and errormessage stays empty.
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage) {
    // Reset before the early return, so the caller can read it even when no plug-in ran.
    if (errormessage != nullptr) vbuf_init(errormessage);
    if (!has_plugins(cc)) return 0;
    pluginresponse_t *answer = nullptr;
    int ret = connector_plugin(cc, PLUGIN_FUNC_BEFORE_SEND, qe, &answer);
    xlog(LOGC | XLOG_DEBUG2, CONNPLUGIN_MSG_BEFORE_SEND, "connector_plugin_before_send", nameno(cc),
         ret, static_cast<void *>(answer), answer != nullptr ? answer->errorcode : 0);
    if (ret != 0 && answer != nullptr && answer->errorcode != 0) {
        if (errormessage != nullptr && answer->errormessage != nullptr)
            vbuf_appendbuf(errormessage, answer->errormessage);
        ret = answer->errorcode;
    }
    pluginresponse_free(answer);
    return ret;
}

// Nonzero means the entry has already gone to connector_retry_or_terminate, so the caller must not
// send it as well.
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe) {
    if (!has_plugins(cc)) return 0;
    vbuf_t err;
    vbuf_init0(&err);
    const int ret = connector_plugin_before_send(cc, qe, &err);
    if (ret != 0)
        connector_retry_or_terminate(cc, qe, QSP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, ret,
                                     vbuf_length(&err) > 0 ? vbuf_tostring(&err) : nullptr);
    vbuf_freeptr(&err);
    return ret;
}

// The plug-ins' result is not returned, yet a nonzero one still ends the chain and is logged.
void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text) {
    if (!has_plugins(cc)) return;
    xlog(LOGC | XLOG_DEBUG, CONNPLUGIN_MSG_RESULT, "connector_plugin_result", nameno(cc), function,
         qe != nullptr ? qe_id_s(qe) : "", status);
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    arg.request.qe = qe;
    arg.request.result = status;
    if (text != nullptr) arg.request.vbuf = vbuf_createbuf(text);
    run_chain(cc, &arg, nullptr, nullptr);
}

void connector_plugin_dlr(connectorchild_t *cc, int function, dlrinfo_t *dlrinfo) {
    if (!has_plugins(cc)) return;
    pluginarg_t arg;
    pluginarg_init(&arg, function, cc);
    // No entry is set in this request; plug-ins find their data in dlrinfo.
    arg.request.dlrinfo = dlrinfo;
    run_chain(cc, &arg, nullptr, nullptr);
}

}  // extern "C"

// --- URL-handler configurations --------------------------------------------

namespace {

// Null equals only null, so a handler without a function name does not match one with an empty
// name.
bool same_text(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

// Appends the configurations that could be opened; frees the others.
void append_nonfailed_configs(connector_t *connector, pbuf_t *list,
                              const std::vector<http_pluginconfig_t *> &configs) {
    for (http_pluginconfig_t *c : configs) {
        xlog(LOGC | XLOG_DEBUG2, CONNPLUGIN_MSG_APPEND, "connector_append_nonfailed_configs",
             connector->name, textof(c->filename), textof(c->funcname), c->flags);
        if ((c->flags & PLUGINCONFIG_FLAG_FAILED) != 0) {
            http_pluginconfig_free(c);
            continue;
        }
        http_pluginconfig_checktimestamp(c);
        pbuf_append(list, c);
    }
}

}  // namespace

// Merges freshly parsed handlers into the live list and consumes newconfigs. Only a plug-in
// without instances gives -1, and that leaves *list as it was. A handler is recognised by file and
// function, not by prefix: if the list holds a.so/run with prefix /x and the new one has /y, the
// old object stays and takes over /y.
extern "C" int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list,
                                           pbuf_t *newconfigs) {
    // Take the configurations out of the caller's array first, so every
    // path below owns them and none can leak.
    std::vector<http_pluginconfig_t *> fresh;
    for (int i = 0; i < pbuf_size(newconfigs); i++) {
        auto *c = static_cast<http_pluginconfig_t *>(pbuf_getat(newconfigs, i));
        if (c == nullptr) continue;
        c->flags &= ~PLUGINCONFIG_FLAG_REMOVE;
        fresh.push_back(c);
    }
    // A separate pass, because removing while counting up would shift the entries under the index.
    // PBUF_NOFREE keeps the objects alive for fresh.
    for (http_pluginconfig_t *c : fresh) pbuf_remove2(newconfigs, c, PBUF_NOFREE);
    pbuf_free(newconfigs);
    auto free_fresh = [&fresh] {
        for (http_pluginconfig_t *c : fresh) http_pluginconfig_free(c);
        fresh.clear();
    };

    if (connector == nullptr || list == nullptr) {
        free_fresh();
        return 0;
    }
    if (*list == nullptr && fresh.empty()) return 0;
    xlog(LOGC | XLOG_DEBUG, CONNPLUGIN_MSG_NEW_HANDLERS, "connector_set_pluginconfigs",
         connector->name, static_cast<int>(fresh.size()), static_cast<void *>(*list));
    if (connector->instances.load() <= 0) {
        // Nothing will run them; dropping them here keeps every refresh of
        // an idle connector from leaking its parsed handlers.
        free_fresh();
        return 0;
    }
    // The handlers about to be used are the new ones: one whose plug-in has
    // no instances would refuse every request.
    for (http_pluginconfig_t *c : fresh) {
        // Checked before the list is touched, so the old handlers stay unchanged when the new set
        // is refused. A handler without a queue has no count to check.
        if (c->queue != nullptr && c->queue->instances.load() <= 0) {
            xlog(LOGC | XLOG_ERROR, CONNPLUGIN_MSG_NO_INSTANCES, "connector_set_pluginconfigs",
                 textof(c->queue->name));
            free_fresh();
            return -1;
        }
    }
    if (*list == nullptr) {
        *list = pbuf_create(0, 0, http_pluginconfig_free_void);
        append_nonfailed_configs(connector, *list, fresh);
        return 0;
    }
    // Old handlers start out marked for removal, and a match below clears the mark; the unmatched
    // ones stay in the list, marked. n is taken before anything is appended, so it covers old
    // entries only.
    const int n = pbuf_size(*list);
    for (int i = 0; i < n; i++) {
        auto *cur = static_cast<http_pluginconfig_t *>(pbuf_getat(*list, i));
        if (cur == nullptr) continue;
        cur->flags = (cur->flags & ~PLUGINCONFIG_FLAG_MASK) | PLUGINCONFIG_FLAG_REMOVE;
    }
    std::vector<http_pluginconfig_t *> keep;
    for (http_pluginconfig_t *c : fresh) {
        http_pluginconfig_t *cur = nullptr;
        for (int i = 0; i < n && cur == nullptr; i++) {
            auto *candidate = static_cast<http_pluginconfig_t *>(pbuf_getat(*list, i));
            if (candidate != nullptr && same_text(candidate->filename, c->filename) &&
                same_text(candidate->funcname, c->funcname))
                cur = candidate;
        }
        if (cur == nullptr) {
            keep.push_back(c);
            continue;
        }
        xlog(LOGC | XLOG_DEBUG2, CONNPLUGIN_MSG_REUSE, "connector_set_pluginconfigs",
             connector->name, textof(cur->filename), textof(cur->funcname), textof(c->prefix));
        http_pluginconfig_checktimestamp(cur);
        cur->flags &= ~PLUGINCONFIG_FLAG_REMOVE;
        // The old object stays in the list and takes over prefix and instance count from c. The
        // prefix is duplicated because c keeps its own.
        free(cur->prefix);
        cur->prefix = c->prefix != nullptr ? xstrdup(c->prefix) : nullptr;
        if (cur->queue != nullptr && c->queue != nullptr && cur->queue != c->queue)
            cur->queue->instances.store(c->queue->instances.load());
        c->flags |= PLUGINCONFIG_FLAG_REMOVE;
        // Opened again on next use, so a changed library is picked up.
        dll_close(static_cast<dll_t *>(cur->dllhandle));
        cur->dllhandle = nullptr;
    }
    append_nonfailed_configs(connector, *list, keep);
    for (http_pluginconfig_t *c : fresh)
        if ((c->flags & PLUGINCONFIG_FLAG_REMOVE) != 0) http_pluginconfig_free(c);
    return 0;
}
