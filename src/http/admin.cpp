// admin: the administration paths of the HTTP API. See admin.h.
#include "http/admin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "config/settings.h"
#include "core/connector/connector.h"
#include "core/instance/connectors.h"
#include "core/connector/connutil.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/route/routing.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "http/postdata.h"
#include "http/server.h"
#include "message/qe.h"
#include "sessions/sessions.h"
#include "store/sat.h"

extern "C" {
// The hook starts out null and http_exec_admin_info tests it before calling, so the info reply
// works with an empty version string until something sets version_get.
http_admin_hooks_t http_admin_hooks = {nullptr};
}

namespace {

namespace T = http_admin_text;

constexpr int LOGC = XLOG_CONNECTOR;
// Protocol 18 carries the name operators write in server.cfg.
constexpr int PROTOCOL_CMGPAP = 18;
// Entry limit handed to connectorqueue_collect for one queue reply.
constexpr int QUEUE_LIST_MAX = 10;
// Indexed directly by the numeric log level, so the order is fixed: level 3 reads "WARNING".
// value_text checks the range 0 to 6 before indexing; a new level needs a change in both places.
const char *const LEVEL_NAMES[] = {"FATAL", "CRITICAL", "ERROR", "WARNING",
                                   "INFO",  "DEBUG",    "DEBUG2"};
// JSON group names of the section types, by conf_section_no_t.
const char *const GROUP_NAMES[CONF_SECTION_COUNT] = {"general",   "connectors", "connectorgroups",
                                                     "databases", "domains",    "plugins",
                                                     "satpools",  "services",   "throttles"};

// Gives a string that is never null, because the results go straight into "%s" arguments of xlog.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The reply body is built up in the request's statustext. Handlers append to it piece by piece,
// and http_exec_admin empties it again when the outcome is a 401 or 404.
vbuf_t *body(http_request_t *req) {
    return &req->statustext;
}

// Takes an explicit length, since the views passed in are often slices of the path with no NUL at
// their end. The caller writes the surrounding quotes.
void json_text(vbuf_t *out, std::string_view s) {
    vbuf_append_json(out, s.data(), static_cast<int>(s.size()));
}

// A null string writes nothing, so between the caller's quotes it becomes an empty JSON string and
// the document stays well formed.
void json_cstr(vbuf_t *out, const char *s) {
    if (s != nullptr) vbuf_append_json(out, s, -1);
}

int perms_of(http_request_t *req) {
    return access_getpermission(req->cc);
}

// True only when every bit of the mask is held, so a right made up of several bits is not granted
// by one of them.
bool has(http_request_t *req, int bit) {
    return (perms_of(req) & bit) == bit;
}

// Cuts a trailing comma left by a list's last item.
void chop_comma(vbuf_t *out) {
    vbuf_chop(out, ',');
}

// The next path segment after a "/" at *at; empty when there is none.
std::string_view segment(std::string_view path, size_t *at) {
    // Returns a view into path, which must outlive the result. With "/queue/abc" and *at 0 the
    // result is "queue" and *at becomes 6; a second call gives "abc" and moves *at to 10. When no
    // "/" stands at *at, the position is left alone.
    if (*at >= path.size() || path[*at] != '/') return {};
    const size_t from = *at + 1;
    size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    *at = end;
    return path.substr(from, end - from);
}

// Every connector a refresh has not removed, by name; pointers stay valid
// (connectors are freed only at shutdown).
std::vector<connector_t *> active_connectors() {
    std::vector<connector_t *> out;
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
        if (c == nullptr || c->name == nullptr) continue;
        // Removed connectors stay in memory and can still turn up in the snapshot, so the flag
        // decides what is listed.
        if ((connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        out.push_back(c);
    }
    // Only the snapshot list is released here; the connectors collected in out are still used by
    // the caller.
    pbuf_free(all);
    // Byte order by strcmp, so upper-case names sort before lower-case ones. Null names were
    // dropped above, which strcmp relies on.
    std::sort(out.begin(), out.end(),
              [](connector_t *a, connector_t *b) { return strcmp(a->name, b->name) < 0; });
    return out;
}

// Looks up a connector named in a request path. An empty name, an unknown one and one flagged as
// removed all give null, which the callers turn into a 404. The name is copied first because the
// lookup needs a NUL-terminated string.
connector_t *active_connector(std::string_view name) {
    if (name.empty()) return nullptr;
    std::string n(name);
    connector_t *c = connector_getbyname(n.c_str());
    if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) return nullptr;
    return c;
}

// Answers protocol 18 itself, before asking the connector library, so the listing shows the same
// word as the configuration.
const char *protocol_name(int protocol) {
    return protocol == PROTOCOL_CMGPAP ? "CMGPAP" : connector_getprotocolstr(protocol);
}

// Starts with a comma, so it can only follow another member of the same object. The rate is
// written as a JSON string with two decimals: 1.5 under "qstats5" becomes , "qstats5": "1.50".
void append_rate(vbuf_t *out, const char *key, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, ", \"%s\": \"%.2f\"", key, v);
    vbuf_append(out, buf);
}

// --- configuration listing --------------------------------------------------------

enum class conf_format { TEXT, JSON, NONE };

// Text is the fallback for every type other than JSON and XML, including a request that named no
// type. XML maps to NONE, for which config_value writes no key or value.
conf_format format_of(http_contenttype_t wanted) {
    if (wanted == HTTP_CONTENTTYPE_JSON) return conf_format::JSON;
    if (wanted == HTTP_CONTENTTYPE_XML) return conf_format::NONE;
    return conf_format::TEXT;
}

// The path of a file or directory value below VORNDIR without that prefix.
std::string relative_path(const char *path) {
    std::string p = path != nullptr ? path : "";
    if (vorndir != nullptr && *vorndir != '\0') {
        std::string prefix = vorndir;
        // The slash keeps the match on a directory boundary. With vorndir "/opt/v", "/opt/v/log/a"
        // is shown as "log/a", while "/opt/vx/a" does not match and is shown in full.
        if (prefix.back() != '/') prefix += '/';
        if (p.compare(0, prefix.size(), prefix) == 0) return p.substr(prefix.size());
    }
    return p;
}

// How a value is shown; *bare is set for a plain-text line of the key alone.
std::string value_text(const conf_value_t *v, const conf_entry_t *e, conf_format f, bool *bare) {
    *bare = false;
    // A null value is treated as an empty string, so the string cases below need no null check.
    const char *s = v->string_value != nullptr ? vbuf_notnull(v->string_value) : "";
    // Secret keys and passwords inside addresses stay masked for everyone.
    if ((e->flags & CONF_FLAG_SECRET) != 0) return CONF_SECRET_MASK;
    switch (e->type) {
        case CONF_TYPE_BOOLEAN:
            // In text form a true boolean is the key alone and a false one is "key=0"; the
            // returned "0" is not printed when *bare is set. JSON has no bare form and gets "1" or
            // "0".
            if (f == conf_format::TEXT) {
                *bare = v->long_value != 0;
                return "0";
            }
            return v->long_value != 0 ? "1" : "0";
        case CONF_TYPE_CHARCODE:
            return charset_name(static_cast<int>(v->long_value));
        case CONF_TYPE_DIRECTORY_NAME:
        case CONF_TYPE_FILE_NAME:
            return relative_path(s);
        case CONF_TYPE_EXECUTABLE_FILE:
            return s;
        case CONF_TYPE_LOGLEVEL:
            // A level outside the table is shown as its number, so 9 prints "9" instead of reading
            // past LEVEL_NAMES.
            if (v->long_value >= 0 && v->long_value <= 6) return LEVEL_NAMES[v->long_value];
            return std::to_string(v->long_value);
        case CONF_TYPE_ADDRESS:
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_FLOAT:
        case CONF_TYPE_OPTIONAL_STRING:
        case CONF_TYPE_STRING:
        case CONF_TYPE_CONNECTOR_NAME: {
            // String-like values go through the masking helper before they are shown. An empty
            // result in text form prints as the key alone, without "=".
            std::string shown = conf_masked_line(s, false);
            *bare = f == conf_format::TEXT && shown.empty();
            return shown;
        }
        default:
            return std::to_string(v->long_value);
    }
}

// Called by dynconf3_section_foreach_value for one setting, with the http_exec_admin_config_t in
// info->arg. Each item begins with its own newline and in JSON ends with a comma, which
// config_section cuts after the last one.
void config_value(conf_value_t *value, conf_value_info_t *info) {
    auto *st = static_cast<http_exec_admin_config_t *>(info->arg);
    vbuf_t *out = body(st->req);
    const conf_entry_t *e = info->entry;
    const char *key = dynconf3_get_keyname(info->name);
    if (e == nullptr || key == nullptr) return;
    const conf_format f = format_of(st->wanted_response_type);
    vbuf_appendbyte(out, '\n');
    // This test comes before value_text, so a value taken from the environment is never formatted
    // for a user without the environment right. That user sees a notice naming the key instead.
    if ((value->flags & CONF_VALUE_FROM_ENV) != 0 && (st->perms & ADMIN_PERM_ENVIRONMENT) == 0) {
        std::string line = std::string("# ") + key + T::ENV_HIDDEN;
        if (f == conf_format::JSON) {
            // A bare line would break the document: the notice stands as the
            // key's value.
            vbuf_append(out, "   \"");
            json_cstr(out, key);
            vbuf_append(out, "\": \"");
            json_text(out, line);
            vbuf_append(out, "\",");
        } else {
            vbuf_append(out, line.c_str());
        }
        return;
    }
    bool bare = false;
    if (f == conf_format::NONE) return;
    const std::string shown = value_text(value, e, f, &bare);
    if (f == conf_format::TEXT) {
        vbuf_append(out, key);
        if (!bare) {
            vbuf_appendbyte(out, '=');
            vbuf_append2(out, shown.data(), static_cast<int>(shown.size()));
        }
        return;
    }
    vbuf_append(out, "   \"");
    json_cstr(out, key);
    vbuf_append(out, "\": \"");
    json_text(out, shown);
    vbuf_append(out, "\",");
}

// Writes one section and its values, and relies on prev_type to know which JSON group is open. For
// connectors A and B followed by database D, A opens "connectors", B joins it, and D first closes
// that group and then opens "databases". Sections of one type must therefore arrive together, or a
// group name would appear twice in the document.
void config_section(const char *name, conf_section_t *section, void *arg) {
    auto *rec = static_cast<dynconf3_foreach_section_type_t *>(arg);
    auto *st = static_cast<http_exec_admin_config_t *>(rec->arg);
    vbuf_t *out = body(st->req);
    const int type = rec->section_no;
    const conf_format f = format_of(st->wanted_response_type);
    // General settings stand at the top level in text form, so they get neither a header line nor
    // the closing ">" below.
    if (f == conf_format::TEXT && type != CONF_SECTION_GENERAL) {
        vbuf_append(out, "\n\n");
        vbuf_append(out, conf_section_typeword(type));
        vbuf_appendbyte(out, ' ');
        vbuf_append(out, name);
        vbuf_append(out, " <");
    } else if (f == conf_format::JSON) {
        if (type == CONF_SECTION_GENERAL) {
            vbuf_append(out, "\n \"general\": {");
        } else {
            if (type != st->prev_type) {
                // Only a named group needs closing here. The general section closes its own brace
                // at the end of its call, and the starting value -1 means nothing has been opened
                // yet.
                if (st->prev_type > CONF_SECTION_GENERAL) {
                    // The last section of the old group ended in "},", and JSON allows no comma
                    // before the group's closing brace.
                    chop_comma(out);
                    vbuf_append(out, "\n },");
                }
                vbuf_append(out, "\n \"");
                vbuf_append(out, GROUP_NAMES[type]);
                vbuf_append(out, "\": {");
            }
            vbuf_append(out, "\n  \"");
            json_cstr(out, name);
            vbuf_append(out, "\": {");
        }
    }
    dynconf3_section_foreach_value(section, config_value, st);
    if (f == conf_format::TEXT && type != CONF_SECTION_GENERAL) {
        vbuf_append(out, "\n>");
    } else if (f == conf_format::JSON) {
        // A section without values leaves no comma, so nothing is cut and the object is simply
        // empty.
        chop_comma(out);
        vbuf_append(out, "\n  },");
    }
    // Must be set after the section is written, because the code above compares the new type with
    // the previous one.
    st->prev_type = type;
}

// --- queue listing -------------------------------------------------------------------

void queue_entry(QE *qe, void *arg) {
    // Appends one object to the array that http_exec_admin_queue has opened. It ends in a comma
    // whether or not more entries follow; the caller cuts the last one.
    auto *out = static_cast<vbuf_t *>(arg);
    vbuf_append(out, " { \"id\": \"");
    json_cstr(out, qe_id_s(qe));
    vbuf_append(out, "\", \"msgtype\": ");
    vbuf_appendint(out, qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL));
    const int64_t start = qe_option_getint64(qe, QSP_KW_STARTSECS, 0);
    // A message without a start time, or with one of zero, has no "starttime" member at all.
    if (start > 0) {
        vbuf_append(out, ", \"starttime\": \"");
        calc_prototime(out, static_cast<time_t>(start), 0, nullptr, 0);
        vbuf_appendbyte(out, '"');
    }
    // Each name carries the leading comma and the opening quote of its value, so a missing option
    // can be skipped without leaving a stray separator. A new field needs the same shape.
    static const struct {
        int key;
        const char *name;
    } fields[] = {{QSP_KW_USERNAME, ", \"username\": \""},
                  {QSP_KW_XUSERNAME, ", \"xusername\": \""},
                  {QSP_KW_SOURCEADDR, ", \"sourceaddr\": \""},
                  {QSP_KW_DESTADDR, ", \"destaddr\": \""}};
    for (const auto &f : fields) {
        int len = 0;
        // The value is written by the length reported in len, not up to a NUL.
        const char *v = qe_option_get2(qe, f.key, &len);
        if (v == nullptr) continue;
        vbuf_append(out, f.name);
        vbuf_append_json(out, v, len);
        vbuf_appendbyte(out, '"');
    }
    vbuf_append(out, " },");
}

// One reload at a time from these paths. A request that finds another one
// running waits at its instance's safe point, so the running reload can
// pause it instead of waiting out its pause limit for a thread that is
// itself waiting for the reload to end.
std::mutex reload_lock;
// Pause in milliseconds between two attempts to take reload_lock.
constexpr int RELOAD_POLL_MS = 20;

// The reload's status (connector_refresh_run) and, in *report, the lines
// naming what it did not take.
int run_reload(http_request_t *req, std::string *report) {
    // Without a refresh service there is nothing to run; -1 is returned and appears as the result
    // in the reply.
    if (connector_services.refresh == nullptr) return -1;
    std::unique_lock<std::mutex> g(reload_lock, std::try_to_lock);
    // Polls instead of blocking on the mutex, because a blocked thread could not reach
    // ct_checkrefresh, where the running reload pauses it. Once the lock is free this request runs
    // a reload of its own; it does not reuse the result of the one it waited for.
    while (!g.owns_lock()) {
        if (req->ct != nullptr) ct_checkrefresh(req->ct, 0);
        xpause(RELOAD_POLL_MS);
        g.try_lock();
    }
    return connector_refresh_run(0, req->cc, report);
}

}  // namespace

extern "C" {

// C-linkage entry to queue_entry, used as the callback of connectorqueue_collect; arg must be the
// vbuf_t that receives the JSON.
void http_exec_admin_queue_append_qe(QE *qe, void *arg) {
    queue_entry(qe, arg);
}

// Callback of sat_for_all_pools, with the reply buffer as arg. The trailing comma is cut by
// http_exec_admin_satpools once all pools are written.
void http_exec_admin_satpools_append_pool(satpool_t *pool, void *arg) {
    auto *out = static_cast<vbuf_t *>(arg);
    vbuf_append(out, " { \"name\": \"");
    json_cstr(out, satpool_get_name(pool));
    vbuf_append(out, "\" },");
}

void http_exec_admin_config_section_value(conf_value_t *value, conf_value_info_t *info) {
    config_value(value, info);
}

// Callback of dynconf3_foreach_section_type. Its arg is the library's own record, whose arg member
// in turn holds the http_exec_admin_config_t.
void http_exec_admin_config_section(const char *name, conf_section_t *section, void *arg) {
    config_section(name, section, arg);
}

void http_exec_admin_info(http_request_t *req, const char *rest) {
    vbuf_t *out = body(req);
    // Only the exact tail "/reload" starts a reload; any other tail gets the plain version reply.
    if (rest != nullptr && strcmp(rest, "/reload") == 0) {
        if (!has(req, ADMIN_PERM_RELOAD)) {
            req->status = HTTP_STATUS_401_UNAUTHORIZED;
            return;
        }
        std::string report;
        const int rc = run_reload(req, &report);
        vbuf_append(out, T::RELOAD_OPEN);
        vbuf_appendint(out, rc);
        // What a controller would print for the same reload, a line each,
        // its bytes as the controller prints them: file names are UTF-8.
        if (!report.empty()) {
            vbuf_append(out, T::RELOAD_ERRORS);
            size_t at = 0;
            // Splits the report into one JSON string per line. For "a\nb\n" the first pass writes
            // "a" and moves to 2, the second writes "b" and moves to 4, which is the size, so the
            // final newline adds no empty item. A last line without a newline runs to the end of
            // the report.
            while (at < report.size()) {
                size_t nl = report.find('\n', at);
                if (nl == std::string::npos) nl = report.size();
                if (at > 0) vbuf_append(out, ", ");
                vbuf_appendbyte(out, '"');
                vbuf_append_json_utf8(out, report.data() + at, static_cast<int>(nl - at));
                vbuf_appendbyte(out, '"');
                at = nl + 1;
            }
            vbuf_append(out, T::RELOAD_ERRORS_END);
        }
        vbuf_append(out, T::RELOAD_CLOSE);
        return;
    }
    // Starts empty so that the version is a valid empty string when no hook is set.
    char buf[256] = "";
    if (http_admin_hooks.version_get != nullptr) http_admin_hooks.version_get(buf, nullptr);
    vbuf_append(out, T::INFO_OPEN);
    vbuf_append(out, T::INFO_VERSION);
    json_cstr(out, buf);
    vbuf_appendbyte(out, '"');
    const time_t at = dynconf3_activated_at();
    // The activation time is left out while none is recorded.
    if (at > 0) {
        vbuf_append(out, T::INFO_ACTIVATED);
        calc_prototime(out, at, 0, nullptr, 0);
        vbuf_appendbyte(out, '"');
    }
    vbuf_append(out, T::INFO_CLOSE);
}

void http_exec_admin_config(http_request_t *req, http_contenttype_t wanted_response_type) {
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    const int perms = perms_of(req);
    if ((perms & ADMIN_PERM_CONFIG) == 0) {
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    // The -1 is prev_type and tells config_section that no group is open. This state lives on the
    // stack and is shared by all section and value callbacks of the one walk below.
    http_exec_admin_config_t st{perms, req, -1, wanted_response_type};
    const conf_format f = format_of(wanted_response_type);
    vbuf_t *out = body(req);
    if (f == conf_format::JSON) vbuf_append(out, T::CONFIG_JSON_OPEN);
    dynconf3_foreach_section_type(http_exec_admin_config_section, &st);
    if (f == conf_format::JSON) {
        // config_section closes a group only when the next one starts, so the last group is closed
        // here. If only the general section was written, its brace is already there and just the
        // comma has to go.
        if (st.prev_type > CONF_SECTION_GENERAL) {
            chop_comma(out);
            vbuf_append(out, "\n }");
        } else {
            chop_comma(out);
        }
        vbuf_append(out, T::CONFIG_JSON_END);
    }
}

void http_exec_admin_connectors(http_request_t *req) {
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_t *out = body(req);
    const time_t now = get_timing_secs(nullptr);
    vbuf_append(out, T::LIST_OPEN);
    for (connector_t *c : active_connectors()) {
        // Defaults for a connector whose settings cannot be obtained; a limit of -1 is left out of
        // the reply.
        int type = 0, protocol = 0, maxq = -1, maxqsoft = -1;
        {
            // The settings reference lives only in this block. The few values needed are copied
            // out, so it is not held during the counting and writing that follow.
            connector_settings_ref cs(c);
            if (cs) {
                type = cs->type;
                protocol = cs->protocol;
                maxq = cs->maxqueuesize;
                maxqsoft = cs->maxqueuesize_soft;
            }
        }
        int inuse = 0, used = 0;
        connector_instances_inuse(c, &inuse, &used);
        vbuf_append(out, " { \"name\": \"");
        json_cstr(out, c->name);
        vbuf_append(out, "\", \"type\": \"");
        vbuf_append(out, type == CONNECTOR_TYPE_INCOMING ? "INCOMING" : "OUTGOING");
        vbuf_append(out, "\", \"protocol\": \"");
        json_cstr(out, protocol_name(protocol));
        vbuf_append(out, "\", \"instances\": ");
        vbuf_appendint(out, c->instances.load());
        vbuf_append(out, ", \"inuse\": ");
        vbuf_appendint(out, inuse);
        vbuf_append(out, ", \"used\": ");
        vbuf_appendint(out, used);
        vbuf_append(out, ", \"state\": ");
        vbuf_appendint(out, connector_getstate(c));
        vbuf_append(out, ", \"queuesize\": ");
        vbuf_appendint(out, connector_queuesize(c, now, 0));
        if (maxq >= 0) {
            vbuf_append(out, ", \"max_queuesize\": ");
            vbuf_appendint(out, maxq);
        }
        if (maxqsoft >= 0) {
            vbuf_append(out, ", \"max_queuesize_soft\": ");
            vbuf_appendint(out, maxqsoft);
        }
        // One timestamp serves all three averages, so they describe periods ending at the same
        // moment.
        const qstats_time_t at = qstats_now();
        append_rate(out, "qstats1", qstats_calc_average(c->qstats, DURATION_1MIN, at));
        append_rate(out, "qstats5", qstats_calc_average(c->qstats, DURATION_5MIN, at));
        append_rate(out, "qstats15", qstats_calc_average(c->qstats, DURATION_15MIN, at));
        vbuf_append(out, ", \"children\": [");
        pbuf_t *children = connector_get_children(c);
        for (int i = 0; i < pbuf_size(children); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
            if (cc == nullptr) continue;
            // State and bind type are read under threadlock and used as copies afterwards. The two
            // locks are taken one after the other, never nested, so this loop sets no lock order.
            mutex_lock(cc->threadlock);
            const int state = cc->threadstate;
            const int bindtype = cc->bindtype;
            mutex_unlock(cc->threadlock);
            // Idle slots are not listed, so "children" can hold fewer entries than the connector
            // has child slots.
            if (state == ZUVTHREADSTATE_IDLE) continue;
            std::string ip, user;
            // The strings are copied because another thread may replace them once userlock is
            // released, and the JSON is written without holding the lock.
            mutex_lock(cc->userlock);
            if (cc->remoteip != nullptr) ip = cc->remoteip;
            if (cc->username != nullptr) user = cc->username;
            mutex_unlock(cc->userlock);
            vbuf_append(out, " { \"instance\": ");
            vbuf_appendint(out, cc->instance);
            vbuf_append(out, ", \"state\": ");
            vbuf_appendint(out, state);
            vbuf_append(out, ", \"mode\": \"");
            vbuf_append(out, bindtype == BINDTYPE_TX    ? "TX"
                             : bindtype == BINDTYPE_RX  ? "RX"
                             : bindtype == BINDTYPE_TRX ? "TRX"
                                                        : "");
            vbuf_appendbyte(out, '"');
            // The user name is shown only together with a remote address; a child without an
            // address gets neither member.
            if (!ip.empty()) {
                vbuf_append(out, ", \"remoteip\": \"");
                json_text(out, ip);
                vbuf_append(out, "\", \"username\": \"");
                json_text(out, user);
                vbuf_appendbyte(out, '"');
            }
            vbuf_append(out, " },");
        }
        // Frees the list obtained from connector_get_children once its entries have been written.
        pbuf_free(children);
        chop_comma(out);
        vbuf_append(out, " ] },");
    }
    chop_comma(out);
    vbuf_append(out, T::LIST_CLOSE);
}

void http_exec_admin_queue(http_request_t *req, const char *rest) {
    std::string_view tail(rest != nullptr ? rest : "");
    size_t at = 0;
    // Only the first segment of the tail is read. An empty tail gives an empty name and so a 404,
    // before anything is written to the body.
    connector_t *c = active_connector(segment(tail, &at));
    if (c == nullptr) {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    vbuf_t *out = body(req);
    vbuf_append(out, "{ \"state\": ");
    vbuf_appendint(out, connector_getstate(c));
    vbuf_append(out, ", \"queue\": [");
    // The core lists only the session user's own entries unless the user
    // may list everybody's.
    const int n = connectorqueue_collect(req->ct, c->name, nullptr, QUEUE_LIST_MAX,
                                         http_exec_admin_queue_append_qe, out);
    // The entries were appended during the collect call above, which is why the array is opened
    // before it and the count can only be written after it.
    chop_comma(out);
    vbuf_append(out, " ], \"queuesize\": ");
    vbuf_appendint(out, n);
    vbuf_append(out, " }");
}

int http_exec_admin_connector(http_request_t *req, const char *rest) {
    // "/<name>/<op>[/<target>]", every segment non-empty.
    std::vector<std::string_view> parts;
    std::string_view tail(rest != nullptr ? rest : "");
    // Up to four segments are collected although three are the limit, so that a surplus one is
    // noticed. "/a/hold" gives two parts and passes; "/a/hold/" gives an empty third part,
    // "/a/b/c/d" gives four, and "a/hold" leaves its tail unread, so these three end in a 404.
    while (!tail.empty() && tail[0] == '/' && parts.size() <= 3) {
        tail.remove_prefix(1);
        // For the last segment find returns npos, and the minimum turns that into the remaining
        // length.
        const size_t end = std::min(tail.find('/'), tail.size());
        parts.push_back(tail.substr(0, end));
        tail.remove_prefix(end);
    }
    if (!tail.empty() || parts.size() < 2 || parts.size() > 3 ||
        std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); }))
        return HTTP_STATUS_404_NOTFOUND;
    const std::string_view name = parts[0], op = parts[1];
    const std::string_view target = parts.size() == 3 ? parts[2] : std::string_view();
    connector_t *c = active_connector(name);
    if (c == nullptr) return HTTP_STATUS_404_NOTFOUND;
    connector_t *to = nullptr;
    // A target is resolved whatever the operation is, so an unknown one gives a 404 before any
    // right is checked or anything is changed. Without a target, to stays null and moveall passes
    // it on that way.
    if (!target.empty()) {
        to = active_connector(target);
        if (to == nullptr) return HTTP_STATUS_404_NOTFOUND;
    }
    const int perms = perms_of(req);
    auto allowed = [perms](int bit) { return (perms & bit) == bit; };
    vbuf_t *out = body(req);
    int rc = 0;
    if (op == "hold" || op == "unhold") {
        if (!allowed(ADMIN_PERM_HOLD)) return HTTP_STATUS_401_UNAUTHORIZED;
        connector_hold(req->cc, c, op == "hold" ? 1 : 0);
    } else if (op == "release" || op == "forceclose" || op == "bounce") {
        if (!allowed(ADMIN_PERM_CLOSE)) return HTTP_STATUS_401_UNAUTHORIZED;
        // The three operations differ only in the mode passed on: 0 for release, 1 for forceclose,
        // 2 for bounce.
        rc = connector_force_close(c,
                                   op == "release"      ? 0
                                   : op == "forceclose" ? 1
                                                        : 2,
                                   -1, nullptr);
    } else if (op == "clear") {
        if (!allowed(ADMIN_PERM_CLEAR)) return HTTP_STATUS_401_UNAUTHORIZED;
        rc = connector_deletemessages(c, nullptr, 1);
    } else if (op == "moveall") {
        if (!allowed(ADMIN_PERM_MOVE)) return HTTP_STATUS_401_UNAUTHORIZED;
        rc = connector_movemessages(req->cc, c, to, nullptr);
    } else {
        // The right for an operation is checked in its own branch, so an unknown one reaches this
        // point with nothing done. The reply names the word, escaped for JSON, and the status
        // stays as the caller set it.
        vbuf_append(out, T::UNKNOWN_OP);
        json_text(out, op);
        vbuf_append(out, T::UNKNOWN_OP_END);
        return req->status;
    }
    // op is a slice of the path without a NUL at its end, so the "%s" in the log line needs a
    // copy.
    const std::string opname(op);
    xlog(LOGC | XLOG_INFO, T::MSG_OPERATION, "http_exec_admin_connector", nameno(req->cc), c->name,
         opname.c_str(), req->username != nullptr ? req->username : "", rc);
    // The operation's result code goes to the log line only; the reply text is the same for each
    // operation that gets here.
    vbuf_append(out, T::OK);
    return req->status;
}

void http_exec_admin_satpools(http_request_t *req) {
    vbuf_t *out = body(req);
    vbuf_append(out, T::LIST_OPEN);
    sat_for_all_pools(http_exec_admin_satpools_append_pool, out);
    chop_comma(out);
    vbuf_append(out, T::LIST_CLOSE);
}

void http_exec_admin(http_request_t *req, const char *rest, http_contenttype_t wanted) {
    // The login check and the handlers use the connection child without testing it again, so
    // nothing is done without one.
    if (req == nullptr || req->cc == nullptr) return;
    // 1. Only the Authorization header (XAUTH) or the connection's login
    // counts here; parameters carry no credentials.
    char *user = nullptr;
    // On success user becomes the request's name below; on failure it is freed here and the
    // request keeps the name it had.
    const int login = http_authorize(req->cc, req, nullptr, nullptr, nullptr, &user, nullptr);
    if (login != 0) {
        zuv_free(user);
        req->response_contenttype =
            wanted != HTTP_CONTENTTYPE_NONE ? wanted : HTTP_CONTENTTYPE_TEXT;
        http_request_set_response(req, nullptr, login, http_api_text::LOGIN_FAILED, nullptr,
                                  nullptr);
        // Set after the response is built, so the status is 401 whatever login code was passed in.
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    // The previous name is freed before the new one takes its place; from here on the request owns
    // user, so it must not be freed in this function.
    zuv_free(req->username);
    req->username = user;
    // 2.
    std::string_view path(rest != nullptr ? rest : "");
    size_t at = 0;
    const std::string_view command = segment(path, &at);
    // For "/connector/a/hold" the command is "connector" and the tail "/a/hold". The tail keeps
    // its leading slash, which the handlers expect, and is a string because they take a
    // NUL-terminated pointer.
    const std::string tail(path.substr(at));
    // Preset before the dispatch because several handlers write the status only when they refuse,
    // and http_exec_admin_connector returns this value on success. The content type is likewise a
    // default that the config and connectors handlers replace.
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = wanted;
    const std::string word(command);
    xlog(LOGC | XLOG_DEBUG, T::MSG_COMMAND, "http_exec_admin", nameno(req->cc), word.c_str(),
         tail.c_str(), req->username != nullptr ? req->username : "");
    // 3.
    if (word == "info")
        http_exec_admin_info(req, tail.c_str());
    else if (word == "config")
        http_exec_admin_config(req, wanted);
    else if (word == "connectors")
        http_exec_admin_connectors(req);
    else if (word == "queue")
        http_exec_admin_queue(req, tail.c_str());
    else if (word == "connector")
        req->status = http_exec_admin_connector(req, tail.c_str());
    else if (word == "satpools")
        http_exec_admin_satpools(req);
    else
        req->status = HTTP_STATUS_404_NOTFOUND;
    // A refusal carries no body; one for a missing right the empty results
    // document of a JSON or XML reply.
    if (req->status == HTTP_STATUS_401_UNAUTHORIZED || req->status == HTTP_STATUS_404_NOTFOUND)
        vbuf_truncatehead(body(req), vbuf_length(body(req)));
    if (req->status == HTTP_STATUS_404_NOTFOUND) req->response_contenttype = HTTP_CONTENTTYPE_NONE;
}

}  // extern "C"
