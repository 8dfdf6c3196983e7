// qestore_service: see qestore_service.h.
#include "plugins/qestore_service.h"

#include <json-parser/json.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "plugins/httpclient.h"
#include "plugins/services.h"
#include "store/qestore.h"

namespace {

namespace m = qe_service_msg;

// Keeps the message queue in an external HTTP service: storing, fetching, finding, removing and
// counting entries are each a request with a JSON body or a query string, sent through the one
// service pointer held here. Fetched entries are built from the JSON answer and marked with the
// connector they were fetched for, which a later remove sends back. Removes that fail wait in
// memory per connector and are tried again at the start of that connector's next fetch or remove.
// A service must be chosen and the operations registered before the queue store can work through
// this code.
constexpr int LOGC = XLOG_CONNECTOR;
// The shared return code for a database or system error.
constexpr int QE_SERVICE_FAILED = 14;

// Atomic because it can be replaced while other threads make calls; each request loads it once and
// stays with that service. The replaced service is not freed here.
std::atomic<service_t *> qe_service{nullptr};

// A remove the service did not confirm: a lost one means a second delivery.
struct pending_remove_t {
    // Copies, not pointers into the entry, because the record outlives the QE it came from.
    std::string id, connector, username;
    // Wall-clock second from which a retry is allowed; remember_remove sets it.
    time_t due;
};
// Guards pending. It is held only to move records in or out, not during a request, so a slow
// service does not block other connectors.
std::mutex pending_lock;
// New records go to the back with the same delay, so each list normally runs from the earliest due
// second to the latest, and retry_removes can stop at the first one that is not due. The map lives
// in memory only and ends with the process.
std::map<std::string, std::deque<pending_remove_t>> pending;  // by connector

// Returns the result of the request, where 0 means the service confirmed the remove; the answer
// body is not wanted.
int post_remove(const std::string &id, const std::string &connector, const std::string &username) {
    vbuf_t body;
    vbuf_init0(&body);
    qe_service_remove_body(&body, id.c_str(), connector.c_str(), username.c_str());
    const int r =
        service_perform(qe_service.load(), nullptr, "/qe/remove", nullptr, &body, nullptr);
    vbuf_freeptr(&body);
    return r;
}

// Takes the record by value and moves it into the list of its connector. A retry that fails again
// comes through here too, so it is logged again and gets a new due time.
void remember_remove(pending_remove_t p, int result) {
    xlog(LOGC | XLOG_ERROR, m::REMOVE_FAILED, "qe_service_remove", p.id.c_str(),
         p.connector.c_str(), result);
    p.due = time(nullptr) + qe_service_remove_retry_secs;
    std::lock_guard<std::mutex> guard(pending_lock);
    pending[p.connector].push_back(std::move(p));
}

// Tries the connector's waiting removes whose second has come.
void retry_removes(const std::string &connector) {
    // Due records are taken out under the lock and posted after it is released. Two threads
    // therefore cannot send the same record at once, and since a failure goes back to the shared
    // list and not to this one, each record is tried at most once per call.
    std::deque<pending_remove_t> due;
    const time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(pending_lock);
        auto it = pending.find(connector);
        if (it == pending.end()) return;
        auto &list = it->second;
        // With a delay of 1, a remove that failed at second 100 is due at 101: a call at 100
        // leaves it in the list, a call at 101 sends it.
        while (!list.empty() && list.front().due <= now) {
            due.push_back(std::move(list.front()));
            list.pop_front();
        }
        // Drops the empty list so that the map does not keep a key for each connector that ever
        // had a failure.
        if (list.empty()) pending.erase(it);
    }
    for (auto &p : due) {
        if (int r = post_remove(p.id, p.connector, p.username); r != 0)
            remember_remove(std::move(p), r);
    }
}

const char *connector_name_of(const connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
}

void append_json_text(vbuf_t *out, const char *s) {
    vbuf_append_json(out, s != nullptr ? s : "", -1);
}

struct store_body_t {
    vbuf_t *out;
};

// Writes one member with a leading space and a trailing comma, such as "name": "5", and leaves it
// to qe_service_store_body to take off the last comma. Numbers are written as strings too.
void append_option(qsp_option_t *o, void *arg) {
    // A slot that holds no value yet is no option of the entry.
    if (o->valuetype == QSP_TYPE_NONE) return;
    auto *out = static_cast<store_body_t *>(arg)->out;
    vbuf_append(out, " \"");
    // A key without a keyword is written under its decimal number, so the option is not lost from
    // the document.
    if (const char *name = qsp_getkeyword(o->key))
        vbuf_append(out, name);
    else
        vbuf_append(out, std::to_string(o->key).c_str());
    vbuf_append(out, "\": \"");
    switch (o->valuetype) {
        case QSP_TYPE_INT:
            vbuf_append(out, std::to_string(o->u.value).c_str());
            break;
        case QSP_TYPE_INT64:
            vbuf_append(out, std::to_string(o->u.value64).c_str());
            break;
        case QSP_TYPE_TIME:
            vbuf_append(out, std::to_string(o->u.tm).c_str());
            break;
        // Other types are written as bytes with their length, so the value need not be text that
        // ends at a zero byte.
        default:
            vbuf_append_json(out, vbuf_notnull(&o->vbuf), vbuf_length(&o->vbuf));
    }
    vbuf_append(out, "\",");
}

// Our writer sends each byte as one code point; json-parser gives code
// points up to U+00FF back in UTF-8. Two-byte sequences of those become
// the byte again; everything else stays as it came.
std::string bytes_of(const char *s, unsigned len) {
    std::string out;
    out.reserve(len);
    for (unsigned i = 0; i < len; i++) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Only lead bytes C2 and C3 encode U+0080 to U+00FF. C3 A9 becomes (3 << 6) | 29 hex = E9,
        // while E2 82 AC passes through unchanged. The length test keeps a lead byte at the very
        // end from reading past the text.
        if ((b == 0xC2 || b == 0xC3) && i + 1 < len) {
            const auto c = static_cast<unsigned char>(s[i + 1]);
            if ((c & 0xC0) == 0x80) {
                out.push_back(static_cast<char>(((b & 0x03) << 6) | (c & 0x3F)));
                i++;
                continue;
            }
        }
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// "retry_offset" and "hold_until": a decimal string, or a number.
bool number_of(const json_value *v, int64_t *out) {
    // Leaves *out alone when it returns false, so callers keep their default.
    if (v->type == json_integer) {
        *out = v->u.integer;
        return true;
    }
    if (v->type == json_string) {
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise reject a good number.
        errno = 0;
        char *end = nullptr;
        long long n = strtoll(v->u.string.ptr, &end, 10);
        // Text without leading digits and values out of range are refused; trailing text is not,
        // so "12x" gives 12.
        if (end == v->u.string.ptr || errno == ERANGE) return false;
        *out = n;
        return true;
    }
    return false;
}

// The entry an answer object describes (next, or the "qe" member of a
// find answer), fetched for connector; null for an empty object or one
// without an ID.
QE *entry_of(const json_value *root, const char *connector, const char *fn) {
    // The caller owns the entry that is returned. The JSON tree stays the caller's and can be
    // freed afterwards.
    if (root == nullptr || root->type != json_object || root->u.object.length == 0) return nullptr;
    QE *qe = qe_create();
    for (unsigned i = 0; i < root->u.object.length; i++) {
        const json_object_entry &e = root->u.object.values[i];
        const std::string name(e.name, e.name_length);
        const json_value *v = e.value;
        int64_t n = 0;
        // This and hold_until are fields of the entry and not options, so they are handled before
        // the keyword lookup. An unreadable value leaves what qe_create set.
        if (name == "retry_offset") {
            if (number_of(v, &n)) qe->retry_offset = n;
            continue;
        }
        if (name == "hold_until") {
            if (number_of(v, &n)) {
                qe->holduntil.tv_sec = static_cast<time_t>(n);
                qe->holduntil.tv_usec = 0;
            }
            continue;
        }
        // A name with a zero byte inside is treated as unknown; c_str() would cut it short and
        // could match a different, shorter keyword.
        const int key = name.find('\0') == std::string::npos ? qsp_getkey(name.c_str()) : 0;
        if (key <= 0) {
            xlog(XLOG_DEBUG2, m::UNKNOWN, fn, name.c_str());
            continue;
        }
        // The value decides the option's width: 2147483647 is stored as an int, 2147483648 as an
        // int64. Values that are neither integer nor string are skipped without a log line.
        if (v->type == json_integer) {
            if (v->u.integer >= INT_MIN && v->u.integer <= INT_MAX)
                qe_option_replaceint(qe, key, static_cast<int>(v->u.integer));
            else
                qe_option_replaceint64(qe, key, v->u.integer);
        } else if (v->type == json_string) {
            const std::string bytes = bytes_of(v->u.string.ptr, v->u.string.length);
            qe_option_replace2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
        }
    }
    if (qe_id_s(qe)[0] == '\0') {
        // It could never be removed: it would come back again and again.
        xlog(LOGC | XLOG_ERROR, m::NO_ID, fn, connector != nullptr ? connector : "");
        qe_free0(qe);
        return nullptr;
    }
    // The flag marks the entry as a fetched copy, and the name kept in fetched_for is what
    // qe_service_remove later sends as the connector.
    qe->flags |= QE_FLAG_FETCHED;
    free(qe->fetched_for);
    qe->fetched_for = xstrdup(connector != nullptr ? connector : "");
    return qe;
}

// A find answer: { "connector": name, "qe": { ... } }; the entry and its
// connector's name, or null.
QE *found_of(const char *text, int len, std::string *connector) {
    // Sets *connector as soon as the answer names one, even if no entry comes back.
    if (text == nullptr || len <= 0) return nullptr;
    json_value *root = json_parse(text, static_cast<size_t>(len));
    if (root == nullptr) return nullptr;
    const json_value *entry = nullptr;
    if (root->type == json_object) {
        for (unsigned i = 0; i < root->u.object.length; i++) {
            const json_object_entry &e = root->u.object.values[i];
            const std::string name(e.name, e.name_length);
            if (name == "connector" && e.value->type == json_string)
                connector->assign(e.value->u.string.ptr, e.value->u.string.length);
            else if (name == "qe")
                entry = e.value;
        }
    }
    // The entry is built after the loop, so "qe" may come before "connector" in the answer.
    // Without a connector name there is no entry.
    QE *qe = connector->empty() ? nullptr : entry_of(entry, connector->c_str(), "qe_service_find");
    json_value_free(root);
    return qe;
}

// Hands an entry the gateway will not keep back to the service (its lease
// ends) and frees the copy.
void give_back(QE *qe, const char *connector) {
    // The result of the store request is ignored, and the local copy is freed either way.
    vbuf_t body;
    vbuf_init0(&body);
    qe_service_store_body(&body, qe, connector);
    service_perform(qe_service.load(), nullptr, "/qe/store", nullptr, &body, nullptr);
    vbuf_freeptr(&body);
    // Release and not a plain free: it clears the stored flags first, so that freeing the copy
    // does not remove what was just handed back.
    qe_service_release(qe);
}

// Carries the section to look for into the callback of qe_service_use, and its name back out.
struct find_name_t {
    conf_section_t *section;
    std::string name;
};

}  // namespace

extern "C" {

// Seconds a failed remove waits, read at each failure; a change does not move records already
// waiting.
int qe_service_remove_retry_secs = 1;

// Appends to out without clearing it. An entry with one option gives { "qe": { "retry_offset":
// "0", "hold_until": "0", "name": "5" }, "connector": "c" }.
void qe_service_store_body(vbuf_t *out, QE *qe, const char *connector) {
    vbuf_append(out, "{ \"qe\": {");
    vbuf_append(out, " \"retry_offset\": \"");
    vbuf_append(out, std::to_string(qe->retry_offset).c_str());
    vbuf_append(out, "\", \"hold_until\": \"");
    // Only whole seconds are sent; entry_of sets the microseconds to 0 when it reads them back.
    vbuf_append(out, std::to_string(static_cast<long long>(qe->holduntil.tv_sec)).c_str());
    vbuf_append(out, "\",");
    store_body_t arg{out};
    qe_foreach_option(qe, append_option, &arg);
    // Takes off the comma after the last option, or the one after hold_until when the entry has no
    // options; JSON allows no trailing comma.
    vbuf_chop_all(out, ", ");
    vbuf_append(out, " }");
    vbuf_append(out, ", \"connector\": \"");
    append_json_text(out, connector);
    vbuf_append(out, "\" }");
}

void qe_service_next_body(vbuf_t *out, const char *connector, const char *username) {
    vbuf_append(out, "{ \"connector\": \"");
    append_json_text(out, connector);
    vbuf_append(out, "\"");
    // An empty user name is left out altogether and not sent as an empty string.
    if (username != nullptr && *username != '\0') {
        vbuf_append(out, ", \"username\": \"");
        append_json_text(out, username);
        vbuf_append(out, "\"");
    }
    vbuf_append(out, " }");
}

void qe_service_remove_body(vbuf_t *out, const char *id, const char *connector,
                            const char *username) {
    vbuf_append(out, "{ \"qeid\": \"");
    append_json_text(out, id);
    vbuf_append(out, "\", \"connector\": \"");
    append_json_text(out, connector);
    vbuf_append(out, "\"");
    if (username != nullptr && *username != '\0') {
        vbuf_append(out, ", \"username\": \"");
        append_json_text(out, username);
        vbuf_append(out, "\"");
    }
    vbuf_append(out, " }");
}

// Null for an empty answer, invalid JSON, an empty object or an entry without an ID; otherwise the
// caller owns the entry.
QE *qe_service_entry_from_answer(const char *text, int len, const char *connector) {
    if (text == nullptr || len <= 0) return nullptr;
    json_value *root = json_parse(text, static_cast<size_t>(len));
    if (root == nullptr) return nullptr;
    QE *qe = entry_of(root, connector, "qe_service_next");
    json_value_free(root);
    return qe;
}

void qe_service_find_body(vbuf_t *out, const char *id, const char *source, const char *dest) {
    vbuf_append(out, "{ \"messageidin\": \"");
    append_json_text(out, id);
    vbuf_append(out, "\"");
    const std::pair<const char *, const char *> more[] = {{"sourceaddr", source},
                                                          {"destaddr", dest}};
    for (const auto &[name, value] : more) {
        // Source and destination narrow the search only when they are given.
        if (value == nullptr || *value == '\0') continue;
        vbuf_append(out, ", \"");
        vbuf_append(out, name);
        vbuf_append(out, "\": \"");
        append_json_text(out, value);
        vbuf_append(out, "\"");
    }
    vbuf_append(out, " }");
}

// Sets match->qe and match->target together or leaves both untouched, so a caller can test either
// one.
void qe_service_find(qe_match_t *match) {
    if (match == nullptr || match->id == nullptr || *match->id == '\0') return;
    xlog(LOGC | XLOG_DEBUG2, m::FIND, "qe_service_find", match->id,
         match->source != nullptr ? match->source : "");
    vbuf_t body, answer;
    vbuf_init0(&body);
    vbuf_init0(&answer);
    qe_service_find_body(&body, match->id, match->source, match->dest);
    QE *qe = nullptr;
    std::string name;
    if (service_perform(qe_service.load(), nullptr, "/qe/find", nullptr, &body, &answer) == 0)
        qe = found_of(vbuf_notnull(&answer), vbuf_length(&answer), &name);
    vbuf_freeptr(&body);
    vbuf_freeptr(&answer);
    if (qe == nullptr) return;
    // Its connector must be one of this gateway's to put it back there.
    connector_t *c = connector_getbyname(name.c_str());
    // An entry for a connector unknown here is stored back under the name the service gave, so it
    // is not lost with the local copy.
    if (c == nullptr) {
        give_back(qe, name.c_str());
        return;
    }
    match->qe = qe;
    match->target = c;
}

// The entry stays the caller's whatever the result. A given qebuf is emptied first and still holds
// the document afterwards; without one a local buffer is used and freed here.
int qe_service_save(connector_t *connector, QE *qe, vbuf_t *qebuf) {
    if (qe == nullptr) return QE_SERVICE_FAILED;
    vbuf_t local;
    vbuf_t *body = qebuf;
    if (body == nullptr) {
        vbuf_init0(&local);
        body = &local;
    } else {
        vbuf_truncatehead(body, vbuf_length(body));
    }
    const char *name = connector_name_of(connector);
    qe_service_store_body(body, qe, name);
    // Masking copies the whole document, so it is done only when one of the two log levels would
    // show it.
    if (log_get_cc_level() >= XLOG_DEBUG2 || log_get_level() >= XLOG_DEBUG2) {
        const std::string masked = httpclient_masked_json(vbuf_notnull(body), vbuf_length(body));
        xlog(LOGC | XLOG_DEBUG2, m::SAVE, "qe_service_save", name, vbuf_length(body),
             masked.c_str());
    }
    const int r = service_perform(qe_service.load(), nullptr, "/qe/store", nullptr, body, nullptr);
    if (body == &local) vbuf_freeptr(&local);
    // Every failure of the request is reported as the one shared code, 14.
    return r == 0 ? 0 : QE_SERVICE_FAILED;
}

QE *qe_service_next(qe_match_t *match) {
    if (match == nullptr || match->cc == nullptr || match->cc->connector == nullptr) return nullptr;
    connectorchild_t *cc = match->cc;
    const char *name = connector_name_of(cc->connector);
    const char *user = vbuf_notnull(&match->username);
    xlog(LOGC | XLOG_DEBUG2, m::NEXT, "qe_service_next", cc->nameno != nullptr ? cc->nameno : "",
         user);
    // Must come before the fetch: while a remove is still unconfirmed, the service may hand out
    // the same entry again.
    retry_removes(name);
    vbuf_t body, answer;
    vbuf_init0(&body);
    vbuf_init0(&answer);
    qe_service_next_body(&body, name, user);
    QE *qe = nullptr;
    // A failed request and an answer without an entry both give null, so the caller cannot tell
    // them apart.
    if (service_perform(qe_service.load(), cc, "/qe/next", nullptr, &body, &answer) == 0)
        qe = qe_service_entry_from_answer(vbuf_notnull(&answer), vbuf_length(&answer), name);
    vbuf_freeptr(&body);
    vbuf_freeptr(&answer);
    return qe;
}

// Returns 0 even when the request fails, because the remove is then kept for a retry. The entry
// itself is not freed here.
int qe_service_remove(QE *qe) {
    if (qe == nullptr) return 0;
    const std::string id = qe_id_s(qe);
    const std::string connector = qe->fetched_for != nullptr ? qe->fetched_for : "";
    int userlen = 0;
    const char *x = qe_option_get2(qe, QSP_KW_XUSERNAME, &userlen);
    // userlen starts at 0, so a missing user name gives an empty string.
    const std::string user(x != nullptr ? x : "", static_cast<size_t>(userlen));
    xlog(XLOG_DEBUG2, m::REMOVE, "qe_service_remove", id.c_str(), connector.c_str(), user.c_str());
    // Older removes that are due go out before this one.
    retry_removes(connector);
    if (int r = post_remove(id, connector, user); r != 0)
        remember_remove(pending_remove_t{id, connector, user, 0}, r);
    return 0;
}

void qe_service_release(QE *qe) {
    if (qe == nullptr) return;
    xlog(XLOG_DEBUG, m::RELEASE, "qe_service_release", qe_id_s(qe),
         static_cast<unsigned>(qe->flags));
    // The service keeps the entry: freeing the copy must not remove it.
    qe->flags &= ~QE_STORED_FLAGS;
    qe_free(qe);
}

// Returns 0 both for an empty queue and when the request fails or the answer does not start with a
// digit.
int qe_service_queuesize(connector_t *connector) {
    const char *name = connector_name_of(connector);
    xlog(LOGC | XLOG_DEBUG2, m::QUEUESIZE, "qe_service_queuesize", name);
    std::string args = "?connector=";
    static const char hex[] = "0123456789ABCDEF";
    for (const char *p = name; *p != '\0'; p++) {
        // Unsigned, because isalnum is undefined for negative values and a negative shift would
        // index outside hex. The byte E9 becomes hex[14] and hex[9], so %E9, and a space becomes
        // %20.
        const auto c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            args.push_back(static_cast<char>(c));
        } else {
            args.push_back('%');
            args.push_back(hex[c >> 4]);
            args.push_back(hex[c & 0xF]);
        }
    }
    vbuf_t answer;
    vbuf_init0(&answer);
    int n = 0;
    if (service_perform(qe_service.load(), nullptr, "/qe/queuesize", args.c_str(), nullptr,
                        &answer) == 0) {
        const char *s = vbuf_notnull(&answer);
        if (*s >= '0' && *s <= '9') {
            errno = 0;
            long v = strtol(s, nullptr, 10);
            // Counts too large for an int are reported as INT_MAX instead of wrapping.
            n = errno == ERANGE || v > INT_MAX ? INT_MAX : static_cast<int>(v);
        }
    }
    vbuf_freeptr(&answer);
    return n;
}

// Counts waiting records whether due or not; those retry_removes has taken out to send are not
// included.
int qe_service_pending_removes(void) {
    std::lock_guard<std::mutex> guard(pending_lock);
    size_t n = 0;
    for (const auto &kv : pending) n += kv.second.size();
    return static_cast<int>(n);
}

// Forgets the waiting removes without sending them.
void qe_service_clear_pending(void) {
    std::lock_guard<std::mutex> guard(pending_lock);
    pending.clear();
}

void qe_service_set(service_t *service) {
    qe_service.store(service);
}

// Returns 0 on success. On -1 the service used so far stays in place.
int qe_service_use(conf_section_t *section) {
    if (section == nullptr) return -1;
    find_name_t f{section, {}};
    dynconf3_foreach_section(
        section->conf, CONF_SECTION_SERVICE,
        [](const char *name, conf_section_t *s, void *arg) {
            // The lambda captures nothing so that it can be passed as a plain function pointer;
            // its state travels through arg. The section is recognised by its address, not by its
            // content.
            auto *f = static_cast<find_name_t *>(arg);
            if (s == f->section && name != nullptr) f->name = name;
        },
        &f);
    service_t *service = f.name.empty() ? nullptr : service_find(f.name.c_str());
    if (service == nullptr) {
        xlog(XLOG_CRITICAL, m::NO_SERVICE, "qe_db_use_service", f.name.c_str());
        return -1;
    }
    qe_service.store(service);
    return 0;
}

void qestore_service_register(void) {
    // Static, because its address is handed over and must stay valid after the return. The
    // initialisers go by position, so their order must match the struct's members.
    static const qestore_service_ops_t ops{
        qe_service_use,  qe_service_save,      qe_service_remove, qe_service_release,
        qe_service_next, qe_service_queuesize, qe_service_find};
    qe_db_set_service_ops(&ops);
}

}  // extern "C"
