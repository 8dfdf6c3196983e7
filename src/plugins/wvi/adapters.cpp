// Plug-in functions served by script servers: one server per pooled
// instance, started with the instance and ended by EXIT when the instance
// goes (every reload signal). Calls run in the caller's thread.
#include "plugins/wvi/adapters.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connector.h"
#include "core/connectorgroup.h"
#include "core/gsm.h"
#include "core/qstats.h"
#include "foundation/log.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/host.h"
#include "store/db.h"

namespace m = plugin_wvi_msg;

namespace {

constexpr int LOGP = XLOG_PLUGIN;

time_t mono_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void append_settings_note(connector_t *c, wvi_list_t *out) {
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    if (st != nullptr && st->note != nullptr) wvi_append_string(out, "note", st->note, -1);
    refobj_release(ref);
}

void connectors_entry(connector_t *c, void *arg) {
    auto *out = static_cast<wvi_list_t *>(arg);
    if (c == nullptr || c->name == nullptr) return;
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    const time_t now = time(nullptr);
    auto e = wvi_named_value_create_map(c->name, -1);
    wvi_list_t *v = &e->values;
    wvi_append_int(v, "protocol", st != nullptr ? st->protocol : 0);
    wvi_append_int(v, "instances", c->instances.load());
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    wvi_append_int(v, "inuse", inuse);
    wvi_append_int(v, "maxinuse", maxinuse);
    wvi_append_int(v, "state", connector_getstate(c));
    wvi_append_int(v, "queuesize", connector_queuesize(c, now, 1));
    const qstats_duration_t d[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    const char *names[] = {"qstat1", "qstat5", "qstat15"};
    for (int i = 0; i < 3; i++)
        wvi_append_pair(
            v, wvi_named_value_create_decimal(names[i], qstats_calc_average(c->qstats, d[i], now)));
    if (st != nullptr && st->maxqueuesize >= 0) wvi_append_int(v, "maxqueuesize", st->maxqueuesize);
    if (st != nullptr && st->maxqueuesize_soft >= 0)
        wvi_append_int(v, "maxqueuesize_soft", st->maxqueuesize_soft);
    if (st != nullptr && st->note != nullptr) wvi_append_string(v, "note", st->note, -1);
    refobj_release(ref);
    wvi_append_pair(out, std::move(e));
}

void groups_entry(const vbuf_t *name, pbuf_t *items, void *arg) {
    auto *out = static_cast<wvi_list_t *>(arg);
    auto g = wvi_named_value_create_map(vbuf_notnull(name), static_cast<int>(name->len));
    for (int i = 0; i < pbuf_size(items); i++) {
        auto *it = static_cast<connectoritem_t *>(pbuf_getat(items, i));
        if (it == nullptr || it->connector == nullptr || it->connector->name == nullptr) continue;
        auto member = wvi_named_value_create_map(it->connector->name, -1);
        wvi_append_int(&member->values, "weight", it->weight);
        wvi_append_pair(&g->values, std::move(member));
    }
    wvi_append_pair(out, std::move(g));
}

// "connectors" and "groups" go at most once a second per client.
void add_connectors_and_groups(plugin_wvi_threadlocal_t *tl, const char *names, wvi_data_t *d) {
    tl->now = mono_seconds();
    if (tl->connectors_sent_at != tl->now) {
        tl->connectors.clear();
        plugin_foreach_connector(names, connectors_entry, &tl->connectors);
        d->connectors = std::move(tl->connectors);
        tl->connectors.clear();
        tl->connectors_sent_at = tl->now;
    }
    if (tl->groups_sent_at != tl->now) {
        tl->groups.clear();
        connectorgroup_foreach(groups_entry, &tl->groups);
        d->groups = std::move(tl->groups);
        tl->groups.clear();
        tl->groups_sent_at = tl->now;
    }
}

void dlrinfo_map(const dlrinfo_t *r, wvi_list_t *out) {
    if (r == nullptr) return;
    wvi_append_string(out, "service_type", vbuf_notnull(&r->service_type),
                      static_cast<int>(r->service_type.len));
    wvi_append_string(out, "sourceaddr", vbuf_notnull(&r->sourceaddr),
                      static_cast<int>(r->sourceaddr.len));
    wvi_append_string(out, "destaddr", vbuf_notnull(&r->destaddr),
                      static_cast<int>(r->destaddr.len));
    if (r->oh == nullptr) return;
    for (int i = 0; i < pbuf_size(&r->oh->options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&r->oh->options, i));
        if (o == nullptr || o->key <= 0 || (o->flags & QSP_OPTION_DELETED) != 0 || o->vbuf.len == 0)
            continue;
        char key[16];
        snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(o->key));
        wvi_append_string(out, key, vbuf_notnull(&o->vbuf), static_cast<int>(o->vbuf.len));
    }
}

void set_dlr_field(vbuf_t *field, const wvi_named_value_t &n) {
    std::string v = n.valuetype == WVI_TYPE_INT64 ? std::to_string(n.int64value) : n.strvalue;
    while (!v.empty() && v.back() == '\0') v.pop_back();
    field->len = 0;
    vbuf_append2(field, v.data(), static_cast<int>(v.size()));
}

bool secret_option(int key) {
    return key == QSP_KW_PASSWORD || key == QSP_KW_NEWPASSWORD;
}

// One answer value stored as option of the message (INT64, STRING, or each
// element of an ARRAY).
void store_option(QE *qe, int key, const wvi_named_value_t &n, const char *keyname) {
    switch (n.valuetype) {
        case WVI_TYPE_INT64:
            qe_option_addint64(qe, key, n.int64value);
            xlog(LOGP | XLOG_DEBUG2, m::GETS_INT, "plugin_make_call_wvi", qe_id_s(qe), key, keyname,
                 secret_option(key) ? 0L : static_cast<long>(n.int64value));
            break;
        case WVI_TYPE_STRING:
            qe_option_add2(qe, key, n.strvalue.data(), static_cast<int>(n.strvalue.size()));
            xlog(LOGP | XLOG_DEBUG2, m::GETS_STRING, "plugin_make_call_wvi", qe_id_s(qe), key,
                 keyname, secret_option(key) ? wvi_msg::MASK : n.strvalue.c_str(),
                 static_cast<int>(n.strvalue.size()));
            break;
        case WVI_TYPE_ARRAY:
            for (const auto &e : n.values)
                if (e.valuetype == WVI_TYPE_INT64 || e.valuetype == WVI_TYPE_STRING)
                    store_option(qe, key, e, keyname);
            break;
        default:
            break;
    }
}

}  // namespace

// A user-settable keyword named by key (upper-cased), else null.
const qsp_kwh_t *wvi_settable_keyword(const std::string &key, int *number) {
    std::string up = key;
    for (auto &ch : up) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const qsp_kwh_t *kwh = qsp_getkwh(up.c_str());
    if (kwh == nullptr || !qsp_is_user_settable(kwh)) return nullptr;
    *number = qsp_getkey(up.c_str());
    return *number > 0 ? kwh : nullptr;
}

void wvi_qe_take_answer(QE *qe, const wvi_list_t &answer) {
    if (qe == nullptr || answer.empty()) return;
    qe_delete_nonsystem(qe);
    for (const auto &n : answer) {
        int key = 0;
        if (wvi_settable_keyword(n.key, &key) == nullptr) continue;
        const char *name = qsp_getkeyword(key);
        store_option(qe, key, n, name != nullptr ? name : n.key.c_str());
    }
}

wvi_node_ptr wvi_dbprofile_map(const char *profile_name) {
    if (profile_name == nullptr || *profile_name == '\0') return nullptr;
    dbprofile_t *p = db_findprofile(profile_name);
    if (p == nullptr) return nullptr;
    auto n = wvi_named_value_create_map("dbprofile", -1);
    dbprofile_lock(p);
    wvi_append_string(&n->values, "dbname", p->dbname, -1);
    wvi_append_string(&n->values, "host", p->host, -1);
    wvi_append_string(&n->values, "port", vbuf_notnull(&p->port), static_cast<int>(p->port.len));
    wvi_append_string(&n->values, "username", p->username, -1);
    wvi_append_string(&n->values, "password", p->password, -1);
    wvi_append_string(&n->values, "socket", p->socket, -1);
    dbprofile_unlock(p);
    return n;
}

void wvi_connector_map(connectorchild_t *cc, wvi_list_t *out) {
    if (cc == nullptr || out == nullptr) return;
    connectorinfo_t *ci = connectorinfo_create(cc);
    if (ci != nullptr) {
        wvi_append_string(out, "name", ci->name, -1);
        wvi_append_int(out, "instance", ci->instance);
        wvi_append_int(out, "loglevel", ci->loglevel);
        wvi_append_string(out, "username", vbuf_notnull(&ci->username),
                          static_cast<int>(ci->username.len));
        wvi_append_string(out, "password", vbuf_notnull(&ci->password),
                          static_cast<int>(ci->password.len));
    }
    connectorinfo_free(ci);
    connector_t *c = cc->connector;
    if (c == nullptr) return;
    wvi_append_int(out, "forceclose", (connector_getflags(c, 2) & 0x2000000) != 0 ? 1 : 0);
    append_settings_note(c, out);
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    wvi_node_ptr db = wvi_dbprofile_map(st != nullptr ? st->dbprofile_name : nullptr);
    refobj_release(ref);
    wvi_append_list(out, std::move(db));
}

void plugin_wvi_set_function_mask(pluginq_t *q, uint64_t mask) {
    if (q == nullptr) return;
    mutex_lock(q->lock);
    for (int f = 1; f < PLUGIN_FUNCTIONS; f++) {
        q->functions[f] = (mask >> f) & 1u;
        if (q->functions[f] != 0)
            xlog(LOGP | XLOG_DEBUG2, m::HAS_FUNCTION, "plugin_wvi_set_function_mask", f,
                 plugin_function_name(f));
    }
    mutex_unlock(q->lock);
}

void plugin_wvi_init(http_pluginconfig_t *config, const char *server) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr) return;
    mutex_lock(q->lock);
    q->thread_start = plugin_wvi_thread_start;
    q->thread_stop = plugin_wvi_thread_stop;
    q->lang = HTTP_PLUGIN_LANG_WVI;
    config->lang = HTTP_PLUGIN_LANG_WVI;
    free(q->wvi_server);
    q->wvi_server = strdup(server != nullptr ? server : "");
    for (int f = 1; f < PLUGIN_FUNCTIONS; f++) q->functions[f] = 1;
    mutex_unlock(q->lock);
}

void *plugin_wvi_thread_start(void *, http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr || config->filename == nullptr) return nullptr;
    xlog(LOGP | XLOG_DEBUG2, m::ENTER_FILE, "plugin_wvi_thread_start", config->filename);
    mutex_lock(q->lock);
    const std::string server = q->wvi_server != nullptr ? q->wvi_server : "";
    const int loglevel = q->loglevel;
    const std::string configstr = q->configstr != nullptr ? q->configstr : "";
    const std::string dbprofile = q->dbprofile != nullptr ? q->dbprofile : "";
    mutex_unlock(q->lock);
    auto *tl = new plugin_wvi_threadlocal_t();
    tl->client = wvi_client_create(server.c_str(), q->base.name, config->filename);
    if (tl->client != nullptr) tl->client->loglevel = loglevel;
    if (tl->client == nullptr || wvi_start(tl->client) != 0) {
        xlog(LOGP | XLOG_WARNING, m::CANT_START, "plugin_wvi_thread_start", config->filename);
        if (tl->client != nullptr)
            xlog_wvi(tl->client->name.c_str(), tl->client->loglevel, XLOG_WARNING,
                     m::CANT_START_CLIENT, config->filename);
        wvi_client_free(tl->client);
        delete tl;
        return nullptr;
    }
    plugin_wvi_set_function_mask(q, tl->client->function_mask);
    if ((tl->client->function_mask >> PLUGIN_FUNC_CREATE_CONFIG) & 1u) {
        std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL_CREATE_CONFIG));
        d->plugin_arg = configstr;
        d->dbprofile = wvi_dbprofile_map(dbprofile.c_str());
        wvi_cmd(tl->client, d.get(), nullptr);
    }
    return tl;
}

void plugin_wvi_thread_stop(void *value) {
    auto *tl = static_cast<plugin_wvi_threadlocal_t *>(value);
    if (tl == nullptr) return;
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    wvi_cmd(tl->client, bye.get(), nullptr);
    wvi_client_free(tl->client);
    delete tl;
}

int plugin_make_call_wvi(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response) {
    if (t == nullptr || request == nullptr || response == nullptr) return -1;
    pluginq_t *q = t->q;
    connectorchild_t *cc = request->cc;
    const char *fname = plugin_function_name(request->function);
    xlog(LOGP | XLOG_DEBUG2, m::ENTER_CALL, "plugin_make_call_wvi",
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "", q->base.name, fname);
    auto *tl = static_cast<plugin_wvi_threadlocal_t *>(t->threadlocal);
    if (tl == nullptr) return -1;
    mutex_lock(q->lock);
    const bool tpdu = (q->flags & 1) != 0;
    const std::string connectors = q->connectors != nullptr ? q->connectors : "";
    const bool all = q->connectors == nullptr;
    mutex_unlock(q->lock);

    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    d->result = request->result;
    d->function_name = fname;
    d->qe_client = request->qe;
    if (tpdu && cc != nullptr && request->qe != nullptr) {
        vbuf_t vb;
        vbuf_init0(&vb);
        gsm_encode_qe(&vb, cc, request->qe);
        d->tpdu.assign(vbuf_notnull(&vb), vb.len);
        vbuf_freeptr(&vb);
    }
    d->route.assign(vbuf_notnull(&request->route), request->route.len);
    d->route_data.assign(vbuf_notnull(&request->route_data), request->route_data.len);
    wvi_connector_map(cc, &d->connector);
    if (request->ccarg != nullptr)
        d->plugin_arg.assign(vbuf_notnull(request->ccarg), request->ccarg->len);
    dlrinfo_map(request->dlrinfo, &d->dlrinfo);
    add_connectors_and_groups(tl, all ? nullptr : connectors.c_str(), d.get());

    wvi_data_t *got = nullptr;
    const int rc = wvi_cmd(tl->client, d.get(), &got);
    std::unique_ptr<wvi_data_t> answer(got);
    xlog(LOGP | XLOG_DEBUG2, m::CMD_RETURNED, "plugin_make_call_wvi", rc,
         answer != nullptr ? answer->result : -1);
    if (rc != 0 || answer == nullptr) return 0;
    response->result = answer->result;
    response->errorcode = answer->error_code;
    if (!answer->error_message.empty()) {
        if (response->errormessage == nullptr) response->errormessage = vbuf_create(0, 0);
        response->errormessage->len = 0;
        vbuf_append2(response->errormessage, answer->error_message.data(),
                     static_cast<int>(answer->error_message.size()));
    }
    if (!answer->route.empty()) {
        if (response->route == nullptr) response->route = vbuf_create(0, 0);
        response->route->len = 0;
        vbuf_append2(response->route, answer->route.data(), static_cast<int>(answer->route.size()));
    }
    if (!answer->route_data.empty()) {
        if (response->route_data == nullptr) response->route_data = vbuf_create(0, 0);
        vbuf_append2(response->route_data, answer->route_data.data(),
                     static_cast<int>(answer->route_data.size()));
    }
    if (request->dlrinfo != nullptr) {
        for (const auto &n : answer->dlrinfo) {
            vbuf_t *field = n.key == "mnc"    ? &request->dlrinfo->mnc
                            : n.key == "mcc"  ? &request->dlrinfo->mcc
                            : n.key == "msc"  ? &request->dlrinfo->msc
                            : n.key == "imsi" ? &request->dlrinfo->imsi
                                              : nullptr;
            if (field != nullptr &&
                (n.valuetype == WVI_TYPE_STRING || n.valuetype == WVI_TYPE_INT64))
                set_dlr_field(field, n);
        }
    }
    if (request->qe != nullptr) wvi_qe_take_answer(request->qe, answer->qe_server);
    return 0;
}
