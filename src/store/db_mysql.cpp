// db_mysql: the MySQL/MariaDB driver on MariaDB Connector/C. See db.h.
//
// One client connection per handle, opened from the profile's address list
// (or its Unix socket), always in utf8mb4. Every statement and every string
// literal first makes sure the handle has a live connection: a connection
// that went away while idle is noticed before anything is sent, so a write is
// never sent into a dead connection and then sent again. A server that stops
// answering counts as gone once a read or write outlasts its time-out.
// Reopening that does not succeed within the panic limit ends the process:
// the gateway must not run on while it can neither log nor charge.
#include <mysql.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "store/db.h"

void db_append_as_utf8(vbuf_t *out, const char *s, int len, int charset);

namespace {

constexpr db_mysql_timing_t DEFAULT_TIMING = {15000, 1000, 100, 1000, 30000, 60, 5, 15, 15};

// Read whole by each use; tests change it between cases only.
std::atomic<int> t_panic_after{DEFAULT_TIMING.panic_after_ms};
std::atomic<int> t_reopen_pause{DEFAULT_TIMING.reopen_pause_ms};
std::atomic<int> t_lost_pause{DEFAULT_TIMING.lost_pause_ms};
std::atomic<int> t_comm_pause{DEFAULT_TIMING.comm_pause_ms};
std::atomic<int> t_ping_idle{DEFAULT_TIMING.ping_idle_ms};
std::atomic<int> t_max_attempts{DEFAULT_TIMING.max_attempts};
std::atomic<int> t_connect_timeout{DEFAULT_TIMING.connect_timeout_s};
std::atomic<int> t_read_timeout{DEFAULT_TIMING.read_timeout_s};
std::atomic<int> t_write_timeout{DEFAULT_TIMING.write_timeout_s};

constexpr unsigned BINARY_CHARSETNR = 63;

// Server error numbers the retry policy knows.
constexpr unsigned ER_COMM = 1047;
constexpr unsigned ER_DEADLOCK = 1213;
constexpr unsigned ER_KILLED = 1927;
constexpr unsigned ER_GONE_AWAY = 2006;
constexpr unsigned ER_LOST = 2013;
constexpr unsigned ER_IDLE_DISCONNECT = 4031;

std::once_flag library_once;
std::atomic<bool> library_ready{false};

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *or_empty(const char *s) {
    return s ? s : "";
}

void set_field(char **field, const char *value) {
    char *copy = (value && *value) ? xstrdup(value) : nullptr;
    zuv_free(*field);
    *field = copy;
}

// The client library's error text as a line shows it: it may quote the
// database name, which holds a further address with its password when a
// "|" list was written without its leading bar, and a refused statement's
// values (db_shown_error). dbh: the handle whose statement failed, or null.
std::string shown_error(const DBH *dbh, MYSQL *m) {
    return db_shown_error(dbh, mysql_error(m));
}

// Why the last connection attempt failed.
struct open_failure_t {
    bool attempted = false;
    unsigned no = 0;
    std::string error;  // as shown_error shows it
};

// One connection attempt; a refusal is left in *failure for the caller to
// log. Caller holds the profile lock.
MYSQL *db_mysql_initprofile(dbprofile_t *p, url_t *url, int port, open_failure_t *failure) {
    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        xlog(XLOG_ERROR, db_msg::MY_CANT_INIT, __func__);
        return nullptr;
    }
    // Certificate checks stay as the client library and the server's
    // configuration set them: nothing here turns them off.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned timeout = static_cast<unsigned>(t_connect_timeout.load());
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // The client library takes these only before connecting.
    const unsigned rtimeout = static_cast<unsigned>(t_read_timeout.load());
    const unsigned wtimeout = static_cast<unsigned>(t_write_timeout.load());
    if (rtimeout > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &rtimeout);
    if (wtimeout > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &wtimeout);

    std::string host = url ? vbuf_notnull(&url->host) : "";
    std::string user = (url && vbuf_length(&url->username) > 0) ? vbuf_notnull(&url->username)
                                                                : or_empty(p->username);
    std::string pass = (url && vbuf_length(&url->password) > 0) ? vbuf_notnull(&url->password)
                                                                : or_empty(p->password);
    std::string db;
    if (url) {
        const char *path = vbuf_notnull(&url->path);
        if (*path == '/') path++;
        db = path;
    }
    if (db.empty()) db = or_empty(p->dbname);
    // The name is the address's path, which holds whatever followed its
    // first "/": a further address with its password when "|" lists were
    // written without their leading bar.
    xlog(XLOG_DEBUG2, db_msg::MY_CONNECTING, __func__, url_masked_text(db, LOG_MASK_TEXT).c_str(),
         host.c_str(), port, user.c_str(), log_mask_text(pass.c_str()), or_empty(p->socket));
    if (!mysql_real_connect(m, host.empty() ? nullptr : host.c_str(),
                            user.empty() ? nullptr : user.c_str(), pass.c_str(),
                            db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(port),
                            p->socket, 0)) {
        *failure = {true, mysql_errno(m), shown_error(nullptr, m)};
        mysql_close(m);
        return nullptr;
    }
    // Later attempts of every handle start from what last worked.
    set_field(&p->host, host.c_str());
    char ptext[16];
    snprintf(ptext, sizeof ptext, "%d", port);
    vbuf_init(&p->port);
    vbuf_append(&p->port, ptext);
    set_field(&p->username, user.c_str());
    set_field(&p->password, pass.c_str());
    set_field(&p->dbname, db.c_str());
    p->charset = CHARCODE_UTF8;
    return m;
}

struct walk_ctx_t {
    DBH *dbh;
    MYSQL *conn;
    int alternatives;  // of every address of the profile together
    bool failed;       // an alternative failed before one opened
    open_failure_t failure;
};

// The addresses' alternatives together: an address without any is one.
int count_alternatives(const dbprofile_t *p) {
    int n = 0;
    for (int i = 0; i < pbuf_size(p->addresses); i++) {
        const auto *u = static_cast<const url_t *>(pbuf_getat(p->addresses, i));
        if (u) n += std::max(1, pbuf_size(u->alternatives));
    }
    return n;
}

// One attempt of the walk: with further alternatives to go to, a refusal
// is the alternative's, not yet the profile's.
int walk_attempt(walk_ctx_t *ctx, url_t *url, int port) {
    dbprofile_t *p = ctx->dbh->profile;
    ctx->conn = db_mysql_initprofile(p, url, port, &ctx->failure);
    if (ctx->conn) return 0;
    if (ctx->alternatives > 1) {
        ctx->failed = true;
        xlog(XLOG_WARNING, db_msg::MY_ALTERNATIVE_FAILED, "db_mysql_initprofile",
             url_masked_address(vbuf_notnull(&url->url)).c_str(), p->name,
             static_cast<int>(ctx->failure.no), ctx->failure.error.c_str());
    }
    return -1;
}

// Per-address step of the walk: 0 when connected. Caller holds the profile
// lock.
int db_mysql_init_url(url_t *url, void *arg) {
    auto *ctx = static_cast<walk_ctx_t *>(arg);
    dbprofile_t *p = ctx->dbh->profile;
    // An endpoint's own port wins; the profile's port text stands in for an
    // address that names none.
    std::string ptext =
        vbuf_length(&url->port) > 0 ? vbuf_notnull(&url->port) : vbuf_notnull(&p->port);
    char *end = nullptr;
    const long n = strtol(ptext.c_str(), &end, 10);
    if (!ptext.empty() && end && *end == 0 && n > 0)
        return walk_attempt(ctx, url, static_cast<int>(n));
    const std::string service = ptext.empty() ? "mysql" : ptext;
    struct servent se, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(service.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || !res) {
        if (service == "mysql") return walk_attempt(ctx, url, 3306);
        xlog(XLOG_ERROR, db_msg::MY_SERVICE_LOOKUP, __func__, "unknown service");
        return -1;
    }
    return walk_attempt(ctx, url, ntohs(static_cast<uint16_t>(res->s_port)));
}

// Opens the handle's connection; 0 or -1. Takes the profile lock.
int open_locked_profile(DBH *dbh) {
    dbprofile_t *p = dbh->profile;
    dbprofile_lock(p);
    walk_ctx_t ctx{dbh, nullptr, count_alternatives(p), false, {}};
    const url_t *opened = nullptr;
    if (p->socket) {
        // The socket path names the server: one attempt, no port.
        auto *first = static_cast<url_t *>(pbuf_getat(p->addresses, 0));
        ctx.conn = db_mysql_initprofile(p, first, 0, &ctx.failure);
    } else {
        // The endpoints the breaker does not pause first. When every one
        // failed or is paused, all are tried once more regardless of their
        // pause: the breaker's first pause (20 s) outlasts the reopen loop's
        // patience (15 s), so honouring it would turn any outage of one
        // failed attempt into a panic exit. No pause is therefore announced
        // (each failed open is logged as it happens).
        for (int paused_too = 0; paused_too <= 1 && !ctx.conn; paused_too++)
            for (int i = 0; i < pbuf_size(p->addresses) && !ctx.conn; i++) {
                auto *u = static_cast<url_t *>(pbuf_getat(p->addresses, i));
                opened = url_perform_paced(u, db_mysql_init_url, &ctx, paused_too);
            }
    }
    if (!ctx.conn && ctx.failure.attempted)
        xlog(XLOG_ERROR, db_msg::MY_OPEN_FAILED, "db_mysql_initprofile", p->name,
             static_cast<int>(ctx.failure.no), ctx.failure.error.c_str());
    if (ctx.conn && ctx.failed && opened)
        xlog(XLOG_INFO, db_msg::MY_WENT_ON, "db_mysql_init", p->name,
             url_masked_address(vbuf_notnull(&opened->url)).c_str());
    dbprofile_unlock(p);
    dbh->dbh = ctx.conn;
    if (!ctx.conn) return -1;
    xlog(XLOG_DEBUG, db_msg::MY_OK, "db_mysql_init", p->name);
    return 0;
}

void close_conn(DBH *dbh) {
    if (!dbh->dbh) return;
    mysql_close(static_cast<MYSQL *>(dbh->dbh));
    dbh->dbh = nullptr;
}

// True when an idle connection has something to read: the server closed it
// or sent an error (a kill) on its own, so it is gone.
bool idle_conn_is_dead(MYSQL *m) {
    const int fd = static_cast<int>(mysql_get_socket(m));
    if (fd < 0) return true;
    struct pollfd pfd = {fd, POLLIN | POLLRDHUP, 0};
    const int rc = poll(&pfd, 1, 0);
    return rc != 0;
}

[[noreturn]] void panic_exit(const dbprofile_t *p) {
    xlog(XLOG_CRITICAL, db_msg::MY_PANIC, "db_mysql_ensured_connection", p->name);
    logserver_flush();
    _exit(1);
}

// Returns the live connection with the handle lock held (also when it ends
// the process instead).
MYSQL *db_mysql_ensured_connection(DBH *dbh) {
    mutex_lock(dbh->lock);
    int reopen_level = XLOG_WARNING;
    bool lost = false;
    if (dbh->flags & DBH_FLAG_RECONNECT) {
        dbh->flags &= ~DBH_FLAG_RECONNECT;
        close_conn(dbh);
        reopen_level = XLOG_DEBUG;
    }
    if (dbh->dbh) {
        auto *m = static_cast<MYSQL *>(dbh->dbh);
        const int idle = t_ping_idle.load();
        if (idle_conn_is_dead(m) ||
            (dbh->last_used_ms > 0 && now_ms() - dbh->last_used_ms >= idle && mysql_ping(m) != 0)) {
            close_conn(dbh);
            lost = true;
        } else {
            return m;
        }
    }
    if (!lost) xlog(reopen_level, db_msg::MY_NULL_HANDLE, __func__);
    const int64_t started = now_ms();
    for (;;) {
        const int64_t attempt = now_ms();
        if (open_locked_profile(dbh) == 0) break;
        if (attempt - started > t_panic_after.load()) panic_exit(dbh->profile);
        mutex_unlock(dbh->lock);
        xpause(t_reopen_pause.load());
        mutex_lock(dbh->lock);
    }
    dbh->opened_at = get_timing_secs(nullptr);
    if (lost) xlog(XLOG_INFO, db_msg::MY_REOPENED, __func__);
    return static_cast<MYSQL *>(dbh->dbh);
}

// Statements that change nothing may be sent again after a lost connection.
bool is_read_only(const vbuf_t *sql) {
    const char *s = vbuf_notnull(sql);
    while (isspace(static_cast<unsigned char>(*s)) || *s == '(') s++;
    static const char *const words[] = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN"};
    for (const char *w : words) {
        const size_t n = strlen(w);
        if (strncasecmp(s, w, n) == 0 && !isalnum(static_cast<unsigned char>(s[n])) && s[n] != '_')
            return true;
    }
    return false;
}

// Reconnect after losing the connection: drops the handle lock for the
// pause, returns with it held again.
MYSQL *reconnect(DBH *dbh, int pause_ms, bool log_reopened) {
    close_conn(dbh);
    mutex_unlock(dbh->lock);
    xpause(pause_ms);
    MYSQL *m = db_mysql_ensured_connection(dbh);
    if (log_reopened) xlog(XLOG_INFO, db_msg::MY_REOPENED, "db_mysql_do_query");
    return m;
}

// Runs the statement with the retry policy. Caller holds the handle lock
// (ensured connection); so does the return.
int db_mysql_do_query(DBH *dbh, MYSQL **conn, const vbuf_t *sql, int *err) {
    const int attempts = t_max_attempts.load();
    for (int i = 0; i < attempts; i++) {
        const int64_t sent = now_ms();
        if (mysql_real_query(*conn, vbuf_tostring(sql),
                             static_cast<unsigned long>(vbuf_length(sql))) == 0) {
            *err = 0;
            return 0;
        }
        const unsigned no = mysql_errno(*conn);
        *err = static_cast<int>(no);
        // The statement as its other lines show it, secrets masked.
        const std::string shown = db_shown_sql(dbh, sql);
        xlog(XLOG_ERROR, db_msg::MY_QUERY_ERROR, __func__, static_cast<int>(no), no,
             shown_error(dbh, *conn).c_str(), shown.c_str());
        switch (no) {
            case ER_COMM:
                xlog(XLOG_WARNING, db_msg::MY_COMM_ERROR, __func__, shown.c_str());
                *conn = reconnect(dbh, t_comm_pause.load(), false);
                break;
            case ER_DEADLOCK:
                xlog(XLOG_DEBUG, db_msg::MY_DEADLOCK, __func__);
                break;
            case ER_GONE_AWAY:
            case ER_IDLE_DISCONNECT:
                *conn = reconnect(dbh, t_lost_pause.load(), true);
                break;
            case ER_LOST:
            case ER_KILLED: {
                // The client library reports a read that outlasted its
                // time-out as a lost connection. The reopen then finds out
                // whether the server answers at all (or ends the process);
                // a statement it was too slow for is not sent again, read
                // or write, as it would only be as slow once more.
                const int limit = t_read_timeout.load();
                const bool timed_out =
                    no == ER_LOST && limit > 0 && now_ms() - sent >= limit * int64_t{1000} - 10;
                // The server may have run the statement before the line
                // dropped: a write is not sent a second time.
                *conn = reconnect(dbh, t_lost_pause.load(), true);
                if (timed_out) {
                    xlog(XLOG_ERROR, db_msg::MY_TIMED_OUT, __func__, limit, shown.c_str());
                    return -1;
                }
                if (!is_read_only(sql)) {
                    xlog(XLOG_ERROR, db_msg::MY_NOT_RESENT, __func__, shown.c_str());
                    return -1;
                }
                break;
            }
            default:
                return -1;
        }
    }
    return -1;
}

void copy_value(vbuf_t *out, const char *s, unsigned long len, int from, int to, bool binary) {
    const int n = static_cast<int>(len);
    if (binary || from == to) {
        vbuf_append2(out, s, n);
    } else if (from == CHARCODE_UTF8 && (to == CHARCODE_ISO88591 || to == CHARCODE_UNKNOWN)) {
        conv_utf8_to_latin1(s, n, out, '?');
    } else {
        xstrcharset2(s, n, from, to, out);
    }
}

}  // namespace

extern "C" {

void db_mysql_set_timing(const db_mysql_timing_t *t) {
    const db_mysql_timing_t &v = t ? *t : DEFAULT_TIMING;
    t_panic_after = v.panic_after_ms;
    t_reopen_pause = v.reopen_pause_ms;
    t_lost_pause = v.lost_pause_ms;
    t_comm_pause = v.comm_pause_ms;
    t_ping_idle = v.ping_idle_ms;
    t_max_attempts = v.max_attempts;
    t_connect_timeout = v.connect_timeout_s;
    t_read_timeout = v.read_timeout_s;
    t_write_timeout = v.write_timeout_s;
}

void db_mysql_get_timing(db_mysql_timing_t *t) {
    if (!t) return;
    t->panic_after_ms = t_panic_after;
    t->reopen_pause_ms = t_reopen_pause;
    t->lost_pause_ms = t_lost_pause;
    t->comm_pause_ms = t_comm_pause;
    t->ping_idle_ms = t_ping_idle;
    t->max_attempts = t_max_attempts;
    t->connect_timeout_s = t_connect_timeout;
    t->read_timeout_s = t_read_timeout;
    t->write_timeout_s = t_write_timeout;
}

void db_mysql_library_init(void) {
    std::call_once(library_once, [] {
        mysql_library_init(0, nullptr, nullptr);
        library_ready.store(true);
    });
}

void db_mysql_library_end(void) {
    if (library_ready.exchange(false)) mysql_library_end();
}

void db_mysql_register(dbprofile_t *profile) {
    if (!profile) return;
    db_mysql_library_init();
    profile->func_init = db_mysql_init;
    profile->func_close = db_mysql_close;
    profile->func_exec = db_mysql_exec;
    profile->func_appendquoted = db_mysql_appendquoted;
    profile->func_appendsql = nullptr;
    profile->func_appendid = nullptr;
}

int db_mysql_init(DBH *dbh) {
    if (!dbh) return -1;
    close_conn(dbh);
    dbprofile_t *p = dbh->profile;
    dbprofile_lock(p);
    const bool nothing = pbuf_size(p->addresses) == 0 && !p->socket;
    dbprofile_unlock(p);
    if (nothing) return -1;
    return open_locked_profile(dbh);
}

void db_mysql_close(DBH *dbh) {
    if (!dbh || !dbh->dbh) return;
    xlog(XLOG_DEBUG, db_msg::MY_CLOSE, dbh->profile ? dbh->profile->name : "");
    close_conn(dbh);
}

int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err) {
    int dummy = 0;
    if (!err) err = &dummy;
    if (!dbh || !sql) return -1;
    dbresult_free_ptr(&dbh->dbresult);
    MYSQL *conn = db_mysql_ensured_connection(dbh);
    const int rc = db_mysql_do_query(dbh, &conn, sql, err);
    dbh->last_used_ms = now_ms();
    if (rc != 0) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    const unsigned nfields = mysql_field_count(conn);
    dbresult_t *r = dbresult_create(static_cast<int>(nfields));
    if (nfields == 0) {
        r->lastid = static_cast<int64_t>(mysql_insert_id(conn));
        dbh->dbresult = r;
        mutex_unlock(dbh->lock);
        return 0;
    }
    MYSQL_RES *res = mysql_store_result(conn);
    if (!res) {
        xlog(XLOG_ERROR, db_msg::MY_RESULTSET_ERROR, __func__);
        dbresult_free(r);
        mutex_unlock(dbh->lock);
        return -1;
    }
    r->rs = res;
    r->nrows = static_cast<int>(mysql_num_rows(res));
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (unsigned c = 0; c < nfields; c++) pbuf_append(&r->colnames, xstrdup(fields[c].name));
    dbprofile_lock(dbh->profile);
    const int from = dbh->profile->charset;
    dbprofile_unlock(dbh->profile);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long *lengths = mysql_fetch_lengths(res);
        dbrow_t *out = dbrow_create(static_cast<int>(nfields));
        for (unsigned c = 0; c < nfields; c++) {
            if (!row[c] || lengths[c] == 0) {
                pbuf_append(&out->fields, nullptr);
                continue;
            }
            vbuf_t *v = vbuf_create(static_cast<int>(lengths[c]) + 1, 0);
            copy_value(v, row[c], lengths[c], from, charset,
                       fields[c].charsetnr == BINARY_CHARSETNR);
            pbuf_append(&out->fields, v);
        }
        pbuf_append(&r->rows, out);
    }
    xlog(XLOG_DEBUG, db_msg::MY_FETCHED, __func__, r->nrows);
    mysql_free_result(res);
    r->rs = nullptr;
    dbh->dbresult = r;
    mutex_unlock(dbh->lock);
    return 0;
}

void db_mysql_appendquoted(DBH *dbh, vbuf_t *sql, const dbvalue_t *v) {
    if (!sql || !v) return;
    if (v->valuetype != DB_VALUE_STRING) {
        db_builtin_appendquoted(sql, v);
        return;
    }
    if (!dbh) return;
    vbuf_t utf8;
    vbuf_init0(&utf8);
    db_append_as_utf8(&utf8, v->text, v->len, v->charset);
    const unsigned long n = static_cast<unsigned long>(vbuf_length(&utf8));
    // The escaping follows the live connection's character set and
    // NO_BACKSLASH_ESCAPES, so it must come from the server's own client.
    vbuf_t esc;
    vbuf_init0(&esc);
    char *to = vbuf_ensuredptr(&esc, static_cast<int>(2 * n + 1));
    MYSQL *conn = db_mysql_ensured_connection(dbh);
    const unsigned long written = mysql_real_escape_string(conn, to, vbuf_tostring(&utf8), n);
    mutex_unlock(dbh->lock);
    vbuf_appendbyte(sql, '\'');
    vbuf_append2(sql, to, static_cast<int>(written));
    vbuf_appendbyte(sql, '\'');
    vbuf_freeptr(&esc);
    vbuf_freeptr(&utf8);
}

}  // extern "C"
