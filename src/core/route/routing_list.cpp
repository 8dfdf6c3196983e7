// routing_list: the routing files. A file is parsed into an immutable
// snapshot; the handle of its name lives for the whole run and points at
// the current snapshot, which a first load or a refresh replaces whole. A
// routing call copies the snapshot pointer once and holds it to the end.
#include "core/route/routing_list.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/confreader.h"
#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "core/connector/connplugin.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "foundation/wildcard.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/conditions.h"
#include "store/kwsession.h"

// The file name is set once, when routelist_load makes the handle, so it can be read without a
// lock. The snapshot member can change while calls are routing; read it through snapshot_of and
// write it through publish.
struct routelist_t {
    std::string filename;
    // Set once a first parse has been tried or a snapshot was handed in. A file that failed to
    // parse counts as loaded too, so routing calls do not parse it over and over.
    std::atomic<bool> loaded{false};
    mutable std::mutex snaplock;  // guards snapshot (the pointer, not what it holds)
    std::shared_ptr<const routelist_snapshot_t> snapshot;
};

// While this is null a "!" line finds no plugin, and the file that holds it fails to parse.
http_pluginconfig_t *(*routelist_plugin_find)(const char *name) = nullptr;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
namespace rm = routing_msg;

// The cache: handles by file name, never removed before shutdown. Its lock
// also serialises parsing, so a second caller of routelist_loadall waits
// until the lists it needs are parsed.
std::mutex routelist_lock;
// Guards the map alone: every routing call of a connector with its own list
// looks its handle up, so lookups share the lock.
std::shared_mutex cache_lock;
// Owns the handles. It is null until routelist_cache_init or the first routelist_load and again
// after shutdown, so its users test it first.
std::map<std::string, routelist_t *> *routelists = nullptr;
// The number of handles whose loaded flag is still false. routelist_load raises it for a new
// handle and whoever flips the flag lowers it; at 0, routelist_loadall can return without a lock.
std::atomic<int> unloaded{0};
// Points at a handle the cache owns; shutdown clears it before the handles are deleted.
std::atomic<routelist_t *> globalroutelist{nullptr};

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The pointer is copied under the lock because reading a shared_ptr while another thread assigns
// it is a data race. The copy then keeps the entries alive without the lock, whatever is published
// meanwhile. A list that was given no snapshot yet yields null.
std::shared_ptr<const routelist_snapshot_t> snapshot_of(const routelist_t *list) {
    std::lock_guard<std::mutex> g(list->snaplock);
    return list->snapshot;
}

// Calls that already took the former snapshot go on with it; its entries are freed when the last
// of them lets go.
void publish(routelist_t *list, std::shared_ptr<const routelist_snapshot_t> snap) {
    std::lock_guard<std::mutex> g(list->snaplock);
    list->snapshot = std::move(snap);
}

// --- policy and keyword-session calls -------------------------------------------

// Condition lines of "?" entries are the policy's.
void *conditions_parse_line(const char *line) {
    return conditions_parse(line);
}
int conditions_hold(void *conditions, QE *qe) {
    return conditions_match(static_cast<const pbuf_t *>(conditions), qe);
}
void conditions_release(void *conditions) {
    conditions_free(static_cast<pbuf_t *>(conditions));
}

// --- compiling ------------------------------------------------------------------------

pcre2_code *compile(const std::string &pattern, uint32_t options, size_t *erroroffset,
                    std::string *error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   options, &code, &offset, nullptr);
    // The offset is handed out on success as well, but it tells something only when the result is
    // null. The error text is written on failure alone.
    if (erroroffset != nullptr) *erroroffset = offset;
    if (re == nullptr && error != nullptr) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof buf);
        *error = reinterpret_cast<const char *>(buf);
    }
    return re;
}

// One match buffer per thread: matching allocates nothing per entry. A
// pattern of the file meets addresses a peer chose: its work is bounded, and
// a pattern that hits the bound does not match.
bool re_find(const pcre2_code *re, const char *subject, uint32_t options = 0) {
    // The 16 pairs limit what can be recorded, not what can match: pcre2_match returns 0 when a
    // pattern has more groups than fit, and the test below counts 0 as a match.
    thread_local std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data *)> md(
        pcre2_match_data_create(16, nullptr), pcre2_match_data_free);
    thread_local std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context *)> mc(
        [] {
            pcre2_match_context *c = pcre2_match_context_create(nullptr);
            pcre2_set_match_limit(c, 100000);
            pcre2_set_depth_limit(c, 1000);
            return c;
        }(),
        pcre2_match_context_free);
    // A plain miss, a reached limit and a matching error are all negative codes, so the caller
    // sees the same false for each.
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), strlen(subject), 0, options,
                       md.get(), mc.get()) >= 0;
}

bool has_any(const std::string &s, const char *chars) {
    return s.find_first_of(chars) != std::string::npos;
}

// Folds A to Z alone and so does not depend on the locale, unlike tolower.
inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The forms are tried in a fixed order: expression, wildcard, "=" for the whole address, plain
// prefix. So "=46701" matches 46701 alone, while "46701" matches 4670155 as well. An empty plain
// prefix matches whatever address it is given, since the loop below ends at once.
bool prefix_matches(const routeprefix_t &p, const char *addr) {
    if (p.re != nullptr) return re_find(p.re, addr);
    if (p.usewildcardmatch != 0) return xstr_wildcardmatch(p.prefix.c_str(), addr) == 1;
    if (!p.prefix.empty() && p.prefix[0] == '=') return strcmp(addr, p.prefix.c_str() + 1) == 0;
    // ASCII case folding byte by byte: most entries differ from the address
    // within its first digits, so this stops at once.
    const char *q = p.prefix.c_str();
    for (; *q != '\0'; q++, addr++) {
        // An address shorter than the prefix is a miss: prefix 467 does not match address 46.
        if (*addr == '\0') return false;
        if (*addr != *q && lower(*addr) != lower(*q)) return false;
    }
    return true;
}

}  // namespace

// Entries are held by shared_ptr in the snapshots, so this runs on whichever thread drops the last
// snapshot that lists the entry. A raw pointer to an entry or its target is therefore good only
// while a snapshot is held.
routelistentry_t::~routelistentry_t() {
    if (in_re != nullptr) pcre2_code_free(in_re);
    for (routeprefix_t &p : prefixes)
        if (p.re != nullptr) pcre2_code_free(p.re);
    conditions_release(filter.conditions);
    pluginusage_free(plugin);
    routetarget_free(target);
}

extern "C" {

// --- targets ----------------------------------------------------------------------

void rle_addout(routetarget_t *target, const char *outname, const char *filename) {
    if (target == nullptr || outname == nullptr || *outname == '\0') return;
    const bool named = filename != nullptr && *filename != '\0';
    // Connectors are looked up before groups, so a name that both carry means the connector. A
    // target has either a list of connectors or one group: a name that would mix the two, or bring
    // a second group, is logged and skipped, and what was added earlier stays.
    if (connector_t *c = connector_getbyname(outname)) {
        if (target->group != nullptr) {
            if (named)
                xlog(LOGC | XLOG_WARNING, rm::OUT_HAS_GROUP_FILE, __func__, filename, outname);
            else
                xlog(LOGC | XLOG_WARNING, rm::OUT_HAS_GROUP, __func__, outname);
            return;
        }
        // PBUF_NOFREE because the list merely refers to the connectors; freeing a target must not
        // free them.
        if (target->outs == nullptr) target->outs = pbuf_create(2, 0, PBUF_NOFREE);
        pbuf_append(target->outs, c);
        return;
    }
    if (connectorgroup_t *g = connectorgroup_get(outname)) {
        if (target->group != nullptr) {
            if (named)
                xlog(LOGC | XLOG_WARNING, rm::OUT_TWO_GROUPS_FILE, __func__, filename, outname);
            else
                xlog(LOGC | XLOG_WARNING, rm::OUT_TWO_GROUPS, __func__, outname);
            return;
        }
        if (pbuf_size(target->outs) > 0) {
            if (named)
                xlog(LOGC | XLOG_WARNING, rm::OUT_HAS_CONNS_FILE, __func__, filename, outname);
            else
                xlog(LOGC | XLOG_WARNING, rm::OUT_HAS_CONNS, __func__, outname);
            return;
        }
        target->group = g;
        return;
    }
    if (named)
        xlog(LOGC | XLOG_WARNING, rm::OUT_NOT_FOUND_FILE, __func__, outname, filename);
    else
        xlog(LOGC | XLOG_WARNING, rm::OUT_NOT_FOUND, __func__, outname);
}

// Clears the connector list first, so the new names replace the old ones; a null list of names
// just clears. Names are used as they stand between the commas, blanks included, and empty ones
// are skipped: "a,,b" adds a and b.
void routelist_out_add(routetarget_t *target, const char *commalist, const char *filename) {
    if (target == nullptr) return;
    if (target->outs != nullptr) pbuf_clear(target->outs);
    if (commalist == nullptr) return;
    std::string all = commalist;
    size_t start = 0;
    // The end is one past the size because start moves beyond the comma. For "a,b", of size 3,
    // names start at 0 and 2, then start becomes 4 and the loop ends. A trailing comma gives one
    // more empty name, which is skipped.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string name = all.substr(start, comma - start);
        if (!name.empty()) rle_addout(target, name.c_str(), filename);
        start = comma + 1;
    }
}

connector_t *rle_getnext(connectorchild_t *, routetarget_t *target, QE *qe, int *err) {
    if (target == nullptr) return nullptr;
    if (target->group != nullptr) return connectorgroup_get_next_target(target->group, qe, err);
    // Calls on several threads can share one target, and with LB they move its index. The lock
    // makes reading the index, choosing and storing it one step; without it two calls could start
    // at the same connector.
    mutex_lock(target->lock);
    // Cleared before the return for an empty list, so preferences noted by an earlier routing of
    // this message do not linger.
    if (qe != nullptr && qe->preferredroute != nullptr) pbuf_clear(qe->preferredroute);
    const int n = pbuf_size(target->outs);
    if (n == 0) {
        mutex_unlock(target->lock);
        return nullptr;
    }
    // Without LB the search starts at the first connector, so the list is an order of preference.
    // With LB it starts after the last one used: of three connectors, index 1 leads to 2, and
    // index 2 gives 3, which is out of range and becomes 0.
    int start = target->lb != 0 ? target->indexlastout + 1 : 0;
    if (start < 0 || start >= n) start = 0;
    time_t now = 0;
    bool full = false;
    connector_t *chosen = nullptr;
    int pos = start;
    for (int tried = 0; tried < n; tried++, pos = (pos + 1) % n) {
        auto *c = static_cast<connector_t *>(pbuf_getat(target->outs, pos));
        if (c == nullptr) {
            xlog(LOGC | XLOG_WARNING, rm::GOT_NULL, __func__, pos, n);
            continue;
        }
        // The place an entry is given is reserved at once: its queue holds
        // it only later, and routers beside this one choose meanwhile.
        const int takes = qe != nullptr ? connector_room_reserve(c, qe, &now, 1)
                                        : connector_cantake(c, &now, 1, 0);
        // A full connector is remembered but does not end the search; a later one with room still
        // gets the message.
        if (takes == CONNECTOR_FULL) full = true;
        if (takes != CONNECTOR_TAKES) continue;
        chosen = c;
        break;
    }
    // Notes the connectors that stand before the chosen one. With A, B, C and A refusing, B is
    // chosen at position 1 and the message carries A as preferred. With LB the order is a rotation
    // and not a ranking, so nothing is noted.
    if (chosen != nullptr && target->lb == 0 && pos > 0 && qe != nullptr) {
        if (qe->preferredroute == nullptr) qe->preferredroute = pbuf_create(4, 4, PBUF_NOFREE);
        for (int k = 0; k < pos; k++) {
            auto *better = static_cast<connector_t *>(pbuf_getat(target->outs, k));
            if (better == nullptr) continue;
            xlog(LOGC | XLOG_DEBUG, rm::PREFERRED, __func__, pos, better->name);
            pbuf_append(qe->preferredroute, better);
        }
    }
    // When no connector took the message, pos has gone round to start again, so the next LB call
    // begins one place further on.
    target->indexlastout = pos % n;
    if (chosen == nullptr) {
        // Nobody took it. If at least one was full, the caller gets the error and no connector.
        // Otherwise the first connector is used even though it refused, unless it is flagged as
        // removed; no room was reserved there.
        if (full) {
            if (err != nullptr) *err = 17;
        } else {
            auto *first = static_cast<connector_t *>(pbuf_getat(target->outs, 0));
            if (first != nullptr && (connector_getflags(first, 1) & CONNECTOR_F1_REMOVED) == 0)
                chosen = first;
        }
    }
    mutex_unlock(target->lock);
    return chosen;
}

// Rewrites the message with what the target prescribes. Parts the target leaves unset do not touch
// the message, and a null target changes nothing.
void routelist_apply_target(const connectorchild_t *cc, QE *qe, routetarget_t *target) {
    if (qe == nullptr || target == nullptr) return;
    if (vbuf_length(&target->username) > 0)
        qe_option_replace(qe, QSP_KW_XUSERNAME, vbuf_tostring(&target->username));
    if (target->url != nullptr) {
        // The target keeps the scheme apart, as the ssl flag, so the full text is put together
        // again before it is parsed into a URL of the message's own.
        std::string text = std::string(target->url->ssl != 0 ? "https://" : "http://") +
                           vbuf_tostring(&target->url->url);
        url_free(qe->url);
        qe->url = url_create_with(text.c_str(), URL_WARN_NONE);
        xlog(LOGC | XLOG_DEBUG, rm::USING_URL, __func__, nameno(cc), text.c_str());
    }
    if (target->pluginarg != nullptr) qe_option_replace(qe, QSP_KW_PLUGINARG, target->pluginarg);
    // The old values go in a pass of their own before the first new one is added. In a single
    // pass, a second SET of the same key would delete the value that the first had just added.
    const int n = pbuf_size(target->options);
    for (int i = 0; i < n; i++)
        qe_option_delete(qe, static_cast<qsp_option_t *>(pbuf_getat(target->options, i))->key);
    for (int i = 0; i < n; i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(target->options, i));
        qe_option_add(qe, o->key, vbuf_tostring(&o->vbuf));
    }
}

// --- entries --------------------------------------------------------------------------

routelistentry_t *routelistentry_create(void) {
    // The target is made together with the entry, so the parser can fill in e->target without a
    // test, and plugin entries have one too, though it stays empty.
    auto *e = new routelistentry_t;
    e->target = routetarget_create();
    return e;
}

// For entries that were not handed to a list. After routelist_add the snapshots own the entry, and
// freeing it here would free it twice.
void routelistentry_free(routelistentry_t *entry) {
    delete entry;
}

void routelist_prefix_add(routelistentry_t *entry, int option, const char *prefix) {
    if (entry == nullptr || prefix == nullptr) return;
    routeprefix_t p;
    p.option = option;
    p.prefix = prefix;
    // The slash is tested before the wildcard characters, since an expression may well contain
    // "*", "?" or "[" itself.
    if (prefix[0] == '/') {
        std::string expr = prefix + 1;
        // The expression is tied to the start of the address, as a plain prefix is: "/46[0-9]"
        // becomes "^46[0-9]" and does not hit 0046123 in the middle.
        if (expr.empty() || expr[0] != '^') expr.insert(0, "^");
        size_t offset = 0;
        std::string error;
        p.re = compile(expr, 0, &offset, &error);
        if (p.re == nullptr)
            xlog(LOGC | XLOG_INFO, rm::PREFIX_REGEXP, __func__, prefix, static_cast<long>(offset),
                 error.c_str());
    } else if (has_any(p.prefix, "*?[")) {
        p.usewildcardmatch = 1;
    }
    entry->prefixes.push_back(std::move(p));
}

// Splits the value at its first colon into destination and keyword and resolves escapes in the
// keyword: "12345:INFO\20X" gives destination 12345 and keyword "INFO X", and a doubled backslash
// stands for one. The filter is written at the very end, so a value that is refused leaves it as
// it was.
int routelist_parsekeyword(routefilter_t *filter, const char *value) {
    if (filter == nullptr || value == nullptr) return -1;
    const char *colon = strchr(value, ':');
    if (colon == nullptr) {
        xlog(LOGC | XLOG_ERROR, rm::KW_SYNTAX, __func__, value);
        return -1;
    }
    std::string kw;
    for (const char *p = colon + 1; *p != '\0'; p++) {
        if (*p != '\\') {
            kw += *p;
            continue;
        }
        // For a backslash at the end, p[1] is the closing NUL. It is not a hex digit, so the test
        // below stops there and does not read p[2] beyond the string.
        if (p[1] == '\\') {
            kw += '\\';
            p++;
            continue;
        }
        // Anything but two hex digits after a backslash (a last backslash,
        // or one followed by a single character) is a stray backslash.
        if (isxdigit(static_cast<unsigned char>(p[1])) == 0 ||
            isxdigit(static_cast<unsigned char>(p[2])) == 0) {
            xlog(LOGC | XLOG_ERROR, rm::KW_STRAY, __func__, value);
            return -1;
        }
        char hex[3] = {p[1], p[2], '\0'};
        kw += static_cast<char>(strtol(hex, nullptr, 16));
        p += 2;
    }
    filter->kwdestaddr.assign(value, colon - value);
    filter->kw = kw;
    return 0;
}

}  // extern "C"

// --- parsing ------------------------------------------------------------------------------

namespace {

// What the line callback carries through one file. The failed flag means the file as a whole is
// bad; a line that is merely wrong is logged and dropped without setting it.
struct parse_ctx {
    const char *file;
    routelist_snapshot_t *out;
    regexp_matcher_t line;
    bool failed = false;
};

// Options of a route line; false drops the line.
bool parse_options(routelistentry_t *e, const std::string &text, const char *file, int row) {
    // Tokens end at a comma or white space, so a value can hold neither. A keyword with a blank in
    // it has to be written with the escape \20.
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() &&
               (text[pos] == ',' || isspace(static_cast<unsigned char>(text[pos]))))
            pos++;
        if (pos >= text.size()) break;
        size_t end = pos;
        while (end < text.size() && text[end] != ',' &&
               isspace(static_cast<unsigned char>(text[end])) == 0)
            end++;
        std::string token = text.substr(pos, end - pos);
        pos = end;
        if (token == "LB") {
            e->target->lb = 1;
            // One before the first connector, so the first LB call starts at position 0.
            e->target->indexlastout = -1;
            continue;
        }
        size_t eq = token.find('=');
        if (eq == std::string::npos) {
            xlog(LOGC | XLOG_ERROR, rm::NO_EQUALS, __func__, file, row);
            return false;
        }
        std::string name = token.substr(0, eq);
        std::string value = token.substr(eq + 1);
        if (name == "KEYWORD" || name == "WEAKKEYWORD") {
            if (routelist_parsekeyword(&e->filter, value.c_str()) != 0) return false;
            // An entry has one filter, so when a line gives both forms the last one decides the
            // keyword as well as its weakness.
            if (name == "WEAKKEYWORD")
                e->filter.flags |= 1;
            else
                e->filter.flags &= ~1;
        } else if (name == "DESTNETWORK") {
            e->filter.destnetwork = value;
        } else if (name == "USERNAME") {
            vbuf_init(&e->target->username);
            vbuf_append(&e->target->username, value.c_str());
        } else if (name == "KEYWORDSESSION") {
            int secs = static_cast<int>(strtol(value.c_str(), nullptr, 10));
            // strtol also gives 0 for text that is not a number. The line is kept, but its keyword
            // opens no session, as routelist_route asks for a lifetime above 0.
            if (secs == 0) xlog(LOGC | XLOG_INFO, rm::KWSESSION_ZERO, __func__, file, row);
            e->filter.kwsessionlifetime = secs;
        } else if (name == "URL") {
            // Checked while loading, so a bad URL costs the line here instead of troubling each
            // message routed by it. A second URL on the line replaces the first.
            url_t *u = url_create_with(value.c_str(), URL_WARN_EACH);
            if (u == nullptr) {
                xlog(LOGC | XLOG_INFO, rm::BAD_URL, __func__, value.c_str(), file, row);
                return false;
            }
            url_free(e->target->url);
            e->target->url = u;
        } else if (name == "PLUGINARG") {
            free(e->target->pluginarg);
            e->target->pluginarg = xstrdup(value.c_str());
        } else if (name.compare(0, 4, "SET:") == 0) {
            std::string kwname = name.substr(4);
            const qsp_kwh_t *kwh = qsp_getkwh(kwname.c_str());
            if (kwh == nullptr) {
                xlog(LOGC | XLOG_ERROR, rm::UNKNOWN_SET, __func__, kwname.c_str(), file, row);
                return false;
            }
            if (kwh->key == QSP_KW_ID) {
                xlog(LOGC | XLOG_ERROR, rm::NOT_ALLOWED, __func__, kwname.c_str(), file, row);
                return false;
            }
            // Options are appended, not replaced, so a key that is set twice on the line is kept
            // twice and both values reach the message.
            if (e->target->options == nullptr)
                e->target->options = pbuf_create(2, 2, qsp_option_free_void);
            pbuf_append(
                e->target->options,
                qsp_option_create_string(kwh->key, value.data(), static_cast<int>(value.size())));
        } else {
            xlog(LOGC | XLOG_ERROR, rm::UNKNOWN_OPTION, __func__, name.c_str(), file, row);
            return false;
        }
    }
    return true;
}

struct prefix_ctx {
    routelistentry_t *entry;
    regexp_matcher_t m;
};

// One line of a prefix file: "<" makes a source prefix, another sign a destination prefix. A line
// that does not match the pattern is passed over without a log, and 0 keeps the reader going.
int prefix_line(void *arg, vbuf_t *line, int) {
    auto *p = static_cast<prefix_ctx *>(arg);
    if (matcher_match(&p->m, vbuf_tostring(line)) < 3) return 0;
    const char *sign = matcher_result(&p->m, 1);
    routelist_prefix_add(p->entry, sign[0] == '<' ? QSP_KW_SOURCEADDR : QSP_KW_DESTADDR,
                         matcher_result(&p->m, 2));
    return 0;
}

// One line; non-zero stops the file.
int route_line(parse_ctx *ctx, const char *text, int row) {
    regexp_matcher_t *m = &ctx->line;
    int rc = matcher_match(m, text);
    if (rc < 0) {
        // A malformed line costs itself alone: it is logged, and 0 lets the rest of the file be
        // read.
        xlog(LOGC | XLOG_ERROR, rm::INVALID_FORMAT, "routelist_loadall", ctx->file, row, text);
        return 0;
    }
    if (rc <= 1) return 0;  // blank
    if (strcmp(matcher_result(m, 2), "!") == 0) {
        const char *name = matcher_result(m, 3);
        http_pluginconfig_t *config =
            routelist_plugin_find != nullptr ? routelist_plugin_find(name) : nullptr;
        // Unlike other bad lines, an unknown plugin stops the reading and fails the file.
        if (config == nullptr) {
            xlog(LOGC | XLOG_ERROR, rm::NO_PLUGIN, "routelist_loadall", name);
            ctx->failed = true;
            return 1;
        }
        // A plugin entry names no connectors and takes no options; the connector is named by the
        // plugin's answer at routing time.
        auto e = std::shared_ptr<routelistentry_t>(routelistentry_create());
        e->row = row;
        e->plugin = pluginusage_create(config, matcher_result(m, 4));
        ctx->out->entries.push_back(std::move(e));
        return 0;
    }
    const std::string sign = matcher_result(m, 6);
    const std::string selector = matcher_result(m, 7);
    const std::string outs = matcher_result(m, 8);
    const std::string options = matcher_result(m, 9);
    auto e = std::shared_ptr<routelistentry_t>(routelistentry_create());
    e->row = row;
    if (sign == "%" || sign == ">") {
        routelist_prefix_add(e.get(), QSP_KW_DESTADDR, selector.c_str());
    } else if (sign == "<") {
        routelist_prefix_add(e.get(), QSP_KW_SOURCEADDR, selector.c_str());
    } else if (sign == "@") {
        // The selector names a file of prefixes, read here and now. They all join this one entry
        // and so share its connectors and options; a change in that file shows after the next
        // parse.
        prefix_ctx p{e.get(), {}};
        matcher_init(&p.m, REGEXP_MATCHER_ROUTE_PREFIX);
        config_read_with_row(selector.c_str(), &p, prefix_line);
        matcher_destroy(&p.m);
    } else if (sign == "?") {
        e->filter.conditions = conditions_parse_line(selector.c_str());
        // The entry stays in the list without a condition. Having no prefix, connector or plugin
        // either, it has nothing to match on and is walked past.
        if (e->filter.conditions == nullptr)
            xlog(LOGC | XLOG_ERROR, rm::BAD_CONDITION, "routelist_loadall", selector.c_str());
    } else {
        // With no sign the selector is the incoming connector. A dot already makes it an
        // expression, so "in.a" matches "in-a" too, and it is tied to the start only: "in[12]"
        // also matches "in10". A plain name must be a connector that exists by now, so connectors
        // have to be set up before the lists are parsed.
        e->in = selector;
        if (has_any(selector, "*.?[")) {
            std::string error;
            e->in_re = compile(selector, PCRE2_ANCHORED, &e->erroroffset, &error);
            if (e->in_re == nullptr) {
                xlog(LOGC | XLOG_INFO, rm::IN_REGEXP, "routelist_loadall", selector.c_str(),
                     ctx->file, static_cast<long>(e->erroroffset), error.c_str());
                return 0;
            }
        } else if (connector_getbyname(selector.c_str()) == nullptr) {
            xlog(LOGC | XLOG_WARNING, rm::IN_UNDEFINED, "routelist_loadall", ctx->file,
                 selector.c_str());
            return 0;
        }
    }
    // Names that are not found are logged and left out, but the entry remains. It can still win
    // the match with an empty target, and the call then yields no connector.
    routelist_out_add(e->target, outs.c_str(), ctx->file);
    // Returning here drops the last reference to the entry, which frees it with its target and
    // expressions.
    if (!parse_options(e.get(), options, ctx->file, row)) return 0;
    ctx->out->entries.push_back(std::move(e));
    return 0;
}

int file_line(void *arg, vbuf_t *line, int row) {
    auto *ctx = static_cast<parse_ctx *>(arg);
    return route_line(ctx, vbuf_tostring(line), row);
}

}  // namespace

// Returns 1 when the file was read to its end and no plugin was missing, otherwise 0. Entries
// parsed before a stop remain in out, so the caller has to look at the result.
int routelist_parse_file(const char *filename, routelist_snapshot_t *out) {
    parse_ctx ctx{filename, out, {}};
    matcher_init(&ctx.line, REGEXP_MATCHER_ROUTE_LIST);
    int rc = config_read_with_row(filename, &ctx, file_line);
    matcher_destroy(&ctx.line);
    return rc == 0 && !ctx.failed ? 1 : 0;
}

// The same line rules for text held in memory. Comments and trailing blanks are removed here,
// before a line reaches route_line.
int routelist_parse_text(const std::string &text, const char *filename, routelist_snapshot_t *out) {
    parse_ctx ctx{filename, out, {}};
    matcher_init(&ctx.line, REGEXP_MATCHER_ROUTE_LIST);
    size_t start = 0;
    int row = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // Counted before blank lines are skipped, so the row in a log message is the row in the
        // text.
        row++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        // The matcher takes a C string and would see just the part before an embedded NUL, so such
        // a line is skipped whole.
        if (line.empty() || line.find('\0') != std::string::npos) continue;
        if (route_line(&ctx, line.c_str(), row) != 0) break;
    }
    matcher_destroy(&ctx.line);
    return ctx.failed ? 0 : 1;
}

// --- the cache --------------------------------------------------------------------------

namespace {

// Parses one handle's file and publishes the result; with routelist_lock held.
int parse_locked(routelist_t *list) {
    auto snap = std::make_shared<routelist_snapshot_t>();
    int ok = routelist_parse_file(list->filename.c_str(), snap.get());
    publish(list, std::move(snap));
    // Publishing comes first: once the count is 0, routelist_loadall returns without a lock, and
    // the snapshot must be in place by then. The exchange lowers the count once per handle,
    // however often the list is parsed again.
    if (!list->loaded.exchange(true)) unloaded--;
    return ok;
}

}  // namespace

extern "C" {

int routelist_cache_init(void) {
    std::unique_lock<std::shared_mutex> m(cache_lock);
    if (routelists == nullptr) routelists = new std::map<std::string, routelist_t *>;
    return 0;
}

// Takes the locks in the same order as a parse does, routelist_lock and then cache_lock; the
// reverse could deadlock. No handle may be used afterwards, though a snapshot that a call still
// holds lives on until the call ends.
void routelist_cache_shutdown(void) {
    std::lock_guard<std::mutex> g(routelist_lock);
    std::unique_lock<std::shared_mutex> m(cache_lock);
    globalroutelist = nullptr;
    if (routelists == nullptr) return;
    for (auto &kv : *routelists) delete kv.second;
    delete routelists;
    routelists = nullptr;
    unloaded = 0;
}

// Finds or makes the handle but does not read the file; that is left to routelist_loadall or
// routelist_loadit. One name gives one handle, so callers may keep the pointer until shutdown.
// Without a file name the caller gets oldlist back.
routelist_t *routelist_load(routelist_t *oldlist, const char *file) {
    if (file == nullptr || *file == '\0') return oldlist;
    {
        std::shared_lock<std::shared_mutex> m(cache_lock);
        if (routelists != nullptr) {
            auto it = routelists->find(file);
            if (it != routelists->end()) return it->second;
        }
    }
    std::unique_lock<std::shared_mutex> m(cache_lock);
    if (routelists == nullptr) routelists = new std::map<std::string, routelist_t *>;
    // Looked up again because another thread may have added the name after the shared lock was
    // released. The reference lets the null test and the store use one lookup.
    routelist_t *&slot = (*routelists)[file];
    if (slot == nullptr) {
        slot = new routelist_t;
        slot->filename = file;
        unloaded++;
    }
    return slot;
}

}  // extern "C"

namespace {

// Every handle; they live until shutdown, so they outlast the lock.
std::vector<routelist_t *> all_handles() {
    // The handles are copied out so that files are parsed without cache_lock, and lookups by
    // routing calls need not wait for the disk.
    std::vector<routelist_t *> v;
    std::shared_lock<std::shared_mutex> m(cache_lock);
    if (routelists != nullptr)
        for (auto &kv : *routelists) v.push_back(kv.second);
    return v;
}

}  // namespace

extern "C" {

int routelist_loadall(void) {
    // Every routing call of a connector with its own list comes here: with
    // nothing to parse it takes no lock.
    if (unloaded.load() == 0) return 1;
    std::lock_guard<std::mutex> g(routelist_lock);
    // The result speaks of the lists parsed in this call. One that failed earlier counts as loaded
    // and is not reported again.
    int ok = 1;
    for (routelist_t *l : all_handles())
        if (!l->loaded.load() && parse_locked(l) == 0) ok = 0;
    return ok;
}

int routelist_loadit(routelist_t *list) {
    if (list == nullptr) return 0;
    if (list->loaded.load()) return 1;
    std::lock_guard<std::mutex> g(routelist_lock);
    // Tested again under the lock, since another thread may have parsed the list while this one
    // waited.
    if (list->loaded.load()) return 1;
    return parse_locked(list);
}

// Parses every cached list again; the snapshots in use stay valid for the
// calls that hold them.
int routelist_reparse_all(void) {
    std::lock_guard<std::mutex> g(routelist_lock);
    // A list that fails does not keep the others from being parsed; it just turns the result to 0.
    int ok = 1;
    for (routelist_t *l : all_handles())
        if (parse_locked(l) == 0) ok = 0;
    return ok;
}

void routelist_set_global(routelist_t *list) {
    globalroutelist = list;
}

const char *routelist_filename(const routelist_t *list) {
    // The text belongs to the handle and does not change, so it is valid until shutdown and must
    // not be freed.
    return list != nullptr ? list->filename.c_str() : nullptr;
}

routelist_t *routelist_get_global(void) {
    return globalroutelist.load();
}

// 0 may mean a null list, one with no snapshot yet, or one that is empty.
int routelist_size(routelist_t *list) {
    if (list == nullptr) return 0;
    auto snap = snapshot_of(list);
    return snap ? static_cast<int>(snap->entries.size()) : 0;
}

}  // extern "C"

// For a snapshot built elsewhere. Marking the list loaded keeps a later routelist_loadall from
// parsing the file over it, and routelist_lock keeps a running parse from mixing with the swap.
void routelist_publish(routelist_t *list, std::shared_ptr<const routelist_snapshot_t> snap) {
    if (list == nullptr) return;
    std::lock_guard<std::mutex> g(routelist_lock);
    publish(list, std::move(snap));
    if (!list->loaded.exchange(true)) unloaded--;
}

extern "C" {

// Takes over the entry, unless the list is null. A published snapshot must not change under its
// readers, so a new one is made with the old entries, shared and not copied, plus this one. The
// lock spans reading and publishing; otherwise two adders could start from the same snapshot and
// one entry would be lost.
void routelist_add(routelist_t *list, routelistentry_t *entry) {
    if (list == nullptr || entry == nullptr) return;
    std::lock_guard<std::mutex> g(routelist_lock);
    auto next = std::make_shared<routelist_snapshot_t>();
    if (auto cur = snapshot_of(list)) next->entries = cur->entries;
    next->entries.emplace_back(entry);
    publish(list, std::move(next));
}

}  // extern "C"

// --- matching ---------------------------------------------------------------------------

namespace {

// The state of one routing call. The entry pointers are raw and rely on the snapshot that
// routelist_route holds; the winners sit in separate fields so that their rank can be decided
// after the walk.
struct rle_matcharg_t {
    const char *sourceaddr = nullptr;
    const char *destaddr = nullptr;
    const char *inconnector = nullptr;
    const char *keyword = nullptr;
    const char *destnetwork = nullptr;
    QE *qe = nullptr;
    connectorchild_t *cc = nullptr;
    int kwsession_checked = 0;
    kwsession_t *kwsession = nullptr;
    int qsp_error = 0;
    routelistentry_t *kwrle = nullptr, *starrle = nullptr, *kwrle_weak = nullptr,
                     *connrle = nullptr, *prefixrle = nullptr, *pluginrle = nullptr;
    std::string plugin_route;
};

// Turns an empty value into null, so the matching code has one test for an option that is absent
// or blank.
const char *present(const char *s) {
    return s != nullptr && *s != '\0' ? s : nullptr;
}

// The keyword is compared without case over the length of the filter's keyword: filter "info"
// accepts "INFO" and "Information". "*" accepts a message without a keyword too. The destination
// then has to fit its wildcard pattern.
bool keywordok(const routelistentry_t *e, const rle_matcharg_t *a) {
    const routefilter_t &f = e->filter;
    if (f.kw.empty()) return true;
    if (f.kwdestaddr.empty()) return false;
    if (f.kw != "*") {
        if (a->keyword == nullptr || strncasecmp(a->keyword, f.kw.c_str(), f.kw.size()) != 0)
            return false;
    }
    if (f.kwdestaddr == "*") return true;
    return a->destaddr != nullptr && xstr_wildcardmatch(f.kwdestaddr.c_str(), a->destaddr) == 1;
}

// The keyword steps of a prefix or connector entry: true stops the walk.
bool keyword_steps(routelistentry_t *e, rle_matcharg_t *a) {
    // The session is looked up when the first keyword entry hits, so lists without keywords do not
    // pay for it. The flag, not the pointer, records that it was done, as the lookup may find
    // nothing.
    if (a->kwsession_checked == 0) {
        a->kwsession_checked = 1;
        if (a->sourceaddr != nullptr && a->destaddr != nullptr)
            a->kwsession = kwsession_find(a->sourceaddr, a->destaddr);
    }
    // An open session outranks a catch-all keyword. Walking on leaves a later entry with the real
    // keyword its chance to win over the session.
    if (a->kwsession != nullptr && e->filter.kw == "*") return false;
    if (!keywordok(e, a)) return false;
    if (e->filter.kw == "*")
        a->starrle = e;
    else if ((e->filter.flags & 1) != 0)
        a->kwrle_weak = e;
    else
        a->kwrle = e;
    return true;
}

// Walks the entries in file order and stops at the first that decides, so moving a line can change
// the routing. At most one entry is recorded, while a session may be found beside it.
void rle_match(const routelist_snapshot_t &snap, rle_matcharg_t *a) {
    for (const auto &sp : snap.entries) {
        routelistentry_t *e = sp.get();
        if (a->qsp_error != 0) return;
        if ((e->flags & 1) != 0) continue;
        if (!e->in.empty() && a->inconnector != nullptr) {
            bool ok =
                e->in_re != nullptr ? re_find(e->in_re, a->inconnector) : e->in == a->inconnector;
            if (!ok) continue;
        }
        if (!e->filter.destnetwork.empty() &&
            (a->destnetwork == nullptr || e->filter.destnetwork != a->destnetwork))
            continue;
        // A condition that holds wins with the rank of a prefix. One that does not hold falls
        // through to the steps below.
        if (e->filter.conditions != nullptr && conditions_hold(e->filter.conditions, a->qe) != 0) {
            a->prefixrle = e;
            return;
        }
        // A plugin can end the walk in two ways: failing with an error code, which refuses the
        // message, or succeeding with a route. A failure without a code, or a success without a
        // route, leaves the decision to the entries after it.
        if (e->plugin != nullptr) {
            pluginresponse_t *answer = nullptr;
            int ret =
                connector_call_single_plugin(a->cc, e->plugin, PLUGIN_FUNC_ROUTE, a->qe, &answer);
            if (answer != nullptr) {
                if (ret != 0 && answer->errorcode != 0) {
                    a->qsp_error = answer->errorcode;
                } else if (ret == 0 && answer->route != nullptr && vbuf_length(answer->route) > 0) {
                    // Copied, because the answer is freed before the route is used.
                    a->plugin_route = vbuf_tostring(answer->route);
                    a->pluginrle = e;
                }
            }
            pluginresponse_free(answer);
            if (a->qsp_error != 0 || a->pluginrle != nullptr) return;
            continue;
        }
        if (a->destaddr != nullptr && !e->prefixes.empty()) {
            bool hit = false;
            for (const routeprefix_t &p : e->prefixes) {
                const char *addr = p.option == QSP_KW_SOURCEADDR ? a->sourceaddr : a->destaddr;
                if (addr != nullptr && prefix_matches(p, addr)) {
                    hit = true;
                    break;
                }
            }
            if (hit) {
                if (e->filter.kw.empty()) {
                    a->prefixrle = e;
                    return;
                }
                if (keyword_steps(e, a)) return;
            }
        }
        // An entry that gets past this line has a connector name that matched at the top of the
        // loop, so it is not compared again.
        if (e->in.empty() || a->inconnector == nullptr) continue;
        if (e->filter.kw.empty()) {
            a->connrle = e;
            return;
        }
        if (keyword_steps(e, a)) return;
    }
}

}  // namespace

extern "C" {

connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *err) {
    if (list == nullptr || qe == nullptr) return nullptr;
    // Held to the end of the call: the winning entry and its target point into this snapshot, and
    // a refresh may publish another one meanwhile.
    std::shared_ptr<const routelist_snapshot_t> snap = snapshot_of(list);
    if (!snap || snap->entries.empty()) return nullptr;
    rle_matcharg_t a;
    a.sourceaddr = present(qe_option_get(qe, QSP_KW_SOURCEADDR));
    a.destaddr = present(qe_option_get(qe, QSP_KW_DESTADDR));
    a.inconnector = present(qe_option_get(qe, QSP_KW_CONNECTOR));
    a.keyword = present(qe_option_get(qe, QSP_KW_KEYWORD));
    a.destnetwork = qe_option_get(qe, QSP_KW_DESTNETWORK);
    a.qe = qe;
    a.cc = cc;
    xlog(LOGC | XLOG_DEBUG, rm::ROUTE_IN, __func__, nameno(cc),
         a.inconnector != nullptr ? a.inconnector : "", static_cast<int>(snap->entries.size()));
    rle_match(*snap, &a);
    routetarget_t *target = nullptr;
    routelistentry_t *won = nullptr;
    // The session's target stays alive while this call uses it, even when a
    // keyword win on another thread replaces it meanwhile.
    routetarget_t *session_target = nullptr;
    bool session_won = false;
    connector_t *plugin_connector = nullptr;
    // The rank is plugin, prefix, keyword, session, weak keyword, "*" keyword, connector. So with
    // a session open, a message that matches a weak keyword follows the session, while one that
    // matches a normal keyword goes where that entry says.
    if (a.pluginrle != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_PLUGIN, __func__, nameno(cc));
        won = a.pluginrle;
        // If no connector has this name, the plugin entry's own target is tried below. For an
        // entry read from a file that target is empty, so no route comes of it.
        plugin_connector = connector_getbyname(a.plugin_route.c_str());
    } else if (a.prefixrle != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_PREFIX, __func__, nameno(cc));
        won = a.prefixrle;
    } else if (a.kwrle != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_KEYWORD, __func__, nameno(cc));
        won = a.kwrle;
    } else if (a.kwsession != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_SESSION, __func__, nameno(cc));
        session_target = kwsession_target_hold(a.kwsession);
        target = session_target;
        session_won = true;
    } else if (a.kwrle_weak != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_WEAK, __func__, nameno(cc));
        won = a.kwrle_weak;
    } else if (a.starrle != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_STAR, __func__, nameno(cc));
        won = a.starrle;
    } else if (a.connrle != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_CONNECTOR, __func__, nameno(cc));
        won = a.connrle;
    } else {
        xlog(LOGC | XLOG_DEBUG, rm::WIN_NONE, __func__, nameno(cc));
    }
    if (won != nullptr) {
        target = won->target;
        // A keyword win opens a session between the two addresses, so later messages can follow
        // the same target without the keyword. It takes both addresses and a KEYWORDSESSION above
        // 0.
        if ((won == a.kwrle || won == a.kwrle_weak) && won->filter.kwsessionlifetime > 0 &&
            a.sourceaddr != nullptr && a.destaddr != nullptr)
            kwsession_add(a.sourceaddr, a.destaddr, won->target, won->filter.kwsessionlifetime);
    }
    connector_t *chosen = nullptr;
    // A plugin's error comes before everything else: the caller gets the code and no connector.
    if (a.qsp_error != 0) {
        if (err != nullptr) *err = a.qsp_error;
    } else if (plugin_connector != nullptr) {
        chosen = plugin_connector;
    } else if (target != nullptr) {
        chosen = rle_getnext(cc, target, qe, err);
    }
    if (chosen != nullptr) {
        xlog(LOGC | XLOG_DEBUG, rm::ROUTING_TO, __func__, nameno(cc), chosen->name);
        // Applied after a connector was found, so a message that gets no route keeps its own user
        // name, URL and options.
        routelist_apply_target(cc, qe, target);
        // Leaves the choice for the other parts of a long message; cmr_route then sends them to
        // the same connector with a copy of this target.
        cmr_add_target(qe, cc != nullptr ? cc->connector : nullptr, chosen, target);
    }
    if (a.kwsession != nullptr) {
        // The target is given back before the session it came from. A session that was found goes
        // through exactly one of the two calls below: update when it decided the route, release
        // when another entry did.
        kwsession_target_put(a.kwsession, session_target);
        if (session_won)
            kwsession_update(a.kwsession);
        else
            kwsession_release(a.kwsession);
    }
    return chosen;
}

}  // extern "C"
