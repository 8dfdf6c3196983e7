// db: SQL database profiles, handles, statements, result sets, literals.
// See db.h.
#include "store/db.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <atomic>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "message/qspoption.h"
#include "config/confkeys.h"
#include "config/dynconf.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"

namespace {

// Set by the named services at start; read by any thread.
std::atomic<service_t *(*)(const char *)> service_lookup{nullptr};

// Written at start-up, refresh (main thread, connector threads parked) and
// shutdown only; read without a lock.
pbuf_t *dbs;         // of dbprofile_t, owned, in configuration order
// Outlives the profiles: db_destroy leaves this list alone, and db_clear_registrars releases it.
pbuf_t *registrars;  // of db_registrar_entry_t, owned
// Put before each name by db_appendtablename. Only db_createall reads it from the configuration,
// so a reload keeps the old prefix.
std::string tableprefix;
// Kept as a name and not as a pointer, so db_defaultprofile resolves it on each call and gives
// null when no such profile exists.
std::string defaultprofile_name;  // the general DBPROFILE

// Profiles of which the calling thread holds a handle.
thread_local std::vector<const dbprofile_t *> held_profiles;

// Unset and empty both become null, so a field of the profile can be tested for "not configured"
// by its pointer alone.
char *dup_or_null(const vbuf_t *v) {
    return (v && vbuf_length(v) > 0) ? xstrdup(vbuf_tostring(v)) : nullptr;
}

// Takes over value, which must come from the zuv allocator or be null; the old text is freed, so
// pointers to it taken earlier become invalid.
void set_field(char **field, char *value) {
    zuv_free(*field);
    *field = value;
}

void registrar_free(void *p) {
    auto *e = static_cast<db_registrar_entry_t *>(p);
    if (!e) return;
    zuv_free(e->dbtype);
    zuv_free(e);
}

// The comparison is exact, case included. When a type was registered twice the earlier entry wins,
// because the search runs in order of registration.
const db_registrar_entry_t *find_registrar(const char *dbtype) {
    if (!dbtype) return nullptr;
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto *e = static_cast<db_registrar_entry_t *>(pbuf_getat(registrars, i));
        if (e && e->dbtype && strcmp(e->dbtype, dbtype) == 0) return e;
    }
    return nullptr;
}

// A section's text value as a new C string, or null when unset or empty.
char *section_text(conf_section_t *section, conf_name_t key) {
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    char *s = dup_or_null(v);
    vbuf_destroy(v);
    return s;
}

// The reloadable fields of a profile from its section. Caller holds the
// profile lock.
void set_reloadable_locked(dbprofile_t *p, conf_section_t *section) {
    // Emptied first, since everything below appends: without this a reload would add the new
    // addresses behind the old ones.
    pbuf_clear(p->addresses);
    set_field(&p->host, section_text(section, CONF_DB_HOST));
    set_field(&p->dbname, section_text(section, CONF_DB_DBNAME));
    set_field(&p->username, section_text(section, CONF_DB_USERNAME));
    set_field(&p->password, section_text(section, CONF_DB_PASSWORD));
    set_field(&p->socket, section_text(section, CONF_DB_SOCKET));
    set_field(&p->credit_service_name, section_text(section, CONF_DB_CREDIT_SERVICE));
    vbuf_init(&p->port);
    char port[24];
    // The port is kept as text. An unset port becomes "3306", the usual MySQL port.
    snprintf(port, sizeof port, "%lld",
             static_cast<long long>(dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306)));
    vbuf_append(&p->port, port);
    // A configured host becomes the first address, ahead of the DB_ADDRESS entries: host "db1"
    // without a port gives "db1:3306".
    if (p->host) {
        std::string hp = std::string(p->host) + ":" + port;
        if (url_t *u = url_create(hp.c_str())) pbuf_append(p->addresses, u);
    }
    dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, p->addresses);
    // From here on the single fields are filled from the first address, which is needed only when
    // no host was configured. With neither a host nor an address they stay as read above.
    if (p->host) return;
    auto *first = static_cast<url_t *>(pbuf_getat(p->addresses, 0));
    if (!first) return;
    // When the first address lists alternatives, the first of these supplies the fields in its
    // place.
    if (auto *alt = static_cast<url_t *>(pbuf_getat(first->alternatives, 0))) first = alt;
    set_field(&p->host, dup_or_null(&first->host));
    vbuf_init(&p->port);
    vbuf_appendbuf(&p->port, &first->port);
    // User and password from the address win over the configured ones, but only when the address
    // has them; otherwise the separate keys stay in force.
    if (vbuf_length(&first->username) > 0) set_field(&p->username, dup_or_null(&first->username));
    if (vbuf_length(&first->password) > 0) set_field(&p->password, dup_or_null(&first->password));
    // The path names the database without its leading slash: "/sms" gives "sms", while "/" or an
    // empty path keeps the configured database name.
    const char *path = vbuf_notnull(&first->path);
    if (path[0] == '/') path++;
    if (*path) set_field(&p->dbname, xstrdup(path));
}

// Pool creator: runs under the pool's lock.
resource_t dbh_create(const void *arg) {
    // The pool hands its argument over as const, but the handle needs a profile it can lock and
    // pass to the driver.
    auto *profile = const_cast<dbprofile_t *>(static_cast<const dbprofile_t *>(arg));
    auto *dbh = static_cast<DBH *>(zuv_calloc(1, sizeof(DBH)));
    dbh->profile = profile;
    // The instance number shown in the database log. The _locked variant is used because the pool
    // already holds its lock during this call.
    dbh->instance = pool_size_locked(profile->dbhs);
    dbh->state = DB_STATE_CLOSED;
    dbh->lock = mutex_create();
    dbh->secrets = pbuf_create(2, 8, nullptr);
    dbh->keysection = -1;
    if (profile->func_init) {
        // A failed init does not fail the creation: the handle enters the pool in DB_STATE_ERROR,
        // and db_exec tries func_init again before the next statement.
        if (profile->func_init(dbh) != 0) {
            xlog(XLOG_ERROR, db_msg::INIT_FAILED, __func__, profile->name, profile->dbtype);
            dbh->state = DB_STATE_ERROR;
        } else {
            dbh->state = DB_STATE_BOUND;
            // Read after func_init, so a charset the driver sets there is seen. An unusual one is
            // logged at DEBUG and still accepted.
            dbprofile_lock(profile);
            const int cs = profile->charset;
            dbprofile_unlock(profile);
            if (cs != 0 && cs != CHARCODE_ISO88591 && cs != CHARCODE_UTF8)
                xlog(XLOG_DEBUG, db_msg::STRANGE_CHARSET, __func__, profile->name, cs);
        }
    }
    return dbh;
}

void dbh_destroy_resource(resource_t r) {
    dbh_free(static_cast<DBH *>(r));
}

void profile_free(void *p) {
    auto *profile = static_cast<dbprofile_t *>(p);
    if (!profile) return;
    // Handles close through the pool's destructor before the profile goes.
    if (profile->dbhs) pools_remove(profile->name);
    // pools_remove has to come before these frees: closing a handle calls profile->func_close, and
    // the driver may still read the profile's fields.
    zuv_free(profile->dbtype);
    zuv_free(profile->name);
    zuv_free(profile->host);
    zuv_free(profile->dbname);
    zuv_free(profile->username);
    zuv_free(profile->password);
    zuv_free(profile->socket);
    zuv_free(profile->pluginname);
    zuv_free(profile->replicaname);
    zuv_free(profile->credit_service_name);
    pbuf_free(profile->addresses);
    vbuf_freeptr(&profile->port);
    mutex_destroy(profile->lock);
    zuv_free(profile);
}

// Creates one profile; 0 or -1.
int profile_create(const char *name, conf_section_t *section) {
    // One instance is the default. Zero or less switches the profile off, which counts as success
    // although nothing is created.
    const int64_t instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
    if (instances <= 0) {
        xlog(XLOG_DEBUG, db_msg::NO_INSTANCES, __func__, name);
        return 0;
    }
    char *plugin = section_text(section, CONF_DB_PLUGIN);
    char *dbtype = section_text(section, CONF_DB_TYPE);
    if (!plugin && !dbtype) {
        xlog(XLOG_ERROR, db_msg::MISSING_TYPE, __func__, name);
        return -1;
    }
    // A registered type is required even when a plug-in will serve the profile, because the entry
    // also supplies p->type below.
    const db_registrar_entry_t *reg = find_registrar(dbtype);
    if (!reg) {
        xlog(XLOG_ERROR, db_msg::UNRECOGNIZED_TYPE, __func__, dbtype ? dbtype : "", name);
        zuv_free(plugin);
        zuv_free(dbtype);
        return -1;
    }
    if (plugin && db_plugin_hooks.call == nullptr) {
        // No plug-in host is attached that could serve the driver slots.
        xlog(XLOG_ERROR, db_msg::NO_PLUGIN_HOST, __func__, name, plugin);
        zuv_free(plugin);
        zuv_free(dbtype);
        return -1;
    }
    // From here the profile owns dbtype and plugin, so the error paths above free them and nothing
    // below does. The zeroed memory matters: set_field frees the old value of each field, which
    // must be null the first time.
    auto *p = static_cast<dbprofile_t *>(zuv_calloc(1, sizeof(dbprofile_t)));
    p->instances = static_cast<int>(instances);
    p->dbtype = dbtype;
    p->name = xstrdup(name);
    p->lock = mutex_create();
    vbuf_init0(&p->port);
    p->addresses = pbuf_create(4, 4, url_free_void);
    // No other thread can see the profile yet; the lock is taken because set_reloadable_locked
    // expects its caller to hold it.
    dbprofile_lock(p);
    set_reloadable_locked(p, section);
    p->pluginname = plugin;
    dbprofile_unlock(p);
    // The pool must exist before the profile is published in dbs, and no handle should be fetched
    // until the registration below is done: dbh_create skips a null func_init and would leave the
    // handle in DB_STATE_CLOSED.
    p->dbhs = pool_create(name, p->instances, dbh_create, p, dbh_destroy_resource);
    p->type = static_cast<db_type_t>(reg->type);
    if (p->pluginname != nullptr)
        db_plugin_register(p);
    else
        reg->registrar(p);
    // Appending comes last, so db_findprofile cannot return a half-built profile.
    if (!dbs) dbs = pbuf_create(4, 8, profile_free);
    pbuf_append(dbs, p);
    return 0;
}

// Carries the outcome across the sections: failed stays 1 once any section failed, created counts
// the profiles really added.
struct create_ctx_t {
    int failed;
    int created;
};

void create_cb(const char *name, conf_section_t *section, void *arg) {
    auto *ctx = static_cast<create_ctx_t *>(arg);
    // The return value cannot tell a created profile from one switched off with zero instances,
    // since both give 0. The growth of the list can.
    const int before = pbuf_size(dbs);
    if (profile_create(name, section) != 0) ctx->failed = 1;
    if (pbuf_size(dbs) > before) ctx->created++;
}

// Only marks the handle. The flag is changed under the handle's lock because the pool may have
// lent the handle to another thread at this moment.
void request_reconnect(void *item, void *) {
    auto *dbh = static_cast<DBH *>(item);
    mutex_lock(dbh->lock);
    dbh->flags |= DBH_FLAG_RECONNECT;
    mutex_unlock(dbh->lock);
}

void reload_cb(const char *name, conf_section_t *section, void *) {
    // Runs for sections present in the new configuration, so a profile whose section has gone is
    // not touched and keeps its old settings.
    dbprofile_t *p = db_findprofile(name);
    if (!p) {
        // A section added since the start becomes a new profile here. A failure is logged by
        // profile_create and does not stop the reload.
        if (dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1) > 0)
            profile_create(name, section);
        return;
    }
    p->instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1));
    xlog(XLOG_INFO, db_msg::NOW_INSTANCES, "db_reloadall", p->name, p->instances);
    dbprofile_lock(p);
    // The new settings must be in place before the handles are marked below, or a handle could
    // reconnect with the old ones.
    set_reloadable_locked(p, section);
    dbprofile_unlock(p);
    pool_signal(p->dbhs, request_reconnect, nullptr);
}

bool is_password_column(const char *name) {
    // Matches anywhere in the name and in any case, so "UserPassword" and "passwd_hash" both
    // count. The cast to unsigned char is needed because tolower is undefined for negative values
    // other than EOF.
    if (!name) return false;
    std::string lower(name);
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos;
}

// The result's column of that name (any case), or -1.
int column_named(const dbresult_t *r, const char *name) {
    // The first match wins when a statement returns two columns of the same name.
    for (int c = 0; c < r->nfields; c++) {
        const char *col = static_cast<const char *>(pbuf_getat(&r->colnames, c));
        if (col && strcasecmp(col, name) == 0) return c;
    }
    return -1;
}

// A field as the result line shows it. A password column is masked whole;
// a configured value as messages show that key's value (a secret key's
// masked, an address's password and a password a text holds masked where
// they stand): the value of a configuration row (a "keyname" column beside
// a "value" column, as cfg_connectoroptions and cfg_general hold them) by
// the key its row names, or whole when the statement reads a section whose
// keys that one is none of (keysection, db_result_keysection), and a column
// named after a key (cfg_plugins' "config") by that key.
std::string shown_field(const dbresult_t *r, const dbrow_t *row, int c, int keycol, int valuecol,
                        int keysection) {
    // A null row or null field becomes an empty view, so the steps below need no separate length
    // handling.
    const vbuf_t *f = row ? static_cast<vbuf_t *>(pbuf_getat(&row->fields, c)) : nullptr;
    const std::string_view value(vbuf_notnull(f), static_cast<size_t>(vbuf_length(f)));
    const char *col = static_cast<const char *>(pbuf_getat(&r->colnames, c));
    if (f && is_password_column(col)) return LOG_MASK_TEXT;
    // A missing field shows as empty text, and there is no value to mask. The steps below may
    // therefore rely on row being non-null.
    if (!f) return std::string(value);
    if (c == valuecol && keycol >= 0) {
        const vbuf_t *k = static_cast<vbuf_t *>(pbuf_getat(&row->fields, keycol));
        const std::string_view key(vbuf_notnull(k), static_cast<size_t>(vbuf_length(k)));
        // With no known key there is no rule for which part of the value is secret, so the whole
        // value is masked.
        if (keysection >= 0 && dc3_lookup_keytext(keysection, key.data(),
                                                  static_cast<int>(key.size())) == CONF_NO_NAME)
            return LOG_MASK_TEXT;
        return conf_masked_value(key, value, LOG_MASK_TEXT);
    }
    if (col && dc3_is_keytext(col, -1)) return conf_masked_value(col, value, LOG_MASK_TEXT);
    return std::string(value);
}

// Only the double quote gets a backslash, so a"b becomes "a\"b"; all other bytes are copied
// unchanged.
void append_quoted_json(vbuf_t *out, const char *s, int len) {
    vbuf_appendbyte(out, '"');
    for (int i = 0; i < len; i++) {
        if (s[i] == '"') vbuf_appendbyte(out, '\\');
        vbuf_appendbyte(out, static_cast<unsigned char>(s[i]));
    }
    vbuf_appendbyte(out, '"');
}

// The result line of the database log; keysection as db_result_keysection.
void result_summary(const dbresult_t *r, vbuf_t *out, int keysection) {
    // Without rows and without an insert id the summary stays on one line: err 0 gives result: {
    // "returncode": "0" }. Otherwise each part starts on a line of its own.
    const bool lines = r->nrows > 0 || r->lastid > 0;
    const char *sep = lines ? "\n" : " ";
    char num[32];
    vbuf_append(out, "result: {");
    vbuf_append(out, sep);
    vbuf_append(out, "\"returncode\": ");
    snprintf(num, sizeof num, "%d", r->err);
    append_quoted_json(out, num, static_cast<int>(strlen(num)));
    if (r->lastid > 0) {
        vbuf_append(out, ",");
        vbuf_append(out, sep);
        vbuf_append(out, "\"insertid\": ");
        snprintf(num, sizeof num, "%lld", static_cast<long long>(r->lastid));
        append_quoted_json(out, num, static_cast<int>(strlen(num)));
    }
    if (r->nrows > 0) {
        vbuf_append(out, ",");
        vbuf_append(out, sep);
        vbuf_append(out, "\"nrows\": ");
        snprintf(num, sizeof num, "%d", r->nrows);
        append_quoted_json(out, num, static_cast<int>(strlen(num)));
        vbuf_append(out, ",");
        vbuf_append(out, sep);
        vbuf_append(out, "\"rows\": [");
        // Looked up once for the whole result. Without a "keyname" column keycol is -1, and
        // shown_field falls back to masking by column name.
        const int keycol = column_named(r, "keyname"), valuecol = column_named(r, "value");
        for (int i = 0; i < pbuf_size(&r->rows); i++) {
            auto *row = static_cast<dbrow_t *>(pbuf_getat(&r->rows, i));
            vbuf_append(out, i ? ",\n{" : "\n{");
            for (int c = 0; c < r->nfields; c++) {
                const char *col = static_cast<const char *>(pbuf_getat(&r->colnames, c));
                if (c) vbuf_append(out, ", ");
                append_quoted_json(out, col ? col : "", col ? static_cast<int>(strlen(col)) : 0);
                vbuf_append(out, ": ");
                const std::string shown = shown_field(r, row, c, keycol, valuecol, keysection);
                append_quoted_json(out, shown.data(), static_cast<int>(shown.size()));
            }
            vbuf_append(out, "}");
        }
        vbuf_append(out, "\n]");
    }
    vbuf_append(out, sep);
    vbuf_append(out, "}");
}

// Latin-1 byte values equal the first 256 Unicode code points, so two UTF-8 bytes are enough for
// the upper half. For 0xE9 the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9.
void append_latin1_as_utf8(vbuf_t *out, const char *s, int len) {
    for (int i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            vbuf_appendbyte(out, c);
        } else {
            vbuf_appendbyte(out, 0xC0 | (c >> 6));
            vbuf_appendbyte(out, 0x80 | (c & 0x3F));
        }
    }
}

void append_time_literal(vbuf_t *sql, time_t t) {
    // The literal is in the process's local time zone. tm_year counts from 1900 and tm_mon from 0,
    // hence the two additions; localtime_r keeps the call usable from several threads at once.
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[40];
    snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d'", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(sql, buf);
}

void read_defaultprofile(dynconf3_t *dc3) {
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(dc3, CONF_DBPROFILE, &name);
    defaultprofile_name = vbuf_notnull(name);
    vbuf_destroy(name);
}

// Stores a copy because the source usually points into the statement buffer, which moves when it
// grows. An empty literal is not kept, as it has nothing to mask.
void remember_secret(DBH *dbh, const char *from, int len) {
    if (!dbh || len <= 0) return;
    char *copy = static_cast<char *>(zuv_malloc(static_cast<size_t>(len) + 1));
    memcpy(copy, from, static_cast<size_t>(len));
    copy[len] = 0;
    pbuf_append(dbh->secrets, copy);
}

// The end of the quoted literal opened at sql[open] (its closing quote),
// or npos: a quote is escaped by a backslash or doubled.
size_t literal_end(std::string_view sql, size_t open) {
    // In 'it''s' opened at 0, the quote at 3 is followed by another, so both are skipped and the
    // result is 6.
    for (size_t i = open + 1; i < sql.size(); i++) {
        if (sql[i] == '\\') {
            i++;
        } else if (sql[i] == '\'') {
            if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                i++;
                continue;
            }
            return i;
        }
    }
    return std::string_view::npos;
}

bool is_secret(const DBH *dbh, std::string_view text) {
    // Compares whole literals and not parts, so a short secret such as "1" does not blank out
    // every literal that contains that digit. An ordinary literal with exactly the same text is
    // masked too.
    for (int i = 0; i < pbuf_size(dbh->secrets); i++) {
        const char *s = static_cast<const char *>(pbuf_getat(dbh->secrets, i));
        if (s && text == s) return true;
    }
    return false;
}

}  // namespace

std::string db_shown_sql(const DBH *dbh, const vbuf_t *sql) {
    const std::string_view text(vbuf_notnull(sql), static_cast<size_t>(vbuf_length(sql)));
    if (!dbh || pbuf_size(dbh->secrets) == 0) return std::string(text);
    std::string shown;
    // Everything before this position is already in shown. The loop copies lazily, only when it
    // meets a secret, and the last append brings the rest.
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\'') continue;
        const size_t end = literal_end(text, i);
        if (end == std::string_view::npos) break;
        if (is_secret(dbh, text.substr(i + 1, end - i - 1))) {
            // The opening quote is copied and the closing one left for the next copy, so the
            // quotes stay visible. In SET p='abc' with secret abc, i is 6 and end is 10: "SET p='"
            // is copied, then the mask, and copying resumes at 10.
            shown.append(text.substr(copied, i + 1 - copied));
            shown += LOG_MASK_TEXT;
            copied = end;
        }
        // Continues at the closing quote, which the loop then steps past; otherwise it would be
        // taken for the start of another literal.
        i = end;
    }
    shown.append(text.substr(copied));
    return shown;
}

std::string db_shown_error(const DBH *dbh, std::string_view error) {
    // Passwords inside addresses are masked in every case. Quoted spans are masked only when the
    // statement has secrets, and then all of them, whatever they hold.
    std::string text = url_masked_text(error, LOG_MASK_TEXT);
    if (!dbh || pbuf_size(dbh->secrets) == 0) return text;
    // A quote inside a value is no escape in the server's words: a span ends
    // only at a quote that ends the text or stands before a blank, and one
    // left open (the server cuts long texts) runs to the end.
    std::string shown;
    size_t copied = 0;
    for (size_t open = text.find('\''); open != std::string::npos;) {
        size_t close = open + 1;
        while (close < text.size() &&
               !(text[close] == '\'' && (close + 1 == text.size() || text[close + 1] == ' ')))
            close++;
        shown.append(text, copied, open + 1 - copied);
        shown += LOG_MASK_TEXT;
        if (close >= text.size()) return shown;
        // The closing quote itself is not yet copied; it goes out with the text that follows. The
        // next search starts behind it.
        copied = close;
        open = text.find('\'', close + 1);
    }
    shown.append(text, copied, std::string::npos);
    return shown;
}

namespace {

// A statement's secrets as the statement shows them once converted from
// the caller's character set to the profile's.
void convert_secrets(DBH *dbh, int from, int to) {
    // db_shown_sql compares bytes, so the secrets must go through the same conversion as the
    // statement. Otherwise a secret with a non-ASCII character would no longer match its literal.
    for (int i = 0; i < pbuf_size(dbh->secrets); i++) {
        auto *s = static_cast<char *>(pbuf_getat(dbh->secrets, i));
        if (!s) continue;
        vbuf_t conv;
        vbuf_init0(&conv);
        xstrcharset2(s, static_cast<int>(strlen(s)), from, to, &conv);
        char *copy = static_cast<char *>(zuv_malloc(static_cast<size_t>(vbuf_length(&conv)) + 1));
        memcpy(copy, vbuf_notnull(&conv), static_cast<size_t>(vbuf_length(&conv)));
        copy[vbuf_length(&conv)] = 0;
        vbuf_freeptr(&conv);
        pbuf_putat(dbh->secrets, i, copy);  // releases the old text
    }
}

}  // namespace

extern "C" {

// ---- registrars ----

void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar) {
    // The list is made on the first registration. Registering a type twice adds a second entry,
    // which find_registrar does not reach.
    if (!registrars) registrars = pbuf_create(2, 8, registrar_free);
    auto *e = static_cast<db_registrar_entry_t *>(zuv_calloc(1, sizeof(db_registrar_entry_t)));
    e->type = type;
    // A null type is stored as "". No profile can select it, because section_text turns an empty
    // type into null.
    e->dbtype = xstrdup(dbtype ? dbtype : "");
    e->registrar = registrar;
    pbuf_append(registrars, e);
}

void db_clear_registrars(void) {
    // Profiles already created are unaffected, as they hold their own copy of the type and no
    // pointer into this list. New ones need their type registered again.
    pbuf_free_ptr(&registrars);
}

// ---- profiles ----

int db_createall(dynconf3_t *dc3) {
    vbuf_t *prefix = nullptr;
    dynconf3_get_string_value(dc3, CONF_TABLE_PREFIX, &prefix);
    tableprefix = vbuf_notnull(prefix);
    vbuf_destroy(prefix);
    read_defaultprofile(dc3);
    // Created even when no DB section follows, so an installation without databases has an empty
    // list.
    if (!dbs) dbs = pbuf_create(4, 8, profile_free);
    create_ctx_t ctx{0, 0};
    dynconf3_foreach_section(dc3, CONF_SECTION_DB, create_cb, &ctx);
    xlog(XLOG_INFO, db_msg::REGISTERED, __func__, ctx.created);
    // One bad section does not stop the others: the profiles that could be created stay registered
    // even when the result is -1.
    return ctx.failed ? -1 : 0;
}

void db_reloadall(dynconf3_t *dc3) {
    // Only the default profile's name and the sections are read again. Profiles are changed in
    // place, so pointers to them stay valid across a reload.
    read_defaultprofile(dc3);
    dynconf3_foreach_section(dc3, CONF_SECTION_DB, reload_cb, nullptr);
}

void db_destroy(void) {
    // Frees each profile through profile_free, which also closes its handles. No thread may hold a
    // handle or a profile pointer at this point.
    pbuf_free_ptr(&dbs);
    tableprefix.clear();
    // clear alone may keep the memory allocated; this asks the string to give it back.
    tableprefix.shrink_to_fit();
    defaultprofile_name.clear();
}

dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

dbprofile_t *db_findprofile(const char *name) {
    if (!name) return nullptr;
    // An exact comparison in configuration order. The returned profile still belongs to dbs and is
    // valid until db_destroy.
    for (int i = 0; i < pbuf_size(dbs); i++) {
        auto *p = static_cast<dbprofile_t *>(pbuf_getat(dbs, i));
        if (p && strcmp(p->name, name) == 0) return p;
    }
    return nullptr;
}

dbprofile_t *db_defaultprofile(void) {
    return defaultprofile_name.empty() ? nullptr : db_findprofile(defaultprofile_name.c_str());
}

void db_foreachprofile(void (*func)(dbprofile_t *, void *), void *arg) {
    if (!func) return;
    for (int i = 0; i < pbuf_size(dbs); i++)
        if (auto *p = static_cast<dbprofile_t *>(pbuf_getat(dbs, i))) func(p, arg);
}

void dbprofile_foreach_instance(dbprofile_t *profile, void (*func)(DBH *, void *), void *arg) {
    if (!profile || !func) return;
    pool_signal(profile->dbhs, reinterpret_cast<pbuf_func_foreach_t>(func), arg);
}

void dbprofile_lock(dbprofile_t *profile) {
    if (profile) mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile) {
    if (profile) mutex_unlock(profile->lock);
}

void db_set_service_lookup(service_t *(*lookup)(const char *name)) {
    // A null lookup detaches the services again: db_get_credit_service then returns null for every
    // profile.
    service_lookup.store(lookup);
}

service_t *db_get_credit_service(dbprofile_t *profile) {
    if (profile == nullptr || profile->credit_service_name == nullptr) return nullptr;
    // Loaded once into a local, so the pointer tested is the pointer called even if it is replaced
    // in between. The name is resolved on each call and not cached, so a service name changed by a
    // reload takes effect.
    service_t *(*lookup)(const char *) = service_lookup.load();
    return lookup != nullptr ? lookup(profile->credit_service_name) : nullptr;
}

// ---- handles ----

DBH *dbh_fetch(dbprofile_t *profile) {
    if (!profile) return nullptr;
    // A thread may hold one handle per profile. With a pool of one instance, a second fetch would
    // ask for the handle the same thread is keeping busy.
    for (const dbprofile_t *held : held_profiles) {
        if (held != profile) continue;
        xlog(XLOG_ERROR, db_msg::SECOND_HANDLE, __func__, profile->name);
#ifndef NDEBUG
        // abort ends the process at once, so the line above has to be written out first. Builds
        // with NDEBUG go on and fetch the second handle.
        logserver_flush();
        abort();
#endif
    }
    auto *dbh = static_cast<DBH *>(pool_fetch(profile->dbhs));
    // Recorded only when a handle was really obtained, so each entry is matched by one
    // dbh_release.
    if (dbh) held_profiles.push_back(profile);
    return dbh;
}

void dbh_release(DBH *dbh) {
    if (!dbh) return;
    // What belongs to this borrower is dropped before the handle goes back: its unread result, its
    // secrets and its key section. The next borrower must not inherit them.
    dbresult_free_ptr(&dbh->dbresult);
    pbuf_clear(dbh->secrets);
    dbh->keysection = -1;
    // Erases a single entry, because a profile stands here twice if the thread took a second
    // handle. The list is per thread, so a handle must be released by the thread that fetched it.
    for (auto it = held_profiles.begin(); it != held_profiles.end(); ++it) {
        if (*it == dbh->profile) {
            held_profiles.erase(it);
            break;
        }
    }
    // Has to be the last step: from here another thread may own the handle.
    pool_release(dbh->profile->dbhs, dbh);
}

void dbh_release_ptr(DBH **pdbh) {
    if (!pdbh) return;
    dbh_release(*pdbh);
    *pdbh = nullptr;
}

void db_close(DBH *dbh) {
    if (!dbh) return;
    // The driver closes while the handle still has its lock. Afterwards the handle is unusable,
    // but its memory remains until dbh_free.
    if (dbh->profile && dbh->profile->func_close) dbh->profile->func_close(dbh);
    mutex_destroy(dbh->lock);
    dbh->lock = nullptr;
}

void dbh_free(DBH *dbh) {
    if (!dbh) return;
    db_close(dbh);
    dbresult_free_ptr(&dbh->dbresult);
    pbuf_free(dbh->secrets);
    zuv_free(dbh);
}

// ---- statements ----

int db_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err) {
    int dummy = 0;
    if (!err) err = &dummy;
    *err = 0;
    // Frees the previous statement's result even when the new call turns out to be invalid, so
    // rows read directly from dbh->dbresult do not survive another db_exec.
    if (dbh) dbresult_free_ptr(&dbh->dbresult);
    if (!dbh || !sql) {
        xlog(XLOG_ERROR, "%s", db_msg::EXEC_INVALID);
        return -1;
    }
    // Set for this statement only, whatever becomes of it.
    const int keysection = dbh->keysection;
    dbh->keysection = -1;
    dbprofile_t *p = dbh->profile;
    if (!p->func_exec) {
        xlog(XLOG_ERROR, "%s", db_msg::EXEC_NO_IMPL);
        return -1;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    // A handle whose init or connection failed gets one new attempt per statement, so a database
    // that comes back is picked up without a restart. Without func_init the driver is called in
    // the error state.
    if (dbh->state == DB_STATE_ERROR && p->func_init) {
        if (p->func_init(dbh) == -1) {
            xlog(XLOG_ERROR, "%s", db_msg::EXEC_REOPEN_FAILED);
            profiling_release(&prof);
            return -1;
        }
        dbh->state = DB_STATE_BOUND;
    }
    // The statement's lines show each secret literal masked where it
    // stands. The profile's password has no place in a statement or in the
    // server's answer to one (the login happens at connect); a plug-in's
    // error text, which might quote it, is masked by the plug-in driver.
    const std::string shown = db_shown_sql(dbh, sql);
    xlog(XLOG_DEBUG2, db_msg::RUNNING, __func__, shown.c_str());
    xlog_cb2(nullptr, nullptr, p->name, XLOG_DB + XLOG_INFO, db_msg::DBLOG_LINE, p->name,
             dbh->instance, shown.c_str());
    int rc;
    {
        // A driver's error text may quote the statement from anywhere, in
        // its own escaping: there a secret's position is not known, so its
        // text is masked in the driver's lines.
        int pushed = 0;
        // Null entries are skipped, so the pushes are counted and exactly that many masks are
        // popped after the driver returns.
        for (int i = 0; i < pbuf_size(dbh->secrets); i++) {
            if (const char *s = static_cast<const char *>(pbuf_getat(dbh->secrets, i))) {
                log_mask_push(s);
                pushed++;
            }
        }
        rc = p->func_exec(dbh, sql, charset, err);
        while (pushed-- > 0) log_mask_pop();
    }
    // The code is copied in first because result_summary prints it as "returncode". A driver that
    // left no result gets no result line.
    if (dbh->dbresult) {
        dbh->dbresult->err = *err;
        vbuf_t summary;
        vbuf_init0(&summary);
        result_summary(dbh->dbresult, &summary, keysection);
        xlog_cb2(nullptr, nullptr, p->name, XLOG_DB + XLOG_INFO, db_msg::DBLOG_LINE, p->name,
                 dbh->instance, vbuf_notnull(&summary));
        vbuf_freeptr(&summary);
    }
    // The profiler receives the masked statement, not sql, since it may write the text out.
    vbuf_t shown_sql;
    vbuf_init0(&shown_sql);
    vbuf_append2(&shown_sql, shown.data(), static_cast<int>(shown.size()));
    profiling_complete(&prof, &shown_sql);
    vbuf_freeptr(&shown_sql);
    profiling_release(&prof);
    // Secrets belong to one statement. They go only now, after the last line that could show them.
    pbuf_clear(dbh->secrets);
    return rc;
}

void db_result_keysection(DBH *dbh, int section_no) {
    // Applies to the next db_exec on this handle and is then reset to -1, so it has to be set
    // again for each statement.
    if (dbh) dbh->keysection = section_no;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charset) {
    return dbh_fetch_sql_err(dbh, sql, charset, nullptr);
}

dbresult_t *dbh_fetch_sql_err(DBH *dbh, const vbuf_t *sql, int charset, int *errp) {
    // An empty statement returns null without touching *errp, so the caller should set a starting
    // value there.
    if (!dbh || !sql || vbuf_length(sql) == 0) return nullptr;
    dbprofile_lock(dbh->profile);
    const int pcs = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);
    int err = 0;
    int rc;
    // Latin-1 is passed on unconverted whatever the profile uses, as is text already in the
    // profile's charset. UTF-8 text for a Latin-1 profile, for example, is converted first.
    if (charset != CHARCODE_ISO88591 && charset != pcs) {
        vbuf_t conv;
        vbuf_init0(&conv);
        xstrcharset2(vbuf_tostring(sql), vbuf_length(sql), charset, pcs, &conv);
        convert_secrets(dbh, charset, pcs);
        rc = db_exec(dbh, &conv, charset, &err);
        vbuf_freeptr(&conv);
    } else {
        rc = db_exec(dbh, sql, charset, &err);
    }
    // Taken out of the handle, so that neither the next statement nor dbh_release frees it. The
    // caller now owns the result.
    dbresult_t *r = dbh->dbresult;
    dbh->dbresult = nullptr;
    // A result left behind by a failed statement is discarded. The code is stored through errp
    // only on this path; after success it is found in r->err.
    if (rc != 0) {
        dbresult_free(r);
        if (errp) *errp = err;
        return nullptr;
    }
    // A driver that succeeds without producing a result also yields null here, and db_run_sql
    // reports that as -1.
    if (r) r->err = err;
    return r;
}

void dbh_run_sql(DBH *dbh, const vbuf_t *sql) {
    // The outcome is not returned; a caller that must know whether the statement worked uses
    // dbh_fetch_sql.
    dbresult_t *r = dbh_fetch_sql(dbh, sql, CHARCODE_ISO88591);
    dbresult_free(r);
}

dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charset) {
    return db_fetch_sql2_err(profile, sql, charset, nullptr);
}

dbresult_t *db_fetch_sql2_err(dbprofile_t *profile, const vbuf_t *sql, int charset, int *err) {
    if (!profile || !sql || vbuf_length(sql) == 0) return nullptr;
    // Borrows a handle for this one statement. A thread that already holds one of this profile
    // must use the dbh_ functions instead, or dbh_fetch reports a second handle.
    DBH *dbh = dbh_fetch(profile);
    if (!dbh) return nullptr;
    dbresult_t *r = dbh_fetch_sql_err(dbh, sql, charset, err);
    // The result outlives the handle, because dbh_fetch_sql_err has detached it.
    dbh_release(dbh);
    return r;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql) {
    return db_fetch_sql2(profile, sql, CHARCODE_ISO88591);
}

int db_run_sql(dbprofile_t *profile, const vbuf_t *sql) {
    dbresult_t *r = db_fetch_sql(profile, sql);
    const int rc = r ? 0 : -1;
    dbresult_free(r);
    return rc;
}

// ---- SQL building ----

void db_builtin_appendquoted(vbuf_t *sql, const dbvalue_t *v) {
    if (!sql || !v) return;
    char num[32];
    switch (v->valuetype) {
        case DB_VALUE_INT:
        case DB_VALUE_INT64:
            // Numbers are written bare, without quotes; both integer types share the 64-bit field.
            snprintf(num, sizeof num, "%lld", static_cast<long long>(v->number));
            vbuf_append(sql, num);
            break;
        case DB_VALUE_TIME:
            append_time_literal(sql, static_cast<time_t>(v->number));
            break;
        case DB_VALUE_STRING:
            vbuf_appendbyte(sql, '\'');
            // Goes by len and not by a terminator, so a zero byte inside the text survives as the
            // two characters \0.
            for (int i = 0; i < v->len; i++) {
                const char c = v->text[i];
                switch (c) {
                    // Backslash escaping as MySQL understands it: O'Neil becomes 'O\'Neil'.
                    // literal_end reads the same form, which is what lets db_shown_sql find the
                    // end of a masked literal.
                    case '\'':
                    case '\\':
                    case '"':
                        vbuf_appendbyte(sql, '\\');
                        vbuf_appendbyte(sql, c);
                        break;
                    case '\0':
                        vbuf_append(sql, "\\0");
                        break;
                    case '\n':
                        vbuf_append(sql, "\\n");
                        break;
                    case '\r':
                        vbuf_append(sql, "\\r");
                        break;
                    case '\x1a':
                        vbuf_append(sql, "\\Z");
                        break;
                    default:
                        vbuf_appendbyte(sql, static_cast<unsigned char>(c));
                }
            }
            vbuf_appendbyte(sql, '\'');
            break;
        case DB_VALUE_BINARY: {
            // No bytes give a plain empty literal and not X''.
            if (v->len <= 0) {
                vbuf_append(sql, "''");
                break;
            }
            static const char digits[] = "0123456789ABCDEF";
            vbuf_append(sql, "X'");
            for (int i = 0; i < v->len; i++) {
                // The unsigned cast keeps the index in range: 0xAB gives digits[10] and
                // digits[11], "AB", while a negative char shifted right would index before the
                // array.
                const unsigned char c = static_cast<unsigned char>(v->text[i]);
                vbuf_appendbyte(sql, digits[c >> 4]);
                vbuf_appendbyte(sql, digits[c & 0xf]);
            }
            vbuf_appendbyte(sql, '\'');
            break;
        }
        default:
            break;
    }
}

void db_appendvalue(DBH *dbh, vbuf_t *sql, const dbvalue_t *value) {
    if (!sql || !value) return;
    // Only strings become NULL; numbers, times and binaries that are absent become 0.
    if (value->flags & DB_VALUE_ABSENT) {
        vbuf_append(sql, value->valuetype == DB_VALUE_STRING ? "NULL" : "0");
        return;
    }
    // An offset and not a pointer, since appending may move the buffer. It marks where the literal
    // starts once the driver has written it.
    const int at = vbuf_length(sql);
    if (dbh && dbh->profile && dbh->profile->func_appendquoted)
        dbh->profile->func_appendquoted(dbh, sql, value);
    else
        db_builtin_appendquoted(sql, value);
    if (value->flags & DB_VALUE_SECRET) {
        // The literal's inside, as the statement shows it.
        const int len = vbuf_length(sql) - at;
        const char *lit = vbuf_tostring(sql) + at;
        // The literal is remembered as escaped by the driver and without its outer quotes, the
        // form db_shown_sql compares: 'a\'b' is kept as a\'b. A literal in any other form is
        // remembered whole.
        if (len >= 2 && lit[0] == '\'' && lit[len - 1] == '\'')
            remember_secret(dbh, lit + 1, len - 2);
        else
            remember_secret(dbh, lit, len);
    }
}

void db_appendquoted(DBH *dbh, vbuf_t *sql, const qsp_option_t *option, int valuetype) {
    dbvalue_t v{};
    v.valuetype = valuetype;
    // A missing, deleted or typeless option takes the ABSENT path, so the statement still gets a
    // value in that place.
    if (!option || qsp_option_isdeleted(option) || option->valuetype == QSP_TYPE_NONE) {
        v.flags = DB_VALUE_ABSENT;
    } else {
        switch (valuetype) {
            case DB_VALUE_INT:
            case DB_VALUE_INT64:
                v.number = qsp_option_getint64(option, 0);
                break;
            case DB_VALUE_TIME:
                v.number = qsp_option_gettime(option, 0);
                break;
            default:
                v.text = qsp_option_get2(option, &v.len);
                // An option that exists but has no text is written as an empty string, which keeps
                // it distinct from the NULL of an absent one.
                if (!v.text) v.text = "";
                v.charset = CHARCODE_ISO88591;
                break;
        }
    }
    db_appendvalue(dbh, sql, &v);
}

void db_appendstring3(DBH *dbh, vbuf_t *sql, const char *str, int len, int charset) {
    // Null appends nothing at all, not even NULL, so a caller building a value list has to handle
    // it beforehand.
    if (!str) return;
    dbvalue_t v{};
    v.valuetype = DB_VALUE_STRING;
    v.text = str;
    // A negative length means up to the terminating zero; any other length is taken as given.
    v.len = len < 0 ? static_cast<int>(strlen(str)) : len;
    v.charset = charset;
    db_appendvalue(dbh, sql, &v);
}

void db_appendstring2(DBH *dbh, vbuf_t *sql, const char *str, int len) {
    db_appendstring3(dbh, sql, str, len, CHARCODE_ISO88591);
}

void db_appendstring(DBH *dbh, vbuf_t *sql, const char *str) {
    db_appendstring2(dbh, sql, str, -1);
}

void db_append_vbuf(DBH *dbh, vbuf_t *sql, const vbuf_t *str) {
    if (!str) return;
    db_appendstring2(dbh, sql, vbuf_tostring(str), vbuf_length(str));
}

void db_appendsecret(DBH *dbh, vbuf_t *sql, const char *str, int len) {
    if (!str) return;
    dbvalue_t v{};
    v.valuetype = DB_VALUE_STRING;
    // The one difference from db_appendstring2. The secret is noted on dbh, so the statement must
    // run on this same handle to be masked in the log, and a null dbh remembers nothing.
    v.flags = DB_VALUE_SECRET;
    v.text = str;
    v.len = len < 0 ? static_cast<int>(strlen(str)) : len;
    v.charset = CHARCODE_ISO88591;
    db_appendvalue(dbh, sql, &v);
}

void db_appendint(DBH *dbh, vbuf_t *sql, int64_t value) {
    dbvalue_t v{};
    v.valuetype = DB_VALUE_INT64;
    v.number = value;
    db_appendvalue(dbh, sql, &v);
}

void db_appendtime(DBH *dbh, vbuf_t *sql, time_t t) {
    dbvalue_t v{};
    v.valuetype = DB_VALUE_TIME;
    v.number = t;
    db_appendvalue(dbh, sql, &v);
}

void db_appendbinary(DBH *dbh, vbuf_t *sql, const void *bytes, int len) {
    dbvalue_t v{};
    v.valuetype = DB_VALUE_BINARY;
    v.text = static_cast<const char *>(bytes);
    // Null bytes count as length 0, which the built-in writer turns into ''.
    v.len = bytes ? len : 0;
    db_appendvalue(dbh, sql, &v);
}

void db_appendsql(DBH *dbh, vbuf_t *sql, int sqlword) {
    if (!sql) return;
    // A driver answers 1 when it has written the word itself; any other answer falls through to
    // the general spelling below. An unknown word appends nothing.
    if (dbh && dbh->profile && dbh->profile->func_appendsql &&
        dbh->profile->func_appendsql(dbh, sql, sqlword) == 1)
        return;
    switch (sqlword) {
        case DB_SQL_DESCRIBE:
            vbuf_append(sql, "DESCRIBE");
            break;
        case DB_SQL_DATETIME:
            vbuf_append(sql, "DATETIME");
            break;
        case DB_SQL_VARCHAR:
            vbuf_append(sql, "VARCHAR");
            break;
        default:
            break;
    }
}

void db_appendid(DBH *dbh, vbuf_t *sql, const char *tablename) {
    // There is no general form to fall back on: without the driver's function the statement stays
    // as it was.
    if (dbh && dbh->profile && dbh->profile->func_appendid)
        dbh->profile->func_appendid(dbh, sql, tablename);
}

void db_appendtablename(vbuf_t *sql, const char *name) {
    if (!sql) return;
    // A prefix "x_" and the name "log" give x_log. Neither part is quoted or escaped, so name
    // should be a fixed identifier and not outside input.
    vbuf_append2(sql, tableprefix.data(), static_cast<int>(tableprefix.size()));
    if (name) vbuf_append(sql, name);
}

// ---- result sets ----

static void dbrow_free_void(void *row) {
    dbrow_free(static_cast<dbrow_t *>(row));
}

static void vbuf_destroy_void(void *v) {
    vbuf_destroy(static_cast<vbuf_t *>(v));
}

dbresult_t *dbresult_create(int nfields) {
    auto *r = static_cast<dbresult_t *>(zuv_calloc(1, sizeof(dbresult_t)));
    r->nfields = nfields;
    // The set owns its rows, and each row its fields. A row or field pointer therefore ends with
    // dbresult_free.
    pbuf_init(&r->rows, 8, 32, dbrow_free_void);
    pbuf_init(&r->colnames, nfields > 0 ? nfields : 1, 8, nullptr);
    return r;
}

void dbresult_free(dbresult_t *r) {
    if (!r) return;
    pbuf_destroy(&r->rows);
    pbuf_destroy(&r->colnames);
    zuv_free(r);
}

void dbresult_free_ptr(dbresult_t **pr) {
    if (!pr) return;
    dbresult_free(*pr);
    *pr = nullptr;
}

dbrow_t *dbresult_fetchrow(dbresult_t *r) {
    // currow is the cursor: each call returns one row and moves on, and after the last row the
    // answer stays null. dbresult_get_row neither uses nor moves it.
    if (!r || r->currow >= pbuf_size(&r->rows)) return nullptr;
    return static_cast<dbrow_t *>(pbuf_getat(&r->rows, r->currow++));
}

dbrow_t *dbresult_get_row(dbresult_t *r, int n) {
    if (!r || n < 0) return nullptr;
    return static_cast<dbrow_t *>(pbuf_getat(&r->rows, n));
}

dbrow_t *dbrow_create(int nfields) {
    auto *row = static_cast<dbrow_t *>(zuv_calloc(1, sizeof(dbrow_t)));
    // At least one slot is asked for, so a row without fields still gets a valid list.
    pbuf_init(&row->fields, nfields > 0 ? nfields : 1, 8, vbuf_destroy_void);
    return row;
}

void dbrow_free(dbrow_t *row) {
    if (!row) return;
    pbuf_destroy(&row->fields);
    zuv_free(row);
}

vbuf_t *dbrow_field(dbrow_t *row, int n) {
    if (!row || n < 0) return nullptr;
    return static_cast<vbuf_t *>(pbuf_getat(&row->fields, n));
}

int dbrow_int(dbrow_t *row, int n, int def) {
    // Narrowed to int, so a column that may exceed that range should be read with dbrow_int64.
    return static_cast<int>(dbrow_int64(row, n, def));
}

int64_t dbrow_int64(dbrow_t *row, int n, int64_t def) {
    const vbuf_t *f = dbrow_field(row, n);
    if (!f) return def;
    const char *s = vbuf_tostring(f);
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(s, &end, 10);
    // The default is used when no digits were read, as for "" or "abc". Leading digits are enough:
    // "12abc" gives 12. Values outside the 64-bit range come back as the nearest limit.
    if (end == s) return def;
    return v;
}

double dbrow_double(dbrow_t *row, int n, double def) {
    if (!row) return def;
    const vbuf_t *f = dbrow_field(row, n);
    // The default covers a missing row only. A missing or empty field counts as 0, unlike in
    // dbrow_int64, which returns the default there.
    if (!f || vbuf_length(f) == 0) return 0;
    return strtod(vbuf_tostring(f), nullptr);
}

}  // extern "C"

// Used by the MySQL driver: a text in `charset` appended as UTF-8.
void db_append_as_utf8(vbuf_t *out, const char *s, int len, int charset) {
    // UTF-8 is copied without a check, and an unknown charset is treated as Latin-1, where every
    // byte has a meaning and the conversion cannot fail.
    if (charset == CHARCODE_UTF8) {
        vbuf_append2(out, s, len);
    } else if (charset == CHARCODE_ISO88591 || charset == CHARCODE_UNKNOWN) {
        append_latin1_as_utf8(out, s, len);
    } else {
        xstrcharset2(s, len, charset, CHARCODE_UTF8, out);
    }
}
