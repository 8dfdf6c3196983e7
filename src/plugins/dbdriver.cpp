// dbdriver: the plug-in host's side of database profiles served by a
// plug-in: a store call becomes a plug-in request that owns copies of its
// texts, statement and option, so a worker that answers late reads nothing
// the store has freed; an answer reaches the store only when it came in time.
#include <cstdlib>

#include "foundation/lock.h"
#include "message/qspoption.h"
#include "plugins/host.h"
#include "store/db.h"

namespace {

bool appends(int function) {
    return function == DB_PLUGIN_APPENDQUOTED || function == DB_PLUGIN_APPENDSQL ||
           function == DB_PLUGIN_APPENDID;
}

void *find(const char *name) {
    return plugin_find(name);
}

int have(void *plugin, int function) {
    return pluginconfig_have(static_cast<http_pluginconfig_t *>(plugin), function);
}

int call(void *plugin, const db_plugin_call_t *c, db_plugin_answer_t *answer) {
    *answer = db_plugin_answer_t{};
    pluginrequest_t *r = pluginrequest_dup(nullptr);
    r->function = c->function;
    r->handle = c->handle;
    for (int i = 0; i < 5; i++)
        r->strings[i] = c->strings[i] != nullptr ? xstrdup(c->strings[i]) : nullptr;
    r->value1 = c->value1;
    r->value2 = c->value2;
    if (c->sql != nullptr)
        r->vbuf = vbuf_dup(c->sql);
    else if (appends(c->function))
        r->vbuf = vbuf_create(0, 0);
    if (c->option != nullptr) r->option = qsp_option_dup(c->option);
    pluginresponse_t *response = nullptr;
    const int ret = plugin_call(static_cast<http_pluginconfig_t *>(plugin), r, &response);
    if (response == nullptr) return ret;
    answer->responded = 1;
    answer->result = response->result;
    answer->errorcode = response->errorcode;
    if (response->errormessage != nullptr)
        answer->errormessage = xstrdup(vbuf_notnull(response->errormessage));
    answer->handle = response->handle;
    answer->value1 = response->value1;
    answer->value2 = response->value2;
    answer->value3 = response->value3;
    answer->rows = response->data;
    answer->colnames = response->data2;
    answer->appended = response->vbuf;
    response->data = response->data2 = nullptr;
    response->vbuf = nullptr;
    pluginresponse_free(response);
    return ret;
}

}  // namespace

extern "C" void plugin_attach_db_driver(int attach) {
    db_plugin_hooks = attach != 0 ? db_plugin_hooks_t{find, have, call}
                                  : db_plugin_hooks_t{nullptr, nullptr, nullptr};
}
