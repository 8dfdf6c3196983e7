// Plug-in functions served by script servers: one server per pooled
// instance, started with the instance and ended by EXIT when the instance
// goes (every reload signal). Calls run in the caller's thread.
#include "plugins/wvi/adapters.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "core/connector/connparse.h"
#include "core/send/gsm.h"
#include "core/route/intake.h"
#include "core/connector/connplugin.h"
#include "http/http.h"
#include "http/postdata.h"
#include "plugins/urlhandler.h"
#include "core/connector/qstats.h"
#include "core/queue/qeutil.h"
#include "message/message.h"
#include "message/qspoption.h"
#include "plugins/dll_connector.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/host.h"
#include "store/db.h"

namespace m = plugin_wvi_msg;

namespace {

// Log target for the plug-in half of this code; the driver and URL handler halves log with plain
// levels instead.
constexpr int LOGP = XLOG_PLUGIN;

// Whole seconds of a clock that does not jump when the wall clock is set. The senders of connector
// lists compare its value for equality with the second of the last send, so the absolute value has
// no meaning outside this process.
time_t mono_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Adds the connector's note if its settings have one. The settings version is held by ref while
// the note is read, as a refresh may replace it; the reference is given up on both paths.
void append_settings_note(connector_t *c, wvi_list_t *out) {
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    if (st != nullptr && st->note != nullptr) wvi_append_string(out, "note", st->note, -1);
    refobj_release(ref);
}

// Callback of plugin_foreach_connector: appends one map, keyed by the connector's name, to the
// list passed in arg. A connector without a name is skipped, since it would have no key. Without
// settings the protocol is sent as 0 and the limits and note are left out.
void connectors_entry(connector_t *c, void *arg) {
    auto *out = static_cast<wvi_list_t *>(arg);
    if (c == nullptr || c->name == nullptr) return;
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    // The store's count is renewed on the monotonic clock, as every other
    // caller asks for it.
    const time_t now = get_timing_secs(nullptr);
    auto e = wvi_named_value_create_map(c->name, -1);
    // v points into the node that e owns, so it can be used until e is moved into the list at the
    // end and not after.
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
    // One time stamp serves the three averages, so they describe the same moment.
    const qstats_time_t at = qstats_now();
    for (int i = 0; i < 3; i++)
        wvi_append_pair(
            v, wvi_named_value_create_decimal(names[i], qstats_calc_average(c->qstats, d[i], at)));
    // A negative limit stands for none and is not sent; a script has to treat a missing key as no
    // limit, while 0 does arrive as 0.
    if (st != nullptr && st->maxqueuesize >= 0) wvi_append_int(v, "maxqueuesize", st->maxqueuesize);
    if (st != nullptr && st->maxqueuesize_soft >= 0)
        wvi_append_int(v, "maxqueuesize_soft", st->maxqueuesize_soft);
    if (st != nullptr && st->note != nullptr) wvi_append_string(v, "note", st->note, -1);
    // Released late on purpose: st and the strings it points to are used up to here.
    refobj_release(ref);
    wvi_append_pair(out, std::move(e));
}

// Callback of connectorgroup_foreach. A group becomes a map of its members, each again a map with
// its weight: group g holding connector a with weight 3 gives g, in it a, in it weight 3. Items
// whose connector is missing or nameless are passed over.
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
    // Compares whole seconds, not elapsed time. Calls at 10.1 and 10.9 both read 10, so the second
    // sends nothing; one at 11.0 sends again, though only a tenth has passed. The script side must
    // therefore keep the last lists it got.
    if (tl->connectors_sent_at != tl->now) {
        // Cleared before filling and again after the move, because a moved-from list is valid but
        // its content is not specified.
        tl->connectors.clear();
        plugin_foreach_connector(names, connectors_entry, &tl->connectors);
        d->connectors = std::move(tl->connectors);
        tl->connectors.clear();
        tl->connectors_sent_at = tl->now;
    }
    // Groups have a time stamp of their own, since dll_wvi_call uses the connectors' stamp without
    // sending groups.
    if (tl->groups_sent_at != tl->now) {
        tl->groups.clear();
        connectorgroup_foreach(groups_entry, &tl->groups);
        d->groups = std::move(tl->groups);
        tl->groups.clear();
        tl->groups_sent_at = tl->now;
    }
}

// Flattens a delivery report for the script: three named fields, then its options under their
// number in hex. Nothing is added for a null report, so the script sees an empty map.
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
        // Deleted, empty and unnumbered options are left out, so a script cannot tell an empty
        // option from an absent one.
        if (o == nullptr || o->key <= 0 || (o->flags & QSP_OPTION_DELETED) != 0 || o->vbuf.len == 0)
            continue;
        // Room for any 32-bit key: two characters for 0x, up to eight digits and the terminator
        // make 11. Key 255 becomes 0xff.
        char key[16];
        snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(o->key));
        wvi_append_string(out, key, vbuf_notnull(&o->vbuf), static_cast<int>(o->vbuf.len));
    }
}

// Replaces a report field by an answer value. A number is turned into decimal text, and trailing
// NUL bytes are cut off, so a script that answers 262 as a number or as a NUL-terminated string
// sets the same three characters.
void set_dlr_field(vbuf_t *field, const wvi_named_value_t &n) {
    std::string v = n.valuetype == WVI_TYPE_INT64 ? std::to_string(n.int64value) : n.strvalue;
    while (!v.empty() && v.back() == '\0') v.pop_back();
    field->len = 0;
    vbuf_append2(field, v.data(), static_cast<int>(v.size()));
}

// Options whose value must not reach the log. store_option asks this for the log line alone; the
// stored value is the real one.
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
            // Elements are stored one after the other under the same key. Only numbers and strings
            // are followed, so an array within an array is dropped and the recursion goes one
            // level deep.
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
    // Works on a copy, so scripts may write keywords in any case. The cast to unsigned char is
    // needed because toupper is undefined for negative char values.
    std::string up = key;
    for (auto &ch : up) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const qsp_kwh_t *kwh = qsp_getkwh(up.c_str());
    // This check is what keeps a script from setting options that are not open to users; both
    // wvi_qe_take_answer and decode_qe rely on it. *number is not written on this path.
    if (kwh == nullptr || !qsp_is_user_settable(kwh)) return nullptr;
    *number = qsp_getkey(up.c_str());
    // A keyword without a positive number counts as unknown, even though *number has been written
    // by then. Callers must go by the returned pointer.
    return *number > 0 ? kwh : nullptr;
}

// Replaces the entry's options by the script's list. An empty list means no change and leaves the
// entry alone. Otherwise qe_delete_nonsystem runs first, so a script that wants to alter one
// option has to answer with the others it wants to keep as well.
void wvi_qe_take_answer(QE *qe, const wvi_list_t &answer) {
    if (qe == nullptr || answer.empty()) return;
    qe_delete_nonsystem(qe);
    for (const auto &n : answer) {
        int key = 0;
        // Unknown keywords and those not open to users are skipped without an error; the rest of
        // the list still counts.
        if (wvi_settable_keyword(n.key, &key) == nullptr) continue;
        const char *name = qsp_getkeyword(key);
        store_option(qe, key, n, name != nullptr ? name : n.key.c_str());
    }
}

// Describes a database profile to a script, or gives null for an empty name or a profile that is
// not found. The fields are read under the profile's lock, so host, user and password belong
// together even if the profile is being changed.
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

// Fills the connector part of a call. Without a connector instance the map stays empty, which is
// how a call made outside any connector looks to the script.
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
    // Turns one bit of the flag word into a plain 1 or 0, so scripts need not know the bit.
    wvi_append_int(out, "forceclose", (connector_getflags(c, 2) & 0x2000000) != 0 ? 1 : 0);
    append_settings_note(c, out);
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    // Built while ref is held, as the profile name belongs to the settings. The result is null
    // when no profile is named or found.
    wvi_node_ptr db = wvi_dbprofile_map(st != nullptr ? st->dbprofile_name : nullptr);
    refobj_release(ref);
    wvi_append_list(out, std::move(db));
}

// Bit f of the mask says whether the script has function f; bit 0 is not used. A mask of 6 sets
// functions 1 and 2 and clears the rest. It overwrites the all-ones table left by plugin_wvi_init.
// PLUGIN_FUNCTIONS must not exceed 64, or the shift would run past the mask.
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

// Turns a plug-in's queue into one served by script servers by installing the start and stop
// functions. It only prepares: no server runs until plugin_wvi_thread_start is called.
void plugin_wvi_init(http_pluginconfig_t *config, const char *server) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr) return;
    mutex_lock(q->lock);
    q->thread_start = plugin_wvi_thread_start;
    q->thread_stop = plugin_wvi_thread_stop;
    q->lang = HTTP_PLUGIN_LANG_WVI;
    config->lang = HTTP_PLUGIN_LANG_WVI;
    // The init may be repeated with another server, so the old name is freed first. A null server
    // is kept as an empty string.
    free(q->wvi_server);
    q->wvi_server = strdup(server != nullptr ? server : "");
    // What the script really offers is not known before its server has started. Until
    // plugin_wvi_set_function_mask brings the answer, all functions count as present, so no call
    // is held back for lack of knowledge.
    for (int f = 1; f < PLUGIN_FUNCTIONS; f++) q->functions[f] = 1;
    mutex_unlock(q->lock);
}

// Starts one server and returns its state, which the later calls find in threadlocal. Null means
// there is no server; plugin_make_call_wvi then answers -1.
void *plugin_wvi_thread_start(void *, http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr || config->filename == nullptr) return nullptr;
    xlog(LOGP | XLOG_DEBUG2, m::ENTER_FILE, "plugin_wvi_thread_start", config->filename);
    // The settings are copied out and the lock given up before the server is started.
    // plugin_wvi_set_function_mask below takes the same lock, so it must not be held any longer.
    mutex_lock(q->lock);
    const std::string server = q->wvi_server != nullptr ? q->wvi_server : "";
    const int loglevel = q->loglevel;
    const std::string configstr = q->configstr != nullptr ? q->configstr : "";
    const std::string dbprofile = q->dbprofile != nullptr ? q->dbprofile : "";
    mutex_unlock(q->lock);
    auto *tl = new plugin_wvi_threadlocal_t();
    tl->client = wvi_client_create(server.c_str(), q->base.name, config->filename);
    if (tl->client != nullptr) tl->client->loglevel = loglevel;
    // Covers both a client that could not be made and one whose server did not start; the client's
    // own log is written only in the second case, where there is a client to name.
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
    // The script gets its configuration string once per server, before any other call, and only if
    // it reported the function. No answer is asked for, so what the script returns here has no
    // effect.
    if ((tl->client->function_mask >> PLUGIN_FUNC_CREATE_CONFIG) & 1u) {
        std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL_CREATE_CONFIG));
        d->plugin_arg = configstr;
        d->dbprofile = wvi_dbprofile_map(dbprofile.c_str());
        wvi_cmd(tl->client, d.get(), nullptr);
    }
    return tl;
}

// Asks the server to exit before the client is freed, as the request travels through that client.
// Null is accepted because plugin_wvi_thread_start returns null on failure.
void plugin_wvi_thread_stop(void *value) {
    auto *tl = static_cast<plugin_wvi_threadlocal_t *>(value);
    if (tl == nullptr) return;
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    wvi_cmd(tl->client, bye.get(), nullptr);
    wvi_client_free(tl->client);
    delete tl;
}

// One plug-in call: packs the request, runs it on the thread's server and copies the answer into
// response, the delivery report and the queue entry. It gives -1 when arguments or the server are
// missing. A call that fails on the way gives 0 and leaves response as the caller set it.
int plugin_make_call_wvi(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response) {
    if (t == nullptr || request == nullptr || response == nullptr) return -1;
    pluginq_t *q = t->q;
    connectorchild_t *cc = request->cc;
    const char *fname = plugin_function_name(request->function);
    xlog(LOGP | XLOG_DEBUG2, m::ENTER_CALL, "plugin_make_call_wvi",
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "", q->base.name, fname);
    auto *tl = static_cast<plugin_wvi_threadlocal_t *>(t->threadlocal);
    if (tl == nullptr) return -1;
    // The queue's settings are copied so that its lock is not held while the script runs, which
    // can take long.
    mutex_lock(q->lock);
    const bool tpdu = (q->flags & 1) != 0;
    const std::string connectors = q->connectors != nullptr ? q->connectors : "";
    // Keeps apart what the copy above makes equal: a missing list means all connectors, an empty
    // one is passed on as an empty filter.
    const bool all = q->connectors == nullptr;
    mutex_unlock(q->lock);

    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    d->result = request->result;
    d->function_name = fname;
    d->qe_client = request->qe;
    // The encoded form is made only when the queue's lowest flag bit asks for it, and it needs
    // both an entry and a connector to encode for. The buffer is copied into the request and freed
    // at once.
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
    // Takes over the answer right away, so it is freed on each of the returns below.
    std::unique_ptr<wvi_data_t> answer(got);
    xlog(LOGP | XLOG_DEBUG2, m::CMD_RETURNED, "plugin_make_call_wvi", rc,
         answer != nullptr ? answer->result : -1);
    if (rc != 0 || answer == nullptr) return 0;
    response->result = answer->result;
    response->errorcode = answer->error_code;
    // An empty text in the answer means not set and leaves the caller's value standing. The buffer
    // is created on first need, so the caller has to free it even if it passed in null.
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
            // A script may change just these four fields of a report; other keys are ignored, and
            // so are values that are neither text nor number.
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

// ---- DLL connector drivers -------------------------------------------------

namespace dll_wvi_msg {
constexpr const char *OPEN = "%s: %s name `%s' config `%s'\n";
constexpr const char *HAS_DRIVER_INIT = "%s: config has 'driver_init'? %s\n";
constexpr const char *DLL_CMD_RETURNED =
    "%s: wvi_cmd for dll function %s returned %d and result %d\n";
constexpr const char *NOT_A_TPDU = "%s: could not parse this data as a tpdu\n";
}  // namespace dll_wvi_msg

namespace {

// Counterpart of the new in dll_wvi_open. dll_wvi_register installs it as the hook for freeing
// these records, because they are C++ objects with strings inside and must go through delete, not
// free.
void perlinfo_release(perlinfo_t *info) {
    delete info;
}

// Scripts may send a number where text is expected, such as an address: the number 4512 is read as
// the text 4512.
std::string text_of(const wvi_named_value_t &n) {
    return n.valuetype == WVI_TYPE_INT64 ? std::to_string(n.int64value) : n.strvalue;
}

int64_t int_of(const wvi_named_value_t &n) {
    return wvi_named_value_get_int(&n, 0);
}

// Replaces the content of a buffer that may not exist yet. The first byte is cleared before the
// append, so an empty value leaves an empty C string and not the start of the old text.
void set_vbuf(vbuf_t **field, const std::string &v) {
    if (*field == nullptr) *field = vbuf_create(0, 0);
    (*field)->len = 0;
    if ((*field)->ptr != nullptr && (*field)->size > 0) (*field)->ptr[0] = '\0';
    vbuf_append2(*field, v.data(), static_cast<int>(v.size()));
}

// The old string must come from malloc or strdup. The new one ends at the first NUL byte in v.
void set_text(char **field, const std::string &v) {
    free(*field);
    *field = strdup(v.c_str());
}

// Accepts a status as a number or by its name.
int status_of(const wvi_named_value_t &n) {
    if (n.valuetype == WVI_TYPE_INT64) return static_cast<int>(n.int64value);
    return qsp_getstatus(n.strvalue.c_str());
}

// Describes a driver's message to the script. Unset parts are left out: a null id and any type or
// plan number below zero. The texts are sent even when empty, with their length, so binary content
// passes unharmed.
void message_map(const message_t *msg, wvi_list_t *out) {
    if (msg->id != nullptr) wvi_append_string(out, "id", msg->id, -1);
    wvi_append_int(out, "charcode", msg->charcode);
    wvi_append_int(out, "dcs", msg->dcs);
    wvi_append_int(out, "dlr", msg->dlr);
    wvi_append_int(out, "status", msg->status);
    const std::pair<const char *, int> tn[] = {{"sourceaddr_ton", msg->sourceaddr_ton},
                                               {"sourceaddr_npi", msg->sourceaddr_npi},
                                               {"destaddr_ton", msg->destaddr_ton},
                                               {"destaddr_npi", msg->destaddr_npi}};
    for (const auto &p : tn)
        if (p.second >= 0) wvi_append_int(out, p.first, p.second);
    const std::pair<const char *, const vbuf_t *> texts[] = {{"sourceaddr", &msg->sourceaddr},
                                                             {"destaddr", &msg->destaddr},
                                                             {"message", &msg->message},
                                                             {"keyword", &msg->keyword},
                                                             {"udh", &msg->udh}};
    for (const auto &p : texts)
        wvi_append_string(out, p.first, vbuf_notnull(p.second), static_cast<int>(p.second->len));
}

// Replaces the content by len bytes; null or a length of zero or less just empties the buffer.
void vset(vbuf_t *vb, const char *p, int len) {
    vb->len = 0;
    if (p != nullptr && len > 0) vbuf_append2(vb, p, len);
}

// One MAP of "messages" as a driver's message, or null.
message_t *decode_message(connectorchild_t *cc, const wvi_named_value_t &map) {
    message_t *msg = message_create();
    // The TPDU is looked up first, wherever it stands in the map, and gives the base values. The
    // loop further down then lets single fields override them, so a map with both a tpdu and a
    // destaddr ends with the address given by destaddr.
    if (const auto *t = wvi_named_value_find(map.values, "tpdu")) {
        QE *qe = gsm_unpack_tpdu(cc, t->strvalue.data(), static_cast<int>(t->strvalue.size()));
        if (qe == nullptr) {
            xlog(XLOG_INFO, dll_wvi_msg::NOT_A_TPDU, "http_plugin_wvi_decode_messages");
            message_free(msg);
            return nullptr;
        }
        int len = 0;
        const char *p = qe_option_get2(qe, QSP_KW_SOURCEADDR, &len);
        vset(&msg->sourceaddr, p, len);
        p = qe_option_get2(qe, QSP_KW_DESTADDR, &len);
        vset(&msg->destaddr, p, len);
        p = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
        vset(&msg->message, p, len);
        // The message's own value is passed as fallback, so an option the TPDU lacks keeps the
        // default from message_create.
        msg->sourceaddr_ton = qe_option_getint(qe, QSP_KW_SOURCEADDRTON, msg->sourceaddr_ton);
        msg->sourceaddr_npi = qe_option_getint(qe, QSP_KW_SOURCEADDRNPI, msg->sourceaddr_npi);
        msg->destaddr_ton = qe_option_getint(qe, QSP_KW_DESTADDRTON, msg->destaddr_ton);
        msg->destaddr_npi = qe_option_getint(qe, QSP_KW_DESTADDRNPI, msg->destaddr_npi);
        msg->charcode = qe_option_getint(qe, QSP_KW_CHARCODE, msg->charcode);
        msg->dlr = qe_option_getint(qe, QSP_KW_DLR, msg->dlr);
        qe_free(qe);
    }
    for (const auto &n : map.values) {
        const std::string &k = n.key;
        if (k == "tpdu") continue;
        // Maps a field name to the number it sets. A new numeric field needs just a line here; an
        // unknown name gives null and falls through to the tests below.
        int32_t *num = k == "charcode"         ? &msg->charcode
                       : k == "dcs"            ? &msg->dcs
                       : k == "dlr"            ? &msg->dlr
                       : k == "sourceaddr_ton" ? &msg->sourceaddr_ton
                       : k == "sourceaddr_npi" ? &msg->sourceaddr_npi
                       : k == "destaddr_ton"   ? &msg->destaddr_ton
                       : k == "destaddr_npi"   ? &msg->destaddr_npi
                                               : nullptr;
        if (num != nullptr) {
            *num = static_cast<int32_t>(int_of(n));
            continue;
        }
        // Handled apart from the other numbers because a script may give the status by name.
        if (k == "status") {
            msg->status = static_cast<qsp_status_t>(status_of(n));
            continue;
        }
        vbuf_t *text = k == "sourceaddr" ? &msg->sourceaddr
                       : k == "destaddr" ? &msg->destaddr
                       : k == "message"  ? &msg->message
                       : k == "udh"      ? &msg->udh
                       : k == "username" ? &msg->username
                                         : nullptr;
        if (text != nullptr) {
            const std::string v = text_of(n);
            vset(text, v.data(), static_cast<int>(v.size()));
            continue;
        }
        char *end = nullptr;
        const long custom = strtol(k.c_str(), &end, 10);
        // Custom options are keyed by their number as text. The whole key has to be a number from
        // 900 to 999: 950 is taken, 95x and 899 are dropped.
        if (!k.empty() && *end == '\0' && custom >= 900 && custom <= 999) {
            if (n.valuetype == WVI_TYPE_INT64)
                qsp_oh_add0(&msg->oh,
                            qsp_option_create_int64(static_cast<int>(custom), n.int64value));
            else if (n.valuetype == WVI_TYPE_STRING)
                qsp_oh_add0(&msg->oh,
                            qsp_option_create_string(static_cast<int>(custom), n.strvalue.data(),
                                                     static_cast<int>(n.strvalue.size())));
        }
    }
    return msg;
}

}  // namespace

// "messages" of a driver answer: a MAP, or an ARRAY of them.
void http_plugin_wvi_decode_messages(connectorchild_t *cc, const wvi_named_value_t &v,
                                     pbuf_t *out) {
    // Ownership of each decoded message passes to out. A TPDU that does not parse yields no
    // message, and the remaining ones are still taken, unlike in decode_qes, which stops at the
    // first failure.
    if (v.valuetype == WVI_TYPE_MAP) {
        if (message_t *m = decode_message(cc, v)) pbuf_append(out, m);
    } else if (v.valuetype == WVI_TYPE_ARRAY) {
        for (const auto &e : v.values)
            if (e.valuetype == WVI_TYPE_MAP) http_plugin_wvi_decode_messages(cc, e, out);
    }
}

// "dlrs": a MAP, or an ARRAY of them, each one report.
void http_plugin_wvi_decode_dlrs(const wvi_named_value_t &v, pbuf_t *out) {
    // Arrays are followed to any depth and flattened into out; what is neither array nor map is
    // ignored. A map gives a report even if none of its keys is known.
    if (v.valuetype == WVI_TYPE_ARRAY) {
        for (const auto &e : v.values) http_plugin_wvi_decode_dlrs(e, out);
        return;
    }
    if (v.valuetype != WVI_TYPE_MAP) return;
    dlrinfo_t *d = dlrinfo_create();
    for (const auto &n : v.values) {
        const std::string &k = n.key;
        // origid and receipt both fill the keyword field, and status and messagestate share one
        // field too. If a script sends both names, the later one in the map wins.
        if (k == "sourceaddr" || k == "destaddr" || k == "origid" || k == "receipt") {
            vbuf_t *f = k == "sourceaddr" ? &d->sourceaddr
                        : k == "destaddr" ? &d->destaddr
                                          : &d->keyword;
            const std::string t = text_of(n);
            vset(f, t.data(), static_cast<int>(t.size()));
        } else if (k == "status" || k == "messagestate") {
            d->status = static_cast<qsp_status_t>(status_of(n));
        } else if (k == "submitts") {
            d->sdate = static_cast<time_t>(int_of(n));
        } else if (k == "donets") {
            d->ddate = static_cast<time_t>(int_of(n));
        }
    }
    pbuf_append(out, d);
}

// Must run before a connector with a script driver is opened: it puts the opener and the matching
// release function into the connector code's hooks.
void dll_wvi_register() {
    connector_wvi_open = dll_wvi_open;
    connector_perlinfo_free = perlinfo_release;
}

namespace {

// A driver hook receives no function number, so each of these small wrappers fixes one. The
// numbers are the bit positions in the server's function mask and the names known to
// plugin_function_name.
int call_27(connectorchild_t *cc, void *arg) {
    return dll_wvi_call(cc, 27, arg);
}
int call_28(connectorchild_t *cc, void *arg) {
    return dll_wvi_call(cc, 28, arg);
}
int call_29(connectorchild_t *cc, void *arg) {
    return dll_wvi_call(cc, 29, arg);
}
int call_30(connectorchild_t *cc, void *arg) {
    return dll_wvi_call(cc, 30, arg);
}
int call_32(connectorchild_t *cc, void *arg) {
    return dll_wvi_call(cc, 32, arg);
}

// What an instance's server is started with, copied from the settings
// version in force (a refresh may replace it while the instance runs).
bool instance_info(connectorchild_t *cc, perlinfo_t *out, std::string *name) {
    // The record is copied before the reference is released, so the caller can use it without
    // holding the settings. On false *out is unchanged.
    if (cc == nullptr || cc->connector == nullptr) return false;
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(cc->connector, &ref);
    const bool ok = st != nullptr && st->perlinfo != nullptr;
    if (ok) *out = *st->perlinfo;
    refobj_release(ref);
    *name = cc->connector->name != nullptr ? cc->connector->name : "";
    return ok;
}

}  // namespace

// Sets up a connector's script driver. A probe server is started to learn which functions the
// script has; the driver table is filled from that, and the probe is ended again. Returns 1 if the
// probe started, else 0 with *driver untouched.
int dll_wvi_open(connector_t *connector, const char *server, const char *file, const char *config,
                 protodriver_t *driver, perlinfo_t **info) {
    if (connector == nullptr || driver == nullptr || info == nullptr) return 0;
    const char *name = connector->name != nullptr ? connector->name : "";
    xlog(XLOG_DEBUG, dll_wvi_msg::OPEN, "dll_wvi_open", name, name,
         config != nullptr ? config : "");
    auto *rec = new perlinfo_t();
    rec->server = server != nullptr ? server : "";
    rec->file = file != nullptr ? file : "";
    rec->config = config != nullptr ? config : "";
    // The previous record is replaced even if the probe fails below, so *info describes the latest
    // attempt. The caller owns it and frees it through the release hook.
    if (*info != nullptr) perlinfo_release(*info);
    *info = rec;
    wvi_client_t *probe = wvi_client_create(rec->server.c_str(), name, rec->file.c_str());
    const bool started = probe != nullptr && wvi_start(probe) == 0;
    if (started) {
        // Keeps the probe's mask as a table, so that dll_wvi_init can later tell whether the
        // script has function 26 without asking again.
        for (int f = 1; f < 40; f++) rec->functions[f] = (probe->function_mask >> f) & 1u;
        *driver = protodriver_t{};
        driver->flags = 0;  // the default HTTP transport moves the bytes
        driver->init = dll_wvi_init;
        driver->func_free = dll_wvi_free;
        driver->encodelogin = call_27;
        driver->encodemessage = call_28;
        driver->encodepoll = call_29;
        driver->encodelogout = call_30;
        driver->setmessagestatus2 = call_32;
        // Every hook above is set, whether the script has the function or not; these flags tell
        // which of them are real.
        for (int f : {26, 27, 28, 29, 30, 32}) driver->funcexists[f] = rec->functions[f];
        // The probe has served its purpose. Instances do not share it: dll_wvi_init makes a client
        // for each.
        std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
        wvi_cmd(probe, bye.get(), nullptr);
    }
    wvi_client_free(probe);
    return started ? 1 : 0;
}

// Gives a connector instance its own client and, if the script has it, runs its driver_init. The
// result is 0 on all paths; where no client could be made, driverinfo is null and dll_wvi_call
// answers 2.
int dll_wvi_init(connectorchild_t *cc) {
    perlinfo_t info;
    std::string name;
    if (!instance_info(cc, &info, &name)) return 0;
    // An instance may be initialised again. Its old server is ended first, since driverinfo is
    // about to be overwritten and would be the last pointer to it.
    if (cc->driverinfo != nullptr) dll_wvi_free(cc);
    auto *tl = new plugin_wvi_threadlocal_t();
    tl->client = wvi_client_create(info.server.c_str(), name.c_str(), info.file.c_str());
    if (tl->client == nullptr) {
        delete tl;
        return 0;
    }
    connectorinfo_t *ci = connectorinfo_create(cc);
    if (ci != nullptr) tl->client->loglevel = ci->loglevel;
    connectorinfo_free(ci);
    cc->driverinfo = tl;
    const bool has_init = info.functions[26] != 0;
    xlog(XLOG_DEBUG2, dll_wvi_msg::HAS_DRIVER_INIT, "dll_wvi_init", has_init ? "yes" : "no");
    if (has_init) {
        std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL_DRIVER_INIT));
        wvi_connector_map(cc, &d->connector);
        d->plugin_arg = info.config;
        // The settings are held again here, as instance_info copied the script record but not the
        // profile name.
        refobj_t *ref = nullptr;
        const connector_settings_t *st = connector_settings_get(cc->connector, &ref);
        d->dbprofile = wvi_dbprofile_map(st != nullptr ? st->dbprofile_name : nullptr);
        refobj_release(ref);
        wvi_data_t *got = nullptr;
        const int rc = wvi_cmd(tl->client, d.get(), &got);
        xlog(XLOG_DEBUG2, m::CMD_RETURNED, "dll_wvi_init", rc, got != nullptr ? got->result : -1);
        // The script's result is logged and then dropped; it does not stop the instance from being
        // used.
        wvi_data_free(got);
    }
    return 0;
}

// driverinfo is cleared before the server is told to exit, so a second call finds nothing to free
// and dll_wvi_call sees an instance without a server.
void dll_wvi_free(connectorchild_t *cc) {
    if (cc == nullptr) return;
    auto *tl = static_cast<plugin_wvi_threadlocal_t *>(cc->driverinfo);
    cc->driverinfo = nullptr;
    if (tl == nullptr) return;
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    wvi_cmd(tl->client, bye.get(), nullptr);
    wvi_client_free(tl->client);
    delete tl;
}

// Runs one driver function in the instance's server and writes the answer back into the encoder
// argument. Returns 2 if there is no server or argument, -1 if no answer came, else the script's
// own result.
int dll_wvi_call(connectorchild_t *cc, int funcno, void *argp) {
    auto *arg = static_cast<dll_encoder_arg_t *>(argp);
    auto *tl = cc != nullptr ? static_cast<plugin_wvi_threadlocal_t *>(cc->driverinfo) : nullptr;
    if (tl == nullptr || arg == nullptr) return 2;
    const char *fname = plugin_function_name(funcno);
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL_DLL_FUNC));
    d->function_name = fname;
    wvi_connector_map(cc, &d->connector);
    wvi_append_int(&d->args, "first", arg->first);
    wvi_append_int(&d->args, "flags", arg->flags);
    wvi_append_int(&d->args, "smscop", arg->smscop);
    // The error code goes out as retcode but comes back as error.
    wvi_append_int(&d->args, "retcode", arg->error);
    if (arg->vbuf != nullptr)
        wvi_append_string(&d->args, "data", vbuf_notnull(arg->vbuf),
                          static_cast<int>(arg->vbuf->len));
    if (arg->message != nullptr) {
        auto msg = wvi_named_value_create_map("message", -1);
        message_map(arg->message, &msg->values);
        wvi_append_list(&d->args, std::move(msg));
    }
    tl->now = mono_seconds();
    // Same rule of one send per second as for plug-in calls, but the list travels among the
    // arguments, is not filtered by name and comes without groups.
    if (tl->connectors_sent_at != tl->now) {
        auto all = wvi_named_value_create_map("connectors", -1);
        plugin_foreach_connector(nullptr, connectors_entry, &all->values);
        wvi_append_list(&d->args, std::move(all));
        tl->connectors_sent_at = tl->now;
    }
    wvi_data_t *got = nullptr;
    const int rc = wvi_cmd(tl->client, d.get(), &got);
    std::unique_ptr<wvi_data_t> answer(got);
    const int result = answer != nullptr ? answer->result : -1;
    xlog(XLOG_DEBUG2, dll_wvi_msg::DLL_CMD_RETURNED, "dll_wvi_call", fname, rc, result);
    if (answer == nullptr) return -1;
    for (const auto &n : answer->args) {
        const std::string &k = n.key;
        // These two were sent to the script as input; if it hands them back they are not taken
        // over.
        if (k == "first" || k == "message") continue;
        // Maps and arrays make sense for messages and reports alone. The continue keeps all others
        // away from the code below, which expects a plain number or text.
        if (n.valuetype != WVI_TYPE_INT64 && n.valuetype != WVI_TYPE_STRING) {
            if (k == "messages") http_plugin_wvi_decode_messages(cc, n, arg->messages);
            if (k == "dlrs") http_plugin_wvi_decode_dlrs(n, arg->wvi_dlrs);
            continue;
        }
        // httpdata is written through directly, here and for protocol, headers and urldata, so the
        // caller has to provide it.
        if (k == "contenttype") {
            arg->httpdata->contenttype = static_cast<int>(int_of(n));
        } else if (k == "protocol") {
            arg->httpdata->protocol = static_cast<int>(int_of(n));
        } else if (k == "error") {
            arg->error = static_cast<int>(int_of(n));
        } else if (k == "flags") {
            arg->flags = static_cast<int>(int_of(n));
        } else if (k == "forceclose") {
            arg->forceclose = static_cast<int>(int_of(n));
        } else if (k == "timeout") {
            arg->timeout = static_cast<int>(int_of(n));
        } else if (k == "smscop") {
            arg->smscop = static_cast<int>(int_of(n));
        } else if (k == "data") {
            set_vbuf(&arg->vbuf, text_of(n));
        } else if (k == "errortext") {
            set_vbuf(&arg->errortext, text_of(n));
        } else if (k == "headers") {
            set_vbuf(&arg->httpdata->headers, text_of(n));
        } else if (k == "urldata") {
            set_vbuf(&arg->httpdata->urldata, text_of(n));
        } else if (k == "receipt") {
            // Line ends after the receipt are removed, so an id read from a text line compares
            // equal later: abc followed by CR LF becomes abc.
            std::string r = text_of(n);
            while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.pop_back();
            set_vbuf(&arg->receipt, r);
        } else if (k == "username") {
            set_text(&arg->username, text_of(n));
        } else if (k == "password") {
            set_text(&arg->password, text_of(n));
        } else if (k == "messages") {
            http_plugin_wvi_decode_messages(cc, n, arg->messages);
        } else if (k == "dlrs") {
            http_plugin_wvi_decode_dlrs(n, arg->wvi_dlrs);
        }
    }
    return result;
}

// ---- URL handlers ------------------------------------------------------------

namespace url_wvi_msg {
constexpr const char *HANDLE = "%s: handle url prefix `%s' in %s run by %s, calling %s\n";
constexpr const char *GOT_FIELD = "%s: got field `%s' with type %d\n";
constexpr const char *INCOMING = "%s: incoming message got status %d id `%s'\n";
}  // namespace url_wvi_msg

namespace {

// The clients of one handler (connector, prefix and script), at most the
// connector's instance count; a caller waits while all are busy. A pool
// that no handler names any more (a refresh changed the handler's script
// or prefix, or removed it) is retired: its idle servers end at once, busy
// ones when their requests return them, and the pool with its last user.
struct handler_pool_t {
    std::mutex lock;  // guards idle, total, users and retired
    // Signalled by pool_release whenever a client is returned or its place becomes free.
    std::condition_variable freed;
    // Used as a stack: the client returned last goes out first.
    std::vector<plugin_wvi_info_t *> idle;
    int total = 0;  // clients made, idle or handed out
    int users = 0;  // requests between pool_of and pool_release
    bool retired = false;
    // Set when the pool is made and not changed after, which is why pool_fetch may read them
    // without the lock.
    std::string server, name, file;
};

std::mutex pools_lock;  // guards pools; taken before a pool's own lock
// Null until the first request needs a pool, and again after the shutdown.
std::map<std::string, handler_pool_t *> *pools = nullptr;

// Sends the exit request and frees the client. It talks to the server, so callers run it after
// leaving their locked sections.
void info_free(plugin_wvi_info_t *info) {
    if (info == nullptr) return;
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    wvi_cmd(info->client, bye.get(), nullptr);
    wvi_client_free(info->client);
    delete info;
}

// Connector, prefix, script and server joined by line feeds. A change of any of them gives another
// key and so a new pool. The connector stands first because pools_sweep picks one connector's
// pools by the start of the key.
std::string pool_key(const char *connector, const urlhandler_t *h) {
    auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
    return text(connector) + '\n' + text(h->prefix) + '\n' + text(h->filename) + '\n' +
           text(h->wvi_server);
}

// The keys of the script handlers of c's current handler list.
void live_keys(connector_t *c, std::vector<std::string> *out) {
    refobj_t *ref = nullptr;
    pbuf_t *handlers = connector_urlhandlers_get(c, &ref);
    for (int i = 0; i < pbuf_size(handlers); i++) {
        auto *h = static_cast<urlhandler_t *>(pbuf_getat(handlers, i));
        // C handlers have no pool, so they give no key.
        if (h != nullptr && h->lang == URLHANDLER_LANG_SCRIPT) out->push_back(pool_key(c->name, h));
    }
    refobj_release(ref);
}

// Ends a pool taken out of the map: idle clients now, the rest with their
// requests.
void pool_retire(handler_pool_t *p) {
    // p must already be out of the map, so that no request can join it. With three clients, one of
    // them busy, the two idle ones end here and total drops to 1; the pool stays until
    // pool_release brings users to 0 and calls this again to delete it.
    std::vector<plugin_wvi_info_t *> ending;
    bool unused;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->retired = true;
        // Taken out under the lock but ended after it, so that a request returning its client need
        // not wait for the servers to exit.
        ending.swap(p->idle);
        p->total -= static_cast<int>(ending.size());
        unused = p->users == 0;
    }
    for (plugin_wvi_info_t *info : ending) info_free(info);
    // unused was decided under the lock together with retired, so exactly one side deletes: this
    // one if no user was left, otherwise the last pool_release. With users left, p may be gone by
    // now and must not be touched.
    if (unused) delete p;
}

// Retires the pools of connector (null: of every connector) whose key is
// not in live.
void pools_sweep(const char *connector, const std::vector<std::string> &live) {
    // The line feed ends the name, so connector c1 does not match the pools of c10. For null the
    // prefix is empty and matches every key; live must then hold the keys of all connectors, or
    // pools in use would be retired.
    const std::string prefix = connector != nullptr ? std::string(connector) + '\n' : "";
    std::vector<handler_pool_t *> stale;
    {
        std::lock_guard<std::mutex> guard(pools_lock);
        if (pools == nullptr) return;
        for (auto it = pools->begin(); it != pools->end();) {
            const bool mine = it->first.compare(0, prefix.size(), prefix) == 0;
            if (mine && std::find(live.begin(), live.end(), it->first) == live.end()) {
                stale.push_back(it->second);
                it = pools->erase(it);
            } else {
                ++it;
            }
        }
    }
    // Done without pools_lock, as ending servers takes time and other requests look up their pools
    // meanwhile.
    for (handler_pool_t *p : stale) pool_retire(p);
}

// The pool of h for this request, with the request counted as its user.
handler_pool_t *pool_of(connectorchild_t *cc, const urlhandler_t *h) {
    connector_t *c = cc->connector;
    const std::string key = pool_key(c->name, h);
    std::lock_guard<std::mutex> guard(pools_lock);
    if (pools == nullptr) pools = new std::map<std::string, handler_pool_t *>();
    // A reference to the map's slot: a new key gives a null pointer, and the assignment below
    // stores the pool in the map.
    handler_pool_t *&p = (*pools)[key];
    if (p == nullptr) {
        p = new handler_pool_t();
        p->server = h->wvi_server != nullptr ? h->wvi_server : "";
        p->file = h->filename != nullptr ? h->filename : "";
        std::string pre = h->prefix != nullptr ? h->prefix : "";
        // Slashes are replaced in the server's name. Connector c1 with prefix /in/sms gives
        // c1--in-sms.
        for (auto &ch : pre)
            if (ch == '/') ch = '-';
        p->name = std::string(c->name != nullptr ? c->name : "") + "-" + pre;
    }
    // Counted while pools_lock is still held. Otherwise a sweep could take the pool out and delete
    // it between the lookup and the count. Each call needs one pool_release.
    std::lock_guard<std::mutex> held(p->lock);
    p->users++;
    return p;
}

plugin_wvi_info_t *pool_fetch(handler_pool_t *p, int max, int loglevel) {
    std::unique_lock<std::mutex> held(p->lock);
    // With a limit of 0 and no client yet, the wait below would never end.
    if (max < 1) max = 1;
    // Waits without a time limit until a client is idle or another may be made. The test is
    // repeated after each wake-up, as another request may have been faster.
    p->freed.wait(held, [&] { return !p->idle.empty() || p->total < max; });
    if (!p->idle.empty()) {
        plugin_wvi_info_t *info = p->idle.back();
        p->idle.pop_back();
        return info;
    }
    // The place is taken before the lock is given up, so requests arriving while this client is
    // being made cannot push the pool over max.
    p->total++;
    held.unlock();
    auto *info = new plugin_wvi_info_t();
    info->client = wvi_client_create(p->server.c_str(), p->name.c_str(), p->file.c_str());
    // The level is set on new clients; one taken from idle keeps the level it was made with.
    if (info->client != nullptr) info->client->loglevel = loglevel;
    return info;
}

// Gives the client back and ends the request's use of the pool.
void pool_release(handler_pool_t *p, plugin_wvi_info_t *info) {
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->users--;
        // The client goes back for reuse only while handlers still name the pool. In a retired
        // pool it would stay idle for nobody, so it is ended below.
        if (!p->retired) {
            p->idle.push_back(info);
            p->freed.notify_one();
            return;
        }
        p->total--;
        // Another request may be waiting on the limit of this retired pool. Since total has just
        // gone down, it can go on with a new client, which ends when it is released.
        p->freed.notify_one();
        last = p->users == 0;
    }
    info_free(info);
    if (last) pool_retire(p);  // what the last users left idle, and the pool
}

// One "messages" MAP as an entry of the instance; null with *outcome 11
// for a TPDU that does not decode.
QE *decode_qe(connectorchild_t *cc, const wvi_named_value_t &map, int *outcome) {
    QE *qe = nullptr;
    // With a TPDU the entry starts from its decoded content, without one from an empty entry of
    // the connector. The other fields are laid over it in either case.
    if (const auto *t = wvi_named_value_find(map.values, "tpdu")) {
        qe = gsm_unpack_tpdu(cc, t->strvalue.data(), static_cast<int>(t->strvalue.size()));
        if (qe == nullptr) {
            *outcome = 11;
            return nullptr;
        }
    } else {
        qe = connector_createqe(cc);
    }
    for (const auto &n : map.values) {
        if (n.key == "tpdu" || n.key == "len") continue;
        xlog(XLOG_DEBUG2, url_wvi_msg::GOT_FIELD, "http_plugin_wvi_decode_qe", n.key.c_str(),
             static_cast<int>(n.valuetype));
        // These four names have underscores that the keywords lack, so they would not be found by
        // wvi_settable_keyword and are matched by hand.
        const int fixed = n.key == "destaddr_ton"     ? QSP_KW_DESTADDRTON
                          : n.key == "destaddr_npi"   ? QSP_KW_DESTADDRNPI
                          : n.key == "sourceaddr_ton" ? QSP_KW_SOURCEADDRTON
                          : n.key == "sourceaddr_npi" ? QSP_KW_SOURCEADDRNPI
                                                      : 0;
        if (fixed != 0) {
            qe_option_replaceint(qe, fixed, static_cast<int>(int_of(n)));
            continue;
        }
        int key = 0;
        if (wvi_settable_keyword(n.key, &key) != nullptr) {
            const char *name = qsp_getkeyword(key);
            // Removed first so that the script's value replaces the one from the TPDU. Other
            // options stay, unlike in wvi_qe_take_answer. An array then adds several values under
            // the key.
            qe_option_delete(qe, key);
            store_option(qe, key, n, name != nullptr ? name : n.key.c_str());
            continue;
        }
        char *end = nullptr;
        // Same rule for numbered custom options as in decode_message; a key that fits nowhere is
        // dropped.
        const long custom = strtol(n.key.c_str(), &end, 10);
        if (!n.key.empty() && *end == '\0' && custom >= 900 && custom <= 999) {
            if (n.valuetype == WVI_TYPE_INT64)
                qe_option_addint64(qe, static_cast<int>(custom), n.int64value);
            else if (n.valuetype == WVI_TYPE_STRING)
                qe_option_add2(qe, static_cast<int>(custom), n.strvalue.data(),
                               static_cast<int>(n.strvalue.size()));
        }
    }
    return qe;
}

void decode_qes(connectorchild_t *cc, const wvi_named_value_t &v, std::vector<QE *> *out,
                int *outcome) {
    if (v.valuetype == WVI_TYPE_MAP) {
        if (QE *qe = decode_qe(cc, v, outcome)) out->push_back(qe);
    } else if (v.valuetype == WVI_TYPE_ARRAY) {
        for (const auto &e : v.values) {
            // One bad message rejects the whole request, so decoding stops. Entries decoded before
            // it stay in out, and the caller has to free them.
            if (*outcome != 0) break;
            if (e.valuetype == WVI_TYPE_MAP) decode_qes(cc, e, out, outcome);
        }
    }
}

// Removes all entries with the key, not just the first. erase gives the next position, so the step
// is made only where nothing was removed.
void remove_key(wvi_list_t *list, std::string_view key) {
    for (auto it = list->begin(); it != list->end();)
        it = it->key == key ? list->erase(it) : it + 1;
}

// The reply parts of a second answer: text and content type.
void apply_reply(http_request_t *req, const wvi_list_t &args) {
    // A part the script does not send leaves the request's present value in place.
    if (const auto *d = wvi_named_value_find(args, "data")) {
        req->statustext.len = 0;
        const std::string t = text_of(*d);
        vbuf_append2(&req->statustext, t.data(), static_cast<int>(t.size()));
    }
    if (const auto *ct = wvi_named_value_find(args, "content-type"))
        req->response_contenttype = static_cast<http_contenttype_t>(wvi_named_value_get_int(ct, 1));
}

}  // namespace

// Detaches the whole map under the lock and retires the pools afterwards. Pools with running
// requests outlive the map and are deleted by their last pool_release, which does not need the
// map.
void plugin_wvi_urlhandlers_shutdown() {
    std::map<std::string, handler_pool_t *> *all = nullptr;
    {
        std::lock_guard<std::mutex> guard(pools_lock);
        all = pools;
        pools = nullptr;
    }
    if (all == nullptr) return;
    for (auto &kv : *all) pool_retire(kv.second);
    delete all;
}

// Retires the pools that no connector's handler list names any more, including those of connectors
// that no longer exist. The keys of all connectors are gathered first because the sweep covers
// every pool.
void plugin_wvi_urlhandlers_sweep() {
    std::vector<std::string> live;
    connectors_foreach(
        [](connector_t *c, void *arg) {
            live_keys(c, static_cast<std::vector<std::string> *>(arg));
        },
        &live);
    pools_sweep(nullptr, live);
}

// Serves one request by a script: a first call hands over the request data, its answer names
// credentials, messages and reports, and after authorisation a further call per message tells the
// script what became of it and collects the reply.
void http_plugin_call_wvi(http_request_t *req, urlhandler_t *h) {
    if (req == nullptr || h == nullptr || req->cc == nullptr || req->cc->connector == nullptr)
        return;
    connectorchild_t *cc = req->cc;
    connector_t *c = cc->connector;
    xlog(XLOG_DEBUG2, url_wvi_msg::HANDLE, "http_plugin_call_wvi", h->prefix ? h->prefix : "",
         h->filename ? h->filename : "", h->wvi_server ? h->wvi_server : "",
         h->funcname ? h->funcname : "");
    {
        // A refresh may have changed this connector's handlers since its
        // last request: pools no handler names any more end now.
        std::vector<std::string> live;
        live_keys(c, &live);
        pools_sweep(c->name != nullptr ? c->name : "", live);
    }
    handler_pool_t *pool = pool_of(cc, h);
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    const int loglevel = st != nullptr ? st->loglevel : 4;
    refobj_release(ref);
    // May block until another request returns its client. From here on there must be no early
    // return: pool_release at the end gives back both the client and the use counted by pool_of.
    plugin_wvi_info_t *info = pool_fetch(pool, c->instances.load(), loglevel);

    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL_URL_HANDLER));
    d->function_name = h->funcname != nullptr ? h->funcname : "";
    wvi_connector_map(cc, &d->connector);
    wvi_append_int(&d->args, "operation", HTTP_OPERATION_HANDLE_DATA);
    int dlen = 0, type = 0;
    const char *data = http_request_get_data(req, &dlen, &type);
    wvi_append_string(&d->args, "data", data, data != nullptr ? dlen : 0);
    wvi_data_t *got = nullptr;
    // Without a client the call counts as failed and the request goes on with no answer, so that
    // the clean-up below is still reached.
    int rc = info->client != nullptr ? wvi_cmd(info->client, d.get(), &got) : 1;
    std::unique_ptr<wvi_data_t> answer(got);
    xlog(XLOG_DEBUG2, m::CMD_RETURNED, "http_plugin_call_wvi", rc,
         answer != nullptr ? answer->result : -1);

    int outcome = 0;
    std::string user, pass;
    bool have_user = false, have_pass = false;
    std::vector<QE *> qes;
    // Serves here as a carrier for the reports, in the form that dll_handle_incoming takes.
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    // The default for a script that names no status; the answer or the authorisation may change
    // it.
    req->status = 200;
    if (answer != nullptr) {
        for (const auto &n : answer->args) {
            if (n.key == "username") {
                // The flag tells an empty name from none at all: http_authorize gets null for a
                // credential the script did not mention.
                user = text_of(n), have_user = true;
            } else if (n.key == "password") {
                pass = text_of(n), have_pass = true;
            } else if (n.key == "status") {
                req->status = status_of(n);
            } else if (n.key == "messages") {
                if (outcome == 0) decode_qes(cc, n, &qes, &outcome);
            } else if (n.key == "dlrs") {
                http_plugin_wvi_decode_dlrs(n, arg->wvi_dlrs);
            }
        }
    }
    // Skipped if a message failed to decode, which keeps that outcome. Any result other than 0
    // means nothing is submitted: the entries are freed and the reports go with arg.
    if (outcome == 0)
        outcome = http_authorize(cc, req, have_user ? user.c_str() : nullptr,
                                 have_pass ? pass.c_str() : nullptr, nullptr, nullptr, nullptr);
    if (outcome == 0) {
        // The first request is used again for the follow-up calls, so the script sees the same
        // connector and arguments with another operation.
        wvi_named_value_map_replace_int(&d->args, "operation", HTTP_OPERATION_AFTER_RECEIVE);
        for (QE *qe : qes) {
            // A plug-in can refuse the entry with a non-zero status. It is freed here in that
            // case; otherwise connector_handle_received takes it and it must not be touched
            // afterwards.
            int status = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
            qeid_t id{};
            if (status != 0) {
                qe_free(qe);
            } else {
                status = connector_handle_received(cc, qe, &id, nullptr);
                xlog(XLOG_DEBUG2, url_wvi_msg::INCOMING, "http_plugin_call_wvi", status, id.s);
            }
            // With several messages the status of the last one remains as the outcome.
            outcome = status;
            remove_key(&d->args, "data");
            // Takes out the entry of the previous round, so that the script finds exactly one
            // message in each call.
            remove_key(&d->args, "message");
            auto msg = wvi_named_value_create_map("message", -1);
            wvi_append_int(&msg->values, "status", status);
            // An id is sent just for an accepted message; a script can take a missing id as a
            // refusal.
            if (status == 0) wvi_append_string(&msg->values, "id", id.s, -1);
            wvi_append_pair(&d->args, std::move(msg));
            wvi_data_t *again = nullptr;
            if (info->client != nullptr) wvi_cmd(info->client, d.get(), &again);
            std::unique_ptr<wvi_data_t> second(again);
            // Applied after each message, so with several of them the reply to the last call that
            // sets a part stands.
            if (second != nullptr) apply_reply(req, second->args);
        }
        // Reports are passed on once, after the messages, and only for an authorised request.
        if (pbuf_size(arg->wvi_dlrs) > 0) dll_handle_incoming(cc, arg);
    } else {
        for (QE *qe : qes) qe_free(qe);
    }
    dll_encoder_arg_free(arg);
    // Overrides the status chosen by the script, as the request held a message that could not be
    // used.
    if (outcome == 11) req->status = 400;
    pool_release(pool, info);
}
